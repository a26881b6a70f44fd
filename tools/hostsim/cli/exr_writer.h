// OpenEXR files of korvane-render written with OpenEXR's own library into memory: OpenCV's writer
// goes through a file of its own in the temporary folder, which no check before the render
// covers (a full or missing temporary folder ends the run with OpenCV's text and leaves its
// files behind). The bytes are written to the output by the same code as every other output.
// Called by writeImage for every OpenEXR output.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace korvane_render {

// The OpenEXR file of a four-channel float B, G, R, A picture: 32-bit float R, G, B and A,
// zip-compressed, the values as they are. Throws FileError, std::bad_alloc.
std::vector<uint8_t> encodeExr(const cv::Mat& bgra);

}  // namespace korvane_render
