// Sequence data: the block the host keeps for every instance of the effect,
// saves with the project in flat form and hands back for every command. The
// default operations keep one int32 holding 42, the same flat and unflat.
#include <cstring>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/host/plugin.h"
#include "ombrix-ai/platform/cuda.h"

namespace ombrix {
namespace {

constexpr int32_t defaultSequenceValue = 42;

// The data a sequence handle holds, read through the handle without locking it.
void* handleData(PF_Handle handle) { return handle ? *handle : nullptr; }

// A new handle of `size` bytes, locked. No handle or no pointer: both null
// (a handle that cannot be locked is disposed again, so nothing is left over).
struct LockedHandle {
  PF_Handle handle = nullptr;
  void* data = nullptr;
};

LockedHandle newLockedHandle(const PF_HandleSuite2& handles, int32_t size) {
  LockedHandle made;
  made.handle = handles.host_new_handle(static_cast<A_HandleSize>(size));
  if (!made.handle) return made;
  made.data = handles.host_lock_handle(made.handle);
  if (!made.data) {
    handles.host_dispose_handle(made.handle);
    made.handle = nullptr;
  }
  return made;
}

// A fill step failed: its handle is never handed to the host.
CommandResult discard(const PF_HandleSuite2& handles, PF_Handle handle, CommandResult failure) {
  handles.host_unlock_handle(handle);
  handles.host_dispose_handle(handle);
  return failure;
}

}  // namespace

// ---- Default operations -------------------------------------------------------

int32_t OmbrixPlugin::sequenceDataSize() {
  logWarn("default sequence data");
  return sizeof(int32_t);
}

int32_t OmbrixPlugin::flatSequenceDataSize() {
  logWarn("default flat sequence data");
  return sizeof(int32_t);
}

CommandResult OmbrixPlugin::initSequenceData(EffectContext&, void* block) {
  logTrace("{}", 460);
  logTrace("{}", 462);
  std::memcpy(block, &defaultSequenceValue, sizeof(defaultSequenceValue));
  logTrace("{}", 464);
  return {};
}

CommandResult OmbrixPlugin::unflattenSequenceData(EffectContext& context, const void* flat,
                                                  void* unflat) {
  // `flat` is the saved block of in_data. One shorter than the flat form
  // cannot be read whole: the instance starts with fresh data instead.
  HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
  if (handles->host_get_handle_size(context.inData->sequence_data) <
      static_cast<A_HandleSize>(sizeof(int32_t))) {
    logDebug("flat sequence data too short, made new");
    std::memcpy(unflat, &defaultSequenceValue, sizeof(defaultSequenceValue));
    return {};
  }
  std::memcpy(unflat, flat, sizeof(int32_t));
  return {};
}

CommandResult OmbrixPlugin::flattenSequenceData(EffectContext&, const void* unflat, void* flat) {
  std::memcpy(flat, unflat, sizeof(int32_t));
  return {};
}

// ---- Handlers -------------------------------------------------------------------

CommandResult OmbrixPlugin::onSequenceSetup(EffectContext& context) {
  HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
  const LockedHandle made = newLockedHandle(*handles, sequenceDataSize());
  if (!made.handle) return {};
  const CommandResult filled =
      runStep("init sequence data", [&] { return initSequenceData(context, made.data); });
  if (filled.code != 0) return discard(*handles, made.handle, {filled.code, {}});
  context.outData->sequence_data = made.handle;
  handles->host_unlock_handle(made.handle);
  return {};
}

CommandResult OmbrixPlugin::onSequenceResetup(EffectContext& context) {
  const PF_Handle old = context.inData->sequence_data;
  const void* flat = handleData(old);
  if (!flat) return {};
  HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
  const LockedHandle made = newLockedHandle(*handles, sequenceDataSize());
  if (!made.handle) return {};
  const CommandResult filled =
      runStep("flat to unflat", [&] { return unflattenSequenceData(context, flat, made.data); });
  if (filled.code != 0) return discard(*handles, made.handle, {filled.code, {}});
  context.outData->sequence_data = made.handle;
  handles->host_unlock_handle(made.handle);
  return {};
}

CommandResult OmbrixPlugin::onSequenceFlatten(EffectContext& context) {
  const PF_Handle old = context.inData->sequence_data;
  const void* unflat = handleData(old);
  if (!unflat) return {};
  HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
  const LockedHandle made = newLockedHandle(*handles, flatSequenceDataSize());
  if (!made.handle) return {};
  const CommandResult filled =
      runStep("unflat to flat", [&] { return flattenSequenceData(context, unflat, made.data); });
  if (filled.code != 0) return discard(*handles, made.handle, {filled.code, {}});
  handles->host_dispose_handle(old);
  context.outData->sequence_data = made.handle;
  handles->host_unlock_handle(made.handle);
  logTrace("{}", 1420);
  return {};
}

CommandResult OmbrixPlugin::onGetFlattenedSequenceData(EffectContext& context) {
  const void* unflat = handleData(context.inData->sequence_data);
  if (!unflat) return {};
  HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
  const PF_Handle handle = handles->host_new_handle(static_cast<A_HandleSize>(flatSequenceDataSize()));
  if (!handle) {
    logError("could not allocate flat handle");
    return {PF_Err_INTERNAL_STRUCT_DAMAGED, {}};
  }
  void* flat = handles->host_lock_handle(handle);
  if (!flat) {
    handles->host_dispose_handle(handle);
    return {};
  }
  const CommandResult filled =
      runStep("unflat to flat", [&] { return flattenSequenceData(context, unflat, flat); });
  if (filled.code != 0) return discard(*handles, handle, {filled.code, {}});
  context.outData->sequence_data = handle;
  handles->host_unlock_handle(handle);
  return {};
}

CommandResult OmbrixPlugin::onSequenceSetdown(EffectContext& context) {
  // Device memory that libtorch's caching allocator keeps for later renders.
  platform::cudaEmptyCache();
  if (context.inData->sequence_data) {
    HostSuite<PF_HandleSuite2> handles(context.inData, kPFHandleSuite, kPFHandleSuiteVersion2);
    handles->host_dispose_handle(context.inData->sequence_data);
  }
  const CommandResult result =
      runStep("Sequence Setdown", [&] { return sequenceSetdown(context); });
  if (result.code != 0) return {result.code, {}};
  return {};
}

}  // namespace ombrix
