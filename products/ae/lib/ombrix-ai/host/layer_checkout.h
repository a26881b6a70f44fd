// The input frames of one render. checkoutInputLayers asks the effect which
// frame offsets it needs, checks each frame out with the host and keeps the
// results in the render's LayerCheckoutMap; graph input nodes fetch a frame's
// pixels only when they run (LayerCheckout::checkoutPixels); cleanupLayerMap
// gives everything back at the end of the render.
//
// After Effects checks frames out in Smart Pre-Render and hands out their
// pixels in the matching Smart Render; Premiere Pro hands a frame out as a
// checked-out layer parameter within one Render command.
//
// Threads: each render owns its map and records and uses them on its own host
// thread; nothing here is shared between renders.
#pragma once

#include <cstdint>

#include "host_api/effect_api.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

// One checked-out input frame. A new record is all zero (null world,
// smartRender false): the record a get-or-insert lookup of an offset that was
// never checked out gives.
struct LayerCheckout {
  // After Effects: null until the pixels are fetched, then the host's world.
  // Premiere Pro: a heap copy of the layer parameter's world, owned by the
  // record until cleanupLayerMap.
  PF_EffectWorld* world = nullptr;
  int32_t time = 0;        // request time, in units of in_data time_scale
  int32_t checkoutId = 0;  // see checkoutIdOf
  PF_ParamDef layerParam{};  // Premiere Pro: the checked-out layer parameter
  // True for After Effects checkouts, whose pixels are still to be fetched.
  bool smartRender = false;
  // Equal states stand for equal frames: the input node hashes them instead of
  // the pixels. A state the host could not give is unique.
  PF_State layerState{};
  PF_CheckoutResult checkoutResult{};

  // After Effects records only: fetches the pixels from the host unless they
  // are already here. A host cancel raises PFInterruptCancelException, host
  // out of memory PFOutOfMemoryException, any other host error std::exception.
  void checkoutPixels(EffectContext& context);
};

// The host's checkout id of frame offset d: 2d for d >= 0, 2|d| - 1 below.
int32_t checkoutIdOf(int32_t offset);

// The render's record of `offset`, inserted all zero when it is missing. A
// context without render arguments or layer map raises std::exception.
LayerCheckout& layerEntry(EffectContext& context, int32_t offset);

// The input layer's in point and duration, both in units of in_data
// time_scale.
struct LayerTimeRange {
  A_Time inPoint;
  A_Time duration;
};
// After Effects asks the host for the layer's times (failure: "could not get
// layer durations" and std::exception; a missing suite raises 516); Premiere
// Pro's layer starts at 0 and lasts in_data total_time.
LayerTimeRange layerTimeRange(PF_InData* inData, AEGP_LTimeMode timeMode);

// Checks the frame at `time` of the layer parameter `index` out with the host.
// After Effects: checkout_layer in Smart Pre-Render (`extra` must be given);
// Premiere Pro: checkout_param. A failed checkout logs "error during checkout"
// and raises std::exception.
LayerCheckout checkoutLayer(EffectContext& context, int32_t index, int32_t checkoutId,
                            int32_t time, PF_PreRenderExtra* extra, bool useFullFrame);

// Grows `destination` to hold `source`. An empty destination (left >= right or
// top >= bottom) becomes a copy of the source; an empty source changes nothing
// else.
void unionRect(const PF_LRect& source, PF_LRect& destination);

}  // namespace ombrix
