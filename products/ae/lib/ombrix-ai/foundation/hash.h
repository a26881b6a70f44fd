// OpHash: the content hash under which graph nodes and model calls are cached.
// Four independent polynomial lanes over the same bytes, one multiplier each.
// What is fed, and in which order, is decided by the code that hashes (node
// hash, model hash, model-call hash, input node); this unit only feeds bytes.
// Everything here is stateless and safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ombrix {

// Four signed 64-bit lanes, all zero at start. In memory exactly the four lanes
// in order (little-endian here), 32 bytes: hashDigest feeds these bytes.
struct OpHash {
  std::array<int64_t, 4> lanes{};

  friend bool operator==(const OpHash& a, const OpHash& b) { return a.lanes == b.lanes; }
  friend bool operator!=(const OpHash& a, const OpHash& b) { return !(a == b); }
  // Lexicographic, lane 0 first, each lane compared signed: the cache's key order.
  friend bool operator<(const OpHash& a, const OpHash& b) { return a.lanes < b.lanes; }
};
static_assert(sizeof(OpHash) == 32, "OpHash must be its four lanes and nothing else");

// Feeds `length` bytes: each byte, sign-extended, updates every lane as
// lane = lane * multiplier + byte, wrapping around. A length of 0 changes nothing.
void hashBytes(const void* data, uint64_t length, OpHash& state);

// Feeds the 32 bytes of `other`.
void hashDigest(const OpHash& other, OpHash& state);

// Feeds the characters of `text`, without terminator or length.
void hashString(std::string text, OpHash& state);

}  // namespace ombrix

// Written as "(lane0, lane1), (lane2,lane3)" in signed decimal; takes no format
// specifier.
template <>
struct fmt::formatter<ombrix::OpHash> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  template <typename FormatContext>
  auto format(const ombrix::OpHash& hash, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {}), ({},{})", hash.lanes[0], hash.lanes[1],
                          hash.lanes[2], hash.lanes[3]);
  }
};
