/*
 * Builds operator nodes with makeOp and checks them from two sides: what they declare once
 * constructed, and what they yield when a graph is evaluated. Two leaf helpers feed the operators:
 * constant holds real values, while declared carries nothing but sizes, an order and a device, so
 * declarations can be tested without computing anything. evaluated runs a node together with its
 * inputs and unwraps the resulting tensor. The larger tests are tables of cases walked in a loop
 * under SCOPED_TRACE, so a failure names its case. Log checks need a LogCapture that is alive
 * while the node is built or run, and the fixture keeps verboseLogging on for the length of each
 * test.
 */
#include "ombrix-ai/graph/make_op.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ombrix-ai/graph/evaluate.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using at::indexing::Slice;
using testsupport::LogCapture;

// A leaf that yields a fixed record and declares what it is told (by default the
// record's own sizes and order).
class ConstantNode : public NodeOp {
 public:
  // Sizes and order are stored as given and are not compared with the tensor. That lets a test
  // declare sizes that disagree with the order, or a device on which nothing is ever computed.
  ConstantNode(OmbrixTensor value, std::vector<int64_t> sizes, TensorOrder order, DeviceType device,
               int32_t id)
      : value(std::move(value)) {
    // These members are inherited, so they are assigned here and cannot stand in the initializer
    // list. The id becomes the node's sole argument, which keeps two leaves of equal shape apart.
    arguments = {id};
    declaredSizes = std::move(sizes);
    declaredOrder = order;
    declaredDevice = device;
  }
  std::string name() override { return "constant"; }
  NodeResult run() override {
    // A leaf built by declared holds an undefined tensor and answers with a default NodeResult. An
    // operator that then asks for its input's tensor fails with std::bad_variant_access, which a
    // later test relies on.
    if (!value.tensor.defined()) return NodeResult();
    return NodeResult(std::in_place_index<0>, OmbrixIValue(value));
  }

  OmbrixTensor value;
};

// The order must have as many dimensions as the values, because operators built on this leaf take
// its declarations over and makeOp compares the two. The default suits four-dimensional images;
// the one-dimensional tests pass TensorOrder::c instead.
NodePtr constant(const at::Tensor& values, int32_t id = 0, TensorOrder order = TensorOrder::bchw) {
  return std::make_shared<ConstantNode>(OmbrixTensor::fromTensor(values, order, ColorFormat::rgb),
                                        values.sizes().vec(), order, DeviceType::cpu, id);
}

// A leaf that only declares; running it yields no tensor.
NodePtr declared(std::vector<int64_t> sizes, TensorOrder order = TensorOrder::bchw,
                 DeviceType device = DeviceType::cpu) {
  // A device of cuda is harmless here as long as the node is not evaluated: it is a declaration,
  // and no tensor is allocated for it.
  return std::make_shared<ConstantNode>(OmbrixTensor(), std::move(sizes), order, device, 99);
}

// Returns the bare tensor, dropping the order, format, device and type of the record around it. A
// result that holds no tensor raises an exception here, so callers can use this function inside
// EXPECT_THROW as well.
at::Tensor evaluated(const NodePtr& node) {
  return std::get<OmbrixIValue>(evaluateGraph(*node, nullptr, " ")).toTensor().tensor;
}

class OpsTest : public ::testing::Test {
 protected:
  // exchange switches logging on and hands back the former setting in one step. The flag outlives
  // the test, so TearDown must put the old value back or later tests would run with this one's
  // setting.
  void SetUp() override { savedVerbose = verboseLogging.exchange(true); }
  void TearDown() override { verboseLogging = savedVerbose; }
  bool savedVerbose = false;
};

// ---- Run cases against direct libtorch expressions ----

struct RunCase {
  const char* label;
  // Receives fresh leaves for x and y. Cases with one operand leave the second parameter unnamed,
  // so the whole table can share one signature.
  std::function<NodePtr(NodePtr x, NodePtr y)> build;
  // Computes the reference from the same plain tensors that the leaves wrap, without going through
  // any node.
  std::function<at::Tensor(const at::Tensor& x, const at::Tensor& y)> expected;
};

TEST_F(OpsTest, EachOpComputesWhatLibtorchComputes) {
  // x spans -0.5 .. 1.5 so clamps and thresholds cut through it; y has no zeros.
  const at::Tensor x = at::linspace(-0.5, 1.5, 60, at::kFloat).reshape({1, 3, 4, 5});
  // Without the flip along the width, y would be a linear function of x, namely 0.75 * x + 0.875.
  // Reversing each row breaks that relation, so the two operands differ in layout as well as in
  // range.
  const at::Tensor y = at::linspace(0.5, 2.0, 60, at::kFloat).reshape({1, 3, 4, 5}).flip({3});
  // One value per channel in the shape {1, 3, 1, 1}, which broadcasts over batch, height and
  // width.
  const at::Tensor mean = at::tensor({0.485, 0.456, 0.406}, at::kFloat).reshape({1, 3, 1, 1});
  const at::Tensor deviation = at::tensor({0.229, 0.224, 0.225}, at::kFloat).reshape({1, 3, 1, 1});
  using V = std::vector<int64_t>;

  // A case that gives 0.25f stores a float and one that gives 1.5 stores a double, so the
  // literal's type selects which kind of argument the operator has to handle. Changing a literal's
  // type changes what the case covers.
  const RunCase cases[] = {
      {"add node", [](NodePtr a, NodePtr b) { return makeOp<AddOp>({a, b}); },
       [](auto& a, auto& b) { return a + b; }},
      {"add float", [](NodePtr a, NodePtr) { return makeOp<AddOp>({a, 0.25f}); },
       [](auto& a, auto&) { return a + 0.25; }},
      {"add double", [](NodePtr a, NodePtr) { return makeOp<AddOp>({a, 1.5}); },
       [](auto& a, auto&) { return a + 1.5; }},
      {"div node", [](NodePtr a, NodePtr b) { return makeOp<DivOp>({a, b}); },
       [](auto& a, auto& b) { return a / b; }},
      {"div double", [](NodePtr a, NodePtr) { return makeOp<DivOp>({a, 4.0}); },
       [](auto& a, auto&) { return a / 4.0; }},
      {"mul node", [](NodePtr a, NodePtr b) { return makeOp<MulOp>({a, b}); },
       [](auto& a, auto& b) { return a * b; }},
      {"mul float", [](NodePtr a, NodePtr) { return makeOp<MulOp>({a, -3.0f}); },
       [](auto& a, auto&) { return a * -3.0; }},
      {"clamp", [](NodePtr a, NodePtr) { return makeOp<ClampOp>({a, 0.0, 1.0}); },
       [](auto& a, auto&) { return a.clamp(0.0, 1.0); }},
      {"ge", [](NodePtr a, NodePtr) { return makeOp<GEOp>({a, 0.5}); },
       [](auto& a, auto&) { return a.ge(0.5).to(at::kFloat); }},
      {"le", [](NodePtr a, NodePtr) { return makeOp<LEOp>({a, 0.5}); },
       [](auto& a, auto&) { return a.le(0.5).to(at::kFloat); }},
      {"max", [](NodePtr a, NodePtr) { return makeOp<MaxOp>({a}); },
       [](auto& a, auto&) { return a.max(); }},
      {"min", [](NodePtr a, NodePtr) { return makeOp<MinOp>({a}); },
       [](auto& a, auto&) { return a.min(); }},
      {"one minus", [](NodePtr a, NodePtr) { return makeOp<OneMinusOp>({a}); },
       [](auto& a, auto&) { return 1.0 - a; }},
      {"sum keep", [](NodePtr a, NodePtr) { return makeOp<SumOp>({a, V{1}, true}); },
       [](auto& a, auto&) { return a.sum({1}, true); }},
      {"sum drop", [](NodePtr a, NodePtr) { return makeOp<SumOp>({a, V{2, 3}, false}); },
       [](auto& a, auto&) { return a.sum({2, 3}, false); }},
      {"minus one one", [](NodePtr a, NodePtr) { return makeOp<NormalizeMinusOneOneOp>({a}); },
       [](auto& a, auto&) { return a * 2.0 - 1.0; }},
      {"imagenet", [](NodePtr a, NodePtr) { return makeOp<NormalizeImagenetOp>({a}); },
       [&](auto& a, auto&) { return (a - mean) / deviation; }},
      {"norm pred own range", [](NodePtr a, NodePtr) { return makeOp<NormPredOp>({a}); },
       [](auto& a, auto&) { return (a - a.min()) / (a.max() - a.min()); }},
      {"norm pred doubles",
       [](NodePtr a, NodePtr) { return makeOp<NormPredOp>({a, 0.0, 10.0, 0.0, 1.0}); },
       [](auto& a, auto&) { return a / 10.0; }},
      {"norm pred nodes",
       [](NodePtr a, NodePtr b) {
         // Bounds may be nodes as well as numbers. Here the source range is y's own, 0.5 to 2.0,
         // and the target is 2.0 to 4.0, so an x of 0.5 maps to 2.0 and an x of 1.25 maps to (0.75
         // / 1.5) * 2 + 2 = 3.0.
         return makeOp<NormPredOp>({a, makeOp<MinOp>({b}), makeOp<MaxOp>({b}), 2.0, 4.0});
       },
       [](auto& a, auto& b) { return (a - b.min()) / (b.max() - b.min()) * 2.0 + 2.0; }},
      {"cat channels",
       [](NodePtr a, NodePtr b) { return makeOp<CatOp>({NodeList{a, b}, 1, ColorFormat::raw}); },
       [](auto& a, auto& b) { return at::cat({a, b}, 1); }},
      {"cat width",
       [](NodePtr a, NodePtr b) { return makeOp<CatOp>({NodeList{a, b, a}, 3, ColorFormat::keep}); },
       [](auto& a, auto& b) { return at::cat({a, b, a}, 3); }},
      {"ensure order hwc",
       [](NodePtr a, NodePtr) { return makeOp<EnsureOrderOp>({a, TensorOrder::hwc}); },
       [](auto& a, auto&) { return a.squeeze(0).permute({1, 2, 0}); }},
      {"index channel",
       [](NodePtr a, NodePtr) {
         // Dimensions after the end of the list are kept whole. A slice of length one keeps its
         // dimension, so {1, 3, 4, 5} becomes {1, 1, 4, 5} and not {1, 4, 5}.
         return makeOp<IndexOp>({a, TensorIndexList{Slice(), Slice(0, 1)}});
       },
       [](auto& a, auto&) { return a.index({Slice(), Slice(0, 1)}); }},
      {"index window",
       [](NodePtr a, NodePtr) {
         // Slice(1, 3) leaves two rows and Slice(2, 5) leaves three columns, giving {1, 3, 2, 3}.
         // The format given here is not examined, since this test compares values; the descriptor
         // test below looks at formats.
         return makeOp<IndexOp>({a, TensorIndexList{Slice(), Slice(), Slice(1, 3), Slice(2, 5)},
                                 ColorFormat::r});
       },
       [](auto& a, auto&) { return a.index({Slice(), Slice(), Slice(1, 3), Slice(2, 5)}); }},
      {"interpolate bilinear",
       [](NodePtr a, NodePtr) {
         // Doubles both sides, from 4 x 5 to 8 x 10. The last argument is false, matching the
         // plain upsampling call on the expected side.
         return makeOp<Interpolate2DOp>({a, 8, 10, Interpolation::bilinear, false, false});
       },
       [](auto& a, auto&) { return at::upsample_bilinear2d(a, {8, 10}, false); }},
      {"interpolate bicubic antialias",
       [](NodePtr a, NodePtr) {
         // Shrinks 4 x 5 to 2 x 3 with the last argument true, which has to match libtorch's
         // antialiased kernel. The plain bicubic kernel gives other values when it shrinks an
         // image.
         return makeOp<Interpolate2DOp>({a, 2, 3, Interpolation::bicubic, false, true});
       },
       [](auto& a, auto&) { return at::_upsample_bicubic2d_aa(a, {2, 3}, false); }},
      {"repeat", [](NodePtr a, NodePtr) { return makeOp<RepeatOp>({a, V{1, 1, 2, 1}, ColorFormat::keep}); },
       [](auto& a, auto&) { return a.repeat({1, 1, 2, 1}); }},
      {"to bgr", [](NodePtr a, NodePtr) { return makeOp<ToColorOp>({a, ColorFormat::bgr}); },
       [](auto& a, auto&) { return a.flip({1}); }},
  };

  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The leaves are rebuilt for each case, so no result from an earlier case can be carried along
    // in them. Their ids 1 and 2 keep them distinct as inputs.
    const at::Tensor got = evaluated(c.build(constant(x, 1), constant(y, 2)));
    const at::Tensor want = c.expected(x, y);
    // Sizes are asserted before the values because allclose broadcasts: a result of {1, 1, 4, 5}
    // could otherwise be compared with one of {1, 3, 4, 5}. For max and min both sides have no
    // dimensions at all.
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    // The allowed difference is 1e-6 + 1e-5 * |want|, so an expected 2.0 may be missed by about
    // 2.1e-5. This leaves room for rounding where a node and the reference order their arithmetic
    // differently.
    EXPECT_TRUE(at::allclose(got, want, 1e-5, 1e-6)) << got << "\n" << want;
  }
}

TEST_F(OpsTest, ResultsCarryTheDescriptorsTheirOperationGives) {
  using V = std::vector<int64_t>;
  // The input record is bchw rgb; the nodes below change at most one descriptor.
  const NodePtr x = constant(at::rand({1, 3, 4, 4}));
  // The nodes are built while the table is initialised and all share the leaf x. They are
  // evaluated later, one by one, in the loop.
  const struct {
    const char* label;
    NodePtr node;
    TensorOrder order;
    ColorFormat format;
  } cases[] = {
      {"ensure order", makeOp<EnsureOrderOp>({x, TensorOrder::hwc}), TensorOrder::hwc, ColorFormat::rgb},
      {"index to r", makeOp<IndexOp>({x, TensorIndexList{Slice(), Slice(0, 1)}, ColorFormat::r}),
       TensorOrder::bchw, ColorFormat::r},
      {"index keeps", makeOp<IndexOp>({x, TensorIndexList{Slice(), Slice(0, 1)}}), TensorOrder::bchw,
       ColorFormat::rgb},
      {"cat", makeOp<CatOp>({NodeList{x, x}, 1, ColorFormat::raw}), TensorOrder::bchw, ColorFormat::raw},
      {"to bgr", makeOp<ToColorOp>({x, ColorFormat::bgr}), TensorOrder::bchw, ColorFormat::bgr},
      // Unlike an index, a repeat stores keep as a format of its own.
      {"repeat stores keep", makeOp<RepeatOp>({x, V{1, 1, 1, 2}, ColorFormat::keep}), TensorOrder::bchw,
       ColorFormat::keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes the whole record instead of calling evaluated, which would discard the order and
    // format that this test is about.
    const OmbrixTensor got = std::get<OmbrixIValue>(evaluateGraph(*c.node, nullptr, " ")).toTensor();
    EXPECT_EQ(got.order, c.order);
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.device, DeviceType::cpu);
    EXPECT_EQ(got.type, TensorType::fp32);
  }
}

TEST_F(OpsTest, ThresholdsGiveFloatMasks) {
  // 0.5 is exact in binary and lies on the threshold itself. It has to be 1 in both masks, since
  // both comparisons include equality, while 0.2 and 0.9 each pass just one of them.
  const NodePtr x = constant(at::tensor({0.2f, 0.5f, 0.9f}), 0, TensorOrder::c);
  EXPECT_TRUE(at::equal(evaluated(makeOp<GEOp>({x, 0.5})), at::tensor({0.0f, 1.0f, 1.0f})));
  EXPECT_TRUE(at::equal(evaluated(makeOp<LEOp>({x, 0.5})), at::tensor({1.0f, 1.0f, 0.0f})));
}

TEST_F(OpsTest, NormPredMapsARangeAndAConstantInputToTheLowerBound) {
  // With no bounds given, the source range is the input's own minimum and maximum, 2 and 6, so the
  // middle value becomes (4 - 2) / (6 - 2) = 0.5.
  const NodePtr ramp = constant(at::tensor({2.0f, 4.0f, 6.0f}), 0, TensorOrder::c);
  EXPECT_TRUE(at::allclose(evaluated(makeOp<NormPredOp>({ramp})), at::tensor({0.0f, 0.5f, 1.0f})));

  // An empty source range would divide by zero; every value goes to the lower target bound.
  const NodePtr flat = constant(at::full({3}, 7.0f), 1, TensorOrder::c);
  EXPECT_TRUE(at::equal(evaluated(makeOp<NormPredOp>({flat})), at::zeros({3})));
  // A lower target bound of 0.25 shows that an empty range yields that bound and not simply zero,
  // which the case above could not tell apart.
  EXPECT_TRUE(at::equal(evaluated(makeOp<NormPredOp>({flat, 7.0, 7.0, 0.25, 1.0})), at::full({3}, 0.25f)));
}

TEST_F(OpsTest, NormalizersLogImagenetBeforeComputing) {
  const NodePtr x = constant(at::tensor({0.0f, 0.5f, 1.0f}), 0, TensorOrder::c);
  {
    // The capture lives in its own block so that it ends before the loop below opens others, and
    // so that the count of 1 covers this one evaluation.
    LogCapture log;
    EXPECT_TRUE(at::allclose(evaluated(makeOp<NormalizeMinusOneOneOp>({x})), at::tensor({-1.0f, 0.0f, 1.0f})));
    EXPECT_EQ(log.count("imagenet"), 1);
  }
  // The imagenet normalizer works per channel and needs an image with three of them. The
  // one-dimensional x serves for the other normalizer, which only scales and shifts.
  const NodePtr image = constant(at::ones({1, 3, 2, 2}), 1);
  for (const NodePtr& node : {makeOp<NormalizeMinusOneOneOp>({x}), makeOp<NormalizeImagenetOp>({image})}) {
    SCOPED_TRACE(node->name());
    LogCapture log;
    // The tensor is dropped on purpose, as the run is made for its log line. Both normalizers
    // write the same word, at info level.
    evaluated(node);
    EXPECT_EQ(log.levelOf("imagenet"), spdlog::level::info);
  }
}

// ---- Declared sizes, orders and devices ----

struct DeclareCase {
  const char* label;
  // A function and not a finished node, so that construction happens inside the loop, under the
  // trace that names the case.
  std::function<NodePtr()> build;
  std::vector<int64_t> sizes;
  TensorOrder order;
  DeviceType device;
};

TEST_F(OpsTest, EachOpDeclaresItsSizesOrderAndDevice) {
  using V = std::vector<int64_t>;
  const V image{1, 3, 480, 640};
  // Makes a new leaf on each call, so no two cases share an input node.
  const auto in = [image] { return declared(image); };
  const auto onCuda = [image] { return declared(image, TensorOrder::bchw, DeviceType::cuda); };
  const auto index = [in](TensorIndexList slices) { return makeOp<IndexOp>({in(), std::move(slices)}); };
  const auto B = TensorOrder::bchw;
  const auto cpu = DeviceType::cpu;

  // Declared sizes are not necessarily those of the result. Max declares its input's four sizes
  // although its run yields a single value, and cat declares its first node's 3 channels although
  // joining 3 and 1 gives 4. For index, each bound is clamped to the range from 0 to the size:
  // Slice(470, 1000) over 480 rows declares 10.
  const DeclareCase cases[] = {
      {"add", [&] { return makeOp<AddOp>({in(), 0.25f}); }, image, B, cpu},
      {"clamp on cuda", [&] { return makeOp<ClampOp>({onCuda(), 0.0, 1.0}); }, image, B, DeviceType::cuda},
      {"max keeps the input's", [&] { return makeOp<MaxOp>({in()}); }, image, B, cpu},
      {"sum keeps the input's", [&] { return makeOp<SumOp>({in(), V{1}, false}); }, image, B, cpu},
      {"repeat keeps the input's",
       [&] { return makeOp<RepeatOp>({in(), V{1, 3, 1, 1}, ColorFormat::keep}); }, image, B, cpu},
      {"cat takes its first node's",
       [&] { return makeOp<CatOp>({NodeList{in(), declared({1, 1, 480, 640})}, 1, ColorFormat::raw}); },
       image, B, cpu},
      {"cat on cuda",
       [&] { return makeOp<CatOp>({NodeList{onCuda(), in()}, 1, ColorFormat::raw}); }, image, B,
       DeviceType::cuda},
      {"ensure order hwc", [&] { return makeOp<EnsureOrderOp>({in(), TensorOrder::hwc}); },
       V{480, 640, 3}, TensorOrder::hwc, cpu},
      {"ensure order bhw on cuda", [&] { return makeOp<EnsureOrderOp>({onCuda(), TensorOrder::bhw}); },
       V{1, 480, 640}, TensorOrder::bhw, DeviceType::cuda},
      {"interpolate", [&] { return makeOp<Interpolate2DOp>({in(), 256, 384, Interpolation::bilinear, false, true}); },
       V{1, 3, 256, 384}, B, cpu},
      {"to rgb from four channels",
       [&] { return makeOp<ToColorOp>({declared({1, 4, 480, 640}), ColorFormat::rgb}); }, image, B, cpu},
      {"to l", [&] { return makeOp<ToColorOp>({in(), ColorFormat::l, LAB_NORMS{}}); },
       V{1, 1, 480, 640}, B, cpu},
      {"index one channel", [&] { return index({Slice(), Slice(0, 1)}); }, V{1, 1, 480, 640}, B, cpu},
      {"index negative start counts as 0", [&] { return index({Slice(), Slice(-5, 2)}); },
       V{1, 2, 480, 640}, B, cpu},
      {"index stop past the size", [&] { return index({Slice(), Slice(), Slice(470, 1000)}); },
       V{1, 3, 10, 640}, B, cpu},
      {"index negative stop clamps to 0", [&] { return index({Slice(), Slice(c10::nullopt, -1)}); },
       V{1, 0, 480, 640}, B, cpu},
      {"index start past the size clamps to 0", [&] { return index({Slice(), Slice(), Slice(500, 600)}); },
       V{1, 3, 0, 640}, B, cpu},
      {"index extreme bounds saturate",
       [&] {
         // The length must not be formed by subtracting the raw bounds, because both differences
         // lie outside int64. Clamped first, the batch slice runs from 0 to 1 and declares 1,
         // while the channel slice would start at 3 and stop at 0, and declares 0.
         return index({Slice(std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max()),
                       Slice(std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::min() + 1)});
       },
       V{1, 0, 480, 640}, B, cpu},
  };

  for (const DeclareCase& c : cases) {
    SCOPED_TRACE(c.label);
    const NodePtr node = c.build();
    EXPECT_EQ(node->sizes(), c.sizes);
    EXPECT_EQ(node->order(), c.order);
    EXPECT_EQ(node->device(), c.device);
    // Construction through makeOp already hashes the node but does not run it. The cases that
    // declare cuda depend on the second half of this.
    EXPECT_TRUE(node->hashed);
    EXPECT_FALSE(node->evaluated);
  }
}

// ---- The factory's trace and its refusals ----

TEST_F(OpsTest, MakeOpTracesTheNodeThenChecksItsDimensions) {
  const NodePtr x = declared({1, 3, 4, 5});
  // Opened after the leaf exists and before makeOp runs, so that the captured lines come from
  // building the Clamp node.
  LogCapture log;
  const NodePtr node = makeOp<ClampOp>({x, 0.0, 1.0});
  std::vector<std::string> lines = log.lines();
  // Lines written by the constructor itself may come before this one, so the test searches for it
  // and reads the following lines relative to it.
  const auto created = std::find(lines.begin(), lines.end(), "created Clamp");
  ASSERT_NE(created, lines.end());
  // Stops the test before created[1] to created[3] could read past the end of the captured lines.
  ASSERT_GE(lines.end() - created, 5);
  // The list format puts a comma and a space after each entry, the last one included.
  EXPECT_EQ(created[1], "sizes (1, 3, 4, 5, )");
  EXPECT_EQ(created[2], "order bchw");
  EXPECT_EQ(created[3], "device 0");
  // The end of the trace is checked backwards: hash, then the dimension check, then the separator
  // line. The hash is written before the dimensions are judged, so it also appears for a node that
  // is refused.
  EXPECT_EQ(lines.back(), "\n");
  EXPECT_EQ(lines[lines.size() - 2], "dims match");
  EXPECT_EQ(lines[lines.size() - 3], fmt::format("hash {}", node->hash()));
}

TEST_F(OpsTest, MakeOpWritesItsLinesAtTraceLevel) {
  const NodePtr x = declared({1, 3, 4, 5});
  LogCapture log;
  const NodePtr node = makeOp<ClampOp>({x, 0.0, 1.0});
  // The hash text is formatted from the finished node, so this list cannot be set up before makeOp
  // has returned.
  for (const std::string& text : {std::string("created Clamp"), std::string("sizes (1, 3, 4, 5, )"),
                                  std::string("order bchw"), std::string("device 0"),
                                  fmt::format("hash {}", node->hash()), std::string("dims match"),
                                  std::string("\n")}) {
    EXPECT_EQ(log.levelOf(text), spdlog::level::trace) << text;
  }
}

// Which constructor built a class shows in its trace: the argument constructor of
// the base runs the base's first-input rule (answering "base") and its asserts.
TEST_F(OpsTest, BaseBuiltClassesRunTheBaseConstructionAndTheOthersDoNot) {
  using V = std::vector<int64_t>;
  const NodePtr x = declared({1, 3, 4, 4});
  const struct {
    const char* label;
    std::function<NodePtr()> build;
    bool baseBuilt;
  } cases[] = {
      {"add", [&] { return makeOp<AddOp>({x, 1.0}); }, true},
      {"clamp", [&] { return makeOp<ClampOp>({x, 0.0, 1.0}); }, true},
      {"div", [&] { return makeOp<DivOp>({x, 1.0}); }, true},
      {"ge", [&] { return makeOp<GEOp>({x, 1.0}); }, true},
      {"le", [&] { return makeOp<LEOp>({x, 1.0}); }, true},
      {"max", [&] { return makeOp<MaxOp>({x}); }, true},
      {"min", [&] { return makeOp<MinOp>({x}); }, true},
      {"mul", [&] { return makeOp<MulOp>({x, 1.0}); }, true},
      {"norm pred", [&] { return makeOp<NormPredOp>({x}); }, true},
      {"imagenet", [&] { return makeOp<NormalizeImagenetOp>({x}); }, true},
      {"minus one one", [&] { return makeOp<NormalizeMinusOneOneOp>({x}); }, true},
      {"one minus", [&] { return makeOp<OneMinusOp>({x}); }, true},
      {"sum", [&] { return makeOp<SumOp>({x, V{1}, true}); }, true},
      {"repeat", [&] { return makeOp<RepeatOp>({x, V{1, 1, 1, 1}, ColorFormat::keep}); }, true},
      {"cat", [&] { return makeOp<CatOp>({NodeList{x}, 1, ColorFormat::raw}); }, false},
      {"ensure order", [&] { return makeOp<EnsureOrderOp>({x, TensorOrder::bhwc}); }, false},
      {"index", [&] { return makeOp<IndexOp>({x, TensorIndexList{Slice()}}); }, false},
      {"interpolate", [&] { return makeOp<Interpolate2DOp>({x, 2, 2, Interpolation::nearest, false, false}); },
       false},
      {"to colour", [&] { return makeOp<ToColorOp>({x, ColorFormat::bgr}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case starts both counts at zero.
    LogCapture log;
    c.build();
    EXPECT_EQ(log.count("default asserts"), c.baseBuilt ? 1 : 0);
    // A virtual call made while a base constructor runs reaches the base's own name(), not the
    // derived one, which is why the line says base and not Add or Clamp. A node built by the base
    // constructor writes it three times; a class that sets its own declarations leaves it out.
    EXPECT_EQ(log.count("get first op to evaluate on base"), c.baseBuilt ? 3 : 0);
  }
}

// The positions of the arguments a step reads, in the order it reads them.
std::vector<int> positionsRead(const LogCapture& log) {
  std::vector<int> positions;
  for (const std::string& line : log.lines()) {
    // rfind with position 0 tests for a prefix. The 7 skips the characters of the prefix, and stoi
    // stops at the first non-digit, so "index: 1 has type 1 ..." yields 1.
    if (line.rfind("index: ", 0) == 0) positions.push_back(std::stoi(line.substr(7)));
  }
  return positions;
}

TEST_F(OpsTest, ArgumentsAreReadInPositionOrder) {
  using V = std::vector<int64_t>;
  // Holds real values because these nodes are run as well as built.
  const NodePtr x = constant(at::rand({1, 3, 4, 4}));
  const struct {
    const char* label;
    std::function<NodePtr()> build;
    // Positions read while the node is built, because a declaration depends on them. Interpolate
    // needs 1 and 2 for its target height and width, while clamp declares its input's sizes and
    // reads none.
    std::vector<int> construction;
    // Positions read when the node is evaluated. Construction does not save the run these reads:
    // interpolate reads 1 and 2 a second time.
    std::vector<int> run;
  } cases[] = {
      {"clamp", [&] { return makeOp<ClampOp>({x, 0.0, 1.0}); }, {}, {1, 2}},
      {"sum", [&] { return makeOp<SumOp>({x, V{1}, true}); }, {}, {1, 2}},
      {"repeat", [&] { return makeOp<RepeatOp>({x, V{1, 1, 1, 1}, ColorFormat::keep}); }, {1}, {1, 2}},
      {"interpolate", [&] { return makeOp<Interpolate2DOp>({x, 2, 3, Interpolation::bilinear, false, true}); },
       {1, 2}, {1, 2, 3, 4, 5}},
      {"cat", [&] { return makeOp<CatOp>({NodeList{x, x}, 1, ColorFormat::raw}); }, {0}, {1, 2}},
      {"to colour", [&] { return makeOp<ToColorOp>({x, ColorFormat::bgr, LAB_NORMS{}}); }, {1}, {1, 2}},
      {"index", [&] { return makeOp<IndexOp>({x, TensorIndexList{Slice()}, ColorFormat::keep}); }, {0, 1},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the block below so that the node survives the first capture and can be run
    // under the second. Reads made by the two phases are thereby kept apart.
    NodePtr node;
    {
      LogCapture log;
      node = c.build();
      EXPECT_EQ(positionsRead(log), c.construction);
    }
    LogCapture log;
    evaluated(node);
    EXPECT_EQ(positionsRead(log), c.run);
  }

  // The target order is read before the first input is looked up.
  LogCapture log;
  makeOp<EnsureOrderOp>({x, TensorOrder::hwc});
  const std::vector<std::string> lines = log.lines();
  // The line contains typeid's name for the enum, which differs between compilers, so the text is
  // formatted here instead of being written out.
  const auto order = std::find(lines.begin(), lines.end(),
                               fmt::format("index: 1 has type 1 and we try to get {}", typeid(TensorOrder).name()));
  const auto first = std::find(lines.begin(), lines.end(), "get first op to evaluate on EnsureOrder");
  // Both searches must have succeeded before their positions are compared. A missing line would
  // give the end iterator, which could satisfy the comparison by accident.
  ASSERT_NE(order, lines.end());
  ASSERT_NE(first, lines.end());
  EXPECT_LT(order - lines.begin(), first - lines.begin());
}

TEST_F(OpsTest, MakeOpRefusesSizesThatDisagreeWithTheOrder) {
  // Three sizes against an order of four dimensions. The leaf itself raises no objection because
  // it does not go through makeOp; the operator takes both over and is refused.
  const NodePtr threeSizes = declared({3, 4, 5}, TensorOrder::bchw);
  LogCapture log;
  EXPECT_THROW(makeOp<OneMinusOp>({threeSizes}), std::exception);
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "dims don't match");
  // Only the start of the hash line can be compared, as the refused node is never returned and its
  // hash cannot be asked for.
  EXPECT_EQ(lines[lines.size() - 2].rfind("hash (", 0), 0u);
  EXPECT_FALSE(log.has("dims match"));
  // The refused node is gone, and with it its hold on its input.
  EXPECT_EQ(threeSizes.use_count(), 1);
}

struct RefusalCase {
  const char* label;
  // Either builds a node or builds and evaluates it, depending on where the refusal is expected.
  // Cases wrapped in evaluated have arguments that are examined when the operator runs.
  std::function<void()> attempt;
  std::string logLine;
};

TEST_F(OpsTest, RefusalsLogTheirTextAndThrow) {
  using V = std::vector<int64_t>;
  // Carries values for the cases that must reach an operator's run. The cases refused during
  // construction need sizes alone and use image below.
  const NodePtr x = constant(at::ones({1, 3, 2, 2}));
  const auto image = [] { return declared({1, 3, 480, 640}); };

  // Literal types matter in this table. Add accepts 2.0 but refuses the int 2, and a single int 0
  // among the double bounds is enough for norm pred to refuse the whole set.
  const RefusalCase cases[] = {
      {"repeat list of the wrong length",
       [&] { makeOp<RepeatOp>({image(), V{1, 3, 1}, ColorFormat::keep}); }, "repeat op sizes error"},
      {"index entry that is no slice",
       [&] { makeOp<IndexOp>({image(), TensorIndexList{Slice(), 0}}); }, "index is no slice"},
      {"index list longer than the sizes",
       [&] { makeOp<IndexOp>({declared({3, 4}, TensorOrder::ch), TensorIndexList{Slice(), Slice(), Slice()}}); },
       "Index declares no size 2"},
      {"interpolate over three sizes",
       [&] { makeOp<Interpolate2DOp>({declared({3, 4, 5}, TensorOrder::chw), 2, 2, Interpolation::bilinear, false, false}); },
       "interpolate2D declares no size 3"},
      {"to colour over one size",
       [&] { makeOp<ToColorOp>({declared({5}, TensorOrder::w), ColorFormat::rgb}); }, "ToColor declares no size 1"},
      {"to colour keep",
       [&] { makeOp<ToColorOp>({image(), ColorFormat::keep}); }, "can't get number of channels for this format"},
      {"no input node",
       [&] { makeOp<AddOp>({1.0, 2.0}); },
       "could not get op to evaluate for input op. Did you forget to set input? base"},
      {"mul by a string",
       [&] { evaluated(makeOp<MulOp>({x, std::string("two")})); }, "not implemented in mul"},
      {"div by a bool", [&] { evaluated(makeOp<DivOp>({x, true})); }, "not implemented in div"},
      {"add an int", [&] { evaluated(makeOp<AddOp>({x, 2})); }, "not implemented in add"},
      {"norm pred with an int bound",
       [&] { evaluated(makeOp<NormPredOp>({x, 0.0, 1.0, 0, 1.0})); }, "norm not implemented"},
      {"norm pred with three arguments",
       [&] { evaluated(makeOp<NormPredOp>({x, 0.0, 1.0})); }, "norm not implemented"},
      {"index with four arguments",
       [&] { evaluated(makeOp<IndexOp>({x, TensorIndexList{Slice()}, ColorFormat::keep, 1})); },
       "Index op not impl"},
      {"to colour with four arguments",
       [&] { evaluated(makeOp<ToColorOp>({x, ColorFormat::bgr, LAB_NORMS{}, 1})); },
       "tocolor not implemented"},
  };

  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // Checks no more than the common base class, since the log line is what identifies the
    // refusal. The test on library errors further down checks exact exception types instead.
    EXPECT_THROW(c.attempt(), std::exception);
    EXPECT_EQ(log.levelOf(c.logLine), spdlog::level::err) << c.logLine;
  }
}

TEST_F(OpsTest, RepeatTracesItsListAndCountBeforeRefusing) {
  const NodePtr image = declared({1, 3, 480, 640});
  LogCapture log;
  EXPECT_THROW(makeOp<RepeatOp>({image, std::vector<int64_t>{1, 3, 1}, ColorFormat::keep}), std::exception);
  // The refused list is followed by the number of sizes the input has. Here a list of three meets
  // an input of four, and the line lets a reader of the log see the mismatch.
  EXPECT_TRUE(log.has("(1, 3, 1, ) 4"));
}

TEST_F(OpsTest, WrongKindsAndMissingPositionsRaiseTheLibraryErrors) {
  const NodePtr x = constant(at::ones({1, 1, 2, 2}));
  // Cat takes its declarations from its first node, so an empty list already fails while the node
  // is being built.
  EXPECT_THROW(makeOp<CatOp>({NodeList{}, 1, ColorFormat::raw}), std::out_of_range);
  EXPECT_THROW(evaluated(makeOp<AddOp>({x})), std::out_of_range);
  // The lower bound is an int where a double is read. The argument variant does not convert
  // between its kinds, so 0 fails where 0.0 would work.
  EXPECT_THROW(evaluated(makeOp<ClampOp>({x, 0, 1.0})), std::bad_variant_access);
  // An input that yields no tensor.
  EXPECT_THROW(evaluated(makeOp<OneMinusOp>({declared({1, 1, 2, 2})})), std::bad_variant_access);
  // An order without a dimension count fails in the dimension check itself.
  EXPECT_THROW(makeOp<OneMinusOp>({declared({1}, TensorOrder::nonInit)}), std::invalid_argument);
  // A failed run leaves the node unevaluated.
  const NodePtr failing = makeOp<MulOp>({x, std::string("no")});
  EXPECT_THROW(evaluated(failing), std::exception);
  EXPECT_FALSE(failing->evaluated);
}

TEST_F(OpsTest, NamesAreExact) {
  const NodePtr x = declared({1, 3, 4, 4});
  using V = std::vector<int64_t>;
  // Spelling is part of the contract because names appear in trace lines such as "created Clamp".
  // It is not uniform: "mul" and "interpolate2D" begin in lower case, while the others begin with
  // a capital.
  const std::vector<std::pair<NodePtr, std::string>> named = {
      {makeOp<AddOp>({x, 1.0}), "Add"},
      {makeOp<CatOp>({NodeList{x}, 1, ColorFormat::raw}), "Cat"},
      {makeOp<ClampOp>({x, 0.0, 1.0}), "Clamp"},
      {makeOp<DivOp>({x, 1.0}), "Div"},
      {makeOp<EnsureOrderOp>({x, TensorOrder::bhwc}), "EnsureOrder"},
      {makeOp<GEOp>({x, 1.0}), "Ge"},
      {makeOp<IndexOp>({x, TensorIndexList{Slice()}}), "Index"},
      {makeOp<Interpolate2DOp>({x, 2, 2, Interpolation::nearest, false, false}), "interpolate2D"},
      {makeOp<LEOp>({x, 1.0}), "Le"},
      {makeOp<MaxOp>({x}), "Max"},
      {makeOp<MinOp>({x}), "Min"},
      {makeOp<MulOp>({x, 1.0}), "mul"},
      {makeOp<NormPredOp>({x}), "NormPred"},
      {makeOp<NormalizeImagenetOp>({x}), "NormalizeImagenet"},
      {makeOp<NormalizeMinusOneOneOp>({x}), "NormalizeMinusOneOne"},
      {makeOp<OneMinusOp>({x}), "OneMinus"},
      {makeOp<RepeatOp>({x, V{1, 1, 1, 1}, ColorFormat::keep}), "Repeat"},
      {makeOp<SumOp>({x, V{1}, true}), "Sum"},
      {makeOp<ToColorOp>({x, ColorFormat::bgr}), "ToColor"},
  };
  for (const auto& [node, name] : named) {
    EXPECT_EQ(node->name(), name);
  }
}

}  // namespace
}  // namespace ombrix
