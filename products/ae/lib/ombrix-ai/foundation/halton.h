// Halton sample coordinates: radical inverses in the bases 2, 3, 5 and 7. The
// multisampled model call takes its per-sample shifts from the bases 2 and 3.
// The tables are constant; safe on any thread.
#pragma once

#include <cstdint>

namespace ombrix {

// Entries per base.
constexpr int32_t haltonTableSize = 256;

// Entry `index` of the base's table: the radical inverse of index + 1, with the
// rounding of the incremental recurrence that produced it (index 0 is the
// radical inverse of 1). Throws std::invalid_argument "not implemented" for
// another base and std::out_of_range for an index outside 0..255.
double radicalInverse(int32_t base, int32_t index);

}  // namespace ombrix
