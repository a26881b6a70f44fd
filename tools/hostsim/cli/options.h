// korvane-render's command line: what the user asked for, parsed and checked for what can be
// checked without files or the module. Called by main once, before anything is loaded.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/hostsim.h"

namespace korvane_render {

enum class Verbosity { quiet, normal, verbose };

struct Arguments {
  std::string module = KORVANE_DEFAULT_MODULE;
  hostsim::Mode mode = hostsim::Mode::afterEffects;
  std::vector<std::pair<std::string, std::string>> params;  // display name, value text
  std::vector<std::string> inputs;
  std::string output;
  std::optional<int> start;
  std::optional<int> end;
  int downsample = 1;
  std::optional<int> bits;  // the render's bits per channel (8, 16, 32), as a project sets them
  A_u_long timeScale = 24;
  Verbosity verbosity = Verbosity::normal;
  bool help = false;
};

// Throws UsageError with the reason.
Arguments parseArguments(int argc, char** argv);

// The options and exit codes; consoleFolder is where the module's console output goes.
void printUsage(std::FILE* out, const std::string& consoleFolder);

}  // namespace korvane_render
