#include "ombrix-ai/host/pixel_transfer.h"

#include <ATen/ATen.h>

#include <exception>

#include "ombrix-ai/foundation/log.h"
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

// Whether the output can go straight from the tensor into a host-memory
// world in one pass: a single fp32 frame on the CPU, rgb with three channels
// or argb with four. Everything else takes the libtorch steps (whose
// conversions raise what they raise for other formats and shapes).
bool fitsOnePass(const OmbrixTensor& t, int32_t format, const EffectContext& context) {
  if (context.gpuFramework != PF_GPU_Framework_NONE || format == PF_PixelFormat_GPU_BGRA128) {
    return false;
  }
  const at::Tensor& values = t.tensor;
  if (!values.defined() || !values.device().is_cpu() || values.scalar_type() != at::kFloat ||
      t.type != TensorType::fp32 || values.dim() != 4) {
    return false;
  }
  const int64_t channels = t.order == TensorOrder::bhwc ? values.size(3) : values.size(1);
  const int64_t batch = values.size(0);
  return (t.order == TensorOrder::bchw || t.order == TensorOrder::bhwc) && batch == 1 &&
         ((t.format == ColorFormat::rgb && channels == 3) ||
          (t.format == ColorFormat::argb && channels == 4));
}

// The argb conversion, scaling, clamping, truncation and padding of the
// libtorch steps, written row by row into the world.
void writeInOnePass(const OmbrixTensor& t, PF_EffectWorld* world, WorldElement element,
                    int64_t bytesPerChannel) {
  const at::Tensor image = t.toOrder(TensorOrder::bchw).tensor;
  if (!checkFits({image.size(0), image.size(2), image.size(3), 4}, *world, bytesPerChannel)) return;
  logTrace("copy with cpu");
  if (!world->data) logErrorAndThrow("world is empty");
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
  if (device == DeviceType::cpu && !halfOnCuda) {
    // One pass from the host's pixels into four new fp32 planes: the type,
    // order, scale and clamp steps below, value for value (in fp32 the scale
    // and clamp give the same values before the move to CUDA as after it).
    t = OmbrixTensor::fromTensor(
        readWorldPlanes({data, width, height, world->rowbytes, element}), TensorOrder::bchw, colour);
    if (common.device == DeviceType::cuda) t = t.toDevice(DeviceType::cuda);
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
    // the host's memory.
    t = t.toOrder(TensorOrder::bchw).mul(scale).clamp(0.0, 1.0);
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
  if (fitsOnePass(t, format, context)) {
    writeInOnePass(t, world, element, bytesPerChannel);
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
      // 32768 needs the sign bit of int16: through int32, which wraps it to
      // the unsigned 16-bit pattern the host reads.
      t.tensor = t.tensor.to(at::kInt);
      t.type = TensorType::int32;
      break;
    case PF_PixelFormat_GPU_BGRA128:
      t = t.toType(TensorType::fp32).toColor(ColorFormat::bgra, norms);
      break;
    default:  // ARGB32
      // Scaled and clamped in fp32; the write into the world truncates.
      t = t.toColor(ColorFormat::argb, norms).mul(255.0);
      t.tensor.nan_to_num_(0.0).clamp_(0.0, 255.0);
      break;
  }

  const int64_t pixelBytes = bytesPerChannel * 4;
  const int64_t padded = world->rowbytes / pixelBytes;
  const int64_t height = world->height;
  const int64_t n = padded * height * pixelBytes;
  t = t.toOrder(TensorOrder::bhwc);
  if (!checkFits(sizesOf(t.tensor), *world, bytesPerChannel)) return {};

  switch (context.gpuFramework) {
    case PF_GPU_Framework_NONE: {
      logTrace("copy with cpu");
      t = t.toCpu();
      if (!world->data) logErrorAndThrow("world is empty");
      // The world's rows as a tensor over its own memory, padding columns
      // included: one strided copy converts and writes every row, and the
      // padding repeats the last column, without a per-row loop and never
      // past a row.
      const at::ScalarType rowType = element == WorldElement::u8    ? at::kByte
                                     : element == WorldElement::u16 ? at::kShort
                                                                    : at::kFloat;
      const int64_t rowElements = world->rowbytes / bytesPerChannel;
      at::Tensor rows = at::from_blob(world->data, {1, height, padded, 4},
                                      {height * rowElements, rowElements, 4, 1},
                                      at::TensorOptions().dtype(rowType));
      if (rows.numel() * rows.element_size() != n) logErrorAndThrow("cannot write tensor to world");
      const int64_t given = t.tensor.size(2);
      rows.narrow(2, 0, given).copy_(t.tensor);
      if (padded > given) {
        rows.narrow(2, given, padded - given)
            .copy_(t.tensor.narrow(2, given - 1, 1).expand({1, height, padded - given, 4}));
      }
      break;
    }
    case PF_GPU_Framework_CUDA: {
      logTrace("copy with cuda");
      void* destination = gpuWorldData(context, world);
      // One device-to-device block copy of the padded image.
      t = t.extendWidth(static_cast<int32_t>(padded)).toDevice(DeviceType::cuda).contiguous();
      if (t.tensor.numel() * static_cast<int64_t>(t.tensor.element_size()) != n) {
        logErrorAndThrow("cannot write tensor to world");
      }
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
