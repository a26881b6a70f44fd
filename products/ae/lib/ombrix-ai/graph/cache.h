// The process-wide result cache: computed values kept in memory under their
// content hash, so that a graph node or a model call seen before does not run
// again. Bounded, least recently used evicted first. Node results and the outputs
// of model calls share one instance and one eviction order: graph evaluation
// looks nodes up and stores their results (through NodeOp::lookupCache and
// NodeOp::storeInCache), the ModelServer does the same for whole model calls,
// and Global Setup makes the process-wide instance that Global Setdown clears.
//
// Locking: `cacheMutex` (recursive, one for every instance) is held for the whole
// of every operation; an insert into a cache of capacity 0 or less takes nothing.
// No other lock is taken while it is held, except the loggers' own.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "ombrix-ai/foundation/hash.h"
#include "ombrix-ai/foundation/tensor.h"

namespace ombrix {

// 0 and 1: a node's result, alternative for alternative; 2: all outputs of one
// model call, in output order.
using CacheEntry = std::variant<OmbrixIValue, cv::Mat, std::vector<OmbrixIValue>>;

class CacheServer {
 public:
  // Hashes of all entries, least recently used first.
  std::vector<OpHash> queue;
  std::map<OpHash, std::shared_ptr<CacheEntry>> entries;
  // The largest number of entries; 0 or less turns insertion off.
  int16_t capacity = 32;

  CacheServer() = default;
  explicit CacheServer(int16_t capacityLimit) : capacity(capacityLimit) {}

  // Stores `entry` under `hash` (replacing any entry there) as the most recently
  // used; evicts the least recently used one first when the cache is full.
  void insert(CacheEntry entry, OpHash hash);
  // A new entry holding a copy of the value under `hash` (tensor data shared), or
  // an empty pointer. A hit makes the entry the most recently used.
  std::shared_ptr<CacheEntry> lookup(OpHash hash);
  // Removes every entry; the capacity stays.
  void clear();
};

extern std::recursive_mutex cacheMutex;
// The prototype every process-wide cache is copied from: empty, capacity 32.
extern CacheServer defaultCacheServer;
// Empty until Global Setup makes it from the prototype.
extern std::shared_ptr<CacheServer> globalCacheServer;

}  // namespace ombrix
