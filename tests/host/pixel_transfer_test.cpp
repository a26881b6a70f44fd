// Pixels between host worlds and tensors, called directly over a fake host:
// scale and clamp per pixel format in both directions, channel order, padded
// rows, and the refusals that keep a transfer from writing past a world.
#include "ombrix-ai/host/pixel_transfer.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "effect_fixture.h"
#include "fake_host.h"
#include "ombrix-ai/foundation/tensor.h"
#include "support/plain_steps.h"

namespace {

using hostsim::Image;
using korvane_test::FakeHost;
using korvane_test::LogCapture;
using korvane_test::worldOf;
using ombrix::ColorFormat;
using ombrix::OmbrixTensor;
using ombrix::testsupport::PlainSteps;

// R, G, B, A of every pixel the same.
std::vector<float> uniformRgba(int width, int height, float r, float g, float b, float a) {
  std::vector<float> rgba;
  // The values are interleaved per pixel, so 3 x 2 pixels give 24 floats. This is the order the
  // image helper takes; the world's memory starts with alpha instead.
  for (int i = 0; i < width * height; ++i) rgba.insert(rgba.end(), {r, g, b, a});
  return rgba;
}

// A bchw fp32 tensor with every element `value`, in `format` (argb or rgb).
OmbrixTensor constantTensor(int64_t channels, int64_t height, int64_t width, float value,
                            ColorFormat format) {
  // The channel count and the format are passed separately and not compared here, so a caller
  // pairs 4 with argb and 3 with rgb.
  OmbrixTensor t = OmbrixTensor::zeros({1, channels, height, width}, ombrix::TensorOrder::bchw,
                                       ombrix::DeviceType::cpu, ombrix::TensorType::fp32, format);
  t.tensor.fill_(value);
  return t;
}

// Every case once through the one pass and once through the plain steps.
template <typename Case, size_t N>
std::vector<std::pair<Case, bool>> eachWay(const Case (&cases)[N]) {
  std::vector<std::pair<Case, bool>> runs;
  for (const bool plain : {false, true}) {
    for (const Case& c : cases) runs.emplace_back(c, plain);
  }
  return runs;
}

struct InputCase {
  const char* name;
  PF_PixelFormat format;
  float value;     // every channel, as the image stores it (integers round)
  float expected;  // every element of the tensor
};

// Both ways: the one pass, and the record operations it stands for.
TEST(PixelTransfer, WorldToTensorScalesAndClampsPerFormat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  const InputCase cases[] = {
      {"8-bit white", PF_PixelFormat_ARGB32, 1.0f, 1.0f},
      {"8-bit 128", PF_PixelFormat_ARGB32, 128.0f / 255.0f, 128.0f / 255.0f},
      {"16-bit 32768", PF_PixelFormat_ARGB64, 1.0f, 1.0f},
      {"16-bit 16384", PF_PixelFormat_ARGB64, 0.5f, 0.5f},
      {"float 1.7 clamped", PF_PixelFormat_ARGB128, 1.7f, 1.0f},
      {"float below 0 clamped", PF_PixelFormat_ARGB128, -0.3f, 0.0f},
      {"float 0.25", PF_PixelFormat_ARGB128, 0.25f, 0.25f},
      {"float NaN read as 0", PF_PixelFormat_ARGB128, nan, 0.0f},
      {"float infinity clamped", PF_PixelFormat_ARGB128, infinity, 1.0f},
      {"float minus infinity clamped", PF_PixelFormat_ARGB128, -infinity, 0.0f},
  };
  for (const auto& [c, plain] : eachWay(cases)) {
    SCOPED_TRACE(testing::Message() << c.name << (plain ? ", plain steps" : ", one pass"));
    const PlainSteps steps(plain);
    FakeHost host;
    Image image = Image::fromRgba(3, 2, uniformRgba(3, 2, c.value, c.value, c.value, c.value),
                                  c.format, 1);
    PF_EffectWorld world = worldOf(image);
    host.setInput(&world);
    const OmbrixTensor t = ombrix::worldToTensor(host.context, &world, host.args.common, host.args.inference);
    EXPECT_EQ(t.tensor.sizes(), (std::vector<int64_t>{1, 4, 2, 3}));
    EXPECT_EQ(t.order, ombrix::TensorOrder::bchw);
    EXPECT_EQ(t.format, ColorFormat::argb);
    EXPECT_EQ(t.type, ombrix::TensorType::fp32);
    EXPECT_EQ(t.tensor.scalar_type(), at::kFloat);
    EXPECT_NEAR(t.tensor.min().item<float>(), c.expected, 1e-6);
    EXPECT_NEAR(t.tensor.max().item<float>(), c.expected, 1e-6);
  }
}

TEST(PixelTransfer, WorldToTensorKeepsTheChannelOrderAndDropsPadding) {
  FakeHost host;
  // Width 1918 in rows of 1920 pixels.
  std::vector<float> rgba;
  // The colours are constant and differ from each other, so they identify the channel; alpha runs
  // from 0 at column 0 to exactly 1 at column 1917, so it identifies the column.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 1918; ++x) rgba.insert(rgba.end(), {0.2f, 0.4f, 0.6f, x / 1917.0f});
  Image image = Image::fromRgba(1918, 2, rgba, PF_PixelFormat_ARGB128, 2);
  PF_EffectWorld world = worldOf(image);
  // A pixel is four floats, 16 bytes. The checks below prove nothing about padding unless the rows
  // really are two pixels longer than the width, hence the assertion.
  ASSERT_EQ(world.rowbytes, 1920 * 16);
  host.setInput(&world);
  const OmbrixTensor t = ombrix::worldToTensor(host.context, &world, host.args.common, host.args.inference);
  ASSERT_EQ(t.tensor.sizes(), (std::vector<int64_t>{1, 4, 2, 1918}));
  // Indices are batch, channel, row, column. Row 1 matters: a read that ignored the padding would
  // take pixel 1918 + 1917 = 3835 of the buffer, which is column 1915 of row 1, and give 1915 /
  // 1917 instead of 1.
  EXPECT_FLOAT_EQ(t.tensor[0][0][1][1917].item<float>(), 1.0f);  // alpha first
  EXPECT_FLOAT_EQ(t.tensor[0][0][1][0].item<float>(), 0.0f);
  EXPECT_FLOAT_EQ(t.tensor[0][1][0][5].item<float>(), 0.2f);
  EXPECT_FLOAT_EQ(t.tensor[0][2][0][5].item<float>(), 0.4f);
  EXPECT_FLOAT_EQ(t.tensor[0][3][0][5].item<float>(), 0.6f);
}

// A row that is not a whole number of pixels would be read at a drift of
// bytes per row (and 16-bit or float channels misaligned): such a world is
// refused before any pixel is read, as the output side refuses rows that are
// not whole channels.
TEST(PixelTransfer, WorldToTensorRefusesRowsThatAreNotWholePixels) {
  for (const PF_PixelFormat format :
       {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
    for (const int cut : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(format) + " rows cut by " + std::to_string(cut));
      FakeHost host;
      // Rows of four pixels for a width of three: a cut row still holds the three.
      Image image = Image::fromRgba(3, 2, uniformRgba(3, 2, 0.5f, 0.5f, 0.5f, 1.0f), format, 1);
      PF_EffectWorld world = worldOf(image);
      world.rowbytes -= cut;
      host.setInput(&world);
      LogCapture log;
      EXPECT_THROW(
          ombrix::worldToTensor(host.context, &world, host.args.common, host.args.inference),
          std::exception);
      EXPECT_TRUE(log.has(spdlog::level::err, "world rows are not whole pixels"));
    }
  }
}

// ARGB128 already holds fp32, so no type conversion forces a copy here and a tensor that merely
// wrapped the host's rows would otherwise look correct.
TEST(PixelTransfer, WorldToTensorNeverSharesTheHostsMemory) {
  FakeHost host;
  Image image = Image::fromRgba(2, 2, uniformRgba(2, 2, 0.5f, 0.5f, 0.5f, 1.0f),
                                PF_PixelFormat_ARGB128);
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  const OmbrixTensor t = ombrix::worldToTensor(host.context, &world, host.args.common, host.args.inference);
  // Clearing the world after the read exposes sharing: a view of these bytes would now have a
  // minimum of 0, while a copy keeps the 0.5 of the colour channels.
  std::memset(image.bytes.data(), 0, image.bytes.size());
  EXPECT_FLOAT_EQ(t.tensor.min().item<float>(), 0.5f);
}

struct OutputCase {
  const char* name;
  PF_PixelFormat format;
  float value;    // every element of an argb tensor
  double stored;  // every channel as the world stores it
};

// Both ways, into rows with two padding columns.
TEST(PixelTransfer, TensorToWorldScalesClampsAndTruncatesPerFormat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const OutputCase cases[] = {
      {"8-bit 1.0", PF_PixelFormat_ARGB32, 1.0f, 255},
      {"8-bit 0.5 truncated", PF_PixelFormat_ARGB32, 0.5f, 127},
      {"8-bit above 1 clamped", PF_PixelFormat_ARGB32, 1.7f, 255},
      {"8-bit below 0 clamped", PF_PixelFormat_ARGB32, -0.2f, 0},
      {"8-bit NaN is 0", PF_PixelFormat_ARGB32, nan, 0},
      {"16-bit 1.0", PF_PixelFormat_ARGB64, 1.0f, 32768},
      {"16-bit 0.5", PF_PixelFormat_ARGB64, 0.5f, 16384},
      {"16-bit above 1 clamped", PF_PixelFormat_ARGB64, 2.0f, 32768},
      {"16-bit NaN is 0", PF_PixelFormat_ARGB64, nan, 0},
      {"float 1.7 unclamped", PF_PixelFormat_ARGB128, 1.7f, 1.7f},
      {"float 0.3", PF_PixelFormat_ARGB128, 0.3f, 0.3f},
  };
  for (const auto& [c, plain] : eachWay(cases)) {
    SCOPED_TRACE(testing::Message() << c.name << (plain ? ", plain steps" : ", one pass"));
    const PlainSteps steps(plain);
    FakeHost host;
    Image image = Image::blank(3, 2, c.format, 2);
    PF_EffectWorld world = worldOf(image);
    host.setInput(&world);
    const ombrix::CommandResult result =
        ombrix::tensorToWorld(constantTensor(4, 2, 3, c.value, ColorFormat::argb), &world, host.context);
    EXPECT_EQ(result.code, 0);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int ch = 0; ch < 4; ++ch) ASSERT_FLOAT_EQ(image.raw(x, y, ch), c.stored);
  }
}

// Both lists have the same length, a multiple of 4, because the test derives the image width from
// it: 256 values make 64 pixels in one row.
struct RoundTripCase {
  const char* name;
  PF_PixelFormat format;
  std::vector<float> stored;    // channel values as the world stores them, A R G B order
  std::vector<float> expected;  // as the world stores them after the round trip
};

// A world through worldToTensor and back through tensorToWorld into a blank
// world of the same format: every value an integer format can hold comes back
// unchanged, and a float beyond 1 comes back clamped by the input step.
TEST(PixelTransfer, RoundTripsPerFormat) {
  // The write truncates, so v / 255 * 255 landing even slightly below v would come back as v - 1.
  // Whether that happens depends on the value, which is why the whole range is tried.
  std::vector<float> every8Bit;
  for (int v = 0; v < 256; ++v) every8Bit.push_back(static_cast<float>(v));
  // In the 16-bit row, 32767 and 32768 lie on both sides of the signed limit: 32768 has the bit
  // pattern of a negative signed 16-bit number and must still be read as full white.
  const RoundTripCase cases[] = {
      {"ARGB32 every value", PF_PixelFormat_ARGB32, every8Bit, every8Bit},
      {"ARGB64 ends, middle and 32768", PF_PixelFormat_ARGB64,
       {0, 1, 2, 255, 16383, 16384, 16385, 32767, 32768, 32768, 0, 12345},
       {0, 1, 2, 255, 16383, 16384, 16385, 32767, 32768, 32768, 0, 12345}},
      {"ARGB128 clamped on input", PF_PixelFormat_ARGB128,
       {0.0f, 0.25f, 1.0f, 1.7f, -0.5f, 0.333f, 0.999f, 2.0f},
       {0.0f, 0.25f, 1.0f, 1.0f, 0.0f, 0.333f, 0.999f, 1.0f}},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = static_cast<int>(c.stored.size() / 4);
    FakeHost host;
    Image input = Image::blank(width, 1, c.format, 3);
    // Bytes per channel: 1, 2 or 4 for the three formats, which selects the branch that stores the
    // value below.
    const int bytes = Image::bytesPerPixel(c.format) / 4;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      // Values go straight into memory in A, R, G, B order, without the image helper's scaling.
      // With a single row the index runs on without a gap, and the three padding pixels lie behind
      // the last value.
      uint8_t* channel = input.bytes.data() + i * bytes;
      if (bytes == 1) *channel = static_cast<uint8_t>(c.stored[i]);
      if (bytes == 2) {
        // The type must be unsigned, since 32768 does not fit a signed 16-bit integer.
        const auto value = static_cast<uint16_t>(c.stored[i]);
        std::memcpy(channel, &value, sizeof value);
      }
      if (bytes == 4) std::memcpy(channel, &c.stored[i], sizeof(float));
    }
    PF_EffectWorld inputWorld = worldOf(input);
    host.setInput(&inputWorld);
    const OmbrixTensor t =
        ombrix::worldToTensor(host.context, &inputWorld, host.args.common, host.args.inference);
    // A second image receives the result, so a matching value cannot be an input byte that was
    // simply left in place.
    Image output = Image::blank(width, 1, c.format, 3);
    PF_EffectWorld outputWorld = worldOf(output);
    ASSERT_EQ(ombrix::tensorToWorld(t, &outputWorld, host.context).code, 0);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // For example, i = 4 is the alpha of pixel 1 and maps to raw channel (0 + 3) % 4 = 3; i = 5
      // is its red and maps to (1 + 3) % 4 = 0.
      const int x = static_cast<int>(i / 4);
      // raw() counts channels R, G, B, A; the world stores A, R, G, B.
      const int channel = (static_cast<int>(i % 4) + 3) % 4;
      ASSERT_FLOAT_EQ(output.raw(x, 0, channel), c.expected[i]) << "value " << i;
    }
  }
}

// Three planes go into a four-channel world: the colours must keep their places and the added
// alpha must be 1, not 0 or a copy of a colour.
TEST(PixelTransfer, RgbGainsAnOpaqueAlphaOnHostWorlds) {
  FakeHost host;
  Image image = Image::blank(2, 2, PF_PixelFormat_ARGB128);
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  OmbrixTensor rgb = constantTensor(3, 2, 2, 0.0f, ColorFormat::rgb);
  // Indexing a tensor gives a view, so filling it writes through to the plane of rgb itself.
  rgb.tensor[0][0].fill_(0.2f);
  rgb.tensor[0][1].fill_(0.4f);
  rgb.tensor[0][2].fill_(0.6f);
  ombrix::tensorToWorld(rgb, &world, host.context);
  EXPECT_FLOAT_EQ(image.rgba(1, 1, 0), 0.2f);
  EXPECT_FLOAT_EQ(image.rgba(1, 1, 1), 0.4f);
  EXPECT_FLOAT_EQ(image.rgba(1, 1, 2), 0.6f);
  EXPECT_FLOAT_EQ(image.rgba(1, 1, 3), 1.0f);
}

// The float at pixel x of row y, channel i in memory order, padding included.
float storedFloat(const Image& image, int x, int y, int i) {
  // The offset uses rowbytes for rows and 16 bytes per pixel, so it fits ARGB128 images only. x
  // may exceed the width, up to the row's end: in rows of 1920 pixels, x = 1918 in row 1 starts at
  // byte 30720 + 30688 = 61408.
  float value;
  std::memcpy(&value, image.bytes.data() + y * image.rowbytes + x * 16 + i * 4, sizeof value);
  return value;
}

TEST(PixelTransfer, PaddingColumnsRepeatTheLastColumn) {
  FakeHost host;
  Image image = Image::blank(1918, 2, PF_PixelFormat_ARGB128, 2);
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  OmbrixTensor t = constantTensor(4, 2, 1918, 0.0f, ColorFormat::argb);
  // The ramp is broadcast over channels and rows, and copy_ writes it into the tensor's own
  // memory. Column 1917 becomes 1917 / 1917 = 1, the value both padding columns must repeat.
  t.tensor.copy_(at::arange(1918, at::kFloat).div(1917.0).expand({1, 4, 2, 1918}));
  ombrix::tensorToWorld(t, &world, host.context);
  for (int y = 0; y < 2; ++y) {
    EXPECT_FLOAT_EQ(storedFloat(image, 0, y, 0), 0.0f);
    EXPECT_FLOAT_EQ(storedFloat(image, 1917, y, 2), 1.0f);
    for (int x = 1918; x < 1920; ++x)
      for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(storedFloat(image, x, y, i), 1.0f);
  }
}

// Width may fall short, unlike height: the world has 4 columns plus 2 of padding and the tensor
// only 3, so column 3 inside the picture is filled in the same way as columns 4 and 5 behind it.
TEST(PixelTransfer, ANarrowerTensorHasItsLastColumnRepeatedToTheRowEnd) {
  FakeHost host;
  Image image = Image::blank(4, 2, PF_PixelFormat_ARGB128, 2);  // rows of 6 pixels
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  OmbrixTensor t = constantTensor(4, 2, 3, 0.0f, ColorFormat::argb);
  // Adding 1 before the division gives 0.25, 0.5 and 0.75, so the last column differs from the
  // others and from zero.
  t.tensor.copy_(at::arange(3, at::kFloat).add(1.0).div(4.0).expand({1, 4, 2, 3}));
  EXPECT_EQ(ombrix::tensorToWorld(t, &world, host.context).code, 0);
  const float expected[6] = {0.25f, 0.5f, 0.75f, 0.75f, 0.75f, 0.75f};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 6; ++x)
      for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(storedFloat(image, x, y, i), expected[x]) << x;
}

// The output's one pass writes the lines of the record operations it stands
// for, in their order, and their pixels, for every layout it takes: rgb and
// argb, bchw and bhwc, rows padded or not, a tensor narrower than the world.
TEST(PixelTransfer, TheOutputsOnePassWritesTheLinesAndPixelsOfThePlainSteps) {
  using ombrix::TensorOrder;
  struct Layout {
    ColorFormat format;
    TensorOrder order;
    int width;  // the world's is 5
    int padPixels;
  };
  const Layout layouts[] = {
      {ColorFormat::rgb, TensorOrder::bchw, 5, 0},  {ColorFormat::rgb, TensorOrder::bchw, 5, 2},
      {ColorFormat::argb, TensorOrder::bchw, 5, 0}, {ColorFormat::argb, TensorOrder::bchw, 5, 2},
      {ColorFormat::rgb, TensorOrder::bhwc, 5, 2},  {ColorFormat::argb, TensorOrder::bhwc, 5, 0},
      {ColorFormat::argb, TensorOrder::bhwc, 5, 2}, {ColorFormat::argb, TensorOrder::bchw, 3, 2},
  };
  const at::Tensor values = at::rand({1, 4, 2, 5}) * 1.4 - 0.2;
  for (const PF_PixelFormat format :
       {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
    for (const Layout& layout : layouts) {
      const int64_t channels = layout.format == ColorFormat::rgb ? 3 : 4;
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << channels << " channels in "
                                      << ombrix::orderName(layout.order) << ", width "
                                      << layout.width << ", padding " << layout.padPixels);
      std::vector<std::string> lines[2];
      std::vector<uint8_t> bytes[2];
      for (const bool plain : {false, true}) {
        const PlainSteps steps(plain);
        FakeHost host;
        Image image = Image::blank(5, 2, format, layout.padPixels);
        PF_EffectWorld world = worldOf(image);
        host.setInput(&world);
        at::Tensor v = values.slice(1, 0, channels).slice(3, 0, layout.width);
        if (layout.order == TensorOrder::bhwc) v = v.permute({0, 2, 3, 1});
        const OmbrixTensor t = OmbrixTensor::fromTensor(v.contiguous(), layout.order, layout.format);
        LogCapture log;
        EXPECT_EQ(ombrix::tensorToWorld(t, &world, host.context).code, 0);
        for (const korvane_test::LogLine& line : log.lines()) lines[plain].push_back(line.text);
        bytes[plain] = image.bytes;
      }
      EXPECT_EQ(lines[0], lines[1]);
      EXPECT_TRUE(bytes[0] == bytes[1]);
    }
  }
}

// Rows that end in part of a pixel (no host gives them) still get every
// pixel in its own row.
TEST(PixelTransfer, RowsEndingInPartOfAPixelKeepTheirPlaces) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain steps" : "one pass");
    const PlainSteps steps(plain);
    FakeHost host;
    Image image = Image::blank(3, 2, PF_PixelFormat_ARGB128, 1);
    image.rowbytes -= 4;  // three pixels and three channels of a fourth
    image.bytes.resize(image.rowbytes * 2);
    PF_EffectWorld world = worldOf(image);
    host.setInput(&world);
    OmbrixTensor t = constantTensor(4, 2, 3, 0.25f, ColorFormat::argb);
    t.tensor[0].select(1, 1).fill_(0.75f);  // row 1
    EXPECT_EQ(ombrix::tensorToWorld(t, &world, host.context).code, 0);
    for (int x = 0; x < 3; ++x) {
      EXPECT_FLOAT_EQ(image.rgba(x, 0, 0), 0.25f) << x;
      EXPECT_FLOAT_EQ(image.rgba(x, 1, 0), 0.75f) << x;
    }
  }
}

TEST(PixelTransfer, AnUnknownPixelFormatFailsBothWays) {
  FakeHost host;
  Image image = Image::blank(2, 2, PF_PixelFormat_ARGB128);
  PF_EffectWorld world = worldOf(image);
  // Only the format field changes; the memory behind the world stays a valid float image, so the
  // format is the sole reason to fail.
  world.reserved_pixel_format = PF_PixelFormat_INVALID;
  host.setInput(&world);
  LogCapture log;
  EXPECT_THROW(ombrix::worldToTensor(host.context, &world, host.args.common, host.args.inference),
               std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "pixel format not known"));
  // The two directions log different texts, so one capture can show that each failed at its own
  // format check.
  EXPECT_THROW(ombrix::tensorToWorld(constantTensor(4, 2, 2, 0.5f, ColorFormat::argb), &world, host.context),
               std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "wrong format"));
}

TEST(PixelTransfer, AHostErrorOrAMissingFrameLeavesTheFormatUnknown) {
  FakeHost host;
  LogCapture log;
  host.layers[0] = {};  // never checked out: no world
  // This call gets no world, only the context, and finds the input through the host. That is why
  // emptying layer 0 is enough to make it fail.
  EXPECT_THROW(ombrix::inputPixelFormat(host.context), std::exception);
  EXPECT_TRUE(log.has(spdlog::level::warn, "world is empty"));
  EXPECT_TRUE(log.has(spdlog::level::err, "cannot fill pixel format"));

  Image image = Image::blank(2, 2, PF_PixelFormat_ARGB32);
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  // The world is valid again, so only the host's format query fails now. Its code, 516, must
  // appear in the log, and the last message differs from that of the empty world.
  host.pixelFormatError = PF_Err_BAD_CALLBACK_PARAM;
  EXPECT_THROW(ombrix::inputPixelFormat(host.context), std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "ppx format 516"));
  EXPECT_TRUE(log.has(spdlog::level::err, "cannot get pixel format"));
}

TEST(PixelTransfer, AMissingWorldSuiteRaises13WithTheMessage) {
  FakeHost host;
  Image image = Image::blank(2, 2, PF_PixelFormat_ARGB32);
  PF_EffectWorld world = worldOf(image);
  host.setInput(&world);
  host.missingSuites = {kPFWorldSuite};
  // The host code is thrown as a plain PF_Err, not as a std::exception, so it is caught by its own
  // type and its value compared. FAIL covers the case where nothing is thrown.
  try {
    ombrix::inputPixelFormat(host.context);
    FAIL() << "no host code raised";
  } catch (PF_Err code) {
    EXPECT_EQ(code, PF_Err_MISSING_SUITE);
  }
  EXPECT_STREQ(host.out.return_msg, "Not able to acquire AEFX Suite.");
  // The flag is tested as a bit because out_flags can carry others. The message and this flag go
  // together: the flag asks the host to show the text.
  EXPECT_TRUE(host.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
}

struct RefusedCase {
  const char* name;
  std::vector<int64_t> sizes;  // bchw
  ColorFormat format;
};

// The world is 4 x 4 with rows of 6 pixels. Height must match exactly, while width may be 1 to 6,
// so 7 is the first that would run into the next row and 0 leaves no last column to repeat. The
// three-plane tensor labelled argb lacks a plane for the fourth channel.
TEST(PixelTransfer, ATensorThatDoesNotFitTheWorldIsNeverCopied) {
  const RefusedCase cases[] = {
      {"one row short", {1, 4, 3, 4}, ColorFormat::argb},
      {"one row too many", {1, 4, 5, 4}, ColorFormat::argb},
      {"wider than the padded rows", {1, 4, 4, 7}, ColorFormat::argb},
      {"no columns", {1, 4, 4, 0}, ColorFormat::argb},
      {"three channels claiming argb", {1, 3, 4, 4}, ColorFormat::argb},
      {"two frames", {2, 4, 4, 4}, ColorFormat::argb},
  };
  for (const PF_PixelFormat format : {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB128}) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in format " + std::to_string(format));
      FakeHost host;
      Image image = Image::blank(4, 4, format, 2);  // rows of 6 pixels
      // The snapshot covers the padding too. Comparing it after the exception shows that the
      // refusal came before the first write, not halfway through the copy.
      const std::vector<uint8_t> before = image.bytes;
      PF_EffectWorld world = worldOf(image);
      host.setInput(&world);
      OmbrixTensor t = OmbrixTensor::ones(c.sizes, ombrix::TensorOrder::bchw, ombrix::DeviceType::cpu,
                                          ombrix::TensorType::fp32, c.format);
      EXPECT_THROW(ombrix::tensorToWorld(t, &world, host.context), std::exception);
      EXPECT_EQ(image.bytes, before);
    }
  }
}

TEST(PixelTransfer, TheCudaBranchesStopAtTheDeviceBoundary) {
  FakeHost host;
  Image image = Image::blank(2, 2, PF_PixelFormat_GPU_BGRA128);
  PF_EffectWorld world = worldOf(image);
  const std::vector<uint8_t> before = image.bytes;
  host.setInput(&world);
  host.context.gpuFramework = PF_GPU_Framework_CUDA;
  // No CUDA on this machine: the move to the device fails, nothing is written.
  EXPECT_THROW(ombrix::tensorToWorld(constantTensor(3, 2, 2, 0.5f, ColorFormat::rgb), &world, host.context),
               std::exception);
  // One request for the device memory shows that the CUDA branch was entered and that the failure
  // came from there, not from an earlier check.
  EXPECT_EQ(host.calls["GetGPUWorldData"], 1);
  EXPECT_EQ(image.bytes, before);

  // A framework other than none or CUDA has no copy.
  Image cpuImage = Image::blank(2, 2, PF_PixelFormat_ARGB128);
  PF_EffectWorld cpuWorld = worldOf(cpuImage);
  // The CPU world replaces the GPU one as input. Its format is one the plain copy accepts, so the
  // framework set next is what makes the transfer fail.
  host.setInput(&cpuWorld);
  host.context.gpuFramework = PF_GPU_Framework_OPENCL;
  LogCapture log;
  EXPECT_THROW(ombrix::tensorToWorld(constantTensor(4, 2, 2, 0.5f, ColorFormat::argb), &cpuWorld, host.context),
               std::exception);
  EXPECT_TRUE(log.has(spdlog::level::err, "could not copy tensor back to world"));
}

}  // namespace
