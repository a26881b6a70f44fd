// The graph input node: its declared output, its content hash (layer state,
// time, size, GPU framework and result rectangle, never the pixels) and its
// run, which fetches the pixels only then.
#include "ombrix-ai/host/input_node.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <vector>

#include "fake_host.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/host/layer_checkout.h"

namespace {

using hostsim::Image;
using korvane_test::FakeHost;
using korvane_test::worldOf;

// An After Effects checkout of offset 0 whose pixels are still to be fetched.
ombrix::LayerCheckout checkedOut(int width, int height) {
  ombrix::LayerCheckout checkout;
  checkout.smartRender = true;
  checkout.time = 12;
  // A nonzero state, so that a hash taken from it differs from one over a record that was never
  // filled in.
  checkout.layerState = {{1, 2, 3, 4}};
  checkout.checkoutResult.result_rect = {0, 0, width, height};
  return checkout;
}

// Builds a new node on every call, so the hash reflects what the host and its record hold at that
// moment. The hash is read from the node's first input, the leaf that describes the checkout, and
// not from the colour conversion above it.
ombrix::OpHash leafHash(FakeHost& host, int32_t offset) {
  const ombrix::NodePtr node = ombrix::inputNode(host.context, offset);
  return node->firstInput()->hash();
}

TEST(InputNode, IsAnRgbNodeOverALeafOfTheCheckoutsSize) {
  FakeHost host;
  host.layers[0] = checkedOut(7, 5);
  const ombrix::NodePtr node = ombrix::inputNode(host.context, 0);
  EXPECT_EQ(node->name(), "ToColor");
  // The rectangle is 7 wide and 5 high, and sizes run batch, channels, height, width, so height
  // comes before width. Unequal sides make a swap of the two show up.
  EXPECT_EQ(node->sizes(), (std::vector<int64_t>{1, 3, 5, 7}));
  const ombrix::NodePtr leaf = node->firstInput();
  EXPECT_EQ(leaf->name(), "fromAECheckoutResult");
  // The leaf keeps the four channels of the host's pixels; the node above it reduces them to
  // three.
  EXPECT_EQ(leaf->sizes(), (std::vector<int64_t>{1, 4, 5, 7}));
  EXPECT_EQ(leaf->order(), ombrix::TensorOrder::bchw);
  EXPECT_TRUE(leaf->arguments.empty());
  EXPECT_FALSE(leaf->cacheServer);
  EXPECT_EQ(host.calls["checkout_layer_pixels"], 0);  // nothing fetched while building
}

TEST(InputNode, AnOffsetNeverCheckedOutGivesAZeroRecordThatFailsToRun) {
  FakeHost host;
  const ombrix::NodePtr node = ombrix::inputNode(host.context, 3);
  // Building does not fail here: the zero rectangle becomes a height and width of 0, and the error
  // comes only with the run.
  EXPECT_EQ(node->firstInput()->sizes(), (std::vector<int64_t>{1, 4, 0, 0}));
  // Asking for the offset has inserted a record under it, so a lookup alone makes the map grow.
  EXPECT_EQ(host.layers.count(3), 1u);
  EXPECT_THROW(ombrix::evaluateGraph(*node, nullptr, " "), std::exception);
}

TEST(InputNode, RunningFetchesThePixelsOnceAndGivesTheFrameInRgb) {
  FakeHost host;
  std::vector<float> rgba;
  // Six equal pixels for a 3 by 2 frame, with a different value in each channel so that a wrong
  // channel order cannot pass.
  for (int i = 0; i < 6; ++i) rgba.insert(rgba.end(), {0.25f, 0.5f, 0.75f, 1.0f});
  Image image = Image::fromRgba(3, 2, rgba, PF_PixelFormat_ARGB128, 1);
  PF_EffectWorld world = worldOf(image);
  host.pixelsToHandOut = &world;
  host.layers[0] = checkedOut(3, 2);
  const ombrix::NodePtr node = ombrix::inputNode(host.context, 0);
  const ombrix::OmbrixTensor t =
      std::get<0>(ombrix::evaluateGraph(*node, nullptr, " ")).toTensor();
  EXPECT_EQ(t.tensor.sizes(), (std::vector<int64_t>{1, 3, 2, 3}));
  EXPECT_EQ(t.format, ombrix::ColorFormat::rgb);
  // Batch 0, channel 2, row 1, column 2: the third colour value of the last pixel, hence 0.75.
  EXPECT_FLOAT_EQ(t.tensor[0][2][1][2].item<float>(), 0.75f);
  // The fetched world stays in the record.
  EXPECT_EQ(host.layers[0].world, &world);
  EXPECT_EQ(host.calls["checkout_layer_pixels"], 1);
}

TEST(InputNode, AHostThatGivesNoPixelsFailsTheRun) {
  FakeHost host;
  host.pixelsToHandOut = nullptr;
  host.layers[0] = checkedOut(3, 2);
  const ombrix::NodePtr node = ombrix::inputNode(host.context, 0);
  EXPECT_THROW(ombrix::evaluateGraph(*node, nullptr, " "), std::exception);
}

TEST(InputNode, TheHashFollowsStateTimeSizeFrameworkAndRectangleButNotThePixels) {
  FakeHost host;
  host.in.width = 1920;
  host.in.height = 1080;
  host.layers[0] = checkedOut(960, 540);
  const ombrix::OpHash base = leafHash(host, 0);

  // The same frame again, with other pixels behind it: the same hash.
  Image image = Image::blank(4, 4, PF_PixelFormat_ARGB32);
  PF_EffectWorld world = worldOf(image);
  host.layers[0].world = &world;
  EXPECT_EQ(leafHash(host, 0), base);
  host.layers[0].world = nullptr;
  host.layers[0].checkoutId = 9;  // not hashed
  EXPECT_EQ(leafHash(host, 0), base);

  struct Change {
    const char* name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*apply)(FakeHost&);
  };
  const Change changes[] = {
      {"layer state", [](FakeHost& h) { h.layers[0].layerState.reserved[3] = 5; }},
      {"time", [](FakeHost& h) { h.layers[0].time = 13; }},
      {"downsample x", [](FakeHost& h) { h.in.downsample_x = {1, 2}; }},
      {"downsample y", [](FakeHost& h) { h.in.downsample_y = {1, 2}; }},
      {"frame width", [](FakeHost& h) { h.in.width = 1280; }},
      {"gpu framework", [](FakeHost& h) { h.context.gpuFramework = PF_GPU_Framework_CUDA; }},
      {"result rectangle", [](FakeHost& h) { h.layers[0].checkoutResult.result_rect.left = 10; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Each change starts from a new host set up like the base, so exactly one input differs and
    // changes do not add up.
    FakeHost other;
    other.in.width = 1920;
    other.in.height = 1080;
    other.layers[0] = checkedOut(960, 540);
    change.apply(other);
    EXPECT_NE(leafHash(other, 0), base);
  }
}

}  // namespace
