// Which files korvane-render reads and writes: the input list or numbered sequence (with the
// first missing frame of a gap), the output path of every frame, and the check that no output is
// one of the inputs. Called by main before the module is loaded, so that nothing is rendered for
// a run that cannot finish.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostsim/cli/options.h"

namespace korvane_render {

// A frame-number pattern in a path's file name (never in a folder's): printf style (%d, %04d)
// or a run of '#' (one digit each).
struct Pattern {
  std::string before, after;
  int width = 0;
  bool valid = false;

  static Pattern parse(const std::string& text);
  std::string at(int number) const;
};

struct InputFrames {
  std::vector<std::string> paths;
  bool numbered = false;  // a pattern's frames, numbered from firstNumber without a gap
  int firstNumber = 0;
  // Set when the sequence ended at a missing frame that later frames follow.
  struct Gap {
    int missing = 0;
    std::string missingPath;
    int nextFound = 0;
    int lastFound = 0;
    int framesAfter = 0;
  };
  std::optional<Gap> gap;
};

// Throws UsageError (a folder as input, --end before the sequence's first frame, --end with
// files given by name) or FileError (no such file, a frame missing in the range --start..--end).
InputFrames listInputs(const Arguments& args);

// An existing folder (or a name ending in '/') takes each frame under its input's file name; a
// sequence or several inputs are numbered into an output pattern, a sequence's frames keeping
// their numbers; one input file's frame is written to the output as named. Throws UsageError
// when the output cannot name the frames, is one of the inputs, or names one file for two frames.
std::vector<std::string> outputPaths(const Arguments& args, const InputFrames& inputs);

}  // namespace korvane_render
