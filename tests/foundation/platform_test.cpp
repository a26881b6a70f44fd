/*
 * Checks the platform layer in two parts: environment, text, memory and thread helpers first, then
 * the fake CUDA calls. The fakes hold state between calls: a stack of contexts for each thread, an
 * injected copy error and two call counters. The FakeCuda fixture resets the stack and the error
 * around its tests. It leaves the counters alone, so their test compares differences.
 */
#include "ombrix-ai/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrix-ai/platform/cuda.h"

namespace {

using namespace ombrix::platform;

// Sets or clears environment variables for one test and puts them back after.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // The old value must be read before it is overwritten, and nullopt records that the variable
    // was not set at all.
    saved_.push_back({name, environmentVariable(name)});
    apply(name, value);
  }
  ~ScopedEnv() {
    // Undone newest first, because one name may be set twice: after unset and then "", the saved
    // list is {original, nullopt}, and only the reverse walk ends on the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Platform, AppDataFolderPrefersLocalAppDataThenXdgThenHome) {
  struct Case {
    std::optional<std::string> localAppData, xdg, home;
    std::string expected;
  };
  // The last row shows that an empty LOCALAPPDATA counts as missing, so the choice falls through
  // to XDG_STATE_HOME. Only the HOME fallback appends a subfolder.
  const Case cases[] = {
      {"/tmp/lad", "/tmp/xdg", "/home/u", "/tmp/lad"},
      {std::nullopt, "/tmp/xdg", "/home/u", "/tmp/xdg"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state"},
      {"", "/tmp/xdg", "/home/u", "/tmp/xdg"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row's variables are restored before the next row saves
    // and sets its own.
    ScopedEnv env;
    env.set("LOCALAPPDATA", c.localAppData);
    env.set("XDG_STATE_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(localAppDataFolder(), c.expected) << "expected " << c.expected;
  }
}

TEST(Platform, EnvironmentVariableDistinguishesUnsetFromEmpty) {
  ScopedEnv env;
  env.set("OMBRIX_TEST_VARIABLE", std::nullopt);
  EXPECT_FALSE(environmentVariable("OMBRIX_TEST_VARIABLE").has_value());
  env.set("OMBRIX_TEST_VARIABLE", "");
  EXPECT_EQ(environmentVariable("OMBRIX_TEST_VARIABLE"), std::optional<std::string>(""));
}

TEST(Platform, WideToAnsiEncodesUtf8) {
  EXPECT_EQ(wideToAnsi(L"C:/models/a.bin"), "C:/models/a.bin");
  // One character each of two, three and four UTF-8 bytes, nine bytes in total.
  EXPECT_EQ(wideToAnsi(L"\u00e4\u20ac\U0001F600"), "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(wideToAnsi(L""), "");
  EXPECT_EQ(wideToAnsi(nullptr), "");
}

TEST(Platform, AlignedAllocIsAlignedAndWritable) {
  // Zero bytes must still give a non-null, aligned pointer, and 4097 is 64 * 64 + 1, so the size
  // need not be a multiple of the alignment.
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{4097}}) {
    void* memory = alignedAlloc(bytes, 64);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
    std::memset(memory, 0xAB, bytes);
    alignedFree(memory);
  }
}

TEST(Platform, ThreadIdDiffersBetweenThreads) {
  const uint32_t mine = currentThreadId();
  // Starting from this thread's id makes the last check fail if the other thread never stores its
  // own. The join comes before the read, so there is no race.
  uint32_t other = mine;
  std::thread([&] { other = currentThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, mine);
}

class FakeCuda : public ::testing::Test {
 protected:
  void SetUp() override { clearFakeCudaContexts(); }
  // Runs even when an ASSERT leaves a test early, so an injected copy error cannot reach the next
  // test.
  void TearDown() override {
    clearFakeCudaContexts();
    setCudaMemcpyError(cudaSuccess);
  }
};

TEST_F(FakeCuda, NoContextByDefault) {
  // Starts as a non-null dummy, so the null seen below must have been written by the call.
  CUcontext ctx = reinterpret_cast<CUcontext>(1);
  EXPECT_EQ(cuCtxGetCurrent(&ctx), CUDA_SUCCESS);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_NE(cuCtxPopCurrent_v2(&ctx), CUDA_SUCCESS);
}

TEST_F(FakeCuda, TwelvePushedTenPoppedLeavesTwo) {
  for (int i = 0; i < 12; ++i) pushFakeCudaContext();
  EXPECT_EQ(currentCudaContextDepth(), 12);
  // The render's loop: pop while a context is current, at most ten times.
  for (int i = 0; i < 10; ++i) {
    CUcontext current = nullptr;
    ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
    if (current == nullptr) break;
    CUcontext popped = nullptr;
    ASSERT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
    // Reading the current context and popping must agree on the top of the stack; ten passes take
    // 12 down to 2.
    EXPECT_EQ(popped, current);
  }
  EXPECT_EQ(currentCudaContextDepth(), 2);
  CUcontext current = nullptr;
  cuCtxGetCurrent(&current);
  EXPECT_NE(current, nullptr);
}

TEST_F(FakeCuda, ContextsAreThreadLocal) {
  pushFakeCudaContext();
  // A depth of -1 would show that the thread stored nothing, which a start of 0 would hide.
  int otherDepth = -1;
  std::thread([&] { otherDepth = currentCudaContextDepth(); }).join();
  EXPECT_EQ(otherDepth, 0);
  EXPECT_EQ(currentCudaContextDepth(), 1);
}

TEST_F(FakeCuda, MemcpyCopiesUntilAnErrorIsInjected) {
  const float source[4] = {1, 2, 3, 4};
  float target[4] = {};
  ASSERT_EQ(cudaMemcpy(target, source, sizeof(source), cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(std::memcmp(target, source, sizeof(source)), 0);

  setCudaMemcpyError(2);
  float untouched[4] = {};
  EXPECT_EQ(cudaMemcpy(untouched, source, sizeof(source), cudaMemcpyDeviceToDevice), 2);
  // The injected error stays until it is reset rather than failing one call only, and a failed
  // copy leaves the target as it was.
  EXPECT_EQ(cudaMemcpy(untouched, source, sizeof(source), cudaMemcpyDeviceToDevice), 2);
  EXPECT_EQ(untouched[0], 0.0f);
  EXPECT_STRNE(cudaGetErrorString(2), "");

  setCudaMemcpyError(cudaSuccess);
  EXPECT_EQ(cudaMemcpy(untouched, source, sizeof(source), cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(untouched[3], 4.0f);
}

TEST_F(FakeCuda, TorchCudaStandInsCountTheirCalls) {
  // The counts may already be above zero from earlier tests in the same process, so only the
  // increase is checked.
  const int syncs = cudaSynchronizeCount();
  const int empties = cudaEmptyCacheCount();
  cudaDeviceSynchronize();
  cudaEmptyCache();
  cudaEmptyCache();
  EXPECT_EQ(cudaSynchronizeCount(), syncs + 1);
  EXPECT_EQ(cudaEmptyCacheCount(), empties + 2);
}

}  // namespace
