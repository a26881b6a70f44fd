// The watermark that every render draws once the remote switch has set
// OmbrixPlugin::forceWatermark. A rendered frame is still a tensor and gets a
// centred cross (drawTensorWatermark); a frame copied through unchanged is
// already in the output world and gets two diagonal lines drawn into its
// pixels (drawWorldWatermark). The render's output step calls both.
//
// Threads: each render draws into its own tensor or world.
#pragma once

#include <cstdint>

#include "host_api/effect_api.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

struct WatermarkPoint {
  int32_t x;
  int32_t y;
};

// Channel values 0..1 (floats are written as they are).
struct WatermarkColor {
  float alpha;
  float red;
  float green;
  float blue;
};

// Opaque blue: the colour of the world lines.
constexpr WatermarkColor worldWatermarkColor{1.0f, 0.0f, 0.0f, 1.0f};

// Draws a cross through the centre of a bchw tensor, in place in its storage:
// a band of 2s pixels (s = 1% of the shorter side) with every channel 0, whose
// middle 2(s / 2) pixels carry 1 in every channel but the last. Returns the
// record.
OmbrixTensor drawTensorWatermark(OmbrixTensor tensor);

// Draws both diagonals into the pixels of `world` (the output's description),
// 1% of the shorter side thick, in the input's pixel format; GPU worlds are
// left unmarked.
void drawWorldWatermark(EffectContext& context, PF_EffectWorld world);

// A line of 2 * (thickness / 2) + 1 parallel one-pixel lines; a vertical line
// is one pixel wide. Points outside the world are dropped.
void drawWatermarkLine(int32_t pixelFormat, WatermarkPoint p0, WatermarkPoint p1, int16_t thickness,
                       PF_EffectWorld& world, WatermarkColor colour);

// Writes one pixel of a host-memory world; nothing outside the world, and
// nothing for other formats.
void plotWatermarkPixel(int32_t x, int32_t y, PF_EffectWorld& world, WatermarkColor colour,
                        int32_t pixelFormat);

}  // namespace ombrix
