// The runtime's tensor record and general value.
//
// `OmbrixTensor` is every image, depth map, mask and intermediate result: a
// libtorch tensor plus four descriptors (order, device, type, format) kept
// beside it. The descriptors are set by the creators and changed only by the
// operations that name them; everything else copies them from the receiver,
// even where the tensor's rank or element type changed. Copies share the
// storage. Every operation is const and returns a new record; only indexPut
// writes, into the storage the receiver shares.
//
// Shape operations (resize, pad, mirror, crop, join) convert the record to bchw,
// work there and convert back to the record's own order.
//
// `OmbrixIValue` is what graph nodes produce and model calls take and return.
//
// Records hold no locks; two records that share storage must not be written
// from two threads at once. Device moves, type moves and zeros pop the calling
// thread's current CUDA contexts (at most ten).
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "ombrix-ai/foundation/enums.h"
#include "ombrix-ai/foundation/lab_norms.h"

namespace at::indexing {
struct TensorIndex;
}  // namespace at::indexing

namespace ombrix {

class OmbrixTensor {
 public:
  at::Tensor tensor;
  TensorOrder order = TensorOrder::nonInit;
  DeviceType device = DeviceType::cpu;
  TensorType type = TensorType::fp32;
  ColorFormat format = ColorFormat::noFormat;

  // ---- Creators ----

  // Wraps memory the record does not own (dense, row-major in `sizes`); no copy
  // is made, so the memory must outlive every record that shares it.
  static OmbrixTensor fromBlob(void* data, std::vector<int64_t> sizes, TensorOrder order,
                               DeviceType device, TensorType type, ColorFormat format);
  // Device and type are read from the tensor; an element type other than byte,
  // short, half, float, bool or int logs "scalar type not known" and throws.
  static OmbrixTensor fromTensor(at::Tensor tensor, TensorOrder order, ColorFormat format);
  static OmbrixTensor ones(std::vector<int64_t> sizes, TensorOrder order, DeviceType device,
                           TensorType type, ColorFormat format);
  // Pops the thread's CUDA contexts before it allocates, whatever the device.
  static OmbrixTensor zeros(std::vector<int64_t> sizes, TensorOrder order, DeviceType device,
                            TensorType type, ColorFormat format);
  // A one-element fp32 tensor [value], order c, format raw.
  static OmbrixTensor scalar(double value, DeviceType device);

  // ---- Size rules ----

  int32_t height() const;
  int32_t width() const;
  // bhw counts as one channel; bch, ch, nbchw and orders without a rule throw
  // std::invalid_argument "order not implemented in get nchannels".
  int32_t channels() const;

  // ---- Element operations (fields unchanged unless noted) ----

  OmbrixTensor add(const OmbrixTensor& other) const;
  OmbrixTensor add(const at::Tensor& other) const;
  OmbrixTensor add(double value) const;
  OmbrixTensor sub(const OmbrixTensor& other) const;
  OmbrixTensor sub(double value) const;
  OmbrixTensor mul(const OmbrixTensor& other) const;
  OmbrixTensor mul(double value) const;
  OmbrixTensor div(const OmbrixTensor& other) const;
  OmbrixTensor div(double value) const;
  // 1 - x, computed as x * -1 + 1.
  OmbrixTensor oneMinus() const;
  OmbrixTensor clamp(double min, double max) const;
  OmbrixTensor contiguous() const;
  // Zero-dimensional results; the order field still names the input's layout.
  OmbrixTensor max() const;
  OmbrixTensor min() const;
  OmbrixTensor sum(std::vector<int64_t> dims, bool keepdim) const;
  // Boolean masks with format raw; the type field is left as it was, so callers
  // convert them at once.
  OmbrixTensor ge(double value) const;
  OmbrixTensor gt(double value) const;
  OmbrixTensor le(double value) const;
  // libtorch indexing in the tensor's own layout; format keep leaves the format.
  // Callers include <ATen/TensorIndexing.h> (or <ATen/ATen.h>) for the indices.
  OmbrixTensor index(std::vector<at::indexing::TensorIndex> indices, ColorFormat format) const;
  // Writes in place into the shared storage and returns a record over it.
  OmbrixTensor indexPut(std::vector<at::indexing::TensorIndex> indices, float value) const;
  // Format is stored as given; keep is stored as the value 15.
  OmbrixTensor repeat(std::vector<int64_t> repeats, ColorFormat format) const;
  // Mirror along the width / height, through order hwc (batch must be 1).
  OmbrixTensor fliplr() const;
  OmbrixTensor flipud() const;

  // ---- Device and type moves ----

  // cuda means libtorch's current CUDA device; anything else the CPU. Throws
  // the library's error when the device is not available.
  OmbrixTensor toDevice(DeviceType device) const;
  OmbrixTensor toCpu() const;
  OmbrixTensor toType(TensorType type) const;
  TensorType tensorType() const;

  // ---- Order, resize, padding and cropping ----

  OmbrixTensor toOrder(TensorOrder target) const;
  // Resizes height and width to `size` ([h, w]). Modes above pilBicubic (and
  // negative ones) leave the record unchanged; pilBicubic is refused.
  OmbrixTensor interpolate(std::vector<int64_t> size, Interpolation mode, bool alignCorners,
                           bool antialias) const;
  // pads in libtorch order (left, right, top, bottom); mode 0 replicate, 1 reflect.
  OmbrixTensor pad(std::vector<int64_t> pads, int32_t mode) const;
  // Mirror-extends right and bottom up to multiples of m. An m below 1, or a
  // pad larger than the record's width or height, is refused with
  // std::invalid_argument.
  OmbrixTensor padToMultiple(int32_t m) const;
  // Adds n mirrored columns or rows (edge included) at side 0 left, 1 top,
  // 2 right, 3 bottom; other sides, and an n of 0 or less, change nothing. An n
  // larger than the width or height is refused with std::invalid_argument.
  OmbrixTensor mirrorExtend(int32_t side, int32_t n) const;
  // Repeats the last column until the width is w.
  OmbrixTensor extendWidth(int32_t w) const;
  // Pads by `total` in width and height with the original's top left corner at
  // (left, top); with shrinkFirst the record is first shrunk by `total`.
  OmbrixTensor padShifted(int32_t left, int32_t top, int32_t total, int32_t padMode,
                          bool shrinkFirst, Interpolation shrinkMode) const;
  // The (w - extension) x (h - extension) window at column x, row y: undoes an
  // unshrunk padShifted with the same arguments.
  OmbrixTensor dejitter(int32_t x, int32_t y, int32_t extension) const;
  // Channels 0-2 of a bchw record, each as (x - mean) / std; others dropped.
  OmbrixTensor normalize(double mean0, double mean1, double mean2, double std0, double std1,
                         double std2) const;
  OmbrixTensor normalizeImagenet() const;
  // Maps [srcMin, srcMax] linearly onto [dstMin, dstMax]; the bounds broadcast.
  // Equal source bounds map everything to dstMin.
  OmbrixTensor remapRange(OmbrixTensor srcMin, OmbrixTensor srcMax, OmbrixTensor dstMin,
                          OmbrixTensor dstMax) const;

  // ---- Colour (color.cpp) ----

  // Converts from the record's format to `target`.
  OmbrixTensor toColor(ColorFormat target, const LAB_NORMS& norms) const;
  OmbrixTensor rgbToXyz() const;
  OmbrixTensor xyzToRgb() const;
  OmbrixTensor xyzToLab() const;
  OmbrixTensor labToXyz() const;
  OmbrixTensor rgbToLab(double lScale, double lOffset, double abScale) const;
  OmbrixTensor labToRgb(double lScale, double lOffset, double abScale) const;
  OmbrixTensor rgbToYcbcr() const;
};

// `like` with its tensor replaced, the four descriptors kept: the element
// operations are made this way, and so is any result of a libtorch operation
// that the record does not offer (the colour conversions' pow).
OmbrixTensor withTensor(const OmbrixTensor& like, at::Tensor tensor);

// Whether `tensor` is a contiguous fp32 tensor on the CPU: the operations that
// run such tensors in one pass of their own, or into a kept frame buffer
// (frame_buffers.h), take the others through libtorch's plain call.
bool isDenseCpuFloat(const at::Tensor& tensor);

// Joins records along `dim`, a dimension of bchw (0 batch, 1 channels, 2 height,
// 3 width), after moving each to `type` and `device`. The result has the first
// record's order; format keep keeps the first record's format. An empty list
// logs "cat of an empty list" and throws.
OmbrixTensor cat(std::vector<OmbrixTensor> records, int64_t dim, DeviceType device,
                 TensorType type, ColorFormat format);

// Refuses values outside 0..5 with "target type not implemented".
c10::ScalarType toScalarType(TensorType type);
// cuda for a CUDA device, cpu for every other device type.
DeviceType deviceTypeOf(c10::Device device);
std::vector<int64_t> sizesOf(const at::Tensor& tensor);
// Pops the CUDA contexts current on the calling thread (at most 10) when `pop`.
// The record's device and type moves and zeros, model device moves and the
// render all pop through here.
void popCudaContexts(bool pop);

class OmbrixIValue;
using OmbrixIValueVariant = std::variant<OmbrixTensor, c10::IValue, int32_t,
                                         std::vector<OmbrixIValue>, std::vector<OmbrixTensor>>;

// One of: 0 a tensor record, 1 a TorchScript value, 2 an int, 3 a list of
// values, 4 a list of tensor records. Read by index (`index()`, std::get).
// A default value holds a None TorchScript value.
class OmbrixIValue : public OmbrixIValueVariant {
 public:
  OmbrixIValue() : OmbrixIValueVariant(std::in_place_index<1>) {}
  OmbrixIValue(const OmbrixTensor& record) : OmbrixIValueVariant(std::in_place_index<0>, record) {}
  OmbrixIValue(c10::IValue value)
      : OmbrixIValueVariant(std::in_place_index<1>, std::move(value)) {}
  // Only a true int32 becomes alternative 2: a double or bool must not be
  // narrowed into it, it goes to the TorchScript value instead.
  template <typename T, std::enable_if_t<std::is_same_v<T, int32_t>, int> = 0>
  OmbrixIValue(T value) : OmbrixIValueVariant(std::in_place_index<2>, value) {}
  OmbrixIValue(std::vector<OmbrixIValue> values)
      : OmbrixIValueVariant(std::in_place_index<3>, std::move(values)) {}
  OmbrixIValue(std::vector<OmbrixTensor> records)
      : OmbrixIValueVariant(std::in_place_index<4>, std::move(records)) {}

  OmbrixIValue& operator=(const OmbrixTensor& record) {
    if (index() == 0) {
      std::get<0>(*this) = record;
    } else {
      emplace<0>(record);
    }
    return *this;
  }

  // A copy of the held record; std::bad_variant_access for any other alternative.
  OmbrixTensor toTensor() const { return std::get<0>(*this); }
};

}  // namespace ombrix
