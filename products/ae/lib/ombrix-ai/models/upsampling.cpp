/*
 * Turns a depth node and a colour guide into a small graph that ends in a refined depth node.
 * Setup stores the server in a global and registers the models; the builders later hand that
 * global to the inference node, so setup has to come first. Building a graph computes sizes and
 * links nodes, while the model itself is only named here.
 */
#include "ombrix-ai/models/upsampling.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/models/inference_op.h"
#include "ombrix-ai/models/model_server.h"

namespace ombrix {

namespace {

NodePtr resize(NodePtr input, int32_t height, int32_t width, Interpolation mode, bool antialias) {
  return makeOp<Interpolate2DOp>({std::move(input), height, width, mode, false, antialias});
}

// The largest multiple of 16 not above a non-negative size (the remainder takes
// the dividend's sign).
int32_t downToSixteen(int32_t size) { return size - size % 16; }

}  // namespace

void setupGuidedUpsampling(std::shared_ptr<ModelServer> server,
                           std::shared_ptr<OmbrixModel::ModelDefinition> gup4,
                           std::shared_ptr<OmbrixModel::ModelDefinition> gup8,
                           std::shared_ptr<OmbrixModel::ModelDefinition> gup16) {
  // Refused before the global is touched, so an earlier server stays in place.
  if (!server) {
    logError("no model server passed");
    throw std::exception();
  }
  upsamplingModelServer = server;
  // The server keeps the first definition under a name, so repeating the setup on the same server
  // does not replace its models.
  server->registerModel(std::move(gup4));
  server->registerModel(std::move(gup8));
  server->registerModel(std::move(gup16));
}

void upsampleDepth(NodePtr guide, NodePtr depth, InferenceArgs args, CommonArgs common,
                   UpsampleParams params, NodePtr& result) {
  // Factor 1 is handled here because guidedUpsample would reject it; the guide, settings and scale
  // are then ignored.
  if (params.factor == 1) {
    logDebug("don't run up model...");
    result = std::move(depth);
    return;
  }
  result = guidedUpsample(std::move(guide), std::move(depth), args, common, params);
}

NodePtr guidedUpsample(NodePtr guide, NodePtr depth, InferenceArgs args, CommonArgs common,
                       UpsampleParams params) {
  logDebug("compute guided upsampling");
  logDebug("model: {}", params.factor);
  std::string model;
  switch (params.factor) {
    case 4: model = "gup4"; break;
    case 8: model = "gup8"; break;
    case 16: model = "gup16"; break;
    default: throw std::invalid_argument("invalid upsample model");
  }
  logDebug("guided upsampling with up {} and down {}", params.scale, params.factor);

  // Traced for a 270 by 480 depth, scale 2.5 and factor 8: the target is 675 by 1200, the working
  // size 672 by 1200 and the reduced depth 84 by 150. Since 672 differs from 675, a last resize
  // follows.
  const auto height = static_cast<int32_t>(std::trunc(static_cast<double>(depth->height()) * params.scale));
  const auto width = static_cast<int32_t>(std::trunc(static_cast<double>(depth->width()) * params.scale));
  const int32_t height16 = downToSixteen(height);
  const int32_t width16 = downToSixteen(width);

  // The division leaves no remainder, because each accepted factor divides 16. The model's two
  // depth inputs thus differ by exactly the factor.
  const NodePtr low = resize(depth, height16 / params.factor, width16 / params.factor,
                             Interpolation::bicubic, true);
  const NodePtr up = resize(low, height16, width16, Interpolation::bicubic, true);
  const NodePtr colour = resize(std::move(guide), height16, width16, Interpolation::bilinear, false);
  logDebug("{} {}", low->width(), low->height());
  logDebug("{} {}", colour->width(), colour->height());
  logDebug("{} {}", up->width(), up->height());

  // The caller's other settings are kept, but the mode is forced to a plain forward call, whatever
  // sampling or slicing mode was asked for.
  InferenceArgs call = args;
  call.mode = InferenceMode::forward;
  call.outputOrder = TensorOrder::bchw;
  call.outputFormat = ColorFormat::rgb;

  // Output 2 of the model is the refined depth.
  NodePtr result = makeOp<InferenceOp>({ModelIdent(model), NodeList{low, colour, up}, common, call,
                                        nullptr, upsamplingModelServer, int32_t{2}});
  // Clamping before the final resize is enough: bilinear weights are not negative, so blended
  // values stay within 0..1.
  result = makeOp<ClampOp>({std::move(result), 0.0, 1.0});
  if (height16 != height || width16 != width) {
    result = resize(std::move(result), height, width, Interpolation::bilinear, true);
  }
  return result;
}

}  // namespace ombrix
