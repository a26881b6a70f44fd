#include "ombrix-ai/models/model.h"

#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/script.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "build_settings.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/archive_check.h"
#include "ombrix-ai/models/model_definition.h"
#include "ombrix-ai/models/tensor_check.h"

namespace ombrix {

namespace {

// The fixed user texts. MessageToUserException keeps a pointer, so they live
// for the whole process.
const std::string& deprecatedText() {
  static const std::string text =
      std::string("Model is deprecated. In order to use it follow instructions on ") +
      settings::docsAddress;
  return text;
}
constexpr const char* fileMissingText =
    "Model file was not found. This means the installation is probably faulty. Please open "
    "support ticket.";
constexpr const char* parseFailedText = "Error during model parsing.";
constexpr const char* invalidModelText = "Model file is invalid";

}  // namespace

OmbrixModel::OmbrixModel(std::shared_ptr<ModelDefinition> definition)
    : definition(std::move(definition)) {
  // `this->` matters: the parameter shares the member's name and was moved from above, so testing
  // it would reject every definition.
  if (!this->definition) throw std::invalid_argument("a model needs a definition");
}

// Defined here because model.h only forward-declares torch::jit::Module, and destroying the
// unique_ptr members needs the complete type.
OmbrixModel::~OmbrixModel() = default;

void OmbrixModel::load() {
  std::lock_guard<std::recursive_mutex> lock(modelMutex);
  if (loaded) return;

  // Built in locals and kept only once parsing succeeded, so a failed load
  // leaves nothing behind.
  auto parsed = std::make_unique<torch::jit::Module>();
  ModelBlob blob;
  try {
    blob = definition->loadBlob();
  } catch (const std::exception& error) {
    logError("{}", error.what());
    if (definition->deprecated) {
      logError(deprecatedText());
      throw ::MessageToUserException(deprecatedText().c_str());
    }
    logError(fileMissingText);
    throw ::MessageToUserException(fileMissingText);
  }

  // libtorch's reader trusts the archive's headers; a damaged or truncated file
  // must never reach it. A file that is no sound archive fails as a parse would,
  // with the reason in the log where a parse's own text would stand.
  if (const auto fault = findArchiveFault(blob.data.get(), static_cast<uint64_t>(blob.size))) {
    logError("{}", *fault);
    logError(parseFailedText);
    throw ::MessageToUserException(parseFailedText);
  }

  // The reader records where each tensor record went, for the tensor check.
  std::shared_ptr<RecordingReadAdapter> reader;
  try {
    reader =
        std::make_shared<RecordingReadAdapter>(blob.data.get(), static_cast<uint64_t>(blob.size));
    logDebug("start parsing model...");
    torch::jit::ExtraFilesMap extraFiles;
    *parsed = torch::jit::load(reader, torch::Device(torch::kCPU), extraFiles);
    logDebug("finished parsing model...");
  } catch (const std::exception& error) {
    logError("{}", error.what());
    logError(parseFailedText);
    throw ::MessageToUserException(parseFailedText);
  }

  // A parsed module whose tensors reach past their bytes crashes the first copy
  // below (or asks for gigabytes): it is a model that cannot be used.
  if (const auto fault =
          findTensorFault(*parsed, static_cast<uint64_t>(blob.size), reader->reads())) {
    logError("{}", *fault);
    logError(invalidModelText);
    throw ::MessageToUserException(invalidModelText);
  }

  try {
    parsed->train(false);
  } catch (const std::exception& error) {
    logDebug("eval failed");
    logDebug("{}", error.what());
    logError(invalidModelText);
    throw ::MessageToUserException(invalidModelText);
  }

  std::unique_ptr<torch::jit::Module> halfCopy;
  if (definition->hasHalf) {
    halfCopy = std::make_unique<torch::jit::Module>(parsed->deepcopy());
    if (!definition->storedHalf) halfCopy->to(torch::kHalf, false);
    halfCopy->train(false);
  }
  // The half copy above was taken first, so it keeps the file's half weights.
  if (definition->storedHalf) parsed->to(torch::kFloat, false);

  floatModule = std::move(parsed);
  halfModule = std::move(halfCopy);
  active = &floatModule;
  device = DeviceType::cpu;
  precision = ModelType::original;
  loaded = true;
  logDebug("setup model {}", definition->name);

  for (const auto& [name, value] : floatAttributes) {
    logDebug("{}, {}", name, value);
    setAttribute(name, c10::IValue(static_cast<double>(value)));
  }
  for (const auto& [name, value] : stringAttributes) {
    logDebug("{}, {}", name, value);
    setAttribute(name, c10::IValue(value));
  }
  // The blob's buffer is released here; the modules do not refer to it.
}

void OmbrixModel::setDevice(DeviceType targetDevice, ModelType targetPrecision) {
  std::lock_guard<std::recursive_mutex> lock(modelMutex);
  logDebug("move model to {} with {}", deviceName(targetDevice), modelTypeName(targetPrecision));
  if (!loaded) {
    logDebug("model is not loaded, do nothing...");
    return;
  }
  // Spares consecutive calls in the same mode the trip through the CPU below.
  if (targetDevice == device && targetPrecision == precision) {
    logDebug("model already in right mode");
    return;
  }
  // The host may leave its CUDA contexts current on the render thread; libtorch
  // must not move modules inside them.
  popCudaContexts(true);

  const torch::Device cpu(torch::kCPU);
  // Both modules leave the GPU before one goes back, so the float and half weights never take up
  // its memory together.
  floatModule->to(cpu, false);
  if (definition->hasHalf) halfModule->to(cpu, false);

  if (targetDevice == DeviceType::cuda && definition->allowCuda) {
    try {
      // Asking for half on a model without a half copy runs the float module on CUDA, and
      // `precision` then records original, not half.
      if (definition->hasHalf && targetPrecision == ModelType::half) {
        logDebug("nvidia gpu, fp16");
        halfModule->to(torch::Device(torch::kCUDA), false);
        active = &halfModule;
        precision = ModelType::half;
      } else {
        logDebug("nvidia gpu, float");
        floatModule->to(torch::Device(torch::kCUDA), false);
        active = &floatModule;
        precision = ModelType::original;
      }
    } catch (...) {
      // Everything was moved to the CPU above: record that, so the fields
      // never claim a device the modules are not on, and let the caller see
      // the failure.
      floatModule->to(cpu, false);
      if (halfModule) halfModule->to(cpu, false);
      active = &floatModule;
      device = DeviceType::cpu;
      precision = ModelType::original;
      throw;
    }
    logDebug("type: {}", static_cast<int32_t>(precision));
    device = DeviceType::cuda;
  } else if (targetDevice == DeviceType::cpu && targetPrecision == ModelType::original) {
    logDebug("cpu, float");
    floatModule->to(cpu, false);
    active = &floatModule;
    device = DeviceType::cpu;
    precision = ModelType::original;
  } else {
    logDebug("keep model where it is, not set to {}...", deviceName(targetDevice));
  }
}

void OmbrixModel::setAttribute(std::string name, c10::IValue value) {
  std::lock_guard<std::recursive_mutex> lock(modelMutex);
  try {
    // Both modules get the value, so results do not depend on which one runs next. Before load
    // neither exists and the call changes nothing.
    if (floatModule) floatModule->setattr(name, value);
    if (definition->hasHalf && halfModule) halfModule->setattr(name, value);
  } catch (const std::exception& error) {
    logWarn("exception in attribute");
    logWarn("{}", error.what());
  }
}

void OmbrixModel::unload() {
  std::lock_guard<std::recursive_mutex> lock(modelMutex);
  logDebug("unload {} which is loaded: {}", definition->name, loaded);
  // The definition and the attribute maps stay, so the next load rebuilds the same modules.
  // Clearing `loaded` is what makes forward load again.
  floatModule.reset();
  halfModule.reset();
  loaded = false;
  logDebug("unloaded {}", definition->name);
}

OpHash OmbrixModel::hash() const {
  OpHash state;
  hashString(definition->name, state);
  // The maps iterate in key order, so the order in which attributes were added does not affect the
  // hash.
  for (const auto& [name, value] : floatAttributes) {
    hashBytes(name.data(), name.size(), state);
    hashBytes(&value, sizeof value, state);
  }
  for (const auto& [name, value] : stringAttributes) {
    hashBytes(name.data(), name.size(), state);
    hashBytes(value.data(), value.size(), state);
  }
  return state;
}

void configureJitFusion() {
  logDebug("set fusion...");
  for (const auto& [behaviour, depth] : torch::jit::getFusionStrategy())
    logDebug("{}, {}", static_cast<int>(behaviour), depth);
  torch::jit::FusionStrategy strategy = {{torch::jit::FusionBehavior::DYNAMIC, 1},
                                         {torch::jit::FusionBehavior::STATIC, 1}};
  torch::jit::setFusionStrategy(strategy);
  torch::jit::setGraphExecutorOptimize(false);
  for (const auto& [behaviour, depth] : torch::jit::getFusionStrategy())
    logDebug("{}, {}", static_cast<int>(behaviour), depth);
}

}  // namespace ombrix
