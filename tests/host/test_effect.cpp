// A small effect on the plug-in base, built into its own module, that stands in
// for the depth effect in the host-layer tests: three parameters of its own,
// the base's "Backend & Performance" group with the depth effect's ids, and a
// trivial render. About shows the plug-in folder and the two flags as its
// message ("folder=<folder> watermark=<0|1> cuda=<0|1>"). Environment
// variables, read at every call, steer it:
//
//   KORVANE_TEST_PARAM_INDEX=<id>   About shows "index=<n>", the host index
//                                   the parameter map holds for the id.
//   KORVANE_TEST_FRAME_BUFFERS=1    About shows "kept=<bytes>", what the
//                                   module's frame buffer pool keeps.
//   KORVANE_TEST_FAIL=<operation>:<failure>  makes one operation fail.
//     operations: about, global, params, models, ui, changed, args, render
//     failures:   cancel, oom, message, variant, exception, foreign, host13,
//                 host516, code5 (the operation returns code 5 where it can)
//   KORVANE_TEST_MESSAGE=<text>     the text of the "message" failure.
//   KORVANE_TEST_CUDA=1             Global Setup marks CUDA as available.
//   KORVANE_TEST_WATERMARK=1        Global Setup switches the watermark on.
//   KORVANE_TEST_NO_GPU=1           the effect declines GPU rendering.
//   KORVANE_TEST_STATS_URL=<url>    Global Setup reads the remote switches there,
//   KORVANE_TEST_STATS_TIMEOUT_MS   bounded by this total time limit.
//   KORVANE_TEST_PROBE_ARGS=1       User Changed Param makes the render
//                                   arguments, shows them as the user message
//                                   and releases them.
//   KORVANE_TEST_OFFSETS=3          renders ask for frames -1, 0 and 1.
//   KORVANE_TEST_GRAPH=1            renders the mean of those frames through a
//                                   graph of cached per-frame nodes (else
//                                   black at the output's size).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/http.h"
#include "ombrix-ai/host/params.h"
#include "ombrix-ai/host/plugin.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/host/input_node.h"
#include "ombrix-ai/host/render.h"
#include "ombrix-ai/host/render_args.h"
#include "ombrix-ai/models/model.h"

namespace {

using ombrix::CommandResult;
using ombrix::EffectContext;

constexpr int16_t showSamplesId = 100;
constexpr int16_t showTilesId = 101;
constexpr int16_t amountId = 102;

struct TestArgs {
  int32_t amount;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct NotAStdException {};

// Fails as KORVANE_TEST_FAIL asks when it names `operation`.
CommandResult failPoint(const char* operation) {
  const std::string request = environment("KORVANE_TEST_FAIL");
  const size_t colon = request.find(':');
  if (colon == std::string::npos || request.substr(0, colon) != operation) return {};
  const std::string kind = request.substr(colon + 1);
  if (kind == "cancel") throw ombrix::PFInterruptCancelException();
  if (kind == "oom") throw ombrix::PFOutOfMemoryException();
  if (kind == "message") {
    // The exception carries a pointer: the text must outlive the command.
    static std::string text;
    text = environment("KORVANE_TEST_MESSAGE");
    if (text.empty()) text = "The test effect cannot go on.";
    throw ::MessageToUserException(text.c_str());
  }
  if (kind == "variant") {
    std::variant<int, float> value = 1.0f;
    (void)std::get<int>(value);
  }
  if (kind == "exception") throw std::runtime_error("test failure in C:\\secret\\folder\\x.bin");
  if (kind == "foreign") throw NotAStdException();
  if (kind == "host13") throw PF_Err(PF_Err_MISSING_SUITE);
  if (kind == "host516") throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
  if (kind == "code5") return {5, {}};
  return {};
}

PF_ParamDef checkbox(PF_InData* inData, const char* name, int16_t id, bool on) {
  PF_ParamDef def{};
  inData->utils->ansi.strcpy(def.name, name);
  def.param_type = PF_Param_CHECKBOX;
  def.u.bd.value = on;
  def.u.bd.dephault = on;
  def.u.bd.nameptr = "";
  def.uu.id = id;
  return def;
}

class TestEffect final : public ombrix::OmbrixPlugin {
 public:
  // Shows the plug-in folder and the two flags (or one parameter's host
  // index), so that tests can see them.
  CommandResult about(EffectContext& context) override {
    const CommandResult failed = failPoint("about");
    if (failed.code != 0) return failed;
    const std::string id = environment("KORVANE_TEST_PARAM_INDEX");
    if (!id.empty()) {
      showUserMessage(context, "index=" + std::to_string(ombrix::paramIndex(
                                              static_cast<int16_t>(std::stoi(id)))));
      return {};
    }
    if (environment("KORVANE_TEST_FRAME_BUFFERS") == "1") {
      showUserMessage(context, "kept=" + std::to_string(ombrix::frameBufferFigures().keptBytes));
      return {};
    }
    const std::wstring folder = ombrix::pluginFolder(context.inData);
    showUserMessage(context, "folder=" + ombrix::wideToAnsi(folder.c_str()) +
                                 " watermark=" + std::to_string(forceWatermark) +
                                 " cuda=" + std::to_string(cudaAvailable));
    return {};
  }

  CommandResult globalSetup(EffectContext&) override {
    if (environment("KORVANE_TEST_CUDA") == "1") cudaAvailable = true;
    if (environment("KORVANE_TEST_WATERMARK") == "1") forceWatermark = true;
    const std::string url = environment("KORVANE_TEST_STATS_URL");
    if (!url.empty()) {
      ombrix::RemoteSwitchEndpoint endpoint{url};
      const std::string timeout = environment("KORVANE_TEST_STATS_TIMEOUT_MS");
      if (!timeout.empty()) endpoint.totalTimeoutMs = std::stol(timeout);
      ombrix::overrideRemoteSwitchEndpoint(endpoint);
    }
    return failPoint("global");
  }

  int32_t paramsSetup(EffectContext& context) override {
    const CommandResult failed = failPoint("params");
    if (failed.code != 0) return failed.code;
    PF_InData* inData = context.inData;
    PF_ParamDef defs[3] = {checkbox(inData, "Show Samples", showSamplesId, true),
                           checkbox(inData, "Show Tiles", showTilesId, false), {}};
    PF_ParamDef& amount = defs[2];
    inData->utils->ansi.strcpy(amount.name, "Amount");
    amount.param_type = PF_Param_SLIDER;
    amount.u.sd.valid_max = amount.u.sd.slider_max = 100;
    amount.u.sd.value = amount.u.sd.dephault = 50;
    amount.uu.id = amountId;
    for (int16_t i = 0; i < 3; ++i) {
      const PF_Err err = inData->inter.add_param(inData->effect_ref, -1, &defs[i]);
      if (err != PF_Err_NONE) return err;
      ombrix::registerParam(static_cast<int16_t>(defs[i].uu.id), static_cast<int16_t>(i + 1));
    }
    context.outData->num_params = 4;
    return PF_Err_NONE;
  }

  void renderTensor(ombrix::RenderResult& out, EffectContext& context) override {
    failPoint("render");
    if (environment("KORVANE_TEST_GRAPH") == "1") {
      out = meanOfFrames(context);
      return;
    }
    // Black, at the size of the output world.
    ombrix::checkoutOutput(context);
    out = ombrix::OmbrixTensor::zeros({1, 3, context.output->height, context.output->width},
                                      ombrix::TensorOrder::bchw, ombrix::DeviceType::cpu,
                                      ombrix::TensorType::fp32, ombrix::ColorFormat::rgb);
  }

  CommandResult updateParamsUI(EffectContext& context) override {
    const CommandResult failed = failPoint("ui");
    if (failed.code != 0) return failed;
    ombrix::BackendParamIds ids;
    backendParamIds(ids);
    const bool showSamples = context.params[ombrix::paramIndex(showSamplesId)]->u.bd.value != 0;
    const bool showTiles = context.params[ombrix::paramIndex(showTilesId)]->u.bd.value != 0;
    return updateBackendParamVisibility(context, ids, showSamples, showTiles);
  }

  CommandResult userChangedParam(EffectContext& context) override {
    const CommandResult failed = failPoint("changed");
    if (failed.code != 0) return failed;
    if (environment("KORVANE_TEST_PROBE_ARGS") == "1") return probeRenderArgs(context);
    return {};
  }

  CommandResult checkoutArgs(EffectContext& context) override {
    TestArgs* args = ombrix::makeEffectArgs<TestArgs>(*context.args);
    const CommandResult failed = failPoint("args");
    if (failed.code != 0) return failed;
    PF_ParamDef def;
    if (ombrix::checkoutParam(context.inData, amountId, def).valueRead) args->amount = def.u.sd.value;
    return {};
  }

  CommandResult frameOffsets(const void*, std::vector<int32_t>& offsets) override {
    offsets = {0};
    if (environment("KORVANE_TEST_OFFSETS") == "3") offsets = {0, -1, 1};
    return {};
  }

  int32_t effectArgsSize() override { return sizeof(TestArgs); }

  bool allowGpuRender(EffectContext&) override { return environment("KORVANE_TEST_NO_GPU") != "1"; }

  void backendParamIds(ombrix::BackendParamIds& ids) override {
    ids = {10, 11, 23, 27, 38, 35, 36, 37, 30, 40, 39, 42, 44};
  }

  CommandResult registerModels(PF_InData*) override { return failPoint("models"); }

 private:
  // The mean of the frames the render asks for, through a graph whose
  // per-frame nodes are cached: a second render of the same frame finds them
  // and fetches no neighbour's pixels.
  ombrix::OmbrixTensor meanOfFrames(EffectContext& context) {
    std::vector<int32_t> offsets;
    frameOffsets(context.args->effectArgs, offsets);
    ombrix::NodePtr sum;
    for (const int32_t offset : offsets) {
      ombrix::NodePtr frame = ombrix::makeOp<MulOp>(
          {ombrix::NodeArgument(ombrix::inputNode(context, offset)), ombrix::NodeArgument(1.0)});
      frame->setCacheServer(ombrix::globalCacheServer);
      sum = sum ? ombrix::makeOp<AddOp>({ombrix::NodeArgument(sum), ombrix::NodeArgument(frame)})
                : frame;
    }
    ombrix::NodePtr mean = ombrix::makeOp<DivOp>(
        {ombrix::NodeArgument(sum), ombrix::NodeArgument(static_cast<double>(offsets.size()))});
    ombrix::AECallback callback(context.inData);
    return std::get<0>(ombrix::evaluateGraph(*mean, &callback, " ")).toTensor();
  }

  // Makes the render arguments as a render would, shows them as the user
  // message and releases them again, also when making them raises.
  CommandResult probeRenderArgs(EffectContext& context) {
    CommandResult made;
    try {
      made = checkoutRenderArgs(context);
    } catch (...) {
      if (context.args) cleanupArgs(context);
      throw;
    }
    if (made.code == 0) {
      const ombrix::RenderArgs& args = *context.args;
      const ombrix::InferenceArgs& inference = args.inference;
      const ombrix::InferenceArgs d;
      const bool restDefault =
          inference.mode == d.mode && inference.shrinkInterpolation == d.shrinkInterpolation &&
          inference.shrinkBeforePad == d.shrinkBeforePad && inference.sliceOverlap == d.sliceOverlap &&
          inference.padInput == d.padInput && inference.jitterPadMode == d.jitterPadMode &&
          inference.maxExtension == d.maxExtension && inference.outputScaleNum == d.outputScaleNum &&
          inference.outputScaleDen == d.outputScaleDen && inference.outputOrder == d.outputOrder &&
          inference.outputFormat == d.outputFormat && inference.seed == d.seed &&
          inference.freeMemoryFirst == d.freeMemoryFirst;
      const auto* effectArgs = static_cast<const TestArgs*>(args.effectArgs);
      char text[256];
      std::snprintf(text, sizeof(text),
                    "tiles=%d samples=%d parallel=%d half=%d rest=%d device=%d deactivate=%d "
                    "logs=%d amount=%d",
                    inference.sliceCount, inference.sampleCount, inference.batchSamples,
                    inference.half, restDefault, static_cast<int>(args.common.device),
                    args.common.deactivatePrerendering, args.common.writeLogs,
                    effectArgs ? effectArgs->amount : -1);
      showUserMessage(context, text);
    }
    if (context.args) cleanupArgs(context);
    return made;
  }
};

TestEffect instance;

}  // namespace

ombrix::OmbrixPlugin& ombrix::effectInstance() { return instance; }
