/*
 * Checks evaluateGraph, which computes a node after its input nodes and reports to an optional
 * progress callback. Graphs are built leaves first from SumNode objects, since a parent takes its
 * children as arguments. Nodes and callback append to the event list of one Graph, so a test can
 * compare the exact interleaving of runs and progress calls. The cache, failure and cancel tests
 * also read the CacheServer queue and the fields that evaluation leaves on a node.
 */
#include "ombrix-ai/graph/evaluate.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrix-ai/graph/cache.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using testsupport::LogCapture;

using Events = std::vector<std::string>;

// The alternative is picked by index, so the matrix is built in place as the one numberOf reads
// back. CV_32S has to match the int32_t given to at<> there.
NodeResult number(int value) { return NodeResult(std::in_place_index<1>, cv::Mat(1, 1, CV_32S, cv::Scalar(value))); }
int numberOf(const NodeResult& result) { return std::get<cv::Mat>(result).at<int32_t>(0, 0); }

// Adds its own value to the values of all its node inputs and records each run.
class SumNode : public NodeOp {
 public:
  SumNode(std::string label, int own, std::vector<NodeArgument> args, Events& events)
      : label(std::move(label)), own(own), events(events) {
    arguments = std::move(args);
  }
  std::string name() override { return label; }
  NodeResult run() override {
    // Counted and recorded before the possible throw, so a failed run still shows as one run and
    // one event.
    ++runs;
    events.push_back("run " + label);
    if (failRun) throw std::runtime_error("run failed");
    int total = own;
    // evaluateGraph fills inputs before it calls run. An entry is one result for a node argument
    // or a vector of results for a node list: own 1 with inputs 2 and {3} gives 6.
    for (const auto& [position, input] : inputs) {
      if (const auto* one = std::get_if<NodeResult>(&input)) {
        total += numberOf(*one);
      } else {
        for (const NodeResult& element : std::get<std::vector<NodeResult>>(input)) total += numberOf(element);
      }
    }
    return number(total);
  }

  std::string label;
  int own;
  Events& events;
  int runs = 0;
  bool failRun = false;
};

class RecordingCallback : public ProgressCallback {
 public:
  // throwAt counts from 1, because calls is raised before the comparison; the default 0 matches no
  // call.
  explicit RecordingCallback(Events& events, int throwAt = 0) : events(events), throwAt(throwAt) {}
  void progress() override {
    ++calls;
    events.push_back("progress");
    if (calls == throwAt) throw std::runtime_error("cancelled");
  }
  Events& events;
  int throwAt;
  int calls = 0;
};

// Owns the event list its nodes refer to, so it has to outlive them and stay where it is while
// they are in use.
struct Graph {
  Events events;
  std::shared_ptr<SumNode> node(std::string label, int own, std::vector<NodeArgument> args = {}) {
    return std::make_shared<SumNode>(std::move(label), own, std::move(args), events);
  }
};

// Entering A and entering B make two calls, and each run has one call before and one after it: 2 +
// 2 * 2 = 6.
TEST(EvaluateGraph, AChainMakesSixProgressCallsInOrder) {
  Graph g;
  auto b = g.node("B", 2);
  auto a = g.node("A", 1, {b});
  RecordingCallback callback(g.events);
  EXPECT_EQ(numberOf(evaluateGraph(*a, &callback, " ")), 3);
  EXPECT_EQ(g.events, (Events{"progress", "progress", "progress", "run B", "progress", "progress", "run A", "progress"}));
  EXPECT_TRUE(a->evaluated);
  EXPECT_TRUE(b->evaluated);
  EXPECT_EQ(numberOf(a->result), 3);
}

TEST(EvaluateGraph, WithoutACallbackMakesNoProgressCalls) {
  Graph g;
  // Inputs are evaluated in argument order, whether single or in a list, so B runs before C and
  // both run before A.
  auto a = g.node("A", 1, {g.node("B", 2), NodeList{g.node("C", 3)}});
  EXPECT_EQ(numberOf(evaluateGraph(*a, nullptr, " ")), 6);
  EXPECT_EQ(g.events, (Events{"run B", "run C", "run A"}));
}

TEST(EvaluateGraph, LogsThePathOfEachNode) {
  Graph g;
  auto a = g.node("A", 1, {g.node("B", 2)});
  LogCapture log;
  evaluateGraph(*a, nullptr, " ");
  // The path starts as the caller's " " and gains " -> " and the name at each level, which is why
  // two spaces stand before the first arrow.
  EXPECT_TRUE(log.has("\n "));
  EXPECT_TRUE(log.has("\n  -> A"));
  EXPECT_TRUE(log.has("run   -> A -> B"));
  EXPECT_TRUE(log.has("run   -> A"));
  EXPECT_TRUE(log.has("op B is not cached"));
}

TEST(EvaluateGraph, ADiamondRunsItsSharedNodeOnce) {
  Graph g;
  auto a = g.node("A", 1);
  auto d = g.node("D", 0, {g.node("B", 10, {a}), g.node("C", 100, {a})});
  RecordingCallback callback(g.events);
  LogCapture log;
  // A is reached through B and through C. The second visit takes the kept result, yet its value
  // counts on both branches: (10 + 1) + (100 + 1) = 112.
  EXPECT_EQ(numberOf(evaluateGraph(*d, &callback, " ")), 112);
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(log.count("A has evaluated result "), 1);
  // The visits are D, B, A, C and A again.
  EXPECT_EQ(callback.calls, 5 + 2 * 4);  // one per visit, two per run
}

TEST(EvaluateGraph, InputsAreKeyedByArgumentPosition) {
  Graph g;
  auto x = g.node("X", 1);
  auto y = g.node("Y", 2);
  auto n = g.node("N", 0, {int32_t{7}, g.node("B", 5), NodeList{x, y}});
  evaluateGraph(*n, nullptr, " ");
  // The constant at position 0 gets no entry, and the later keys are not shifted down: they stay 1
  // and 2.
  ASSERT_EQ(n->inputs.size(), 2u);
  EXPECT_EQ(n->inputs.count(0), 0u);
  EXPECT_EQ(numberOf(std::get<NodeResult>(n->inputs.at(1))), 5);
  const auto& list = std::get<std::vector<NodeResult>>(n->inputs.at(2));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(numberOf(list[0]), 1);
  EXPECT_EQ(numberOf(list[1]), 2);
}

TEST(EvaluateGraph, ASecondEvaluationReturnsTheKeptResult) {
  Graph g;
  auto a = g.node("A", 1, {g.node("B", 2)});
  evaluateGraph(*a, nullptr, " ");
  g.events.clear();
  RecordingCallback callback(g.events);
  EXPECT_EQ(numberOf(evaluateGraph(*a, &callback, " ")), 3);
  EXPECT_EQ(g.events, Events{"progress"});
}

TEST(EvaluateGraph, ACachedNodeRunsNothingBelowIt) {
  auto cache = std::make_shared<CacheServer>();
  Graph first;
  auto a1 = first.node("A", 1, {first.node("B", 2)});
  a1->setCacheServer(cache);
  evaluateGraph(*a1, nullptr, " ");
  // Only A was given the cache server, so B's run adds nothing to the queue.
  ASSERT_EQ(cache->queue.size(), 1u);
  EXPECT_EQ(cache->queue[0], a1->hash());

  // An equal graph of new objects: same hash, answered by the cache.
  Graph second;
  auto b2 = second.node("B", 2);
  auto a2 = second.node("A", 1, {b2});
  a2->setCacheServer(cache);
  RecordingCallback callback(second.events);
  LogCapture log;
  EXPECT_EQ(numberOf(evaluateGraph(*a2, &callback, " ")), 3);
  EXPECT_EQ(second.events, Events{"progress"});
  EXPECT_TRUE(log.has("op A is cached"));
  // A cache hit hands back the value without storing anything on the node, so A still counts as
  // unevaluated.
  EXPECT_FALSE(a2->evaluated);
  EXPECT_TRUE(a2->inputs.empty());
  EXPECT_FALSE(b2->evaluated);
}

TEST(EvaluateGraph, AFailedRunLeavesTheNodeUnevaluatedAndUncached) {
  Graph g;
  auto b = g.node("B", 2);
  auto a = g.node("A", 1, {b});
  auto cache = std::make_shared<CacheServer>();
  a->setCacheServer(cache);
  a->failRun = true;
  EXPECT_THROW(evaluateGraph(*a, nullptr, " "), std::runtime_error);
  EXPECT_FALSE(a->evaluated);
  EXPECT_EQ(a->inputs.size(), 1u);  // inputs stored before the failure stay
  EXPECT_TRUE(b->evaluated);
  EXPECT_TRUE(cache->queue.empty());
}

// A callback that throws at each of its six calls on the chain A(B): the graph is
// left exactly as far as evaluation got, and a later evaluation completes it.
TEST(EvaluateGraph, ACancelAtEachProgressCallLeavesAConsistentGraph) {
  const struct {
    int throwAt;
    int runsOfB, runsOfA;
    bool bEvaluated;
    size_t inputsOfA;
  } cases[] = {
      {1, 0, 0, false, 0},  // entry of A
      {2, 0, 0, false, 0},  // entry of B
      {3, 0, 0, false, 0},  // before B runs
      {4, 1, 0, false, 0},  // after B ran: its result is not kept
      {5, 1, 0, true, 1},   // before A runs
      {6, 1, 1, true, 1},   // after A ran: its result is not kept
  };
  for (const auto& c : cases) {
    Graph g;
    auto b = g.node("B", 2);
    auto a = g.node("A", 1, {b});
    auto cache = std::make_shared<CacheServer>();
    // The server sits on B, so the queue shows whether B's result was kept. Keeping and caching
    // both come after the progress call that follows the run: call 4 stops them, call 5 comes too
    // late to.
    b->setCacheServer(cache);
    RecordingCallback callback(g.events, c.throwAt);
    EXPECT_THROW(evaluateGraph(*a, &callback, " "), std::runtime_error) << c.throwAt;
    EXPECT_EQ(b->runs, c.runsOfB) << c.throwAt;
    EXPECT_EQ(a->runs, c.runsOfA) << c.throwAt;
    EXPECT_EQ(b->evaluated, c.bEvaluated) << c.throwAt;
    EXPECT_FALSE(a->evaluated) << c.throwAt;
    EXPECT_EQ(a->inputs.size(), c.inputsOfA) << c.throwAt;
    EXPECT_EQ(cache->queue.size(), c.bEvaluated ? 1u : 0u) << c.throwAt;

    // Without a callback nothing interrupts the second evaluation. A runs once more in each case,
    // B only if its result was lost: it ends at 2 runs for throwAt 4 and at 1 for throwAt 5.
    EXPECT_EQ(numberOf(evaluateGraph(*a, nullptr, " ")), 3) << c.throwAt;
    EXPECT_EQ(a->runs, c.runsOfA + 1) << c.throwAt;
    EXPECT_EQ(b->runs, c.bEvaluated ? 1 : c.runsOfB + 1) << c.throwAt;
  }
}

}  // namespace
}  // namespace ombrix
