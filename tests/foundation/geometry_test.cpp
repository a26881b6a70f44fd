/*
 * Checks the shape and value operations of OmbrixTensor: order conversion, joining, resizing,
 * padding, cropping, normalising and range mapping. A test builds a small CPU tensor with known
 * content, runs an operation, and compares the result with a direct libtorch expression, with rows
 * written out by hand, or with the expected sizes. Several operations are run again from an order
 * other than bchw, because they work in bchw and must hand the caller's order back. Refusals are
 * checked through the exception, its text or the captured log, and clearLog is called between
 * steps whose log lines must be told apart.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/tensor.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using at::indexing::Slice;
using Sizes = std::vector<int64_t>;

// Adds nothing of its own to the base fixture; the tests take logged and clearLog from it to read
// back what the calls wrote.
class Geometry : public testsupport::CapturedLogTest {};

// Fills the tensor with 0, 1, 2 and so on, so no two elements are equal and a swapped or misplaced
// axis changes the comparison. Sizes {4, 6, 3} give the values 0 to 71, which float holds exactly,
// so the tests can use equal instead of a tolerance.
OmbrixTensor record(Sizes sizes, TensorOrder order, ColorFormat format = ColorFormat::rgb) {
  const int64_t count = c10::multiply_integers(sizes);
  return OmbrixTensor::fromTensor(at::arange(count, at::kFloat).reshape(sizes), order, format);
}

// Rows of a [1, 1, H, W] record as nested lists, for exact comparisons.
at::Tensor rows(std::vector<std::vector<float>> values) {
  // The width comes from the first row, so there must be at least one row, and the other rows must
  // be at least that long.
  const int64_t h = static_cast<int64_t>(values.size());
  const int64_t w = static_cast<int64_t>(values.front().size());
  at::Tensor out = at::empty({1, 1, h, w}, at::kFloat);
  for (int64_t i = 0; i < h; ++i)
    for (int64_t j = 0; j < w; ++j) out.index_put_({0, 0, i, j}, values[i][j]);
  return out;
}

TEST_F(Geometry, EveryConvertibleOrderRoundTripsItsValues) {
  // Each order's natural tensor, and the same values laid out in bchw by a
  // direct libtorch expression.
  struct Case {
    // The order under test, which is also the order the values must return to.
    TensorOrder order;
    // Dimensions have different lengths within a case, so that an exchange of two axes also shows
    // in the sizes.
    Sizes sizes;
    // The expected bchw layout, built without toOrder so that the test does not check the
    // conversion against itself.
    std::function<at::Tensor(const at::Tensor&)> toBchw;
  };
  // Height is 4 and width 5 wherever both exist, and axes the order lacks become 1. For bwhc, {2,
  // 5, 4, 3} permuted by {0, 3, 2, 1} gives {2, 3, 4, 5}; for bch the present height stays at 4
  // and the width becomes 1.
  const Case cases[] = {
      {TensorOrder::bchw, {2, 3, 4, 5}, [](const at::Tensor& t) { return t; }},
      {TensorOrder::bhwc, {2, 4, 5, 3}, [](const at::Tensor& t) { return t.permute({0, 3, 1, 2}); }},
      {TensorOrder::bwhc, {2, 5, 4, 3}, [](const at::Tensor& t) { return t.permute({0, 3, 2, 1}); }},
      {TensorOrder::chw, {3, 4, 5}, [](const at::Tensor& t) { return t.reshape({1, 3, 4, 5}); }},
      {TensorOrder::hwc, {4, 5, 3},
       [](const at::Tensor& t) { return t.permute({2, 0, 1}).reshape({1, 3, 4, 5}); }},
      {TensorOrder::hw, {4, 5}, [](const at::Tensor& t) { return t.reshape({1, 1, 4, 5}); }},
      {TensorOrder::bc, {2, 3}, [](const at::Tensor& t) { return t.reshape({2, 3, 1, 1}); }},
      {TensorOrder::bhw, {2, 4, 5}, [](const at::Tensor& t) { return t.reshape({2, 1, 4, 5}); }},
      {TensorOrder::bch, {2, 3, 4}, [](const at::Tensor& t) { return t.reshape({2, 3, 4, 1}); }},
      {TensorOrder::ch, {3, 4}, [](const at::Tensor& t) { return t.reshape({1, 3, 4, 1}); }},
      {TensorOrder::nbchw, {1, 2, 3, 4, 5},
       [](const at::Tensor& t) { return t.reshape({2, 3, 4, 5}); }},
  };
  for (const Case& c : cases) {
    // The format is lab, not the default rgb of record, so a conversion that resets the format is
    // noticed.
    const OmbrixTensor original = record(c.sizes, c.order, ColorFormat::lab);
    const OmbrixTensor bchw = original.toOrder(TensorOrder::bchw);
    EXPECT_TRUE(bchw.tensor.equal(c.toBchw(original.tensor))) << orderName(c.order);
    EXPECT_EQ(bchw.order, TensorOrder::bchw);
    EXPECT_EQ(bchw.format, ColorFormat::lab);
    // The way back starts from the converted tensor, so an error in either direction breaks the
    // comparison with the original.
    const OmbrixTensor back = bchw.toOrder(c.order);
    EXPECT_TRUE(back.tensor.equal(original.tensor)) << orderName(c.order);
    EXPECT_EQ(back.order, c.order);
  }
  // Order c is checked one way, outside the table, because converting bchw to c is refused.
  const OmbrixTensor channels = record({3}, TensorOrder::c);
  EXPECT_TRUE(channels.toOrder(TensorOrder::bchw).tensor.equal(channels.tensor.reshape({1, 3, 1, 1})));
}

TEST_F(Geometry, HwcToBchwAndBack) {
  const OmbrixTensor hwc = record({4, 6, 3}, TensorOrder::hwc);
  const OmbrixTensor bchw = hwc.toOrder(TensorOrder::bchw);
  EXPECT_EQ(sizesOf(bchw.tensor), (Sizes{1, 3, 4, 6}));
  // The log shows orders by their number: hwc is 4 and bchw is 0. Sizes are printed with a
  // separator after the last element too.
  EXPECT_TRUE(logged("convert order 4 to 0"));
  EXPECT_TRUE(logged("current sizes (4, 6, 3, )"));
  EXPECT_TRUE(logged("new sizes (1, 3, 4, 6, )"));
  EXPECT_EQ(sizesOf(bchw.toOrder(TensorOrder::hwc).tensor), (Sizes{4, 6, 3}));

  // Asking for the order the tensor already has must not log a conversion. Clearing first leaves
  // just the output of this call to search.
  clearLog();
  hwc.toOrder(TensorOrder::hwc);
  EXPECT_FALSE(logged("convert order 4 to 4"));
}

TEST_F(Geometry, SqueezesLeaveDimensionsThatAreNotOne) {
  // Neither 2 nor 3 can be squeezed away, so the result is labelled hw but still has four
  // dimensions. Code that receives an hw tensor therefore cannot conclude from the order alone
  // that it has two.
  const OmbrixTensor hw = record({2, 3, 4, 5}, TensorOrder::bchw).toOrder(TensorOrder::hw);
  EXPECT_EQ(sizesOf(hw.tensor), (Sizes{2, 3, 4, 5}));
  EXPECT_EQ(hw.order, TensorOrder::hw);
  // Going to bhw removes the channel axis, which has length 1 here; the batch axis stays although
  // it is 1 as well.
  EXPECT_EQ(sizesOf(record({1, 1, 4, 5}, TensorOrder::bchw).toOrder(TensorOrder::bhw).tensor),
            (Sizes{1, 4, 5}));
}

TEST_F(Geometry, OrderConversionRefusals) {
  // Unlike hw, bhw insists on a single channel: with 2 channels the conversion throws and logs the
  // axis at fault.
  EXPECT_THROW(record({1, 2, 4, 5}, TensorOrder::bchw).toOrder(TensorOrder::bhw), std::exception);
  EXPECT_TRUE(logged("dim 1 wrong"));
  // The first five pairs have no way into bchw, the last three no way out of it.
  const std::pair<TensorOrder, TensorOrder> cases[] = {
      {TensorOrder::wc, TensorOrder::bchw},       {TensorOrder::w, TensorOrder::bchw},
      {TensorOrder::empty, TensorOrder::bchw},    {TensorOrder::rawOrder, TensorOrder::bchw},
      {TensorOrder::nonInit, TensorOrder::bchw},  {TensorOrder::bchw, TensorOrder::c},
      {TensorOrder::bchw, TensorOrder::wc},       {TensorOrder::bchw, TensorOrder::nonInit},
  };
  for (const auto& [from, to] : cases) {
    // The message tells which half of the conversion was refused. Starting from bchw, the first
    // half needs no work, so the refusal must come from the way back.
    const std::string expected = from == TensorOrder::bchw ? "not implemented back order"
                                                           : "order is not implemented";
    try {
      // The same four-dimensional record is used for orders such as w, whose rank it does not
      // have; the order alone must lead to the refusal.
      record({1, 1, 2, 2}, from).toOrder(to);
      ADD_FAILURE() << orderName(from) << " to " << orderName(to);
    } catch (const std::invalid_argument& e) {
      // The expected text is a std::string, so this compares characters, not pointers.
      EXPECT_EQ(e.what(), expected) << orderName(from) << " to " << orderName(to);
    }
  }
}

TEST_F(Geometry, CatJoinsInBchwAndKeepsTheFirstOrder) {
  const OmbrixTensor a = record({4, 6, 3}, TensorOrder::hwc, ColorFormat::rgb);
  const OmbrixTensor b = record({4, 6, 1}, TensorOrder::hwc, ColorFormat::alpha);
  // Dimension 1 counts in bchw, so this joins channels although the inputs are hwc: 3 and 1
  // channels give 4, found in the last axis of the result.
  const OmbrixTensor joined = cat({a, b}, 1, DeviceType::cpu, TensorType::fp32, ColorFormat::keep);
  EXPECT_EQ(sizesOf(joined.tensor), (Sizes{4, 6, 4}));
  EXPECT_TRUE(joined.tensor.equal(at::cat({a.tensor, b.tensor}, 2)));
  EXPECT_EQ(joined.order, TensorOrder::hwc);
  // With keep, the format is taken from the first tensor, rgb, and not from the alpha one.
  EXPECT_EQ(joined.format, ColorFormat::rgb);
  EXPECT_TRUE(logged("cat device cpu, type Float"));

  // An explicit format replaces the inherited one, and the requested type changes both the type
  // field and the scalar type of the storage.
  const OmbrixTensor bytes = cat({a, b}, 1, DeviceType::cpu, TensorType::byte, ColorFormat::argb);
  EXPECT_EQ(bytes.format, ColorFormat::argb);
  EXPECT_EQ(bytes.type, TensorType::byte);
  EXPECT_EQ(bytes.tensor.scalar_type(), at::kByte);
  // Dimension 2 is the height in bchw. Joining there needs equal channel counts, and 3 does not
  // match 1.
  EXPECT_ANY_THROW(cat({a, b}, 2, DeviceType::cpu, TensorType::fp32, ColorFormat::keep));
}

TEST_F(Geometry, CatOfAnEmptyListIsRefused) {
  // Without a first tensor there is no order or format to take over, so an empty list is an error
  // and not an empty result.
  EXPECT_THROW(cat({}, 0, DeviceType::cpu, TensorType::fp32, ColorFormat::keep),
               std::invalid_argument);
  EXPECT_TRUE(logged("cat of an empty list"));
}

TEST_F(Geometry, InterpolateMatchesLibtorchInEachMode) {
  // The target {8, 3} doubles the height of 4 and halves the width of 6, so exchanged height and
  // width, or a mode that handles one direction wrongly, cannot pass.
  const OmbrixTensor x = record({1, 2, 4, 6}, TensorOrder::bchw);
  const OmbrixTensor bhwc = x.toOrder(TensorOrder::bhwc);
  struct Case {
    Interpolation mode;
    bool alignCorners;
    bool antialias;
    // Computed by calling libtorch directly when the table is built, before interpolate runs.
    at::Tensor expected;
  };
  // Nearest is given antialias true and must still equal plain nearest, so the flag has no effect
  // there. Bilinear with antialias uses a separate libtorch kernel. Mode numbers 7 and -1 are
  // expected to hand the input back at its old size, not to throw.
  const Case cases[] = {
      {Interpolation::nearest, false, true, at::upsample_nearest2d(x.tensor, {8, 3})},
      {Interpolation::bilinear, false, false,
       at::upsample_bilinear2d(x.tensor, {8, 3}, false, c10::nullopt, c10::nullopt)},
      {Interpolation::bilinear, true, false,
       at::upsample_bilinear2d(x.tensor, {8, 3}, true, c10::nullopt, c10::nullopt)},
      {Interpolation::bilinear, false, true,
       at::_upsample_bilinear2d_aa(x.tensor, {8, 3}, false, c10::nullopt, c10::nullopt)},
      {Interpolation::bicubic, false, false,
       at::upsample_bicubic2d(x.tensor, {8, 3}, false, c10::nullopt, c10::nullopt)},
      {Interpolation::area, false, false, at::adaptive_avg_pool2d(x.tensor, {8, 3})},
      {static_cast<Interpolation>(7), false, false, x.tensor},
      {static_cast<Interpolation>(-1), false, false, x.tensor},
  };
  for (const Case& c : cases) {
    // Names the failing combination by number, since the mode may be a value without a name.
    const std::string what = std::to_string(static_cast<int>(c.mode)) + " align " +
                             std::to_string(c.alignCorners) + " aa " + std::to_string(c.antialias);
    const OmbrixTensor resized = x.interpolate({8, 3}, c.mode, c.alignCorners, c.antialias);
    EXPECT_TRUE(resized.tensor.allclose(c.expected)) << what;
    // The same resize from bhwc. {8, 3} still means height and width, so the expected bchw tensor
    // is permuted to [1, 8, 3, 2] before comparing.
    const OmbrixTensor fromBhwc = bhwc.interpolate({8, 3}, c.mode, c.alignCorners, c.antialias);
    EXPECT_EQ(fromBhwc.order, TensorOrder::bhwc) << what;
    EXPECT_TRUE(fromBhwc.tensor.allclose(c.expected.permute({0, 2, 3, 1}))) << what;
  }
}

// libtorch warns on every interpolating resize that leaves align_corners unset; a render makes
// several a frame, and the warnings flooded the console.
TEST_F(Geometry, InterpolateRaisesNoLibtorchWarning) {
  struct CountingHandler : c10::WarningHandler {
    std::vector<std::string> messages;
    // Keeps the texts instead of printing them, so that a failure can show what libtorch said.
    void process(const c10::SourceLocation&, const std::string& msg, const bool) override {
      messages.push_back(msg);
    }
  } handler;
  // Puts the collecting handler in place until the end of the test. It is declared after the
  // handler, so it is destroyed first and libtorch is not left with a pointer to a dead object.
  c10::Warning::WarningHandlerGuard guard(&handler);
  const OmbrixTensor x = record({1, 1, 4, 4}, TensorOrder::bchw);
  // Runs four modes with and without antialias, with align_corners off; the call after the loop
  // covers bilinear with it on.
  for (const Interpolation mode : {Interpolation::nearest, Interpolation::bilinear,
                                   Interpolation::bicubic, Interpolation::area})
    for (const bool antialias : {false, true}) x.interpolate({8, 6}, mode, false, antialias);
  x.interpolate({8, 6}, Interpolation::bilinear, true, false);
  // The streamed part is evaluated only when the check fails, so front is not called on an empty
  // vector.
  EXPECT_TRUE(handler.messages.empty()) << handler.messages.front();
}

TEST_F(Geometry, InterpolateModeRules) {
  // Averaging bytes takes an intermediate or rounding step somewhere; the caller must still get
  // bytes back, in the type field and in the storage.
  const OmbrixTensor bytes = record({1, 1, 4, 4}, TensorOrder::bchw).toType(TensorType::byte);
  const OmbrixTensor area = bytes.interpolate({2, 2}, Interpolation::area, false, false);
  EXPECT_EQ(area.type, TensorType::byte);
  EXPECT_EQ(area.tensor.scalar_type(), at::kByte);

  const OmbrixTensor x = record({1, 1, 4, 4}, TensorOrder::bchw);
  // Three modes that are refused, in contrast to the unknown numbers above, which return the
  // input. Only pilBicubic is checked for its log line.
  EXPECT_THROW(x.interpolate({2, 2}, Interpolation::pilBicubic, false, false), std::exception);
  EXPECT_TRUE(logged("do not use pil bicubic anymore"));
  EXPECT_ANY_THROW(x.interpolate({2, 2}, Interpolation::linear, false, false));
  EXPECT_ANY_THROW(x.interpolate({2, 2}, Interpolation::trilinear, false, false));
  // The line written for an antialiased resize carries the input sizes, not the target ones.
  x.interpolate({2, 2}, Interpolation::bicubic, false, true);
  EXPECT_TRUE(logged("antialias (1, 1, 4, 4, )"));
}

TEST_F(Geometry, PadModes) {
  const OmbrixTensor x = record({1, 1, 3, 3}, TensorOrder::bchw);
  const OmbrixTensor hw = x.toOrder(TensorOrder::hw);
  // The four amounts are left, right, top and bottom, as in libtorch. Mode 0 repeats the edge
  // pixel.
  EXPECT_TRUE(x.pad({1, 0, 0, 2}, 0).tensor.equal(at::replication_pad2d(x.tensor, {1, 0, 0, 2})));
  // Mode 1 reflects without repeating the edge. Libtorch requires the amount to be smaller than
  // the dimension, so 2 is the most a 3 by 3 image allows.
  EXPECT_TRUE(x.pad({2, 1, 1, 2}, 1).tensor.equal(at::reflection_pad2d(x.tensor, {2, 1, 1, 2})));
  // For an hw tensor the amounts still mean left, right, top and bottom: the width is 3 + 2 + 1
  // and the height 3 + 1 + 2, both 6.
  const OmbrixTensor padded = hw.pad({2, 1, 1, 2}, 1);
  EXPECT_EQ(padded.order, TensorOrder::hw);
  EXPECT_EQ(sizesOf(padded.tensor), (Sizes{6, 6}));
  EXPECT_THROW(x.pad({1, 1, 1, 1}, 2), std::exception);
  EXPECT_TRUE(logged("pad mode not implemented"));
}

TEST_F(Geometry, MirrorExtendIncludesTheEdge) {
  const OmbrixTensor x = OmbrixTensor::fromTensor(rows({{0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23}}),
                                                  TensorOrder::bchw, ColorFormat::l);
  struct Case {
    // 0 is left, 1 is top, 2 is right and 3 is bottom, as the expected rows show.
    int32_t side;
    // Number of columns or rows to add.
    int32_t n;
    at::Tensor expected;
  };
  // The copy starts with the edge itself: 0 1 2 3 extended by 2 on the right becomes 0 1 2 3 3 2,
  // where a reflection pad would give 2 1. An amount of 4 equals the width and is still accepted.
  // Zero and negative amounts, and side 4, leave the values unchanged.
  const Case cases[] = {
      {2, 2, rows({{0, 1, 2, 3, 3, 2}, {10, 11, 12, 13, 13, 12}, {20, 21, 22, 23, 23, 22}})},
      {0, 3, rows({{2, 1, 0, 0, 1, 2, 3}, {12, 11, 10, 10, 11, 12, 13}, {22, 21, 20, 20, 21, 22, 23}})},
      {1, 2, rows({{10, 11, 12, 13}, {0, 1, 2, 3}, {0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23}})},
      {3, 1, rows({{0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23}, {20, 21, 22, 23}})},
      {2, 4, rows({{0, 1, 2, 3, 3, 2, 1, 0}, {10, 11, 12, 13, 13, 12, 11, 10}, {20, 21, 22, 23, 23, 22, 21, 20}})},
      {0, 0, x.tensor},
      {2, -2, x.tensor},
      {3, -1, x.tensor},
      {0, -1, x.tensor},
      {4, 2, x.tensor},
  };
  for (const Case& c : cases) {
    const OmbrixTensor extended = x.mirrorExtend(c.side, c.n);
    EXPECT_TRUE(extended.tensor.equal(c.expected)) << "side " << c.side << " n " << c.n << "\n"
                                                   << extended.tensor;
    EXPECT_EQ(extended.format, ColorFormat::l);
    EXPECT_EQ(extended.order, TensorOrder::bchw);
  }
  // Side 3 adds rows, so the 3 by 4 image becomes 5 by 4, and the hw order is restored.
  const OmbrixTensor hw = x.toOrder(TensorOrder::hw).mirrorExtend(3, 2);
  EXPECT_EQ(hw.order, TensorOrder::hw);
  EXPECT_EQ(sizesOf(hw.tensor), (Sizes{5, 4}));
}

// Even the calls that add nothing go to bchw and back, so an order without a
// conversion is refused the same way as by every other shape operation.
TEST_F(Geometry, CallsThatAddNothingStillConvertTheOrder) {
  // Three calls that have nothing to add, for three different reasons; the name identifies the
  // call in a failure message.
  const std::pair<const char*, std::function<OmbrixTensor(const OmbrixTensor&)>> calls[] = {
      {"mirrorExtend side 4", [](const OmbrixTensor& t) { return t.mirrorExtend(4, 2); }},
      {"mirrorExtend n 0", [](const OmbrixTensor& t) { return t.mirrorExtend(0, 0); }},
      {"extendWidth narrower", [](const OmbrixTensor& t) { return t.extendWidth(1); }},
  };
  // The two orders fail at different ends: wc cannot be converted to bchw, while c can but has no
  // way back. Together they show that both conversions are carried out.
  const OmbrixTensor wc = record({4, 3}, TensorOrder::wc);
  const OmbrixTensor c = record({3}, TensorOrder::c);
  for (const auto& [name, call] : calls) {
    try {
      call(wc);
      ADD_FAILURE() << name << " accepted order wc";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "order is not implemented") << name;
    }
    try {
      // The tensor becomes [1, 3, 1, 1], so a width of 1 is indeed no wider than what is there.
      call(c);
      ADD_FAILURE() << name << " accepted order c, which has no way back from bchw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "not implemented back order") << name;
    }
  }
}

TEST_F(Geometry, MirrorExtendBeyondTheDimensionIsRefused) {
  const OmbrixTensor x = record({1, 1, 3, 4}, TensorOrder::bchw);
  // One more than the dimension on each side: 5 against a width of 4 on the left and right, 4
  // against a height of 3 at the top and bottom.
  for (auto [side, n] : {std::pair{0, 5}, {2, 5}, {1, 4}, {3, 4}}) {
    // Without this, the line logged for the previous side would satisfy the check.
    clearLog();
    EXPECT_THROW(x.mirrorExtend(side, n), std::invalid_argument) << side;
    EXPECT_TRUE(logged("mirror extension beyond the dimension")) << side;
  }
}

TEST_F(Geometry, PadToMultipleMirrorsRightAndBottom) {
  const OmbrixTensor x = OmbrixTensor::fromTensor(rows({{0, 1, 2}, {10, 11, 12}}),
                                                  TensorOrder::bchw, ColorFormat::l);
  // The width grows from 3 to 4 by one mirrored column, the height from 2 to 4 by two mirrored
  // rows. The added rows read upwards from the last one, and the corner values 12 and 2 show that
  // they include the added column.
  EXPECT_TRUE(x.padToMultiple(4).tensor.equal(
      rows({{0, 1, 2, 2}, {10, 11, 12, 12}, {10, 11, 12, 12}, {0, 1, 2, 2}})));
  EXPECT_TRUE(x.padToMultiple(1).tensor.equal(x.tensor));

  const OmbrixTensor big = OmbrixTensor::zeros({1, 3, 64, 100}, TensorOrder::bchw,
                                               DeviceType::cpu, TensorType::fp32, ColorFormat::rgb);
  // 64 is already a multiple of 32 and stays; 100 goes up to 128, which needs 28 columns and so
  // fits within the mirror limit.
  EXPECT_EQ(sizesOf(big.padToMultiple(32).tensor), (Sizes{1, 3, 64, 128}));
  // Padding again must change nothing, so sizes that are already multiples do not gain a further
  // block.
  const OmbrixTensor even = big.padToMultiple(32).padToMultiple(32);
  EXPECT_EQ(sizesOf(even.tensor), (Sizes{1, 3, 64, 128}));
  EXPECT_EQ(sizesOf(big.toOrder(TensorOrder::bhwc).padToMultiple(32).tensor),
            (Sizes{1, 64, 128, 3}));

  // A multiple below 1 has no meaning as a step, so both zero and a negative number are refused
  // before use.
  for (int32_t m : {0, -4}) {
    clearLog();
    EXPECT_THROW(x.padToMultiple(m), std::invalid_argument) << m;
    EXPECT_TRUE(logged("pad multiple must be at least 1")) << m;
  }
  // A pad wider than the record cannot be mirrored out of it; refused rather
  // than coming out short of the multiple.
  clearLog();
  // Reaching 8 would take 5 more columns from a width of 3, and 6 more rows from a height of 2.
  EXPECT_THROW(x.padToMultiple(8), std::invalid_argument);
  EXPECT_TRUE(logged("mirror extension beyond the dimension"));
}

TEST_F(Geometry, ExtendWidthRepeatsTheLastColumn) {
  const OmbrixTensor x = OmbrixTensor::fromTensor(rows({{0, 1, 2}, {10, 11, 12}}),
                                                  TensorOrder::bchw, ColorFormat::l);
  // The argument is the target width, not the amount to add: 5 turns three columns into five by
  // repeating the last one, without mirroring.
  EXPECT_TRUE(x.extendWidth(5).tensor.equal(rows({{0, 1, 2, 2, 2}, {10, 11, 12, 12, 12}})));
  EXPECT_TRUE(logged("(1, 1, 2, 3, ) extend with 5"));
  // A target equal to or below the present width leaves the values alone; extendWidth does not
  // crop.
  EXPECT_TRUE(x.extendWidth(3).tensor.equal(x.tensor));
  EXPECT_TRUE(x.extendWidth(1).tensor.equal(x.tensor));
  // In hwc the width is the middle axis, which goes from 3 to 4.
  const OmbrixTensor hwc = x.toOrder(TensorOrder::hwc).extendWidth(4);
  EXPECT_EQ(hwc.order, TensorOrder::hwc);
  EXPECT_EQ(sizesOf(hwc.tensor), (Sizes{2, 4, 1}));
}

TEST_F(Geometry, PadShiftedThenDejitterReturnsTheOriginal) {
  const OmbrixTensor x = OmbrixTensor::fromTensor(at::rand({1, 3, 100, 100}), TensorOrder::bchw,
                                                  ColorFormat::rgb);
  // Both padding modes must leave the image itself untouched, since the border alone depends on
  // the mode.
  for (int32_t mode : {0, 1}) {
    // The padding totals 32 on each axis and the shifts divide it: 10 columns on the left and 22
    // on the right, 20 rows at the top and 12 at the bottom.
    const OmbrixTensor padded = x.padShifted(10, 20, 32, mode, false, Interpolation::bilinear);
    EXPECT_EQ(sizesOf(padded.tensor), (Sizes{1, 3, 132, 132}));
    EXPECT_TRUE(padded.tensor.index({Slice(), Slice(), Slice(20, 120), Slice(10, 110)})
                    .equal(x.tensor));
    EXPECT_TRUE(logged("padding result (1, 3, 132, 132, )"));
    // The crop undoes the padding only with the same two shifts and the same extension.
    EXPECT_TRUE(padded.dejitter(10, 20, 32).tensor.equal(x.tensor)) << mode;
  }
  // With the fifth argument true the output keeps its size: the image is first resized to 100 - 8
  // = 92 and then padded by 8.
  const OmbrixTensor shrunk = x.padShifted(3, 5, 8, 1, true, Interpolation::bilinear);
  EXPECT_EQ(sizesOf(shrunk.tensor), (Sizes{1, 3, 100, 100}));
  const at::Tensor expectedInside =
      at::upsample_bilinear2d(x.tensor, {92, 92}, false, c10::nullopt, c10::nullopt);
  // The crop therefore returns the resized 92 by 92 image, not the original, and is compared with
  // a tolerance because the values are interpolated.
  EXPECT_TRUE(shrunk.dejitter(3, 5, 8).tensor.allclose(expectedInside));
}

TEST_F(Geometry, DejitterCropsAndRefusesExtensionsAsLargeAsTheImage) {
  const OmbrixTensor x = record({1, 1, 4, 6}, TensorOrder::bchw);
  // The extension is taken off both axes: from row 2 there are 4 - 2 = 2 rows, and from column 1
  // there are 6 - 2 = 4 columns.
  EXPECT_TRUE(x.dejitter(1, 2, 2).tensor.equal(x.tensor.index({Slice(), Slice(), Slice(2, 4), Slice(1, 5)})));
  // An extension of 3 leaves one of the 4 rows, the smallest height that is still accepted.
  const OmbrixTensor hw = x.toOrder(TensorOrder::hw).dejitter(0, 0, 3);
  EXPECT_EQ(hw.order, TensorOrder::hw);
  EXPECT_EQ(sizesOf(hw.tensor), (Sizes{1, 3}));
  EXPECT_THROW(x.dejitter(0, 0, 6), std::exception);
  EXPECT_TRUE(logged("error in dejitter"));
  // 4 is below the width of 6 but equals the height, so both axes have to be checked.
  EXPECT_THROW(x.dejitter(0, 0, 4), std::exception);
}

TEST_F(Geometry, NormalizeImagenet) {
  // The first three channels hold exactly the ImageNet means, so subtracting them gives zero
  // whatever the deviations are. The fourth channel must be dropped, which the size check shows.
  at::Tensor image = at::empty({1, 4, 2, 2});
  image.index_put_({0, 0}, 0.485);
  image.index_put_({0, 1}, 0.456);
  image.index_put_({0, 2}, 0.406);
  image.index_put_({0, 3}, 9.0);
  const OmbrixTensor normalized =
      OmbrixTensor::fromTensor(image, TensorOrder::bchw, ColorFormat::rgb).normalizeImagenet();
  EXPECT_EQ(sizesOf(normalized.tensor), (Sizes{1, 3, 2, 2}));
  // The expected values are zero, where a relative tolerance allows nothing, so the absolute one
  // of 1e-6 decides.
  EXPECT_TRUE(normalized.tensor.allclose(at::zeros({1, 3, 2, 2}), 0, 1e-6));

  const OmbrixTensor ones = OmbrixTensor::ones({1, 3, 1, 1}, TensorOrder::bchw, DeviceType::cpu,
                                               TensorType::fp32, ColorFormat::rgb);
  // Three means followed by three deviations. Ones become (1 - 0) / 1 = 1, (1 - 1) / 2 = 0 and (1
  // - 0.5) / 0.25 = 2, so a mixed-up argument changes the result.
  const OmbrixTensor custom = ones.normalize(0.0, 1.0, 0.5, 1.0, 2.0, 0.25);
  EXPECT_TRUE(custom.tensor.flatten().allclose(at::tensor({1.0f, 0.0f, 2.0f})));
}

TEST_F(Geometry, RemapRange) {
  const OmbrixTensor x = OmbrixTensor::fromTensor(at::tensor({2.0f, 3.0f, 4.0f}), TensorOrder::c,
                                                  ColorFormat::raw);
  const auto bound = [](double value) { return OmbrixTensor::scalar(value, DeviceType::cpu); };
  // The bounds are source low, source high, target low and target high. The target may run
  // downwards: 3 lies halfway between 2 and 4 and so becomes 5, halfway from 10 to 0.
  const OmbrixTensor mapped = x.remapRange(bound(2), bound(4), bound(10), bound(0));
  EXPECT_TRUE(mapped.tensor.equal(at::tensor({10.0f, 5.0f, 0.0f})));
  // Order c is kept, although toOrder could not have brought it back from bchw.
  EXPECT_EQ(mapped.order, TensorOrder::c);

  // An empty source range maps to the lower target bound, never NaN.
  const OmbrixTensor flat = x.remapRange(bound(3), bound(3), bound(0.25), bound(1));
  // The values 2 and 4 lie outside the empty range and still become 0.25, just as 3 does.
  EXPECT_TRUE(flat.tensor.equal(at::full({3}, 0.25f))) << flat.tensor;
}

}  // namespace
}  // namespace ombrix
