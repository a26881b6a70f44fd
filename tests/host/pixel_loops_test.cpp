// The one-pass pixel transfers against the libtorch steps they replace: every
// host-memory format, both directions, with NaN, infinities, negative zero and
// out-of-range values, padded rows, tensors narrower than the rows and the
// tensor layouts the render hands over. Results must be equal bit for bit.
#include "ombrix-ai/host/pixel_loops.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fake_host.h"
#include "ombrix-ai/foundation/color.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/pixel_transfer.h"

namespace {

using hostsim::Image;
using korvane_test::FakeHost;
using korvane_test::worldOf;
using ombrix::ColorFormat;
using ombrix::OmbrixTensor;
using ombrix::TensorOrder;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();
// Values where a reordered or fused computation would show in the last bit.
const float kSpecial[] = {kNan,   kInf,      -kInf,          -0.0f,         0.0f,   1.0f,
                          0.5f,   1.7f,      -0.3f,          127.5f / 255,  1e-40f, 3.4e38f,
                          -3e38f, 1.0f / 3,  32767.5f / 32768, 254.99f / 255, 2.0f, 0.999999f};

at::ScalarType elementType(PF_PixelFormat format) {
  return format == PF_PixelFormat_ARGB32 ? at::kByte
         : format == PF_PixelFormat_ARGB64 ? at::kShort
                                           : at::kFloat;
}

// Random element bytes in every channel, padding included; floats get random
// values in -0.5..1.5 with the special values sprinkled in.
void fillRandom(Image& image, unsigned seed) {
  std::mt19937 random(seed);
  if (image.format != PF_PixelFormat_ARGB128) {
    for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
    return;
  }
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  const size_t count = image.bytes.size() / sizeof(float);
  for (size_t i = 0; i < count; ++i) {
    const float v = i % 7 == 3 ? kSpecial[random() % std::size(kSpecial)] : value(random);
    std::memcpy(image.bytes.data() + i * sizeof(float), &v, sizeof v);
  }
}

// The world as the libtorch steps read it: a wrap of the rows, padding
// dropped, widened to fp32, 16-bit patterns back to unsigned, scaled, clamped,
// a NaN read as 0.
at::Tensor libtorchRead(Image& image) {
  const int64_t pixel = Image::bytesPerPixel(image.format);
  const at::Tensor rows = at::from_blob(
      image.bytes.data(), {1, image.height, static_cast<int64_t>(image.rowbytes) / pixel, 4},
      at::TensorOptions().dtype(elementType(image.format)));
  const at::Tensor host = rows.slice(2, 0, image.width).permute({0, 3, 1, 2});
  at::Tensor t = at::empty_like(host, host.options().dtype(at::kFloat));
  t.copy_(host);
  if (image.format == PF_PixelFormat_ARGB64) t.add_(65536.0).fmod_(65536.0);
  if (image.format == PF_PixelFormat_ARGB32) t.mul_(1.0 / 255.0);
  if (image.format == PF_PixelFormat_ARGB64) t.mul_(1.0 / 32768.0);
  return t.clamp_(0.0, 1.0).nan_to_num_(0.0);
}

// The tensor as the libtorch steps write it: to argb, scaled, NaN to 0,
// clamped, truncated, padding columns repeating the last one.
void libtorchWrite(OmbrixTensor t, Image& image) {
  const ombrix::LAB_NORMS norms;
  t = t.toColor(ColorFormat::argb, norms);
  if (image.format == PF_PixelFormat_ARGB64) {
    t = t.mul(32768.0);
    t.tensor.nan_to_num_(0.0).clamp_(0.0, 32768.0);
    t.tensor = t.tensor.to(at::kInt);
  } else if (image.format == PF_PixelFormat_ARGB32) {
    t = t.mul(255.0);
    t.tensor.nan_to_num_(0.0).clamp_(0.0, 255.0);
  }
  const at::Tensor values = t.toOrder(TensorOrder::bhwc).tensor;
  const int64_t element = at::elementSize(elementType(image.format));
  const int64_t rowElements = static_cast<int64_t>(image.rowbytes) / element;
  const int64_t padded = rowElements / 4;
  at::Tensor rows = at::from_blob(image.bytes.data(), {1, image.height, padded, 4},
                                  {image.height * rowElements, rowElements, 4, 1},
                                  at::TensorOptions().dtype(elementType(image.format)));
  const int64_t given = values.size(2);
  rows.narrow(2, 0, given).copy_(values);
  if (padded > given) {
    rows.narrow(2, given, padded - given)
        .copy_(values.narrow(2, given - 1, 1).expand({1, image.height, padded - given, 4}));
  }
}

bool sameBits(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() &&
         at::equal(a.contiguous().view(at::kInt), b.contiguous().view(at::kInt));
}

const PF_PixelFormat kFormats[] = {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64,
                                   PF_PixelFormat_ARGB128};

struct ReadCase {
  int width;
  int height;
  int padPixels;
};

TEST(PixelLoops, WorldToTensorEqualsTheLibtorchStepsBitForBit) {
  const ReadCase cases[] = {{37, 5, 0}, {37, 5, 3}, {1, 1, 0}, {300, 120, 11}};
  for (const PF_PixelFormat format : kFormats) {
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << c.width << " x " << c.height
                                      << ", padding " << c.padPixels);
      FakeHost host;
      Image image = Image::blank(c.width, c.height, format, c.padPixels);
      fillRandom(image, static_cast<unsigned>(format + c.width));
      PF_EffectWorld world = worldOf(image);
      host.setInput(&world);
      const OmbrixTensor t =
          ombrix::worldToTensor(host.context, &world, host.args.common, host.args.inference);
      EXPECT_TRUE(t.tensor.is_contiguous());
      EXPECT_TRUE(sameBits(t.tensor, libtorchRead(image)));
      // The model's rgb: channels 1 to 3, as the gathered pick gives them.
      const OmbrixTensor rgb = t.toColor(ColorFormat::rgb, ombrix::LAB_NORMS{});
      EXPECT_TRUE(sameBits(rgb.tensor, t.tensor.index_select(1, at::tensor({1, 2, 3}))));
    }
  }
}

// The layouts that reach the output write: the render's grey depth map (one
// plane seen three times), planar rgb and argb, an argb record in bhwc order
// and an argb tensor whose channels are interleaved in memory.
enum class Layout { grey, rgb, argb, argbBhwc, argbInterleaved };

OmbrixTensor tensorOf(Layout layout, int64_t height, int64_t width, unsigned seed) {
  at::manual_seed(seed);
  const auto random = [&](int64_t channels) {
    at::Tensor t = at::rand({1, channels, height, width}) * 2.0 - 0.5;
    at::Tensor flat = t.view(-1);
    for (int64_t i = 3; i < flat.numel(); i += 5) flat[i] = kSpecial[(i / 5) % std::size(kSpecial)];
    return t;
  };
  switch (layout) {
    case Layout::grey:
      return OmbrixTensor::fromTensor(random(1).expand({1, 3, height, width}), TensorOrder::bchw,
                                      ColorFormat::rgb);
    case Layout::rgb:
      return OmbrixTensor::fromTensor(random(3), TensorOrder::bchw, ColorFormat::rgb);
    case Layout::argb:
      return OmbrixTensor::fromTensor(random(4), TensorOrder::bchw, ColorFormat::argb);
    case Layout::argbBhwc:
      return OmbrixTensor::fromTensor(random(4).permute({0, 2, 3, 1}).contiguous(),
                                      TensorOrder::bhwc, ColorFormat::argb);
    case Layout::argbInterleaved:
      return OmbrixTensor::fromTensor(
          random(4).permute({0, 2, 3, 1}).contiguous().permute({0, 3, 1, 2}), TensorOrder::bchw,
          ColorFormat::argb);
  }
  return {};
}

struct WriteCase {
  int width;         // the world's
  int padPixels;     // beyond the width in each row
  int tensorWidth;   // at most width + padPixels
};

TEST(PixelLoops, TensorToWorldEqualsTheLibtorchStepsBitForBit) {
  const WriteCase cases[] = {{29, 0, 29}, {29, 4, 29}, {29, 4, 33}, {29, 4, 20}, {29, 0, 1}};
  const Layout layouts[] = {Layout::grey, Layout::rgb, Layout::argb, Layout::argbBhwc,
                            Layout::argbInterleaved};
  constexpr int height = 6;
  for (const PF_PixelFormat format : kFormats) {
    for (const Layout layout : layouts) {
      for (const WriteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << format << ", layout "
                                        << static_cast<int>(layout) << ", world " << c.width << "+"
                                        << c.padPixels << ", tensor " << c.tensorWidth);
        const OmbrixTensor t = tensorOf(layout, height, c.tensorWidth, c.tensorWidth);
        FakeHost host;
        Image fused = Image::blank(c.width, height, format, c.padPixels);
        Image expected = fused;
        PF_EffectWorld world = worldOf(fused);
        host.setInput(&world);
        ombrix::tensorToWorld(t, &world, host.context);
        libtorchWrite(t, expected);
        EXPECT_EQ(fused.bytes, expected.bytes);
      }
    }
  }
}

TEST(PixelLoops, AThreeChannelArgbTensorStillFailsTheRgbPick) {
  const OmbrixTensor t = tensorOf(Layout::rgb, 2, 2, 1);
  OmbrixTensor argb = t;
  argb.format = ColorFormat::argb;
  EXPECT_ANY_THROW(argb.toColor(ColorFormat::rgb, ombrix::LAB_NORMS{}));
}

}  // namespace
