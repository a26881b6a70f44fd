#include "ombrix-ai/host/render_args.h"

#include <cstdlib>
#include <new>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/host/params.h"

namespace ombrix {

CommandResult OmbrixPlugin::checkoutRenderArgs(EffectContext& context) {
  HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
  context.argsHandle = handles->host_new_handle(sizeof(RenderArgs));
  if (!context.argsHandle) return {PF_Err_OUT_OF_MEMORY, {}};
  void* memory = handles->host_lock_handle(context.argsHandle);
  if (!memory) {
    handles->host_dispose_handle(context.argsHandle);
    context.argsHandle = nullptr;
    return {PF_Err_OUT_OF_MEMORY, {}};
  }
  // The host does not clear handles: every field is written here, the two
  // owned pointers null, before any later step can fail.
  context.args = new (memory) RenderArgs();

  CommandResult result = runStep("args checkout", [&] { return checkoutArgs(context); });
  if (result.code != 0) return result;
  BackendParamIds ids;
  backendParamIds(ids);
  result = runStep("checkout b perf args", [&] { return checkoutInferenceArgs(context, ids); });
  if (result.code != 0) return result;
  result = runStep("checkout common args", [&] { return checkoutCommonArgs(context, ids); });
  if (result.code != 0) return result;
  return {};
}

namespace {

// Checks parameters out one after the other; after the first host error every
// later one is skipped and keeps the value of a cleared parameter.
class ParamReader {
 public:
  explicit ParamReader(PF_InData* inData) : inData(inData) {}

  // Calls apply(definition) when the value was read.
  template <typename Apply>
  void read(int32_t id, Apply&& apply) {
    if (hostError) return;
    PF_ParamDef def;
    const ParamCheckout checkout = checkoutParam(inData, id, def);
    if (checkout.valueRead) apply(def);
    hostError = checkout.error != PF_Err_NONE;
  }

 private:
  PF_InData* inData;
  bool hostError = false;
};

}  // namespace

CommandResult OmbrixPlugin::checkoutInferenceArgs(EffectContext& context,
                                                  const BackendParamIds& ids) {
  InferenceArgs& inference = context.args->inference;
  inference = InferenceArgs();
  // Unless read, the flags take a cleared parameter's value; the counts keep
  // their default 1, so a count below 1 never reaches a model call.
  inference.batchSamples = false;
  inference.half = false;

  ParamReader reader(context.inData);
  reader.read(ids.computationTiles, [&](const PF_ParamDef& d) { inference.sliceCount = d.u.sd.value; });
  reader.read(ids.samples, [&](const PF_ParamDef& d) { inference.sampleCount = d.u.sd.value; });
  reader.read(ids.parallel, [&](const PF_ParamDef& d) { inference.batchSamples = d.u.bd.value != 0; });
  reader.read(ids.useLowerPrecision, [&](const PF_ParamDef& d) { inference.half = d.u.bd.value != 0; });
  return {};
}

CommandResult OmbrixPlugin::checkoutCommonArgs(EffectContext& context, const BackendParamIds& ids) {
  CommonArgs& common = context.args->common;
  common = CommonArgs();  // both switches off, device cpu

  ParamReader reader(context.inData);
  bool acceleration = false;
  reader.read(ids.hardwareAcceleration, [&](const PF_ParamDef& d) { acceleration = d.u.bd.value != 0; });
  if (acceleration && cudaAvailable) {
    common.device = DeviceType::cuda;
    logInfo("run with cuda");
  } else {
    logInfo("run with cpu");
    common.device = DeviceType::cpu;
  }
  reader.read(ids.deactivatePrerendering,
              [&](const PF_ParamDef& d) { common.deactivatePrerendering = d.u.bd.value != 0; });
  reader.read(ids.writeLogs, [&](const PF_ParamDef& d) { common.writeLogs = d.u.bd.value != 0; });
  return {};
}

CommandResult OmbrixPlugin::cleanupArgs(EffectContext& context) {
  // The effect's record is our own memory: freed before the suite is asked
  // for, so that a host unable to supply it costs the handle but not the record.
  if (context.args) {
    std::free(context.args->effectArgs);
    context.args->effectArgs = nullptr;
    if (context.args->preRenderSuites) {
      // The host's pre-render data: its delete function disposes the handle,
      // after this Smart Render.
      context.argsHandle = nullptr;
      context.args = nullptr;
      return {};
    }
  }
  auto handles = HostSuite<PF_HandleSuite2>::effectSuite(context.inData, context.outData,
                                                         kPFHandleSuite, kPFHandleSuiteVersion2);
  // Disposed while still locked, as the host allows.
  if (context.argsHandle) handles->host_dispose_handle(context.argsHandle);
  context.argsHandle = nullptr;
  context.args = nullptr;
  return {};
}

}  // namespace ombrix
