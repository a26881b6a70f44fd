// Tensor record: creators, element operations, flips, device and type moves,
// and the conversions between the descriptors and libtorch's types.
#include "ombrix-ai/foundation/tensor.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <stdexcept>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/step_log.h"
#include "ombrix-ai/platform/cuda.h"

namespace ombrix {

namespace {

// Every value other than cuda maps to the CPU. The CUDA device carries no index, which libtorch
// takes as the current one.
c10::Device torchDevice(DeviceType device) {
  return device == DeviceType::cuda ? c10::Device(c10::kCUDA) : c10::Device(c10::kCPU);
}

at::TensorOptions creationOptions(DeviceType device, TensorType type) {
  return at::TensorOptions().dtype(toScalarType(type)).device(torchDevice(device));
}

}  // namespace

// Gate for the buffer paths in mul, oneMinus and clamp. oneMinus walks the elements as one flat
// float array, so strided views, other element types and CUDA tensors must go the ordinary way.
// The defined() test has to come first, since asking an undefined tensor for its device throws.
bool isDenseCpuFloat(const at::Tensor& tensor) {
  return tensor.defined() && tensor.device().is_cpu() && tensor.scalar_type() == at::kFloat &&
         tensor.is_contiguous();
}

c10::ScalarType toScalarType(TensorType type) {
  switch (type) {
    case TensorType::byte: return c10::kByte;
    case TensorType::shortInt: return c10::kShort;
    case TensorType::fp16: return c10::kHalf;
    case TensorType::fp32: return c10::kFloat;
    case TensorType::boolean: return c10::kBool;
    case TensorType::int32: return c10::kInt;
  }
  // Reached only by a value outside the enum. The call does not return, so no fallback type is
  // needed.
  logErrorAndThrow("target type not implemented");
}

// A host may leave its own CUDA contexts current on the render thread; they
// would make libtorch's allocations land in the wrong context. Pop at most ten,
// so that a driver that keeps reporting a context cannot hold us in the loop.
void popCudaContexts(bool pop) {
  CUcontext context = nullptr;
  cuCtxGetCurrent(&context);
  if (!pop) return;
  for (int popped = 0; context != nullptr && popped < 10; ++popped) {
    cuCtxPopCurrent_v2(&context);
    // Cleared before asking again, so that a query which leaves the variable untouched ends the
    // loop instead of repeating on the old handle. With three stacked contexts the loop pops three
    // times; with twelve it stops after ten and two remain.
    context = nullptr;
    cuCtxGetCurrent(&context);
  }
}

DeviceType deviceTypeOf(c10::Device device) {
  return device.is_cuda() ? DeviceType::cuda : DeviceType::cpu;
}

std::vector<int64_t> sizesOf(const at::Tensor& tensor) { return tensor.sizes().vec(); }

// ---- Creators ----

OmbrixTensor OmbrixTensor::fromBlob(void* data, std::vector<int64_t> sizes, TensorOrder order,
                                    DeviceType device, TensorType type, ColorFormat format) {
  OmbrixTensor record;
  // from_blob neither copies nor owns the memory: `data` must outlive this record and every tensor
  // that shares its storage. Device and type are the caller's word for what lies there, unlike in
  // fromTensor, which reads them from the tensor.
  record.tensor = at::from_blob(data, sizes, creationOptions(device, type));
  record.order = order;
  record.device = device;
  record.type = type;
  record.format = format;
  return record;
}

OmbrixTensor OmbrixTensor::fromTensor(at::Tensor tensor, TensorOrder order, ColorFormat format) {
  TensorType type;
  switch (tensor.scalar_type()) {
    case c10::kByte: type = TensorType::byte; break;
    case c10::kShort: type = TensorType::shortInt; break;
    case c10::kHalf: type = TensorType::fp16; break;
    case c10::kFloat: type = TensorType::fp32; break;
    case c10::kBool: type = TensorType::boolean; break;
    case c10::kInt: type = TensorType::int32; break;
    default:
      // The numeric code is logged first because the exception that follows carries no text. A
      // 64-bit integer or double tensor ends here.
      logError("{}", static_cast<int32_t>(tensor.scalar_type()));
      logErrorAndThrow("scalar type not known");
  }
  OmbrixTensor record;
  // Must be read before the move on the next line, which leaves the parameter undefined.
  record.device = deviceTypeOf(tensor.device());
  record.tensor = std::move(tensor);
  record.order = order;
  record.type = type;
  record.format = format;
  return record;
}

OmbrixTensor OmbrixTensor::ones(std::vector<int64_t> sizes, TensorOrder order, DeviceType device,
                                TensorType type, ColorFormat format) {
  checkSizesNotNegative(sizes);
  return fromTensor(at::ones(sizes, creationOptions(device, type)), order, format);
}

OmbrixTensor OmbrixTensor::zeros(std::vector<int64_t> sizes, TensorOrder order, DeviceType device,
                                 TensorType type, ColorFormat format) {
  checkSizesNotNegative(sizes);
  popCudaContexts(true);
  return fromTensor(at::zeros(sizes, creationOptions(device, type)), order, format);
}

OmbrixTensor OmbrixTensor::scalar(double value, DeviceType device) {
  // Builds a one-element fp32 tensor of 1.0 and scales it: for 0.5 the sizes are {1} and the
  // element is 0.5. The value is held at float precision.
  return ones({1}, TensorOrder::c, device, TensorType::fp32, ColorFormat::raw).mul(value);
}

// ---- Size rules ----

int32_t OmbrixTensor::height() const { return heightFromSizes(sizesOf(tensor), order); }

int32_t OmbrixTensor::width() const { return widthFromSizes(sizesOf(tensor), order); }

int32_t OmbrixTensor::channels() const {
  switch (order) {
    // This order has no channel axis to read, so the count is fixed at one.
    case TensorOrder::bhw: return 1;
    case TensorOrder::bchw:
    case TensorOrder::bhwc:
    case TensorOrder::bwhc:
    case TensorOrder::chw:
    case TensorOrder::hwc:
    case TensorOrder::c:
    case TensorOrder::bc: return channelsFromSizes(sizesOf(tensor), order);
    default:
      logDebug("order: {}", static_cast<int32_t>(order));
      throw std::invalid_argument("order not implemented in get nchannels");
  }
}

// ---- Element operations ----

OmbrixTensor withTensor(const OmbrixTensor& like, at::Tensor tensor) {
  // Order, device, type and format are carried over as they stand and nothing is read back from
  // the new tensor. toType and mask set the field they change afterwards.
  OmbrixTensor result = like;
  result.tensor = std::move(tensor);
  return result;
}

OmbrixTensor OmbrixTensor::add(const OmbrixTensor& other) const {
  // libtorch broadcasts the two operands, while the result's descriptors come from the left one.
  // The same holds for sub, mul and div.
  return withTensor(*this, tensor.add(other.tensor));
}
OmbrixTensor OmbrixTensor::add(const at::Tensor& other) const {
  return withTensor(*this, tensor.add(other));
}
OmbrixTensor OmbrixTensor::add(double value) const { return withTensor(*this, tensor.add(value)); }
OmbrixTensor OmbrixTensor::sub(const OmbrixTensor& other) const {
  return withTensor(*this, tensor.sub(other.tensor));
}
OmbrixTensor OmbrixTensor::sub(double value) const { return withTensor(*this, tensor.sub(value)); }
OmbrixTensor OmbrixTensor::mul(const OmbrixTensor& other) const {
  // Equal sizes are required because the buffer is modelled on this tensor alone. A pair that
  // needs broadcasting, such as (1, 3, 4, 4) with (1), takes the allocating path below.
  if (isDenseCpuFloat(tensor) && isDenseCpuFloat(other.tensor) &&
      tensor.sizes() == other.tensor.sizes() && !plainRecordSteps()) {
    // libtorch's own kernel, into a kept frame buffer.
    at::Tensor product = frameTensorLike(tensor);
    at::mul_out(product, tensor, other.tensor);
    return withTensor(*this, std::move(product));
  }
  return withTensor(*this, tensor.mul(other.tensor));
}
OmbrixTensor OmbrixTensor::mul(double value) const { return withTensor(*this, tensor.mul(value)); }
OmbrixTensor OmbrixTensor::div(const OmbrixTensor& other) const {
  return withTensor(*this, tensor.div(other.tensor));
}
OmbrixTensor OmbrixTensor::div(double value) const { return withTensor(*this, tensor.div(value)); }

OmbrixTensor OmbrixTensor::oneMinus() const {
  if (!isDenseCpuFloat(tensor) || plainRecordSteps()) {
    return withTensor(*this, tensor.mul(-1.0).add(1.0));
  }
  // One pass with the float arithmetic of mul(-1.0) then add(1.0): the
  // negation is exact, the sum rounds once.
  at::Tensor result = frameTensorLike(tensor);
  const float* in = tensor.data_ptr<float>();
  float* out = result.data_ptr<float>();
  // Both tensors are contiguous, so one flat index addresses the same element in each. Every
  // element depends only on its own input, so the split into thread ranges cannot change the
  // result; 0.25 becomes -0.25 + 1 = 0.75 in whichever range it falls.
  at::parallel_for(0, tensor.numel(), at::internal::GRAIN_SIZE, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) out[i] = in[i] * -1.0f + 1.0f;
  });
  return withTensor(*this, std::move(result));
}

OmbrixTensor OmbrixTensor::clamp(double min, double max) const {
  if (isDenseCpuFloat(tensor) && !plainRecordSteps()) {
    // libtorch's own kernel, into a kept frame buffer.
    at::Tensor clamped = frameTensorLike(tensor);
    // Both bounds are inclusive: with 0 and 1, -0.2 becomes 0, 1.3 becomes 1, and 1 stays as it
    // is.
    at::clamp_out(clamped, tensor, min, max);
    return withTensor(*this, std::move(clamped));
  }
  return withTensor(*this, tensor.clamp(min, max));
}

// A tensor that is already contiguous comes back as itself, so the result may share memory with
// this record.
OmbrixTensor OmbrixTensor::contiguous() const { return withTensor(*this, tensor.contiguous()); }

OmbrixTensor OmbrixTensor::max() const { return withTensor(*this, tensor.max()); }

OmbrixTensor OmbrixTensor::min() const { return withTensor(*this, tensor.min()); }

OmbrixTensor OmbrixTensor::sum(std::vector<int64_t> dims, bool keepdim) const {
  // With keepdim the summed axes stay with size 1, so the carried-over order still fits: dims {2,
  // 3} over (1, 3, 4, 5) give (1, 3, 1, 1).
  return withTensor(*this, tensor.sum(dims, keepdim));
}

namespace {

OmbrixTensor mask(const OmbrixTensor& record, at::Tensor tensor) {
  OmbrixTensor result = withTensor(record, std::move(tensor));
  // Comparison results are truth values, not colours, so the input's colour format must not travel
  // on with them.
  result.format = ColorFormat::raw;
  return result;
}

}  // namespace

OmbrixTensor OmbrixTensor::ge(double value) const { return mask(*this, tensor.ge(value)); }
OmbrixTensor OmbrixTensor::gt(double value) const { return mask(*this, tensor.gt(value)); }
OmbrixTensor OmbrixTensor::le(double value) const { return mask(*this, tensor.le(value)); }

OmbrixTensor OmbrixTensor::index(std::vector<at::indexing::TensorIndex> indices,
                                 ColorFormat format) const {
  OmbrixTensor result = withTensor(*this, tensor.index(indices));
  // `keep` is a request, not a format to store: it leaves the source's format in place. Indexing
  // with plain slices gives a view, so writes to the result then reach the source.
  if (format != ColorFormat::keep) result.format = format;
  return result;
}

OmbrixTensor OmbrixTensor::indexPut(std::vector<at::indexing::TensorIndex> indices,
                                    float value) const {
  // A second handle to the same storage, not a copy. The write below therefore changes this record
  // too, although the method is const, along with every other tensor that shares the memory.
  at::Tensor shared = tensor;
  shared.index_put_(indices, value);
  return withTensor(*this, shared);
}

OmbrixTensor OmbrixTensor::repeat(std::vector<int64_t> repeats, ColorFormat format) const {
  OmbrixTensor result = withTensor(*this, tensor.repeat(repeats));
  // The caller names the format because repeating can change the channel count: {1, 3, 1, 1} turns
  // (1, 1, 4, 4) into (1, 3, 4, 4).
  result.format = format;
  return result;
}

OmbrixTensor OmbrixTensor::fliplr() const {
  // at::fliplr reverses axis 1 and at::flipud axis 0, which are width and height only in hwc
  // order. Both methods therefore convert first and return to the record's own order at the end.
  OmbrixTensor hwc = toOrder(TensorOrder::hwc);
  hwc.tensor = at::fliplr(hwc.tensor);
  return hwc.toOrder(order);
}

OmbrixTensor OmbrixTensor::flipud() const {
  OmbrixTensor hwc = toOrder(TensorOrder::hwc);
  hwc.tensor = at::flipud(hwc.tensor);
  return hwc.toOrder(order);
}

// ---- Device and type moves ----

OmbrixTensor OmbrixTensor::toDevice(DeviceType target) const {
  OmbrixTensor result = *this;
  const at::TensorOptions options = at::TensorOptions().device(torchDevice(target));
  // Done before the transfer, since moving to CUDA allocates there and must land in libtorch's own
  // context.
  popCudaContexts(true);
  // A tensor already on the target is returned without a copy and shares its memory. The blocking
  // transfer means the data has arrived when this returns. The log line follows in either case,
  // but not when the transfer throws.
  result.tensor = result.tensor.to(options, /*non_blocking=*/false, /*copy=*/false);
  logDeviceMove(target);
  result.device = target;
  return result;
}

OmbrixTensor OmbrixTensor::toCpu() const { return toDevice(DeviceType::cpu); }

OmbrixTensor OmbrixTensor::toType(TensorType target) const {
  // An unknown target throws here, before contexts are popped or anything is converted.
  const at::TensorOptions options = at::TensorOptions().dtype(toScalarType(target));
  popCudaContexts(true);
  // A plain element cast without scaling: fp32 254.7 becomes byte 254. If the type already
  // matches, the result shares this record's memory.
  OmbrixTensor result = withTensor(*this, tensor.to(options));
  result.type = target;
  logTypeMove(target);
  return result;
}

// Answers from the record's own field without asking the tensor.
TensorType OmbrixTensor::tensorType() const { return type; }

}  // namespace ombrix
