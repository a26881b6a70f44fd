#include "ombrix-ai/foundation/frame_buffers.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "ombrix-ai/platform/platform.h"

namespace ombrix {
namespace {

// However many renders run at once, the pool keeps no more than this.
constexpr int64_t kMostKeptBytes = int64_t{1} << 30;
// Kept and in-use buffers together stay within this many times the most in
// use at once.
constexpr int64_t kKeptFactor = 2;

class FrameBufferPool {
  // Buffers and their sizes in bytes.
  using Blocks = std::deque<std::pair<void*, int64_t>>;

 public:
  // Never destroyed: tensors may be freed after static destruction has begun.
  static FrameBufferPool& instance() {
    static auto* pool = new FrameBufferPool;
    return *pool;
  }

  void* take(int64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second != bytes) continue;
        void* memory = it->first;
        kept_.erase(it);
        keptBytes_ -= bytes;
        noteInUse(bytes);
        return memory;
      }
    }
    // Counted only once it exists: a request the system refused would
    // otherwise raise the most in use, and with it the budget, for good.
    void* memory = platform::frameBufferAlloc(static_cast<size_t>(bytes));
    if (memory) {
      std::lock_guard<std::mutex> lock(mutex_);
      noteInUse(bytes);
    }
    return memory;
  }

  void give(void* memory, int64_t bytes) {
    Blocks freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inUseBytes_ -= bytes;
      kept_.emplace_back(memory, bytes);
      keptBytes_ += bytes;
      // Room for twice the most in use at once: a host that renders layers
      // of two frame sizes in turn (a full-HD and a UHD layer of one comp)
      // keeps the buffers of both, instead of each size shedding the other's
      // and faulting its own in anew every frame. The oldest go first: after
      // a change of frame size, those are the buffers of the size that no
      // longer comes.
      const int64_t budget = std::min(kKeptFactor * mostInUseBytes_, kMostKeptBytes);
      freed = shedKeptAbove(budget - inUseBytes_);
    }
    for (const auto& block : freed) platform::alignedFree(block.first);
  }

  void releaseKept() {
    Blocks freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      freed = shedKeptAbove(0);
    }
    for (const auto& block : freed) platform::alignedFree(block.first);
  }

  FrameBufferFigures figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {keptBytes_, inUseBytes_, mostInUseBytes_};
  }

 private:
  // Takes kept buffers out, oldest first, until they hold no more than
  // `keptLimit` bytes; the caller frees them once it has let go of mutex_.
  // Caller holds mutex_.
  Blocks shedKeptAbove(int64_t keptLimit) {
    Blocks shed;
    while (!kept_.empty() && keptBytes_ > keptLimit) {
      keptBytes_ -= kept_.front().second;
      shed.push_back(kept_.front());
      kept_.pop_front();
    }
    return shed;
  }

  // Caller holds mutex_.
  void noteInUse(int64_t bytes) {
    inUseBytes_ += bytes;
    mostInUseBytes_ = std::max(mostInUseBytes_, inUseBytes_);
  }

  std::mutex mutex_;
  Blocks kept_;                  // oldest first; guarded by mutex_
  int64_t keptBytes_ = 0;        // guarded by mutex_
  int64_t inUseBytes_ = 0;       // guarded by mutex_
  int64_t mostInUseBytes_ = 0;   // guarded by mutex_
};

}  // namespace

at::Tensor frameTensor(at::IntArrayRef sizes, at::ScalarType type) {
  const at::TensorOptions options = at::TensorOptions().dtype(type);
  int64_t elements = 1;
  for (const int64_t size : sizes) {
    if (size < 0) return at::empty(sizes, options);  // libtorch's own refusal
    elements *= size;
  }
  const int64_t bytes = elements * static_cast<int64_t>(c10::elementSize(type));
  if (bytes < kKeptFrameBufferBytes) return at::empty(sizes, options);
  void* memory = FrameBufferPool::instance().take(bytes);
  if (!memory) throw std::bad_alloc();
  return at::from_blob(
      memory, sizes, [bytes](void* block) { FrameBufferPool::instance().give(block, bytes); },
      options);
}

at::Tensor frameTensorLike(const at::Tensor& like) {
  if (!like.device().is_cpu()) return at::empty_like(like, at::MemoryFormat::Contiguous);
  return frameTensor(like.sizes(), like.scalar_type());
}

void releaseKeptFrameBuffers() { FrameBufferPool::instance().releaseKept(); }

FrameBufferFigures frameBufferFigures() { return FrameBufferPool::instance().figures(); }

}  // namespace ombrix
