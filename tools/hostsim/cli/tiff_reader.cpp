// TIFF reading from memory with libtiff (see tiff_reader.h).
#include "hostsim/cli/tiff_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "hostsim/cli/errors.h"
#include "hostsim/cli/tiff_memory.h"

namespace korvane_render {

namespace {

using State = TiffInMemory::State;

// The file is only read, so any write is answered with an error and the caller's bytes stay
// unchanged.
tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return -1; }

// Later errors are dropped, as they often just follow from the first. An empty text means no error
// so far, and longer messages are cut to 511 characters. With the prefix "a.tif: ", the message
// "a.tif: bad header" is kept as "bad header".
int keepFirstError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
  auto* file = static_cast<State*>(user);
  if (file->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    file->first = text;
    if (file->first.compare(0, file->prefix.size(), file->prefix) == 0)
      file->first.erase(0, file->prefix.size());
  }
  return 1;  // handled
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Here count is in samples, not pixels. memcpy reads each one without asking for alignment, and
// the division is done in double because a float cannot hold every 32-bit integer. For int32_t,
// 2147483647 gives 1.0 and -5 gives 0.
template <typename Sample>
void scaleRow(const uint8_t* in, float* out, size_t count, double range) {
  for (size_t i = 0; i < count; ++i) {
    Sample value;
    std::memcpy(&value, in + i * sizeof(Sample), sizeof(Sample));
    out[i] = static_cast<float>(std::max(0.0, static_cast<double>(value) / range));
  }
}

}  // namespace

// A file libtiff cannot open does not throw: tiff() is then null and firstError() has the reason.
// The State lives on the heap because libtiff keeps its address, both as the file handle and for
// the error handler, while the options are needed only during the open.
TiffInMemory::TiffInMemory(const std::string& name, const uint8_t* bytes, size_t size)
    : state_(new State{bytes, size, 0, {}, name + ": "}) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepFirstError, state_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, nullptr);
  // "m": no memory mapping, every read goes through readMemory.
  tiff_ = TIFFClientOpenExt(name.c_str(), "rm", state_.get(), readMemory<State>, writeNothing,
                            seekMemory<State>, closeMemory, sizeOfMemory<State>, nullptr, nullptr,
                            options.get());
}

// Closing still calls back with the State, which is alive here because members are destroyed after
// this body.
TiffInMemory::~TiffInMemory() {
  if (tiff_) TIFFClose(tiff_);
}

// "No space " counts only at the start of the text, which works because keepFirstError has removed
// the file name before it.
bool saysOutOfMemory(const std::string& text) {
  return text.find("memory") != std::string::npos || text.compare(0, 9, "No space ") == 0;
}

// Absent tags take libtiff's defaults, so a file without a bit depth is not taken for a 32-bit
// one. Float samples of 32 bits give false.
bool holdsIntegers32(const TiffInMemory& file) {
  if (!file.tiff()) return false;
  uint16_t bits = 0, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(file.tiff(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(file.tiff(), TIFFTAG_SAMPLEFORMAT, &format);
  return bits == 32 && (format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_UINT);
}

// Call only after holdsIntegers32 returned true: neither the open handle nor the bit depth is
// checked again, and the offsets below count 4 bytes per sample.
cv::Mat readIntegers32(const std::string& path, const TiffInMemory& file) {
  TIFF* tiff = file.tiff();
  // Returns the error for the caller to throw, with libtiff's words before `what`, but throws
  // std::bad_alloc itself when libtiff ran out of memory.
  auto fail = [&](const std::string& what) {
    if (saysOutOfMemory(file.firstError())) throw std::bad_alloc();
    return FileError("cannot read the image " + path + ": " +
                     (file.firstError().empty() ? what : file.firstError()));
  };
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  // The sizes start at 0, so a missing tag is caught here too. The upper limit keeps the casts to
  // int below from overflowing.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    throw fail("no picture in its first page");
  if (samples != 1 && samples != 3 && samples != 4)
    throw fail(std::to_string(samples) + " samples per pixel");
  if (planar != PLANARCONFIG_CONTIG) throw fail("32-bit integer samples stored in planes, not read here");
  const double range = format == SAMPLEFORMAT_INT ? 2147483647.0 : 4294967295.0;
  cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_32FC(samples));
  const size_t rowSamples = static_cast<size_t>(width) * samples;
  // x is in pixels and count in samples: at x = 256 with 3 samples per pixel, writing starts at
  // float 768 of the row.
  auto store = [&](const uint8_t* in, uint32_t y, uint32_t x, size_t count) {
    float* out = picture.ptr<float>(static_cast<int>(y)) + static_cast<size_t>(x) * samples;
    if (format == SAMPLEFORMAT_INT) scaleRow<int32_t>(in, out, count, range);
    else scaleRow<uint32_t>(in, out, count, range);
  };
  if (TIFFIsTiled(tiff)) {
    uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileSize = TIFFTileSize(tiff);
    if (tileWidth == 0 || tileHeight == 0 || tileSize <= 0) throw fail("its tiles have no size");
    std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
    for (uint32_t top = 0; top < height; top += tileHeight)
      for (uint32_t left = 0; left < width; left += tileWidth) {
        if (TIFFReadTile(tiff, tile.data(), left, top, 0, 0) < 0) throw fail("cannot decode a tile");
        // Tiles at the right edge are padded. With width 300 and tiles of 256, the second tile
        // gives 44 pixels per row, yet its rows still lie a full tile width apart in the buffer.
        const uint32_t across = std::min(tileWidth, width - left);
        for (uint32_t y = top; y < std::min(top + tileHeight, height); ++y)
          store(tile.data() + static_cast<size_t>(y - top) * tileWidth * samples * 4, y, left,
                static_cast<size_t>(across) * samples);
      }
  } else {
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
    // store reads 4 bytes for each of rowSamples samples, so a shorter buffer would be read past
    // its end.
    if (row.size() < rowSamples * 4) throw fail("its rows are shorter than its width");
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) throw fail("cannot decode a row");
      store(row.data(), y, 0, rowSamples);
    }
  }
  if (samples >= 3) {
    // OpenCV's order, as every other picture reaches readImage.
    const int bgr[] = {2, 0, 1, 1, 0, 2, 3, 3};
    cv::Mat swapped(picture.size(), picture.type());
    cv::mixChannels(&picture, 1, &swapped, 1, bgr, samples);
    return swapped;
  }
  return picture;
}

}  // namespace korvane_render
