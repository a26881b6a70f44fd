// The small descriptors every tensor, model and resize carries: dimension order,
// colour format, device, element type, model precision and resize mode, with
// their display names (for log lines) and the size rules that read batch,
// channels, height and width by order (declared node sizes, model-call
// geometry). Stateless; safe on any thread.
// All are stored as int32 wherever they appear (record fields, node arguments,
// settings records): scoped enums over int32_t, so that a raw integer never binds
// to one by accident.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

enum class TensorOrder : int32_t {
  nonInit = -1,
  bchw = 0,
  bhwc = 1,
  bwhc = 2,
  chw = 3,
  hwc = 4,
  hw = 5,
  wc = 6,
  w = 7,
  c = 8,
  bc = 9,
  bhw = 10,
  bch = 11,
  ch = 12,
  empty = 13,
  rawOrder = 14,
  nbchw = 15,
};

enum class ColorFormat : int32_t {
  noFormat = -1,
  argb = 0,
  rgb = 1,
  alpha = 2,
  bgra = 3,
  bgr = 4,
  lab = 5,
  ab = 6,
  l = 7,
  xyz = 8,
  raw = 9,
  r = 10,
  ycbcr = 11,
  y = 12,
  brg = 13,
  a = 14,
  keep = 15,
};

enum class DeviceType : int32_t {
  cpu = 0,
  cuda = 1,
};

enum class TensorType : int32_t {
  byte = 0,
  shortInt = 1,
  fp16 = 2,
  fp32 = 3,
  boolean = 4,
  int32 = 5,
};

enum class ModelType : int32_t {
  original = 0,
  half = 1,
};

enum class Interpolation : int32_t {
  nearest = 0,
  linear = 1,
  bilinear = 2,
  bicubic = 3,
  trilinear = 4,
  area = 5,
  pilBicubic = 6,
};

// Display names and counts. A value that arrives as a raw int32 (node
// arguments, settings records) is passed as the enum cast from it; values
// outside an enum's range are refused as described at each function.

// "bchw", "hwc", ...; every value without a name (nbchw included) is "UNKNOWN".
std::string orderName(TensorOrder order);
// Dimension count of a layout; non init, wc, raw order and unknown values throw
// std::invalid_argument "not implemented in expected dims".
int32_t expectedDims(TensorOrder order);
// Channels a format holds; keep, no_format and unknown values log
// "can't get number of channels for this format" and throw.
int32_t channelCount(ColorFormat format);
std::string colorFormatName(ColorFormat format);
std::string deviceName(DeviceType device);
std::string tensorTypeName(TensorType type);
std::string modelTypeName(ModelType type);

// Size rules: read one dimension of a size vector laid out in `order`. Each
// entry's low 32 bits are returned as a signed int32. An order that lacks the
// dimension logs "<order> no batch" / "<order> no channel" and throws; an order
// without a rule throws std::invalid_argument, and a vector too short for its
// order std::out_of_range (it is never read past its end).
int32_t batchFromSizes(std::vector<int64_t> sizes, TensorOrder order);
int32_t channelsFromSizes(std::vector<int64_t> sizes, TensorOrder order);
int32_t heightFromSizes(std::vector<int64_t> sizes, TensorOrder order);
int32_t widthFromSizes(std::vector<int64_t> sizes, TensorOrder order);

// The sizes rewritten from one layout into another; a dimension `from` lacks
// counts as 1, one `to` lacks is dropped. Orders outside bchw, bhwc, bwhc, chw,
// hwc, c, bc, bhw, bch, ch and nbchw log "not implemented in sizes to order"
// and throw (`from` is examined first).
std::vector<int64_t> sizesToOrder(std::vector<int64_t> sizes, TensorOrder from, TensorOrder to);

// Logs "size cannot be negative" and throws at the first negative entry.
void checkSizesNotNegative(std::vector<int64_t> sizes);

}  // namespace ombrix
