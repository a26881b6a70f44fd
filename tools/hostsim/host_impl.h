// The simulated host's own records, shared by its files and by nobody else (tests and
// korvane-render use hostsim.h): the worlds it makes, its handles, parameter slots and checkouts,
// the records of one command (Call) and of one render (Job), and Host::Impl, whose callbacks and
// suite functions are what the effect calls. Callbacks find their command through effect_ref,
// which points at the command's Call (checked against the live calls before use); suite
// functions, which carry no reference, reach the one live Host through gActive.
//
// Locking: Host::Impl::mutex guards everything shared between commands (parameters, handles,
// checkouts of parameters, AEGP references, faults, messages, the ledger). A render's Job is
// touched only by the thread running that render. EffectMain is never called with the lock held.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "hostsim/hostsim.h"

namespace hostsim {

// ---- images and worlds (world.cpp) -------------------------------------------------------------

// A world the host made: the description handed out and the memory behind it. GPU worlds keep
// their memory (host memory standing in for device memory) out of data and in reserved0.
struct World {
  PF_EffectWorld def{};
  std::vector<uint8_t> storage;
};

std::unique_ptr<World> makeWorld(Image image);
Image worldImage(const World& world);
// The part `rect` of the frame scaled (nearest pixel) to scaledWidth x scaledHeight, in `format`.
Image frameRegion(const Image& frame, PF_PixelFormat format, int scaledWidth, int scaledHeight,
                  const PF_LRect& rect, int padPixels);
PF_LRect intersect(const PF_LRect& a, const PF_LRect& b);

// ---- records of handles, parameters, commands and renders --------------------------------------

struct HandleRecord {
  void* block = nullptr;  // first member: a PF_Handle points here
  size_t size = 0;
  int locks = 0;
};

struct ParamSlot {
  PF_ParamDef def{};
  std::unique_ptr<std::string> names;  // popup choices, kept at a stable address
  std::unique_ptr<std::string> label;  // checkbox label
  bool hidden = false;
  ParamInfo info;
};

struct Call;

struct ParamCheckout {
  PF_ParamIndex index = 0;
  const Call* owner = nullptr;
  PF_Cmd cmd = 0;
  std::unique_ptr<World> layer;  // the frame of a layer parameter
};

struct LayerCheckoutRecord {
  PF_ParamIndex index = 0;
  A_long time = 0;  // in the clip's time scale
  PF_CheckoutResult result{};
  std::unique_ptr<World> world;  // while the pixels are checked out
};

// One render: its clip, options and the worlds the host made for it.
struct Job {
  const Clip* clip = nullptr;
  RenderOptions options;
  A_long fullWidth = 0;
  A_long fullHeight = 0;
  A_long width = 0;  // downsampled
  A_long height = 0;
  PF_PixelFormat format = PF_PixelFormat_ARGB128;
  int progressCalls = 0;
  std::map<A_long, LayerCheckoutRecord> checkouts;
  PF_LRect outputRect{};
  std::unique_ptr<World> output;
  std::unique_ptr<World> inputLayer;  // params[0] of Render
  std::set<const void*> gpuBuffers;

  A_long clipTime(A_long time, A_u_long scale) const {
    if (scale == 0 || scale == clip->timeScale) return time;
    return static_cast<A_long>(static_cast<int64_t>(time) * clip->timeScale / scale);
  }
  std::shared_ptr<const Image> frameAt(A_long clipTimeValue) const {
    if (clip->frameCount <= 0 || !clip->frame) return nullptr;
    return clip->frame(clip->frameIndexAt(clipTimeValue));
  }
  // A host hands a point in the pixels of the layer as this render downsamples it; the user
  // sets it in full-size pixels.
  void downsamplePoint(PF_ParamDef& def) const {
    if (def.param_type != PF_Param_POINT) return;
    auto scale = [](PF_Fixed value, const PF_RationalScale& factor) {
      if (factor.den == 0) return value;
      return static_cast<PF_Fixed>(std::llround(static_cast<double>(value) * factor.num / factor.den));
    };
    def.u.td.x_value = scale(def.u.td.x_value, options.downsampleX);
    def.u.td.y_value = scale(def.u.td.y_value, options.downsampleY);
  }
  void trackGpu(const World& world) {
    if (world.def.reserved_pixel_format == PF_PixelFormat_GPU_BGRA128)
      gpuBuffers.insert(world.def.reserved0);
  }
};

// The records of one command; effect_ref points here.
struct Call {
  Host::Impl* host = nullptr;
  PF_Cmd cmd = 0;
  Job* job = nullptr;
  PF_InData in{};
  PF_OutData out{};
  std::vector<PF_ParamDef> paramCopies;
  std::vector<PF_ParamDef*> paramPointers;
};

struct Fault {
  int skip = 0;  // calls to let through first
  int count = 0;
  PF_Err code = 0;
};

struct AegpStream {
  PF_ParamIndex index = 0;
};

// ---- time inside the host (ledger.cpp) ---------------------------------------------------------

// Wall time this thread has spent inside the host's callbacks and suite functions, so that a
// command's time in EffectMain can be split into the module's and the host's. A CallbackTimer
// brackets one callback; nested ones count once.
int64_t callbackNanoseconds();
class CallbackTimer {
 public:
  CallbackTimer();
  ~CallbackTimer();
  CallbackTimer(const CallbackTimer&) = delete;
  CallbackTimer& operator=(const CallbackTimer&) = delete;

 private:
  int64_t start_ = 0;
};

// ---- failures inside the host (ledger.cpp) -----------------------------------------------------

// A callback never lets an exception into the module, as no host would: what failed inside the
// host (a frame that could not be read, memory) is noted for the calling thread's render and the
// callback answers as a refusal (failedCall). Never raises.
void noteHostFailure(const char* text) noexcept;
// The calling thread's notes since the last take.
std::vector<std::string> takeHostFailures() noexcept;

// A refusal in the callback's own terms: the host's error code, a null pointer, or zero.
template <typename Result>
Result failedCall(PF_Err code) {
  if constexpr (std::is_void_v<Result>) {
    return;
  } else if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else if constexpr (std::is_same_v<Result, PF_Err>) {
    return code;
  } else {
    return Result{};
  }
}

// `timed<&f>` is f bracketed by a CallbackTimer, with f's own signature: what the host hands
// the module in its callback and suite tables. An exception inside f becomes a refusal: out of
// memory for std::bad_alloc, PF_Err_INTERNAL_STRUCT_DAMAGED for anything else.
template <auto Function>
struct Timed;
template <typename Result, typename... Args, Result (*Function)(Args...)>
struct Timed<Function> {
  static Result call(Args... args) noexcept {
    CallbackTimer timer;
    try {
      return Function(args...);
    } catch (const std::bad_alloc&) {
      noteHostFailure("the host ran out of memory");
      return failedCall<Result>(PF_Err_OUT_OF_MEMORY);
    } catch (const std::exception& e) {
      noteHostFailure(e.what());
    } catch (...) {
      noteHostFailure("an unknown failure inside the host");
    }
    return failedCall<Result>(PF_Err_INTERNAL_STRUCT_DAMAGED);
  }
};
template <auto Function>
constexpr auto timed = &Timed<Function>::call;

// The one live Host (suite functions carry no reference to theirs); set while a Host lives.
extern std::atomic<Host::Impl*> gActive;

struct Host::Impl {
  Mode mode;
  std::string path;
  void* module = nullptr;
  PF_EffectMainFunc effectMain = nullptr;

  mutable std::mutex mutex;
  std::set<const Call*> liveCalls;
  std::vector<ParamSlot> slots;
  std::map<PF_Handle, std::unique_ptr<HandleRecord>> handles;
  std::map<A_long, ParamCheckout> paramCheckouts;
  A_long nextCheckoutMark = 1;
  std::set<const void*> aegpEffects;
  std::map<const void*, std::unique_ptr<AegpStream>> aegpStreams;
  std::map<std::string, int> acquiredSuites;
  int layerPixelsOut = 0;
  std::set<std::string> removedSuites;
  std::array<Fault, static_cast<size_t>(Callback::count)> faults{};
  std::array<int, static_cast<size_t>(Callback::count)> callCounts{};
  std::vector<std::string> messages;
  std::vector<std::string> violations;
  PF_Handle sequence = nullptr;
  PF_Handle projectFlatData = nullptr;
  std::vector<uint8_t> lastFlattened;
  PF_OutData globalOut{};

  PF_UtilCallbacks utils{};
  PF_SuiteBroker broker{};

  // The content digests of the frames the clips handed out, computed once per frame (a host
  // knows a loaded frame's state; it does not read every pixel again at every checkout).
  // Entries of frames that are gone are dropped as new ones come.
  struct FrameDigest {
    std::weak_ptr<const Image> frame;
    uint64_t a = 0;
    uint64_t b = 0;
  };
  std::map<const Image*, FrameDigest> frameDigests;
  FrameDigest frameDigest(const std::shared_ptr<const Image>& frame);

  // ---- faults and the ledger (ledger.cpp) ----
  // Counts the call and tells whether an injected fault answers it, and with which code.
  bool fault(Callback callback, PF_Err* code);
  void violation(std::string text);

  // ---- handles (host.cpp) ----
  PF_Handle newHandle(size_t size);
  // Disposes a handle the host owns now (flat data it took back); false when it is not open.
  bool disposeHandle(PF_Handle handle);
  std::vector<uint8_t> bytesOf(PF_Handle handle) const;

  // ---- command records (commands.cpp) ----
  bool isLive(const Call* call) const;
  void fillInData(Call& call, const Job* job);
  // The parameter array: copies of the current definitions; the layer holds the render's frame.
  void fillParams(Call& call);
  CommandOutcome run(Call& call, PF_LayerDef* output, void* extra);
  CommandOutcome simpleCommand(PF_Cmd cmd, bool withParams = true);
  // Keeps the sequence data as a host does after each command.
  void takeSequenceData(PF_Cmd cmd, PF_Handle old, PF_Handle given);

  // ---- the render loop and its callbacks (render.cpp) ----
  RenderOutcome render(const Clip& clip, const RenderOptions& options);
  static PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                              const PF_RenderRequest* req, A_long what_time, A_long time_step,
                              A_u_long time_scale, PF_CheckoutResult* result);
  static bool isSmartRender(const Call* call);
  static PF_Err checkoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels);
  static PF_Err checkinLayerPixels(PF_ProgPtr ref, A_long checkout_id);
  static PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output);

  // ---- interaction and utility callbacks (callbacks.cpp) ----
  // The live command effect_ref names; null when it names none.
  static Call* liveCall(PF_ProgPtr ref);
  static PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time,
                              A_long time_step, A_u_long time_scale, PF_ParamDef* param);
  static PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param);
  static PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def);
  static PF_Err progressOrAbort(PF_ProgPtr ref, Callback callback);
  static PF_Err abortCallback(PF_ProgPtr ref);
  static PF_Err progressCallback(PF_ProgPtr ref, A_long count, A_long total);
  static PF_Err copyWorld(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst,
                          PF_Rect* src_r, PF_Rect* dst_r);
  static PF_Err getPlatformData(PF_ProgPtr ref, PF_PlatDataID which, void* data);
  static A_char* ansiStrcpy(A_char* dest, const A_char* src);
  static A_long ansiSprintf(A_char* buffer, const A_char* format, ...);

  // ---- suites (suites.cpp) ----
  static PF_Handle suiteNewHandle(A_HandleSize size);
  static void* suiteLockHandle(PF_Handle handle);
  static void suiteUnlockHandle(PF_Handle handle);
  static void suiteDisposeHandle(PF_Handle handle);
  static A_HandleSize suiteHandleSize(PF_Handle handle);
  static PF_Err updateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def);
  // Equal states for equal content: the layer's frames over the span, or a parameter's value.
  static PF_Err getCurrentState(PF_ProgPtr ref, PF_ParamIndex index, const A_Time* start,
                                const A_Time* duration, PF_State* state);
  static PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format);
  static PF_Err getGpuWorldData(PF_ProgPtr ref, PF_EffectWorld* world, void** data);
  // AEGP references are host-made tokens; the layer of an effect is its command's Call.
  static A_Err getEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer);
  static A_Err getNewEffectForEffect(AEGP_PluginID plugin, PF_ProgPtr ref,
                                     AEGP_EffectRefH* effect);
  static A_Err layerTime(AEGP_LayerH layer, Callback callback, A_Time* out, bool inPoint);
  static A_Err getLayerInPoint(AEGP_LayerH layer, AEGP_LTimeMode time_mode, A_Time* in_point);
  static A_Err getLayerDuration(AEGP_LayerH layer, AEGP_LTimeMode time_mode, A_Time* duration);
  static A_Err getNewEffectStreamByIndex(AEGP_PluginID plugin, AEGP_EffectRefH effect,
                                         PF_ParamIndex index, AEGP_StreamRefH* stream);
  static A_Err setDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag,
                                    A_Boolean undoable, A_Boolean set);
  static A_Err disposeStream(AEGP_StreamRefH stream);
  static A_Err disposeEffect(AEGP_EffectRefH effect);

  struct SuiteEntry {
    const char* name;
    A_long version;
    const void* table;
    bool aegp;  // After Effects only: Premiere Pro has no AEGP suites
  };
  static const std::vector<SuiteEntry>& suiteTable();
  static std::string suiteKey(const A_char* name, A_long version);
  static A_Err acquireSuite(const A_char* name, A_long version, const void** suite);
  static A_Err releaseSuite(const A_char* name, A_long version);
};

}  // namespace hostsim
