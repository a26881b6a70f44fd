// The expected output of a render, computed here with plain libtorch calls on
// the stand-in model files (read and unscrambled the way the plug-in reads
// them, then run directly), so that every render test compares the module's
// pixels with an independent computation of the same pipeline.
#pragma once

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/script.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "depth_effect/korvane.h"
#include "depth_effect/model_identifiers.h"
#include "hostsim/hostsim.h"
#include "ombrix-ai/models/model_definition.h"

namespace korvane_reference {

using namespace korvane::models;

// A smooth, non-constant test frame; `seed` shifts its pattern so that frames
// of a clip differ.
inline hostsim::Image testFrame(int width, int height, double seed = 0.0) {
  std::vector<float> rgba;
  rgba.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgba.push_back(static_cast<float>(0.5 + 0.4 * std::sin(0.11 * x + seed)));
      rgba.push_back(static_cast<float>(0.1 + 0.8 * y / (height - 1.0)));
      rgba.push_back(static_cast<float>(0.5 + 0.3 * std::cos(0.07 * (x + 2 * y) - seed)));
      rgba.push_back(1.0f);
    }
  }
  return hostsim::Image::fromRgba(width, height, rgba, PF_PixelFormat_ARGB128);
}

// The frame's colour as [1, 3, H, W].
inline at::Tensor rgbOf(const hostsim::Image& image) {
  const std::vector<float> rgba = image.toRgba();
  at::Tensor t = at::from_blob(const_cast<float*>(rgba.data()), {image.height, image.width, 4},
                               at::kFloat)
                     .clone();
  return t.slice(2, 0, 3).permute({2, 0, 1}).unsqueeze(0).contiguous();
}

inline at::Tensor bicubic(const at::Tensor& t, int64_t h, int64_t w, bool antialias) {
  return antialias ? at::_upsample_bicubic2d_aa(t, {h, w}, false)
                   : at::upsample_bicubic2d(t, {h, w}, false);
}
inline at::Tensor bilinear(const at::Tensor& t, int64_t h, int64_t w, bool antialias) {
  return antialias ? at::_upsample_bilinear2d_aa(t, {h, w}, false)
                   : at::upsample_bilinear2d(t, {h, w}, false);
}
inline at::Tensor rangeOnto(const at::Tensor& x, const at::Tensor& lo, const at::Tensor& hi,
                            const at::Tensor& toLo, const at::Tensor& toHi) {
  return (x - lo) / (hi - lo) * (toHi - toLo) + toLo;
}
inline at::Tensor normalized(const at::Tensor& x) {
  return (x - x.min()) / (x.max() - x.min());
}

// A stand-in model file beside the module, loaded once per test process.
inline torch::jit::Module& standIn(const char* identifier) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<torch::jit::Module>> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = loaded[identifier];
  if (!slot) {
    const std::string narrow = std::string(KORVANE_PLUGIN_DIR) + "/" + identifier + ".bin";
    const std::wstring path(narrow.begin(), narrow.end());
    static std::vector<ombrix::ModelBlob> blobs;  // the reader borrows the bytes
    blobs.push_back(ombrix::loadResource(path, true, identifier));
    auto reader = std::make_shared<ombrix::OmbrixModel::MemoryReadAdapter64>(
        blobs.back().data.get(), static_cast<uint64_t>(blobs.back().size));
    slot = std::make_unique<torch::jit::Module>(torch::jit::load(reader, torch::Device(at::kCPU)));
    slot->eval();
  }
  return *slot;
}

inline at::Tensor call(const char* identifier, std::vector<c10::IValue> inputs,
                       const std::string& method = "forward", int output = -1) {
  c10::InferenceMode guard;
  c10::IValue result = standIn(identifier).get_method(method)(std::move(inputs));
  if (output >= 0) return result.toTuple()->elements()[static_cast<size_t>(output)].toTensor();
  return result.toTensor();
}

// What the render settings pick, as far as the per-frame depth goes.
struct Settings {
  int model = 2;      // KorvaneArgs::model
  int level = 0;      // base resolution
  bool subpixel = true;
  int extraDetails = 0;  // 0 off, else the multiplier 2 or 3
  bool alternative = false;
};

// The depth of one frame [1, 1, h, w] and the frame at that size.
inline at::Tensor frameDepth(const at::Tensor& rgb, const Settings& s, at::Tensor* imageOut = nullptr) {
  static const char* ids[] = {kHybIdentifier, kLargeIdentifier, kDptNvlIdentifier, kZoIdentifier};
  static const double divisors[] = {4500, 70, 3500, 10};
  const korvane::BaseSize base = korvane::baseResolution(
      static_cast<int32_t>(rgb.size(2)), static_cast<int32_t>(rgb.size(3)), s.level);
  at::Tensor image = bicubic(rgb, base.height, base.width, s.subpixel);
  at::Tensor d;
  if (s.model == 3) {
    d = 1.0 - call(ids[3], {image}, "_infer_with_pad_aug") / divisors[3];
  } else {
    d = (call(ids[s.model], {image * 2.0 - 1.0}) / divisors[s.model]).unsqueeze(1);
  }
  if (s.extraDetails) {
    const int64_t h = s.extraDetails * d.size(2);
    const int64_t w = s.extraDetails * d.size(3);
    at::Tensor detail = normalized(call(kDptNvlIdentifier, {bicubic(rgb, h, w, s.subpixel) * 2.0 - 1.0}));
    at::Tensor matched = call(kHistogramMatchIdentifier, {d, detail});
    at::Tensor base = d;
    if (s.alternative) {
      base = 1.0 - d;
      matched = 1.0 - matched;
    }
    at::Tensor fused = bilinear(call(kGuidedFusionIdentifier, {matched, base}, "forward", 2), h, w, true);
    fused = rangeOnto(fused, fused.min(), fused.max(), base.min(), base.max());
    d = s.alternative ? 1.0 - fused : fused;
    image = bicubic(rgb, h, w, s.subpixel);
  }
  if (imageOut) *imageOut = image;
  return d;
}

// Guided upsampling of a depth [1, 1, H, W] whose sides are multiples of 16,
// then back to its size.
inline at::Tensor edgesEnhanced(const at::Tensor& depth, const at::Tensor& rgb, int factor) {
  const char* id = factor == 4 ? kGup4Identifier : factor == 8 ? kGup8Identifier : kGup16Identifier;
  const int64_t h = depth.size(2);
  const int64_t w = depth.size(3);
  at::Tensor low = bicubic(depth, h / factor, w / factor, true);
  at::Tensor up = bicubic(low, h, w, true);
  at::Tensor guide = bilinear(rgb, h, w, false);
  at::Tensor refined = call(id, {low, guide, up}, "forward", 2).clamp(0.0, 1.0);
  return bilinear(refined, h, w, true);
}

// The output's colour: the depth at the output's size, clamped, in r, g, b.
inline at::Tensor depthMapOutput(const at::Tensor& depth, int64_t height, int64_t width) {
  return bilinear(depth, height, width, true).clamp(0.0, 1.0).repeat({1, 3, 1, 1});
}

// Largest difference between the output's channels and the expectation
// ([1, 3, H, W] colour; alpha given separately as [1, 1, H, W] or a constant).
inline double maxDifference(const hostsim::Image& out, const at::Tensor& rgb, const at::Tensor& alpha) {
  EXPECT_EQ(out.height, rgb.size(2));
  EXPECT_EQ(out.width, rgb.size(3));
  if (out.height != rgb.size(2) || out.width != rgb.size(3)) return 1e9;
  at::Tensor actual = rgbOf(out);
  const std::vector<float> rgba = out.toRgba();
  at::Tensor actualAlpha =
      at::from_blob(const_cast<float*>(rgba.data()), {out.height, out.width, 4}, at::kFloat)
          .slice(2, 3, 4)
          .permute({2, 0, 1})
          .unsqueeze(0)
          .clone();
  const double colour = (actual - rgb).abs().max().item<double>();
  const double a = (actualAlpha - alpha.expand_as(actualAlpha)).abs().max().item<double>();
  return std::max(colour, a);
}

}  // namespace korvane_reference
