/*
 * Fetches input frames from the host and keeps them in a map keyed by frame offset.
 * checkoutInputLayers turns the wanted offsets into times and stores one record for each. In After
 * Effects a record first gets a layer state and rectangles, and checkoutPixels brings the pixels
 * later; in Premiere Pro the pixels come at once and are hashed into the state. The input node
 * builds its cache key on that state. cleanupLayerMap gives the checkouts back and deletes the
 * map, so it has to run after the last use of any record.
 */
#include "ombrix-ai/host/layer_checkout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/host/render_args.h"

namespace ombrix {
namespace {

// A state no host gives: two marker words and a process-wide serial number,
// so that the frame's cache key matches no other frame, not even itself in a
// later render.
PF_State uniqueState() {
  static std::atomic<uint64_t> serial{0};
  // Relaxed order is enough: only the uniqueness of the number matters, and no other data is
  // published with it.
  const uint64_t n = serial.fetch_add(1, std::memory_order_relaxed);
  PF_State state;
  state.reserved[0] = static_cast<A_long>(0x756e6971);  // "uniq"
  state.reserved[1] = -1;
  state.reserved[2] = static_cast<A_long>(n >> 32);
  state.reserved[3] = static_cast<A_long>(n & 0xFFFFFFFFu);
  return state;
}

// Bytes per pixel of a host-memory world, 0 when the host cannot tell or the
// world is not in host memory.
int32_t hostBytesPerPixel(PF_InData* inData, const PF_EffectWorld& world) {
  const PF_SuiteBroker* broker = inData->suites;
  const void* found = nullptr;
  if (!broker || broker->acquire_suite(kPFWorldSuite, kPFWorldSuiteVersion2, &found) != 0 ||
      !found) {
    return 0;
  }
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  const PF_Err err = static_cast<const PF_WorldSuite2*>(found)->PF_GetPixelFormat(&world, &format);
  // Released before the error is examined, so a failed query gives the suite back too.
  broker->release_suite(kPFWorldSuite, kPFWorldSuiteVersion2);
  if (err != PF_Err_NONE) return 0;
  switch (format) {
    case PF_PixelFormat_ARGB32: return 4;
    case PF_PixelFormat_ARGB64: return 8;
    case PF_PixelFormat_ARGB128: return 16;
    default: return 0;
  }
}

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;

// The result depends on the order of the words, so swapping two different words within a lane
// changes the hash.
uint64_t mixWord(uint64_t lane, uint64_t word) {
  return rotate(lane + word * prime2, 31) * prime1;
}

// Premiere Pro gives no layer state: the frame's pixels are in memory there,
// so their content stands in for it. Four 64-bit lanes over 32-byte stripes,
// each folded to one state word; equal frames give equal states, different
// frames of the same time and size different ones.
PF_State pixelState(PF_InData* inData, const PF_EffectWorld& world) {
  // Without readable rows there is no content to hash. A one-off state keeps two such frames from
  // sharing a cache key.
  if (!world.data || world.width <= 0 || world.height <= 0 || world.rowbytes <= 0) {
    return uniqueState();
  }
  const int32_t bytesPerPixel = hostBytesPerPixel(inData, world);
  size_t rowLength = static_cast<size_t>(world.rowbytes);
  // Row padding is left out, as it may differ between equal frames: 100 pixels of 4 bytes in a
  // 448-byte row hash 400 bytes. With an unknown format (0) the whole row is hashed, padding
  // included.
  if (bytesPerPixel > 0) {
    rowLength = std::min(rowLength, static_cast<size_t>(world.width) * bytesPerPixel);
  }
  uint64_t lanes[4] = {prime1 + prime2, prime2, 0, 0 - prime1};
  // Size and pixel depth go into the seed, so the same bytes laid out as 2 x 8 or as 4 x 4 pixels
  // give different states.
  lanes[2] ^= static_cast<uint64_t>(world.width) << 32 | static_cast<uint32_t>(world.height);
  lanes[3] ^= static_cast<uint64_t>(bytesPerPixel);
  const auto* base = static_cast<const uint8_t*>(world.data);
  for (A_long y = 0; y < world.height; ++y) {
    const uint8_t* row = base + static_cast<size_t>(y) * static_cast<size_t>(world.rowbytes);
    size_t i = 0;
    // A 400-byte row gives 12 stripes (384 bytes); the last 16 bytes are then mixed one at a time,
    // four to each lane.
    for (; i + 32 <= rowLength; i += 32) {
      uint64_t words[4];
      // Copied rather than read through a uint64_t pointer, because a row need not be aligned to 8
      // bytes.
      std::memcpy(words, row + i, sizeof words);
      for (int k = 0; k < 4; ++k) lanes[k] = mixWord(lanes[k], words[k]);
    }
    for (; i < rowLength; ++i) lanes[i & 3] = mixWord(lanes[i & 3], row[i]);
  }
  PF_State state;
  for (int k = 0; k < 4; ++k) {
    // Each word also takes in the next lane, so a change in one lane reaches two state words. The
    // shifts and the final XOR bring the high bits into the 32 that are kept.
    uint64_t h = lanes[k] ^ lanes[(k + 1) & 3] * prime1;
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    state.reserved[k] = static_cast<A_long>(static_cast<uint32_t>(h ^ (h >> 32)));
  }
  return state;
}

// The time converted to the effect's time scale, truncated toward zero.
A_Time toEffectTime(A_Time time, A_u_long effectScale) {
  // Computed in double, since the product of value and scale can exceed 32 bits. Value 7 at scale
  // 2 becomes 10 at scale 3 (10.5 truncated), and -7 becomes -10. The caller must have ruled out a
  // time.scale of 0.
  const double value =
      static_cast<double>(time.value) * (static_cast<double>(effectScale) / time.scale);
  return {static_cast<A_long>(std::trunc(value)), effectScale};
}

[[noreturn]] void failDurations() {
  logError("could not get layer durations");
  throw std::exception();
}

}  // namespace

// Gives each offset its own non-negative id: 0, 1, 2 become 0, 2, 4, and -1, -2 become 1, 3. The
// ids must not collide, because pixels are fetched and checked in by id alone.
int32_t checkoutIdOf(int32_t offset) { return offset >= 0 ? 2 * offset : -2 * offset - 1; }

LayerCheckout& layerEntry(EffectContext& context, int32_t offset) {
  if (!context.args || !context.args->layers) {
    logError("no layer map for offset {}", offset);
    throw std::exception();
  }
  // Indexing inserts an empty record for an unknown offset instead of failing here; the failure
  // comes when its pixels are needed.
  return (*context.args->layers)[offset];
}

// ---- Input-layer checkout ------------------------------------------------------

CommandResult OmbrixPlugin::checkoutInputLayers(EffectContext& context) {
  RenderArgs& args = *context.args;
  // Stored in args before any step that can fail, so that cleanupLayerMap can still find the map
  // and its records after an early return or an exception.
  args.layers = new LayerCheckoutMap();
  // Request times count in units of the time scale: without one no frame can
  // be placed, so none is checked out.
  if (context.inData->time_scale == 0) {
    logError("time scale is 0");
    return {PF_Err_BAD_CALLBACK_PARAM, {}};
  }

  std::vector<int32_t> offsets;
  CommandResult result =
      runStep("request times", [&] { return frameOffsets(args.effectArgs, offsets); });
  if (result.code != 0) return result;

  auto* extra = static_cast<PF_PreRenderExtra*>(context.extra);
  for (const int32_t offset : offsets) {
    // Clipping makes offsets beyond the layer's ends share an edge time. They still get separate
    // records and ids.
    const int32_t time = requestTime(context.inData, offset, true);
    LayerCheckout checkout =
        checkoutLayer(context, 0, checkoutIdOf(offset), time, extra, useFullFrame());
    // Only the current frame shapes the output; neighbouring frames are mere inputs. Premiere Pro
    // is left out because its checkout has no Pre-Render output to fill.
    if (!isPremiere(context.inData) && offset == 0) {
      result = runStep("set output size", [&] {
        return setOutputSize(&checkout.checkoutResult, extra, args.effectArgs);
      });
      if (result.code != 0) return result;
    }
    (*args.layers)[offset] = checkout;
  }
  return {};
}

// With a step of 1001 and a current time of 5005, offset -2 asks for 3003; if the layer starts at
// 4004, clipping raises that to 4004. Without clip the layer range is not queried, so the result
// may lie outside the layer.
int32_t OmbrixPlugin::requestTime(PF_InData* inData, int32_t offset, bool clip) {
  int32_t t = offset * inData->time_step + inData->current_time;
  if (!clip) return t;
  const LayerTimeRange range = layerTimeRange(inData, AEGP_LTimeMode_LayerTime);
  const int32_t start = range.inPoint.value;
  const int32_t end = range.inPoint.value + range.duration.value;
  logTrace("req time {}", t);
  logTrace("start time {}", start);
  logTrace("end time {}", end);
  // The upper bound is one frame past the last frame, as the host counts it.
  t = std::min(std::max(t, start), end);
  logTrace("req time after clip {}", t);
  return t;
}

// Both hosts end in the effect's own time scale, so the values compare directly with current_time.
// Any failed query throws, so a caller does not see a half-filled range.
LayerTimeRange layerTimeRange(PF_InData* inData, AEGP_LTimeMode timeMode) {
  LayerTimeRange range{};
  // No time converts to a time scale of 0.
  if (inData->time_scale == 0) failDurations();
  if (isPremiere(inData)) {
    range.inPoint = {0, inData->time_scale};
    range.duration = {inData->total_time, inData->time_scale};
  } else {
    HostSuite<AEGP_PFInterfaceSuite1> pfInterface(inData, kAEGPPFInterfaceSuite,
                                                  kAEGPPFInterfaceSuiteVersion1);
    AEGP_LayerH layer = nullptr;
    if (pfInterface->AEGP_GetEffectLayer(inData->effect_ref, &layer) != 0) failDurations();
    HostSuite<AEGP_LayerSuite14> layers(inData, kAEGPLayerSuite, kAEGPLayerSuiteVersion14);
    if (layers->AEGP_GetLayerDuration(layer, timeMode, &range.duration) != 0) failDurations();
    if (layers->AEGP_GetLayerInPoint(layer, timeMode, &range.inPoint) != 0) failDurations();
    // A time without a scale cannot be converted.
    if (range.inPoint.scale == 0 || range.duration.scale == 0) failDurations();
  }
  range.inPoint = toEffectTime(range.inPoint, inData->time_scale);
  range.duration = toEffectTime(range.duration, inData->time_scale);
  return range;
}

// In Smart Pre-Render this registers the request under checkoutId and leaves world unset for
// checkoutPixels to fill. In Premiere Pro it returns with the pixels at hand, and the record then
// owns a world and a checked-out parameter that cleanupLayerMap must release.
LayerCheckout checkoutLayer(EffectContext& context, int32_t index, int32_t checkoutId,
                            int32_t time, PF_PreRenderExtra* extra, bool useFullFrame) {
  PF_InData* in = context.inData;
  LayerCheckout result;
  result.time = time;
  result.checkoutId = checkoutId;

  if (!isPremiere(in)) {
    // Checkouts of this kind exist only in Smart Pre-Render.
    if (!extra || !extra->input || !extra->output || !extra->cb) {
      logError("error during checkout");
      throw std::exception();
    }
    {
      HostSuite<PF_ParamUtilsSuite3> paramUtils(in, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
      const A_Time start{time, in->time_scale};
      const A_Time duration{in->time_step, in->time_scale};
      if (paramUtils->PF_GetCurrentState(in->effect_ref, index, &start, &duration,
                                         &result.layerState) != PF_Err_NONE) {
        // A missing state is not fatal: the frame gets a key that matches nothing cached, which
        // costs a recomputation but cannot return another frame's result.
        result.layerState = uniqueState();
      }
    }
    // Works on a copy, so widening the rectangle leaves the host's own request as it was.
    PF_RenderRequest request = extra->input->output_request;
    if (useFullFrame) {
      request.rect = {0, 0, in->width, in->height};
      // Tells the host that the result may cover more than the area it asked for; setOutputSize
      // widens the result rectangle to match.
      extra->output->flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
    }
    logTrace("in data sizes {}, {}", in->width, in->height);
    logTrace("AE request req {}, {}", request.rect.right - request.rect.left,
             request.rect.bottom - request.rect.top);
    // Keeps the colour of fully transparent pixels, which the host may otherwise discard.
    request.preserve_rgb_of_zero_alpha = true;
    if (extra->cb->checkout_layer(in->effect_ref, index, checkoutId, &request, time, in->time_step,
                                  in->time_scale, &result.checkoutResult) != PF_Err_NONE) {
      logError("error during checkout");
      throw std::exception();
    }
    result.smartRender = true;
  } else {
    if (in->inter.checkout_param(in->effect_ref, index, time, in->time_step, in->time_scale,
                                 &result.layerParam) != PF_Err_NONE) {
      // Nothing was checked out: there is no frame to render and nothing to
      // check in later.
      logError("error during checkout");
      throw std::exception();
    }
    // Copies the world's description, not its pixels: the data pointer still refers to the host's
    // memory, so layerParam must stay checked out while the world is in use.
    result.world = new PF_EffectWorld(result.layerParam.u.ld);
    result.layerState = pixelState(in, *result.world);
    // A denominator of 0 counts as 1, as in the render's size check: it would
    // make an infinite size that no integer holds.
    const auto w = static_cast<int32_t>(
        std::ceil(static_cast<float>(in->downsample_x.num) * static_cast<float>(in->width) /
                  static_cast<float>(std::max<A_u_long>(in->downsample_x.den, 1))));
    const auto h = static_cast<int32_t>(
        std::ceil(static_cast<float>(in->downsample_y.num) * static_cast<float>(in->height) /
                  static_cast<float>(std::max<A_u_long>(in->downsample_y.den, 1))));
    // Rounded up so that a partial pixel counts: 1921 x 1081 at 1/2 gives 961 x 541. Only
    // result_rect is set on this path.
    result.checkoutResult.result_rect = {0, 0, w, h};
    logTrace("PP request req {}, {}", w, h);
    result.smartRender = false;
  }
  const A_long* s = result.layerState.reserved;
  logDebug("curr state for index {} and time {}: {} {} {} {}", index, time, s[0], s[1], s[2], s[3]);
  return result;
}

// ---- Output rectangles -----------------------------------------------------------

namespace {
int32_t widthOf(const PF_LRect& r) { return r.right - r.left; }
int32_t heightOf(const PF_LRect& r) { return r.bottom - r.top; }
bool isEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }
}  // namespace

void unionRect(const PF_LRect& source, PF_LRect& destination) {
  // An empty side is skipped, not merged: joining {10, 10, 20, 20} with an all-zero rectangle
  // would otherwise stretch it to the origin.
  if (isEmpty(destination)) {
    destination = source;
    return;
  }
  if (isEmpty(source)) return;
  destination = {std::min(source.left, destination.left), std::min(source.top, destination.top),
                 std::max(source.right, destination.right),
                 std::max(source.bottom, destination.bottom)};
}

CommandResult OmbrixPlugin::setOutputSize(const PF_CheckoutResult* input, PF_PreRenderExtra* extra,
                                          const void* /*effectArgs*/) {
  PF_PreRenderOutput& output = *extra->output;
  logTrace("input result rect: {}, {}", widthOf(input->result_rect), heightOf(input->result_rect));
  logTrace("input max result rect: {}, {}", widthOf(input->max_result_rect),
           heightOf(input->max_result_rect));
  logTrace("output result rect: {}, {}", widthOf(output.result_rect), heightOf(output.result_rect));
  logTrace("output max result rect: {}, {}", widthOf(output.max_result_rect),
           heightOf(output.max_result_rect));
  unionRect(input->result_rect, output.result_rect);
  unionRect(input->max_result_rect, output.max_result_rect);
  // Has to follow both unions, since it copies the finished maximum.
  if (useFullFrame()) output.result_rect = output.max_result_rect;
  logTrace("result rect: {}, {}", widthOf(output.result_rect), heightOf(output.result_rect));
  logTrace("max result rect: {}, {}", widthOf(output.max_result_rect),
           heightOf(output.max_result_rect));
  return {};
}

// ---- Pixels ----------------------------------------------------------------------------

void LayerCheckout::checkoutPixels(EffectContext& context) {
  // Premiere Pro records already hold their world, and records inserted by a lookup have no
  // checkout to fetch from; both leave here unchanged.
  if (!smartRender) return;
  logTrace("fill pixels from smartrender");
  if (world && world->data) {
    logDebug("layer pixels already checked out");
    return;
  }
  if (!world) logDebug("checkout result has empty world...");
  logDebug("world adress: {}", static_cast<const void*>(world));
  // The cast is unchecked: context.extra must belong to Smart Render here, whereas
  // checkoutInputLayers reads the same field as Pre-Render data.
  auto* extra = static_cast<PF_SmartRenderExtra*>(context.extra);
  if (!extra || !extra->cb) {
    logError("unknown checkout exception");
    throw std::exception();
  }
  const PF_Err err = extra->cb->checkout_layer_pixels(context.inData->effect_ref, checkoutId, &world);
  // Cancelling and running out of memory get exception types of their own, so a catcher can tell
  // them from other failures.
  if (err == PF_Interrupt_CANCEL) {
    logError("want to cancel...");
    logError("throw interrupt");
    throw PFInterruptCancelException();
  }
  if (err == PF_Err_OUT_OF_MEMORY) throw PFOutOfMemoryException();
  if (err != PF_Err_NONE) {
    logError("{}", err);
    logError("unknown checkout exception");
    throw std::exception();
  }
  logDebug("world adress after checkout: {}", static_cast<const void*>(world));
  logDebug("checked out layer pixels");
  if (world) logTrace("size: {} {}", world->width, world->height);
}

// smartRender names the kind of render that is ending, while each record's own flag tells how it
// was checked out; something is given back only where the two agree. With false, Smart Render
// records just vanish with the map.
CommandResult OmbrixPlugin::cleanupLayerMap(EffectContext& context, bool smartRender) {
  if (!context.args || !context.args->layers) return {};
  LayerCheckoutMap* map = context.args->layers;
  PF_InData* in = context.inData;
  auto* extra = static_cast<PF_SmartRenderExtra*>(context.extra);
  for (auto& [offset, checkout] : *map) {
    if (smartRender) {
      // Records that were never checked out (inserted by a lookup) have no
      // checkout id of their own to give back.
      if (checkout.smartRender && extra && extra->cb) {
        extra->cb->checkin_layer_pixels(in->effect_ref, checkout.checkoutId);
      }
      checkout.world = nullptr;  // the host's world, not ours
    } else if (!checkout.smartRender && checkout.world) {
      // Ends the checkout that kept the pixels valid; the delete after it frees only the copied
      // description.
      in->inter.checkin_param(in->effect_ref, &checkout.layerParam);
      delete checkout.world;
      checkout.world = nullptr;
    }
  }
  delete map;
  // Makes a second cleanup return at once, and a later layerEntry fail with a log line instead of
  // using the deleted map.
  context.args->layers = nullptr;
  return {};
}

}  // namespace ombrix
