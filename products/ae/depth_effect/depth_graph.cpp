// The effect's render: the frame's whole graph (per-frame or temporally
// stabilised depth, edges enhancement, the depth mapping, the resize to the
// output and the output mode), evaluated once per frame.
#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "depth_effect/korvane.h"
#include "depth_effect/model_identifiers.h"
#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/host/input_node.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_transfer.h"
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

// Whether every element is finite: for a dense fp32 CPU tensor one read-only
// pass, which costs about half the pass that would rewrite it.
bool allFinite(const at::Tensor& values) {
  if (!ombrix::isDenseCpuFloat(values)) return at::isfinite(values).all().item<bool>();
  const float* in = values.data_ptr<float>();
  std::atomic<bool> finite{true};
  at::parallel_for(0, values.numel(), at::internal::GRAIN_SIZE, [&](int64_t first, int64_t last) {
    bool chunk = true;
    for (int64_t i = first; i < last; ++i) {
      chunk &= std::abs(in[i]) <= std::numeric_limits<float>::max();
    }
    if (!chunk) finite = false;
  });
  return finite;
}

// A slider the host could not give reads as 0 / 0 (a cleared parameter has no
// range), so a depth multiplier or a guide depth can be NaN, and a float input
// frame may hold NaN: no NaN reaches a pixel. The 8 and 16-bit output writes
// make NaN 0 as they convert (and clamp what nan_to_num would make finite), so
// only the float formats need this step, and only where some value is not
// finite. A grey result (one plane seen as r, g and b) is guarded in its one
// plane, into a kept frame buffer; any other result in place when this render
// alone holds it (a view's base holds it too).
void zeroNanForFloatPixels(ombrix::OmbrixTensor& result, ombrix::EffectContext& context) {
  const int32_t format = ombrix::inputPixelFormat(context);
  if (format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64) return;
  at::Tensor& values = result.tensor;
  if (!values.defined() || !values.is_floating_point()) return;
  const bool grey = values.dim() == 4 && values.size(1) > 1 && values.stride(1) == 0;
  const at::Tensor plane = grey ? values.narrow(1, 0, 1) : values;
  if (allFinite(plane)) return;
  if (grey) {
    at::Tensor guarded = ombrix::frameTensorLike(plane);
    at::nan_to_num_out(guarded, plane, 0.0);
    values = guarded.expand(values.sizes());
  } else if (!values.is_view() && values.storage().use_count() == 1 &&
             at::has_internal_overlap(values) == at::MemOverlap::No) {
    values.nan_to_num_(0.0);
  } else {
    at::Tensor guarded = ombrix::frameTensorLike(values);
    at::nan_to_num_out(guarded, values, 0.0);
    values = guarded;
  }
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
  depth = makeOp<ClampOp>({NodeArgument(depth), NodeArgument(0.0), NodeArgument(1.0)});

  NodePtr root;
  switch (args.outputMode) {
    case 0:
      root = makeOp<RepeatOp>({NodeArgument(depth), NodeArgument(std::vector<int64_t>{1, 3, 1, 1}),
                               NodeArgument(ColorFormat::rgb)});
      break;
    case 1: {
      // Alpha 1 where sliceMinimum <= 1 - depth <= sliceMaximum, over the
      // unchanged input colours.
      NodePtr distance = makeOp<OneMinusOp>({NodeArgument(depth)});
      NodePtr mask = makeOp<MulOp>(
          {NodeArgument(makeOp<LEOp>({NodeArgument(distance),
                                      NodeArgument(static_cast<double>(args.sliceMaximum))})),
           NodeArgument(makeOp<GEOp>({NodeArgument(distance),
                                      NodeArgument(static_cast<double>(args.sliceMinimum))}))});
      root = makeOp<CatOp>({NodeArgument(NodeList{mask, input}), NodeArgument(int32_t{1}),
                            NodeArgument(ColorFormat::argb)});
      break;
    }
    default:
      ombrix::logError("ds mode not supported");
      throw std::exception();
  }

  ombrix::OmbrixTensor result;
  {
    ombrix::AECallback callback(context.inData);
    result = std::get<ombrix::OmbrixIValue>(ombrix::evaluateGraph(*root, &callback, " "))
                 .toTensor();
  }
  // The graph goes here, so that nothing but this render holds the result
  // and the NaN guard below may work where it lies.
  root.reset();
  depth.reset();
  input.reset();
  zeroNanForFloatPixels(result, context);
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
