// Shared by the model service tests: a capture of the console log, definitions
// of the fixture models that make_models writes, and small tensor helpers.
#pragma once

#include <ATen/ATen.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "make_models/fixture_ids.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/models/model.h"

namespace ombrix::modeltest {

// Collects the caller's texts (without the version and thread prefix) that the
// console logger writes while it lives, at every level, off the console.
class LogCapture {
 public:
  LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16384)) {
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
    for (size_t i = 0; i < savedSinkLevels.size(); ++i)
      consoleLogger->sinks()[i]->set_level(savedSinkLevels[i]);
    consoleLogger->set_level(savedLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const auto& message : sink->last_raw()) {
      std::string payload(message.payload.data(), message.payload.size());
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

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::vector<spdlog::level::level_enum> savedSinkLevels;
  spdlog::level::level_enum savedLevel;
};

inline std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline std::wstring fixtureFolder() { return widen(KORVANE_FIXTURE_MODEL_DIR); }

struct FixtureOptions {
  bool scrambled = true;
  bool hasHalf = false;
  int16_t padMultiple = 32;
  bool batchCapable = true;
  bool allowCuda = true;
  bool deprecated = false;
  bool storedHalf = false;
  std::wstring folder = fixtureFolder();
};

// A file definition of the fixture `identifier`, registered under `name`.
inline std::shared_ptr<OmbrixModel::ModelDefinition> fixtureDefinition(
    const std::string& name, const std::string& identifier, FixtureOptions options = {}) {
  return std::make_shared<OmbrixModel::ModelDefinitionFromFile>(
      options.folder, identifier + ".bin", name, options.scrambled, options.hasHalf, identifier,
      options.padMultiple, options.batchCapable, false, options.allowCuda, options.deprecated,
      options.storedHalf);
}

// A folder of plain (unscrambled) model files made by the test itself.
class ScratchFolder {
 public:
  ScratchFolder() {
    path = std::filesystem::temp_directory_path() /
           ("korvane-model-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream((path / name).string(), std::ios::binary) << bytes;
  }
  // Options for a definition of a plain file in this folder.
  FixtureOptions plain() const {
    FixtureOptions options;
    options.scrambled = false;
    options.folder = widen(path.string());
    return options;
  }
  std::filesystem::path path;

 private:
  static inline int counter = 0;
};

// A float image record [1, channels, height, width] in bchw, rgb.
inline OmbrixTensor image(int64_t height, int64_t width, int64_t channels = 3) {
  at::Tensor values = at::arange(channels * height * width, at::kFloat)
                          .reshape({1, channels, height, width})
                          .div(static_cast<double>(channels * height * width));
  return OmbrixTensor::fromTensor(values, TensorOrder::bchw, ColorFormat::rgb);
}

inline InferenceArgs bchwArgs() {
  InferenceArgs args;
  args.outputOrder = TensorOrder::bchw;
  args.outputFormat = ColorFormat::rgb;
  return args;
}

}  // namespace ombrix::modeltest
