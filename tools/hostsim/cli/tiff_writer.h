// TIFF files of korvane-render written with libtiff: OpenCV's TIFF writer leaves out the
// ExtraSamples tag that says the fourth sample is alpha, and other readers then warn about (or
// drop) the matte. Called by writeImage for every TIFF output.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace korvane_render {

// The TIFF file of a four-channel B, G, R, A picture (8 or 16-bit unsigned, or float), its alpha
// marked as unassociated (the colours are not multiplied by it, as in PNG). Throws FileError.
std::vector<uint8_t> encodeTiff(const cv::Mat& bgra);

}  // namespace korvane_render
