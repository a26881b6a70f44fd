// The command records of the simulated host: in_data and the parameter array a command gets,
// the call of EffectMain (an exception leaving it is a violation), what the host keeps of out_data
// afterwards (shown messages, sequence data, parameters left checked out), and the commands that
// need no frame. The render loop builds its commands from the same pieces.
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "hostsim/host_impl.h"

namespace hostsim {

namespace {

// Each command gets its own Call: fillInData writes the input record, fillParams copies the
// parameter slots when the command takes them, and run registers the Call, enters the module and
// gathers the outcome. simpleCommand wraps these steps and afterwards stores what the effect
// returned, while most public Host methods only choose the command. State that outlives a command
// sits in Host::Impl and is touched in short locked blocks that end before the module is entered.
constexpr const char* kLayerParamName = "Input Layer";

}  // namespace

// Compares addresses without following the pointer, so a reference to a command that has ended can
// be tested too.
bool Host::Impl::isLive(const Call* call) const {
  std::lock_guard<std::mutex> lock(mutex);
  return liveCalls.count(call) != 0;
}

void Host::Impl::fillInData(Call& call, const Job* job) {
  PF_InData& in = call.in;
  in.inter.checkout_param = timed<&checkoutParam>;
  in.inter.checkin_param = timed<&checkinParam>;
  in.inter.add_param = timed<&addParam>;
  in.inter.abort = timed<&abortCallback>;
  in.inter.progress = timed<&progressCallback>;
  in.utils = &utils;
  // The Call's own address is the effect's reference, so the Call must stay where it is from here
  // until run returns.
  in.effect_ref = reinterpret_cast<PF_ProgPtr>(&call);
  in.version = 0x000D0000;
  in.appl_id = mode == Mode::premierePro ? PF_APPL_ID_PREMIERE_PRO : PF_APPL_ID_AFTER_EFFECTS;
  // Defaults for a command without a frame; a Job overwrites the time and scale fields below.
  in.time_scale = 24;
  in.time_step = 1;
  in.local_time_step = 1;
  in.downsample_x = {1, 1};
  in.downsample_y = {1, 1};
  in.pixel_aspect_ratio = {1, 1};
  in.suites = &broker;
  {
    std::lock_guard<std::mutex> lock(mutex);
    in.num_params = static_cast<A_long>(slots.size());
    in.sequence_data = sequence;
  }
  if (job) {
    in.current_time = job->options.time;
    in.time_step = job->clip->timeStep;
    in.local_time_step = job->clip->timeStep;
    in.time_scale = job->clip->timeScale;
    // In time scale units, not frames: 48 frames with a timeStep of 1001 give 48048.
    in.total_time = job->clip->frameCount * job->clip->timeStep;
    // Width and height keep the full size, while extent_hint uses the downsampled size.
    in.width = job->fullWidth;
    in.height = job->fullHeight;
    in.extent_hint = {0, 0, job->width, job->height};
    in.downsample_x = job->options.downsampleX;
    in.downsample_y = job->options.downsampleY;
  }
}

void Host::Impl::fillParams(Call& call) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The effect works on copies, so what it writes into a definition does not change the slot.
    for (const ParamSlot& slot : slots) call.paramCopies.push_back(slot.def);
  }
  // Slots hold points in full-size pixels; at a downsampling of 1/2 an x_value of 200 reaches the
  // effect as 100. Without a Job they stay full size.
  if (call.job)
    for (PF_ParamDef& def : call.paramCopies) call.job->downsamplePoint(def);
  if (call.job && call.job->inputLayer && !call.paramCopies.empty())
    call.paramCopies[0].u.ld = call.job->inputLayer->def;
  // Pointers are taken only once the array is complete, because a later push_back could move the
  // copies and leave them dangling.
  for (PF_ParamDef& def : call.paramCopies) call.paramPointers.push_back(&def);
}

CommandOutcome Host::Impl::run(Call& call, PF_LayerDef* output, void* extra) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    liveCalls.insert(&call);
  }
  PF_Err code = PF_Err_NONE;
  // The counter runs on for the whole thread, so the command's share is the difference between two
  // readings.
  const int64_t callbacksBefore = callbackNanoseconds();
  const auto start = std::chrono::steady_clock::now();
  try {
    code = effectMain(call.cmd, &call.in, &call.out,
                      call.paramPointers.empty() ? nullptr : call.paramPointers.data(), output,
                      extra);
  } catch (...) {
    violation("an exception left EffectMain in command " + std::to_string(call.cmd));
    code = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  CommandOutcome outcome;
  outcome.effectSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.callbackSeconds = static_cast<double>(callbackNanoseconds() - callbacksBefore) * 1e-9;
  outcome.code = code;
  outcome.out = call.out;
  // The length is bounded by the buffer, so a message that fills it without a terminating zero is
  // still read correctly.
  outcome.returnMsg.assign(call.out.return_msg,
                           strnlen(call.out.return_msg, sizeof call.out.return_msg));
  // Declared outside the locked block so that the pixel memory of leftover layers is freed after
  // the mutex is released.
  std::vector<std::unique_ptr<World>> leftovers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    liveCalls.erase(&call);
    if (call.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) {
      outcome.message = outcome.returnMsg;
      messages.push_back(outcome.message);
    }
    for (auto it = paramCheckouts.begin(); it != paramCheckouts.end();) {
      // Checkouts of other commands still running stay untouched; only this Call's are reported
      // and dropped.
      if (it->second.owner != &call) {
        ++it;
        continue;
      }
      violations.push_back("parameter " + std::to_string(it->second.index) +
                           " left checked out after command " + std::to_string(call.cmd));
      leftovers.push_back(std::move(it->second.layer));
      it = paramCheckouts.erase(it);
    }
  }
  return outcome;
}

CommandOutcome Host::Impl::simpleCommand(PF_Cmd cmd, bool withParams) {
  Call call;
  call.host = this;
  call.cmd = cmd;
  fillInData(call, nullptr);
  if (withParams) fillParams(call);
  PF_Handle oldSequence = call.in.sequence_data;
  if (cmd == PF_Cmd_SEQUENCE_RESETUP) {
    std::lock_guard<std::mutex> lock(mutex);
    // Flat data set for the project takes the place of the current sequence data. oldSequence
    // follows it, so takeSequenceData disposes of the handle that was really handed in.
    if (projectFlatData) call.in.sequence_data = oldSequence = projectFlatData;
  }
  CommandOutcome outcome = run(call, nullptr, nullptr);
  takeSequenceData(cmd, oldSequence, call.out.sequence_data);
  if (cmd == PF_Cmd_GLOBAL_SETUP) {
    std::lock_guard<std::mutex> lock(mutex);
    globalOut = call.out;
  }
  return outcome;
}

void Host::Impl::takeSequenceData(PF_Cmd cmd, PF_Handle old, PF_Handle given) {
  switch (cmd) {
    case PF_Cmd_SEQUENCE_SETUP:
    case PF_Cmd_SEQUENCE_FLATTEN: {
      std::lock_guard<std::mutex> lock(mutex);
      // out starts zeroed, so an effect that returns no handle leaves the stored one in place.
      if (given) sequence = given;
      break;
    }
    case PF_Cmd_SEQUENCE_RESETUP: {
      if (!given) break;
      // The flat data handed in belongs to the host again once the effect has its own copy.
      if (old && old != given) disposeHandle(old);
      // Locked only now because disposeHandle takes the same non-recursive mutex; holding it
      // earlier would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      // Also cleared when the effect returns the same handle, which is now the sequence; otherwise
      // the next setFlatSequenceData would dispose of it while in use.
      if (projectFlatData == old) projectFlatData = nullptr;
      sequence = given;
      break;
    }
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA: {
      // The live handle returned as it is must not be disposed of below, and lastFlattened keeps
      // its earlier bytes.
      if (!given || given == old) break;
      // The bytes are copied out before the handle goes; the running sequence data stays as it is.
      std::vector<uint8_t> bytes = bytesOf(given);
      disposeHandle(given);
      std::lock_guard<std::mutex> lock(mutex);
      lastFlattened = std::move(bytes);
      break;
    }
    case PF_Cmd_SEQUENCE_SETDOWN: {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the reference is dropped; a handle still registered is freed by ~Host.
      sequence = nullptr;
      break;
    }
    default:
      break;
  }
}

Mode Host::mode() const { return impl_->mode; }
const std::string& Host::modulePath() const { return impl_->path; }

CommandOutcome Host::about() { return impl_->simpleCommand(PF_Cmd_ABOUT, false); }
CommandOutcome Host::globalSetup() { return impl_->simpleCommand(PF_Cmd_GLOBAL_SETUP, false); }
CommandOutcome Host::globalSetdown() { return impl_->simpleCommand(PF_Cmd_GLOBAL_SETDOWN, false); }

CommandOutcome Host::paramsSetup() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The layer must be slot 0, where fillParams puts the input frame. Clearing first lets the
    // command be repeated without piling up parameters.
    impl_->slots.clear();
    ParamSlot layer;
    layer.def.param_type = PF_Param_LAYER;
    std::strncpy(layer.def.name, kLayerParamName, sizeof layer.def.name - 1);
    layer.info.type = PF_Param_LAYER;
    layer.info.name = kLayerParamName;
    layer.info.definition = layer.def;
    impl_->slots.push_back(std::move(layer));
  }
  return impl_->simpleCommand(PF_Cmd_PARAMS_SETUP, false);
}

CommandOutcome Host::sequenceSetup() { return impl_->simpleCommand(PF_Cmd_SEQUENCE_SETUP); }
CommandOutcome Host::sequenceResetup() { return impl_->simpleCommand(PF_Cmd_SEQUENCE_RESETUP); }
CommandOutcome Host::sequenceFlatten() { return impl_->simpleCommand(PF_Cmd_SEQUENCE_FLATTEN); }
CommandOutcome Host::getFlattenedSequenceData() {
  return impl_->simpleCommand(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA);
}
CommandOutcome Host::sequenceSetdown() { return impl_->simpleCommand(PF_Cmd_SEQUENCE_SETDOWN); }
CommandOutcome Host::updateParamsUI() { return impl_->simpleCommand(PF_Cmd_UPDATE_PARAMS_UI); }
CommandOutcome Host::queryDynamicFlags() {
  return impl_->simpleCommand(PF_Cmd_QUERY_DYNAMIC_FLAGS);
}

CommandOutcome Host::userChangedParam(PF_ParamIndex index) {
  Call call;
  call.host = impl_.get();
  call.cmd = PF_Cmd_USER_CHANGED_PARAM;
  impl_->fillInData(call, nullptr);
  impl_->fillParams(call);
  // Lives on this stack frame, which lasts until run has returned.
  PF_UserChangedParamExtra changed{index};
  return impl_->run(call, nullptr, &changed);
}

CommandOutcome Host::command(PF_Cmd cmd) {
  switch (cmd) {
    case PF_Cmd_PARAMS_SETUP: return paramsSetup();
    case PF_Cmd_USER_CHANGED_PARAM: return userChangedParam(0);
    case PF_Cmd_RENDER:
    case PF_Cmd_SMART_PRE_RENDER:
    case PF_Cmd_SMART_RENDER:
    case PF_Cmd_SMART_RENDER_GPU:
      // Thrown before a Call exists, so nothing needs undoing.
      throw std::invalid_argument("render commands need a frame: use renderFrame");
    default: return impl_->simpleCommand(cmd, cmd != PF_Cmd_ABOUT && cmd != PF_Cmd_GLOBAL_SETUP &&
                                                  cmd != PF_Cmd_GLOBAL_SETDOWN);
  }
}

}  // namespace hostsim
