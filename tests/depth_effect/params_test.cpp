// The effect's face towards the host: About, the flags of Global Setup, the
// 28 parameter entries with their ids, and the rules that show and hide them.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "depth_effect/korvane.h"
#include "korvane_fixture.h"
#include "ombrix-ai/host/params.h"

namespace {

using korvane_test::freshHost;
using korvane_test::LogCapture;
using korvane_test::ParamHost;
using korvane_test::readyHost;

// One row of the expected parameter list. The host-driven test compares all five fields with what
// the host recorded, and the ParamIds test reuses only `id` and `index` to check the lookup.
// `index` is the position in the host's list and `id` the lasting identity, so the two need not
// match: "Base Resolution" sits at index 3 with id 41.
struct ExpectedParam {
  PF_ParamIndex index;
  A_long id;
  const char* name;  // "" for group ends
  PF_ParamType type;
  PF_ParamFlags flags;
};

// SUPERVISE asks the host to tell the effect when the user changes the control; CANNOT_TIME_VARY
// rules out keyframes. They are combined with `|` because the flags are compared as a whole, so an
// extra bit fails the test just as a missing one does.
constexpr PF_ParamFlags kSupervise = PF_ParamFlag_SUPERVISE;
constexpr PF_ParamFlags kFixed = PF_ParamFlag_CANNOT_TIME_VARY;

// Rows must stay in index order, without gaps from 1 to 37, because the size of this table also
// gives the expected parameter count. Group starts and ends have to pair up like brackets: id 50
// at index 6 closes with id 51 at index 10, inside the "Inference" group that runs from index 1 to
// index 14. Moving an entry changes the index of everything after it, while the ids must stay with
// their controls.
const std::vector<ExpectedParam> kExpected = {
    {1, 13, "Inference", PF_Param_GROUP_START, 0},
    {2, 1, "Model", PF_Param_POPUP, kSupervise | kFixed},
    {3, 41, "Base Resolution", PF_Param_POPUP, 0},
    {4, 52, "Temporal Stabilize", PF_Param_CHECKBOX, 0},
    {5, 43, "Extra Details", PF_Param_CHECKBOX, kFixed},
    {6, 50, "Extra Details Options", PF_Param_GROUP_START, 0},
    {7, 47, "Extra Details Multiplier", PF_Param_POPUP, kSupervise | kFixed},
    {8, 48, "Samples (very expensive)", PF_Param_SLIDER, 0},
    {9, 49, "Alternative Algorithm", PF_Param_CHECKBOX, 0},
    {10, 51, "", PF_Param_GROUP_END, 0},
    {11, 29, "Edges Enhancement", PF_Param_POPUP, kSupervise | kFixed},
    {12, 2, "Sharpen Edges", PF_Param_POPUP, kSupervise | kFixed},
    {13, 46, "Subpixel Smoothing", PF_Param_CHECKBOX, kFixed},
    {14, 32, "", PF_Param_GROUP_END, 0},
    {15, 14, "Mapping", PF_Param_GROUP_START, 0},
    {16, 22, "Mapping mode", PF_Param_POPUP, 0},
    {17, 7, "Absolute Depth", PF_Param_SLIDER, 0},
    {18, 31, "Depth Multiplier", PF_Param_FLOAT_SLIDER, 0},
    {19, 18, "Near guide point", PF_Param_POINT, 0},
    {20, 19, "Far guide point", PF_Param_POINT, 0},
    {21, 20, "Near Depth", PF_Param_FLOAT_SLIDER, 0},
    {22, 21, "Far Depth", PF_Param_FLOAT_SLIDER, 0},
    {23, 33, "", PF_Param_GROUP_END, 0},
    {24, 15, "Mode", PF_Param_GROUP_START, 0},
    {25, 3, "Mode", PF_Param_POPUP, kFixed},
    {26, 8, "Minimum", PF_Param_FLOAT_SLIDER, 0},
    {27, 9, "Maximum", PF_Param_FLOAT_SLIDER, 0},
    {28, 34, "", PF_Param_GROUP_END, 0},
    // The base's "Backend & Performance" group follows.
    {29, 35, "Backend & Performance", PF_Param_GROUP_START, 0},
    {30, 10, "Hardware Acceleration", PF_Param_CHECKBOX, kFixed},
    {31, 11, "Use Lower Precision", PF_Param_CHECKBOX, kFixed},
    {32, 27, "Samples", PF_Param_SLIDER, 0},
    {33, 23, "Parallel", PF_Param_CHECKBOX, kFixed},
    {34, 38, "Computation Tiles", PF_Param_SLIDER, 0},
    {35, 40, "Deactivate Prerendering", PF_Param_CHECKBOX, kFixed},
    {36, 39, "Write logs (slower)", PF_Param_CHECKBOX, kFixed},
    {37, 36, "", PF_Param_GROUP_END, 0},
};

TEST(About, WritesNameVersionAndDescriptionWithoutTheMessageFlag) {
  auto host = freshHost();
  const hostsim::CommandOutcome about = host->about();
  EXPECT_EQ(about.code, PF_Err_NONE);
  // The carriage return is the line break of the About text; name and version stand before it, the
  // description after it.
  EXPECT_EQ(about.returnMsg, "Korvane v1.10\rCreating depth maps");
  EXPECT_TRUE(about.message.empty());  // the host shows it in its About box, not as a message
}

TEST(About, AnswersTheMissingAnsiSuiteWith516) {
  auto host = freshHost();
  // The suite is taken away before About runs, so the command has to report the failed lookup as
  // an error code rather than go on without the suite.
  host->removeSuite(kPFANSISuite);
  EXPECT_EQ(host->about().code, PF_Err_BAD_CALLBACK_PARAM);
}

TEST(GlobalSetup, SetsVersionAndFlagsInAfterEffectsWithGpuRendering) {
  auto host = freshHost(hostsim::Mode::afterEffects);
  // The capture is set up before the command, since the log line checked below is written while
  // Global Setup runs.
  LogCapture log;
  ASSERT_EQ(host->globalSetup().code, PF_Err_NONE);
  const PF_OutData out = host->globalSetupOut();
  // The same version as in the About text, in the SDK's packing: major shifted left by 19, minor
  // by 15. For 1.10 that is 0x80000 + 0x50000 = 0xd0000, so both tests have to change together
  // with a new version.
  EXPECT_EQ(out.my_version, 0xd0000u);
  EXPECT_EQ(out.out_flags, PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_DEEP_COLOR_AWARE);
  // The second term is the one bit that depends on the host. The Premiere Pro test below expects
  // the first term alone, and the log line comes and goes with that bit.
  EXPECT_EQ(out.out_flags2, 0x8021408 | 0x2000000);
  EXPECT_TRUE(log.has(spdlog::level::info, "gpu enable in global setup"));
}

TEST(GlobalSetup, LeavesGpuRenderingOutInPremierePro) {
  auto host = freshHost(hostsim::Mode::premierePro);
  LogCapture log;
  ASSERT_EQ(host->globalSetup().code, PF_Err_NONE);
  const PF_OutData out = host->globalSetupOut();
  EXPECT_EQ(out.my_version, 0xd0000u);
  EXPECT_EQ(out.out_flags, PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_DEEP_COLOR_AWARE);
  EXPECT_EQ(out.out_flags2, 0x8021408);
  // The absent line shows that the GPU branch was not entered at all, which the flags alone would
  // not tell.
  EXPECT_FALSE(log.has("gpu enable in global setup"));
}

TEST(ParamsSetup, AddsTheEntriesAndTheBackendGroupInIndexOrder) {
  auto host = freshHost();
  ASSERT_EQ(host->globalSetup().code, PF_Err_NONE);
  const hostsim::CommandOutcome outcome = host->paramsSetup();
  ASSERT_EQ(outcome.code, PF_Err_NONE);
  // 37 entries of the table plus the input layer, which the host keeps as parameter 0.
  EXPECT_EQ(outcome.out.num_params, 38);

  const std::vector<hostsim::ParamInfo> params = host->params();
  // An ASSERT, because the loop below indexes up to `params[37]` and would read past the end of a
  // shorter list.
  ASSERT_EQ(params.size(), kExpected.size() + 1);
  for (const ExpectedParam& e : kExpected) {
    SCOPED_TRACE(e.index);
    const hostsim::ParamInfo& p = params[e.index];
    EXPECT_EQ(p.id, e.id);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.type, e.type);
    EXPECT_EQ(p.flags, e.flags);
  }
}

TEST(ParamsSetup, DefinesChoicesRangesAndDefaults) {
  auto host = freshHost();
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  const std::vector<hostsim::ParamInfo> params = host->params();

  // Popup values count from 1, so a `dephault` of 3 for the model means "Accurate 2023", the third
  // choice. The odd spelling is the SDK's own, as `default` is a C++ keyword.
  struct Popup {
    PF_ParamIndex index;
    std::vector<std::string> choices;
    A_short dephault;
  };
  const std::vector<Popup> popups = {
      {2, {"Faster (deprecated)", "Accurate (deprecated)", "Accurate 2023", "Accurate Large 2023"}, 3},
      {3, {"Small", "Medium", "High"}, 3},
      {7, {"2x", "3x"}, 1},
      {11, {"Off", "Small", "Medium", "High"}, 1},
      {12, {"Small", "Medium", "Large"}, 1},
      {16, {"Raw", "Normalize", "Guided"}, 2},
      {25, {"Depth Map", "Slicing"}, 1},
  };
  for (const Popup& popup : popups) {
    SCOPED_TRACE(popup.index);
    const PF_ParamDef& def = params[popup.index].definition;
    EXPECT_EQ(params[popup.index].choices, popup.choices);
    EXPECT_EQ(def.u.pd.num_choices, static_cast<A_short>(popup.choices.size()));
    // `value` is what a newly applied effect starts with and `dephault` what a reset returns to.
    // Both are checked, as setting one does not set the other.
    EXPECT_EQ(def.u.pd.dephault, popup.dephault);
    EXPECT_EQ(def.u.pd.value, popup.dephault);
  }

  struct Checkbox {
    PF_ParamIndex index;
    bool on;
  };
  for (const Checkbox& box : {Checkbox{4, false}, Checkbox{5, false}, Checkbox{9, false},
                              Checkbox{13, true}}) {
    SCOPED_TRACE(box.index);
    EXPECT_EQ(params[box.index].definition.u.bd.value, box.on ? 1 : 0);
    EXPECT_EQ(params[box.index].definition.u.bd.dephault, box.on);
    EXPECT_EQ(params[box.index].label, "");
  }

  // The valid range limits what can be typed, the slider range what can be dragged. They coincide
  // for the sample count but differ for "Absolute Depth", which can be dragged to 2000 and typed
  // up to 10000.
  const PF_SliderDef& samples = params[8].definition.u.sd;
  EXPECT_EQ(samples.valid_min, 1);
  EXPECT_EQ(samples.valid_max, 16);
  EXPECT_EQ(samples.slider_min, 1);
  EXPECT_EQ(samples.slider_max, 16);
  EXPECT_EQ(samples.value, 1);
  EXPECT_EQ(samples.dephault, 1);
  const PF_SliderDef& absolute = params[17].definition.u.sd;
  EXPECT_EQ(absolute.valid_max, 10000);
  EXPECT_EQ(absolute.slider_max, 2000);
  EXPECT_EQ(absolute.value, 500);

  // These sliders hold percentages, so 100 stands for 1.0. Near, far, minimum and maximum accept
  // -100 to 200 when typed, although the slider itself spans only 0 to 100; the lower slider end
  // is 0 for all five and therefore has no field here.
  struct FloatSlider {
    PF_ParamIndex index;
    float validMin, validMax, sliderMax, dephault;
  };
  for (const FloatSlider& f : {FloatSlider{18, 0, 1000, 1000, 100}, FloatSlider{21, -100, 200, 100, 0},
                               FloatSlider{22, -100, 200, 100, 100}, FloatSlider{26, -100, 200, 100, 0},
                               FloatSlider{27, -100, 200, 100, 100}}) {
    SCOPED_TRACE(f.index);
    const PF_FloatSliderDef& def = params[f.index].definition.u.fs_d;
    EXPECT_EQ(def.valid_min, f.validMin);
    EXPECT_EQ(def.valid_max, f.validMax);
    EXPECT_EQ(def.slider_min, 0.0f);
    EXPECT_EQ(def.slider_max, f.sliderMax);
    EXPECT_EQ(def.dephault, f.dephault);
    EXPECT_EQ(def.value, f.dephault);
    EXPECT_EQ(def.precision, 2);
    EXPECT_EQ(def.display_flags, PF_ValueDisplayFlag_PERCENT);
    EXPECT_EQ(def.curve_tolerance, 0.05f);
  }

  // Both guide points start at the origin. `restrict_bounds` concerns the point control in the
  // host; the render tests still feed points outside the frame, so the mapping must cope with
  // them.
  for (const PF_ParamIndex index : {19, 20}) {
    const PF_PointDef& point = params[index].definition.u.td;
    EXPECT_EQ(point.x_value, 0);
    EXPECT_EQ(point.y_value, 0);
    EXPECT_EQ(point.x_dephault, 0);
    EXPECT_EQ(point.y_dephault, 0);
    EXPECT_TRUE(point.restrict_bounds);
  }
}

class ParamIds : public testing::Test {
 protected:
  // The id map is shared state that outlives a single effect object. Entries left by an earlier
  // test would break the size check below and could hide an id that was never registered, so it is
  // emptied on both sides of each test.
  void SetUp() override { ombrix::paramMap.clear(); }
  void TearDown() override { ombrix::paramMap.clear(); }
};

// Calls the effect object directly instead of going through the simulated host, so that the id map
// can be read here. `onParamsSetup` covers the effect's entries and the base's group, hence 38
// parameters and ids up to index 37.
TEST_F(ParamIds, MapEveryIdToItsIndexAfterTheBaseGroup) {
  ParamHost host;
  Korvane effect;
  ombrix::EffectContext context;
  context.inData = &host.in;
  context.outData = &host.out;
  ASSERT_EQ(effect.onParamsSetup(context).code, 0);
  EXPECT_EQ(host.out.num_params, 38);
  for (const ExpectedParam& e : kExpected) {
    EXPECT_EQ(ombrix::paramIndex(static_cast<int16_t>(e.id)), e.index) << "id " << e.id;
  }
  // The reserved ids of the base's group are never registered.
  for (const int16_t reserved : {37, 30, 42, 44}) {
    EXPECT_THROW(ombrix::paramIndex(reserved), std::exception) << reserved;
  }
}

TEST_F(ParamIds, StopAtAFailingAddAndKeepTheIdsBefore) {
  ParamHost host;
  // The fifth add fails, so indexes 1 to 4 are in place with ids 13, 1, 41 and 52. Id 43 belongs
  // to the failed entry and must stay unknown: an id may enter the map only once its parameter was
  // added.
  host.failAddAt = 5;  // "Extra Details"
  Korvane effect;
  ombrix::EffectContext context;
  context.inData = &host.in;
  context.outData = &host.out;
  EXPECT_EQ(effect.paramsSetup(context), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(ombrix::paramMap.size(), 4u);
  EXPECT_EQ(ombrix::paramIndex(52), 4);
  EXPECT_THROW(ombrix::paramIndex(43), std::exception);
  // The count is still 0 after the failure, so the host is not told of a half-built list.
  EXPECT_EQ(host.out.num_params, 0);
}

// Visibility after Update Parameter UI for one setting of the three
// deciding parameters.
struct VisibilityCase {
  // The three strings are passed to `setParam` as they stand, so they have to match the popup
  // choices, or "on" and "off" for the checkbox.
  const char* extraDetails;
  const char* mode;
  const char* mapping;
  std::set<PF_ParamIndex> shown;  // among the effect's entries 6..27 that rules govern
};

// The parameter is the host mode, so the same table of rules has to hold in After Effects and in
// Premiere Pro.
class Visibility : public testing::TestWithParam<hostsim::Mode> {};

TEST_P(Visibility, FollowsExtraDetailsModeAndMappingMode) {
  auto host = readyHost(GetParam());
  // Every index listed here is checked in every row, and one missing from a row's `shown` must be
  // hidden. "Sharpen Edges" (12) and "Absolute Depth" (17) occur in no row, which makes them
  // hidden throughout.
  const std::set<PF_ParamIndex> ruled = {6, 7, 8, 9, 12, 17, 18, 19, 20, 21, 22, 26, 27};
  const std::vector<VisibilityCase> cases = {
      {"off", "Depth Map", "Normalize", {}},
      {"on", "Depth Map", "Normalize", {6, 7, 8, 9}},
      {"off", "Slicing", "Normalize", {26, 27}},
      {"off", "Depth Map", "Raw", {18}},
      {"off", "Depth Map", "Guided", {19, 20, 21, 22}},
      {"on", "Slicing", "Guided", {6, 7, 8, 9, 19, 20, 21, 22, 26, 27}},
      {"off", "Depth Map", "Normalize", {}},  // back again: everything hidden anew
  };
  // All rows run on one host, so each starts from the visibility the previous one left. That also
  // tests hiding a control that was shown before, which a new host per row would miss.
  for (const VisibilityCase& c : cases) {
    SCOPED_TRACE(std::string(c.extraDetails) + " " + c.mode + " " + c.mapping);
    host->setParam("Extra Details", c.extraDetails);
    host->setParam("Mode", c.mode);
    host->setParam("Mapping mode", c.mapping);
    // Visibility is read only after this command, since that is where the effect applies its rules
    // to the values just set.
    ASSERT_EQ(host->updateParamsUI().code, PF_Err_NONE);
    for (const PF_ParamIndex index : ruled) {
      EXPECT_EQ(host->paramHidden(index), c.shown.count(index) == 0) << "index " << index;
    }
    // The base's group: "Samples" always shown, "Parallel" only above one
    // sample, "Computation Tiles" never.
    EXPECT_FALSE(host->paramHidden(32));
    EXPECT_TRUE(host->paramHidden(33));
    EXPECT_TRUE(host->paramHidden(34));
  }
  // This is "Samples" of the base's group at index 32, not "Samples (very expensive)" at index 8.
  // Two samples are the smallest count that brings "Parallel" into view.
  host->setParam("Samples", "2");
  ASSERT_EQ(host->updateParamsUI().code, PF_Err_NONE);
  EXPECT_FALSE(host->paramHidden(33));
}

INSTANTIATE_TEST_SUITE_P(BothHosts, Visibility,
                         testing::Values(hostsim::Mode::afterEffects, hostsim::Mode::premierePro));

}  // namespace
