// The output step's ops on frame-sized inputs, where their runs take their own
// one-pass loops or write into kept frame buffers: each result against the
// libtorch steps the op classes name, bit for bit, with NaN, infinities,
// negative zero and values on the thresholds; inputs left as they were; the
// Slicing matte over the bands a user can set; and the pool that keeps the
// buffers.
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/nn/functional/upsampling.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/graph/evaluate.h"
#include "ombrix-ai/graph/make_op.h"

namespace ombrix {
namespace {

// A leaf yielding a fixed tensor in bchw.
class FrameNode : public NodeOp {
 public:
  explicit FrameNode(at::Tensor values, int32_t id) : value(std::move(values)) {
    arguments = {id};
    declaredSizes = value.sizes().vec();
    declaredOrder = TensorOrder::bchw;
    declaredDevice = DeviceType::cpu;
  }
  std::string name() override { return "frame"; }
  NodeResult run() override {
    return NodeResult(std::in_place_index<0>,
                      OmbrixIValue(OmbrixTensor::fromTensor(value, TensorOrder::bchw,
                                                            ColorFormat::raw)));
  }
  at::Tensor value;
};

NodePtr leaf(const at::Tensor& values, int32_t id = 0) {
  return std::make_shared<FrameNode>(values, id);
}

at::Tensor evaluated(const NodePtr& node) {
  return std::get<OmbrixIValue>(evaluateGraph(*node, nullptr, " ")).toTensor().tensor;
}

bool sameBits(const at::Tensor& a, const at::Tensor& b) {
  if (a.sizes() != b.sizes() || a.scalar_type() != b.scalar_type()) return false;
  const at::Tensor x = a.contiguous();
  const at::Tensor y = b.contiguous();
  return std::memcmp(x.data_ptr(), y.data_ptr(), x.numel() * x.element_size()) == 0;
}

// One plane of a frame above the kept-buffer size, with every special value
// and a run of values on 0.1 steps (0.3, 0.4, 0.6 and 0.7 among them).
at::Tensor depthPlane(int64_t height = 600, int64_t width = 1000) {
  at::Tensor d = at::rand({1, 1, height, width}, at::kFloat) * 1.6 - 0.3;
  at::Tensor flat = d.view(-1);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 0.0f, 1.0f};
  for (int64_t i = 0; i < 6; ++i) flat[i * 13] = specials[i];
  for (int64_t i = 0; i <= 10; ++i) flat[100 + i * 7] = static_cast<float>(i) / 10;
  return d;
}

TEST(FrameRuns, TheOutputOpsGiveTheirLibtorchStepsBitForBit) {
  namespace F = torch::nn::functional;
  const at::Tensor d = depthPlane();
  ASSERT_GE(d.numel() * 4, kKeptFrameBufferBytes);
  const at::Tensor other = at::rand_like(d);
  struct Case {
    const char* name;
    NodePtr node;
    at::Tensor expected;
  };
  NodePtr x = leaf(d);
  const std::vector<int64_t> grey{1, 3, 1, 1};
  const Case cases[] = {
      {"clamp", makeOp<ClampOp>({x, 0.0, 1.0}), d.clamp(0.0, 1.0)},
      {"one minus", makeOp<OneMinusOp>({x}), d.mul(-1.0).add(1.0)},
      {"le", makeOp<LEOp>({x, 0.7}), d.le(0.7).to(at::kFloat)},
      {"ge", makeOp<GEOp>({x, 0.3}), d.ge(0.3).to(at::kFloat)},
      // Bounds that fp32 rounds away from the value (0.3 up, 0.7 down): the
      // plane's value 0.3f is <= 0.3 in fp32 but not in double, 0.7f >= 0.7
      // likewise, so a test made in double would show here.
      {"le, bound rounded up", makeOp<LEOp>({x, 0.3}), d.le(0.3).to(at::kFloat)},
      {"ge, bound rounded down", makeOp<GEOp>({x, 0.7}), d.ge(0.7).to(at::kFloat)},
      {"mul", makeOp<MulOp>({x, leaf(other, 1)}), d.mul(other)},
      {"repeat", makeOp<RepeatOp>({x, grey, ColorFormat::rgb}), d.repeat({1, 3, 1, 1})},
      {"cat", makeOp<CatOp>({NodeList{x, leaf(other, 1)}, 1, ColorFormat::argb}),
       at::cat({d, other}, 1)},
      {"resize", makeOp<Interpolate2DOp>({x, 1080, 1920, Interpolation::bilinear, false, true}),
       F::interpolate(d, F::InterpolateFuncOptions()
                             .size(std::vector<int64_t>{1080, 1920})
                             .mode(torch::kBilinear)
                             .align_corners(false)
                             .antialias(true))},
  };
  const at::Tensor before = d.clone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameBits(evaluated(c.node), c.expected));
  }
  EXPECT_TRUE(sameBits(d, before));  // no run wrote into its input
}

TEST(FrameRuns, StridedInputsTakeLibtorchsOwnStepsWithTheSameValues) {
  const at::Tensor strided = depthPlane(300, 400).transpose(2, 3);
  NodePtr x = leaf(strided);
  EXPECT_TRUE(sameBits(evaluated(makeOp<OneMinusOp>({x})), strided.mul(-1.0).add(1.0)));
  EXPECT_TRUE(sameBits(evaluated(makeOp<GEOp>({x, 0.5})), strided.ge(0.5).to(at::kFloat)));
  EXPECT_TRUE(sameBits(evaluated(makeOp<ClampOp>({x, 0.0, 1.0})), strided.clamp(0.0, 1.0)));
}

// The Slicing matte as the render builds it, over the bands a user can set:
// edges that equal depths exactly, bounds that lie between two floats (0.4,
// 0.6, 0.1: libtorch rounds the bounds, not the distances), an empty band and
// a band of one value.
TEST(FrameRuns, TheSlicingMatteMatchesTheLibtorchSteps) {
  const at::Tensor d = depthPlane();
  const at::Tensor colours = at::rand({1, 4, d.size(2), d.size(3)}).slice(1, 1, 4);
  struct Band {
    double minimum;
    double maximum;
  };
  for (const Band band : {Band{0.0, 1.0}, Band{0.3f, 0.7f}, Band{0.4, 0.6}, Band{0.1, 0.6},
                          Band{0.6, 0.4}, Band{0.5, 0.5}, Band{-1.0, 2.0}}) {
    SCOPED_TRACE(testing::Message() << band.minimum << ".." << band.maximum);
    NodePtr depth = makeOp<ClampOp>({leaf(d), 0.0, 1.0});
    NodePtr distance = makeOp<OneMinusOp>({depth});
    NodePtr mask = makeOp<MulOp>(
        {makeOp<LEOp>({distance, band.maximum}), makeOp<GEOp>({distance, band.minimum})});
    NodePtr root = makeOp<CatOp>({NodeList{mask, leaf(colours, 1)}, 1, ColorFormat::argb});

    const at::Tensor s = d.clamp(0.0, 1.0).mul(-1.0).add(1.0);
    const at::Tensor alpha = s.le(band.maximum).to(at::kFloat).mul(s.ge(band.minimum).to(at::kFloat));
    EXPECT_TRUE(sameBits(evaluated(root), at::cat({alpha, colours}, 1)));
  }
}

TEST(FrameRuns, ARepeatOfOnePlaneIsAViewAndOtherRepeatsCopy) {
  const at::Tensor plane = at::rand({1, 1, 4, 5});
  const at::Tensor view = evaluated(makeOp<RepeatOp>({leaf(plane), std::vector<int64_t>{1, 3, 1, 1},
                                                      ColorFormat::rgb}));
  EXPECT_EQ(view.data_ptr(), plane.data_ptr());
  EXPECT_TRUE(sameBits(view, plane.repeat({1, 3, 1, 1})));
  const at::Tensor copy = evaluated(makeOp<RepeatOp>({leaf(plane), std::vector<int64_t>{1, 1, 2, 1},
                                                      ColorFormat::keep}));
  EXPECT_NE(copy.data_ptr(), plane.data_ptr());
  EXPECT_TRUE(sameBits(copy, plane.repeat({1, 1, 2, 1})));
}

TEST(FrameBuffers, ABufferLetGoServesTheNextFrameOfItsSize) {
  void* first = nullptr;
  {
    at::Tensor frame = frameTensor({1, 4, 1080, 1920});
    first = frame.data_ptr();
    EXPECT_GE(frameBufferFigures().inUseBytes, 4 * 4 * 1080 * 1920);
  }
  const FrameBufferFigures kept = frameBufferFigures();
  EXPECT_GE(kept.keptBytes, 4 * 4 * 1080 * 1920);
  EXPECT_LE(kept.keptBytes + kept.inUseBytes, 2 * kept.mostInUseBytes);
  at::Tensor next = frameTensor({1, 4, 1080, 1920});
  EXPECT_EQ(next.data_ptr(), first);
  // Below the kept size: libtorch's own allocation.
  EXPECT_EQ(frameTensor({1, 1, 8, 8}).numel(), 64);
}

TEST(FrameBuffers, WhatIsKeptNeverExceedsTwiceTheMostHeldAtOnce) {
  for (const int64_t side : {2000, 1000, 3000, 1000}) {
    std::vector<at::Tensor> held;
    for (int i = 0; i < 3; ++i) held.push_back(frameTensor({1, 1, side, side}));
    held.clear();
    const FrameBufferFigures after = frameBufferFigures();
    EXPECT_LE(after.keptBytes + after.inUseBytes, 2 * after.mostInUseBytes);
  }
}

// A host that renders a full-HD and a UHD layer in turn: when each frame is let
// go, the buffer of the other size is still kept for its next frame (the
// system's allocator may hand a freed block back at the same address, so the
// figures tell, not the addresses).
TEST(FrameBuffers, TwoFrameSizesInTurnKeepTheirBuffers) {
  const int64_t fullHd = 4 * 4 * 1080 * 1920;
  const int64_t uhd = 4 * fullHd;
  for (int round = 0; round < 3; ++round) {
    for (const int64_t width : {1920, 3840}) {
      frameTensor({1, 4, width * 9 / 16, width});
      if (round > 0) EXPECT_GE(frameBufferFigures().keptBytes, fullHd + uhd) << width;
    }
  }
}

}  // namespace
}  // namespace ombrix
