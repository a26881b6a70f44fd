/*
 * Registers an effect's parameters with the host and later finds, reads and shows or hides them by
 * id. Params Setup runs the effect's own setup first, then appends a fixed table of backend
 * parameters and enters each in paramMap. Later steps depend on that map: checkouts and visibility
 * changes turn an id into a host index through it, and an id that was not registered raises.
 * Visibility then takes one of two routes, a parameter UI update in Premiere Pro or a stream flag
 * in After Effects.
 */
#include "ombrix-ai/host/params.h"

#include <stdexcept>
#include <string>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

std::map<int16_t, int16_t> paramMap;

void registerParam(int16_t id, int16_t index) {
  // Checked first because emplace would silently keep the old entry, leaving two parameters under
  // one id. The map is unchanged when this raises.
  if (paramMap.count(id) != 0) {
    logError("key {} already present", id);
    throw std::runtime_error("key " + std::to_string(id) + " already present in param map");
  }
  paramMap.emplace(id, index);
}

int32_t paramIndex(int16_t id) {
  const auto found = paramMap.find(id);
  // Going through uint16_t keeps the result from being negative: a stored -1 would come back as
  // 65535.
  if (found != paramMap.end()) return static_cast<uint16_t>(found->second);
  const std::string text = "key " + std::to_string(id) + " not present in param map";
  logError("{}", text);
  throw std::runtime_error(text);
}

void nameParam(PF_InData* inData, PF_ParamDef& def, const char* name) {
  // strcpy has no bound, so the name and its terminator must fit in def.name.
  if (!inData->utils->ansi.strcpy(def.name, name)) {
    logError("could not name parameter {}", name);
    throw std::exception();
  }
}

ParamCheckout checkoutParam(PF_InData* inData, int32_t id, PF_ParamDef& def) {
  def = PF_ParamDef{};
  // Resolved before the host is called, so an unknown id raises with nothing checked out.
  const PF_ParamIndex index = paramIndex(static_cast<int16_t>(id));
  ParamCheckout result;
  result.error = inData->inter.checkout_param(inData->effect_ref, index, inData->current_time,
                                              inData->time_step, inData->time_scale, &def);
  if (result.error != PF_Err_NONE) {
    // Drops anything the host may have written before it failed, so callers see a cleared
    // definition.
    def = PF_ParamDef{};
    return result;
  }
  // Set before the check-in, whose error is reported without discarding the value already read.
  result.valueRead = true;
  result.error = inData->inter.checkin_param(inData->effect_ref, &def);
  return result;
}

void setParamVisible(PF_InData* inData, PF_OutData*, PF_ParamDef** params, int16_t index,
                     bool visible) {
  if (isPremiere(inData)) {
    HostSuite<PF_ParamUtilsSuite3> paramUtils(inData, kPFParamUtilsSuite,
                                              kPFParamUtilsSuiteVersion3);
    // The flags change in a copy, so the host's own definition in params is not edited directly.
    PF_ParamDef copy = *params[index];
    if (visible) {
      copy.ui_flags &= ~PF_PUI_INVISIBLE;
    } else {
      copy.ui_flags |= PF_PUI_INVISIBLE;
    }
    paramUtils->PF_UpdateParamUI(inData->effect_ref, index, &copy);
    return;
  }

  // Every suite first: a missing one then raises before any reference exists.
  HostSuite<AEGP_PFInterfaceSuite1> pfInterface(inData, kAEGPPFInterfaceSuite,
                                                kAEGPPFInterfaceSuiteVersion1);
  HostSuite<AEGP_StreamSuite7> streams(inData, kAEGPStreamSuite, kAEGPStreamSuiteVersion7);
  HostSuite<AEGP_DynamicStreamSuite2> dynamicStreams(inData, kAEGPDynamicStreamSuite,
                                                     kAEGPDynamicStreamSuiteVersion2);
  HostSuite<AEGP_EffectSuite2> effects(inData, kAEGPEffectSuite, kAEGPEffectSuiteVersion2);

  AEGP_EffectRefH effect = nullptr;
  // The effect and stream references obtained here belong to this function and must be disposed.
  // The effect is released even when no stream could be had.
  if (pfInterface->AEGP_GetNewEffectForEffect(0, inData->effect_ref, &effect) != 0) return;
  AEGP_StreamRefH stream = nullptr;
  if (streams->AEGP_GetNewEffectStreamByIndex(0, effect, index, &stream) == 0) {
    // The flag means hidden, hence the inverted argument; the false before it keeps the change out
    // of the undo history.
    dynamicStreams->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, false, !visible);
    streams->AEGP_DisposeStream(stream);
  }
  effects->AEGP_DisposeEffect(effect);
}

// ---- Params Setup -----------------------------------------------------------

namespace {

enum class BackendKind { groupStart, checkbox, slider, groupEnd };

struct BackendParam {
  // A pointer to member, so one constant table serves whatever id values the effect supplies at
  // run time.
  int32_t BackendParamIds::*id;
  const char* name;  // null: the group end has none
  BackendKind kind;
  PF_ParamFlags flags;
  bool on;  // checkboxes: value and default
};

// The "Backend & Performance" group, in host order, right after the effect's
// own parameters.
constexpr BackendParam backendParams[] = {
    {&BackendParamIds::groupStart, "Backend & Performance", BackendKind::groupStart, 0, false},
    {&BackendParamIds::hardwareAcceleration, "Hardware Acceleration", BackendKind::checkbox,
     PF_ParamFlag_CANNOT_TIME_VARY, true},
    {&BackendParamIds::useLowerPrecision, "Use Lower Precision", BackendKind::checkbox,
     PF_ParamFlag_CANNOT_TIME_VARY, true},
    {&BackendParamIds::samples, "Samples", BackendKind::slider, 0, false},
    {&BackendParamIds::parallel, "Parallel", BackendKind::checkbox, PF_ParamFlag_CANNOT_TIME_VARY,
     true},
    {&BackendParamIds::computationTiles, "Computation Tiles", BackendKind::slider, 0, false},
    {&BackendParamIds::deactivatePrerendering, "Deactivate Prerendering", BackendKind::checkbox,
     PF_ParamFlag_CANNOT_TIME_VARY, true},
    {&BackendParamIds::writeLogs, "Write logs (slower)", BackendKind::checkbox,
     PF_ParamFlag_CANNOT_TIME_VARY, false},
    {&BackendParamIds::groupEnd, nullptr, BackendKind::groupEnd, 0, false},
};

// Builds the definition from zero, so fields a kind does not set stay clear. Sliders run from 1 to
// 16 and start at 1; they do not use the table's on value.
PF_ParamDef backendDefinition(PF_InData* inData, const BackendParam& param, int32_t id) {
  PF_ParamDef def{};
  if (param.name) nameParam(inData, def, param.name);
  def.flags = param.flags;
  def.uu.id = id;
  switch (param.kind) {
    case BackendKind::groupStart:
      def.param_type = PF_Param_GROUP_START;
      break;
    case BackendKind::groupEnd:
      def.param_type = PF_Param_GROUP_END;
      break;
    case BackendKind::checkbox:
      def.param_type = PF_Param_CHECKBOX;
      def.u.bd.value = param.on ? 1 : 0;
      def.u.bd.dephault = param.on ? 1 : 0;
      def.u.bd.nameptr = "";
      break;
    case BackendKind::slider:
      def.param_type = PF_Param_SLIDER;
      def.u.sd.valid_min = 1;
      def.u.sd.valid_max = 16;
      def.u.sd.slider_min = 1;
      def.u.sd.slider_max = 16;
      def.u.sd.dephault = 1;
      def.u.sd.value = 1;
      break;
  }
  return def;
}

}  // namespace

CommandResult OmbrixPlugin::onParamsSetup(EffectContext& context) {
  const int32_t code = paramsSetup(context);
  if (code != PF_Err_NONE) return {code, {}};
  BackendParamIds ids;
  backendParamIds(ids);
  // The index of the last parameter so far, since addBackendParams increments before each use.
  // With 5 parameters from the effect it starts at 4, the nine table entries take 5 to 13, and
  // num_params becomes 14.
  int16_t index = static_cast<int16_t>(static_cast<int16_t>(context.outData->num_params) - 1);
  const int32_t added = addBackendParams(context, index, ids);
  if (added != PF_Err_NONE) return {added, {}};
  context.outData->num_params = index + 1;
  return {};
}

int32_t OmbrixPlugin::addBackendParams(EffectContext& context, int16_t& index,
                                       const BackendParamIds& ids) {
  PF_InData* inData = context.inData;
  for (const BackendParam& param : backendParams) {
    ++index;
    const int32_t id = ids.*param.id;
    PF_ParamDef def = backendDefinition(inData, param, id);
    // Position -1 appends to the host's list, so the index counted here matches the host's only
    // while num_params was right beforehand.
    const PF_Err err = inData->inter.add_param(inData->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
    // Entered only after the host accepted the parameter. An id that the effect already registered
    // raises here.
    registerParam(static_cast<int16_t>(id), index);
  }
  return PF_Err_NONE;
}

// ---- Update Parameter UI ------------------------------------------------------

CommandResult OmbrixPlugin::onUpdateParamsUI(EffectContext& context) {
  const CommandResult result = runStep("user args", [&] { return updateParamsUI(context); });
  // Passes on only the step's code and drops the rest of its result.
  if (result.code != 0) return {result.code, {}};
  return {};
}

// Applies the visibility rules to the backend group; every id used here must already be
// registered, or paramIndex raises.
CommandResult OmbrixPlugin::updateBackendParamVisibility(EffectContext& context,
                                                         const BackendParamIds& ids,
                                                         bool showSamples, bool showTiles) {
  PF_InData* inData = context.inData;
  auto show = [&](int32_t id, bool visible) {
    setParamVisible(inData, context.outData, context.params,
                    static_cast<int16_t>(paramIndex(static_cast<int16_t>(id))), visible);
  };

  show(ids.hardwareAcceleration, cudaAvailable);

  PF_ParamDef lowerPrecision;
  // The outcome is not examined: a failed checkout leaves the definition cleared, which counts as
  // off below.
  checkoutParam(inData, ids.useLowerPrecision, lowerPrecision);
  show(ids.useLowerPrecision, lowerPrecision.u.bd.value != 0 && cudaAvailable);

  show(ids.samples, showSamples);
  const int32_t samplesIndex = paramIndex(static_cast<int16_t>(ids.samples));
  // Parallel depends on the sample count in the params array: 1 hides it, 2 or more shows it if
  // samples are shown too.
  show(ids.parallel, showSamples && context.params[samplesIndex]->u.sd.value > 1);
  show(ids.computationTiles, showTiles);
  // Premiere Pro keeps "Deactivate Prerendering" as it was added.
  if (!isPremiere(inData)) show(ids.deactivatePrerendering, false);
  show(ids.writeLogs, false);
  return {};
}

}  // namespace ombrix
