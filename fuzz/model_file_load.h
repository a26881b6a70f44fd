// The load path both model fuzz targets drive: each input is written as the one
// model file of a scratch folder and loaded as a render loads it (read whole,
// unscrambled for kFuzzIdentifier, the archive check, libtorch's parse and the
// evaluation-mode switch), then unloaded. A refused file must end in an
// exception the dispatcher maps; anything else (a crash, a sanitizer report)
// is a finding.
//
// Included by model_fuzzer.cpp and archive_fuzzer.cpp; one thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "fuzz_identifier.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model.h"

namespace korvane::fuzz {

inline std::string& modelFolder() {
  static std::string folder;
  return folder;
}

inline std::string& modelPath() {
  static std::string path;
  return path;
}

// Makes the scratch folder (removed at exit) and quiets the loggers: thousands
// of refused files a second, whose error lines would only slow the run.
inline void prepareModelFile() {
  char folder[] = "/tmp/korvane-model-fuzz-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  modelFolder() = folder;
  modelPath() = modelFolder() + "/" + kFuzzIdentifier + ".bin";
  ombrix::consoleLogger->set_level(spdlog::level::off);
  std::atexit([] {
    std::remove(modelPath().c_str());
    rmdir(modelFolder().c_str());
  });
}

// `data` are the file's bytes as they lie on disk, scrambled for kFuzzIdentifier.
inline void loadAsModelFile(const uint8_t* data, size_t size) {
  const std::string identifier = kFuzzIdentifier;
  std::FILE* file = std::fopen(modelPath().c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  const std::string& folder = modelFolder();
  auto definition = std::make_shared<ombrix::OmbrixModel::ModelDefinitionFromFile>(
      std::wstring(folder.begin(), folder.end()), identifier + ".bin", "fuzzed",
      /*scrambled=*/true, /*hasHalf=*/true, identifier, int16_t{1}, true, false, true, false,
      false);
  ombrix::OmbrixModel model(definition);
  try {
    model.load();
  } catch (const std::exception&) {  // a refused file: a parse failure or an invalid model
  }
  model.unload();
}

}  // namespace korvane::fuzz
