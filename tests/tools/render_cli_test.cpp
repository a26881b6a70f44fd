// korvane-render as a user runs it: frames written by the demo generator, rendered by the built
// tool through the module; what it writes, what it refuses, its exit codes and its console.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tiffio.h>
#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_folder.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int code = -1;
  std::string output;  // stdout and stderr together

  std::vector<std::string> lines() const {
    std::vector<std::string> list;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
  }
  std::string lineWith(const std::string& text) const {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RenderCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::scratchFolder("cli");
    makeFrames("in", 1);
  }

  void makeFrames(const std::string& folder, int count, int width = 96, int height = 64) {
    const std::string command = std::string(KORVANE_MAKE_DEMO_PATH) + " --output " + path(folder) +
                                " --frames " + std::to_string(count) + " --width " +
                                std::to_string(width) + " --height " + std::to_string(height) +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Frames numbered first .. first + count - 1.
  void makeSequence(const std::string& folder, int count, int first) {
    makeFrames(folder, count);
    for (int i = count - 1; i >= 0; --i) {
      char from[32], to[32];
      std::snprintf(from, sizeof from, "/frame_%04d.png", i);
      std::snprintf(to, sizeof to, "/frame_%04d.png", first + i);
      fs::rename(path(folder) + from, path(folder) + to);
    }
  }

  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  // The shell command that runs the tool in the scratch folder, with the module's log there too;
  // `shell` comes first (ulimit -v N &&), `launcher` starts the tool (timeout 60).
  std::string command(const std::string& arguments, const std::string& shell = "",
                      const std::string& launcher = "") const {
    return "cd " + root_.string() + " && " + shell + " exec env LOCALAPPDATA=" + path("appdata") +
           " " + launcher + " " + KORVANE_RENDER_PATH + " --module " + KORVANE_MODULE_PATH + " " +
           arguments + " 2>&1";
  }

  ToolRun render(const std::string& arguments, const std::string& shell = "",
                 const std::string& launcher = "") const {
    const std::string command = this->command(arguments, shell, launcher);
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::string consoleFolder() const { return path("appdata/ombrix-plugins/Korvane"); }
  // The module console file a run named.
  static std::string consoleFileOf(const ToolRun& run) {
    const std::string prefix = "korvane-render: module console output: ";
    const std::string line = run.lineWith(prefix);
    return line.empty() ? "" : line.substr(prefix.size());
  }

  fs::path root_;
};

constexpr const char* kSmall = " -p 'Base Resolution=Small'";
// Enough that a run is still rendering when Ctrl-C reaches it.
constexpr int kInterruptedFrames = 40;

TEST_F(RenderCommand, MakesTheOutputFolder) {
  const ToolRun one = render("in/frame_0000.png -o out/depth/frame.png" + std::string(kSmall));
  EXPECT_EQ(one.code, 0) << one.output;
  EXPECT_GT(fs::file_size(path("out/depth/frame.png")), 0u);

  makeFrames("seq", 2);
  const ToolRun several = render("seq/frame_%04d.png -o out/several" + std::string(kSmall));
  EXPECT_EQ(several.code, 0) << several.output;
  EXPECT_TRUE(fs::is_regular_file(path("out/several/frame_0000.png")));
  EXPECT_TRUE(fs::is_regular_file(path("out/several/frame_0001.png")));
}

// A 16-bit or float frame handed to an 8-bit writer came out white; it must be the same picture
// as the 16-bit PNG of the same render, at 8 bits.
TEST_F(RenderCommand, DeepFramesAreConvertedForEightBitFiles) {
  const cv::Mat eight = cv::imread(path("in/frame_0000.png"), cv::IMREAD_UNCHANGED);
  cv::Mat sixteen, floats;
  eight.convertTo(sixteen, CV_16U, 257.0);
  eight.convertTo(floats, CV_32F, 1.0 / 255.0);
  ASSERT_TRUE(cv::imwrite(path("in16.png"), sixteen));
  ASSERT_TRUE(cv::imwrite(path("in32.tif"), floats));
  const ToolRun reference = render("in16.png -o ref.png" + std::string(kSmall));
  ASSERT_EQ(reference.code, 0) << reference.output;
  cv::Mat expected;
  cv::extractChannel(cv::imread(path("ref.png"), cv::IMREAD_UNCHANGED), expected, 0);
  ASSERT_EQ(expected.depth(), CV_16U);
  expected.convertTo(expected, CV_8U, 1.0 / 257.0);
  ASSERT_GT(cv::mean(expected)[0], 20.0);
  ASSERT_LT(cv::mean(expected)[0], 235.0);

  for (const char* job : {"in16.png -o out.jpg", "in16.png -o out.bmp", "in32.tif -o out.webp",
                          "in32.tif -o out2.jpg"}) {
    const std::string arguments = job;
    const ToolRun run = render(arguments + kSmall);
    ASSERT_EQ(run.code, 0) << job << "\n" << run.output;
    const cv::Mat written = cv::imread(path(arguments.substr(arguments.rfind(' ') + 1)),
                                       cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.depth(), CV_8U) << job;
    ASSERT_EQ(written.size(), expected.size()) << job;
    cv::Mat channel, difference;
    cv::extractChannel(written, channel, 0);
    cv::absdiff(channel, expected, difference);
    EXPECT_LT(cv::mean(difference)[0], 2.0) << job;
  }
}

TEST_F(RenderCommand, SlicingIntoAFileWithoutAlphaIsRefused) {
  const ToolRun run = render("in/frame_0000.png -o slice.jpg -p Mode=Slicing" + std::string(kSmall));
  EXPECT_EQ(run.code, 2) << run.output;
  EXPECT_FALSE(fs::exists(path("slice.jpg")));
  EXPECT_TRUE(run.says("JPEG cannot keep")) << run.output;
  EXPECT_TRUE(run.says("write PNG, TIFF, OpenEXR or WebP")) << run.output;
}

TEST_F(RenderCommand, AGapInASequenceIsReported) {
  makeFrames("seq", 6);
  fs::remove(path("seq/frame_0003.png"));

  const ToolRun open = render("seq/frame_%04d.png -o out/d_%04d.png" + std::string(kSmall));
  EXPECT_EQ(open.code, 3) << open.output;
  EXPECT_TRUE(open.says("frame 3 is missing")) << open.output;
  EXPECT_TRUE(open.says("stopped after frame 2")) << open.output;
  EXPECT_TRUE(open.says("2 later frames (4 to 5) were not rendered")) << open.output;
  EXPECT_TRUE(fs::is_regular_file(path("out/d_0002.png")));
  EXPECT_FALSE(fs::exists(path("out/d_0003.png")));

  // With the range named, nothing renders.
  const ToolRun ranged = render("seq/frame_%04d.png --end 5 -o ranged/d_%04d.png" + std::string(kSmall));
  EXPECT_EQ(ranged.code, 3) << ranged.output;
  EXPECT_TRUE(ranged.says("frame 3 is missing")) << ranged.output;
  EXPECT_FALSE(ranged.says("cannot read")) << ranged.output;
  EXPECT_FALSE(fs::exists(path("ranged")));
}

// A neighbour that cannot be read is named, and the frames already written are listed.
TEST_F(RenderCommand, AnUnreadableNeighbourIsNamedAndTheWrittenFramesListed) {
  makeFrames("seq", 5);
  std::ofstream(path("seq/frame_0004.png"), std::ios::binary | std::ios::trunc) << "not a picture";

  // Frame 0 needs frames 0 to 3; frame 1 is the first to need frame 4.
  const ToolRun run = render("seq/frame_%04d.png -o out/d_%04d.png -p 'Temporal Stabilize=on'" +
                             std::string(kSmall));
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_TRUE(run.says("cannot read the image seq/frame_0004.png")) << run.output;
  EXPECT_TRUE(run.says("frame 2/5 (seq/frame_0001.png) failed with host code 516")) << run.output;
  EXPECT_TRUE(run.says("1 of 5 frames written")) << run.output;
  EXPECT_TRUE(fs::is_regular_file(path("out/d_0000.png")));
  EXPECT_FALSE(fs::exists(path("out/d_0001.png")));
}

TEST_F(RenderCommand, AnOutputThatIsAnInputIsRefused) {
  fs::create_symlink(path("in/frame_0000.png"), path("link.png"));
  fs::copy_file(path("in/frame_0000.png"), path("a.png"));
  const std::string before = readFile(path("in/frame_0000.png"));
  // A folder still to be made ("nonexist") resolves only by its name.
  for (const char* arguments : {"in/frame_0000.png -o in/frame_0000.png",
                                "in/frame_0000.png -o ./in/../in/frame_0000.png",
                                "in/frame_0000.png -o link.png", "in/frame_%04d.png -o in",
                                "a.png -o nonexist/../a.png",
                                "in/frame_0000.png -o nonexist/deeper/../../in/frame_0000.png"}) {
    const ToolRun run = render(arguments + std::string(kSmall));
    EXPECT_EQ(run.code, 2) << arguments << "\n" << run.output;
    EXPECT_TRUE(run.says("is one of the inputs")) << arguments << "\n" << run.output;
  }
  EXPECT_TRUE(readFile(path("in/frame_0000.png")) == before);
  EXPECT_TRUE(readFile(path("a.png")) == before) << "a.png was overwritten";
  EXPECT_FALSE(fs::exists(path("nonexist")));
}

TEST_F(RenderCommand, OutputFramesKeepTheirInputNumbers) {
  makeSequence("seq", 3, 100);
  const ToolRun run = render("seq/frame_%04d.png -o out/d_%04d.png" + std::string(kSmall));
  ASSERT_EQ(run.code, 0) << run.output;
  for (const char* name : {"out/d_0100.png", "out/d_0101.png", "out/d_0102.png"})
    EXPECT_TRUE(fs::is_regular_file(path(name))) << name;
  EXPECT_FALSE(fs::exists(path("out/d_0000.png")));

  const ToolRun ranged = render("seq/frame_%04d.png --start 101 -o ranged/d_%04d.png" +
                                std::string(kSmall));
  ASSERT_EQ(ranged.code, 0) << ranged.output;
  EXPECT_TRUE(fs::is_regular_file(path("ranged/d_0101.png")));
  EXPECT_TRUE(fs::is_regular_file(path("ranged/d_0102.png")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("ranged")), fs::directory_iterator()), 2);
}

TEST_F(RenderCommand, TwoInputsOfOneNameIntoAFolderAreRefused) {
  fs::create_directories(path("x"));
  fs::create_directories(path("y"));
  fs::copy_file(path("in/frame_0000.png"), path("x/f.png"));
  fs::copy_file(path("in/frame_0000.png"), path("y/f.png"));
  const ToolRun run = render("x/f.png y/f.png -o both/" + std::string(kSmall));
  EXPECT_EQ(run.code, 2) << run.output;
  EXPECT_TRUE(run.says("x/f.png and y/f.png would both be written to both/f.png")) << run.output;
  EXPECT_FALSE(fs::exists(path("both")));
}

// A frame the module copies through instead of rendering is said once a run, with the reason.
TEST_F(RenderCommand, CopiedFramesAreNamedOnce) {
  const cv::Mat frame = cv::imread(path("in/frame_0000.png"), cv::IMREAD_UNCHANGED);
  const cv::Mat small = frame(cv::Rect(0, 0, 60, 40)).clone();
  cv::Mat large;
  cv::repeat(frame, 2, 2, large);
  fs::create_directories(path("small"));
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(cv::imwrite(path("small/s_" + std::to_string(i) + ".png"), small));
  ASSERT_TRUE(cv::imwrite(path("large.png"), large));
  struct Case {
    std::string arguments;
    const char* line;  // empty: rendered, nothing copied
  };
  const Case cases[] = {
      {"small/s_%d.png -o s/d_%d.png", "frame 1: smaller than 64 pixels on a side, copied through"},
      {"in/frame_0000.png -o half.png --downsample 2",
       "frame 1: smaller than 64 pixels on a side, copied through"},
      {"large.png -o preview.png --host pp --downsample 2",
       "frame 1: a downsampled Premiere Pro preview with Deactivate Prerendering on, copied through"},
      {"large.png -o rendered.png --host pp --downsample 2 -p 'Deactivate Prerendering=off'", ""},
      {"large.png -o full.png --host pp", ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments + kSmall);
    ASSERT_EQ(run.code, 0) << c.arguments << "\n" << run.output;
    int copies = 0;
    for (const std::string& line : run.lines()) copies += line.find("copied through") != std::string::npos;
    EXPECT_EQ(copies, *c.line ? 1 : 0) << c.arguments << "\n" << run.output;
    if (*c.line) {
      EXPECT_EQ(run.lineWith("copied through"), std::string("korvane-render: ") + c.line);
    }
  }
}

TEST_F(RenderCommand, SettingsTheModuleIgnoresAreRefusedOrWarnedOf) {
  const std::string detail = " -p 'Samples (very expensive)=2'";
  const ToolRun hidden = render("in/frame_0000.png -o hidden.png" + detail + kSmall);
  EXPECT_EQ(hidden.code, 2) << hidden.output;
  EXPECT_TRUE(hidden.says("\"Samples (very expensive)\" is hidden with this run's settings (only "
                          "with Extra Details on), so it would change nothing"))
      << hidden.output;
  EXPECT_FALSE(fs::exists(path("hidden.png")));
  const ToolRun shown = render("in/frame_0000.png -o shown.png -p 'Extra Details=on'" + detail + kSmall);
  EXPECT_EQ(shown.code, 0) << shown.output;

  const ToolRun empty = render("in/frame_0000.png -o empty.png -p Mode=Slicing -p Minimum=60"
                               " -p Maximum=40" + std::string(kSmall));
  EXPECT_EQ(empty.code, 0) << empty.output;
  EXPECT_TRUE(empty.says("warning: Minimum 60 is above Maximum 40, so the band is empty")) << empty.output;
  const ToolRun band = render("in/frame_0000.png -o band.png -p Mode=Slicing -p Minimum=40"
                              " -p Maximum=60" + std::string(kSmall));
  EXPECT_EQ(band.code, 0) << band.output;
  EXPECT_FALSE(band.says("warning")) << band.output;
}

// Runs at the same time (or one after another) keep their own module console output.
TEST_F(RenderCommand, EachRunHasItsOwnConsoleFile) {
  const ToolRun first = render("in/frame_0000.png -o first.png" + std::string(kSmall));
  const ToolRun second = render("in/frame_0000.png -o second.png" + std::string(kSmall));
  ASSERT_EQ(first.code, 0) << first.output;
  ASSERT_EQ(second.code, 0) << second.output;
  ASSERT_NE(consoleFileOf(first), "") << first.output;
  EXPECT_NE(consoleFileOf(first), consoleFileOf(second));
  EXPECT_NE(readFile(consoleFileOf(first)).find("[1.10.0]"), std::string::npos);
  EXPECT_NE(readFile(consoleFileOf(second)).find("[1.10.0]"), std::string::npos);
}

// Ctrl-C stops the run at once and says which frames were written.
TEST_F(RenderCommand, CtrlCSaysWhichFramesWereWritten) {
  makeFrames("seq", kInterruptedFrames);
  const std::string arguments = "seq/frame_%04d.png -o out/d_%04d.png -p 'Temporal Stabilize=on'" +
                                std::string(kSmall);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  const std::string shell = command(arguments);
  const char* argv[] = {"sh", "-c", shell.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  ToolRun run;
  bool sent = false;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<size_t>(n));
    // Frames 1 and 2 are written once frame 3 starts.
    if (!sent && run.says("frame 3/")) sent = kill(pid, SIGINT) == 0;
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ASSERT_TRUE(sent) << run.output;
  EXPECT_EQ(run.code, 130) << run.output;
  EXPECT_TRUE(run.says("korvane-render: interrupted\n")) << run.output;
  const std::string summary = run.lineWith(" frames written to out/d_%04d.png (out/d_0000.png to ");
  ASSERT_NE(summary, "") << run.output;
  const int written = std::atoi(summary.substr(summary.find(": ") + 2).c_str());
  EXPECT_GE(written, 2) << run.output;
  EXPECT_LT(written, kInterruptedFrames) << run.output;
  char last[32];
  std::snprintf(last, sizeof last, "out/d_%04d.png)", written - 1);
  EXPECT_NE(summary.find(last), std::string::npos) << summary;
  for (int i = 0; i < written; ++i) {
    std::snprintf(last, sizeof last, "out/d_%04d.png", i);
    EXPECT_TRUE(fs::is_regular_file(path(last))) << last;
  }
}

// The guide points are given in full-size pixels; a host hands them scaled by the downsample
// factor, so the half-size render maps the depth as the full one does.
TEST_F(RenderCommand, GuidedMappingWithDownsampleMatchesTheFullRender) {
  makeFrames("big", 1, 192, 128);
  const std::string guided = " -p 'Base Resolution=Medium' -p 'Mapping mode=Guided'"
                             " -p 'Near guide point=96,116' -p 'Far guide point=150,40'";
  const ToolRun full = render("big/frame_0000.png -o full.png" + guided);
  const ToolRun half = render("big/frame_0000.png -o half.png --downsample 2" + guided);
  ASSERT_EQ(full.code, 0) << full.output;
  ASSERT_EQ(half.code, 0) << half.output;
  cv::Mat large, small;
  cv::extractChannel(cv::imread(path("full.png"), cv::IMREAD_UNCHANGED), large, 0);
  cv::extractChannel(cv::imread(path("half.png"), cv::IMREAD_UNCHANGED), small, 0);
  // PNG renders in 16 bits; the figures below are in 8-bit levels.
  ASSERT_EQ(large.depth(), CV_16U);
  large.convertTo(large, CV_8U, 1.0 / 257.0);
  small.convertTo(small, CV_8U, 1.0 / 257.0);
  ASSERT_EQ(small.cols * 2, large.cols);
  ASSERT_EQ(small.rows * 2, large.rows);
  double difference = 0;
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < small.cols; ++x) {
      const double block = (large.at<uint8_t>(2 * y, 2 * x) + large.at<uint8_t>(2 * y, 2 * x + 1) +
                            large.at<uint8_t>(2 * y + 1, 2 * x) + large.at<uint8_t>(2 * y + 1, 2 * x + 1)) / 4.0;
      difference += std::abs(block - small.at<uint8_t>(y, x));
    }
  // The models see the two sizes differently, so pixels differ a little; shifted points move the
  // whole mapping (a mean difference of 15 to 20 levels, 15 per pixel).
  EXPECT_LT(std::abs(cv::mean(large)[0] - cv::mean(small)[0]), 4.0);
  EXPECT_LT(difference / small.total(), 9.0);
}

TEST_F(RenderCommand, TheConsoleShowsOnlyTheToolsLines) {
  makeFrames("seq", 2);
  const ToolRun run = render("seq/frame_%04d.png -o out/d_%04d.png" + std::string(kSmall));
  ASSERT_EQ(run.code, 0) << run.output;
  for (const std::string& line : run.lines()) EXPECT_EQ(line.rfind("korvane-render: ", 0), 0u) << line;
  const std::string file = consoleFileOf(run);
  EXPECT_EQ(fs::path(file).parent_path().string(), consoleFolder()) << run.output;
  EXPECT_TRUE(run.says("frame 2/2")) << run.output;
  EXPECT_TRUE(run.says("2 frames written to out/d_%04d.png in ")) << run.output;
  const std::string moduleOutput = readFile(file);
  EXPECT_NE(moduleOutput.find("[1.10.0]"), std::string::npos) << moduleOutput;
  EXPECT_NE(moduleOutput.find("moving to cuda failed"), std::string::npos) << moduleOutput;

  const ToolRun quiet = render("seq/frame_%04d.png -o quiet/d_%04d.png -q" + std::string(kSmall));
  EXPECT_EQ(quiet.code, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");
  const ToolRun verbose = render("seq/frame_%04d.png -o verbose/d_%04d.png -v" + std::string(kSmall));
  EXPECT_EQ(verbose.code, 0) << verbose.output;
  EXPECT_TRUE(verbose.says("moving to cuda failed")) << verbose.output;
}

TEST_F(RenderCommand, AFrameTheEffectFailsNamesItself) {
  // A module without its model files beside it fails every render.
  fs::create_directory(path("lone"));
  fs::copy_file(KORVANE_MODULE_PATH, path("lone/Korvane.ombrixplugin"));
  const ToolRun run = render("in/frame_0000.png -o out.png --module lone/Korvane.ombrixplugin");
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_TRUE(run.says("frame 1/1 (in/frame_0000.png) failed with host code 516")) << run.output;
  EXPECT_FALSE(fs::exists(path("out.png")));
}

TEST_F(RenderCommand, HelpMarksHiddenParametersAndUnits) {
  const ToolRun help = render("--help");
  ASSERT_EQ(help.code, 0) << help.output;
  EXPECT_NE(help.lineWith("\"Sharpen Edges\"").find("hidden"), std::string::npos) << help.output;
  EXPECT_NE(help.lineWith("\"Absolute Depth\"").find("hidden"), std::string::npos) << help.output;
  EXPECT_EQ(help.lineWith("\"Model\"").find("hidden"), std::string::npos) << help.output;
  const std::string multiplier = help.lineWith("\"Depth Multiplier\"");
  EXPECT_NE(multiplier.find("only with Mapping mode Raw"), std::string::npos) << multiplier;
  EXPECT_NE(multiplier.find("percent 0 to 1000, 100 = 1.0"), std::string::npos) << multiplier;
  EXPECT_NE(help.lineWith("\"Near guide point\"").find("pixels"), std::string::npos);
  EXPECT_NE(help.lineWith("\"Model\"").find("3 Accurate 2023"), std::string::npos);
  EXPECT_TRUE(help.says("Exit codes: 0 success, 1 a render failed in the effect, 2 usage error, 3"));
  EXPECT_FALSE(help.says("[1.10.0]")) << help.output;
  EXPECT_FALSE(help.says("Warning")) << help.output;

  const ToolRun hidden = render("in/frame_0000.png -o out.png -p 'Sharpen Edges=Large'");
  EXPECT_EQ(hidden.code, 2) << hidden.output;
  EXPECT_TRUE(hidden.says("\"Sharpen Edges\" is hidden")) << hidden.output;
}

TEST_F(RenderCommand, MessagesSayWhatIsWrong) {
  makeSequence("one", 3, 1);
  struct Case {
    const char* arguments;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"in/frame_0000.png -o out.png --downsample 0", 2, "--downsample must be 1 or more, not 0"},
      {"in/frame_0000.png -o out.png --downsample two", 2, "--downsample takes a whole number"},
      {"in/frame_0000.png -o out.png -p 'Samples=2.5'", 2, "\"Samples\" takes a whole number"},
      {"in -o out.png", 2, "a folder is not an input; give a file or a frame pattern"},
      {"in/none.png -o out.png", 3, "no such file: in/none.png"},
      {"in/frame_0000.png -o out.xyz", 2, "cannot write out.xyz"},
      {"in/frame_0000.png in/frame_0000.png -o out.png", 2, "with several frames the output is"},
      {"in/frame_0000.png in/frame_0000.png -o both/", 2,
       "in/frame_0000.png and in/frame_0000.png would both be written to both/frame_0000.png"},
      {"one/frame_%04d.png --end 0 -o o/d_%04d.png", 2,
       "--end 0 is before the first frame 1 (one/frame_0001.png)"},
      {"one/frame_%04d.png -o -", 2, "-o -: no image is written to the standard output"},
      {"in/frame_0000.png -o out.png -p 'Mode=Depth Map' -p Minimum=10", 2,
       "\"Minimum\" is hidden with this run's settings (only with Mode Slicing)"},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(path("-")));
  EXPECT_FALSE(fs::exists(path("both")));
}

// ---- Image files: depth, orientation, alpha, the system's reasons, memory ---------------------

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void writeBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void appendBigEndian(std::vector<uint8_t>& out, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A PNG chunk with its CRC.
std::vector<uint8_t> pngChunk(const std::string& type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk;
  appendBigEndian(chunk, static_cast<uint32_t>(data.size()), 4);
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  appendBigEndian(chunk, static_cast<uint32_t>(crc), 4);
  return chunk;
}

// EXIF data as a camera writes it: a big-endian TIFF directory with one Orientation entry.
std::vector<uint8_t> exifTiff(int orientation) {
  std::vector<uint8_t> tiff = bytesOf(std::string("MM\0*", 4));
  appendBigEndian(tiff, 8, 4);       // the first directory
  appendBigEndian(tiff, 1, 2);       // one entry
  appendBigEndian(tiff, 0x0112, 2);  // Orientation
  appendBigEndian(tiff, 3, 2);       // SHORT
  appendBigEndian(tiff, 1, 4);
  appendBigEndian(tiff, static_cast<uint32_t>(orientation) << 16, 4);
  appendBigEndian(tiff, 0, 4);  // no next directory
  return tiff;
}

// The encoded picture with an EXIF orientation: in PNG an eXIf chunk after IHDR, in JPEG an
// APP1 segment after the start marker.
std::vector<uint8_t> withOrientation(std::vector<uint8_t> file, const std::string& type, int orientation) {
  if (type == ".png") {
    const std::vector<uint8_t> chunk = pngChunk("eXIf", exifTiff(orientation));
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
  } else {
    std::vector<uint8_t> segment = {0xFF, 0xE1};
    std::vector<uint8_t> body = bytesOf(std::string("Exif\0\0", 6));
    const std::vector<uint8_t> tiff = exifTiff(orientation);
    body.insert(body.end(), tiff.begin(), tiff.end());
    appendBigEndian(segment, static_cast<uint32_t>(body.size() + 2), 2);
    segment.insert(segment.end(), body.begin(), body.end());
    file.insert(file.begin() + 2, segment.begin(), segment.end());
  }
  return file;
}

size_t distinctLevels(const cv::Mat& picture) {
  cv::Mat channel;
  cv::extractChannel(picture, channel, 0);
  channel.convertTo(channel, CV_32F);
  std::set<float> levels(channel.begin<float>(), channel.end<float>());
  return levels.size();
}

// An 8-bit photo rendered into a deeper file type renders in that depth, as a host renders in
// its project's depth (it gave 254 levels in OpenEXR); --bits sets the depth as a project does.
TEST_F(RenderCommand, DepthMapsAreAsDeepAsTheOutputHolds) {
  struct Case {
    const char* arguments;
    int depth;  // of the file
    bool deep;  // more levels than 8 bits have
  };
  const Case cases[] = {
      {"-o d.exr", CV_32F, true},         {"-o d.tif", CV_32F, true},
      {"-o d.png", CV_16U, true},         {"-o d.webp", CV_8U, false},
      {"-o e.exr --bits 8", CV_32F, false}, {"-o e.tif --bits 16", CV_16U, true},
      {"-o e.png --bits 8", CV_8U, false},
  };
  for (const Case& c : cases) {
    const std::string arguments = c.arguments;
    const ToolRun run = render("in/frame_0000.png " + arguments + kSmall);
    ASSERT_EQ(run.code, 0) << arguments << "\n" << run.output;
    const std::string output = arguments.substr(3, arguments.find(' ', 3) - 3);
    const cv::Mat written = cv::imread(path(output), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(written.depth(), c.depth) << arguments;
    const size_t levels = distinctLevels(written);
    if (c.deep) EXPECT_GT(levels, 1000u) << arguments;
    else EXPECT_LE(levels, 256u) << arguments;
  }
  const ToolRun wrong = render("in/frame_0000.png -o f.png --bits 12");
  EXPECT_EQ(wrong.code, 2) << wrong.output;
  EXPECT_TRUE(wrong.says("--bits takes 8, 16 or 32, not \"12\"")) << wrong.output;
}

// A phone photo stored sideways with an EXIF orientation renders as a viewer shows it: the same
// depth map as the photo turned upright beforehand.
TEST_F(RenderCommand, PhotosAreTurnedByTheirExifOrientation) {
  const cv::Mat stored = cv::imread(path("in/frame_0000.png"), cv::IMREAD_COLOR);  // 96 x 64
  struct Case {
    const char* type;
    int orientation;
    int turn;  // cv::RotateFlags, -1: none, -2: a transpose
  };
  const Case cases[] = {
      {".png", 6, cv::ROTATE_90_CLOCKWISE}, {".png", 3, cv::ROTATE_180}, {".png", 5, -2},
      {".jpg", 6, cv::ROTATE_90_CLOCKWISE}, {".jpg", 8, cv::ROTATE_90_COUNTERCLOCKWISE},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("o") + std::to_string(c.orientation) + c.type;
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(c.type, stored, encoded));
    // The reference: the very pixels the file decodes to, turned beforehand and kept lossless.
    cv::Mat upright = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    if (c.turn == -2) cv::transpose(upright, upright);
    else cv::rotate(upright, upright, c.turn);
    ASSERT_TRUE(cv::imwrite(path("upright_" + name + ".png"), upright));
    writeBytes(path(name), withOrientation(encoded, c.type, c.orientation));

    const ToolRun turned = render(name + " -o depth_" + name + ".png" + kSmall);
    const ToolRun reference = render("upright_" + name + ".png -o reference_" + name + ".png" + kSmall);
    ASSERT_EQ(turned.code, 0) << name << "\n" << turned.output;
    ASSERT_EQ(reference.code, 0) << name << "\n" << reference.output;
    const cv::Mat got = cv::imread(path("depth_" + name + ".png"), cv::IMREAD_UNCHANGED);
    const cv::Mat expected = cv::imread(path("reference_" + name + ".png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.size(), expected.size()) << name;
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << name;
  }
}

// Every TIFF the tool writes has alpha; its ExtraSamples tag says so, and the matte survives.
TEST_F(RenderCommand, TiffAlphaIsMarkedAsAlpha) {
  const std::string slicing = " -p Mode=Slicing -p Maximum=50" + std::string(kSmall);
  ASSERT_EQ(render("in/frame_0000.png -o slice.png --bits 16" + slicing).code, 0);
  const cv::Mat png = cv::imread(path("slice.png"), cv::IMREAD_UNCHANGED);
  cv::Mat pngAlpha;
  cv::extractChannel(png, pngAlpha, 3);
  ASSERT_GT(cv::countNonZero(pngAlpha), 0);
  ASSERT_LT(cv::countNonZero(pngAlpha), static_cast<int>(pngAlpha.total()));

  for (const char* bits : {"8", "16", "32"}) {
    const std::string name = std::string("slice") + bits + ".tif";
    const ToolRun run = render("in/frame_0000.png -o " + name + " --bits " + bits + slicing);
    ASSERT_EQ(run.code, 0) << run.output;
    TIFF* tiff = TIFFOpen(path(name).c_str(), "r");
    ASSERT_NE(tiff, nullptr) << name;
    uint16_t samples = 0, depth = 0, count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &depth);
    const int tagged = TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &extra);
    EXPECT_EQ(samples, 4) << name;
    EXPECT_EQ(depth, std::atoi(bits)) << name;
    ASSERT_EQ(tagged, 1) << name;
    ASSERT_EQ(count, 1) << name;
    EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA) << name;
    TIFFClose(tiff);

    cv::Mat alpha;
    cv::extractChannel(cv::imread(path(name), cv::IMREAD_UNCHANGED), alpha, 3);
    alpha.convertTo(alpha, CV_32F, alpha.depth() == CV_8U ? 1 / 255.0 : alpha.depth() == CV_16U ? 1 / 65535.0 : 1);
    cv::Mat expected;
    pngAlpha.convertTo(expected, CV_32F, 1 / 65535.0);
    EXPECT_LT(cv::norm(alpha, expected, cv::NORM_INF), 0.01) << name;
  }
}

// Files that cannot be read or written say why, and what can be found before rendering is.
TEST_F(RenderCommand, FileErrorsNameTheSystemsReason) {
  const std::string longName(300, 'n');
  fs::create_symlink("/dev/full", path("full.png"));
  struct Case {
    std::string arguments;
    std::string text;
    bool beforeRendering;
  };
  const Case cases[] = {
      {"-o out/" + longName + ".png", "cannot write out/" + longName.substr(0, 10), true},
      {"-o " + longName + "/d.png", "File name too long", true},
      {"-o out/" + longName + ".png", "File name too long", true},
      {"-o in/frame_0000.png/d.png", "Not a directory", true},
      {"-o full.png", "cannot write full.png: No space left on device (frame 1/1", false},
  };
  for (const Case& c : cases) {
    const ToolRun run = render("in/frame_0000.png " + c.arguments + kSmall);
    EXPECT_EQ(run.code, 3) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
    EXPECT_EQ(run.says("module console output"), !c.beforeRendering) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(path("out")));
}

// Denied reads and folders without write permission, run as a user the permissions bind (the
// superuser passes them).
TEST_F(RenderCommand, DeniedFilesNameTheSystemsReason) {
  std::string launcher;
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv to drop root";
    launcher = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    const fs::perms enter = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(testsupport::runFolder(), enter);
    fs::permissions(root_, enter);
    fs::create_directory(path("appdata"));
    fs::permissions(path("appdata"), fs::perms::all);
  }
  fs::copy_file(path("in/frame_0000.png"), path("secret.png"));
  fs::permissions(path("secret.png"), fs::perms::owner_write);
  fs::create_directory(path("locked"));
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"secret.png -o d.png", "cannot read the image secret.png: Permission denied"},
      {"in/frame_0000.png -o locked/d.png", "cannot write locked/d.png: Permission denied"},
      {"in/frame_0000.png -o locked/deeper/d.png", "cannot write locked/deeper/d.png: Permission denied"},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments + std::string(kSmall), "", launcher);
    EXPECT_EQ(run.code, 3) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
    EXPECT_FALSE(run.says("frame 1/1")) << c.arguments << "\n" << run.output;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_ADDRESS_SANITIZER 1
#endif
#endif

// Under an address-space limit OpenBLAS's workers (started before main) could not get their
// buffers and its exit handler waited on them for ever: the tool hung at its end, --help too.
TEST_F(RenderCommand, AnAddressSpaceLimitEndsTheRun) {
#ifdef KORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer cannot start under an address-space limit";
#endif
  for (const char* limit : {"262144", "1048576", "2097152", "4194304"}) {
    const std::string shell = std::string("ulimit -v ") + limit + " &&";
    for (const std::string& arguments : {std::string("--help"), "in/frame_0000.png -o d.png" + std::string(kSmall)}) {
      const ToolRun run = render(arguments, shell, "timeout 60");
      EXPECT_NE(run.code, 124) << limit << " " << arguments << ": still running after 60 s\n" << run.output;
      EXPECT_NE(run.code, -1) << limit << " " << arguments << "\n" << run.output;
      if (run.code != 0) {
        EXPECT_TRUE(run.says("korvane-render: ")) << limit << " " << arguments << "\n" << run.output;
      }
    }
  }
}

// A frame too large for the memory left names itself and says so.
TEST_F(RenderCommand, AFrameThatDoesNotFitSaysOutOfMemory) {
#ifdef KORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer cannot start under an address-space limit";
#endif
  // A 16000 x 16000 16-bit RGBA PNG of a few bytes: 2 GB once decoded.
  std::vector<uint8_t> png = bytesOf("\x89PNG\r\n\x1a\n");
  std::vector<uint8_t> header;
  appendBigEndian(header, 16000, 4);
  appendBigEndian(header, 16000, 4);
  header.insert(header.end(), {16, 6, 0, 0, 0});
  std::vector<uint8_t> row(64, 0);
  std::vector<uint8_t> data(compressBound(row.size()));
  uLongf size = data.size();
  ASSERT_EQ(compress(data.data(), &size, row.data(), row.size()), Z_OK);
  data.resize(size);
  for (const auto& chunk : {pngChunk("IHDR", header), pngChunk("IDAT", data), pngChunk("IEND", {})})
    png.insert(png.end(), chunk.begin(), chunk.end());
  writeBytes(path("huge.png"), png);

  const ToolRun run = render("huge.png -o d.png" + std::string(kSmall), "ulimit -v 2097152 &&", "timeout 60");
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_TRUE(run.says("frame 1/1 (huge.png): out of memory")) << run.output;
  EXPECT_FALSE(run.says("bad_alloc")) << run.output;
}

}  // namespace
