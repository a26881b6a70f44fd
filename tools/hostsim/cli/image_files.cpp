// Image file reading and writing of korvane-render (see image_files.h).
#include "hostsim/cli/image_files.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "hostsim/cli/errors.h"

namespace korvane_render {

namespace {

// Converts between image files and host worlds through OpenCV, and decides which file types can be
// written at which bit depth. The table kTypes is the one source for this: outputFileType looks a
// path's extension up in it, and the two name lists for messages are built from it. readImage and
// writeImage both pass through interleaved RGBA floats with 1.0 as full scale, swapping OpenCV's
// blue-first order on the way. writeImage relies on its caller for the type that belongs to the
// path.
struct KnownType {
  const char* extensions[3];
  OutputFileType type;
};

// What OpenCV's writers here keep of a four-channel frame; others (PPM, PFM, HDR: three channels
// at most) are not offered.
const KnownType kTypes[] = {
    {{".png"}, {"PNG", true, true, false, true}},
    {{".tif", ".tiff"}, {"TIFF", true, true, true, true}},
    {{".exr"}, {"OpenEXR", false, false, true, true}},
    {{".webp"}, {"WebP", true, false, false, true}},
    {{".jpg", ".jpeg", ".jpe"}, {"JPEG", true, false, false, false}},
    {{".bmp", ".dib"}, {"BMP", true, false, false, false}},
};

std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: out.v2/frame has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  // The extensions in kTypes are lower case, so .PNG has to be lowered to match. tolower is
  // undefined for negative char values, hence the unsigned char.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

std::string joinNames(bool (*keep)(const OutputFileType&)) {
  std::vector<std::string> names;
  for (const KnownType& known : kTypes)
    if (keep(known.type)) names.push_back(known.type.name);
  std::string text;
  // Names come in table order, with " or " before the last and commas between the others: PNG,
  // TIFF or BMP.
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

}  // namespace

std::optional<OutputFileType> outputFileType(const std::string& path) {
  const std::string extension = extensionOf(path);
  // Rows with fewer than three extensions are filled up with null pointers, which must be skipped
  // before comparing.
  for (const KnownType& known : kTypes)
    for (const char* candidate : known.extensions)
      if (candidate && extension == candidate) return known.type;
  return std::nullopt;
}

std::string fileTypesWithAlpha() {
  return joinNames([](const OutputFileType& type) { return type.alpha; });
}

std::string outputFileTypes() {
  return joinNames([](const OutputFileType&) { return true; });
}

hostsim::Image readImage(const std::string& path) {
  cv::Mat mat;
  try {
    // IMREAD_UNCHANGED keeps the file's bit depth and alpha; the default mode would reduce the
    // image to 8-bit with three channels.
    mat = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    throw FileError("cannot read the image " + path + ": " + e.what());
  }
  if (mat.empty()) throw FileError("cannot read the image " + path);
  const int channels = mat.channels();
  // The copy loop below knows grey, BGR and BGRA only. With two channels it would read in[2] from
  // beyond the pixel.
  if (channels != 1 && channels != 3 && channels != 4)
    throw FileError(path + " has " + std::to_string(channels) + " channels");
  PF_PixelFormat format;
  double scale;
  switch (mat.depth()) {
    case CV_8U: format = PF_PixelFormat_ARGB32; scale = 1.0 / 255.0; break;
    case CV_16U: format = PF_PixelFormat_ARGB64; scale = 1.0 / 65535.0; break;
    case CV_32F: format = PF_PixelFormat_ARGB128; scale = 1.0; break;
    default:
      // Other depths, such as 64-bit float, become 32-bit float with no rescaling.
      mat.convertTo(mat, CV_32F);
      format = PF_PixelFormat_ARGB128;
      scale = 1.0;
  }
  cv::Mat floats;
  mat.convertTo(floats, CV_MAKETYPE(CV_32F, channels), scale);
  std::vector<float> rgba(static_cast<size_t>(mat.cols) * mat.rows * 4);
  for (int y = 0; y < mat.rows; ++y) {
    // Rows are fetched one by one because a Mat may pad them, while rgba is packed without gaps.
    const float* row = floats.ptr<float>(y);
    for (int x = 0; x < mat.cols; ++x) {
      float* out = &rgba[(static_cast<size_t>(y) * mat.cols + x) * 4];
      const float* in = row + static_cast<size_t>(x) * channels;
      if (channels == 1) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = 1.0f;
      } else {
        out[0] = in[2];  // OpenCV keeps B, G, R(, A)
        out[1] = in[1];
        out[2] = in[0];
        out[3] = channels == 4 ? in[3] : 1.0f;
      }
    }
  }
  return hostsim::Image::fromRgba(mat.cols, mat.rows, rgba, format);
}

void writeImage(const std::string& path, const hostsim::Image& image, const OutputFileType& type) {
  const std::vector<float> rgba = image.toRgba();
  cv::Mat floats(image.height, image.width, CV_32FC4);
  for (int y = 0; y < image.height; ++y) {
    float* row = floats.ptr<float>(y);
    for (int x = 0; x < image.width; ++x) {
      const float* in = &rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      row[x * 4 + 0] = in[2];
      row[x * 4 + 1] = in[1];
      row[x * 4 + 2] = in[0];
      row[x * 4 + 3] = in[3];
    }
  }
  // An 8-bit writer handed 16-bit values saturates them: every pixel comes out white.
  const int frameBits = hostsim::Image::bitsPerChannel(image.format);
  const bool held[3] = {type.holds8, type.holds16, type.holdsFloat};
  const int bits[3] = {8, 16, 32};
  int chosen = 0;
  // The depths ascend, so the last match is the deepest the type holds within the frame's depth: a
  // float frame gives 16 for PNG and 8 for JPEG.
  for (int i = 0; i < 3; ++i)
    if (held[i] && bits[i] <= frameBits) chosen = bits[i];
  // Reached with 0 only when every depth held is above the frame's, such as an 8-bit frame into
  // OpenEXR; the first one held, here 32, is taken.
  for (int i = 0; i < 3 && chosen == 0; ++i)
    if (held[i]) chosen = bits[i];
  cv::Mat out;
  // convertTo rounds and clips to the integer range, so 1.2 becomes 255 in 8-bit. The float branch
  // keeps values above 1.0.
  if (chosen == 8) floats.convertTo(out, CV_8UC4, 255.0);
  else if (chosen == 16) floats.convertTo(out, CV_16UC4, 65535.0);
  else out = floats;

  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // A bare file name has no parent and needs no folder. A folder that already exists is not an
  // error here.
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (error) throw FileError("cannot make the folder " + folder.string() + ": " + error.message());
  bool written = false;
  try {
    written = cv::imwrite(path, out);
  } catch (const cv::Exception& e) {
    throw FileError("cannot write " + path + ": " + e.what());
  }
  // imwrite reports some failures by returning false and others by throwing; both end as
  // FileError.
  if (!written) throw FileError("cannot write " + path);
}

}  // namespace korvane_render
