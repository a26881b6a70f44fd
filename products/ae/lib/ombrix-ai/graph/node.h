// The node base of the operation graph. Every operation of a tensor graph is an
// object of a class derived from `NodeOp`; it receives all of its arguments
// (constants and child nodes alike) as one list of `NodeArgument` values when it
// is made and never receives new ones, so graphs are acyclic by construction.
//
// A node declares the sizes, order and device of the tensor it will produce at
// construction, keeps its content hash once computed (node_hash.cpp), keeps its
// evaluated inputs and result once evaluated (evaluate.cpp), and may be given the
// process-wide result cache (cache.h). Nodes are made by `makeOp` (make_op.h) and
// by the host layer's input node, and are always held by shared pointers.
//
// Nodes take no lock: a graph is built, hashed and evaluated on the one thread
// that renders its frame.
#pragma once

#include <ATen/TensorIndexing.h>
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "ombrix-ai/foundation/enums.h"
#include "ombrix-ai/foundation/hash.h"
#include "ombrix-ai/foundation/lab_norms.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/settings.h"
#include "ombrix-ai/foundation/tensor.h"

namespace ombrix {

class NodeOp;
class ModelServer;
class CacheServer;

// Argument kinds that no part of the system builds but whose places in the
// argument variant are fixed (their index is printed in trace lines). Each is its
// own type, so a plain literal never binds to one of them and typed access by
// type stays unambiguous.
template <int Index>
struct Unused32Argument {
  int32_t value = 0;
};
template <int Index>
struct Unused64Argument {
  int64_t value = 0;
};
struct UnusedByteArgument {
  uint8_t value = 0;
};
struct UnusedPairArgument {
  int32_t first = 0;
  int32_t second = 0;
};
// The placeholder that carries nothing (the fifth argument of a model node).
using NullArgument = std::nullptr_t;

using NodePtr = std::shared_ptr<NodeOp>;
using NodeList = std::vector<NodePtr>;
using TensorIndexList = std::vector<at::indexing::TensorIndex>;

// One argument of a node. The alternative order is fixed: index 5 is one child
// node, 15 a node list.
using NodeArgument = std::variant<
    int32_t,                       // 0
    TensorOrder,                   // 1
    Unused32Argument<2>,           // 2
    Unused32Argument<3>,           // 3
    ColorFormat,                   // 4
    NodePtr,                       // 5
    float,                         // 6
    double,                        // 7
    bool,                          // 8
    Unused32Argument<9>,           // 9
    std::vector<int64_t>,          // 10
    LAB_NORMS,                     // 11
    TensorIndexList,               // 12
    Unused32Argument<13>,          // 13
    Interpolation,                 // 14
    NodeList,                      // 15
    Unused32Argument<16>,          // 16
    at::Tensor,                    // 17
    Unused64Argument<18>,          // 18
    InferenceArgs,                 // 19
    CommonArgs,                    // 20
    ModelIdent,                    // 21
    std::shared_ptr<ModelServer>,  // 22
    UnusedByteArgument,            // 23
    std::string,                   // 24
    Unused64Argument<25>,          // 25
    UnusedPairArgument,            // 26
    NullArgument                   // 27
    >;

constexpr size_t nodeArgumentIndex = 5;
constexpr size_t nodeListArgumentIndex = 15;

// What a node evaluates to. Every operation yields the OmbrixIValue; the matrix is
// carried through evaluation and the cache but produced by nothing. A default
// result holds an OmbrixIValue holding None.
using NodeResult = std::variant<OmbrixIValue, cv::Mat>;

// The evaluated form of one argument position: one result (the position held a
// node) or the results of a node list, in list order.
using NodeInput = std::variant<NodeResult, std::vector<NodeResult>>;

class NodeOp {
 public:
  // Arguments in the order given at construction.
  std::vector<NodeArgument> arguments;
  // Evaluated inputs keyed by argument position (counting every argument);
  // filled by evaluateGraph.
  std::map<int32_t, NodeInput> inputs;
  std::vector<int64_t> declaredSizes;
  TensorOrder declaredOrder = TensorOrder::nonInit;
  bool evaluated = false;
  NodeResult result;
  bool hashed = false;
  OpHash nodeHash{};
  DeviceType declaredDevice = DeviceType::cpu;
  // Empty: the node neither looks up nor stores results in the cache.
  std::shared_ptr<CacheServer> cacheServer;

  // Takes the arguments, then declares sizes, order and device from the first
  // input and runs the checks. While this runs the object is still a NodeOp, so
  // the base versions of the four operations are the ones called. Fails (and no
  // node is made) when the list holds no node.
  explicit NodeOp(std::vector<NodeArgument> args);
  // No arguments; the deriving class sets arguments and declared fields itself.
  NodeOp();

  // The virtual operations, in their fixed slot order.
  virtual OpHash hash();                                  // 0: computed once, kept
  virtual std::string name();                             // 1: "base"
  virtual NodeResult run();                               // 2: only evaluateGraph calls it
  virtual std::shared_ptr<NodeResult> cachedResult();     // 3: empty without a cache server
  virtual void setSizes();                                // 4
  virtual void setOrder();                                // 5
  virtual void setDevice();                               // 6
  virtual void asserts();                                 // 7
  // Nodes are held as shared pointers to the base, so destruction must dispatch.
  virtual ~NodeOp();

  // A copy of the argument at `position` as T. A position outside the list raises
  // std::out_of_range; an argument of another kind std::bad_variant_access.
  template <typename T>
  T get(int32_t position) const;

  // The node the output is based on: the first single node argument, or element 0
  // of the first node list, whichever comes first.
  NodePtr firstInput();
  // The first model-registry argument; fails when there is none.
  std::shared_ptr<ModelServer> modelServer() const;
  // The values of an evaluated node list, in order; a matrix element raises
  // std::bad_variant_access.
  static std::vector<OmbrixIValue> collectInputValues(std::vector<NodeResult> results);
  // The values of the node list evaluated for argument `position`, in list order.
  // A position that evaluation never filled, or one that held a single node,
  // raises std::bad_variant_access, as a result of another kind does.
  std::vector<OmbrixIValue> inputValues(int32_t position) const;

  DeviceType device() const { return declaredDevice; }
  TensorOrder order() const { return declaredOrder; }
  std::vector<int64_t> sizes() const { return declaredSizes; }
  int32_t height() const;
  int32_t width() const;

  // Replaces the node's cache server; an empty pointer switches caching off.
  void setCacheServer(std::shared_ptr<CacheServer> server);
  // The cached result under `hash` on the node's cache server, or empty. Fails
  // when the node has no cache server or the entry is a value list.
  std::shared_ptr<NodeResult> lookupCache(OpHash hash);
  // Stores `value` under `hash` on the node's cache server; fails without one.
  void storeInCache(NodeResult value, OpHash hash);
};

// Feed one settings record into a hash state, field by field (deactivatePrerendering
// is not part of the CommonArgs hash). The model node's call hash uses them too.
void hashCommonArgs(const CommonArgs& args, OpHash& state);
void hashInferenceArgs(const InferenceArgs& args, OpHash& state);

// The 8-byte digest of an index tensor's content: its element type, its number
// of dimensions, its sizes and its elements in order (whatever its strides or
// device). An index list's hash feeds it in the place of the tensor's handle, so
// equal tensors made apart hash equal. An undefined tensor gives 0.
uint64_t indexTensorDigest(const at::Tensor& tensor);

// The content hash of the model registered under `name` in `server`. A model
// argument hashes through it: the model registry lies on the floor above the
// graph, so the model service installs the function (every ModelServer does when
// it is made, before any node can hold it) and the graph never links to it.
using ModelHashFunction = OpHash (*)(ModelServer* server, const std::string& name);
// Installs `function` for the process and returns the one installed before
// (null at first). Safe to call from any thread.
ModelHashFunction installModelHash(ModelHashFunction function);

template <typename T>
T NodeOp::get(int32_t position) const {
  if (position < 0 || static_cast<size_t>(position) >= arguments.size()) {
    throw std::out_of_range("node argument position out of range");
  }
  NodeArgument argument = arguments[static_cast<size_t>(position)];
  logTrace("index: {} has type {} and we try to get {}", position,
           static_cast<int32_t>(argument.index()), typeid(T).name());
  return std::get<T>(std::move(argument));
}

}  // namespace ombrix
