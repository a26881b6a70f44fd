// The effect's render: the frame's whole graph (per-frame or temporally
// stabilised depth, edges enhancement, the depth mapping, the resize to the
// output and the output mode), evaluated once per frame.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "depth_effect/korvane.h"
#include "depth_effect/model_identifiers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/host/input_node.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_loops.h"
#include "ombrix-ai/host/render.h"
#include "ombrix-ai/host/render_args.h"
#include "ombrix-ai/models/inference_op.h"
#include "ombrix-ai/models/model_server.h"
#include "ombrix-ai/models/upsampling.h"

namespace {

using ombrix::ColorFormat;
using ombrix::InferenceMode;
using ombrix::Interpolation;
using ombrix::NodeArgument;
using ombrix::NodeList;
using ombrix::NodePtr;
using ombrix::TensorOrder;
using ombrix::makeOp;

// Half the side of a guide point's window.
constexpr int32_t kWindowRadius = 10;

// Evaluates the graph below `node` and gives its tensor in bchw order.
ombrix::OmbrixTensor evaluateToBchw(ombrix::NodeOp& node, ombrix::AECallback& callback) {
  return std::get<ombrix::OmbrixIValue>(ombrix::evaluateGraph(node, &callback, " "))
      .toTensor()
      .toOrder(TensorOrder::bchw);
}

const KorvaneArgs& effectArgs(ombrix::EffectContext& context) {
  return *static_cast<const KorvaneArgs*>(context.args->effectArgs);
}

NodePtr resize(NodePtr node, int32_t height, int32_t width) {
  return makeOp<Interpolate2DOp>({NodeArgument(std::move(node)), NodeArgument(height),
                                  NodeArgument(width), NodeArgument(Interpolation::bilinear),
                                  NodeArgument(false), NodeArgument(true)});
}

// One four-channel frame for the temporal model: ImageNet-normalised colour,
// then depth.
NodePtr temporalFrame(const std::pair<NodePtr, NodePtr>& depthAndImage) {
  NodePtr colour = makeOp<NormalizeImagenetOp>({NodeArgument(depthAndImage.second)});
  return makeOp<CatOp>({NodeArgument(NodeList{colour, depthAndImage.first}),
                        NodeArgument(int32_t{1}), NodeArgument(ColorFormat::raw)});
}

// One pass of the temporal model over four frames joined along the batch.
NodePtr temporalPass(const NodeList& frames, ombrix::EffectContext& context) {
  NodePtr joined = makeOp<EnsureOrderOp>(
      {NodeArgument(makeOp<CatOp>({NodeArgument(frames), NodeArgument(int32_t{0}),
                                   NodeArgument(ColorFormat::raw)})),
       NodeArgument(TensorOrder::nbchw)});
  ombrix::InferenceArgs args = context.args->inference;
  args.mode = InferenceMode::forward;
  args.sampleCount = 1;
  args.outputOrder = TensorOrder::nbchw;
  const std::vector<int64_t> sizes{1, 4, 4, joined->height(), joined->width()};
  NodePtr pass = makeOp<InferenceOp>(
      {NodeArgument(ombrix::ModelIdent(korvane::models::kTemporalIdentifier)),
       NodeArgument(NodeList{joined}), NodeArgument(context.args->common), NodeArgument(args),
       NodeArgument(nullptr), NodeArgument(ombrix::globalModelServer), NodeArgument(int32_t{0}),
       NodeArgument(sizes), NodeArgument(TensorOrder::nbchw)});
  return makeOp<EnsureOrderOp>({NodeArgument(pass), NodeArgument(TensorOrder::bchw)});
}

// The mean depth inside a guide point's window.
NodePtr windowMean(NodePtr depth, const korvane::DepthWindow& window) {
  using at::indexing::Slice;
  NodePtr inWindow = makeOp<IndexOp>(
      {NodeArgument(depth),
       NodeArgument(ombrix::TensorIndexList{Slice(), Slice(),
                                            Slice(window.firstRow, window.lastRow + 1),
                                            Slice(window.firstColumn, window.lastColumn + 1)})});
  NodePtr sum = makeOp<SumOp>({NodeArgument(inWindow),
                               NodeArgument(std::vector<int64_t>{0, 1, 2, 3}),
                               NodeArgument(false)});
  return makeOp<DivOp>(
      {NodeArgument(sum), NodeArgument(static_cast<double>(window.pixelCount()))});
}

// The depth pixel of one coordinate of a guide point. A pixel up to the
// window's half width beyond either edge of the map is kept as it is: its
// window, cut at the edge, still holds pixels. One whose window would be empty
// (further out, or NaN from an empty input) is moved onto the nearest depth pixel.
int32_t depthPixel(double point, int32_t inputSize, int32_t depthSize) {
  const double scaled = std::trunc(static_cast<double>(depthSize) / inputSize * point);
  if (!(scaled >= -kWindowRadius)) return 0;
  if (scaled > static_cast<double>(depthSize) - 1 + kWindowRadius) return depthSize - 1;
  return static_cast<int32_t>(scaled);
}

}  // namespace

// An empty or thin rectangle would give the model a zero or huge size.
bool korvane::tooSmallToSize(const ombrix::LayerCheckoutMap& layers) {
  for (const auto& [offset, checkout] : layers) {
    const PF_LRect& rect = checkout.checkoutResult.result_rect;
    if (int64_t{rect.right} - rect.left < korvane::kMinimumFrameSide ||
        int64_t{rect.bottom} - rect.top < korvane::kMinimumFrameSide) {
      return true;
    }
  }
  return false;
}

korvane::DepthWindow korvane::guideWindow(double x, double y, int32_t inputWidth,
                                          int32_t inputHeight, int32_t depthWidth,
                                          int32_t depthHeight) {
  const int32_t column = depthPixel(x, inputWidth, depthWidth);
  const int32_t row = depthPixel(y, inputHeight, depthHeight);
  return {std::max(row - kWindowRadius, 0), std::min(row + kWindowRadius, depthHeight - 1),
          std::max(column - kWindowRadius, 0), std::min(column + kWindowRadius, depthWidth - 1)};
}

void Korvane::renderTensor(ombrix::RenderResult& out, ombrix::EffectContext& context) {
  if (context.args->layers && korvane::tooSmallToSize(*context.args->layers)) {
    ombrix::logDebug("early out with small result rect");
    ombrix::passThroughInput(context);
    out = *context.output;
    return;
  }
  const KorvaneArgs& args = effectArgs(context);
  NodePtr input = ombrix::inputNode(context, 0);
  NodePtr depth = buildDepthGraph(context, input);

  ombrix::checkoutOutput(context);
  depth = resize(depth, context.output->height, context.output->width);

  ombrix::AECallback callback(context.inData);
  if (args.outputMode == 0) {
    // Depth Map: the clamp and the NaN guard in one pass over the depth's one
    // channel, repeated into r, g and b as a view, so that the output write
    // reads each depth value once and no three-channel copy is made. The
    // resize above is this render's own node, never cached: its result is
    // clamped where it lies.
    ombrix::OmbrixTensor grey = evaluateToBchw(*depth, callback);
    ombrix::clampAndZeroNan(grey.tensor, 0.0f, 1.0f);
    grey.tensor = grey.tensor.size(1) == 1 ? grey.tensor.expand({-1, 3, -1, -1})
                                           : grey.tensor.repeat({1, 3, 1, 1});
    grey.format = ColorFormat::rgb;
    out = grey;
    return;
  }

  if (args.outputMode != 1) {
    ombrix::logError("ds mode not supported");
    throw std::exception();
  }
  // Slicing: alpha 1 where sliceMinimum <= 1 - depth <= sliceMaximum (the
  // depth clamped to 0..1), over the unchanged input colours, and no NaN in
  // any pixel (a depth mapping can divide by zero: guide points in regions of
  // equal depth, a multiplier the host could not give). One pass makes the
  // four planes from the depth and the colours, without the clamped copy,
  // the distance, the two tests, their product and the join in between.
  ombrix::OmbrixTensor result = evaluateToBchw(*depth, callback);
  const ombrix::OmbrixTensor colour = evaluateToBchw(*input, callback);
  result.tensor = ombrix::depthSlice(result.tensor, colour.tensor,
                                     static_cast<double>(args.sliceMinimum),
                                     static_cast<double>(args.sliceMaximum));
  result.format = ColorFormat::argb;
  out = result;
}

NodePtr Korvane::buildDepthGraph(ombrix::EffectContext& context, NodePtr input) {
  const KorvaneArgs& args = effectArgs(context);
  NodePtr depth;
  if (!args.temporalStabilize) {
    depth = depthForFrame(context, 0).first;
  } else {
    // Three frames before up to the current one, and three frames after down to
    // it; the current frame's depth is built twice with equal hashes, so its
    // second copy is found in the result cache.
    NodeList before;
    NodeList after;
    for (const int32_t i : {-3, -2, -1, 0}) {
      const auto earlier = depthForFrame(context, i);
      const auto later = depthForFrame(context, -i);
      before.push_back(temporalFrame(earlier));
      after.push_back(temporalFrame(later));
    }
    depth = makeOp<MulOp>(
        {NodeArgument(makeOp<AddOp>({NodeArgument(temporalPass(before, context)),
                                     NodeArgument(temporalPass(after, context))})),
         NodeArgument(0.5)});
  }

  if (args.edgesFactor != 1) {
    NodePtr guide = makeOp<ToColorOp>({NodeArgument(input), NodeArgument(ColorFormat::rgb)});
    const int32_t height = depth->height();
    const int32_t width = depth->width();
    ombrix::upsampleDepth(guide, depth, context.args->inference, context.args->common,
                          ombrix::UpsampleParams{args.upsampleScale, args.edgesFactor}, depth);
    depth = resize(depth, height, width);
    depth->setCacheServer(ombrix::globalCacheServer);
  }

  remapDepth(depth, context, input->width(), input->height());
  return depth;
}

void Korvane::remapDepth(NodePtr& depth, ombrix::EffectContext& context, int32_t inputWidth,
                         int32_t inputHeight) {
  ombrix::logDebug("remapping depth...");
  const KorvaneArgs& args = effectArgs(context);
  switch (args.mappingMode) {
    case 0:
      depth = makeOp<MulOp>(
          {NodeArgument(depth), NodeArgument(static_cast<double>(args.depthMultiplier))});
      break;
    case 1:
      depth = makeOp<NormPredOp>({NodeArgument(depth)});
      break;
    case 2: {
      const int32_t width = depth->width();
      const int32_t height = depth->height();
      NodePtr nearMean = windowMean(
          depth, korvane::guideWindow(args.nearPointX, args.nearPointY, inputWidth, inputHeight,
                                      width, height));
      NodePtr farMean = windowMean(
          depth, korvane::guideWindow(args.farPointX, args.farPointY, inputWidth, inputHeight,
                                      width, height));
      depth = makeOp<NormPredOp>({NodeArgument(depth), NodeArgument(nearMean),
                                  NodeArgument(farMean),
                                  NodeArgument(static_cast<double>(args.nearDepth)),
                                  NodeArgument(static_cast<double>(args.farDepth))});
      break;
    }
    default:
      break;
  }
}
