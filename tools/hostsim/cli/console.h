// korvane-render's console: its own lines (notes, errors, the progress line) go to the terminal,
// while the module's console output (its log lines through spdlog, libtorch's warnings, both
// written to the process's stdout and stderr) goes to a file unless --verbose asks for it live.
// Made once by main before the module is loaded; one thread writes to it.
#pragma once

#include <cstdio>
#include <string>

#include "hostsim/cli/options.h"

namespace korvane_render {

class Console {
 public:
  // Keeps copies of the terminal's stdout and stderr for the tool's own lines, and makes Ctrl-C
  // end the run at once with exit code 130, after "interrupted" and the interrupt summary.
  Console(Verbosity verbosity, std::string moduleOutputFile);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Unless verbose, points stdout and stderr at the module output file, made new: a file that
  // is already there (another run's) is never emptied. When the file cannot be made, says why in
  // one line and leaves them on the terminal, or, when quiet, points them at nothing.
  void captureModuleOutput();
  bool captured() const { return captured_; }
  const std::string& moduleOutputFile() const { return moduleOutputFile_; }

  // The terminal's stdout, for --help.
  std::FILE* out() const { return out_; }
  // A line of the tool's own; dropped with --quiet.
  void note(const std::string& text);
  // An error line; always shown.
  void error(const std::string& text);
  // "frame i/N" with the time so far and an estimate of the time left (negative: unknown).
  // Redrawn in place on a terminal, one line each otherwise.
  void progress(int frame, int count, double elapsedSeconds, double leftSeconds);

  // The line Ctrl-C prints after "interrupted" (which frames are written so far); empty: none.
  // Long texts are cut short.
  void setInterruptSummary(const std::string& text);

  static std::string duration(double seconds);

 private:
  void line(std::FILE* stream, const std::string& text);
  void endProgressLine();

  Verbosity verbosity_;
  std::string moduleOutputFile_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  bool terminal_ = false;
  bool captured_ = false;
  size_t progressWidth_ = 0;  // characters of the progress line on screen, 0: none
};

}  // namespace korvane_render
