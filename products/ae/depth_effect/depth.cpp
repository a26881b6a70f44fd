// The depth of one frame: the frame resized to the base resolution, the chosen
// depth model, its output scaled into a nominal 0..1 (near is large), and with
// Extra Details a second pass at two or three times that size fused in. Only
// nodes are made here; the graph runs in renderTensor.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "depth_effect/korvane.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/host/input_node.h"
#include "ombrix-ai/host/render_args.h"
#include "ombrix-ai/models/inference_op.h"
#include "ombrix-ai/models/model_server.h"

namespace {

using ombrix::ColorFormat;
using ombrix::InferenceMode;
using ombrix::Interpolation;
using ombrix::NodeArgument;
using ombrix::NodeList;
using ombrix::NodePtr;
using ombrix::TensorOrder;
using ombrix::makeOp;

// The depth models behind "Model": what each is fed, how its output is laid
// out and the divisor that maps it into 0..1.
struct DepthModel {
  const char* name;
  bool signedInput;  // fed 2x - 1 (-1..1) instead of the 0..1 frame
  TensorOrder order;
  const char* method;
  double divisor;
  bool inverted;  // gives distance: near becomes large through 1 - x
};

constexpr DepthModel kDepthModels[] = {
    {"hyb", true, TensorOrder::bhw, "forward", 4500, false},
    {"large", true, TensorOrder::bhw, "forward", 70, false},
    {"dpt-nvl", true, TensorOrder::bhw, "forward", 3500, false},
    {"z o", false, TensorOrder::bchw, "_infer_with_pad_aug", 10, true},
};

// Samples of the detail pass: the parameter's range. A checkout the host could
// not give leaves 0, and the frame should still get its detail pass rather
// than fail the render.
constexpr int32_t kMinDetailSamples = 1;
constexpr int32_t kMaxDetailSamples = 16;

KorvaneArgs& effectArgs(ombrix::EffectContext& context) {
  return *static_cast<KorvaneArgs*>(context.args->effectArgs);
}

NodePtr resize(NodePtr node, int32_t height, int32_t width, Interpolation mode, bool antialias) {
  return makeOp<Interpolate2DOp>({NodeArgument(std::move(node)), NodeArgument(height),
                                  NodeArgument(width), NodeArgument(mode), NodeArgument(false),
                                  NodeArgument(antialias)});
}

NodePtr unary(NodePtr node, NodePtr (*make)(std::vector<NodeArgument>)) {
  return make({NodeArgument(std::move(node))});
}

// A model node in the seven-argument form: declared sizes follow the first
// input and the declared order is args.outputOrder.
NodePtr modelNode(const std::string& model, NodeList inputs, ombrix::EffectContext& context,
                  const ombrix::InferenceArgs& args, int32_t output) {
  return makeOp<InferenceOp>({NodeArgument(ombrix::ModelIdent(model)),
                              NodeArgument(std::move(inputs)), NodeArgument(context.args->common),
                              NodeArgument(args), NodeArgument(nullptr),
                              NodeArgument(ombrix::globalModelServer), NodeArgument(output)});
}

}  // namespace

korvane::BaseSize korvane::baseResolution(int32_t height, int32_t width, int32_t level) {
  float scale = static_cast<float>(std::min(height, width) / 384.0);
  if (level == 0) scale = static_cast<float>(scale * 3.0);
  if (level == 1) scale = scale + scale;
  auto side = [scale](int32_t size) {
    const auto scaled = static_cast<int32_t>(std::trunc(static_cast<float>(size) / scale));
    return scaled / 32 * 32;
  };
  return {side(height), side(width)};
}

std::pair<NodePtr, NodePtr> Korvane::depthForFrame(ombrix::EffectContext& context,
                                                   int32_t offset) {
  ombrix::logInfo("depth from time {}", offset);
  const KorvaneArgs& args = effectArgs(context);
  NodePtr frame = ombrix::inputNode(context, offset);

  const korvane::BaseSize base =
      korvane::baseResolution(frame->height(), frame->width(), args.baseResolution);
  NodePtr image =
      resize(frame, base.height, base.width, Interpolation::bicubic, args.subpixelSmoothing);

  if (args.model < 0 || args.model > 3) throw std::out_of_range("depth model out of range");
  const DepthModel& model = kDepthModels[args.model];
  NodePtr net = image;
  if (model.signedInput) {
    net = makeOp<AddOp>(
        {NodeArgument(makeOp<MulOp>({NodeArgument(image), NodeArgument(2.0)})), NodeArgument(-1.0)});
  }

  ombrix::InferenceArgs inference = context.args->inference;
  inference.mode = InferenceMode::multisample;
  inference.outputOrder = model.order;
  inference.outputFormat = ColorFormat::r;
  const std::vector<int64_t> sizes =
      model.order == TensorOrder::bhw ? std::vector<int64_t>{1, base.height, base.width}
                                      : std::vector<int64_t>{1, 1, base.height, base.width};
  NodePtr depth = makeOp<InferenceOp>(
      {NodeArgument(ombrix::ModelIdent(model.name)), NodeArgument(NodeList{net}),
       NodeArgument(context.args->common), NodeArgument(inference), NodeArgument(nullptr),
       NodeArgument(ombrix::globalModelServer), NodeArgument(int32_t{0}), NodeArgument(sizes),
       NodeArgument(model.order), NodeArgument(std::string(model.method))});
  // Not stored: the frame's final depth node below is cached instead.
  depth->setCacheServer(nullptr);

  depth = makeOp<EnsureOrderOp>({NodeArgument(depth), NodeArgument(TensorOrder::bchw)});
  depth = makeOp<NormPredOp>({NodeArgument(depth), NodeArgument(0.0), NodeArgument(model.divisor),
                              NodeArgument(0.0), NodeArgument(1.0)});
  if (model.inverted) depth = unary(depth, makeOp<OneMinusOp>);

  depth = refineDepth(frame, depth, context);
  if (args.extraDetails) {
    image = resize(frame, depth->height(), depth->width(), Interpolation::bicubic,
                   args.subpixelSmoothing);
  }
  depth->setCacheServer(ombrix::globalCacheServer);
  return {depth, image};
}

NodePtr Korvane::refineDepth(NodePtr frame, NodePtr depth, ombrix::EffectContext& context) {
  const KorvaneArgs& args = effectArgs(context);
  if (!args.extraDetails) return depth;

  const int32_t multiplier = args.extraDetailsMultiplier;
  const int32_t height = multiplier * depth->height();
  const int32_t width = multiplier * depth->width();

  NodePtr detailImage = unary(
      resize(frame, height, width, Interpolation::bicubic, args.subpixelSmoothing),
      makeOp<NormalizeMinusOneOneOp>);

  ombrix::InferenceArgs detailArgs = context.args->inference;
  detailArgs.mode = InferenceMode::multisample;
  detailArgs.sampleCount =
      std::clamp(args.extraDetailsSamples, kMinDetailSamples, kMaxDetailSamples);
  detailArgs.outputOrder = TensorOrder::bhw;
  detailArgs.outputFormat = ColorFormat::r;
  NodePtr detail = modelNode("dpt-nvl", {detailImage}, context, detailArgs, 0);
  detail->setCacheServer(nullptr);
  detail = unary(detail, makeOp<NormPredOp>);

  ombrix::InferenceArgs fusionArgs = detailArgs;
  fusionArgs.outputOrder = TensorOrder::bchw;
  fusionArgs.sampleCount = 1;
  NodePtr matched = modelNode("hist m", {depth, detail}, context, fusionArgs, 0);

  NodePtr base = depth;
  if (args.alternativeAlgorithm) {
    base = unary(depth, makeOp<OneMinusOp>);
    matched = unary(matched, makeOp<OneMinusOp>);
  }
  NodePtr baseMin = unary(base, makeOp<MinOp>);
  NodePtr baseMax = unary(base, makeOp<MaxOp>);

  NodePtr fused = modelNode("g fus", {matched, base}, context, fusionArgs, 2);
  fused->setCacheServer(nullptr);
  fused = resize(fused, height, width, Interpolation::bilinear, true);
  // The fused map's range onto the range of the base depth.
  fused = makeOp<NormPredOp>({NodeArgument(fused), NodeArgument(unary(fused, makeOp<MinOp>)),
                              NodeArgument(unary(fused, makeOp<MaxOp>)), NodeArgument(baseMin),
                              NodeArgument(baseMax)});
  if (args.alternativeAlgorithm) fused = unary(fused, makeOp<OneMinusOp>);
  return fused;
}
