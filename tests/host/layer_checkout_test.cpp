// Input-layer checkout, called directly over a fake host: checkout ids and
// order, request times and their clipping, output rectangles, the Premiere Pro
// checkout and its layer state, the pixel fetch and its failures, and the
// clean-up.
#include "ombrix-ai/host/layer_checkout.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "effect_fixture.h"
#include "fake_host.h"

namespace {

using hostsim::Image;
using korvane_test::FakeHost;
using korvane_test::LogCapture;
using korvane_test::worldOf;
using ombrix::CommandResult;
using ombrix::EffectContext;

// A plug-in whose only interesting operations are the list of frame offsets,
// the full-frame switch and a failure of the output rectangles.
class OffsetsPlugin : public korvane_test::BarePlugin {
 public:
  // Offset 0 alone by default, which is the one frame that sizes the output.
  std::vector<int32_t> offsets{0};
  // Results with code 0 let the checkout go on; a test sets another code to see where it stops.
  CommandResult offsetsResult;
  CommandResult outputSizeResult;
  bool fullFrame = false;

  bool useFullFrame() override { return fullFrame; }
  // The failure returns before the base class runs, so the output rectangles stay untouched. With
  // code 0 the real implementation does the work, and the tests see its rectangles.
  CommandResult setOutputSize(const PF_CheckoutResult* input, PF_PreRenderExtra* extra,
                              const void* effectArgs) override {
    if (outputSizeResult.code != 0) return outputSizeResult;
    return OmbrixPlugin::setOutputSize(input, extra, effectArgs);
  }
  // The list is filled in even when a failure is returned, so a caller that ignored the code would
  // go on to check frames out.
  CommandResult frameOffsets(const void*, std::vector<int32_t>& out) override {
    out = offsets;
    return offsetsResult;
  }
};

// The pre-render records of a fake After Effects host; checkout_layer records
// each call and answers with the request's rectangle.
struct PreRender {
  // Static because the callback is a plain static function with no access to the instance. All
  // instances share the list and the answer, so the constructor resets both and only one instance
  // should be in use at a time.
  static inline std::vector<std::pair<A_long, A_long>> checkouts;  // (checkout id, time)
  static inline PF_Err answer = PF_Err_NONE;

  PF_PreRenderInput input{};
  PF_PreRenderOutput output{};
  PF_PreRenderCallbacks callbacks{&checkoutLayer};
  // Points at the members above, so the object has to stay where it is while a context refers to
  // it: a copy would still point into the original.
  PF_PreRenderExtra extra{&input, &output, &callbacks};

  PreRender() {
    checkouts.clear();
    answer = PF_Err_NONE;
    input.output_request.rect = {0, 0, 640, 360};
  }

  static PF_Err checkoutLayer(PF_ProgPtr, PF_ParamIndex, A_long id, const PF_RenderRequest* request,
                              A_long time, A_long, A_u_long, PF_CheckoutResult* result) {
    // Recorded before the answer is looked at, so a refused request appears in the list as well.
    checkouts.push_back({id, time});
    if (answer != PF_Err_NONE) return answer;
    result->result_rect = request->rect;
    // Larger than the requested 640 by 360, so that the result and the maximal rectangle can be
    // told apart in the output.
    result->max_result_rect = {0, 0, 1280, 720};
    return PF_Err_NONE;
  }
};

TEST(LayerCheckout, CheckoutIdsInterleaveFutureAndPastFrames) {
  // Offset 0 has id 0, a future offset n has 2n and a past offset -n has 2n - 1. Offset 3 gives 6
  // and offset -3 gives 5, so no two offsets share an id.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},  {1, 2},  {-1, 1}, {2, 4},
                                               {-2, 3}, {3, 6}, {-3, 5}};
  for (const auto& [offset, id] : cases) EXPECT_EQ(ombrix::checkoutIdOf(offset), id) << offset;
}

TEST(LayerCheckout, FramesAreCheckedOutInTheEffectsOrderAndOnlyOffsetZeroSizesTheOutput) {
  FakeHost host;
  host.in.current_time = 100;
  PreRender pre;
  host.context.extra = &pre.extra;
  // The checkout creates the map itself, which the test checks further down.
  host.args.layers = nullptr;
  OffsetsPlugin plugin;
  plugin.offsets = {0, -3, 3, -2, 2, -1, 1};
  LogCapture log;
  EXPECT_EQ(plugin.checkoutInputLayers(host.context).code, 0);
  // Each pair is the id and the time for one offset, in the order of the plug-in's list. Offset -3
  // gives id 5 and time 100 - 3 = 97. The ids are therefore not ascending: they depend on the
  // offset, not on the position in the list.
  const std::vector<std::pair<A_long, A_long>> expected = {
      {0, 100}, {5, 97}, {6, 103}, {3, 98}, {4, 102}, {1, 99}, {2, 101}};
  EXPECT_EQ(PreRender::checkouts, expected);
  // Seven frames but one call: were the other frames to size the output too, this count would
  // rise.
  EXPECT_EQ(log.count("run set output size"), 1);
  EXPECT_EQ(pre.output.result_rect.right, 640);
  EXPECT_EQ(pre.output.max_result_rect.bottom, 720);
  ASSERT_NE(host.args.layers, nullptr);
  EXPECT_EQ(host.args.layers->size(), 7u);
  EXPECT_EQ(host.args.layers->at(-3).checkoutId, 5);
  EXPECT_TRUE(host.args.layers->at(2).smartRender);
  // Pre-render asks only for the rectangle and the state; the pixels are fetched later.
  EXPECT_EQ(host.args.layers->at(2).world, nullptr);
  plugin.cleanupLayerMap(host.context, false);
  // The pointer is cleared along with the map, so nothing can reach the old records through the
  // arguments.
  EXPECT_EQ(host.args.layers, nullptr);
}

TEST(LayerCheckout, FailuresOfTheOffsetsOrTheHostEndTheCheckout) {
  FakeHost host;
  PreRender pre;
  host.context.extra = &pre.extra;
  OffsetsPlugin plugin;
  // A failure of the effect's own list comes back as its code, and the host is never asked for a
  // frame.
  plugin.offsetsResult = {5, {}};
  LogCapture log;
  EXPECT_EQ(plugin.checkoutInputLayers(host.context).code, 5);
  EXPECT_TRUE(log.has(spdlog::level::err, "request times failed with 5. Return!"));
  EXPECT_TRUE(PreRender::checkouts.empty());
  // Clears away the first attempt's map before the second attempt begins with the same arguments.
  plugin.cleanupLayerMap(host.context, false);

  plugin.offsetsResult = {};
  // Unlike the failure above, a refusal by the host surfaces as an exception and not as a returned
  // code.
  PreRender::answer = PF_Err_BAD_CALLBACK_PARAM;
  EXPECT_THROW(plugin.checkoutInputLayers(host.context), std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "error during checkout"));
  plugin.cleanupLayerMap(host.context, false);
}

TEST(LayerCheckout, AFailedOutputSizeEndsTheCheckoutWithoutStoringTheFrame) {
  FakeHost host;
  PreRender pre;
  host.context.extra = &pre.extra;
  OffsetsPlugin plugin;
  plugin.offsets = {0, 1};
  plugin.outputSizeResult = {7, {}};
  LogCapture log;
  EXPECT_EQ(plugin.checkoutInputLayers(host.context).code, 7);
  EXPECT_TRUE(log.has(spdlog::level::err, "set output size failed with 7. Return!"));
  EXPECT_EQ(PreRender::checkouts.size(), 1u);  // offset 1 never asked for
  ASSERT_NE(host.args.layers, nullptr);
  // The output is sized before the record goes into the map, so a failure leaves the map in place
  // but empty, and the clean-up still has something to remove.
  EXPECT_TRUE(host.args.layers->empty());
  plugin.cleanupLayerMap(host.context, false);
}

TEST(LayerCheckout, AFullFrameEffectGetsTheMaximalOutputRectangle) {
  FakeHost host;
  PreRender pre;
  host.in.width = 1280;
  host.in.height = 720;
  host.context.extra = &pre.extra;
  // Already larger than the layer on every side. The union with the layer's (0, 0, 1280, 720)
  // leaves it unchanged, so any other result rectangle would show that it was not copied from
  // here.
  pre.output.max_result_rect = {-50, -40, 1400, 800};
  OffsetsPlugin plugin;
  plugin.fullFrame = true;
  EXPECT_EQ(plugin.checkoutInputLayers(host.context).code, 0);
  // The input's result is the whole layer (0, 0, 1280, 720); the output's
  // result rectangle then copies the grown maximal one.
  EXPECT_EQ(host.args.layers->at(0).checkoutResult.result_rect.right, 1280);
  EXPECT_EQ(pre.output.result_rect.left, -50);
  EXPECT_EQ(pre.output.result_rect.top, -40);
  EXPECT_EQ(pre.output.result_rect.right, 1400);
  EXPECT_EQ(pre.output.result_rect.bottom, 800);
  plugin.cleanupLayerMap(host.context, false);
}

TEST(LayerCheckout, RequestTimesAreClippedToTheLayer) {
  FakeHost host;
  OffsetsPlugin plugin;
  // In point 48 and duration 24 in a layer time scale of 24; effect scale 30:
  // the layer spans 60 .. 90.
  host.inPoint = {48, 24};
  host.duration = {24, 24};
  // The layer's times are converted from its own scale to the effect's: 48 / 24 is 2 seconds, or
  // 60 units at 30 per second, and the duration of 1 second becomes 30 units.
  host.in.time_scale = 30;
  // An offset counts frames, so it is multiplied by this step before it is added to the current
  // time.
  host.in.time_step = 2;
  const ombrix::LayerTimeRange range = ombrix::layerTimeRange(&host.in, AEGP_LTimeMode_LayerTime);
  EXPECT_EQ(range.inPoint.value, 60);
  EXPECT_EQ(range.inPoint.scale, 30u);
  EXPECT_EQ(range.duration.value, 30);

  // Times before the in point move up to 60 and times past the end move down to 90. The end
  // itself, 60 + 30, is still allowed.
  const std::pair<A_long, int32_t> cases[] = {{40, 60}, {70, 70}, {90, 90}, {120, 90}};
  for (const auto& [current, expected] : cases) {
    host.in.current_time = current;
    EXPECT_EQ(plugin.requestTime(&host.in, 0, true), expected) << current;
  }
  host.in.current_time = 70;
  // 70 - 3 * 2 = 64. The last argument switches the clipping: without it, offset 20 gives 70 + 40
  // = 110, beyond the layer, and with it the end, 90.
  EXPECT_EQ(plugin.requestTime(&host.in, -3, false), 64);
  EXPECT_EQ(plugin.requestTime(&host.in, 20, false), 110);
  EXPECT_EQ(plugin.requestTime(&host.in, 20, true), 90);
}

TEST(LayerCheckout, PremiereProLayersSpanTheWholeClip) {
  FakeHost host;
  host.premierePro();
  host.in.total_time = 240;
  const ombrix::LayerTimeRange range = ombrix::layerTimeRange(&host.in, AEGP_LTimeMode_LayerTime);
  EXPECT_EQ(range.inPoint.value, 0);
  EXPECT_EQ(range.duration.value, 240);
  // The range comes from the effect's own total time, without asking for the layer suite.
  EXPECT_EQ(host.calls["acquire AEGP Layer Suite"], 0);
}

TEST(LayerCheckout, UnionRect) {
  struct Case {
    PF_LRect destination, source, expected;
  };
  // A rectangle without width or height counts as empty. An empty source leaves the destination
  // alone, as in the second case, where left and right are both 50. Otherwise each side moves
  // outwards where needed: the third case takes left -10 and bottom 120 from the source and keeps
  // top 0 and right 100.
  const Case cases[] = {
      {{0, 0, 0, 0}, {10, 10, 20, 20}, {10, 10, 20, 20}},
      {{0, 0, 100, 100}, {50, 50, 50, 60}, {0, 0, 100, 100}},
      {{0, 0, 100, 100}, {-10, 20, 50, 120}, {-10, 0, 100, 120}},
      {{5, 5, 5, 9}, {1, 1, 1, 1}, {1, 1, 1, 1}},  // an empty destination takes even an empty source
  };
  for (const Case& c : cases) {
    // The destination is both input and result, so each case works on a copy.
    PF_LRect destination = c.destination;
    ombrix::unionRect(c.source, destination);
    EXPECT_EQ(destination.left, c.expected.left);
    EXPECT_EQ(destination.top, c.expected.top);
    EXPECT_EQ(destination.right, c.expected.right);
    EXPECT_EQ(destination.bottom, c.expected.bottom);
  }
}

TEST(LayerCheckout, AfterEffectsTakesTheHostsStateAndMakesAMissingOneUnique) {
  FakeHost host;
  PreRender pre;
  host.stateToHandOut = {{7, 8, 9, 10}};
  const ombrix::LayerCheckout given = ombrix::checkoutLayer(host.context, 0, 0, 5, &pre.extra, false);
  EXPECT_EQ(given.layerState.reserved[0], 7);
  EXPECT_EQ(given.layerState.reserved[3], 10);
  // The caller's request still has its flag off after the call.
  EXPECT_TRUE(pre.input.output_request.preserve_rgb_of_zero_alpha == 0);  // a copy was sent

  // Without a state from the host, two checkouts of the same frame must not look alike, or a
  // cached result could be taken for a frame that has changed. Each call therefore gets a state of
  // its own.
  host.currentStateError = PF_Err_BAD_CALLBACK_PARAM;
  const ombrix::LayerCheckout a = ombrix::checkoutLayer(host.context, 0, 0, 5, &pre.extra, false);
  const ombrix::LayerCheckout b = ombrix::checkoutLayer(host.context, 0, 0, 5, &pre.extra, false);
  // Arrays would be compared by address, so the four values are copied into vectors to compare
  // their contents.
  EXPECT_NE(std::vector<A_long>(a.layerState.reserved, a.layerState.reserved + 4),
            std::vector<A_long>(b.layerState.reserved, b.layerState.reserved + 4));
  EXPECT_NE(a.layerState.reserved[0], 7);
}

TEST(LayerCheckout, FullFrameRequestsTheWholeLayer) {
  FakeHost host;
  PreRender pre;
  host.in.width = 1280;
  host.in.height = 720;
  // Set beforehand to show that the full-frame checkout replaces the flags: a caller that wants
  // this one has to set it after the checkout.
  pre.output.flags = PF_RenderOutputFlag_GPU_RENDER_POSSIBLE;
  const ombrix::LayerCheckout r = ombrix::checkoutLayer(host.context, 0, 0, 0, &pre.extra, true);
  // The host answers with the rectangle it was asked for, so 1280 instead of 640 shows that the
  // request was widened to the whole layer.
  EXPECT_EQ(r.checkoutResult.result_rect.right, 1280);
  EXPECT_EQ(r.checkoutResult.result_rect.bottom, 720);
  EXPECT_EQ(pre.output.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);  // written, not or-ed
}

TEST(LayerCheckout, PremiereProChecksTheLayerParameterOutAndRoundsTheSizeUp) {
  FakeHost host;
  host.premierePro();
  host.in.width = 1001;
  host.in.height = 600;
  // 1001 / 2 is 500.5 and rounds up to 501, while 600 / 2 is exactly 300. Rounding down would lose
  // the last column.
  host.in.downsample_x = {1, 2};
  host.in.downsample_y = {1, 2};
  Image image = Image::blank(501, 300, PF_PixelFormat_ARGB32);
  host.layerToHandOut = worldOf(image);
  // No pre-render records are passed: this host's checkout goes through the layer parameter and
  // not through the smart render callbacks.
  ombrix::LayerCheckout r = ombrix::checkoutLayer(host.context, 0, 0, 3, nullptr, false);
  EXPECT_EQ(r.checkoutResult.result_rect.right, 501);
  EXPECT_EQ(r.checkoutResult.result_rect.bottom, 300);
  EXPECT_FALSE(r.smartRender);
  ASSERT_NE(r.world, nullptr);
  // The record refers to the host's pixels and does not copy them, so they are valid only until
  // the parameter is checked in.
  EXPECT_EQ(r.world->data, image.bytes.data());
  EXPECT_EQ(host.calls["checkout_param"], 1);

  // Allocated on the heap because the clean-up takes the map over. It also receives the record
  // with its world, which is why the test does not delete that world itself.
  host.args.layers = new ombrix::LayerCheckoutMap();
  (*host.args.layers)[0] = r;
  OffsetsPlugin plugin;
  plugin.cleanupLayerMap(host.context, false);
  EXPECT_EQ(host.calls["checkin_param"], 1);
  EXPECT_EQ(host.args.layers, nullptr);
}

TEST(LayerCheckout, APremiereProDownsampleDenominatorOfZeroCountsAsOne) {
  FakeHost host;
  host.premierePro();
  host.in.width = 1001;
  host.in.height = 600;
  // Taken as 1/1, so the size stays 1001 by 600 and there is no division by zero.
  host.in.downsample_x = {1, 0};
  host.in.downsample_y = {1, 0};
  Image image = Image::blank(1001, 600, PF_PixelFormat_ARGB32);
  host.layerToHandOut = worldOf(image);
  ombrix::LayerCheckout r = ombrix::checkoutLayer(host.context, 0, 0, 3, nullptr, false);
  EXPECT_EQ(r.checkoutResult.result_rect.right, 1001);
  EXPECT_EQ(r.checkoutResult.result_rect.bottom, 600);
  // No map and no clean-up here, so the world of a Premiere Pro checkout is released by hand.
  delete r.world;
}

// No time converts to a time scale of 0: the checkout fails with the host's
// code before any frame is checked out, in either host.
TEST(LayerCheckout, ATimeScaleOfZeroChecksNothingOut) {
  for (const bool premiere : {false, true}) {
    SCOPED_TRACE(premiere ? "Premiere Pro" : "After Effects");
    FakeHost host;
    PreRender pre;
    host.context.extra = &pre.extra;
    if (premiere) host.premierePro();
    host.in.time_scale = 0;
    Image image = Image::blank(8, 8, PF_PixelFormat_ARGB32);
    // Only the Premiere Pro pass could use this layer; the zero call count below shows that it was
    // not asked for.
    host.layerToHandOut = worldOf(image);
    OffsetsPlugin plugin;
    plugin.offsets = {0, 1};
    LogCapture log;
    EXPECT_EQ(plugin.checkoutInputLayers(host.context).code, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(log.has(spdlog::level::err, "time scale is 0"));
    EXPECT_TRUE(PreRender::checkouts.empty());
    EXPECT_EQ(host.calls["checkout_param"], 0);
    // The map is created before the times are worked out, so the clean-up has to run after this
    // failure too.
    ASSERT_NE(host.args.layers, nullptr);
    EXPECT_TRUE(host.args.layers->empty());
    plugin.cleanupLayerMap(host.context, false);

    // Called directly, the range has no result code to return, so the same condition is an
    // exception here.
    EXPECT_THROW(ombrix::layerTimeRange(&host.in, AEGP_LTimeMode_LayerTime), std::exception);
    EXPECT_TRUE(log.has(spdlog::level::err, "could not get layer durations"));
  }
}

TEST(LayerCheckout, AFailedPremiereProCheckoutHoldsNothingToGiveBack) {
  FakeHost host;
  host.premierePro();
  host.checkoutParamError = PF_Err_OUT_OF_MEMORY;
  LogCapture log;
  EXPECT_THROW(ombrix::checkoutLayer(host.context, 0, 0, 3, nullptr, false), std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "error during checkout"));
  // Nothing was checked out, so a check-in would give back something the host never lent.
  EXPECT_EQ(host.calls["checkin_param"], 0);
}

TEST(LayerCheckout, PremiereProStatesFollowThePixels) {
  FakeHost host;
  host.premierePro();
  // 4 * 3 pixels with 4 channels make 48 values.
  Image first = Image::fromRgba(4, 3, std::vector<float>(48, 0.25f), PF_PixelFormat_ARGB64, 2);
  Image same = first;
  Image other = first;
  // Changes one channel of the very last pixel, column 3 of row 2, so a state that skipped the end
  // of the image would miss it.
  other.setRgba(3, 2, 0, 0.75f);
  // Runs a full checkout of the image and keeps only its state, which outlives the record. The
  // world is deleted each time because no map holds it.
  auto stateOf = [&](Image& image) {
    host.layerToHandOut = worldOf(image);
    ombrix::LayerCheckout r = ombrix::checkoutLayer(host.context, 0, 0, 0, nullptr, false);
    delete r.world;
    return std::vector<A_long>(r.layerState.reserved, r.layerState.reserved + 4);
  };
  const std::vector<A_long> a = stateOf(first);
  EXPECT_EQ(stateOf(same), a);
  // Padding is not content: the same pixels in wider rows.
  same = Image::fromRgba(4, 3, std::vector<float>(48, 0.25f), PF_PixelFormat_ARGB64, 5);
  EXPECT_EQ(stateOf(same), a);
  EXPECT_NE(stateOf(other), a);
}

TEST(LayerCheckout, PixelsAreFetchedOnceAndOnlyForAfterEffectsRecords) {
  FakeHost host;
  Image image = Image::blank(4, 4, PF_PixelFormat_ARGB32);
  PF_EffectWorld world = worldOf(image);
  host.pixelsToHandOut = &world;
  ombrix::LayerCheckout r;
  r.smartRender = true;
  r.checkoutPixels(host.context);
  // The second call finds the world already set and does not ask the host again.
  r.checkoutPixels(host.context);
  EXPECT_EQ(r.world, &world);
  EXPECT_EQ(host.calls["checkout_layer_pixels"], 1);

  ombrix::LayerCheckout premiere;
  // This record lacks the smart render flag, so the call does nothing, and the count, which covers
  // the whole test, stays at 1.
  premiere.checkoutPixels(host.context);
  EXPECT_EQ(host.calls["checkout_layer_pixels"], 1);
}

TEST(LayerCheckout, PixelFetchFailuresBecomeTheHostsExceptions) {
  FakeHost host;
  LogCapture log;
  // Uses a new record for each code, so no world left by an earlier call can suppress the fetch.
  auto fetchWith = [&](PF_Err code) {
    host.checkoutPixelsError = code;
    ombrix::LayerCheckout r;
    r.smartRender = true;
    r.checkoutPixels(host.context);
  };
  // Cancelling and running out of memory have exception types of their own, so callers can tell
  // them from other failures. Any other code used here ends in a general exception, with its
  // number in the log.
  EXPECT_THROW(fetchWith(PF_Interrupt_CANCEL), ombrix::PFInterruptCancelException);
  EXPECT_TRUE(log.has(spdlog::level::err, "want to cancel..."));
  EXPECT_THROW(fetchWith(PF_Err_OUT_OF_MEMORY), ombrix::PFOutOfMemoryException);
  EXPECT_THROW(fetchWith(PF_Err_INVALID_INDEX), std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "513"));
  EXPECT_TRUE(log.has(spdlog::level::err, "unknown checkout exception"));
}

TEST(LayerCheckout, SmartRenderCleanUpChecksInOnlyRealCheckouts) {
  FakeHost host;
  Image image = Image::blank(4, 4, PF_PixelFormat_ARGB32);
  PF_EffectWorld world = worldOf(image);
  // On the heap because the clean-up disposes of the map; the world above is on the stack and must
  // survive it.
  auto* map = new ombrix::LayerCheckoutMap();
  (*map)[0].smartRender = true;
  (*map)[0].world = &world;  // the host's: not ours to free
  (*map)[-1].smartRender = true;
  (*map)[4];  // inserted by a lookup, never checked out
  host.args.layers = map;
  OffsetsPlugin plugin;
  EXPECT_EQ(plugin.cleanupLayerMap(host.context, true).code, 0);
  // Offsets 0 and -1 are checked in, and offset -1 has no world. What decides is the smart render
  // flag and not fetched pixels, so offset 4, with the flag unset, is passed over.
  EXPECT_EQ(host.calls["checkin_layer_pixels"], 2);
  EXPECT_EQ(host.args.layers, nullptr);
}

}  // namespace
