// The graph node that runs a model. Its arguments name a registered model, list
// the nodes whose results feed it, and carry the render's CommonArgs, the call's
// InferenceArgs and the ModelServer that serves the call; it yields one chosen
// output of the call. Made through `ombrix::makeOp<InferenceOp>` like every node,
// by the depth effect's graph builders and by guided upsampling (upsampling.h).
//
// Two caches serve it: the node's own hash (which includes the output index) on
// its cache server, and the call hash (which leaves the index out) in the model
// server's cache. Nodes that differ only in the output they take share one
// model call.
//
// Arguments by position: 0 ModelIdent; 1 node list (the model's inputs);
// 2 CommonArgs (its device is the node's declared device); 3 InferenceArgs;
// 4 placeholder (nullptr); 5 shared ModelServer (its cache becomes the node's
// cache server); 6 int32 output index; 7 int64 list of declared sizes and
// 8 TensorOrder declared order (forms of 9 and 10 arguments); 9 std::string
// method (form of 10 arguments). With 7 arguments the declared sizes come from
// the first input node and the declared order is argument 3's outputOrder,
// which must then be bchw or bhw.
#pragma once

#include <string>
#include <vector>

#include "ombrix-ai/graph/make_op.h"
#include "ombrix-ai/graph/node.h"

class InferenceOp : public ombrix::NodeOp {
 public:
  // Fails (and no node is made) without a model server at position 5.
  explicit InferenceOp(std::vector<ombrix::NodeArgument> args);

  // "Inference (<model>)", then " (<method>)" in the 10-argument form, then
  // " (<output index>)".
  std::string name() override;
  // Runs the call through the model server (storing its outputs there when the
  // node has a cache server) and yields the indexed output; an index outside the
  // outputs raises std::out_of_range.
  ombrix::NodeResult run() override;
  void setSizes() override;
  void setOrder() override;

  // The key of the model call in the model server's cache: method (10-argument
  // form only), model hash, input node hashes, CommonArgs, InferenceArgs.
  ombrix::OpHash callHash();

  // The model method to call.
  std::string method = "forward";
};
