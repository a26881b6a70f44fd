// The settings records a render carries from the host layer into the graph and
// the model service. The host layer fills one InferenceArgs and one CommonArgs
// per render; graph builders copy them into node arguments and change their own
// copies per model call. All are plain values: copied whole, hashed field by
// field (see the node hash), never shared between nodes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "ombrix-ai/foundation/enums.h"

namespace ombrix {

// How a model call is run. Values outside these three are kept as given and
// refused only when a call runs.
enum class InferenceMode : int32_t {
  forward = 0,      // one call
  multisample = 1,  // jittered, mirrored samples averaged
  sliced = 2,       // horizontal bands run one by one
};

// Steers one model call. A default-constructed record is a single full-precision
// forward call without padding, seed 0; callers set outputOrder and
// outputFormat before a call, since "non init" and "no_format" are refused by
// later order conversions.
struct InferenceArgs {
  bool half = false;
  InferenceMode mode = InferenceMode::forward;
  bool batchSamples = true;
  int32_t sampleCount = 1;
  Interpolation shrinkInterpolation = Interpolation::bilinear;
  bool shrinkBeforePad = false;
  int32_t sliceCount = 1;
  int32_t sliceOverlap = 0;
  // padInput[i]: pad feed input i on the right and bottom to the model's pad
  // multiple; padInput[0] also crops every tensor output back to input 0's size.
  std::array<bool, 10> padInput{};
  int32_t jitterPadMode = 1;  // 0 replicate, 1 reflect
  int32_t maxExtension = 32;
  int32_t outputScaleNum = 1;
  int32_t outputScaleDen = 1;
  TensorOrder outputOrder = TensorOrder::nonInit;
  ColorFormat outputFormat = ColorFormat::noFormat;
  int32_t seed = 0;
  bool freeMemoryFirst = false;
};

// Settings every node of a render shares.
struct CommonArgs {
  // Premiere Pro: answer a downsampled preview render with a copy of the input.
  bool deactivatePrerendering = false;
  // No behaviour of its own; it enters the content hash, so switching it makes
  // every node and model call compute afresh.
  bool writeLogs = false;
  DeviceType device = DeviceType::cpu;
};

// Names a registered model inside a node's argument list. Hashing contributes
// the model's content hash, not the characters of the name.
class ModelIdent {
 public:
  explicit ModelIdent(std::string name) : name(std::move(name)) {}

  std::string name;
};

}  // namespace ombrix
