// One model call: what the model is fed and how its result comes back.
#include <gtest/gtest.h>

#include <torch/script.h>

#include "model_test_support.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::bchwArgs;
using modeltest::fixtureDefinition;
using modeltest::image;
using testsupport::LogCapture;
namespace ids = korvane::fixtures;

// Uses a new model for each call and never loads it explicitly: forward does that itself. The
// model is gone on return, so the outputs are examined after its end. Tests about state kept
// between calls build their own model.
std::vector<OmbrixIValue> runOnce(const char* identifier, std::vector<OmbrixIValue> inputs,
                                  InferenceArgs args = bchwArgs(), std::string method = "forward") {
  OmbrixModel model(fixtureDefinition("fixture", identifier));
  return model.forward(std::move(inputs), CommonArgs{}, args, std::move(method));
}

// Throws std::bad_variant_access when the value is not a single tensor, so an output of the wrong
// kind fails the test.
at::Tensor tensorOf(const OmbrixIValue& value) { return std::get<0>(value).tensor; }

TEST(Forward, OneTensorComesBackAsOneOutputInTheAskedOrderAndFormat) {
  const OmbrixTensor input = image(4, 5);
  InferenceArgs args = bchwArgs();
  args.outputFormat = ColorFormat::raw;
  const auto outputs = runOnce(ids::kIdentity, {OmbrixIValue(input)}, args);
  // Moves no pixels, so the values must match exactly while order and format are read from the
  // wrapper around them.
  ASSERT_EQ(outputs.size(), 1u);
  const OmbrixTensor& output = std::get<0>(outputs[0]);
  EXPECT_TRUE(output.tensor.equal(input.tensor));
  EXPECT_EQ(output.order, TensorOrder::bchw);
  EXPECT_EQ(output.format, ColorFormat::raw);
  EXPECT_EQ(output.type, TensorType::fp32);
}

TEST(Forward, TupleAndListOutputsComeBackInOrder) {
  const OmbrixTensor input = image(3, 3);
  // Each output applies another formula to the input, which ties it to its place; the size is
  // asserted first because the elements are then indexed.
  const auto tuple = runOnce(ids::kTuple, {OmbrixIValue(input)});
  ASSERT_EQ(tuple.size(), 3u);
  EXPECT_TRUE(tensorOf(tuple[0]).equal(input.tensor));
  EXPECT_TRUE(tensorOf(tuple[1]).equal(input.tensor + 1));
  EXPECT_TRUE(tensorOf(tuple[2]).equal(input.tensor * 2));

  const auto list = runOnce(ids::kList, {OmbrixIValue(input)});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(tensorOf(list[0]).equal(input.tensor));
  EXPECT_TRUE(tensorOf(list[1]).equal(input.tensor * 3));
}

TEST(Forward, ATupleInsideATupleStaysWhole) {
  const auto outputs = runOnce(ids::kNestedTuple, {OmbrixIValue(image(2, 2))});
  ASSERT_EQ(outputs.size(), 2u);
  // Alternative 1 holds a raw torch value and alternative 0 a tensor. The inner tuple stays a
  // torch value and is not spread out, which would give more than two outputs.
  ASSERT_EQ(outputs[0].index(), 1u);
  EXPECT_TRUE(std::get<1>(outputs[0]).isTuple());
  EXPECT_EQ(outputs[1].index(), 0u);
}

// The payload is the number in the log line that tells the refused kinds apart.
struct RefusedReturn {
  const char* identifier;
  const char* payload;
};

class ForwardRefusedReturn : public ::testing::TestWithParam<RefusedReturn> {};

TEST_P(ForwardRefusedReturn, LogsItsKindAndThrows) {
  LogCapture log;
  // Any failure on the way would satisfy this expectation; the two log lines after it pin the
  // reason to the return type.
  EXPECT_THROW(runOnce(GetParam().identifier, {OmbrixIValue(image(2, 2))}), std::exception);
  EXPECT_TRUE(log.has(GetParam().payload));
  EXPECT_TRUE(log.has("cannot handle return type"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForwardRefusedReturn,
                         ::testing::Values(RefusedReturn{ids::kReturnsDict, "payload: 1"},
                                           RefusedReturn{ids::kReturnsDevice, "payload: 2"}));

TEST(Forward, PaddedInputIsCroppedBackAndOtherOutputsPassUntouched) {
  const OmbrixTensor input = image(37, 50);
  InferenceArgs args = bchwArgs();
  // The flag belongs to the first input. Both sides grow to the next multiple of 32, 37 to 64 and
  // 50 to 64, and the image output has to come back at 37 by 50.
  args.padInput[0] = true;
  const auto outputs = runOnce(ids::kShapeEcho, {OmbrixIValue(input)}, args);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(tensorOf(outputs[0]).equal(input.tensor));
  // The model itself saw the input padded to multiples of 32.
  ASSERT_EQ(outputs[1].index(), 3u);
  // The fixture returns the size it saw as a list, alternative 3, whose elements are torch ints.
  // The 64s also show that cropping leaves this output alone.
  std::vector<int64_t> fed;
  for (const OmbrixIValue& size : std::get<3>(outputs[1])) fed.push_back(std::get<1>(size).toInt());
  EXPECT_EQ(fed, (std::vector<int64_t>{1, 3, 64, 64}));
}

TEST(Forward, TheCallersInputsAreNotChanged) {
  const OmbrixTensor input = image(37, 50);
  std::vector<OmbrixIValue> inputs{OmbrixIValue(input)};
  InferenceArgs args = bchwArgs();
  args.padInput[0] = true;
  // Called directly because runOnce moves its inputs away, and this test needs the vector
  // afterwards. Padding done on the caller's tensor would show here as 64 by 64.
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  model.forward(inputs, CommonArgs{}, args, "forward");
  EXPECT_EQ(std::get<0>(inputs[0]).tensor.sizes(), (at::IntArrayRef{1, 3, 37, 50}));
}

TEST(Forward, TheSeedMakesARandomModelRepeat) {
  // One model serves all three calls, so equal results must come from seeding at each call and not
  // from a fresh load. The third call, with another seed, rules out a model that returns the same
  // values regardless.
  OmbrixModel model(fixtureDefinition("random", ids::kRandom));
  const OmbrixTensor input = image(8, 8);
  InferenceArgs args = bchwArgs();
  args.seed = 5;
  const at::Tensor first = tensorOf(model.forward({OmbrixIValue(input)}, {}, args, "forward")[0]);
  const at::Tensor again = tensorOf(model.forward({OmbrixIValue(input)}, {}, args, "forward")[0]);
  args.seed = 6;
  const at::Tensor other = tensorOf(model.forward({OmbrixIValue(input)}, {}, args, "forward")[0]);
  EXPECT_TRUE(first.equal(again));
  EXPECT_FALSE(first.equal(other));
}

TEST(Forward, ALargeIntReachesTheModelAs32Bits) {
  const OmbrixTensor input = image(2, 2);
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1 and the model adds 1.
  const auto outputs = runOnce(ids::kAddInt, {OmbrixIValue(input), OmbrixIValue(c10::IValue(int64_t{4294967297}))});
  EXPECT_TRUE(tensorOf(outputs[0]).equal(input.tensor + 1));
}

TEST(Forward, AByteInputStaysByte) {
  const OmbrixTensor bytes =
      OmbrixTensor::fromTensor(at::full({1, 1, 2, 2}, 7, at::kByte), TensorOrder::bchw, ColorFormat::raw);
  const auto outputs = runOnce(ids::kIdentity, {OmbrixIValue(bytes)});
  // Checks both the tensor's own element type and the type noted in the wrapper, which could drift
  // apart.
  EXPECT_EQ(tensorOf(outputs[0]).scalar_type(), at::kByte);
  EXPECT_EQ(std::get<0>(outputs[0]).type, TensorType::byte);
}

TEST(Forward, ATensorListBecomesATorchTensorList) {
  const OmbrixTensor input = image(2, 2);
  // Tests the conversion alone, without a model. The second tensor is doubled so that a repeated
  // first element would be noticed.
  const c10::IValue value = toTorchValue(OmbrixIValue(std::vector<OmbrixTensor>{input, input.mul(2.0)}));
  ASSERT_TRUE(value.isTensorList());
  const auto tensors = value.toTensorVector();
  ASSERT_EQ(tensors.size(), 2u);
  EXPECT_TRUE(tensors[1].equal(input.tensor * 2));
}

TEST(Forward, FeedSizesOutsideOneToElevenAreRefused) {
  for (size_t count : {size_t{0}, size_t{12}}) {
    // A new capture for each count, so the message logged for 0 inputs cannot answer for 12. The
    // text matters because TorchScript may itself throw on a wrong number of arguments.
    LogCapture log;
    std::vector<OmbrixIValue> inputs(count, OmbrixIValue(image(2, 2)));
    EXPECT_THROW(runOnce(ids::kIdentity, inputs), std::exception) << count;
    EXPECT_TRUE(log.has("forward cannot take that much arguments")) << count;
  }
}

TEST(Forward, APlainIntInputIsRefused) {
  LogCapture log;
  // A bare int32_t is a different alternative of the variant from an int wrapped in c10::IValue,
  // which the test with the large int passes successfully.
  EXPECT_THROW(runOnce(ids::kIdentity, {OmbrixIValue(int32_t{3})}), std::exception);
  EXPECT_TRUE(log.has("tensor contains no valid content"));
}

TEST(Forward, AMissingMethodFailsAndANamedOneRuns) {
  OmbrixModel model(fixtureDefinition("no forward", ids::kNoForward));
  const OmbrixTensor input = image(2, 2);
  // The same model is used again below, so a failed lookup of a method must leave it usable.
  EXPECT_THROW(model.forward({OmbrixIValue(input)}, {}, bchwArgs(), "forward"), std::exception);
  const auto outputs = model.forward({OmbrixIValue(input)}, {}, bchwArgs(), "other");
  EXPECT_TRUE(tensorOf(outputs[0]).equal(input.tensor));
}

TEST(Forward, AfterUnloadItLoadsAgainOnTheCpu) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  model.forward({OmbrixIValue(image(2, 2))}, {}, bchwArgs(), "forward");
  model.unload();
  // No load in between: forward has to notice that the model was unloaded and bring it back.
  // Default common arguments put it on the CPU.
  const auto outputs = model.forward({OmbrixIValue(image(2, 2))}, {}, bchwArgs(), "forward");
  EXPECT_TRUE(model.isLoaded());
  EXPECT_EQ(model.currentDevice(), DeviceType::cpu);
  EXPECT_EQ(outputs.size(), 1u);
}

TEST(Forward, GradientsAreOffDuringTheCall) {
  const at::Tensor leaf = at::ones({1, 1, 2, 2}).requires_grad_(true);
  // The input requires gradients, so x + 1 would too if recording were on. The second output is
  // examined because the first is the input itself and could carry the flag along.
  const auto outputs = runOnce(ids::kTuple, {OmbrixIValue(OmbrixTensor::fromTensor(
                                                leaf, TensorOrder::bchw, ColorFormat::raw))});
  EXPECT_FALSE(tensorOf(outputs[1]).requires_grad());
  // The switch is thread-wide state, so the call must restore it for the caller.
  EXPECT_TRUE(at::GradMode::is_enabled());
}

}  // namespace
}  // namespace ombrix
