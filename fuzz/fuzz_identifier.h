// The identifier the model fuzzer names and unscrambles its file with; the seed
// maker scrambles the stand-in models for it.
#pragma once

namespace korvane::fuzz {

inline constexpr const char* kFuzzIdentifier = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

}  // namespace korvane::fuzz
