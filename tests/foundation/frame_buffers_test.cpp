// The kept frame buffers' figures where memory is freed or refused: a release
// lets every kept buffer go and leaves those in use to their tensors, and an
// allocation the system refuses leaves the figures, and with them the budget,
// as they were. (What the pool keeps across frames is tested beside the ops
// that take its buffers, tests/graph/frame_runs_test.cpp.)
#include "ombrix-ai/foundation/frame_buffers.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <new>

#include "support/address_sanitizer.h"

namespace ombrix {
namespace {

constexpr int64_t kFrameBytes = 4 * 1024 * 1024;

TEST(FrameBuffers, AReleaseLetsTheKeptBuffersGoAndLeavesThoseInUse) {
  at::Tensor held = frameTensor({1, 1, 1024, 1024});
  frameTensor({1, 1, 1024, 1024});
  ASSERT_GE(frameBufferFigures().keptBytes, kFrameBytes);
  const int64_t inUse = frameBufferFigures().inUseBytes;

  releaseKeptFrameBuffers();
  EXPECT_EQ(frameBufferFigures().keptBytes, 0);
  EXPECT_EQ(frameBufferFigures().inUseBytes, inUse);
  held.fill_(2.0f);
  EXPECT_EQ(held.sum().item<double>(), 2.0 * 1024 * 1024);
  // Let go after the release, the buffer is kept again.
  held.reset();
  EXPECT_GE(frameBufferFigures().keptBytes, kFrameBytes);
  EXPECT_EQ(frameBufferFigures().inUseBytes, inUse - kFrameBytes);
}

TEST(FrameBuffers, ARefusedAllocationLeavesTheFiguresAsTheyWere) {
#ifdef KORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer aborts on an allocation this large";
#endif
  frameTensor({1, 1, 1024, 1024});
  const FrameBufferFigures before = frameBufferFigures();
  // 4 EiB: more than any system maps.
  EXPECT_THROW(frameTensor({int64_t{1} << 60}), std::bad_alloc);
  const FrameBufferFigures after = frameBufferFigures();
  EXPECT_EQ(after.mostInUseBytes, before.mostInUseBytes);
  EXPECT_EQ(after.inUseBytes, before.inUseBytes);
  EXPECT_EQ(after.keptBytes, before.keptBytes);
}

}  // namespace
}  // namespace ombrix
