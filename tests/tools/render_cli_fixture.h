// The korvane-render test fixture: a scratch folder with frames written by the demo generator,
// and the built tool run there through the module, its exit code and its console caught. Shared
// by the tool's run tests (render_cli_test.cpp) and its image file tests (render_cli_files_test.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_folder.h"

namespace rendercli {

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

inline std::string readFile(const fs::path& path) {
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


// The module's smallest base resolution: the tests' renders need no more.
constexpr const char* kSmall = " -p 'Base Resolution=Small'";

}  // namespace rendercli
