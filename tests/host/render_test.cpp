// Renders through the simulated host and EffectMain with the test effect, in
// After Effects (Smart Pre-Render and Smart Render) and Premiere Pro (Render):
// small frames copied through, the watermark on both paths, the GPU flag and
// frameworks, the preview early out, cancels at every progress call, cached
// neighbours that are never fetched, and a clean ledger after every render.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "effect_fixture.h"
#include "fake_host.h"
#include "ombrix-ai/host/render.h"

namespace {

using hostsim::Image;
using hostsim::Mode;
using hostsim::RenderOptions;
using hostsim::RenderOutcome;
using korvane_test::freshHost;
using korvane_test::LogCapture;
using korvane_test::ScopedEnv;

// One colour everywhere: a copy keeps it, the test effect's render is black.
Image solid(int width, int height, PF_PixelFormat format = PF_PixelFormat_ARGB32) {
  // The four channels differ, so swapped channels in a copy would show up in allPixels as well as
  // a wrong colour. The vector must hold width * height * 4 floats, for example 9600 for 60 x 40.
  std::vector<float> rgba;
  for (int i = 0; i < width * height; ++i) rgba.insert(rgba.end(), {0.2f, 0.6f, 0.4f, 1.0f});
  return Image::fromRgba(width, height, rgba, format);
}

// The tolerance of 1/255 is one step of an 8-bit channel, so the same expected colour serves 8-bit
// and float frames after rounding.
bool allPixels(const Image& image, float r, float g, float b, float a) {
  // Without this an empty output would skip both loops and count as a match, so a render that
  // delivered no pixels would pass.
  if (image.empty()) return false;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const float expected[4] = {r, g, b, a};
      for (int c = 0; c < 4; ++c)
        if (std::abs(image.rgba(x, y, c) - expected[c]) > 1.0f / 255.0f) return false;
    }
  return true;
}

// Each test gets its own fixture, but tests that loop over modes or faults call start again inside
// the loop, which replaces the host and everything it has cached.
class Render : public testing::Test {
 protected:
  // Brings a new host to the state a render needs: global setup, then parameters, then sequence
  // data. Environment switches and their ScopedEnv objects are created before this call, while
  // parameters, faults and removed suites are set after it. It has to return void, because the
  // ASSERT macros return from the function they stand in.
  void start(Mode mode) {
    // Assignment alone would build the new host before it destroyed the old one, so the old one
    // has to go first.
    host.reset();  // one host per process at a time
    host = freshHost(mode);
    host->globalSetup();
    ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
    ASSERT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  }

  // Uses the same factor on both axes, with fractions dropped: 1920 x 1080 with den 32 gives 60 x
  // 33, since 1080 / 32 is 33.75. The cast is needed because braces do not accept a signed
  // variable for an unsigned member.
  static RenderOptions downsampled(A_long den) {
    RenderOptions options;
    options.downsampleX = {1, static_cast<A_u_long>(den)};
    options.downsampleY = {1, static_cast<A_u_long>(den)};
    return options;
  }

  std::unique_ptr<hostsim::Host> host;
};

// One source frame serves both halves, so only the downsampling decides the path. Both sides of 60
// x 33 are under 64 and both sides of 120 x 67 are over it; a frame with just one short side is
// not covered here.
TEST_F(Render, AFrameBelow64PixelsIsCopiedThroughAndALargerOneRenders) {
  const Image frame = solid(1920, 1080);
  for (const Mode mode : {Mode::afterEffects, Mode::premierePro}) {
    SCOPED_TRACE(mode == Mode::afterEffects ? "After Effects" : "Premiere Pro");
    start(mode);
    // Premiere Pro would copy every downsampled preview through otherwise.
    host->setParam("Deactivate Prerendering", "off");
    LogCapture log;
    const RenderOutcome small = host->renderFrame(frame, downsampled(32));  // 60 x 33
    EXPECT_EQ(small.code, PF_Err_NONE);
    EXPECT_TRUE(log.has("early out with small resolution"));
    EXPECT_TRUE(allPixels(small.output, 0.2f, 0.6f, 0.4f, 1.0f));
    // The copy returns before the first progress call, so a small frame offers the host no point
    // to cancel at.
    EXPECT_EQ(small.progressCalls, 0);
    // The 1 is the sequence data made by start, which stays allocated until a set-down. Everything
    // the render itself took must be gone again, so the number is the same after successful,
    // failed and cancelled renders.
    EXPECT_LEDGER_CLEAN(*host, 1);

    const RenderOutcome rendered = host->renderFrame(frame, downsampled(16));  // 120 x 67
    EXPECT_EQ(rendered.code, PF_Err_NONE);
    EXPECT_TRUE(allPixels(rendered.output, 0, 0, 0, 1));
    // Two is the count for the test effect without its graph; the cancel test below relies on the
    // graph making more.
    EXPECT_EQ(rendered.progressCalls, 2);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
}

// The callback time is a part of the effect's time, so the second comparison is strict: the
// module's own work must take up some time outside the callbacks.
TEST_F(Render, TheHostSplitsEffectMainsTimeIntoItsCallbacksAndTheModules) {
  for (const Mode mode : {Mode::afterEffects, Mode::premierePro}) {
    SCOPED_TRACE(mode == Mode::afterEffects ? "After Effects" : "Premiere Pro");
    start(mode);
    host->setParam("Deactivate Prerendering", "off");
    // A copied-through frame spends time in the host's copy callback.
    const RenderOutcome outcome = host->renderFrame(solid(1920, 1080), downsampled(32));
    ASSERT_EQ(outcome.code, PF_Err_NONE);
    EXPECT_GT(outcome.callbackSeconds, 0.0);
    EXPECT_GT(outcome.effectSeconds, outcome.callbackSeconds);
  }
}

TEST_F(Render, TheWatermarkMarksCopiedAndRenderedFrames) {
  // Declared before the loop so that the switch is set for the start and the renders of both
  // modes.
  ScopedEnv watermark("KORVANE_TEST_WATERMARK", "1");
  for (const Mode mode : {Mode::afterEffects, Mode::premierePro}) {
    SCOPED_TRACE(mode == Mode::afterEffects ? "After Effects" : "Premiere Pro");
    start(mode);
    LogCapture log;
    // Copied through: opaque blue diagonals over the input.
    const RenderOutcome small = host->renderFrame(solid(60, 40, PF_PixelFormat_ARGB128), {});
    EXPECT_EQ(small.code, PF_Err_NONE);
    EXPECT_TRUE(log.has(spdlog::level::warn, "draw watermark"));
    // Pixel (0, 0) lies on a diagonal and turns pure blue, while (30, 5) lies between diagonals
    // and must keep the input's red of 0.2. Together they show that the mark is drawn over the
    // copy and does not replace it.
    EXPECT_FLOAT_EQ(small.output.rgba(0, 0, 2), 1.0f);
    EXPECT_FLOAT_EQ(small.output.rgba(0, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(small.output.rgba(30, 5, 0), 0.2f);
    // Rendered: a yellow line in the middle of a black band.
    const RenderOutcome rendered = host->renderFrame(solid(400, 300), {});
    EXPECT_EQ(rendered.code, PF_Err_NONE);
    const Image& out = rendered.output;
    // Column 199 is next to the centre of the 400 pixel width and row 150 is the middle of the 300
    // pixel height. Each is sampled far from the other, so one line cannot stand in for both, and
    // (20, 20) lies on neither. The values 0 and 1 are exact in 8 bits, which allows the float
    // comparison.
    EXPECT_FLOAT_EQ(out.rgba(199, 20, 0), 1.0f);
    EXPECT_FLOAT_EQ(out.rgba(199, 20, 1), 1.0f);
    EXPECT_FLOAT_EQ(out.rgba(199, 20, 2), 0.0f);
    EXPECT_FLOAT_EQ(out.rgba(20, 150, 1), 1.0f);
    EXPECT_FLOAT_EQ(out.rgba(20, 20, 1), 0.0f);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
}

// Uses the same 60 x 40 size as the copied case above, so the switch is what makes the difference:
// every pixel, including the diagonals, must still be the input's.
TEST_F(Render, WithoutTheSwitchNothingIsMarked) {
  start(Mode::afterEffects);
  LogCapture log;
  const RenderOutcome small = host->renderFrame(solid(60, 40), {});
  EXPECT_TRUE(allPixels(small.output, 0.2f, 0.6f, 0.4f, 1.0f));
  EXPECT_FALSE(log.has("draw watermark"));
}

// At 128 x 128 the frame is too large for the small-frame copy. Checking the render command first
// makes sure that the error comes from the GPU command, and zero progress calls show that it came
// before any rendering.
TEST_F(Render, SmartRenderGpuWithAnUnknownFrameworkFailsBeforeRendering) {
  start(Mode::afterEffects);
  LogCapture log;
  RenderOptions options;
  options.gpuFramework = PF_GPU_Framework_OPENCL;
  const RenderOutcome outcome = host->renderFrame(solid(128, 128), options);
  EXPECT_EQ(outcome.renderCommand, PF_Cmd_SMART_RENDER_GPU);
  EXPECT_EQ(outcome.code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(log.has(spdlog::level::err, "gpu framework not know in prepare cuda context"));
  EXPECT_EQ(outcome.progressCalls, 0);
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// A rendered frame would be black, so finding the input's colour in the output is what shows that
// the copy was taken on the GPU path.
TEST_F(Render, SmartRenderGpuOnCudaCopiesSmallFramesDeviceToDevice) {
  start(Mode::afterEffects);
  RenderOptions options;
  options.gpuFramework = PF_GPU_Framework_CUDA;
  const RenderOutcome outcome = host->renderFrame(solid(60, 40, PF_PixelFormat_ARGB128), options);
  EXPECT_EQ(outcome.code, PF_Err_NONE);
  EXPECT_TRUE(allPixels(outcome.output, 0.2f, 0.6f, 0.4f, 1.0f));
  EXPECT_LEDGER_CLEAN(*host, 1);
}

TEST_F(Render, PremiereProCopiesADownsampledPreviewWhenPrerenderingIsOff) {
  start(Mode::premierePro);
  host->setParam("Deactivate Prerendering", "on");
  LogCapture log;
  // Half of 400 x 300 is 200 x 150, well above 64, so the small-frame rule cannot be the reason
  // for this copy.
  const RenderOutcome preview = host->renderFrame(solid(400, 300), downsampled(2));
  EXPECT_EQ(preview.code, PF_Err_NONE);
  EXPECT_TRUE(log.has("early out on preview"));
  EXPECT_TRUE(allPixels(preview.output, 0.2f, 0.6f, 0.4f, 1.0f));
  EXPECT_LEDGER_CLEAN(*host, 1);

  const RenderOutcome full = host->renderFrame(solid(400, 300), {});
  EXPECT_TRUE(allPixels(full.output, 0, 0, 0, 1));
  // The same capture covers both renders, so a count still at 1 means that the full-size frame did
  // not take the early out, although the parameter is still on.
  EXPECT_EQ(log.count("early out on preview"), 1);
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// The flag needs three things at once: CUDA present, the acceleration parameter on and the
// effect's consent. Each case after the first takes away exactly one of them, so a condition that
// is dropped from the module fails under its own name.
TEST_F(Render, OnlyACudaRenderInAfterEffectsIsMarkedGpuPossible) {
  struct Case {
    const char* name;
    bool cuda;
    bool acceleration;
    bool effectAllows;
    bool possible;
  };
  const Case cases[] = {
      {"cuda and acceleration", true, true, true, true},
      {"cuda without acceleration", true, false, true, false},
      {"acceleration without cuda", false, true, true, false},
      {"the effect declines", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv cuda("KORVANE_TEST_CUDA", c.cuda ? "1" : "0");
    // This switch is inverted: it is set to 1 when the effect declines, so effectAllows true has
    // to become 0.
    ScopedEnv declines("KORVANE_TEST_NO_GPU", c.effectAllows ? "0" : "1");
    start(Mode::afterEffects);
    host->setParam("Hardware Acceleration", c.acceleration ? "on" : "off");
    LogCapture log;
    const RenderOutcome outcome = host->renderFrame(solid(128, 128), {});
    EXPECT_EQ(outcome.code, PF_Err_NONE);
    EXPECT_EQ(outcome.gpuRenderPossible, c.possible);
    EXPECT_EQ(log.has("mark for gpu render possible"), c.possible);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
}

// A first render without a cancel counts the progress calls, then one render for each count is
// cancelled there. If the count were 5, the loop would cancel at calls 1 to 5, each on a new host.
// New progress calls are therefore covered without changing the test.
TEST_F(Render, ACancelAtAnyProgressCallReturns517AndLeavesNothingBehind) {
  ScopedEnv graph("KORVANE_TEST_GRAPH", "1");
  ScopedEnv offsets("KORVANE_TEST_OFFSETS", "3");
  for (const Mode mode : {Mode::afterEffects, Mode::premierePro}) {
    SCOPED_TRACE(mode == Mode::afterEffects ? "After Effects" : "Premiere Pro");
    start(mode);
    const hostsim::Clip clip = hostsim::Clip::fromImages({solid(96, 80), solid(96, 80), solid(96, 80)});
    RenderOptions options;
    // Frame 1 is the middle of the three, so it has a neighbour on both sides.
    options.time = 1;
    const int calls = host->renderFrame(clip, options).progressCalls;
    // The plain test effect makes 2 calls, so more than 2 shows that the graph is switched on and
    // that its nodes report progress too.
    ASSERT_GT(calls, 2);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE("cancel at progress call " + std::to_string(n));
      start(mode);  // an empty cache: every node runs again
      options.cancelAtProgressCall = n;
      const RenderOutcome outcome = host->renderFrame(clip, options);
      EXPECT_EQ(outcome.code, PF_Interrupt_CANCEL);
      // A cancel is the user's wish and not an error, so it must not carry a message for the host
      // to show.
      EXPECT_TRUE(outcome.message.empty());
      EXPECT_LEDGER_CLEAN(*host, 1);
    }
  }
}

TEST_F(Render, ANeighbourWhoseResultIsCachedIsNeverFetched) {
  ScopedEnv graph("KORVANE_TEST_GRAPH", "1");
  ScopedEnv offsets("KORVANE_TEST_OFFSETS", "3");
  start(Mode::afterEffects);
  std::vector<Image> frames;
  for (const float grey : {0.1f, 0.4f, 0.7f}) {
    // The fill sets all four channels, alpha included, to the same grey.
    frames.push_back(Image::fromRgba(96, 80, std::vector<float>(96 * 80 * 4, grey), PF_PixelFormat_ARGB32));
  }
  const hostsim::Clip clip = hostsim::Clip::fromImages(frames);
  RenderOptions options;
  options.time = 1;

  // The host's counters run on over all commands, so the test works with differences between
  // readings.
  const int before = host->callCount(hostsim::Callback::checkoutLayerPixels);
  const RenderOutcome first = host->renderFrame(clip, options);
  ASSERT_EQ(first.code, PF_Err_NONE);
  EXPECT_NEAR(first.output.rgba(5, 5, 0), 0.4f, 1.0f / 255.0f);  // the mean of the three
  const int firstFetches = host->callCount(hostsim::Callback::checkoutLayerPixels) - before;
  // Frame 1 is 0.4 itself, the same as the mean (0.1 + 0.4 + 0.7) / 3, so it is this count that
  // shows that the neighbours were read.
  EXPECT_GE(firstFetches, 3);
  EXPECT_LEDGER_CLEAN(*host, 1);

  // Every per-frame node is found in the cache now: only the current frame's
  // pixels are fetched, by the output checkout.
  const RenderOutcome second = host->renderFrame(clip, options);
  ASSERT_EQ(second.code, PF_Err_NONE);
  // With 0 fetches before, 4 in the first render and 5 now, this gives 5 - 0 - 4 = 1. No start may
  // come between the two renders, since it would throw the cache away.
  EXPECT_EQ(host->callCount(hostsim::Callback::checkoutLayerPixels) - before - firstFetches, 1);
  EXPECT_EQ(second.output.toRgba(), first.output.toRgba());
  EXPECT_LEDGER_CLEAN(*host, 1);

  // Another frame is another key.
  options.time = 2;
  const int third = host->callCount(hostsim::Callback::checkoutLayerPixels);
  ASSERT_EQ(host->renderFrame(clip, options).code, PF_Err_NONE);
  // A full cache hit costs 1 fetch, as the second render showed, so 2 or more means that the
  // result for time 1 was not taken for time 2.
  EXPECT_GE(host->callCount(hostsim::Callback::checkoutLayerPixels) - third, 2);
}

// Both frames have the same size, time and parameters and go through one host, so only their
// pixels can tell them apart. If the cache key left the pixels out, the second render would return
// the dark 0.2 instead of 0.8.
TEST_F(Render, PremiereProFramesWithOtherPixelsAtTheSameTimeDoNotShareResults) {
  ScopedEnv graph("KORVANE_TEST_GRAPH", "1");
  start(Mode::premierePro);
  const RenderOutcome dark = host->renderFrame(Image::fromRgba(96, 80, std::vector<float>(96 * 80 * 4, 0.2f),
                                                               PF_PixelFormat_ARGB32), {});
  const RenderOutcome light = host->renderFrame(Image::fromRgba(96, 80, std::vector<float>(96 * 80 * 4, 0.8f),
                                                                PF_PixelFormat_ARGB32), {});
  ASSERT_EQ(dark.code, PF_Err_NONE);
  ASSERT_EQ(light.code, PF_Err_NONE);
  EXPECT_NEAR(dark.output.rgba(3, 3, 0), 0.2f, 1.0f / 255.0f);
  EXPECT_NEAR(light.output.rgba(3, 3, 0), 0.8f, 1.0f / 255.0f);
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// The code is what the host's callback returns, and expected is what the effect must return for
// it.
struct HostFault {
  const char* name;
  hostsim::Callback callback;
  PF_Err code;
  PF_Err expected;
};

TEST_F(Render, HostFaultsDuringARenderReleaseEverything) {
  // Cancel and out of memory reach the host unchanged; the other code used here, an invalid index,
  // is turned into PF_Err_BAD_CALLBACK_PARAM whichever callback returned it.
  const HostFault faults[] = {
      {"pixels cancelled", hostsim::Callback::checkoutLayerPixels, PF_Interrupt_CANCEL, PF_Interrupt_CANCEL},
      {"pixels out of memory", hostsim::Callback::checkoutLayerPixels, PF_Err_OUT_OF_MEMORY,
       PF_Err_OUT_OF_MEMORY},
      {"pixels refused", hostsim::Callback::checkoutLayerPixels, PF_Err_INVALID_INDEX,
       PF_Err_BAD_CALLBACK_PARAM},
      {"output refused", hostsim::Callback::checkoutOutput, PF_Err_INVALID_INDEX, PF_Err_BAD_CALLBACK_PARAM},
      {"no pixel format", hostsim::Callback::getPixelFormat, PF_Err_INVALID_INDEX, PF_Err_BAD_CALLBACK_PARAM},
      {"copy refused", hostsim::Callback::copy, PF_Err_INVALID_INDEX, PF_Err_BAD_CALLBACK_PARAM},
  };
  for (const HostFault& f : faults) {
    SCOPED_TRACE(f.name);
    start(Mode::afterEffects);
    // Set after start, so that the fault cannot hit the setup commands.
    host->failCallback(f.callback, f.code);
    // The copy is only made for a small frame.
    const Image frame = f.callback == hostsim::Callback::copy ? solid(40, 40) : solid(96, 80);
    const RenderOutcome outcome = host->renderFrame(frame, {});
    EXPECT_EQ(outcome.code, f.expected);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
}

// A Smart Render that fails before it holds its pre-render's records (the
// handle suite refused, the handle not locked) still releases them.
TEST_F(Render, ASmartRenderFailingAtItsStartReleasesThePreRendersRecords) {
  {
    SCOPED_TRACE("lock of the pre-render handle refused");
    start(Mode::afterEffects);
    // The 2 picks the second lock from here on: the first belongs to the pre-render, which has to
    // succeed, as the check of preRenderCode confirms.
    host->failCallback(hostsim::Callback::lockHandle, PF_Err_INTERNAL_STRUCT_DAMAGED, 2);
    const RenderOutcome outcome = host->renderFrame(solid(96, 80), {});
    EXPECT_EQ(outcome.preRenderCode, PF_Err_NONE);
    EXPECT_EQ(outcome.code, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
  {
    SCOPED_TRACE("handle suite refused");
    // The first acquisition after the pre-render is the Smart Render's handle suite.
    RenderOutcome outcome;
    // Finds the right acquisition by trial, so the test need not know how many suites a pre-render
    // takes. If it took 4, n from 1 to 4 would fail the pre-render and n = 5 would be the first to
    // reach the Smart Render. Each try needs a new host, and the limit of 100 ends the search if
    // the pre-render never succeeds.
    for (int n = 1; n < 100; ++n) {
      start(Mode::afterEffects);
      host->failCallback(hostsim::Callback::acquireSuite, PF_Err_MISSING_SUITE, n);
      outcome = host->renderFrame(solid(96, 80), {});
      if (outcome.preRenderCode == PF_Err_NONE) break;
    }
    ASSERT_EQ(outcome.preRenderCode, PF_Err_NONE);
    EXPECT_EQ(outcome.code, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
}

// What a pre-render made is freed once: after the Smart Render, whose own
// clean-up steps keep their order, or when the host drops the pre-render.
TEST_F(Render, APreRendersRecordsAreFreedOnceWhetherOrNotASmartRenderFollows) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped after the pre-render" : "a Smart Render follows");
    start(Mode::afterEffects);
    LogCapture log;
    RenderOptions options;
    options.preRenderOnly = dropped;
    const Image frame = solid(96, 80);
    // From here to the end of the loop body this name hides the fixture's start, so the host must
    // be set up above it.
    const auto start = std::chrono::steady_clock::now();
    const RenderOutcome outcome = host->renderFrame(frame, options);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.code, PF_Err_NONE);
    // EffectMain's time, each command counted once, lies within the render's.
    EXPECT_LE(outcome.effectSeconds, wall);
    EXPECT_EQ(outcome.renderCommand, dropped ? PF_Cmd_SMART_PRE_RENDER : PF_Cmd_SMART_RENDER);
    // The count is 1 on both paths: 0 would be a leak and 2 a double free.
    EXPECT_EQ(outcome.preRenderDataDeletes, 1);
    EXPECT_LEDGER_CLEAN(*host, 1);
    if (!dropped) {
      std::vector<std::string> steps;
      for (const korvane_test::LogLine& line : log.lines()) {
        // A position of 0 means that the line begins with this text. Comparing the whole list
        // afterwards checks the order and also rules out a missing, repeated or extra step.
        if (line.text.rfind("finished cleanup ", 0) == 0) steps.push_back(line.text);
      }
      EXPECT_EQ(steps, std::vector<std::string>({"finished cleanup layer map", "finished cleanup args"}));
    }
  }
}

// A neighbour the host cannot read reaches the module as a refusal of the
// host's callbacks, never as an exception through them; the host names it.
TEST_F(Render, AFrameTheHostCannotReadIsARefusedCallbackNotAnException) {
  ScopedEnv graph("KORVANE_TEST_GRAPH", "1");
  ScopedEnv offsets("KORVANE_TEST_OFFSETS", "3");
  // The lambda holds its own reference to the frames, so they live as long as the clip's function
  // does.
  const auto frames = std::make_shared<std::vector<Image>>(3, solid(96, 80));
  hostsim::Clip clip;
  clip.frameCount = 3;
  clip.frame = [frames](int index) -> std::shared_ptr<const Image> {
    // The render is at time 1, so frame 2 is a neighbour: the current frame can be read and the
    // failure comes only while the graph gathers its inputs.
    if (index == 2) throw std::runtime_error("cannot read the image frame_0002.png");
    return std::make_shared<const Image>((*frames)[static_cast<size_t>(index)]);
  };
  for (const Mode mode : {Mode::afterEffects, Mode::premierePro}) {
    SCOPED_TRACE(mode == Mode::afterEffects ? "After Effects" : "Premiere Pro");
    start(mode);
    LogCapture log;
    RenderOptions options;
    options.time = 1;
    const RenderOutcome outcome = host->renderFrame(clip, options);
    EXPECT_EQ(outcome.code, PF_Err_BAD_CALLBACK_PARAM);
    // Must stop the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(outcome.hostFailures.empty());
    EXPECT_EQ(outcome.hostFailures.front(), "cannot read the image frame_0002.png");
    EXPECT_FALSE(log.has("cannot read the image frame_0002.png")) << "the host's exception reached the module";
    EXPECT_TRUE(log.has(spdlog::level::err, mode == Mode::afterEffects ? "unknown checkout exception"
                                                                     : "error during checkout"));
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
}

TEST_F(Render, AMissingLayerSuiteFailsTheRenderWith516) {
  start(Mode::afterEffects);
  // Removed only after start, so that the setup commands run normally and the pre-render is the
  // first command to fail.
  host->removeSuite(kAEGPLayerSuite);
  const RenderOutcome outcome = host->renderFrame(solid(96, 80), {});
  EXPECT_EQ(outcome.preRenderCode, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// Calls passThroughInput directly on a FakeHost, without EffectMain. The first half leaves the
// input unset and expects an exception before the host's copy is reached; the second sets it on
// the same host and expects exactly one copy.
TEST(PassThrough, AFrameThatWasNeverCheckedOutIsNotHandedToTheHostsCopy) {
  korvane_test::FakeHost host;
  host.premierePro();
  Image output = Image::blank(4, 4, PF_PixelFormat_ARGB32);
  PF_EffectWorld outputWorld = korvane_test::worldOf(output);
  // The context keeps a pointer to this local, so the world must outlive both calls below.
  host.context.output = &outputWorld;
  LogCapture log;
  EXPECT_THROW(ombrix::passThroughInput(host.context), std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "error during pf_copy"));
  EXPECT_EQ(host.calls["copy"], 0);

  Image input = Image::blank(4, 4, PF_PixelFormat_ARGB32);
  PF_EffectWorld inputWorld = korvane_test::worldOf(input);
  host.setInput(&inputWorld);
  EXPECT_EQ(ombrix::passThroughInput(host.context).code, 0);
  EXPECT_EQ(host.calls["copy"], 1);
}

}  // namespace
