// End-to-end renders through EffectMain with the simulated host and the
// stand-in models, each compared with the same pipeline computed directly
// with libtorch (reference.h): every model, Extra Details, Edges
// Enhancement, Temporal Stabilize, the three depth mappings and both output
// modes; the result cache, concurrent renders and the Premiere Pro path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvane_fixture.h"
#include "reference.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::readyHost;
namespace ref = korvane_reference;

// The frame is 16:9 and smaller than any model input, so both the enlargement before the model and
// the reduction after it take part in each comparison.
constexpr int kWidth = 128;
constexpr int kHeight = 72;
// Largest difference allowed in any channel, on the 0 to 1 scale. It leaves room for float
// rounding between two computations of one pipeline, yet is about twenty times finer than an 8-bit
// step (1/255, about 0.0039).
constexpr double kTolerance = 2e-4;

// Every render here runs at the Small base resolution (224 x 128 for the
// 128 x 72 test frame) to keep the suite fast.
std::unique_ptr<hostsim::Host> smallHost(hostsim::Mode mode = hostsim::Mode::afterEffects) {
  auto host = readyHost(mode);
  // The remaining settings keep their defaults, which a default `ref::Settings` mirrors: model
  // popup value 3 is `model` 2 there, as popups count from 1 and `Settings` from 0, and Small is
  // `level` 0. A changed default in the effect has to be followed in `Settings`, or the tests that
  // pass `{}` will compare different pipelines.
  host->setParam("Base Resolution", "Small");
  return host;
}

// Renders one frame and checks the host's books afterwards: every parameter and layer checked out
// has to be checked in again. The checks are EXPECTs because GoogleTest's ASSERT macros work only
// in functions returning void, so the outcome comes back even after a failure and the caller's
// comparison still runs.
hostsim::RenderOutcome render(hostsim::Host& host, const hostsim::Image& frame) {
  hostsim::RenderOutcome outcome = host.renderFrame(frame, {});
  EXPECT_EQ(outcome.code, PF_Err_NONE) << outcome.message;
  const hostsim::Ledger ledger = host.ledger();
  EXPECT_EQ(ledger.checkedOutParams, 0) << ledger.describe();
  EXPECT_EQ(ledger.checkedOutLayerPixels, 0) << ledger.describe();
  EXPECT_TRUE(ledger.violations.empty()) << ledger.describe();
  return outcome;
}

int countPrefix(LogCapture& log, const std::string& prefix) {
  int n = 0;
  // `rfind` with position 0 can match only at the start of the line, so a prefix appearing further
  // along does not count. The comparison adds 1 or 0.
  for (const korvane_test::LogLine& line : log.lines()) n += line.text.rfind(prefix, 0) == 0;
  return n;
}

// A single value is enough: `maxDifference` expands it over the whole alpha plane.
at::Tensor opaque() { return at::ones({1, 1, 1, 1}); }

// `choice` selects the model in the host and `model` the same one in the reference, where it
// indexes the identifier and divisor arrays. The two must be kept in step by hand.
struct ModelCase {
  const char* choice;
  int model;
};

class EachModel : public testing::TestWithParam<ModelCase> {};

TEST_P(EachModel, GivesItsDepthScaledByItsDivisor) {
  auto host = smallHost();
  host->setParam("Model", GetParam().choice);
  // Normalize, the default, would stretch any depth to 0..1 and so cancel a wrong divisor; Raw
  // keeps the scale visible.
  host->setParam("Mapping mode", "Raw");  // the default multiplier 1.0 keeps the model's depth
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  const hostsim::RenderOutcome out = render(*host, frame);

  ref::Settings settings;
  settings.model = GetParam().model;
  const at::Tensor depth = ref::frameDepth(ref::rgbOf(frame), settings);
  EXPECT_LT(depth.min().item<double>(), depth.max().item<double>());  // never constant
  EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(depth, kHeight, kWidth), opaque()),
            kTolerance);
}

// The name generator uses the model number, because test names may not hold the spaces and
// brackets of the popup choices.
INSTANTIATE_TEST_SUITE_P(Models, EachModel,
                         testing::Values(ModelCase{"Faster (deprecated)", 0},
                                         ModelCase{"Accurate (deprecated)", 1},
                                         ModelCase{"Accurate 2023", 2},
                                         ModelCase{"Accurate Large 2023", 3}),
                         [](const auto& info) { return "model" + std::to_string(info.param.model); });

// One NaN channel of one pixel of a 640 x 360 float layer is read as 0, so
// that it stays one bad pixel: the normalised depth map is the one of the
// frame with a 0 there. Let through, it would make the depth's minimum and
// maximum NaN and with them every pixel, which the output writes as 0.
TEST(Mapping, ANaNPixelLeavesTheRestOfTheNormalizedDepthMapAsWithoutIt) {
  const int width = 640;
  const int height = 360;
  hostsim::Image zero = ref::testFrame(width, height);
  zero.setRgba(321, 179, 0, 0.0f);
  hostsim::Image bad = zero;
  bad.setRgba(321, 179, 0, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(std::isnan(bad.rgba(321, 179, 0)));

  const hostsim::RenderOutcome withNan = render(*smallHost(), bad);
  const hostsim::RenderOutcome withZero = render(*smallHost(), zero);
  EXPECT_TRUE(withNan.output.bytes == withZero.output.bytes);
  const at::Tensor depth = ref::normalized(ref::frameDepth(ref::rgbOf(zero), {}));
  EXPECT_LT(ref::maxDifference(withNan.output, ref::depthMapOutput(depth, height, width), opaque()),
            kTolerance);
}

TEST(BaseResolution, DefaultHighFeedsTheModel384Rows) {
  // Starts from `readyHost` rather than `smallHost`, so that the effect's own default, High, is
  // what gets rendered.
  auto host = readyHost();
  host->setParam("Mapping mode", "Raw");
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  const hostsim::RenderOutcome out = render(*host, frame);
  ref::Settings settings;
  settings.level = 2;
  const at::Tensor depth = ref::frameDepth(ref::rgbOf(frame), settings);
  // A width in the frame's exact ratio would be 384 * 128 / 72, about 682.7. The base size is 672,
  // a multiple of 32, so the model sees a slightly squeezed picture that the final resize
  // stretches back.
  EXPECT_EQ(depth.size(2), 384);
  EXPECT_EQ(depth.size(3), 672);
  EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(depth, kHeight, kWidth), opaque()),
            kTolerance);
}

TEST(Mapping, RawScalesNormalizeStretchesAndGuidedMapsTheTwoWindows) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  const at::Tensor depth = ref::frameDepth(ref::rgbOf(frame), {});
  const int64_t dh = depth.size(2);
  const int64_t dw = depth.size(3);
  // Mean depth around a guide point. The point is given in frame pixels and `guideWindow` turns it
  // into rows and columns of the smaller depth map; its last row and column are inclusive while
  // `slice` excludes its end, hence the + 1.
  auto window = [&](double x, double y) {
    const korvane::DepthWindow w = korvane::guideWindow(x, y, kWidth, kHeight,
                                                        static_cast<int32_t>(dw),
                                                        static_cast<int32_t>(dh));
    return depth.slice(2, w.firstRow, w.lastRow + 1).slice(3, w.firstColumn, w.lastColumn + 1).mean();
  };
  // Maps the mean at the near point onto the near depth and the mean at the far point onto the far
  // depth, with everything else on the straight line through the two. With 0.1 and 0.9, a depth
  // halfway between both means becomes 0.5.
  auto guided = [&](double nx, double ny, double fx, double fy, double nearDepth, double farDepth) {
    return ref::rangeOnto(depth, window(nx, ny), window(fx, fy), at::scalar_tensor(nearDepth),
                          at::scalar_tensor(farDepth));
  };

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> params;
    at::Tensor expected;
  };
  // Parameters are percentages and the expected tensors are fractions: "250" is a factor of 2.5.
  // Results above 1 or below 0 are left as they are here, because `depthMapOutput` clamps them
  // after the resize. The last case maps near to 1 and far to 0, so the sign of the target range
  // is covered too.
  const std::vector<Case> cases = {
      {"raw 2.5", {{"Mapping mode", "Raw"}, {"Depth Multiplier", "250"}}, depth * 2.5},
      {"normalize", {{"Mapping mode", "Normalize"}}, ref::normalized(depth)},
      {"guided, near at a corner, far at an edge",
       {{"Mapping mode", "Guided"}, {"Near guide point", "0,0"}, {"Far guide point", "127.9,36"},
        {"Near Depth", "10"}, {"Far Depth", "90"}},
       guided(0, 0, 127.9, 36, 0.1, 0.9)},
      {"guided, both points outside the frame",
       {{"Mapping mode", "Guided"}, {"Near guide point", "-40,500"},
        {"Far guide point", "300,-20"}, {"Near Depth", "100"}, {"Far Depth", "0"}},
       guided(-40, 500, 300, -20, 1.0, 0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case, so that no mapping parameter carries over from the case before.
    auto host = smallHost();
    for (const auto& [name, value] : c.params) host->setParam(name, value);
    const hostsim::RenderOutcome out = render(*host, frame);
    EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(c.expected, kHeight, kWidth),
                                 opaque()),
              kTolerance);
  }
}

TEST(Mapping, GuidePointsOnOneSpotGiveTheNearDepthNotNan) {
  auto host = smallHost();
  host->setParam("Mapping mode", "Guided");
  host->setParam("Near guide point", "64,36");
  host->setParam("Far guide point", "64,36");
  host->setParam("Near Depth", "30");
  const hostsim::RenderOutcome out = render(*host, ref::testFrame(kWidth, kHeight));
  // Both windows are the same, so the span between their means is 0 and the reference formula
  // would divide by it. The expected picture is therefore written out by hand: the near depth, 30
  // % or 0.3, at every pixel.
  const at::Tensor expected = at::full({1, 3, kHeight, kWidth}, 0.3);
  EXPECT_LT(ref::maxDifference(out.output, expected, opaque()), kTolerance);
}

TEST(Mapping, AMultiplierTheHostCouldNotGiveBlackensTheFrameInsteadOfNan) {
  auto host = smallHost();
  host->setParam("Mapping mode", "Raw");
  // The render's thirteenth parameter checkout is "Depth Multiplier": from it on
  // the record takes a cleared definition's values (0 / 0 for the multiplier).
  host->failCallback(hostsim::Callback::checkoutParam, PF_Err_BAD_CALLBACK_PARAM, 13);
  const hostsim::RenderOutcome out = render(*host, ref::testFrame(kWidth, kHeight));
  // Looks at all four channels and stops at the first NaN, which tells a failed division apart
  // from a picture that is merely not black.
  for (const float value : out.output.toRgba()) ASSERT_FALSE(std::isnan(value));
  // Only the colour goes to 0; alpha is still expected to be 1.
  EXPECT_LT(ref::maxDifference(out.output, at::zeros({1, 3, kHeight, kWidth}), opaque()),
            kTolerance);
}

// Nineteen parameters are checked out for the effect's record, then the
// base's. A host error at any of them leaves the later fields as a cleared
// parameter gives them; the render still succeeds and leaves nothing checked
// out.
TEST(HostErrors, AFailedParameterCheckoutAtAnyPlaceStillRenders) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  // The number counts checkout calls from 1 and is not a parameter index: the thirteenth call
  // fetches index 18. A checkout added to or removed from the effect's record shifts these numbers
  // here and in the neighbouring tests.
  for (int nth = 1; nth <= 19; ++nth) {
    SCOPED_TRACE("checkout " + std::to_string(nth));
    auto host = smallHost();
    host->failCallback(hostsim::Callback::checkoutParam, PF_Err_BAD_CALLBACK_PARAM, nth);
    // The ledger checks inside `render` are the main point here. Pixels are not compared, since
    // each failure position leaves a different set of cleared settings; only success, an empty
    // message and the output width hold for all nineteen.
    const hostsim::RenderOutcome out = render(*host, frame);
    EXPECT_TRUE(out.message.empty()) << out.message;
    EXPECT_EQ(out.output.width, kWidth);
  }
}

TEST(HostErrors, ExtraDetailsWithoutASampleCountStillRendersWithOneSample) {
  // The eighth checkout is "Samples (very expensive)": after its failure the
  // record holds 0 samples, which the detail pass raises to one.
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  auto failing = smallHost();
  failing->setParam("Extra Details", "on");
  failing->failCallback(hostsim::Callback::checkoutParam, PF_Err_BAD_CALLBACK_PARAM, 8);
  const hostsim::RenderOutcome out = failing->renderFrame(frame, {});
  EXPECT_EQ(out.code, PF_Err_NONE) << out.message;
  const hostsim::Ledger ledger = failing->ledger();
  EXPECT_EQ(ledger.checkedOutParams, 0) << ledger.describe();
  EXPECT_EQ(ledger.checkedOutLayerPixels, 0) << ledger.describe();
  // The first host is released before the second is built, so the two renders do not overlap.
  failing.reset();

  // The same render with one sample asked for: failing the ninth checkout
  // clears the same later fields as above, so only the sample count differs.
  auto oneSample = smallHost();
  oneSample->setParam("Extra Details", "on");
  oneSample->setParam("Samples (very expensive)", "1");
  oneSample->failCallback(hostsim::Callback::checkoutParam, PF_Err_BAD_CALLBACK_PARAM, 9);
  const hostsim::RenderOutcome expected = oneSample->renderFrame(frame, {});
  ASSERT_EQ(expected.code, PF_Err_NONE) << expected.message;
  // Exact equality instead of the tolerance: both pictures come from the effect itself with equal
  // settings, so nothing should differ even by rounding.
  EXPECT_EQ(out.output.toRgba(), expected.output.toRgba());
}

TEST(OutputMode, SlicingKeepsTheInputColoursUnderADepthBandMatte) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  const at::Tensor rgb = ref::rgbOf(frame);
  // Normalize, the default mapping: the output depth before the output mode.
  const at::Tensor depth = ref::bilinear(ref::normalized(ref::frameDepth(rgb, {})), kHeight,
                                         kWidth, true)
                               .clamp(0.0, 1.0);
  // Minimum and Maximum are measured on the inverted depth. A depth of 0.45 lies at distance 0.55
  // and is inside 30..70; a depth of 0.2 lies at 0.8 and is cut away.
  const at::Tensor distance = 1.0 - depth;

  struct Case {
    const char* minimum;
    const char* maximum;
    at::Tensor alpha;
  };
  // The full range keeps everything because the depth was clamped to 0..1 beforehand. With 60 and
  // 40 no distance can be at least 0.6 and at most 0.4 at once. In the last row the product of the
  // two masks acts as a logical AND, with both limits included.
  const std::vector<Case> cases = {
      {"0", "100", at::ones({1, 1, 1, 1})},  // keeps every pixel
      {"60", "40", at::zeros({1, 1, 1, 1})},  // minimum above maximum keeps none
      {"30", "70", (distance.le(0.7f) * distance.ge(0.3f)).to(at::kFloat)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.minimum) + ".." + c.maximum);
    auto host = smallHost();
    host->setParam("Mode", "Slicing");
    host->setParam("Minimum", c.minimum);
    host->setParam("Maximum", c.maximum);
    const hostsim::RenderOutcome out = render(*host, frame);
    // The colour is compared with the untouched input even where alpha is 0, so the effect must
    // not multiply the colour by the matte.
    EXPECT_LT(ref::maxDifference(out.output, rgb, c.alpha), kTolerance);
  }
}

// The output step is one graph evaluated from one root: the resize to the
// output, the clamp and, by the mode, the channel repeat or the band matte
// joined with the frame. Every output node is made ("created"), visited
// ("op ... is not cached") and run, and every visit reaches the host as
// progress. The two modes differ in their graph alone: Slicing has OneMinus,
// Le, Ge, mul and Cat where Depth Map has Repeat, and it runs the render's own
// input node (its ToColor and the checkout leaf below it), which Depth Map
// only takes sizes from (the depth reads the frame through a node of its
// own): three calls for each of those nodes, and one for the distance, which
// Ge visits a second time.
TEST(OutputMode, EachModeEvaluatesItsOutputNodesAsOneGraph) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  struct Case {
    const char* mode;
    const char* root;
    std::vector<std::pair<std::string, int>> runs;  // node name, visits that run it
  };
  const std::vector<Case> cases = {
      {"Depth Map", "Repeat", {{"Clamp", 1}, {"Repeat", 1}, {"OneMinus", 0}, {"Cat", 0}}},
      {"Slicing",
       "Cat",
       {{"Clamp", 1}, {"Repeat", 0}, {"OneMinus", 1}, {"Le", 1}, {"Ge", 1}, {"Cat", 1}}},
  };
  std::vector<int> progress;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto host = smallHost();
    host->setParam("Mode", c.mode);
    LogCapture log;
    const hostsim::RenderOutcome out = render(*host, frame);
    for (const auto& [name, runs] : c.runs) {
      SCOPED_TRACE(name);
      EXPECT_EQ(log.count("created " + name), runs);
      EXPECT_EQ(log.count("op " + name + " is not cached"), runs);
    }
    // One root, evaluated once: its path is the blank the render starts with.
    EXPECT_EQ(log.count("\n "), 1);
    EXPECT_EQ(log.count(std::string("run   -> ") + c.root), 1);
    EXPECT_TRUE(log.has("op interpolate2D is not cached"));
    // Three calls for every node that runs, one for every other visit, and
    // the render's own two around the graph.
    const int visits = countPrefix(log, "\n ");
    const int ran = log.countContaining(" is not cached");
    EXPECT_EQ(out.progressCalls, 2 + 3 * ran + (visits - ran));
    progress.push_back(out.progressCalls);
  }
  ASSERT_EQ(progress.size(), 2u);
  const int slicingNodesBeyondRepeat = 5 - 1;
  const int inputNodes = 2;
  const int secondVisits = 1;
  EXPECT_EQ(progress[1] - progress[0], 3 * (slicingNodesBeyondRepeat + inputNodes) + secondVisits);
}

TEST(ExtraDetails, FusesADetailPassAtTwoOrThreeTimesTheBaseResolution) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  struct Case {
    const char* multiplier;
    bool alternative;
    int c;
  };
  // Both multipliers run with both algorithms, because the alternative inverts the depth before
  // the fusion and inverts the result back, a path the plain cases never reach.
  for (const Case& c : {Case{"2x", false, 2}, Case{"3x", false, 3}, Case{"2x", true, 2},
                        Case{"3x", true, 3}}) {
    SCOPED_TRACE(std::string(c.multiplier) + (c.alternative ? " alternative" : ""));
    auto host = smallHost();
    host->setParam("Mapping mode", "Raw");
    host->setParam("Extra Details", "on");
    host->setParam("Extra Details Multiplier", c.multiplier);
    host->setParam("Alternative Algorithm", c.alternative ? "on" : "off");
    const hostsim::RenderOutcome out = render(*host, frame);

    // The reference makes a single detail pass, which matches the render only while "Samples (very
    // expensive)" stays at its default of 1.
    ref::Settings settings;
    settings.extraDetails = c.c;
    settings.alternative = c.alternative;
    const at::Tensor depth = ref::frameDepth(ref::rgbOf(frame), settings);
    // The fused depth stays at the size of the detail pass: 256 x 448 for 2x and 384 x 672 for 3x.
    // Only the output step brings it down to the frame.
    EXPECT_EQ(depth.size(2), 128 * c.c);
    EXPECT_EQ(depth.size(3), 224 * c.c);
    EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(depth, kHeight, kWidth), opaque()),
              kTolerance);
  }
}

TEST(EdgesEnhancement, RefinesTheDepthWithTheMatchingUpsamplingModel) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  const at::Tensor rgb = ref::rgbOf(frame);
  const at::Tensor depth = ref::frameDepth(rgb, {});
  struct Case {
    const char* choice;
    int factor;
    const char* model;
  };
  // The factor is how much smaller the depth is made before the model brings it back up: 128 x 224
  // becomes 32 x 56 at 4 and 8 x 14 at 16. Both sides of the Small base size divide evenly by all
  // three factors, which `edgesEnhanced` relies on.
  for (const Case& c : {Case{"Off", 1, nullptr}, Case{"Small", 4, "gup4"},
                        Case{"Medium", 8, "gup8"}, Case{"High", 16, "gup16"}}) {
    SCOPED_TRACE(c.choice);
    auto host = smallHost();
    host->setParam("Mapping mode", "Raw");
    host->setParam("Edges Enhancement", c.choice);
    LogCapture log;
    const hostsim::RenderOutcome out = render(*host, frame);
    const at::Tensor expected = c.factor == 1 ? depth : ref::edgesEnhanced(depth, rgb, c.factor);
    EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(expected, kHeight, kWidth),
                                 opaque()),
              kTolerance);
    // First the count over all upsampling models, then that of the expected one, so a second model
    // running beside the right one is noticed. The space after the name keeps a longer identifier
    // from matching.
    EXPECT_EQ(countPrefix(log, "inference gup"), c.model ? 1 : 0);
    if (c.model) {
      EXPECT_EQ(countPrefix(log, std::string("inference ") + c.model + " "), 1);
    }

    if (c.model) {
      // Only the mapping changed: the upsampled depth is found in the cache.
      LogCapture again;
      // The same host is used again on purpose, as the cached depth is what this part is about.
      // The mapping comes after the upsampling, so changing it must not make that depth stale.
      host->setParam("Mapping mode", "Normalize");
      render(*host, frame);
      // The bare prefix also covers the depth model, so neither it nor the upsampling may run
      // again.
      EXPECT_EQ(countPrefix(again, "inference "), 0);
    }
  }
}

// Seven different frames: the current one (index 3) and three on either side.
std::vector<hostsim::Image> temporalFrames() {
  std::vector<hostsim::Image> images;
  // The seeds run from 0 to 5.4, less than one full period of the sine (about 6.28), so no two
  // frames share a pattern. Swapped neighbours would therefore change the result.
  for (int i = 0; i < 7; ++i) images.push_back(ref::testFrame(kWidth, kHeight, 0.9 * i));
  return images;
}

// A neighbour whose checked-out rectangle is too thin to size would give a
// model a zero or huge size: the frame is copied through instead.
TEST(TemporalStabilize, ANeighbourTooThinToSizePassesTheFrameThrough) {
  const std::vector<hostsim::Image> images = temporalFrames();
  const hostsim::Clip clip = hostsim::Clip::fromImages(images);

  auto host = smallHost();
  host->setParam("Temporal Stabilize", "on");
  LogCapture log;
  hostsim::RenderOptions options;
  // Frame 3 of seven reaches three frames back to time 0 and three ahead to time 6, so the strip
  // at time 0 is one of the neighbours in use.
  options.time = 3;
  // The first frame of the clip shows only a 40-pixel-wide strip.
  options.layerResultRect = [](A_long time, const PF_LRect& proposed) {
    return time == 0 ? PF_LRect{proposed.left, proposed.top, proposed.left + 40, proposed.bottom}
                     : proposed;
  };
  const hostsim::RenderOutcome out = host->renderFrame(clip, options);
  ASSERT_EQ(out.code, PF_Err_NONE) << out.message;
  EXPECT_TRUE(log.has("early out with small result rect"));
  // The exact input frame is expected. Not even the default Normalize mapping or the output mode
  // may have touched it.
  EXPECT_EQ(out.output.toRgba(), images[3].toRgba());
  const hostsim::Ledger ledger = host->ledger();
  EXPECT_EQ(ledger.checkedOutLayerPixels, 0) << ledger.describe();
  EXPECT_TRUE(ledger.violations.empty()) << ledger.describe();
}

TEST(TemporalStabilize, AveragesTheTemporalModelOverTheFramesBeforeAndAfter) {
  const std::vector<hostsim::Image> images = temporalFrames();
  const hostsim::Clip clip = hostsim::Clip::fromImages(images);

  auto host = smallHost();
  host->setParam("Mapping mode", "Raw");
  host->setParam("Temporal Stabilize", "on");
  LogCapture log;
  hostsim::RenderOptions options;
  options.time = 3;  // frame 3: three frames on either side
  const hostsim::RenderOutcome out = host->renderFrame(clip, options);
  ASSERT_EQ(out.code, PF_Err_NONE) << out.message;

  // Each frame: ImageNet-normalised colour and depth, four channels.
  std::vector<at::Tensor> frames;
  for (const hostsim::Image& image : images) {
    at::Tensor resized;
    // `resized` receives the frame at the size the depth was computed at, so colour and depth can
    // be joined along the channel axis.
    const at::Tensor depth = ref::frameDepth(ref::rgbOf(image), {}, &resized);
    const at::Tensor mean = at::tensor({0.485f, 0.456f, 0.406f}).view({1, 3, 1, 1});
    const at::Tensor deviation = at::tensor({0.229f, 0.224f, 0.225f}).view({1, 3, 1, 1});
    frames.push_back(at::cat({(resized - mean) / deviation, depth}, 1));
  }
  // Both sequences end with the current frame, so the later frames are listed backwards: 6, 5, 4,
  // 3. Each becomes one batch entry of four frames with four channels, and putting the later
  // frames in forward order would give the model a different sequence.
  const at::Tensor before = at::cat({frames[0], frames[1], frames[2], frames[3]}, 0).unsqueeze(0);
  const at::Tensor after = at::cat({frames[6], frames[5], frames[4], frames[3]}, 0).unsqueeze(0);
  // The mean of the two directions, reshaped to one depth map of the current frame's size.
  const at::Tensor depth = ((ref::call(ref::kTemporalIdentifier, {before}) +
                             ref::call(ref::kTemporalIdentifier, {after})) *
                            0.5)
                               .view({1, 1, frames[3].size(2), frames[3].size(3)});
  EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(depth, kHeight, kWidth), opaque()),
            kTolerance);

  // Eight per-frame depth subgraphs, the current frame's twice; its depth is
  // computed once, so the depth model runs for seven frames.
  std::vector<std::string> times;
  for (const korvane_test::LogLine& line : log.lines()) {
    // 16 is the length of "depth from time ", so what remains is the offset relative to the
    // rendered frame.
    if (line.text.rfind("depth from time ", 0) == 0) times.push_back(line.text.substr(16));
  }
  // The order is part of the check: outermost pair first, the earlier frame before the later, down
  // to the current frame once for each sequence.
  EXPECT_EQ(times, std::vector<std::string>({"-3", "3", "-2", "2", "-1", "1", "0", "0"}));
  EXPECT_EQ(countPrefix(log, "inference dpt-nvl "), 7);
  EXPECT_EQ(countPrefix(log, std::string("inference ") + ref::kTemporalIdentifier), 2);
}

TEST(ResultCache, ASecondRenderOfTheSameFrameRunsNoModel) {
  auto host = smallHost();
  // Extra Details brings in the detail, histogram and fusion models, so the cache has to cover
  // more than the base depth.
  host->setParam("Extra Details", "on");
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  const hostsim::RenderOutcome first = render(*host, frame);
  // Created after the first render, so that the inferences of that render are not counted.
  LogCapture log;
  const hostsim::RenderOutcome second = render(*host, frame);
  EXPECT_EQ(countPrefix(log, "inference "), 0);
  EXPECT_EQ(second.output.toRgba(), first.output.toRgba());
}

TEST(Threads, FramesRenderedAtOnceMatchFramesRenderedOneByOne) {
  std::vector<hostsim::Image> images;
  for (int i = 0; i < 4; ++i) images.push_back(ref::testFrame(kWidth, kHeight, 1.3 * i));
  const hostsim::Clip clip = hostsim::Clip::fromImages(images);
  // Takes the host as an argument, so the sequential and the threaded part run the same code. It
  // holds no assertions; all checks happen on the main thread after the join.
  auto renderAt = [&clip](hostsim::Host& host, int time) {
    hostsim::RenderOptions options;
    options.time = time;
    return host.renderFrame(clip, options);
  };

  std::vector<std::vector<float>> sequential;
  {
    // The scope ends this host's life before the next one is created.
    auto host = smallHost();
    host->setParam("Edges Enhancement", "Small");
    for (int i = 0; i < 4; ++i) sequential.push_back(renderAt(*host, i).output.toRgba());
  }
  // A fresh module, so nothing comes from the first one's cache.
  auto host = smallHost();
  host->setParam("Edges Enhancement", "Small");
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<hostsim::RenderOutcome> concurrent(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop changes it while threads are running. The host, the results
    // and `renderAt` are taken by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] { concurrent[i] = renderAt(*host, i); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(concurrent[i].code, PF_Err_NONE) << i;
    EXPECT_EQ(concurrent[i].output.toRgba(), sequential[i]) << "frame " << i;
  }
  // Guards the comparison itself: if the frames looked alike, results handed to the wrong thread
  // would go unnoticed.
  EXPECT_NE(sequential[0], sequential[1]);
}

TEST(PremierePro, RendersTheSameDepthThroughItsRenderCommand) {
  const hostsim::Image frame = ref::testFrame(kWidth, kHeight);
  auto host = smallHost(hostsim::Mode::premierePro);
  host->setParam("Mapping mode", "Raw");
  const hostsim::RenderOutcome out = render(*host, frame);
  // Premiere Pro has no smart render, so the frame has to arrive through the classic render
  // command. The expected pixels are computed as for After Effects, which ties both paths to one
  // result.
  EXPECT_EQ(out.renderCommand, PF_Cmd_RENDER);
  const at::Tensor depth = ref::frameDepth(ref::rgbOf(frame), {});
  EXPECT_LT(ref::maxDifference(out.output, ref::depthMapOutput(depth, kHeight, kWidth), opaque()),
            kTolerance);
}

}  // namespace
