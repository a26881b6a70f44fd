/*
 * Pins the enum names, dimension and channel counts, and the functions that read or rewrite a size
 * vector by its tensor order. The tests are mostly tables that run each value through the function
 * and expect either a result or a particular kind of refusal. Some refusals are recognised by
 * exception type and text, others by the line they log, so the log is cleared between cases that
 * share a text. The size tests build on each other: positions first, then narrowing to 32 bits,
 * short vectors and whole layout changes.
 */
#include "ombrix-ai/foundation/enums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace ombrix {
namespace {

using Sizes = std::vector<int64_t>;

// The casts let the tables use plain numbers, including ones that name no enumerator.
TensorOrder orderOf(int32_t value) { return static_cast<TensorOrder>(value); }
ColorFormat formatOf(int32_t value) { return static_cast<ColorFormat>(value); }

class Enums : public testsupport::CapturedLogTest {};

TEST_F(Enums, OrderNamesAndDimensionCounts) {
  // Having a name and having a dimension count are independent: 6 and 14 are named but refused by
  // expectedDims, while 15 has five dimensions and is named UNKNOWN. An unknown order gets a name
  // without throwing, unlike an unknown colour format.
  struct Case {
    int32_t value;
    const char* name;
    std::optional<int32_t> dims;  // none: refused
  };
  const Case cases[] = {
      {-1, "non init", std::nullopt}, {0, "bchw", 4},  {1, "bhwc", 4},
      {2, "bwhc", 4},                 {3, "chw", 3},   {4, "hwc", 3},
      {5, "hw", 2},                   {6, "wc", std::nullopt},
      {7, "w", 1},                    {8, "c", 1},     {9, "bc", 2},
      {10, "bhw", 3},                 {11, "bch", 3},  {12, "ch", 2},
      {13, "empty", 0},               {14, "raw order", std::nullopt},
      {15, "UNKNOWN", 5},             {99, "UNKNOWN", std::nullopt},
      {-2, "UNKNOWN", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orderName(orderOf(c.value)), c.name) << c.value;
    if (c.dims) {
      EXPECT_EQ(expectedDims(orderOf(c.value)), *c.dims) << c.value;
    } else {
      // Written out instead of EXPECT_THROW because the message is compared as well. ADD_FAILURE
      // covers the case where nothing is thrown.
      try {
        expectedDims(orderOf(c.value));
        ADD_FAILURE() << "expectedDims accepted " << c.value;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "not implemented in expected dims") << c.value;
      }
    }
  }
}

TEST_F(Enums, ColorFormatNamesAndChannelCounts) {
  // Both arrays start at value -1, hence the index value + 1: rgb has value 1 and sits at
  // names[2], with 3 at channels[2]. A channel count of 0 marks a format that channelCount
  // refuses; those are tested in the second loop.
  const char* names[] = {"no_format", "argb", "rgb", "alpha", "bgra", "bgr", "lab", "ab", "l",
                         "xyz",       "raw",  "r",   "ycbcr", "y",    "brg", "a",   "keep"};
  const int32_t channels[] = {0, 4, 3, 1, 4, 3, 3, 2, 1, 3, 1, 1, 3, 1, 3, 1, 0};
  for (int32_t value = -1; value <= 15; ++value) {
    EXPECT_EQ(colorFormatName(formatOf(value)), names[value + 1]) << value;
    if (channels[value + 1] > 0) {
      EXPECT_EQ(channelCount(formatOf(value)), channels[value + 1]) << value;
    }
  }
  // -1 and 15 have names but no channel count, 16 and -7 have neither. All four must give the same
  // message.
  for (int32_t refused : {-1, 15, 16, -7}) {
    clearLog();
    EXPECT_THROW(channelCount(formatOf(refused)), std::exception) << refused;
    EXPECT_TRUE(logged("can't get number of channels for this format")) << refused;
  }
}

TEST_F(Enums, UnknownValuesLogTheValueThenTheirText) {
  EXPECT_THROW(colorFormatName(formatOf(16)), std::exception);
  // The bracket ties the number to the start of the message, so digits elsewhere in a line, such
  // as in a time, can't match.
  EXPECT_TRUE(logged("] 16"));
  EXPECT_TRUE(logged("color format not known"));

  clearLog();
  EXPECT_EQ(tensorTypeName(TensorType::byte), "byte");
  EXPECT_EQ(tensorTypeName(TensorType::shortInt), "short");
  EXPECT_EQ(tensorTypeName(TensorType::fp16), "fp16");
  EXPECT_EQ(tensorTypeName(TensorType::fp32), "fp32");
  EXPECT_EQ(tensorTypeName(TensorType::boolean), "bool");
  EXPECT_EQ(tensorTypeName(TensorType::int32), "int");
  EXPECT_THROW(tensorTypeName(static_cast<TensorType>(6)), std::exception);
  EXPECT_TRUE(logged("] 6"));
  EXPECT_TRUE(logged("tensor type not known"));

  EXPECT_EQ(deviceName(DeviceType::cpu), "cpu");
  EXPECT_EQ(deviceName(DeviceType::cuda), "cuda");
  EXPECT_THROW(deviceName(static_cast<DeviceType>(2)), std::exception);
  EXPECT_TRUE(logged("device type not known"));
}

TEST_F(Enums, ModelTypeNamesAndTheStandardOutputLineOfARefusal) {
  EXPECT_EQ(modelTypeName(ModelType::original), "original");
  EXPECT_EQ(modelTypeName(ModelType::half), "half");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(modelTypeName(static_cast<ModelType>(2)), std::exception);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 is a test for a prefix. Only the start is fixed, so further output after
  // the line "t 2" is accepted.
  EXPECT_EQ(out.rfind("t 2\n", 0), 0u) << out;
  EXPECT_TRUE(logged("model type not known"));
}

// One row per order: what each getter reads from kSizes, or the failure.
// "log:<text>" is an error line and std::exception, "invalid" a
// std::invalid_argument.
TEST_F(Enums, SizeRulesReadTheirOrdersPositions) {
  // Five entries are enough for any order, so the refused rows can't fail for being too short.
  // That failure would be std::out_of_range, which is not a std::invalid_argument.
  const Sizes five = {2, 3, 480, 640, 7};
  struct Case {
    TensorOrder order;
    Sizes sizes;
    const char* batch;
    const char* channels;
    const char* height;
    const char* width;
  };
  // The first three rows share one vector to expose the positions: bhwc reads height from index 1,
  // giving 3, and channels from index 3, giving 640. nbchw skips its first entry. A missing height
  // or width reads as 1, as c and bch show, but a missing batch or channel is an error here.
  const Case cases[] = {
      {TensorOrder::bchw, {2, 3, 480, 640}, "2", "3", "480", "640"},
      {TensorOrder::bhwc, {2, 3, 480, 640}, "2", "640", "3", "480"},
      {TensorOrder::bwhc, {2, 3, 480, 640}, "2", "640", "480", "3"},
      {TensorOrder::chw, {3, 480, 640}, "log:chw no batch", "3", "480", "640"},
      {TensorOrder::hwc, {480, 640, 3}, "log:hwc no batch", "3", "480", "640"},
      {TensorOrder::c, {5}, "log:c no batch", "5", "1", "1"},
      {TensorOrder::bc, {2, 5}, "2", "5", "1", "1"},
      {TensorOrder::bhw, {2, 480, 640}, "2", "log:bhw no channel", "480", "640"},
      {TensorOrder::bch, {2, 3, 480}, "2", "3", "480", "1"},
      {TensorOrder::ch, {3, 480}, "log:ch no batch", "3", "480", "1"},
      {TensorOrder::nbchw, {1, 2, 3, 480, 640}, "2", "3", "480", "640"},
      {TensorOrder::hw, five, "invalid", "invalid", "invalid", "invalid"},
      {TensorOrder::wc, five, "invalid", "invalid", "invalid", "invalid"},
      {TensorOrder::w, five, "invalid", "invalid", "invalid", "invalid"},
      {TensorOrder::empty, five, "invalid", "invalid", "invalid", "invalid"},
      {TensorOrder::rawOrder, five, "invalid", "invalid", "invalid", "invalid"},
      {TensorOrder::nonInit, five, "invalid", "invalid", "invalid", "invalid"},
      {orderOf(42), five, "invalid", "invalid", "invalid", "invalid"},
  };
  using Getter = int32_t (*)(Sizes, TensorOrder);
  const std::pair<const char*, Getter> getters[] = {{"batch", batchFromSizes},
                                                    {"channels", channelsFromSizes},
                                                    {"height", heightFromSizes},
                                                    {"width", widthFromSizes}};
  for (const Case& c : cases) {
    // Same order as getters, since both are indexed by g.
    const char* expected[] = {c.batch, c.channels, c.height, c.width};
    for (int g = 0; g < 4; ++g) {
      const std::string want = expected[g];
      const std::string where = std::string(getters[g].first) + " of " + orderName(c.order);
      clearLog();
      if (want == "invalid") {
        EXPECT_THROW(getters[g].second(c.sizes, c.order), std::invalid_argument) << where;
      } else if (want.rfind("log:", 0) == 0) {
        // The type is left wide for these rows because the logged text, after cutting off the four
        // characters of "log:", identifies the refusal.
        EXPECT_THROW(getters[g].second(c.sizes, c.order), std::exception) << where;
        EXPECT_TRUE(logged(want.substr(4))) << where;
      } else {
        EXPECT_EQ(getters[g].second(c.sizes, c.order), std::stoi(want)) << where;
      }
    }
  }
}

TEST_F(Enums, GetterTextsForUnhandledOrders) {
  try {
    // The vector does hold a height, yet hw is refused: support depends on the order and not on
    // whether the number could be found.
    heightFromSizes({4, 5}, TensorOrder::hw);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not implemented in getheight");
  }
  try {
    widthFromSizes({5}, TensorOrder::w);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not implemented in getwidth");
  }
}

// 2^32 + 7 keeps 7 in its low 32 bits. 2^31 sets just the top one of them, which reads as
// INT32_MIN in a signed 32-bit value. Neither is reported as an overflow. The c to c case shows
// that sizesToOrder narrows entries even when the order stays the same.
TEST_F(Enums, EntriesAreReadAsTheirLow32Bits) {
  const int64_t low7 = (int64_t{1} << 32) + 7;
  const int64_t twoTo31 = int64_t{1} << 31;
  EXPECT_EQ(heightFromSizes({1, 1, low7, 1}, TensorOrder::bchw), 7);
  EXPECT_EQ(widthFromSizes({1, 1, 1, twoTo31}, TensorOrder::bchw), INT32_MIN);
  EXPECT_EQ(sizesToOrder({low7, 2, 3}, TensorOrder::chw, TensorOrder::bchw),
            (Sizes{1, 7, 2, 3}));
  EXPECT_EQ(sizesToOrder({twoTo31}, TensorOrder::c, TensorOrder::c), (Sizes{INT32_MIN}));
}

// Each vector lacks the entry its order needs: index 3 for the width of bchw and the channels of
// bhwc, index 1 for the batch of nbchw. The getters don't compare the vector's length with the
// order up front in a way that changes this exception type.
TEST_F(Enums, ShortSizeVectorsAreRefusedNotReadPastTheirEnd) {
  EXPECT_THROW(widthFromSizes({1, 3, 480}, TensorOrder::bchw), std::out_of_range);
  EXPECT_THROW(batchFromSizes({}, TensorOrder::nbchw), std::out_of_range);
  EXPECT_THROW(channelsFromSizes({2, 480, 640}, TensorOrder::bhwc), std::out_of_range);
  EXPECT_THROW(sizesToOrder({1, 2}, TensorOrder::bchw, TensorOrder::chw), std::out_of_range);
}

TEST_F(Enums, SizesToOrderRewritesLayouts) {
  struct Case {
    Sizes sizes;
    TensorOrder from;
    TensorOrder to;
    Sizes expected;
  };
  // Dimensions the source lacks become 1, even batch and channel, which the getters refuse: c {5}
  // turns into bchw {1, 5, 1, 1}. Dimensions the target lacks are dropped whatever their size, so
  // bch {2, 3, 4} to c keeps just {3}. The leading entry of nbchw is written as 1 and dropped when
  // read.
  const Case cases[] = {
      {{1, 480, 640, 3}, TensorOrder::bhwc, TensorOrder::bchw, {1, 3, 480, 640}},
      {{5}, TensorOrder::c, TensorOrder::bchw, {1, 5, 1, 1}},
      {{2, 3, 4, 5}, TensorOrder::bchw, TensorOrder::nbchw, {1, 2, 3, 4, 5}},
      {{3, 4, 5}, TensorOrder::chw, TensorOrder::bhwc, {1, 4, 5, 3}},
      {{2, 3, 4, 5}, TensorOrder::bchw, TensorOrder::bwhc, {2, 5, 4, 3}},
      {{2, 5, 4, 3}, TensorOrder::bwhc, TensorOrder::hwc, {4, 5, 3}},
      {{4, 5, 3}, TensorOrder::hwc, TensorOrder::ch, {3, 4}},
      {{2, 4, 5}, TensorOrder::bhw, TensorOrder::bch, {2, 1, 4}},
      {{2, 3}, TensorOrder::bc, TensorOrder::bhw, {2, 1, 1}},
      {{2, 3, 4}, TensorOrder::bch, TensorOrder::c, {3}},
      {{3, 4}, TensorOrder::ch, TensorOrder::bc, {1, 3}},
      {{1, 2, 3, 4, 5}, TensorOrder::nbchw, TensorOrder::bchw, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sizesToOrder(c.sizes, c.from, c.to), c.expected)
        << orderName(c.from) << " to " << orderName(c.to);
  }
  // Each order is tried as target and then as source, since a layout change needs both sides to be
  // supported.
  for (TensorOrder refused : {TensorOrder::hw, TensorOrder::wc, TensorOrder::w,
                              TensorOrder::empty, TensorOrder::rawOrder, TensorOrder::nonInit,
                              orderOf(16)}) {
    clearLog();
    EXPECT_THROW(sizesToOrder({1, 2, 3, 4}, TensorOrder::bchw, refused), std::exception);
    EXPECT_TRUE(logged("not implemented in sizes to order")) << orderName(refused);
    // Both calls log the same text, so without this the line from the first would satisfy the
    // check on the second.
    clearLog();
    EXPECT_THROW(sizesToOrder({1, 2, 3, 4}, refused, TensorOrder::bchw), std::exception);
    EXPECT_TRUE(logged("not implemented in sizes to order")) << orderName(refused);
  }
}

TEST_F(Enums, NegativeSizesAreRefused) {
  // Zero is a valid size and an empty vector has nothing to refuse; a single negative entry among
  // valid ones is enough to throw.
  EXPECT_NO_THROW(checkSizesNotNegative({}));
  EXPECT_NO_THROW(checkSizesNotNegative({0, 0, 3}));
  EXPECT_THROW(checkSizesNotNegative({1, -1}), std::exception);
  EXPECT_TRUE(logged("size cannot be negative"));
}

}  // namespace
}  // namespace ombrix
