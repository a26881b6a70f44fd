// Why a korvane-render run ends early, sorted by what the user has to change, and the exit code
// each gives. The parts of the tool throw these; main maps them to the code and the message.
#pragma once

#include <stdexcept>

namespace korvane_render {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitRenderFailed = 1,  // the effect failed a command or a frame
  kExitUsage = 2,         // the command line asks for something that cannot be done
  kExitFiles = 3,         // an input cannot be read, an output cannot be written
  kExitInterrupted = 130  // Ctrl-C
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EffectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace korvane_render
