// Shared pieces of the host-layer tests that drive the test effect module
// through the simulated host: a fresh module per test, scoped environment
// switches of the test effect, and a capture of the lines the module logs.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"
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

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;  // the message after the "[version] [thread] " prefix
};

class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return collected;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    // Drop the prefix "[1.10.0] [4711] ".
    for (int i = 0; i < 2; ++i) {
      const size_t close = text.find("] ");
      if (text.rfind('[', 0) == 0 && close != std::string::npos) text.erase(0, close + 2);
    }
    collected.push_back({msg.level, text});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> collected;
};

// Collects what the module writes to its console logger while it lives. With
// allLevels the logger is put at trace level first (its level comes back at the
// end), so that trace lines of commands after Global Setup can be seen too.
class LogCapture {
 public:
  explicit LogCapture(bool allLevels = true)
      : logger(spdlog::get("console")), sink(std::make_shared<CollectingSink>()) {
    if (!logger) throw std::runtime_error("no console logger: make the host first");
    previousLevel = logger->level();
    if (allLevels) logger->set_level(spdlog::level::trace);
    logger->sinks().push_back(sink);
  }
  ~LogCapture() {
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    logger->set_level(previousLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() { return sink->lines(); }

  bool has(const std::string& text) { return count(text) > 0; }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    for (const LogLine& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  int count(const std::string& text) {
    int n = 0;
    for (const LogLine& line : lines()) n += line.text == text;
    return n;
  }
  bool hasPrefix(const std::string& prefix) {
    for (const LogLine& line : lines()) {
      if (line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<CollectingSink> sink;
  spdlog::level::level_enum previousLevel;
};

// The ledger of a host, with its description on failure.
#define EXPECT_LEDGER_CLEAN(host, handles)                                     \
  do {                                                                         \
    const hostsim::Ledger ledger_ = (host).ledger();                           \
    EXPECT_TRUE(ledger_.clean(handles)) << ledger_.describe();                 \
  } while (0)

}  // namespace korvane_test
