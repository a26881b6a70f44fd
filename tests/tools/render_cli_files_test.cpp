// korvane-render's image files as a user meets them: the depth a frame renders in, EXIF
// orientation, TIFF alpha, the system's reasons for files that cannot be read or written, and
// what an address-space limit or a frame too large for memory does. Fixtures are made here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <tiffio.h>
#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "render_cli_fixture.h"
#include "support/address_sanitizer.h"

namespace {

namespace fs = std::filesystem;
using rendercli::kSmall;
using rendercli::RenderCommand;
using rendercli::ToolRun;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void writeBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void appendBigEndian(std::vector<uint8_t>& out, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A PNG chunk with its CRC.
std::vector<uint8_t> pngChunk(const std::string& type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk;
  appendBigEndian(chunk, static_cast<uint32_t>(data.size()), 4);
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  appendBigEndian(chunk, static_cast<uint32_t>(crc), 4);
  return chunk;
}

// EXIF data as a camera writes it: a big-endian TIFF directory with one Orientation entry.
std::vector<uint8_t> exifTiff(int orientation) {
  std::vector<uint8_t> tiff = bytesOf(std::string("MM\0*", 4));
  appendBigEndian(tiff, 8, 4);       // the first directory
  appendBigEndian(tiff, 1, 2);       // one entry
  appendBigEndian(tiff, 0x0112, 2);  // Orientation
  appendBigEndian(tiff, 3, 2);       // SHORT
  appendBigEndian(tiff, 1, 4);
  appendBigEndian(tiff, static_cast<uint32_t>(orientation) << 16, 4);
  appendBigEndian(tiff, 0, 4);  // no next directory
  return tiff;
}

// The encoded picture with an EXIF orientation: in PNG an eXIf chunk after IHDR, in JPEG an
// APP1 segment after the start marker.
std::vector<uint8_t> withOrientation(std::vector<uint8_t> file, const std::string& type, int orientation) {
  if (type == ".png") {
    const std::vector<uint8_t> chunk = pngChunk("eXIf", exifTiff(orientation));
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
  } else {
    std::vector<uint8_t> segment = {0xFF, 0xE1};
    std::vector<uint8_t> body = bytesOf(std::string("Exif\0\0", 6));
    const std::vector<uint8_t> tiff = exifTiff(orientation);
    body.insert(body.end(), tiff.begin(), tiff.end());
    appendBigEndian(segment, static_cast<uint32_t>(body.size() + 2), 2);
    segment.insert(segment.end(), body.begin(), body.end());
    file.insert(file.begin() + 2, segment.begin(), segment.end());
  }
  return file;
}

size_t distinctLevels(const cv::Mat& picture) {
  cv::Mat channel;
  cv::extractChannel(picture, channel, 0);
  channel.convertTo(channel, CV_32F);
  std::set<float> levels(channel.begin<float>(), channel.end<float>());
  return levels.size();
}

std::vector<uint8_t> encodedAs(const std::string& type, const cv::Mat& picture) {
  std::vector<uchar> bytes;
  cv::Mat written = picture;
  if (type == ".exr") picture.convertTo(written, CV_32F, 1 / 255.0);
  EXPECT_TRUE(cv::imencode(type, written, bytes)) << type;
  return bytes;
}

std::vector<uint8_t> firstHalf(std::vector<uint8_t> bytes) {
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// A contiguous RGB TIFF of the picture's samples (`format`: SAMPLEFORMAT_UINT or _INT).
void writeTiff(const std::string& file, const cv::Mat& rgb, int format) {
  TIFF* tiff = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tiff, nullptr) << file;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgb.cols));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgb.rows));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(rgb.elemSize1() * 8));
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
  for (int y = 0; y < rgb.rows; ++y)
    ASSERT_EQ(TIFFWriteScanline(tiff, const_cast<uchar*>(rgb.ptr(y)), static_cast<uint32_t>(y), 0), 1);
  TIFFClose(tiff);
}

// An 8-bit photo rendered into a deeper file type renders in that depth, as a host renders in
// its project's depth (it gave 254 levels in OpenEXR); --bits sets the depth as a project does.
TEST_F(RenderCommand, DepthMapsAreAsDeepAsTheOutputHolds) {
  struct Case {
    const char* arguments;
    int depth;  // of the file
    bool deep;  // more levels than 8 bits have
  };
  const Case cases[] = {
      {"-o d.exr", CV_32F, true},         {"-o d.tif", CV_32F, true},
      {"-o d.png", CV_16U, true},         {"-o d.webp", CV_8U, false},
      {"-o e.exr --bits 8", CV_32F, false}, {"-o e.tif --bits 16", CV_16U, true},
      {"-o e.png --bits 8", CV_8U, false},
  };
  for (const Case& c : cases) {
    const std::string arguments = c.arguments;
    const ToolRun run = render("in/frame_0000.png " + arguments + kSmall);
    ASSERT_EQ(run.code, 0) << arguments << "\n" << run.output;
    const std::string output = arguments.substr(3, arguments.find(' ', 3) - 3);
    const cv::Mat written = cv::imread(path(output), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(written.depth(), c.depth) << arguments;
    const size_t levels = distinctLevels(written);
    if (c.deep) EXPECT_GT(levels, 1000u) << arguments;
    else EXPECT_LE(levels, 256u) << arguments;
  }
  const ToolRun wrong = render("in/frame_0000.png -o f.png --bits 12");
  EXPECT_EQ(wrong.code, 2) << wrong.output;
  EXPECT_TRUE(wrong.says("--bits takes 8, 16 or 32, not \"12\"")) << wrong.output;
}

// A phone photo stored sideways with an EXIF orientation renders as a viewer shows it: the same
// depth map as the photo turned upright beforehand.
TEST_F(RenderCommand, PhotosAreTurnedByTheirExifOrientation) {
  const cv::Mat stored = cv::imread(path("in/frame_0000.png"), cv::IMREAD_COLOR);  // 96 x 64
  struct Case {
    const char* type;
    int orientation;
    int turn;  // cv::RotateFlags, -1: none, -2: a transpose
  };
  const Case cases[] = {
      {".png", 6, cv::ROTATE_90_CLOCKWISE}, {".png", 3, cv::ROTATE_180}, {".png", 5, -2},
      {".jpg", 6, cv::ROTATE_90_CLOCKWISE}, {".jpg", 8, cv::ROTATE_90_COUNTERCLOCKWISE},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("o") + std::to_string(c.orientation) + c.type;
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(c.type, stored, encoded));
    // The reference: the very pixels the file decodes to, turned beforehand and kept lossless.
    cv::Mat upright = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    if (c.turn == -2) cv::transpose(upright, upright);
    else cv::rotate(upright, upright, c.turn);
    ASSERT_TRUE(cv::imwrite(path("upright_" + name + ".png"), upright));
    writeBytes(path(name), withOrientation(encoded, c.type, c.orientation));

    const ToolRun turned = render(name + " -o depth_" + name + ".png" + kSmall);
    const ToolRun reference = render("upright_" + name + ".png -o reference_" + name + ".png" + kSmall);
    ASSERT_EQ(turned.code, 0) << name << "\n" << turned.output;
    ASSERT_EQ(reference.code, 0) << name << "\n" << reference.output;
    const cv::Mat got = cv::imread(path("depth_" + name + ".png"), cv::IMREAD_UNCHANGED);
    const cv::Mat expected = cv::imread(path("reference_" + name + ".png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.size(), expected.size()) << name;
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << name;
  }
}

// Every TIFF the tool writes has alpha; its ExtraSamples tag says so, and the matte survives.
TEST_F(RenderCommand, TiffAlphaIsMarkedAsAlpha) {
  const std::string slicing = " -p Mode=Slicing -p Maximum=50" + std::string(kSmall);
  ASSERT_EQ(render("in/frame_0000.png -o slice.png --bits 16" + slicing).code, 0);
  const cv::Mat png = cv::imread(path("slice.png"), cv::IMREAD_UNCHANGED);
  cv::Mat pngAlpha;
  cv::extractChannel(png, pngAlpha, 3);
  ASSERT_GT(cv::countNonZero(pngAlpha), 0);
  ASSERT_LT(cv::countNonZero(pngAlpha), static_cast<int>(pngAlpha.total()));

  for (const char* bits : {"8", "16", "32"}) {
    const std::string name = std::string("slice") + bits + ".tif";
    const ToolRun run = render("in/frame_0000.png -o " + name + " --bits " + bits + slicing);
    ASSERT_EQ(run.code, 0) << run.output;
    TIFF* tiff = TIFFOpen(path(name).c_str(), "r");
    ASSERT_NE(tiff, nullptr) << name;
    uint16_t samples = 0, depth = 0, count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &depth);
    const int tagged = TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &extra);
    EXPECT_EQ(samples, 4) << name;
    EXPECT_EQ(depth, std::atoi(bits)) << name;
    ASSERT_EQ(tagged, 1) << name;
    ASSERT_EQ(count, 1) << name;
    EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA) << name;
    TIFFClose(tiff);

    cv::Mat alpha;
    cv::extractChannel(cv::imread(path(name), cv::IMREAD_UNCHANGED), alpha, 3);
    alpha.convertTo(alpha, CV_32F, alpha.depth() == CV_8U ? 1 / 255.0 : alpha.depth() == CV_16U ? 1 / 65535.0 : 1);
    cv::Mat expected;
    pngAlpha.convertTo(expected, CV_32F, 1 / 65535.0);
    EXPECT_LT(cv::norm(alpha, expected, cv::NORM_INF), 0.01) << name;
  }
}

// Files that cannot be read or written say why, and what can be found before rendering is.
TEST_F(RenderCommand, FileErrorsNameTheSystemsReason) {
  const std::string longName(300, 'n');
  fs::create_symlink("/dev/full", path("full.png"));
  fs::create_symlink("/dev/full", path("full.exr"));
  struct Case {
    std::string arguments;
    std::string text;
    bool beforeRendering;
  };
  const Case cases[] = {
      {"-o out/" + longName + ".png", "cannot write out/" + longName.substr(0, 10), true},
      {"-o " + longName + "/d.png", "File name too long", true},
      {"-o out/" + longName + ".png", "File name too long", true},
      {"-o in/frame_0000.png/d.png", "Not a directory", true},
      {"-o full.png", "cannot write full.png: No space left on device (frame 1/1", false},
      {"-o full.exr", "cannot write full.exr: No space left on device (frame 1/1", false},
  };
  for (const Case& c : cases) {
    const ToolRun run = render("in/frame_0000.png " + c.arguments + kSmall);
    EXPECT_EQ(run.code, 3) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
    EXPECT_EQ(run.says("module console output"), !c.beforeRendering) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(path("out")));
}

// An input that does not decode whole is an unreadable input, named with its decoder's words,
// and nothing is written for it: a cut JPEG rendered its missing rows as flat grey, and the
// other types failed without saying why.
TEST_F(RenderCommand, DamagedInputsAreUnreadable) {
  const cv::Mat picture = cv::imread(path("in/frame_0000.png"), cv::IMREAD_COLOR);
  const std::vector<uint8_t> png = encodedAs(".png", picture);
  std::vector<uint8_t> flipped = png;
  flipped[flipped.size() / 2] ^= 0x55;  // inside the compressed picture data
  std::vector<uint8_t> jpeg = encodedAs(".jpg", picture);
  // Bytes that cannot start a code, in the middle of the compressed data.
  const auto middle = jpeg.begin() + static_cast<long>(jpeg.size() / 2);
  std::fill(middle, middle + 64, 0xFF);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* words;
  };
  const Case cases[] = {
      {"cut.jpg", firstHalf(encodedAs(".jpg", picture)), "Premature end of JPEG file"},
      {"cut.png", firstHalf(png), "premature end of data"},
      {"cut.tif", firstHalf(encodedAs(".tif", picture)), "Can not read TIFF directory count"},
      {"cut.webp", firstHalf(encodedAs(".webp", picture)), "not enough data"},
      {"cut.exr", firstHalf(encodedAs(".exr", picture)),
       "Error reading pixel data from image file \"cut.exr\". Early end of file"},
      {"damaged.jpg", jpeg, "Corrupt JPEG data: premature end of data segment"},
      {"damaged.png", flipped, "bad adaptive filter value"},
  };
  for (const Case& c : cases) {
    writeBytes(path(c.name), c.bytes);
    const std::string output = std::string("d_") + c.name + ".png";
    const ToolRun run = render(std::string(c.name) + " -o " + output + kSmall);
    EXPECT_EQ(run.code, 3) << c.name << "\n" << run.output;
    EXPECT_TRUE(run.says(std::string("cannot read the image ") + c.name + ": " + c.words + " (frame 1/1"))
        << c.name << "\n" << run.output;
    EXPECT_TRUE(run.says("no frame written")) << c.name << "\n" << run.output;
    EXPECT_FALSE(fs::exists(path(output))) << c.name;
  }
}

// Under Temporal Stabilize a damaged neighbour is the same unreadable input, not the effect's
// failure: frame 1 is the first to need frame 4.
TEST_F(RenderCommand, ADamagedNeighbourIsAnUnreadableInput) {
  makeFrames("png", 5);
  fs::create_directory(path("seq"));
  for (int i = 0; i < 5; ++i) {
    const std::string name = "/frame_000" + std::to_string(i);
    const cv::Mat picture = cv::imread(path("png" + name + ".png"), cv::IMREAD_COLOR);
    const std::vector<uint8_t> jpeg = encodedAs(".jpg", picture);
    writeBytes(path("seq" + name + ".jpg"), i == 4 ? firstHalf(jpeg) : jpeg);
  }
  const ToolRun run = render("seq/frame_%04d.jpg -o out/d_%04d.png -p 'Temporal Stabilize=on'" +
                             std::string(kSmall));
  EXPECT_EQ(run.code, 3) << run.output;
  EXPECT_TRUE(run.says("cannot read the image seq/frame_0004.jpg: Premature end of JPEG file "
                       "(frame 2/5 (seq/frame_0001.jpg))")) << run.output;
  EXPECT_FALSE(run.says("host code")) << run.output;
  EXPECT_TRUE(run.says("1 of 5 frames written")) << run.output;
  EXPECT_TRUE(fs::is_regular_file(path("out/d_0000.png")));
  EXPECT_FALSE(fs::exists(path("out/d_0001.png")));
}

// Integer samples of every type are scaled by their positive range, as 8 and 16-bit unsigned
// ones are: a signed 16-bit TIFF renders the depth of its 8-bit twin (it reached the effect as
// 0..32767 and its depth differed by 38.8 levels on average), and 32-bit ones, which OpenCV
// refuses, are read too.
TEST_F(RenderCommand, IntegerTiffsOfEveryTypeAreScaledByTheirRange) {
  const cv::Mat bgr = cv::imread(path("in/frame_0000.png"), cv::IMREAD_COLOR);
  cv::Mat rgb(bgr.size(), bgr.type());
  const int fromTo[] = {0, 2, 1, 1, 2, 0};
  cv::mixChannels(&bgr, 1, &rgb, 1, fromTo, 3);
  struct Case {
    const char* name;
    int depth;
    double white;  // the type's largest value
    int format;
    double tolerance;  // mean difference, in 8-bit levels
  };
  const Case cases[] = {
      {"s16.tif", CV_16S, 32767.0, SAMPLEFORMAT_INT, 0.25},
      {"s8.tif", CV_8S, 127.0, SAMPLEFORMAT_INT, 2.0},  // half the levels of its twin
      {"s32.tif", CV_32S, 2147483647.0, SAMPLEFORMAT_INT, 0.25},
      {"u32.tif", CV_32S, 4294967295.0, SAMPLEFORMAT_UINT, 0.25},
  };
  ASSERT_EQ(render("in/frame_0000.png -o twin.png" + std::string(kSmall)).code, 0);
  const cv::Mat twin = cv::imread(path("twin.png"), cv::IMREAD_UNCHANGED);
  for (const Case& c : cases) {
    cv::Mat samples(rgb.size(), CV_MAKETYPE(c.depth, 3));
    for (int y = 0; y < rgb.rows; ++y)
      for (int x = 0; x < rgb.cols * 3; ++x) {
        const double value = std::round(rgb.ptr<uchar>(y)[x] * c.white / 255.0);
        if (c.depth == CV_8S) samples.ptr<int8_t>(y)[x] = static_cast<int8_t>(value);
        else if (c.depth == CV_16S) samples.ptr<int16_t>(y)[x] = static_cast<int16_t>(value);
        else if (c.format == SAMPLEFORMAT_INT) samples.ptr<int32_t>(y)[x] = static_cast<int32_t>(value);
        else samples.ptr<uint32_t>(y)[x] = static_cast<uint32_t>(value);
      }
    writeTiff(path(c.name), samples, c.format);
    const std::string output = std::string("d_") + c.name + ".png";
    const ToolRun run = render(std::string(c.name) + " -o " + output + kSmall);
    ASSERT_EQ(run.code, 0) << c.name << "\n" << run.output;
    const cv::Mat depth = cv::imread(path(output), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(depth.size(), twin.size()) << c.name;
    cv::Mat difference;
    cv::absdiff(depth, twin, difference);
    // 16-bit files: 257 levels are one 8-bit level.
    EXPECT_LT(cv::mean(difference)[0], 257.0 * c.tolerance) << c.name;
  }
}

// OpenEXR is written without OpenCV's file in the temporary folder: a missing temporary folder
// ended the run with "Cannot open image file", and a full one with OpenCV's assertion text. The
// values are the render's, as in a float TIFF.
TEST_F(RenderCommand, OpenExrNeedsNoTemporaryFolder) {
  const std::string missing = path("no/such/folder");
  const std::string environment = "env OPENCV_TEMP_PATH=" + missing + " TMPDIR=" + missing;
  const ToolRun exr = render("in/frame_0000.png -o d.exr" + std::string(kSmall), "", environment);
  ASSERT_EQ(exr.code, 0) << exr.output;
  ASSERT_EQ(render("in/frame_0000.png -o d.tif" + std::string(kSmall)).code, 0);
  const cv::Mat written = cv::imread(path("d.exr"), cv::IMREAD_UNCHANGED);
  const cv::Mat reference = cv::imread(path("d.tif"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(written.type(), CV_32FC4);
  ASSERT_EQ(reference.type(), CV_32FC4);
  EXPECT_EQ(cv::norm(written, reference, cv::NORM_INF), 0.0);
}

// A frame wider than its file type holds is refused before it renders, with the limit in words,
// not OpenCV's assertion text after the render.
TEST_F(RenderCommand, FramesTooWideForTheirFileTypeAreRefused) {
  ASSERT_TRUE(cv::imwrite(path("wide.png"), cv::Mat(8, 16384, CV_8UC3, cv::Scalar(40, 90, 160))));
  ASSERT_TRUE(cv::imwrite(path("wider.png"), cv::Mat(8, 65501, CV_8UC3, cv::Scalar(40, 90, 160))));
  struct Case {
    const char* arguments;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"wide.png -o w.webp", 2,
       "cannot write w.webp: WebP holds at most 16383 pixels on a side, and the frame is 16384 x 8 "
       "(frame 1/1"},
      {"wider.png -o w.jpg", 2,
       "cannot write w.jpg: JPEG holds at most 65500 pixels on a side, and the frame is 65501 x 8 "
       "(frame 1/1"},
      {"wide.png -o half.webp --downsample 2", 0, "1 frame written to half.webp"},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments + std::string(kSmall));
    EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
    EXPECT_FALSE(run.says("OpenCV")) << c.arguments << "\n" << run.output;
    if (c.code != 0) {
      EXPECT_TRUE(run.says("no frame written")) << c.arguments << "\n" << run.output;
      EXPECT_FALSE(run.says("copied through")) << c.arguments << ": rendered\n" << run.output;
    }
  }
  EXPECT_FALSE(fs::exists(path("w.webp")));
  EXPECT_FALSE(fs::exists(path("w.jpg")));
}

// Denied reads and folders without write permission, run as a user the permissions bind (the
// superuser passes them).
TEST_F(RenderCommand, DeniedFilesNameTheSystemsReason) {
  std::string launcher;
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv to drop root";
    launcher = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    const fs::perms enter = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(testsupport::runFolder(), enter);
    fs::permissions(root_, enter);
    fs::create_directory(path("appdata"));
    fs::permissions(path("appdata"), fs::perms::all);
  }
  fs::copy_file(path("in/frame_0000.png"), path("secret.png"));
  fs::permissions(path("secret.png"), fs::perms::owner_write);
  fs::create_directory(path("locked"));
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"secret.png -o d.png", "cannot read the image secret.png: Permission denied"},
      {"in/frame_0000.png -o locked/d.png", "cannot write locked/d.png: Permission denied"},
      {"in/frame_0000.png -o locked/deeper/d.png", "cannot write locked/deeper/d.png: Permission denied"},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments + std::string(kSmall), "", launcher);
    EXPECT_EQ(run.code, 3) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
    EXPECT_FALSE(run.says("frame 1/1")) << c.arguments << "\n" << run.output;
  }
}

// Under an address-space limit OpenBLAS's workers (started before main) could not get their
// buffers and its exit handler waited on them for ever: the tool hung at its end, --help too.
TEST_F(RenderCommand, AnAddressSpaceLimitEndsTheRun) {
#ifdef KORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer cannot start under an address-space limit";
#endif
  for (const char* limit : {"262144", "1048576", "2097152", "4194304"}) {
    const std::string shell = std::string("ulimit -v ") + limit + " &&";
    for (const std::string& arguments : {std::string("--help"), "in/frame_0000.png -o d.png" + std::string(kSmall)}) {
      const ToolRun run = render(arguments, shell, "timeout 60");
      EXPECT_NE(run.code, 124) << limit << " " << arguments << ": still running after 60 s\n" << run.output;
      EXPECT_NE(run.code, -1) << limit << " " << arguments << "\n" << run.output;
      if (run.code != 0) {
        EXPECT_TRUE(run.says("korvane-render: ")) << limit << " " << arguments << "\n" << run.output;
      }
    }
  }
}

// A frame too large for the memory left names itself and says so.
TEST_F(RenderCommand, AFrameThatDoesNotFitSaysOutOfMemory) {
#ifdef KORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer cannot start under an address-space limit";
#endif
  // A 16000 x 16000 16-bit RGBA PNG of a few bytes: 2 GB once decoded.
  std::vector<uint8_t> png = bytesOf("\x89PNG\r\n\x1a\n");
  std::vector<uint8_t> header;
  appendBigEndian(header, 16000, 4);
  appendBigEndian(header, 16000, 4);
  header.insert(header.end(), {16, 6, 0, 0, 0});
  std::vector<uint8_t> row(64, 0);
  std::vector<uint8_t> data(compressBound(row.size()));
  uLongf size = data.size();
  ASSERT_EQ(compress(data.data(), &size, row.data(), row.size()), Z_OK);
  data.resize(size);
  for (const auto& chunk : {pngChunk("IHDR", header), pngChunk("IDAT", data), pngChunk("IEND", {})})
    png.insert(png.end(), chunk.begin(), chunk.end());
  writeBytes(path("huge.png"), png);

  const ToolRun run = render("huge.png -o d.png" + std::string(kSmall), "ulimit -v 2097152 &&", "timeout 60");
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_TRUE(run.says("frame 1/1 (huge.png): out of memory")) << run.output;
  EXPECT_FALSE(run.says("bad_alloc")) << run.output;
}

// Every allocation the tool makes for a frame ends the same way when the frame does not fit: the
// frame named with "out of memory", what was written, exit 1. OpenCV's allocation failures in
// converting and writing went out raw ("(-4:Insufficient memory) Failed to allocate ... bytes"),
// with no frame named and no summary.
TEST_F(RenderCommand, EveryStepOfAFrameTooLargeForMemorySaysSo) {
#ifdef KORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer cannot start under an address-space limit";
#endif
  // A 48 x 333333 16-bit RGBA PNG of zeros, whole, in 125 kB: 128 MB decoded, 256 MB as floats.
  // Under 64 pixels wide, it is copied through by the module, which allocates little for it.
  const uint32_t width = 48, height = 333333;
  std::vector<uint8_t> header;
  appendBigEndian(header, width, 4);
  appendBigEndian(header, height, 4);
  header.insert(header.end(), {16, 6, 0, 0, 0});
  const std::vector<uint8_t> row(1 + width * 8, 0);  // the filter byte, then the samples
  z_stream zip{};
  ASSERT_EQ(deflateInit(&zip, Z_BEST_COMPRESSION), Z_OK);
  std::vector<uint8_t> data(1 << 20);
  zip.next_out = data.data();
  zip.avail_out = static_cast<uInt>(data.size());
  for (uint32_t y = 0; y < height; ++y) {
    zip.next_in = const_cast<Bytef*>(row.data());
    zip.avail_in = static_cast<uInt>(row.size());
    const bool last = y + 1 == height;
    ASSERT_EQ(deflate(&zip, last ? Z_FINISH : Z_NO_FLUSH), last ? Z_STREAM_END : Z_OK);
    ASSERT_GT(zip.avail_out, 0u);
  }
  data.resize(zip.total_out);
  deflateEnd(&zip);
  std::vector<uint8_t> png = bytesOf("\x89PNG\r\n\x1a\n");
  for (const auto& chunk : {pngChunk("IHDR", header), pngChunk("IDAT", data), pngChunk("IEND", {})})
    png.insert(png.end(), chunk.begin(), chunk.end());
  writeBytes(path("tall.png"), png);

  // Address-space limits (kB) at which each step runs out, as measured on the built tool: the
  // module loads in about 560 MB, and the frame renders whole above about 1.35 GB.
  struct Case {
    const char* step;
    const char* limit;
  };
  const Case cases[] = {{"reading", "640000"}, {"converting", "900000"}, {"writing", "1200000"}};
  for (const Case& c : cases) {
    const ToolRun run = render("tall.png -o d.png" + std::string(kSmall),
                               std::string("ulimit -v ") + c.limit + " &&", "timeout 120");
    EXPECT_EQ(run.code, 1) << c.step << "\n" << run.output;
    EXPECT_TRUE(run.says("frame 1/1 (tall.png): out of memory")) << c.step << "\n" << run.output;
    EXPECT_TRUE(run.says("no frame written")) << c.step << "\n" << run.output;
    EXPECT_FALSE(run.says("OpenCV")) << c.step << "\n" << run.output;
    EXPECT_FALSE(fs::exists(path("d.png"))) << c.step;
  }
}

}  // namespace
