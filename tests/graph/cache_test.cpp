/*
 * Checks CacheServer, which pairs a queue of hashes, oldest use first, with a map from hash to
 * entry, and then its use through NodeOp. An insert or a hit puts a hash at the back, and a full
 * cache drops the one at the front. The queue and the map must hold the same hashes at all times,
 * so the tests compare them after scripted steps, after deliberate damage and after use from
 * several threads.
 */
#include "ombrix-ai/graph/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-ai/graph/node.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using testsupport::LogCapture;

// Lane 0 holds k itself, so queuedKeys can read the key back; key(2) is {2, -2, 6, 0}.
OpHash key(int64_t k) { return OpHash{{k, -k, 3 * k, 0}}; }

CacheEntry matrixEntry(int value) { return CacheEntry(std::in_place_index<1>, cv::Mat(1, 1, CV_32S, cv::Scalar(value))); }

int matrixValue(const CacheEntry& entry) { return std::get<cv::Mat>(entry).at<int32_t>(0, 0); }

// Front to back, so the first key returned is the next to be dropped.
std::vector<int64_t> queuedKeys(const CacheServer& cache) {
  std::vector<int64_t> keys;
  for (const OpHash& hash : cache.queue) keys.push_back(hash.lanes[0]);
  return keys;
}

// Steps: 'i' inserts key k (value: the step's position), 'l' looks k up, 'c' clears.
struct Step {
  char op;
  int64_t k = 0;
};

TEST(CacheServer, EdgeCases) {
  // Insert makes room before it looks for the hash. With 1, 2, 3 in a full cache, inserting 2
  // first drops 1, then finds 2 present and moves it back, leaving 3, 2. Inserting 1 drops 1
  // itself and stores it as new, leaving 2, 3, 1.
  const struct {
    const char* what;
    int16_t capacity;
    std::vector<Step> steps;
    std::vector<int64_t> queue;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  } cases[] = {
      {"a full cache drops the least recently used", 3, {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}}, {2, 3, 4},
       {"cache is full, delete first element"}, {"entry already in map"}},
      {"a hit moves its hash to the back", 3, {{'i', 1}, {'i', 2}, {'i', 3}, {'l', 1}, {'i', 4}}, {3, 1, 4},
       {"found entry for hash in cache server"}, {}},
      {"a miss changes nothing", 3, {{'i', 1}, {'i', 2}, {'l', 9}}, {1, 2}, {"found no entry for hash in cache server "}, {}},
      {"re-insert of a present hash in a cache with room", 3, {{'i', 1}, {'i', 2}, {'i', 1}}, {2, 1},
       {"entry already in map"}, {"cache is full, delete first element"}},
      {"re-insert of a present hash into a full cache still evicts", 3, {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 2}},
       {3, 2}, {"cache is full, delete first element", "entry already in map"}, {}},
      {"re-insert of the least recently used hash stores it anew", 3, {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 1}},
       {2, 3, 1}, {"cache is full, delete first element"}, {"entry already in map"}},
      {"capacity 0 stores nothing", 0, {{'i', 1}, {'l', 1}}, {}, {"found no entry for hash in cache server "}, {}},
      {"negative capacity stores nothing", -4, {{'i', 1}, {'i', 2}}, {}, {}, {}},
      {"capacity 1 keeps the newest", 1, {{'i', 1}, {'i', 2}}, {2}, {}, {}},
      {"clear empties and keeps working", 3, {{'i', 1}, {'i', 2}, {'c'}, {'i', 3}, {'l', 1}}, {3}, {}, {}},
  };
  for (const auto& c : cases) {
    CacheServer cache(c.capacity);
    std::map<int64_t, int> lastValue;
    LogCapture log;
    for (size_t position = 0; position < c.steps.size(); ++position) {
      const Step& step = c.steps[position];
      if (step.op == 'i') {
        cache.insert(matrixEntry(static_cast<int>(position)), key(step.k));
        // Later inserts overwrite the expected value, so inserting a present hash again must
        // replace its entry as well as move it.
        lastValue[step.k] = static_cast<int>(position);
      } else if (step.op == 'l') {
        cache.lookup(key(step.k));
      } else {
        cache.clear();
      }
    }
    // The queue has to be compared before the lookups below, because each hit reorders it. For the
    // same reason the loop walks the expected list and not cache.queue.
    EXPECT_EQ(queuedKeys(cache), c.queue) << c.what;
    EXPECT_EQ(cache.entries.size(), c.queue.size()) << c.what;
    // Zero and negative capacities are kept as given, although such a cache stores nothing.
    EXPECT_EQ(cache.capacity, c.capacity) << c.what;
    for (int64_t k : c.queue) {
      auto found = cache.lookup(key(k));
      ASSERT_NE(found, nullptr) << c.what << " key " << k;
      EXPECT_EQ(matrixValue(*found), lastValue[k]) << c.what << " key " << k;
    }
    for (const auto& text : c.logged) EXPECT_TRUE(log.has(text)) << c.what << ": " << text;
    for (const auto& text : c.notLogged) EXPECT_FALSE(log.has(text)) << c.what << ": " << text;
  }
}

TEST(CacheServer, DefaultHoldsThirtyTwoAndDropsTheFirstOfThirtyThree) {
  EXPECT_EQ(defaultCacheServer.capacity, 32);
  EXPECT_TRUE(defaultCacheServer.queue.empty());
  // Works on a copy so that the shared default server stays empty for other tests. Keys 0 to 32
  // make 33 inserts, and the last one pushes out key 0.
  CacheServer cache = defaultCacheServer;
  for (int64_t k = 0; k < 33; ++k) cache.insert(matrixEntry(static_cast<int>(k)), key(k));
  EXPECT_EQ(cache.queue.size(), 32u);
  EXPECT_EQ(cache.lookup(key(0)), nullptr);
  EXPECT_NE(cache.lookup(key(32)), nullptr);
}

TEST(CacheServer, ChangingALookedUpEntryLeavesTheCacheAsItWas) {
  CacheServer cache;
  cache.insert(CacheEntry(std::in_place_index<2>, std::vector<OmbrixIValue>(2)), key(1));
  auto first = cache.lookup(key(1));
  // A lookup hands out a copy of the entry: the caller's list is emptied here, yet the next lookup
  // still finds both values.
  std::get<2>(*first).clear();
  auto second = cache.lookup(key(1));
  EXPECT_EQ(std::get<2>(*second).size(), 2u);
}

TEST(CacheServer, ClearOfAnEmptyCacheLogsNothing) {
  CacheServer cache;
  LogCapture log;
  cache.clear();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(cache.capacity, 32);
}

TEST(CacheServer, QueueAndMapOutOfStepFailWithoutCrashing) {
  CacheServer cache(2);
  cache.insert(matrixEntry(1), key(1));
  cache.entries.clear();  // break the invariant on purpose
  LogCapture log;
  // The hash is still queued but has no entry, which is an error and not an ordinary miss that
  // would return null.
  EXPECT_THROW(cache.lookup(key(1)), std::exception);
  EXPECT_TRUE(log.has("entry not in map, should not happen"));
  cache.insert(matrixEntry(2), key(2));
  // The queue is [1, 2] and full, so key 1 is taken off the front, and its missing entry causes
  // the exception. Key 3 is never added, which leaves only 2.
  EXPECT_THROW(cache.insert(matrixEntry(3), key(3)), std::exception);
  EXPECT_EQ(queuedKeys(cache), std::vector<int64_t>{2});
}

TEST(CacheServer, ConcurrentUseKeepsQueueAndMapInStep) {
  CacheServer cache(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &failures, t] {
      std::mt19937 random(static_cast<uint32_t>(t));
      for (int i = 0; i < 3000; ++i) {
        // Eight keys compete for four places, so evictions and repeated inserts are frequent. Of
        // 16 draws, one clears, six insert and nine look up.
        const int64_t k = static_cast<int64_t>(random() % 8);
        try {
          switch (random() % 16) {
            case 0: cache.clear(); break;
            case 1: case 2: case 3: case 4: case 5: case 6: cache.insert(matrixEntry(i), key(k)); break;
            default: cache.lookup(key(k)); break;
          }
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(cache.queue.size(), 4u);
  EXPECT_EQ(cache.queue.size(), cache.entries.size());
  // A set of the same size as the queue means no hash is queued twice. With equal sizes and every
  // queued hash found in the map, both hold exactly the same hashes.
  std::set<OpHash> queued(cache.queue.begin(), cache.queue.end());
  EXPECT_EQ(queued.size(), cache.queue.size());
  for (const OpHash& hash : cache.queue) EXPECT_EQ(cache.entries.count(hash), 1u);
}

class CachedNode : public NodeOp {
 public:
  std::string name() override { return "cached"; }
};

TEST(NodeCache, StoresAndFindsNodeResultsAlternativeForAlternative) {
  CachedNode node;
  node.setCacheServer(std::make_shared<CacheServer>());
  node.storeInCache(NodeResult(std::in_place_index<1>, cv::Mat(1, 1, CV_32S, cv::Scalar(5))), key(1));
  // A default NodeResult is alternative 0 and must come back as such, distinct from the null
  // pointer that marks a miss.
  node.storeInCache(NodeResult(), key(2));
  auto matrix = node.lookupCache(key(1));
  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ(std::get<cv::Mat>(*matrix).at<int32_t>(0, 0), 5);
  auto value = node.lookupCache(key(2));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->index(), 0u);
  EXPECT_EQ(node.lookupCache(key(3)), nullptr);
}

TEST(NodeCache, AValueListIsNoNodeResult) {
  CachedNode node;
  auto cache = std::make_shared<CacheServer>();
  node.setCacheServer(cache);
  // Alternative 2, a list of values, can be cached but has no counterpart in NodeResult, so
  // converting it on lookup throws.
  cache->insert(CacheEntry(std::in_place_index<2>, std::vector<OmbrixIValue>(1)), key(1));
  cache->insert(matrixEntry(0), key(2));
  LogCapture log;
  EXPECT_THROW(node.lookupCache(key(1)), std::exception);
  EXPECT_TRUE(log.has("can't convert to graph eval"));
  // Key 1 was inserted first yet ends up last: the hit is recorded in the queue before the
  // conversion fails.
  EXPECT_EQ(queuedKeys(*cache), (std::vector<int64_t>{2, 1}));
}

TEST(NodeCache, WithoutACacheServerIsAnErrorNotACrash) {
  CachedNode node;
  EXPECT_THROW(node.lookupCache(key(1)), std::exception);
  EXPECT_THROW(node.storeInCache(NodeResult(), key(1)), std::exception);
}

}  // namespace
}  // namespace ombrix
