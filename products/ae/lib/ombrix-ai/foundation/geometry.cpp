// Tensor record shape operations: order conversion, joining, resizing, padding,
// mirroring, cropping and normalising. All but normalize and remapRange work in
// bchw and hand the result back in the record's own order.
#include <ATen/ATen.h>
#include <torch/nn/functional/padding.h>
#include <torch/nn/functional/upsampling.h>

#include <stdexcept>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/step_log.h"
#include "ombrix-ai/foundation/tensor.h"

namespace ombrix {

namespace {

using at::indexing::Slice;

// Degenerate arguments that no caller sends; refused with a text that says why
// instead of producing a silently wrong shape.
[[noreturn]] void refuse(const char* text) {
  // The text is passed as an argument, not as the format string, so braces in it would be printed
  // as they are.
  logError("{}", text);
  throw std::invalid_argument(text);
}

// Only permute, unsqueeze and squeeze are used, so the result is a view that shares the record's
// memory and may not be contiguous. Each permute list names, per target position, the source
// dimension to take: a bhwc tensor of {2, 1080, 1920, 4} read through {0, 3, 1, 2} becomes {2, 4,
// 1080, 1920}. Dimensions the source order lacks come in with size 1.
at::Tensor toBchw(const at::Tensor& tensor, TensorOrder from) {
  switch (from) {
    case TensorOrder::bchw: return tensor;
    case TensorOrder::bhwc: return tensor.permute({0, 3, 1, 2});
    case TensorOrder::bwhc: return tensor.permute({0, 3, 2, 1});
    case TensorOrder::chw: return tensor.unsqueeze(0);
    case TensorOrder::hwc: return tensor.permute({2, 0, 1}).unsqueeze(0);
    case TensorOrder::hw: return tensor.unsqueeze(0).unsqueeze(0);
    // Step by step: {c}, {c, 1}, {c, 1, 1}, {1, c, 1, 1}.
    case TensorOrder::c: return tensor.unsqueeze(1).unsqueeze(1).unsqueeze(0);
    case TensorOrder::bc: return tensor.unsqueeze(2).unsqueeze(2);
    case TensorOrder::bhw: return tensor.unsqueeze(1);
    case TensorOrder::bch: return tensor.unsqueeze(3);
    case TensorOrder::ch: return tensor.unsqueeze(0).unsqueeze(3);
    case TensorOrder::nbchw: return tensor.squeeze(0);
    default: throw std::invalid_argument("order is not implemented");
  }
}

// The way back from toBchw, again through views. squeeze drops a dimension only when its size is 1
// and otherwise leaves it without an error, so the targets without a batch need a batch of 1, and
// hw a single channel as well.
at::Tensor fromBchw(const at::Tensor& tensor, TensorOrder to) {
  switch (to) {
    case TensorOrder::bchw: return tensor;
    case TensorOrder::bhwc: return tensor.permute({0, 2, 3, 1});
    case TensorOrder::bwhc: return tensor.permute({0, 3, 2, 1});
    case TensorOrder::chw: return tensor.squeeze(0);
    case TensorOrder::hwc: return tensor.squeeze(0).permute({1, 2, 0});
    case TensorOrder::hw: return tensor.squeeze(0).squeeze(0);
    // After the first squeeze the width has moved from position 3 to position 2, hence the same
    // index twice.
    case TensorOrder::bc: return tensor.squeeze(2).squeeze(2);
    case TensorOrder::bhw:
      // Without this check a record of several channels would keep all four dimensions and still
      // be labelled bhw.
      if (tensor.size(1) != 1) logErrorAndThrow("dim 1 wrong");
      return tensor.squeeze(1);
    case TensorOrder::bch: return tensor.squeeze(3);
    case TensorOrder::ch: return tensor.squeeze(3).squeeze(0);
    case TensorOrder::nbchw: return tensor.unsqueeze(0);
    default: throw std::invalid_argument("not implemented back order");
  }
}

}  // namespace

// Goes through bchw as the common middle, so a new order needs one case in each helper instead of
// one per pair. For hwc to bhwc, {1080, 1920, 4} becomes {1, 4, 1080, 1920} and then {1, 1080,
// 1920, 4}. The result shares memory with this record; an in-place write to one shows in the
// other.
OmbrixTensor OmbrixTensor::toOrder(TensorOrder target) const {
  if (target == order) return *this;
  logOrderStart(order, target, sizesOf(tensor));
  OmbrixTensor result = *this;
  result.tensor = fromBchw(toBchw(tensor, order), target);
  result.order = target;
  logOrderEnd(sizesOf(result.tensor));
  return result;
}

namespace {

// libtorch's join, into a kept frame buffer where every part is a CPU tensor
// of one type and the parts fit together; anything else takes libtorch's own
// call (and its refusals).
at::Tensor joined(const std::vector<at::Tensor>& tensors, int64_t dim) {
  // The list must not be empty; cat refuses that case before it calls here.
  const at::Tensor& first = tensors.front();
  // A negative dim is valid for libtorch but cannot serve as an index into the size vector below,
  // so it goes to libtorch's call too.
  if (!first.device().is_cpu() || dim < 0 || dim >= first.dim() || plainRecordSteps()) {
    return at::cat(tensors, dim);
  }
  std::vector<int64_t> sizes = first.sizes().vec();
  // The joined dimension starts at 0 and the loop adds each part: widths 1920 and 8 give 1928,
  // while the other sizes stay those of the first part.
  sizes[static_cast<size_t>(dim)] = 0;
  for (const at::Tensor& part : tensors) {
    // at::cat promotes mixed types to a common one; the kept buffer is allocated in the first
    // part's type, so a mixed list must not reach it.
    if (!part.device().is_cpu() || part.scalar_type() != first.scalar_type() ||
        part.dim() != first.dim()) {
      return at::cat(tensors, dim);
    }
    for (int64_t k = 0; k < first.dim(); ++k) {
      if (k != dim && part.size(k) != first.size(k)) return at::cat(tensors, dim);
    }
    sizes[static_cast<size_t>(dim)] += part.size(dim);
  }
  at::Tensor out = frameTensor(sizes, first.scalar_type());
  // The buffer already has the exact joined shape, so cat_out fills it and has no reason to resize
  // it.
  at::cat_out(out, tensors, dim);
  return out;
}

}  // namespace

// dim counts in bchw whatever order the records have: 1 joins channels, 2 heights, 3 widths. Two
// hwc records of {4, 6, 3} joined along 3 give {4, 12, 3}. Order and remaining fields come from
// the first record.
OmbrixTensor cat(std::vector<OmbrixTensor> records, int64_t dim, DeviceType device,
                 TensorType type, ColorFormat format) {
  if (records.empty()) refuse("cat of an empty list");
  // Must be read before the loop, which overwrites every record with its bchw form.
  const TensorOrder firstOrder = records.front().order;
  std::vector<at::Tensor> tensors;
  tensors.reserve(records.size());
  for (OmbrixTensor& record : records) {
    record = record.toType(type).toDevice(device).toOrder(TensorOrder::bchw);
    tensors.push_back(record.tensor);
  }
  for (const at::Tensor& tensor : tensors) {
    logCatPart(tensor.device().str(), c10::toString(tensor.scalar_type()));
  }
  OmbrixTensor result = records.front();
  result.tensor = joined(tensors, dim);
  if (format != ColorFormat::keep) result.format = format;
  return result.toOrder(firstOrder);
}

// size holds the spatial sizes only, height before width; bchw is needed because libtorch takes
// the first two dimensions as batch and channels and resizes the rest.
OmbrixTensor OmbrixTensor::interpolate(std::vector<int64_t> size, Interpolation mode,
                                       bool alignCorners, bool antialias) const {
  namespace F = torch::nn::functional;
  auto options = F::InterpolateFuncOptions().size(size);
  // libtorch takes an unset align_corners as false but warns on every call of an interpolating
  // mode, so those get the value explicitly; nearest and area refuse the option when it is set.
  const bool interpolating = mode == Interpolation::linear || mode == Interpolation::bilinear ||
                             mode == Interpolation::bicubic || mode == Interpolation::trilinear;
  if (interpolating || alignCorners) options.align_corners(alignCorners);
  // libtorch accepts antialias for these two modes only; for the others the flag is ignored, not
  // passed on to be refused.
  if (antialias && (mode == Interpolation::bilinear || mode == Interpolation::bicubic)) {
    logDebug("antialias {}", sizesOf(tensor));
    options.antialias(true);
  }
  const TensorType originalType = type;
  OmbrixTensor result = toOrder(TensorOrder::bchw);
  switch (mode) {
    case Interpolation::nearest:
      result.tensor = F::interpolate(result.tensor, options.mode(torch::kNearest));
      break;
    case Interpolation::linear:
      result.tensor = F::interpolate(result.tensor, options.mode(torch::kLinear));
      break;
    case Interpolation::bilinear:
      if (antialias && !alignCorners && size.size() == 2 && isDenseCpuFloat(result.tensor) &&
          result.tensor.dim() == 4 && !plainRecordSteps()) {
        // The call the functional form makes for a given size (no scale
        // factors), into a kept frame buffer.
        at::Tensor resized = frameTensor(
            {result.tensor.size(0), result.tensor.size(1), size[0], size[1]}, at::kFloat);
        at::_upsample_bilinear2d_aa_out(resized, result.tensor, size, false);
        result.tensor = resized;
      } else {
        result.tensor = F::interpolate(result.tensor, options.mode(torch::kBilinear));
      }
      break;
    case Interpolation::bicubic:
      result.tensor = F::interpolate(result.tensor, options.mode(torch::kBicubic));
      break;
    case Interpolation::trilinear:
      result.tensor = F::interpolate(result.tensor, options.mode(torch::kTrilinear));
      break;
    case Interpolation::area:
      // libtorch's area mode has no integer kernels.
      result = result.toType(TensorType::fp32);
      result.tensor = F::interpolate(result.tensor, options.mode(torch::kArea));
      // The caller gets back the element type it passed in, although the averaging ran in fp32.
      result = result.toType(originalType);
      break;
    case Interpolation::pilBicubic: logErrorAndThrow("do not use pil bicubic anymore");
    default: break;  // an unknown mode leaves the size as it is
  }
  return result.toOrder(order);
}

// pads follows libtorch's order, last dimension first: left, right, top, bottom. {2, 1, 0, 3}
// turns 10 rows by 20 columns into 13 by 23, in whichever order the record is stored.
OmbrixTensor OmbrixTensor::pad(std::vector<int64_t> pads, int32_t mode) const {
  namespace F = torch::nn::functional;
  OmbrixTensor result = toOrder(TensorOrder::bchw);
  auto options = F::PadFuncOptions(pads);
  if (mode == 0) {
    options.mode(torch::kReplicate);
  } else if (mode == 1) {
    // Reflection leaves out the edge pixel itself, so each pad must be smaller than the dimension
    // it extends; mirrorExtend, by contrast, repeats the edge.
    options.mode(torch::kReflect);
  } else {
    logErrorAndThrow("pad mode not implemented");
  }
  result.tensor = F::pad(result.tensor, options);
  return result.toOrder(order);
}

// Grows the right and bottom sides only, by less than m each, so existing pixels keep their
// coordinates.
OmbrixTensor OmbrixTensor::padToMultiple(int32_t m) const {
  if (m < 1) refuse("pad multiple must be at least 1");
  OmbrixTensor result = toOrder(TensorOrder::bchw);
  const int64_t height = result.tensor.size(2);
  const int64_t width = result.tensor.size(3);
  // The outer remainder turns a full m into 0. With m = 32, a height of 1080 leaves 24 and gets 8
  // more rows, while a width of 1920 leaves 0 and gets none.
  const int32_t padWidth = static_cast<int32_t>((m - width % m) % m);
  const int32_t padHeight = static_cast<int32_t>((m - height % m) % m);
  // The height step mirrors the already widened record, which also fills the bottom right corner.
  // mirrorExtend refuses a pad larger than the dimension: a width of 10 with m = 32 would need 22
  // columns and throws.
  if (padWidth > 0) result = result.mirrorExtend(2, padWidth);
  if (padHeight > 0) result = result.mirrorExtend(3, padHeight);
  return result.toOrder(order);
}

// Sides are 0 left, 1 top, 2 right and 3 bottom. Another side, or an n of zero or less, returns
// the record unchanged.
OmbrixTensor OmbrixTensor::mirrorExtend(int32_t side, int32_t n) const {
  OmbrixTensor bchw = toOrder(TensorOrder::bchw);
  if (side < 0 || side > 3 || n <= 0) return bchw.toOrder(order);
  const int64_t height = bchw.tensor.size(2);
  const int64_t width = bchw.tensor.size(3);
  const bool alongWidth = side == 0 || side == 2;
  // A mirror wider than the record would silently come out short.
  if (n > (alongWidth ? width : height)) refuse("mirror extension beyond the dimension");

  const Slice all;
  OmbrixTensor mirrored;
  switch (side) {
    case 0: mirrored = bchw.index({all, all, all, Slice(0, n)}, ColorFormat::keep).fliplr(); break;
    case 1: mirrored = bchw.index({all, all, Slice(0, n), all}, ColorFormat::keep).flipud(); break;
    case 2:
      // For a width of 1920 and n = 8 this takes columns 1912 to 1919; flipped, column 1919 lies
      // next to its own copy at the seam.
      mirrored = bchw.index({all, all, all, Slice(width - n, width)}, ColorFormat::keep).fliplr();
      break;
    default:
      mirrored = bchw.index({all, all, Slice(height - n, height), all}, ColorFormat::keep).flipud();
      break;
  }
  const bool before = side == 0 || side == 1;
  std::vector<OmbrixTensor> parts =
      before ? std::vector<OmbrixTensor>{mirrored, bchw} : std::vector<OmbrixTensor>{bchw, mirrored};
  OmbrixTensor joined = cat(std::move(parts), alongWidth ? 3 : 2, device, type, format);
  return joined.toOrder(order);
}

// w is the width to reach, not the amount to add: 1916 with w = 1920 gets four copies of its last
// column. A record already that wide is returned uncropped.
OmbrixTensor OmbrixTensor::extendWidth(int32_t w) const {
  OmbrixTensor bchw = toOrder(TensorOrder::bchw);
  const int64_t width = bchw.tensor.size(3);
  logWidthExtension(sizesOf(bchw.tensor), w);
  if (w <= width) return bchw.toOrder(order);
  const Slice all;
  // A slice of length one keeps the width dimension, which repeat then multiplies.
  OmbrixTensor last = bchw.index({all, all, all, Slice(width - 1, width)}, ColorFormat::keep);
  OmbrixTensor repeated = last.repeat({1, 1, 1, w - width}, format);
  logWidthRepeat(sizesOf(repeated.tensor));
  return cat({bchw, repeated}, 3, device, type, format).toOrder(order);
}

// total is shared between opposite sides, so the shift never changes the output size. With total
// 16, left 5 and top 3, a 1080 by 1920 record grows to 1096 by 1936; with shrinkFirst it is
// resized to 1064 by 1904 first and ends at 1080 by 1920.
OmbrixTensor OmbrixTensor::padShifted(int32_t left, int32_t top, int32_t total, int32_t padMode,
                                      bool shrinkFirst, Interpolation shrinkMode) const {
  OmbrixTensor result = *this;
  if (shrinkFirst) {
    const at::Tensor bchw = toOrder(TensorOrder::bchw).tensor;
    const int32_t height = static_cast<int32_t>(bchw.size(2)) - total;
    const int32_t width = static_cast<int32_t>(bchw.size(3)) - total;
    result = result.interpolate({height, width}, shrinkMode, false, false);
  }
  // left and top must lie between 0 and total, or one of the four amounts turns negative.
  result = result.pad({left, total - left, top, total - top}, padMode);
  logDebug("padding result {}", sizesOf(result.tensor));
  return result;
}

// Cuts the window that padShifted placed: with x = left, y = top and extension = total it returns
// the area before padding. x and y must lie within 0 to extension, since libtorch clamps a slice
// at the border and the crop would come out short.
OmbrixTensor OmbrixTensor::dejitter(int32_t x, int32_t y, int32_t extension) const {
  OmbrixTensor bchw = toOrder(TensorOrder::bchw);
  const int32_t width = static_cast<int32_t>(bchw.tensor.size(3));
  const int32_t height = static_cast<int32_t>(bchw.tensor.size(2));
  if (extension >= width || extension >= height) logErrorAndThrow("error in dejitter");
  const Slice all;
  return bchw
      .index({all, all, Slice(y, y + height - extension), Slice(x, x + width - extension)},
             ColorFormat::keep)
      .toOrder(order);
}

// Works on the tensor as it lies, without converting the order: channels must be dimension 1. The
// result holds the first three channels only, so a fourth is dropped.
OmbrixTensor OmbrixTensor::normalize(double mean0, double mean1, double mean2, double std0,
                                     double std1, double std2) const {
  const double means[] = {mean0, mean1, mean2};
  const double deviations[] = {std0, std1, std2};
  std::vector<at::Tensor> normalized;
  for (int64_t c = 0; c < 3; ++c) {
    normalized.push_back(
        (tensor.index({Slice(), Slice(c, c + 1)}) - means[c]) / deviations[c]);
  }
  OmbrixTensor result = *this;
  result.tensor = at::cat(normalized, 1);
  return result;
}

OmbrixTensor OmbrixTensor::normalizeImagenet() const {
  // These are the usual ImageNet statistics for red, green and blue values from 0 to 1; a red of
  // 1.0 becomes (1.0 - 0.485) / 0.229, about 2.25.
  return normalize(0.485, 0.456, 0.406, 0.229, 0.224, 0.225);
}

// Values outside the source range are extrapolated, not clamped: from 10..30 to -1..1, 15 gives
// -0.5 and 40 gives 2.
OmbrixTensor OmbrixTensor::remapRange(OmbrixTensor srcMin, OmbrixTensor srcMax,
                                      OmbrixTensor dstMin, OmbrixTensor dstMax) const {
  // An empty source range would divide by zero and turn the whole map NaN;
  // there every value goes to the lower target bound. Elsewhere the arithmetic
  // is exactly the plain linear map.
  const OmbrixTensor range = srcMax.sub(srcMin);
  // The mask is per element, so bounds that differ across a batch are replaced only where their
  // own range is exactly zero.
  const at::Tensor empty = range.tensor.eq(0);
  OmbrixTensor safeRange = range;
  safeRange.tensor = at::where(empty, at::ones_like(range.tensor), range.tensor);
  OmbrixTensor scaled = sub(srcMin).div(safeRange);
  // The divisor of 1 only avoids the division by zero; the quotient is still value minus srcMin.
  // With both source bounds at 5, a value of 7 gives 2 here, which is set to 0 so that the last
  // line yields dstMin.
  scaled.tensor = at::where(empty, at::zeros_like(scaled.tensor), scaled.tensor);
  return scaled.mul(dstMax.sub(dstMin)).add(dstMin);
}

}  // namespace ombrix
