// Sequence data through its commands: set-up, flatten, get-flattened, re-set-up
// from a saved project and set-down, with host allocations that fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "effect_fixture.h"

namespace {

using korvane_test::freshHost;
using korvane_test::LogCapture;

// The int32 value 42 in little-endian byte order, lowest byte first.
const std::vector<uint8_t> fortyTwo = {42, 0, 0, 0};

TEST(SequenceData, SetupMakesOneInt32Holding42) {
  auto host = freshHost();
  LogCapture log;
  EXPECT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  EXPECT_NE(host->sequenceData(), nullptr);
  EXPECT_EQ(host->sequenceDataBytes(), fortyTwo);
  EXPECT_TRUE(log.has(spdlog::level::warn, "default sequence data"));
  // These are the texts of trace messages, compared as strings, so they have to match the module's
  // log word for word.
  for (const char* mark : {"460", "462", "464"}) {
    EXPECT_TRUE(log.has(spdlog::level::trace, mark));
  }
  EXPECT_TRUE(log.has("finished init sequence data"));
  EXPECT_LEDGER_CLEAN(*host, 1);
}

TEST(SequenceData, FlattenReplacesTheDataByANewFlatCopy) {
  auto host = freshHost();
  host->sequenceSetup();
  // Kept only to recognise the old block later: it must differ from the new handle and have no
  // bytes left once it is disposed.
  const PF_Handle unflat = host->sequenceData();
  LogCapture log;
  EXPECT_EQ(host->sequenceFlatten().code, PF_Err_NONE);
  EXPECT_NE(host->sequenceData(), unflat);
  EXPECT_EQ(host->sequenceDataBytes(), fortyTwo);
  EXPECT_TRUE(host->handleBytes(unflat).empty()) << "the unflat block was not disposed";
  EXPECT_TRUE(log.has(spdlog::level::warn, "default flat sequence data"));
  EXPECT_TRUE(log.has(spdlog::level::trace, "1420"));
  // Still 1, because the flat block took the place of the unflat one; 2 would mean that the old
  // block was left behind.
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// Unlike flatten, this command must leave the host's handle alone, so the handle is compared as
// well as the bytes. The count of 1 at the end shows that the copy does not stay allocated after
// it was handed over.
TEST(SequenceData, GetFlattenedGivesACopyAndLeavesTheDataInUse) {
  auto host = freshHost();
  host->sequenceSetup();
  const PF_Handle unflat = host->sequenceData();
  EXPECT_EQ(host->getFlattenedSequenceData().code, PF_Err_NONE);
  EXPECT_EQ(host->sequenceData(), unflat);
  EXPECT_EQ(host->sequenceDataBytes(), fortyTwo);
  EXPECT_EQ(host->lastFlattenedSequenceData(), fortyTwo);
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// Takes in errors as well as warnings, since spdlog orders its levels by severity. Comparing the
// result with a list of one text therefore also proves that nothing worse was logged.
std::vector<std::string> warnings(LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    if (line.level >= spdlog::level::warn) texts.push_back(line.text);
  }
  return texts;
}

// Resetup sizes only the new unflat block, so its one warning is the default
// size's, whether the saved block is whole or too short.
TEST(SequenceData, ResetupTurnsSavedFlatDataIntoNewUnflatData) {
  auto host = freshHost();
  // These bytes are 7 + 1 * 256 = 263, a value that cannot be mistaken for the default 42, so
  // finding them again proves that the saved data was carried over.
  host->setFlatSequenceData({7, 1, 0, 0});
  LogCapture log;
  EXPECT_EQ(host->sequenceResetup().code, PF_Err_NONE);
  EXPECT_EQ(host->sequenceDataBytes(), (std::vector<uint8_t>{7, 1, 0, 0}));
  EXPECT_EQ(warnings(log), std::vector<std::string>{"default sequence data"});
  EXPECT_LEDGER_CLEAN(*host, 1);
}

TEST(SequenceData, ResetupOfTooShortFlatDataMakesFreshData) {
  auto host = freshHost();
  // Two bytes cannot fill the four of an int32, so the saved value is given up as a whole and the
  // default 42 is used, with no error returned.
  host->setFlatSequenceData({7, 1});
  LogCapture log;
  EXPECT_EQ(host->sequenceResetup().code, PF_Err_NONE);
  EXPECT_EQ(host->sequenceDataBytes(), fortyTwo);
  EXPECT_EQ(warnings(log), std::vector<std::string>{"default sequence data"});
  EXPECT_LEDGER_CLEAN(*host, 1);
}

// All four commands run on one host without a set-up before them. Each must accept the missing
// data, return no error and leave it missing for the next one.
TEST(SequenceData, CommandsWithoutDataDoNothing) {
  auto host = freshHost();
  for (PF_Cmd command : {PF_Cmd_SEQUENCE_RESETUP, PF_Cmd_SEQUENCE_FLATTEN,
                         PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, PF_Cmd_SEQUENCE_SETDOWN}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(host->command(command).code, PF_Err_NONE);
    EXPECT_EQ(host->sequenceData(), nullptr);
  }
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST(SequenceData, SetdownDisposesTheData) {
  auto host = freshHost();
  host->sequenceSetup();
  LogCapture log;
  EXPECT_EQ(host->sequenceSetdown().code, PF_Err_NONE);
  EXPECT_TRUE(log.has("finished Sequence Setdown"));
  EXPECT_LEDGER_CLEAN(*host, 0);
}

// What the host holds before the command under test: no data, data from a normal set-up, or flat
// data as a saved project would supply it.
enum class Before { nothing, setup, savedFlatData };

struct AllocationCase {
  const char* name;
  hostsim::Callback failing;
  PF_Cmd command;
  PF_Err code;
  Before before;
};

// The host cannot give a handle or its memory: no new data, the data in use
// kept as it was, nothing left behind.
TEST(SequenceData, FailedAllocationsLeaveNoDataAndNoHandle) {
  using hostsim::Callback;
  // Every command is tried with a refused handle and with a refused lock. Just one case reports an
  // error, get-flattened without a handle; the others return PF_Err_NONE and show the failure only
  // by making no new data.
  const std::vector<AllocationCase> cases = {
      {"setup without a handle", Callback::newHandle, PF_Cmd_SEQUENCE_SETUP, PF_Err_NONE,
       Before::nothing},
      {"setup without memory", Callback::lockHandle, PF_Cmd_SEQUENCE_SETUP, PF_Err_NONE,
       Before::nothing},
      {"resetup without a handle", Callback::newHandle, PF_Cmd_SEQUENCE_RESETUP, PF_Err_NONE,
       Before::savedFlatData},
      {"resetup without memory", Callback::lockHandle, PF_Cmd_SEQUENCE_RESETUP, PF_Err_NONE,
       Before::savedFlatData},
      {"flatten without a handle", Callback::newHandle, PF_Cmd_SEQUENCE_FLATTEN, PF_Err_NONE,
       Before::setup},
      {"flatten without memory", Callback::lockHandle, PF_Cmd_SEQUENCE_FLATTEN, PF_Err_NONE,
       Before::setup},
      {"get flattened without a handle", Callback::newHandle,
       PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, PF_Err_INTERNAL_STRUCT_DAMAGED, Before::setup},
      {"get flattened without memory", Callback::lockHandle, PF_Cmd_GET_FLATTENED_SEQUENCE_DATA,
       PF_Err_NONE, Before::setup},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = freshHost();
    if (c.before == Before::setup) {
      ASSERT_EQ(host->sequenceSetup().code, PF_Err_NONE);
    }
    if (c.before == Before::savedFlatData) host->setFlatSequenceData(fortyTwo);
    // Empty when nothing was set up. Reading the bytes before the fault is set gives the state
    // that the failed command has to preserve.
    const std::vector<uint8_t> before = host->sequenceDataBytes();
    // Has to follow the preparation above, or the set-up would meet the fault instead of the
    // command under test.
    host->failCallback(c.failing, PF_Err_OUT_OF_MEMORY);
    LogCapture log;
    EXPECT_EQ(host->command(c.command).code, c.code);
    EXPECT_EQ(host->sequenceDataBytes(), before);
    if (c.code == PF_Err_INTERNAL_STRUCT_DAMAGED) {
      EXPECT_TRUE(log.has(spdlog::level::err, "could not allocate flat handle"));
    }
    // Data from an earlier set-up is still in use and counts as 1; in the other cases the failed
    // command must not add a handle.
    EXPECT_LEDGER_CLEAN(*host, c.before == Before::setup ? 1 : 0);
  }
}

// A missing suite is an error, unlike a single refused allocation, after which set-up returns
// PF_Err_NONE. In both cases no sequence data is left.
TEST(SequenceData, AMissingHandleSuiteFailsWith516) {
  auto host = freshHost();
  host->removeSuite("PF Handle Suite");
  EXPECT_EQ(host->sequenceSetup().code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host->sequenceData(), nullptr);
  EXPECT_LEDGER_CLEAN(*host, 0);
}

}  // namespace
