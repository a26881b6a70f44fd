/*
 * Marks frames in two ways: by filling bands of a tensor, or by plotting lines pixel by pixel into
 * an After Effects world. Both sizes come from 1% of the shorter side, cut to a whole number. On
 * the world path, drawWorldWatermark picks format and thickness, drawWatermarkLine turns two end
 * points into pixel positions, and plotWatermarkPixel does the bounds checks and the writing. The
 * line code may therefore produce positions outside the frame.
 */
#include "ombrix-ai/host/watermark.h"

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/pixel_transfer.h"

namespace ombrix {

OmbrixTensor drawTensorWatermark(OmbrixTensor t) {
  using at::indexing::Slice;
  // A result whose channels are views of one plane (a grey depth map) gets
  // its own planes first: the marks differ per channel.
  if (at::has_internal_overlap(t.tensor) == at::MemOverlap::Yes) t.tensor = t.tensor.contiguous();
  const int64_t w = t.width();
  const int64_t h = t.height();
  const int64_t c = t.format == ColorFormat::argb ? 4 : 3;
  // At 1920x1080, s is 10 and u is 5: the zero band covers columns 950 to 969 and the coloured
  // middle 955 to 964. Below 100 pixels on the shorter side s is 0, the slices are empty and no
  // mark appears.
  const auto s = static_cast<int64_t>(std::trunc(static_cast<double>(std::min(w, h)) * 0.01));
  const int64_t u = s / 2;
  const Slice all;
  const Slice colour(0, c - 1);
  const int64_t last = c - 1;
  // Both zero bands go down before either coloured one; otherwise the second zero band would cut
  // through the first coloured line at the crossing.
  t.indexPut({all, Slice(0, c), all, Slice(w / 2 - s, w / 2 + s)}, 0.0f);
  t.indexPut({all, Slice(0, c), Slice(h / 2 - s, h / 2 + s), all}, 0.0f);
  t.indexPut({all, colour, all, Slice(w / 2 - u, w / 2 + u)}, 1.0f);
  t.indexPut({all, last, all, Slice(w / 2 - u, w / 2 + u)}, 0.0f);
  t.indexPut({all, colour, Slice(h / 2 - u, h / 2 + u), all}, 1.0f);
  t.indexPut({all, last, Slice(h / 2 - u, h / 2 + u), all}, 0.0f);
  return t;
}

void drawWorldWatermark(EffectContext& context, PF_EffectWorld world) {
  const int32_t format = inputPixelFormat(context);
  const int32_t w = world.width;
  const int32_t h = world.height;
  const auto thickness =
      static_cast<int16_t>(std::trunc(static_cast<double>(std::min(w, h)) * 0.01));
  // The end points lie one past the last row or column, and the plot step drops what falls
  // outside. A thickness of 0 on a small frame still gives a one-pixel line.
  drawWatermarkLine(format, {0, h}, {w, 0}, thickness, world, worldWatermarkColor);
  drawWatermarkLine(format, {0, 0}, {w, h}, thickness, world, worldWatermarkColor);
}

void drawWatermarkLine(int32_t format, WatermarkPoint p0, WatermarkPoint p1, int16_t thickness,
                       PF_EffectWorld& world, WatermarkColor colour) {
  const int32_t half = thickness / 2;
  if (p0.x == p1.x) {
    for (int32_t y = std::min(p0.y, p1.y); y <= std::max(p0.y, p1.y); ++y) {
      plotWatermarkPixel(p0.x, y, world, colour, format);
    }
    return;
  }
  const WatermarkPoint left = p0.x < p1.x ? p0 : p1;
  const WatermarkPoint right = p0.x < p1.x ? p1 : p0;
  const float slope = static_cast<float>(right.y - left.y) / static_cast<float>(right.x - left.x);
  // Walk the axis that changes faster, so that neighbouring steps leave no gaps. A 1920x1080
  // diagonal has slope 0.5625 or -0.5625 and goes column by column; a 1080x1920 one goes row by
  // row.
  if (std::fabs(slope) <= 1.0f) {
    float y = static_cast<float>(left.y);
    for (int32_t x = left.x; x <= right.x; ++x, y += slope) {
      for (int32_t k = -half; k <= half; ++k) {
        plotWatermarkPixel(x, static_cast<int32_t>(y + static_cast<float>(k)), world, colour, format);
      }
    }
    return;
  }
  const WatermarkPoint top = p0.y < p1.y ? p0 : p1;
  const WatermarkPoint bottom = p0.y < p1.y ? p1 : p0;
  const float step = 1.0f / slope;
  float x = static_cast<float>(top.x);
  for (int32_t y = top.y; y <= bottom.y; ++y, x += step) {
    for (int32_t k = -half; k <= half; ++k) {
      plotWatermarkPixel(static_cast<int32_t>(x + static_cast<float>(k)), y, world, colour, format);
    }
  }
}

void plotWatermarkPixel(int32_t x, int32_t y, PF_EffectWorld& world, WatermarkColor colour,
                        int32_t format) {
  if (x < 0 || x >= world.width || y < 0 || y >= world.height || !world.data) return;
  const float channels[4] = {colour.alpha, colour.red, colour.green, colour.blue};
  int32_t bytesPerPixel = 0;
  switch (format) {
    case PF_PixelFormat_ARGB128: bytesPerPixel = 16; break;
    case PF_PixelFormat_ARGB64: bytesPerPixel = 8; break;
    case PF_PixelFormat_ARGB32: bytesPerPixel = 4; break;
    default: return;
  }
  // A row too short for the pixel would be written past.
  if (static_cast<int64_t>(x + 1) * bytesPerPixel > world.rowbytes) return;
  auto* pixel = static_cast<uint8_t*>(world.data) + static_cast<ptrdiff_t>(y) * world.rowbytes +
                static_cast<ptrdiff_t>(x) * bytesPerPixel;
  for (int i = 0; i < 4; ++i) {
    if (format == PF_PixelFormat_ARGB128) {
      std::memcpy(pixel + 4 * i, &channels[i], sizeof(float));
    } else if (format == PF_PixelFormat_ARGB64) {
      // Full scale at 16 bits is 32768, not 65535, so 1.0 becomes 32768 and 0.5 becomes 16384.
      const auto value = static_cast<uint16_t>(channels[i] * 32768.0);
      std::memcpy(pixel + 2 * i, &value, sizeof value);
    } else {
      pixel[i] = static_cast<uint8_t>(channels[i] * 255.0);
    }
  }
}

}  // namespace ombrix
