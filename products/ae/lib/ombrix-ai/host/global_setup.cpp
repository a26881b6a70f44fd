// Global Setup and Global Setdown: the first and last commands of a module's
// life in the host, and the remote switches read at the end of Global Setup.
#include <opencv2/core/utility.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/host/http.h"
#include "ombrix-ai/host/plugin.h"
#include "ombrix-ai/models/model_server.h"

namespace ombrix {
namespace {

// Version 1, subversion 10, fix level 0, stage develop, build 0.
constexpr A_u_long pluginVersion = 0xd0000;

constexpr PF_OutFlags baseOutFlags = PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING |
                                     PF_OutFlag_DEEP_COLOR_AWARE |
                                     PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr PF_OutFlags2 baseOutFlags2 = PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
                                       PF_OutFlag2_SUPPORTS_SMART_RENDER |
                                       PF_OutFlag2_FLOAT_COLOR_AWARE |
                                       PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA |
                                       PF_OutFlag2_SUPPORTS_THREADED_RENDERING;

}  // namespace

PF_Err OmbrixPlugin::onGlobalSetup(EffectContext& context) {
  initLogging(L"Korvane", 1, 10, 0);
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(cacheMutex);
      globalCacheServer = std::make_shared<CacheServer>(defaultCacheServer);
    }
    globalModelServer = std::make_shared<ModelServer>(globalCacheServer);

    logTrace("run {}", "Global Setup");
    probeCuda();
    PF_OutData* out = context.outData;
    out->my_version = pluginVersion;
    out->out_flags = baseOutFlags;
    out->out_flags2 = baseOutFlags2;
    if (!isPremiere(context.inData)) out->out_flags2 |= PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    // The effect writes the flags in force; its result does not fail the command.
    globalSetup(context);
    logTrace("finished {}", "Global Setup");
  } catch (...) {
    // A refused Global Setup (the plug-in folder unknown, say) still ends the
    // set-up's logging: the loggers go to warn as after a good one, so that no
    // later command writes trace lines. The dispatcher answers the failure.
    quietLogging();
    throw;
  }

  cv::setNumThreads(0);
  // verboseLogging on, both loggers at warn: from here on only warnings and
  // worse are written.
  quietLogging();
  fetchRemoteSwitches(context);
  return PF_Err_NONE;
}

PF_Err OmbrixPlugin::onGlobalSetdown(EffectContext& context) {
  // A host that never ran Global Setup has no servers to empty.
  if (globalModelServer) globalModelServer->unloadAll();
  if (globalCacheServer) globalCacheServer->clear();
  // After the cache, so that the frame buffers its results held go too.
  releaseKeptFrameBuffers();

  logTrace("run {}", "Global Setdown");
  const CommandResult result = globalSetdown(context);
  if (result.code != 0) {
    logError("{} failed with {}. Return!", "Global Setdown", result.code);
    return result.code;
  }
  logTrace("finished {}", "Global Setdown");
  return PF_Err_NONE;
}

void OmbrixPlugin::probeCuda() {
  try {
    const OmbrixTensor probe = OmbrixTensor::zeros({1, 1, 1, 1}, TensorOrder::bchw,
                                                   DeviceType::cpu, TensorType::fp32,
                                                   ColorFormat::raw);
    probe.toDevice(DeviceType::cuda);
    cudaAvailable = true;
    logWarn("we have cuda support");
  } catch (const std::exception& e) {
    logWarn("moving to cuda failed");
    logWarn("{}", e.what());
  }
}

CommandResult OmbrixPlugin::fetchRemoteSwitches(EffectContext& context) {
  const std::string& base = remoteSwitchEndpoint().baseUrl;
  // No endpoint configured: both switches stay off and nothing is sent.
  if (base.empty()) return {};

  // One budget for all three requests: a silent server holds the host's start
  // for the budget once, not once per request.
  RequestBudget budget(remoteSwitchEndpoint().totalTimeoutMs);
  const std::string info = httpGet(base + "/info", budget);
  const std::string runner = httpGet(base + "/runner", budget);
  if (info == "enable") {
    const std::string message = httpGet(base + "/msg", budget);
    showUserMessage(context, message.substr(0, message.find('\0')));
  }
  logDebug("stats {}", info);
  logDebug("d switch {}", runner);
  if (runner == "enable") forceWatermark = true;
  return {};
}

}  // namespace ombrix
