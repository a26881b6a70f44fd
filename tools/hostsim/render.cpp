// The render loop of the simulated host: Render in Premiere Pro mode (or when forced), Smart
// Pre-Render then Smart Render (or Smart Render GPU) in After Effects mode, and the layer checkout
// and output callbacks those commands use. A render's Job is touched only by the thread running
// that render, so several renders may run at once.
#include <algorithm>
#include <stdexcept>

#include "hostsim/host_impl.h"

namespace hostsim {

// Rounds up, so a partly covered last pixel still counts: half of 101 is (101 + 1) / 2 = 51. The
// product is formed in 64 bits because num times size may not fit in 32. A zero denominator, or a
// scale or size that isn't positive, gives 0.
A_long downsampledExtent(PF_RationalScale scale, A_long size) {
  if (scale.den == 0 || scale.num <= 0 || size <= 0) return 0;
  return static_cast<A_long>(
      (static_cast<int64_t>(scale.num) * size + scale.den - 1) / static_cast<int64_t>(scale.den));
}

namespace {

// The host is done with the pre-render data: the effect's delete function, once, when it set one.
void dropPreRenderData(Host::Impl& host, const PF_PreRenderOutput& output,
                       RenderOutcome& outcome) {
  if (!output.delete_pre_render_data_func || !output.pre_render_data) return;
  try {
    output.delete_pre_render_data_func(output.pre_render_data);
  } catch (...) {
    // The exception is recorded and goes no further, so the caller can finish its own cleanup.
    host.violation("an exception left the delete function of the pre-render data");
  }
  // Counts attempts: a delete function that threw is included.
  ++outcome.preRenderDataDeletes;
}

}  // namespace

// Wraps the image in a one-frame clip. The temporary lives until the call returns, which is long
// enough because the Job's pointer to it is gone by then.
RenderOutcome Host::renderFrame(const Image& frame, const RenderOptions& options) {
  return renderFrame(Clip::fromImages({frame}), options);
}

RenderOutcome Host::renderFrame(const Clip& clip, const RenderOptions& options) {
  return impl_->render(clip, options);
}

// Runs one frame from start to finish. Everything belonging to this render sits in the local job,
// which the callbacks reach through the Call; state shared with other renders is guarded by the
// host's mutex. Throws before the effect is called if the clip has no frame at the requested time.
RenderOutcome Host::Impl::render(const Clip& clip, const RenderOptions& options) {
  RenderOutcome outcome;
  Job job;
  job.clip = &clip;
  job.options = options;
  auto current = job.frameAt(options.time);
  if (!current) throw std::invalid_argument("the clip has no frame to render");
  // Two sizes are kept: the full one is reported to the effect as the reference size, while the
  // downsampled one bounds the rectangles and buffers.
  job.fullWidth = current->width;
  job.fullHeight = current->height;
  job.width = downsampledExtent(options.downsampleX, current->width);
  job.height = downsampledExtent(options.downsampleY, current->height);
  // Asking for PF_Cmd_RENDER forces the plain path even in After Effects mode. A GPU framework
  // counts only on the smart path, so a plain render ignores it and keeps the frame's own pixel
  // format.
  const bool smart = mode == Mode::afterEffects && options.command != PF_Cmd_RENDER;
  const bool gpu = smart && options.gpuFramework != PF_GPU_Framework_NONE;
  job.format = gpu ? PF_PixelFormat_GPU_BGRA128 : current->format;
  const auto bitdepth = static_cast<A_short>(Image::bitsPerChannel(job.format));

  takeHostFailures();  // another render's, on this thread, are not this one's
  // Times are added up because a smart render has two commands: 0.2 s of pre-render and 0.5 s of
  // render report 0.7 s. The code is the last command's, but an empty message doesn't overwrite
  // one left by the pre-render.
  auto finish = [&](const CommandOutcome& last) {
    outcome.effectSeconds += last.effectSeconds;
    outcome.callbackSeconds += last.callbackSeconds;
    outcome.code = last.code;
    if (!last.message.empty()) outcome.message = last.message;
    outcome.progressCalls = job.progressCalls;
    // On the smart path the output exists only if the effect checked it out; otherwise
    // outcome.output is left as it was.
    if (job.output) outcome.output = worldImage(*job.output);
    outcome.hostFailures = takeHostFailures();
  };

  if (!smart) {
    Call call;
    call.host = this;
    call.cmd = PF_Cmd_RENDER;
    call.job = &job;
    outcome.renderCommand = PF_Cmd_RENDER;
    fillInData(call, &job);
    // Both worlds are made before the command runs, since the pixel and output checkout callbacks
    // refuse calls made during PF_Cmd_RENDER.
    job.inputLayer = makeWorld(frameRegion(*current, job.format, job.width, job.height,
                                           {0, 0, job.width, job.height}, options.rowPadPixels));
    job.output = makeWorld(Image::blank(job.width, job.height, job.format, options.rowPadPixels));
    fillParams(call);
    finish(run(call, &job.output->def, nullptr));
    return outcome;
  }

  PF_PreRenderInput preInput{};
  preInput.output_request.rect = {0, 0, job.width, job.height};
  preInput.output_request.channel_mask = 0xF;
  preInput.bitdepth = bitdepth;
  preInput.what_gpu = options.gpuFramework;
  // Zeroed, so if the effect fails before writing to it, the data and delete pointers are null and
  // dropPreRenderData does nothing.
  PF_PreRenderOutput preOutput{};
  PF_PreRenderCallbacks preCallbacks{timed<&checkoutLayer>};
  PF_PreRenderExtra preExtra{&preInput, &preOutput, &preCallbacks};
  Call pre;
  pre.host = this;
  pre.cmd = PF_Cmd_SMART_PRE_RENDER;
  pre.job = &job;
  fillInData(pre, &job);
  const CommandOutcome preOutcome = run(pre, nullptr, &preExtra);
  outcome.preRenderCode = preOutcome.code;
  outcome.gpuRenderPossible = (preOutput.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE) != 0;
  // The data is dropped on this early exit as well, because the effect may have allocated it
  // before failing, and a pre-render-only run has no later step to release it.
  if (preOutcome.code != PF_Err_NONE || options.preRenderOnly) {
    outcome.renderCommand = PF_Cmd_SMART_PRE_RENDER;
    finish(preOutcome);
    dropPreRenderData(*this, preOutput, outcome);
    return outcome;
  }
  // The pre-render's time; the Smart Render's is added by finish.
  outcome.effectSeconds += preOutcome.effectSeconds;
  outcome.callbackSeconds += preOutcome.callbackSeconds;
  if (!preOutcome.message.empty()) outcome.message = preOutcome.message;

  // The rectangle the effect promised in pre-render sets the size and origin of the buffer that
  // checkoutOutput creates.
  job.outputRect = preOutput.result_rect;
  PF_SmartRenderInput input{};
  input.output_request = preInput.output_request;
  input.bitdepth = bitdepth;
  // The same pointer the pre-render returned, so its delete function may run only after the smart
  // render below has ended.
  input.pre_render_data = preOutput.pre_render_data;
  input.what_gpu = options.gpuFramework;
  PF_SmartRenderCallbacks callbacks{timed<&checkoutLayerPixels>, timed<&checkinLayerPixels>,
                                    timed<&checkoutOutput>};
  PF_SmartRenderExtra extra{&input, &callbacks};
  Call call;
  call.host = this;
  call.cmd = gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER;
  call.job = &job;
  outcome.renderCommand = call.cmd;
  fillInData(call, &job);
  finish(run(call, nullptr, &extra));
  dropPreRenderData(*this, preOutput, outcome);
  // Worlds still present were never checked in. Each is reported, freed and taken off
  // layerPixelsOut, so one careless render doesn't skew the count for later ones.
  for (auto& entry : job.checkouts) {
    if (!entry.second.world) continue;
    violation("layer pixels of checkout " + std::to_string(entry.first) +
              " left checked out after the smart render");
    entry.second.world.reset();
    std::lock_guard<std::mutex> lock(mutex);
    --layerPixelsOut;
  }
  return outcome;
}

// Only records what the effect asks for and answers with rectangles; no pixels are made here.
// checkoutLayerPixels later finds the record by checkout_id and renders from it.
PF_Err Host::Impl::checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                                 const PF_RenderRequest* req, A_long what_time,
                                 A_long /*time_step*/, A_u_long time_scale,
                                 PF_CheckoutResult* result) {
  Call* call = liveCall(ref);
  if (!call || !call->job || call->cmd != PF_Cmd_SMART_PRE_RENDER)
    return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  PF_Err code;
  // When fault() returns true, its code is the answer. This precedes the argument checks, so it
  // applies to calls with bad arguments too.
  if (host->fault(Callback::checkoutLayer, &code)) return code;
  if (!req || !result) return PF_Err_BAD_CALLBACK_PARAM;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()) ||
        host->slots[index].def.param_type != PF_Param_LAYER)
      return PF_Err_BAD_CALLBACK_PARAM;
  }
  Job& job = *call->job;
  // The id is the only key the smart render has to tell checkouts apart, so a second use is
  // refused and the first record stays.
  if (job.checkouts.count(checkout_id)) {
    host->violation("checkout id " + std::to_string(checkout_id) + " used twice");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  LayerCheckoutRecord record;
  record.index = index;
  record.time = job.clipTime(what_time, time_scale);
  const PF_LRect full{0, 0, job.width, job.height};
  record.result.result_rect = intersect(req->rect, full);
  // The option can replace the rectangle, for example to act as a layer that covers part of the
  // frame. The result is clipped to the frame again, so it can't reach outside it.
  if (job.options.layerResultRect)
    record.result.result_rect =
        intersect(job.options.layerResultRect(record.time, record.result.result_rect), full);
  record.result.max_result_rect = full;
  record.result.par = {1, 1};
  record.result.ref_width = job.fullWidth;
  record.result.ref_height = job.fullHeight;
  *result = record.result;
  // The record is moved from here, which is why the result was copied out first.
  job.checkouts.emplace(checkout_id, std::move(record));
  return PF_Err_NONE;
}

// Accepts null, so callbacks can pass on whatever liveCall returned without testing it first.
bool Host::Impl::isSmartRender(const Call* call) {
  return call && call->job &&
         (call->cmd == PF_Cmd_SMART_RENDER || call->cmd == PF_Cmd_SMART_RENDER_GPU);
}

PF_Err Host::Impl::checkoutLayerPixels(PF_ProgPtr ref, A_long checkout_id,
                                       PF_EffectWorld** pixels) {
  Call* call = liveCall(ref);
  if (!isSmartRender(call)) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::checkoutLayerPixels, &code)) return code;
  if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
  Job& job = *call->job;
  auto it = job.checkouts.find(checkout_id);
  if (it == job.checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;
  LayerCheckoutRecord& record = it->second;
  // Pixels are made on the first request. Asking again before a checkin returns the same world and
  // doesn't raise layerPixelsOut, so one checkin balances it.
  if (!record.world) {
    // A time with no frame is not an error: the effect gets a 0 by 0 world and PF_Err_NONE.
    auto frame = job.frameAt(record.time);
    Image image = frame ? frameRegion(*frame, job.format, job.width, job.height,
                                      record.result.result_rect, job.options.rowPadPixels)
                        : Image::blank(0, 0, job.format);
    record.world = makeWorld(std::move(image));
    {
      std::lock_guard<std::mutex> lock(call->host->mutex);
      ++call->host->layerPixelsOut;
    }
    // The world holds just the result rectangle, so the origin says where it lies in the frame: a
    // left of 20 and a top of 10 put its first pixel at (20, 10).
    record.world->def.origin_x = record.result.result_rect.left;
    record.world->def.origin_y = record.result.result_rect.top;
    job.trackGpu(*record.world);
  }
  *pixels = &record.world->def;
  return PF_Err_NONE;
}

// The record stays after the pixels go, so the same id can be checked out again. A repeated
// checkin finds no world and succeeds without lowering the count twice.
PF_Err Host::Impl::checkinLayerPixels(PF_ProgPtr ref, A_long checkout_id) {
  Call* call = liveCall(ref);
  if (!isSmartRender(call)) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::checkinLayerPixels, &code)) return code;
  auto it = call->job->checkouts.find(checkout_id);
  if (it == call->job->checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;
  if (it->second.world) {
    // Must come before the reset, because the key is read from the world about to be freed.
    call->job->gpuBuffers.erase(it->second.world->def.reserved0);
    it->second.world.reset();
    std::lock_guard<std::mutex> lock(call->host->mutex);
    --call->host->layerPixelsOut;
  }
  return PF_Err_NONE;
}

PF_Err Host::Impl::checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  Call* call = liveCall(ref);
  if (!isSmartRender(call)) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::checkoutOutput, &code)) return code;
  if (!output) return PF_Err_BAD_CALLBACK_PARAM;
  Job& job = *call->job;
  // A render has one output world; later calls return the same pointer with whatever has been
  // drawn so far. It stays in the job until finish copies it into the outcome.
  if (!job.output) {
    const PF_LRect& r = job.outputRect;
    // An inverted rectangle gives an empty buffer, not a negative size: left 50 and right 30 make
    // -20, which becomes 0.
    job.output = makeWorld(Image::blank(std::max(0, r.right - r.left),
                                        std::max(0, r.bottom - r.top), job.format,
                                        job.options.rowPadPixels));
    job.output->def.origin_x = r.left;
    job.output->def.origin_y = r.top;
    job.trackGpu(*job.output);
  }
  *output = &job.output->def;
  return PF_Err_NONE;
}

}  // namespace hostsim
