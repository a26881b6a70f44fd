/*
 * Covers NodeArgument, the variant of what a node can be given, and the parts of NodeOp that work
 * without evaluating a graph: construction, typed access to arguments, declared fields and failing
 * calls. SourceNode is a leaf that sets its declared fields itself, while PassNode uses the
 * argument constructor, which takes them from the first node it finds. Several tests read the
 * console log to see how far a call got, so their LogCapture has to exist before that call.
 */
#include "ombrix-ai/graph/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ombrix-ai/graph/cache.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using testsupport::LogCapture;

// A leaf that declares what it is told.
class SourceNode : public NodeOp {
 public:
  // Uses the default base constructor, since a leaf has no input to take these fields from.
  SourceNode(std::vector<int64_t> sizes, TensorOrder order, DeviceType device) {
    declaredSizes = std::move(sizes);
    declaredOrder = order;
    declaredDevice = device;
  }
  std::string name() override { return "source"; }
  // An empty result is enough, as these tests never evaluate a node.
  NodeResult run() override { return NodeResult(); }
};

// Built on the argument constructor: declares its first input's fields.
class PassNode : public NodeOp {
 public:
  using NodeOp::NodeOp;
  std::string name() override { return "pass"; }
  NodeResult run() override { return NodeResult(); }
};

// Sizes are not matched against the order here: tests that merely need some node pass {1} with the
// default order.
std::shared_ptr<SourceNode> source(std::vector<int64_t> sizes, TensorOrder order = TensorOrder::bchw,
                                   DeviceType device = DeviceType::cpu) {
  return std::make_shared<SourceNode>(std::move(sizes), order, device);
}

// A literal binds to the alternative of its own type; the never-built kinds and
// 64-bit integers cannot be reached by accident.
static_assert(!std::is_constructible_v<NodeArgument, int64_t>);
static_assert(!std::is_constructible_v<NodeArgument, uint64_t>);
// A new alternative in the middle would shift the indexes checked below, which also appear in log
// lines, so the count is pinned as well.
static_assert(std::variant_size_v<NodeArgument> == 28);

TEST(NodeArgument, BindsEachLiteralToItsAlternative) {
  const NodePtr node = source({1});
  const struct {
    const char* what;
    // The conversion under test happens where a case initialises this member. A char pointer could
    // also turn into a bool, so "forward" has to land on the string at 24 and not on the bool at
    // 8.
    NodeArgument argument;
    size_t index;
  } cases[] = {
      {"int", 3, 0},
      {"order", TensorOrder::bhwc, 1},
      {"format", ColorFormat::lab, 4},
      {"node", node, 5},
      {"derived node", source({2}), 5},
      {"float", 1.5f, 6},
      {"double", 1.5, 7},
      {"bool", true, 8},
      {"sizes", std::vector<int64_t>{1, 2}, 10},
      {"lab norms", LAB_NORMS{}, 11},
      {"slices", TensorIndexList{at::indexing::Slice(0, 2)}, 12},
      {"interpolation", Interpolation::area, 14},
      {"node list", NodeList{node, node}, 15},
      {"tensor", at::Tensor(), 17},
      {"inference args", InferenceArgs{}, 19},
      {"common args", CommonArgs{}, 20},
      {"model ident", ModelIdent("m"), 21},
      {"model server", std::shared_ptr<ModelServer>(), 22},
      {"string", std::string("forward"), 24},
      {"c string", "forward", 24},
      {"null", nullptr, 27},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.argument.index(), c.index) << c.what;
  }
}

TEST(NodeArgument, CopiesShareNodesAndCopyVectors) {
  const NodePtr node = source({1});
  NodeArgument original = NodeList{node};
  NodeArgument copy = original;
  // The copy owns its own vector, so the original keeps one element; the elements are shared
  // pointers, so both lists lead to the same node.
  std::get<NodeList>(copy).push_back(node);
  EXPECT_EQ(std::get<NodeList>(original).size(), 1u);
  EXPECT_EQ(std::get<NodeList>(copy)[0].get(), node.get());
}

TEST(NodeOp, DefaultConstructionStartsEmpty) {
  const auto node = source({});
  NodeOp plain;
  EXPECT_EQ(plain.order(), TensorOrder::nonInit);
  EXPECT_EQ(plain.device(), DeviceType::cpu);
  EXPECT_TRUE(plain.arguments.empty());
  EXPECT_TRUE(plain.inputs.empty());
  EXPECT_TRUE(plain.sizes().empty());
  EXPECT_FALSE(plain.evaluated);
  EXPECT_FALSE(plain.hashed);
  EXPECT_EQ(plain.nodeHash, OpHash{});
  EXPECT_EQ(plain.cacheServer, nullptr);
  // Index 0 is the variant's first alternative; a matrix result would be at index 1.
  EXPECT_EQ(plain.result.index(), 0u);
  EXPECT_EQ(plain.name(), "base");
}

TEST(NodeOp, GetReturnsTheValueOfEachReadType) {
  const NodePtr node = source({1});
  InferenceArgs inference;
  inference.sampleCount = 7;
  // The node is required, because this constructor throws without one. Positions count constants
  // as well as nodes, so the 4 is read as get<int32_t>(1).
  PassNode pass({node, 4, TensorOrder::hwc, ColorFormat::rgb, 0.25f, 2.5, true, std::vector<int64_t>{5, 6},
                 LAB_NORMS{1, 2, 3}, TensorIndexList{at::indexing::Slice(1, 3)}, Interpolation::bicubic,
                 NodeList{node}, inference, CommonArgs{false, true, DeviceType::cpu}, ModelIdent("m"),
                 std::shared_ptr<ModelServer>(), std::string("method")});
  EXPECT_EQ(pass.get<NodePtr>(0), node);
  EXPECT_EQ(pass.get<int32_t>(1), 4);
  EXPECT_EQ(pass.get<TensorOrder>(2), TensorOrder::hwc);
  EXPECT_EQ(pass.get<ColorFormat>(3), ColorFormat::rgb);
  EXPECT_EQ(pass.get<float>(4), 0.25f);
  EXPECT_EQ(pass.get<double>(5), 2.5);
  EXPECT_TRUE(pass.get<bool>(6));
  EXPECT_EQ(pass.get<std::vector<int64_t>>(7), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(pass.get<LAB_NORMS>(8).abScale, 3.0);
  EXPECT_EQ(pass.get<TensorIndexList>(9).at(0).slice().stop(), 3);
  EXPECT_EQ(pass.get<Interpolation>(10), Interpolation::bicubic);
  EXPECT_EQ(pass.get<NodeList>(11).at(0), node);
  EXPECT_EQ(pass.get<InferenceArgs>(12).sampleCount, 7);
  EXPECT_TRUE(pass.get<CommonArgs>(13).writeLogs);
  EXPECT_EQ(pass.get<ModelIdent>(14).name, "m");
  // A null server is a value like the others: get checks the kind of the argument, not whether the
  // pointer is set.
  EXPECT_EQ(pass.get<std::shared_ptr<ModelServer>>(15), nullptr);
  EXPECT_EQ(pass.get<std::string>(16), "method");
}

TEST(NodeOp, GetOfTheWrongKindFailsAfterItsTraceLine) {
  PassNode pass({source({1}), 2.5});
  LogCapture log;
  // The line is written before the typed access, so a failure leaves the position, the index
  // actually held (7, a double) and the requested type in the log.
  EXPECT_THROW(pass.get<bool>(1), std::bad_variant_access);
  EXPECT_EQ(log.count(std::string("index: 1 has type 7 and we try to get ") + typeid(bool).name()), 1);
  EXPECT_THROW(pass.get<float>(1), std::bad_variant_access);  // a double is not a float
  EXPECT_THROW(pass.get<int32_t>(0), std::bad_variant_access);
}

TEST(NodeOp, GetOutsideTheArgumentsFailsBeforeLogging) {
  PassNode pass({source({1}), 2.5});
  LogCapture log;
  // Two arguments make 0 and 1 valid. The -1 must fail just as a position past the end does, and
  // before any trace line is written.
  for (int32_t position : {-1, 2, 100}) {
    EXPECT_THROW(pass.get<double>(position), std::out_of_range) << position;
  }
  EXPECT_EQ(log.countContaining("index: "), 0);
}

// The first node wins wherever it stands: constants are skipped, and a node list counts through
// its first element. {NodeList{a, b}, c} therefore takes a, and {c, NodeList{a, b}} takes c.
TEST(NodeOp, DeclaresTheFirstInputsSizesOrderAndDevice) {
  const auto a = source({1, 3, 10, 20}, TensorOrder::bchw, DeviceType::cuda);
  const auto b = source({5, 6}, TensorOrder::hw, DeviceType::cpu);
  const auto c = source({7}, TensorOrder::w, DeviceType::cpu);
  const struct {
    const char* what;
    std::vector<NodeArgument> arguments;
    std::shared_ptr<SourceNode> expected;
  } cases[] = {
      {"number then node", {7, a}, a},
      {"node list before node", {NodeList{a, b}, c}, a},
      {"node before node list", {c, NodeList{a, b}}, c},
      {"constants around a node", {1.0, true, b, std::string("x")}, b},
  };
  for (const auto& cs : cases) {
    PassNode pass(cs.arguments);
    EXPECT_EQ(pass.sizes(), cs.expected->sizes()) << cs.what;
    EXPECT_EQ(pass.order(), cs.expected->order()) << cs.what;
    EXPECT_EQ(pass.device(), cs.expected->device()) << cs.what;
    // Compares the node itself, since b and c declare the same device.
    EXPECT_EQ(pass.firstInput(), cs.expected) << cs.what;
  }
}

// The three declared fields each look the first input up afresh, and the checks
// run last; all of it as the base class, whose name is "base".
TEST(NodeOp, ConstructionDeclaresEachFieldAndChecksAsTheBase) {
  LogCapture log;
  PassNode pass({source({1})});
  // While the base constructor runs, virtual calls reach the base class, so an override of name()
  // or of the checks in a derived class has no effect yet.
  EXPECT_EQ(log.count("get first op to evaluate on base"), 3);
  EXPECT_EQ(log.count("get first op to evaluate on pass"), 0);
  EXPECT_EQ(log.count("default asserts"), 1);
  EXPECT_EQ(log.lines().back(), "default asserts");
}

TEST(NodeOp, ConstructionWithoutANodeFails) {
  LogCapture log;
  EXPECT_THROW(PassNode(std::vector<NodeArgument>{}), std::exception);
  EXPECT_THROW(PassNode({1, 2.0, std::string("x")}), std::exception);
  // Each construction stops at its first failed lookup, so two attempts leave two search lines,
  // not three apiece.
  EXPECT_EQ(log.count("could not get op to evaluate for input op. Did you forget to set input? base"), 2);
  EXPECT_EQ(log.count("get first op to evaluate on base"), 2);
}

TEST(NodeOp, AnEmptyNodeListFirstIsOutOfRange) {
  // The empty list is already taken as the first input. The search does not move on to the source
  // behind it, and reading the list's first element throws.
  EXPECT_THROW(PassNode({NodeList{}, source({1})}), std::out_of_range);
}

TEST(NodeOp, HeightAndWidthFollowTheDeclaredOrder) {
  EXPECT_EQ(source({2, 3, 480, 640})->height(), 480);
  EXPECT_EQ(source({2, 3, 480, 640})->width(), 640);
  // In bwhc the width is the second size, so the same numbers give 3 where bchw gives 640.
  EXPECT_EQ(source({2, 3, 480, 640}, TensorOrder::bwhc)->width(), 3);
}

TEST(NodeOp, BaseRunFails) {
  PassNode pass({source({1})});
  LogCapture log;
  // The qualified call passes over PassNode's own run, which would succeed.
  EXPECT_THROW(pass.NodeOp::run(), std::exception);
  EXPECT_TRUE(log.has("run should never be called, called on base object"));
}

TEST(NodeOp, ModelServerNeedsAModelServerArgument) {
  LogCapture log;
  // An identifier alone is not enough. Below, an empty pointer is, because only an argument of the
  // server kind is asked for.
  PassNode without({source({1}), ModelIdent("m")});
  EXPECT_THROW(without.modelServer(), std::exception);
  EXPECT_TRUE(log.has("no model server passed"));
  PassNode with({source({1}), std::shared_ptr<ModelServer>()});
  EXPECT_NO_THROW(with.modelServer());
}

TEST(NodeOp, CollectInputValuesKeepsOrderAndRefusesMatrices) {
  {
    LogCapture log;
    EXPECT_TRUE(NodeOp::collectInputValues({}).empty());
    EXPECT_EQ(log.count("126"), 0);
  }
  // Three default results are accepted; the matrix added after them makes the whole call throw.
  std::vector<NodeResult> results(3);
  EXPECT_EQ(NodeOp::collectInputValues(results).size(), 3u);
  results.emplace_back(cv::Mat(1, 1, CV_8U));
  EXPECT_THROW(NodeOp::collectInputValues(results), std::bad_variant_access);
}

TEST(NodeOp, SwitchingTheCacheOffSkipsLookupAndHashing) {
  PassNode pass({source({1})});
  pass.setCacheServer(std::make_shared<CacheServer>());
  // With no server the lookup returns null before it asks for a hash. That matters for nodes whose
  // arguments cannot be hashed, which would throw there.
  pass.setCacheServer(nullptr);
  EXPECT_EQ(pass.cachedResult(), nullptr);
  EXPECT_FALSE(pass.hashed);
}

TEST(NodeOp, IsDestroyedAsItsOwnClassThroughTheBase) {
  struct Tracked : NodeOp {
    explicit Tracked(bool& destroyed) : destroyed(destroyed) {}
    ~Tracked() override { destroyed = true; }
    // Refers to a flag outside the object, because it is read after the object is gone.
    bool& destroyed;
  };
  bool destroyed = false;
  // Deleting through the base pointer reaches ~Tracked only because the destructor of NodeOp is
  // virtual.
  std::unique_ptr<NodeOp> node(new Tracked(destroyed));
  node.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace ombrix
