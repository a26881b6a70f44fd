// The type of an image file told by its first bytes, as the decoders that korvane-render calls
// itself (for orientation, damage and the samples OpenCV does not read) tell it. Called by
// readImage, the damage check and the orientation reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane_render {

enum class ImageKind { jpeg, png, tiff, webp, openExr, other };

inline ImageKind imageKindOf(const uint8_t* bytes, size_t size) {
  const auto startsWith = [&](size_t offset, const char* magic, size_t length) {
    return size >= offset + length && std::memcmp(bytes + offset, magic, length) == 0;
  };
  if (startsWith(0, "\xFF\xD8\xFF", 3)) return ImageKind::jpeg;
  if (startsWith(0, "\x89PNG\r\n\x1a\n", 8)) return ImageKind::png;
  // Classic TIFF and BigTIFF, either byte order.
  if (startsWith(0, "II*\0", 4) || startsWith(0, "MM\0*", 4) || startsWith(0, "II+\0", 4) ||
      startsWith(0, "MM\0+", 4))
    return ImageKind::tiff;
  if (startsWith(0, "RIFF", 4) && startsWith(8, "WEBP", 4)) return ImageKind::webp;
  if (startsWith(0, "\x76\x2F\x31\x01", 4)) return ImageKind::openExr;
  return ImageKind::other;
}

}  // namespace korvane_render
