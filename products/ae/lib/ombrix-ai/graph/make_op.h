// The op factory: the one way nodes of the op classes (ops.h) and model nodes
// (models/inference_op.h) are made. Graph builders build argument lists in
// position order, keep the returned node and pass it on as an argument of later
// nodes.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "ombrix-ai/graph/node.h"
#include "ombrix-ai/graph/ops.h"

namespace ombrix {

namespace detail {
// Traces a new node (name, declared sizes, order and device), computes and keeps
// its hash, clears its evaluated flag and checks that its declared order has as
// many dimensions as it declares sizes (error "dims don't match" otherwise).
void finishNewNode(NodeOp& node);
}  // namespace detail

// Makes a node of class Op on `args`. Any failure of construction, hashing or
// the dimension check leaves no node behind and passes the exception on.
template <typename Op>
std::shared_ptr<NodeOp> makeOp(std::vector<NodeArgument> args) {
  std::shared_ptr<NodeOp> node = std::make_shared<Op>(std::move(args));
  detail::finishNewNode(*node);
  return node;
}

}  // namespace ombrix
