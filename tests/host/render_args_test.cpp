// Render arguments: made, filled from the parameters and released as a render
// does. The test effect's probe (User Changed Param with
// KORVANE_TEST_PROBE_ARGS) makes them, shows their fields as its message and
// releases them again, so every case also proves that nothing is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effect_fixture.h"

namespace {

using namespace korvane_test;  // the host fixture and the test effect's parameter indices

class RenderArgsTest : public testing::Test {
 protected:
  void SetUp() override {
    host = freshHost();
    host->globalSetup();
    ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  }

  // Every parameter away from its default, so that a value read shows.
  void setAll() {
    host->setParamValue(amount, 60);
    host->setParamValue(computationTiles, 4);
    host->setParamValue(samples, 8);
    host->setParamValue(parallel, 1);
    host->setParamValue(useLowerPrecision, 1);
    host->setParamValue(hardwareAcceleration, 1);
    host->setParamValue(deactivatePrerendering, 1);
    host->setParamValue(writeLogs, 1);
  }

  hostsim::CommandOutcome probe() { return host->userChangedParam(amount); }

  ScopedEnv probing{"KORVANE_TEST_PROBE_ARGS", "1"};
  std::unique_ptr<hostsim::Host> host;
};

TEST_F(RenderArgsTest, DefaultsOfTheParametersGiveTheDefaultSettings) {
  LogCapture log;
  const hostsim::CommandOutcome outcome = probe();
  EXPECT_EQ(outcome.code, PF_Err_NONE);
  EXPECT_EQ(outcome.message,
            "tiles=1 samples=1 parallel=1 half=1 rest=1 device=0 deactivate=1 logs=0 amount=50");
  EXPECT_TRUE(log.has(spdlog::level::info, "run with cpu"));
  for (const char* step : {"args checkout", "checkout b perf args", "checkout common args"}) {
    EXPECT_TRUE(log.has(std::string("finished ") + step)) << step;
  }
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST_F(RenderArgsTest, ParameterValuesReachTheirFieldsAndNoOtherField) {
  host->setParamValue(computationTiles, 4);
  host->setParamValue(samples, 8);
  host->setParamValue(parallel, 0);
  host->setParamValue(useLowerPrecision, 1);
  host->setParamValue(writeLogs, 1);
  host->setParamValue(deactivatePrerendering, 0);
  EXPECT_EQ(probe().message,
            "tiles=4 samples=8 parallel=0 half=1 rest=1 device=0 deactivate=0 logs=1 amount=50");
}

TEST_F(RenderArgsTest, HardwareAccelerationWithoutCudaRunsOnTheCpu) {
  host->setParamValue(hardwareAcceleration, 1);
  LogCapture log;
  EXPECT_NE(probe().message.find("device=0"), std::string::npos);
  EXPECT_TRUE(log.has(spdlog::level::info, "run with cpu"));
}

TEST(RenderArgsCuda, HardwareAccelerationWithCudaRunsOnCuda) {
  ScopedEnv probing("KORVANE_TEST_PROBE_ARGS", "1");
  ScopedEnv cuda("KORVANE_TEST_CUDA", "1");
  for (bool on : {true, false}) {
    auto host = freshHost();
    host->globalSetup();
    ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
    host->setParamValue(hardwareAcceleration, on);
    LogCapture log;
    const std::string shown = host->userChangedParam(amount).message;
    EXPECT_NE(shown.find(on ? "device=1" : "device=0"), std::string::npos) << shown;
    EXPECT_TRUE(log.has(spdlog::level::info, on ? "run with cuda" : "run with cpu"));
  }
}

// The n-th checkout of the render's parameters fails: it and every later one
// of the same step keep a cleared parameter's value, and the step still
// succeeds. Checkouts in order: the effect's "Amount", then "Computation
// Tiles", "Samples", "Parallel", "Use Lower Precision", "Hardware
// Acceleration", "Deactivate Prerendering", "Write logs (slower)".
TEST_F(RenderArgsTest, AFailedCheckoutAtEachPositionSkipsTheRestOfItsStep) {
  const std::vector<std::string> expected = {
      "tiles=4 samples=8 parallel=1 half=1 rest=1 device=0 deactivate=1 logs=1 amount=0",
      "tiles=1 samples=1 parallel=0 half=0 rest=1 device=0 deactivate=1 logs=1 amount=60",
      "tiles=4 samples=1 parallel=0 half=0 rest=1 device=0 deactivate=1 logs=1 amount=60",
      "tiles=4 samples=8 parallel=0 half=0 rest=1 device=0 deactivate=1 logs=1 amount=60",
      "tiles=4 samples=8 parallel=1 half=0 rest=1 device=0 deactivate=1 logs=1 amount=60",
      "tiles=4 samples=8 parallel=1 half=1 rest=1 device=0 deactivate=0 logs=0 amount=60",
      "tiles=4 samples=8 parallel=1 half=1 rest=1 device=0 deactivate=0 logs=0 amount=60",
      "tiles=4 samples=8 parallel=1 half=1 rest=1 device=0 deactivate=1 logs=0 amount=60",
  };
  setAll();
  EXPECT_EQ(probe().message,
            "tiles=4 samples=8 parallel=1 half=1 rest=1 device=0 deactivate=1 logs=1 amount=60");
  for (int nth = 1; nth <= static_cast<int>(expected.size()); ++nth) {
    SCOPED_TRACE("failing checkout " + std::to_string(nth));
    host->failCallback(hostsim::Callback::checkoutParam, PF_Err_OUT_OF_MEMORY, nth);
    const hostsim::CommandOutcome outcome = probe();
    host->clearFaults();
    EXPECT_EQ(outcome.code, PF_Err_NONE);
    EXPECT_EQ(outcome.message, expected[nth - 1]);
    EXPECT_LEDGER_CLEAN(*host, 0);
  }
}

TEST_F(RenderArgsTest, AFailedCheckinKeepsTheValueReadAndSkipsTheRest) {
  setAll();
  host->failCallback(hostsim::Callback::checkinParam, PF_Err_OUT_OF_MEMORY, 2);
  EXPECT_EQ(probe().message,
            "tiles=4 samples=1 parallel=0 half=0 rest=1 device=0 deactivate=1 logs=1 amount=60");
}

struct HandleFailure {
  const char* name;
  hostsim::Callback callback;
};

TEST_F(RenderArgsTest, NoHandleForTheRecordIsOutOfMemoryAndLeavesNothing) {
  for (const HandleFailure& c : {HandleFailure{"no handle", hostsim::Callback::newHandle},
                                 HandleFailure{"no memory", hostsim::Callback::lockHandle}}) {
    SCOPED_TRACE(c.name);
    host->failCallback(c.callback, PF_Err_OUT_OF_MEMORY);
    LogCapture log;
    EXPECT_EQ(probe().code, PF_Err_OUT_OF_MEMORY);
    host->clearFaults();
    EXPECT_TRUE(log.has(spdlog::level::err, "User Changed Param failed with 4. Return!"));
    EXPECT_LEDGER_CLEAN(*host, 0);
  }
}

TEST_F(RenderArgsTest, AFailingEffectStepEndsTheRecordWithItsCode) {
  {
    ScopedEnv fail("KORVANE_TEST_FAIL", "args:code5");
    LogCapture log;
    EXPECT_EQ(probe().code, 5);
    EXPECT_TRUE(log.has(spdlog::level::err, "args checkout failed with 5. Return!"));
    EXPECT_FALSE(log.has("run checkout b perf args"));
  }
  {
    ScopedEnv fail("KORVANE_TEST_FAIL", "args:exception");
    EXPECT_EQ(probe().code, PF_Err_BAD_CALLBACK_PARAM);
  }
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST_F(RenderArgsTest, AMissingHandleSuiteFailsWith516) {
  host->removeSuite("PF Handle Suite");
  EXPECT_EQ(probe().code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_LEDGER_CLEAN(*host, 0);
}

// Making the record takes the handle suite first; releasing it takes the suite
// again, as an effect suite: missing there, it is code 13 with its own message.
// The effect's record is freed all the same (the sanitizer build sees a leak).
TEST_F(RenderArgsTest, AHandleSuiteMissingAtReleaseFailsWith13AndSaysSo) {
  host->failCallback(hostsim::Callback::acquireSuite, PF_Err_BAD_CALLBACK_PARAM, 2);
  const hostsim::CommandOutcome outcome = probe();
  EXPECT_EQ(outcome.code, PF_Err_MISSING_SUITE);
  EXPECT_EQ(outcome.message, "Not able to acquire AEFX Suite.");
  EXPECT_EQ(host->ledger().acquiredSuites, 0);
}

}  // namespace
