// Model files: reading whole files into aligned blobs, scrambling, and the
// reader libtorch parses from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>

#include "model_test_support.h"
#include "ombrix-ai/models/model_definition.h"
#include "ombrix-ai/models/scramble.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::ScratchFolder;
using modeltest::widen;
using testsupport::LogCapture;

// Checks model file access against bytes the tests make themselves, from scrambling raw buffers
// through reading whole files and resources to the bounded reader in memory. Random data comes
// from a seeded generator, so a failure repeats with the same bytes. File tests write into their
// own ScratchFolder first and then read back through the code under test. Where log lines are
// checked, the LogCapture is created before the call, since it has to be listening when the line
// is written.
std::vector<unsigned char> randomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<unsigned char> bytes(count);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
  return bytes;
}

class ScrambleSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(ScrambleSizes, RoundTripRestoresEveryByteAndLeavesTheTail) {
  const size_t size = GetParam();
  const std::vector<unsigned char> original = randomBytes(size, 7);
  // The working copy is changed in place, while `original` stays as the reference for both
  // comparisons.
  std::vector<unsigned char> data = original;
  const uint64_t value = deriveScrambleValue("0f1e2d3c4b5a69788796a5b4c3d2e1f0");

  scrambleBlob(data.data(), static_cast<int64_t>(size), value, 0);
  // Only whole 8-byte words are scrambled: 17 bytes give 2 words and a tail of 1 byte, while 7
  // bytes give no word and are all tail.
  const size_t words = size / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t before, after;
    std::memcpy(&before, original.data() + 8 * i, 8);
    std::memcpy(&after, data.data() + 8 * i, 8);
    // Unsigned addition wraps at 2^64, so a word near the top loses its carry and can still be
    // restored exactly by the opposite step.
    EXPECT_EQ(after, before + value) << "word " << i;
  }
  for (size_t i = 8 * words; i < size; ++i) EXPECT_EQ(data[i], original[i]) << "tail byte " << i;

  scrambleBlob(data.data(), static_cast<int64_t>(size), value, 1);
  EXPECT_EQ(data, original);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScrambleSizes, ::testing::Values(0, 7, 8, 17, 4099));

TEST(Scramble, EmptyDataLogsNoBlocksNoMissingBytes) {
  LogCapture log;
  // A null pointer is allowed with size 0, because there is no word to touch.
  scrambleBlob(nullptr, 0, 1, 0);
  EXPECT_TRUE(log.has("blocks: 0"));
  EXPECT_TRUE(log.has("missing bytes: 0"));
}

TEST(Scramble, UnknownDirectionFailsAndLeavesTheData) {
  std::vector<unsigned char> data = randomBytes(24, 3);
  const auto original = data;
  LogCapture log;
  try {
    scrambleBlob(data.data(), 24, 12345, 2);
    // FAIL() returns from the test and throws nothing, so the catch below cannot swallow it.
    FAIL() << "direction 2 was accepted";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "not implemented");
  }
  EXPECT_TRUE(log.has("wrong ob direction"));
  EXPECT_EQ(data, original);
}

TEST(Scramble, ValueDependsOnTheIdentifier) {
  EXPECT_EQ(deriveScrambleValue("abc"), deriveScrambleValue("abc"));
  EXPECT_NE(deriveScrambleValue("0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
            deriveScrambleValue("0f1e2d3c4b5a69788796a5b4c3d2e1f1"));
}

class ReadWholeFileSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadWholeFileSizes, BufferIsAlignedZeroPaddedAndHoldsTheFile) {
  const size_t size = GetParam();
  ScratchFolder folder;
  const auto bytes = randomBytes(size, 11);
  const std::string path = folder.write("blob.bin", bytes);

  const ModelBlob blob = readWholeFile(widen(path));
  ASSERT_EQ(blob.size, static_cast<int64_t>(size));
  ASSERT_TRUE(blob.data);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blob.data.get()) % 64, 0u);
  // An empty vector may return a null data(), which memcmp must not be given even for zero bytes.
  if (size > 0) {
    EXPECT_EQ(std::memcmp(blob.data.get(), bytes.data(), size), 0);
  }
  // Rounding down to 16 and adding 16 leaves at least one zero byte after the file: size 17 gives
  // 32, size 16 also gives 32, and size 0 gives 16.
  const size_t bufferSize = (size & ~size_t{15}) + 16;
  for (size_t i = size; i < bufferSize; ++i) EXPECT_EQ(blob.data.get()[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadWholeFileSizes, ::testing::Values(0, 7, 16, 17, 4099));

TEST(LoadResource, UnscramblesWhatTheToolScrambled) {
  ScratchFolder folder;
  const std::string identifier = "1a2b3c4d5e6f70819293a4b5c6d7e8f9";
  const auto plain = randomBytes(17, 5);
  auto stored = plain;
  scrambleBlob(stored.data(), 17, deriveScrambleValue(identifier), 0);
  const std::string path = folder.write(identifier + ".bin", stored);

  const ModelBlob blob = loadResource(widen(path), true, identifier);
  ASSERT_EQ(blob.size, 17);
  EXPECT_EQ(std::memcmp(blob.data.get(), plain.data(), 17), 0);
  // Byte 16 lies past the two scrambled words, so it has to arrive unchanged. The cast matters
  // because values above 127 would compare unequal between char and unsigned char where char is
  // signed.
  EXPECT_EQ(blob.data.get()[16], static_cast<char>(plain[16]));
}

TEST(LoadResource, MissingFileAndDirectoryFailWithTheirLines) {
  ScratchFolder folder;
  // The second path is the folder itself: it exists but is no regular file, and it has to end in
  // the same lines as an absent one.
  for (const std::string& path : {(folder.path / "absent.bin").string(), folder.path.string()}) {
    LogCapture log;
    EXPECT_THROW(loadResource(widen(path), true, "x"), std::exception) << path;
    EXPECT_TRUE(log.has("file not found")) << path;
    EXPECT_TRUE(log.has("loading resource" + path + " failed")) << path;
    EXPECT_TRUE(log.has("loading resource failed")) << path;
  }
}

// A FIFO with no writer: an open that waits for one would hold the render
// forever. The read runs on its own thread, so a fault fails the test instead
// of hanging it (a writer's open then lets the blocked read go).
TEST(LoadResource, AFifoIsRefusedWithoutWaitingForAWriter) {
  ScratchFolder folder;
  const std::string path = (folder.path / "fifo.bin").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  LogCapture log;
  auto read = std::async(std::launch::async, [&] {
    try {
      loadResource(widen(path), false, "x");
      return std::string("read");
    } catch (const std::exception&) {
      return std::string("refused");
    }
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the write end releases a reader stuck in open. Without it the wait below, and the
    // destructor of a future made by std::async, would block for good.
    const int writer = open(path.c_str(), O_WRONLY);
    if (writer >= 0) close(writer);
    read.wait();
    FAIL() << "reading a FIFO blocked";
  }
  EXPECT_EQ(read.get(), "refused");
  EXPECT_TRUE(log.has("file not found"));
  EXPECT_TRUE(log.has("loading resource failed"));
}

TEST(FileDefinition, JoinsFolderAndFileName) {
  ScratchFolder folder;
  const auto bytes = randomBytes(40, 9);
  folder.write("abc.bin", bytes);
  OmbrixModel::ModelDefinitionFromFile definition(widen(folder.path.string()), "abc.bin", "abc",
                                                  false, false, "abc", 32, true, false, true,
                                                  false, false);
  const ModelBlob blob = definition.loadBlob();
  ASSERT_EQ(blob.size, 40);
  EXPECT_EQ(std::memcmp(blob.data.get(), bytes.data(), 40), 0);
}

TEST(MemoryReadAdapter, CutsReadsAtTheEndOfTheFile) {
  const char data[] = "0123456789";
  // The length 10 leaves out the literal's closing null, so a read at offset 10 must give 0 bytes
  // and not that null.
  OmbrixModel::MemoryReadAdapter64 reader(data, 10);
  EXPECT_EQ(reader.size(), 10u);
  char buffer[16] = {};
  EXPECT_EQ(reader.read(2, buffer, 4, "x"), 4u);
  EXPECT_EQ(std::string(buffer, 4), "2345");
  // The '#' filling shows how far the next read writes: 16 bytes are asked for at offset 7, but
  // only 3 remain, so the fourth character stays '#'.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(reader.read(7, buffer, 16, "x"), 3u);
  EXPECT_EQ(std::string(buffer, 4), "789#");
  EXPECT_EQ(reader.read(10, buffer, 4, "x"), 0u);
  // Far past the end, 10 - 1000 would wrap to a huge unsigned count, so the offset has to be
  // compared with the size before subtracting.
  EXPECT_EQ(reader.read(1000, buffer, 4, "x"), 0u);
}

}  // namespace
}  // namespace ombrix
