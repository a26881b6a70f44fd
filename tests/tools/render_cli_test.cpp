// korvane-render as a user runs it: frames written by the demo generator, rendered by the built
// tool through the module; what it writes, what it refuses, its exit codes and its console.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "render_cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using rendercli::kSmall;
using rendercli::readFile;
using rendercli::RenderCommand;
using rendercli::ToolRun;

// Enough that a run is still rendering when Ctrl-C reaches it.
constexpr int kInterruptedFrames = 40;

// SetUp has already made in/frame_0000.png (96x64), which most of the tests below use as their
// single input. Neither output folder exists beforehand, and render() runs in the scratch folder,
// so relative paths on the command line match what path() checks.
TEST_F(RenderCommand, MakesTheOutputFolder) {
  const ToolRun one = render("in/frame_0000.png -o out/depth/frame.png" + std::string(kSmall));
  EXPECT_EQ(one.code, 0) << one.output;
  EXPECT_GT(fs::file_size(path("out/depth/frame.png")), 0u);

  makeFrames("seq", 2);
  // This output has no placeholder and no extension, yet two frames go to it, so it has to be
  // taken as a folder. The files in it keep their input names.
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
  // 257 is 65535 / 255, so the 8-bit range fills the 16-bit one exactly: 255 becomes 65535 and 200
  // becomes 51400. The float copy runs from 0 to 1, where the same 200 is about 0.784. Both deep
  // inputs therefore hold the same picture.
  eight.convertTo(sixteen, CV_16U, 257.0);
  eight.convertTo(floats, CV_32F, 1.0 / 255.0);
  ASSERT_TRUE(cv::imwrite(path("in16.png"), sixteen));
  ASSERT_TRUE(cv::imwrite(path("in32.tif"), floats));
  const ToolRun reference = render("in16.png -o ref.png" + std::string(kSmall));
  ASSERT_EQ(reference.code, 0) << reference.output;
  cv::Mat expected;
  // One channel is enough for the comparison. The jobs below take the same channel 0, so both
  // sides are reduced in the same way.
  cv::extractChannel(cv::imread(path("ref.png"), cv::IMREAD_UNCHANGED), expected, 0);
  ASSERT_EQ(expected.depth(), CV_16U);
  // This undoes the factor of 257, so 51400 is 200 again and the reference is in the 8-bit levels
  // of the files it is compared with.
  expected.convertTo(expected, CV_8U, 1.0 / 257.0);
  // The reference must be neither nearly black nor nearly white. With a white reference, an output
  // that came out white would match it and the test would prove nothing.
  ASSERT_GT(cv::mean(expected)[0], 20.0);
  ASSERT_LT(cv::mean(expected)[0], 235.0);

  for (const char* job : {"in16.png -o out.jpg", "in16.png -o out.bmp", "in32.tif -o out.webp",
                          "in32.tif -o out2.jpg"}) {
    const std::string arguments = job;
    const ToolRun run = render(arguments + kSmall);
    ASSERT_EQ(run.code, 0) << job << "\n" << run.output;
    // The output name is whatever follows the last space of the job, so a job added here has to
    // end with its output, and that name must not contain a space.
    const cv::Mat written = cv::imread(path(arguments.substr(arguments.rfind(' ') + 1)),
                                       cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.depth(), CV_8U) << job;
    ASSERT_EQ(written.size(), expected.size()) << job;
    cv::Mat channel, difference;
    cv::extractChannel(written, channel, 0);
    cv::absdiff(channel, expected, difference);
    // The mean difference is used because JPEG is lossy and single pixels may be off. An all-white
    // file would still be caught: the reference's mean is under 235, so it would differ by more
    // than 20 levels.
    EXPECT_LT(cv::mean(difference)[0], 2.0) << job;
  }
}

TEST_F(RenderCommand, SlicingIntoAFileWithoutAlphaIsRefused) {
  // Slicing needs an alpha channel in the output file and JPEG has none. The refusal is a usage
  // error (2), and the message has to name the formats that would do.
  const ToolRun run = render("in/frame_0000.png -o slice.jpg -p Mode=Slicing" + std::string(kSmall));
  EXPECT_EQ(run.code, 2) << run.output;
  EXPECT_FALSE(fs::exists(path("slice.jpg")));
  EXPECT_TRUE(run.says("JPEG cannot keep")) << run.output;
  EXPECT_TRUE(run.says("write PNG, TIFF, OpenEXR or WebP")) << run.output;
}

TEST_F(RenderCommand, AGapInASequenceIsReported) {
  makeFrames("seq", 6);
  // Frames 0 to 5 were made, so this leaves 0, 1, 2 and then 4, 5. The gap has frames on both
  // sides, which tells it apart from a sequence that simply ends.
  fs::remove(path("seq/frame_0003.png"));

  // Without --end the tool renders up to the gap and then fails: frames 0 to 2 are kept, frames 4
  // and 5 are counted as not rendered, and the exit code is 3 although files were written.
  const ToolRun open = render("seq/frame_%04d.png -o out/d_%04d.png" + std::string(kSmall));
  EXPECT_EQ(open.code, 3) << open.output;
  EXPECT_TRUE(open.says("frame 3 is missing")) << open.output;
  EXPECT_TRUE(open.says("stopped after frame 2")) << open.output;
  EXPECT_TRUE(open.says("2 later frames (4 to 5) were not rendered")) << open.output;
  EXPECT_TRUE(fs::is_regular_file(path("out/d_0002.png")));
  EXPECT_FALSE(fs::exists(path("out/d_0003.png")));

  // One frame after the gap is said as one.
  makeFrames("five", 5);
  // Of frames 0 to 4 only frame 4 is left after the gap. The check below includes the leading
  // semicolon and the line end, so the singular wording has to match as a whole clause.
  fs::remove(path("five/frame_0003.png"));
  const ToolRun single = render("five/frame_%04d.png -o single/d_%04d.png" + std::string(kSmall));
  EXPECT_EQ(single.code, 3) << single.output;
  EXPECT_TRUE(single.says("; 1 later frame (4) was not rendered\n")) << single.output;

  // With the range named, nothing renders.
  const ToolRun ranged = render("seq/frame_%04d.png --end 5 -o ranged/d_%04d.png" + std::string(kSmall));
  // The named range 0 to 5 makes frame 3 a known need, so the gap is found up front. It must be
  // told as a missing frame and not as a failed read, and not even the output folder may appear.
  EXPECT_EQ(ranged.code, 3) << ranged.output;
  EXPECT_TRUE(ranged.says("frame 3 is missing")) << ranged.output;
  EXPECT_FALSE(ranged.says("cannot read")) << ranged.output;
  EXPECT_FALSE(fs::exists(path("ranged")));
}

// A neighbour that cannot be read is named as an unreadable input (not as the effect's failure,
// which the module only saw as a refusal), and the frames already written are listed.
TEST_F(RenderCommand, AnUnreadableNeighbourIsNamedAndTheWrittenFramesListed) {
  makeFrames("seq", 5);
  // Truncating the file keeps its name in place, so the sequence has no gap and the fault only
  // shows when the content is decoded.
  std::ofstream(path("seq/frame_0004.png"), std::ios::binary | std::ios::trunc) << "not a picture";

  // Frame 0 needs frames 0 to 3; frame 1 is the first to need frame 4.
  const ToolRun run = render("seq/frame_%04d.png -o out/d_%04d.png -p 'Temporal Stabilize=on'" +
                             std::string(kSmall));
  EXPECT_EQ(run.code, 3) << run.output;
  // The two numbers in the message count differently: "frame 2/5" counts the run's frames from 1,
  // while frame_0001 is the file's own number from 0. The unreadable file is frame 4, but the
  // frame being rendered, which needs it, is named too.
  EXPECT_TRUE(run.says("cannot read the image seq/frame_0004.png: not a picture OpenCV reads "
                       "(frame 2/5 (seq/frame_0001.png))")) << run.output;
  EXPECT_FALSE(run.says("host code")) << run.output;
  EXPECT_TRUE(run.says("1 of 5 frames written to out/d_%04d.png (out/d_0000.png)\n")) << run.output;
  EXPECT_TRUE(fs::is_regular_file(path("out/d_0000.png")));
  EXPECT_FALSE(fs::exists(path("out/d_0001.png")));
}

TEST_F(RenderCommand, AnOutputThatIsAnInputIsRefused) {
  // The link gives the input a second name, so a comparison of path text alone would miss that
  // writing link.png overwrites in/frame_0000.png.
  fs::create_symlink(path("in/frame_0000.png"), path("link.png"));
  fs::copy_file(path("in/frame_0000.png"), path("a.png"));
  // These bytes are taken before any run and compared after the last one. a.png is a copy of the
  // same frame, so the one string serves for both files.
  const std::string before = readFile(path("in/frame_0000.png"));
  // A folder still to be made ("nonexist") resolves only by its name.
  for (const char* arguments : {"in/frame_0000.png -o in/frame_0000.png",
                                "in/frame_0000.png -o ./in/../in/frame_0000.png",
                                "in/frame_0000.png -o link.png", "in/frame_%04d.png -o in",
                                "a.png -o nonexist/../a.png",
                                "in/frame_0000.png -o nonexist/deeper/../../in/frame_0000.png"}) {
    // The fourth job reaches the input through a folder: a sequence written into "in" keeps its
    // file names and so lands on its own frames. In the last two jobs the ".." cancels the folder
    // that does not exist, so nonexist/../a.png has to be seen as a.png.
    const ToolRun run = render(arguments + std::string(kSmall));
    EXPECT_EQ(run.code, 2) << arguments << "\n" << run.output;
    EXPECT_TRUE(run.says("is one of the inputs")) << arguments << "\n" << run.output;
  }
  // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print the bytes of both
  // PNG files when they differ.
  EXPECT_TRUE(readFile(path("in/frame_0000.png")) == before);
  EXPECT_TRUE(readFile(path("a.png")) == before) << "a.png was overwritten";
  // Working out where the output would land must not create the folder on the way.
  EXPECT_FALSE(fs::exists(path("nonexist")));
}

TEST_F(RenderCommand, OutputFramesKeepTheirInputNumbers) {
  // The input frames are 100, 101 and 102. Numbering the outputs by position would give d_0000 to
  // d_0002, hence the check below that d_0000.png does not exist.
  makeSequence("seq", 3, 100);
  const ToolRun run = render("seq/frame_%04d.png -o out/d_%04d.png" + std::string(kSmall));
  ASSERT_EQ(run.code, 0) << run.output;
  for (const char* name : {"out/d_0100.png", "out/d_0101.png", "out/d_0102.png"})
    EXPECT_TRUE(fs::is_regular_file(path(name))) << name;
  EXPECT_FALSE(fs::exists(path("out/d_0000.png")));

  // --start takes a frame's own number, not its position in the sequence: 101 drops frame 100 and
  // leaves two. The count of directory entries further down shows that nothing else was written.
  const ToolRun ranged = render("seq/frame_%04d.png --start 101 -o ranged/d_%04d.png" +
                                std::string(kSmall));
  ASSERT_EQ(ranged.code, 0) << ranged.output;
  EXPECT_TRUE(fs::is_regular_file(path("ranged/d_0101.png")));
  EXPECT_TRUE(fs::is_regular_file(path("ranged/d_0102.png")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("ranged")), fs::directory_iterator()), 2);
}

// Only a sequence or several inputs are numbered, and only by a placeholder in the output's file
// name: a '#' or '%' elsewhere is part of a name, and an existing folder is a folder.
TEST_F(RenderCommand, OnlyTheFileNameOfASequencesOutputIsNumbered) {
  makeFrames("seq", 2);
  // This folder has to exist before the runs. For the two-input job that writes to 'run#2' it is
  // what makes the name a folder and not a numbering pattern.
  fs::create_directories(path("run#2"));
  struct Case {
    std::string arguments;
    std::vector<std::string> written;
  };
  // The quotes keep the shell from splitting the names at their spaces. Three jobs have one input,
  // so '#' and even %04d stay in the written name as they are. In 'hash#1/d_####.png' the '#' of
  // the folder is kept, while the four in the file name become 0000 and 0001. %02d gives two
  // digits.
  const Case cases[] = {
      {"in/frame_0000.png -o 'out/run#2/depth.png'", {"out/run#2/depth.png"}},
      {"in/frame_0000.png -o 'take #1 depth.png'", {"take #1 depth.png"}},
      {"in/frame_0000.png -o 'one_%04d.png'", {"one_%04d.png"}},
      {"seq/frame_0000.png seq/frame_0001.png -o 'run#2'",
       {"run#2/frame_0000.png", "run#2/frame_0001.png"}},
      {"seq/frame_%04d.png -o 'hash#1/d_####.png'", {"hash#1/d_0000.png", "hash#1/d_0001.png"}},
      {"seq/frame_0000.png seq/frame_0001.png -o '50%/d_%02d.png'",
       {"50%/d_00.png", "50%/d_01.png"}},
      {"seq/frame_%04d.png -o out/d_%04d.png", {"out/d_0000.png", "out/d_0001.png"}},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments + kSmall);
    ASSERT_EQ(run.code, 0) << c.arguments << "\n" << run.output;
    for (const std::string& name : c.written)
      EXPECT_TRUE(fs::is_regular_file(path(name))) << c.arguments << ": " << name << "\n"
                                                   << run.output;
  }
  // These are the names that would appear if a '#' or %04d that belongs to a name were replaced by
  // frame number 0, as in run#2 turning into run02.
  for (const char* numbered : {"out/run02", "take 01 depth.png", "one_0000.png", "run02", "hash01"})
    EXPECT_FALSE(fs::exists(path(numbered))) << numbered;
}

// "--" ends the options, so a file whose name begins with '-' can be rendered.
TEST_F(RenderCommand, DoubleDashEndsTheOptions) {
  fs::copy_file(path("in/frame_0000.png"), path("-dash.png"));
  for (const char* arguments : {"-- -dash.png -o d.png", "-o e.png -- -dash.png"}) {
    // kSmall goes in front here, unlike in the other tests, so that its -p is read before the
    // "--". In the first job -o comes after the dashed input and d.png must still be written; in
    // the second the input comes last.
    const ToolRun run = render(kSmall + std::string(" ") + arguments);
    EXPECT_EQ(run.code, 0) << arguments << "\n" << run.output;
  }
  EXPECT_TRUE(fs::is_regular_file(path("d.png")));
  EXPECT_TRUE(fs::is_regular_file(path("e.png")));
}

// A point is held in 16.16 fixed point: beyond it a coordinate wrapped into another point.
TEST_F(RenderCommand, GuidePointsBeyondFixedPointAreRefused) {
  struct Case {
    const char* point;
    int code;
    const char* text;  // empty: rendered
  };
  // Signed 16.16 leaves 16 bits for the whole part, so -32768 is the lowest value and 32768 is
  // just too large. 65836 is 65536 + 300 and would wrap to the valid-looking 300. 32767.5 times
  // 65536 is 2147450880, still under 2^31, so the last case renders.
  const Case cases[] = {
      {"65836,380", 2, "x 65836 is outside"},
      {"300,32768", 2, "y 32768 is outside"},
      {"-32769,10", 2, "x -32769 is outside"},
      {"-32768,32767.5", 0, ""},
  };
  for (const Case& c : cases) {
    // Each case starts without the file, so the check that a refused point wrote nothing cannot
    // see the render of another case, whatever order they are put in.
    fs::remove(path("guided.png"));
    const ToolRun run = render("in/frame_0000.png -o guided.png -p 'Mapping mode=Guided'"
                               " -p 'Near guide point=" + std::string(c.point) + "'" + kSmall);
    EXPECT_EQ(run.code, c.code) << c.point << "\n" << run.output;
    if (*c.text) {
      const std::string range = " what the host's 16.16 fixed-point coordinates hold (-32768 to "
                                "under 32768)";
      EXPECT_TRUE(run.says(std::string("\"Near guide point\": ") + c.text + range))
          << c.point << "\n" << run.output;
      EXPECT_FALSE(fs::exists(path("guided.png"))) << c.point;
    }
  }
}

// A link whose target is missing is found before anything renders, and nothing is written
// through it.
TEST_F(RenderCommand, ADanglingLinkAsOutputIsFoundBeforeRendering) {
  // Creating a link does not need its target. The three differ in what is missing: a target whose
  // folder is missing too, a target in a folder that exists, and a link that stands where a folder
  // is expected.
  fs::create_symlink("gone/d.png", path("far.png"));
  fs::create_symlink("near.png", path("here.png"));
  fs::create_symlink("nowhere", path("folder"));
  fs::copy_file(path("in/frame_0000.png"), path("b.png"));
  struct Case {
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"in/frame_0000.png -o far.png",
       "cannot write far.png: it is a link to gone/d.png, which does not exist"},
      {"in/frame_0000.png -o here.png",
       "cannot write here.png: it is a link to near.png, which does not exist"},
      {"in/frame_0000.png -o folder/d.png",
       "cannot write folder/d.png: folder is a link to nowhere, which does not exist"},
      {"in/frame_0000.png b.png -o folder",
       "cannot write folder/frame_0000.png: folder is a link to nowhere"},
  };
  for (const Case& c : cases) {
    const ToolRun run = render(c.arguments + std::string(kSmall));
    EXPECT_EQ(run.code, 3) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
    // A run that gets as far as the module's console names its console file, so the absence of
    // that line shows that the link was found before that point.
    EXPECT_FALSE(run.says("module console output")) << c.arguments << "\n" << run.output;
  }
  // Opening here.png for writing would create near.png through the link. Checking the targets
  // themselves shows that this did not happen.
  EXPECT_FALSE(fs::exists(path("near.png")));
  EXPECT_FALSE(fs::exists(path("gone")));
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(RenderCommand, TwoInputsOfOneNameIntoAFolderAreRefused) {
  fs::create_directories(path("x"));
  fs::create_directories(path("y"));
  fs::copy_file(path("in/frame_0000.png"), path("x/f.png"));
  fs::copy_file(path("in/frame_0000.png"), path("y/f.png"));
  // Outputs in a folder keep only the input's file name, so x/f.png and y/f.png both become
  // both/f.png and the second would replace the first. The clash is a usage error and is found
  // before the folder is made.
  const ToolRun run = render("x/f.png y/f.png -o both/" + std::string(kSmall));
  EXPECT_EQ(run.code, 2) << run.output;
  EXPECT_TRUE(run.says("x/f.png and y/f.png would both be written to both/f.png")) << run.output;
  EXPECT_FALSE(fs::exists(path("both")));
}

// A frame the module copies through instead of rendering is said once a run, with the reason.
TEST_F(RenderCommand, CopiedFramesAreNamedOnce) {
  const cv::Mat frame = cv::imread(path("in/frame_0000.png"), cv::IMREAD_UNCHANGED);
  // Both sides, 60 and 40, are under the limit of 64 pixels. The repeated frame below is 192x128,
  // so at half size it is 96x64, and a side of exactly 64 is not smaller than 64.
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
  // The first job copies three frames and must still print one line. in/frame_0000.png is 96x64,
  // so halved to 48x32 it is too small. large.png stays big enough when halved, so there it is the
  // Premiere Pro rule that copies it, and turning the parameter off or leaving out the downsample
  // renders it.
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
    // The comparison yields 0 or 1, so the sum is the number of lines that report a copy. An empty
    // c.line expects none.
    for (const std::string& line : run.lines()) copies += line.find("copied through") != std::string::npos;
    EXPECT_EQ(copies, *c.line ? 1 : 0) << c.arguments << "\n" << run.output;
    if (*c.line) {
      EXPECT_EQ(run.lineWith("copied through"), std::string("korvane-render: ") + c.line);
    }
  }
}

TEST_F(RenderCommand, SettingsTheModuleIgnoresAreRefusedOrWarnedOf) {
  // The same setting is used twice. By itself it is hidden and could not change the picture, so
  // the run is refused; with Extra Details on it is accepted.
  const std::string detail = " -p 'Samples (very expensive)=2'";
  const ToolRun hidden = render("in/frame_0000.png -o hidden.png" + detail + kSmall);
  EXPECT_EQ(hidden.code, 2) << hidden.output;
  EXPECT_TRUE(hidden.says("\"Samples (very expensive)\" is hidden with this run's settings (only "
                          "with Extra Details on), so it would change nothing"))
      << hidden.output;
  EXPECT_FALSE(fs::exists(path("hidden.png")));
  const ToolRun shown = render("in/frame_0000.png -o shown.png -p 'Extra Details=on'" + detail + kSmall);
  EXPECT_EQ(shown.code, 0) << shown.output;

  // A band with its limits swapped gets a warning and still renders with exit code 0, unlike the
  // hidden setting above. The run with 40 and 60 the right way round shows that the warning
  // depends on the values.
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
  // consoleFileOf() gives an empty string when a run names no file, so this has to hold before the
  // two names can be compared.
  ASSERT_NE(consoleFileOf(first), "") << first.output;
  EXPECT_NE(consoleFileOf(first), consoleFileOf(second));
  // readFile() gives an empty string for a file it cannot open, so finding the module's text also
  // proves that each named file exists. The first file is read after the second run, which must
  // have left it alone.
  EXPECT_NE(readFile(consoleFileOf(first)).find("[1.10.0]"), std::string::npos);
  EXPECT_NE(readFile(consoleFileOf(second)).find("[1.10.0]"), std::string::npos);
}

// Ctrl-C stops the run at once and says which frames were written.
TEST_F(RenderCommand, CtrlCSaysWhichFramesWereWritten) {
  makeFrames("seq", kInterruptedFrames);
  const std::string arguments = "seq/frame_%04d.png -o out/d_%04d.png -p 'Temporal Stabilize=on'" +
                                std::string(kSmall);
  // render() cannot be used here because popen gives no process id to signal, so the test spawns
  // the shell itself and reads from its own pipe.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  // The command ends in exec env, which replaces the shell and then itself with the tool. The
  // process id stays the same throughout, so the signal below reaches the tool and not a shell
  // waiting for it.
  const std::string shell = command(arguments);
  const char* argv[] = {"sh", "-c", shell.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end. While it is open, read never reports the end of the
  // output and the loop below would wait forever.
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
  // The conversion is the one render() uses: a process killed by the signal gives -1. The 130
  // expected below (128 + 2, the number of SIGINT) therefore means that the tool caught the signal
  // and exited by itself.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ASSERT_TRUE(sent) << run.output;
  EXPECT_EQ(run.code, 130) << run.output;
  EXPECT_TRUE(run.says("korvane-render: interrupted\n")) << run.output;
  // The text ends in the middle of a range, "out/d_0000.png to", so it matches a summary of two or
  // more frames; the single-frame form has no "to".
  const std::string summary = run.lineWith(" frames written to out/d_%04d.png (out/d_0000.png to ");
  ASSERT_NE(summary, "") << run.output;
  // The number follows the first ": " of the line, and atoi stops at the first character that is
  // not a digit, so "korvane-render: 5 of 40 frames" gives 5.
  const int written = std::atoi(summary.substr(summary.find(": ") + 2).c_str());
  EXPECT_GE(written, 2) << run.output;
  // A count below the full 40 shows that the signal really cut the run short.
  EXPECT_LT(written, kInterruptedFrames) << run.output;
  char last[32];
  // The frames count from 0, so with 5 written the last is out/d_0004.png. The closing bracket in
  // the pattern ties it to the end of the range.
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
  // The frame is twice the usual size because its half, 96x64, must not fall under the 64-pixel
  // limit, below which the module copies the input through instead of rendering.
  makeFrames("big", 1, 192, 128);
  // The same full-size points go to both runs. At half size the near point 96,116 has to act as
  // 48,58; the tool does that scaling, not the caller.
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
  // The sizes must be exactly double, or the 2 * y + 1 and 2 * x + 1 below could read outside the
  // large picture.
  ASSERT_EQ(small.cols * 2, large.cols);
  ASSERT_EQ(small.rows * 2, large.rows);
  double difference = 0;
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < small.cols; ++x) {
      // Each pixel of the half-size render is compared with the mean of the 2x2 block it covers:
      // row 3, column 5 goes with rows 6 and 7, columns 10 and 11. The bytes are added as int, so
      // the sum does not overflow, and dividing by 4.0 keeps the fraction.
      const double block = (large.at<uint8_t>(2 * y, 2 * x) + large.at<uint8_t>(2 * y, 2 * x + 1) +
                            large.at<uint8_t>(2 * y + 1, 2 * x) + large.at<uint8_t>(2 * y + 1, 2 * x + 1)) / 4.0;
      difference += std::abs(block - small.at<uint8_t>(y, x));
    }
  // The models see the two sizes differently, so pixels differ a little; shifted points move the
  // whole mapping (a mean difference of 15 to 20 levels, 15 per pixel).
  EXPECT_LT(std::abs(cv::mean(large)[0] - cv::mean(small)[0]), 4.0);
  // The sum is divided by the number of small pixels, giving a mean difference per pixel. The
  // limit of 9 lies between the small differences of the models and the 15 that shifted points
  // cause.
  EXPECT_LT(difference / small.total(), 9.0);
}

TEST_F(RenderCommand, TheConsoleShowsOnlyTheToolsLines) {
  makeFrames("seq", 2);
  const ToolRun run = render("seq/frame_%04d.png -o out/d_%04d.png" + std::string(kSmall));
  ASSERT_EQ(run.code, 0) << run.output;
  // rfind with position 0 can match only at the start, so this asks whether the line begins with
  // the prefix. stderr is caught as well, so module output leaking to either stream fails here.
  for (const std::string& line : run.lines()) EXPECT_EQ(line.rfind("korvane-render: ", 0), 0u) << line;
  const std::string file = consoleFileOf(run);
  // command() points LOCALAPPDATA into the scratch folder, which is why the console file can be
  // expected under consoleFolder().
  EXPECT_EQ(fs::path(file).parent_path().string(), consoleFolder()) << run.output;
  EXPECT_TRUE(run.says("frame 2/2")) << run.output;
  EXPECT_TRUE(run.says("2 frames written to out/d_%04d.png in ")) << run.output;
  const std::string moduleOutput = readFile(file);
  EXPECT_NE(moduleOutput.find("[1.10.0]"), std::string::npos) << moduleOutput;
  // The same module message is used twice: here it must be in the file while the terminal stays
  // clear of it, and with -v below it must reach the terminal. The test therefore counts on a run
  // where the move to CUDA fails.
  EXPECT_NE(moduleOutput.find("moving to cuda failed"), std::string::npos) << moduleOutput;

  // With -q a successful run prints nothing at all, not even the name of the console file.
  const ToolRun quiet = render("seq/frame_%04d.png -o quiet/d_%04d.png -q" + std::string(kSmall));
  EXPECT_EQ(quiet.code, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");
  const ToolRun verbose = render("seq/frame_%04d.png -o verbose/d_%04d.png -v" + std::string(kSmall));
  EXPECT_EQ(verbose.code, 0) << verbose.output;
  EXPECT_TRUE(verbose.says("moving to cuda failed")) << verbose.output;
}

// A console file that cannot be made is said in one line with its folder's reason, and --quiet
// keeps the module's output off the terminal all the same.
TEST_F(RenderCommand, AConsoleFileThatCannotBeMadeIsSaidInOneLine) {
  std::ofstream(path("plain")) << "a file, not a folder";
  // The folder has to exist already because the read-only file system is mounted on top of it.
  fs::create_directory(path("appdata"));
  // A read-only file system needs a mount of its own, which only the superuser can make.
  const std::string readOnly = "unshare -m sh -c 'mount -t tmpfs -o ro tmpfs " + path("appdata") +
                               " && exec \"$0\" \"$@\"'";
  // Being root is not enough in some containers, so the mount is tried once with the harmless
  // command true before the cases rely on it.
  const bool canMount =
      geteuid() == 0 && std::system((readOnly + " true >/dev/null 2>&1").c_str()) == 0;
  struct Case {
    std::string launcher;
    std::string verbosity;
    std::string reason;
  };
  // The launcher comes after the env in command(), so its LOCALAPPDATA wins. Making a folder under
  // a plain file fails with "Not a directory", and this case needs no special rights.
  std::vector<Case> cases = {
      {"env LOCALAPPDATA=" + path("plain"), "-q", "Not a directory; it is dropped"}};
  if (canMount) {
    cases.push_back({readOnly, "-q", "Read-only file system; it is dropped"});
    cases.push_back({readOnly, "", "Read-only file system; it stays on the terminal"});
  }
  for (const Case& c : cases) {
    // A d.png left by the case before would hide a run that wrote nothing.
    fs::remove(path("d.png"));
    const ToolRun run = render("in/frame_0000.png -o d.png " + c.verbosity + kSmall, "", c.launcher);
    EXPECT_EQ(run.code, 0) << c.launcher << "\n" << run.output;
    const std::string line = run.lineWith("cannot write the module's console output to ");
    EXPECT_NE(line.find(": " + c.reason), std::string::npos) << c.launcher << "\n" << run.output;
    // With -q that one line must be the entire output. Without it the module's own text stays on
    // the terminal, so an exact match cannot be asked for.
    if (c.verbosity == "-q") {
      EXPECT_EQ(run.output, line + "\n") << c.launcher;
    }
    EXPECT_TRUE(fs::is_regular_file(path("d.png"))) << c.launcher;
  }
  // The skip comes last, so the case that needs no mount has been checked by then and a failure in
  // it still counts.
  if (!canMount) GTEST_SKIP() << "no read-only mount here; only a folder that is a file was tried";
}

TEST_F(RenderCommand, AFrameTheEffectFailsNamesItself) {
  // A module without its model files beside it fails every render.
  fs::create_directory(path("lone"));
  fs::copy_file(KORVANE_MODULE_PATH, path("lone/Korvane.ombrixplugin"));
  // command() already passes a --module with the built path, so this test relies on the later one
  // taking its place.
  const ToolRun run = render("in/frame_0000.png -o out.png --module lone/Korvane.ombrixplugin");
  // Exit code 1 is kept for a render that failed in the effect, as opposed to 2 for usage. The
  // message names the frame and its file, and no output may be left behind.
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_TRUE(run.says("frame 1/1 (in/frame_0000.png) failed with host code 516")) << run.output;
  EXPECT_FALSE(fs::exists(path("out.png")));
}

TEST_F(RenderCommand, HelpMarksHiddenParametersAndUnits) {
  const ToolRun help = render("--help");
  ASSERT_EQ(help.code, 0) << help.output;
  // lineWith() gives an empty string when the parameter is not listed, so a missing line fails
  // here as well. The quotes in the search keep it from stopping at a longer name that contains
  // this one.
  EXPECT_NE(help.lineWith("\"Sharpen Edges\"").find("hidden"), std::string::npos) << help.output;
  EXPECT_NE(help.lineWith("\"Absolute Depth\"").find("hidden"), std::string::npos) << help.output;
  // This check would also pass if "Model" were not listed; the later one for "3 Accurate 2023" on
  // the same line rules that out.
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
  // The frames become 1, 2 and 3, so that --end 0 lies before the first. makeSequence() renames
  // from the highest down: 2 to 3, then 1 to 2, then 0 to 1, so no frame replaces one that still
  // has to move.
  makeSequence("one", 3, 1);
  struct Case {
    const char* arguments;
    int code;
    const char* text;
  };
  // The codes separate a wrong command (2) from a named file that is not there (3). Giving the
  // same file twice clashes like two files of one name. --start and --end need a pattern, so they
  // are refused for one file and for a list, even when the output has a placeholder.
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
      {"in/frame_0000.png --end 3 -o end.png", 2, "--end 3 means nothing with one input file"},
      {"in/frame_0000.png one/frame_0001.png --end 3 -o ends/", 2,
       "--end 3 means nothing with a list of files"},
      {"in/frame_0000.png --start 3 -o 'start_%04d.png'", 2,
       "--start 3 means nothing with one input file"},
      {"in/frame_0000.png -o out.png -p 'Mode=Depth Map' -p Minimum=10", 2,
       "\"Minimum\" is hidden with this run's settings (only with Mode Slicing)"},
  };
  for (const Case& c : cases) {
    // kSmall is left out because none of these commands should get as far as rendering.
    const ToolRun run = render(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.output;
    EXPECT_TRUE(run.says(c.text)) << c.arguments << "\n" << run.output;
  }
  // "-o -" must not be taken as a file of that name, and the refused jobs must not leave a folder
  // or a picture behind.
  EXPECT_FALSE(fs::exists(path("-")));
  EXPECT_FALSE(fs::exists(path("both")));
  EXPECT_FALSE(fs::exists(path("end.png")));
  EXPECT_FALSE(fs::exists(path("ends")));
}

}  // namespace
