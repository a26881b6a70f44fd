// libtiff's client callbacks over a file held in memory, for the TIFF reader (a file the user
// named, read into memory) and the TIFF writer (a file grown as libtiff writes it). `File` gives
// its bytes with begin() and length() and keeps the read position in `position`; libtiff seeks
// freely and reads only what lies within the bytes.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvane_render {

template <typename File>
tmsize_t readMemory(thandle_t handle, void* out, tmsize_t count) {
  File& file = *static_cast<File*>(handle);
  if (count < 0 || file.position >= file.length()) return 0;
  const size_t n = std::min(static_cast<size_t>(count), file.length() - file.position);
  std::memcpy(out, file.begin() + file.position, n);
  file.position += n;
  return static_cast<tmsize_t>(n);
}

template <typename File>
toff_t seekMemory(thandle_t handle, toff_t offset, int whence) {
  File& file = *static_cast<File*>(handle);
  const toff_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.length() : 0;
  file.position = static_cast<size_t>(base + offset);
  return file.position;
}

template <typename File>
toff_t sizeOfMemory(thandle_t handle) {
  return static_cast<File*>(handle)->length();
}

inline int closeMemory(thandle_t) { return 0; }

}  // namespace korvane_render
