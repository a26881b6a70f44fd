// The lines the record operations write (type, device, order and colour
// moves, joins, width extensions), each in one function. The operations
// write through these, and so do the runs that reach an operation's values
// in a pass of their own (kept-buffer runs, one-pass pixel transfers), so
// that a faster run never changes what the log says, nor can its lines drift
// from the operation's.
//
// Also the switch that sends those runs through the plain record operations
// instead: the tests that hold the two logs (and values) side by side turn it
// on; nothing else does.
//
// Callers: the record operations (tensor.cpp, geometry.cpp, color.cpp), the
// op classes' runs and the pixel transfers. Thread-safe: the switch is
// atomic, the lines go through the log front end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/enums.h"

namespace ombrix {

// OmbrixTensor::toType to `target`: debug "tensor now has format {}".
void logTypeMove(TensorType target);
// OmbrixTensor::toDevice to `target`: debug "tensor is now on {}".
void logDeviceMove(DeviceType target);
// OmbrixTensor::toOrder before it converts: trace "convert order {} to {}",
// then "current sizes {}" with the tensor's sizes.
void logOrderStart(TensorOrder from, TensorOrder to, const std::vector<int64_t>& sizes);
// OmbrixTensor::toOrder once converted: trace "new sizes {}".
void logOrderEnd(const std::vector<int64_t>& sizes);
// All three lines of a conversion from `before` to `after` sizes; none when
// the orders are equal (toOrder then returns a copy).
void logOrderMove(TensorOrder from, TensorOrder to, const std::vector<int64_t>& before,
                  const std::vector<int64_t>& after);
// ombrix::cat, once per joined part: trace "cat device {}, type {}" with
// libtorch's texts for the part's device and element type.
void logCatPart(const std::string& device, const std::string& elementType);
// OmbrixTensor::toColor: trace "convert color format {} to {}" with the
// formats' names; logColorKept is its debug "return original" when the
// record already has the target format.
void logColorStart(ColorFormat from, ColorFormat to);
void logColorKept();
// OmbrixTensor::extendWidth: debug "{} extend with {}" (bchw sizes and the
// width asked for); logWidthRepeat the debug line of the repeated columns'
// sizes.
void logWidthExtension(const std::vector<int64_t>& sizes, int32_t width);
void logWidthRepeat(const std::vector<int64_t>& sizes);

// Whether the runs with a pass of their own take the plain record operations
// instead (false unless a test asks).
bool plainRecordSteps();
void setPlainRecordSteps(bool plain);

}  // namespace ombrix
