// The suites of the simulated host: the handle, ANSI, parameter utility, world and GPU device
// suites, the AEGP suites (After Effects only), and the broker that acquires and releases them by
// name and version. Suite functions carry no reference to their command, so they reach the one
// live Host through gActive (AEGP layer handles are the command's Call).
#include <algorithm>
#include <cstring>
#include <iterator>

#include "hostsim/host_impl.h"

namespace hostsim {

namespace {

// The 64-bit FNV-1a hash: XOR each byte in, then multiply, wrapping modulo 2^64. It takes the
// running hash and returns the new one, so several fields can be chained; a size of 0 returns the
// hash unchanged.
uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// The two lanes of a layer state start from different seeds.
constexpr uint64_t kLaneASeed = 14695981039346656037ull;
constexpr uint64_t kLaneBSeed = 0x9E3779B97F4A7C15ull;

}  // namespace

// Null is the only failure sign this signature has, so a missing host and a configured fault look
// the same to the effect.
PF_Handle Host::Impl::suiteNewHandle(A_HandleSize size) {
  Impl* host = gActive.load();
  PF_Err code;
  if (!host || host->fault(Callback::newHandle, &code)) return nullptr;
  return host->newHandle(size);
}

// Locks are counted, so nested locks need as many unlocks, and each lock returns the same block.
void* Host::Impl::suiteLockHandle(PF_Handle handle) {
  Impl* host = gActive.load();
  PF_Err code;
  if (!host || host->fault(Callback::lockHandle, &code)) return nullptr;
  std::lock_guard<std::mutex> lock(host->mutex);
  auto it = host->handles.find(handle);
  if (it == host->handles.end()) {
    // The host's mutex is already held here, so the entry is added to the list directly.
    host->violations.push_back("lock of an unknown handle");
    return nullptr;
  }
  ++it->second->locks;
  return it->second->block;
}

// Returns nothing, so misuse shows up only as a violation.
void Host::Impl::suiteUnlockHandle(PF_Handle handle) {
  Impl* host = gActive.load();
  if (!host) return;
  std::lock_guard<std::mutex> lock(host->mutex);
  auto it = host->handles.find(handle);
  if (it == host->handles.end()) {
    host->violations.push_back("unlock of an unknown handle");
    return;
  }
  // Stops the count from going below zero, which would make a later lock look balanced when it is
  // not.
  if (it->second->locks == 0) {
    host->violations.push_back("unlock of a handle that is not locked");
    return;
  }
  --it->second->locks;
}

void Host::Impl::suiteDisposeHandle(PF_Handle handle) {
  Impl* host = gActive.load();
  if (!host) return;
  if (!host->disposeHandle(handle)) host->violation("dispose of an unknown handle");
}

// An unknown handle gives 0 and, unlike in lock and unlock, records no violation.
A_HandleSize Host::Impl::suiteHandleSize(PF_Handle handle) {
  Impl* host = gActive.load();
  if (!host) return 0;
  std::lock_guard<std::mutex> lock(host->mutex);
  auto it = host->handles.find(handle);
  return it == host->handles.end() ? 0 : it->second->size;
}

// Takes over only the UI flags. The effect passes a whole definition, but a value or range changed
// in it does not reach the slot.
PF_Err Host::Impl::updateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  PF_Err code;
  if (host->fault(Callback::updateParamUI, &code)) return code;
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard<std::mutex> lock(host->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()))
    return PF_Err_BAD_CALLBACK_PARAM;
  ParamSlot& slot = host->slots[index];
  slot.def.ui_flags = def->ui_flags;
  slot.hidden = (def->ui_flags & PF_PUI_INVISIBLE) != 0;
  return PF_Err_NONE;
}

// Hashes the visible pixels of a frame and caches the result by the image's address, so asking for
// the state of the same frame again does not read its pixels again. The entries hold weak
// references and keep no image alive.
Host::Impl::FrameDigest Host::Impl::frameDigest(const std::shared_ptr<const Image>& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = frameDigests.find(frame.get());
    // A freed image's address can be reused by a new one. The weak reference must still lead to
    // this very image, otherwise the entry is stale and the digest is computed anew.
    if (it != frameDigests.end() && it->second.frame.lock() == frame) return it->second;
  }
  // Both lanes row by row (the row stays in cache for the second), padding left out.
  FrameDigest digest{frame, kLaneASeed, kLaneBSeed};
  // Counts only the bytes of real pixels, so two images that differ just in row padding get the
  // same digest.
  const size_t rowBytes = static_cast<size_t>(frame->width) * Image::bytesPerPixel(frame->format);
  for (int y = 0; y < frame->height; ++y) {
    const uint8_t* row = frame->bytes.data() + y * frame->rowbytes;
    digest.a = fnv1a(digest.a, row, rowBytes);
    digest.b = fnv1a(digest.b, row, rowBytes);
  }
  // The hashing above ran without the lock, so other threads were not held up. Two threads may
  // both hash the same frame; they store equal values, so the order does not matter.
  std::lock_guard<std::mutex> lock(mutex);
  // Drops the entries of images that are gone, so the cache does not grow with each frame ever
  // seen. erase returns the next iterator, which keeps the walk valid.
  for (auto it = frameDigests.begin(); it != frameDigests.end();) {
    it = it->second.frame.expired() ? frameDigests.erase(it) : std::next(it);
  }
  frameDigests[frame.get()] = digest;
  return digest;
}

// Condenses what a parameter holds into 128 bits, so an effect can compare two states to see
// whether something changed. A layer is hashed by its frames in the given time span, any other
// type by its value.
PF_Err Host::Impl::getCurrentState(PF_ProgPtr ref, PF_ParamIndex index, const A_Time* start,
                                   const A_Time* duration, PF_State* state) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  PF_Err code;
  if (host->fault(Callback::getCurrentState, &code)) return code;
  if (!start || !state) return PF_Err_BAD_CALLBACK_PARAM;
  uint64_t a = kLaneASeed;
  uint64_t b = kLaneBSeed;
  // The index goes in first, so two parameters with equal values still get different states.
  a = fnv1a(a, &index, sizeof index);
  b = fnv1a(b, &index, sizeof index);
  PF_ParamDef def;
  {
    // The definition is copied and the lock released before hashing. frameDigest takes the same
    // mutex, so keeping it here would deadlock.
    std::lock_guard<std::mutex> lock(host->mutex);
    if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()))
      return PF_Err_BAD_CALLBACK_PARAM;
    def = host->slots[index].def;
  }
  if (def.param_type == PF_Param_LAYER) {
    Job* job = call->job;
    // The frames come from the job's clip, so a layer's state can be given only during a render
    // command. Other types need just the live call.
    if (!job) return PF_Err_BAD_CALLBACK_PARAM;
    const A_long from = job->clipTime(start->value, start->scale);
    A_long to = from;
    // The end of the span is exclusive, hence the minus 1: start 0 and duration 10, with the scale
    // unchanged, cover 0 to 9. Without a duration, or with one that is not positive, only the
    // start time counts.
    if (duration && duration->value > 0)
      to = job->clipTime(start->value + duration->value, start->scale) - 1;
    const int first = job->clip->frameIndexAt(from);
    // A short duration can convert to no clip time at all, which puts the end one before the
    // start. Both max calls keep at least the first frame in the range.
    const int last = std::max(first, job->clip->frameIndexAt(std::max(from, to)));
    for (int i = first; i <= last; ++i) {
      auto frame = job->clip->frame ? job->clip->frame(i) : nullptr;
      if (!frame) continue;
      const FrameDigest digest = host->frameDigest(frame);
      a = fnv1a(a, &digest.a, sizeof digest.a);
      b = fnv1a(b, &digest.b, sizeof digest.b);
      // The digest covers only a run of bytes, so the size is added as well: a 4 by 2 and a 2 by 4
      // image with the same bytes must not look equal. One dimension in each lane is enough to
      // tell them apart.
      a = fnv1a(a, &frame->width, sizeof frame->width);
      b = fnv1a(b, &frame->height, sizeof frame->height);
    }
  } else {
    // Hashes the whole union as raw bytes, whichever member the type uses, so no case per type is
    // needed.
    a = fnv1a(a, &def.u, sizeof def.u);
    b = fnv1a(b, &def.u, sizeof def.u);
  }
  // Splits each 64-bit lane into its low and high half. A first lane of 0x1122334455667788 is
  // stored as 0x55667788, then 0x11223344.
  state->reserved[0] = static_cast<A_long>(a & 0xFFFFFFFFu);
  state->reserved[1] = static_cast<A_long>(a >> 32);
  state->reserved[2] = static_cast<A_long>(b & 0xFFFFFFFFu);
  state->reserved[3] = static_cast<A_long>(b >> 32);
  return PF_Err_NONE;
}

// Reads only the world itself, so it answers even when no host is live; the host is needed just
// for a configured fault.
PF_Err Host::Impl::getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  Impl* host = gActive.load();
  PF_Err code;
  if (host && host->fault(Callback::getPixelFormat, &code)) return code;
  if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
  if (Image::bytesPerPixel(world->reserved_pixel_format) == 0) return PF_Err_BAD_CALLBACK_PARAM;
  *format = world->reserved_pixel_format;
  return PF_Err_NONE;
}

// Hands out the pointer only for a GPU-format world whose buffer is in this job's set. A world
// already checked in, or one of another job, is refused.
PF_Err Host::Impl::getGpuWorldData(PF_ProgPtr ref, PF_EffectWorld* world, void** data) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::getGpuWorldData, &code)) return code;
  if (!world || !data || !call->job) return PF_Err_BAD_CALLBACK_PARAM;
  if (world->reserved_pixel_format != PF_PixelFormat_GPU_BGRA128 ||
      call->job->gpuBuffers.count(world->reserved0) == 0)
    return PF_Err_BAD_CALLBACK_PARAM;
  *data = world->reserved0;
  return PF_Err_NONE;
}

// The layer handle is the Call pointer itself, so nothing is allocated and nothing has to be
// disposed. It is good only while that command runs, which layerTime checks.
A_Err Host::Impl::getEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::getEffectLayer, &code)) return code;
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = reinterpret_cast<AEGP_LayerH>(call);
  return PF_Err_NONE;
}

A_Err Host::Impl::getNewEffectForEffect(AEGP_PluginID, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  PF_Err code;
  if (host->fault(Callback::getNewEffectForEffect, &code)) return code;
  if (!effect) return PF_Err_BAD_CALLBACK_PARAM;
  // The single char exists for its unique address, which serves as the reference. The host's set
  // remembers it until disposeEffect removes and frees it.
  auto* token = new char;
  std::lock_guard<std::mutex> lock(host->mutex);
  host->aegpEffects.insert(token);
  *effect = reinterpret_cast<AEGP_EffectRefH>(token);
  return PF_Err_NONE;
}

A_Err Host::Impl::layerTime(AEGP_LayerH layer, Callback callback, A_Time* out, bool inPoint) {
  auto* call = reinterpret_cast<Call*>(layer);
  Impl* host = gActive.load();
  // The handle may be left over from a finished command, so it is compared with the live calls
  // before its job is read.
  if (!host || !call || !host->isLive(call)) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (host->fault(callback, &code)) return code;
  if (!out || !call->job) return PF_Err_BAD_CALLBACK_PARAM;
  const Clip& clip = *call->job->clip;
  // The layer's own time scale wins when it is set; 0 means that the clip's scale is used.
  out->scale = clip.layerTimeScale ? clip.layerTimeScale : clip.timeScale;
  if (inPoint) {
    out->value = clip.inPoint;
  } else {
    // A negative duration means that it follows from the frames, converted to the reported scale.
    // 50 frames of step 1 at clip scale 25, reported at scale 100, give 50 * 1 * 100 / 25 = 200.
    // The product starts in 64 bits, and the division drops any remainder.
    out->value = clip.duration >= 0
                     ? clip.duration
                     : static_cast<A_long>(static_cast<int64_t>(clip.frameCount) *
                                           clip.timeStep * out->scale / clip.timeScale);
  }
  return PF_Err_NONE;
}

A_Err Host::Impl::getLayerInPoint(AEGP_LayerH layer, AEGP_LTimeMode, A_Time* in_point) {
  return layerTime(layer, Callback::getLayerInPoint, in_point, true);
}

A_Err Host::Impl::getLayerDuration(AEGP_LayerH layer, AEGP_LTimeMode, A_Time* duration) {
  return layerTime(layer, Callback::getLayerDuration, duration, false);
}

// Opens a stream for one parameter of a known effect reference. The stream keeps only the index,
// so it stays usable after the effect reference is disposed, until disposeStream is called.
A_Err Host::Impl::getNewEffectStreamByIndex(AEGP_PluginID, AEGP_EffectRefH effect,
                                            PF_ParamIndex index, AEGP_StreamRefH* stream) {
  Impl* host = gActive.load();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (host->fault(Callback::getNewEffectStreamByIndex, &code)) return code;
  if (!stream) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard<std::mutex> lock(host->mutex);
  if (!host->aegpEffects.count(effect) || index < 0 ||
      index >= static_cast<PF_ParamIndex>(host->slots.size()))
    return PF_Err_BAD_CALLBACK_PARAM;
  auto record = std::make_unique<AegpStream>();
  record->index = index;
  *stream = reinterpret_cast<AEGP_StreamRefH>(record.get());
  // The map owns the record, and its address is both key and handle. std::move is only a cast
  // here, so record.get() still reads the pointer in whichever order the arguments are evaluated.
  host->aegpStreams.emplace(record.get(), std::move(record));
  return PF_Err_NONE;
}

// Only the hidden flag has an effect; other flags are accepted and ignored. It changes what
// paramHidden reports but leaves the ui_flags in the definition as they are.
A_Err Host::Impl::setDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, A_Boolean,
                                       A_Boolean set) {
  Impl* host = gActive.load();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (host->fault(Callback::setDynamicStreamFlag, &code)) return code;
  std::lock_guard<std::mutex> lock(host->mutex);
  auto it = host->aegpStreams.find(stream);
  if (it == host->aegpStreams.end()) return PF_Err_BAD_CALLBACK_PARAM;
  const auto index = static_cast<size_t>(it->second->index);
  if (flag == AEGP_DynStreamFlag_HIDDEN && index < host->slots.size())
    host->slots[index].hidden = set != 0;
  return PF_Err_NONE;
}

// Erasing the entry also frees the record. A second dispose finds nothing and is reported as a
// violation.
A_Err Host::Impl::disposeStream(AEGP_StreamRefH stream) {
  Impl* host = gActive.load();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (host->fault(Callback::disposeStream, &code)) return code;
  std::lock_guard<std::mutex> lock(host->mutex);
  if (host->aegpStreams.erase(stream) == 0) {
    host->violations.push_back("dispose of an unknown stream");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return PF_Err_NONE;
}

A_Err Host::Impl::disposeEffect(AEGP_EffectRefH effect) {
  Impl* host = gActive.load();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (host->fault(Callback::disposeEffect, &code)) return code;
  std::lock_guard<std::mutex> lock(host->mutex);
  // The reference must be found in the set before it is deleted, so a foreign pointer or a second
  // dispose never reaches delete.
  if (host->aegpEffects.erase(effect) == 0) {
    host->violations.push_back("dispose of an unknown effect reference");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  delete reinterpret_cast<char*>(effect);
  return PF_Err_NONE;
}

// The tables are function-local statics, built once on first use and kept at fixed addresses, so a
// suite pointer stays valid after its release. The last field of an entry marks the suites that
// Premiere Pro mode does not offer.
const std::vector<Host::Impl::SuiteEntry>& Host::Impl::suiteTable() {
  static const PF_HandleSuite2 handleSuite{timed<&suiteNewHandle>, timed<&suiteLockHandle>,
                                           timed<&suiteUnlockHandle>, timed<&suiteDisposeHandle>,
                                           timed<&suiteHandleSize>};
  static const PF_ANSICallbacksSuite1 ansiSuite{timed<&ansiStrcpy>, &ansiSprintf};
  static const PF_ParamUtilsSuite3 paramUtilsSuite{timed<&updateParamUI>,
                                                   timed<&getCurrentState>};
  static const PF_WorldSuite2 worldSuite{timed<&getPixelFormat>};
  static const PF_GPUDeviceSuite1 gpuSuite{timed<&getGpuWorldData>};
  static const AEGP_PFInterfaceSuite1 pfInterfaceSuite{timed<&getEffectLayer>,
                                                       timed<&getNewEffectForEffect>};
  static const AEGP_LayerSuite14 layerSuite{timed<&getLayerInPoint>, timed<&getLayerDuration>};
  static const AEGP_StreamSuite7 streamSuite{timed<&getNewEffectStreamByIndex>,
                                             timed<&disposeStream>};
  static const AEGP_DynamicStreamSuite2 dynamicStreamSuite{timed<&setDynamicStreamFlag>};
  static const AEGP_EffectSuite2 effectSuite{timed<&disposeEffect>};
  static const std::vector<SuiteEntry> table{
      {kPFHandleSuite, kPFHandleSuiteVersion2, &handleSuite, false},
      {kPFANSISuite, kPFANSISuiteVersion1, &ansiSuite, false},
      {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &paramUtilsSuite, false},
      {kPFWorldSuite, kPFWorldSuiteVersion2, &worldSuite, false},
      {kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, &gpuSuite, false},
      {kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &pfInterfaceSuite, true},
      {kAEGPLayerSuite, kAEGPLayerSuiteVersion14, &layerSuite, true},
      {kAEGPStreamSuite, kAEGPStreamSuiteVersion7, &streamSuite, true},
      {kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion2, &dynamicStreamSuite, true},
      {kAEGPEffectSuite, kAEGPEffectSuiteVersion2, &effectSuite, true},
  };
  return table;
}

// Joins name and version, so each version of a suite has its own acquire count.
std::string Host::Impl::suiteKey(const A_char* name, A_long version) {
  return std::string(name) + " " + std::to_string(version);
}

// Finds a suite by exact name and version; a newer version does not stand in for an older one.
// Each success raises a count that releaseSuite lowers.
A_Err Host::Impl::acquireSuite(const A_char* name, A_long version, const void** suite) {
  Impl* host = gActive.load();
  // Cleared before the other checks, so the caller holds null and no stale pointer after any
  // failure.
  if (suite) *suite = nullptr;
  if (!host || !name || !suite) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (host->fault(Callback::acquireSuite, &code)) return code;
  for (const SuiteEntry& entry : suiteTable()) {
    if (std::strcmp(entry.name, name) != 0 || entry.version != version) continue;
    std::lock_guard<std::mutex> lock(host->mutex);
    // A removed suite is looked up by name alone, so all its versions are gone at once. Both cases
    // give the same error as a suite the table does not have.
    if (host->removedSuites.count(name) || (entry.aegp && host->mode == Mode::premierePro))
      return PF_Err_MISSING_SUITE;
    ++host->acquiredSuites[suiteKey(name, version)];
    *suite = entry.table;
    return PF_Err_NONE;
  }
  return PF_Err_MISSING_SUITE;
}

A_Err Host::Impl::releaseSuite(const A_char* name, A_long version) {
  Impl* host = gActive.load();
  if (!host || !name) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard<std::mutex> lock(host->mutex);
  auto it = host->acquiredSuites.find(suiteKey(name, version));
  // A fully released suite keeps its entry with a count of 0, so both a missing entry and a zero
  // count mean that nothing is acquired.
  if (it == host->acquiredSuites.end() || it->second == 0) {
    host->violations.push_back("release of \"" + suiteKey(name, version) +
                               "\", which is not acquired");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  --it->second;
  return PF_Err_NONE;
}

}  // namespace hostsim
