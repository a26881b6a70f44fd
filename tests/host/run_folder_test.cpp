// A test binary's run folder: what the module and the simulated host write in a
// test run (the log file, the private module copies) lies in it, and the binary
// removes it when it ends, keeping it only for a failed run when asked. Each case
// runs this binary again in a child process with a temporary folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "effect_fixture.h"
#include "support/run_folder.h"

namespace {

namespace fs = std::filesystem;

// Only run by the cases below, in the child: a Global Setup on a private copy of
// the module, failing afterwards when the parent asks.
TEST(RunFolder, DISABLED_ChildRun) {
  auto host = korvane_test::freshHost();
  EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
  if (std::getenv("KORVANE_CHILD_RUN_FAILS")) ADD_FAILURE() << "failed as asked";
}

// What the child left in its temporary folder, relative to it.
std::vector<std::string> childRun(bool fails, const char* keep) {
  const fs::path temporary = testsupport::scratchFolder("child");
  std::string command = "env -u KORVANE_KEEP_TEST_FILES TMPDIR='" + temporary.string() + "'";
  if (fails) command += " KORVANE_CHILD_RUN_FAILS=1";
  if (keep) command += std::string(" KORVANE_KEEP_TEST_FILES=") + keep;
  command += " '" + fs::read_symlink("/proc/self/exe").string() +
             "' --gtest_also_run_disabled_tests --gtest_filter=RunFolder.DISABLED_ChildRun" +
             " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status == 0, !fails) << command;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temporary))
    left.push_back(fs::relative(entry.path(), temporary).string());
  return left;
}

TEST(RunFolder, IsRemovedWhenTheBinaryEnds) {
  const struct {
    const char* what;
    bool fails;
    const char* keep;
  } cases[] = {{"passed, keeping asked", false, "1"},
               {"failed", true, nullptr},
               {"failed, keeping off", true, "0"}};
  for (const auto& c : cases)
    EXPECT_EQ(childRun(c.fails, c.keep), std::vector<std::string>()) << c.what;
}

TEST(RunFolder, AFailedRunKeepsItsLogFileWhenAsked) {
  bool logFile = false;
  bool moduleFile = false;
  for (const std::string& path : childRun(true, "1")) {
    logFile = logFile || fs::path(path).filename() == "logfile.txt";
    moduleFile = moduleFile || fs::path(path).filename() == "module.so";
  }
  EXPECT_TRUE(logFile);
  // The private copy goes as soon as it is loaded.
  EXPECT_FALSE(moduleFile);
}

}  // namespace
