/*
 * Supplies the behaviour graph nodes inherit. Construction takes declared sizes, order and device
 * from the first node among the arguments; later, evaluateGraph fills `inputs`, which inputValues
 * reads during a run. The base run throws, so a class whose nodes are evaluated must override it.
 */
#include "ombrix-ai/graph/node.h"

#include <utility>

namespace ombrix {

NodeOp::NodeOp() = default;

NodeOp::NodeOp(std::vector<NodeArgument> args) : arguments(std::move(args)) {
  // Still a NodeOp here: these are the base versions, whatever the final class.
  setSizes();
  setOrder();
  setDevice();
  asserts();
}

NodeOp::~NodeOp() = default;

std::string NodeOp::name() { return "base"; }

NodeResult NodeOp::run() {
  logError("run should never be called, called on base object");
  throw std::exception();
}

std::shared_ptr<NodeResult> NodeOp::cachedResult() {
  if (!cacheServer) {
    return nullptr;
  }
  // An empty pointer therefore means either no cache server or a miss; evaluateGraph runs the node
  // in both cases.
  return lookupCache(hash());
}

// Called during construction, so arguments without a node make the constructor throw from
// firstInput.
void NodeOp::setSizes() { declaredSizes = firstInput()->declaredSizes; }

void NodeOp::setOrder() { declaredOrder = firstInput()->declaredOrder; }

void NodeOp::setDevice() { declaredDevice = firstInput()->declaredDevice; }

void NodeOp::asserts() { logTrace("default asserts"); }

NodePtr NodeOp::firstInput() {
  logTrace("get first op to evaluate on {}", name());
  for (const NodeArgument& argument : arguments) {
    if (const auto* node = std::get_if<NodePtr>(&argument)) {
      return *node;
    }
    if (const auto* list = std::get_if<NodeList>(&argument)) {
      // An empty list throws std::out_of_range here; the search does not go on to later arguments.
      return list->at(0);
    }
  }
  logError("{}", "could not get op to evaluate for input op. Did you forget to set input? " + name());
  throw std::exception();
}

std::shared_ptr<ModelServer> NodeOp::modelServer() const {
  for (const NodeArgument& argument : arguments) {
    if (const auto* server = std::get_if<std::shared_ptr<ModelServer>>(&argument)) {
      return *server;
    }
  }
  logError("no model server passed");
  throw std::exception();
}

std::vector<OmbrixIValue> NodeOp::collectInputValues(std::vector<NodeResult> results) {
  std::vector<OmbrixIValue> values;
  values.reserve(results.size());
  for (NodeResult& result : results) {
    logTrace("{}", 126);
    // A matrix result throws std::bad_variant_access. The moves touch only the by-value parameter,
    // so the node's stored inputs survive repeated reads.
    values.push_back(std::get<OmbrixIValue>(std::move(result)));
  }
  return values;
}

std::vector<OmbrixIValue> NodeOp::inputValues(int32_t position) const {
  const auto found = inputs.find(position);
  if (found == inputs.end()) {
    throw std::bad_variant_access();
  }
  return collectInputValues(std::get<std::vector<NodeResult>>(found->second));
}

// Uses the declared sizes, not a result, so it can be asked before the node has run.
int32_t NodeOp::height() const { return heightFromSizes(declaredSizes, declaredOrder); }

int32_t NodeOp::width() const { return widthFromSizes(declaredSizes, declaredOrder); }

void NodeOp::setCacheServer(std::shared_ptr<CacheServer> server) { cacheServer = std::move(server); }

}  // namespace ombrix
