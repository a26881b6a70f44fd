// The render side of the host layer: the handlers of Smart Pre-Render, Smart
// Render, Smart Render GPU and Render (members of OmbrixPlugin, declared in
// plugin.h and defined in render.cpp), the base's render operation, the output
// step (watermark, then the write into the output world), the pass-through
// copy for frames too small to process and after a failed render, and the two
// ways progress reaches the host.
//
// Threads: renders of different frames run at once on different host threads;
// each owns its context, arguments, layer map, graph and callback.
#pragma once

#include "host_api/effect_api.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

// Either side of the downsampled frame below this many pixels: copied through.
constexpr uint32_t minimumRenderSize = 64;

// Graph progress reported to the host; a host cancel becomes
// PFInterruptCancelException. The effect makes one on the stack around each
// graph evaluation.
class AECallback : public ProgressCallback {
 public:
  explicit AECallback(PF_InData* inData) : inData(inData) {}
  void progress() override;

 private:
  PF_InData* inData;  // borrowed: the command's in_data
};

// Tells the host one of two steps is done; a cancel (517) logs "throw
// interrupt" and raises PFInterruptCancelException, other codes are ignored.
void reportProgress(PF_InData* inData);

// The delete function a pre-render gives the host with its pre-render data (a
// RenderArgs handle). The host calls it once, when it no longer needs the data:
// after the matching Smart Render, or on its own when it drops the pre-render.
// It frees what the pre-render made and a Smart Render left (the layer map, the
// effect's record) and disposes the handle. Never raises; any thread.
void deletePreRenderData(void* preRenderData) noexcept;

// After a failed pre-render: the pre-render data and its delete function are
// taken back from the host, so that the caller's cleanupLayerMap and
// cleanupArgs release the records and the handle.
void withdrawPreRenderData(EffectContext& context);

// Fetches the current frame's pixels, then checks the output world out when
// the command has none yet (Smart Render). A host failure logs "checkout output
// failed" and raises std::exception.
CommandResult checkoutOutput(EffectContext& context);

}  // namespace ombrix
