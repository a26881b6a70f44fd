// The tensor operations of a graph: one small node class per operation. A node
// carries its operation in its class and its parameters in its argument list;
// each class reads fixed positions of that list as fixed kinds, and argument 0
// is always the node (for CatOp the node list) whose value it transforms.
//
// Nodes of these classes are made only through `ombrix::makeOp` (make_op.h), by
// the depth effect's graph builders, the host layer's input node and guided
// upsampling; makeOp traces, hashes and checks them, and graph evaluation fills
// their inputs and calls `run` once. The classes add no fields: what tells two nodes of a class
// apart lies in their arguments. Like every node they take no lock.
//
// Declared sizes follow the first input unless a class says otherwise below;
// for MaxOp, MinOp, SumOp, RepeatOp and CatOp they describe the (first) input,
// not the value the node yields.
//
// Runs give the values of the tensor operation each class names and write
// its lines (step_log.h); how they get the values may differ: frame-sized
// results go into kept frame buffers (frame_buffers.h), GEOp and LEOp test
// straight to fp32 in one pass, and a RepeatOp over dimensions of size 1
// yields an expanded view of its input. No run writes into its inputs.
#pragma once

#include <string>
#include <vector>

#include "ombrix-ai/graph/node.h"

// Arguments: 0 node; 1 node (element by element, broadcasting), float or double.
class AddOp : public ombrix::NodeOp {
 public:
  explicit AddOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Add"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node list; 1 int dimension of bchw; 2 ColorFormat of the result.
// Declares the sizes, order and device of the list's first node.
class CatOp : public ombrix::NodeOp {
 public:
  explicit CatOp(std::vector<ombrix::NodeArgument> args);
  std::string name() override { return "Cat"; }
  ombrix::NodeResult run() override;
  void setSizes() override;
};

// Arguments: 0 node; 1 double minimum; 2 double maximum.
class ClampOp : public ombrix::NodeOp {
 public:
  explicit ClampOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Clamp"; }
  ombrix::NodeResult run() override;
};

// As AddOp, dividing.
class DivOp : public ombrix::NodeOp {
 public:
  explicit DivOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Div"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node; 1 TensorOrder. Declares the input's sizes rearranged for
// that order.
class EnsureOrderOp : public ombrix::NodeOp {
 public:
  explicit EnsureOrderOp(std::vector<ombrix::NodeArgument> args);
  std::string name() override { return "EnsureOrder"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node; 1 double threshold. Yields fp32 1.0 where x >= threshold.
class GEOp : public ombrix::NodeOp {
 public:
  explicit GEOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Ge"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node; 1 index list of slices; 2 optional ColorFormat (keep when
// absent). Declares the sliced sizes, each clamped to [0, input size]; an entry
// that is not a slice, or one past the input's declared sizes, is refused.
class IndexOp : public ombrix::NodeOp {
 public:
  explicit IndexOp(std::vector<ombrix::NodeArgument> args);
  std::string name() override { return "Index"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node; 1 int height; 2 int width; 3 Interpolation; 4 bool align
// corners; 5 bool antialias. Declares the input's sizes with entries 2 and 3
// (the bchw places of height and width) replaced; an input declaring fewer than
// four sizes is refused.
class Interpolate2DOp : public ombrix::NodeOp {
 public:
  explicit Interpolate2DOp(std::vector<ombrix::NodeArgument> args);
  std::string name() override { return "interpolate2D"; }
  ombrix::NodeResult run() override;
};

// As GEOp, with x <= threshold.
class LEOp : public ombrix::NodeOp {
 public:
  explicit LEOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Le"; }
  ombrix::NodeResult run() override;
};

// Argument 0 node. Yields the largest element.
class MaxOp : public ombrix::NodeOp {
 public:
  explicit MaxOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Max"; }
  ombrix::NodeResult run() override;
};

// Argument 0 node. Yields the smallest element.
class MinOp : public ombrix::NodeOp {
 public:
  explicit MinOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Min"; }
  ombrix::NodeResult run() override;
};

// As AddOp, multiplying.
class MulOp : public ombrix::NodeOp {
 public:
  explicit MulOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "mul"; }
  ombrix::NodeResult run() override;
};

// Remaps the value range of argument 0. One argument: its own minimum and
// maximum onto 0..1. Five arguments: [p1, p2] onto [p3, p4], each pk a node or a
// double. Equal source bounds give the lower target bound everywhere.
class NormPredOp : public ombrix::NodeOp {
 public:
  explicit NormPredOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "NormPred"; }
  ombrix::NodeResult run() override;
};

// Argument 0 node: the ImageNet mean and deviation normalisation.
class NormalizeImagenetOp : public ombrix::NodeOp {
 public:
  explicit NormalizeImagenetOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "NormalizeImagenet"; }
  ombrix::NodeResult run() override;
};

// Argument 0 node: 0..1 becomes -1..1.
class NormalizeMinusOneOneOp : public ombrix::NodeOp {
 public:
  explicit NormalizeMinusOneOneOp(std::vector<ombrix::NodeArgument> args)
      : NodeOp(std::move(args)) {}
  std::string name() override { return "NormalizeMinusOneOne"; }
  ombrix::NodeResult run() override;
};

// Argument 0 node: 1 - x.
class OneMinusOp : public ombrix::NodeOp {
 public:
  explicit OneMinusOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "OneMinus"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node; 1 int64 list of repeats, one per dimension of the declared
// order (checked at construction); 2 ColorFormat of the result.
class RepeatOp : public ombrix::NodeOp {
 public:
  explicit RepeatOp(std::vector<ombrix::NodeArgument> args);
  std::string name() override { return "Repeat"; }
  ombrix::NodeResult run() override;
  void asserts() override;
};

// Arguments: 0 node; 1 int64 list of dimensions; 2 bool keep dimensions.
class SumOp : public ombrix::NodeOp {
 public:
  explicit SumOp(std::vector<ombrix::NodeArgument> args) : NodeOp(std::move(args)) {}
  std::string name() override { return "Sum"; }
  ombrix::NodeResult run() override;
};

// Arguments: 0 node; 1 target ColorFormat; 2 optional LAB_NORMS (100, 50, 110
// when absent). Declares the input's sizes with entry 1 set to the format's
// channel count; an input declaring fewer than two sizes is refused.
class ToColorOp : public ombrix::NodeOp {
 public:
  explicit ToColorOp(std::vector<ombrix::NodeArgument> args);
  std::string name() override { return "ToColor"; }
  ombrix::NodeResult run() override;
};
