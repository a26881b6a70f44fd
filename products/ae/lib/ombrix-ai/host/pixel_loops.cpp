#include "ombrix-ai/host/pixel_loops.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ombrix-ai/foundation/frame_buffers.h"

namespace ombrix {
namespace {

// Rows per parallel chunk: about libtorch's own grain of elements, so that a
// small frame runs on the calling thread instead of forking the pool.
int64_t rowGrain(int64_t width) {
  return std::max<int64_t>(1, at::internal::GRAIN_SIZE / std::max<int64_t>(width, 1));
}

// The scales as libtorch applies a double scalar to a float tensor: rounded
// to float once, then one float multiplication per element.
const float kFrom8 = static_cast<float>(1.0 / 255.0);
const float kFrom16 = static_cast<float>(1.0 / 32768.0);

// libtorch's scalar clamp: min(max(v, low), high); NaN passes through.
inline float clampTo(float v, float low, float high) { return std::min(std::max(v, low), high); }

// Channel reads, element to float in 0..1.
inline float fromElement(uint8_t v) { return clampTo(static_cast<float>(v) * kFrom8, 0.0f, 1.0f); }
inline float fromElement(uint16_t v) {
  return clampTo(static_cast<float>(v) * kFrom16, 0.0f, 1.0f);
}
// A NaN would pass the clamp and, through the depth's minimum and maximum,
// turn a whole normalised depth map NaN (which the output writes as 0): read
// it as 0, so that one bad pixel stays one bad pixel. Infinities clamp. The
// lower bound is tested so that NaN fails it (a compare and a blend, no
// branch); every other value, -0 included, gets clampTo's.
inline float fromElement(float v) { return std::min(v >= 0.0f ? v : 0.0f, 1.0f); }

// Channel writes: scale, NaN to 0 (an infinity clamps like the largest
// finite value nan_to_num would give it), clamp, truncate.
inline void toElement(float v, uint8_t* out) {
  v = v * 255.0f;
  if (std::isnan(v)) v = 0.0f;
  // Through int32 (the same truncation of 0..255): the compiler vectorises that.
  *out = static_cast<uint8_t>(static_cast<int32_t>(clampTo(v, 0.0f, 255.0f)));
}
inline void toElement(float v, uint16_t* out) {
  v = v * 32768.0f;
  if (std::isnan(v)) v = 0.0f;
  // 32768 does not fit int16: through int32, whose low 16 bits the host reads.
  *out = static_cast<uint16_t>(static_cast<int32_t>(clampTo(v, 0.0f, 32768.0f)));
}
inline void toElement(float v, float* out) { *out = v; }

template <typename Element>
at::Tensor readPlanes(const WorldPixels& world) {
  const int64_t width = world.width;
  const int64_t height = world.height;
  at::Tensor planes = frameTensor({1, 4, height, width});
  if (width == 0 || height == 0) return planes;
  float* out = planes.data_ptr<float>();
  const int64_t plane = width * height;
  const auto* base = static_cast<const uint8_t*>(world.data);
  at::parallel_for(0, height, rowGrain(width), [&](int64_t first, int64_t last) {
    for (int64_t y = first; y < last; ++y) {
      const auto* in = reinterpret_cast<const Element*>(base + y * world.rowbytes);
      float* a = out + y * width;
      float* r = a + plane;
      float* g = r + plane;
      float* b = g + plane;
      for (int64_t x = 0; x < width; ++x) {
        a[x] = fromElement(in[4 * x]);
        r[x] = fromElement(in[4 * x + 1]);
        g[x] = fromElement(in[4 * x + 2]);
        b[x] = fromElement(in[4 * x + 3]);
      }
    }
  });
  return planes;
}

// One row's `given` pixels into `out`. `step` is the distance between two
// pixels of a plane: the rows of a frame's own tensors are dense (step 1), and
// that case gets a copy of the loop the compiler can vectorise.
template <typename Element>
inline void writeRow(const float* in, int64_t step, int64_t channel, bool hasAlpha, bool grey,
                     int64_t given, Element* out) {
  Element opaque;
  toElement(1.0f, &opaque);
  // Without an alpha plane the colour planes start at channel 0; one plane
  // seen three times (a grey image) is converted once per pixel.
  const int64_t colour = hasAlpha ? channel : 0;
  if (grey) {
    for (int64_t x = 0; x < given; ++x, out += 4) {
      out[0] = opaque;
      toElement(in[x * step], out + 1);
      out[2] = out[1];
      out[3] = out[1];
    }
  } else if (hasAlpha) {
    for (int64_t x = 0; x < given; ++x, out += 4) {
      const float* pixel = in + x * step;
      toElement(pixel[0], out);
      toElement(pixel[colour], out + 1);
      toElement(pixel[colour + channel], out + 2);
      toElement(pixel[colour + 2 * channel], out + 3);
    }
  } else {
    for (int64_t x = 0; x < given; ++x, out += 4) {
      const float* pixel = in + x * step;
      out[0] = opaque;
      toElement(pixel[colour], out + 1);
      toElement(pixel[colour + channel], out + 2);
      toElement(pixel[colour + 2 * channel], out + 3);
    }
  }
}

template <typename Element>
void writeRows(const at::Tensor& image, bool hasAlpha, const WorldPixels& world) {
  const int64_t given = image.size(3);
  const int64_t padded = world.rowbytes / static_cast<int64_t>(4 * sizeof(Element));
  const int64_t channel = image.stride(1);
  const int64_t row = image.stride(2);
  const int64_t column = image.stride(3);
  const float* source = image.data_ptr<float>();
  const bool grey = !hasAlpha && channel == 0;
  auto* base = static_cast<uint8_t*>(world.data);
  at::parallel_for(0, world.height, rowGrain(padded), [&](int64_t first, int64_t last) {
    for (int64_t y = first; y < last; ++y) {
      Element* out = reinterpret_cast<Element*>(base + y * world.rowbytes);
      const float* in = source + y * row;
      if (column == 1) {
        writeRow(in, 1, channel, hasAlpha, grey, given, out);
      } else {
        writeRow(in, column, channel, hasAlpha, grey, given, out);
      }
      // Padding columns repeat the last pixel written.
      out += 4 * given;
      for (int64_t x = given; x < padded; ++x, out += 4) {
        std::memcpy(out, out - 4, 4 * sizeof(Element));
      }
    }
  });
}

}  // namespace

int64_t channelBytes(WorldElement element) {
  switch (element) {
    case WorldElement::u8: return 1;
    case WorldElement::u16: return 2;
    case WorldElement::f32: return 4;
  }
  return 4;
}

at::Tensor readWorldPlanes(const WorldPixels& world) {
  if (world.width < 0 || world.height < 0 ||
      world.rowbytes < world.width * 4 * channelBytes(world.element) ||
      world.rowbytes % (4 * channelBytes(world.element)) != 0 ||
      (!world.data && world.width * world.height > 0)) {
    throw std::invalid_argument("world pixels out of bounds");
  }
  switch (world.element) {
    case WorldElement::u8: return readPlanes<uint8_t>(world);
    case WorldElement::u16: return readPlanes<uint16_t>(world);
    case WorldElement::f32: return readPlanes<float>(world);
  }
  throw std::invalid_argument("unknown world element");
}

void writeWorldRows(const at::Tensor& image, bool hasAlpha, const WorldPixels& world) {
  const int64_t pixelBytes = 4 * channelBytes(world.element);
  if (image.scalar_type() != at::kFloat || !image.device().is_cpu() || image.dim() != 4 ||
      image.size(0) != 1 || image.size(1) != (hasAlpha ? 4 : 3) || image.size(2) != world.height ||
      image.size(3) < 1 || image.size(3) > world.rowbytes / pixelBytes || !world.data ||
      world.rowbytes % channelBytes(world.element) != 0) {
    throw std::invalid_argument("tensor does not fit the world's rows");
  }
  switch (world.element) {
    case WorldElement::u8: return writeRows<uint8_t>(image, hasAlpha, world);
    case WorldElement::u16: return writeRows<uint16_t>(image, hasAlpha, world);
    case WorldElement::f32: return writeRows<float>(image, hasAlpha, world);
  }
}

}  // namespace ombrix
