/*
 * Checks the logging layer over spdlog: the line prefix, level filtering, flushing, the rotating
 * file, and the masking of directories in texts. The Log fixture adds a CaptureSink to the console
 * logger and, once there is one, to the file logger, and takes both off again afterwards. The file
 * logger and the settings belong to the process, so tests share them, and the fixture saves and
 * restores what they change. A test that looks at the file output has to call the fixture's
 * initLogging first. The masking and formatting tests need no logger.
 */
#include "ombrix-ai/foundation/log.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ombrix-ai/platform/platform.h"
#include "support/run_folder.h"

namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

// Records the message text (without spdlog's own layout) and counts flushes.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<level_enum, std::string>> lines;
  // Counted separately from lines, because a logger can be flushed without having written
  // anything.
  int flushes = 0;

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.second);
    return out;
  }

 protected:
  // The payload is a view that is valid only during this call, so the text is copied.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override { ++flushes; }
};

// The exact text a log line must have, including the id of the calling thread; a line written from
// another thread would not match.
std::string prefixed(const std::string& version, const std::string& text) {
  return fmt::format("[{}] [{}] {}", version, ombrix::platform::currentThreadId(), text);
}

// Takes the sink out by pointer and leaves the others in place. The sink list has no lock of its
// own, so nothing else may log to this logger meanwhile.
void removeSink(const std::shared_ptr<spdlog::logger>& logger, const spdlog::sink_ptr& sink) {
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// Puts the loggers back to the state a test found them in, with capture sinks
// on both loggers while it runs.
class Log : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The file logger is made once per process: point it at a private folder
    // (in the run folder) before any test makes it.
    static const fs::path folder = testsupport::scratchFolder("app-data");
    // With a file logger already made, changing the variable would no longer move its file, so it
    // is left alone.
    if (!ombrix::fileLoggerPresent) setenv("LOCALAPPDATA", folder.c_str(), 1);
  }

  // Saves the settings before adding the sinks. The file logger may already exist from an earlier
  // test; if not, the fixture's initLogging attaches the sink later.
  void SetUp() override {
    savedVersion_ = ombrix::logVersion;
    savedVerbose_ = ombrix::verboseLogging;
    savedConsoleLevel_ = ombrix::consoleLogger->level();
    ombrix::consoleLogger->sinks().push_back(console_);
    if (ombrix::fileLoggerPresent) attachFile();
  }

  void TearDown() override {
    removeSink(ombrix::consoleLogger, console_);
    ombrix::consoleLogger->set_level(savedConsoleLevel_);
    // Without an attached sink there is no saved file level, and possibly no file logger to
    // restore.
    if (fileAttached_) {
      removeSink(ombrix::fileLogger, file_);
      ombrix::fileLogger->set_level(savedFileLevel_);
    }
    ombrix::logVersion = savedVersion_;
    ombrix::verboseLogging = savedVerbose_;
  }

  // Global Setup's first logging step, as the host layer calls it.
  void initLogging() {
    ombrix::initLogging(L"Korvane", 1, 10, 0);
    // Leaves the helper here on failure, before attachFile would use a logger that does not exist.
    ASSERT_TRUE(ombrix::fileLoggerPresent) << "no file logger";
    // Tests may call this twice; adding the sink a second time would record each file line double.
    if (!fileAttached_) attachFile();
  }

  // Shared with the loggers through their sink lists, while the fixture keeps its own pointer for
  // reading the results.
  std::shared_ptr<CaptureSink> console_ = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> file_ = std::make_shared<CaptureSink>();

 private:
  void attachFile() {
    savedFileLevel_ = ombrix::fileLogger->level();
    ombrix::fileLogger->sinks().push_back(file_);
    fileAttached_ = true;
  }

  ombrix::LogVersion savedVersion_{};
  bool savedVerbose_ = true;
  level_enum savedConsoleLevel_ = spdlog::level::info;
  // Holds a real saved value only once fileAttached_ is true.
  level_enum savedFileLevel_ = spdlog::level::trace;
  bool fileAttached_ = false;
};

TEST_F(Log, PrefixCarriesVersionAndThreadBeforeAndAfterGlobalSetup) {
  // The state at module load: version 0.0.0, console at info.
  ombrix::logVersion = {0, 0, 0};
  // Set explicitly, because an earlier test in the same process may have left other values behind.
  ombrix::consoleLogger->set_level(spdlog::level::info);
  ombrix::logInfo("open {}", std::string("model"));
  ombrix::logDebug("not shown before setup");
  // Comparing the whole list also shows that the debug line was dropped by the info level.
  EXPECT_EQ(console_->texts(), std::vector<std::string>{prefixed("0.0.0", "open model")});

  initLogging();
  // Trace is the lowest level, so seeing this line shows that setup opened the console fully.
  ombrix::logTrace("run {}", "Global Setup");
  EXPECT_EQ(console_->texts().back(), prefixed("1.10.0", "run Global Setup"));
  EXPECT_EQ(file_->texts(), std::vector<std::string>{prefixed("1.10.0", "run Global Setup")});
}

TEST_F(Log, TextWithoutArgumentsIsWrittenLiterally) {
  initLogging();
  // With no arguments the text is not treated as a format, so braces in it survive.
  ombrix::logInfo("braces {} stay");
  // Braces inside an argument are not expanded a second time.
  ombrix::logInfo("{}", "a text {} that only has to be logged");
  ombrix::logWarn("{} failed with {}. Return!", "Render", int16_t{-3});
  EXPECT_EQ(console_->texts(), (std::vector<std::string>{
                                   prefixed("1.10.0", "braces {} stay"),
                                   prefixed("1.10.0", "a text {} that only has to be logged"),
                                   prefixed("1.10.0", "Render failed with -3. Return!"),
                               }));
}

TEST_F(Log, AfterGlobalSetupOnlyWarningsAndAboveAreWrittenButBothLoggersFlush) {
  initLogging();
  // Raises the level of both loggers to warn but leaves verboseLogging on. The two are separate
  // switches: the level drops the line, the flag decides whether the logger is called at all.
  ombrix::quietLogging();
  EXPECT_TRUE(ombrix::verboseLogging);
  EXPECT_EQ(ombrix::consoleLogger->level(), spdlog::level::warn);
  EXPECT_EQ(ombrix::fileLogger->level(), spdlog::level::warn);

  // Taken after setup, so flushes that happened before do not count.
  const int consoleFlushes = console_->flushes;
  const int fileFlushes = file_->flushes;
  ombrix::logTrace("trace");
  ombrix::logDebug("debug {}", 1);
  ombrix::logInfo("info");
  EXPECT_TRUE(console_->lines.empty());
  EXPECT_TRUE(file_->lines.empty());
  // Three calls, three flushes per logger, although the level dropped each line.
  EXPECT_EQ(console_->flushes, consoleFlushes + 3);
  EXPECT_EQ(file_->flushes, fileFlushes + 3);

  ombrix::logWarn("warn");
  ombrix::logError("error {}", 2);
  // logTo writes to the given logger alone, which is why the file is expected to hold just the
  // first two of the three lines.
  ombrix::logTo(ombrix::consoleLogger, 5, "critical");
  const std::vector<std::string> expected{prefixed("1.10.0", "warn"), prefixed("1.10.0", "error 2"),
                                          prefixed("1.10.0", "critical")};
  EXPECT_EQ(console_->texts(), expected);
  EXPECT_EQ(file_->texts(), std::vector<std::string>(expected.begin(), expected.begin() + 2));

  // A second Global Setup opens everything up again.
  initLogging();
  ombrix::logDebug("debug again");
  EXPECT_EQ(file_->texts().back(), prefixed("1.10.0", "debug again"));
}

TEST_F(Log, LevelNumbersMapToSpdlogLevels) {
  initLogging();
  // 0 to 5 follow the order of the spdlog levels; a number outside that range, above or below, is
  // written as debug.
  const std::pair<int32_t, level_enum> cases[] = {
      {0, spdlog::level::trace}, {1, spdlog::level::debug}, {2, spdlog::level::info},
      {3, spdlog::level::warn},  {4, spdlog::level::err},   {5, spdlog::level::critical},
      {7, spdlog::level::debug}, {-1, spdlog::level::debug},
  };
  for (const auto& [level, expected] : cases) {
    // Leaves exactly one line per round, so that the first element belongs to this level.
    console_->lines.clear();
    ombrix::logTo(ombrix::consoleLogger, level, "level {}", level);
    ASSERT_EQ(console_->lines.size(), 1u) << "level " << level;
    EXPECT_EQ(console_->lines[0].first, expected) << "level " << level;
  }
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, so that copies of the argument add to the same count; the integer must outlive the
  // logging call.
  int* formats;
};

}  // namespace

// A specialisation of a template from fmt cannot be declared inside the unnamed namespace, which
// is therefore closed before it and opened again after it. It must also come before the tests that
// format a Counted.
template <>
struct fmt::formatter<Counted> {
  // Takes no format options, so a plain pair of braces is the form to use.
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const Counted& counted, FormatContext& ctx) const {
    // The method is const, but the count lies behind the pointer and can still change.
    ++*counted.formats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace {

TEST_F(Log, WithoutVerboseLoggingOnlyErrorsAreFormatted) {
  initLogging();
  // With the flag off, a warning is neither formatted nor flushed. The check uses the number as
  // given, before it is mapped to a level: -1 is too low and is skipped, while 7 passes and is
  // then written as debug.
  ombrix::verboseLogging = false;
  int formats = 0;
  const int flushes = console_->flushes;
  ombrix::logWarn("{}", Counted{&formats});
  ombrix::logTo(ombrix::consoleLogger, -1, "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_EQ(console_->flushes, flushes);
  EXPECT_TRUE(console_->lines.empty());

  ombrix::logError("{}", Counted{&formats});
  ombrix::logTo(ombrix::consoleLogger, 7, "{}", Counted{&formats});
  EXPECT_EQ(formats, 3);  // console and file for the error, console for level 7
  EXPECT_EQ(console_->texts(), (std::vector<std::string>{prefixed("1.10.0", "counted"),
                                                         prefixed("1.10.0", "counted")}));
  EXPECT_EQ(console_->lines[1].first, spdlog::level::debug);
}

TEST_F(Log, ArgumentsOfDroppedLinesAreNotFormatted) {
  initLogging();
  // Here the flag is still on and the level drops the line. Formatting has to come after the level
  // check, or costly arguments would be paid for without any output.
  ombrix::quietLogging();
  int formats = 0;
  ombrix::logDebug("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
}

TEST_F(Log, FormatThatDoesNotFitItsArgumentsIsDropped) {
  initLogging();
  // One argument too few, then a number format for a text. Logging must not throw into the caller,
  // and no half-formatted line may appear.
  EXPECT_NO_THROW(ombrix::logInfo("{} and {}", 1));
  EXPECT_NO_THROW(ombrix::logInfo("{:d}", "text"));
  EXPECT_TRUE(console_->lines.empty());
}

TEST_F(Log, SecondInitLoggingPrintsNoPathAndKeepsTheFileLogger) {
  initLogging();
  const auto first = ombrix::fileLogger;
  // Capturing starts after the first call, so what that one prints is not counted.
  testing::internal::CaptureStdout();
  ombrix::initLogging(L"Korvane", 1, 10, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Compares pointers: the second call must keep the same logger, with its sinks and its open
  // file.
  EXPECT_EQ(ombrix::fileLogger, first);
}

TEST_F(Log, FileRotatesKeepingTwoOlderFiles) {
  initLogging();
  // The file sink is the first in the list because the capture sink is appended after it.
  auto sink = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(ombrix::fileLogger->sinks()[0]);
  ASSERT_NE(sink, nullptr);
  const fs::path current = sink->filename();
  EXPECT_EQ(current.filename(), "logfile.txt");
  EXPECT_EQ(current.parent_path().filename(), "Korvane");
  EXPECT_EQ(current.parent_path().parent_path().filename(), "ombrix-plugins");

  // Four times the size limit: enough to rotate more than twice.
  const std::string payload(1000, 'x');
  // 2097 lines of a little over 1000 characters each, sent to the file logger alone at error
  // level, so that the console stays quiet.
  for (int i = 0; i < 4 * 524288 / 1000; ++i) ombrix::logTo(ombrix::fileLogger, 4, "{}", payload);

  const fs::path folder = current.parent_path();
  for (const char* name : {"logfile.txt", "logfile.1.txt", "logfile.2.txt"}) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    // The file is changed before a line that would exceed the limit, not after it, so the limit
    // holds exactly.
    EXPECT_LE(fs::file_size(folder / name), 524288u) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "logfile.3.txt"));
  // An older file must be nearly full: it stops short by less than one line, which rules out
  // rotating too early.
  EXPECT_GT(fs::file_size(folder / "logfile.1.txt"), 500000u);
}

// Runs in a fresh process (the file logger is made once per process): a log
// folder that cannot be made leaves logging on the console alone.
TEST(LogInit, FolderThatCannotBeMadeLeavesConsoleOnly) {
  // Makes the child start the test program anew instead of forking, so it does not inherit a file
  // logger made by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child and reports through its exit code and stderr. No folder can be
  // made below /dev/null, because that is not a directory. The error is logged after the failed
  // setup to show that logging copes with a null file logger, and _Exit ends the child without
  // running cleanup.
  EXPECT_EXIT(
      {
        setenv("LOCALAPPDATA", "/dev/null/not-a-folder", 1);
        testing::internal::CaptureStdout();
        ombrix::initLogging(L"Korvane", 1, 10, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        const bool consoleOnly = out.find("Log init failed: ") != std::string::npos &&
                                 !ombrix::fileLoggerPresent && !ombrix::fileLogger;
        ombrix::logError("still logging {}", 1);
        std::fprintf(stderr, "%s", consoleOnly ? "console only" : out.c_str());
        std::_Exit(consoleOnly ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "console only");
}

TEST(LogFormat, SizeVectorsEndEveryElementWithASeparator) {
  // The separator follows each element, the last one included, and an empty list gives bare
  // brackets. The size lines in the log have this form.
  EXPECT_EQ(fmt::format("{}", std::vector<int64_t>{}), "()");
  EXPECT_EQ(fmt::format("{}", std::vector<int64_t>{1, 3, 512, 512}), "(1, 3, 512, 512, )");
  EXPECT_EQ(fmt::format("{}", std::vector<int64_t>{-7}), "(-7, )");
}

TEST(LogFormat, WideToAnsiGoesThroughThePlatform) {
  EXPECT_EQ(ombrix::wideToAnsi(L"/models/a.bin"), "/models/a.bin");
}

TEST(MaskDirectory, ReplacesEachLineUpToItsLastSeparator) {
  // Both kinds of slash count, and all text before the last one goes, not just the path: "open
  // failed: " disappears as well. Lines are handled separately, and their line breaks are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"no separator here", "no separator here"},
      {"", ""},
      {"a/b\\c.txt", "<> c.txt"},
      {"open failed: C:\\models\\a.bin", "<> a.bin"},
      {"ends with /", "<> "},
      {"/", "<> "},
      {"line one /x/y\nplain\n\\w\\v tail", "<> y\nplain\n<> v tail"},
      {"a/b\n\n/c/d\n", "<> b\n\n<> d\n"},
      {"a/b\r\nc\\d", "<> b\r\n<> d"},
      {"first/\rsecond", "<> \rsecond"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ombrix::maskDirectory(input), expected) << "input: " << input;
  }
}

TEST(MaskDirectory, AgreesWithTheRegularExpressionOnRandomTexts) {
  // The greedy part runs to the last separator of a line, and the lookahead confirms that none
  // follows. A dot stops at both line feed and carriage return, so either one ends a line.
  const std::regex pattern("(.*[\\\\/])(?!.*[\\\\/])");
  // Half of the characters are separators or line breaks, so even short texts reach the awkward
  // combinations.
  const char alphabet[] = {'a', 'b', '/', '\\', '\n', '\r', ' ', '.'};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 23, so the empty text is included.
    std::string text(random() % 24, ' ');
    for (char& ch : text) ch = alphabet[random() % sizeof(alphabet)];
    EXPECT_EQ(ombrix::maskDirectory(text), std::regex_replace(text, pattern, "<> ")) << "input: " << text;
  }
}

TEST(MaskDirectory, LongLineTakesLinearTime) {
  std::string text;
  // Nine characters 20000 times make 180000, with two separators in each piece. A search that
  // starts over at each separator would take quadratic time.
  for (int i = 0; i < 20000; ++i) text += "dir\\name/";
  // Fills up with 20000 letters after the last separator, which is the part that must remain.
  text.resize(200000, 'z');
  text += "\nnext/line";
  const auto start = std::chrono::steady_clock::now();
  const std::string masked = ombrix::maskDirectory(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(masked, "<> " + std::string(200000 - 180000, 'z') + "\n<> line");
  // A wide margin for one pass over 200000 characters, but too little for a quadratic search.
  EXPECT_LT(elapsed, std::chrono::milliseconds(200));
}

}  // namespace
