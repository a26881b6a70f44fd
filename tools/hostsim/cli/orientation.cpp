// The EXIF orientation of image files and its application (see orientation.h). The bytes come
// from any file a user names, so every offset is checked against the size before it is read.
#include "hostsim/cli/orientation.h"

#include <cstring>

#include "hostsim/cli/image_kind.h"

namespace korvane_render {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

struct Bytes {
  const uint8_t* data;
  size_t size;

  bool has(size_t offset, size_t count) const { return offset <= size && count <= size - offset; }
  bool startsWith(size_t offset, const char* text) const {
    const size_t length = std::strlen(text);
    return has(offset, length) && std::memcmp(data + offset, text, length) == 0;
  }
  uint32_t bigEndian(size_t offset, int count) const {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | data[offset + i];
    return value;
  }
  uint32_t littleEndian(size_t offset, int count) const {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | data[offset + i];
    return value;
  }
};

// The Orientation entry of the first image directory of the TIFF structure an EXIF block is;
// 1 when there is none.
int tiffOrientation(Bytes tiff) {
  if (!tiff.has(0, 8)) return 1;
  bool little;
  if (tiff.startsWith(0, "II*")) little = true;
  else if (tiff.startsWith(0, "MM") && tiff.data[2] == 0 && tiff.data[3] == 42) little = false;
  else return 1;
  auto number = [&](size_t offset, int count) {
    return little ? tiff.littleEndian(offset, count) : tiff.bigEndian(offset, count);
  };
  const size_t directory = number(4, 4);
  if (!tiff.has(directory, 2)) return 1;
  const size_t entries = number(directory, 2);
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = directory + 2 + i * 12;
    if (!tiff.has(entry, 12)) return 1;
    if (number(entry, 2) != kOrientationTag) continue;
    if (number(entry + 2, 2) != kShortType || number(entry + 4, 4) < 1) return 1;
    const uint32_t value = number(entry + 8, 2);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// The block after an "Exif\0\0" header, or the block itself when it starts as TIFF data.
int exifOrientation(Bytes block) {
  if (block.startsWith(0, "Exif") && block.has(0, 6))
    return tiffOrientation({block.data + 6, block.size - 6});
  return tiffOrientation(block);
}

int jpegOrientation(Bytes file) {
  size_t at = 2;
  while (file.has(at, 4) && file.data[at] == 0xFF) {
    const uint8_t marker = file.data[at + 1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the picture data (or its end) begins
    const size_t length = file.bigEndian(at + 2, 2);
    if (length < 2 || !file.has(at + 2, length)) break;
    const Bytes segment{file.data + at + 4, length - 2};
    if (marker == 0xE1 && segment.startsWith(0, "Exif")) return exifOrientation(segment);
    at += 2 + length;
  }
  return 1;
}

int pngOrientation(Bytes file) {
  size_t at = 8;
  while (file.has(at, 12)) {
    const size_t length = file.bigEndian(at, 4);
    if (!file.has(at + 8, length) || !file.has(at + 8 + length, 4)) break;
    if (file.startsWith(at + 4, "eXIf")) return exifOrientation({file.data + at + 8, length});
    if (file.startsWith(at + 4, "IEND")) break;
    at += 12 + length;
  }
  return 1;
}

int webpOrientation(Bytes file) {
  size_t at = 12;
  while (file.has(at, 8)) {
    const size_t length = file.littleEndian(at + 4, 4);
    if (!file.has(at + 8, length)) break;
    if (file.startsWith(at, "EXIF")) return exifOrientation({file.data + at + 8, length});
    at += 8 + length + (length & 1);
  }
  return 1;
}

}  // namespace

int fileOrientation(const uint8_t* bytes, size_t size) {
  const Bytes file{bytes, size};
  switch (imageKindOf(bytes, size)) {
    case ImageKind::jpeg: return jpegOrientation(file);
    case ImageKind::png: return pngOrientation(file);
    case ImageKind::webp: return webpOrientation(file);
    // A TIFF file's own Orientation tag is left to OpenCV's reader, which follows part of it
    // (the rows' order) itself: turning the picture here as well would turn it twice.
    default: return 1;
  }
}

void applyOrientation(cv::Mat& picture, int orientation) {
  switch (orientation) {
    case 2: cv::flip(picture, picture, 1); break;
    case 3: cv::flip(picture, picture, -1); break;
    case 4: cv::flip(picture, picture, 0); break;
    case 5: cv::transpose(picture, picture); break;
    case 6: cv::transpose(picture, picture); cv::flip(picture, picture, 1); break;
    case 7: cv::transpose(picture, picture); cv::flip(picture, picture, -1); break;
    case 8: cv::transpose(picture, picture); cv::flip(picture, picture, 0); break;
    default: break;
  }
}

}  // namespace korvane_render
