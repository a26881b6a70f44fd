// Image file reading and writing of korvane-render (see image_files.h). Files are read and
// written whole by file_access.cpp, so that a failure names the system's reason, and decoded and
// encoded in memory.
#include "hostsim/cli/image_files.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include "hostsim/cli/errors.h"
#include "hostsim/cli/exr_writer.h"
#include "hostsim/cli/file_access.h"
#include "hostsim/cli/image_damage.h"
#include "hostsim/cli/image_kind.h"
#include "hostsim/cli/orientation.h"
#include "hostsim/cli/tiff_reader.h"
#include "hostsim/cli/tiff_writer.h"

namespace korvane_render {

namespace {

// Turns image files into host worlds and host worlds back into files, with one table deciding
// which types can be written. On reading, readImage loads the bytes and decoded takes them through
// OpenCV, the fallback for 32-bit integer TIFF, the damage check, the EXIF turn and a conversion
// to float RGBA. On writing, writeImage checks the frame's size, has encoded build the whole file
// in memory, then makes the folder and stores the bytes. The OutputFileType that outputFileType
// returns links the steps: its flags set the render depth and the stored depth, and its name picks
// the encoder.
struct KnownType {
  // Unused slots are null, so a loop over them has to test before comparing.
  const char* extensions[3];
  OutputFileType type;
};

// What the writers here keep of a four-channel frame, and the largest side each format holds;
// others (PPM, PFM, HDR: three channels at most) are not offered.
const KnownType kTypes[] = {
    {{".png"}, {"PNG", true, true, false, true}},
    {{".tif", ".tiff"}, {"TIFF", true, true, true, true}},
    {{".exr"}, {"OpenEXR", false, false, true, true}},
    {{".webp"}, {"WebP", true, false, false, true, 16383}},
    {{".jpg", ".jpeg", ".jpe"}, {"JPEG", true, false, false, false, 65500}},
    {{".bmp", ".dib"}, {"BMP", true, false, false, false}},
};

// Keeps the dot, as the table and cv::imencode expect it. A dot before the last slash belongs to a
// folder: "run.2/frame" gives "", "a/B.PNG" gives ".png".
std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of a non-ASCII name can be where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

std::string joinNames(bool (*keep)(const OutputFileType&)) {
  std::vector<std::string> names;
  for (const KnownType& known : kTypes)
    if (keep(known.type)) names.push_back(known.type.name);
  std::string text;
  // The separator goes before each name but the first: " or " when i is the last index, ", "
  // otherwise. Two names give "A or B", a single one stands alone.
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

}  // namespace

std::optional<OutputFileType> outputFileType(const std::string& path) {
  const std::string extension = extensionOf(path);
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

// One depth serves all output types, so the deepest wins: PNG with OpenEXR gives 32. An empty list
// leaves the default of 8.
RenderDepth RenderDepth::of(std::optional<int> chosen, const std::vector<OutputFileType>& types) {
  RenderDepth depth;
  depth.fixed = chosen.has_value();
  if (chosen) {
    depth.bits = *chosen;
  } else {
    for (const OutputFileType& type : types)
      depth.bits = std::max(depth.bits, type.holdsFloat ? 32 : type.holds16 ? 16 : 8);
  }
  return depth;
}

// An input at least as deep as bits keeps its own format unless the depth was chosen: with bits 8,
// an ARGB64 input stays ARGB64, but a chosen 8 brings it down to ARGB32.
PF_PixelFormat RenderDepth::formatFor(PF_PixelFormat input) const {
  if (!fixed && hostsim::Image::bitsPerChannel(input) >= bits) return input;
  return bits == 8 ? PF_PixelFormat_ARGB32 : bits == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

// An image already in the format is returned as it is, which spares it the round trip through
// float.
hostsim::Image inFormat(const hostsim::Image& image, PF_PixelFormat format) {
  if (image.format == format) return image;
  return hostsim::Image::fromRgba(image.width, image.height, image.toRgba(), format);
}

namespace {

// OpenCV's failures out of its own allocator are the system's "out of memory", as std::bad_alloc is.
[[noreturn]] void rethrowOpenCv(const cv::Exception& e, const std::string& context) {
  if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
  // e.err is OpenCV's bare message; e.what() wraps it in source details and serves when the
  // message is empty.
  throw FileError(context + ": " + (e.err.empty() ? e.what() : e.err));
}

// A picture's integer samples reach the effect as 0..1 of their positive range, as a host
// scales them; float samples pass as they are.
struct Samples {
  PF_PixelFormat format;
  double scale;
};

// Signed depths divide by their largest positive value, so the lowest sample lands just under -1:
// -128 / 127 is about -1.008.
Samples samplesOf(int depth) {
  switch (depth) {
    case CV_8U: return {PF_PixelFormat_ARGB32, 1.0 / 255.0};
    case CV_8S: return {PF_PixelFormat_ARGB32, 1.0 / 127.0};
    case CV_16U: return {PF_PixelFormat_ARGB64, 1.0 / 65535.0};
    case CV_16S: return {PF_PixelFormat_ARGB64, 1.0 / 32767.0};
    case CV_32S: return {PF_PixelFormat_ARGB128, 1.0 / 2147483647.0};
    default: return {PF_PixelFormat_ARGB128, 1.0};
  }
}

hostsim::Image decoded(const std::string& path, const std::vector<uint8_t>& bytes) {
  cv::Mat mat;
  // Wraps the caller's bytes without copying them. The cast to int holds because readImage refuses
  // larger files first.
  const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, const_cast<uint8_t*>(bytes.data()));
  // An empty file skips the decoder, counts as kind other and ends at the "not a picture" error
  // below.
  if (!bytes.empty()) mat = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  const ImageKind kind = imageKindOf(bytes.data(), bytes.size());
  if (mat.empty() && kind == ImageKind::tiff) {
    // 32-bit integer samples, which OpenCV refuses.
    const TiffInMemory file(path, bytes.data(), bytes.size());
    if (holdsIntegers32(file)) mat = readIntegers32(path, file);
  }
  // OpenCV lets a JPEG with rows missing pass, and says nothing of why another file failed.
  if (mat.empty() || kind == ImageKind::jpeg) {
    const std::string damage = damageOf(path, bytes.data(), bytes.size());
    if (!damage.empty()) throw FileError("cannot read the image " + path + ": " + damage);
  }
  if (mat.empty()) throw FileError("cannot read the image " + path + ": not a picture OpenCV reads");
  // Unchanged reading keeps the alpha but leaves the picture as stored, turned as the camera was.
  applyOrientation(mat, fileOrientation(bytes.data(), bytes.size()));
  const int channels = mat.channels();
  if (channels != 1 && channels != 3 && channels != 4)
    throw FileError(path + " has " + std::to_string(channels) + " channels");
  const Samples samples = samplesOf(mat.depth());
  cv::Mat floats;
  mat.convertTo(floats, CV_MAKETYPE(CV_32F, channels), samples.scale);
  mat.release();
  // The cast comes first so that the product is computed in size_t: 30000 x 30000 x 4 is 3.6
  // billion, more than an int holds.
  std::vector<float> rgba(static_cast<size_t>(floats.cols) * floats.rows * 4);
  for (int y = 0; y < floats.rows; ++y) {
    const float* row = floats.ptr<float>(y);
    for (int x = 0; x < floats.cols; ++x) {
      float* out = &rgba[(static_cast<size_t>(y) * floats.cols + x) * 4];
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
  // Taken before the release, which resets cols and rows to 0.
  const int width = floats.cols;
  const int height = floats.rows;
  floats.release();
  return hostsim::Image::fromRgba(width, height, rgba, samples.format);
}

}  // namespace

// The size limit exists because OpenCV counts a matrix's columns in int, and the whole file
// becomes a single row.
hostsim::Image readImage(const std::string& path) {
  const std::vector<uint8_t> bytes = readWholeFile(path);
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw FileError("cannot read the image " + path + ": larger than 2 GB");
  try {
    return decoded(path, bytes);
  } catch (const cv::Exception& e) {
    rethrowOpenCv(e, "cannot read the image " + path);
  }
}

// The limit itself still fits: a WebP side of 16383 passes, 16384 throws. writeImage calls this
// too, so an earlier check by the caller gives the same answer.
void checkFrameFits(const std::string& path, const OutputFileType& type, int width, int height) {
  if (type.largestSide == 0 || (width <= type.largestSide && height <= type.largestSide)) return;
  throw UsageError("cannot write " + path + ": " + type.name + " holds at most " +
                   std::to_string(type.largestSide) + " pixels on a side, and the frame is " +
                   std::to_string(width) + " x " + std::to_string(height));
}

namespace {

std::vector<uint8_t> encoded(const std::string& path, const hostsim::Image& image,
                             const OutputFileType& type) {
  cv::Mat floats(image.height, image.width, CV_32FC4);
  {
    // The block ends this vector's life before the depth conversion allocates its own matrix.
    const std::vector<float> rgba = image.toRgba();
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
  }
  // An 8-bit writer handed 16-bit values saturates them: every pixel comes out white.
  const int frameBits = hostsim::Image::bitsPerChannel(image.format);
  const bool held[3] = {type.holds8, type.holds16, type.holdsFloat};
  const int bits[3] = {8, 16, 32};
  int chosen = 0;
  // Depths run upwards, so the last match is the deepest one not above the frame's: a float frame
  // gives 16 for PNG.
  for (int i = 0; i < 3; ++i)
    if (held[i] && bits[i] <= frameBits) chosen = bits[i];
  // Runs when the type holds nothing that shallow, and takes its first depth: an 8-bit frame
  // becomes float in OpenEXR.
  for (int i = 0; i < 3 && chosen == 0; ++i)
    if (held[i]) chosen = bits[i];
  cv::Mat out;
  // convertTo rounds and saturates, so 1.2 is stored as 255 and -0.1 as 0. Float output skips this
  // and keeps values outside 0..1.
  if (chosen == 8) floats.convertTo(out, CV_8UC4, 255.0);
  else if (chosen == 16) floats.convertTo(out, CV_16UC4, 65535.0);
  else out = floats;
  // In the float case out shares this buffer by reference count, so the release frees memory only
  // after an integer conversion.
  floats.release();

  // A std::string, because comparing the const char* itself with a literal would compare
  // addresses. The names tested below must match those in kTypes.
  const std::string name = type.name;
  if (name == "TIFF") return encodeTiff(out);
  if (name == "OpenEXR") return encodeExr(out);
  std::vector<uint8_t> bytes;
  bool done = false;
  try {
    done = cv::imencode(extensionOf(path), out, bytes);
  } catch (const cv::Exception& e) {
    // Other OpenCV errors leave done false and end in the message below, which names the file
    // type.
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
  }
  if (!done) throw FileError("cannot write " + path + ": OpenCV cannot encode the frame as " + name);
  return bytes;
}

}  // namespace

// The frame is checked and encoded before the disk is touched, so a failure there leaves no new
// folder and no partly written file.
void writeImage(const std::string& path, const hostsim::Image& image, const OutputFileType& type) {
  checkFrameFits(path, type, image.width, image.height);
  std::vector<uint8_t> bytes;
  try {
    bytes = encoded(path, image, type);
  } catch (const cv::Exception& e) {
    rethrowOpenCv(e, "cannot write " + path);
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // A bare file name has no parent folder, and error then stays clear. A folder that already
  // exists is no error either.
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (error) throw FileError("cannot make the folder " + folder.string() + ": " + error.message());
  writeWholeFile(path, bytes);
}

}  // namespace korvane_render
