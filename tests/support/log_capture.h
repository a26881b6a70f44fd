// Test helpers: collect every line a logger writes while they live. LogCapture
// takes this process's console logger (the runtime's own tests); the host tests'
// capture of the module's console logger (host/effect_fixture.h) is built on the
// same LineCapture.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombrix-ai/foundation/log.h"

namespace ombrix::testsupport {

struct LoggedLine {
  spdlog::level::level_enum level;
  std::string payload;  // as written, with the "[major.minor.patch] [thread] " prefix
  std::string text;     // the caller's text, without that prefix
};

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // A copy, because the code under test may log from other threads meanwhile.
  std::vector<LoggedLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return collected;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    collected.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string payload(msg.payload.data(), msg.payload.size());
    const size_t second = payload.find("] ", payload.find("] ") + 2);
    std::string text = second == std::string::npos ? payload : payload.substr(second + 2);
    collected.push_back({msg.level, std::move(payload), std::move(text)});
  }
  void flush_() override {}

 private:
  std::vector<LoggedLine> collected;
};

// Attaches a LineSink to `logger` while it lives and answers what was written.
// allLevels puts the logger at trace level meanwhile; quiet turns its other
// sinks off meanwhile (both come back at the end).
class LineCapture {
 public:
  LineCapture(std::shared_ptr<spdlog::logger> logger, bool allLevels, bool quiet)
      : logger(std::move(logger)), sink(std::make_shared<LineSink>()) {
    if (quiet) {
      for (auto& existing : this->logger->sinks()) {
        savedSinkLevels.push_back(existing->level());
        existing->set_level(spdlog::level::off);
      }
    }
    this->logger->sinks().push_back(sink);
    savedLevel = this->logger->level();
    if (allLevels) this->logger->set_level(spdlog::level::trace);
  }
  ~LineCapture() {
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    for (size_t i = 0; i < savedSinkLevels.size() && i < sinks.size(); ++i)
      sinks[i]->set_level(savedSinkLevels[i]);
    logger->set_level(savedLevel);
  }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<LoggedLine> entries() const { return sink->lines(); }

  int count(const std::string& text) const {
    int hits = 0;
    for (const LoggedLine& line : entries()) hits += line.text == text ? 1 : 0;
    return hits;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (const LoggedLine& line : entries())
      if (line.level == level && line.text == text) return true;
    return false;
  }
  bool hasPrefix(const std::string& prefix) const {
    for (const LoggedLine& line : entries())
      if (line.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int countContaining(const std::string& part) const {
    int hits = 0;
    for (const LoggedLine& line : entries())
      hits += line.text.find(part) != std::string::npos ? 1 : 0;
    return hits;
  }
  // The level of the first line whose text is `text`, for the checks that a line
  // is written at the level its reader filters on.
  std::optional<spdlog::level::level_enum> levelOf(const std::string& text) const {
    for (const LoggedLine& line : entries())
      if (line.text == text) return line.level;
    return std::nullopt;
  }
  // Matched against the whole payload, so that a tail such as "] 16" can pin a
  // line whose text is only the number.
  bool endsWith(const std::string& tail) const {
    for (const LoggedLine& line : entries()) {
      const std::string& payload = line.payload;
      if (payload.size() >= tail.size() &&
          payload.compare(payload.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    }
    return false;
  }
  void clear() { sink->clear(); }

 private:
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<LineSink> sink;
  std::vector<spdlog::level::level_enum> savedSinkLevels;
  spdlog::level::level_enum savedLevel;
};

// What this process's console logger writes while it lives, at every level, kept
// off the console.
class LogCapture : public LineCapture {
 public:
  LogCapture() : LineCapture(consoleLogger, true, true) {}

  // The caller's texts in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const LoggedLine& line : entries()) texts.push_back(line.text);
    return texts;
  }
};

// A test whose log is captured throughout, with the verbose lines on as well.
class CapturedLogTest : public ::testing::Test {
 protected:
  CapturedLogTest() : savedVerbose(verboseLogging.exchange(true)) {}
  ~CapturedLogTest() override { verboseLogging = savedVerbose; }

  bool logged(const std::string& tail) const { return log.endsWith(tail); }
  void clearLog() { log.clear(); }

  LogCapture log;

 private:
  bool savedVerbose;
};

}  // namespace ombrix::testsupport
