#include "ombrix-ai/host/plugin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <variant>

#include "build_settings.h"
#include "ombrix-ai/host/render.h"
#include "ombrix-ai/host/render_args.h"
#include "ombrix-ai/models/model.h"
#include "ombrix-ai/platform/platform.h"

namespace ombrix {
namespace {

bool isSmartRenderCommand(PF_Cmd command) {
  return command == PF_Cmd_SMART_RENDER || command == PF_Cmd_SMART_RENDER_GPU;
}

bool isRenderCommand(PF_Cmd command) {
  return command == PF_Cmd_RENDER || isSmartRenderCommand(command);
}

// A Smart Render that failed before it held its pre-render's records (the
// handle suite refused, or the lock) still owns them. The pre-render locked
// the handle and never unlocked it, so its block has stayed in place and is
// read through the handle, as the host allows.
void adoptPreRenderArgs(EffectContext& context) noexcept {
  if (context.argsHandle && *context.argsHandle) {
    context.args = static_cast<RenderArgs*>(*context.argsHandle);
  }
}

// One command of the table with one step: bracketed, and a non-zero code ends
// the command. Render commands report their failure as a warning.
template <typename Handler>
PF_Err commandStep(const char* name, bool renderCommand, Handler&& handler) {
  logTrace("run {}", name);
  const CommandResult result = handler();
  if (result.code != 0) {
    if (renderCommand) {
      logWarn("{} failed with {}", name, result.code);
    } else {
      logError("{} failed with {}. Return!", name, result.code);
    }
    return result.code;
  }
  logTrace("finished {}", name);
  return PF_Err_NONE;
}

std::string supportText() {
  return std::string("Plugin encountered a problem. Please follow the instructions on ") +
         settings::supportAddress + " to open a support ticket and send us the logfile.";
}

// Steps of the failure path must not raise in turn: a raise there would leave
// EffectMain.
template <typename Step>
void guarded(const char* what, Step&& step) noexcept {
  try {
    step();
  } catch (...) {
    logError("{} failed after an earlier failure", what);
  }
}

}  // namespace

void reportMissingEffectSuite(PF_OutData* outData) {
  if (!outData) return;
  outData->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  std::snprintf(outData->return_msg, sizeof(outData->return_msg), "%s",
                "Not able to acquire AEFX Suite.");
}

// ---- Base bodies of the virtual operations --------------------------------

CommandResult OmbrixPlugin::globalSetdown(EffectContext&) { return {}; }
CommandResult OmbrixPlugin::userChangedParam(EffectContext&) { return {}; }
CommandResult OmbrixPlugin::queryDynamicFlags(EffectContext&) { return {}; }
CommandResult OmbrixPlugin::sequenceSetdown(EffectContext&) { return {}; }
bool OmbrixPlugin::useFullFrame() { return false; }
bool OmbrixPlugin::logPreRenderCommand() { return false; }
bool OmbrixPlugin::allowGpuRender(EffectContext&) { return true; }
void OmbrixPlugin::afterPreRender(EffectContext&) {}

// ---- Dispatch ----------------------------------------------------------------

PF_Err OmbrixPlugin::handleCommand(PF_Cmd command, PF_InData* inData, PF_OutData* outData,
                                   PF_ParamDef** params, PF_LayerDef* output, void* extra) {
  EffectContext context;
  context.inData = inData;
  context.outData = outData;
  context.params = params;
  context.output = output;
  context.extra = extra;

  PF_Err code = PF_Err_NONE;
  try {
    if (command != PF_Cmd_SMART_PRE_RENDER || logPreRenderCommand()) {
      logTrace("\n");
      logTrace("current command: {}", command);
    }
    const PF_Err result = dispatch(command, context);
    // A render step that failed by its code may have left its records to the
    // caller; nothing of the render may outlive the command.
    if (result != PF_Err_NONE) releaseFailedRender(command, context);
    return result;
  } catch (const PFInterruptCancelException&) {
    logWarn("catched interrupt exception");
    code = PF_Interrupt_CANCEL;
  } catch (const PFOutOfMemoryException&) {
    logWarn("catched oom exception");
    code = PF_Err_OUT_OF_MEMORY;
  } catch (const ::MessageToUserException& e) {
    const char* message = e.message ? e.message : "";
    logError("{}", message);
    copyInputThrough(command, context);
    guarded("user message", [&] { showUserMessage(context, message); });
    code = PF_Err_BAD_CALLBACK_PARAM;
  } catch (const std::bad_variant_access& e) {
    logError("bad variant access");
    logError("{}", e.what());
    copyInputThrough(command, context);
    code = PF_Err_BAD_CALLBACK_PARAM;
  } catch (const std::exception& e) {
    logError("catched unhandled exception...");
    logError("{}", e.what());
    copyInputThrough(command, context);
    guarded("user message", [&] { showUserMessage(context, supportText()); });
    code = PF_Err_BAD_CALLBACK_PARAM;
  } catch (PF_Err hostCode) {
    code = hostCode;
  } catch (...) {
    // Not a std::exception (a foreign library's own type): answered like one,
    // since nothing may leave EffectMain.
    logError("catched unhandled exception...");
    copyInputThrough(command, context);
    guarded("user message", [&] { showUserMessage(context, supportText()); });
    code = PF_Err_BAD_CALLBACK_PARAM;
  }
  releaseFailedRender(command, context);
  return code;
}

PF_Err OmbrixPlugin::dispatch(PF_Cmd command, EffectContext& context) {
  switch (command) {
    case PF_Cmd_ABOUT:
      return commandStep("About", false, [&] { return about(context); });
    case PF_Cmd_GLOBAL_SETUP:
      return onGlobalSetup(context);
    case PF_Cmd_GLOBAL_SETDOWN:
      return onGlobalSetdown(context);
    case PF_Cmd_PARAMS_SETUP:
      return commandStep("Params Setup", false, [&] { return onParamsSetup(context); });
    case PF_Cmd_SEQUENCE_SETUP:
    case PF_Cmd_SEQUENCE_RESETUP: {
      const PF_Err code = commandStep("Register Models", false,
                                      [&] { return registerModels(context.inData); });
      if (code != PF_Err_NONE) return code;
      if (command == PF_Cmd_SEQUENCE_SETUP) {
        return commandStep("Sequence Setup", false, [&] { return onSequenceSetup(context); });
      }
      return commandStep("Sequence Resetup", false, [&] { return onSequenceResetup(context); });
    }
    case PF_Cmd_SEQUENCE_FLATTEN:
      return commandStep("Sequence Flatten", false, [&] { return onSequenceFlatten(context); });
    case PF_Cmd_SEQUENCE_SETDOWN:
      return commandStep("Setdown", false, [&] { return onSequenceSetdown(context); });
    case PF_Cmd_RENDER:
      context.gpuFramework = PF_GPU_Framework_NONE;
      return commandStep("Render Main", true, [&] { return onRender(context); });
    case PF_Cmd_USER_CHANGED_PARAM:
      return commandStep("User Changed Param", false, [&] { return userChangedParam(context); });
    case PF_Cmd_UPDATE_PARAMS_UI:
      return commandStep("Update Parameter UI", false, [&] { return onUpdateParamsUI(context); });
    case PF_Cmd_QUERY_DYNAMIC_FLAGS:
      return commandStep("Query dynamic flags", false, [&] { return queryDynamicFlags(context); });
    case PF_Cmd_SMART_PRE_RENDER:
      return commandStep("Pre Render", false, [&] { return onSmartPreRender(context); });
    case PF_Cmd_SMART_RENDER:
      context.gpuFramework = PF_GPU_Framework_NONE;
      return commandStep("Smart Render", true, [&] { return onSmartRender(context); });
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA:
      return commandStep("Get Flattened Sequence Data", false,
                         [&] { return onGetFlattenedSequenceData(context); });
    case PF_Cmd_SMART_RENDER_GPU:
      // Without an input record the handler refuses the command.
      if (const PF_SmartRenderInput* input = smartRenderInput(context)) {
        context.gpuFramework = input->what_gpu;
      }
      return commandStep("Smart Render on GPU", true, [&] { return onSmartRender(context); });
    case PF_Cmd_GPU_DEVICE_SETUP:
      return commandStep("gpu device setup", false, [] { return CommandResult{}; });
    default:
      return PF_Err_NONE;
  }
}

void OmbrixPlugin::copyInputThrough(PF_Cmd command, EffectContext& context) noexcept {
  if (!isRenderCommand(command) || !context.args || !context.args->layers) return;
  // The host still gets a frame: the input, unchanged.
  guarded("pass through", [&] { passThroughInput(context); });
}

void OmbrixPlugin::releaseFailedRender(PF_Cmd command, EffectContext& context) noexcept {
  if (!context.args && isSmartRenderCommand(command)) adoptPreRenderArgs(context);
  if (!context.args) return;
  if (isRenderCommand(command)) {
    if (context.args->layers) {
      guarded("cleanup layer map", [&] { cleanupLayerMap(context, command != PF_Cmd_RENDER); });
    }
    guarded("cleanup args", [&] { cleanupArgs(context); });
  } else if (command == PF_Cmd_SMART_PRE_RENDER) {
    // A failed pre-render gets no Smart Render that would release what it
    // made; its checkouts hold no pixels yet.
    withdrawPreRenderData(context);
    if (context.args->layers) guarded("cleanup layer map", [&] { cleanupLayerMap(context, false); });
    guarded("cleanup args", [&] { cleanupArgs(context); });
  }
}

void OmbrixPlugin::showUserMessage(EffectContext& context, const std::string& text) {
  PF_OutData* out = context.outData;
  if (!out) return;
  const size_t length = std::min(text.size(), size_t{PF_MAX_EFFECT_MSG_LEN});
  std::memcpy(out->return_msg, text.data(), length);
  out->return_msg[length] = '\0';
  out->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
}

std::wstring pluginFolder(PF_InData* inData) {
  std::wstring path;
  PF_Err err = PF_Err_NONE;
  if (isPremiere(inData)) {
    char buffer[PF_PLATFORM_PATH_LEN] = {};
    err = inData->utils->get_platform_data(inData->effect_ref,
                                           PF_PlatData_EXE_FILE_PATH_DEPRECATED, buffer);
    buffer[PF_PLATFORM_PATH_LEN - 1] = '\0';
    for (const char* c = buffer; *c; ++c) path.push_back(static_cast<unsigned char>(*c));
  } else {
    wchar_t buffer[PF_PLATFORM_PATH_LEN] = {};
    err = inData->utils->get_platform_data(inData->effect_ref, PF_PlatData_EXE_FILE_PATH_W,
                                           buffer);
    buffer[PF_PLATFORM_PATH_LEN - 1] = L'\0';
    path = buffer;
  }
  // Without the module's path every model would be described in a wrong folder,
  // and a registered model keeps its first description: fail the command
  // instead, before anything is registered.
  if (err != PF_Err_NONE) {
    logError("platform data failed with {}", err);
    if (err == PF_Err_OUT_OF_MEMORY) throw PFOutOfMemoryException();
    throw std::exception();
  }
  logInfo("orig path {}", wideToAnsi(path.c_str()));
  const size_t cut = path.rfind(static_cast<wchar_t>(platform::pathSeparator));
  if (cut == std::wstring::npos) return path;
  return path.substr(0, cut);
}

}  // namespace ombrix
