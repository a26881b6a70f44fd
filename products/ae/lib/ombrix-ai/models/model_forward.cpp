// The one place where the system calls a TorchScript module: feed preparation,
// the call itself and the flattening of what it returns.
#include <torch/script.h>

#include <stdexcept>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model.h"
#include "ombrix-ai/models/model_definition.h"

namespace ombrix {

namespace {

// The largest number of inputs forward passes to a method. It is one more than padInput has flags,
// so an eleventh input is never padded.
constexpr size_t maxFeedSize = 11;

}  // namespace

c10::IValue toTorchValue(const OmbrixIValue& value) {
  switch (value.index()) {
    case 0:
      return c10::IValue(std::get<0>(value).tensor);
    case 1: {
      const c10::IValue& held = std::get<1>(value);
      if (held.isNone()) {
        logTrace("NONE:");
        return c10::IValue();
      }
      if (held.isDouble()) return c10::IValue(held.toDouble());
      if (held.isInt()) {
        // Models take 32-bit ints; the higher bits are dropped on purpose.
        const int32_t narrowed = static_cast<int32_t>(held.toInt());
        logTrace("int: {}", narrowed);
        return c10::IValue(static_cast<int64_t>(narrowed));
      }
      if (held.isBool()) return c10::IValue(held.toBool());
      if (held.isString()) return c10::IValue(held.toStringRef());
      return held;
    }
    case 4: {
      // Copies tensor handles only; the list shares its storage with the records.
      c10::List<at::Tensor> tensors;
      for (const OmbrixTensor& record : std::get<4>(value)) tensors.push_back(record.tensor);
      return c10::IValue(tensors);
    }
    default:
      logError("tensor contains no valid content");
      throw std::exception();
  }
}

// Recurses with the flag deciding how deep tuples open: elements of a tuple are visited with it
// off, elements of a list with it on. So (a, (b, c)) becomes a two-element vector whose second
// element is still the raw TorchScript tuple, while [(a, b)] becomes a vector holding a vector of
// a and b. Values of other kinds fall through to the end and are wrapped unchanged.
OmbrixIValue flattenOutput(const c10::IValue& value, const InferenceArgs& args,
                           bool flattenTuples) {
  if (value.isTuple() && flattenTuples) {
    logTrace("flatten tuple");
    std::vector<OmbrixIValue> elements;
    for (const c10::IValue& element : value.toTupleRef().elements())
      elements.push_back(flattenOutput(element, args, false));
    return OmbrixIValue(std::move(elements));
  }
  // Must come before the isList test, because a tensor list is a list too and would otherwise turn
  // into a vector of separate runtime values.
  if (value.isTensorList()) {
    logTrace("flatten tensor list");
    std::vector<OmbrixTensor> tensors;
    for (const at::Tensor& tensor : value.toTensorVector())
      tensors.push_back(OmbrixTensor::fromTensor(tensor, args.outputOrder, args.outputFormat));
    return OmbrixIValue(std::move(tensors));
  }
  if (value.isList()) {
    logTrace("flatten list");
    std::vector<OmbrixIValue> elements;
    for (const c10::IValue& element : value.toListRef())
      elements.push_back(flattenOutput(element, args, true));
    return OmbrixIValue(std::move(elements));
  }
  if (value.isTensor())
    return OmbrixIValue(OmbrixTensor::fromTensor(value.toTensor(), args.outputOrder, args.outputFormat));
  if (value.isDevice()) return OmbrixIValue(static_cast<int32_t>(deviceTypeOf(value.toDevice())));
  return OmbrixIValue(value);
}

// Works on its own copy of the vector, so the caller's records keep their unpadded sizes, which
// forward needs afterwards. It reads the model's `device` and `precision`, so setDevice has to run
// first.
std::vector<c10::IValue> OmbrixModel::prepareFeed(std::vector<OmbrixIValue> inputs,
                                                  const InferenceArgs& args) {
  logTrace("prepare feed...");
  const std::array<bool, 10> padInput = args.padInput;
  for (size_t i = 0; i < inputs.size(); ++i) {
    logTrace("feed elem: {}", i);
    // Only plain tensor records are moved, converted and padded; other inputs go to toTorchValue
    // as they came.
    if (inputs[i].index() != 0) continue;
    OmbrixTensor record = std::get<0>(inputs[i]);
    logDebug("in tensor[{}]: {}, type {}, order {}", i, sizesOf(record.tensor),
             tensorTypeName(record.type), static_cast<int32_t>(record.order));
    logDebug("move tensor from device {} to {}", deviceName(record.device), deviceName(device));
    record = record.toDevice(device);
    // Only floating-point records follow the model's precision; other types, such as integer
    // tensors, keep theirs.
    if (record.type == TensorType::fp16 || record.type == TensorType::fp32)
      record = record.toType(precision == ModelType::half ? TensorType::fp16 : TensorType::fp32);
    if (i < padInput.size() && padInput[i]) {
      logDebug("pad with: {}", definition->padMultiple);
      record = record.padToMultiple(definition->padMultiple);
      logDebug("size now: {}", sizesOf(record.tensor));
    } else {
      logDebug("don't pad");
    }
    inputs[i] = OmbrixIValue(record);
  }
  std::vector<c10::IValue> feed;
  feed.reserve(inputs.size());
  for (const OmbrixIValue& input : inputs) feed.push_back(toTorchValue(input));
  return feed;
}

std::vector<OmbrixIValue> OmbrixModel::forward(std::vector<OmbrixIValue> inputs,
                                               CommonArgs common, InferenceArgs args,
                                               std::string method) {
  std::lock_guard<std::recursive_mutex> lock(modelMutex);
  if (!loaded) load();
  // Half is requested only if the definition has a half copy. Otherwise setDevice would record
  // original, the next request for half would not match it, and the modules would travel through
  // the CPU on every call.
  const ModelType wanted =
      common.device == DeviceType::cuda && args.half && definition->hasHalf ? ModelType::half
                                                                              : ModelType::original;
  setDevice(common.device, wanted);

  std::vector<c10::IValue> feed = prepareFeed(inputs, args);

  logDebug("lock in forward function");
  // Without this guard autograd would record the call and keep intermediate tensors alive.
  c10::NoGradGuard noGrad;
  logDebug("inference {} {} ({}) on {} with type {}", definition->name, method,
           static_cast<const void*>(active), deviceName(device), modelTypeName(precision));
  // Seeding before each call makes a model that draws random numbers repeat its result for the
  // same inputs.
  at::manual_seed(static_cast<uint64_t>(static_cast<int64_t>(args.seed)));
  logDebug("feed size {}", feed.size());
  if (feed.empty() || feed.size() > maxFeedSize) {
    logError("forward cannot take that much arguments");
    throw std::exception();
  }
  const c10::IValue result = (*active)->get_method(method)(std::move(feed));

  OmbrixIValue flat = flattenOutput(result, args, true);
  std::vector<OmbrixIValue> outputs;
  // Brings each accepted return shape to one vector, so callers can pick an output by index: a
  // tuple or list gives its elements, a tensor list its tensors, a single tensor one entry. A bare
  // number, string or device is refused.
  switch (flat.index()) {
    case 3:
      outputs = std::get<3>(std::move(flat));
      break;
    case 4:
      for (OmbrixTensor& record : std::get<4>(flat)) outputs.emplace_back(std::move(record));
      break;
    case 0:
      outputs.push_back(std::move(flat));
      break;
    default:
      logError("payload: {}", flat.index());
      logError("cannot handle return type");
      throw std::exception();
  }

  for (OmbrixIValue& output : outputs) {
    if (output.index() != 0) continue;
    OmbrixTensor record = std::get<0>(output);
    // The first input's flag alone decides, and each tensor output is then cut to that input's
    // original size, so the first input must be a tensor. For example, with a multiple of 32 a
    // height of 1080 is padded to 1088, and a 1088-row output is cut back to 1080. The cut starts
    // at row and column 0.
    if (args.padInput[0]) {
      const OmbrixTensor& original = std::get<0>(inputs.at(0));
      const int64_t height = original.height();
      const int64_t width = original.width();
      logTrace("use padding and cut to {}, {}", height, width);
      using at::indexing::Slice;
      record = record.index({Slice(), Slice(), Slice(0, height), Slice(0, width)}, ColorFormat::keep);
      output = OmbrixIValue(record);
    }
    logDebug("return from forward: {}", sizesOf(record.tensor));
    logDebug("device: {}", deviceName(record.device));
  }
  return outputs;
}

}  // namespace ombrix
