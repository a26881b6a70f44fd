// The single passes over a frame's pixels that the pixel transfers run on
// the CPU: a host world's A, R, G, B pixels into four fp32 planes, and an rgb
// or argb tensor back into a world's rows. Each pass reads and writes every
// pixel once, in parallel over rows with libtorch's own helpers, and gives
// exactly the values of the libtorch element operations it replaces (the
// same float arithmetic in the same order).
//
// Callers: pixel_transfer.cpp (both directions). The callers check sizes
// before they call: the passes only assert what would otherwise make them
// read or write out of bounds.
//
// The read's planes come from the kept frame buffers (frame_buffers.h).
//
// Threads: no state; concurrent passes over different buffers do not meet.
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
// clamped to 0..1, a NaN read as 0.
at::Tensor readWorldPlanes(const WorldPixels& world);

// Writes the fp32 tensor `image` ([1, C, height, w] in bchw, any strides,
// C = 4 for argb or 3 for rgb, which gains an alpha of 1.0) into every
// column of the world's rows, padding included: columns from w on repeat
// column w - 1. Integer elements are scaled (255 or 32768), NaN becomes 0,
// clamped to the element's range and truncated; floats are written as they
// are. Needs height == world height and 0 < w <= rowbytes / pixel size.
void writeWorldRows(const at::Tensor& image, bool hasAlpha, const WorldPixels& world);

}  // namespace ombrix
