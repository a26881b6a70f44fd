// The command dispatcher through EffectMain: the command table, the log lines
// around each command, the failure lines, the mapping of exceptions to host
// codes and user messages, the user-message copy, the plug-in folder, and a host
// kept until the process ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "effect_fixture.h"
#include "fake_host.h"

namespace {

using korvane_test::freshHost;
using korvane_test::LogCapture;
using korvane_test::ScopedEnv;

// Built from the configured support address, so the expectation follows the build settings. The
// tests compare it for equality with the shown message, so punctuation and spacing count.
std::string supportText() {
  return std::string("Plugin encountered a problem. Please follow the instructions on ") +
         ombrix::settings::supportAddress + " to open a support ticket and send us the logfile.";
}

struct TableCase {
  PF_Cmd command;
  // Step names as they appear after "run " and "finished " in the log. A sequence setup has two of
  // them because the models are registered first.
  std::vector<std::string> steps;  // empty: the command does nothing
};

TEST(Dispatch, EveryCommandOfTheTableRunsItsStepsAndUnknownOnesDoNothing) {
  auto host = freshHost();
  // One host serves the whole table, and its state carries over from case to case. Moving the
  // setdown rows up would take away what the rows after them work on.
  host->globalSetup();
  // In table order, so that each command finds what the earlier ones made.
  const std::vector<TableCase> cases = {
      {PF_Cmd_ABOUT, {"About"}},
      {PF_Cmd_PARAMS_SETUP, {"Params Setup"}},
      {PF_Cmd_SEQUENCE_SETUP, {"Register Models", "Sequence Setup"}},
      {PF_Cmd_SEQUENCE_RESETUP, {"Register Models", "Sequence Resetup"}},
      {PF_Cmd_SEQUENCE_FLATTEN, {"Sequence Flatten"}},
      {PF_Cmd_GET_FLATTENED_SEQUENCE_DATA, {"Get Flattened Sequence Data"}},
      {PF_Cmd_USER_CHANGED_PARAM, {"User Changed Param"}},
      {PF_Cmd_UPDATE_PARAMS_UI, {"Update Parameter UI"}},
      {PF_Cmd_QUERY_DYNAMIC_FLAGS, {"Query dynamic flags"}},
      {PF_Cmd_GPU_DEVICE_SETUP, {"gpu device setup"}},
      {PF_Cmd_SEQUENCE_SETDOWN, {"Setdown"}},
      {PF_Cmd_GLOBAL_SETDOWN, {"Global Setdown"}},
      {2, {}}, {9, {}}, {10, {}}, {12, {}}, {15, {}}, {16, {}}, {17, {}}, {19, {}},
      {20, {}}, {21, {}}, {22, {}}, {25, {}}, {26, {}}, {27, {}}, {29, {}}, {30, {}},
      {33, {}}, {34, {}}, {1000, {}}, {-1, {}}, {-517, {}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command));
    // Captures one command at a time. Otherwise a step logged by an earlier command would satisfy
    // the check, or spoil the one for unknown commands.
    LogCapture log;
    EXPECT_EQ(host->command(c.command).code, PF_Err_NONE);
    EXPECT_TRUE(log.has("\n"));
    EXPECT_TRUE(log.has(spdlog::level::trace, "current command: " + std::to_string(c.command)));
    for (const std::string& step : c.steps) {
      EXPECT_TRUE(log.has(spdlog::level::trace, "run " + step)) << step;
      EXPECT_TRUE(log.has(spdlog::level::trace, "finished " + step)) << step;
    }
    // An unknown command still returns no error and still gets its current command line. The
    // difference is that no step may start.
    if (c.steps.empty()) {
      EXPECT_FALSE(log.hasPrefix("run ")) << "an unknown command ran a step";
    }
  }
  // In these tests the last argument is 0 where no sequence is left set up and 1 where one still
  // is. Here the table has already run the sequence setdown.
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST(Dispatch, SmartPreRenderIsTheOneCommandWithoutACurrentCommandLine) {
  auto host = freshHost();
  host->globalSetup();
  host->paramsSetup();
  host->sequenceSetup();
  LogCapture log;
  hostsim::RenderOptions options;
  // A single frame makes the host send the pre-render command and then the smart render. Both
  // therefore land in one capture, and the checks below can tell 23 from 24.
  host->renderFrame(hostsim::Image::blank(80, 80, PF_PixelFormat_ARGB32), options);
  EXPECT_FALSE(log.has("current command: 23"));
  EXPECT_TRUE(log.hasPrefix("run Pre Render"));
  EXPECT_TRUE(log.has(spdlog::level::trace, "current command: 24"));
  EXPECT_LEDGER_CLEAN(*host, 1);
}

TEST(Dispatch, AFailingRegisterModelsEndsSequenceSetupBeforeAnyDataIsMade) {
  auto host = freshHost();
  // The value names a step and what should happen in it, separated by a colon: here Register
  // Models answers with code 5. The variable is cleared again when the object leaves its scope.
  ScopedEnv fail("KORVANE_TEST_FAIL", "models:code5");
  LogCapture log;
  EXPECT_EQ(host->sequenceSetup().code, 5);
  EXPECT_TRUE(log.has(spdlog::level::err, "Register Models failed with 5. Return!"));
  EXPECT_FALSE(log.has("run Sequence Setup"));
  // Registering the models is the first of the command's two steps, so its failure must leave the
  // host without sequence data and the ledger with nothing to release.
  EXPECT_EQ(host->sequenceData(), nullptr);
  EXPECT_LEDGER_CLEAN(*host, 0);
}

TEST(Dispatch, AFailingParamsSetupLogsAnErrorLine) {
  auto host = freshHost();
  ScopedEnv fail("KORVANE_TEST_FAIL", "params:code5");
  LogCapture log;
  EXPECT_EQ(host->paramsSetup().code, 5);
  // The step name and the code appear in the line, and the same code goes back to the host
  // unchanged.
  EXPECT_TRUE(log.has(spdlog::level::err, "Params Setup failed with 5. Return!"));
  EXPECT_FALSE(log.has("finished Params Setup"));
  EXPECT_LEDGER_CLEAN(*host, 0);
}

struct FailureLineCase {
  // Value for the failure variable, in the form step:outcome.
  const char* failure;
  // Sends the one command under test and returns the code the host received.
  std::function<PF_Err(hostsim::Host&)> run;
  spdlog::level::level_enum level;
  std::string line;
  std::string unfinished;  // the step that must not report "finished"
};

// A handler's non-zero code ends its command with that code and one failure
// line: a warning for the render commands, an error for every other command.
TEST(Dispatch, AFailingHandlerWritesItsCommandsFailureLineAndReturnsItsCode) {
  using hostsim::Host;
  const auto render = [](Host& host) {
    const hostsim::RenderOutcome outcome =
        host.renderFrame(hostsim::Image::blank(80, 80, PF_PixelFormat_ARGB32), {});
    return outcome.code;
  };
  const std::vector<FailureLineCase> cases = {
      {"about:code5", [](Host& h) { return h.about().code; }, spdlog::level::err,
       "About failed with 5. Return!", "About"},
      {"params:code5", [](Host& h) { return h.paramsSetup().code; }, spdlog::level::err,
       "Params Setup failed with 5. Return!", "Params Setup"},
      {"models:code5", [](Host& h) { return h.sequenceSetup().code; }, spdlog::level::err,
       "Register Models failed with 5. Return!", "Register Models"},
      {"models:code5",
       [](Host& h) {
         // No sequence setup has run on this host, so the case supplies flat data itself before it
         // asks for a resetup.
         h.setFlatSequenceData({42, 0, 0, 0});
         return h.sequenceResetup().code;
       },
       spdlog::level::err, "Register Models failed with 5. Return!", "Register Models"},
      {"ui:code5", [](Host& h) { return h.updateParamsUI().code; }, spdlog::level::err,
       "Update Parameter UI failed with 5. Return!", "Update Parameter UI"},
      {"changed:code5", [](Host& h) { return h.userChangedParam(1).code; }, spdlog::level::err,
       "User Changed Param failed with 5. Return!", "User Changed Param"},
      {"args:code5", render, spdlog::level::err, "Pre Render failed with 5. Return!",
       "Pre Render"},
  };
  for (const FailureLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case gets its own host, since a failed setup command would otherwise influence the next
    // case.
    auto host = freshHost();
    host->globalSetup();
    // The Params Setup case sends that command itself and must be the first to do so. The other
    // cases need it done and successful beforehand.
    if (c.line.rfind("Params Setup", 0) != 0) {
      ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
    }
    // Set after the preparations so that they succeed. Set earlier, "params:code5" or
    // "models:code5" could strike outside the command being tested.
    ScopedEnv fail("KORVANE_TEST_FAIL", c.failure);
    LogCapture log;
    EXPECT_EQ(c.run(*host), 5);
    EXPECT_TRUE(log.has(c.level, c.line));
    EXPECT_FALSE(log.has("finished " + c.unfinished));
    // has compares whole lines, so the shorter text is not found inside the error line expected
    // above. For About this looks for "About failed with 5" without the ending, which is how
    // render warnings are written.
    EXPECT_FALSE(log.has(c.line.substr(0, c.line.find(". Return!"))))
        << "the warning form of the line";
    EXPECT_LEDGER_CLEAN(*host, 0);
  }
}

struct LadderCase {
  const char* failure;
  PF_Err code;
  std::string shown;    // the message the host shows, empty for none
  std::string logLine;  // a line the dispatcher writes, empty for none
};

// Each thrown kind against the host code, the message shown and the log line,
// for a command that makes no pass-through copy.
TEST(Dispatch, EveryFailureKindMapsToItsHostCodeAndMessage) {
  // A message meant for the user is both shown and logged. Running out of memory and cancelling
  // are told to the host by code alone, and host codes pass without a line being required: 13
  // arrives as PF_Err_MISSING_SUITE.
  const std::vector<LadderCase> cases = {
      {"cancel", PF_Interrupt_CANCEL, "", "catched interrupt exception"},
      {"oom", PF_Err_OUT_OF_MEMORY, "", "catched oom exception"},
      {"message", PF_Err_BAD_CALLBACK_PARAM, "The test effect cannot go on.",
       "The test effect cannot go on."},
      {"variant", PF_Err_BAD_CALLBACK_PARAM, "", "bad variant access"},
      {"exception", PF_Err_BAD_CALLBACK_PARAM, supportText(), "catched unhandled exception..."},
      {"foreign", PF_Err_BAD_CALLBACK_PARAM, supportText(), "catched unhandled exception..."},
      {"host13", PF_Err_MISSING_SUITE, "", ""},
      {"host516", PF_Err_BAD_CALLBACK_PARAM, "", ""},
  };
  // The same host goes through all the failures in turn, so each case also shows that the one
  // before left it able to take another command.
  auto host = freshHost();
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.failure);
    ScopedEnv fail("KORVANE_TEST_FAIL", std::string("about:") + c.failure);
    LogCapture log;
    const hostsim::CommandOutcome outcome = host->about();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.shown);
    // An empty entry means that the table makes no claim about the log, not that the log has to be
    // empty.
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.has(c.logLine));
    }
    EXPECT_FALSE(log.has("finished About"));
  }
  EXPECT_LEDGER_CLEAN(*host, 0);
}

// Records no host should send: the render commands without their extra
// record, or with one that lacks its input or output.
TEST(Dispatch, ARenderCommandWithoutItsExtraRecordAnswers516) {
  PF_SmartRenderCallbacks smartCallbacks{};
  // The record exists and has its callbacks, but its input pointer is null. A check of the extra
  // pointer alone would let it through.
  PF_SmartRenderExtra smartWithoutInput{nullptr, &smartCallbacks};
  PF_PreRenderInput preInput{};
  PF_PreRenderCallbacks preCallbacks{};
  // Here the input is present and the output pointer is the null one, so both have to be checked
  // before the pre-render uses them.
  PF_PreRenderExtra preWithoutOutput{&preInput, nullptr, &preCallbacks};
  struct Case {
    PF_Cmd command;
    void* extra;
    spdlog::level::level_enum level;
    std::string line;
  };
  // The two smart render commands report a warning without an ending, while the pre-render reports
  // an error that ends in "Return!".
  const std::vector<Case> cases = {
      {PF_Cmd_SMART_RENDER, nullptr, spdlog::level::warn, "Smart Render failed with 516"},
      {PF_Cmd_SMART_RENDER, &smartWithoutInput, spdlog::level::warn, "Smart Render failed with 516"},
      {PF_Cmd_SMART_RENDER_GPU, nullptr, spdlog::level::warn, "Smart Render on GPU failed with 516"},
      {PF_Cmd_SMART_RENDER_GPU, &smartWithoutInput, spdlog::level::warn,
       "Smart Render on GPU failed with 516"},
      {PF_Cmd_SMART_PRE_RENDER, nullptr, spdlog::level::err, "Pre Render failed with 516. Return!"},
      {PF_Cmd_SMART_PRE_RENDER, &preWithoutOutput, spdlog::level::err,
       "Pre Render failed with 516. Return!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.extra ? ", an extra record without its input or output" : ", no extra record"));
    korvane_test::FakeHost host;
    korvane_test::BarePlugin plugin;
    LogCapture log;
    // The command goes directly to the handler with the case's extra pointer, null or incomplete,
    // instead of through a rendered frame.
    EXPECT_EQ(plugin.handleCommand(c.command, &host.in, &host.out, nullptr, nullptr, c.extra),
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(log.has(c.level, c.line));
    EXPECT_TRUE(log.has(spdlog::level::err, "no extra record from the host"));
  }
}

TEST(Dispatch, AStdExceptionLogsItsText) {
  auto host = freshHost();
  ScopedEnv fail("KORVANE_TEST_FAIL", "about:exception");
  LogCapture log;
  host->about();
  // The exception's own text, path included, goes to the log. For the same failure the table above
  // expects the host to show the general support text.
  EXPECT_TRUE(log.has(spdlog::level::err, "test failure in C:\\secret\\folder\\x.bin"));
}

TEST(Dispatch, UserMessagesArriveCutTo255BytesAndUninterpreted) {
  const std::string longText(300, 'x');
  // The first and last entries sit on either side of the limit: 300 bytes are cut to 255, and
  // exactly 255 arrive whole. The middle one must come through with its percent signs untouched,
  // which fails if the text is ever used as a format string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {longText, longText.substr(0, 255)},
      {"50%s done, %d left %n", "50%s done, %d left %n"},
      {std::string(255, 'y'), std::string(255, 'y')},
  };
  auto host = freshHost();
  ScopedEnv fail("KORVANE_TEST_FAIL", "about:message");
  for (const auto& [text, shown] : cases) {
    ScopedEnv message("KORVANE_TEST_MESSAGE", text);
    const hostsim::CommandOutcome outcome = host->about();
    EXPECT_EQ(outcome.message, shown);
    // Filling in the message is not enough. This flag has to be set as well, because it asks the
    // host to display the text as an error.
    EXPECT_NE(outcome.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
  }
  EXPECT_LEDGER_CLEAN(*host, 0);
}

std::string folderOf(const std::string& message) {
  const size_t start = message.find("folder=");
  const size_t end = message.find(" watermark=");
  // The marker cannot equal a folder the tests expect, so a message of another shape fails the
  // comparison instead of throwing from substr.
  if (start == std::string::npos || end == std::string::npos) return "<none>";
  // 7 is the length of "folder=". In "folder=/a/b watermark=0" the markers lie at 0 and 11, so 11
  // - 0 - 7 = 4 characters are taken, giving "/a/b".
  return message.substr(start + 7, end - start - 7);
}

TEST(Dispatch, PluginFolderIsThePathBeforeTheLastSeparatorInBothHosts) {
  const std::string path = KORVANE_TEST_EFFECT_PATH;
  const std::string folder = path.substr(0, path.rfind('/'));
  for (hostsim::Mode mode : {hostsim::Mode::afterEffects, hostsim::Mode::premierePro}) {
    // The host is local to the loop body, so it is gone before the next mode creates its own.
    auto host = freshHost(mode);
    LogCapture log;
    EXPECT_EQ(folderOf(host->about().message), folder);
    EXPECT_TRUE(log.has(spdlog::level::info, "orig path " + path));
  }
}

TEST(Dispatch, PluginFolderOfAPathWithoutSeparatorIsThePathItself) {
  const std::string path = KORVANE_TEST_EFFECT_PATH;
  const std::string name = path.substr(path.rfind('/') + 1);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // Loading the effect by its bare name works only from inside its folder. The former directory is
  // kept in previous and restored at the end, since it belongs to the whole process and later
  // tests may use relative paths.
  ASSERT_EQ(chdir(path.substr(0, path.rfind('/')).c_str()), 0);
  for (hostsim::Mode mode : {hostsim::Mode::afterEffects, hostsim::Mode::premierePro}) {
    auto host = freshHost(mode, name);
    EXPECT_EQ(folderOf(host->about().message), name);
  }
  ASSERT_EQ(chdir(previous), 0);
}

// A host may keep its Host in a static object: the module's code must still be
// there when the libraries it brought along tear down after it at exit.
TEST(DispatchDeathTest, AHostKeptUntilTheProcessEndsExitsCleanly) {
  // In this style the child process starts the test program afresh and runs up to the death test,
  // instead of continuing from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child. std::exit destroys static objects, the host among them, and a
  // crash during that teardown changes the exit status and fails the test.
  EXPECT_EXIT(
      {
        static const std::unique_ptr<hostsim::Host> host = freshHost();
        host->globalSetup();
        host->paramsSetup();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- Failed renders ------------------------------------------------------------

class FailedRender : public testing::Test {
 protected:
  // Returns void because the ASSERT macros leave a function with a plain return.
  void start(hostsim::Mode mode) {
    host.reset();  // one host per process at a time
    // The reset above cannot be left to this assignment, which would create the new host before it
    // destroyed the old one.
    host = freshHost(mode);
    host->globalSetup();
    ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
    ASSERT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  }

  // A frame large enough to be rendered, with a pattern a copy keeps.
  static hostsim::Image frame() {
    std::vector<float> rgba;
    for (int i = 0; i < 80 * 72; ++i) {
      // Red follows the column and green the row, so a shifted or flipped copy would not match.
      // Pixel 85 is column 5 of row 1: red 5 / 80 = 0.0625, green 1 / 72. The row uses integer
      // division on purpose.
      rgba.insert(rgba.end(), {float(i % 80) / 80.0f, float(i / 80) / 72.0f, 0.25f, 1.0f});
    }
    return hostsim::Image::fromRgba(80, 72, rgba, PF_PixelFormat_ARGB32);
  }

  std::unique_ptr<hostsim::Host> host;
};

struct RenderLadderCase {
  const char* failure;
  PF_Err code;
  std::string shown;
  bool copied;  // the output holds the input, unchanged
};

struct RenderCommandCase {
  const char* name;
  hostsim::Mode mode;
  PF_GPU_Framework gpuFramework;
  // The command the host is expected to choose from the mode and the GPU framework. The test
  // compares it with the one actually sent.
  PF_Cmd command;
};

// The catch ladder of the three render commands: each thrown kind against the
// host code, the message shown and whether the input was copied through.
TEST_F(FailedRender, EveryFailureKindOfARenderMapsToItsCodeMessageAndCopy) {
  // The input is copied through when the effect itself failed, so the frame still shows something.
  // It is not copied after a cancel, after running out of memory or when a host code is passed on.
  const std::vector<RenderLadderCase> cases = {
      {"cancel", PF_Interrupt_CANCEL, "", false},
      {"oom", PF_Err_OUT_OF_MEMORY, "", false},
      {"message", PF_Err_BAD_CALLBACK_PARAM, "The test effect cannot go on.", true},
      {"variant", PF_Err_BAD_CALLBACK_PARAM, "", true},
      {"exception", PF_Err_BAD_CALLBACK_PARAM, supportText(), true},
      {"foreign", PF_Err_BAD_CALLBACK_PARAM, supportText(), true},
      {"host13", PF_Err_MISSING_SUITE, "", false},
      {"host516", PF_Err_BAD_CALLBACK_PARAM, "", false},
  };
  const std::vector<RenderCommandCase> commands = {
      {"Render in Premiere Pro", hostsim::Mode::premierePro, PF_GPU_Framework_NONE,
       PF_Cmd_RENDER},
      {"Smart Render", hostsim::Mode::afterEffects, PF_GPU_Framework_NONE, PF_Cmd_SMART_RENDER},
      {"Smart Render GPU", hostsim::Mode::afterEffects, PF_GPU_Framework_CUDA,
       PF_Cmd_SMART_RENDER_GPU},
  };
  for (const RenderCommandCase& command : commands) {
    // One host and one sequence per render command, used for all eight failures. The ledger is
    // checked after each, so a leftover is reported under the case that caused it.
    start(command.mode);
    const hostsim::Image input = frame();
    hostsim::RenderOptions options;
    options.gpuFramework = command.gpuFramework;
    for (const RenderLadderCase& c : cases) {
      SCOPED_TRACE(std::string(c.failure) + " in " + command.name);
      ScopedEnv fail("KORVANE_TEST_FAIL", std::string("render:") + c.failure);
      const hostsim::RenderOutcome outcome = host->renderFrame(input, options);
      EXPECT_EQ(outcome.renderCommand, command.command);
      EXPECT_EQ(outcome.code, c.code);
      EXPECT_EQ(outcome.message, c.shown);
      // The comparison is exact, as a copy must not change any value. An empty output is tested
      // first and counts as no copy.
      const bool copied = !outcome.output.empty() && outcome.output.toRgba() == input.toRgba();
      EXPECT_EQ(copied, c.copied);
      EXPECT_LEDGER_CLEAN(*host, 1);
    }
  }
}

TEST_F(FailedRender, ARenderStepFailingWithACodeLogsAWarningAndReleasesTheRender) {
  start(hostsim::Mode::premierePro);
  ScopedEnv fail("KORVANE_TEST_FAIL", "args:code5");
  LogCapture log;
  const hostsim::RenderOutcome outcome = host->renderFrame(frame(), hostsim::RenderOptions{});
  EXPECT_EQ(outcome.code, 5);
  // Render commands warn without the "Return!" ending, and the next check makes sure that the
  // error form is not written as well.
  EXPECT_TRUE(log.has(spdlog::level::warn, "Render Main failed with 5"));
  EXPECT_FALSE(log.has("Render Main failed with 5. Return!"));
  EXPECT_LEDGER_CLEAN(*host, 1);
}

TEST_F(FailedRender, AFailedPreRenderLeavesNothingBehind) {
  start(hostsim::Mode::afterEffects);
  // The same step fails once by returning a code and once by throwing, because the two leave the
  // pre-render by different routes and both must release what it holds.
  for (const char* failure : {"args:code5", "args:exception"}) {
    SCOPED_TRACE(failure);
    ScopedEnv fail("KORVANE_TEST_FAIL", failure);
    const hostsim::RenderOutcome outcome = host->renderFrame(frame(), hostsim::RenderOptions{});
    EXPECT_NE(outcome.preRenderCode, PF_Err_NONE);
    EXPECT_LEDGER_CLEAN(*host, 1);
  }
  host->failCallback(hostsim::Callback::checkoutLayer, PF_Err_OUT_OF_MEMORY);
  const hostsim::RenderOutcome outcome = host->renderFrame(frame(), hostsim::RenderOptions{});
  // The host's callback reported out of memory, yet the command answers PF_Err_BAD_CALLBACK_PARAM:
  // the callback's own code is not handed through.
  EXPECT_EQ(outcome.preRenderCode, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_LEDGER_CLEAN(*host, 1);
}

}  // namespace
