/*
 * Keeps a stack of context handles per thread, whose last element is the current one, and does
 * memory copies on the host. The counters and the forced copy error are atomics shared by all
 * threads, so a value set on one thread is seen on the others, unlike the contexts.
 */
#include "ombrix-ai/platform/cuda.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Error codes as the CUDA driver and runtime number them.
constexpr CUresult cudaErrorInvalidContext = 201;
constexpr cudaError_t cudaErrorInvalidValue = 1;

thread_local std::vector<CUcontext> fakeContexts;

std::atomic<int> synchronizeCount{0};
std::atomic<int> emptyCacheCount{0};
std::atomic<cudaError_t> memcpyError{cudaSuccess};

}  // namespace

CUresult cuCtxGetCurrent(CUcontext* ctx) {
  if (ctx == nullptr) return cudaErrorInvalidValue;
  *ctx = fakeContexts.empty() ? nullptr : fakeContexts.back();
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
  // An empty stack is reported before the output pointer is looked at, and nothing is written.
  if (fakeContexts.empty()) return cudaErrorInvalidContext;
  // The pointer is optional here, unlike in cuCtxGetCurrent; the pop happens either way.
  if (ctx != nullptr) *ctx = fakeContexts.back();
  fakeContexts.pop_back();
  return CUDA_SUCCESS;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  // The forced error comes first, so it also fails calls that would copy nothing.
  if (cudaError_t error = memcpyError.load(); error != cudaSuccess) return error;
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice) return cudaErrorInvalidValue;
  // Zero bytes succeed even with null pointers, but only for a valid kind.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  // Unlike memcpy, memmove allows the two ranges to overlap.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case 2: return "out of memory";
    case 35: return "CUDA driver version is insufficient for CUDA runtime version";
    case 100: return "no CUDA-capable device is detected";
    case cudaErrorInvalidContext: return "invalid device context";
    default: return "unrecognized error code";
  }
}

namespace ombrix::platform {

void cudaDeviceSynchronize() { ++synchronizeCount; }
void cudaEmptyCache() { ++emptyCacheCount; }
int cudaSynchronizeCount() { return synchronizeCount.load(); }
int cudaEmptyCacheCount() { return emptyCacheCount.load(); }

// The address follows from the depth: 0x1000 first, then 0x1010. It is never null, which would
// read as an empty stack, and a push after a pop reuses the popped address.
void pushFakeCudaContext() {
  // Each context gets its own address so that tests can tell them apart.
  // The handles are never dereferenced.
  auto token = static_cast<uintptr_t>(0x1000 + 0x10 * fakeContexts.size());
  fakeContexts.push_back(reinterpret_cast<CUcontext>(token));
}

int currentCudaContextDepth() { return static_cast<int>(fakeContexts.size()); }
void clearFakeCudaContexts() { fakeContexts.clear(); }

void setCudaMemcpyError(cudaError_t next) { memcpyError.store(next); }

}  // namespace ombrix::platform
