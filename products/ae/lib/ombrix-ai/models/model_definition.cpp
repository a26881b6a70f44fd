/*
 * Turns a model file on disk into bytes that libtorch can read in place. loadBlob joins folder and
 * file name and hands the path to loadResource, which reads the file through readWholeFile and
 * then unscrambles the same buffer. The adapter's read later serves libtorch from those bytes by
 * offset. Errors are logged where they arise and again in loadResource, since the exceptions carry
 * no text.
 */
#include "ombrix-ai/models/model_definition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/scramble.h"
#include "ombrix-ai/platform/platform.h"

namespace ombrix {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::string narrowPath(const std::wstring& path) { return platform::wideToAnsi(path.c_str()); }

}  // namespace

ModelBlob readWholeFile(std::wstring path) {
  const std::string narrow = narrowPath(path);
  // Only a regular file is a model file: a directory opens on Linux but has no
  // bytes, and a device or pipe has no size. Opened without blocking, so that a
  // FIFO with no writer is refused instead of holding the render forever, and
  // looked at before anything reads it.
  const int descriptor = open(narrow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  const bool regular =
      descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  // On success fdopen hands the descriptor to the FILE, so fclose closes both. The explicit close
  // below therefore runs only when no FILE was made; closing in both cases would close the
  // descriptor twice.
  FileHandle file(regular ? fdopen(descriptor, "rb") : nullptr);
  if (!file) {
    if (descriptor >= 0) close(descriptor);
    logError("file not found");
    throw std::exception();
  }
  const int64_t size = static_cast<int64_t>(status.st_size);
  logTrace("size {}", size);

  // Rounds down to 16 and adds 16, so at least one zero byte follows the file's bytes: size 100
  // gives 96 + 16 = 112, size 96 also gives 112, and size 0 gives 16.
  const int64_t bufferSize = (size & ~int64_t{15}) + 16;
  logTrace("buffer size {}", bufferSize);
  if (static_cast<uint64_t>(bufferSize) > std::numeric_limits<size_t>::max()) {
    logError("failed to allocated buffer");
    throw std::exception();
  }
  void* memory = platform::alignedAlloc(static_cast<size_t>(bufferSize), 64);
  if (memory == nullptr) {
    logError("failed to allocated buffer");
    throw std::exception();
  }
  // Owned from here on, so the throw after a short read still frees the buffer with the matching
  // function.
  std::shared_ptr<char> data(static_cast<char*>(memory), platform::alignedFree);
  logTrace("allocated {} bytes", bufferSize);
  std::memset(data.get(), 0, static_cast<size_t>(bufferSize));

  if (size > 0 && std::fread(data.get(), 1, static_cast<size_t>(size), file.get()) !=
                      static_cast<size_t>(size)) {
    logError("file read failed");
    throw std::exception();
  }
  return ModelBlob{size, std::move(data)};
}

ModelBlob loadResource(std::wstring path, bool scrambled, std::string identifier) {
  const std::string narrow = narrowPath(path);
  logDebug("load from path: {}", narrow);
  try {
    ModelBlob blob = readWholeFile(path);
    if (scrambled) scrambleBlob(blob.data.get(), blob.size, deriveScrambleValue(identifier), 1);
    return blob;
  } catch (const std::exception&) {
    logDebug("loading resource{} failed", narrow);
    logError("loading resource failed");
    throw std::exception();
  }
}

ModelBlob OmbrixModel::ModelDefinitionFromFile::loadBlob() const {
  std::wstring path = folder;
  path += static_cast<wchar_t>(platform::pathSeparator);
  // The unsigned type keeps bytes above 127 from being sign-extended into huge wide characters.
  for (unsigned char c : fileName) path += static_cast<wchar_t>(c);
  return loadResource(path, scrambled, identifier);
}

size_t OmbrixModel::MemoryReadAdapter64::read(uint64_t pos, void* buf, size_t n,
                                              const char* /*what*/) const {
  if (pos >= byteCount) return 0;
  // The check above keeps this subtraction from wrapping. With 100 bytes held, a read of 64 at
  // position 90 copies 10.
  const uint64_t count = std::min<uint64_t>(n, byteCount - pos);
  std::memcpy(buf, data + pos, static_cast<size_t>(count));
  return static_cast<size_t>(count);
}

}  // namespace ombrix
