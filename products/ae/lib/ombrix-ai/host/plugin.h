// The plug-in base: the one C++ face the host's commands reach. EffectMain hands
// every command to OmbrixPlugin::handleCommand on the module's one plug-in object
// (effectInstance), which builds an EffectContext, runs the command's handler and
// turns every failure into a host error code, so nothing crosses back into the
// host as an exception. An effect derives from OmbrixPlugin and fills in the
// virtual operations; the base's handlers (set-up, parameters, sequence data,
// render arguments, layer checkout, render) call them.
//
// Threads: the host calls EffectMain on its own threads, renders of different
// frames at the same time. The dispatcher takes no lock; its context lives on
// the calling thread's stack. The two flags are written only during Global
// Setup, when the host runs no render, and read without a lock.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "host_api/effect_api.h"
#include "ombrix-ai/foundation/log.h"

namespace ombrix {

class OmbrixTensor;
struct RenderArgs;
struct BackendParamIds;
struct LayerCheckout;  // defined with the input-layer checkout

// The input frames of one render by frame offset; node-based, so that graph
// input nodes may keep pointers to entries while others are inserted.
using LayerCheckoutMap = std::map<int32_t, LayerCheckout>;

// What a render gives back: 0 the output world's description after the input
// was copied through unchanged, 1 the effect's output tensor, still to be
// written into the output world.
using RenderResult = std::variant<PF_EffectWorld, OmbrixTensor>;

// The record of one host command, on the dispatcher's stack for one call.
struct EffectContext {
  PF_InData* inData = nullptr;
  PF_OutData* outData = nullptr;
  PF_ParamDef** params = nullptr;  // null for commands without parameters
  PF_LayerDef* output = nullptr;   // Smart Render: checked out on first use
  void* extra = nullptr;           // PF_PreRenderExtra* or PF_SmartRenderExtra*
  PF_Handle argsHandle = nullptr;  // host handle holding the render's RenderArgs
  RenderArgs* args = nullptr;      // the locked RenderArgs; null outside renders
  PF_GPU_Framework gpuFramework = PF_GPU_Framework_NONE;
};

// Result of every handler and of every virtual operation standing for a host
// command: 0 or the host error code returned to the host. message stays empty:
// texts reach the user only through OmbrixPlugin::showUserMessage.
struct CommandResult {
  int32_t code = 0;
  std::string message;
};

// A host cancel (517 at the dispatcher). Raised by progress and pixel checkout.
class PFInterruptCancelException : public std::exception {};
// Host out of memory (4 at the dispatcher).
class PFOutOfMemoryException : public std::exception {};

// Runs one named step of a handler between the trace lines "run {}" and
// "finished {}"; a non-zero code logs "{} failed with {}. Return!" and is the
// result. `step` returns a CommandResult.
template <typename Step>
CommandResult runStep(const char* name, Step&& step) {
  logTrace("run {}", name);
  CommandResult result = step();
  if (result.code != 0) {
    logError("{} failed with {}. Return!", name, result.code);
    return result;
  }
  logTrace("finished {}", name);
  return result;
}

// Borrows one host suite for a scope and releases it at the scope's end.
// A suite the host cannot supply raises an integer host code (the dispatcher
// returns it): 516 for suites reached through the AEGP suite handler, 13 for the
// effect-suite scoper, which first sets "Not able to acquire AEFX Suite." as the
// message to show when out_data is given.
template <typename Suite>
class HostSuite {
 public:
  HostSuite(PF_InData* inData, const char* name, A_long version)
      : HostSuite(inData, nullptr, name, version, PF_Err_BAD_CALLBACK_PARAM) {}

  static HostSuite effectSuite(PF_InData* inData, PF_OutData* outData, const char* name,
                               A_long version) {
    return HostSuite(inData, outData, name, version, PF_Err_MISSING_SUITE);
  }

  ~HostSuite() {
    if (suite) broker->release_suite(name, version);
  }
  HostSuite(const HostSuite&) = delete;
  HostSuite& operator=(const HostSuite&) = delete;

  const Suite* operator->() const { return suite; }
  const Suite& operator*() const { return *suite; }

 private:
  HostSuite(PF_InData* inData, PF_OutData* outData, const char* name, A_long version,
            PF_Err missingCode);

  const PF_SuiteBroker* broker = nullptr;
  const char* name;
  A_long version;
  const Suite* suite = nullptr;
};

// Writes "Not able to acquire AEFX Suite." as the message to show; the
// effect-suite scoper's first step when a suite is missing.
void reportMissingEffectSuite(PF_OutData* outData);

template <typename Suite>
HostSuite<Suite>::HostSuite(PF_InData* inData, PF_OutData* outData, const char* suiteName,
                            A_long suiteVersion, PF_Err missingCode)
    : name(suiteName), version(suiteVersion) {
  broker = inData ? inData->suites : nullptr;
  const void* found = nullptr;
  if (!broker || broker->acquire_suite(name, version, &found) != 0 || !found) {
    if (missingCode == PF_Err_MISSING_SUITE) reportMissingEffectSuite(outData);
    throw PF_Err(missingCode);
  }
  suite = static_cast<const Suite*>(found);
}

// True when the host is Premiere Pro (in_data appl_id "PrMr").
inline bool isPremiere(const PF_InData* inData) {
  return inData->appl_id == PF_APPL_ID_PREMIERE_PRO;
}

// The input record of a Smart Render or Smart Render GPU; null when the host
// sent no extra record or one without its input.
inline PF_SmartRenderInput* smartRenderInput(const EffectContext& context) {
  const auto* extra = static_cast<const PF_SmartRenderExtra*>(context.extra);
  return extra ? extra->input : nullptr;
}

class OmbrixPlugin {
 public:
  constexpr OmbrixPlugin() = default;
  virtual ~OmbrixPlugin() = default;
  OmbrixPlugin(const OmbrixPlugin&) = delete;
  OmbrixPlugin& operator=(const OmbrixPlugin&) = delete;

  // ---- Virtual operations, in slot order ----------------------------------
  virtual CommandResult about(EffectContext& context) = 0;
  // The effect's part of Global Setup: the version and flags in force.
  virtual CommandResult globalSetup(EffectContext& context) = 0;
  virtual CommandResult globalSetdown(EffectContext& context);
  // Adds the effect's parameters, registers their ids, sets num_params.
  virtual int32_t paramsSetup(EffectContext& context) = 0;
  // Builds and evaluates the frame's graph; fills `out` with the tensor.
  virtual void renderTensor(RenderResult& out, EffectContext& context) = 0;
  virtual CommandResult updateParamsUI(EffectContext& context) = 0;
  virtual CommandResult userChangedParam(EffectContext& context);
  virtual CommandResult queryDynamicFlags(EffectContext& context);
  // Sequence data; the defaults keep one int32 holding 42.
  virtual CommandResult initSequenceData(EffectContext& context, void* block);
  virtual CommandResult unflattenSequenceData(EffectContext& context, const void* flat,
                                              void* unflat);
  virtual CommandResult flattenSequenceData(EffectContext& context, const void* unflat,
                                            void* flat);
  virtual CommandResult sequenceSetdown(EffectContext& context);
  // Makes the effect's argument record (makeEffectArgs) and fills it.
  virtual CommandResult checkoutArgs(EffectContext& context) = 0;
  // The frame offsets a render needs, 0 (the frame rendered) first.
  virtual CommandResult frameOffsets(const void* effectArgs, std::vector<int32_t>& offsets) = 0;
  virtual int32_t effectArgsSize() = 0;
  virtual void backendParamIds(BackendParamIds& ids) = 0;
  virtual bool useFullFrame();
  virtual CommandResult registerModels(PF_InData* inData) = 0;
  // Sets the pre-render output rectangles from the offset-0 checkout.
  virtual CommandResult setOutputSize(const PF_CheckoutResult* input, PF_PreRenderExtra* extra,
                                      const void* effectArgs);
  virtual bool logPreRenderCommand();
  virtual int32_t sequenceDataSize();
  virtual int32_t flatSequenceDataSize();
  virtual void render(RenderResult& out, EffectContext& context);
  virtual bool allowGpuRender(EffectContext& context);
  virtual void afterPreRender(EffectContext& context);

  // ---- Dispatch --------------------------------------------------------------
  // Runs one host command; never throws.
  PF_Err handleCommand(PF_Cmd command, PF_InData* inData, PF_OutData* outData,
                       PF_ParamDef** params, PF_LayerDef* output, void* extra);

  // Copies `text` (at most its first 255 bytes, nothing interpreted) into
  // out_data return_msg and sets PF_OutFlag_DISPLAY_ERROR_MESSAGE; a later call
  // in the same command replaces the text.
  static void showUserMessage(EffectContext& context, const std::string& text);

  // ---- Global Setup and Setdown ---------------------------------------------
  PF_Err onGlobalSetup(EffectContext& context);
  PF_Err onGlobalSetdown(EffectContext& context);
  // Sets cudaAvailable when a tensor can be moved to CUDA.
  void probeCuda();
  // Reads the statistics endpoint's switches: a message to show and the
  // watermark switch. Always code 0.
  CommandResult fetchRemoteSwitches(EffectContext& context);

  // ---- Parameters -------------------------------------------------------------
  CommandResult onParamsSetup(EffectContext& context);
  // Adds the "Backend & Performance" group after `index` (the effect's last
  // index); on return `index` is the group end's index.
  int32_t addBackendParams(EffectContext& context, int16_t& index, const BackendParamIds& ids);
  CommandResult onUpdateParamsUI(EffectContext& context);
  CommandResult updateBackendParamVisibility(EffectContext& context, const BackendParamIds& ids,
                                             bool showSamples, bool showTiles);

  // ---- Sequence data ----------------------------------------------------------
  CommandResult onSequenceSetup(EffectContext& context);
  CommandResult onSequenceResetup(EffectContext& context);
  CommandResult onSequenceFlatten(EffectContext& context);
  CommandResult onGetFlattenedSequenceData(EffectContext& context);
  CommandResult onSequenceSetdown(EffectContext& context);

  // ---- Render arguments -------------------------------------------------------
  // Makes the RenderArgs handle (context.argsHandle, context.args) and fills it.
  CommandResult checkoutRenderArgs(EffectContext& context);
  CommandResult checkoutInferenceArgs(EffectContext& context, const BackendParamIds& ids);
  CommandResult checkoutCommonArgs(EffectContext& context, const BackendParamIds& ids);
  // Frees the effect's record and disposes the handle; nulls both in the context.
  CommandResult cleanupArgs(EffectContext& context);

  // ---- Input layers -----------------------------------------------------------
  CommandResult checkoutInputLayers(EffectContext& context);
  int32_t requestTime(PF_InData* inData, int32_t offset, bool clip);
  // Checks the pixels back in (smartRender) or frees the world copies, then
  // deletes the map and nulls RenderArgs::layers.
  CommandResult cleanupLayerMap(EffectContext& context, bool smartRender);

  // ---- Render -------------------------------------------------------------------
  CommandResult onSmartPreRender(EffectContext& context);
  CommandResult onSmartRender(EffectContext& context);
  CommandResult onRender(EffectContext& context);
  CommandResult renderPost(RenderResult result, EffectContext& context);
  CommandResult writeOutput(OmbrixTensor tensor, EffectContext& context);

  // Written only during Global Setup; never cleared.
  bool forceWatermark = false;
  bool cudaAvailable = false;

 private:
  PF_Err dispatch(PF_Cmd command, EffectContext& context);
  // After a failed Render, Smart Render or Smart Render GPU whose layer map
  // exists: the input frame copied to the output.
  void copyInputThrough(PF_Cmd command, EffectContext& context) noexcept;
  // After any failed render or pre-render: its layer map and argument records
  // released, so nothing of it outlives the command.
  void releaseFailedRender(PF_Cmd command, EffectContext& context) noexcept;
};

// The module's one plug-in object, which EffectMain hands every command to.
// Each module that carries the runtime (the depth effect, a test effect)
// defines it once, in an object file of the module itself rather than in a
// static library, returning a namespace-scope object of its effect class; the
// base's constexpr constructor makes that object constant-initialised.
OmbrixPlugin& effectInstance();

// The folder that holds the plug-in module, without a trailing separator. A
// failed platform-data lookup is logged and raised (PFOutOfMemoryException for
// the host's out-of-memory code, else a textless std::exception), so that no
// model is ever described in a folder the host did not give.
std::wstring pluginFolder(PF_InData* inData);

// Copies the current input frame unchanged into the output (defined with the
// render). Failures raise.
CommandResult passThroughInput(EffectContext& context);

}  // namespace ombrix
