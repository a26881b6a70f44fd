// The registry and runner: registration, hashes (also as the model hash that
// node hashing asks for), the result cache in front of model calls, the one
// retry after freeing memory, and concurrent runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model_test_support.h"
#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/node.h"
#include "ombrix-ai/models/model_server.h"
#include "ombrix-ai/platform/cuda.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::bchwArgs;
using modeltest::fixtureDefinition;
using modeltest::FixtureOptions;
using modeltest::image;
using testsupport::LogCapture;
namespace ids = korvane::fixtures;

// Drives ModelServer with a real CacheServer and small fixture models, and judges it by the
// returned outputs, the cache contents and the captured log. A run asks the cache for its key
// first; on a miss it loads the model and runs it by mode, and a failure leads to freeing memory
// and one more attempt before the user's text is thrown. The fixture class gives each test a new
// server and cache, so small key numbers can be reused between tests. The last part checks that
// node hashing takes a model argument through the server's model hash.
const std::string runFailedText =
    "Running of the ai model failed. This is probably due to insufficient amount of RAM or VRAM.";
// Kept apart from runFailedText because a missing file must reach the user with its own text, not
// the one that blames memory.
const std::string fileMissingText =
    "Model file was not found. This means the installation is probably faulty. Please open "
    "support ticket.";

// Hashes the eight bytes of the value, so the same number gives the same key wherever a test asks
// for it again.
OpHash keyOf(int64_t value) {
  OpHash hash;
  hashBytes(&value, sizeof value, hash);
  return hash;
}

class ModelServerTest : public ::testing::Test {
 protected:
  // Declared before the server because members are initialised in declaration order and the
  // server's initialiser reads it. Tests share this cache with the server, so they can plant
  // entries and look up what a run stored.
  std::shared_ptr<CacheServer> cache = std::make_shared<CacheServer>(16);
  ModelServer server{cache};

  // The name must be registered first: a failed lookup is only reported by EXPECT_TRUE, the test
  // goes on, and callers use the returned pointer at once.
  OmbrixModel* model(const std::string& name) {
    OmbrixModel* found = nullptr;
    EXPECT_TRUE(server.find(name, found)) << name;
    return found;
  }
  // Passes the image as the only input to the method "forward". With `store` left at true, a
  // computed result ends up in the cache under `key`.
  std::vector<OmbrixIValue> run(const std::string& name, const OmbrixTensor& input, OpHash key,
                                bool store = true, InferenceArgs args = bchwArgs()) {
    return server.run(name, {OmbrixIValue(input)}, CommonArgs{}, args, key, "forward", store);
  }
};

TEST_F(ModelServerTest, ASecondDefinitionUnderTheSameNameIsDropped) {
  LogCapture log;
  server.registerModel(fixtureDefinition("depth", ids::kIdentity));
  server.registerModel(fixtureDefinition("depth", ids::kTuple));
  // This line belongs to a normal first registration, where the lookup for an existing entry
  // misses.
  EXPECT_TRUE(log.has("model depth not found"));
  EXPECT_TRUE(log.has("registered depth"));
  EXPECT_TRUE(log.has("model depth already present"));
  // Both definitions share the name, so the identifier is what tells which one was kept.
  EXPECT_EQ(model("depth")->modelDefinition()->identifier, ids::kIdentity);
}

TEST_F(ModelServerTest, ModelHashNeedsARegisteredName) {
  server.registerModel(fixtureDefinition("depth", ids::kIdentity));
  OpHash expected;
  // The expected hash takes in the name alone, so neither the identifier nor the file's contents
  // count.
  hashString("depth", expected);
  EXPECT_EQ(server.modelHash("depth"), expected);
  LogCapture log;
  EXPECT_THROW(server.modelHash("other"), std::exception);
  EXPECT_TRUE(log.has("model not found for hash"));
}

TEST_F(ModelServerTest, ACacheHitNeedsNoModelFile) {
  FixtureOptions options;
  // Loading from this folder would throw, so the run below can only succeed if the cache answers
  // before the model is loaded.
  options.folder = L"/nonexistent-korvane-folder";
  server.registerModel(fixtureDefinition("absent", ids::kIdentity, options));
  const OmbrixTensor stored = image(2, 2);
  // Index 2 of the entry is the list of outputs, the kind that a run accepts as a hit.
  cache->insert(CacheEntry(std::in_place_index<2>, std::vector<OmbrixIValue>{OmbrixIValue(stored)}),
                keyOf(1));
  LogCapture log;
  // The input has another size than the stored tensor, so an output equal to the stored one cannot
  // have been computed from it.
  const auto outputs = run("absent", image(5, 5), keyOf(1), false);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(std::get<0>(outputs[0]).tensor.equal(stored.tensor));
  EXPECT_TRUE(log.has("found entry in model server"));
  EXPECT_FALSE(model("absent")->isLoaded());
}

TEST_F(ModelServerTest, ACacheEntryOfAnotherKindIsAnError) {
  server.registerModel(fixtureDefinition("depth", ids::kIdentity));
  // Index 0 holds a single value instead of a list. Such an entry has to raise an error and must
  // not be treated as a miss and recomputed.
  cache->insert(CacheEntry(std::in_place_index<0>, OmbrixIValue(image(2, 2))), keyOf(2));
  LogCapture log;
  EXPECT_THROW(run("depth", image(2, 2), keyOf(2)), std::exception);
  EXPECT_TRUE(log.has("cache contains invalid entry"));
}

TEST_F(ModelServerTest, ComputedOutputsAreStoredOnlyWhenAsked) {
  server.registerModel(fixtureDefinition("tuple", ids::kTuple));
  const OmbrixTensor input = image(3, 3);
  LogCapture log;
  const auto computed = run("tuple", input, keyOf(3), false);
  EXPECT_TRUE(log.has("not cached in model server, compute..."));
  EXPECT_EQ(computed.size(), 3u);
  EXPECT_EQ(cache->lookup(keyOf(3)), nullptr);

  run("tuple", input, keyOf(4), true);
  const auto entry = cache->lookup(keyOf(4));
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->index(), 2u);
  const auto& outputs = std::get<2>(*entry);
  ASSERT_EQ(outputs.size(), 3u);
  // The third output of this model is twice its input, which shows that the stored list keeps both
  // the values and their order.
  EXPECT_TRUE(std::get<0>(outputs[2]).tensor.equal(input.tensor * 2));
}

TEST_F(ModelServerTest, AModelThatFailsOnceSucceedsOnTheRetry) {
  server.registerModel(fixtureDefinition("identity", ids::kIdentity));
  server.registerModel(fixtureDefinition("flaky", ids::kFailsOnce));
  // Gives the retry something to clear: a loaded second model and a stored result under key 5.
  run("identity", image(2, 2), keyOf(5));
  ASSERT_NE(cache->lookup(keyOf(5)), nullptr);
  // The counter is not reset between tests, so later checks compare with the figure taken here.
  const int emptied = platform::cudaEmptyCacheCount();
  frameTensor({1, 1, 1024, 1024});  // kept for the next frame of its size
  // Without kept bytes at this point, the zero expected at the end would prove nothing.
  ASSERT_GT(frameBufferFigures().keptBytes, 0);

  const OmbrixTensor input = image(4, 4);
  LogCapture log;
  const auto outputs = run("flaky", input, keyOf(6));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(std::get<0>(outputs[0]).tensor.equal(input.tensor));
  EXPECT_TRUE(log.has("inference failed on first try..."));
  EXPECT_FALSE(log.has("failed on second attempt too..."));
  // The retry freed memory first: the other model is on the CPU, the earlier
  // result and the kept frame buffers are gone, the CUDA cache was released;
  // the retry's result is stored.
  EXPECT_EQ(model("identity")->currentDevice(), DeviceType::cpu);
  // Each attempt places the flaky model; between them every model is sent to the CPU.
  EXPECT_EQ(log.count("move model to cpu with original"), 2 + 2);
  EXPECT_EQ(cache->lookup(keyOf(5)), nullptr);
  EXPECT_NE(cache->lookup(keyOf(6)), nullptr);
  // Exactly one release, since memory is freed once between the two attempts.
  EXPECT_EQ(platform::cudaEmptyCacheCount(), emptied + 1);
  EXPECT_EQ(frameBufferFigures().keptBytes, 0);
}

TEST_F(ModelServerTest, AModelThatAlwaysFailsEndsInTheUsersText) {
  server.registerModel(fixtureDefinition("broken", ids::kAlwaysFails));
  LogCapture log;
  try {
    run("broken", image(2, 2), keyOf(7));
    FAIL() << "a failing model returned";
  } catch (const ::MessageToUserException& error) {
    EXPECT_EQ(std::string(error.message), runFailedText);
  }
  EXPECT_TRUE(log.has("inference failed on first try..."));
  EXPECT_TRUE(log.has("failed on second attempt too..."));
  EXPECT_TRUE(log.has(runFailedText));
  // The run was asked to store its result, but a failure leaves no entry, so a later run with this
  // key computes again.
  EXPECT_EQ(cache->lookup(keyOf(7)), nullptr);
}

TEST_F(ModelServerTest, AMissingFileRaisesItsTextWithoutARetry) {
  FixtureOptions options;
  options.folder = L"/nonexistent-korvane-folder";
  server.registerModel(fixtureDefinition("absent", ids::kIdentity, options));
  LogCapture log;
  try {
    run("absent", image(2, 2), keyOf(8));
    FAIL() << "a missing model ran";
  } catch (const ::MessageToUserException& error) {
    EXPECT_EQ(std::string(error.message), fileMissingText);
  }
  // Freeing memory cannot bring a file back, so this error passes straight through without a
  // second attempt.
  EXPECT_FALSE(log.has("inference failed on first try..."));
}

TEST_F(ModelServerTest, AnUnknownModeFailsTwiceAndEndsInTheUsersText) {
  server.registerModel(fixtureDefinition("identity", ids::kIdentity));
  InferenceArgs args = bchwArgs();
  // The cast makes a value outside the known modes, which lets the model load normally and fail
  // only when the mode is chosen.
  args.mode = static_cast<InferenceMode>(5);
  LogCapture log;
  EXPECT_THROW(run("identity", image(2, 2), keyOf(9), true, args), ::MessageToUserException);
  EXPECT_EQ(log.count("mode not supported"), 4);  // debug and error, in each attempt
  // The failed attempts, and the freeing of memory between them, leave the model loaded.
  EXPECT_TRUE(model("identity")->isLoaded());
}

TEST_F(ModelServerTest, RunByModeDispatchesEveryMode) {
  server.registerModel(fixtureDefinition("pointwise", ids::kPointwise));
  const OmbrixTensor input = image(100, 100);
  // Each output value depends only on the input value at the same place, for example 1.0 gives
  // 0.75. Cutting the image into slices or sampling it several times must therefore agree with a
  // plain forward run.
  const at::Tensor expected = input.tensor * 0.5 + 0.25;
  for (InferenceMode mode : {InferenceMode::forward, InferenceMode::multisample, InferenceMode::sliced}) {
    InferenceArgs args = bchwArgs();
    args.mode = mode;
    args.sampleCount = 2;
    args.sliceCount = mode == InferenceMode::sliced ? 2 : 1;
    const auto outputs = server.runByMode(model("pointwise"), {OmbrixIValue(input)}, {}, args, "forward");
    // A tolerance is needed because combining several partial results may round differently from a
    // single pass.
    EXPECT_TRUE(at::allclose(std::get<0>(outputs[0]).tensor, expected, 1e-5, 1e-6))
        << static_cast<int>(mode);
  }
  EXPECT_THROW(server.runByMode(nullptr, {}, {}, bchwArgs(), "forward"), std::exception);
}

TEST_F(ModelServerTest, FreeMemoryFirstKeepsTheCache) {
  server.registerModel(fixtureDefinition("identity", ids::kIdentity));
  // An empty list is enough here, as only the presence of the entry is checked afterwards.
  cache->insert(CacheEntry(std::in_place_index<2>, std::vector<OmbrixIValue>{}), keyOf(10));
  const int emptied = platform::cudaEmptyCacheCount();
  InferenceArgs args = bchwArgs();
  args.freeMemoryFirst = true;
  run("identity", image(2, 2), keyOf(11), true, args);
  // Freeing before a run releases the CUDA cache but spares stored results, unlike the freeing
  // before a retry, which drops them.
  EXPECT_NE(cache->lookup(keyOf(10)), nullptr);
  EXPECT_EQ(platform::cudaEmptyCacheCount(), emptied + 1);
}

TEST_F(ModelServerTest, UnloadAllKeepsTheModelsRegistered) {
  server.registerModel(fixtureDefinition("identity", ids::kIdentity));
  // Nothing is stored, so the second run with the same key has to load the model again. A cached
  // result would answer it and leave the model unloaded.
  run("identity", image(2, 2), keyOf(12), false);
  server.unloadAll();
  EXPECT_FALSE(model("identity")->isLoaded());
  run("identity", image(2, 2), keyOf(12), false);
  EXPECT_TRUE(model("identity")->isLoaded());
}

TEST(ModelServer, AMissingCacheOrModelIsAnErrorNotACrash) {
  ModelServer server(nullptr);
  server.registerModel(fixtureDefinition("identity", ids::kIdentity));
  // The model is registered, so the missing cache is what makes this run fail.
  EXPECT_THROW(server.run("identity", {}, {}, bchwArgs(), keyOf(1), "forward", true), std::exception);
  EXPECT_NO_THROW(server.freeMemory());
  ModelServer cached(std::make_shared<CacheServer>());
  EXPECT_THROW(cached.run("unregistered", {}, {}, bchwArgs(), keyOf(1), "forward", true),
               std::exception);
  EXPECT_THROW(cached.registerModel(nullptr), std::exception);
}

TEST_F(ModelServerTest, ConcurrentRunsFromSeveralThreadsAreClean) {
  server.registerModel(fixtureDefinition("pointwise", ids::kPointwise));
  server.registerModel(fixtureDefinition("tuple", ids::kTuple));
  // Worker threads only count faults, and the main thread asserts once after the joins. An
  // exception that left a thread's function would end the process, so the run has its own catch.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the threads run. The objects taken by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const OmbrixTensor input = image(6 + t, 5 + i % 3);
        // A few keys repeat across threads, so hits and inserts interleave.
        const OpHash key = keyOf(1000 + (t * 12 + i) % 20);
        const std::string name = i % 2 == 0 ? "pointwise" : "tuple";
        try {
          const auto outputs = server.run(name, {OmbrixIValue(input)}, {}, bchwArgs(), key,
                                          "forward", true);
          // Only emptiness is checked, because a hit may come from a thread with another image
          // size: t=0, i=0 and t=1, i=8 both use key 1000. Key and `i` are even or odd together,
          // so a key always belongs to one model.
          if (outputs.empty()) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
        OmbrixModel* found = nullptr;
        if (!server.find(name, found)) ++wrong;
        server.modelHash(name);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A node whose arguments are set directly, so that a model argument can be hashed.
class HashNode : public NodeOp {
 public:
  // The arguments belong to the base class, so they are assigned in the body and not in an
  // initialiser list.
  explicit HashNode(std::vector<NodeArgument> args) { arguments = std::move(args); }
  std::string name() override { return "n"; }
};

// Builds a new node for each call, so no hash kept by an earlier node can be returned.
OpHash hashOf(std::vector<NodeArgument> args) { return HashNode(std::move(args)).hash(); }

TEST(NodeHash, ModelNamesCountThroughTheModelHash) {
  auto server = std::make_shared<ModelServer>(std::make_shared<CacheServer>());
  server->registerModel(std::make_shared<OmbrixModel::ModelDefinitionFromFile>(
      L"/nonexistent", "m.bin", "m", false, false, "0123456789abcdef0123456789abcdef", 1, true, false, true, false,
      false));
  // Rebuilds the digest in the node's own order: its name first, then the model hash. The server
  // argument adds nothing of its own, though it is needed to resolve the model name.
  OpHash digest{};
  hashString("n", digest);
  hashDigest(server->modelHash("m"), digest);
  EXPECT_EQ(hashOf({ModelIdent("m"), server}), digest);

  HashNode unregistered({ModelIdent("other"), server});
  EXPECT_THROW(unregistered.hash(), std::exception);
  // The flag stays false after a failure, so a partly built digest is not taken for a finished
  // one.
  EXPECT_FALSE(unregistered.hashed);

  LogCapture log;
  HashNode withoutServer({ModelIdent("m")});
  EXPECT_THROW(withoutServer.hash(), std::exception);
  EXPECT_TRUE(log.has("no model server passed"));
  // A server argument that holds null is a different case from no server argument at all, and it
  // has to throw as well.
  HashNode nullServer({ModelIdent("m"), std::shared_ptr<ModelServer>()});
  EXPECT_THROW(nullServer.hash(), std::exception);
}

}  // namespace
}  // namespace ombrix
