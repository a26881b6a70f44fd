/*
 * Pins the default values of the settings structs and checks that they copy as plain values, so
 * that a changed default shows up as a failed test.
 */
#include "ombrix-ai/foundation/settings.h"

#include <gtest/gtest.h>

namespace {

using namespace ombrix;

TEST(Settings, InferenceArgsDefaultIsOnePlainForwardCall) {
  const InferenceArgs args;
  EXPECT_FALSE(args.half);
  EXPECT_EQ(args.mode, InferenceMode::forward);
  EXPECT_TRUE(args.batchSamples);
  EXPECT_EQ(args.sampleCount, 1);
  EXPECT_EQ(args.shrinkInterpolation, Interpolation::bilinear);
  EXPECT_FALSE(args.shrinkBeforePad);
  EXPECT_EQ(args.sliceCount, 1);
  EXPECT_EQ(args.sliceOverlap, 0);
  for (bool pad : args.padInput) EXPECT_FALSE(pad);
  // The loop above would also pass on an empty container, so the count of ten is checked
  // separately.
  EXPECT_EQ(args.padInput.size(), 10u);
  EXPECT_EQ(args.jitterPadMode, 1);
  EXPECT_EQ(args.maxExtension, 32);
  EXPECT_EQ(args.outputScaleNum, 1);
  EXPECT_EQ(args.outputScaleDen, 1);
  EXPECT_EQ(args.outputOrder, TensorOrder::nonInit);
  EXPECT_EQ(args.outputFormat, ColorFormat::noFormat);
  EXPECT_EQ(args.seed, 0);
  EXPECT_FALSE(args.freeMemoryFirst);
}

TEST(Settings, CommonArgsDefaultIsCpuWithBothSwitchesOff) {
  const CommonArgs args;
  EXPECT_FALSE(args.deactivatePrerendering);
  EXPECT_FALSE(args.writeLogs);
  EXPECT_EQ(args.device, DeviceType::cpu);
}

TEST(Settings, CopiesAreIndependentValues) {
  InferenceArgs render;
  InferenceArgs call = render;
  call.mode = InferenceMode::multisample;
  // A pad array shared between the copies would show this write in render.padInput[0] below.
  call.padInput[0] = true;
  call.outputOrder = TensorOrder::bchw;
  EXPECT_EQ(render.mode, InferenceMode::forward);
  EXPECT_FALSE(render.padInput[0]);
  EXPECT_EQ(render.outputOrder, TensorOrder::nonInit);

  // A mode outside the three is kept as given; only a model call refuses it.
  call.mode = static_cast<InferenceMode>(3);
  // The cast back gives 3, so the struct neither clamps the mode nor replaces it with a default.
  EXPECT_EQ(static_cast<int32_t>(call.mode), 3);
}

TEST(Settings, ModelIdentKeepsItsName) {
  const ModelIdent ident(std::string("gup4"));
  EXPECT_EQ(ident.name, "gup4");
}

}  // namespace
