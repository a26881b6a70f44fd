// Shared by the model service tests: definitions of the fixture models that
// make_models writes, a scratch folder for model files, and small tensor helpers.
#pragma once

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "make_models/fixture_ids.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/models/model.h"
#include "support/run_folder.h"

namespace ombrix::modeltest {

// A file's bytes, whole.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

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
  ScratchFolder() : path(testsupport::scratchFolder("model")) {}
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Returns the path of the file written.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = (path / name).string();
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    return write(name, std::string(bytes.begin(), bytes.end()));
  }
  // Options for a definition of a plain file in this folder.
  FixtureOptions plain() const {
    FixtureOptions options;
    options.scrambled = false;
    options.folder = widen(path.string());
    return options;
  }
  std::filesystem::path path;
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
