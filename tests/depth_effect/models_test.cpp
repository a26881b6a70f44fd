// The effect's ten models: registered by Global Setup (the three upsampling
// models) and Sequence Setup (the seven others), described as files in the
// plug-in folder, and registered only once however many sequences follow.
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "depth_effect/korvane.h"
#include "depth_effect/model_identifiers.h"
#include "korvane_fixture.h"
#include "reference.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/models/model.h"
#include "ombrix-ai/models/model_server.h"

namespace {

using korvane_test::freshHost;
using korvane_test::LogCapture;
using namespace korvane::models;

// One row of what a registered model must look like. The same rows serve the log checks, where
// name completes the "registered ..." line, and the direct checks, where name is the key looked up
// in the model server and the remaining fields are compared with the model's file definition.
struct ExpectedModel {
  std::string name;
  const char* identifier;
  bool hasHalf;
  int16_t padMultiple;
  bool reservedFlag;
  bool deprecated;
};

// Order matters here: the Sequence Setup test compares this list, element by element, with the
// names in the log. The last row has no short name, so its identifier stands in both places.
const std::vector<ExpectedModel> kSequenceModels = {
    {"hyb", kHybIdentifier, true, 32, true, true},
    {"large", kLargeIdentifier, true, 32, true, true},
    {"g fus", kGuidedFusionIdentifier, true, 32, true, false},
    {"dpt-nvl", kDptNvlIdentifier, true, 1, true, false},
    {"z o", kZoIdentifier, true, 1, true, false},
    {"hist m", kHistogramMatchIdentifier, false, 1, true, false},
    {kTemporalIdentifier, kTemporalIdentifier, true, 4, false, false},
};
// Kept apart from the list above because another command registers these. Their order is not
// checked, since each name is looked up in the log on its own.
const std::vector<ExpectedModel> kUpsamplingModels = {
    {"gup4", kGup4Identifier, true, 4, true, false},
    {"gup8", kGup8Identifier, true, 4, true, false},
    {"gup16", kGup16Identifier, true, 4, true, false},
};

TEST(ModelIdentifiers, AreTenDistinctTextsOf32LowercaseHexDigits) {
  std::set<std::string> seen;
  for (const auto* list : {&kSequenceModels, &kUpsamplingModels}) {
    for (const ExpectedModel& model : *list) {
      const std::string id = model.identifier;
      EXPECT_EQ(id.size(), 32u) << model.name;
      // An empty text would pass this search too, so it is the length check above that rules one
      // out.
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << model.name;
      seen.insert(model.identifier);
    }
  }
  // The set drops duplicates, so ten entries from seven plus three rows mean that no two models
  // share an identifier, and hence a file name.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(ModelRegistration, GlobalSetupAndSequenceSetupRegisterTheTenNamesOnce) {
  auto host = freshHost();
  {
    // Each capture lives in its own block around one command, so the lines checked belong to that
    // command.
    LogCapture log;
    ASSERT_EQ(host->globalSetup().code, PF_Err_NONE);
    for (const ExpectedModel& model : kUpsamplingModels) {
      EXPECT_TRUE(log.has(spdlog::level::debug, "registered " + model.name)) << model.name;
    }
  }
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  {
    LogCapture log;
    ASSERT_EQ(host->sequenceSetup().code, PF_Err_NONE);
    std::vector<std::string> registered;
    for (const korvane_test::LogLine& line : log.lines()) {
      // rfind with position 0 matches at the start of the line only, which makes it a prefix test.
      // The prefix is 11 characters long, so "registered g fus" yields "g fus".
      if (line.text.rfind("registered ", 0) == 0) registered.push_back(line.text.substr(11));
    }
    std::vector<std::string> expected;
    for (const ExpectedModel& model : kSequenceModels) expected.push_back(model.name);
    // Comparing whole vectors also fails on a missing, repeated or extra name, such as an
    // upsampling model registered again by this command.
    EXPECT_EQ(registered, expected);  // in the order of registration
  }
  // A second sequence, and a re-set-up one, register nothing new.
  for (const bool resetup : {false, true}) {
    LogCapture log;
    ASSERT_EQ((resetup ? host->sequenceResetup() : host->sequenceSetup()).code, PF_Err_NONE);
    EXPECT_FALSE(log.hasPrefix("registered "));
    for (const ExpectedModel& model : kSequenceModels) {
      EXPECT_TRUE(log.has("model " + model.name + " already present")) << model.name;
    }
  }
}

// The module's path as the host's platform data gives it in After Effects.
PF_Err widePath(PF_ProgPtr, PF_PlatDataID which, void* data) {
  if (which != PF_PlatData_EXE_FILE_PATH_W) return PF_Err_BAD_CALLBACK_PARAM;
  // The caller's buffer must hold 42 wide characters: the 41 of this path and the terminator. The
  // test below expects the folder "/opt/plugins/korvane", which is this path without its last
  // component.
  std::wcscpy(static_cast<wchar_t*>(data), L"/opt/plugins/korvane/Korvane.ombrixplugin");
  return PF_Err_NONE;
}

// Calls the registration functions in this process instead of through the simulated host, which
// gives access to the definitions themselves. The model server has to be in place before either
// function runs, and this test supplies its own.
TEST(ModelRegistration, DescribesEachModelAsAScrambledFileInThePluginFolder) {
  auto cache = std::make_shared<ombrix::CacheServer>(ombrix::defaultCacheServer);
  ombrix::globalModelServer = std::make_shared<ombrix::ModelServer>(cache);
  PF_UtilCallbacks utils{};
  utils.get_platform_data = &widePath;
  PF_InData in{};
  in.utils = &utils;

  Korvane effect;
  korvane::registerUpsamplingModels(&in);
  EXPECT_EQ(effect.registerModels(&in).code, 0);

  // Filled in the order of the loops below, so entries 0 to 6 are the sequence models in list
  // order; the check after the second registration relies on that.
  std::vector<ombrix::OmbrixModel*> first;
  for (const auto* list : {&kSequenceModels, &kUpsamplingModels}) {
    for (const ExpectedModel& e : *list) {
      SCOPED_TRACE(e.name);
      ombrix::OmbrixModel* model = nullptr;
      ASSERT_TRUE(ombrix::globalModelServer->find(e.name, model));
      EXPECT_FALSE(model->isLoaded());  // registering reads no file
      const auto* d = dynamic_cast<const ombrix::OmbrixModel::ModelDefinitionFromFile*>(
          model->modelDefinition().get());
      // The cast gives null for another kind of definition, and the fatal assertion stops the test
      // before the pointer is used.
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->folder, L"/opt/plugins/korvane");
      EXPECT_EQ(d->fileName, std::string(e.identifier) + ".bin");
      EXPECT_EQ(d->identifier, e.identifier);
      EXPECT_TRUE(d->scrambled);
      EXPECT_FALSE(d->storedHalf);
      EXPECT_EQ(d->hasHalf, e.hasHalf);
      EXPECT_EQ(d->padMultiple, e.padMultiple);
      EXPECT_TRUE(d->batchCapable);
      EXPECT_EQ(d->reservedFlag, e.reservedFlag);
      EXPECT_TRUE(d->allowCuda);
      EXPECT_EQ(d->deprecated, e.deprecated);
      first.push_back(model);
    }
  }
  // A later sequence keeps the models it finds.
  EXPECT_EQ(effect.registerModels(&in).code, 0);
  size_t i = 0;
  for (const ExpectedModel& e : kSequenceModels) {
    ombrix::OmbrixModel* model = nullptr;
    ASSERT_TRUE(ombrix::globalModelServer->find(e.name, model));
    // The addresses are compared, not the contents: an equal model put in place of the first would
    // fail here.
    EXPECT_EQ(model, first[i++]) << e.name;
  }
  // Both servers are process-wide, so they are dropped here and do not carry over into the tests
  // that follow.
  ombrix::globalModelServer.reset();
  ombrix::upsamplingModelServer.reset();
}

struct FolderFault {
  const char* name;
  hostsim::Mode mode;
  bool inGlobalSetup;  // else in Sequence Setup
  // Found by GoogleTest through the argument's type, so a failure message shows the case's name
  // instead of the raw bytes of the struct.
  friend void PrintTo(const FolderFault& fault, std::ostream* out) { *out << fault.name; }
};

class PluginFolderFault : public testing::TestWithParam<FolderFault> {};

// A failed plug-in folder lookup fails its command and leaves nothing behind:
// once the command succeeds, the render needs every model (Edges Enhancement
// brings in the upsampling ones) and matches a render that never saw the fault.
TEST_P(PluginFolderFault, FailsTheCommandAndALaterSuccessfulOneRendersAsUsual) {
  const FolderFault& fault = GetParam();
  const hostsim::Image frame = korvane_reference::testFrame(64, 36);
  // Both hosts render through this one lambda, so frame and settings are identical and the outputs
  // can be compared byte for byte.
  auto renderWithAllModels = [&](hostsim::Host& host) {
    host.setParam("Base Resolution", "Small");
    host.setParam("Edges Enhancement", "Small");
    return host.renderFrame(frame, {});
  };
  hostsim::RenderOutcome expected;
  {
    auto clean = korvane_test::readyHost(fault.mode);  // one host alive at a time
    expected = renderWithAllModels(*clean);
    ASSERT_EQ(expected.code, PF_Err_NONE) << expected.message;
  }

  auto host = freshHost(fault.mode);
  {
    LogCapture log;
    if (fault.inGlobalSetup) {
      // Must be set before the command it is meant to hit. The retry below succeeds without
      // anything being cleared, so the test counts on the failed command using the fault up.
      host->failCallback(hostsim::Callback::getPlatformData, PF_Err_INTERNAL_STRUCT_DAMAGED);
    }
    const hostsim::CommandOutcome failed = host->globalSetup();
    if (fault.inGlobalSetup) {
      EXPECT_NE(failed.code, PF_Err_NONE);
      // 512 is the injected error as the log reports it; the code the command itself returns is a
      // different one, checked in a later test.
      EXPECT_TRUE(log.has("platform data failed with 512"));
      EXPECT_FALSE(log.hasPrefix("registered "));
      ASSERT_EQ(host->globalSetup().code, PF_Err_NONE);
    } else {
      ASSERT_EQ(failed.code, PF_Err_NONE);
    }
  }
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  if (!fault.inGlobalSetup) {
    LogCapture log;
    // Injected after Global Setup and Params Setup have passed, so that the lookup in Sequence
    // Setup is the one that fails.
    host->failCallback(hostsim::Callback::getPlatformData, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_NE(host->sequenceSetup().code, PF_Err_NONE);
    // The lookup has to fail before the first registration, or some of the seven models would
    // already be logged.
    EXPECT_FALSE(log.hasPrefix("registered "));
  }
  // For the Sequence Setup cases this is the retry; for the Global Setup cases it is the first
  // Sequence Setup, following a repeated Global Setup.
  ASSERT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  const hostsim::RenderOutcome outcome = renderWithAllModels(*host);
  EXPECT_EQ(outcome.code, PF_Err_NONE) << outcome.message;
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(outcome.output.bytes, expected.output.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PluginFolderFault,
    testing::Values(FolderFault{"GlobalSetupAfterEffects", hostsim::Mode::afterEffects, true},
                    FolderFault{"GlobalSetupPremiere", hostsim::Mode::premierePro, true},
                    FolderFault{"SequenceSetupAfterEffects", hostsim::Mode::afterEffects, false},
                    FolderFault{"SequenceSetupPremiere", hostsim::Mode::premierePro, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Global Setup refused for want of the plug-in folder answers 516 and still
// lowers the loggers, so no later command writes a trace, debug or info line.
TEST(ModelRegistration, AGlobalSetupFailedOnThePlatformDataStillLowersTheLoggers) {
  for (const hostsim::Mode mode : {hostsim::Mode::afterEffects, hostsim::Mode::premierePro}) {
    auto host = freshHost(mode);
    host->failCallback(hostsim::Callback::getPlatformData, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(host->globalSetup().code, PF_Err_BAD_CALLBACK_PARAM);
    LogCapture log(false);
    host->about();
    host->paramsSetup();
    for (const korvane_test::LogLine& line : log.lines()) {
      // spdlog orders its levels by severity, so this bound excludes trace, debug and info. With
      // no lines captured the loop checks nothing, which is why the logger's level is also read
      // directly below.
      EXPECT_GE(line.level, spdlog::level::warn) << line.text;
    }
    EXPECT_EQ(spdlog::get("console")->level(), spdlog::level::warn);
  }
}

TEST(ModelRegistration, WithoutAModelServerIsRefusedNotACrash) {
  // Cleared here as well, so the outcome does not depend on which tests ran before. The path
  // callback works, which leaves the absent server as the reason for the refusal.
  ombrix::globalModelServer.reset();
  PF_UtilCallbacks utils{};
  utils.get_platform_data = &widePath;
  PF_InData in{};
  in.utils = &utils;
  Korvane effect;
  EXPECT_THROW(effect.registerModels(&in), std::exception);
}

}  // namespace
