// Guided upsampling: set-up, the factor choice, the sizes of the nodes it builds
// and, with a stand-in model that returns its upsampled input, the value.
#include "ombrix-ai/models/upsampling.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_model.h"
#include "model_test_support.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/models/inference_op.h"
#include "ombrix-ai/models/model_server.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::memoryModel;
using testsupport::LogCapture;

// Output 2 is what guided upsampling takes: here the interpolated depth itself.
const std::string echoSource =
    "def forward(self, low, guide, up):\n"
    "  self.calls = self.calls + 1\n"
    "  return (low, guide, up)\n";

// Stands in for a graph input: run() hands back the tensor given at construction, and the declared
// sizes are read from that same tensor, so the shape the builder plans with is the shape
// evaluation delivers. Every instance is named "source", so the id, its only argument, is what
// tells the depth (1) from the guide (2).
class SourceNode : public NodeOp {
 public:
  SourceNode(OmbrixTensor value, int32_t id) : value(std::move(value)) {
    arguments = {id};
    // The member has to be named through `this`, because the constructor parameter of the same
    // name has already been moved from.
    declaredSizes = this->value.tensor.sizes().vec();
    declaredOrder = TensorOrder::bchw;
    declaredDevice = DeviceType::cpu;
  }
  std::string name() override { return "source"; }
  NodeResult run() override { return NodeResult(std::in_place_index<0>, OmbrixIValue(value)); }
  OmbrixTensor value;
};

NodePtr source(const at::Tensor& values, int32_t id, ColorFormat format) {
  return std::make_shared<SourceNode>(OmbrixTensor::fromTensor(values, TensorOrder::bchw, format), id);
}

// The nodes guidedUpsample made, found from its result.
struct Built {
  // `result` and `clamp` are the same node when no final resize was needed.
  NodePtr result, clamp, inference, low, guide, up;
};

// Walks back from the result through node arguments: the final resize holds the clamp as argument
// 0, the clamp holds the model node as argument 0, and the model node holds its input list as
// argument 1. This needs a result that went through a model; with factor 1 the result is the depth
// node itself, which has no such chain.
Built unpack(const NodePtr& result) {
  Built built;
  built.result = result;
  built.clamp = result->name() == "Clamp" ? result : result->get<NodePtr>(0);
  built.inference = built.clamp->get<NodePtr>(0);
  const NodeList inputs = built.inference->get<NodeList>(1);
  // The positions follow the parameters of the echo model's forward: low, guide, up.
  built.low = inputs.at(0);
  built.guide = inputs.at(1);
  built.up = inputs.at(2);
  return built;
}

class UpsamplingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedVerbose = verboseLogging.exchange(true);
    setupGuidedUpsampling(server, memoryModel("gup4", "Echo", echoSource),
                          memoryModel("gup8", "Echo", echoSource),
                          memoryModel("gup16", "Echo", echoSource));
  }
  void TearDown() override {
    // Set-up stores the server in this global, which would otherwise go on holding this test's
    // server after the fixture is gone.
    upsamplingModelServer.reset();
    verboseLogging = savedVerbose;
  }

  NodePtr depthOf(int64_t height, int64_t width) {
    return source(at::rand({1, 1, height, width}), 1, ColorFormat::raw);
  }
  NodePtr guideOf(int64_t height, int64_t width) {
    return source(at::rand({1, 3, height, width}), 2, ColorFormat::rgb);
  }

  bool savedVerbose = false;
  // Must stay declared before the server, whose initializer uses it: members are initialised in
  // declaration order.
  std::shared_ptr<CacheServer> cache = std::make_shared<CacheServer>(16);
  std::shared_ptr<ModelServer> server = std::make_shared<ModelServer>(cache);
  InferenceArgs args;
  CommonArgs common;
};

TEST_F(UpsamplingTest, SetUpRegistersTheThreeModelsOnTheGivenServer) {
  EXPECT_EQ(upsamplingModelServer, server);
  for (const char* name : {"gup4", "gup8", "gup16"}) {
    OmbrixModel* model = nullptr;
    EXPECT_TRUE(server->find(name, model)) << name;
  }
  EXPECT_THROW(setupGuidedUpsampling(nullptr, memoryModel("gup4", "Echo", echoSource), nullptr, nullptr),
               std::exception);
}

// Factor 1 is a pass-through, checked by pointer identity rather than by equal values. The guide
// is created while the log is being captured, so the check for "created " lines also relies on
// source() writing none.
TEST_F(UpsamplingTest, FactorOneReturnsTheDepthNodeAndMakesNoNode) {
  const NodePtr depth = depthOf(64, 64);
  NodePtr result;
  LogCapture log;
  upsampleDepth(guideOf(64, 64), depth, args, common, UpsampleParams{1.0, 1}, result);
  EXPECT_EQ(result, depth);
  EXPECT_TRUE(log.has("don't run up model..."));
  for (const std::string& line : log.lines()) EXPECT_NE(line.rfind("created ", 0), 0u) << line;
}

TEST_F(UpsamplingTest, AnUnknownFactorIsRefused) {
  const NodePtr depth = depthOf(64, 64);
  const NodePtr guide = guideOf(64, 64);
  // 1 is left out because upsampleDepth accepts it.
  for (int32_t factor : {2, 0, 32}) {
    SCOPED_TRACE(factor);
    NodePtr result;
    try {
      upsampleDepth(guide, depth, args, common, UpsampleParams{1.0, factor}, result);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "invalid upsample model");
    }
    // The output argument must stay untouched when the factor is refused.
    EXPECT_EQ(result, nullptr);
  }
  // The pass-through for factor 1 belongs to upsampleDepth alone; calling guidedUpsample directly
  // with it is refused.
  EXPECT_THROW(guidedUpsample(guide, depth, args, common, UpsampleParams{1.0, 1}), std::invalid_argument);
}

// The target is the input size times the scale, rounded down: 101 * 0.5 gives 50. The working size
// is the largest multiple of 16 that does not exceed it (100 to 96, 150 to 144, 50 to 48, while 64
// stays 64), and the low size is the working size divided by the factor: 96 / 4 = 24, 48 / 8 = 6.
TEST_F(UpsamplingTest, SizesFollowTheMultipleOfSixteenBelowTheTarget) {
  const struct {
    int64_t height, width;
    double scale;
    int32_t factor;
    std::vector<int64_t> low, working, result;
    bool resized;
    std::string model;
  } cases[] = {
      {100, 150, 1.0, 4, {1, 1, 24, 36}, {96, 144}, {1, 1, 100, 150}, true, "gup4"},
      {64, 128, 1.0, 16, {1, 1, 4, 8}, {64, 128}, {1, 1, 4, 8}, false, "gup16"},
      {101, 101, 0.5, 8, {1, 1, 6, 6}, {48, 48}, {1, 1, 50, 50}, true, "gup8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    NodePtr result;
    upsampleDepth(guideOf(c.height, c.width), depthOf(c.height, c.width), args, common,
                  UpsampleParams{c.scale, c.factor}, result);
    const Built built = unpack(result);
    EXPECT_EQ(built.low->sizes(), c.low);
    EXPECT_EQ(built.up->sizes(), (std::vector<int64_t>{1, 1, c.working[0], c.working[1]}));
    EXPECT_EQ(built.guide->sizes(), (std::vector<int64_t>{1, 3, c.working[0], c.working[1]}));
    EXPECT_EQ(built.inference->name(), "Inference (" + c.model + ") (2)");
    // The model node and the clamp declare the reduced size.
    EXPECT_EQ(built.inference->sizes(), c.low);
    EXPECT_EQ(built.clamp->sizes(), c.low);
    EXPECT_EQ(result->sizes(), c.result);
    // The last resize exists only where the working size missed the target; at 64 x 128 nothing
    // was cut off, so the clamp itself is the result.
    EXPECT_EQ(result->name(), c.resized ? "interpolate2D" : "Clamp");
    if (c.resized) {
      EXPECT_EQ(result->get<Interpolation>(3), Interpolation::bilinear);
      EXPECT_TRUE(result->get<bool>(5));
    }
  }
}

// Pins the wiring as well as the flags: `up` must be enlarged from `low`, not taken from the
// original depth, and only the guide is resized without antialiasing.
TEST_F(UpsamplingTest, EachResizeHasItsInputModeAndFlags) {
  const NodePtr depth = depthOf(100, 150);
  const NodePtr guide = guideOf(100, 150);
  NodePtr result;
  upsampleDepth(guide, depth, args, common, UpsampleParams{1.0, 4}, result);
  const Built built = unpack(result);
  const struct {
    const char* label;
    NodePtr node, input;
    Interpolation mode;
    bool antialias;
  } cases[] = {
      {"low", built.low, depth, Interpolation::bicubic, true},
      {"up", built.up, built.low, Interpolation::bicubic, true},
      {"guide", built.guide, guide, Interpolation::bilinear, false},
      {"final", built.result, built.clamp, Interpolation::bilinear, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.node->name(), "interpolate2D");
    EXPECT_EQ(c.node->get<NodePtr>(0), c.input);
    EXPECT_EQ(c.node->get<Interpolation>(3), c.mode);
    EXPECT_FALSE(c.node->get<bool>(4));
    EXPECT_EQ(c.node->get<bool>(5), c.antialias);
  }
  EXPECT_EQ(built.clamp->get<double>(1), 0.0);
  EXPECT_EQ(built.clamp->get<double>(2), 1.0);
}

TEST_F(UpsamplingTest, DebugLinesNameTheModelAndTheWidthsAndHeights) {
  LogCapture log;
  NodePtr result;
  upsampleDepth(guideOf(100, 150), depthOf(100, 150), args, common, UpsampleParams{1.0, 4}, result);
  // Sizes are logged width first, so the 24 x 36 low size reads "36 24". The repeated "144 96" is
  // deliberate: both lines have to appear.
  const std::vector<std::string> expected = {"compute guided upsampling", "model: 4",
                                             "guided upsampling with up 1 and down 4", "36 24", "144 96",
                                             "144 96"};
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    // Other captured lines are dropped, but order and repeats survive, so a missing, doubled or
    // reordered message fails the comparison.
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) found.push_back(line);
  }
  EXPECT_EQ(found, expected);
}

TEST_F(UpsamplingTest, TheModelCallIsAForwardCallInBchwRgbWithTheRendersOtherSettings) {
  // Sliced mode is set so that the forward mode expected below can only come from an override,
  // while `half` and `seed` must pass through unchanged.
  args.mode = InferenceMode::sliced;
  args.half = true;
  args.seed = 9;
  NodePtr result;
  upsampleDepth(guideOf(64, 64), depthOf(64, 64), args, common, UpsampleParams{1.0, 4}, result);
  const InferenceArgs call = unpack(result).inference->get<InferenceArgs>(3);
  EXPECT_EQ(call.mode, InferenceMode::forward);
  EXPECT_EQ(call.outputOrder, TensorOrder::bchw);
  EXPECT_EQ(call.outputFormat, ColorFormat::rgb);
  EXPECT_TRUE(call.half);
  EXPECT_EQ(call.seed, 9);
}

// The echo model returns its `up` input, so the guide has no influence and the expected value can
// be computed from the depth with ATen alone.
TEST_F(UpsamplingTest, WithAnEchoModelTheResultIsTheClampedInterpolatedDepth) {
  const at::Tensor depth = at::rand({1, 1, 100, 150});
  NodePtr result;
  upsampleDepth(source(at::rand({1, 3, 100, 150}), 2, ColorFormat::rgb), source(depth, 1, ColorFormat::raw),
                args, common, UpsampleParams{1.0, 4}, result);
  const OmbrixTensor got = std::get<OmbrixIValue>(evaluateGraph(*result, nullptr, " ")).toTensor();

  const at::Tensor low = at::_upsample_bicubic2d_aa(depth, {24, 36}, false);
  const at::Tensor up = at::_upsample_bicubic2d_aa(low, {96, 144}, false);
  // Bicubic filtering can overshoot the 0 to 1 range of the random input, so clamping before this
  // resize, not after it, affects the values.
  const at::Tensor expected = at::_upsample_bilinear2d_aa(up.clamp(0.0, 1.0), {100, 150}, false);
  // Asserted first, since allclose throws on shapes that cannot be broadcast together.
  ASSERT_EQ(got.tensor.sizes(), expected.sizes());
  EXPECT_TRUE(at::allclose(got.tensor, expected, 1e-5, 1e-6));
  EXPECT_EQ(got.order, TensorOrder::bchw);
}

}  // namespace
}  // namespace ombrix
