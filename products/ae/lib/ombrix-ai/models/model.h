// The model object: the runtime side of one registered model. It describes the
// model (its definition, which also knows how to read the model file), parses
// the TorchScript module on first use, keeps a float module and optionally a
// half-precision copy, moves them between the CPU and CUDA, and runs them
// (forward, multisampled and sliced calls). Made and owned by the ModelServer.
//
// Locking: every operation listed below except hash takes `modelMutex`, one
// recursive mutex for all models, so one model operation runs in the process at
// a time. ModelServer code may hold `modelServerMutex` while it takes
// `modelMutex`, never the reverse.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/enums.h"
#include "ombrix-ai/foundation/hash.h"
#include "ombrix-ai/foundation/settings.h"
#include "ombrix-ai/foundation/tensor.h"

namespace torch::jit {
struct Module;
}  // namespace torch::jit

// Carries a fixed text for the user out of the model service to the command
// dispatcher, which shows `message`. what() is the base's default on purpose:
// the text is for the user, not for log lines. `message` points at static text.
// It lives at global scope, outside the runtime's namespace: effects built on
// the runtime throw it under this one name too.
class MessageToUserException : public std::exception {
 public:
  explicit MessageToUserException(const char* message) : message(message) {}
  const char* message;
};

namespace ombrix {

// A model file in memory: `size` file bytes at the start of a 64-byte aligned,
// zero-filled buffer of (size rounded down to a multiple of 16) + 16 bytes, so
// every whole 8-byte word of the file is aligned and readable in place.
struct ModelBlob {
  int64_t size = 0;
  std::shared_ptr<char> data;
};

// Held by every load, device move, attribute change, forward and unload.
extern std::recursive_mutex modelMutex;

class OmbrixModel {
 public:
  // What a model is and how it may run; immutable once made. The one virtual
  // operation produces the model file's bytes.
  class ModelDefinition {
   public:
    ModelDefinition(std::string name, bool scrambled, bool hasHalf, std::string identifier,
                    int16_t padMultiple, bool batchCapable, bool reservedFlag, bool allowCuda,
                    bool deprecated, bool storedHalf)
        : name(std::move(name)),
          scrambled(scrambled),
          hasHalf(hasHalf),
          identifier(std::move(identifier)),
          padMultiple(padMultiple),
          batchCapable(batchCapable),
          reservedFlag(reservedFlag),
          allowCuda(allowCuda),
          deprecated(deprecated),
          storedHalf(storedHalf) {}
    virtual ~ModelDefinition() = default;

    // The model file's bytes, unscrambled. Throws a textless std::exception
    // (after logging) when the file cannot be read.
    virtual ModelBlob loadBlob() const = 0;

    std::string name;
    bool scrambled;
    bool hasHalf;
    std::string identifier;  // 32 hexadecimal digits: file name stem and scramble input
    int16_t padMultiple;
    bool batchCapable;
    bool reservedFlag;  // carried along; nothing reads it
    bool allowCuda;
    bool deprecated;  // selects the user message when the file cannot be read
    bool storedHalf;  // the file holds half weights
  };

  // A model stored as one file `fileName` in `folder` (no trailing separator).
  class ModelDefinitionFromFile : public ModelDefinition {
   public:
    ModelDefinitionFromFile(std::wstring folder, std::string fileName, std::string name,
                            bool scrambled, bool hasHalf, std::string identifier,
                            int16_t padMultiple, bool batchCapable, bool reservedFlag,
                            bool allowCuda, bool deprecated, bool storedHalf)
        : ModelDefinition(std::move(name), scrambled, hasHalf, std::move(identifier),
                          padMultiple, batchCapable, reservedFlag, allowCuda, deprecated,
                          storedHalf),
          folder(std::move(folder)),
          fileName(std::move(fileName)) {}

    ModelBlob loadBlob() const override;

    std::wstring folder;
    std::string fileName;
  };

  // libtorch's archive reader over a ModelBlob (model_definition.h).
  class MemoryReadAdapter64;

  explicit OmbrixModel(std::shared_ptr<ModelDefinition> definition);
  ~OmbrixModel();
  OmbrixModel(const OmbrixModel&) = delete;
  OmbrixModel& operator=(const OmbrixModel&) = delete;

  // Parses the model file on first use; a loaded model is left alone. Failures
  // the user must see are MessageToUserException; a failed load leaves the
  // model unloaded with nothing held.
  void load();
  // Moves the modules to `device` with `precision`, where the definition allows
  // it; otherwise the model stays on the CPU. Does nothing when not loaded.
  void setDevice(DeviceType device, ModelType precision);
  // Sets an attribute on every module; failures are logged and swallowed.
  void setAttribute(std::string name, c10::IValue value);
  // Frees the modules; the model stays registered and loads again when used.
  void unload();
  // The model's content hash: its name and attributes, not the file's bytes.
  // Takes no lock.
  OpHash hash() const;

  // One call of `method`: loads, moves to the render's device and precision,
  // feeds, runs with a fixed seed and no gradients, flattens the result.
  std::vector<OmbrixIValue> forward(std::vector<OmbrixIValue> inputs, CommonArgs common,
                                    InferenceArgs args, std::string method);
  // The model's own copy of the inputs, as libtorch values on the model's
  // device and precision, padded where args.padInput asks.
  std::vector<c10::IValue> prepareFeed(std::vector<OmbrixIValue> inputs,
                                       const InferenceArgs& args);
  // Jittered, mirrored samples of the tensor inputs, run and averaged.
  std::vector<OmbrixIValue> runMultisampled(std::vector<OmbrixIValue> inputs, CommonArgs common,
                                            const InferenceArgs& args, std::string method);
  // The tensor inputs cut into overlapping horizontal bands, run band by band
  // and stacked back.
  std::vector<OmbrixIValue> runSliced(std::vector<OmbrixIValue> inputs, CommonArgs common,
                                      const InferenceArgs& args, std::string method);

  bool isLoaded() const { return loaded; }
  DeviceType currentDevice() const { return device; }
  ModelType currentPrecision() const { return precision; }
  const std::shared_ptr<ModelDefinition>& modelDefinition() const { return definition; }
  // The module that runs (null until loaded), and the half copy (null unless hasHalf).
  torch::jit::Module* activeModule() const { return active ? active->get() : nullptr; }
  torch::jit::Module* halfCopy() const { return halfModule.get(); }

  // The fields stand in their documented order: the modules and their state
  // first, the attribute maps (set before the first load) last.
 private:
  std::unique_ptr<torch::jit::Module>* active = nullptr;
  std::unique_ptr<torch::jit::Module> floatModule;
  std::unique_ptr<torch::jit::Module> halfModule;
  DeviceType device = static_cast<DeviceType>(-1);
  ModelType precision = ModelType::original;
  std::shared_ptr<ModelDefinition> definition;
  bool loaded = false;

 public:
  std::map<std::string, float> floatAttributes;
  std::map<std::string, std::string> stringAttributes;
};

// The libtorch value of a runtime value (tensor, TorchScript value or tensor
// list); a plain int or a list of runtime values throws after an error log.
c10::IValue toTorchValue(const OmbrixIValue& value);

// A model's return value as a runtime value: tensors become records in
// args.outputOrder and args.outputFormat, lists (and, when flattenTuples, the
// top tuple) become vectors, a device becomes its DeviceType number.
OmbrixIValue flattenOutput(const c10::IValue& value, const InferenceArgs& args, bool flattenTuples);

// Sets libtorch's TorchScript fusion strategy to (dynamic 1, static 1) and
// turns the graph executor's optimisation off: process-wide, same every render.
void configureJitFusion();

}  // namespace ombrix
