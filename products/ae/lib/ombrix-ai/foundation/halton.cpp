#include "ombrix-ai/foundation/halton.h"

#include <array>
#include <stdexcept>
#include <string>

namespace ombrix {
namespace {

using HaltonTable = std::array<double, haltonTableSize>;

// The incremental radical inverse: adding q carries into the next digit when
// the trailing digits are all b - 1. The stored values are exactly what this
// double arithmetic gives, last bits included.
constexpr HaltonTable makeTable(int32_t base) {
  HaltonTable table{};
  const double q = 1.0 / base;
  double x = 0.0;
  for (int32_t n = 1; n <= haltonTableSize; ++n) {
    int32_t trailing = 0;
    for (int32_t rest = n - 1; rest % base == base - 1; rest /= base) ++trailing;
    if (trailing == 0) {
      x = x + q;
    } else {
      double power = q;
      for (int32_t k = 1; k < trailing; ++k) power *= q;
      x = x + ((power + power * q) - 1.0);
    }
    table[n - 1] = x;
  }
  return table;
}

constexpr HaltonTable base2 = makeTable(2);
constexpr HaltonTable base3 = makeTable(3);
constexpr HaltonTable base5 = makeTable(5);
constexpr HaltonTable base7 = makeTable(7);

const HaltonTable& haltonTable(int32_t base) {
  switch (base) {
    case 2: return base2;
    case 3: return base3;
    case 5: return base5;
    case 7: return base7;
    default: throw std::invalid_argument("not implemented");
  }
}

}  // namespace

double radicalInverse(int32_t base, int32_t index) {
  const HaltonTable& table = haltonTable(base);
  if (index < 0 || index >= haltonTableSize) {
    throw std::out_of_range("halton index " + std::to_string(index) + " outside 0.." +
                            std::to_string(haltonTableSize - 1));
  }
  return table[static_cast<size_t>(index)];
}

}  // namespace ombrix
