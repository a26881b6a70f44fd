// The effect's parameters: its 28 entries as one table in host index order,
// the rules that show and hide them, and the ids it gives the base's
// "Backend & Performance" group.
#include <cstddef>
#include <cstdint>

#include "depth_effect/korvane.h"
#include "host_api/effect_api.h"
#include "ombrix-ai/host/params.h"

namespace {

using namespace korvane;

// Turns a static table of parameter entries into host parameters, and later decides which of them
// the user sees. At Params Setup each row is expanded into a cleared PF_ParamDef, handed to the
// host's add_param, and its id is recorded against the index it received. The UI update depends on
// that record: it looks parameters up by id, reads their current values from the command's params
// array and shows or hides dependent ones. Row order therefore fixes the host indices, while the
// remaining code refers to ids alone.
enum class Kind { groupStart, groupEnd, popup, checkbox, slider, floatSlider, point };

// One parameter entry. Popup positions and defaults are 1-based; a checkbox's
// default is 0 or 1. Value ranges apply to sliders only.
struct ParamEntry {
  int16_t id;
  const char* name;  // null for group ends
  Kind kind;
  PF_ParamFlags flags;
  // Choice order is part of the contract with checkoutArgs, which switches on the 1-based
  // position: "Accurate 2023" is position 3 and becomes args.model 2. Nothing checks choiceCount
  // against the number of choices in this string, so change both together.
  const char* choices;  // popups: the choice list, "|" between choices
  int16_t choiceCount;
  // One double serves every kind and is cast to the kind's own type in definitionOf. Popup,
  // checkbox and integer slider casts truncate, so their defaults must be whole numbers.
  double dephault;
  double validMin;
  double validMax;
  double sliderMin;
  double sliderMax;
};

// Asks the host to send User Changed Param when the user edits the parameter.
constexpr PF_ParamFlags kSupervise = PF_ParamFlag_SUPERVISE;
// Bars keyframes, so the parameter holds one value over the whole timeline.
constexpr PF_ParamFlags kFixed = PF_ParamFlag_CANNOT_TIME_VARY;

// Host index order; index 0 is the input layer, which the host adds itself.
// "Sharpen Edges" and "Absolute Depth" are never shown but keep their ids and
// places, since the host stores parameters with the project by them.
constexpr ParamEntry kParams[] = {
    {kInferenceGroupId, "Inference", Kind::groupStart, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kModelId, "Model", Kind::popup, kSupervise | kFixed,
     "Faster (deprecated)|Accurate (deprecated)|Accurate 2023|Accurate Large 2023", 4, 3, 0, 0, 0,
     0},
    {kBaseResolutionId, "Base Resolution", Kind::popup, 0, "Small|Medium|High", 3, 3, 0, 0, 0, 0},
    {kTemporalStabilizeId, "Temporal Stabilize", Kind::checkbox, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kExtraDetailsId, "Extra Details", Kind::checkbox, kFixed, nullptr, 0, 0, 0, 0, 0, 0},
    {kExtraDetailsGroupId, "Extra Details Options", Kind::groupStart, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kExtraDetailsMultiplierId, "Extra Details Multiplier", Kind::popup, kSupervise | kFixed,
     "2x|3x", 2, 1, 0, 0, 0, 0},
    {kExtraDetailsSamplesId, "Samples (very expensive)", Kind::slider, 0, nullptr, 0, 1, 1, 16, 1,
     16},
    {kAlternativeAlgorithmId, "Alternative Algorithm", Kind::checkbox, 0, nullptr, 0, 0, 0, 0, 0,
     0},
    {kExtraDetailsGroupEndId, nullptr, Kind::groupEnd, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kEdgesEnhancementId, "Edges Enhancement", Kind::popup, kSupervise | kFixed,
     "Off|Small|Medium|High", 4, 1, 0, 0, 0, 0},
    {kSharpenEdgesId, "Sharpen Edges", Kind::popup, kSupervise | kFixed, "Small|Medium|Large", 3,
     1, 0, 0, 0, 0},
    {kSubpixelSmoothingId, "Subpixel Smoothing", Kind::checkbox, kFixed, nullptr, 0, 1, 0, 0, 0, 0},
    {kInferenceGroupEndId, nullptr, Kind::groupEnd, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kMappingGroupId, "Mapping", Kind::groupStart, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kMappingModeId, "Mapping mode", Kind::popup, 0, "Raw|Normalize|Guided", 3, 2, 0, 0, 0, 0},
    {kAbsoluteDepthId, "Absolute Depth", Kind::slider, 0, nullptr, 0, 500, 0, 10000, 0, 2000},
    {kDepthMultiplierId, "Depth Multiplier", Kind::floatSlider, 0, nullptr, 0, 100, 0, 1000, 0,
     1000},
    {kNearPointId, "Near guide point", Kind::point, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kFarPointId, "Far guide point", Kind::point, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kNearDepthId, "Near Depth", Kind::floatSlider, 0, nullptr, 0, 0, -100, 200, 0, 100},
    {kFarDepthId, "Far Depth", Kind::floatSlider, 0, nullptr, 0, 100, -100, 200, 0, 100},
    {kMappingGroupEndId, nullptr, Kind::groupEnd, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kModeGroupId, "Mode", Kind::groupStart, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {kModeId, "Mode", Kind::popup, kFixed, "Depth Map|Slicing", 2, 1, 0, 0, 0, 0},
    {kMinimumId, "Minimum", Kind::floatSlider, 0, nullptr, 0, 0, -100, 200, 0, 100},
    {kMaximumId, "Maximum", Kind::floatSlider, 0, nullptr, 0, 100, -100, 200, 0, 100},
    {kModeGroupEndId, nullptr, Kind::groupEnd, 0, nullptr, 0, 0, 0, 0, 0, 0},
};
// Stops a row from being added or dropped unnoticed, which would shift the host index of all rows
// after it.
static_assert(std::size(kParams) == 28);

// The host's definition of one entry: a cleared record with only the entry's
// fields set.
PF_ParamDef definitionOf(const ParamEntry& entry, PF_InData* inData) {
  // Clearing matters because param_type 0 is PF_Param_LAYER: a new Kind without a case below would
  // be added as a layer parameter.
  PF_ParamDef def{};
  if (entry.name) ombrix::nameParam(inData, def, entry.name);
  def.flags = entry.flags;
  def.uu.id = entry.id;
  switch (entry.kind) {
    case Kind::groupStart:
      def.param_type = PF_Param_GROUP_START;
      break;
    case Kind::groupEnd:
      def.param_type = PF_Param_GROUP_END;
      break;
    case Kind::popup:
      def.param_type = PF_Param_POPUP;
      def.u.pd.num_choices = entry.choiceCount;
      // Value and default are both set, so a new instance starts at its default: the Mode popup
      // starts at 1, "Depth Map".
      def.u.pd.dephault = static_cast<A_short>(entry.dephault);
      def.u.pd.value = static_cast<PF_ParamValue>(entry.dephault);
      def.u.pd.namesptr = entry.choices;
      break;
    case Kind::checkbox:
      def.param_type = PF_Param_CHECKBOX;
      def.u.bd.value = static_cast<PF_ParamValue>(entry.dephault);
      def.u.bd.dephault = static_cast<PF_Boolean>(entry.dephault);
      def.u.bd.nameptr = "";
      break;
    case Kind::slider:
      def.param_type = PF_Param_SLIDER;
      def.u.sd.valid_min = static_cast<PF_ParamValue>(entry.validMin);
      def.u.sd.valid_max = static_cast<PF_ParamValue>(entry.validMax);
      def.u.sd.slider_min = static_cast<PF_ParamValue>(entry.sliderMin);
      def.u.sd.slider_max = static_cast<PF_ParamValue>(entry.sliderMax);
      def.u.sd.value = def.u.sd.dephault = static_cast<PF_ParamValue>(entry.dephault);
      break;
    case Kind::floatSlider:
      def.param_type = PF_Param_FLOAT_SLIDER;
      // The valid range limits typed values and the slider range limits dragging: Near Depth can
      // be dragged over 0 to 100 but typed from -100 to 200.
      def.u.fs_d.valid_min = static_cast<PF_FpShort>(entry.validMin);
      def.u.fs_d.valid_max = static_cast<PF_FpShort>(entry.validMax);
      def.u.fs_d.slider_min = static_cast<PF_FpShort>(entry.sliderMin);
      // Also the divisor that checkoutArgs applies to the value, so changing it rescales the
      // rendered result. Depth Multiplier's default of 100 with a maximum of 1000 gives 0.1, which
      // is then multiplied by 10 to reach 1.0.
      def.u.fs_d.slider_max = static_cast<PF_FpShort>(entry.sliderMax);
      def.u.fs_d.value = entry.dephault;
      def.u.fs_d.dephault = static_cast<PF_FpShort>(entry.dephault);
      def.u.fs_d.precision = 2;
      def.u.fs_d.display_flags = PF_ValueDisplayFlag_PERCENT;
      def.u.fs_d.curve_tolerance = 0.05f;
      break;
    case Kind::point:
      def.param_type = PF_Param_POINT;
      def.u.td.x_value = def.u.td.y_value = 0;
      def.u.td.x_dephault = def.u.td.y_dephault = 0;
      def.u.td.restrict_bounds = true;
      break;
  }
  return def;
}

// The value the host passes with the command for the parameter `id`.
PF_ParamValue popupValue(ombrix::EffectContext& context, int16_t id) {
  // The params array is ordered by host index, not by id, so the id must have been registered in
  // paramsSetup first.
  return context.params[ombrix::paramIndex(id)]->u.pd.value;
}

// Affects display only: checkoutArgs reads its parameters whether or not they are hidden.
void setVisible(ombrix::EffectContext& context, int16_t id, bool visible) {
  ombrix::setParamVisible(context.inData, context.outData, context.params,
                          static_cast<int16_t>(ombrix::paramIndex(id)), visible);
}

}  // namespace

// Adds the rows in table order and stops at the first host error, returning it with num_params
// unset. Rows added before the error stay registered.
int32_t Korvane::paramsSetup(ombrix::EffectContext& context) {
  int16_t index = 0;
  for (const ParamEntry& entry : kParams) {
    // Incremented before use because index 0 is the input layer: the first row gets 1 and the last
    // 28.
    ++index;
    PF_ParamDef def = definitionOf(entry, context.inData);
    const PF_Err err = context.inData->inter.add_param(context.inData->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
    // Recorded only after the host has accepted the parameter.
    ombrix::registerParam(entry.id, index);
  }
  // The extra one counts the input layer, giving 29.
  context.outData->num_params = static_cast<A_long>(std::size(kParams)) + 1;
  return PF_Err_NONE;
}

ombrix::CommandResult Korvane::updateParamsUI(ombrix::EffectContext& context) {
  const bool extraDetails =
      context.params[ombrix::paramIndex(kExtraDetailsId)]->u.bd.value != 0;
  // Hides the group's start together with its three controls; the group end is left as it is.
  for (const int16_t id : {kExtraDetailsGroupId, kExtraDetailsMultiplierId,
                           kExtraDetailsSamplesId, kAlternativeAlgorithmId}) {
    setVisible(context, id, extraDetails);
  }

  // Position 2 is "Slicing", the only mode for which the two limits are shown.
  const bool slicing = popupValue(context, kModeId) == 2;
  setVisible(context, kMinimumId, slicing);
  setVisible(context, kMaximumId, slicing);

  const PF_ParamValue mapping = popupValue(context, kMappingModeId);
  for (const int16_t id : {kNearPointId, kFarPointId, kNearDepthId, kFarDepthId}) {
    // Position 3 is "Guided". With "Normalize", position 2, neither these four nor the multiplier
    // are shown.
    setVisible(context, id, mapping == 3);
  }
  setVisible(context, kDepthMultiplierId, mapping == 1);

  // Hidden on each update, yet Sharpen Edges is still read at render: its default position 1
  // yields amount 1.0 and factor 1.
  setVisible(context, kSharpenEdgesId, false);
  setVisible(context, kAbsoluteDepthId, false);

  ombrix::BackendParamIds ids;
  backendParamIds(ids);
  // The lambda holds context and ids by reference, so it is valid only while this function runs.
  return ombrix::runStep("vis of perf args", [&] {
    return updateBackendParamVisibility(context, ids, /*showSamples=*/true, /*showTiles=*/false);
  });
}

void Korvane::backendParamIds(ombrix::BackendParamIds& ids) {
  // Values are matched to the record by position, not by size, so the unsorted order must be kept.
  ids = {10, 11, 23, 27, 38, 35, 36, 37, 30, 40, 39, 42, 44};
}
