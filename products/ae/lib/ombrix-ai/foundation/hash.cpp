/*
 * Folds bytes into the four running lanes of an OpHash; digests and strings both pass through
 * hashBytes, which continues from the state it is given, so the order of calls matters.
 */
#include "ombrix-ai/foundation/hash.h"

#include <cstring>

namespace ombrix {

void hashBytes(const void* data, uint64_t length, OpHash& state) {
  // Unsigned arithmetic wraps by definition; the lanes keep the same bits as
  // the signed two's-complement result.
  uint64_t l0 = static_cast<uint64_t>(state.lanes[0]);
  uint64_t l1 = static_cast<uint64_t>(state.lanes[1]);
  uint64_t l2 = static_cast<uint64_t>(state.lanes[2]);
  uint64_t l3 = static_cast<uint64_t>(state.lanes[3]);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (uint64_t i = 0; i < length; ++i) {
    // The cast through signed char fixes the sign on every platform: byte 0xFF counts as -1,
    // taking lane 0 from 1 to 30.
    const auto b = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(bytes[i])));
    l0 = l0 * 31u + b;
    l1 = l1 * 47u + b;
    l2 = l2 * 59u + b;
    l3 = l3 * 89u + b;
  }
  state.lanes[0] = static_cast<int64_t>(l0);
  state.lanes[1] = static_cast<int64_t>(l1);
  state.lanes[2] = static_cast<int64_t>(l2);
  state.lanes[3] = static_cast<int64_t>(l3);
}

void hashDigest(const OpHash& other, OpHash& state) {
  unsigned char bytes[sizeof(OpHash)];
  std::memcpy(bytes, other.lanes.data(), sizeof(bytes));
  hashBytes(bytes, sizeof(bytes), state);
}

// Feeding "ab" and then "c" leaves the same state as feeding "abc".
void hashString(std::string text, OpHash& state) { hashBytes(text.data(), text.size(), state); }

}  // namespace ombrix
