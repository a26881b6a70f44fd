// Image files of korvane-render: the output file types it writes with what each holds (bit
// depths, alpha), the depth frames render in, reading a file into a host world and writing a
// world to a file. Called by main and by the output naming in frames.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"

namespace korvane_render {

struct OutputFileType {
  const char* name;  // as users know it: "PNG", "JPEG"
  bool holds8 = false;
  bool holds16 = false;
  bool holdsFloat = false;
  bool alpha = false;
  int largestSide = 0;  // pixels on a side the format holds at most; 0: no limit short of memory
};

// The type by the path's extension (any case); nullopt for one this tool does not write.
std::optional<OutputFileType> outputFileType(const std::string& path);
// "PNG, TIFF, OpenEXR or WebP": the types that keep a matte.
std::string fileTypesWithAlpha();
std::string outputFileTypes();

// The bits per channel frames render in, as a host renders in its project's depth: what --bits
// chose, else the most the output file types hold (float for OpenEXR and TIFF, 16 for PNG), or
// an input's own when it is deeper (a 16-bit photo into a JPEG renders in 16 bits, and only the
// file is 8-bit).
struct RenderDepth {
  int bits = 8;
  bool fixed = false;  // chosen: deeper inputs are rendered in it too

  static RenderDepth of(std::optional<int> chosen, const std::vector<OutputFileType>& types);
  // The format a frame read in `input` renders in.
  PF_PixelFormat formatFor(PF_PixelFormat input) const;
};

// The image in another format, as a host converts a layer to its project's depth.
hostsim::Image inFormat(const hostsim::Image& image, PF_PixelFormat format);

// Reads an image into the host world format its depth maps to: 8-bit ARGB32, 16-bit ARGB64
// (0..65535 scaled to the host's 0..32768), anything else as float ARGB128, turned upright by
// its EXIF orientation. Integer samples are scaled by their positive range (a signed 16-bit
// 32767 is white). Its alpha is read, but the effect does not keep it. Throws FileError with the
// system's reason or the decoder's words for a file that does not decode whole ("Premature end
// of JPEG file"), std::bad_alloc when the picture or its conversion does not fit in memory.
hostsim::Image readImage(const std::string& path);

// Throws UsageError when a frame of this size does not fit in the file type ("WebP holds at most
// 16383 pixels on a side"), so that a run can refuse it before rendering the frame.
void checkFrameFits(const std::string& path, const OutputFileType& type, int width, int height);

// Writes a world with the bit depth of its format where the file type holds it, else with the
// deepest the type holds below it (16-bit and float frames become 8-bit in JPEG), or the
// shallowest above; TIFF files mark their alpha as such. Makes a missing folder. Throws
// FileError with the system's reason, UsageError for a frame the type cannot hold, and
// std::bad_alloc when the frame's conversion or encoding does not fit in memory.
void writeImage(const std::string& path, const hostsim::Image& image, const OutputFileType& type);

}  // namespace korvane_render
