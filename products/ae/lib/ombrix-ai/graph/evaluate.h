// Evaluation of a graph: the only place where nodes run. Depth first, children in
// argument order; a node that has run keeps its result, a node with a cache
// server is first looked up in the cache (and a hit visits nothing below it), and
// every freshly computed result of such a node is stored there. The depth
// effect's render step calls it on the final node of each graph it renders,
// with the host layer's progress callback.
#pragma once

#include <string>

#include "ombrix-ai/graph/node.h"

namespace ombrix {

// Reports progress while a graph evaluates; may throw from `progress` to abort
// the evaluation (the host layer does so on a user cancel).
class ProgressCallback {
 public:
  virtual void progress() = 0;
  virtual ~ProgressCallback() = default;
};

// The result of `node`, evaluating what it depends on first. `callback` may be
// null (no progress calls). `path` names the chain of nodes above this one for
// the debug log; the depth effect starts it as " ". Exceptions from progress
// calls, runs, the cache or children pass through unchanged.
NodeResult evaluateGraph(NodeOp& node, ProgressCallback* callback, std::string path);

}  // namespace ombrix
