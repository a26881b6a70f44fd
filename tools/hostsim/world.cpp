// Images and worlds of the simulated host: the pixel accessors of Image, the frames of a Clip,
// and the worlds the host makes from them for a render (a layer parameter, checked-out layer
// pixels, the output). Called by the render loop and the callbacks that hand worlds out, and by
// tests that build or read frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "hostsim/host_impl.h"

namespace hostsim {

namespace {

// Fills the gap between a row's pixels and the next row in blank(), and the single byte
// makeWorld() gives a world without pixels. Because it is nonzero, padding can be told apart from
// the zeroed pixels beside it.
constexpr uint8_t kPaddingPattern = 0xAB;

// Returns a position counted in channels, not bytes; callers multiply it by bytesPerChannel().
// Green (1) sits at 2 in the ARGB formats and at 1 in BGRA, while red (0) sits at 1 and 2.
int channelOffset(PF_PixelFormat format, int channel) {
  // channel: 0 R, 1 G, 2 B, 3 A
  if (format == PF_PixelFormat_GPU_BGRA128) return channel == 3 ? 3 : 2 - channel;
  return channel == 3 ? 0 : channel + 1;
}

// Gives 0 for an unknown format, so raw() and setRgba() call checkPixel() before they use it.
int bytesPerChannel(PF_PixelFormat format) { return Image::bytesPerPixel(format) / 4; }

}  // namespace

PF_LRect intersect(const PF_LRect& a, const PF_LRect& b) {
  PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  // Rectangles that don't meet collapse to zero size instead of going negative: left..right of
  // 0..4 and 6..9 first gives 6..4, then 6..6.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// Takes over the image's bytes and points def into them, so that pointer holds only while the
// World lives and its storage is not reallocated.
std::unique_ptr<World> makeWorld(Image image) {
  auto world = std::make_unique<World>();
  world->storage = std::move(image.bytes);
  // data() of an empty vector may be null; one byte gives a zero-sized world a real pointer.
  // worldImage() cuts that byte off again.
  if (world->storage.empty()) world->storage.resize(1, kPaddingPattern);
  world->def.width = image.width;
  world->def.height = image.height;
  world->def.rowbytes = static_cast<A_long>(image.rowbytes);
  world->def.reserved_pixel_format = image.format;
  world->def.pix_aspect_ratio = {1, 1};
  world->def.extent_hint = {0, 0, image.width, image.height};
  // The pixel pointer of a GPU world goes into reserved0 and data is not set here, so code that
  // handles both kinds must look at the format first.
  if (image.format == PF_PixelFormat_GPU_BGRA128) {
    world->def.reserved0 = world->storage.data();
  } else {
    world->def.data = world->storage.data();
  }
  return world;
}

// Copies the pixels from storage, not through def's pointers, but takes size, format and rowbytes
// from def, so a changed def changes how the bytes are read.
Image worldImage(const World& world) {
  Image image;
  image.width = world.def.width;
  image.height = world.def.height;
  image.format = world.def.reserved_pixel_format;
  image.rowbytes = static_cast<size_t>(world.def.rowbytes);
  image.bytes = world.storage;
  image.bytes.resize(image.rowbytes * static_cast<size_t>(std::max(image.height, 0)));
  return image;
}

// The part `rect` of the frame scaled (nearest pixel) to scaledWidth x scaledHeight, in `format`.
Image frameRegion(const Image& frame, PF_PixelFormat format, int scaledWidth, int scaledHeight,
                  const PF_LRect& rect, int padPixels) {
  // rect is in the scaled frame's coordinates and may reach outside it; an inverted rect gives an
  // empty image.
  const int width = std::max(0, rect.right - rect.left);
  const int height = std::max(0, rect.bottom - rect.top);
  Image out = Image::blank(width, height, format, padPixels);
  // Also keeps the divisions below from dividing by zero; the caller gets zeroed pixels at the
  // size of rect.
  if (frame.empty() || scaledWidth <= 0 || scaledHeight <= 0) return out;
  const int inBpp = Image::bytesPerPixel(frame.format);
  const int outBpp = Image::bytesPerPixel(format);
  for (int y = 0; y < height; ++y) {
    // The product is taken in 64 bits so that large sizes can't overflow. With 100 frame rows
    // scaled to 50, row 10 reads row 20. Rows outside the scaled frame are clamped, which repeats
    // the edge row.
    const int64_t sy64 = (static_cast<int64_t>(rect.top + y) * frame.height) / scaledHeight;
    const int sy = static_cast<int>(std::clamp<int64_t>(sy64, 0, frame.height - 1));
    for (int x = 0; x < width; ++x) {
      const int64_t sx64 = (static_cast<int64_t>(rect.left + x) * frame.width) / scaledWidth;
      const int sx = static_cast<int>(std::clamp<int64_t>(sx64, 0, frame.width - 1));
      // Equal formats are copied bit for bit, which keeps float values outside 0..1. Otherwise
      // each channel passes through the 0..1 scale, so 8-bit 255 becomes 32768 in ARGB64, and
      // floats above 1 are cut when the target is an integer format.
      if (format == frame.format) {
        std::memcpy(out.bytes.data() + y * out.rowbytes + x * outBpp,
                    frame.bytes.data() + sy * frame.rowbytes + sx * inBpp, outBpp);
      } else {
        for (int c = 0; c < 4; ++c) out.setRgba(x, y, c, frame.rgba(sx, sy, c));
      }
    }
  }
  return out;
}

// ---- Image --------------------------------------------------------------------------------------

int Image::bytesPerPixel(PF_PixelFormat format) {
  // 0 marks an unknown format: blank() throws on it and checkPixel() rejects it.
  switch (format) {
    case PF_PixelFormat_ARGB32: return 4;
    case PF_PixelFormat_ARGB64: return 8;
    case PF_PixelFormat_ARGB128:
    case PF_PixelFormat_GPU_BGRA128: return 16;
    default: return 0;
  }
}

// Unlike bytesPerPixel(), this doesn't single out unknown formats; they get 32 like the float
// ones.
int Image::bitsPerChannel(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return 8;
    case PF_PixelFormat_ARGB64: return 16;
    default: return 32;
  }
}

float Image::whiteValue(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return 255.0f;
    // White is 32768, not the largest 16-bit value, so a stored value above it reads as more than
    // 1 through rgba().
    case PF_PixelFormat_ARGB64: return 32768.0f;
    default: return 1.0f;
  }
}

Image Image::blank(int width, int height, PF_PixelFormat format, int padPixels) {
  const int bpp = bytesPerPixel(format);
  if (bpp == 0) throw std::invalid_argument("unknown pixel format " + std::to_string(format));
  Image image;
  image.width = std::max(0, width);
  image.height = std::max(0, height);
  image.format = format;
  // Three pixels of 4 bytes with padPixels 2 give rows of 20 bytes, the last 8 holding the
  // pattern. Negative padding counts as none.
  image.rowbytes = static_cast<size_t>(image.width + std::max(0, padPixels)) * bpp;
  image.bytes.assign(image.rowbytes * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    std::memset(image.bytes.data() + y * image.rowbytes + static_cast<size_t>(image.width) * bpp,
                kPaddingPattern, image.rowbytes - static_cast<size_t>(image.width) * bpp);
  }
  return image;
}

Image Image::fromRgba(int width, int height, const std::vector<float>& rgba,
                      PF_PixelFormat format, int padPixels) {
  // Negative sizes count as 0 here and in blank(), so they are accepted only with an empty rgba.
  if (rgba.size() != static_cast<size_t>(std::max(0, width)) * std::max(0, height) * 4)
    throw std::invalid_argument("rgba holds " + std::to_string(rgba.size()) + " values, not " +
                                std::to_string(width) + " x " + std::to_string(height) + " x 4");
  Image image = blank(width, height, format, padPixels);
  // rgba is row by row with four values per pixel: at width 3, blue of pixel (1, 2) is value (2 *
  // 3 + 1) * 4 + 2 = 30.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c)
        image.setRgba(x, y, c, rgba[(static_cast<size_t>(y) * width + x) * 4 + c]);
  return image;
}

namespace {

// The only bounds check for raw() and setRgba(), which index bytes directly afterwards.
void checkPixel(const Image& image, int x, int y, int channel) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height || channel < 0 || channel > 3 ||
      Image::bytesPerPixel(image.format) == 0)
    throw std::out_of_range("no channel " + std::to_string(channel) + " of pixel (" +
                            std::to_string(x) + ", " + std::to_string(y) + ") in a " +
                            std::to_string(image.width) + " x " + std::to_string(image.height) +
                            " image");
}

}  // namespace

double Image::raw(int x, int y, int channel) const {
  checkPixel(*this, x, y, channel);
  // Green of pixel x = 2 in ARGB64 lies 2 * 8 + 2 * 2 = 20 bytes into its row.
  const size_t at = y * rowbytes + static_cast<size_t>(x) * bytesPerPixel(format) +
                    channelOffset(format, channel) * bytesPerChannel(format);
  switch (format) {
    case PF_PixelFormat_ARGB32: return bytes[at];
    case PF_PixelFormat_ARGB64: {
      uint16_t v;
      // memcpy reads the value without needing the byte buffer to be aligned or breaking aliasing
      // rules.
      std::memcpy(&v, bytes.data() + at, sizeof v);
      return v;
    }
    default: {
      float v;
      std::memcpy(&v, bytes.data() + at, sizeof v);
      return v;
    }
  }
}

float Image::rgba(int x, int y, int channel) const {
  return static_cast<float>(raw(x, y, channel) / whiteValue(format));
}

void Image::setRgba(int x, int y, int channel, float value) {
  checkPixel(*this, x, y, channel);
  const size_t at = y * rowbytes + static_cast<size_t>(x) * bytesPerPixel(format) +
                    channelOffset(format, channel) * bytesPerChannel(format);
  if (format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64) {
    const float white = whiteValue(format);
    // NaN is caught first because clamp would pass it on to lround, whose result is then
    // unspecified. In 8 bits, 0.5 becomes 127.5 and is stored as 128.
    const float scaled = std::isnan(value) ? 0.0f : std::clamp(value * white, 0.0f, white);
    const auto v = static_cast<uint32_t>(std::lround(scaled));
    if (format == PF_PixelFormat_ARGB32) {
      bytes[at] = static_cast<uint8_t>(v);
    } else {
      const auto v16 = static_cast<uint16_t>(v);
      std::memcpy(bytes.data() + at, &v16, sizeof v16);
    }
  } else {
    // Float formats store the value as given, including negatives, values above 1 and NaN.
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
}

// Leaves out row padding, so the result has the layout fromRgba() expects.
std::vector<float> Image::toRgba() const {
  std::vector<float> out;
  if (empty()) return out;
  out.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) out.push_back(rgba(x, y, c));
  return out;
}

// ---- Clip ---------------------------------------------------------------------------------------

Clip Clip::fromImages(std::vector<Image> images) {
  // The lambda shares ownership of this vector, so copies of the clip use the same frames. It
  // doesn't check its index, which must lie in 0..frameCount - 1.
  auto frames = std::make_shared<std::vector<std::shared_ptr<const Image>>>();
  for (Image& image : images) frames->push_back(std::make_shared<const Image>(std::move(image)));
  Clip clip;
  clip.frameCount = static_cast<int>(frames->size());
  clip.frame = [frames](int index) { return (*frames)[static_cast<size_t>(index)]; };
  return clip;
}

int Clip::frameIndexAt(A_long time) const {
  if (frameCount <= 0) return 0;
  const A_long step = timeStep > 0 ? timeStep : 1;
  // Rounds down for negative times too, where plain division would round towards zero: at step 10,
  // time 25 gives 2 and time -1 gives -1, which the clamp turns into 0.
  const A_long index = time >= 0 ? time / step : -((-time + step - 1) / step);
  return static_cast<int>(std::clamp<A_long>(index, 0, frameCount - 1));
}

}  // namespace hostsim
