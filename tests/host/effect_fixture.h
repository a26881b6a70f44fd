// Shared pieces of the host-layer tests that drive the test effect module
// through the simulated host: a fresh module per test, scoped environment
// switches of the test effect, and a capture of the lines the module logs.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"
#include "support/log_capture.h"
#include "support/run_folder.h"

namespace korvane_test {

// Host indices of the test effect's parameters: its own three, then the
// "Backend & Performance" group (index 0 is the input layer).
enum Index : PF_ParamIndex {
  showSamples = 1,
  showTiles = 2,
  amount = 3,
  groupStart = 4,
  hardwareAcceleration = 5,
  useLowerPrecision = 6,
  samples = 7,
  parallel = 8,
  computationTiles = 9,
  deactivatePrerendering = 10,
  writeLogs = 11,
  groupEnd = 12,
};


// Global Setup makes a log file under the app-data folder: keep it out of the
// user's own, for every test of the binary, in the binary's run folder (which
// also takes the private module copies, as the temporary folder).
inline const bool logFolderIsTemporary = [] {
  setenv("LOCALAPPDATA", testsupport::scratchFolder("app-data").c_str(), 1);
  return true;
}();

// A private copy of the test effect module, so that its process-wide state
// (parameter map, flags, servers) starts afresh.
inline std::unique_ptr<hostsim::Host> freshHost(hostsim::Mode mode = hostsim::Mode::afterEffects,
                                               const std::string& path = KORVANE_TEST_EFFECT_PATH) {
  hostsim::Host::Options options;
  options.privateCopy = true;
  return std::make_unique<hostsim::Host>(path, mode, options);
}

// Sets an environment variable of the test effect for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    if (const char* old = std::getenv(name)) previous = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous) {
      setenv(name, previous->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
  std::optional<std::string> previous;
};

using LogLine = ombrix::testsupport::LoggedLine;

// Collects what the module writes to its console logger while it lives. With
// allLevels the logger is put at trace level first (its level comes back at the
// end), so that trace lines of commands after Global Setup can be seen too.
class LogCapture : public ombrix::testsupport::LineCapture {
 public:
  explicit LogCapture(bool allLevels = true) : LineCapture(moduleConsole(), allLevels, false) {}

  std::vector<LogLine> lines() const { return entries(); }

 private:
  static std::shared_ptr<spdlog::logger> moduleConsole() {
    auto logger = spdlog::get("console");
    if (!logger) throw std::runtime_error("no console logger: make the host first");
    return logger;
  }
};

// The ledger of a host, with its description on failure.
#define EXPECT_LEDGER_CLEAN(host, handles)                                     \
  do {                                                                         \
    const hostsim::Ledger ledger_ = (host).ledger();                           \
    EXPECT_TRUE(ledger_.clean(handles)) << ledger_.describe();                 \
  } while (0)

}  // namespace korvane_test
