// The effect's argument record: filled from its parameters once per render,
// then read by the graph builders; and the frame offsets a render needs.
#include <cstdint>
#include <vector>

#include "depth_effect/korvane.h"
#include "host_api/effect_api.h"
#include "ombrix-ai/host/params.h"
#include "ombrix-ai/host/render_args.h"

namespace {

using namespace korvane;

// A float slider's position as a fraction of its slider range: the division
// in double precision, the quotient rounded to single.
float sliderFraction(const PF_ParamDef& def) {
  return static_cast<float>(def.u.fs_d.value / static_cast<double>(def.u.fs_d.slider_max));
}

// A 16.16 fixed-point coordinate in pixels, rounded to single precision.
double pointCoordinate(PF_Fixed value) {
  return static_cast<float>(static_cast<double>(value) * (1.0 / 65536.0));
}

// Reads the parameters one after another. After the first host error of a
// checkout or check-in nothing more is checked out or in, and every later
// definition stays cleared: the record then gets the values of a cleared
// parameter, and the render still goes on.
class ParamReader {
 public:
  explicit ParamReader(PF_InData* inData) : inData(inData) {}

  PF_ParamDef read(int16_t id) {
    PF_ParamDef def{};
    if (!failed) failed = ombrix::checkoutParam(inData, id, def).error != PF_Err_NONE;
    return def;
  }

 private:
  PF_InData* inData;
  bool failed = false;
};

}  // namespace

ombrix::CommandResult Korvane::checkoutArgs(ombrix::EffectContext& context) {
  // Owned by the render's record from here on, also when a later step fails.
  KorvaneArgs& args = *ombrix::makeEffectArgs<KorvaneArgs>(*context.args);
  ParamReader reader(context.inData);

  switch (const PF_ParamValue v = reader.read(kModelId).u.pd.value) {
    case 1: case 2: case 3: case 4: args.model = v - 1; break;
    default: args.model = 2;
  }
  switch (const PF_ParamValue v = reader.read(kBaseResolutionId).u.pd.value) {
    case 1: case 2: case 3: args.baseResolution = v - 1; break;
    default: args.baseResolution = 0;
  }
  const PF_ParamValue sharpen = reader.read(kSharpenEdgesId).u.pd.value;
  args.sharpenAmount = sharpen == 2 ? 2.0 : sharpen == 3 ? 4.0 : 1.0;
  args.sharpenFactor = sharpen == 2 || sharpen == 3 ? 4 : 1;
  args.outputMode = reader.read(kModeId).u.pd.value == 2 ? 1 : 0;
  switch (reader.read(kEdgesEnhancementId).u.pd.value) {
    case 2: args.edgesFactor = 4; break;
    case 3: args.edgesFactor = 8; break;
    case 4: args.edgesFactor = 16; break;
    default: args.edgesFactor = 1;
  }
  args.upsampleScale = 1.0;
  args.extraDetails = static_cast<uint8_t>(reader.read(kExtraDetailsId).u.bd.value);
  args.extraDetailsMultiplier = reader.read(kExtraDetailsMultiplierId).u.pd.value == 2 ? 3 : 2;
  args.extraDetailsSamples = reader.read(kExtraDetailsSamplesId).u.sd.value;
  args.alternativeAlgorithm =
      static_cast<uint8_t>(reader.read(kAlternativeAlgorithmId).u.bd.value);
  args.temporalStabilize = reader.read(kTemporalStabilizeId).u.bd.value != 0;
  args.subpixelSmoothing = reader.read(kSubpixelSmoothingId).u.bd.value != 0;

  // The base's inference settings, which run after this, write the same value.
  context.args->inference.maxExtension = 32;

  switch (reader.read(kMappingModeId).u.pd.value) {
    case 1: args.mappingMode = 0; break;
    case 3: args.mappingMode = 2; break;
    default: args.mappingMode = 1;
  }
  const float multiplier = sliderFraction(reader.read(kDepthMultiplierId));
  args.depthMultiplier = static_cast<float>(static_cast<double>(multiplier) * 10.0);
  const PF_ParamDef near = reader.read(kNearPointId);
  args.nearPointX = pointCoordinate(near.u.td.x_value);
  args.nearPointY = pointCoordinate(near.u.td.y_value);
  const PF_ParamDef far = reader.read(kFarPointId);
  args.farPointX = pointCoordinate(far.u.td.x_value);
  args.farPointY = pointCoordinate(far.u.td.y_value);
  args.nearDepth = sliderFraction(reader.read(kNearDepthId));
  args.farDepth = sliderFraction(reader.read(kFarDepthId));
  args.sliceMinimum = sliderFraction(reader.read(kMinimumId));
  args.sliceMaximum = sliderFraction(reader.read(kMaximumId));
  return {};
}

ombrix::CommandResult Korvane::frameOffsets(const void* effectArgs,
                                            std::vector<int32_t>& offsets) {
  offsets = {0};
  const auto* args = static_cast<const KorvaneArgs*>(effectArgs);
  if (args && args->temporalStabilize) offsets.insert(offsets.end(), {-3, 3, -2, 2, -1, 1});
  return {};
}

int32_t Korvane::effectArgsSize() { return static_cast<int32_t>(sizeof(KorvaneArgs)); }
