// Test helper: collects every line the console logger writes while it lives, at
// every level, and keeps them off the console.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class LogCapture {
 public:
  LogCapture() : sink(std::make_shared<LineSink>()) {
    for (auto& existing : consoleLogger->sinks()) {
      savedSinkLevels.push_back(existing->level());
      existing->set_level(spdlog::level::off);
    }
    consoleLogger->sinks().push_back(sink);
    savedLevel = consoleLogger->level();
    consoleLogger->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = consoleLogger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    for (size_t i = 0; i < savedSinkLevels.size() && i < sinks.size(); ++i)
      sinks[i]->set_level(savedSinkLevels[i]);
    consoleLogger->set_level(savedLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> entries() const { return sink->lines(); }

  // The caller's texts in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const LoggedLine& line : entries()) texts.push_back(line.text);
    return texts;
  }
  int count(const std::string& text) const {
    int hits = 0;
    for (const auto& line : lines()) hits += line == text ? 1 : 0;
    return hits;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  int countContaining(const std::string& part) const {
    int hits = 0;
    for (const auto& line : lines()) hits += line.find(part) != std::string::npos ? 1 : 0;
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
  std::shared_ptr<LineSink> sink;
  std::vector<spdlog::level::level_enum> savedSinkLevels;
  spdlog::level::level_enum savedLevel;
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
