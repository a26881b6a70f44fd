// The watermark: the cross drawn into a rendered tensor and the diagonals
// drawn into a copied-through world, with the pixel writes kept inside the
// world.
#include "ombrix-ai/host/watermark.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <vector>

#include "fake_host.h"
#include "ombrix-ai/foundation/tensor.h"

namespace {

using hostsim::Image;
using korvane_test::FakeHost;
using korvane_test::worldOf;
using ombrix::ColorFormat;
using ombrix::OmbrixTensor;

OmbrixTensor grey(int64_t channels, int64_t height, int64_t width, ColorFormat format) {
  OmbrixTensor t = OmbrixTensor::ones({1, channels, height, width}, ombrix::TensorOrder::bchw,
                                      ombrix::DeviceType::cpu, ombrix::TensorType::fp32, format);
  t.tensor.fill_(0.5f);
  return t;
}

TEST(Watermark, TheCrossOfAFullHdFrame) {
  const OmbrixTensor t = ombrix::drawTensorWatermark(grey(4, 1080, 1920, ColorFormat::argb));
  const at::Tensor x = t.tensor[0];
  // s = 10, u = 5: the band spans columns 950..969 and rows 530..549, the line
  // columns 955..964 and rows 535..544.
  auto pixel = [&](int row, int column) {
    return std::vector<float>{x[0][row][column].item<float>(), x[1][row][column].item<float>(),
                              x[2][row][column].item<float>(), x[3][row][column].item<float>()};
  };
  const std::vector<float> band{0, 0, 0, 0};
  const std::vector<float> line{1, 1, 1, 0};  // alpha, red, green 1; blue 0
  const std::vector<float> untouched{0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_EQ(pixel(10, 949), untouched);
  EXPECT_EQ(pixel(10, 950), band);
  EXPECT_EQ(pixel(10, 954), band);
  EXPECT_EQ(pixel(10, 955), line);
  EXPECT_EQ(pixel(10, 964), line);
  EXPECT_EQ(pixel(10, 965), band);
  EXPECT_EQ(pixel(10, 969), band);
  EXPECT_EQ(pixel(10, 970), untouched);
  EXPECT_EQ(pixel(529, 10), untouched);
  EXPECT_EQ(pixel(530, 10), band);
  EXPECT_EQ(pixel(535, 10), line);
  EXPECT_EQ(pixel(544, 10), line);
  EXPECT_EQ(pixel(549, 10), band);
  EXPECT_EQ(pixel(550, 10), untouched);
}

TEST(Watermark, AnRgbCrossIsYellowAndDrawnInPlace) {
  const OmbrixTensor frame = grey(3, 200, 300, ColorFormat::rgb);
  ombrix::drawTensorWatermark(frame);  // s = 2, u = 1
  const at::Tensor x = frame.tensor[0];
  EXPECT_FLOAT_EQ(x[0][5][150].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(x[1][5][150].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(x[2][5][150].item<float>(), 0.0f);
  EXPECT_FLOAT_EQ(x[0][5][148].item<float>(), 0.0f);
}

TEST(Watermark, AGreyDepthMapSeenThreeTimesGetsTheSameCrossAsItsCopy) {
  // The render hands a Depth Map over as one plane viewed as r, g and b.
  const OmbrixTensor plane = grey(1, 200, 300, ColorFormat::rgb);
  OmbrixTensor view = plane;
  view.tensor = plane.tensor.expand({1, 3, 200, 300});
  OmbrixTensor copy = plane;
  copy.tensor = plane.tensor.repeat({1, 3, 1, 1});
  const OmbrixTensor marked = ombrix::drawTensorWatermark(view);
  EXPECT_TRUE(at::equal(marked.tensor, ombrix::drawTensorWatermark(copy).tensor));
  EXPECT_FLOAT_EQ(marked.tensor[0][2][5][150].item<float>(), 0.0f);
}

TEST(Watermark, AFrameShorterThan100PixelsGetsNoCross) {
  const OmbrixTensor t = ombrix::drawTensorWatermark(grey(4, 99, 400, ColorFormat::argb));
  EXPECT_TRUE(at::equal(t.tensor, grey(4, 99, 400, ColorFormat::argb).tensor));
}

// Pixels of the world that differ from a blank one.
std::vector<std::pair<int, int>> markedPixels(const Image& image) {
  std::vector<std::pair<int, int>> marked;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.rgba(x, y, 2) == 1.0f) marked.push_back({x, y});
  return marked;
}

TEST(Watermark, ASmallCopiedThroughWorldGetsTwoThinDiagonals) {
  for (const PF_PixelFormat format :
       {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
    SCOPED_TRACE(format);
    FakeHost host;
    Image image = Image::blank(60, 33, format, 3);
    const Image blank = image;
    PF_EffectWorld world = worldOf(image);
    host.setInput(&world);
    ombrix::drawWorldWatermark(host.context, world);
    // Thickness 0: one pixel per column on each diagonal; of the 61 columns
    // each walks, the two end points lie outside and are dropped.
    const auto marked = markedPixels(image);
    EXPECT_EQ(marked.size(), 2u * 59u);
    EXPECT_FLOAT_EQ(image.rgba(0, 0, 3), 1.0f);  // opaque
    EXPECT_FLOAT_EQ(image.rgba(0, 0, 0), 0.0f);  // blue, not white
    EXPECT_FLOAT_EQ(image.rgba(59, 32, 2), 1.0f);
    EXPECT_FLOAT_EQ(image.rgba(1, 32, 2), 1.0f);
    // Nothing written into the row padding.
    for (int y = 0; y < 33; ++y) {
      const size_t end = y * image.rowbytes + 60 * Image::bytesPerPixel(format);
      for (size_t i = end; i < (y + 1) * image.rowbytes; ++i) ASSERT_EQ(image.bytes[i], blank.bytes[i]);
    }
  }
}

TEST(Watermark, APortraitWorldGetsBothSteepDiagonals) {
  FakeHost host;
  Image image = Image::blank(20, 60, PF_PixelFormat_ARGB128);
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  ombrix::drawWorldWatermark(host.context, world);
  // One pixel per row on each diagonal. The rising one is walked from its
  // upper end (20, 0), which lies outside: it starts in row 1.
  EXPECT_FLOAT_EQ(image.rgba(19, 0, 2), 0.0f);
  EXPECT_FLOAT_EQ(image.rgba(19, 1, 2), 1.0f);
  EXPECT_FLOAT_EQ(image.rgba(0, 59, 2), 1.0f);
  EXPECT_FLOAT_EQ(image.rgba(0, 0, 2), 1.0f);
  EXPECT_FLOAT_EQ(image.rgba(19, 59, 2), 1.0f);
  for (int y = 1; y < 60; ++y) {
    int inRow = 0;
    for (int x = 0; x < 20; ++x) inRow += image.rgba(x, y, 2) == 1.0f;
    ASSERT_GE(inRow, 1) << "row " << y;
    ASSERT_LE(inRow, 2) << "row " << y;
  }
}

TEST(Watermark, ThickLinesStayInsideTheWorld) {
  FakeHost host;
  Image image = Image::blank(400, 300, PF_PixelFormat_ARGB32);  // thickness 3: three lines
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  ombrix::drawWorldWatermark(host.context, world);
  EXPECT_FLOAT_EQ(image.rgba(200, 150, 2), 1.0f);
  EXPECT_FLOAT_EQ(image.rgba(200, 151, 2), 1.0f);
  EXPECT_FLOAT_EQ(image.rgba(200, 149, 2), 1.0f);
  EXPECT_FLOAT_EQ(image.rgba(200, 153, 2), 0.0f);
  EXPECT_GT(markedPixels(image).size(), 2u * 400u * 2u);
}

TEST(Watermark, AGpuWorldIsNeverMarked) {
  FakeHost host;
  Image image = Image::blank(200, 200, PF_PixelFormat_GPU_BGRA128);
  const std::vector<uint8_t> before = image.bytes;
  PF_EffectWorld world = worldOf(image);
  world.data = image.bytes.data();  // even with the memory in reach
  host.setInput(&world);
  ombrix::drawWorldWatermark(host.context, world);
  EXPECT_EQ(image.bytes, before);
}

}  // namespace
