/*
 * Keeps computed values under their hash and hands out copies of them. `queue` holds the order of
 * use and `entries` the values; both must hold the same hashes, so insert, lookup and clear change
 * them under one mutex. The two NodeOp methods at the end translate between node results and cache
 * entries, and throw when the node has no cache server.
 */
#include "ombrix-ai/graph/cache.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/node.h"

namespace ombrix {

// Constructed in this order when the module loads, destroyed in reverse.
std::recursive_mutex cacheMutex;
CacheServer defaultCacheServer;
std::shared_ptr<CacheServer> globalCacheServer;

// With capacity 2 and queue [A, B], inserting C drops A and leaves [B, C]. Inserting B again also
// drops A and leaves [B].
void CacheServer::insert(CacheEntry entry, OpHash hash) {
  if (capacity <= 0) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(cacheMutex);

  // Eviction comes before the look for an existing entry under the same hash, so
  // re-inserting a cached hash into a full cache still drops the oldest entry.
  if (static_cast<int64_t>(queue.size()) >= capacity) {
    logDebug("cache is full, delete first element");
    // Copied, because the erase below would invalidate a reference to the front element.
    const OpHash oldest = queue.front();
    queue.erase(queue.begin());
    auto found = entries.find(oldest);
    if (found == entries.end()) {
      logError("entry not in map, should not happen");
      throw std::exception();
    }
    entries.erase(found);
  }

  auto stored = std::make_shared<CacheEntry>(std::move(entry));
  if (entries.count(hash) != 0) {
    logDebug("entry already in map");
  }
  entries[hash] = std::move(stored);

  // Taking out the old position keeps a hash in the queue once. A duplicate would outlive its map
  // entry, and evicting it later would throw.
  auto queued = std::find(queue.begin(), queue.end(), hash);
  if (queued != queue.end()) {
    queue.erase(queued);
  }
  queue.push_back(hash);

  if (entries.size() != queue.size()) {
    logError("cache map: {}, cache queue: {}", entries.size(), queue.size());
  }
}

std::shared_ptr<CacheEntry> CacheServer::lookup(OpHash hash) {
  std::lock_guard<std::recursive_mutex> lock(cacheMutex);
  logTrace("try to find entry...");
  auto queued = std::find(queue.begin(), queue.end(), hash);
  if (queued == queue.end()) {
    logInfo("found no entry for hash in cache server ");
    return nullptr;
  }
  logInfo("found entry for hash in cache server");

  std::shared_ptr<CacheEntry> stored;
  {
    // The thread already holds this mutex, so the second lock works only because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> mapLock(cacheMutex);
    auto found = entries.find(hash);
    if (found == entries.end()) {
      logDebug("entry not in map, should not happen");
      throw std::exception();
    }
    stored = found->second;
  }

  // The caller gets its own copy (tensor and matrix data shared), never the
  // stored entry, so nothing it does to the copy reaches the cache.
  CacheEntry copy = *stored;
  // The iterator from the search is still valid, since the queue has not changed under the lock.
  queue.erase(queued);
  queue.push_back(hash);
  return std::make_shared<CacheEntry>(std::move(copy));
}

void CacheServer::clear() {
  std::lock_guard<std::recursive_mutex> lock(cacheMutex);
  for (auto& [hash, entry] : entries) {
    logDebug("{}", static_cast<const void*>(entry.get()));
    entry.reset();
  }
  entries.clear();
  queue.clear();
}

std::shared_ptr<NodeResult> NodeOp::lookupCache(OpHash hash) {
  if (!cacheServer) {
    logError("no cache server set on {}", name());
    throw std::exception();
  }
  std::shared_ptr<CacheEntry> entry = cacheServer->lookup(hash);
  if (!entry) {
    return nullptr;
  }
  if (auto* value = std::get_if<OmbrixIValue>(entry.get())) {
    // Moving out is fine here: lookup returned a separate entry, and the stored one keeps its
    // value.
    return std::make_shared<NodeResult>(std::in_place_index<0>, std::move(*value));
  }
  if (auto* matrix = std::get_if<cv::Mat>(entry.get())) {
    return std::make_shared<NodeResult>(std::in_place_index<1>, std::move(*matrix));
  }
  // Reached by an entry that holds a model call's list of outputs, which has no counterpart among
  // node results.
  logError("can't convert to graph eval");
  throw std::exception();
}

// `value` is this call's own copy, so moving from it leaves the result that evaluateGraph returns
// intact.
void NodeOp::storeInCache(NodeResult value, OpHash hash) {
  if (!cacheServer) {
    logError("no cache server set on {}", name());
    throw std::exception();
  }
  if (auto* held = std::get_if<OmbrixIValue>(&value)) {
    cacheServer->insert(CacheEntry(std::in_place_index<0>, std::move(*held)), hash);
  } else {
    cacheServer->insert(CacheEntry(std::in_place_index<1>, std::get<cv::Mat>(std::move(value))), hash);
  }
}

}  // namespace ombrix
