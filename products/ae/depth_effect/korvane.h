// The depth effect Korvane on the plug-in base: it turns every frame of a layer
// into a depth map with neural networks. The base (ombrix::OmbrixPlugin) owns
// the host boundary; this class fills in its virtual operations:
//   - its face towards the host: About, its part of Global Setup, its 28
//     parameter entries and the rules that show and hide them
//     (korvane.cpp, korvane_params.cpp);
//   - the argument record a render reads its parameters into, and the frames a
//     render needs (korvane_args.cpp);
//   - the registration of its ten models (korvane_models.cpp);
//   - the per-frame depth graph (depth.cpp) and the frame's whole render graph
//     with its depth mappings and output modes (depth_graph.cpp).
//
// The module's one object of this class lives in module.cpp. It has no data
// members; each render owns its KorvaneArgs and its graph, and shares only the
// process-wide result cache and model server, which lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ombrix-ai/host/plugin.h"

namespace ombrix {
class NodeOp;
using NodePtr = std::shared_ptr<NodeOp>;
}  // namespace ombrix

// The effect's own settings of one render, read once from its parameters at
// the render's start (Korvane::checkoutArgs). Plain memory: made zero-filled,
// owned by the render's RenderArgs and freed with it, never changed after it
// is filled. The graph builders read only this record, never the parameters.
struct KorvaneArgs {
  int32_t reserved;
  int32_t model;           // 0 "hyb", 1 "large", 2 "dpt-nvl", 3 "z o"
  int32_t baseResolution;  // 0 Small, 1 Medium, 2 High
  uint8_t extraDetails;    // non-zero: Extra Details on
  int32_t extraDetailsMultiplier;  // 2 or 3
  int32_t extraDetailsSamples;     // 1 to 16 as the host gives it
  uint8_t alternativeAlgorithm;
  bool temporalStabilize;
  bool subpixelSmoothing;  // antialiasing of the bicubic downsizing steps
  int32_t outputMode;      // 0 Depth Map, 1 Slicing
  float depthMultiplier;
  float sliceMinimum;
  float sliceMaximum;
  double nearPointX;  // in input-layer pixels
  double nearPointY;
  float nearDepth;
  double farPointX;
  double farPointY;
  float farDepth;
  int32_t mappingMode;   // 0 Raw, 1 Normalize, 2 Guided
  double upsampleScale;  // always 1.0
  int32_t edgesFactor;   // 1 (off), 4, 8 or 16
  double sharpenAmount;  // read by nothing
  int32_t sharpenFactor;  // read by nothing
};

namespace korvane {

// Stable parameter ids of the effect's entries (the host stores parameters
// with the project by them).
enum ParamId : int16_t {
  kModelId = 1,
  kSharpenEdgesId = 2,
  kModeId = 3,
  kAbsoluteDepthId = 7,
  kMinimumId = 8,
  kMaximumId = 9,
  kInferenceGroupId = 13,
  kMappingGroupId = 14,
  kModeGroupId = 15,
  kNearPointId = 18,
  kFarPointId = 19,
  kNearDepthId = 20,
  kFarDepthId = 21,
  kMappingModeId = 22,
  kEdgesEnhancementId = 29,
  kDepthMultiplierId = 31,
  kInferenceGroupEndId = 32,
  kMappingGroupEndId = 33,
  kModeGroupEndId = 34,
  kBaseResolutionId = 41,
  kExtraDetailsId = 43,
  kSubpixelSmoothingId = 46,
  kExtraDetailsMultiplierId = 47,
  kExtraDetailsSamplesId = 48,
  kAlternativeAlgorithmId = 49,
  kExtraDetailsGroupId = 50,
  kExtraDetailsGroupEndId = 51,
  kTemporalStabilizeId = 52,
};

// Size of the frame fed to the depth model.
struct BaseSize {
  int32_t height;
  int32_t width;
};

// The depth model's input size for a frame of height x width at base
// resolution 0 Small, 1 Medium or 2 High: the short side becomes 128, 192 or
// 384 and the long side keeps the aspect ratio, rounded down to a multiple of
// 32. Computed in single precision, as the model files were tuned on.
BaseSize baseResolution(int32_t height, int32_t width, int32_t level);

// Rows and columns (both ends included) of the window whose mean depth a
// guide point stands for.
struct DepthWindow {
  int32_t firstRow;
  int32_t lastRow;
  int32_t firstColumn;
  int32_t lastColumn;
  int64_t pixelCount() const {
    return int64_t{lastRow - firstRow + 1} * (lastColumn - firstColumn + 1);
  }
};

// The 21 x 21 window (fewer at the edges) around the depth pixel of the guide
// point (x, y), given in pixels of an input of inputWidth x inputHeight, on a
// depth map of depthWidth x depthHeight. A point whose window would lie wholly
// outside the map is moved to the nearest depth pixel, so the window is never
// empty.
DepthWindow guideWindow(double x, double y, int32_t inputWidth, int32_t inputHeight,
                        int32_t depthWidth, int32_t depthHeight);

// Frames whose checked-out rectangle is below this size on either side cannot
// be sized for the model; they are copied through like small frames.
constexpr int32_t kMinimumFrameSide = 64;
// True when any checked-out frame of the render is such a frame.
bool tooSmallToSize(const ombrix::LayerCheckoutMap& layers);

// The Global Setup part of the model registration: the three guided-upsampling
// models, handed to the model service with ombrix::setupGuidedUpsampling.
void registerUpsamplingModels(PF_InData* inData);

}  // namespace korvane

class Korvane final : public ombrix::OmbrixPlugin {
 public:
  constexpr Korvane() = default;

  // Writes "Korvane v1.10", a carriage return and "Creating depth maps" into
  // return_msg for the host's About box.
  ombrix::CommandResult about(ombrix::EffectContext& context) override;
  // Version and the flags in force; registers the guided-upsampling models.
  ombrix::CommandResult globalSetup(ombrix::EffectContext& context) override;
  // Adds the 28 entries; a host error of add_param is the result.
  int32_t paramsSetup(ombrix::EffectContext& context) override;
  // Builds the frame's graph and evaluates it: out holds the output tensor, or
  // the output world after the pass-through of a frame too small to size.
  // Evaluation failures (cancel, model errors) pass out unchanged.
  void renderTensor(ombrix::RenderResult& out, ombrix::EffectContext& context) override;
  // Shows and hides the entries by "Extra Details", "Mode" and "Mapping mode",
  // then the base's group; a missing id raises.
  ombrix::CommandResult updateParamsUI(ombrix::EffectContext& context) override;
  // Makes the render's KorvaneArgs and fills it; host errors leave the later
  // fields as a cleared parameter gives them and still report success.
  ombrix::CommandResult checkoutArgs(ombrix::EffectContext& context) override;
  ombrix::CommandResult frameOffsets(const void* effectArgs,
                                     std::vector<int32_t>& offsets) override;
  int32_t effectArgsSize() override;
  void backendParamIds(ombrix::BackendParamIds& ids) override;
  // The seven models of Sequence Setup; names already registered are skipped.
  ombrix::CommandResult registerModels(PF_InData* inData) override;

  // Graph builders: they only make nodes; nothing runs until the graph is
  // evaluated in renderTensor. All need the render's arguments locked.

  // The depth of the frame at `offset` and the frame resized to the depth's
  // size (the image the temporal model gets beside it).
  std::pair<ombrix::NodePtr, ombrix::NodePtr> depthForFrame(ombrix::EffectContext& context,
                                                             int32_t offset);
  // Extra Details: a second pass at two or three times the base resolution
  // fused into `depth`; `depth` itself when Extra Details is off.
  ombrix::NodePtr refineDepth(ombrix::NodePtr frame, ombrix::NodePtr depth,
                              ombrix::EffectContext& context);
  // The current frame's depth: per frame or temporally stabilised, then edges
  // enhancement and the depth mapping.
  ombrix::NodePtr buildDepthGraph(ombrix::EffectContext& context, ombrix::NodePtr input);
  // Maps the depth values by the mapping mode; `depth` is replaced.
  void remapDepth(ombrix::NodePtr& depth, ombrix::EffectContext& context, int32_t inputWidth,
                  int32_t inputHeight);
};
