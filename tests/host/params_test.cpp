// Parameters: the id map, the "Backend & Performance" group added after the
// effect's own parameters, and the visibility rules of that group in both hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "effect_fixture.h"
#include "ombrix-ai/host/params.h"

namespace {

using namespace korvane_test;  // the host fixture and the test effect's parameter indices

// The map is global to the test program and refuses a repeated id, so entries left by one test
// would break the next. It is emptied on both sides of each test, which makes their order
// irrelevant.
class ParamMap : public testing::Test {
 protected:
  void SetUp() override { ombrix::paramMap.clear(); }
  void TearDown() override { ombrix::paramMap.clear(); }
};

TEST_F(ParamMap, GivesTheRegisteredIndexOfEveryId) {
  ombrix::registerParam(35, 29);
  ombrix::registerParam(10, 30);
  ombrix::registerParam(-2, 31);
  // An index of -1 is accepted without an error and only shows when it is read back.
  ombrix::registerParam(7, -1);
  EXPECT_EQ(ombrix::paramIndex(35), 29);
  EXPECT_EQ(ombrix::paramIndex(10), 30);
  EXPECT_EQ(ombrix::paramIndex(-2), 31);
  // The stored 16 bits, zero-extended.
  EXPECT_EQ(ombrix::paramIndex(7), 0xffff);
}

TEST_F(ParamMap, RefusesAnIdEnteredTwiceAndKeepsTheFirstIndex) {
  ombrix::registerParam(35, 29);
  // Caught by hand and not with EXPECT_THROW, because the message has to name the offending id.
  try {
    ombrix::registerParam(35, 40);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "key 35 already present in param map");
  }
  // The refused call has not overwritten the entry: 35 still leads to 29 and not to 40.
  EXPECT_EQ(ombrix::paramIndex(35), 29);
}

TEST_F(ParamMap, RefusesAnIdNeverEntered) {
  try {
    ombrix::paramIndex(37);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "key 37 not present in param map");
  }
}

TEST(BackendParams, FollowTheEffectsParametersWithTheirIdsNamesAndDefaults) {
  auto host = freshHost();
  const hostsim::CommandOutcome outcome = host->paramsSetup();
  ASSERT_EQ(outcome.code, PF_Err_NONE);
  // The input layer, the effect's three parameters and the nine of the group, start and end
  // included, give 1 + 3 + 9 = 13.
  EXPECT_EQ(outcome.out.num_params, 13);

  struct Expected {
    PF_ParamIndex index;
    A_long id;
    PF_ParamType type;
    std::string name;
    PF_ParamFlags flags;
    // Compared for checkboxes only; both sliders are checked against fixed numbers further down.
    A_long value;
  };
  const std::vector<Expected> expected = {
      {groupStart, 35, PF_Param_GROUP_START, "Backend & Performance", 0, 0},
      {hardwareAcceleration, 10, PF_Param_CHECKBOX, "Hardware Acceleration",
       PF_ParamFlag_CANNOT_TIME_VARY, 1},
      {useLowerPrecision, 11, PF_Param_CHECKBOX, "Use Lower Precision",
       PF_ParamFlag_CANNOT_TIME_VARY, 1},
      {samples, 27, PF_Param_SLIDER, "Samples", 0, 1},
      {parallel, 23, PF_Param_CHECKBOX, "Parallel", PF_ParamFlag_CANNOT_TIME_VARY, 1},
      {computationTiles, 38, PF_Param_SLIDER, "Computation Tiles", 0, 1},
      {deactivatePrerendering, 40, PF_Param_CHECKBOX, "Deactivate Prerendering",
       PF_ParamFlag_CANNOT_TIME_VARY, 1},
      {writeLogs, 39, PF_Param_CHECKBOX, "Write logs (slower)", PF_ParamFlag_CANNOT_TIME_VARY, 0},
      {groupEnd, 36, PF_Param_GROUP_END, "", 0, 0},
  };
  const std::vector<hostsim::ParamInfo> params = host->params();
  ASSERT_EQ(params.size(), 13u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    // Looked up by position, so the table also fixes the order of the group, while the id is
    // compared separately.
    const hostsim::ParamInfo& p = params[e.index];
    EXPECT_EQ(p.id, e.id);
    EXPECT_EQ(p.type, e.type);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.flags, e.flags);
    const PF_ParamDef& d = p.definition;
    if (e.type == PF_Param_CHECKBOX) {
      // Current value and default are separate fields, and both have to be set for a new effect to
      // start with the intended choice.
      EXPECT_EQ(d.u.bd.value, e.value);
      EXPECT_EQ(d.u.bd.dephault, e.value);
      EXPECT_EQ(p.label, "");
    }
    if (e.type == PF_Param_SLIDER) {
      // Both sliders start at 1 and run from 1 to 16. The valid and the visible range are the
      // same, so a typed value cannot go beyond what the slider shows.
      EXPECT_EQ(d.u.sd.value, 1);
      EXPECT_EQ(d.u.sd.dephault, 1);
      EXPECT_EQ(d.u.sd.valid_min, 1);
      EXPECT_EQ(d.u.sd.valid_max, 16);
      EXPECT_EQ(d.u.sd.slider_min, 1);
      EXPECT_EQ(d.u.sd.slider_max, 16);
    }
  }
}

// What the module's own parameter map answers for an id: its host index, or
// nothing (the command fails with 516 and logs the missing key).
std::optional<int> mappedIndex(hostsim::Host& host, int id, LogCapture& log) {
  // The module has a parameter map of its own, which the test cannot read directly. The id is
  // handed over in an environment variable and the answer comes back through the About command.
  ScopedEnv query("KORVANE_TEST_PARAM_INDEX", std::to_string(id));
  const hostsim::CommandOutcome outcome = host.about();
  // The index follows a prefix of six characters in the message, so the two have to change
  // together.
  if (outcome.code == PF_Err_NONE) return std::stoi(outcome.message.substr(6));
  // A missing key is the only failure accepted here; any other code or log text fails the calling
  // test.
  EXPECT_EQ(outcome.code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "key " + std::to_string(id) + " not present in param map"));
  return std::nullopt;
}

TEST(BackendParams, TheModulesMapGivesEveryIdItsHostIndexAndNoneToTheReservedIds) {
  // The first twelve ids are the effect's three and the group's nine. The last four have no
  // parameter behind them, so looking them up has to fail and not return some default index.
  const std::vector<std::pair<int, std::optional<int>>> cases = {
      {100, showSamples}, {101, showTiles}, {102, amount},
      {35, groupStart}, {10, hardwareAcceleration}, {11, useLowerPrecision}, {27, samples},
      {23, parallel}, {38, computationTiles}, {40, deactivatePrerendering}, {39, writeLogs},
      {36, groupEnd},
      {37, std::nullopt}, {30, std::nullopt}, {42, std::nullopt}, {44, std::nullopt},
  };
  auto host = freshHost();
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  LogCapture log;
  for (const auto& [id, index] : cases) {
    SCOPED_TRACE("id " + std::to_string(id));
    // An empty optional equals only another empty one, so a reserved id that suddenly had an index
    // would fail here.
    EXPECT_EQ(mappedIndex(*host, id, log), index);
  }
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST(BackendParams, ASecondParamsSetupFailsAtTheFirstIdEnteredAgain) {
  auto host = freshHost();
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  LogCapture log;
  // The map still holds the ids of the first run. Id 100 is the first one the effect enters, so
  // the second run stops there, and the user sees a message.
  const hostsim::CommandOutcome again = host->paramsSetup();
  EXPECT_EQ(again.code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(log.has(spdlog::level::err, "key 100 already present"));
  EXPECT_NE(again.message.find("Plugin encountered a problem."), std::string::npos);
}

TEST(BackendParams, AFailingAddEndsParamsSetupWithItsCodeAndRegistersNoLaterId) {
  auto host = freshHost();
  // The effect adds three, then the group start, "Hardware Acceleration",
  // "Use Lower Precision" and "Samples": the seventh add fails.
  host->failCallback(hostsim::Callback::addParam, PF_Err_INVALID_INDEX, 7);
  LogCapture log;
  const hostsim::CommandOutcome outcome = host->paramsSetup();
  EXPECT_EQ(outcome.code, PF_Err_INVALID_INDEX);
  // The count still covers only the layer and the effect's three, although the host already holds
  // seven parameters: it does not include a group that was left half finished.
  EXPECT_EQ(outcome.out.num_params, 4);
  EXPECT_TRUE(log.has(spdlog::level::err, "Params Setup failed with 513. Return!"));
  // Six adds succeeded before the seventh failed, and the layer makes seven.
  EXPECT_EQ(host->params().size(), 7u);  // the layer, three, and three of the group

  // The ids before "Samples" are in the map, "Samples" and later ones are not.
  host->clearFaults();
  // The map outlives the failed command: "Use Lower Precision" was added just before the failure
  // and keeps its index.
  EXPECT_EQ(mappedIndex(*host, 11, log), useLowerPrecision);
  // A parameter is registered only after its add succeeded, so "Samples", whose own add failed,
  // has no entry.
  EXPECT_EQ(mappedIndex(*host, 27, log), std::nullopt);
  EXPECT_EQ(mappedIndex(*host, 36, log), std::nullopt);

  // "Samples" was never registered: the visibility rules cannot find it.
  EXPECT_EQ(host->updateParamsUI().code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(log.has(spdlog::level::err, "key 27 not present in param map"));
  EXPECT_LEDGER_CLEAN(*host, 0);
}

// A parameter the host could not name could never be found again: the host's
// refusal of the name's copy fails Params Setup instead of passing unseen.
TEST(BackendParams, ARefusedNameCopyFailsParamsSetup) {
  auto host = freshHost();
  // The effect names its three, then the group start is named.
  host->failCallback(hostsim::Callback::ansiStrcpy, PF_Err_INTERNAL_STRUCT_DAMAGED, 4);
  LogCapture log;
  EXPECT_EQ(host->paramsSetup().code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(log.has(spdlog::level::err, "could not name parameter Backend & Performance"));
  // The name is copied before the parameter is added, so the refused group start never reaches the
  // host.
  EXPECT_EQ(host->params().size(), 4u);  // the layer and the effect's three
  EXPECT_LEDGER_CLEAN(*host, 0);
}

struct VisibilityCase {
  const char* name;
  // Which host is simulated; the rule for "Deactivate Prerendering" depends on it.
  hostsim::Mode mode;
  bool cuda;
  // The value set for "Use Lower Precision", which also decides whether that checkbox itself is
  // shown.
  bool lowerPrecision;
  bool showSamples;
  int samplesValue;
  bool showTiles;
  std::vector<PF_ParamIndex> hidden;  // of the group's seven controls
};

TEST(BackendParams, VisibilityFollowsCudaTheEffectsChoicesAndTheHost) {
  using hostsim::Mode;
  // "Hardware Acceleration" needs CUDA; "Use Lower Precision" needs CUDA and has to be on.
  // "Samples" and "Computation Tiles" follow the effect's own switches. "Parallel" needs "Samples"
  // to be shown with a value above 1: in the fourth case the value is 4, but the slider is hidden
  // and so is "Parallel". "Deactivate Prerendering" appears only in Premiere Pro, and "Write logs"
  // is hidden in every case.
  const std::vector<VisibilityCase> cases = {
      {"no cuda hides both cuda switches", Mode::afterEffects, false, true, true, 1, false,
       {hardwareAcceleration, useLowerPrecision, parallel, computationTiles,
        deactivatePrerendering, writeLogs}},
      {"cuda shows both, more samples show Parallel", Mode::afterEffects, true, true, true, 2,
       false, {computationTiles, deactivatePrerendering, writeLogs}},
      {"lower precision off stays hidden with cuda", Mode::afterEffects, true, false, true, 1,
       false, {useLowerPrecision, parallel, computationTiles, deactivatePrerendering, writeLogs}},
      {"no samples hides Parallel too, tiles shown", Mode::afterEffects, false, true, false, 4,
       true,
       {hardwareAcceleration, useLowerPrecision, samples, parallel, deactivatePrerendering,
        writeLogs}},
      {"premiere keeps Deactivate Prerendering", Mode::premierePro, false, true, true, 1, false,
       {hardwareAcceleration, useLowerPrecision, parallel, computationTiles, writeLogs}},
      {"premiere with cuda", Mode::premierePro, true, true, true, 3, true, {writeLogs}},
  };
  for (const VisibilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the host is created and global setup runs, so every command of the case sees the
    // same answer about CUDA.
    ScopedEnv cuda("KORVANE_TEST_CUDA", c.cuda ? "1" : "0");
    auto host = freshHost(c.mode);
    host->globalSetup();
    ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
    // The values are set after the setup, which creates the parameters with their defaults, and
    // before the update that reads them.
    host->setParamValue(Index::useLowerPrecision, c.lowerPrecision);
    host->setParamValue(Index::showSamples, c.showSamples);
    host->setParamValue(Index::samples, c.samplesValue);
    host->setParamValue(Index::showTiles, c.showTiles);
    ASSERT_EQ(host->updateParamsUI().code, PF_Err_NONE);
    // Relies on the seven controls having consecutive indices between the group's start and its
    // end, which are not checked.
    for (PF_ParamIndex index = hardwareAcceleration; index <= writeLogs; ++index) {
      const bool hidden =
          std::find(c.hidden.begin(), c.hidden.end(), index) != c.hidden.end();
      // Compares both ways: a control missing from the list has to be visible, not merely
      // unmentioned.
      EXPECT_EQ(host->paramHidden(index), hidden) << host->params()[index].name;
    }
    EXPECT_LEDGER_CLEAN(*host, 0);
  }
}

TEST(BackendParams, AFailedCheckoutOfLowerPrecisionCountsAsOff) {
  ScopedEnv cuda("KORVANE_TEST_CUDA", "1");
  auto host = freshHost();
  host->globalSetup();
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  // The checkbox is on by default and CUDA is present, so it would normally be shown. That it ends
  // up hidden is due to the failed checkout alone.
  host->failCallback(hostsim::Callback::checkoutParam, PF_Err_OUT_OF_MEMORY);
  // The failure is absorbed: the command succeeds and the remaining rules are still applied.
  EXPECT_EQ(host->updateParamsUI().code, PF_Err_NONE);
  EXPECT_FALSE(host->paramHidden(hardwareAcceleration));
  EXPECT_TRUE(host->paramHidden(useLowerPrecision));
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST(BackendParams, AMissingAegpSuiteFailsUpdateParameterUiWith516) {
  auto host = freshHost();
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  // Removed only after the setup has succeeded, so the failure can only come from updating the
  // interface, which needs this suite.
  host->removeSuite("AEGP Stream Suite");
  EXPECT_EQ(host->updateParamsUI().code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_LEDGER_CLEAN(*host, 0);
}

}  // namespace
