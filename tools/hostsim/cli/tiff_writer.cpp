// TIFF encoding with libtiff into memory (see tiff_writer.h); the bytes are written to the file
// by the same code as every other output, so that a failed write names its reason.
#include "hostsim/cli/tiff_writer.h"

#include <tiffio.h>

#include <cstring>
#include <memory>
#include <string>

#include "hostsim/cli/errors.h"
#include "hostsim/cli/tiff_memory.h"

namespace korvane_render {

namespace {

// The file libtiff writes, grown as it writes; libtiff seeks back to fill in offsets.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  size_t position = 0;

  const uint8_t* begin() const { return bytes.data(); }
  size_t length() const { return bytes.size(); }
};

tmsize_t writeMemory(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile& file = *static_cast<MemoryFile*>(handle);
  if (size < 0) return -1;
  const size_t count = static_cast<size_t>(size);
  if (file.bytes.size() < file.position + count) file.bytes.resize(file.position + count);
  std::memcpy(file.bytes.data() + file.position, buffer, count);
  file.position += count;
  return size;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// libtiff's own warnings would only reach the module's console file; its failures are reported
// by the calls that return them.
void quiet(const char*, const char*, va_list) {}

}  // namespace

std::vector<uint8_t> encodeTiff(const cv::Mat& bgra) {
  CV_Assert(bgra.channels() == 4);
  cv::Mat rgba(bgra.size(), bgra.type());
  const int fromTo[] = {0, 2, 1, 1, 2, 0, 3, 3};
  cv::mixChannels(&bgra, 1, &rgba, 1, fromTo, 4);
  const int depth = rgba.depth();
  const uint16_t bits = depth == CV_8U ? 8 : depth == CV_16U ? 16 : 32;
  const uint16_t sampleFormat = depth == CV_32F ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;

  TIFFSetWarningHandler(quiet);
  TIFFSetErrorHandler(quiet);
  MemoryFile file;
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpen(
      "output", "w", &file, readMemory<MemoryFile>, writeMemory, seekMemory<MemoryFile>,
      closeMemory, sizeOfMemory<MemoryFile>, nullptr, nullptr));
  if (!tiff) throw FileError("cannot make the TIFF file");
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  bool ok = TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgba.cols)) &&
            TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgba.rows)) &&
            TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 4) &&
            TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, bits) &&
            TIFFSetField(tiff.get(), TIFFTAG_SAMPLEFORMAT, sampleFormat) &&
            TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, 1, extra) &&
            TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
            TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.get(), 0));
  for (int y = 0; ok && y < rgba.rows; ++y)
    ok = TIFFWriteScanline(tiff.get(), rgba.ptr(y), static_cast<uint32_t>(y), 0) == 1;
  ok = ok && TIFFWriteDirectory(tiff.get());
  tiff.reset();
  if (!ok) throw FileError("cannot make the TIFF file");
  return std::move(file.bytes);
}

}  // namespace korvane_render
