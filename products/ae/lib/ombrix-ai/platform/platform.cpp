/*
 * Wraps Linux system calls and C library services for thread ids, environment lookup, text
 * conversion and aligned memory. The folder lookup builds on the environment lookup, and frame
 * buffers come from the general aligned allocator, so both kinds of block are released with
 * alignedFree.
 */
#include "ombrix-ai/platform/platform.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>

namespace ombrix::platform {

uint32_t currentThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, since later changes to the environment may invalidate the pointer.
  return std::string(value);
}

std::string localAppDataFolder() {
  // A variable that is set but empty counts as unset, so the search moves on.
  if (auto folder = environmentVariable("LOCALAPPDATA"); folder && !folder->empty()) return *folder;
  if (auto folder = environmentVariable("XDG_STATE_HOME"); folder && !folder->empty()) return *folder;
  return environmentVariable("HOME").value_or("") + "/.local/state";
}

std::string wideToAnsi(const wchar_t* text) {
  if (text == nullptr) return {};
  // wchar_t is UTF-32 on Linux; encode by hand so the result does not depend
  // on the process locale.
  std::string out;
  for (; *text != L'\0'; ++text) {
    auto code = static_cast<uint32_t>(*text);
    // Surrogates and values above the Unicode range have no valid UTF-8 form and become U+FFFD.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // Three bytes: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

void* alignedAlloc(size_t bytes, size_t alignment) {
  void* memory = nullptr;
  // The alignment must be a power of two and a multiple of the pointer size, else the result is
  // null. Zero bytes are raised to one so that null means failure.
  if (posix_memalign(&memory, alignment, bytes == 0 ? 1 : bytes) != 0) return nullptr;
  return memory;
}

void alignedFree(void* memory) { std::free(memory); }

void* frameBufferAlloc(size_t bytes) {
  constexpr size_t kLargePage = size_t{2} << 20;
  // Rounds up to whole 2 MiB pages, so 3 MiB takes 4 MiB, and the advice covers no memory of other
  // allocations.
  const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  void* memory = alignedAlloc(rounded, kLargePage);
  // Advice only: without large pages the buffer works as any other.
  if (memory) ::madvise(memory, rounded, MADV_HUGEPAGE);
  return memory;
}

}  // namespace ombrix::platform
