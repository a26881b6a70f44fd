// Test helper: collects the lines the console logger writes while it lives, at
// every level, and keeps them off the console.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/log.h"

namespace ombrix::graphtest {

class LogCapture {
 public:
  LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8192)) {
    for (auto& existing : consoleLogger->sinks()) {
      savedSinkLevels.push_back(existing->level());
      existing->set_level(spdlog::level::off);
    }
    consoleLogger->sinks().push_back(sink);
    savedLevel = consoleLogger->level();
    consoleLogger->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    consoleLogger->sinks().pop_back();
    for (size_t i = 0; i < savedSinkLevels.size(); ++i) {
      consoleLogger->sinks()[i]->set_level(savedSinkLevels[i]);
    }
    consoleLogger->set_level(savedLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The caller's texts in order, without the version and thread prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const auto& message : sink->last_raw()) {
      std::string payload(message.payload.data(), message.payload.size());
      // The prefix is "[major.minor.patch] [thread] ".
      const size_t second = payload.find("] ", payload.find("] ") + 2);
      texts.push_back(second == std::string::npos ? payload : payload.substr(second + 2));
    }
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

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::vector<spdlog::level::level_enum> savedSinkLevels;
  spdlog::level::level_enum savedLevel;
};

}  // namespace ombrix::graphtest
