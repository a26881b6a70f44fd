// The effect's argument record: each field from its parameter by its rule, a
// host error at any checkout or check-in, and the frame offsets a render asks
// for. The effect class runs in this process on a fake of the host's
// parameter callbacks, with the definitions its own Params Setup added.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "depth_effect/korvane.h"
#include "korvane_fixture.h"
#include "ombrix-ai/host/params.h"
#include "ombrix-ai/host/render_args.h"

namespace {

using korvane_test::ParamHost;

// Checks how checkoutArgs turns the host's parameter definitions into a KorvaneArgs record. SetUp
// runs Params Setup on the fake host, which fills host.defs and paramMap; a test then edits
// definitions through def() and calls checkout() to have a new record built from them. The record
// lives in renderArgs.effectArgs and is replaced by the next checkout(), so a reference to it must
// not be kept across calls. Failures are set on the fake as the n-th checkout or check-in, which
// makes the order of the parameters part of what is tested.
class Args : public testing::Test {
 protected:
  void SetUp() override {
    // The map is global to the process, so it is emptied before and after a test; the indices then
    // come from this test's own Params Setup.
    ombrix::paramMap.clear();
    context.inData = &host.in;
    context.outData = &host.out;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-filled list of definitions.
    ASSERT_EQ(effect.onParamsSetup(context).code, 0);
    context.args = &renderArgs;
  }
  void TearDown() override {
    // The record is released with free, so the effect has to allocate it with malloc or a
    // relative, not with new.
    std::free(renderArgs.effectArgs);
    ombrix::paramMap.clear();
  }

  // Gives the fake's stored definition, not a copy: checkoutParam copies from the same vector, so
  // a change made here is seen by the next checkout().
  PF_ParamDef& def(int16_t id) { return host.defs[ombrix::paramIndex(id)]; }

  // Every parameter away from the value that a cleared definition gives.
  void setAwayFromCleared() {
    using namespace korvane;
    // Subpixel Smoothing, the sample count and the five percentage sliders are left alone, because
    // their defaults already differ from the cleared values: true against false, 1 against 0, and
    // numbers against NaN.
    def(kModelId).u.pd.value = 4;
    def(kBaseResolutionId).u.pd.value = 3;
    def(kSharpenEdgesId).u.pd.value = 3;
    def(kModeId).u.pd.value = 2;
    def(kEdgesEnhancementId).u.pd.value = 2;
    def(kExtraDetailsId).u.bd.value = 1;
    def(kExtraDetailsMultiplierId).u.pd.value = 2;
    def(kAlternativeAlgorithmId).u.bd.value = 1;
    def(kTemporalStabilizeId).u.bd.value = 1;
    def(kMappingModeId).u.pd.value = 3;
    // 65536 is 1.0 in 16.16 fixed point. One coordinate per point is enough, since the cleared
    // check asks for both to be zero.
    def(kNearPointId).u.td.x_value = 65536;
    def(kFarPointId).u.td.y_value = 65536;
  }

  // Fills a new record from the parameters as they are now.
  const KorvaneArgs& checkout() {
    // The first call relies on effectArgs starting as null, for which free does nothing. Setting
    // it to null again means that a record found afterwards was made by this call.
    std::free(renderArgs.effectArgs);
    renderArgs.effectArgs = nullptr;
    // The fake compares its running counts with failCheckoutAt and failCheckinAt, so without this
    // reset the n-th call would be counted from an earlier record.
    host.checkouts = host.checkins = 0;
    // Tests with a failing host come through here too, so this also states that a host error on a
    // parameter does not fail checkoutArgs; it shows in the field values instead.
    EXPECT_EQ(effect.checkoutArgs(context).code, 0);
    return *static_cast<const KorvaneArgs*>(renderArgs.effectArgs);
  }

  ParamHost host;
  Korvane effect;
  ombrix::EffectContext context;
  ombrix::RenderArgs renderArgs;
};

TEST_F(Args, DefaultsGiveTheDefaultRecord) {
  // Starts from a value other than the expected 32, which proves that checkoutArgs writes this
  // field itself.
  renderArgs.inference.maxExtension = 0;
  const KorvaneArgs& a = checkout();
  EXPECT_EQ(a.reserved, 0);
  EXPECT_EQ(a.model, 2);
  EXPECT_EQ(a.baseResolution, 2);
  EXPECT_EQ(a.extraDetails, 0);
  EXPECT_EQ(a.extraDetailsMultiplier, 2);
  EXPECT_EQ(a.extraDetailsSamples, 1);
  EXPECT_EQ(a.alternativeAlgorithm, 0);
  EXPECT_FALSE(a.temporalStabilize);
  EXPECT_TRUE(a.subpixelSmoothing);
  EXPECT_EQ(a.outputMode, 0);
  EXPECT_EQ(a.depthMultiplier, 1.0f);
  EXPECT_EQ(a.sliceMinimum, 0.0f);
  EXPECT_EQ(a.sliceMaximum, 1.0f);
  EXPECT_EQ(a.nearPointX, 0.0);
  EXPECT_EQ(a.nearPointY, 0.0);
  EXPECT_EQ(a.farPointX, 0.0);
  EXPECT_EQ(a.farPointY, 0.0);
  EXPECT_EQ(a.nearDepth, 0.0f);
  EXPECT_EQ(a.farDepth, 1.0f);
  EXPECT_EQ(a.mappingMode, 1);
  EXPECT_EQ(a.upsampleScale, 1.0);
  EXPECT_EQ(a.edgesFactor, 1);
  EXPECT_EQ(a.sharpenAmount, 1.0);
  EXPECT_EQ(a.sharpenFactor, 1);
  EXPECT_EQ(renderArgs.inference.maxExtension, 32);
  // Nineteen parameters, each checked out and in once.
  EXPECT_EQ(host.checkouts, 19);
  EXPECT_EQ(host.checkins, 19);
}

// Popup positions and what they become.
struct PopupCase {
  int16_t id;
  PF_ParamValue value;
  // Returns double so that integer and floating-point fields fit in one table; the small integers
  // used here are exact in a double.
  std::function<double(const KorvaneArgs&)> field;
  double expected;
};

TEST_F(Args, ConvertPopupPositions) {
  using namespace korvane;
  // Popup positions count from 1 and most fields from 0, so Model 4 gives 3. A position without a
  // meaning takes the field's own fallback, not the nearest choice: Model 7 gives 2, Base
  // Resolution 5 gives 0, Mapping Mode 4 gives 1. Sharpen Edges sets two fields and so has two
  // rows per position.
  const std::vector<PopupCase> cases = {
      {kModelId, 1, [](const KorvaneArgs& a) { return a.model; }, 0},
      {kModelId, 2, [](const KorvaneArgs& a) { return a.model; }, 1},
      {kModelId, 3, [](const KorvaneArgs& a) { return a.model; }, 2},
      {kModelId, 4, [](const KorvaneArgs& a) { return a.model; }, 3},
      {kModelId, 7, [](const KorvaneArgs& a) { return a.model; }, 2},
      {kBaseResolutionId, 1, [](const KorvaneArgs& a) { return a.baseResolution; }, 0},
      {kBaseResolutionId, 2, [](const KorvaneArgs& a) { return a.baseResolution; }, 1},
      {kBaseResolutionId, 5, [](const KorvaneArgs& a) { return a.baseResolution; }, 0},
      {kSharpenEdgesId, 2, [](const KorvaneArgs& a) { return a.sharpenAmount; }, 2.0},
      {kSharpenEdgesId, 2, [](const KorvaneArgs& a) { return a.sharpenFactor; }, 4},
      {kSharpenEdgesId, 3, [](const KorvaneArgs& a) { return a.sharpenAmount; }, 4.0},
      {kSharpenEdgesId, 3, [](const KorvaneArgs& a) { return a.sharpenFactor; }, 4},
      {kModeId, 2, [](const KorvaneArgs& a) { return a.outputMode; }, 1},
      {kModeId, 3, [](const KorvaneArgs& a) { return a.outputMode; }, 0},
      {kEdgesEnhancementId, 2, [](const KorvaneArgs& a) { return a.edgesFactor; }, 4},
      {kEdgesEnhancementId, 3, [](const KorvaneArgs& a) { return a.edgesFactor; }, 8},
      {kEdgesEnhancementId, 4, [](const KorvaneArgs& a) { return a.edgesFactor; }, 16},
      {kEdgesEnhancementId, 5, [](const KorvaneArgs& a) { return a.edgesFactor; }, 1},
      {kExtraDetailsMultiplierId, 2, [](const KorvaneArgs& a) { return a.extraDetailsMultiplier; }, 3},
      {kMappingModeId, 1, [](const KorvaneArgs& a) { return a.mappingMode; }, 0},
      {kMappingModeId, 3, [](const KorvaneArgs& a) { return a.mappingMode; }, 2},
      {kMappingModeId, 4, [](const KorvaneArgs& a) { return a.mappingMode; }, 1},
  };
  for (const PopupCase& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value));
    // The old position is put back after the row, so a case differs from the defaults in one
    // parameter only.
    const PF_ParamValue saved = def(c.id).u.pd.value;
    def(c.id).u.pd.value = c.value;
    EXPECT_EQ(c.field(checkout()), c.expected);
    def(c.id).u.pd.value = saved;
  }
}

TEST_F(Args, ConvertSlidersCheckboxesAndPoints) {
  using namespace korvane;
  // Sliders hold percentages and the record holds factors, so 250 becomes 2.5 and -50 becomes
  // -0.5.
  def(kDepthMultiplierId).u.fs_d.value = 250;
  def(kNearDepthId).u.fs_d.value = -50;
  def(kFarDepthId).u.fs_d.value = 200;  // outside the slider, inside the valid range
  def(kMinimumId).u.fs_d.value = 25;
  def(kMaximumId).u.fs_d.value = 75;
  // Fixed point has 16 fraction bits: 123.5 is stored as 8093696. Halves and quarters are exact in
  // it, so the cast drops nothing and the results can be compared with plain equality.
  def(kNearPointId).u.td.x_value = static_cast<PF_Fixed>(123.5 * 65536);
  def(kNearPointId).u.td.y_value = static_cast<PF_Fixed>(45.25 * 65536);
  def(kFarPointId).u.td.x_value = static_cast<PF_Fixed>(-3.75 * 65536);
  def(kFarPointId).u.td.y_value = static_cast<PF_Fixed>(1000 * 65536);
  def(kExtraDetailsId).u.bd.value = 1;
  def(kAlternativeAlgorithmId).u.bd.value = 0x101;  // only the low byte is kept
  def(kTemporalStabilizeId).u.bd.value = 1;
  def(kSubpixelSmoothingId).u.bd.value = 0;
  def(kExtraDetailsSamplesId).u.sd.value = 9;

  const KorvaneArgs& a = checkout();
  EXPECT_EQ(a.depthMultiplier, 2.5f);
  EXPECT_EQ(a.nearDepth, -0.5f);
  EXPECT_EQ(a.farDepth, 2.0f);
  EXPECT_EQ(a.sliceMinimum, 0.25f);
  EXPECT_EQ(a.sliceMaximum, 0.75f);
  EXPECT_EQ(a.nearPointX, 123.5);
  EXPECT_EQ(a.nearPointY, 45.25);
  EXPECT_EQ(a.farPointX, -3.75);
  EXPECT_EQ(a.farPointY, 1000.0);
  EXPECT_EQ(a.extraDetails, 1);
  EXPECT_EQ(a.alternativeAlgorithm, 1);
  EXPECT_TRUE(a.temporalStabilize);
  EXPECT_FALSE(a.subpixelSmoothing);
  EXPECT_EQ(a.extraDetailsSamples, 9);
}

TEST_F(Args, RoundTheSliderFractionToSinglePrecision) {
  // 1/3 in double, rounded to single, times 10 in double, rounded again.
  def(korvane::kDepthMultiplierId).u.fs_d.value = 1000.0 / 3.0;
  // The value is first divided by the slider maximum of 1000. The rounding in between shows in the
  // result: this way gives about 3.3333335, while 1000/3 divided by 100 in double and rounded once
  // gives about 3.3333333.
  const float q = static_cast<float>((1000.0 / 3.0) / 1000.0);
  EXPECT_EQ(checkout().depthMultiplier, static_cast<float>(static_cast<double>(q) * 10.0));
}

// The value a field takes when its parameter was not read (a cleared
// definition: value 0, slider maximum 0).
struct Cleared {
  const char* parameter;
  // True when the field holds its cleared value. The error test also needs it to be false for
  // parameters read before the failure.
  std::function<bool(const KorvaneArgs&)> check;
};

// NaN is not equal to itself, so == cannot find it. It arises here because a slider's value is
// divided by its maximum, which is 0 / 0 for a cleared definition.
bool isNan(float value) { return std::isnan(value); }

// In checkout order; after a host error every later field has these values.
const std::vector<Cleared> kClearedInOrder = {
    {"Model", [](const KorvaneArgs& a) { return a.model == 2; }},
    {"Base Resolution", [](const KorvaneArgs& a) { return a.baseResolution == 0; }},
    {"Sharpen Edges",
     [](const KorvaneArgs& a) { return a.sharpenAmount == 1.0 && a.sharpenFactor == 1; }},
    {"Mode", [](const KorvaneArgs& a) { return a.outputMode == 0; }},
    {"Edges Enhancement",
     [](const KorvaneArgs& a) { return a.edgesFactor == 1 && a.upsampleScale == 1.0; }},
    {"Extra Details", [](const KorvaneArgs& a) { return a.extraDetails == 0; }},
    {"Extra Details Multiplier", [](const KorvaneArgs& a) { return a.extraDetailsMultiplier == 2; }},
    {"Samples (very expensive)", [](const KorvaneArgs& a) { return a.extraDetailsSamples == 0; }},
    {"Alternative Algorithm", [](const KorvaneArgs& a) { return a.alternativeAlgorithm == 0; }},
    {"Temporal Stabilize", [](const KorvaneArgs& a) { return !a.temporalStabilize; }},
    {"Subpixel Smoothing", [](const KorvaneArgs& a) { return !a.subpixelSmoothing; }},
    {"Mapping mode", [](const KorvaneArgs& a) { return a.mappingMode == 1; }},
    {"Depth Multiplier", [](const KorvaneArgs& a) { return isNan(a.depthMultiplier); }},
    {"Near guide point",
     [](const KorvaneArgs& a) { return a.nearPointX == 0.0 && a.nearPointY == 0.0; }},
    {"Far guide point",
     [](const KorvaneArgs& a) { return a.farPointX == 0.0 && a.farPointY == 0.0; }},
    {"Near Depth", [](const KorvaneArgs& a) { return isNan(a.nearDepth); }},
    {"Far Depth", [](const KorvaneArgs& a) { return isNan(a.farDepth); }},
    {"Minimum", [](const KorvaneArgs& a) { return isNan(a.sliceMinimum); }},
    {"Maximum", [](const KorvaneArgs& a) { return isNan(a.sliceMaximum); }},
};

TEST_F(Args, AHostErrorAtAnyCheckoutClearsThatFieldAndAllLaterOnes) {
  // Without this, a field whose default equals its cleared value, such as model 2, would look
  // cleared even when it had been read correctly.
  setAwayFromCleared();
  // Counts from 1 because 0 means no failure to the fake. The table's size bounds the loop, so a
  // new parameter needs an entry at its place in the checkout order.
  for (size_t failing = 1; failing <= kClearedInOrder.size(); ++failing) {
    SCOPED_TRACE("checkout " + std::to_string(failing) + " fails: " +
                 kClearedInOrder[failing - 1].parameter);
    host.failCheckoutAt = static_cast<int>(failing);
    const KorvaneArgs& a = checkout();
    EXPECT_EQ(host.checkouts, static_cast<int>(failing));  // nothing checked out after it
    // A parameter whose checkout failed is not checked in, hence one fewer.
    EXPECT_EQ(host.checkins, static_cast<int>(failing) - 1);
    for (size_t i = 0; i < kClearedInOrder.size(); ++i) {
      // With failing = 3, Model and Base Resolution (i = 0 and 1) must keep their set values, and
      // the entries from Sharpen Edges (i = 2) onwards must be cleared.
      EXPECT_EQ(kClearedInOrder[i].check(a), i + 1 >= failing) << kClearedInOrder[i].parameter;
    }
  }
}

TEST_F(Args, AHostErrorAtACheckinKeepsTheValueReadAndClearsTheRest) {
  setAwayFromCleared();
  // The sixth value has already been copied when its check-in fails, so Extra Details stays 1. The
  // multiplier after it falls back to 2, although its popup was set to give 3.
  host.failCheckinAt = 6;  // "Extra Details"
  const KorvaneArgs& a = checkout();
  EXPECT_EQ(a.extraDetails, 1);
  EXPECT_EQ(a.edgesFactor, 4);
  EXPECT_EQ(a.extraDetailsMultiplier, 2);
  EXPECT_EQ(a.extraDetailsSamples, 0);
  EXPECT_EQ(a.mappingMode, 1);
  EXPECT_TRUE(std::isnan(a.depthMultiplier));
  // The fake counts the failing check-in as well, so both counts stop at 6.
  EXPECT_EQ(host.checkouts, 6);
  EXPECT_EQ(host.checkins, 6);
}

TEST_F(Args, AMissingIdRaises) {
  // Takes out an id from the middle of the checkout order, so the parameters before it are still
  // found and the lookup fails with the record partly filled.
  ombrix::paramMap.erase(korvane::kSubpixelSmoothingId);
  // Calls checkoutArgs directly instead of through checkout(), which would go on to expect a
  // return code; the pointer is cleared by hand for the check at the end.
  std::free(renderArgs.effectArgs);
  renderArgs.effectArgs = nullptr;
  EXPECT_THROW(effect.checkoutArgs(context), std::exception);
  // The record was handed over first, so the render's clean-up frees it.
  EXPECT_NE(renderArgs.effectArgs, nullptr);
}

TEST(FrameOffsets, AddTheSixNeighboursWithTemporalStabilize) {
  Korvane effect;
  KorvaneArgs args{};
  std::vector<int32_t> offsets;
  EXPECT_EQ(effect.frameOffsets(&args, offsets).code, 0);
  EXPECT_EQ(offsets, std::vector<int32_t>({0}));
  args.temporalStabilize = true;
  // The vector still holds the first result. Finding a single 0 in it now shows that frameOffsets
  // starts the list anew instead of appending.
  EXPECT_EQ(effect.frameOffsets(&args, offsets).code, 0);
  // The current frame comes first, then the neighbours in pairs from the farthest to the nearest,
  // the earlier frame before the later one. The comparison fixes this order, not just the set.
  EXPECT_EQ(offsets, std::vector<int32_t>({0, -3, 3, -2, 2, -1, 1}));
  EXPECT_EQ(effect.effectArgsSize(), static_cast<int32_t>(sizeof(KorvaneArgs)));
}

}  // namespace
