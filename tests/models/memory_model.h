// Test helper for the model service's tests: TorchScript modules
// made in the test, saved to memory and served to the model service by a
// definition whose loadBlob hands out those bytes. No model file is involved.
#pragma once

#include <torch/script.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "ombrix-ai/models/model.h"
#include "ombrix-ai/platform/platform.h"

namespace ombrix::modeltest {

// The archive libtorch's own writer makes of `module`.
inline std::string saved(const torch::jit::Module& module) {
  std::ostringstream bytes;
  module.save(bytes);
  return bytes.str();
}

// A module of class `className` whose methods are `source` (TorchScript). It has
// the `training` attribute, so that eval() works, and an int `calls` that the
// source may count its runs in.
inline std::string savedModule(const std::string& className, const std::string& source) {
  torch::jit::Module module("__torch__." + className);
  module.register_attribute("training", c10::BoolType::get(), true);
  module.register_attribute("calls", c10::IntType::get(), int64_t{0});
  module.define(source);
  return saved(module);
}

// A module of class `className` with the `training` attribute, a float parameter
// `weight` of `weights` elements (0.5 each, so that its archive holds a tensor
// record), a tensor attribute `extra` when named, and the methods `source`.
inline torch::jit::Module weightedModule(const std::string& className, const std::string& source,
                                         int64_t weights = 4, const std::string& extra = "") {
  torch::jit::Module module("__torch__." + className);
  module.register_attribute("training", c10::BoolType::get(), true);
  module.register_parameter("weight", torch::full({weights}, 0.5), false);
  if (!extra.empty()) module.register_attribute(extra, c10::TensorType::get(), torch::zeros({1}));
  module.define(source);
  return module;
}

// Serves a saved module from memory in the aligned, zero-padded form of a file.
class MemoryDefinition : public OmbrixModel::ModelDefinition {
 public:
  MemoryDefinition(std::string name, std::string bytes)
      : ModelDefinition(std::move(name), false, false, std::string(32, '0'), 1, true, false, true,
                        false, false),
        bytes(std::move(bytes)) {}

  ModelBlob loadBlob() const override {
    const auto size = static_cast<int64_t>(bytes.size());
    const auto bufferSize = static_cast<size_t>((size & ~int64_t{15}) + 16);
    std::shared_ptr<char> data(static_cast<char*>(platform::alignedAlloc(bufferSize, 64)),
                               platform::alignedFree);
    std::memset(data.get(), 0, bufferSize);
    std::memcpy(data.get(), bytes.data(), bytes.size());
    return ModelBlob{size, std::move(data)};
  }

  std::string bytes;
};

inline std::shared_ptr<OmbrixModel::ModelDefinition> memoryModel(const std::string& name,
                                                                 const std::string& className,
                                                                 const std::string& source) {
  return std::make_shared<MemoryDefinition>(name, savedModule(className, source));
}

// How often the loaded model's source counted a run.
inline int64_t callsOf(OmbrixModel* model) {
  return model->activeModule()->attr("calls").toInt();
}

}  // namespace ombrix::modeltest
