// The run folder of a test binary (run_folder.h): made on first use, removed by
// a static object's destructor when the binary ends.
#include "support/run_folder.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

constexpr const char* kKeepVariable = "KORVANE_KEEP_TEST_FILES";

std::filesystem::path makeFolder(const std::filesystem::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a folder " + pattern + ": " +
                             std::generic_category().message(errno));
  return pattern;
}

bool keepAsked() {
  const char* keep = std::getenv(kKeepVariable);
  return keep && *keep && std::string(keep) != "0";
}

class RunFolder {
 public:
  RunFolder() {
    // The test results are read when this object goes; making the framework's
    // record first makes it outlive this object.
    ::testing::UnitTest::GetInstance();
    path_ = makeFolder(std::filesystem::temp_directory_path(),
                       std::string("korvane-") + program_invocation_short_name);
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~RunFolder() {
    if (::testing::UnitTest::GetInstance()->Failed() && keepAsked()) {
      std::fprintf(stderr, "test files kept in %s\n", path_.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& runFolder() {
  static const RunFolder folder;
  return folder.path();
}

std::filesystem::path scratchFolder(const std::string& prefix) {
  return makeFolder(runFolder(), prefix);
}

}  // namespace testsupport
