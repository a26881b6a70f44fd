/*
 * Checks OmbrixTensor, which pairs a libtorch tensor with its own order, device, type and format
 * fields. Most tests run an operation, compare its data with the same libtorch call and then check
 * the fields separately, since the two can differ. Others cover creation, moves between devices
 * and types, and the OmbrixIValue variant. Moves also pop CUDA contexts, so tests push fake ones
 * and look at the depth left over; messages are checked through the captured log.
 */
#include "ombrix-ai/foundation/tensor.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ombrix-ai/platform/cuda.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using at::indexing::Slice;
using platform::clearFakeCudaContexts;
using platform::currentCudaContextDepth;
using platform::pushFakeCudaContext;

class Tensor : public testsupport::CapturedLogTest {
 protected:
  // The contexts outlive a test on its thread, so leftovers would change the depths that a later
  // test counts.
  void TearDown() override { clearFakeCudaContexts(); }

  static void pushContexts(int count) {
    for (int i = 0; i < count; ++i) pushFakeCudaContext();
  }
};

// A bchw fp32 record in bgr, so that a test sees whether fields were kept.
OmbrixTensor sample(std::vector<int64_t> sizes = {1, 3, 2, 4}) {
  // The default shape has 1 * 3 * 2 * 4 = 24 elements, numbered 0 to 23 and shifted by 5, so the
  // values run from -5 to 18. Having both signs and a zero makes clamping and comparisons
  // meaningful.
  const int64_t count = c10::multiply_integers(sizes);
  return OmbrixTensor::fromTensor(at::arange(count, at::kFloat).reshape(sizes).sub(5.0),
                                  TensorOrder::bchw, ColorFormat::bgr);
}

// Compares only the record's own fields and never asks the tensor, so callers check the element
// type or shape themselves where it matters.
void expectFields(const OmbrixTensor& record, TensorOrder order, DeviceType device,
                  TensorType type, ColorFormat format, const std::string& what) {
  EXPECT_EQ(record.order, order) << what;
  EXPECT_EQ(record.device, device) << what;
  EXPECT_EQ(record.type, type) << what;
  EXPECT_EQ(record.format, format) << what;
}

TEST_F(Tensor, ElementOperationsMatchLibtorchAndKeepTheFields) {
  const OmbrixTensor x = sample();
  // The order and format differ from those of x on purpose: if a result took its fields from the
  // right operand, it would show hw or lab instead of bchw and bgr.
  const OmbrixTensor y = OmbrixTensor::fromTensor(at::full({1, 3, 2, 4}, 2.5f), TensorOrder::hw,
                                                  ColorFormat::lab);
  const at::Tensor t = x.tensor;
  struct Case {
    const char* name;
    std::function<OmbrixTensor()> run;
    at::Tensor expected;
  };
  // The expected tensors are computed while this table is built, but the lambdas run only in the
  // loop. An operation that wrote into x would therefore throw off the rows after it.
  const Case cases[] = {
      {"add record", [&] { return x.add(y); }, t + y.tensor},
      {"add tensor", [&] { return x.add(y.tensor); }, t + y.tensor},
      {"add double", [&] { return x.add(1.5); }, t + 1.5},
      {"sub record", [&] { return x.sub(y); }, t - y.tensor},
      {"sub double", [&] { return x.sub(1.5); }, t - 1.5},
      {"mul record", [&] { return x.mul(y); }, t * y.tensor},
      {"mul double", [&] { return x.mul(-2.0); }, t * -2.0},
      {"div record", [&] { return x.div(y); }, t / y.tensor},
      {"div double", [&] { return x.div(4.0); }, t / 4.0},
      {"oneMinus", [&] { return x.oneMinus(); }, 1.0 - t},
      {"clamp", [&] { return x.clamp(-1.0, 2.0); }, t.clamp(-1.0, 2.0)},
      {"contiguous", [&] { return x.contiguous(); }, t},
      {"max", [&] { return x.max(); }, t.max()},
      {"min", [&] { return x.min(); }, t.min()},
      {"sum keepdim", [&] { return x.sum({2, 3}, true); }, t.sum({2, 3}, true)},
      {"sum", [&] { return x.sum({1}, false); }, t.sum({1}, false)},
      {"index", [&] { return x.index({Slice(), Slice(1, 3)}, ColorFormat::keep); },
       t.index({Slice(), Slice(1, 3)})},
      {"repeat", [&] { return x.repeat({1, 2, 1, 1}, ColorFormat::bgr); }, t.repeat({1, 2, 1, 1})},
  };
  for (const Case& c : cases) {
    const OmbrixTensor result = c.run();
    EXPECT_TRUE(result.tensor.equal(c.expected)) << c.name;
    // The same four fields are expected for every row, even for max, min and sum, whose results no
    // longer have the shape of the input.
    expectFields(result, TensorOrder::bchw, DeviceType::cpu, TensorType::fp32, ColorFormat::bgr,
                 c.name);
  }
  EXPECT_TRUE(x.tensor.equal(t)) << "the receiver is never changed";
}

TEST_F(Tensor, ReductionsKeepTheOrderFieldOfTheirInput) {
  const OmbrixTensor largest = sample().max();
  // The result has no dimensions but still says bchw, so the order field of a reduction does not
  // tell its shape. The value is the last element, 23 - 5 = 18.
  EXPECT_EQ(largest.tensor.dim(), 0);
  EXPECT_EQ(largest.order, TensorOrder::bchw);
  EXPECT_FLOAT_EQ(largest.tensor.item<float>(), 18.0f);
}

TEST_F(Tensor, ComparisonsGiveRawBooleanMasksButKeepTheTypeField) {
  const OmbrixTensor x = sample();
  struct Case {
    const char* name;
    OmbrixTensor result;
    at::Tensor expected;
  };
  // The sample holds exactly one zero, which separates the operators: of 24 values, ge gives 19
  // true, gt gives 18 and le gives 6.
  const Case cases[] = {{"ge", x.ge(0.0), x.tensor >= 0.0},
                        {"gt", x.gt(0.0), x.tensor > 0.0},
                        {"le", x.le(0.0), x.tensor <= 0.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.tensor.scalar_type(), at::kBool) << c.name;
    EXPECT_TRUE(c.result.tensor.equal(c.expected)) << c.name;
    // The mask's elements are boolean while the type field still says fp32. Code that needs the
    // real element type of a mask must ask the tensor. The format does change, from bgr to raw.
    expectFields(c.result, TensorOrder::bchw, DeviceType::cpu, TensorType::fp32, ColorFormat::raw,
                 c.name);
  }
}

TEST_F(Tensor, FormatArgumentsOfIndexAndRepeat) {
  const OmbrixTensor x = sample();
  EXPECT_EQ(x.index({Slice(), Slice(0, 1)}, ColorFormat::keep).format, ColorFormat::bgr);
  EXPECT_EQ(x.index({Slice(), Slice(0, 1)}, ColorFormat::l).format, ColorFormat::l);
  // The two methods treat keep differently: index replaces it with the receiver's format, while
  // repeat stores the argument as given, so the result is literally marked keep.
  EXPECT_EQ(x.repeat({1, 1, 1, 1}, ColorFormat::keep).format, ColorFormat::keep);
}

TEST_F(Tensor, IndexPutWritesIntoTheSharedStorage) {
  const OmbrixTensor first = sample();
  const OmbrixTensor copy = first;
  // Copying a record copies only the handle to its storage, so this write through a const copy
  // reaches first as well. The index picks batch 0, channel 1, every row and column 0, which is
  // two elements; one is read through each record.
  const OmbrixTensor written = copy.indexPut({0, 1, Slice(), 0}, 42.0f);
  EXPECT_FLOAT_EQ(first.tensor.index({0, 1, 1, 0}).item<float>(), 42.0f);
  EXPECT_FLOAT_EQ(written.tensor.index({0, 1, 0, 0}).item<float>(), 42.0f);
  EXPECT_EQ(written.tensor.data_ptr(), first.tensor.data_ptr());
}

TEST_F(Tensor, FlipsMirrorWidthAndHeight) {
  const OmbrixTensor x = sample();
  const OmbrixTensor lr = x.fliplr();
  // The flipped dimension follows from the order field: width is dimension 3 in bchw but dimension
  // 1 in hw below.
  EXPECT_TRUE(lr.tensor.equal(x.tensor.flip({3})));
  EXPECT_EQ(lr.order, TensorOrder::bchw);
  EXPECT_TRUE(x.flipud().tensor.equal(x.tensor.flip({2})));

  const OmbrixTensor hw = OmbrixTensor::fromTensor(at::arange(6, at::kFloat).reshape({2, 3}),
                                                   TensorOrder::hw, ColorFormat::raw);
  EXPECT_TRUE(hw.fliplr().tensor.equal(hw.tensor.flip({1})));
  EXPECT_EQ(hw.fliplr().order, TensorOrder::hw);

  // A bchw record with a batch of two is refused rather than flipped.
  EXPECT_ANY_THROW(sample({2, 3, 2, 4}).fliplr());
}

TEST_F(Tensor, Creators) {
  const OmbrixTensor s = OmbrixTensor::scalar(2.5, DeviceType::cpu);
  // A scalar is stored as one dimension of length one with order c, not as a tensor without
  // dimensions.
  EXPECT_EQ(s.tensor.sizes(), at::IntArrayRef({1}));
  EXPECT_FLOAT_EQ(s.tensor.item<float>(), 2.5f);
  expectFields(s, TensorOrder::c, DeviceType::cpu, TensorType::fp32, ColorFormat::raw, "scalar");

  const OmbrixTensor ones = OmbrixTensor::ones({2, 3}, TensorOrder::hw, DeviceType::cpu,
                                               TensorType::byte, ColorFormat::alpha);
  EXPECT_TRUE(ones.tensor.equal(at::ones({2, 3}, at::kByte)));
  expectFields(ones, TensorOrder::hw, DeviceType::cpu, TensorType::byte, ColorFormat::alpha,
               "ones");
  // A zero dimension is valid and gives an empty tensor that keeps its requested type; only
  // negative sizes throw, as checked below.
  const OmbrixTensor zeros = OmbrixTensor::zeros({1, 0}, TensorOrder::hw, DeviceType::cpu,
                                                 TensorType::int32, ColorFormat::raw);
  EXPECT_EQ(zeros.tensor.numel(), 0);
  EXPECT_EQ(zeros.type, TensorType::int32);
  EXPECT_EQ(OmbrixTensor::ones({1, 0}, TensorOrder::hw, DeviceType::cpu, TensorType::fp32,
                               ColorFormat::raw)
                .tensor.numel(),
            0);

  EXPECT_THROW(OmbrixTensor::ones({1, -1}, TensorOrder::hw, DeviceType::cpu, TensorType::fp32,
                                  ColorFormat::raw),
               std::exception);
  EXPECT_TRUE(logged("size cannot be negative"));
  EXPECT_THROW(OmbrixTensor::zeros({-3}, TensorOrder::c, DeviceType::cpu, TensorType::fp32,
                                   ColorFormat::raw),
               std::exception);
}

TEST_F(Tensor, FromBlobWrapsTheMemoryWithoutCopying) {
  // The record borrows this memory, so the vector must outlive it and must not reallocate.
  std::vector<float> pixels = {1, 2, 3, 4, 5, 6};
  const OmbrixTensor record = OmbrixTensor::fromBlob(pixels.data(), {1, 2, 3}, TensorOrder::hwc,
                                                     DeviceType::cpu, TensorType::fp32,
                                                     ColorFormat::rgb);
  EXPECT_EQ(record.tensor.data_ptr(), pixels.data());
  // In a 1 x 2 x 3 hwc layout this is element 0 * 6 + 1 * 3 + 2 = 5, which holds 6.
  EXPECT_FLOAT_EQ(record.tensor.index({0, 1, 2}).item<float>(), 6.0f);
  expectFields(record, TensorOrder::hwc, DeviceType::cpu, TensorType::fp32, ColorFormat::rgb,
               "fromBlob");
}

TEST_F(Tensor, FromTensorReadsTheElementType) {
  const std::pair<at::ScalarType, TensorType> cases[] = {
      {at::kByte, TensorType::byte},   {at::kShort, TensorType::shortInt},
      {at::kHalf, TensorType::fp16},   {at::kFloat, TensorType::fp32},
      {at::kBool, TensorType::boolean}, {at::kInt, TensorType::int32}};
  for (const auto& [scalar, type] : cases) {
    const OmbrixTensor record =
        OmbrixTensor::fromTensor(at::zeros({2}, scalar), TensorOrder::c, ColorFormat::raw);
    EXPECT_EQ(record.type, type) << c10::toString(scalar);
    EXPECT_EQ(record.device, DeviceType::cpu);
    // Checked in both directions, so a type added to only one of the two mappings fails here once
    // it has a row.
    EXPECT_EQ(toScalarType(type), scalar);
  }
  // Double has no matching TensorType, so wrapping such a tensor throws instead of converting it,
  // and the scalar type's number is logged as well.
  EXPECT_THROW(OmbrixTensor::fromTensor(at::zeros({2}, at::kDouble), TensorOrder::c,
                                        ColorFormat::raw),
               std::exception);
  EXPECT_TRUE(logged("] 7"));  // libtorch's number for double
  EXPECT_TRUE(logged("scalar type not known"));
}

TEST_F(Tensor, ConversionsToLibtorch) {
  EXPECT_THROW(toScalarType(static_cast<TensorType>(6)), std::exception);
  EXPECT_TRUE(logged("target type not implemented"));
  EXPECT_EQ(deviceTypeOf(c10::Device(c10::kCPU)), DeviceType::cpu);
  // The device index is dropped, so cuda:1 is plain cuda. A c10::Device only describes a device,
  // so no GPU is needed.
  EXPECT_EQ(deviceTypeOf(c10::Device(c10::kCUDA, 1)), DeviceType::cuda);
  EXPECT_EQ(sizesOf(at::zeros({2, 0, 5})), (std::vector<int64_t>{2, 0, 5}));
}

TEST_F(Tensor, SizeAccessorsFollowTheRecordsOrder) {
  const OmbrixTensor bhw = OmbrixTensor::fromTensor(at::zeros({2, 5, 7}), TensorOrder::bhw,
                                                    ColorFormat::raw);
  // The bhw order has no channel dimension, and channels() answers 1 for it instead of failing.
  EXPECT_EQ(bhw.channels(), 1);
  EXPECT_EQ(bhw.height(), 5);
  EXPECT_EQ(bhw.width(), 7);
  const OmbrixTensor bhwc = OmbrixTensor::fromTensor(at::zeros({1, 5, 7, 3}), TensorOrder::bhwc,
                                                     ColorFormat::rgb);
  EXPECT_EQ(bhwc.channels(), 3);
  EXPECT_EQ(bhwc.height(), 5);
  EXPECT_EQ(bhwc.width(), 7);
  // Only the order field of the copy is changed, while the tensor keeps its four dimensions. The
  // exception therefore depends on the order alone, even for nbchw.
  for (TensorOrder order : {TensorOrder::bch, TensorOrder::ch, TensorOrder::nbchw}) {
    OmbrixTensor record = bhwc;
    record.order = order;
    try {
      record.channels();
      // Reached only when channels() returned normally, which would otherwise let the test pass
      // without checking anything.
      ADD_FAILURE() << orderName(order);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "order not implemented in get nchannels");
    }
  }
}

TEST_F(Tensor, DeviceMoveToCpuPopsContextsAndLogs) {
  // The sample is already on the CPU, so the contexts are popped even when the data has no need to
  // move.
  pushContexts(3);
  const OmbrixTensor moved = sample().toDevice(DeviceType::cpu);
  EXPECT_EQ(currentCudaContextDepth(), 0);
  EXPECT_EQ(moved.device, DeviceType::cpu);
  EXPECT_TRUE(logged("tensor is now on cpu"));
  pushContexts(1);
  sample().toCpu();
  EXPECT_EQ(currentCudaContextDepth(), 0);
}

TEST_F(Tensor, OneMovePopsAtMostTenContexts) {
  // Each row starts from 12 contexts. One call removes at most ten, so 2 must remain, and a second
  // pass inside the same call would leave none.
  const std::pair<const char*, std::function<void()>> moves[] = {
      {"toDevice", [] { sample().toDevice(DeviceType::cpu); }},
      {"toType", [] { sample().toType(TensorType::fp32); }},
      {"zeros",
       [] {
         OmbrixTensor::zeros({1}, TensorOrder::c, DeviceType::cpu, TensorType::fp32,
                             ColorFormat::raw);
       }},
  };
  for (const auto& [name, move] : moves) {
    clearFakeCudaContexts();
    pushContexts(12);
    move();
    EXPECT_EQ(currentCudaContextDepth(), 2) << name;
  }
}

TEST_F(Tensor, OnesFromBlobAndElementOperationsLeaveContextsAlone) {
  pushContexts(2);
  // Declared before the chain, which reads this memory through fromBlob. None of the calls here
  // may pop, not even toOrder, so both contexts stay.
  std::vector<float> data(4);
  OmbrixTensor::ones({2}, TensorOrder::c, DeviceType::cpu, TensorType::fp32, ColorFormat::raw);
  OmbrixTensor::fromBlob(data.data(), {4}, TensorOrder::c, DeviceType::cpu, TensorType::fp32,
                         ColorFormat::raw)
      .add(1.0)
      .toOrder(TensorOrder::bchw);
  EXPECT_EQ(currentCudaContextDepth(), 2);
}

TEST_F(Tensor, MovingToCudaFailsCleanlyOnThisBuild) {
  const OmbrixTensor x = sample();
  EXPECT_THROW(x.toDevice(DeviceType::cuda), std::exception);
  // A failed move leaves the source record usable, with its device field and its tensor still
  // agreeing on the CPU.
  EXPECT_EQ(x.device, DeviceType::cpu);
  EXPECT_TRUE(x.tensor.device().is_cpu());
  EXPECT_THROW(OmbrixTensor::ones({1}, TensorOrder::c, DeviceType::cuda, TensorType::fp32,
                                  ColorFormat::raw),
               std::exception);
}

TEST_F(Tensor, MoveToAnUnknownDeviceFailsAfterTheMove) {
  EXPECT_THROW(sample().toDevice(static_cast<DeviceType>(2)), std::exception);
  EXPECT_TRUE(logged("device type not known"));
}

TEST_F(Tensor, TypeMoves) {
  // Clamped first because the sample goes down to -5, which a byte cannot hold; afterwards the
  // values lie between 0 and 18.
  const OmbrixTensor bytes = sample().clamp(0.0, 255.0).toType(TensorType::byte);
  EXPECT_EQ(bytes.tensor.scalar_type(), at::kByte);
  EXPECT_EQ(bytes.type, TensorType::byte);
  EXPECT_EQ(bytes.tensorType(), TensorType::byte);
  EXPECT_EQ(bytes.format, ColorFormat::bgr);
  EXPECT_TRUE(logged("tensor now has format byte"));

  pushContexts(2);
  EXPECT_THROW(sample().toType(static_cast<TensorType>(9)), std::exception);
  EXPECT_TRUE(logged("target type not implemented"));
  // A valid conversion would have popped both contexts, so a depth of 2 shows that the type is
  // checked first.
  EXPECT_EQ(currentCudaContextDepth(), 2) << "refused before any context is popped";
}

TEST_F(Tensor, ValueHoldsItsAlternativesByIndex) {
  // A default value holds None in alternative 1, not an empty tensor in alternative 0, so
  // toTensor() throws on it.
  const OmbrixIValue none;
  EXPECT_EQ(none.index(), 1u);
  EXPECT_TRUE(std::get<1>(none).isNone());
  EXPECT_THROW(none.toTensor(), std::bad_variant_access);
  EXPECT_THROW(OmbrixIValue(7).toTensor(), std::bad_variant_access);
  EXPECT_EQ(std::get<2>(OmbrixIValue(7)), 7);
  const OmbrixIValue real(2.5);
  ASSERT_EQ(real.index(), 1u) << "a double is not narrowed into the int alternative";
  EXPECT_DOUBLE_EQ(std::get<1>(real).toDouble(), 2.5);

  const OmbrixTensor x = sample();
  OmbrixIValue value(x);
  EXPECT_EQ(value.index(), 0u);
  // Wrapping a record shares its storage; no elements are copied.
  EXPECT_EQ(value.toTensor().tensor.data_ptr(), x.tensor.data_ptr());

  OmbrixIValue list(std::vector<OmbrixIValue>{value, OmbrixIValue(3)});
  EXPECT_EQ(list.index(), 3u);
  EXPECT_EQ(std::get<3>(list).size(), 2u);
  // A list of tensors has an alternative of its own, 4, apart from the list of mixed values at 3.
  EXPECT_EQ(OmbrixIValue(std::vector<OmbrixTensor>{x, x}).index(), 4u);

  // Assigning a record replaces the list and switches the active alternative from 3 to 0.
  list = x;
  EXPECT_EQ(list.index(), 0u);
  const OmbrixTensor y = sample().mul(2.0);
  list = y;
  EXPECT_EQ(list.toTensor().tensor.data_ptr(), y.tensor.data_ptr());
}

}  // namespace
}  // namespace ombrix
