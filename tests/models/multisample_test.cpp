// Multisampled model calls: shifted and mirrored samples, moved back and averaged.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "model_test_support.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::bchwArgs;
using modeltest::fixtureDefinition;
using modeltest::FixtureOptions;
using modeltest::image;
using testsupport::LogCapture;
namespace ids = korvane::fixtures;

// Runs fixture models through runMultisampled and compares the averaged outputs with a single
// sample, with the input itself or with sizes worked out by hand. Arguments come from
// multisampleArgs, and a test then changes the fields it is about, such as the padding mode or the
// output scale. None of the tests calls load() first; the run has to load the model itself. In the
// expected sizes, sampling extends height and width by 32 pixels in total, and the average is
// cropped by the same amount times the output scale.
InferenceArgs multisampleArgs(int32_t samples, bool batched) {
  InferenceArgs args = bchwArgs();
  args.mode = InferenceMode::multisample;
  args.sampleCount = samples;
  args.batchSamples = batched;
  return args;
}

// batched is what the caller asks for and batchCapable what the model's definition allows; the two
// are varied independently.
struct SampleCase {
  int32_t samples;
  bool batched;
  bool batchCapable;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in SampleCase's
// namespace. It makes a failing case print its values instead of raw bytes.
void PrintTo(const SampleCase& c, std::ostream* out) {
  *out << c.samples << " samples, batched " << c.batched << ", batch capable " << c.batchCapable;
}

class MultisamplePointwise : public ::testing::TestWithParam<SampleCase> {};

// A pointwise model is blind to shifts and mirrors: every sample count must give
// the single sample's result once the samples are moved back into place.
TEST_P(MultisamplePointwise, MatchesASingleSample) {
  const SampleCase& c = GetParam();
  FixtureOptions options;
  options.batchCapable = c.batchCapable;
  OmbrixModel model(fixtureDefinition("pointwise", ids::kPointwise, options));
  const OmbrixTensor input = image(40, 52);
  // The reference is a one-sample run of the same model, so the comparison does not depend on what
  // the pointwise function computes.
  const auto single = model.runMultisampled({OmbrixIValue(input)}, {}, multisampleArgs(1, true), "forward");
  InferenceArgs args = multisampleArgs(c.samples, c.batched);
  // Asks for another format than the reference run, to show that the requested format ends up on
  // the averaged record.
  args.outputFormat = ColorFormat::raw;
  const auto outputs = model.runMultisampled({OmbrixIValue(input)}, {}, args, "forward");
  ASSERT_EQ(outputs.size(), 1u);
  const OmbrixTensor& averaged = std::get<0>(outputs[0]);
  EXPECT_EQ(averaged.tensor.sizes(), input.tensor.sizes());
  EXPECT_EQ(averaged.format, ColorFormat::raw);
  EXPECT_EQ(averaged.order, TensorOrder::bchw);
  // Compared with a tolerance, because averaging several float samples can round differently from
  // one sample.
  EXPECT_TRUE(at::allclose(averaged.tensor, std::get<0>(single[0]).tensor, 1e-5, 1e-6));
}

// The last row asks for batching from a model that is not batch capable; the result must be the
// same.
INSTANTIATE_TEST_SUITE_P(Samples, MultisamplePointwise,
                         ::testing::Values(SampleCase{2, true, true}, SampleCase{3, true, true},
                                           SampleCase{16, true, true}, SampleCase{2, false, true},
                                           SampleCase{3, false, true}, SampleCase{16, true, false}));

TEST(Multisample, TheModelSeesAPaddedBatchOfSamples) {
  OmbrixModel model(fixtureDefinition("shape", ids::kShapeEcho));
  const auto outputs =
      model.runMultisampled({OmbrixIValue(image(100, 100))}, {}, multisampleArgs(2, true), "forward");
  ASSERT_EQ(outputs.size(), 2u);
  std::vector<int64_t> fed;
  // The second output is a list (variant index 3) whose entries are plain values (index 1): the
  // dimensions of the tensor the model received.
  for (const OmbrixIValue& size : std::get<3>(outputs[1])) fed.push_back(std::get<1>(size).toInt());
  // Two samples in one batch, each side 100 + 32 = 132. That is not a multiple of 32, so the
  // default padMultiple does not round it up here.
  EXPECT_EQ(fed, (std::vector<int64_t>{2, 3, 132, 132}));
  // The crop takes the 32 pixels off again, and averaging reduces the batch of 2 to 1.
  EXPECT_EQ(std::get<0>(outputs[0]).tensor.sizes(), (at::IntArrayRef{1, 3, 100, 100}));
}

TEST(Multisample, SamplesAreShiftedByTheHaltonOffsets) {
  // A one-hot image: sample 0 has its pixel at (row 10 + r, column 16 + c).
  at::Tensor dot = at::zeros({1, 1, 8, 8});
  dot[0][0][2][3] = 1;
  const OmbrixTensor input = OmbrixTensor::fromTensor(dot, TensorOrder::bchw, ColorFormat::raw);
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  InferenceArgs args = multisampleArgs(2, true);
  // The image is only 8 pixels wide, too small for reflect padding.
  args.jitterPadMode = 0;
  LogCapture log;
  const auto outputs = model.runMultisampled({OmbrixIValue(input)}, {}, args, "forward");
  EXPECT_TRUE(log.has("max extension: 32"));
  EXPECT_TRUE(log.has("run multisampling with 2 samples"));
  // Batch of 2, one channel, and 8 + 32 = 40 pixels a side.
  EXPECT_TRUE(log.has("multisamples sizes: (2, 1, 40, 40, )"));
  // The dot keeps its full value only if both samples are moved back to the same pixel. With one
  // of them misplaced, the average would hold 0.5 in two places.
  EXPECT_TRUE(at::allclose(std::get<0>(outputs[0]).tensor, dot));
}

TEST(Multisample, ShrinkBeforePadKeepsTheSizeAndCropsByTheExtension) {
  OmbrixModel model(fixtureDefinition("pointwise", ids::kPointwise));
  InferenceArgs args = multisampleArgs(2, true);
  args.shrinkBeforePad = true;
  const auto outputs = model.runMultisampled({OmbrixIValue(image(100, 100))}, {}, args, "forward");
  // The output is smaller than the input by the whole extension: 100 - 32 = 68 a side.
  EXPECT_EQ(std::get<0>(outputs[0]).tensor.sizes(), (at::IntArrayRef{1, 3, 68, 68}));
}

// The output scale is an integer ratio: it carries the offsets and the crop over
// to output pixels (2/1 doubles them, 1/2 gives 0: nothing is shifted back),
// and an output no larger than the crop is averaged uncropped.
TEST(Multisample, TheOutputScaleCarriesOffsetsAndCropToOutputPixels) {
  const struct {
    const char* what;
    const char* identifier;
    // Divided as integers, so 1/2 becomes 0 and not 0.5.
    int32_t numerator, denominator;
    int64_t height, width;
    // Extended size times the model's own factor, less 32 times the scale. For 40 x 52 upsampled
    // by two: 72 x 84 becomes 144 x 168, and 64 off each side gives 80 x 104. In the last case 40
    // is not above the crop of 64, so it stays 40.
    int64_t averagedHeight, averagedWidth;
    // True only where the offsets are scaled correctly and the output is twice the input's size.
    bool equalsUpsampledInput;
  } cases[] = {
      {"unscaled", ids::kIdentity, 1, 1, 40, 52, 40, 52, false},
      {"twice the size", ids::kUpsample2x, 2, 1, 40, 52, 80, 104, true},
      {"scale 1/2 is 0: no crop", ids::kUpsample2x, 1, 2, 40, 52, 144, 168, false},
      {"an output within the crop stays whole", ids::kIdentity, 2, 1, 8, 8, 40, 40, false},
  };
  for (const auto& c : cases) {
    OmbrixModel model(fixtureDefinition("scaled", c.identifier));
    const OmbrixTensor input = image(c.height, c.width, 1);
    InferenceArgs args = multisampleArgs(3, true);
    args.jitterPadMode = 0;  // reflect padding needs more than 16 pixels
    args.outputScaleNum = c.numerator;
    args.outputScaleDen = c.denominator;
    const auto outputs = model.runMultisampled({OmbrixIValue(input)}, {}, args, "forward");
    const at::Tensor& averaged = std::get<0>(outputs[0]).tensor;
    EXPECT_EQ(averaged.sizes(), (at::IntArrayRef{1, 1, c.averagedHeight, c.averagedWidth})) << c.what;
    if (c.equalsUpsampledInput) {
      // The first argument is the repeat count and the second the dimension: each pixel becomes a
      // 2 x 2 block.
      const at::Tensor upsampled = input.tensor.repeat_interleave(2, 2).repeat_interleave(2, 3);
      EXPECT_TRUE(at::allclose(averaged, upsampled, 1e-5, 1e-6)) << c.what;
    }
  }
}

TEST(Multisample, ANonTensorInputReachesEveryCall) {
  OmbrixModel model(fixtureDefinition("add int", ids::kAddInt));
  const OmbrixTensor input = image(40, 40);
  // Batching is off, so the integer has to be passed on in three separate calls. The average
  // equals input + 3 only if each call added 3.
  const auto outputs = model.runMultisampled(
      {OmbrixIValue(input), OmbrixIValue(c10::IValue(int64_t{3}))}, {}, multisampleArgs(3, false), "forward");
  EXPECT_TRUE(at::allclose(std::get<0>(outputs[0]).tensor, input.tensor + 3, 1e-5, 1e-6));
}

TEST(Multisample, SampleCountsOutsideOneTo256AreRefused) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  // 257 is the first count above the limit, and 0 the first below it.
  for (int32_t samples : {0, -1, 257}) {
    EXPECT_THROW(model.runMultisampled({OmbrixIValue(image(8, 8))}, {}, multisampleArgs(samples, true), "forward"),
                 std::invalid_argument)
        << samples;
  }
}

TEST(Multisample, OneSampleIsOnePlainCall) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  const OmbrixTensor input = image(9, 7);
  LogCapture log;
  const auto outputs = model.runMultisampled({OmbrixIValue(input)}, {}, multisampleArgs(1, true), "forward");
  // The missing log line and the bit-exact result show that one sample is neither extended nor
  // averaged.
  EXPECT_FALSE(log.has("max extension: 32"));
  EXPECT_TRUE(std::get<0>(outputs[0]).tensor.equal(input.tensor));
}

}  // namespace
}  // namespace ombrix
