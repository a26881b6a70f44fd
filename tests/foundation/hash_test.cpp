/*
 * Pins down two pieces of arithmetic that must stay reproducible to the last bit: a running hash
 * of four 64-bit lanes, and tables of fractions for the bases 2, 3, 5 and 7. The hash tests pass
 * one OpHash state through successive calls and compare its lanes with known numbers or with a
 * separate calculation. The fraction tests rebuild the tables with recurrence and compare doubles
 * without a tolerance. Rewriting either formula in a mathematically equal form can therefore fail
 * here.
 */
#include "ombrix-ai/foundation/hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/halton.h"

namespace {

using ombrix::OpHash;

// Hashes the text from a fresh state, so results of different calls are independent.
OpHash hashOf(const std::string& text) {
  OpHash state;
  ombrix::hashString(text, state);
  return state;
}

// Builds a state directly, for expected values and for comparisons that need no hashing.
OpHash lanes(int64_t a, int64_t b, int64_t c, int64_t d) {
  OpHash h;
  h.lanes = {a, b, c, d};
  return h;
}

TEST(OpHash, StartsAtZero) { EXPECT_EQ(OpHash{}, lanes(0, 0, 0, 0)); }

TEST(OpHash, KnownInputsGiveKnownLanes) {
  struct Case {
    std::vector<unsigned char> bytes;
    OpHash expected;
  };
  // Each lane is multiplied by its own factor and the next byte is added. For abc in the first
  // lane, with factor 31: 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. Bytes count
  // as signed, so 0xFF adds -1 and 0x80 adds -128.
  const Case cases[] = {
      {{'a', 'b', 'c'}, lanes(96354, 218978, 343538, 777158)},
      {{0xFF}, lanes(-1, -1, -1, -1)},
      {{0x80}, lanes(-128, -128, -128, -128)},
      {{0x7F}, lanes(127, 127, 127, 127)},
      {{}, lanes(0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    OpHash state;
    // For the empty case data may return null, together with a size of 0; the state must stay as
    // it was.
    ombrix::hashBytes(c.bytes.data(), c.bytes.size(), state);
    EXPECT_EQ(state, c.expected) << fmt::format("got {}", state);
  }
}

TEST(OpHash, FormatsLanesWithTheLogSpacing) {
  EXPECT_EQ(fmt::format("{}", hashOf("abc")), "(96354, 218978), (343538,777158)");
  EXPECT_EQ(fmt::format("{}", lanes(-1, 0, std::numeric_limits<int64_t>::min(), 5)),
            "(-1, 0), (-9223372036854775808,5)");
}

TEST(OpHash, FeedingInPiecesEqualsOneCall) {
  // The state holds everything needed to go on, and no length or end mark is mixed in, so the
  // split between calls leaves no trace.
  OpHash pieces;
  ombrix::hashString("a", pieces);
  ombrix::hashString("bc", pieces);
  EXPECT_EQ(pieces, hashOf("abc"));

  OpHash unchanged = hashOf("abc");
  ombrix::hashString("", unchanged);
  EXPECT_EQ(unchanged, hashOf("abc"));
}

TEST(OpHash, LongInputsWrapLikeTwosComplement) {
  // Reference in unsigned arithmetic, which wraps by definition.
  const std::string text(100000, '\xF3');
  // The lanes grow by a factor of at least 31 per byte, so 64 bits overflow early in this text.
  // The cast through signed char gives -13 for 0xF3 whether or not plain char is signed.
  uint64_t ref[4] = {};
  const uint64_t mult[4] = {31, 47, 59, 89};
  for (char ch : text) {
    for (int k = 0; k < 4; ++k) {
      ref[k] = ref[k] * mult[k] + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(ch)));
    }
  }
  const OpHash got = hashOf(text);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(got.lanes[k], static_cast<int64_t>(ref[k])) << "lane " << k;
}

TEST(OpHash, DigestFeedsTheFourLanesLittleEndian) {
  // The lanes include a negative one and one with eight different bytes, so a reversed byte order
  // or a lost sign shows.
  const OpHash child = lanes(0x0102030405060708, -2, 0, 1);
  unsigned char bytes[32] = {};
  for (int k = 0; k < 4; ++k) {
    const auto lane = static_cast<uint64_t>(child.lanes[k]);
    // Writes the low byte first by shifting, which does not depend on the byte order of the
    // machine: the first lane becomes 8, 7, 6 and so on down to 1.
    for (int i = 0; i < 8; ++i) bytes[8 * k + i] = static_cast<unsigned char>(lane >> (8 * i));
  }
  OpHash viaBytes, viaDigest;
  ombrix::hashBytes(bytes, sizeof(bytes), viaBytes);
  ombrix::hashDigest(child, viaDigest);
  EXPECT_EQ(viaDigest, viaBytes);
}

TEST(OpHash, OrdersLexicographicallyBySignedLanes) {
  // An unsigned comparison would put -1 last. The first lane decides, even though the other three
  // are larger.
  EXPECT_LT(lanes(-1, 9, 9, 9), lanes(0, 0, 0, 0));
  EXPECT_LT(lanes(0, 0, 0, 1), lanes(0, 0, 1, 0));
  EXPECT_FALSE(lanes(1, 2, 3, 4) < lanes(1, 2, 3, 4));
  EXPECT_NE(lanes(1, 2, 3, 4), lanes(1, 2, 3, 5));

  // The map sorts by first lane, -5 then 0 then 1, so the values come out as 2, 3, 1 and not in
  // the order they were inserted.
  std::map<OpHash, int> byHash{{lanes(1, 0, 0, 0), 1}, {lanes(-5, 7, 0, 0), 2}, {lanes(0, 0, 0, 0), 3}};
  std::vector<int> order;
  for (const auto& [hash, value] : byHash) order.push_back(value);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

// The recurrence that fixes the tables to the last bit, written out directly.
std::vector<double> recurrence(int base) {
  std::vector<double> values;
  const double q = 1.0 / base;
  double x = 0.0;
  for (int n = 1; n <= 256; ++n) {
    int k = 0;
    // Counts the trailing digits equal to base - 1, which is how many digits carry when the index
    // goes up by one.
    for (int m = n - 1; m % base == base - 1; m /= base) ++k;
    if (k == 0) {
      x += q;
    } else {
      double qk = q;
      // Repeated multiplication instead of pow, because the rounding of each step is part of the
      // expected result.
      for (int i = 1; i < k; ++i) qk = qk * q;
      x = x + ((qk + qk * q) - 1);
    }
    values.push_back(x);
  }
  return values;
}

TEST(Halton, EveryEntryMatchesTheRecurrenceBitForBit) {
  for (int base : {2, 3, 5, 7}) {
    const std::vector<double> expected = recurrence(base);
    for (int i = 0; i < 256; ++i) {
      // Stops at the first difference, since the recurrence would repeat an error in later
      // entries.
      ASSERT_EQ(ombrix::radicalInverse(base, i), expected[i]) << "base " << base << " entry " << i;
    }
  }
}

TEST(Halton, TellingEntries) {
  struct Case {
    int base, index;
    double value;
  };
  // Entry 5 in base 2 belongs to 6, binary 110, which mirrors to 0.011 = 0.375. Values such as
  // 0.11111111111111105 keep the rounding of the recurrence; the nearest double to one ninth would
  // not match.
  const Case cases[] = {
      {2, 0, 0.5},  {2, 1, 0.25}, {2, 2, 0.75}, {2, 5, 0.375}, {2, 255, 0.001953125},
      {3, 2, 0.11111111111111105}, {3, 5, 0.2222222222222221}, {3, 255, 0.4828532235939568},
      {5, 2, 0.6000000000000001},  {5, 4, 0.040000000000000036}, {5, 255, 0.24320000000000236},
      {7, 0, 0.14285714285714285}, {7, 5, 0.857142857142857},   {7, 255, 0.6064139941690898},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombrix::radicalInverse(c.base, c.index), c.value) << "base " << c.base << " entry " << c.index;
  }
}

TEST(Halton, RefusesOtherBasesAndOutOfRangeIndexes) {
  // A try block is used because the text of the exception is checked as well as its type.
  try {
    ombrix::radicalInverse(4, 0);
    FAIL() << "base 4 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not implemented");
  }
  EXPECT_THROW(ombrix::radicalInverse(0, 0), std::invalid_argument);
  // The tables have 256 entries, so 255 is the last valid index. An invalid index has a different
  // exception type from an invalid base.
  EXPECT_THROW(ombrix::radicalInverse(2, 256), std::out_of_range);
  EXPECT_THROW(ombrix::radicalInverse(3, -1), std::out_of_range);
}

}  // namespace
