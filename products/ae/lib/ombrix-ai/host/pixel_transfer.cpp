#include "ombrix-ai/host/pixel_transfer.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/step_log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_loops.h"
#include "ombrix-ai/platform/cuda.h"

namespace ombrix {
namespace {

using at::indexing::Slice;

// The CUDA memory of a GPU world; its own error text per caller.
void* gpuWorldData(EffectContext& context, PF_EffectWorld* world) {
  auto gpu = HostSuite<PF_GPUDeviceSuite1>::effectSuite(context.inData, context.outData,
                                                        kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
  void* data = nullptr;
  if (gpu->GetGPUWorldData(context.inData->effect_ref, world, &data) != PF_Err_NONE || !data) {
    logErrorAndThrow("could not get gpu world memory");
  }
  return data;
}

// Nothing is written unless every row of the world comes from a row of the
// tensor (`sizes` in bhwc): one frame, four channels, the world's height, and
// at most the padded width (a narrower tensor has its last column repeated).
// Logs the copy's extent; false when the world has no pixels to write.
bool checkFits(const std::vector<int64_t>& sizes, const PF_EffectWorld& world,
               int64_t bytesPerChannel) {
  const int64_t pixelBytes = bytesPerChannel * 4;
  const int64_t padded = world.rowbytes / pixelBytes;
  const int64_t height = world.height;
  const int64_t width = world.width;
  const bool fits = sizes.size() == 4 && sizes[0] == 1 && sizes[3] == 4 && sizes[1] == height &&
                    (sizes[2] > 0 || width == 0) && sizes[2] <= padded &&
                    world.rowbytes % bytesPerChannel == 0;
  if (!fits) {
    logError("tensor of {} in bhwc does not fit a world of {} x {} with rows of {} bytes", sizes,
             width, height, world.rowbytes);
    logErrorAndThrow("cannot write tensor to world");
  }
  logTrace("padded width: {}", padded);
  logTrace("num elements: {}", padded * height * pixelBytes);
  return height != 0 && width != 0;
}

// A four-dimensional frame's channels, height and width, in bchw or bhwc.
struct FrameShape {
  int64_t channels;
  int64_t height;
  int64_t width;
};

FrameShape frameShapeOf(const OmbrixTensor& t) {
  const at::Tensor& values = t.tensor;
  if (t.order == TensorOrder::bhwc) return {values.size(3), values.size(1), values.size(2)};
  return {values.size(1), values.size(2), values.size(3)};
}

// Whether the output can go straight from the tensor into a host-memory
// world in one pass: a single fp32 frame on the CPU, rgb with three channels
// or argb with four, of the world's height and at most its rows' width.
// Everything else takes the record operations (whose conversions raise what
// they raise for other formats and shapes, and whose checks refuse what does
// not fit).
bool fitsOnePass(const OmbrixTensor& t, int32_t format, const PF_EffectWorld& world,
                 int64_t bytesPerChannel, const EffectContext& context) {
  if (context.gpuFramework != PF_GPU_Framework_NONE || format == PF_PixelFormat_GPU_BGRA128 ||
      plainRecordSteps()) {
    return false;
  }
  const at::Tensor& values = t.tensor;
  if (!values.defined() || !values.device().is_cpu() || values.scalar_type() != at::kFloat ||
      t.type != TensorType::fp32 || t.device != DeviceType::cpu || values.dim() != 4) {
    return false;
  }
  const FrameShape shape = frameShapeOf(t);
  return (t.order == TensorOrder::bchw || t.order == TensorOrder::bhwc) && values.size(0) == 1 &&
         ((t.format == ColorFormat::rgb && shape.channels == 3) ||
          (t.format == ColorFormat::argb && shape.channels == 4)) &&
         world.data && world.width > 0 && shape.height == world.height && shape.height > 0 &&
         shape.width > 0 && world.rowbytes % bytesPerChannel == 0 &&
         shape.width <= world.rowbytes / (4 * bytesPerChannel);
}

// The lines of the record operations the one pass stands for, in their
// order: the move to fp32 (ARGB128), the conversion to argb (an rgb tensor
// joined to an alpha plane in bchw), the move to bytes (ARGB32), the width
// extension to the rows' `padded` width and the move to bhwc. Only for a
// tensor that fitsOnePass admits.
void logOnePassSteps(const OmbrixTensor& t, int32_t format, int64_t padded) {
  using O = TensorOrder;
  const bool interleaved = t.order == O::bhwc;
  const auto [channels, height, width] = frameShapeOf(t);
  const std::string cpu = c10::Device(c10::kCPU).str();
  // A join of two parts moves each to the join's type and device first.
  const auto logJoin = [&cpu](TensorType type, DeviceType device) {
    for (int part = 0; part < 2; ++part) {
      logTypeMove(type);
      logDeviceMove(device);
    }
    for (int part = 0; part < 2; ++part) logCatPart(cpu, c10::toString(toScalarType(type)));
  };

  if (format == PF_PixelFormat_ARGB128) logTypeMove(TensorType::fp32);
  logColorStart(t.format, ColorFormat::argb);
  O order = t.order;
  if (interleaved) {
    logOrderMove(O::bhwc, O::bchw, {1, height, width, channels}, {1, channels, height, width});
  }
  if (t.format == ColorFormat::argb) {
    logColorKept();
    if (interleaved) logOrderMove(O::bchw, O::bhwc, {1, 4, height, width}, {1, height, width, 4});
  } else {
    logJoin(t.type, t.device);
    order = O::bchw;
  }

  TensorType type = TensorType::fp32;
  if (format == PF_PixelFormat_ARGB32) {
    type = TensorType::byte;
    logTypeMove(type);
  } else if (format == PF_PixelFormat_ARGB64) {
    type = TensorType::shortInt;
  }

  if (order == O::bhwc) {
    logOrderMove(O::bhwc, O::bchw, {1, height, width, 4}, {1, 4, height, width});
  }
  logWidthExtension({1, 4, height, width}, static_cast<int32_t>(padded));
  int64_t extended = width;
  if (padded > width) {
    logWidthRepeat({1, 4, height, padded - width});
    logJoin(type, t.device);
    extended = padded;
  }
  const std::vector<int64_t> planar{1, 4, height, extended};
  const std::vector<int64_t> rows{1, height, extended, 4};
  // extendWidth hands back the order it got; the move to bhwc follows.
  if (order == O::bhwc) logOrderMove(O::bchw, O::bhwc, planar, rows);
  logOrderMove(order, O::bhwc, planar, rows);
}

// The argb conversion, scaling, clamping, truncation and padding of the
// record operations, written row by row into the world, with their lines.
void writeInOnePass(const OmbrixTensor& t, int32_t format, PF_EffectWorld* world,
                    WorldElement element, int64_t bytesPerChannel) {
  const int64_t padded = world->rowbytes / (4 * bytesPerChannel);
  logOnePassSteps(t, format, padded);
  const at::Tensor image =
      t.order == TensorOrder::bhwc ? t.tensor.permute({0, 3, 1, 2}) : t.tensor;
  if (!checkFits({1, image.size(2), padded, 4}, *world, bytesPerChannel)) return;
  logTrace("copy with cpu");
  logDeviceMove(DeviceType::cpu);
  writeWorldRows(image, t.format == ColorFormat::argb,
                 {world->data, world->width, world->height, world->rowbytes, element});
}

}  // namespace

int32_t inputPixelFormat(EffectContext& context) {
  // A copy: fetching here must not change what the map's record holds.
  LayerCheckout current = layerEntry(context, 0);
  current.checkoutPixels(context);
  if (!current.world) {
    logWarn("world is empty");
    logErrorAndThrow("cannot fill pixel format");
  }
  auto worlds = HostSuite<PF_WorldSuite2>::effectSuite(context.inData, context.outData,
                                                       kPFWorldSuite, kPFWorldSuiteVersion2);
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  const PF_Err err = worlds->PF_GetPixelFormat(current.world, &format);
  if (err != PF_Err_NONE) {
    logError("ppx format {}", err);
    logErrorAndThrow("cannot get pixel format");
  }
  return format;
}

OmbrixTensor worldToTensor(EffectContext& context, PF_EffectWorld* world, CommonArgs common,
                           const InferenceArgs& inference) {
  const int32_t format = inputPixelFormat(context);
  if (!world) logErrorAndThrow("world is empty");
  void* data = world->data;

  WorldElement element = WorldElement::f32;
  double scale = 1.0;
  DeviceType device = DeviceType::cpu;
  ColorFormat colour = ColorFormat::argb;
  switch (format) {
    case PF_PixelFormat_ARGB32:
      element = WorldElement::u8;
      scale = 1.0 / 255.0;
      break;
    case PF_PixelFormat_ARGB64:
      // Channels run 0..32768, beyond signed 16 bits: read as unsigned
      // 16-bit values.
      element = WorldElement::u16;
      scale = 1.0 / 32768.0;
      break;
    case PF_PixelFormat_ARGB128:
      break;
    case PF_PixelFormat_GPU_BGRA128:
      device = DeviceType::cuda;
      colour = ColorFormat::bgra;
      data = gpuWorldData(context, world);
      logInfo("create tensor from gpu world");
      break;
    default:
      logErrorAndThrow("pixel format not known");
  }
  if (!data) logErrorAndThrow("world is empty");
  const int64_t width = world->width;
  const int64_t height = world->height;
  const int64_t pixelBytes = 4 * channelBytes(element);
  if (world->rowbytes % pixelBytes != 0) {
    // No host gives such rows; read as whole pixels they would drift by some
    // bytes per row and put 16-bit and float channels off their alignment.
    logError("world rows of {} bytes are not whole pixels of {} bytes", world->rowbytes,
             pixelBytes);
    logErrorAndThrow("world rows are not whole pixels");
  }
  const int64_t rowPixels = world->rowbytes / pixelBytes;
  if (width < 0 || height < 0 || rowPixels < width) {
    logError("world of {} x {} has rows of {} bytes", width, height, world->rowbytes);
    logErrorAndThrow("world rows too short for its width");
  }

  const bool halfOnCuda = common.device == DeviceType::cuda && inference.half;
  OmbrixTensor t;
  if (device == DeviceType::cpu && !halfOnCuda && !plainRecordSteps()) {
    // One pass from the host's pixels into four new fp32 planes: the type,
    // order, scale and clamp steps below, value for value (in fp32 the scale
    // and clamp give the same values before the move to CUDA as after it),
    // and their lines in their order.
    t = OmbrixTensor::fromTensor(
        readWorldPlanes({data, width, height, world->rowbytes, element}), TensorOrder::bchw, colour);
    logTypeMove(TensorType::fp32);
    if (common.device == DeviceType::cuda) t = t.toDevice(DeviceType::cuda);
    logOrderMove(TensorOrder::bhwc, TensorOrder::bchw, {1, height, width, 4}, sizesOf(t.tensor));
  } else {
    // The steps in their order: fp32, then CUDA and fp16 when half precision
    // is asked for, then bchw, scale and clamp; so with half precision the
    // scale and the clamp run in fp16 on the device.
    const TensorType type = element == WorldElement::u8    ? TensorType::byte
                            : element == WorldElement::u16 ? TensorType::shortInt
                                                           : TensorType::fp32;
    t = OmbrixTensor::fromBlob(data, {1, height, rowPixels, 4}, TensorOrder::bhwc, device, type,
                               colour);
    t = t.index({Slice(), Slice(), Slice(0, width), Slice()}, ColorFormat::keep);
    if (format == PF_PixelFormat_ARGB64) {
      // int16 holds 32768 as -32768: its unsigned value through a wider type.
      t.tensor = t.tensor.to(at::kInt).bitwise_and_(0xFFFF);
      t.type = TensorType::int32;
    }
    t = t.toType(TensorType::fp32);
    if (common.device == DeviceType::cuda) {
      t = t.toDevice(DeviceType::cuda);
      if (inference.half) t = t.toType(TensorType::fp16);
    }
    // mul makes a new tensor even for a scale of 1: the result never shares
    // the host's memory. The clamp is to hold every value in 0..1, and NaN
    // passes libtorch's: a NaN is read as 0 (see fromElement in
    // pixel_loops.cpp).
    t = t.toOrder(TensorOrder::bchw).mul(scale).clamp(0.0, 1.0);
    t.tensor.nan_to_num_(0.0);
  }
  logInfo("created tensor is on {} with res {} {}", static_cast<int32_t>(t.device), width, height);
  return t;
}

CommandResult tensorToWorld(OmbrixTensor t, PF_EffectWorld* world, EffectContext& context) {
  const int32_t format = inputPixelFormat(context);
  if (!world) logErrorAndThrow("world is empty");
  logInfo("pixel format {}", format);
  logInfo("tensor device and format {} {}", deviceName(t.device), tensorTypeName(t.type));
  logDebug("in sizes {}", sizesOf(t.tensor));
  logDebug("out sizes {}, {}", world->height, world->width);

  WorldElement element = WorldElement::f32;
  switch (format) {
    case PF_PixelFormat_ARGB128: logTrace("ARGB128"); break;
    case PF_PixelFormat_ARGB64:
      logTrace("ARGB64");
      element = WorldElement::u16;
      break;
    case PF_PixelFormat_GPU_BGRA128: logTrace("GPU_BGRA128"); break;
    case PF_PixelFormat_ARGB32:
      logTrace("ARGB32");
      element = WorldElement::u8;
      break;
    default:
      logErrorAndThrow("wrong format");
  }
  const int64_t bytesPerChannel = channelBytes(element);
  if (fitsOnePass(t, format, *world, bytesPerChannel, context)) {
    writeInOnePass(t, format, world, element, bytesPerChannel);
    return {};
  }

  const LAB_NORMS norms;
  switch (format) {
    case PF_PixelFormat_ARGB128:
      t = t.toType(TensorType::fp32).toColor(ColorFormat::argb, norms);
      break;
    case PF_PixelFormat_ARGB64:
      t = t.toColor(ColorFormat::argb, norms).mul(32768.0);
      // No NaN may reach an integer pixel.
      t.tensor.nan_to_num_(0.0).clamp_(0.0, 32768.0);
      // Unsigned 16-bit has no element type of the record's: 32768 needs
      // int16's sign bit, so through int32 to int16, which wraps it to the
      // unsigned pattern the host reads.
      t.tensor = t.tensor.to(at::kInt).to(at::kShort);
      t.type = TensorType::shortInt;
      break;
    case PF_PixelFormat_GPU_BGRA128:
      t = t.toType(TensorType::fp32).toColor(ColorFormat::bgra, norms);
      break;
    default:  // ARGB32
      t = t.toColor(ColorFormat::argb, norms).mul(255.0);
      t.tensor.nan_to_num_(0.0).clamp_(0.0, 255.0);
      t = t.toType(TensorType::byte);  // truncates the fraction
      break;
  }

  // Padded to the rows' width (the last column repeated) and interleaved, so
  // that one block copy writes the whole image, padding included.
  const int64_t pixelBytes = bytesPerChannel * 4;
  const int64_t padded = world->rowbytes / pixelBytes;
  const int64_t n = padded * static_cast<int64_t>(world->height) * pixelBytes;
  t = t.extendWidth(static_cast<int32_t>(padded)).toOrder(TensorOrder::bhwc).contiguous();
  if (!checkFits(sizesOf(t.tensor), *world, bytesPerChannel)) return {};
  const auto copiedBytes = [&t] {
    return t.tensor.numel() * static_cast<int64_t>(t.tensor.element_size());
  };

  switch (context.gpuFramework) {
    case PF_GPU_Framework_NONE: {
      logTrace("copy with cpu");
      t = t.toCpu();
      if (!world->data) logErrorAndThrow("world is empty");
      if (copiedBytes() != n) logErrorAndThrow("cannot write tensor to world");
      const auto* source = static_cast<const uint8_t*>(t.tensor.data_ptr());
      auto* target = static_cast<uint8_t*>(world->data);
      const int64_t rowBytes = padded * pixelBytes;
      if (world->rowbytes == rowBytes) {
        std::memcpy(target, source, static_cast<size_t>(n));
      } else {
        // Rows that end in part of a pixel: each row keeps its own place.
        for (int64_t y = 0; y < world->height; ++y) {
          std::memcpy(target + y * world->rowbytes, source + y * rowBytes,
                      static_cast<size_t>(rowBytes));
        }
      }
      break;
    }
    case PF_GPU_Framework_CUDA: {
      logTrace("copy with cuda");
      void* destination = gpuWorldData(context, world);
      // One device-to-device block copy of the padded image.
      t = t.toDevice(DeviceType::cuda);
      if (copiedBytes() != n) logErrorAndThrow("cannot write tensor to world");
      const cudaError_t err = cudaMemcpy(destination, t.tensor.data_ptr(), static_cast<size_t>(n),
                                         cudaMemcpyDeviceToDevice);
      if (err != cudaSuccess) {
        logError("cuda error: {}", err);
        logErrorAndThrow("cuda copy error");
      }
      break;
    }
    default:
      logErrorAndThrow("could not copy tensor back to world");
  }
  return {};
}

}  // namespace ombrix
