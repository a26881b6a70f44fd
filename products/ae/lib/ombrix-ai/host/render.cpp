/*
 * Runs the host's render commands from parameter checkout to cleanup. The pre-render and render
 * handlers fetch arguments and layers, then hand an EffectContext from step to step; it carries
 * the argument record, the layer map and the output world. In Smart Render the record arrives
 * through the host's pre-render data, while a plain Render makes and releases its own. The render
 * operation leaves either a tensor or an already filled world in a variant, and the post step
 * writes out only a tensor. Cleanup comes last and takes the layer map before the arguments,
 * because the map's pointer lives in the argument record.
 */
#include "ombrix-ai/host/render.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <variant>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_transfer.h"
#include "ombrix-ai/host/render_args.h"
#include "ombrix-ai/host/watermark.h"
#include "ombrix-ai/models/model.h"
#include "ombrix-ai/platform/cuda.h"

namespace ombrix {
namespace {

// The render-post step: bracketed like every step, but a failing code only
// warns, since the frame is out by then.
void runRenderPost(OmbrixPlugin& plugin, RenderResult& result, EffectContext& context) {
  // Only a returned code is softened to a warning; an exception that leaves renderPost passes
  // through here to the handler.
  const char* name = "render post";
  logTrace("run {}", name);
  const CommandResult post = plugin.renderPost(result, context);
  if (post.code != 0) {
    logWarn("{} failed with {}", name, post.code);
    return;
  }
  logTrace("finished {}", name);
}

// Looks at the horizontal factor alone: 1/2 counts as a downsampled preview, 1/1 does not. Both
// sides are widened to 64 bits so that the comparison stays signed.
bool isDownsampledPreview(const PF_InData* in) {
  return static_cast<int64_t>(in->downsample_x.num) < static_cast<int64_t>(in->downsample_x.den);
}

// The current frame's checkout when it holds an empty or thin result
// rectangle: such a frame cannot be sized for the models.
bool isThinCheckout(const EffectContext& context) {
  // Without arguments, a map or an entry 0 the answer is false, so a missing checkout does not by
  // itself send a frame to the pass-through.
  if (!context.args || !context.args->layers) return false;
  const auto found = context.args->layers->find(0);
  if (found == context.args->layers->end()) return false;
  const PF_LRect& r = found->second.checkoutResult.result_rect;
  // Widened before subtracting, so extreme coordinates cannot overflow. An inverted rectangle
  // gives a negative length, which still compares below the minimum; left 10 and right 70 give 60,
  // which is thin.
  return static_cast<int64_t>(r.right) - r.left < minimumRenderSize ||
         static_cast<int64_t>(r.bottom) - r.top < minimumRenderSize;
}

// Device-to-device copy of the input's pixels into the output's. Rows of equal
// length in one block; otherwise row by row, never past either buffer.
void copyGpuWorld(const PF_EffectWorld& input, void* inputMemory, const PF_EffectWorld& output,
                  void* outputMemory) {
  // Row lengths are cut down to a multiple of 16 bytes, so 1000 becomes 992, and a negative
  // rowbytes counts as 0.
  const size_t outputRow = static_cast<size_t>(std::max(output.rowbytes, 0) / 16) * 16;
  const size_t inputRow = static_cast<size_t>(std::max(input.rowbytes, 0) / 16) * 16;
  const size_t rows = static_cast<size_t>(std::max(output.height, 0));
  cudaError_t err = cudaSuccess;
  // Equal strides put row y at the same offset in both buffers, so one copy can span the rows. The
  // input needs at least as many rows as the output, or the block would read past its end.
  if (input.rowbytes == output.rowbytes && input.height >= output.height) {
    err = cudaMemcpy(outputMemory, inputMemory, outputRow * rows, cudaMemcpyDeviceToDevice);
  } else {
    // For an input of 1600 bytes by 100 rows and an output of 1280 bytes by 120 rows, this copies
    // 1280 bytes for 100 rows; the last 20 output rows keep what they held. Offsets advance by the
    // full rowbytes, not by the shortened length.
    const size_t common = std::min(inputRow, outputRow);
    const size_t commonRows = std::min(rows, static_cast<size_t>(std::max(input.height, 0)));
    for (size_t y = 0; y < commonRows && err == cudaSuccess; ++y) {
      err = cudaMemcpy(static_cast<uint8_t*>(outputMemory) + y * static_cast<size_t>(output.rowbytes),
                       static_cast<const uint8_t*>(inputMemory) + y * static_cast<size_t>(input.rowbytes),
                       common, cudaMemcpyDeviceToDevice);
    }
  }
  if (err != cudaSuccess) {
    logError("cuda error: {}", err);
    logErrorAndThrow("cuda copy error");
  }
}

}  // namespace

// ---- Progress ------------------------------------------------------------------------

void reportProgress(PF_InData* inData) {
  const PF_Err err = inData->inter.progress(inData->effect_ref, 1, 2);
  logTrace("progress");
  // The exception leaves render before the post step is reached, so a cancelled frame's tensor is
  // not written to the output.
  if (err == PF_Interrupt_CANCEL) {
    logError("throw interrupt");
    throw PFInterruptCancelException();
  }
}

void AECallback::progress() { reportProgress(inData); }

// ---- Output and pass-through -------------------------------------------------------

CommandResult checkoutOutput(EffectContext& context) {
  layerEntry(context, 0).checkoutPixels(context);
  // A world already present is kept, so a second call within the same command does not check the
  // output out again.
  if (!context.output) {
    auto* extra = static_cast<PF_SmartRenderExtra*>(context.extra);
    const PF_Err err = extra && extra->cb
                           ? extra->cb->checkout_output(context.inData->effect_ref, &context.output)
                           : PF_Err_BAD_CALLBACK_PARAM;
    // A missing callback record takes this same failure path through its substitute error code. A
    // null world is a failure even when the host reported none.
    if (err != PF_Err_NONE || !context.output) {
      logError("{}", err);
      logErrorAndThrow("checkout output failed");
    }
  }
  return {};
}

// Failures of the copy itself are raised rather than returned. The output must be checked out
// before the switch, since both copy branches write into context.output.
CommandResult passThroughInput(EffectContext& context) {
  LayerCheckout& current = layerEntry(context, 0);
  current.checkoutPixels(context);
  runStep("checkout output", [&] { return checkoutOutput(context); });
  PF_InData* in = context.inData;
  switch (context.gpuFramework) {
    case PF_GPU_Framework_NONE:
      // A frame that was never checked out (a failed Premiere Pro checkout)
      // has no world to hand the host.
      if (!current.world ||
          in->utils->copy(in->effect_ref, current.world, context.output, nullptr, nullptr) !=
              PF_Err_NONE) {
        logErrorAndThrow("error during pf_copy");
      }
      break;
    case PF_GPU_Framework_CUDA: {
      auto gpu = HostSuite<PF_GPUDeviceSuite1>::effectSuite(in, context.outData, kPFGPUDeviceSuite,
                                                            kPFGPUDeviceSuiteVersion1);
      void* inputMemory = nullptr;
      void* outputMemory = nullptr;
      // The tests run left to right, so a null world is caught before the suite call dereferences
      // it. The address starts null, which exposes a call that reports success without supplying
      // one.
      if (!current.world ||
          gpu->GetGPUWorldData(in->effect_ref, current.world, &inputMemory) != PF_Err_NONE ||
          !inputMemory) {
        logErrorAndThrow("could not get input gpu world memory");
      }
      if (gpu->GetGPUWorldData(in->effect_ref, context.output, &outputMemory) != PF_Err_NONE ||
          !outputMemory) {
        logErrorAndThrow("could not get output gpu world memory");
      }
      copyGpuWorld(*current.world, inputMemory, *context.output, outputMemory);
      break;
    }
    default:
      logError("{}", context.gpuFramework);
      logErrorAndThrow("framework not known");
  }
  return {};
}

// ---- Pre-render data ---------------------------------------------------------------

void deletePreRenderData(void* preRenderData) noexcept {
  auto handle = static_cast<PF_Handle>(preRenderData);
  // The handle is a pointer to the data pointer, and the record is read through it without
  // locking; either level being null means there is nothing to release.
  if (!handle || !*handle) return;
  auto* args = static_cast<RenderArgs*>(*handle);
  // A Smart Render checked its pixels in and deleted the map; a pre-render
  // fetches no pixels, so what is left holds no checkout of the host's.
  delete args->layers;
  args->layers = nullptr;
  std::free(args->effectArgs);
  args->effectArgs = nullptr;
  // The delete callback receives no in_data, so a blank one is built with just the suites saved at
  // pre-render. They are read out now because the record sits inside the handle and is gone once
  // that is disposed.
  PF_InData in{};
  in.suites = args->preRenderSuites;
  args->preRenderSuites = nullptr;
  try {
    HostSuite<PF_HandleSuite2> handles(&in, kPFHandleSuite, kPFHandleSuiteVersion2);
    handles->host_dispose_handle(handle);
  } catch (...) {
    // Logging may itself raise, and an exception leaving a noexcept function would terminate the
    // process, hence the inner catch.
    try {
      logError("could not dispose of the pre-render data");
    } catch (...) {
    }
  }
}

void withdrawPreRenderData(EffectContext& context) {
  auto* extra = static_cast<PF_PreRenderExtra*>(context.extra);
  if (extra && extra->output) {
    extra->output->pre_render_data = nullptr;
    extra->output->delete_pre_render_data_func = nullptr;
  }
  // A null preRenderSuites tells cleanupArgs that the handle is the plug-in's to dispose; left
  // set, cleanupArgs would return early and leave it to the host's delete function.
  if (context.args) context.args->preRenderSuites = nullptr;
}

// ---- Handlers --------------------------------------------------------------------------

CommandResult OmbrixPlugin::onSmartPreRender(EffectContext& context) {
  auto* extra = static_cast<PF_PreRenderExtra*>(context.extra);
  if (!extra || !extra->input || !extra->output) {
    logError("no extra record from the host");
    return {PF_Err_BAD_CALLBACK_PARAM, {}};
  }
  CommandResult result = runStep("checkout user args", [&] { return checkoutRenderArgs(context); });
  if (result.code != 0) return result;
  // The host may drop the pre-render without a Smart Render: its delete
  // function then frees the records, and after a Smart Render the handle.
  extra->output->pre_render_data = context.argsHandle;
  extra->output->delete_pre_render_data_func = &deletePreRenderData;
  // From here on cleanupArgs treats the handle as the host's and frees only the effect's record.
  context.args->preRenderSuites = context.inData->suites;

  result = runStep("checkout input layer", [&] { return checkoutInputLayers(context); });
  if (result.code != 0) {
    // No Smart Render follows a failed pre-render to release what it made.
    withdrawPreRenderData(context);
    // The withdrawal has to come first so that cleanupArgs disposes the handle. The map goes
    // before the arguments because cleanupArgs clears context.args, the way to reach it.
    cleanupLayerMap(context, false);
    cleanupArgs(context);
    return result;
  }

  const bool allow = allowGpuRender(context);
  logInfo("allow {}", allow);
  // GPU rendering is offered only when the arguments chose cuda, the host is not Premiere Pro and
  // allowGpuRender agreed. The flag is or-ed in, so other output flags survive.
  if (context.args->common.device == DeviceType::cuda && !isPremiere(context.inData) && allow) {
    extra->output->flags |= PF_RenderOutputFlag_GPU_RENDER_POSSIBLE;
    logInfo("mark for gpu render possible");
  }
  afterPreRender(context);
  return {};
}

CommandResult OmbrixPlugin::onSmartRender(EffectContext& context) {
  const PF_SmartRenderInput* input = smartRenderInput(context);
  if (!input) {
    logError("no extra record from the host");
    return {PF_Err_BAD_CALLBACK_PARAM, {}};
  }
  context.argsHandle = static_cast<PF_Handle>(input->pre_render_data);
  {
    HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
    if (context.argsHandle) {
      context.args = static_cast<RenderArgs*>(handles->host_lock_handle(context.argsHandle));
    }
  }
  // Covers both a null handle and a failed lock, as each leaves context.args null.
  if (!context.args) logErrorAndThrow("no render arguments from pre render");

  RenderResult result;
  render(result, context);
  // The post step still needs the output world and the context's arguments, so it runs before
  // either cleanup.
  runRenderPost(*this, result, context);
  runStep("cleanup layer map", [&] { return cleanupLayerMap(context, true); });
  runStep("cleanup args", [&] { return cleanupArgs(context); });
  return {};
}

CommandResult OmbrixPlugin::onRender(EffectContext& context) {
  CommandResult result = runStep("checkout user args", [&] { return checkoutRenderArgs(context); });
  if (result.code != 0) return result;
  result = runStep("checkout input layer", [&] { return checkoutInputLayers(context); });
  if (result.code != 0) {
    cleanupLayerMap(context, false);
    cleanupArgs(context);
    return result;
  }

  PF_InData* in = context.inData;
  // With the switch on, a Premiere Pro preview at 1/2 is copied straight through and no model
  // runs; at 1/1 the normal render follows.
  if (isPremiere(in) && context.args->common.deactivatePrerendering && isDownsampledPreview(in)) {
    // The host's answer is not examined: a preview that cannot be copied is
    // not worth failing the command for.
    in->utils->copy(in->effect_ref, layerEntry(context, 0).world, context.output, nullptr, nullptr);
    logDebug("early out on preview");
    runStep("cleanup layer map", [&] { return cleanupLayerMap(context, false); });
    runStep("cleanup args", [&] { return cleanupArgs(context); });
    return {};
  }

  RenderResult rendered;
  render(rendered, context);
  runRenderPost(*this, rendered, context);
  runStep("cleanup layer map", [&] { return cleanupLayerMap(context, false); });
  runStep("cleanup args", [&] { return cleanupArgs(context); });
  return {};
}

// ---- The render operation ----------------------------------------------------------

void OmbrixPlugin::render(RenderResult& out, EffectContext& context) {
  configureJitFusion();
  PF_InData* in = context.inData;
  // Stays true for Premiere Pro whatever the framework, and for After Effects on the CPU; only
  // After Effects with CUDA passes false. An unknown framework is an error in After Effects alone.
  bool pop = true;
  if (!isPremiere(in)) {
    if (context.gpuFramework == PF_GPU_Framework_CUDA) {
      pop = false;
    } else if (context.gpuFramework != PF_GPU_Framework_NONE) {
      logErrorAndThrow("gpu framework not know in prepare cuda context");
    }
  }
  popCudaContexts(pop);

  // Unsigned 32-bit arithmetic, product first: the host's own rounding.
  const uint32_t w = static_cast<uint32_t>(in->downsample_x.num) * static_cast<uint32_t>(in->width) /
                     std::max<uint32_t>(in->downsample_x.den, 1);
  // Multiplying first matters: 1/3 of 1000 gives 333, while dividing first would give 0. A zero
  // denominator is treated as 1.
  const uint32_t h = static_cast<uint32_t>(in->downsample_y.num) *
                     static_cast<uint32_t>(in->height) / std::max<uint32_t>(in->downsample_y.den, 1);
  logDebug("width {}", w);
  logDebug("height {}", h);
  // At a factor of 1/2 a side of 127 becomes 63 and is passed through, while 128 becomes 64 and is
  // rendered.
  if (h < minimumRenderSize || w < minimumRenderSize || isThinCheckout(context)) {
    logDebug("early out with small resolution");
    passThroughInput(context);
    // Alternative 0 marks a world that already holds its pixels, so renderPost will not write it
    // again. The dereference relies on passThroughInput having set context.output.
    out.emplace<0>(*context.output);
    return;
  }
  reportProgress(in);
  renderTensor(out, context);
  reportProgress(in);
}

CommandResult OmbrixPlugin::renderPost(RenderResult result, EffectContext& context) {
  if (forceWatermark) {
    logWarn("draw watermark");
    // A variant can lose its value when an assignment or emplace throws; std::get below would then
    // raise its own exception, so the state is reported first.
    if (result.valueless_by_exception()) logErrorAndThrow("render result bad variant");
    if (auto* tensor = std::get_if<1>(&result)) {
      *tensor = drawTensorWatermark(*tensor);
    } else {
      drawWorldWatermark(context, std::get<0>(result));
    }
  }
  // The variant is a by-value copy, so replacing its tensor with the watermarked one leaves the
  // caller's variant holding its own. A world was drawn on in place and needs no write.
  if (auto* tensor = std::get_if<1>(&result)) writeOutput(*tensor, context);
  return {};
}

CommandResult OmbrixPlugin::writeOutput(OmbrixTensor tensor, EffectContext& context) {
  const CommandResult result = runStep("checkout output", [&] { return checkoutOutput(context); });
  if (result.code != 0) return result;
  // Runs after the checkout because in a Smart Render context.output may be null until then.
  tensorToWorld(std::move(tensor), context.output, context);
  return {};
}

}  // namespace ombrix
