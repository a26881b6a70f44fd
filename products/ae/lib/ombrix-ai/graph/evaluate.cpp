/*
 * Evaluates a graph by recursion: a node answers from its kept result, then from the cache, and
 * otherwise has its arguments evaluated into `inputs` before it runs. The result and the evaluated
 * flag are set only after the run, so an exception leaves the node unevaluated.
 */
#include "ombrix-ai/graph/evaluate.h"

#include <utility>
#include <vector>

#include "ombrix-ai/foundation/log.h"

namespace ombrix {

NodeResult evaluateGraph(NodeOp& node, ProgressCallback* callback, std::string path) {
  if (callback != nullptr) {
    callback->progress();
  }
  const std::string nodePath = path + " -> " + node.name();
  logDebug("\n{}", path);

  if (node.evaluated) {
    logDebug("{} has evaluated result ", node.name());
    return node.result;
  }

  // A hit does not set the evaluated flag, so the next visit asks the cache again.
  if (std::shared_ptr<NodeResult> cached = node.cachedResult()) {
    logInfo("op {} is cached", node.name());
    return *cached;
  }
  logInfo("op {} is not cached", node.name());

  int32_t position = 0;
  for (const NodeArgument& argument : node.arguments) {
    if (const auto* child = std::get_if<NodePtr>(&argument)) {
      node.inputs[position] = NodeInput(std::in_place_index<0>, evaluateGraph(**child, callback, nodePath));
    } else if (const auto* list = std::get_if<NodeList>(&argument)) {
      std::vector<NodeResult> results;
      results.reserve(list->size());
      for (const NodePtr& element : *list) {
        results.push_back(evaluateGraph(*element, callback, nodePath));
      }
      node.inputs[position] = NodeInput(std::in_place_index<1>, std::move(results));
    }
    // Counts arguments of every kind, so input keys match argument positions: for node, number,
    // node they are 0 and 2.
    ++position;
  }

  if (callback != nullptr) {
    callback->progress();
  }
  logDebug("run {}", nodePath);
  NodeResult result = node.run();
  if (callback != nullptr) {
    callback->progress();
  }

  node.evaluated = true;
  node.result = result;
  if (node.cacheServer) {
    node.storeInCache(result, node.hash());
  }
  return result;
}

}  // namespace ombrix
