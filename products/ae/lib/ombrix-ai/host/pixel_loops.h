// The single passes over a frame's pixels that the pixel transfers and the
// effect's output step run on the CPU: a host world's A, R, G, B pixels into
// four fp32 planes, an rgb or argb tensor back into a world's rows, the
// in-place clamp of a result that must hold no NaN, and the Slicing output's
// four planes from a depth and the frame's colours. Each pass reads and writes
// every pixel once, in parallel over rows with libtorch's own helpers, and
// gives exactly the values of the libtorch element operations it replaces
// (the same float arithmetic in the same order).
//
// Callers: pixel_transfer.cpp (both directions) and the depth effect's render
// (its output clamp and its Slicing output). The callers check sizes before
// they call: the passes only assert what would otherwise make them read or
// write out of bounds.
//
// Frame-sized results of 32 MiB and more live in buffers that are kept when
// let go (two at most, process-wide, behind a mutex) and handed to the next
// frame, so that large frames do not fault in fresh memory every time.
//
// Threads: apart from those kept buffers no state; concurrent passes over
// different buffers do not meet.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace ombrix {

// The element type of a host-memory world's channels.
enum class WorldElement { u8, u16, f32 };

// A host-memory world's pixels as the passes see them: `width` pixels of
// `rows` rows, each row `rowbytes` long (padding columns included).
struct WorldPixels {
  void* data = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t rowbytes = 0;
  WorldElement element = WorldElement::f32;
};

// Bytes of one channel of the element type.
int64_t channelBytes(WorldElement element);

// The world's pixels (padding dropped) as a new contiguous fp32 tensor
// [1, 4, height, width] in A, R, G, B plane order: 8-bit channels times
// 1/255, 16-bit ones (0..32768) times 2^-15, floats as they are, then
// clamped to 0..1 (a NaN stays NaN, as in libtorch's clamp).
at::Tensor readWorldPlanes(const WorldPixels& world);

// Writes the fp32 tensor `image` ([1, C, height, w] in bchw, any strides,
// C = 4 for argb or 3 for rgb, which gains an alpha of 1.0) into every
// column of the world's rows, padding included: columns from w on repeat
// column w - 1. Integer elements are scaled (255 or 32768), NaN becomes 0,
// clamped to the element's range and truncated; floats are written as they
// are. Needs height == world height and 0 < w <= rowbytes / pixel size.
void writeWorldRows(const at::Tensor& image, bool hasAlpha, const WorldPixels& world);

// Every element of `tensor` clamped to [low, high] in place, then a NaN made
// 0 (libtorch's clamp_ followed by nan_to_num_(0.0), in one pass for a dense
// fp32 CPU tensor). For a tensor that only its caller holds: a frame's own
// result, not one that a cache or another node shares.
void clampAndZeroNan(const at::Tensor& tensor, float low, float high);

// A new argb tensor [1, 4, H, W]: alpha 1.0 where minimum <= 1 - c <= maximum
// (c = `depth` clamped to 0..1; a NaN depth gives 0.0), over the colours of
// `rgb`; then nan_to_num(0.0) over all four planes. The values of libtorch's
// clamp, mul(-1.0), add(1.0), le, ge, their fp32 product, the join and
// nan_to_num, in one pass for dense fp32 CPU tensors (libtorch's steps
// elsewhere). `depth` is [1, 1, H, W] and `rgb` [1, 3, H, W], both bchw.
at::Tensor depthSlice(const at::Tensor& depth, const at::Tensor& rgb, double minimum,
                      double maximum);

}  // namespace ombrix
