// Colour mathematics of the tensor record and the format dispatcher built on it.
//
// Every conversion works on a bchw copy of the record, computes whole-tensor
// element operations (no pixel loops, no masked writes) and joins its channels
// with ombrix::cat, so that the result carries the record's device and type.
#include "ombrix-ai/foundation/color.h"

#include <ATen/ATen.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/step_log.h"

namespace ombrix {

namespace {

using at::indexing::Slice;
using at::indexing::TensorIndex;

// An index list over all batches and the given channel selection. The entries are
// built in place and the list is moved: copying a libtorch TensorIndex reads its
// never-set bool member, which the undefined-behaviour sanitizer rightly flags.
template <typename Channels>
std::vector<TensorIndex> channelIndex(Channels&& channels) {
  std::vector<TensorIndex> indices;
  indices.reserve(2);
  indices.emplace_back(Slice());
  indices.emplace_back(std::forward<Channels>(channels));
  return indices;
}

// Channels [from, to) of a bchw record; dimension 1 is kept.
OmbrixTensor channelRange(const OmbrixTensor& t, int64_t from, int64_t to,
                          ColorFormat format = ColorFormat::raw) {
  return t.index(channelIndex(Slice(from, to)), format);
}

// The listed channels of a bchw record, in list order; dimension 1 is kept.
OmbrixTensor pickChannels(const OmbrixTensor& t, std::vector<int64_t> picks, ColorFormat format) {
  at::Tensor list = at::tensor(picks, at::TensorOptions().dtype(at::kLong).device(t.tensor.device()));
  return t.index(channelIndex(std::move(list)), format);
}

OmbrixTensor join(std::vector<OmbrixTensor> parts, const OmbrixTensor& like, ColorFormat format) {
  return cat(std::move(parts), 1, like.device, like.type, format);
}

// upper(x) * m + lower(x) * (1 - m) with m = x > threshold; an element exactly at
// the threshold takes the lower branch. The power branch is fed x clamped up to the
// threshold: where the power is selected nothing changes, and where it is not, a
// negative base can no longer turn the product with zero into NaN.
template <typename Upper, typename Lower>
OmbrixTensor blend(const OmbrixTensor& x, double threshold, Upper upper, Lower lower) {
  OmbrixTensor m = x.gt(threshold);
  OmbrixTensor powerInput = withTensor(x, x.tensor.clamp_min(threshold));
  return upper(powerInput).mul(m).add(lower(x).mul(m.oneMinus()));
}

OmbrixTensor power(const OmbrixTensor& x, double exponent) {
  return withTensor(x, x.tensor.pow(exponent));
}

// D65 reference white (Xn, Yn, Zn), made afresh on the record's device.
OmbrixTensor referenceWhite(const OmbrixTensor& like) {
  at::Tensor white = at::tensor({0.95047f, 1.0f, 1.08883f}, at::kFloat).view({1, 3, 1, 1});
  return OmbrixTensor::fromTensor(white, TensorOrder::bchw, ColorFormat::raw).toDevice(like.device);
}

// (a * ca + b * cb) + c * cc, the summation order of every matrix row here.
OmbrixTensor weightedSum(const OmbrixTensor& a, double ca, const OmbrixTensor& b, double cb,
                         const OmbrixTensor& c, double cc) {
  return a.mul(ca).add(b.mul(cb)).add(c.mul(cc));
}

}  // namespace

OmbrixTensor OmbrixTensor::rgbToXyz() const {
  const OmbrixTensor c = toOrder(TensorOrder::bchw);
  const OmbrixTensor lin = blend(
      c, 0.04045, [](const OmbrixTensor& v) { return power(v.add(0.055).div(1.055), 2.4); },
      [](const OmbrixTensor& v) { return v.div(12.92); });
  const OmbrixTensor r = channelRange(lin, 0, 1);
  const OmbrixTensor g = channelRange(lin, 1, 2);
  const OmbrixTensor b = channelRange(lin, 2, 3);
  const OmbrixTensor x = weightedSum(r, 0.412453, g, 0.35758, b, 0.180423);
  const OmbrixTensor y = weightedSum(r, 0.212671, g, 0.71516, b, 0.072169);
  const OmbrixTensor z = weightedSum(r, 0.019334, g, 0.119193, b, 0.950227);
  return join({x, y, z}, c, ColorFormat::xyz).toOrder(order);
}

OmbrixTensor OmbrixTensor::xyzToRgb() const {
  const OmbrixTensor v = toOrder(TensorOrder::bchw);
  const OmbrixTensor x = channelRange(v, 0, 1);
  const OmbrixTensor y = channelRange(v, 1, 2);
  const OmbrixTensor z = channelRange(v, 2, 3);
  const OmbrixTensor r = weightedSum(x, 3.24048134, y, -1.53715152, z, -0.49853633);
  const OmbrixTensor g = weightedSum(x, -0.96925495, y, 1.87599, z, 0.04155593);
  const OmbrixTensor b = weightedSum(x, 0.05564664, y, -0.20404134, z, 1.05731107);
  // Negative linear values are out of gamut; large ones are only capped, so
  // highlights above 1 survive the curve.
  const OmbrixTensor linear = join({r, g, b}, v, ColorFormat::rgb).clamp(0.0, 10000.0);
  const double exponent = 1.0 / 2.4;
  const OmbrixTensor out = blend(
      linear, 0.0031308,
      [exponent](const OmbrixTensor& t) { return power(t, exponent).mul(1.055).add(-0.055); },
      [](const OmbrixTensor& t) { return t.mul(12.92); });
  return out.toOrder(order);
}

OmbrixTensor OmbrixTensor::xyzToLab() const {
  const OmbrixTensor xyz = toOrder(TensorOrder::bchw);
  const OmbrixTensor v = xyz.div(referenceWhite(xyz));
  const double third = 1.0 / 3.0;
  const double offset = 16.0 / 116.0;
  const OmbrixTensor f = blend(
      v, 0.008856, [third](const OmbrixTensor& t) { return power(t, third); },
      [offset](const OmbrixTensor& t) { return t.mul(7.787).add(offset); });
  const OmbrixTensor fx = channelRange(f, 0, 1);
  const OmbrixTensor fy = channelRange(f, 1, 2);
  const OmbrixTensor fz = channelRange(f, 2, 3);
  const OmbrixTensor l = fy.mul(116.0).add(-16.0);
  const OmbrixTensor a = fx.sub(fy).mul(500.0);
  const OmbrixTensor b = fy.sub(fz).mul(200.0);
  return join({l, a, b}, xyz, ColorFormat::lab).toOrder(order);
}

OmbrixTensor OmbrixTensor::labToXyz() const {
  const OmbrixTensor lab = toOrder(TensorOrder::bchw);
  const OmbrixTensor l = channelRange(lab, 0, 1);
  const OmbrixTensor a = channelRange(lab, 1, 2);
  const OmbrixTensor b = channelRange(lab, 2, 3);
  const OmbrixTensor fy = l.add(16.0).div(116.0);
  const OmbrixTensor fx = a.div(500.0).add(fy);
  const OmbrixTensor fz = fy.sub(b.div(200.0)).clamp(0.0, 1000000.0);
  const OmbrixTensor v = join({fx, fy, fz}, lab, ColorFormat::xyz);
  const double offset = -16.0 / 116.0;
  const OmbrixTensor t = blend(
      v, 0.2068966, [](const OmbrixTensor& u) { return power(u, 3.0); },
      [offset](const OmbrixTensor& u) { return u.add(offset).div(7.787); });
  return t.mul(referenceWhite(lab)).toOrder(order);
}

OmbrixTensor OmbrixTensor::rgbToLab(double lScale, double lOffset, double abScale) const {
  const OmbrixTensor rgb = toOrder(TensorOrder::bchw);
  const OmbrixTensor lab = rgb.rgbToXyz().xyzToLab();
  const OmbrixTensor l = channelRange(lab, 0, 1).add(-lOffset).div(lScale);
  const OmbrixTensor ab = channelRange(lab, 1, 3).div(abScale);
  return join({l, ab}, rgb, ColorFormat::lab).toOrder(order);
}

OmbrixTensor OmbrixTensor::labToRgb(double lScale, double lOffset, double abScale) const {
  const OmbrixTensor normalised = toOrder(TensorOrder::bchw);
  const OmbrixTensor l = channelRange(normalised, 0, 1).mul(lScale).add(lOffset);
  const OmbrixTensor ab = channelRange(normalised, 1, 3).mul(abScale);
  const OmbrixTensor lab = join({l, ab}, normalised, ColorFormat::lab);
  return lab.labToXyz().xyzToRgb().toOrder(order);
}

OmbrixTensor OmbrixTensor::rgbToYcbcr() const {
  const OmbrixTensor rgb = toOrder(TensorOrder::bchw);
  const OmbrixTensor r = channelRange(rgb, 0, 1);
  const OmbrixTensor g = channelRange(rgb, 1, 2);
  const OmbrixTensor b = channelRange(rgb, 2, 3);
  const OmbrixTensor y = weightedSum(r, 0.299, g, 0.587, b, 0.114);
  const OmbrixTensor cb = b.sub(y).mul(0.564).add(0.5);
  const OmbrixTensor cr = r.sub(y).mul(0.713).add(0.5);
  return join({y, cb, cr}, rgb, ColorFormat::ycbcr).toOrder(order);
}

OmbrixTensor OmbrixTensor::toColor(ColorFormat target, const LAB_NORMS& norms) const {
  logColorStart(format, target);

  // Every path below starts from bchw, even the ones that return at once, so an
  // order without a conversion fails here whatever the formats are.
  const OmbrixTensor work = toOrder(TensorOrder::bchw);
  const TensorOrder inputOrder = order;

  if (format == ColorFormat::noFormat) {
    logError("{}", "can't convert not initialized tensor");
    throw std::exception();
  }
  if (format == ColorFormat::raw && target != ColorFormat::raw) {
    logError("{}", "can't convert raw format");
    throw std::exception();
  }
  if (format == target) {
    logColorKept();
    return work.toOrder(inputOrder);
  }

  auto alphaPlane = [&work]() {
    return OmbrixTensor::ones({1, 1, work.height(), work.width()}, TensorOrder::bchw, work.device,
                              work.type, ColorFormat::raw);
  };
  // Rows that return in bchw leave the working copy's order as it is.
  auto inInputOrder = [inputOrder](const OmbrixTensor& t) { return t.toOrder(inputOrder); };

  using F = ColorFormat;
  const F from = format;
  if (from == F::xyz && target == F::rgb) return inInputOrder(work.xyzToRgb());
  if (from == F::xyz && target == F::lab) return inInputOrder(work.xyzToLab());
  if (from == F::lab && target == F::rgb)
    return inInputOrder(work.labToRgb(norms.lScale, norms.lOffset, norms.abScale));
  if (from == F::lab && target == F::xyz) return inInputOrder(work.labToXyz());
  if (from == F::lab && target == F::ab) return inInputOrder(channelRange(work, 1, 3, F::ab));
  if (from == F::lab && target == F::l) return inInputOrder(channelRange(work, 0, 1, F::l));
  if (from == F::rgb && target == F::xyz) return inInputOrder(work.rgbToXyz());
  if (from == F::rgb && target == F::lab)
    return inInputOrder(work.rgbToLab(norms.lScale, norms.lOffset, norms.abScale));
  if (from == F::rgb && target == F::argb)
    return cat({alphaPlane(), work}, 1, work.device, work.type, F::argb);
  if (from == F::rgb && target == F::ycbcr) return inInputOrder(work.rgbToYcbcr());
  if (from == F::rgb && target == F::y)
    return inInputOrder(work.rgbToYcbcr().toColor(F::y, LAB_NORMS{100.0, 50.0, 110.0}));
  if (from == F::rgb && target == F::bgr) return inInputOrder(pickChannels(work, {2, 1, 0}, F::bgr));
  if (from == F::rgb && target == F::brg) return inInputOrder(pickChannels(work, {2, 0, 1}, F::brg));
  if (from == F::rgb && target == F::bgra)
    return cat({pickChannels(work, {2, 1, 0}, F::bgr), alphaPlane()}, 1, work.device, work.type,
               F::bgra);
  if (from == F::bgr && target == F::rgb) return inInputOrder(pickChannels(work, {2, 1, 0}, F::rgb));
  if (from == F::argb && target == F::rgb) {
    logDebug("{}", "converted to rgb");
    // Three consecutive channels: a slice, which for planar pixels is a
    // contiguous view instead of a gathered copy. A tensor without channel 3
    // still takes the pick, so that it fails with the library's index error.
    if (work.tensor.dim() >= 2 && work.tensor.size(1) >= 4) return channelRange(work, 1, 4, F::rgb);
    return pickChannels(work, {1, 2, 3}, F::rgb);
  }
  if (from == F::argb && target == F::bgra) return pickChannels(work, {3, 2, 1, 0}, F::bgra);
  if (from == F::argb && target == F::alpha) return inInputOrder(pickChannels(work, {0}, F::alpha));
  if (from == F::r && target == F::rgb) return inInputOrder(work.repeat({1, 3, 1, 1}, F::rgb));
  if (from == F::ycbcr && target == F::y) return inInputOrder(pickChannels(work, {0}, F::y));
  if (from == F::bgra && target == F::rgb) return inInputOrder(pickChannels(work, {2, 1, 0}, F::rgb));
  if (from == F::brg && target == F::rgb) return inInputOrder(pickChannels(work, {1, 2, 0}, F::rgb));

  logDebug("can't convert {} to {}", static_cast<int32_t>(from), static_cast<int32_t>(target));
  logError("{}", "can't convert format");
  throw std::exception();
}

}  // namespace ombrix
