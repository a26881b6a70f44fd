// Sliced model calls: bands cut, run and stacked back without their overlaps.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/script.h>

#include <sstream>

#include "model_test_support.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::bchwArgs;
using modeltest::fixtureDefinition;
using modeltest::FixtureOptions;
using modeltest::image;
using modeltest::ScratchFolder;
using testsupport::LogCapture;
namespace ids = korvane::fixtures;

// One case of a sliced call, handed from the parameterized suites to runSliced. The height sizes
// the input, bands and overlap go into the call's arguments through slicedArgs, and the multiple
// goes into the model definition. Sizes are in input rows, so a case with an output scale still
// states its overlap before scaling.
struct SliceCase {
  int64_t height;
  int32_t bands;
  int32_t overlap;
  int16_t multiple;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SliceCase; a failing case is then named by its numbers.
void PrintTo(const SliceCase& c, std::ostream* out) {
  *out << "H " << c.height << " k " << c.bands << " ov " << c.overlap << " m " << c.multiple;
}

// Starts from bchwArgs so the output keeps the layout that image() builds, which lets the tests
// compare tensors directly.
InferenceArgs slicedArgs(int32_t bands, int32_t overlap) {
  InferenceArgs args = bchwArgs();
  args.mode = InferenceMode::sliced;
  args.sliceCount = bands;
  args.sliceOverlap = overlap;
  return args;
}

// Only the multiple is read from `c`. Bands and overlap take effect through `args`, so a caller
// has to pass the same numbers in both places. Each call builds its own model.
std::vector<OmbrixIValue> runSliced(const char* identifier, const SliceCase& c,
                                    const OmbrixTensor& input, InferenceArgs args) {
  FixtureOptions options;
  options.padMultiple = c.multiple;
  OmbrixModel model(fixtureDefinition("sliced", identifier, options));
  return model.runSliced({OmbrixIValue(input)}, CommonArgs{}, args, "forward");
}

class SlicedIdentity : public ::testing::TestWithParam<SliceCase> {};

// The values of image() rise from element to element, so a row that is lost, doubled or out of
// place at a seam breaks the equality.
TEST_P(SlicedIdentity, GivesBackItsInputBitExact) {
  const SliceCase& c = GetParam();
  const OmbrixTensor input = image(c.height, 6, 2);
  const auto outputs = runSliced(ids::kIdentity, c, input, slicedArgs(c.bands, c.overlap));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(std::get<0>(outputs[0]).tensor.equal(input.tensor));
}

// Includes heights that the bands do not divide evenly (97 rows in 3), overlaps of zero, and an
// odd overlap of 31 beside a multiple of 16.
INSTANTIATE_TEST_SUITE_P(Bands, SlicedIdentity,
                         ::testing::Values(SliceCase{1080, 2, 16, 32}, SliceCase{1024, 2, 0, 32},
                                           SliceCase{1000, 4, 8, 1}, SliceCase{1000, 3, 8, 32},
                                           SliceCase{97, 3, 0, 1}, SliceCase{400, 5, 4, 8},
                                           SliceCase{300, 2, 31, 16}));

class SlicedUpsampling : public ::testing::TestWithParam<SliceCase> {};

// The 2/1 scale tells the call that output rows are twice the input rows, so an overlap of 8 input
// rows is 16 rows in a band's output. Repeating rows and columns needs no neighbouring pixels, so
// the joined bands can equal the whole result exactly.
TEST_P(SlicedUpsampling, TwiceTheHeightMatchesOneWholeCall) {
  const SliceCase& c = GetParam();
  const OmbrixTensor input = image(c.height, 5, 1);
  InferenceArgs args = slicedArgs(c.bands, c.overlap);
  args.outputScaleNum = 2;
  args.outputScaleDen = 1;
  const auto outputs = runSliced(ids::kUpsample2x, c, input, args);
  const at::Tensor expected = input.tensor.repeat_interleave(2, 2).repeat_interleave(2, 3);
  const at::Tensor& result = std::get<0>(outputs[0]).tensor;
  EXPECT_EQ(result.size(2), 2 * c.height);
  EXPECT_TRUE(result.equal(expected));
}

// In the last two cases the overlap equals the band height: 100 / 4 = 25 with multiple 1, and 90 /
// 3 = 30 raised to 32 with multiple 16.
INSTANTIATE_TEST_SUITE_P(Bands, SlicedUpsampling,
                         ::testing::Values(SliceCase{120, 2, 8, 32}, SliceCase{1000, 4, 8, 1},
                                           SliceCase{90, 3, 0, 16},
                                           // overlaps of a whole band
                                           SliceCase{100, 4, 25, 1}, SliceCase{90, 3, 32, 16}));

TEST(Sliced, BandRowsFollowThePadMultiple) {
  LogCapture log;
  runSliced(ids::kIdentity, SliceCase{1080, 2, 16, 32}, image(1080, 2, 1), slicedArgs(2, 16));
  // 1080 / 2 = 540, and 4 more rows reach 544, a multiple of 32.
  EXPECT_TRUE(log.has("debug number: 544 4 0"));
  // Both ends are inclusive: 544 rows plus the overlap of 16 make 560.
  EXPECT_TRUE(log.has("y range 0 559"));
  EXPECT_TRUE(log.has("y range 528 1087"));  // the last band reads up to row 1079
  // Rows 528 to 1079 are 552, already 8 more than the band height of 544, so the number is
  // negative.
  EXPECT_TRUE(log.has("extend height with: -8"));
  // With its overlap cut, the first band supplies 544 rows, which leaves 536 of the 1080 to the
  // last.
  EXPECT_TRUE(log.has("sliced_ret pad removed for first slice: (1, 1, 544, 2, )"));
}

// The second band starts at row 544, although half of 1024 is 512 and already a multiple of 32. It
// finds only 480 rows, and 64 more bring it to 544.
TEST(Sliced, ALastBandShortOfItsRowsIsMirrorExtended) {
  LogCapture log;
  runSliced(ids::kIdentity, SliceCase{1024, 2, 0, 32}, image(1024, 2, 1), slicedArgs(2, 0));
  EXPECT_TRUE(log.has("extend height with: 64"));
  EXPECT_TRUE(log.has("slice has size (1, 1, 544, 2, )"));
}

// The input's 10 rows are no multiple of 32, yet the single call has to return exactly those 10.
// Zero bands yield an empty result and no exception.
TEST(Sliced, OneBandIsOnePlainCallAndNoneGivesNothing) {
  LogCapture log;
  const OmbrixTensor input = image(10, 4);
  const auto one = runSliced(ids::kIdentity, SliceCase{10, 1, 0, 32}, input, slicedArgs(1, 0));
  EXPECT_TRUE(log.has("only one slicing sample, forward"));
  EXPECT_TRUE(std::get<0>(one[0]).tensor.equal(input.tensor));
  EXPECT_TRUE(runSliced(ids::kIdentity, SliceCase{10, 0, 0, 32}, input, slicedArgs(0, 0)).empty());
}

// The integer cannot be cut by rows, so each band needs it whole; a band run with another value
// would differ from input + 2 in its rows.
TEST(Sliced, ANonTensorInputReachesEveryBand) {
  FixtureOptions options;
  options.padMultiple = 1;
  OmbrixModel model(fixtureDefinition("add int", ids::kAddInt, options));
  const OmbrixTensor input = image(40, 3, 1);
  const auto outputs = model.runSliced({OmbrixIValue(input), OmbrixIValue(c10::IValue(int64_t{2}))},
                                       {}, slicedArgs(3, 4), "forward");
  EXPECT_TRUE(std::get<0>(outputs[0]).tensor.equal(input.tensor + 2));
}

// A model whose first call returns `first` copies of its input and every later
// call `later` copies, saved plain as <name>.bin.
void writeCountChangingModule(const ScratchFolder& folder, const std::string& name, int first,
                              int later) {
  torch::jit::Module module("__torch__.CountChanging");
  module.register_attribute("training", c10::BoolType::get(), true);
  // The counter lives in the module, so it carries over from one forward call to the next. It is
  // saved as 0 because nothing runs before the save.
  module.register_attribute("calls", c10::IntType::get(), int64_t{0});
  module.define("def forward(self, x):\n"
                "  self.calls = self.calls + 1\n"
                "  if self.calls == 1:\n"
                "    return [x] * " + std::to_string(first) + "\n"
                "  return [x] * " + std::to_string(later) + "\n");
  std::ostringstream archive;
  module.save(archive);
  // The suffix matches the file name that fixtureDefinition builds from its identifier.
  folder.write(name + ".bin", archive.str());
}

// The pieces of one model call (bands, or samples run one by one) are joined
// output by output, so they must agree on the number of outputs.
TEST(ModelCallPieces, DifferentOutputCountsAreRefused) {
  const struct {
    const char* what;
    bool sliced;
    int first, later;
    const char* line;
  } cases[] = {
      {"bands, more outputs later", true, 1, 2, "slice 1 gave 2 outputs, the first gave 1"},
      {"bands, fewer outputs later", true, 2, 1, "slice 1 gave 1 outputs, the first gave 2"},
      {"samples, more outputs later", false, 1, 2, "sample 1 gave 2 outputs, the first gave 1"},
      {"samples, fewer outputs later", false, 2, 1, "sample 1 gave 1 outputs, the first gave 2"},
  };
  // Each case writes its own file and builds its own model, so the call counter starts at 0 again.
  // The folder is declared before the model and therefore outlives it.
  for (const auto& c : cases) {
    ScratchFolder folder;
    writeCountChangingModule(folder, "counts", c.first, c.later);
    FixtureOptions options = folder.plain();
    options.padMultiple = 1;
    // Together with batchSamples = false below, this makes the samples run one by one; a single
    // batched forward would never reach the later output count.
    options.batchCapable = false;
    OmbrixModel model(fixtureDefinition("counts", "counts", options));
    InferenceArgs args = bchwArgs();
    std::vector<OmbrixIValue> inputs{OmbrixIValue(image(40, 40, 1))};
    LogCapture log;
    if (c.sliced) {
      args.sliceCount = 2;
      EXPECT_THROW(model.runSliced(inputs, {}, args, "forward"), std::runtime_error) << c.what;
    } else {
      args.sampleCount = 2;
      args.batchSamples = false;
      EXPECT_THROW(model.runMultisampled(inputs, {}, args, "forward"), std::runtime_error) << c.what;
    }
    // Pieces are numbered from 0, so the "1" in each expected line is the second call, the first
    // that can disagree.
    EXPECT_TRUE(log.has(c.line)) << c.what;
  }
}

// With a multiple of 0 there is no next multiple to raise the band height to, so the call has to
// throw before returning any output.
TEST(Sliced, APadMultipleBelowOneIsRefused) {
  EXPECT_THROW(runSliced(ids::kIdentity, SliceCase{40, 2, 0, 0}, image(40, 3), slicedArgs(2, 0)),
               std::invalid_argument);
}

// Bands of 25 rows: an overlap up to the band height keeps every band's start
// at row 0 or after and joins back to the whole input; one above it would start
// a band before the first row and is refused instead of returning fewer rows.
TEST(Sliced, AnOverlapAboveTheBandHeightIsRefused) {
  const OmbrixTensor input = image(100, 3);
  // The second band starts at 25 - overlap: row 1 for 24, row 0 for 25.
  for (const int32_t overlap : {24, 25}) {
    const auto outputs =
        runSliced(ids::kIdentity, SliceCase{100, 4, overlap, 1}, input, slicedArgs(4, overlap));
    ASSERT_EQ(outputs.size(), 1u) << overlap;
    EXPECT_TRUE(std::get<0>(outputs[0]).tensor.equal(input.tensor)) << overlap;
  }
  // Here the second band would start at row -1 or -5. The capture is made anew for each overlap,
  // so a line from the previous round cannot satisfy the check.
  for (const int32_t overlap : {26, 30}) {
    LogCapture log;
    EXPECT_THROW(runSliced(ids::kIdentity, SliceCase{100, 4, overlap, 1}, input,
                           slicedArgs(4, overlap)),
                 std::invalid_argument)
        << overlap;
    EXPECT_TRUE(log.has("slice overlap " + std::to_string(overlap) +
                        " is above the band height 25"));
  }
}

}  // namespace
}  // namespace ombrix
