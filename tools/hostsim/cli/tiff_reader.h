// TIFF files of korvane-render read with libtiff from memory: the first page of a file held in
// memory with the first error libtiff says of it, and the pictures of 32-bit integer samples,
// which OpenCV does not read. Called by readImage and by the damage check of image_damage.cpp.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace korvane_render {

// A TIFF file in memory opened for reading; libtiff's errors are kept (the first one), its
// warnings dropped, and nothing reaches libtiff's process-wide handlers. The bytes must outlive it.
class TiffInMemory {
 public:
  TiffInMemory(const std::string& name, const uint8_t* bytes, size_t size);
  ~TiffInMemory();
  TiffInMemory(const TiffInMemory&) = delete;
  TiffInMemory& operator=(const TiffInMemory&) = delete;

  TIFF* tiff() const { return tiff_; }  // null when libtiff could not open the file
  // libtiff's first error, without the file name it opens many of them with; "" if none.
  const std::string& firstError() const { return state_->first; }

  struct State {
    const uint8_t* bytes;
    size_t size;
    size_t position = 0;
    std::string first;
    std::string prefix;

    const uint8_t* begin() const { return bytes; }
    size_t length() const { return size; }
  };

 private:
  std::unique_ptr<State> state_;
  TIFF* tiff_ = nullptr;
};

// Whether a text of libtiff's says it could not allocate ("Out of memory", "No space for ...").
bool saysOutOfMemory(const std::string& text);

// Whether the file's first page holds 32-bit integer samples (signed or not).
bool holdsIntegers32(const TiffInMemory& file);

// The first page of such a file as floats, each sample scaled by its type's positive range
// (2147483647 or 4294967295 is 1.0, negative values 0), in OpenCV's channel order (B, G, R(, A)
// or grey). Throws FileError with libtiff's words or what the tool does not read (samples stored
// in planes), std::bad_alloc.
cv::Mat readIntegers32(const std::string& path, const TiffInMemory& file);

}  // namespace korvane_render
