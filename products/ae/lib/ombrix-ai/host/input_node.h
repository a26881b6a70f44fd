// The graph node of one input frame. The effect's graph builders call
// inputNode for a frame offset and get the frame as an rgb node; its leaf, an
// AECheckoutResultToTensorNodeOp, fetches the frame's pixels from the host only
// when graph evaluation really runs it, so a neighbouring frame whose results
// are all in the result cache never has its pixels fetched. Its content hash
// rests on the host's layer state and the render's time and size, not on the
// pixels.
//
// Threads: each render builds its own input nodes over its own layer map on
// its own thread. The nodes must not outlive the render's map and context.
#pragma once

#include <cstdint>
#include <string>

#include "host_api/effect_api.h"
#include "ombrix-ai/graph/node.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

// Turns one LayerCheckout into the frame's tensor. A leaf without arguments
// that never gets a cache server. Declares {1, 4, H, W} in bchw on the render's
// device, H and W from the checkout's result rectangle.
class AECheckoutResultToTensorNodeOp : public NodeOp {
 public:
  // Both borrowed: the command's context and an entry of its layer map.
  AECheckoutResultToTensorNodeOp(EffectContext& context, LayerCheckout& checkout);

  // Computed on every call from the layer state, the request time, the
  // downsample factors and frame size, the GPU framework and the result
  // rectangle.
  OpHash hash() override;
  std::string name() override;  // "fromAECheckoutResult"
  // Fetches the pixels and converts them; a record that still has no world
  // fails with std::exception.
  NodeResult run() override;

 private:
  EffectContext* context;
  LayerCheckout* checkout;
};

// The frame at `offset` as a ToColorOp to rgb over its checkout node; an
// offset that was never checked out gets an all-zero record.
NodePtr inputNode(EffectContext& context, int32_t offset);

// Feeds the downsample factors (x num, x den, y num, y den) and the frame
// width and height of in_data, 4 bytes each.
void hashInData(const PF_InData* inData, OpHash& state);

}  // namespace ombrix
