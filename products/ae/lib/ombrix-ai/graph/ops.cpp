#include "ombrix-ai/graph/ops.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/step_log.h"
#include "ombrix-ai/graph/make_op.h"

using ombrix::ColorFormat;
using ombrix::Interpolation;
using ombrix::LAB_NORMS;
using ombrix::NodeArgument;
using ombrix::NodeList;
using ombrix::NodeOp;
using ombrix::NodePtr;
using ombrix::NodeResult;
using ombrix::OmbrixIValue;
using ombrix::OmbrixTensor;
using ombrix::TensorIndexList;
using ombrix::TensorOrder;

namespace ombrix::detail {

// Needs a fully constructed node, since name() and hash() are virtual and reach the deriving class
// only once its constructor has begun. A throw from here leaves the node unfinished.
void finishNewNode(NodeOp& node) {
  logTrace("created {}", node.name());
  logTrace("sizes {}", node.declaredSizes);
  logTrace("order {}", orderName(node.declaredOrder));
  logTrace("device {}", static_cast<int32_t>(node.declaredDevice));
  // The hash is kept from here on, so changing the arguments afterwards would leave it stale.
  // Hashing also rejects argument kinds it cannot feed, such as a plain tensor.
  const OpHash hash = node.hash();
  logTrace("hash {}", hash);
  node.evaluated = false;
  // Ties the two declarations together: an order naming four dimensions needs exactly four
  // declared sizes. Constructors set sizes and order separately, so a mismatch surfaces here and
  // not during evaluation.
  if (static_cast<size_t>(expectedDims(node.declaredOrder)) != node.declaredSizes.size()) {
    logError("dims don't match");
    throw std::exception();
  }
  logTrace("dims match");
  logTrace("\n");
}

}  // namespace ombrix::detail

namespace {

// The tensor evaluated for argument `position`. A position that evaluation never
// filled holds no tensor, just like a result of another kind.
OmbrixTensor inputTensor(const NodeOp& node, int32_t position) {
  // find keeps the failure uniform: at() would raise std::out_of_range for an unfilled position.
  const auto found = node.inputs.find(position);
  if (found == node.inputs.end()) {
    throw std::bad_variant_access();
  }
  // Unwraps in two steps, each able to throw std::bad_variant_access: the position must hold a
  // single result and not a list, and that result must be a value and not a matrix.
  return std::get<OmbrixIValue>(std::get<NodeResult>(found->second)).toTensor();
}

NodeResult resultOf(const OmbrixTensor& record) {
  return NodeResult(std::in_place_index<0>, OmbrixIValue(record));
}

// Input 0 combined with operand 1: a node's tensor, or a float or double scalar.
template <typename Apply>
NodeResult runArithmetic(const NodeOp& node, Apply apply, const char* refusal) {
  // The argument's kind selects the branch, because only a node argument has an entry in inputs;
  // scalars are read from the argument list itself. A node with one argument raises
  // std::out_of_range here.
  const NodeArgument& operand = node.arguments.at(1);
  if (std::holds_alternative<NodePtr>(operand)) {
    const OmbrixTensor x = inputTensor(node, 0);
    return resultOf(apply(x, inputTensor(node, 1)));
  }
  if (std::holds_alternative<float>(operand)) {
    // Widening to double means apply is instantiated for just two operand types, a tensor and a
    // double.
    return resultOf(apply(inputTensor(node, 0), static_cast<double>(node.get<float>(1))));
  }
  if (std::holds_alternative<double>(operand)) {
    return resultOf(apply(inputTensor(node, 0), node.get<double>(1)));
  }
  // Other kinds end here, an int32_t included, so an integer literal must be passed as a float or
  // double.
  ombrix::logError(refusal);
  throw std::exception();
}

// Entry k of a node's declared sizes. Constructors that rewrite entries of
// their first input's sizes refuse an input that declares too few of them.
int64_t& declaredEntry(NodeOp& node, size_t k) {
  // The returned reference points into declaredSizes and is invalidated when that vector is
  // reassigned, so callers copy the input's declarations first.
  if (k >= node.declaredSizes.size()) {
    ombrix::logError("{} declares no size {}", node.name(), k);
    throw std::exception();
  }
  return node.declaredSizes[k];
}

// The length of slice [start, stop) of a dimension of `size`, computed without
// overflow for any start and stop and kept within [0, size].
int64_t slicedLength(int64_t size, int64_t start, int64_t stop) {
  // With size 10, start 2 and an open stop of the largest int64, end becomes 10 and the length 8.
  const int64_t end = std::min(size, stop);
  const int64_t begin = std::max<int64_t>(start, 0);
  // Returning before the subtraction covers a start past the end: size 10 with start 12 gives end
  // 10, begin 12 and length 0.
  if (end <= begin) {
    return 0;
  }
  // end <= size and begin >= 0, so the difference fits.
  return std::min(size, end - begin);
}

// The threshold test as fp32: 1.0 where x >= threshold (atMost: x <=
// threshold), else 0.0 (a NaN gives 0.0). For a dense fp32 CPU tensor in one
// pass straight to fp32, comparing in fp32 as libtorch does against a double
// scalar, and writing the line of the move to fp32 that it stands for; else
// libtorch's test, then the move to fp32.
OmbrixTensor thresholdMask(const OmbrixTensor& x, double threshold, bool atMost) {
  if (!ombrix::isDenseCpuFloat(x.tensor) || ombrix::plainRecordSteps()) {
    const OmbrixTensor test = atMost ? x.le(threshold) : x.ge(threshold);
    return test.toType(ombrix::TensorType::fp32);
  }
  at::Tensor mask = ombrix::frameTensorLike(x.tensor);
  const float* in = x.tensor.data_ptr<float>();
  float* out = mask.data_ptr<float>();
  const auto bound = static_cast<float>(threshold);
  at::parallel_for(0, x.tensor.numel(), at::internal::GRAIN_SIZE, [&](int64_t first, int64_t last) {
    if (atMost) {
      for (int64_t i = first; i < last; ++i) out[i] = in[i] <= bound ? 1.0f : 0.0f;
    } else {
      for (int64_t i = first; i < last; ++i) out[i] = in[i] >= bound ? 1.0f : 0.0f;
    }
  });
  OmbrixTensor result = ombrix::withTensor(x, std::move(mask));
  result.format = ColorFormat::raw;
  result.type = ombrix::TensorType::fp32;
  ombrix::logTypeMove(ombrix::TensorType::fp32);
  return result;
}

// Serves constructors that use the argument-less NodeOp constructor, which leaves the declared
// fields at their defaults.
void copyDeclared(NodeOp& node, const NodeOp& from) {
  node.declaredSizes = from.declaredSizes;
  node.declaredOrder = from.declaredOrder;
  node.declaredDevice = from.declaredDevice;
}

}  // namespace

// ---- Arithmetic ----

NodeResult AddOp::run() {
  // The lambda is generic so that one body serves both operand kinds, with overload resolution
  // choosing the tensor or the scalar form.
  return runArithmetic(
      *this, [](const OmbrixTensor& x, const auto& y) { return x.add(y); },
      "not implemented in add");
}

NodeResult DivOp::run() {
  return runArithmetic(
      *this, [](const OmbrixTensor& x, const auto& y) { return x.div(y); },
      "not implemented in div");
}

NodeResult MulOp::run() {
  return runArithmetic(
      *this, [](const OmbrixTensor& x, const auto& y) { return x.mul(y); },
      "not implemented in mul");
}

// ---- Concatenation ----

CatOp::CatOp(std::vector<NodeArgument> args) {
  // Must come first, as the three calls below read the arguments. The qualified names fix which
  // version runs without virtual dispatch.
  arguments = std::move(args);
  CatOp::setSizes();
  NodeOp::setOrder();
  NodeOp::setDevice();
}

// An empty list raises std::out_of_range, so no such node is made.
void CatOp::setSizes() { declaredSizes = get<NodeList>(0).at(0)->declaredSizes; }

NodeResult CatOp::run() {
  std::vector<OmbrixTensor> records;
  for (const OmbrixIValue& value : inputValues(0)) {
    records.push_back(value.toTensor());
  }
  const int64_t dimension = get<int32_t>(1);
  const ColorFormat format = get<ColorFormat>(2);
  // The first record decides the device and element type passed for the whole result, so list
  // order matters beyond the order of joining.
  const OmbrixTensor& first = records.at(0);
  return resultOf(ombrix::cat(records, dimension, first.device, first.type, format));
}

// ---- Element operations ----

// Runs read their arguments into locals one at a time: the operands of a single
// call are evaluated in no fixed order, and the trace lines of NodeOp::get
// should follow the positions.

NodeResult ClampOp::run() {
  // get<double> matches the kind exactly: a float bound raises std::bad_variant_access and is not
  // widened as in the arithmetic operations.
  const double minimum = get<double>(1);
  const double maximum = get<double>(2);
  return resultOf(inputTensor(*this, 0).clamp(minimum, maximum));
}

NodeResult GEOp::run() {
  return resultOf(thresholdMask(inputTensor(*this, 0), get<double>(1), false));
}

NodeResult LEOp::run() {
  return resultOf(thresholdMask(inputTensor(*this, 0), get<double>(1), true));
}

NodeResult MaxOp::run() { return resultOf(inputTensor(*this, 0).max()); }

NodeResult MinOp::run() { return resultOf(inputTensor(*this, 0).min()); }

NodeResult OneMinusOp::run() { return resultOf(inputTensor(*this, 0).oneMinus()); }

NodeResult SumOp::run() {
  const std::vector<int64_t> dimensions = get<std::vector<int64_t>>(1);
  const bool keep = get<bool>(2);
  return resultOf(inputTensor(*this, 0).sum(dimensions, keep));
}

NodeResult NormalizeImagenetOp::run() {
  ombrix::logInfo("imagenet");
  return resultOf(inputTensor(*this, 0).normalizeImagenet());
}

NodeResult NormalizeMinusOneOneOp::run() {
  ombrix::logInfo("imagenet");
  // Doubling then subtracting one maps 0 to -1, 0.5 to 0 and 1 to 1.
  return resultOf(inputTensor(*this, 0).mul(2.0).sub(1.0));
}

NodeResult NormPredOp::run() {
  const OmbrixTensor x = inputTensor(*this, 0);
  if (arguments.size() == 1) {
    // The source range comes from the evaluated data: if x spans 2 to 6, a 4 becomes 0.5. The
    // target scalars are created on x's device to match it.
    return resultOf(x.remapRange(x.min(), x.max(), OmbrixTensor::scalar(0.0, x.device),
                                 OmbrixTensor::scalar(1.0, x.device)));
  }
  // Requiring exactly five also keeps the unchecked subscript in the loop below within the list.
  if (arguments.size() != 5) {
    ombrix::logError("norm not implemented");
    throw std::exception();
  }
  std::vector<OmbrixTensor> bounds;
  for (int32_t position = 1; position <= 4; ++position) {
    const NodeArgument& bound = arguments[static_cast<size_t>(position)];
    // Each bound is resolved on its own, so nodes and doubles may be mixed; a float is refused.
    if (std::holds_alternative<NodePtr>(bound)) {
      bounds.push_back(inputTensor(*this, position));
    } else if (std::holds_alternative<double>(bound)) {
      bounds.push_back(OmbrixTensor::scalar(get<double>(position), x.device));
    } else {
      ombrix::logError("norm not implemented");
      throw std::exception();
    }
  }
  return resultOf(x.remapRange(bounds[0], bounds[1], bounds[2], bounds[3]));
}

// ---- Layout ----

EnsureOrderOp::EnsureOrderOp(std::vector<NodeArgument> args) {
  arguments = std::move(args);
  declaredOrder = get<TensorOrder>(1);
  const NodePtr input = firstInput();
  // The input's own order is the source and the order just taken from argument 1 the target, so
  // declaredOrder must be set before this call.
  declaredSizes = ombrix::sizesToOrder(input->declaredSizes, input->declaredOrder, declaredOrder);
  declaredDevice = input->declaredDevice;
}

NodeResult EnsureOrderOp::run() {
  return resultOf(inputTensor(*this, 0).toOrder(get<TensorOrder>(1)));
}

IndexOp::IndexOp(std::vector<NodeArgument> args) {
  arguments = std::move(args);
  copyDeclared(*this, *get<NodePtr>(0));
  const TensorIndexList indices = get<TensorIndexList>(1);
  // Slices apply to the leading dimensions and later ones keep their size: 1, 3, 8, 8 sliced by
  // 0:1, 0:3, 2:6 declares 1, 3, 4, 8. Accepting only slices keeps the number of dimensions, which
  // an integer index would reduce.
  for (size_t k = 0; k < indices.size(); ++k) {
    if (!indices[k].is_slice()) {
      ombrix::logError("index is no slice");
      throw std::exception();
    }
    int64_t& size = declaredEntry(*this, k);
    size = slicedLength(size, indices[k].slice().start(), indices[k].slice().stop());
  }
}

NodeResult IndexOp::run() {
  const OmbrixTensor x = inputTensor(*this, 0);
  // The constructor does not check the argument count, so a node with four arguments is refused
  // only when it runs.
  if (arguments.size() == 2) {
    return resultOf(x.index(get<TensorIndexList>(1), ColorFormat::keep));
  }
  if (arguments.size() == 3) {
    const TensorIndexList indices = get<TensorIndexList>(1);
    const ColorFormat format = get<ColorFormat>(2);
    return resultOf(x.index(indices, format));
  }
  ombrix::logError("Index op not impl");
  throw std::exception();
}

Interpolate2DOp::Interpolate2DOp(std::vector<NodeArgument> args) {
  arguments = std::move(args);
  copyDeclared(*this, *firstInput());
  declaredEntry(*this, 2) = get<int32_t>(1);
  declaredEntry(*this, 3) = get<int32_t>(2);
}

NodeResult Interpolate2DOp::run() {
  // A braced list evaluates its elements left to right, so the two reads still trace in position
  // order, unlike operands of a call.
  const std::vector<int64_t> size{get<int32_t>(1), get<int32_t>(2)};
  const Interpolation mode = get<Interpolation>(3);
  const bool alignCorners = get<bool>(4);
  const bool antialias = get<bool>(5);
  return resultOf(inputTensor(*this, 0).interpolate(size, mode, alignCorners, antialias));
}

// The base constructor can reach only NodeOp's own asserts, so the check is repeated here, where
// the call resolves to RepeatOp's version and declaredOrder is already set.
RepeatOp::RepeatOp(std::vector<NodeArgument> args) : NodeOp(std::move(args)) { asserts(); }

void RepeatOp::asserts() {
  const std::vector<int64_t> repeats = get<std::vector<int64_t>>(1);
  const int32_t dims = ombrix::expectedDims(declaredOrder);
  ombrix::logTrace("{} {}", repeats, dims);
  // For bchw, repeats of 1, 3, 1, 1 pass, while 3, 1 is refused.
  if (static_cast<size_t>(dims) != repeats.size()) {
    ombrix::logError("repeat op sizes error");
    throw std::exception();
  }
}

NodeResult RepeatOp::run() {
  const std::vector<int64_t> repeats = get<std::vector<int64_t>>(1);
  const ColorFormat format = get<ColorFormat>(2);
  const OmbrixTensor x = inputTensor(*this, 0);
  // Where only dimensions of size 1 are repeated, the repeat's values are
  // those of an expanded view: no copy is made (nothing writes into a node's
  // result, so the view may share its input's storage).
  std::vector<int64_t> expanded;
  if (x.tensor.defined() && static_cast<size_t>(x.tensor.dim()) == repeats.size() &&
      !ombrix::plainRecordSteps()) {
    for (size_t k = 0; k < repeats.size(); ++k) {
      const int64_t size = x.tensor.size(static_cast<int64_t>(k));
      if (repeats[k] < 1 || (repeats[k] != 1 && size != 1)) {
        expanded.clear();
        break;
      }
      expanded.push_back(size * repeats[k]);
    }
  }
  if (expanded.empty()) return resultOf(x.repeat(repeats, format));
  OmbrixTensor result = ombrix::withTensor(x, x.tensor.expand(expanded));
  result.format = format;
  return resultOf(result);
}

// ---- Colour ----

ToColorOp::ToColorOp(std::vector<NodeArgument> args) {
  arguments = std::move(args);
  const ColorFormat format = get<ColorFormat>(1);
  copyDeclared(*this, *firstInput());
  declaredEntry(*this, 1) = ombrix::channelCount(format);
}

NodeResult ToColorOp::run() {
  const OmbrixTensor x = inputTensor(*this, 0);
  if (arguments.size() == 2) {
    // A node relying on these default norms and one given the same values explicitly compute alike
    // but hash differently, because the hash covers the arguments only.
    return resultOf(x.toColor(get<ColorFormat>(1), LAB_NORMS{100.0, 50.0, 110.0}));
  }
  if (arguments.size() == 3) {
    const ColorFormat format = get<ColorFormat>(1);
    const LAB_NORMS norms = get<LAB_NORMS>(2);
    return resultOf(x.toColor(format, norms));
  }
  ombrix::logError("tocolor not implemented");
  throw std::exception();
}
