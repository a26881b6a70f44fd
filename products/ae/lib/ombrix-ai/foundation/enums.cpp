// Names, counts and size rules of the tensor descriptors.
#include "ombrix-ai/foundation/enums.h"

#include <iostream>
#include <stdexcept>

#include "ombrix-ai/foundation/log.h"

namespace ombrix {

namespace {

// Every rule reads through here, so a vector shorter than its order claims is
// refused rather than read past its end.
int32_t entry(const std::vector<int64_t>& sizes, size_t position) {
  // Positions count from zero, so a three-entry vector read at position 3 is refused, and an empty
  // one is refused at any position. Only the position asked for is checked: surplus entries at the
  // end go unnoticed.
  if (position >= sizes.size()) {
    throw std::out_of_range("size vector too short for its order");
  }
  // Going through unsigned types makes the cut to 32 bits a plain modulo 2^32 step instead of a
  // range check. For example, 4294967299 (2^32 + 3) comes back as 3, while -1 stays -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sizes[position])));
}

}  // namespace

std::string orderName(TensorOrder order) {
  switch (order) {
    case TensorOrder::nonInit: return "non init";
    case TensorOrder::bchw: return "bchw";
    case TensorOrder::bhwc: return "bhwc";
    case TensorOrder::bwhc: return "bwhc";
    case TensorOrder::chw: return "chw";
    case TensorOrder::hwc: return "hwc";
    case TensorOrder::hw: return "hw";
    case TensorOrder::wc: return "wc";
    case TensorOrder::w: return "w";
    case TensorOrder::c: return "c";
    case TensorOrder::bc: return "bc";
    case TensorOrder::bhw: return "bhw";
    case TensorOrder::bch: return "bch";
    case TensorOrder::ch: return "ch";
    case TensorOrder::empty: return "empty";
    case TensorOrder::rawOrder: return "raw order";
    // An unnamed value gives a placeholder instead of an exception, unlike the name functions
    // further down, so a log line can print any order.
    default: return "UNKNOWN";
  }
}

int32_t expectedDims(TensorOrder order) {
  switch (order) {
    case TensorOrder::nbchw: return 5;
    case TensorOrder::bchw:
    case TensorOrder::bhwc:
    case TensorOrder::bwhc: return 4;
    case TensorOrder::chw:
    case TensorOrder::hwc:
    case TensorOrder::bhw:
    case TensorOrder::bch: return 3;
    case TensorOrder::hw:
    case TensorOrder::bc:
    case TensorOrder::ch: return 2;
    case TensorOrder::w:
    case TensorOrder::c: return 1;
    // Zero is a real answer here, a layout with no dimensions, so callers cannot use it as a sign
    // of failure; failure is the exception below.
    case TensorOrder::empty: return 0;
    default: throw std::invalid_argument("not implemented in expected dims");
  }
}

int32_t channelCount(ColorFormat format) {
  // The count comes from the format alone and no tensor is consulted. For raw it is only nominal:
  // referenceWhite in color.cpp builds a raw record with three channels.
  switch (format) {
    case ColorFormat::argb:
    case ColorFormat::bgra: return 4;
    case ColorFormat::rgb:
    case ColorFormat::bgr:
    case ColorFormat::lab:
    case ColorFormat::xyz:
    case ColorFormat::ycbcr:
    case ColorFormat::brg: return 3;
    case ColorFormat::ab: return 2;
    case ColorFormat::alpha:
    case ColorFormat::l:
    case ColorFormat::raw:
    case ColorFormat::r:
    case ColorFormat::y:
    case ColorFormat::a: return 1;
    default: logErrorAndThrow("can't get number of channels for this format");
  }
}

std::string colorFormatName(ColorFormat format) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new format lacking a name. A value cast from an unlisted integer matches no case and drops
  // to the error below.
  switch (format) {
    case ColorFormat::noFormat: return "no_format";
    case ColorFormat::argb: return "argb";
    case ColorFormat::rgb: return "rgb";
    case ColorFormat::alpha: return "alpha";
    case ColorFormat::bgra: return "bgra";
    case ColorFormat::bgr: return "bgr";
    case ColorFormat::lab: return "lab";
    case ColorFormat::ab: return "ab";
    case ColorFormat::l: return "l";
    case ColorFormat::xyz: return "xyz";
    case ColorFormat::raw: return "raw";
    case ColorFormat::r: return "r";
    case ColorFormat::ycbcr: return "ycbcr";
    case ColorFormat::y: return "y";
    case ColorFormat::brg: return "brg";
    case ColorFormat::a: return "a";
    case ColorFormat::keep: return "keep";
  }
  // The number is logged first because the thrown message is fixed text and would not tell which
  // value arrived. OmbrixTensor::toColor asks for both names before it does anything else, so an
  // unlisted format stops there, ahead of any conversion.
  logError("{}", static_cast<int32_t>(format));
  logErrorAndThrow("color format not known");
}

std::string deviceName(DeviceType device) {
  switch (device) {
    case DeviceType::cpu: return "cpu";
    case DeviceType::cuda: return "cuda";
  }
  logErrorAndThrow("device type not known");
}

std::string tensorTypeName(TensorType type) {
  switch (type) {
    case TensorType::byte: return "byte";
    case TensorType::shortInt: return "short";
    case TensorType::fp16: return "fp16";
    case TensorType::fp32: return "fp32";
    case TensorType::boolean: return "bool";
    case TensorType::int32: return "int";
  }
  logError("{}", static_cast<int32_t>(type));
  logErrorAndThrow("tensor type not known");
}

std::string modelTypeName(ModelType type) {
  switch (type) {
    case ModelType::original: return "original";
    case ModelType::half: return "half";
  }
  // The value goes to standard output, and endl flushes it before the throw; the logged message
  // holds only the fixed text.
  std::cout << "t " << static_cast<int32_t>(type) << std::endl;
  logErrorAndThrow("model type not known");
}

int32_t batchFromSizes(std::vector<int64_t> sizes, TensorOrder order) {
  switch (order) {
    case TensorOrder::bchw:
    case TensorOrder::bhwc:
    case TensorOrder::bwhc:
    case TensorOrder::bc:
    case TensorOrder::bhw:
    case TensorOrder::bch: return entry(sizes, 0);
    // The batch sits behind the leading n, so {1, 2, 3, 64, 32} gives 2.
    case TensorOrder::nbchw: return entry(sizes, 1);
    case TensorOrder::chw: logErrorAndThrow("chw no batch");
    case TensorOrder::hwc: logErrorAndThrow("hwc no batch");
    case TensorOrder::c: logErrorAndThrow("c no batch");
    case TensorOrder::ch: logErrorAndThrow("ch no batch");
    // Orders that end here, such as hw, w and empty, throw without a log line, whereas the four
    // cases above log first.
    default: throw std::invalid_argument("not implemented in getbatch");
  }
}

int32_t channelsFromSizes(std::vector<int64_t> sizes, TensorOrder order) {
  switch (order) {
    case TensorOrder::bchw:
    case TensorOrder::bc:
    case TensorOrder::bch: return entry(sizes, 1);
    // Both layouts end in the channel and differ only in how height and width are placed, so they
    // share position 3.
    case TensorOrder::bhwc:
    case TensorOrder::bwhc: return entry(sizes, 3);
    case TensorOrder::chw:
    case TensorOrder::c:
    case TensorOrder::ch: return entry(sizes, 0);
    case TensorOrder::hwc: return entry(sizes, 2);
    case TensorOrder::nbchw: return entry(sizes, 2);
    case TensorOrder::bhw: logErrorAndThrow("bhw no channel");
    default: throw std::invalid_argument("not implemented in getchannels");
  }
}

int32_t heightFromSizes(std::vector<int64_t> sizes, TensorOrder order) {
  switch (order) {
    case TensorOrder::bchw:
    // bwhc puts width before height, which leaves height at position 2, as in bchw.
    case TensorOrder::bwhc:
    case TensorOrder::bch: return entry(sizes, 2);
    case TensorOrder::bhwc:
    case TensorOrder::chw:
    case TensorOrder::bhw:
    case TensorOrder::ch: return entry(sizes, 1);
    case TensorOrder::hwc: return entry(sizes, 0);
    // A missing height counts as 1, where a missing batch or channel is an error. The vector is
    // not read, so even an empty one is accepted.
    case TensorOrder::c:
    case TensorOrder::bc: return 1;
    case TensorOrder::nbchw: return entry(sizes, 3);
    default: throw std::invalid_argument("not implemented in getheight");
  }
}

int32_t widthFromSizes(std::vector<int64_t> sizes, TensorOrder order) {
  switch (order) {
    case TensorOrder::bchw: return entry(sizes, 3);
    case TensorOrder::bhwc:
    case TensorOrder::chw:
    case TensorOrder::bhw: return entry(sizes, 2);
    case TensorOrder::bwhc:
    case TensorOrder::hwc: return entry(sizes, 1);
    // bch and ch do have a height but no width: {2, 3, 64} in bch gives height 64 and width 1.
    case TensorOrder::c:
    case TensorOrder::bc:
    case TensorOrder::bch:
    case TensorOrder::ch: return 1;
    case TensorOrder::nbchw: return entry(sizes, 4);
    default: throw std::invalid_argument("not implemented in getwidth");
  }
}

std::vector<int64_t> sizesToOrder(std::vector<int64_t> sizes, TensorOrder from, TensorOrder to) {
  // Reading through entry applies the same length check and 32-bit cut here as in the
  // single-dimension functions above.
  const auto s = [&sizes](size_t position) { return entry(sizes, position); };
  // Starting at 1 lets each case below set only what its layout has. For example, {3, 64, 32} from
  // chw to bhwc leaves b at 1 and gives {1, 64, 32, 3}.
  int32_t b = 1, c = 1, h = 1, w = 1;
  switch (from) {
    case TensorOrder::bchw: b = s(0); c = s(1); h = s(2); w = s(3); break;
    case TensorOrder::bhwc: b = s(0); c = s(3); h = s(1); w = s(2); break;
    case TensorOrder::bwhc: b = s(0); c = s(3); h = s(2); w = s(1); break;
    case TensorOrder::chw: c = s(0); h = s(1); w = s(2); break;
    case TensorOrder::hwc: c = s(2); h = s(0); w = s(1); break;
    case TensorOrder::c: c = s(0); break;
    case TensorOrder::bc: b = s(0); c = s(1); break;
    case TensorOrder::bhw: b = s(0); h = s(1); w = s(2); break;
    case TensorOrder::bch: b = s(0); c = s(1); h = s(2); break;
    case TensorOrder::ch: c = s(0); h = s(1); break;
    // The leading n is not carried over; the four values come from positions 1 to 4.
    case TensorOrder::nbchw: b = s(1); c = s(2); h = s(3); w = s(4); break;
    default: logErrorAndThrow("not implemented in sizes to order");
  }
  // This rewrites the description only and does not keep the element count: {2, 3, 64, 32} from
  // bchw to chw becomes {3, 64, 32}, without the batch of 2.
  switch (to) {
    case TensorOrder::bchw: return {b, c, h, w};
    case TensorOrder::bhwc: return {b, h, w, c};
    case TensorOrder::bwhc: return {b, w, h, c};
    case TensorOrder::chw: return {c, h, w};
    case TensorOrder::hwc: return {h, w, c};
    case TensorOrder::c: return {c};
    case TensorOrder::bc: return {b, c};
    case TensorOrder::bhw: return {b, h, w};
    case TensorOrder::bch: return {b, c, h};
    case TensorOrder::ch: return {c, h};
    // The first dimension is written as 1, so bchw {2, 3, 64, 32} becomes {1, 2, 3, 64, 32}.
    case TensorOrder::nbchw: return {1, b, c, h, w};
    default: logErrorAndThrow("not implemented in sizes to order");
  }
}

void checkSizesNotNegative(std::vector<int64_t> sizes) {
  for (int64_t size : sizes) {
    // Zero passes, as does an empty vector. The test sees the full 64-bit entry, before any cut to
    // 32 bits.
    if (size < 0) logErrorAndThrow("size cannot be negative");
  }
}

}  // namespace ombrix
