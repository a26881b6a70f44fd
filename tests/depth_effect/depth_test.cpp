// Sizes of the per-frame depth: the base resolution fed to the depth model,
// the window of a guide point, and the frames too small to be sized.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "depth_effect/korvane.h"
#include "ombrix-ai/host/layer_checkout.h"

namespace {

using korvane::baseResolution;
using korvane::guideWindow;

struct BaseCase {
  int32_t height;
  int32_t width;
  int32_t level;
  int32_t expectedHeight;
  int32_t expectedWidth;
};

TEST(BaseResolution, MapsTheShortSideTo128_192_384AndTheLongSideToAMultipleOf32) {
  const std::vector<BaseCase> cases = {
      {1080, 1920, 0, 128, 224}, {1080, 1920, 1, 192, 320}, {1080, 1920, 2, 384, 672},
      {1080, 1080, 0, 128, 128}, {1080, 1080, 1, 192, 192}, {1080, 1080, 2, 384, 384},
      {1920, 1080, 2, 672, 384},  // portrait: the same rule on the other side
      {72, 128, 0, 128, 224},     // small frames are scaled up
      // Where single precision gives another multiple of 32 than double would:
      // 485 * 384 / 194 is 960 exactly, and double precision lands just below.
      {97, 485, 1, 192, 960},
      {98, 245, 1, 192, 448},
  };
  for (const BaseCase& c : cases) {
    const korvane::BaseSize size = baseResolution(c.height, c.width, c.level);
    EXPECT_EQ(size.height, c.expectedHeight)
        << c.height << " x " << c.width << " at level " << c.level;
    EXPECT_EQ(size.width, c.expectedWidth)
        << c.height << " x " << c.width << " at level " << c.level;
  }
}

struct WindowCase {
  const char* where;
  double x;
  double y;
  korvane::DepthWindow expected;
};

TEST(GuideWindow, Is21By21InsideAndCutAtTheEdges) {
  // A 128 x 72 layer over a 224 x 128 depth map.
  const std::vector<WindowCase> cases = {
      {"corner", 0, 0, {0, 10, 0, 10}},
      {"centre", 64, 36, {54, 74, 102, 122}},
      {"right edge", 127.9, 36, {54, 74, 213, 223}},
      {"bottom edge", 10, 71.5, {117, 127, 7, 27}},
      // Just past the far edges the window is cut there, not moved inside.
      {"on the right border", 128, 36, {54, 74, 214, 223}},
      {"eight pixels past the right", 133, 36, {54, 74, 222, 223}},
      {"on the bottom border", 10, 72, {118, 127, 7, 27}},
      {"nine pixels past the right", 133.2, 36, {54, 74, 223, 223}},
      // Just before the near edges likewise: X = -5 keeps columns 0 to 5.
      {"just left of the layer", -3, 36, {54, 74, 0, 5}},
      {"just above the layer", 10, -3, {0, 5, 7, 27}},
      {"ten pixels left", -5.8, 36, {54, 74, 0, 0}},
      // Points whose window would be empty are moved onto the nearest depth pixel.
      {"ten pixels past the right", 134, 36, {54, 74, 213, 223}},
      {"eleven pixels left", -6.3, 36, {54, 74, 0, 10}},
      {"left of the layer", -40, 36, {54, 74, 0, 10}},
      {"below the layer", 64, 500, {117, 127, 102, 122}},
      {"far outside", 1e12, -1e12, {0, 10, 213, 223}},
  };
  for (const WindowCase& c : cases) {
    const korvane::DepthWindow w = guideWindow(c.x, c.y, 128, 72, 224, 128);
    EXPECT_EQ(w.firstRow, c.expected.firstRow) << c.where;
    EXPECT_EQ(w.lastRow, c.expected.lastRow) << c.where;
    EXPECT_EQ(w.firstColumn, c.expected.firstColumn) << c.where;
    EXPECT_EQ(w.lastColumn, c.expected.lastColumn) << c.where;
  }
  EXPECT_EQ(guideWindow(0, 0, 128, 72, 224, 128).pixelCount(), 121);
  EXPECT_EQ(guideWindow(64, 36, 128, 72, 224, 128).pixelCount(), 441);
}

TEST(GuideWindow, TheFarCornerOfAFullHdLayerKeepsItsTenByTenWindow) {
  const korvane::DepthWindow w = guideWindow(1920, 1080, 1920, 1080, 672, 384);
  EXPECT_EQ(w.firstRow, 374);
  EXPECT_EQ(w.lastRow, 383);
  EXPECT_EQ(w.firstColumn, 662);
  EXPECT_EQ(w.lastColumn, 671);
  EXPECT_EQ(w.pixelCount(), 100);
}

// x = -20 on a Full HD layer over a 672 x 384 depth: X = -7, so the window is
// columns 0 to 3 (84 pixels with its 21 rows), not moved inside to 0 to 10.
TEST(GuideWindow, APointJustLeftOfAFullHdLayerKeepsItsCutWindow) {
  const korvane::DepthWindow w = guideWindow(-20, 540, 1920, 1080, 672, 384);
  EXPECT_EQ(w.firstRow, 182);
  EXPECT_EQ(w.lastRow, 202);
  EXPECT_EQ(w.firstColumn, 0);
  EXPECT_EQ(w.lastColumn, 3);
  EXPECT_EQ(w.pixelCount(), 84);
}

TEST(GuideWindow, StaysInsideForAnEmptyLayerOrANanPoint) {
  for (const double x : {0.0, 5.0, std::numeric_limits<double>::quiet_NaN()}) {
    const korvane::DepthWindow w = guideWindow(x, x, 0, 0, 16, 8);
    EXPECT_GE(w.firstRow, 0);
    EXPECT_LE(w.lastRow, 7);
    EXPECT_GE(w.firstColumn, 0);
    EXPECT_LE(w.lastColumn, 15);
    EXPECT_GT(w.pixelCount(), 0);
  }
}

TEST(TooSmallToSize, FindsAnEmptyOrThinCheckedOutFrame) {
  auto layers = [](std::vector<PF_LRect> rects) {
    ombrix::LayerCheckoutMap map;
    int32_t offset = 0;
    for (const PF_LRect& rect : rects) map[offset++].checkoutResult.result_rect = rect;
    return map;
  };
  EXPECT_FALSE(korvane::tooSmallToSize(layers({{0, 0, 128, 72}})));
  EXPECT_FALSE(korvane::tooSmallToSize(layers({{10, 20, 74, 84}})));  // 64 x 64
  EXPECT_TRUE(korvane::tooSmallToSize(layers({{0, 0, 0, 0}})));
  EXPECT_TRUE(korvane::tooSmallToSize(layers({{0, 0, 1920, 1}})));
  EXPECT_TRUE(korvane::tooSmallToSize(layers({{0, 0, 63, 1080}})));
  // A neighbour frame of a temporal render counts too.
  EXPECT_TRUE(korvane::tooSmallToSize(layers({{0, 0, 128, 72}, {5, 5, 5, 80}})));
}

}  // namespace
