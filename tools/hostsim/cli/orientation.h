// The EXIF orientation of an image file: where a camera or phone says the picture's top and left
// lie, found in the file's EXIF block (JPEG, PNG, WebP), and the turn or flip that shows the
// picture upright, as image viewers and ImageMagick's -auto-orient do. Called by readImage.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace korvane_render {

// The orientation (1 to 8, 1: upright as stored) the file's EXIF block gives; 1 when it has none,
// it is damaged, or the file is of another type. Reads only within [bytes, bytes + size).
int fileOrientation(const uint8_t* bytes, size_t size);

// Turns and flips the picture so that it shows upright; orientations 5 to 8 swap its sides.
void applyOrientation(cv::Mat& picture, int orientation);

}  // namespace korvane_render
