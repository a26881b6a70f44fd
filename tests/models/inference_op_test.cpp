// The inference node: its declared sizes by argument form, its names, the
// sharing of one model call between nodes that take different outputs, and its
// failures.
#include "ombrix-ai/models/inference_op.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_model.h"
#include "model_test_support.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/models/model_server.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::bchwArgs;
using modeltest::callsOf;
using modeltest::memoryModel;
using testsupport::LogCapture;

// Counts its runs; three outputs from one call.
const std::string countingSource =
    "def forward(self, x):\n"
    "  self.calls = self.calls + 1\n"
    "  return (x, x + 1, x * 2)\n"
    "def _infer_with_pad_aug(self, x):\n"
    "  self.calls = self.calls + 1\n"
    "  return (x * 3, x)\n";

// A leaf yielding a fixed record, declaring the record's sizes unless told.
class SourceNode : public NodeOp {
 public:
  // The tensor is not part of the arguments, so sources holding different tensors present the same
  // name and the same argument list. A test that needs separate cached results can't get them by
  // changing only the tensor.
  SourceNode(OmbrixTensor value, std::vector<int64_t> sizes) : value(std::move(value)) {
    arguments = {int32_t{7}};
    declaredSizes = std::move(sizes);
    declaredOrder = TensorOrder::bchw;
    declaredDevice = DeviceType::cpu;
  }
  std::string name() override { return "source"; }
  // Index 0 selects the alternative for a single value, the one that valueOf() unwraps again.
  NodeResult run() override { return NodeResult(std::in_place_index<0>, OmbrixIValue(value)); }
  OmbrixTensor value;
};

// Takes the declared sizes from the tensor itself, so declaration and record can't disagree when
// the graph is run.
NodePtr source(const OmbrixTensor& value) {
  return std::make_shared<SourceNode>(value, value.tensor.sizes().vec());
}
// A leaf with an empty record that only declares sizes. It suits tests that build, name or hash
// nodes without running them; evaluating it would hand an empty tensor to the model.
NodePtr declaredOnly(std::vector<int64_t> sizes) {
  return std::make_shared<SourceNode>(OmbrixTensor(), std::move(sizes));
}

// Runs the graph ending in this node and unwraps its one tensor. Exceptions from the run pass
// through unchanged, which the test of bad output indices relies on.
at::Tensor valueOf(const NodePtr& node) {
  return std::get<OmbrixIValue>(evaluateGraph(*node, nullptr, " ")).toTensor().tensor;
}

class InferenceOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // exchange() turns verbose logging on and yields the earlier setting in one step; TearDown
    // puts it back so that the setting doesn't leak into other tests.
    savedVerbose = verboseLogging.exchange(true);
    registerModels();
  }
  void TearDown() override { verboseLogging = savedVerbose; }

  // A new registry on the same cache, with its models not yet loaded.
  void registerModels() {
    // The same model name and arguments give the same call key in each round of a test's loop.
    // Without clearing, the "neither" case would find the outputs of the round before it and count
    // no run at all.
    cache->clear();
    // A new server loads its modules anew, so their `calls` attribute starts at 0 again and the
    // counts belong to this round alone.
    server = std::make_shared<ModelServer>(cache);
    server->registerModel(memoryModel("count", "Counting", countingSource));
    server->registerModel(memoryModel("z o", "Counting", countingSource));
    server->registerModel(memoryModel("gup4", "Counting", countingSource));
  }

  // Builds the seven-argument form: the model, its inputs, the common and inference arguments, a
  // null, the server and, last, the index of the output that this node hands on.
  NodePtr inference(NodePtr input, int32_t output, InferenceArgs args = bchwArgs(),
                    const std::string& model = "count") {
    return makeOp<InferenceOp>({ModelIdent(model), NodeList{std::move(input)}, CommonArgs{}, args,
                                nullptr, server, output});
  }
  // Reads the counter inside the module that the server loaded, so it counts real executions and
  // not answers from the cache. Ask for it after a run, as the tests here do.
  int64_t calls(const std::string& name = "count") {
    OmbrixModel* model = nullptr;
    EXPECT_TRUE(server->find(name, model));
    return callsOf(model);
  }

  bool savedVerbose = false;
  // Must stay declared before `server`, whose initializer takes this pointer; members are
  // initialized in the order of declaration.
  std::shared_ptr<CacheServer> cache = std::make_shared<CacheServer>(16);
  std::shared_ptr<ModelServer> server = std::make_shared<ModelServer>(cache);
  OmbrixTensor input = modeltest::image(4, 6);
};

// Two nodes on one input take output 0 (x) and output 2 (x * 2) of the same call. Each case
// chooses which of them keeps its cache server, and the module's counter tells whether the second
// evaluation ran the model again.
TEST_F(InferenceOpTest, NodesOnOutputsOfOneCallShareItThroughTheCache) {
  const struct {
    const char* label;
    bool firstCached;
    bool secondCached;
    int64_t runs;
  } cases[] = {
      {"both with a cache server", true, true, 1},
      {"neither", false, false, 2},
      // A node without a cache server still finds what another node stored.
      {"only the first", true, false, 1},
      {"only the second", false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    registerModels();
    const NodePtr x = source(input);
    const NodePtr first = inference(x, 0);
    const NodePtr second = inference(x, 2);
    // The output index counts in the node's own hash but not in the call hash. That lets the nodes
    // keep separate results while sharing one entry for the model's outputs.
    EXPECT_NE(first->hash(), second->hash());
    EXPECT_EQ(dynamic_cast<InferenceOp&>(*first).callHash(),
              dynamic_cast<InferenceOp&>(*second).callHash());
    // The test hands the node no cache, only the model server, so the cache server must have been
    // taken over from there.
    EXPECT_EQ(first->cacheServer, cache);
    if (!c.firstCached) first->setCacheServer(nullptr);
    if (!c.secondCached) second->setCacheServer(nullptr);

    // The order of evaluation decides the counts. With only the first node cached, its outputs are
    // stored before the second looks for them: one run. With only the second cached, the first
    // leaves nothing behind: two runs.
    EXPECT_TRUE(at::equal(valueOf(first), input.tensor));
    EXPECT_TRUE(at::equal(valueOf(second), input.tensor * 2));
    EXPECT_EQ(calls(), c.runs);
  }
}

TEST_F(InferenceOpTest, WithoutACacheServerNothingIsStored) {
  const NodePtr node = inference(source(input), 1);
  node->setCacheServer(nullptr);
  EXPECT_TRUE(at::equal(valueOf(node), input.tensor + 1));
  EXPECT_TRUE(cache->entries.empty());
}

struct DeclareCase {
  const char* label;
  // A function rather than a ready list, because each case receives its input node and the
  // fixture's server when the loop reaches it.
  std::function<std::vector<NodeArgument>(NodePtr input, std::shared_ptr<ModelServer>)> arguments;
  std::vector<int64_t> sizes;
  TensorOrder order;
  std::string name;
};

TEST_F(InferenceOpTest, EachArgumentFormDeclaresItsSizesAndOrder) {
  // Changes only the output order, from which the seven-argument form derives its sizes.
  const auto withOrder = [](TensorOrder order) {
    InferenceArgs args = bchwArgs();
    args.outputOrder = order;
    return args;
  };
  const CommonArgs cpu;
  const int64_t H = 480, W = 640;
  const DeclareCase cases[] = {
      {"seven, bhw",
       [&](NodePtr in, auto s) {
         // The order bhw has no channel dimension, so the input's {1, 3, 480, 640} becomes {1,
         // 480, 640}.
         return std::vector<NodeArgument>{ModelIdent("count"), NodeList{in}, cpu,
                                          withOrder(TensorOrder::bhw), nullptr, s, 0};
       },
       {1, H, W}, TensorOrder::bhw, "Inference (count) (0)"},
      {"seven, bchw copies the input's channels",
       [&](NodePtr in, auto s) {
         return std::vector<NodeArgument>{ModelIdent("gup4"), NodeList{in}, cpu,
                                          withOrder(TensorOrder::bchw), nullptr, s, 2};
       },
       {1, 3, H, W}, TensorOrder::bchw, "Inference (gup4) (2)"},
      {"nine, nbchw",
       [&](NodePtr in, auto s) {
         // With nine arguments the sizes and order at the end decide: the node declares five
         // dimensions in nbchw although its input has four.
         return std::vector<NodeArgument>{ModelIdent("count"), NodeList{in}, cpu, bchwArgs(), nullptr, s, 1,
                                          std::vector<int64_t>{1, 4, 4, H, W}, TensorOrder::nbchw};
       },
       {1, 4, 4, H, W}, TensorOrder::nbchw, "Inference (count) (1)"},
      {"ten, with a method",
       [&](NodePtr in, auto s) {
         // The tenth argument names the method to call, and the node's name then shows it between
         // the model and the output index.
         return std::vector<NodeArgument>{ModelIdent("z o"), NodeList{in}, cpu, bchwArgs(), nullptr, s, 0,
                                          std::vector<int64_t>{1, 1, H, W}, TensorOrder::bchw,
                                          std::string("_infer_with_pad_aug")};
       },
       {1, 1, H, W}, TensorOrder::bchw, "Inference (z o) (_infer_with_pad_aug) (0)"},
  };
  for (const DeclareCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Nothing is evaluated here, so an input that only declares its sizes is enough.
    const NodePtr node = makeOp<InferenceOp>(c.arguments(declaredOnly({1, 3, H, W}), server));
    EXPECT_EQ(node->sizes(), c.sizes);
    EXPECT_EQ(node->order(), c.order);
    EXPECT_EQ(node->device(), DeviceType::cpu);
    EXPECT_EQ(node->name(), c.name);
  }
}

TEST_F(InferenceOpTest, TheCallHashLeavesOutTheIndexAndTheDeclaredSizesButNotAMethod) {
  const NodePtr x = source(input);
  const auto call = [&](std::vector<NodeArgument> arguments) {
    // The lambda returns the hash by value, so it outlives the temporary node, which is gone at
    // the end of this statement.
    return dynamic_cast<InferenceOp&>(*makeOp<InferenceOp>(std::move(arguments))).callHash();
  };
  const OpHash seven = call({ModelIdent("count"), NodeList{x}, CommonArgs{}, bchwArgs(), nullptr, server, 0});
  // Output 1 and the sizes {1, 1, 2, 2} both differ from the call above, yet the key is the same,
  // as neither changes what the model computes.
  EXPECT_EQ(call({ModelIdent("count"), NodeList{x}, CommonArgs{}, bchwArgs(), nullptr, server, 1,
                  std::vector<int64_t>{1, 1, 2, 2}, TensorOrder::bchw}),
            seven);
  // Naming the method, even the default one, makes it part of the key.
  EXPECT_NE(call({ModelIdent("count"), NodeList{x}, CommonArgs{}, bchwArgs(), nullptr, server, 0,
                  std::vector<int64_t>{1, 3, 4, 6}, TensorOrder::bchw, std::string("forward")}),
            seven);
}

// The positions the constructor reads, in order (the factory's hashing follows).
TEST_F(InferenceOpTest, TheConstructorReadsItsArgumentsInTheOrderOfItsSteps) {
  const NodePtr in = declaredOnly({1, 3, 8, 8});
  const struct {
    const char* label;
    std::vector<NodeArgument> arguments;
    // Seven arguments read the input (1) and the inference arguments (3, twice) to work out sizes
    // and order. The longer forms read 7 and 8 instead, and ten also reads 9. Each form ends with
    // the common arguments (2) and the server (5).
    std::vector<int> positions;
  } cases[] = {
      {"seven", {ModelIdent("count"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr, server, 0}, {1, 3, 3, 2, 5}},
      {"nine",
       {ModelIdent("count"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr, server, 0,
        std::vector<int64_t>{1, 3, 8, 8}, TensorOrder::bchw},
       {7, 8, 2, 5}},
      {"ten",
       {ModelIdent("count"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr, server, 0,
        std::vector<int64_t>{1, 3, 8, 8}, TensorOrder::bchw, std::string("forward")},
       {7, 8, 9, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // Constructed directly and not through makeOp, whose hashing would read arguments too and add
    // its own lines to the log.
    InferenceOp node(c.arguments);
    std::vector<int> read;
    for (const std::string& line : log.lines()) {
      // rfind() with position 0 tests for a prefix; "index: " has seven characters, so "index: 3"
      // yields 3.
      if (line.rfind("index: ", 0) == 0) read.push_back(std::stoi(line.substr(7)));
    }
    EXPECT_EQ(read, c.positions);
  }
}

TEST_F(InferenceOpTest, TheDeviceComesFromTheCommonArgs) {
  CommonArgs cuda;
  cuda.device = DeviceType::cuda;
  // The input declares cpu, so cuda in the result can't have been copied from it.
  const NodePtr node = makeOp<InferenceOp>(
      {ModelIdent("count"), NodeList{declaredOnly({1, 3, 8, 8})}, cuda, bchwArgs(), nullptr, server, 0});
  EXPECT_EQ(node->device(), DeviceType::cuda);
}

// The named method returns x * 3 first where forward returns x. If both nodes shared a key, the
// one evaluated second would get the other's tensor and the counter would stop at 1.
TEST_F(InferenceOpTest, TheTenArgumentFormCallsItsMethodUnderItsOwnKey) {
  const NodePtr x = source(input);
  const NodePtr plain = inference(x, 0);
  const NodePtr named = makeOp<InferenceOp>({ModelIdent("count"), NodeList{x}, CommonArgs{}, bchwArgs(),
                                             nullptr, server, 0, std::vector<int64_t>{1, 3, 4, 6},
                                             TensorOrder::bchw, std::string("_infer_with_pad_aug")});
  EXPECT_NE(dynamic_cast<InferenceOp&>(*plain).callHash(), dynamic_cast<InferenceOp&>(*named).callHash());
  EXPECT_TRUE(at::equal(valueOf(named), input.tensor * 3));
  EXPECT_TRUE(at::equal(valueOf(plain), input.tensor));
  EXPECT_EQ(calls(), 2);
}

TEST_F(InferenceOpTest, AnOutputIndexPastTheOutputsFailsWhenRun) {
  // The model has outputs 0 to 2, so 3 is the first index past the end. Building the node succeeds
  // for both values, since the number of outputs is known only after the call.
  for (int32_t index : {3, -1}) {
    SCOPED_TRACE(index);
    const NodePtr node = inference(source(input), index);
    EXPECT_THROW(valueOf(node), std::out_of_range);
    // A failed run must not mark the node as evaluated, or a later evaluation could take it for
    // finished.
    EXPECT_FALSE(node->evaluated);
  }
}

TEST_F(InferenceOpTest, RefusedNodes) {
  const NodePtr in = declaredOnly({1, 3, 8, 8});
  InferenceArgs hwc = bchwArgs();
  hwc.outputOrder = TensorOrder::hwc;
  const struct {
    const char* label;
    std::vector<NodeArgument> arguments;
    std::vector<std::string> logLines;
  } cases[] = {
      {"unregistered model",
       {ModelIdent("missing"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr, server, 0},
       {"model not found for hash"}},
      {"seven arguments with an order other than bchw or bhw",
       {ModelIdent("count"), NodeList{in}, CommonArgs{}, hwc, nullptr, server, 0},
       {"expected order 4", "cant set sizes"}},
      {"no model server",
       {ModelIdent("count"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr, std::shared_ptr<ModelServer>(), 0},
       {"no model server passed"}},
      {"nine arguments that disagree",
       {ModelIdent("count"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr, server, 0,
        std::vector<int64_t>{1, 8, 8}, TensorOrder::bchw},
       {"dims don't match"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // makeOp covers the constructor and the hashing after it, so a case passes whichever of the
    // two refuses; the log lines tell the reasons apart.
    EXPECT_THROW(makeOp<InferenceOp>(c.arguments), std::exception);
    for (const std::string& line : c.logLines) EXPECT_TRUE(log.has(line)) << line;
  }
  // Eight arguments leave the order "non init", which has no dimension count.
  EXPECT_THROW(makeOp<InferenceOp>({ModelIdent("count"), NodeList{in}, CommonArgs{}, bchwArgs(), nullptr,
                                    server, 0, std::vector<int64_t>{1}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace ombrix
