// Guided upsampling: a depth map is taken down by a factor of 4, 8 or 16,
// brought back up by interpolation, and the model named after the factor
// ("gup4", "gup8", "gup16") refines it with the help of a colour guide. The
// effect offers it as "Edges Enhancement".
//
// setupGuidedUpsampling runs once at Global Setup; the builders only build
// nodes (through makeOp), which graph evaluation runs later. They run on the
// render thread that builds the graph and keep no state.
#pragma once

#include <cstdint>
#include <memory>

#include "ombrix-ai/foundation/settings.h"
#include "ombrix-ai/graph/node.h"
#include "ombrix-ai/models/model.h"

namespace ombrix {

class ModelServer;

struct UpsampleParams {
  // Target size relative to the depth's declared size (each side truncated).
  double scale = 1.0;
  // 1: no upsampling; 4, 8, 16: the reduction factor, which picks the model.
  int32_t factor = 1;
};

// Keeps `server` as upsamplingModelServer and registers the three models on it,
// in this order. A null server is refused.
void setupGuidedUpsampling(std::shared_ptr<ModelServer> server,
                           std::shared_ptr<OmbrixModel::ModelDefinition> gup4,
                           std::shared_ptr<OmbrixModel::ModelDefinition> gup8,
                           std::shared_ptr<OmbrixModel::ModelDefinition> gup16);

// `result` becomes the depth node itself for factor 1 (no node is made), else
// guidedUpsample's node. `guide` is a colour image node and `depth` a
// one-channel depth node, both in bchw.
void upsampleDepth(NodePtr guide, NodePtr depth, InferenceArgs args, CommonArgs common,
                   UpsampleParams params, NodePtr& result);

// The refined depth, clamped to 0..1. The model works on the target size cut down
// to multiples of 16; only when that differs from the target does a final resize
// bring the result there and declare the target size. Otherwise the result
// declares the reduced depth's size, and callers resize it themselves.
// A factor other than 4, 8 or 16 raises std::invalid_argument
// "invalid upsample model".
NodePtr guidedUpsample(NodePtr guide, NodePtr depth, InferenceArgs args, CommonArgs common,
                       UpsampleParams params);

}  // namespace ombrix
