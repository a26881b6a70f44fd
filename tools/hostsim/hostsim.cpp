// The simulated host. Every callback and suite function of host_api/effect_api.h is a static
// function here. Callbacks find their command through effect_ref, which points at the command's
// Call record (checked against the live calls before use); suite functions, which carry no
// reference, reach the one live Host through gActive.
//
// Locking: Host::Impl::mutex guards everything shared between commands (parameters, handles,
// checkouts of parameters, AEGP references, faults, messages, the ledger). A render's Job is
// touched only by the thread running that render. EffectMain is never called with the lock held.
#include "hostsim/hostsim.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace hostsim {

namespace {

// Fills the tail of each row past the visible pixels, so reading or writing beyond the width shows
// up as a strange value instead of passing as black. It is also the single byte behind a world of
// no size.
constexpr uint8_t kPaddingPattern = 0xAB;
// Handle memory starts with this pattern and not with zeros, so an effect that counts on cleared
// memory reads obviously wrong values.
constexpr uint8_t kFreshHandlePattern = 0xA5;
constexpr const char* kLayerParamName = "Input Layer";

// Gives a channel's position inside a pixel, in channels and not bytes. For the GPU format red is
// 2 - 0 = 2, green 1, blue 0 and alpha 3; for the ARGB formats alpha is 0 and red, green, blue
// follow at 1, 2, 3. Callers multiply the result by bytesPerChannel to get a byte offset.
int channelOffset(PF_PixelFormat format, int channel) {
  // channel: 0 R, 1 G, 2 B, 3 A
  if (format == PF_PixelFormat_GPU_BGRA128) return channel == 3 ? 3 : 2 - channel;
  return channel == 3 ? 0 : channel + 1;
}

// Relies on all known formats having four channels of equal size: 4, 8 or 16 bytes per pixel give
// 1, 2 or 4 here. An unknown format gives 0.
int bytesPerChannel(PF_PixelFormat format) { return Image::bytesPerPixel(format) / 4; }

// The formats whose pixels are reached through a world's data pointer. copyWorld uses this to turn
// away GPU worlds.
bool isHostMemoryFormat(PF_PixelFormat format) {
  return format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64 ||
         format == PF_PixelFormat_ARGB128;
}

// Scales a size and rounds up, so a partly covered last pixel still counts: 1/2 of 5 is (1 * 5 + 2
// - 1) / 2 = 3. A zero denominator, or a scale or size that is not positive, gives 0. The product
// is formed in 64 bits because a large size times the numerator can exceed 32.
A_long clampedExtent(PF_RationalScale scale, A_long size) {
  if (scale.den == 0 || scale.num <= 0 || size <= 0) return 0;
  return static_cast<A_long>(
      (static_cast<int64_t>(scale.num) * size + scale.den - 1) / static_cast<int64_t>(scale.den));
}

// Rectangles that do not meet collapse to zero size at the larger left or top edge instead of
// coming out inverted. For 0..10 and 20..30 the left is 20 and the right would be 10, so the right
// becomes 20. Callers rely on right - left and bottom - top never being negative.
PF_LRect intersect(const PF_LRect& a, const PF_LRect& b) {
  PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// One FNV-1a step per byte: xor first, then multiply by the 64-bit prime. The running hash is
// passed in and returned, so several pieces of data can be chained into one value, and a different
// starting value gives a second hash over the same data.
uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// The number of choices is the number of bars plus one, and empty parts are kept: "A|B|" gives
// "A", "B" and "", and an empty text gives one empty choice. addParam compares this count with the
// one the effect declares, so dropping empty parts would change that check.
std::vector<std::string> splitChoices(const std::string& names) {
  std::vector<std::string> choices;
  std::string current;
  for (char c : names) {
    if (c == '|') {
      choices.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  choices.push_back(current);
  return choices;
}

std::string lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Decodes UTF-8 into wide characters; a byte that does not start a valid sequence is taken as is.
std::wstring widen(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte announces. The next line sets it back to 0
    // for bytes from 0xF8 up, which the 0xE0 test here would otherwise count as three-byte leads,
    // and for stray continuation bytes.
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0xF8 || (c >= 0x80 && c < 0xC0)) extra = 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for one extra byte, 0x0F for two,
    // 0x07 for three. For E2 82 AC the start is 0x02, then (0x02 << 6) | 0x02 = 0x82, then (0x82
    // << 6) | 0x2C = 0x20AC.
    uint32_t code = extra == 0 ? c : (c & (0x3F >> extra));
    // The last byte of the sequence must lie inside the text; a sequence cut off at the end is
    // invalid and its lead byte is emitted alone. Without this test the loop below would index
    // past the end. A single byte passes in any case.
    bool valid = i + extra < text.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Advances by one byte and not by the whole announced length, so a valid character that begins
    // right after a broken lead byte is still decoded.
    if (!valid) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(code);
    i += extra + 1;
  }
  return out;
}

// A world the host made: the description handed out and the memory behind it. GPU worlds keep
// their memory (host memory standing in for device memory) out of data and in reserved0.
struct World {
  PF_EffectWorld def{};
  // def points into this buffer, so it must not be resized or replaced while the description is in
  // use.
  std::vector<uint8_t> storage;
};

// Takes over the image's bytes without copying them and builds the description around them. The
// origin fields stay zero; the smart-render callbacks set them afterwards for worlds that cover
// only part of the frame.
std::unique_ptr<World> makeWorld(Image image) {
  auto world = std::make_unique<World>();
  world->storage = std::move(image.bytes);
  // An empty vector may return a null data(), and an effect or copyWorld would take that as a
  // missing world. One byte gives a world of zero size a real address; worldImage cuts it off
  // again.
  if (world->storage.empty()) world->storage.resize(1, kPaddingPattern);
  world->def.width = image.width;
  world->def.height = image.height;
  world->def.rowbytes = static_cast<A_long>(image.rowbytes);
  world->def.reserved_pixel_format = image.format;
  world->def.pix_aspect_ratio = {1, 1};
  world->def.extent_hint = {0, 0, image.width, image.height};
  if (image.format == PF_PixelFormat_GPU_BGRA128) {
    // data stays null for a GPU world, so an effect that treats it as host memory fails at once.
    // The address is handed out by getGpuWorldData.
    world->def.reserved0 = world->storage.data();
  } else {
    world->def.data = world->storage.data();
  }
  return world;
}

// Returns a copy, so the result outlives the world and the render's Job. The resize drops the
// extra byte makeWorld gives an empty world, because rowbytes times a height of 0 is 0.
Image worldImage(const World& world) {
  Image image;
  image.width = world.def.width;
  image.height = world.def.height;
  image.format = world.def.reserved_pixel_format;
  image.rowbytes = static_cast<size_t>(world.def.rowbytes);
  image.bytes = world.storage;
  image.bytes.resize(image.rowbytes * static_cast<size_t>(std::max(image.height, 0)));
  return image;
}

// The part `rect` of the frame scaled (nearest pixel) to scaledWidth x scaledHeight, in `format`.
Image frameRegion(const Image& frame, PF_PixelFormat format, int scaledWidth, int scaledHeight,
                  const PF_LRect& rect, int padPixels) {
  const int width = std::max(0, rect.right - rect.left);
  const int height = std::max(0, rect.bottom - rect.top);
  // The blank image is also the answer when there is nothing to sample: zero pixels of the
  // requested size, with the row padding already set.
  Image out = Image::blank(width, height, format, padPixels);
  if (frame.empty() || scaledWidth <= 0 || scaledHeight <= 0) return out;
  const int inBpp = Image::bytesPerPixel(frame.format);
  const int outBpp = Image::bytesPerPixel(format);
  for (int y = 0; y < height; ++y) {
    // Maps a row of the scaled frame back to the source, rounding down. With a 100-row frame
    // scaled to 50, row 10 reads source row 10 * 100 / 50 = 20. The clamp on the next line repeats
    // the edge rows for a rect that reaches outside the frame.
    const int64_t sy64 = (static_cast<int64_t>(rect.top + y) * frame.height) / scaledHeight;
    const int sy = static_cast<int>(std::clamp<int64_t>(sy64, 0, frame.height - 1));
    for (int x = 0; x < width; ++x) {
      const int64_t sx64 = (static_cast<int64_t>(rect.left + x) * frame.width) / scaledWidth;
      const int sx = static_cast<int>(std::clamp<int64_t>(sx64, 0, frame.width - 1));
      // Equal formats are copied byte for byte, so float values above 1 or NaN and exact integer
      // values survive. Other pairs go through 0..1 floats channel by channel, where setRgba
      // rounds and clamps for the integer formats.
      if (format == frame.format) {
        std::memcpy(out.bytes.data() + y * out.rowbytes + x * outBpp,
                    frame.bytes.data() + sy * frame.rowbytes + sx * inBpp, outBpp);
      } else {
        for (int c = 0; c < 4; ++c) out.setRgba(x, y, c, frame.rgba(sx, sy, c));
      }
    }
  }
  return out;
}

// The memory behind one PF_Handle. The handle is the address of block, so dereferencing it gives
// the memory. Records are held by unique_ptr in the handles map, which keeps that address fixed
// while the map changes.
struct HandleRecord {
  void* block = nullptr;  // first member: a PF_Handle points here
  // The size asked for. It can be 0 although one byte is allocated then.
  size_t size = 0;
  int locks = 0;
};

// One parameter as the host keeps it. Slots live in a vector that moves them as it grows, so the
// strings def points to sit behind unique_ptr; a plain std::string member could change its
// character address when moved.
struct ParamSlot {
  PF_ParamDef def{};
  std::unique_ptr<std::string> names;  // popup choices, kept at a stable address
  std::unique_ptr<std::string> label;  // checkbox label
  // Follows the invisible flag of addParam and updateParamUI and the hidden flag of the dynamic
  // stream suite; whichever wrote last wins.
  bool hidden = false;
  // Describes the parameter as it was added. Later value changes go to def, so info.definition
  // keeps the declared value.
  ParamInfo info;
};

struct Call;

// A parameter the effect has checked out, stored under the mark written into reserved_checkout of
// the definition it received. It owns the layer's pixels, which stay valid until check-in or until
// the command ends.
struct ParamCheckout {
  PF_ParamIndex index = 0;
  // Compared as an address by run to find what a finished command left behind. run removes those
  // entries, because the next command's Call may well lie at the same address.
  const Call* owner = nullptr;
  PF_Cmd cmd = 0;
  std::unique_ptr<World> layer;  // the frame of a layer parameter
};

struct LayerCheckoutRecord {
  PF_ParamIndex index = 0;
  A_long time = 0;  // in the clip's time scale
  // The answer given in pre-render. Its result_rect later fixes the size and origin of the pixels,
  // so both stages agree on the area.
  PF_CheckoutResult result{};
  std::unique_ptr<World> world;  // while the pixels are checked out
};

// One render: its clip, options and the worlds the host made for it.
struct Job {
  // Borrowed from the caller of render; it has to stay alive for the whole render.
  const Clip* clip = nullptr;
  RenderOptions options;
  A_long fullWidth = 0;
  A_long fullHeight = 0;
  A_long width = 0;  // downsampled
  A_long height = 0;
  PF_PixelFormat format = PF_PixelFormat_ARGB128;
  // Counts abort and progress calls together, over pre-render and render, since both commands
  // share the Job.
  int progressCalls = 0;
  std::map<A_long, LayerCheckoutRecord> checkouts;
  // Taken from the effect's pre-render result; checkoutOutput sizes the output world by it.
  PF_LRect outputRect{};
  std::unique_ptr<World> output;
  std::unique_ptr<World> inputLayer;  // params[0] of Render
  // Addresses of the GPU worlds made for this render. getGpuWorldData answers only for worlds
  // whose address is in here.
  std::set<const void*> gpuBuffers;

  // Converts a time from the effect's scale to the clip's: 12 at scale 24 is 12 * 48 / 24 = 24 in
  // a clip of scale 48. A scale of 0 is taken to mean that the time is already in the clip's
  // scale, which also avoids dividing by zero.
  A_long clipTime(A_long time, A_u_long scale) const {
    if (scale == 0 || scale == clip->timeScale) return time;
    return static_cast<A_long>(static_cast<int64_t>(time) * clip->timeScale / scale);
  }
  // Returns null for a clip without frames or without a frame function. Otherwise the index is
  // clamped, so times before or after the clip give its first or last frame.
  std::shared_ptr<const Image> frameAt(A_long clipTimeValue) const {
    if (clip->frameCount <= 0 || !clip->frame) return nullptr;
    return clip->frame(clip->frameIndexAt(clipTimeValue));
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
  // Null for commands that are not renders. Callbacks that need frames test this first.
  Job* job = nullptr;
  PF_InData in{};
  PF_OutData out{};
  std::vector<PF_ParamDef> paramCopies;
  // Points into paramCopies, so it may be filled only after the last copy has been added.
  std::vector<PF_ParamDef*> paramPointers;
};

// A planned failure of one callback: let skip calls pass, then fail count calls with code, then
// behave normally again. A count of 0 means no failure is planned.
struct Fault {
  int skip = 0;  // calls to let through first
  int count = 0;
  PF_Err code = 0;
};

// A stream reference is the address of such a record, which also tells setDynamicStreamFlag the
// parameter it belongs to.
struct AegpStream {
  PF_ParamIndex index = 0;
};

std::atomic<Host::Impl*> gActive{nullptr};

}  // namespace

struct Host::Impl {
  Mode mode;
  std::string path;
  void* module = nullptr;
  PF_EffectMainFunc effectMain = nullptr;

  mutable std::mutex mutex;
  // The commands now inside EffectMain. run adds and removes them, which lets a callback recognize
  // a reference kept from an earlier command without reading through it.
  std::set<const Call*> liveCalls;
  // Slot 0 is the input layer that paramsSetup puts in; the effect's own parameters follow in the
  // order they were added.
  std::vector<ParamSlot> slots;
  std::map<PF_Handle, std::unique_ptr<HandleRecord>> handles;
  std::map<A_long, ParamCheckout> paramCheckouts;
  // Starts at 1 so that a zeroed definition, whose mark is 0, matches no checkout and its check-in
  // is reported.
  A_long nextCheckoutMark = 1;
  std::set<const void*> aegpEffects;
  std::map<const void*, std::unique_ptr<AegpStream>> aegpStreams;
  // Acquisitions minus releases for each name and version. Entries stay in the map at 0 after the
  // last release.
  std::map<std::string, int> acquiredSuites;
  // Counts layer pixels now checked out across renders. The worlds themselves belong to a Job that
  // other threads must not read, so the ledger uses this counter, which changes under the mutex.
  int layerPixelsOut = 0;
  // Matched by name alone, so removing a suite hides all its versions.
  std::set<std::string> removedSuites;
  std::array<Fault, static_cast<size_t>(Callback::count)> faults{};
  std::array<int, static_cast<size_t>(Callback::count)> callCounts{};
  std::vector<std::string> messages;
  std::vector<std::string> violations;
  PF_Handle sequence = nullptr;
  // Flat data waiting for the next SEQUENCE_RESETUP. It belongs to the host until the effect takes
  // it over, and the ledger leaves it out for that reason.
  PF_Handle projectFlatData = nullptr;
  std::vector<uint8_t> lastFlattened;
  PF_OutData globalOut{};

  PF_UtilCallbacks utils{};
  PF_SuiteBroker broker{};

  // Counts the call and tells whether an injected fault answers it, and with which code.
  bool fault(Callback callback, PF_Err* code) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto i = static_cast<size_t>(callback);
    ++callCounts[i];
    Fault& f = faults[i];
    if (f.count <= 0) return false;
    if (f.skip > 0) {
      --f.skip;
      return false;
    }
    --f.count;
    *code = f.code;
    return true;
  }

  // Locks the mutex. Code that already holds it must push to violations directly, as checkinParam
  // does; calling this there would deadlock.
  void violation(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    violations.push_back(std::move(text));
  }

  // Compares the address only and does not look inside the Call, so a stale or foreign pointer can
  // be tested.
  bool isLive(const Call* call) const {
    std::lock_guard<std::mutex> lock(mutex);
    return liveCalls.count(call) != 0;
  }

  // Returns null when memory runs out. A size of 0 still allocates one byte, so the block has an
  // address of its own, while the record keeps size 0 for suiteHandleSize and bytesOf. The handle
  // is registered before it is returned, so it is known from its first use.
  PF_Handle newHandle(size_t size) {
    auto record = std::make_unique<HandleRecord>();
    record->size = size;
    record->block = std::malloc(size == 0 ? 1 : size);
    if (!record->block) return nullptr;
    std::memset(record->block, kFreshHandlePattern, size == 0 ? 1 : size);
    PF_Handle handle = &record->block;
    std::lock_guard<std::mutex> lock(mutex);
    handles.emplace(handle, std::move(record));
    return handle;
  }

  // Disposes a handle the host owns now (flat data it took back); false when it is not open.
  bool disposeHandle(PF_Handle handle) {
    std::unique_ptr<HandleRecord> record;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = handles.find(handle);
      if (it == handles.end()) return false;
      // The record is moved out under the lock and its block freed after it. Once erased, no other
      // thread can find the handle, and a second dispose reports it as not open.
      record = std::move(it->second);
      handles.erase(it);
    }
    std::free(record->block);
    return true;
  }

  // Copies the block under the lock so that a dispose on another thread cannot free it halfway. An
  // unknown or null handle gives an empty result, the same as a handle of size 0.
  std::vector<uint8_t> bytesOf(PF_Handle handle) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handles.find(handle);
    if (it == handles.end()) return {};
    const auto* block = static_cast<const uint8_t*>(it->second->block);
    return std::vector<uint8_t>(block, block + it->second->size);
  }

  // First sets defaults that suit a command without a frame, then overwrites the time and size
  // fields when there is a Job. A new field that depends on the frame belongs in the last block.
  void fillInData(Call& call, const Job* job) {
    PF_InData& in = call.in;
    in.inter.checkout_param = &checkoutParam;
    in.inter.checkin_param = &checkinParam;
    in.inter.add_param = &addParam;
    in.inter.abort = &abortCallback;
    in.inter.progress = &progressCallback;
    in.utils = &utils;
    // The address of the caller's Call becomes the effect's reference, so the Call must not be
    // copied or moved between this and the end of run.
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(&call);
    in.version = 0x000D0000;
    in.appl_id = mode == Mode::premierePro ? PF_APPL_ID_PREMIERE_PRO : PF_APPL_ID_AFTER_EFFECTS;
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
      // The clip's length in its own time scale: 24 frames with a step of 2 give 48.
      in.total_time = job->clip->frameCount * job->clip->timeStep;
      // Width and height are those of the full frame, while extent_hint below has the downsampled
      // size. At half scale a 100 x 80 frame gives width 100 and an extent of 50 x 40.
      in.width = job->fullWidth;
      in.height = job->fullHeight;
      in.extent_hint = {0, 0, job->width, job->height};
      in.downsample_x = job->options.downsampleX;
      in.downsample_y = job->options.downsampleY;
    }
  }

  // The parameter array: copies of the current definitions; the layer holds the render's frame.
  void fillParams(Call& call) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The effect works on copies, and nothing is copied back, so values it writes into its
      // parameter array do not reach the slots.
      for (const ParamSlot& slot : slots) call.paramCopies.push_back(slot.def);
    }
    // render must create inputLayer before it calls fillParams; otherwise parameter 0 would keep
    // the empty layer of the slot.
    if (call.job && call.job->inputLayer && !call.paramCopies.empty())
      call.paramCopies[0].u.ld = call.job->inputLayer->def;
    // Done in a second pass because push_back may move the copies, which would leave pointers
    // taken earlier dangling.
    for (PF_ParamDef& def : call.paramCopies) call.paramPointers.push_back(&def);
  }

  // Runs one command: registers the Call, enters the effect without the lock, then collects the
  // result and cleans up what the command left checked out. Callbacks accept the Call's reference
  // only between the insert and the erase.
  CommandOutcome run(Call& call, PF_LayerDef* output, void* extra) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      liveCalls.insert(&call);
    }
    PF_Err code = PF_Err_NONE;
    try {
      // Commands prepared without fillParams pass null instead of a pointer to an empty array.
      code = effectMain(call.cmd, &call.in, &call.out,
                        call.paramPointers.empty() ? nullptr : call.paramPointers.data(), output,
                        extra);
    } catch (...) {
      // An exception must not pass through the host, or the Call would stay registered after its
      // stack frame is gone. It becomes a violation and an error code, and the cleanup below still
      // runs.
      violation("an exception left EffectMain in command " + std::to_string(call.cmd));
      code = PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    CommandOutcome outcome;
    outcome.code = code;
    outcome.out = call.out;
    // The message is a fixed array the effect fills, possibly without a terminator, so the search
    // for its end stops at the array's size.
    outcome.returnMsg.assign(call.out.return_msg,
                             strnlen(call.out.return_msg, sizeof call.out.return_msg));
    // Declared outside the locked block so that the layer memory of forgotten checkouts is freed
    // after the mutex is released.
    std::vector<std::unique_ptr<World>> leftovers;
    {
      std::lock_guard<std::mutex> lock(mutex);
      liveCalls.erase(&call);
      if (call.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) {
        outcome.message = outcome.returnMsg;
        messages.push_back(outcome.message);
      }
      for (auto it = paramCheckouts.begin(); it != paramCheckouts.end();) {
        // Other commands may run at the same time, so only checkouts of this Call are reported and
        // removed.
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

  // The path for commands that need neither a frame nor extra data. It notes the sequence handle
  // passed in, runs the command and then settles who owns the handles. Renders and
  // userChangedParam call run directly, so sequence data they return is ignored.
  CommandOutcome simpleCommand(PF_Cmd cmd, bool withParams = true) {
    Call call;
    call.host = this;
    call.cmd = cmd;
    fillInData(call, nullptr);
    if (withParams) fillParams(call);
    PF_Handle oldSequence = call.in.sequence_data;
    if (cmd == PF_Cmd_SEQUENCE_RESETUP) {
      std::lock_guard<std::mutex> lock(mutex);
      // Flat data waiting from a project takes the place of the current sequence data. oldSequence
      // is changed with it, because takeSequenceData has to know exactly which handle the effect
      // was given.
      if (projectFlatData) call.in.sequence_data = oldSequence = projectFlatData;
    }
    CommandOutcome outcome = run(call, nullptr, nullptr);
    takeSequenceData(cmd, oldSequence, call.out.sequence_data);
    if (cmd == PF_Cmd_GLOBAL_SETUP) {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored whatever the command's return code is.
      globalOut = call.out;
    }
    return outcome;
  }

  // Keeps the sequence data as a host does after each command.
  void takeSequenceData(PF_Cmd cmd, PF_Handle old, PF_Handle given) {
    switch (cmd) {
      case PF_Cmd_SEQUENCE_SETUP:
      case PF_Cmd_SEQUENCE_FLATTEN: {
        std::lock_guard<std::mutex> lock(mutex);
        // A null handle leaves the current one in place. The host does not dispose a handle that
        // gets replaced; if the effect did not do so either, it remains in the ledger as open.
        if (given) sequence = given;
        break;
      }
      case PF_Cmd_SEQUENCE_RESETUP: {
        if (!given) break;
        // The flat data handed in belongs to the host again once the effect has its own copy.
        if (old && old != given) disposeHandle(old);
        std::lock_guard<std::mutex> lock(mutex);
        // From here the handle counts as the effect's sequence data, and the ledger includes it if
        // it is still open. A later resetup without new flat data is given the current sequence
        // handle.
        if (projectFlatData == old) projectFlatData = nullptr;
        sequence = given;
        break;
      }
      case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA: {
        if (!given || given == old) break;
        // The bytes are copied before the dispose, since the returned handle belongs to the host
        // and is not kept. The live sequence data stays as it was; a result equal to the live
        // handle is skipped, because disposing it would destroy data still in use.
        std::vector<uint8_t> bytes = bytesOf(given);
        disposeHandle(given);
        std::lock_guard<std::mutex> lock(mutex);
        lastFlattened = std::move(bytes);
        break;
      }
      case PF_Cmd_SEQUENCE_SETDOWN: {
        std::lock_guard<std::mutex> lock(mutex);
        // The host only forgets the handle. The effect must have disposed it during the command,
        // otherwise it shows up as open in the ledger.
        sequence = nullptr;
        break;
      }
      default:
        break;
    }
  }

  RenderOutcome render(const Clip& clip, const RenderOptions& options);

  // ---- callbacks ------------------------------------------------------------------------------

  static Call* liveCall(PF_ProgPtr ref) {
    Impl* host = gActive.load();
    auto* call = reinterpret_cast<Call*>(ref);
    if (!host || !call || !host->isLive(call)) return nullptr;
    return call;
  }

  // Hands out a copy of the parameter with a fresh mark. A layer parameter gets the frame at the
  // requested time, converted to the render's format and size; outside a render, or without a
  // frame, its layer stays zeroed. The frame is built without the lock, which is taken again just
  // to register the checkout.
  static PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time,
                              A_long /*time_step*/, A_u_long time_scale, PF_ParamDef* param) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    Impl* host = call->host;
    PF_Err code;
    if (host->fault(Callback::checkoutParam, &code)) return code;
    if (!param) return PF_Err_BAD_CALLBACK_PARAM;
    PF_ParamDef def;
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()))
        return PF_Err_BAD_CALLBACK_PARAM;
      def = host->slots[index].def;
    }
    std::unique_ptr<World> layer;
    if (def.param_type == PF_Param_LAYER) {
      // The slot's layer field describes no pixels of this render, so it is cleared before a frame
      // is filled in.
      std::memset(&def.u.ld, 0, sizeof def.u.ld);
      Job* job = call->job;
      if (job) {
        auto frame = job->frameAt(job->clipTime(what_time, time_scale));
        if (frame) {
          const PF_PixelFormat format = job->format;
          layer = makeWorld(frameRegion(*frame, format, job->width, job->height,
                                        {0, 0, job->width, job->height},
                                        job->options.rowPadPixels));
          job->trackGpu(*layer);
          def.u.ld = layer->def;
        }
      }
    }
    std::lock_guard<std::mutex> lock(host->mutex);
    // The mark travels inside the definition, so check-in works from a copy of the struct and two
    // checkouts of the same parameter stay apart.
    def.reserved_checkout = host->nextCheckoutMark++;
    ParamCheckout& checkout = host->paramCheckouts[def.reserved_checkout];
    checkout.index = index;
    checkout.owner = call;
    checkout.cmd = call->cmd;
    checkout.layer = std::move(layer);
    *param = def;
    return PF_Err_NONE;
  }

  // Looks only at the mark and ignores the rest of the definition. The entry is erased, so
  // checking in the same definition twice is recorded as a violation.
  static PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    Impl* host = call->host;
    PF_Err code;
    if (host->fault(Callback::checkinParam, &code)) return code;
    if (!param) return PF_Err_BAD_CALLBACK_PARAM;
    // Declared before the lock guard and therefore destroyed after it, which frees the frame's
    // memory outside the lock.
    std::unique_ptr<World> layer;
    std::lock_guard<std::mutex> lock(host->mutex);
    auto it = host->paramCheckouts.find(param->reserved_checkout);
    if (it == host->paramCheckouts.end()) {
      host->violations.push_back("check-in of a parameter that is not checked out (mark " +
                                 std::to_string(param->reserved_checkout) + ")");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    layer = std::move(it->second.layer);
    host->paramCheckouts.erase(it);
    return PF_Err_NONE;
  }

  // Builds the whole slot first and appends it at the end, so a rejected parameter leaves the list
  // unchanged. The name and the texts are copied, since the effect may reuse or free its own
  // strings after the call.
  static PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    Impl* host = call->host;
    if (call->cmd != PF_Cmd_PARAMS_SETUP) {
      host->violation("add_param outside Params Setup");
      return PF_Err_INVALID_CALLBACK;
    }
    PF_Err code;
    if (host->fault(Callback::addParam, &code)) return code;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    std::lock_guard<std::mutex> lock(host->mutex);
    const auto next = static_cast<PF_ParamIndex>(host->slots.size());
    // An index of -1 means append. Any other value must be the next free position, which is 1 for
    // the effect's first parameter because the input layer holds 0.
    if (index != -1 && index != next) return PF_Err_INVALID_INDEX;
    ParamSlot slot;
    slot.def = *def;
    // Ends the name inside its array even if the effect filled it to the last byte; info.name
    // reads it as a C string below.
    slot.def.name[sizeof slot.def.name - 1] = '\0';
    slot.def.reserved_checkout = 0;
    ParamInfo& info = slot.info;
    info.index = next;
    info.id = def->uu.id;
    info.type = def->param_type;
    info.name = slot.def.name;
    info.flags = def->flags;
    switch (def->param_type) {
      case PF_Param_POPUP: {
        if (!def->u.pd.namesptr) return PF_Err_BAD_CALLBACK_PARAM;
        slot.names = std::make_unique<std::string>(def->u.pd.namesptr);
        slot.def.u.pd.namesptr = slot.names->c_str();
        info.choices = splitChoices(*slot.names);
        // A wrong count is recorded, but the parameter is still added. setParamValue then checks
        // values against the declared count, while names are looked up in the list.
        if (static_cast<size_t>(def->u.pd.num_choices) != info.choices.size())
          host->violations.push_back("popup \"" + info.name + "\" declares " +
                                     std::to_string(def->u.pd.num_choices) + " choices and names " +
                                     std::to_string(info.choices.size()));
        break;
      }
      case PF_Param_CHECKBOX:
        slot.label = std::make_unique<std::string>(def->u.bd.nameptr ? def->u.bd.nameptr : "");
        slot.def.u.bd.nameptr = slot.label->c_str();
        info.label = *slot.label;
        break;
      case PF_Param_LAYER:
      case PF_Param_SLIDER:
      case PF_Param_FLOAT_SLIDER:
      case PF_Param_POINT:
      case PF_Param_GROUP_START:
      case PF_Param_GROUP_END:
      case PF_Param_NO_DATA:
        break;
      default:
        return PF_Err_UNRECOGNIZED_PARAM_TYPE;
    }
    slot.hidden = (def->ui_flags & PF_PUI_INVISIBLE) != 0;
    // Taken after the text pointers were redirected, so it refers to the slot's strings and not
    // the effect's. Those strings stay where they are when the slot is moved, and go away when
    // paramsSetup clears the slots.
    info.definition = slot.def;
    host->slots.push_back(std::move(slot));
    return PF_Err_NONE;
  }

  // Shared by abort and progress. With cancelAtProgressCall 3, calls one and two continue and the
  // third and later ones return the cancel code; 0 or less never cancels. A call answered by an
  // injected fault is not counted here.
  static PF_Err progressOrAbort(PF_ProgPtr ref, Callback callback) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(callback, &code)) return code;
    if (call->job) {
      const int n = ++call->job->progressCalls;
      const int cancelAt = call->job->options.cancelAtProgressCall;
      if (cancelAt > 0 && n >= cancelAt) return PF_Interrupt_CANCEL;
    }
    return PF_Err_NONE;
  }
  static PF_Err abortCallback(PF_ProgPtr ref) { return progressOrAbort(ref, Callback::abort); }
  static PF_Err progressCallback(PF_ProgPtr ref, A_long, A_long) {
    return progressOrAbort(ref, Callback::progress);
  }

  // Copies without scaling. Each rect, or the full world when it is null, is clipped to its world,
  // and the smaller width and height of the two are copied from their top-left corners. A 100-wide
  // source into a 40-wide target rect moves 40 columns. Both worlds must have the same format.
  static PF_Err copyWorld(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst,
                          PF_Rect* src_r, PF_Rect* dst_r) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(Callback::copy, &code)) return code;
    if (!src || !dst || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_PixelFormat format = src->reserved_pixel_format;
    if (format != dst->reserved_pixel_format || !isHostMemoryFormat(format))
      return PF_Err_BAD_CALLBACK_PARAM;
    const int bpp = Image::bytesPerPixel(format);
    const PF_LRect sr = intersect(src_r ? *src_r : PF_LRect{0, 0, src->width, src->height},
                                  {0, 0, src->width, src->height});
    const PF_LRect dr = intersect(dst_r ? *dst_r : PF_LRect{0, 0, dst->width, dst->height},
                                  {0, 0, dst->width, dst->height});
    const int width = std::min(sr.right - sr.left, dr.right - dr.left);
    const int height = std::min(sr.bottom - sr.top, dr.bottom - dr.top);
    for (int y = 0; y < height; ++y) {
      // memmove permits a source row that overlaps its destination row, as when an effect copies
      // within one world. Rows are addressed through each world's own rowbytes, since their
      // padding may differ.
      std::memmove(static_cast<uint8_t*>(dst->data) + (dr.top + y) * static_cast<ptrdiff_t>(dst->rowbytes) +
                       dr.left * bpp,
                   static_cast<const uint8_t*>(src->data) +
                       (sr.top + y) * static_cast<ptrdiff_t>(src->rowbytes) + sr.left * bpp,
                   static_cast<size_t>(width) * bpp);
    }
    return PF_Err_NONE;
  }

  // Reports the path the Host was given, even when a private copy was loaded. data must have room
  // for PF_PLATFORM_PATH_LEN characters of the kind asked for; a longer path is cut and still
  // terminated.
  static PF_Err getPlatformData(PF_ProgPtr ref, PF_PlatDataID which, void* data) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(Callback::getPlatformData, &code)) return code;
    if (!data) return PF_Err_BAD_CALLBACK_PARAM;
    const std::string& path = call->host->path;
    if (which == PF_PlatData_EXE_FILE_PATH_DEPRECATED) {
      const size_t n = std::min(path.size(), static_cast<size_t>(PF_PLATFORM_PATH_LEN - 1));
      std::memcpy(data, path.data(), n);
      static_cast<char*>(data)[n] = '\0';
      return PF_Err_NONE;
    }
    if (which == PF_PlatData_EXE_FILE_PATH_W) {
      const std::wstring wide = widen(path);
      const size_t n = std::min(wide.size(), static_cast<size_t>(PF_PLATFORM_PATH_LEN - 1));
      std::wmemcpy(static_cast<wchar_t*>(data), wide.data(), n);
      static_cast<wchar_t*>(data)[n] = L'\0';
      return PF_Err_NONE;
    }
    return PF_Err_BAD_CALLBACK_PARAM;
  }

  static A_char* ansiStrcpy(A_char* dest, const A_char* src) {
    Impl* host = gActive.load();
    PF_Err code;
    if (host && host->fault(Callback::ansiStrcpy, &code)) return nullptr;
    if (!dest || !src) return nullptr;
    return std::strcpy(dest, src);
  }

  // Writes at most PF_MAX_EFFECT_MSG_LEN characters and a terminator, so the buffer must be that
  // large. vsnprintf returns the length the full text would have had, hence the min on return: a
  // cut text reports the limit, not its full length.
  static A_long ansiSprintf(A_char* buffer, const A_char* format, ...) {
    Impl* host = gActive.load();
    PF_Err code;
    if (host && host->fault(Callback::ansiSprintf, &code)) return -1;
    if (!buffer || !format) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
    va_end(args);
    return std::min(n, PF_MAX_EFFECT_MSG_LEN);
  }

  // ---- suites ---------------------------------------------------------------------------------

  static PF_Handle suiteNewHandle(A_HandleSize size) {
    Impl* host = gActive.load();
    PF_Err code;
    if (!host || host->fault(Callback::newHandle, &code)) return nullptr;
    return host->newHandle(size);
  }
  static void* suiteLockHandle(PF_Handle handle) {
    Impl* host = gActive.load();
    PF_Err code;
    if (!host || host->fault(Callback::lockHandle, &code)) return nullptr;
    std::lock_guard<std::mutex> lock(host->mutex);
    auto it = host->handles.find(handle);
    if (it == host->handles.end()) {
      host->violations.push_back("lock of an unknown handle");
      return nullptr;
    }
    // Locks nest: each successful lock needs its own unlock. A lock refused by an injected fault
    // does not raise the count, so unlocking after it is reported when no other lock is held.
    ++it->second->locks;
    return it->second->block;
  }
  static void suiteUnlockHandle(PF_Handle handle) {
    Impl* host = gActive.load();
    if (!host) return;
    std::lock_guard<std::mutex> lock(host->mutex);
    auto it = host->handles.find(handle);
    if (it == host->handles.end()) {
      host->violations.push_back("unlock of an unknown handle");
      return;
    }
    // Keeps the count from going below zero, which would let a later lock appear balanced.
    if (it->second->locks == 0) {
      host->violations.push_back("unlock of a handle that is not locked");
      return;
    }
    --it->second->locks;
  }
  static void suiteDisposeHandle(PF_Handle handle) {
    Impl* host = gActive.load();
    if (!host) return;
    // disposeHandle has released the mutex by the time it returns, so violation can take it.
    if (!host->disposeHandle(handle)) host->violation("dispose of an unknown handle");
  }
  static A_HandleSize suiteHandleSize(PF_Handle handle) {
    Impl* host = gActive.load();
    if (!host) return 0;
    std::lock_guard<std::mutex> lock(host->mutex);
    auto it = host->handles.find(handle);
    return it == host->handles.end() ? 0 : it->second->size;
  }

  // Takes over only the UI flags; the value, name and other fields of def are ignored.
  static PF_Err updateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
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

  // Equal states for equal content: the layer's frames over the span, or a parameter's value.
  static PF_Err getCurrentState(PF_ProgPtr ref, PF_ParamIndex index, const A_Time* start,
                                const A_Time* duration, PF_State* state) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    Impl* host = call->host;
    PF_Err code;
    if (host->fault(Callback::getCurrentState, &code)) return code;
    if (!start || !state) return PF_Err_BAD_CALLBACK_PARAM;
    // Two hashes with different starting values run over the content and fill the four words of
    // the state, which makes equal states for different content less likely than with a single
    // 64-bit hash.
    uint64_t a = 14695981039346656037ull;
    uint64_t b = 0x9E3779B97F4A7C15ull;
    // The index is part of the hash, so two parameters with the same content still have different
    // states.
    a = fnv1a(a, &index, sizeof index);
    b = fnv1a(b, &index, sizeof index);
    PF_ParamDef def;
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()))
        return PF_Err_BAD_CALLBACK_PARAM;
      def = host->slots[index].def;
    }
    if (def.param_type == PF_Param_LAYER) {
      Job* job = call->job;
      if (!job) return PF_Err_BAD_CALLBACK_PARAM;
      const A_long from = job->clipTime(start->value, start->scale);
      A_long to = from;
      // The end of the span is exclusive: start 10 with duration 5 covers 10..14 when the scales
      // agree. The max further down covers a span that shrinks to nothing in the clip's scale; the
      // frame at the start is then still hashed.
      if (duration && duration->value > 0)
        to = job->clipTime(start->value + duration->value, start->scale) - 1;
      const int first = job->clip->frameIndexAt(from);
      const int last = std::max(first, job->clip->frameIndexAt(std::max(from, to)));
      for (int i = first; i <= last; ++i) {
        auto frame = job->clip->frame ? job->clip->frame(i) : nullptr;
        if (!frame) continue;
        // Only the visible part of each row is hashed. Frames that differ just in their row
        // padding have equal states.
        const size_t rowBytes = static_cast<size_t>(frame->width) * Image::bytesPerPixel(frame->format);
        for (int y = 0; y < frame->height; ++y) {
          a = fnv1a(a, frame->bytes.data() + y * frame->rowbytes, rowBytes);
          b = fnv1a(b, frame->bytes.data() + y * frame->rowbytes, rowBytes);
        }
        a = fnv1a(a, &frame->width, sizeof frame->width);
        b = fnv1a(b, &frame->height, sizeof frame->height);
      }
    } else {
      a = fnv1a(a, &def.u, sizeof def.u);
      b = fnv1a(b, &def.u, sizeof def.u);
    }
    state->reserved[0] = static_cast<A_long>(a & 0xFFFFFFFFu);
    state->reserved[1] = static_cast<A_long>(a >> 32);
    state->reserved[2] = static_cast<A_long>(b & 0xFFFFFFFFu);
    state->reserved[3] = static_cast<A_long>(b >> 32);
    return PF_Err_NONE;
  }

  static PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
    Impl* host = gActive.load();
    PF_Err code;
    if (host && host->fault(Callback::getPixelFormat, &code)) return code;
    if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
    if (Image::bytesPerPixel(world->reserved_pixel_format) == 0) return PF_Err_BAD_CALLBACK_PARAM;
    *format = world->reserved_pixel_format;
    return PF_Err_NONE;
  }

  // Answers only inside a render and for a buffer that render created. After checkinLayerPixels
  // the address is gone from gpuBuffers, so a world used too long is refused.
  static PF_Err getGpuWorldData(PF_ProgPtr ref, PF_EffectWorld* world, void** data) {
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

  // The pre-render half of a layer checkout: it fixes the area and the time and creates no pixels.
  // The record is kept under the effect's own id, which checkoutLayerPixels looks up during the
  // render.
  static PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                              const PF_RenderRequest* req, A_long what_time, A_long /*time_step*/,
                              A_u_long time_scale, PF_CheckoutResult* result) {
    Call* call = liveCall(ref);
    if (!call || !call->job || call->cmd != PF_Cmd_SMART_PRE_RENDER)
      return PF_Err_BAD_CALLBACK_PARAM;
    Impl* host = call->host;
    PF_Err code;
    if (host->fault(Callback::checkoutLayer, &code)) return code;
    if (!req || !result) return PF_Err_BAD_CALLBACK_PARAM;
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()) ||
          host->slots[index].def.param_type != PF_Param_LAYER)
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    Job& job = *call->job;
    // An id names one record for the whole render. Accepting it twice would leave it unclear which
    // time and area the render stage means.
    if (job.checkouts.count(checkout_id)) {
      host->violation("checkout id " + std::to_string(checkout_id) + " used twice");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    LayerCheckoutRecord record;
    record.index = index;
    record.time = job.clipTime(what_time, time_scale);
    const PF_LRect full{0, 0, job.width, job.height};
    // A request for -10..200 on a 100-wide frame is cut to 0..100. The option below may replace
    // the area, for instance with an empty one, and its answer is clipped to the frame as well.
    record.result.result_rect = intersect(req->rect, full);
    if (job.options.layerResultRect)
      record.result.result_rect =
          intersect(job.options.layerResultRect(record.time, record.result.result_rect), full);
    record.result.max_result_rect = full;
    record.result.par = {1, 1};
    // Reference sizes are those of the full frame, while the rects are in downsampled pixels.
    record.result.ref_width = job.fullWidth;
    record.result.ref_height = job.fullHeight;
    *result = record.result;
    job.checkouts.emplace(checkout_id, std::move(record));
    return PF_Err_NONE;
  }

  static bool isSmartRender(const Call* call) {
    return call && call->job &&
           (call->cmd == PF_Cmd_SMART_RENDER || call->cmd == PF_Cmd_SMART_RENDER_GPU);
  }

  static PF_Err checkoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels) {
    Call* call = liveCall(ref);
    if (!isSmartRender(call)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(Callback::checkoutLayerPixels, &code)) return code;
    if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
    Job& job = *call->job;
    auto it = job.checkouts.find(checkout_id);
    if (it == job.checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;
    LayerCheckoutRecord& record = it->second;
    // A repeated checkout of the same id returns the same world and is counted once, so a single
    // check-in releases it.
    if (!record.world) {
      auto frame = job.frameAt(record.time);
      Image image = frame ? frameRegion(*frame, job.format, job.width, job.height,
                                        record.result.result_rect, job.options.rowPadPixels)
                          : Image::blank(0, 0, job.format);
      record.world = makeWorld(std::move(image));
      {
        std::lock_guard<std::mutex> lock(call->host->mutex);
        ++call->host->layerPixelsOut;
      }
      // Tells the effect where the top-left pixel of this world lies in the downsampled frame,
      // because the world covers only the checked-out rect.
      record.world->def.origin_x = record.result.result_rect.left;
      record.world->def.origin_y = record.result.result_rect.top;
      job.trackGpu(*record.world);
    }
    *pixels = &record.world->def;
    return PF_Err_NONE;
  }

  static PF_Err checkinLayerPixels(PF_ProgPtr ref, A_long checkout_id) {
    Call* call = liveCall(ref);
    if (!isSmartRender(call)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(Callback::checkinLayerPixels, &code)) return code;
    auto it = call->job->checkouts.find(checkout_id);
    if (it == call->job->checkouts.end()) return PF_Err_BAD_CALLBACK_PARAM;
    if (it->second.world) {
      // The address has to be removed before the world is destroyed, since it is read from the
      // world. For host-memory formats reserved0 is null and nothing is erased.
      call->job->gpuBuffers.erase(it->second.world->def.reserved0);
      it->second.world.reset();
      std::lock_guard<std::mutex> lock(call->host->mutex);
      --call->host->layerPixelsOut;
    }
    return PF_Err_NONE;
  }

  static PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
    Call* call = liveCall(ref);
    if (!isSmartRender(call)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(Callback::checkoutOutput, &code)) return code;
    if (!output) return PF_Err_BAD_CALLBACK_PARAM;
    Job& job = *call->job;
    // The output is made on the first request and shared by later ones. If the effect does not ask
    // for it, the Job has no output and render leaves the outcome's image unset.
    if (!job.output) {
      const PF_LRect& r = job.outputRect;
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

  // AEGP references are host-made tokens; the layer of an effect is its command's Call.
  static A_Err getEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (call->host->fault(Callback::getEffectLayer, &code)) return code;
    if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
    *layer = reinterpret_cast<AEGP_LayerH>(call);
    return PF_Err_NONE;
  }

  static A_Err getNewEffectForEffect(AEGP_PluginID, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
    Call* call = liveCall(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    Impl* host = call->host;
    PF_Err code;
    if (host->fault(Callback::getNewEffectForEffect, &code)) return code;
    if (!effect) return PF_Err_BAD_CALLBACK_PARAM;
    // Only the token's address matters: the allocation guarantees that it differs from other open
    // references. disposeEffect deletes it, and ~Host deletes what was left open.
    auto* token = new char;
    std::lock_guard<std::mutex> lock(host->mutex);
    host->aegpEffects.insert(token);
    *effect = reinterpret_cast<AEGP_EffectRefH>(token);
    return PF_Err_NONE;
  }

  // The layer reference is the Call itself, so it is valid only while that command runs, and the
  // clip is reached through the Call's Job.
  static A_Err layerTime(AEGP_LayerH layer, Callback callback, A_Time* out, bool inPoint) {
    auto* call = reinterpret_cast<Call*>(layer);
    Impl* host = gActive.load();
    if (!host || !call || !host->isLive(call)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (host->fault(callback, &code)) return code;
    if (!out || !call->job) return PF_Err_BAD_CALLBACK_PARAM;
    const Clip& clip = *call->job->clip;
    out->scale = clip.layerTimeScale ? clip.layerTimeScale : clip.timeScale;
    if (inPoint) {
      out->value = clip.inPoint;
    } else {
      // A negative duration means that it follows from the frames, converted to the reported
      // scale: 48 frames of step 1 at 24 per second with a layer scale of 600 give 48 * 600 / 24 =
      // 1200.
      out->value = clip.duration >= 0
                       ? clip.duration
                       : static_cast<A_long>(static_cast<int64_t>(clip.frameCount) *
                                             clip.timeStep * out->scale / clip.timeScale);
    }
    return PF_Err_NONE;
  }
  static A_Err getLayerInPoint(AEGP_LayerH layer, AEGP_LTimeMode, A_Time* in_point) {
    return layerTime(layer, Callback::getLayerInPoint, in_point, true);
  }
  static A_Err getLayerDuration(AEGP_LayerH layer, AEGP_LTimeMode, A_Time* duration) {
    return layerTime(layer, Callback::getLayerDuration, duration, false);
  }

  static A_Err getNewEffectStreamByIndex(AEGP_PluginID, AEGP_EffectRefH effect,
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
    // Passing record.get() next to std::move(record) works because std::move is only a cast; the
    // pointer is moved inside emplace, after the key has been read. The stream keeps no link to
    // the effect reference and outlives its disposal.
    host->aegpStreams.emplace(record.get(), std::move(record));
    return PF_Err_NONE;
  }

  static A_Err setDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, A_Boolean,
                                    A_Boolean set) {
    Impl* host = gActive.load();
    if (!host) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (host->fault(Callback::setDynamicStreamFlag, &code)) return code;
    std::lock_guard<std::mutex> lock(host->mutex);
    auto it = host->aegpStreams.find(stream);
    if (it == host->aegpStreams.end()) return PF_Err_BAD_CALLBACK_PARAM;
    const auto index = static_cast<size_t>(it->second->index);
    // Other flags are accepted without any effect. The index is checked again because paramsSetup
    // may have cleared the slots since the stream was made.
    if (flag == AEGP_DynStreamFlag_HIDDEN && index < host->slots.size())
      host->slots[index].hidden = set != 0;
    return PF_Err_NONE;
  }

  static A_Err disposeStream(AEGP_StreamRefH stream) {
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

  static A_Err disposeEffect(AEGP_EffectRefH effect) {
    Impl* host = gActive.load();
    if (!host) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (host->fault(Callback::disposeEffect, &code)) return code;
    std::lock_guard<std::mutex> lock(host->mutex);
    // The token is looked up before it is deleted, so an unknown or already disposed reference is
    // reported and not freed.
    if (host->aegpEffects.erase(effect) == 0) {
      host->violations.push_back("dispose of an unknown effect reference");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    delete reinterpret_cast<char*>(effect);
    return PF_Err_NONE;
  }

  struct SuiteEntry {
    const char* name;
    A_long version;
    const void* table;
    bool aegp;  // After Effects only: Premiere Pro has no AEGP suites
  };

  // The tables are function-local statics, built once on first use and valid until the process
  // ends, so pointers handed to an effect stay usable across Hosts. A new suite needs its table
  // here and a line in the list below.
  static const std::vector<SuiteEntry>& suiteTable() {
    static const PF_HandleSuite2 handleSuite{&suiteNewHandle, &suiteLockHandle,
                                             &suiteUnlockHandle, &suiteDisposeHandle,
                                             &suiteHandleSize};
    static const PF_ANSICallbacksSuite1 ansiSuite{&ansiStrcpy, &ansiSprintf};
    static const PF_ParamUtilsSuite3 paramUtilsSuite{&updateParamUI, &getCurrentState};
    static const PF_WorldSuite2 worldSuite{&getPixelFormat};
    static const PF_GPUDeviceSuite1 gpuSuite{&getGpuWorldData};
    static const AEGP_PFInterfaceSuite1 pfInterfaceSuite{&getEffectLayer, &getNewEffectForEffect};
    static const AEGP_LayerSuite14 layerSuite{&getLayerInPoint, &getLayerDuration};
    static const AEGP_StreamSuite7 streamSuite{&getNewEffectStreamByIndex, &disposeStream};
    static const AEGP_DynamicStreamSuite2 dynamicStreamSuite{&setDynamicStreamFlag};
    static const AEGP_EffectSuite2 effectSuite{&disposeEffect};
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

  // The version is part of the key, so releasing a different version than the one acquired is
  // found as a mistake.
  static std::string suiteKey(const A_char* name, A_long version) {
    return std::string(name) + " " + std::to_string(version);
  }

  static A_Err acquireSuite(const A_char* name, A_long version, const void** suite) {
    Impl* host = gActive.load();
    // Cleared before the first check, so an effect that overlooks the error code finds null and
    // not an old pointer.
    if (suite) *suite = nullptr;
    if (!host || !name || !suite) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Err code;
    if (host->fault(Callback::acquireSuite, &code)) return code;
    // The version must match exactly; a known name with another version is a missing suite. A
    // suite is counted as acquired only when its table is really handed out.
    for (const SuiteEntry& entry : suiteTable()) {
      if (std::strcmp(entry.name, name) != 0 || entry.version != version) continue;
      std::lock_guard<std::mutex> lock(host->mutex);
      if (host->removedSuites.count(name) || (entry.aegp && host->mode == Mode::premierePro))
        return PF_Err_MISSING_SUITE;
      ++host->acquiredSuites[suiteKey(name, version)];
      *suite = entry.table;
      return PF_Err_NONE;
    }
    return PF_Err_MISSING_SUITE;
  }

  static A_Err releaseSuite(const A_char* name, A_long version) {
    Impl* host = gActive.load();
    if (!host || !name) return PF_Err_BAD_CALLBACK_PARAM;
    std::lock_guard<std::mutex> lock(host->mutex);
    auto it = host->acquiredSuites.find(suiteKey(name, version));
    if (it == host->acquiredSuites.end() || it->second == 0) {
      host->violations.push_back("release of \"" + suiteKey(name, version) +
                                 "\", which is not acquired");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    --it->second;
    return PF_Err_NONE;
  }
};

// ---- Image --------------------------------------------------------------------------------------

int Image::bytesPerPixel(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return 4;
    case PF_PixelFormat_ARGB64: return 8;
    case PF_PixelFormat_ARGB128:
    case PF_PixelFormat_GPU_BGRA128: return 16;
    default: return 0;
  }
}

// The stored value that means 1.0. The 16-bit format ends at 32768 and not at 65535; float formats
// store the value itself.
float Image::whiteValue(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return 255.0f;
    case PF_PixelFormat_ARGB64: return 32768.0f;
    default: return 1.0f;
  }
}

Image Image::blank(int width, int height, PF_PixelFormat format, int padPixels) {
  const int bpp = bytesPerPixel(format);
  if (bpp == 0) throw std::invalid_argument("unknown pixel format " + std::to_string(format));
  Image image;
  image.width = std::max(0, width);
  image.height = std::max(0, height);
  image.format = format;
  // Row padding is given in pixels. A 10-pixel ARGB32 row with 2 pixels of padding takes 48 bytes,
  // of which the loop below marks the last 8. Negative sizes and padding count as 0.
  image.rowbytes = static_cast<size_t>(image.width + std::max(0, padPixels)) * bpp;
  image.bytes.assign(image.rowbytes * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    std::memset(image.bytes.data() + y * image.rowbytes + static_cast<size_t>(image.width) * bpp,
                kPaddingPattern, image.rowbytes - static_cast<size_t>(image.width) * bpp);
  }
  return image;
}

Image Image::fromRgba(int width, int height, const std::vector<float>& rgba,
                      PF_PixelFormat format, int padPixels) {
  // Checked before anything is built, so the index (y * width + x) * 4 + c below stays inside the
  // vector. Negative sizes count as 0 and need an empty vector.
  if (rgba.size() != static_cast<size_t>(std::max(0, width)) * std::max(0, height) * 4)
    throw std::invalid_argument("rgba holds " + std::to_string(rgba.size()) + " values, not " +
                                std::to_string(width) + " x " + std::to_string(height) + " x 4");
  Image image = blank(width, height, format, padPixels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c)
        image.setRgba(x, y, c, rgba[(static_cast<size_t>(y) * width + x) * 4 + c]);
  return image;
}

namespace {

void checkPixel(const Image& image, int x, int y, int channel) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height || channel < 0 || channel > 3 ||
      Image::bytesPerPixel(image.format) == 0)
    throw std::out_of_range("no channel " + std::to_string(channel) + " of pixel (" +
                            std::to_string(x) + ", " + std::to_string(y) + ") in a " +
                            std::to_string(image.width) + " x " + std::to_string(image.height) +
                            " image");
}

}  // namespace

// Returns the number as stored: 0..255, up to 32768, or a float. For green of pixel 1 in an ARGB64
// row the offset is 8 + 2 * 2 = 12. Values wider than a byte are read with memcpy, because the
// byte buffer must not be accessed through a pointer of another type.
double Image::raw(int x, int y, int channel) const {
  checkPixel(*this, x, y, channel);
  const size_t at = y * rowbytes + static_cast<size_t>(x) * bytesPerPixel(format) +
                    channelOffset(format, channel) * bytesPerChannel(format);
  switch (format) {
    case PF_PixelFormat_ARGB32: return bytes[at];
    case PF_PixelFormat_ARGB64: {
      uint16_t v;
      std::memcpy(&v, bytes.data() + at, sizeof v);
      return v;
    }
    default: {
      float v;
      std::memcpy(&v, bytes.data() + at, sizeof v);
      return v;
    }
  }
}

float Image::rgba(int x, int y, int channel) const {
  return static_cast<float>(raw(x, y, channel) / whiteValue(format));
}

void Image::setRgba(int x, int y, int channel, float value) {
  checkPixel(*this, x, y, channel);
  const size_t at = y * rowbytes + static_cast<size_t>(x) * bytesPerPixel(format) +
                    channelOffset(format, channel) * bytesPerChannel(format);
  if (format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64) {
    const float white = whiteValue(format);
    // NaN becomes 0 because clamp would pass it on and lround has no defined result for it. In 8
    // bits 0.5 gives 127.5 and is stored as 128. The float formats in the other branch keep values
    // as they are, even outside 0..1.
    const float scaled = std::isnan(value) ? 0.0f : std::clamp(value * white, 0.0f, white);
    const auto v = static_cast<uint32_t>(std::lround(scaled));
    if (format == PF_PixelFormat_ARGB32) {
      bytes[at] = static_cast<uint8_t>(v);
    } else {
      const auto v16 = static_cast<uint16_t>(v);
      std::memcpy(bytes.data() + at, &v16, sizeof v16);
    }
  } else {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
}

// The layout fromRgba takes: rows from the top, R, G, B, A per pixel and no padding, whatever the
// stored channel order is.
std::vector<float> Image::toRgba() const {
  std::vector<float> out;
  if (empty()) return out;
  out.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) out.push_back(rgba(x, y, c));
  return out;
}

// ---- Clip ---------------------------------------------------------------------------------------

Clip Clip::fromImages(std::vector<Image> images) {
  // The frames sit behind a shared_ptr that the lambda holds, so copies of the clip share the
  // images and the last copy frees them. The lambda does not check its index; callers get one from
  // frameIndexAt, which keeps it in range.
  auto frames = std::make_shared<std::vector<std::shared_ptr<const Image>>>();
  for (Image& image : images) frames->push_back(std::make_shared<const Image>(std::move(image)));
  Clip clip;
  clip.frameCount = static_cast<int>(frames->size());
  clip.frame = [frames](int index) { return (*frames)[static_cast<size_t>(index)]; };
  return clip;
}

int Clip::frameIndexAt(A_long time) const {
  if (frameCount <= 0) return 0;
  const A_long step = timeStep > 0 ? timeStep : 1;
  // Rounds down on both sides of zero: with a step of 2, time 5 gives 2 and time -1 gives -((1 +
  // 1) / 2) = -1. Plain division would round -1 up to 0. The clamp then keeps the index inside the
  // clip. A step that is not positive counts as 1.
  const A_long index = time >= 0 ? time / step : -((-time + step - 1) / step);
  return static_cast<int>(std::clamp<A_long>(index, 0, frameCount - 1));
}

// ---- Ledger -------------------------------------------------------------------------------------

const char* callbackName(Callback callback) {
  // Indexed by the value of Callback, so the names must stand in the order of that enum. The
  // assert below checks their number, not their order.
  static const char* const names[] = {
      "add_param", "checkout_param", "checkin_param", "abort", "progress", "copy",
      "get_platform_data", "ansi strcpy", "ansi sprintf", "acquire_suite", "host_new_handle",
      "host_lock_handle", "PF_UpdateParamUI", "PF_GetCurrentState", "PF_GetPixelFormat",
      "GetGPUWorldData", "checkout_layer", "checkout_layer_pixels", "checkin_layer_pixels",
      "checkout_output", "AEGP_GetEffectLayer", "AEGP_GetNewEffectForEffect",
      "AEGP_GetLayerInPoint", "AEGP_GetLayerDuration", "AEGP_GetNewEffectStreamByIndex",
      "AEGP_SetDynamicStreamFlag", "AEGP_DisposeStream", "AEGP_DisposeEffect"};
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Callback::count),
                "one name per callback");
  const auto i = static_cast<size_t>(callback);
  return i < static_cast<size_t>(Callback::count) ? names[i] : "unknown";
}

// expectedHandles is the number of handles that may rightly be open, such as one while the
// effect's sequence data is alive. Everything else must be zero.
bool Ledger::clean(int expectedHandles) const {
  return openHandles == expectedHandles && lockedHandles == 0 && checkedOutParams == 0 &&
         checkedOutLayerPixels == 0 && openAegpRefs == 0 && acquiredSuites == 0 &&
         violations.empty();
}

std::string Ledger::describe() const {
  std::ostringstream text;
  text << "open handles " << openHandles << ", locked " << lockedHandles
       << ", checked-out parameters " << checkedOutParams << ", checked-out layer pixels "
       << checkedOutLayerPixels << ", AEGP references " << openAegpRefs << ", acquired suites "
       << acquiredSuites;
  for (const std::string& v : violations) text << "; " << v;
  return text.str();
}

// ---- Host ---------------------------------------------------------------------------------------

namespace {

// Copies the module to a folder of its own. Loading a path that is already mapped returns the
// existing image with its old globals, and the constructor keeps images mapped, so a separate file
// is what gives a Host fresh globals. The caller removes the file and the folder.
std::string privateCopyOf(const std::string& path) {
  char folder[] = "/tmp/hostsim-module-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("cannot make a folder for the module copy");
  const std::string copy = std::string(folder) + "/module.so";
  std::ifstream from(path, std::ios::binary);
  std::ofstream to(copy, std::ios::binary);
  to << from.rdbuf();
  // Inserting from a file that could not be opened, or that is empty, sets the fail bit of the
  // target, so both count as a failed copy.
  if (!from || !to) {
    std::remove(copy.c_str());
    rmdir(folder);
    throw std::runtime_error("cannot copy the module " + path);
  }
  return copy;
}

}  // namespace

Host::Host(const std::string& modulePath, Mode mode) : Host(modulePath, mode, Options{}) {}

Host::Host(const std::string& modulePath, Mode mode, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->path = modulePath;
  impl_->utils.copy = &Impl::copyWorld;
  impl_->utils.get_platform_data = &Impl::getPlatformData;
  impl_->utils.ansi.strcpy = &Impl::ansiStrcpy;
  impl_->utils.ansi.sprintf = &Impl::ansiSprintf;
  impl_->broker.acquire_suite = &Impl::acquireSuite;
  impl_->broker.release_suite = &Impl::releaseSuite;

  // Claims the single place for a live Host. If it is taken, the other Host's pointer stays
  // untouched. The destructor does not run when a constructor throws, so each failure after this
  // point must clear gActive itself, or no Host could be made again.
  Impl* expected = nullptr;
  if (!gActive.compare_exchange_strong(expected, impl_.get()))
    throw std::logic_error("another hostsim::Host is alive in this process");

  std::string loadPath = modulePath;
  if (options.privateCopy) {
    try {
      loadPath = privateCopyOf(modulePath);
    } catch (...) {
      gActive.store(nullptr);
      throw;
    }
  }
  // The image stays mapped after dlclose: the libraries the module brought along outlive any
  // Host in the exit order and keep objects whose code lies in it (spdlog's registry destroys
  // the module's loggers from an exit handler), so unmapping it at exit would crash there.
  impl_->module = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // Read straight after dlopen, because a later call of the dl functions may replace or clear the
  // message.
  const char* loadError = impl_->module ? nullptr : dlerror();
  if (options.privateCopy) {
    // The loaded image stays mapped; the file is not needed any more.
    std::remove(loadPath.c_str());
    rmdir(loadPath.substr(0, loadPath.rfind('/')).c_str());
  }
  if (!impl_->module) {
    gActive.store(nullptr);
    throw std::runtime_error("cannot load the module " + modulePath + ": " +
                             (loadError ? loadError : "unknown error"));
  }
  impl_->effectMain = reinterpret_cast<PF_EffectMainFunc>(dlsym(impl_->module, "EffectMain"));
  if (!impl_->effectMain) {
    dlclose(impl_->module);
    gActive.store(nullptr);
    throw std::runtime_error("the module " + modulePath + " has no EffectMain");
  }
}

// Frees what the effect left open, so a leak shows in the ledger but does not outlast the Host. No
// command may still be running. Once gActive is cleared, a new Host can be made.
Host::~Host() {
  for (auto& entry : impl_->handles) std::free(entry.second->block);
  impl_->handles.clear();
  for (const void* effect : impl_->aegpEffects) delete static_cast<const char*>(effect);
  impl_->aegpEffects.clear();
  if (impl_->module) dlclose(impl_->module);
  gActive.store(nullptr);
}

Mode Host::mode() const { return impl_->mode; }
const std::string& Host::modulePath() const { return impl_->path; }

CommandOutcome Host::about() { return impl_->simpleCommand(PF_Cmd_ABOUT, false); }
CommandOutcome Host::globalSetup() { return impl_->simpleCommand(PF_Cmd_GLOBAL_SETUP, false); }
CommandOutcome Host::globalSetdown() { return impl_->simpleCommand(PF_Cmd_GLOBAL_SETDOWN, false); }

// Starts the list over with the input layer as parameter 0, then lets the effect add its own from
// index 1. Clearing the slots frees their strings, so definitions obtained earlier from params or
// paramDef hold dangling text pointers. The lock is released before the command, whose add_param
// calls need it.
CommandOutcome Host::paramsSetup() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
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

// Goes straight to run because the command needs the index of the changed parameter as its extra
// data. The index is passed on unchecked.
CommandOutcome Host::userChangedParam(PF_ParamIndex index) {
  Call call;
  call.host = impl_.get();
  call.cmd = PF_Cmd_USER_CHANGED_PARAM;
  impl_->fillInData(call, nullptr);
  impl_->fillParams(call);
  PF_UserChangedParamExtra changed{index};
  return impl_->run(call, nullptr, &changed);
}

// Sends a command by its number along the same path as the named methods. Params Setup must go
// through paramsSetup, or the input layer slot would be missing; a changed parameter is reported
// as index 0.
CommandOutcome Host::command(PF_Cmd cmd) {
  switch (cmd) {
    case PF_Cmd_PARAMS_SETUP: return paramsSetup();
    case PF_Cmd_USER_CHANGED_PARAM: return userChangedParam(0);
    case PF_Cmd_RENDER:
    case PF_Cmd_SMART_PRE_RENDER:
    case PF_Cmd_SMART_RENDER:
    case PF_Cmd_SMART_RENDER_GPU:
      throw std::invalid_argument("render commands need a frame: use renderFrame");
    default: return impl_->simpleCommand(cmd, cmd != PF_Cmd_ABOUT && cmd != PF_Cmd_GLOBAL_SETUP &&
                                                  cmd != PF_Cmd_GLOBAL_SETDOWN);
  }
}

RenderOutcome Host::renderFrame(const Image& frame, const RenderOptions& options) {
  return renderFrame(Clip::fromImages({frame}), options);
}

RenderOutcome Host::renderFrame(const Clip& clip, const RenderOptions& options) {
  return impl_->render(clip, options);
}

// Renders one frame either with a single plain command or with a pre-render followed by a smart
// render. One Job spans both smart commands and carries the checkouts, the output rect and the
// progress count from the first to the second.
RenderOutcome Host::Impl::render(const Clip& clip, const RenderOptions& options) {
  RenderOutcome outcome;
  Job job;
  job.clip = &clip;
  job.options = options;
  auto current = job.frameAt(options.time);
  if (!current) throw std::invalid_argument("the clip has no frame to render");
  job.fullWidth = current->width;
  job.fullHeight = current->height;
  job.width = clampedExtent(options.downsampleX, current->width);
  job.height = clampedExtent(options.downsampleY, current->height);
  // Premiere Pro mode uses the plain command whatever the options ask for, and the GPU path exists
  // only within smart rendering.
  const bool smart = mode == Mode::afterEffects && options.command != PF_Cmd_RENDER;
  const bool gpu = smart && options.gpuFramework != PF_GPU_Framework_NONE;
  // On the CPU the render takes the format of the clip's current frame; other frames are converted
  // to it when they are checked out.
  job.format = gpu ? PF_PixelFormat_GPU_BGRA128 : current->format;
  const A_short bitdepth = job.format == PF_PixelFormat_ARGB32   ? 8
                           : job.format == PF_PixelFormat_ARGB64 ? 16
                                                                 : 32;

  // Collects the result while the Job is alive, since its output world dies with it. A message is
  // replaced only by a new one, so a text from pre-render survives a silent render.
  auto finish = [&](const CommandOutcome& last) {
    outcome.code = last.code;
    if (!last.message.empty()) outcome.message = last.message;
    outcome.progressCalls = job.progressCalls;
    if (job.output) outcome.output = worldImage(*job.output);
  };

  if (!smart) {
    Call call;
    call.host = this;
    call.cmd = PF_Cmd_RENDER;
    call.job = &job;
    outcome.renderCommand = PF_Cmd_RENDER;
    fillInData(call, &job);
    // Both worlds must exist before fillParams, which copies the input layer's description into
    // parameter 0, and before run, which is given the output.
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
  PF_PreRenderOutput preOutput{};
  PF_PreRenderCallbacks preCallbacks{&checkoutLayer};
  PF_PreRenderExtra preExtra{&preInput, &preOutput, &preCallbacks};
  // Neither smart command gets a parameter array, because fillParams is not called; the effect has
  // to check its parameters out.
  Call pre;
  pre.host = this;
  pre.cmd = PF_Cmd_SMART_PRE_RENDER;
  pre.job = &job;
  fillInData(pre, &job);
  const CommandOutcome preOutcome = run(pre, nullptr, &preExtra);
  outcome.preRenderCode = preOutcome.code;
  outcome.gpuRenderPossible = (preOutput.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE) != 0;
  // A failed pre-render ends the render, and its code becomes the outcome. Data the effect already
  // attached is still given to its delete function, so it does not leak.
  if (preOutcome.code != PF_Err_NONE) {
    outcome.renderCommand = PF_Cmd_SMART_PRE_RENDER;
    finish(preOutcome);
    if (preOutput.delete_pre_render_data_func && preOutput.pre_render_data)
      preOutput.delete_pre_render_data_func(preOutput.pre_render_data);
    return outcome;
  }
  if (!preOutcome.message.empty()) outcome.message = preOutcome.message;

  // Must be set before the render command, because checkoutOutput reads it. The effect's rect is
  // used as it is, and an inverted one yields an output of zero size.
  job.outputRect = preOutput.result_rect;
  PF_SmartRenderInput input{};
  input.output_request = preInput.output_request;
  input.bitdepth = bitdepth;
  input.pre_render_data = preOutput.pre_render_data;
  input.what_gpu = options.gpuFramework;
  PF_SmartRenderCallbacks callbacks{&checkoutLayerPixels, &checkinLayerPixels, &checkoutOutput};
  PF_SmartRenderExtra extra{&input, &callbacks};
  // A second Call with its own reference; the one from pre-render has stopped being valid.
  Call call;
  call.host = this;
  call.cmd = gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER;
  call.job = &job;
  outcome.renderCommand = call.cmd;
  fillInData(call, &job);
  finish(run(call, nullptr, &extra));
  // Only now is the pre-render data released, since the effect may use it until the render command
  // returns.
  if (preOutput.delete_pre_render_data_func && preOutput.pre_render_data)
    preOutput.delete_pre_render_data_func(preOutput.pre_render_data);
  // Pixels still out are reported, freed and taken off the counter, so one careless render does
  // not distort the ledger of the next. violation locks the mutex itself, so the guard comes after
  // it.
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

std::vector<ParamInfo> Host::params() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<ParamInfo> out;
  for (const ParamSlot& slot : impl_->slots) out.push_back(slot.info);
  return out;
}

// An exact name wins at once. Otherwise a match that ignores case counts only if it is the single
// one: with "Blur" and "BLUR", asking for "blur" finds nothing, while "BLUR" finds the second.
// Group markers are skipped.
std::optional<PF_ParamIndex> Host::findParam(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::optional<PF_ParamIndex> loose;
  int looseCount = 0;
  for (const ParamSlot& slot : impl_->slots) {
    const PF_ParamType type = slot.info.type;
    if (type == PF_Param_GROUP_START || type == PF_Param_GROUP_END) continue;
    if (slot.info.name == name) return slot.info.index;
    if (lower(slot.info.name) == lower(name)) {
      loose = slot.info.index;
      ++looseCount;
    }
  }
  if (looseCount == 1) return loose;
  return std::nullopt;
}

namespace {

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number, so "5px" is refused, as are inf and nan. strtod skips leading
  // blanks but not trailing ones, so " 20" is accepted and "20 " is not.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int> parseSwitch(const std::string& text) {
  const std::string t = lower(text);
  if (t == "on" || t == "true" || t == "yes" || t == "1") return 1;
  if (t == "off" || t == "false" || t == "no" || t == "0") return 0;
  return std::nullopt;
}

// Uses the stream's default of six significant digits, so 1234567 reads 1.23457e+06. Texts built
// from it are for display and may not restore the exact value.
std::string formatNumber(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

// Reads the text according to the parameter's type and leaves range checks to setParamValue. The
// type and the choices are copied under the lock, which is then released because the setters take
// it again.
void Host::setParam(const std::string& name, const std::string& value) {
  const auto index = findParam(name);
  if (!index) throw std::invalid_argument("no parameter named \"" + name + "\"");
  PF_ParamType type;
  std::vector<std::string> choices;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    type = impl_->slots[*index].info.type;
    choices = impl_->slots[*index].info.choices;
  }
  switch (type) {
    case PF_Param_POPUP: {
      // Tries the exact choice, then one that ignores case, then a position counted from 1. Names
      // go before positions: for the choices "2" and "4" the text "2" selects position 1.
      for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == value) return setParamValue(*index, static_cast<double>(i + 1));
      for (size_t i = 0; i < choices.size(); ++i)
        if (lower(choices[i]) == lower(value)) return setParamValue(*index, static_cast<double>(i + 1));
      const auto position = parseNumber(value);
      if (position) return setParamValue(*index, *position);
      std::string list;
      for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
      throw std::invalid_argument("\"" + value + "\" is not a choice of \"" + name + "\" (" + list +
                                  ")");
    }
    case PF_Param_CHECKBOX: {
      const auto on = parseSwitch(value);
      if (!on) throw std::invalid_argument("\"" + name + "\" takes on or off, not \"" + value + "\"");
      return setParamValue(*index, *on);
    }
    case PF_Param_SLIDER:
    case PF_Param_FLOAT_SLIDER: {
      const auto number = parseNumber(value);
      if (!number) throw std::invalid_argument("\"" + name + "\" takes a number, not \"" + value + "\"");
      return setParamValue(*index, *number);
    }
    case PF_Param_POINT: {
      const size_t comma = value.find(',');
      // Splits at the first comma. "10, 20" works because parseNumber accepts the blank in front
      // of the second number; "10 ,20" does not.
      const auto x = comma == std::string::npos ? std::nullopt : parseNumber(value.substr(0, comma));
      const auto y = comma == std::string::npos ? std::nullopt : parseNumber(value.substr(comma + 1));
      if (!x || !y) throw std::invalid_argument("\"" + name + "\" takes x,y, not \"" + value + "\"");
      return setPointValue(*index, *x, *y);
    }
    default:
      throw std::invalid_argument("\"" + name + "\" has no value to set");
  }
}

void Host::setParamValue(PF_ParamIndex index, double value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  ParamSlot& slot = impl_->slots[index];
  PF_ParamDef& def = slot.def;
  const std::string& name = slot.info.name;
  // Builds the exception and leaves the throwing to the caller. A fraction given to a popup or an
  // integer slider is reported through the same message, even if it lies between the limits.
  auto outside = [&](double low, double high) {
    return std::invalid_argument(formatNumber(value) + " is outside " + formatNumber(low) + ".." +
                                 formatNumber(high) + " of \"" + name + "\"");
  };
  switch (def.param_type) {
    case PF_Param_POPUP:
      // Popup values count from 1, and the upper limit is the count the effect declared, not the
      // number of names found.
      if (value != std::floor(value) || value < 1 || value > def.u.pd.num_choices)
        throw outside(1, def.u.pd.num_choices);
      def.u.pd.value = static_cast<PF_ParamValue>(value);
      return;
    case PF_Param_CHECKBOX:
      def.u.bd.value = value != 0 ? 1 : 0;
      return;
    case PF_Param_SLIDER:
      if (value != std::floor(value) || value < def.u.sd.valid_min || value > def.u.sd.valid_max)
        throw outside(def.u.sd.valid_min, def.u.sd.valid_max);
      def.u.sd.value = static_cast<PF_ParamValue>(value);
      return;
    case PF_Param_FLOAT_SLIDER:
      if (value < def.u.fs_d.valid_min || value > def.u.fs_d.valid_max)
        throw outside(def.u.fs_d.valid_min, def.u.fs_d.valid_max);
      def.u.fs_d.value = value;
      return;
    default:
      throw std::invalid_argument("\"" + name + "\" has no single value to set");
  }
}

void Host::setPointValue(PF_ParamIndex index, double x, double y) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()) ||
      impl_->slots[index].def.param_type != PF_Param_POINT)
    throw std::invalid_argument("no point parameter at index " + std::to_string(index));
  PF_PointDef& point = impl_->slots[index].def.u.td;
  // Points are stored as 16.16 fixed-point numbers: 1.5 becomes 98304. Rounding to nearest instead
  // of cutting keeps the error within half a step.
  point.x_value = static_cast<PF_Fixed>(std::lround(x * 65536.0));
  point.y_value = static_cast<PF_Fixed>(std::lround(y * 65536.0));
}

PF_ParamDef Host::paramDef(PF_ParamIndex index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  return impl_->slots[index].def;
}

// Gives the value in the form setParam reads: a choice's name, on or off, a number, or x,y. Types
// without a value give an empty text.
std::string Host::paramValueText(PF_ParamIndex index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  const ParamSlot& slot = impl_->slots[index];
  const PF_ParamDef& def = slot.def;
  switch (def.param_type) {
    case PF_Param_POPUP: {
      const int position = def.u.pd.value;
      // The declared number of choices may be larger than the number of names. A position without
      // a name is then shown as a number.
      if (position >= 1 && static_cast<size_t>(position) <= slot.info.choices.size())
        return slot.info.choices[position - 1];
      return std::to_string(position);
    }
    case PF_Param_CHECKBOX: return def.u.bd.value ? "on" : "off";
    case PF_Param_SLIDER: return std::to_string(def.u.sd.value);
    case PF_Param_FLOAT_SLIDER: return formatNumber(def.u.fs_d.value);
    case PF_Param_POINT:
      return formatNumber(def.u.td.x_value / 65536.0) + "," + formatNumber(def.u.td.y_value / 65536.0);
    default: return "";
  }
}

bool Host::paramHidden(PF_ParamIndex index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  return impl_->slots[index].hidden;
}

PF_OutData Host::globalSetupOut() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->globalOut;
}

PF_Handle Host::sequenceData() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sequence;
}

std::vector<uint8_t> Host::sequenceDataBytes() const { return impl_->bytesOf(sequenceData()); }

// Fills a new handle and leaves it for the next sequenceResetup. The handle has not been given to
// anyone yet, so its bytes can be written without the lock. Data set earlier and not used is
// replaced and freed.
void Host::setFlatSequenceData(const std::vector<uint8_t>& bytes) {
  PF_Handle handle = impl_->newHandle(bytes.size());
  if (!handle) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
  PF_Handle previous;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    previous = impl_->projectFlatData;
    impl_->projectFlatData = handle;
  }
  // Outside the block above because disposeHandle locks the mutex itself.
  if (previous) impl_->disposeHandle(previous);
}

std::vector<uint8_t> Host::lastFlattenedSequenceData() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastFlattened;
}

std::vector<uint8_t> Host::handleBytes(PF_Handle handle) const { return impl_->bytesOf(handle); }

// nth counts from this call on and starts at 1; earlier calls do not matter. With nth 3 and count
// 2, the third and fourth calls from now fail. A new plan replaces the previous one for the same
// callback.
void Host::failCallback(Callback callback, PF_Err code, int nth, int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Fault& f = impl_->faults[static_cast<size_t>(callback)];
  f.skip = std::max(0, nth - 1);
  f.count = count;
  f.code = code;
}

void Host::removeSuite(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->removedSuites.insert(name);
}

// Ends planned failures and brings removed suites back. Call counts, messages and violations are
// kept.
void Host::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults = {};
  impl_->removedSuites.clear();
}

int Host::callCount(Callback callback) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->callCounts[static_cast<size_t>(callback)];
}

std::vector<std::string> Host::shownMessages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->messages;
}

// Takes all its numbers under one lock, so they belong to the same moment. A live sequence handle
// counts as open, which is why clean is told how many handles to expect.
Ledger Host::ledger() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Ledger ledger;
  for (const auto& entry : impl_->handles) {
    if (entry.first == impl_->projectFlatData) continue;  // the host's own
    ++ledger.openHandles;
    if (entry.second->locks > 0) ++ledger.lockedHandles;
  }
  ledger.checkedOutParams = static_cast<int>(impl_->paramCheckouts.size());
  ledger.checkedOutLayerPixels = impl_->layerPixelsOut;
  ledger.openAegpRefs = static_cast<int>(impl_->aegpEffects.size() + impl_->aegpStreams.size());
  // Adds up what is still held; suites acquired and fully released are in the map with 0.
  for (const auto& entry : impl_->acquiredSuites) ledger.acquiredSuites += entry.second;
  ledger.violations = impl_->violations;
  return ledger;
}

}  // namespace hostsim
