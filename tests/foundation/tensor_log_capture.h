// Test helper: records what the runtime logs while a test runs, with every
// level let through, and puts the console logger back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/log.h"

namespace ombrix::testing {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLevel_ = consoleLogger->level();
    previousVerbose_ = verboseLogging.load();
    consoleLogger->set_level(spdlog::level::trace);
    verboseLogging = true;
    consoleLogger->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = consoleLogger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    consoleLogger->set_level(previousLevel_);
    verboseLogging = previousVerbose_;
  }

  // True when a logged line ends with `text` (lines carry the version and
  // thread prefix in front).
  bool logged(const std::string& text) const {
    return std::any_of(sink_->lines.begin(), sink_->lines.end(), [&](const std::string& line) {
      return line.size() >= text.size() &&
             line.compare(line.size() - text.size(), text.size(), text) == 0;
    });
  }
  void clearLog() { sink_->lines.clear(); }

 private:
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  spdlog::level::level_enum previousLevel_ = spdlog::level::info;
  bool previousVerbose_ = false;
};

}  // namespace ombrix::testing
