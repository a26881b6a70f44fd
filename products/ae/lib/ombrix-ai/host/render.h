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

// Fetches the current frame's pixels, then checks the output world out when
// the command has none yet (Smart Render). A host failure logs "checkout output
// failed" and raises std::exception.
CommandResult checkoutOutput(EffectContext& context);

}  // namespace ombrix
