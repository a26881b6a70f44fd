/*
 * Builds the graph leaf for one input frame from a checkout record that layer_checkout.cpp has
 * already put in the render's map. Shape and hash come from the record and the context alone;
 * run() then has the record fetch its pixels and converts the world to a tensor. The leaf holds
 * plain pointers to both, so cleanupLayerMap may delete the map only once the graph is done.
 */
#include "ombrix-ai/host/input_node.h"

#include <exception>
#include <memory>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/graph/ops.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_transfer.h"
#include "ombrix-ai/host/render_args.h"

namespace ombrix {
namespace {

// Hashes the value's raw bytes; the size check stops the build if a field's width changes, which
// would otherwise alter the keys unnoticed.
template <typename T>
void feed(const T& value, OpHash& state) {
  static_assert(sizeof(T) == 4, "the input node feeds 4-byte values");
  hashBytes(&value, sizeof value, state);
}

}  // namespace

AECheckoutResultToTensorNodeOp::AECheckoutResultToTensorNodeOp(EffectContext& context,
                                                               LayerCheckout& checkout)
    : context(&context), checkout(&checkout) {
  const PF_CheckoutResult& r = checkout.checkoutResult;
  const PF_LRect& rect = r.result_rect;
  const PF_LRect& max = r.max_result_rect;
  logTrace("result rect {} {} {} {}", rect.left, rect.top, rect.right, rect.bottom);
  logTrace("{} {}", rect.right - rect.left, rect.bottom - rect.top);
  logTrace("max result rect{} {} {} {}", max.left, max.top, max.right, max.bottom);
  logTrace("{} {}", max.right - max.left, max.bottom - max.top);
  logTrace("ref {} {}", r.ref_width, r.ref_height);
  // A rectangle from (10, 20) to (110, 70) declares {1, 4, 50, 100}: height comes before width.
  declaredSizes = {1, 4, static_cast<int64_t>(rect.bottom - rect.top),
                   static_cast<int64_t>(rect.right - rect.left)};
  declaredOrder = TensorOrder::bchw;
  declaredDevice = context.args->common.device;
}

OpHash AECheckoutResultToTensorNodeOp::hash() {
  OpHash state{};
  for (const A_long word : checkout->layerState.reserved) feed(word, state);
  feed(checkout->time, state);
  hashInData(context->inData, state);
  feed(context->gpuFramework, state);
  // Two checkouts of one frame over different rectangles hold different
  // pixels, though the host gives them the same layer state.
  const PF_LRect& rect = checkout->checkoutResult.result_rect;
  feed(rect.left, state);
  feed(rect.top, state);
  feed(rect.right, state);
  feed(rect.bottom, state);
  return state;
}

std::string AECheckoutResultToTensorNodeOp::name() { return "fromAECheckoutResult"; }

NodeResult AECheckoutResultToTensorNodeOp::run() {
  checkout->checkoutPixels(*context);
  // A record that a lookup inserted passes checkoutPixels without a fetch and still has no world,
  // so this test must come before the conversion.
  if (!checkout->world) {
    logError("no pixels for checkout {}", checkout->checkoutId);
    throw std::exception();
  }
  const RenderArgs& args = *context->args;
  const OmbrixTensor frame = worldToTensor(*context, checkout->world, args.common, args.inference);
  return NodeResult(OmbrixIValue(frame));
}

NodePtr inputNode(EffectContext& context, int32_t offset) {
  LayerCheckout& checkout = layerEntry(context, offset);
  NodePtr leaf = std::make_shared<AECheckoutResultToTensorNodeOp>(context, checkout);
  return makeOp<ToColorOp>({NodeArgument(leaf), NodeArgument(ColorFormat::rgb)});
}

void hashInData(const PF_InData* inData, OpHash& state) {
  // Numerator and denominator are fed separately, so 1/2 and 2/4 give different keys: at worst a
  // missed cache hit.
  feed(inData->downsample_x.num, state);
  feed(inData->downsample_x.den, state);
  feed(inData->downsample_y.num, state);
  feed(inData->downsample_y.den, state);
  feed(inData->width, state);
  feed(inData->height, state);
}

}  // namespace ombrix
