// Structural check of a model file's zip archive, run by OmbrixModel::load on
// the unscrambled bytes before libtorch sees them. libtorch's reader trusts the
// archive's headers: a truncated or damaged file can crash it or make it ask
// for more memory than the machine has. This check walks the end records, the
// central directory and every local header, keeps every offset and size within
// the file, bounds each declared uncompressed size by what its stored bytes can
// hold and what the deflated entries declare together by a fixed ceiling (so a
// small file that would inflate to gigabytes is refused before anything
// inflates), refuses two entries of one name, and recomputes every entry's
// CRC-32 and sizes from the bytes themselves.
//
// It proves the archive is intact, not that its content is benign: a file made
// to attack libtorch's unpickler with valid checksums passes it (the parsed
// module's tensors are checked after the parse, tensor_check.h).
//
// Stateless; safe on any thread. Reads nothing outside [data, data + size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix {

// Empty when the archive is sound; otherwise what is wrong with it, for the log.
std::optional<std::string> findArchiveFault(const char* data, uint64_t size);

}  // namespace ombrix
