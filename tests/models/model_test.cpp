// The model object: loading (and its failures), the half copy, device moves,
// unloading and the model hash; the render-time CUDA and fusion settings.
#include <gtest/gtest.h>

#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/script.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "model_test_support.h"
#include "ombrix-ai/platform/cuda.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::fixtureDefinition;
using modeltest::FixtureOptions;
using modeltest::readFile;
using modeltest::ScratchFolder;
using modeltest::widen;
using testsupport::LogCapture;
namespace ids = korvane::fixtures;

// Exercises the model object on its own, built from a fixture definition or from a small module
// written to a scratch folder. Loading fills the float module and, if the definition asks for it,
// a half copy; device moves choose between the two, and unloading drops them while the definition
// stays for another load. Failures are checked as closely as successes: a failed load must hold
// nothing, and a failed move must leave a model that runs on the CPU. The end of the file covers
// the hash, field layout, attributes, CUDA contexts and fusion settings.
const std::string fileMissingText =
    "Model file was not found. This means the installation is probably faulty. Please open "
    "support ticket.";

// The directory is fixed at build time. A test reads a fixture's raw bytes through this path to
// make a damaged copy.
std::string fixturePath(const std::string& identifier) {
  return std::string(KORVANE_FIXTURE_MODEL_DIR) + "/" + identifier + ".bin";
}


// A module with one float weight, saved plain as <name>.bin.
void writeWeightModule(const ScratchFolder& folder, const std::string& name, at::ScalarType type) {
  torch::jit::Module module("__torch__.Weighted");
  module.register_attribute("training", c10::BoolType::get(), true);
  // Converted before it is registered, so the archive really holds weights of `type`. The value
  // 0.25 is exact in both half and float.
  module.register_parameter("weight", torch::full({2}, 0.25).to(type), false);
  // The float() call lets the same source run whether the weight is half or float. Two elements of
  // 0.25 sum to 0.5, so the output is half the input.
  module.define("def forward(self, x):\n  return x * self.weight.float().sum()\n");
  std::ostringstream archive;
  module.save(archive);
  folder.write(name + ".bin", archive.str());
}

// The module must have a `weight`, because attr() throws for a name it lacks.
at::ScalarType weightType(const torch::jit::Module* module) {
  return module->attr("weight").toTensor().scalar_type();
}

TEST(ModelLoad, ParsesAScrambledFileOnce) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  LogCapture log;
  model.load();
  EXPECT_TRUE(model.isLoaded());
  EXPECT_NE(model.activeModule(), nullptr);
  // The fixture's default options ask for no half copy, so the pointer stays null after a
  // successful load.
  EXPECT_EQ(model.halfCopy(), nullptr);
  EXPECT_EQ(model.currentDevice(), DeviceType::cpu);
  EXPECT_EQ(model.currentPrecision(), ModelType::original);
  EXPECT_TRUE(log.has("start parsing model..."));
  EXPECT_TRUE(log.has("finished parsing model..."));
  EXPECT_TRUE(log.has("setup model identity"));
  EXPECT_FALSE(model.activeModule()->is_training());

  // A new capture starts without the lines of the first load, so a parsing line found here could
  // only come from the second call.
  LogCapture second;
  model.load();
  EXPECT_FALSE(second.has("start parsing model..."));
}

// The label both picks what is put into the folder and names the test. "missing" matches no branch
// below, so its folder stays empty.
struct BadFileCase {
  const char* label;
  bool deprecated;
  std::string expected;
};

class ModelLoadFailure : public ::testing::TestWithParam<BadFileCase> {};

// Every broken installation ends in the user's text, with nothing held.
TEST_P(ModelLoadFailure, GivesTheUserTextAndHoldsNothing) {
  const BadFileCase& badCase = GetParam();
  ScratchFolder folder;
  // Made a std::string so that the comparisons below compare text and not pointers.
  const std::string label = badCase.label;
  const std::string identifier = "0123456789abcdef0123456789abcdef";
  // The file exists and can be read, so it is the parser that has to refuse it.
  if (label == "garbage") folder.write(identifier + ".bin", std::string(300, '\x5a'));
  if (label == "truncated") {
    const std::string whole = readFile(fixturePath(ids::kPlainIdentity));
    ASSERT_GT(whole.size(), 100u);
    // The archive is a zip file with its directory at the end, so the first half alone has lost
    // the index that the parser needs.
    folder.write(identifier + ".bin", whole.substr(0, whole.size() / 2));
  }
  // The path exists but is not a regular file, and the user gets the same text as for an absent
  // one.
  if (label == "directory") std::filesystem::create_directory(folder.path / (identifier + ".bin"));
  FixtureOptions options = folder.plain();
  // For a missing file, this flag replaces the usual text with the one that points to the
  // instructions.
  options.deprecated = badCase.deprecated;
  if (label == "no folder") options.folder = widen((folder.path / "absent").string());

  OmbrixModel model(fixtureDefinition("broken", identifier, options));
  LogCapture log;
  try {
    model.load();
    FAIL() << label << " loaded";
  } catch (const ::MessageToUserException& error) {
    EXPECT_EQ(std::string(error.message), badCase.expected) << label;
  }
  EXPECT_TRUE(log.has(badCase.expected)) << label;
  // After the failure the object must look like one that was never loaded, so a later load starts
  // from the beginning.
  EXPECT_FALSE(model.isLoaded());
  EXPECT_EQ(model.activeModule(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ModelLoadFailure,
    ::testing::Values(
        BadFileCase{"missing", false, fileMissingText},
        BadFileCase{"no folder", false, fileMissingText},
        BadFileCase{"directory", false, fileMissingText},
        BadFileCase{"missing", true,
                    std::string("Model is deprecated. In order to use it follow instructions on ") +
                        settings::docsAddress},
        BadFileCase{"garbage", false, "Error during model parsing."},
        BadFileCase{"truncated", false, "Error during model parsing."}),
    [](const auto& info) {
      // "missing" appears twice in the list, and the suffix keeps the two test names distinct, as
      // GoogleTest requires.
      std::string name = std::string(info.param.label) + (info.param.deprecated ? "_deprecated" : "");
      // Test names may not contain spaces, so "no folder" becomes "no_folder".
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(ModelLoad, MissingFileLogsTheCauseFirst) {
  FixtureOptions options;
  options.folder = L"/nonexistent-korvane-folder";
  OmbrixModel model(fixtureDefinition("gone", ids::kIdentity, options));
  LogCapture log;
  EXPECT_THROW(model.load(), ::MessageToUserException);
  // The text shown to the user does not say which step failed, so these log lines are what a
  // maintainer has to go by.
  EXPECT_TRUE(log.has("file not found"));
  EXPECT_TRUE(log.has("loading resource failed"));
}

TEST(ModelLoad, AFailedLoadCanBeRepeatedOnceTheFileIsThere) {
  ScratchFolder folder;
  // Building the model does not touch the file, so the definition may name one that does not exist
  // yet.
  OmbrixModel model(fixtureDefinition("late", "weighted", folder.plain()));
  EXPECT_THROW(model.load(), ::MessageToUserException);
  writeWeightModule(folder, "weighted", at::kFloat);
  // The same object is used again, so the failed attempt must not have left a state that blocks
  // loading.
  model.load();
  EXPECT_TRUE(model.isLoaded());
}

// The first two flags go into the definition, and `fileType` is the precision actually written to
// the file. `halfCopy` says whether a copy is expected, and `halfType` is read only if it is.
struct HalfCase {
  bool hasHalf;
  bool storedHalf;
  at::ScalarType fileType;
  bool halfCopy;
  at::ScalarType halfType;
};

class ModelHalfCopy : public ::testing::TestWithParam<HalfCase> {};

TEST_P(ModelHalfCopy, FloatModuleIsFloatAndHalfCopyIsHalf) {
  const HalfCase& halfCase = GetParam();
  ScratchFolder folder;
  writeWeightModule(folder, "weighted", halfCase.fileType);
  FixtureOptions options = folder.plain();
  options.hasHalf = halfCase.hasHalf;
  options.storedHalf = halfCase.storedHalf;
  OmbrixModel model(fixtureDefinition("weighted", "weighted", options));
  model.load();
  // The active module is float in each case, so weights stored as half have to be widened on
  // loading.
  EXPECT_EQ(weightType(model.activeModule()), at::kFloat);
  // An ASSERT, because the lines below use the pointer when a copy is expected.
  ASSERT_EQ(model.halfCopy() != nullptr, halfCase.halfCopy);
  if (halfCase.halfCopy) {
    EXPECT_EQ(weightType(model.halfCopy()), halfCase.halfType);
    EXPECT_FALSE(model.halfCopy()->is_training());
  }
}

// Covers the four combinations of the two flags. In the third row the file holds half weights but
// no copy is wanted, so only the widened float module remains.
INSTANTIATE_TEST_SUITE_P(Precisions, ModelHalfCopy,
                         ::testing::Values(HalfCase{true, false, at::kFloat, true, at::kHalf},
                                           HalfCase{true, true, at::kHalf, true, at::kHalf},
                                           HalfCase{false, true, at::kHalf, false, at::kHalf},
                                           HalfCase{false, false, at::kFloat, false, at::kHalf}));

TEST(ModelHalfCopy, StoredHalfFixtureKeepsTheFilesWeights) {
  FixtureOptions options;
  options.hasHalf = true;
  options.storedHalf = true;
  OmbrixModel model(fixtureDefinition("stored half", ids::kStoredHalf, options));
  model.load();
  EXPECT_EQ(weightType(model.halfCopy()), at::kHalf);
  EXPECT_EQ(weightType(model.activeModule()), at::kFloat);
  // Widening from half to float loses nothing, so 0.5 has to come out unchanged. item() also
  // requires that the tensor has a single element.
  EXPECT_FLOAT_EQ(model.activeModule()->attr("weight").toTensor().item<float>(), 0.5f);
}

// One requested move and its expected outcome. `load` false leaves the model unloaded, `line` is
// the log text that must appear, and `throws` marks the rows in which the CUDA move is really
// tried.
struct DeviceCase {
  const char* label;
  bool load;
  bool allowCuda;
  bool hasHalf;
  DeviceType device;
  ModelType precision;
  const char* line;
  bool throws;
};

class ModelDevice : public ::testing::TestWithParam<DeviceCase> {};

// CUDA is absent here: a real CUDA move must fail cleanly and leave a model that
// still runs on the CPU.
TEST_P(ModelDevice, MovesOrStaysWithItsLogLine) {
  const DeviceCase& deviceCase = GetParam();
  FixtureOptions options;
  options.allowCuda = deviceCase.allowCuda;
  options.hasHalf = deviceCase.hasHalf;
  options.storedHalf = true;
  // A module with a weight: moving one without tensors never touches CUDA.
  OmbrixModel model(fixtureDefinition("weighted", ids::kStoredHalf, options));
  if (deviceCase.load) model.load();
  LogCapture log;
  if (deviceCase.throws) {
    EXPECT_THROW(model.setDevice(deviceCase.device, deviceCase.precision), std::exception);
  } else {
    model.setDevice(deviceCase.device, deviceCase.precision);
  }
  // The chosen branch is logged before the move is tried, so the line is there even when the move
  // throws.
  EXPECT_TRUE(log.has(deviceCase.line)) << deviceCase.label;
  EXPECT_EQ(model.isLoaded(), deviceCase.load);
  // An unloaded model has no module to run, so the remaining checks would use a null pointer.
  if (!deviceCase.load) return;
  EXPECT_EQ(model.currentDevice(), DeviceType::cpu) << deviceCase.label;
  EXPECT_EQ(model.currentPrecision(), ModelType::original) << deviceCase.label;
  // Running the model shows that the weights are still usable on the CPU, which the reported
  // device alone would not prove after a failed move.
  const auto out = model.activeModule()->forward({torch::ones({1})}).toTensor();
  EXPECT_EQ(out.device().type(), torch::kCPU);
}

// Half precision is used only on CUDA: asked for on the CPU, the model stays as it is, and on CUDA
// without a half copy the float module is taken instead. Forbidden CUDA is no error either, only a
// logged refusal.
INSTANTIATE_TEST_SUITE_P(
    Moves, ModelDevice,
    ::testing::Values(
        DeviceCase{"not loaded", false, true, false, DeviceType::cuda, ModelType::original,
                   "model is not loaded, do nothing...", false},
        DeviceCase{"same", true, true, false, DeviceType::cpu, ModelType::original,
                   "model already in right mode", false},
        DeviceCase{"cuda forbidden", true, false, false, DeviceType::cuda, ModelType::original,
                   "keep model where it is, not set to cuda...", false},
        DeviceCase{"half on cpu", true, true, true, DeviceType::cpu, ModelType::half,
                   "keep model where it is, not set to cpu...", false},
        DeviceCase{"cuda float", true, true, false, DeviceType::cuda, ModelType::original,
                   "nvidia gpu, float", true},
        DeviceCase{"cuda half without half copy", true, true, false, DeviceType::cuda,
                   ModelType::half, "nvidia gpu, float", true},
        DeviceCase{"cuda half", true, true, true, DeviceType::cuda, ModelType::half,
                   "nvidia gpu, fp16", true}),
    [](const auto& info) {
      std::string name = info.param.label;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(ModelDevice, AMovePopsTheThreadsCudaContexts) {
  // The fake contexts outlive a test, so they are cleared before the count starts and again at the
  // end.
  platform::clearFakeCudaContexts();
  FixtureOptions options;
  options.storedHalf = true;
  OmbrixModel model(fixtureDefinition("weighted", ids::kStoredHalf, options));
  model.load();
  for (int i = 0; i < 3; ++i) platform::pushFakeCudaContext();
  model.setDevice(DeviceType::cpu, ModelType::original);  // already there: nothing popped
  EXPECT_EQ(platform::currentCudaContextDepth(), 3);
  EXPECT_THROW(model.setDevice(DeviceType::cuda, ModelType::original), std::exception);
  // All three contexts are gone although the move itself failed, so popping them does not depend
  // on its success.
  EXPECT_EQ(platform::currentCudaContextDepth(), 0);
  platform::clearFakeCudaContexts();
}

TEST(ModelUnload, FreesTheModulesAndLoadsAgain) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  model.load();
  LogCapture log;
  model.unload();
  EXPECT_FALSE(model.isLoaded());
  EXPECT_EQ(model.activeModule(), nullptr);
  // The logged state is the one from before the unload, hence "true".
  EXPECT_TRUE(log.has("unload identity which is loaded: true"));
  EXPECT_TRUE(log.has("unloaded identity"));
  // The definition survives the unload, so the same object can read its file again.
  model.load();
  EXPECT_TRUE(model.isLoaded());
  EXPECT_EQ(model.currentDevice(), DeviceType::cpu);
}

TEST(ModelHash, StandsForNameAndAttributesOnly) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  const OpHash before = model.hash();
  OpHash expected;
  hashString("identity", expected);
  EXPECT_EQ(before, expected);
  model.load();
  // The hash was first taken before loading, and it must not change once weights are present.
  EXPECT_EQ(model.hash(), before);

  OmbrixModel sameName(fixtureDefinition("identity", ids::kSum));
  // Two different files under one name hash alike, so a name must be unique wherever this hash
  // stands for a model.
  EXPECT_EQ(sameName.hash(), before);
  OmbrixModel otherName(fixtureDefinition("identity2", ids::kIdentity));
  EXPECT_NE(otherName.hash(), before);

  OmbrixModel withAttribute(fixtureDefinition("identity", ids::kIdentity));
  withAttribute.floatAttributes["gain"] = 2.0f;
  OpHash attributed;
  hashString("identity", attributed);
  // The attribute follows the name as raw bytes: four letters of "gain" without a closing null,
  // then the four bytes of the float. Another order would give another hash.
  hashBytes("gain", 4, attributed);
  const float gain = 2.0f;
  hashBytes(&gain, 4, attributed);
  EXPECT_EQ(withAttribute.hash(), attributed);
}

TEST(ModelLayout, TheAttributeMapsAreTheLastFields) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  // Measures a field's distance in bytes from the start of the object, so the checks below depend
  // on the real memory layout.
  const auto offset = [&](const void* field) {
    return static_cast<size_t>(static_cast<const char*>(field) -
                               reinterpret_cast<const char*>(&model));
  };
  // After active, floatModule, halfModule, device, precision, definition and loaded.
  EXPECT_EQ(offset(&model.floatAttributes) + sizeof(model.floatAttributes),
            offset(&model.stringAttributes));
  // The end of the second map must be the end of the object, so a field added after it fails the
  // test.
  EXPECT_EQ(offset(&model.stringAttributes) + sizeof(model.stringAttributes), sizeof(OmbrixModel));
}

TEST(ModelAttribute, AnAttributeTheModuleLacksIsOnlyWarned) {
  OmbrixModel model(fixtureDefinition("identity", ids::kIdentity));
  // Set before load(), because that is when the attributes are applied to the module.
  model.stringAttributes["missing"] = "value";
  LogCapture log;
  model.load();
  EXPECT_TRUE(model.isLoaded());
  EXPECT_TRUE(log.has("missing, value"));
  // The error is caught while the attribute is being applied, so one unknown name does not stop
  // the model from loading.
  EXPECT_TRUE(log.has("exception in attribute"));
}

TEST(PopCudaContexts, PopsAtMostTenAndOnlyWhenAsked) {
  platform::clearFakeCudaContexts();
  for (int i = 0; i < 12; ++i) platform::pushFakeCudaContext();
  // With false the call must leave all twelve contexts on the stack.
  popCudaContexts(false);
  EXPECT_EQ(platform::currentCudaContextDepth(), 12);
  popCudaContexts(true);
  // Twelve contexts less the limit of ten leaves two. The limit bounds the loop even if the stack
  // is deeper.
  EXPECT_EQ(platform::currentCudaContextDepth(), 2);
  platform::clearFakeCudaContexts();
}

TEST(ConfigureJitFusion, SetsDynamicThenStaticAndNoOptimisation) {
  LogCapture log;
  configureJitFusion();
  // libtorch keeps this strategy for the whole process, so the setting stays in force for tests
  // that run later.
  const torch::jit::FusionStrategy strategy = torch::jit::getFusionStrategy();
  ASSERT_EQ(strategy.size(), 2u);
  // The order in the list counts: libtorch uses up the dynamic specialisation first and then the
  // static one, with one of each allowed here.
  EXPECT_EQ(strategy[0].first, torch::jit::FusionBehavior::DYNAMIC);
  EXPECT_EQ(strategy[0].second, 1u);
  EXPECT_EQ(strategy[1].first, torch::jit::FusionBehavior::STATIC);
  EXPECT_EQ(strategy[1].second, 1u);
  EXPECT_FALSE(torch::jit::getGraphExecutorOptimize());
  EXPECT_TRUE(log.has("set fusion..."));
}

}  // namespace
}  // namespace ombrix
