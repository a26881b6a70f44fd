// The few CUDA driver and runtime names the runtime calls, spelled as CUDA
// spells them: the tensor and model moves and the render pop the thread's
// contexts, the pixel transfer copies device to device, the model service and
// the host layer release cached device memory. This build has no CUDA: the driver side is a thread-local stack
// of fake contexts that tests push onto, device-to-device copies are plain
// copies (the simulated host keeps its GPU worlds in host memory), and
// libtorch's CUDA calls are counted no-ops.
#pragma once

#include <cstddef>

using CUcontext = void*;
using CUresult = int;
constexpr CUresult CUDA_SUCCESS = 0;

// Current context of the calling thread; null when its stack is empty.
CUresult cuCtxGetCurrent(CUcontext* ctx);
// Pops the calling thread's current context; fails when there is none.
CUresult cuCtxPopCurrent_v2(CUcontext* ctx);

using cudaError_t = int;
constexpr cudaError_t cudaSuccess = 0;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
const char* cudaGetErrorString(cudaError_t error);

namespace ombrix::platform {

// Stand-ins for c10::cuda::device_synchronize and
// c10::cuda::CUDACachingAllocator::emptyCache; each call is counted.
void cudaDeviceSynchronize();
void cudaEmptyCache();
int cudaSynchronizeCount();
int cudaEmptyCacheCount();

// Test hooks for the calling thread's fake context stack.
void pushFakeCudaContext();
int currentCudaContextDepth();
void clearFakeCudaContexts();

// The following cudaMemcpy calls fail with `next` until it is reset with 0.
void setCudaMemcpyError(cudaError_t next);

}  // namespace ombrix::platform
