// The small descriptors every tensor, model and resize carries: dimension order,
// colour format, device, element type, model precision and resize mode.
// All are stored as int32 wherever they appear (record fields, node arguments,
// settings records): scoped enums over int32_t, so that a raw integer never binds
// to one by accident.
#pragma once

#include <cstdint>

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

}  // namespace ombrix
