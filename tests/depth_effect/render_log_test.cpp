// A render's log does not depend on how its nodes run: the module renders a
// frame through its fast runs (the one-pass pixel transfers, the kept-buffer
// runs of clamp, mul, cat and the resizes, one minus, the one-pass threshold
// tests, the repeat's view), and a second copy of it renders the same frame
// through the plain record operations those runs stand for
// (plain_steps_module.cpp). Both must write the same lines in the same order,
// thread ids and the addresses of the host's worlds aside, and the same
// pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "korvane_fixture.h"
#include "reference.h"

namespace {

using korvane_test::freshHost;
using korvane_test::LogCapture;
namespace ref = korvane_reference;

struct Rendered {
  std::vector<std::string> lines;
  hostsim::Image output;
};

struct LogCase {
  const char* mode;
  PF_PixelFormat format;
};

std::string formatName(PF_PixelFormat format) {
  return format == PF_PixelFormat_ARGB32   ? "ARGB32"
         : format == PF_PixelFormat_ARGB64 ? "ARGB64"
                                           : "ARGB128";
}

void PrintTo(const LogCase& c, std::ostream* out) {
  *out << c.mode << " in " << formatName(c.format);
}

Rendered renderWith(const std::string& modulePath, const LogCase& c, const hostsim::Image& frame) {
  auto host = freshHost(hostsim::Mode::afterEffects, modulePath);
  EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
  EXPECT_EQ(host->paramsSetup().code, PF_Err_NONE);
  EXPECT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  host->setParam("Base Resolution", "Small");
  host->setParam("Mode", c.mode);
  host->setParam("Minimum", "30");
  host->setParam("Maximum", "70");
  hostsim::RenderOptions options;
  options.rowPadPixels = 5;  // the output's rows get their last column repeated
  Rendered rendered;
  LogCapture log;
  const hostsim::RenderOutcome outcome = host->renderFrame(frame, options);
  EXPECT_EQ(outcome.code, PF_Err_NONE) << outcome.message;
  static const std::regex address("0x[0-9a-f]+");
  for (const korvane_test::LogLine& line : log.lines()) {
    rendered.lines.push_back(std::regex_replace(line.text, address, "0x(address)"));
  }
  rendered.output = outcome.output;
  return rendered;
}

// The first line where the two logs part, with a few lines before it.
std::string firstDifference(const std::vector<std::string>& fast,
                            const std::vector<std::string>& plain) {
  size_t at = 0;
  while (at < fast.size() && at < plain.size() && fast[at] == plain[at]) ++at;
  std::string text = "logs part at line " + std::to_string(at) + " of " +
                     std::to_string(fast.size()) + " and " + std::to_string(plain.size()) + "\n";
  for (size_t k = at < 4 ? 0 : at - 4; k < at; ++k) text += "  both:  " + fast[k] + "\n";
  text += "  fast:  " + (at < fast.size() ? fast[at] : std::string("(end)")) + "\n";
  text += "  plain: " + (at < plain.size() ? plain[at] : std::string("(end)")) + "\n";
  return text;
}

class RenderLog : public testing::TestWithParam<LogCase> {
 protected:
  // libtorch's fusion strategy is the process's, and a render logs the one it
  // finds before it sets its own: one render first, so that every render of
  // the suite finds the same.
  static void SetUpTestSuite() {
    const hostsim::Image frame = korvane_reference::testFrame(16, 16);
    renderWith(KORVANE_MODULE_PATH, {"Depth Map", PF_PixelFormat_ARGB128}, frame);
  }
};

TEST_P(RenderLog, TheFastRunsWriteTheLinesOfThePlainRecordOperations) {
  const hostsim::Image source = ref::testFrame(128, 72);
  const hostsim::Image frame =
      hostsim::Image::fromRgba(source.width, source.height, source.toRgba(), GetParam().format);
  const Rendered fast = renderWith(KORVANE_MODULE_PATH, GetParam(), frame);
  const Rendered plain = renderWith(KORVANE_PLAIN_STEPS_MODULE_PATH, GetParam(), frame);

  EXPECT_TRUE(fast.lines == plain.lines) << firstDifference(fast.lines, plain.lines);
  EXPECT_EQ(fast.output.bytes, plain.output.bytes);
  // The input read's and the output write's own lines are among them.
  for (const char* line : {"tensor now has format fp32", "convert order 1 to 0",
                           "created tensor is on 0 with res 128 72", "convert order 0 to 1",
                           "copy with cpu", "tensor is now on cpu"}) {
    EXPECT_NE(std::find(fast.lines.begin(), fast.lines.end(), line), fast.lines.end()) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndFormats, RenderLog,
    testing::Values(LogCase{"Depth Map", PF_PixelFormat_ARGB32},
                    LogCase{"Depth Map", PF_PixelFormat_ARGB64},
                    LogCase{"Depth Map", PF_PixelFormat_ARGB128},
                    LogCase{"Slicing", PF_PixelFormat_ARGB32},
                    LogCase{"Slicing", PF_PixelFormat_ARGB64},
                    LogCase{"Slicing", PF_PixelFormat_ARGB128}),
    [](const auto& info) {
      std::string mode = info.param.mode;
      mode.erase(std::remove(mode.begin(), mode.end(), ' '), mode.end());
      return mode + "_" + formatName(info.param.format);
    });

}  // namespace
