/*
 * Checks colour conversion of OmbrixTensor records at two levels, on small CPU float tensors. The
 * first tests hold the conversion methods, such as rgbToXyz and labToRgb, against tabulated
 * figures, branch thresholds and round trips. The pair table for toColor then takes those same
 * methods as its reference, so a wrong matrix shows up in the first group and not in the
 * dispatcher's. Tests on the ColorLog fixture read the captured log to see which path toColor took
 * and in which order it refuses its input.
 */
#include "ombrix-ai/foundation/color.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace ombrix;
using F = ColorFormat;

// One pixel per colour: a [1, 3, 1, 1] bchw float record.
OmbrixTensor pixel(float c0, float c1, float c2, F format) {
  return OmbrixTensor::fromTensor(at::tensor({c0, c1, c2}, at::kFloat).view({1, 3, 1, 1}),
                                  TensorOrder::bchw, format);
}

// Flattens in the record's own order, so for a bchw pixel index 0, 1, 2 is the channel.
// contiguous() has to come before view, which rejects strides left by a permuted layout. The
// result is a copy and outlives the local tensor that owns the data.
std::vector<float> values(const OmbrixTensor& t) {
  at::Tensor flat = t.tensor.to(at::kFloat).contiguous().view({-1});
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

void expectNear(const std::vector<float>& actual, const std::vector<double>& expected, double tol,
                const std::string& what) {
  // The loop indexes actual by the length of expected, so a size mismatch must stop here. ASSERT
  // leaves this helper alone; the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tol) << what << ", channel " << i;
}

class ColorLog : public testsupport::CapturedLogTest {
 protected:
  // Index of the first line at the level whose text (after the prefix) is text.
  std::optional<size_t> find(spdlog::level::level_enum level, const std::string& text) const {
    // The search runs on one local list, and the index returned is a position in it. Two results
    // can be compared for order as long as the log isn't cleared in between.
    const std::vector<testsupport::LoggedLine> lines = log.entries();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i].payload;
      // Matches the end of the line, and the text must fill the line or follow a space, so a
      // longer word that merely ends in the text doesn't count. The size test has to come first:
      // the subtraction below is unsigned and would wrap for a line shorter than the text.
      if (lines[i].level == level && line.size() >= text.size() &&
          line.compare(line.size() - text.size(), text.size(), text) == 0 &&
          (line.size() == text.size() || line[line.size() - text.size() - 1] == ' '))
        return i;
    }
    return std::nullopt;
  }
  bool logged(spdlog::level::level_enum level, const std::string& text) const {
    return find(level, text).has_value();
  }
};

// ---------------------------------------------------------------- colour mathematics

struct ReferenceColour {
  const char* name;
  float rgb[3];
  std::vector<double> xyz;
  std::vector<double> lab;            // CIE units
  // L becomes (L - 50) / 100 while a and b are just divided by 110, so black's L of 0 turns into
  // -0.5 and white's 100 into 0.5.
  std::vector<double> normalisedLab;  // norms 100, 50, 110
  // Cb and Cr are offset by 0.5, which is why the colourless entries all end in 0.5, 0.5.
  std::vector<double> ycbcr;
};

// White's a and b are not quite zero because the matrix row sums differ slightly from the white
// point that Lab divides by. For X, 0.950456 / 0.95047 is about 0.999985; its cube root is about
// 0.0000049 below 1, and times 500 that gives a = -0.0024.
const ReferenceColour kReferenceColours[] = {
    {"black", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-0.5, 0, 0}, {0, 0.5, 0.5}},
    {"white",
     {1, 1, 1},
     {0.950456, 1.0, 1.088754},
     {100.0, -0.0024, 0.0047},
     {0.5, -0.00002, 0.00004},
     {1, 0.5, 0.5}},
    {"red",
     {1, 0, 0},
     {0.412453, 0.212671, 0.019334},
     {53.2406, 80.0923, 67.2028},
     {(53.2406 - 50) / 100, 80.0923 / 110, 67.2028 / 110},
     {0.299, 0.331364, 0.999813}},
    {"grey",
     {0.5f, 0.5f, 0.5f},
     {0.203437, 0.214041, 0.233038},
     {53.3890, -0.0015, 0.0028},
     {0.033890, -0.0015 / 110, 0.0028 / 110},
     {0.5, 0.5, 0.5}},
};

TEST(Color, ReferenceColoursMatchPublishedFigures) {
  for (const ReferenceColour& c : kReferenceColours) {
    const OmbrixTensor rgb = pixel(c.rgb[0], c.rgb[1], c.rgb[2], F::rgb);
    expectNear(values(rgb.rgbToXyz()), c.xyz, 1e-5, std::string(c.name) + " xyz");
    expectNear(values(rgb.rgbToXyz().xyzToLab()), c.lab, 2e-3, std::string(c.name) + " lab");
    // This tolerance is the 2e-3 of the plain Lab check divided by L's norm of 100, so both checks
    // are equally strict on L.
    expectNear(values(rgb.rgbToLab(100.0, 50.0, 110.0)), c.normalisedLab, 2e-5,
               std::string(c.name) + " normalised lab");
    expectNear(values(rgb.rgbToYcbcr()), c.ycbcr, 1e-5, std::string(c.name) + " ycbcr");
  }
}

TEST(Color, ValueAtTheThresholdTakesTheLinearBranch) {
  const float c = 0.04045f;
  // Both branches are computed with float tensor operations instead of plain doubles, because the
  // checks below compare for exact equality and a different rounding would break them.
  const float linear = (at::tensor({c}) / 12.92).item<float>();
  const float power = at::tensor({c}).add(0.055).div(1.055).pow(2.4).item<float>();
  // The two curves nearly meet at the threshold, both giving about 0.00313. They differ in the
  // last digits alone, so a tolerance would hide which branch ran.
  ASSERT_NE(linear, power) << "the two branches must differ here for the test to mean anything";

  // Y of (c, 0, 0) is lin(c) * 0.212671 plus exact zeros.
  const std::vector<float> xyz = values(pixel(c, 0, 0, F::rgb).rgbToXyz());
  EXPECT_EQ(xyz[1], (at::tensor({linear}) * 0.212671).item<float>());
  // Just above the threshold the power branch is taken.
  const float above = std::nextafter(c, 1.0f);
  const float abovePower = at::tensor({above}).add(0.055).div(1.055).pow(2.4).item<float>();
  EXPECT_EQ(values(pixel(above, 0, 0, F::rgb).rgbToXyz())[1],
            (at::tensor({abovePower}) * 0.212671).item<float>());
}

// With L = 50, fy is 66 / 116 = 0.569, and b = 200 takes a full 1 off it, so fz would be -0.431.
// The expected Z corresponds to fz held at 0: (0 - 0.1379) / 7.787 * 1.08883 = -0.0193. Unclamped
// it would be about -0.0796. The clamp acts on fz and not on Z, which is why Z may still end up
// negative.
TEST(Color, LargeLabBGivesClampedZAndNoNaN) {
  const OmbrixTensor lab = pixel(50.0f, 0.0f, 200.0f, F::lab);
  const OmbrixTensor xyz = lab.labToXyz();
  const std::vector<float> v = values(xyz);
  const double fy = 66.0 / 116.0;
  // With a = 0, fx equals fy. 0.569 lies above 0.2068966, so the cube applies and X is 0.1842 *
  // 0.95047, about 0.1751.
  const double expectedX = (fy > 0.2068966 ? fy * fy * fy : (fy - 16.0 / 116.0) / 7.787) * 0.95047;
  EXPECT_NEAR(v[0], expectedX, 1e-6);
  EXPECT_NEAR(v[1], fy * fy * fy, 1e-6);
  EXPECT_NEAR(v[2], 1.08883 * (-16.0 / 116.0) / 7.787, 1e-6);  // about -0.0193

  // The negative Z would make the cube-root branch NaN if it were fed unclamped.
  for (float x : values(xyz.xyzToLab())) EXPECT_FALSE(std::isnan(x));
  // Norms 1, 0, 1 leave the Lab values as they are, so this call takes the same L = 50, b = 200
  // through to rgb.
  for (float x : values(lab.labToRgb(1.0, 0.0, 1.0))) EXPECT_FALSE(std::isnan(x));
}

// In the power branch the base would be (-0.5 + 0.055) / 1.055, about -0.42, and a negative base
// raised to 2.4 is NaN. The linear branch gives X = -0.5 / 12.92 * 0.412453, about -0.016, so
// negative input is passed on and not clamped.
TEST(Color, NegativeRgbStaysFiniteThroughTheLinearBranch) {
  const std::vector<float> xyz = values(pixel(-0.5f, 0, 0, F::rgb).rgbToXyz());
  EXPECT_NEAR(xyz[0], -0.5 / 12.92 * 0.412453, 1e-7);
  for (float x : xyz) EXPECT_FALSE(std::isnan(x));
}

TEST(Color, XyzToRgbClampsNegativesButNotHighlights) {
  // X only: G = -0.969 X is negative, R = 3.24 X is far above 1.
  const std::vector<float> rgb = values(pixel(1.0f, 0, 0, F::xyz).xyzToRgb());
  EXPECT_GT(rgb[0], 1.0f);
  EXPECT_NEAR(rgb[0], std::pow(3.24048134, 1.0 / 2.4) * 1.055 - 0.055, 1e-5);
  EXPECT_EQ(rgb[1], 0.0f);
}

TEST(Color, RoundTripsReturnTheColours) {
  // The fixed seed makes each run see the same colours. at::rand stays within 0 to 1, where the
  // clamp on negative rgb costs no information and a round trip can succeed.
  at::manual_seed(7);
  const OmbrixTensor rgb =
      OmbrixTensor::fromTensor(at::rand({2, 3, 4, 5}), TensorOrder::bchw, F::rgb);
  EXPECT_TRUE(at::allclose(rgb.rgbToXyz().xyzToRgb().tensor, rgb.tensor, 1e-4, 1e-5));
  EXPECT_TRUE(at::allclose(rgb.rgbToLab(100.0, 50.0, 110.0).labToRgb(100.0, 50.0, 110.0).tensor,
                           rgb.tensor, 1e-4, 1e-4));
}

// Each conversion gets the same rgb-labelled record, even xyzToRgb and labToXyz. The methods are
// thus expected to set the output format by what they compute, without refusing the input's label.
TEST(Color, ConversionsKeepTheRecordsOrderDeviceAndType) {
  const OmbrixTensor bhwc =
      OmbrixTensor::fromTensor(at::rand({1, 2, 3, 3}), TensorOrder::bhwc, F::rgb);
  const OmbrixTensor bchw = bhwc.toOrder(TensorOrder::bchw);
  const std::vector<std::pair<std::string, std::function<OmbrixTensor(const OmbrixTensor&)>>>
      conversions = {
          {"rgbToXyz", [](const OmbrixTensor& t) { return t.rgbToXyz(); }},
          {"xyzToRgb", [](const OmbrixTensor& t) { return t.xyzToRgb(); }},
          {"xyzToLab", [](const OmbrixTensor& t) { return t.xyzToLab(); }},
          {"labToXyz", [](const OmbrixTensor& t) { return t.labToXyz(); }},
          {"rgbToLab", [](const OmbrixTensor& t) { return t.rgbToLab(100.0, 50.0, 110.0); }},
          {"labToRgb", [](const OmbrixTensor& t) { return t.labToRgb(100.0, 50.0, 110.0); }},
          {"rgbToYcbcr", [](const OmbrixTensor& t) { return t.rgbToYcbcr(); }},
      };
  // Paired by index with conversions above; a new entry there needs one here at the same position.
  const F expectedFormat[] = {F::xyz, F::rgb, F::lab, F::xyz, F::lab, F::rgb, F::ycbcr};
  for (size_t i = 0; i < conversions.size(); ++i) {
    const auto& [name, convert] = conversions[i];
    const OmbrixTensor out = convert(bhwc);
    EXPECT_EQ(out.order, TensorOrder::bhwc) << name;
    EXPECT_EQ(out.format, expectedFormat[i]) << name;
    EXPECT_EQ(out.device, DeviceType::cpu) << name;
    EXPECT_EQ(out.type, TensorType::fp32) << name;
    EXPECT_EQ(out.tensor.sizes(), bhwc.tensor.sizes()) << name;
    // Converting in bhwc and then reordering must equal reordering first, bit for bit, because the
    // layout may move values but not alter their arithmetic.
    EXPECT_TRUE(at::equal(out.toOrder(TensorOrder::bchw).tensor, convert(bchw).tensor)) << name;
  }
}

// ---------------------------------------------------------------- format dispatcher

// Distinct values per channel, so that every reordering is visible.
OmbrixTensor sampleBchw(int64_t channels, F format) {
  // For 3 channels the values are k / 18: channel 0 holds 0 to 5/18, channel 1 holds 6/18 to
  // 11/18. They stay below 1, so they also serve as valid rgb. Height 2 and width 3 differ, so
  // swapped axes show.
  at::Tensor t = at::arange(channels * 6, at::kFloat).div(channels * 6).view({1, channels, 2, 3});
  return OmbrixTensor::fromTensor(t, TensorOrder::bchw, format);
}

// Selects along dimension 1, so the record must be in bchw. The list sets the output order too:
// {2, 1, 0} reverses three channels.
at::Tensor pick(const OmbrixTensor& t, std::vector<int64_t> channels) {
  return t.tensor.index_select(1, at::tensor(channels, at::kLong));
}

struct PairCase {
  F from;
  F to;
  int64_t inputChannels;
  // Applies to bhwc input alone; bchw input is expected back as bchw for every pair.
  TensorOrder orderForBhwcInput;
  std::function<at::Tensor(const OmbrixTensor&)> expected;  // from the bchw input
};

std::vector<PairCase> allPairs() {
  // The opaque alpha plane matches the batch, height and width of sampleBchw. The lambdas capture
  // it by value, so it stays alive after this function returns.
  const auto ones = at::ones({1, 1, 2, 3});
  const auto in = TensorOrder::bhwc;  // the input's order comes back
  const auto bchw = TensorOrder::bchw;
  // Which pairs come back as bchw can't be derived from the presence of alpha: argb to rgb does,
  // while bgra to rgb keeps the input's order. For brg, {2, 0, 1} builds it from rgb, and {1, 2,
  // 0} finds r at 1, g at 2 and b at 0 on the way back.
  return {
      {F::xyz, F::rgb, 3, in, [](const OmbrixTensor& t) { return t.xyzToRgb().tensor; }},
      {F::xyz, F::lab, 3, in, [](const OmbrixTensor& t) { return t.xyzToLab().tensor; }},
      {F::lab, F::rgb, 3, in,
       [](const OmbrixTensor& t) { return t.labToRgb(100.0, 50.0, 110.0).tensor; }},
      {F::lab, F::xyz, 3, in, [](const OmbrixTensor& t) { return t.labToXyz().tensor; }},
      {F::lab, F::ab, 3, in, [](const OmbrixTensor& t) { return pick(t, {1, 2}); }},
      {F::lab, F::l, 3, in, [](const OmbrixTensor& t) { return pick(t, {0}); }},
      {F::rgb, F::xyz, 3, in, [](const OmbrixTensor& t) { return t.rgbToXyz().tensor; }},
      {F::rgb, F::lab, 3, in,
       [](const OmbrixTensor& t) { return t.rgbToLab(100.0, 50.0, 110.0).tensor; }},
      {F::rgb, F::argb, 3, bchw,
       [ones](const OmbrixTensor& t) { return at::cat({ones, t.tensor}, 1); }},
      {F::rgb, F::ycbcr, 3, in, [](const OmbrixTensor& t) { return t.rgbToYcbcr().tensor; }},
      {F::rgb, F::y, 3, in,
       [](const OmbrixTensor& t) { return t.rgbToYcbcr().tensor.slice(1, 0, 1); }},
      {F::rgb, F::bgr, 3, in, [](const OmbrixTensor& t) { return pick(t, {2, 1, 0}); }},
      {F::rgb, F::brg, 3, in, [](const OmbrixTensor& t) { return pick(t, {2, 0, 1}); }},
      {F::rgb, F::bgra, 3, bchw,
       [ones](const OmbrixTensor& t) { return at::cat({pick(t, {2, 1, 0}), ones}, 1); }},
      {F::bgr, F::rgb, 3, in, [](const OmbrixTensor& t) { return pick(t, {2, 1, 0}); }},
      {F::argb, F::rgb, 4, bchw, [](const OmbrixTensor& t) { return pick(t, {1, 2, 3}); }},
      {F::argb, F::bgra, 4, bchw, [](const OmbrixTensor& t) { return pick(t, {3, 2, 1, 0}); }},
      {F::argb, F::alpha, 4, in, [](const OmbrixTensor& t) { return pick(t, {0}); }},
      {F::r, F::rgb, 1, in, [](const OmbrixTensor& t) { return t.tensor.repeat({1, 3, 1, 1}); }},
      {F::ycbcr, F::y, 3, in, [](const OmbrixTensor& t) { return pick(t, {0}); }},
      {F::bgra, F::rgb, 4, in, [](const OmbrixTensor& t) { return pick(t, {2, 1, 0}); }},
      {F::brg, F::rgb, 3, in, [](const OmbrixTensor& t) { return pick(t, {1, 2, 0}); }},
  };
}

TEST(ToColor, EveryPairGivesItsFormatOrderAndChannels) {
  for (const PairCase& c : allPairs()) {
    const std::string what =
        colorFormatName(c.from) + " to " + colorFormatName(c.to);
    const OmbrixTensor bchw = sampleBchw(c.inputChannels, c.from);
    for (TensorOrder inputOrder : {TensorOrder::bchw, TensorOrder::bhwc}) {
      const OmbrixTensor input = bchw.toOrder(inputOrder);
      // The expected tensors for the rgb and lab pairs use norms 100, 50, 110, so this exact
      // comparison also pins those numbers as the defaults of LAB_NORMS.
      const OmbrixTensor out = input.toColor(c.to, LAB_NORMS{});
      const TensorOrder expectedOrder =
          inputOrder == TensorOrder::bchw ? TensorOrder::bchw : c.orderForBhwcInput;
      EXPECT_EQ(out.format, c.to) << what;
      EXPECT_EQ(out.order, expectedOrder) << what;
      EXPECT_EQ(out.device, DeviceType::cpu) << what;
      EXPECT_EQ(out.type, TensorType::fp32) << what;
      // The reference is built from the bchw input, so the output is brought to that order before
      // comparing; its own order was checked just above.
      const at::Tensor got = out.toOrder(TensorOrder::bchw).tensor;
      const at::Tensor want = c.expected(bchw);
      ASSERT_EQ(got.sizes(), want.sizes()) << what;
      EXPECT_TRUE(at::equal(got, want)) << what;
    }
  }
}

TEST(ToColor, ReorderingsUndoEachOther) {
  const OmbrixTensor rgb = sampleBchw(3, F::rgb);
  // Swapping to bgr is its own inverse, so it can't reveal a way back that wrongly repeats the way
  // out. The rotation to brg can.
  for (F via : {F::brg, F::bgr}) {
    const OmbrixTensor back = rgb.toColor(via, LAB_NORMS{}).toColor(F::rgb, LAB_NORMS{});
    EXPECT_EQ(back.format, F::rgb);
    EXPECT_TRUE(at::equal(back.tensor, rgb.tensor)) << colorFormatName(via);
  }
  const OmbrixTensor argb = sampleBchw(4, F::argb);
  EXPECT_TRUE(at::equal(argb.toColor(F::bgra, LAB_NORMS{}).toColor(F::rgb, LAB_NORMS{}).tensor,
                        argb.toColor(F::rgb, LAB_NORMS{}).tensor));
}

TEST(ToColor, NormsScaleOnlyTheRgbLabPairs) {
  const OmbrixTensor rgb = sampleBchw(3, F::rgb);
  // Scale 1 and offset 0 make (L - 0) / 1 and a / 1, which is plain Lab. The comparison has a
  // tolerance because the two routes may round differently.
  const OmbrixTensor natural = rgb.toColor(F::lab, LAB_NORMS{1.0, 0.0, 1.0});
  EXPECT_TRUE(at::allclose(natural.tensor, rgb.rgbToXyz().xyzToLab().tensor, 1e-5, 1e-4));
  const OmbrixTensor white = pixel(1, 1, 1, F::rgb).toColor(F::lab, LAB_NORMS{});
  expectNear(values(white), {0.5, 0, 0}, 1e-4, "white");
  EXPECT_TRUE(at::allclose(rgb.toColor(F::lab, LAB_NORMS{2.0, 10.0, 3.0})
                               .toColor(F::rgb, LAB_NORMS{2.0, 10.0, 3.0})
                               .tensor,
                           rgb.tensor, 1e-4, 1e-4));
  // xyz to lab ignores the norms.
  const OmbrixTensor xyz = rgb.rgbToXyz();
  EXPECT_TRUE(at::equal(xyz.toColor(F::lab, LAB_NORMS{2.0, 10.0, 3.0}).tensor, xyz.xyzToLab().tensor));
}

TEST_F(ColorLog, EqualFormatsReturnTheOriginalInItsOrder) {
  const OmbrixTensor input = sampleBchw(3, F::rgb).toOrder(TensorOrder::bhwc);
  const OmbrixTensor out = input.toColor(F::rgb, LAB_NORMS{});
  EXPECT_TRUE(logged(spdlog::level::trace, "convert color format rgb to rgb"));
  EXPECT_TRUE(logged(spdlog::level::debug, "return original"));
  EXPECT_EQ(out.order, TensorOrder::bhwc);
  EXPECT_EQ(out.format, F::rgb);
  EXPECT_TRUE(at::equal(out.tensor, input.tensor));

  // Raw to raw succeeds although raw to any other format is refused in the table below, so equal
  // formats must be detected before the raw check.
  const OmbrixTensor raw = sampleBchw(1, F::raw);
  EXPECT_EQ(raw.toColor(F::raw, LAB_NORMS{}).format, F::raw);
}

TEST_F(ColorLog, TraceNamesCurrentFormatFirst) {
  sampleBchw(3, F::rgb).toColor(F::lab, LAB_NORMS{});
  EXPECT_TRUE(logged(spdlog::level::trace, "convert color format rgb to lab"));
}

TEST_F(ColorLog, ArgbToRgbSaysSoAndReturnsBchw) {
  const OmbrixTensor out =
      sampleBchw(4, F::argb).toOrder(TensorOrder::bhwc).toColor(F::rgb, LAB_NORMS{});
  EXPECT_TRUE(logged(spdlog::level::debug, "converted to rgb"));
  EXPECT_EQ(out.order, TensorOrder::bchw);
  EXPECT_EQ(out.tensor.sizes(), (std::vector<int64_t>{1, 3, 2, 3}));
}

// The second trace line shows that the intermediate ycbcr record goes through toColor again,
// instead of having its first channel cut out directly.
TEST_F(ColorLog, RgbToYIsRunThroughTheNestedConversion) {
  sampleBchw(3, F::rgb).toOrder(TensorOrder::bhwc).toColor(F::y, LAB_NORMS{});
  EXPECT_TRUE(logged(spdlog::level::trace, "convert color format rgb to y"));
  EXPECT_TRUE(logged(spdlog::level::trace, "convert color format ycbcr to y"));
}

struct Refusal {
  F current;
  F target;
  std::string debugLine;  // empty: none expected
  std::string errorLine;
};

// The numbers in the debug lines are the enum values, current format first. noFormat to noFormat
// is refused too, so that check precedes the one for equal formats. The noFormat and raw rows
// expect no number line, while unsupported pairs log it before the error.
TEST_F(ColorLog, RefusalsLogTheirReasonInCheckOrder) {
  const Refusal refusals[] = {
      {F::noFormat, F::noFormat, "", "can't convert not initialized tensor"},
      {F::noFormat, F::rgb, "", "can't convert not initialized tensor"},
      {F::raw, F::rgb, "", "can't convert raw format"},
      {F::raw, F::noFormat, "", "can't convert raw format"},
      {F::xyz, F::ycbcr, "can't convert 8 to 11", "can't convert format"},
      {F::lab, F::argb, "can't convert 5 to 0", "can't convert format"},
      {F::rgb, F::r, "can't convert 1 to 10", "can't convert format"},
      {F::rgb, F::keep, "can't convert 1 to 15", "can't convert format"},
      {F::rgb, F::noFormat, "can't convert 1 to -1", "can't convert format"},
      {F::keep, F::rgb, "can't convert 15 to 1", "can't convert format"},
  };
  for (const Refusal& r : refusals) {
    // Several rows share the same error text, so a line left from the previous row would satisfy
    // this one.
    clearLog();
    const std::string what = colorFormatName(r.current) + " to " + colorFormatName(r.target);
    EXPECT_THROW(sampleBchw(3, r.current).toColor(r.target, LAB_NORMS{}), std::exception) << what;
    const auto error = find(spdlog::level::err, r.errorLine);
    ASSERT_TRUE(error.has_value()) << what;
    if (!r.debugLine.empty()) {
      const auto debug = find(spdlog::level::debug, r.debugLine);
      ASSERT_TRUE(debug.has_value()) << what;
      EXPECT_LT(*debug, *error) << what;
    }
    EXPECT_FALSE(logged(spdlog::level::debug, "return original")) << what;
    // The error has to be the last entry, so nothing may be logged between the refusal and the
    // throw.
    EXPECT_EQ(log.entries().back().level, spdlog::level::err) << what;
  }
}

TEST_F(ColorLog, OrderIsCheckedBeforeAnyFormat) {
  // Both the order and the format are unset here. The exception type and the absent format message
  // together show which check came first. The order is overwritten afterwards so that the record
  // itself is built with a valid one.
  OmbrixTensor unset = sampleBchw(3, F::noFormat);
  unset.order = TensorOrder::nonInit;
  EXPECT_THROW(unset.toColor(F::rgb, LAB_NORMS{}), std::invalid_argument);
  EXPECT_FALSE(logged(spdlog::level::err, "can't convert not initialized tensor"));
}

TEST_F(ColorLog, UnknownFormatFailsInItsName) {
  // The target's name is looked up before the trace line is written, so the lookup throws and no
  // line naming the conversion appears.
  EXPECT_THROW(sampleBchw(3, F::rgb).toColor(static_cast<F>(42), LAB_NORMS{}), std::exception);
  EXPECT_TRUE(logged(spdlog::level::err, "color format not known"));
  EXPECT_FALSE(logged(spdlog::level::trace, "convert color format rgb to UNKNOWN"));
}

// at::cat doesn't broadcast: a plane of shape [1, 1, 2, 2] can't be joined to [2, 3, 2, 2] along
// the channels, and ATen's own error reaches the caller.
TEST(ToColor, AlphaPlaneHasBatchOneSoLargerBatchesFail) {
  at::Tensor batch = at::rand({2, 3, 2, 2});
  const OmbrixTensor rgb = OmbrixTensor::fromTensor(batch, TensorOrder::bchw, F::rgb);
  EXPECT_THROW(rgb.toColor(F::argb, LAB_NORMS{}), c10::Error);
  EXPECT_THROW(rgb.toColor(F::bgra, LAB_NORMS{}), c10::Error);
}

}  // namespace
