#include "ombrix-ai/models/scramble.h"

#include <cstring>
#include <stdexcept>

#include "ombrix-ai/foundation/log.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "model files store little-endian words; a big-endian build must swap them");

namespace ombrix {

uint64_t deriveScrambleValue(const std::string& identifier) {
  // FNV-1a over the identifier's characters, then the splitmix64 finaliser so
  // that identifiers differing in one digit give unrelated offsets.
  uint64_t value = 0xcbf29ce484222325ULL;
  for (unsigned char c : identifier) {
    value ^= c;
    value *= 0x100000001b3ULL;
  }
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ULL;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebULL;
  value ^= value >> 31;
  return value;
}

void scrambleBlob(void* data, int64_t size, uint64_t value, int32_t direction) {
  const int64_t blocks = size > 0 ? size / 8 : 0;
  logDebug("blocks: {}", blocks);
  logDebug("missing bytes: {}", size > 0 ? size - 8 * blocks : 0);
  if (direction != 0 && direction != 1) {
    logDebug("wrong ob direction");
    throw std::runtime_error("not implemented");
  }
  if (blocks == 0) return;
  if (data == nullptr) throw std::invalid_argument("scrambleBlob: null data with a non-zero size");

  // Subtracting is adding the two's complement; one loop serves both directions
  // and the compiler vectorises it.
  const uint64_t offset = direction == 0 ? value : ~value + 1;
  auto* bytes = static_cast<unsigned char*>(data);
  for (int64_t i = 0; i < blocks; ++i) {
    uint64_t word;
    std::memcpy(&word, bytes + 8 * i, sizeof word);
    word += offset;
    std::memcpy(bytes + 8 * i, &word, sizeof word);
  }
}

}  // namespace ombrix
