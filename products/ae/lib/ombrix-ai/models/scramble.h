// Model file scrambling. Model files may be stored with every whole 8-byte word
// offset by a value derived from the model's identifier, so that the archives
// beside the plug-in are not plain zip files. This is obfuscation only: anyone
// with the plug-in can undo it. The stand-in model tool scrambles with the same
// two functions the loader unscrambles with.
//
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ombrix {

// The 64-bit offset of a model file, built from its identifier text.
uint64_t deriveScrambleValue(const std::string& identifier);

// Over the first size / 8 little-endian 64-bit words of `data`: direction 0 adds
// `value` to each word (scrambling), 1 subtracts it (unscrambling), both wrapping.
// The size % 8 trailing bytes are never touched. Any other direction throws
// std::runtime_error "not implemented" and leaves the data as they were.
void scrambleBlob(void* data, int64_t size, uint64_t value, int32_t direction);

}  // namespace ombrix
