// Identifiers of the effect's ten model files. Each names its file
// (<identifier>.bin beside the plug-in module) and is the input from which the
// file's scrambling value is derived, so an identifier must match the file
// installed with the plug-in. They are build settings: the one place to change
// when other model files are shipped. The temporal model is also registered
// under its identifier.
#pragma once

namespace korvane::models {

inline constexpr const char* kHybIdentifier = "3f6c2a91d04b7e58a1c93e0f27b64d15";
inline constexpr const char* kLargeIdentifier = "8b1e47d2c5f0936a4e7b1d08c2f59a36";
inline constexpr const char* kGuidedFusionIdentifier = "c47a09e3b6d2815f0a93c7e4d1b6f278";
inline constexpr const char* kDptNvlIdentifier = "e2d95b7014c6a3f8b0e17d4c9a25f613";
inline constexpr const char* kZoIdentifier = "5a08f3c6e1b7d294c3a6f0e58b1d7c42";
inline constexpr const char* kHistogramMatchIdentifier = "9d7c1e4a0b3f68e2d5a4c17b903e6f81";
inline constexpr const char* kTemporalIdentifier = "17b4e9c0a2d5f83e6c1b7a40d98e2f5c";
inline constexpr const char* kGup4Identifier = "a6e3d0f17b2c94e85d0a36f1c7b49e20";
inline constexpr const char* kGup8Identifier = "d0b5a7e23c9f16d48e2b0c75a3f91d67";
inline constexpr const char* kGup16Identifier = "4e91c6b3f0a7d25e8b4c1f06a9d37e58";

}  // namespace korvane::models
