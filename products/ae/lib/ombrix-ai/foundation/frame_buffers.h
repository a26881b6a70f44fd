// Kept buffers for the frame-sized tensors of a render: the input frame's
// planes, the depth at the output size and every full-size result of the
// output step. A render makes and drops these every frame; fresh from the
// system, each one is a new mapping whose every page faults on first touch.
// Buffers let go are kept and handed to the next tensor of the same size
// instead, as long as the buffers kept and those in use together stay within
// twice the most that renders have held at once (and a fixed ceiling), so the
// pool grows to what a full-HD or a UHD render holds (two such renders in
// turn, when a host alternates two frame sizes), and sheds buffers of sizes
// that stop coming when the frame size changes.
//
// Callers: the pixel transfer's one-pass read (host layer), the resize and
// the op classes whose results are frame-sized; the model registry and
// Global Setdown let the kept buffers go. Thread-safe: one mutex
// guards the pool; tensors may be freed on any thread, even after static
// destruction has begun.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace ombrix {

// Buffers from this size on are kept; smaller tensors come from libtorch.
constexpr int64_t kKeptFrameBufferBytes = int64_t{2} << 20;

// A new contiguous CPU tensor of `sizes` and `type`, its elements
// uninitialised, from a kept buffer when one of its size is free.
at::Tensor frameTensor(at::IntArrayRef sizes, at::ScalarType type = at::kFloat);

// A new contiguous tensor shaped, typed and placed like `like`: a frame
// tensor for a CPU tensor, libtorch's empty_like otherwise.
at::Tensor frameTensorLike(const at::Tensor& like);

// Frees every kept buffer that no tensor uses, where the system frees memory
// (Global Setdown, and the model registry before it retries a failed run) as it
// empties the result cache: up to a GiB would outlive both otherwise. Buffers
// in use stay theirs, and are kept again when let go.
void releaseKeptFrameBuffers();

// What the pool holds now and the most that was in use at once, in bytes.
struct FrameBufferFigures {
  int64_t keptBytes = 0;
  int64_t inUseBytes = 0;
  int64_t mostInUseBytes = 0;
};
FrameBufferFigures frameBufferFigures();

}  // namespace ombrix
