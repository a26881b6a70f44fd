// The console of korvane-render (see console.h).
#include "hostsim/cli/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

#include "hostsim/cli/errors.h"

namespace korvane_render {

namespace {

constexpr const char* kProgram = "korvane-render";

// Read by the Ctrl-C handler, which may only make async-signal-safe calls.
volatile sig_atomic_t gTerminalErr = STDERR_FILENO;
// Set while a redrawn progress line has no line feed yet, so that the handler starts its message
// on a new line.
volatile sig_atomic_t gProgressOpen = 0;

// The interrupt summary, whole lines ready to write. The handler may run on any thread, also
// while the render thread sets the next text, so the text is written into the buffer the
// handler is not pointed at and then published.
constexpr size_t kSummaryCapacity = 8192;
char gSummaries[2][kSummaryCapacity];
size_t gSummaryLengths[2];
std::atomic<int> gSummaryShown{-1};  // -1: none
static_assert(std::atomic<int>::is_always_lock_free, "the Ctrl-C handler reads it");

extern "C" void onInterrupt(int) {
  static const char text[] = "korvane-render: interrupted\n";
  if (gProgressOpen) (void)!write(gTerminalErr, "\n", 1);
  (void)!write(gTerminalErr, text, sizeof text - 1);
  const int shown = gSummaryShown.load(std::memory_order_acquire);
  if (shown >= 0) (void)!write(gTerminalErr, gSummaries[shown], gSummaryLengths[shown]);
  _exit(kExitInterrupted);
}

// Duplicates to descriptor 3 or above, so the stream keeps its target when 1 and 2 are redirected
// later. If that fails, the standard stream is used instead.
std::FILE* copyOf(int fd, const char* fallbackMode, std::FILE* fallback) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fallback;
  std::FILE* stream = fdopen(copy, fallbackMode);
  if (!stream) {
    close(copy);
    return fallback;
  }
  return stream;
}

}  // namespace

Console::Console(Verbosity verbosity, std::string moduleOutputFile)
    : verbosity_(verbosity), moduleOutputFile_(std::move(moduleOutputFile)) {
  out_ = copyOf(STDOUT_FILENO, "w", stdout);
  err_ = copyOf(STDERR_FILENO, "w", stderr);
  terminal_ = isatty(fileno(err_)) != 0;
  gTerminalErr = fileno(err_);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

Console::~Console() {
  endProgressLine();
  if (out_ && out_ != stdout) std::fclose(out_);
  if (err_ && err_ != stderr) {
    // Points the handler back at a descriptor that stays open before this one is closed.
    gTerminalErr = STDERR_FILENO;
    std::fclose(err_);
  }
}

void Console::captureModuleOutput() {
  if (verbosity_ == Verbosity::verbose) return;
  std::error_code folderError;
  std::filesystem::create_directories(std::filesystem::path(moduleOutputFile_).parent_path(),
                                      folderError);
  int fd = open(moduleOutputFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // When the folder could not be made the file fails only for want of it ("No such file or
    // directory"); the folder's own reason is the one the user can act on.
    const std::string reason = folderError ? folderError.message() : std::strerror(errno);
    const bool quiet = verbosity_ == Verbosity::quiet;
    error(std::string("cannot write the module's console output to ") + moduleOutputFile_ + ": " +
          reason + (quiet ? "; it is dropped" : "; it stays on the terminal"));
    if (!quiet) return;
    fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
  } else {
    captured_ = true;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

void Console::note(const std::string& text) {
  if (verbosity_ != Verbosity::quiet) line(err_, text);
}

void Console::error(const std::string& text) { line(err_, text); }

void Console::progress(int frame, int count, double elapsedSeconds, double leftSeconds) {
  if (verbosity_ == Verbosity::quiet) return;
  std::string text = std::string(kProgram) + ": frame " + std::to_string(frame) + "/" +
                     std::to_string(count) + ", " + duration(elapsedSeconds) + " elapsed";
  if (leftSeconds >= 0) text += ", about " + duration(leftSeconds) + " left";
  // Redrawing needs a terminal, and module lines shown live would break the line.
  if (!terminal_ || verbosity_ == Verbosity::verbose) {
    std::fprintf(err_, "%s\n", text.c_str());
    std::fflush(err_);
    return;
  }
  // The width is taken before padding. After a line of 40 characters, one of 37 gets three blanks
  // to cover the rest, and 37 is remembered.
  const size_t width = text.size();
  if (text.size() < progressWidth_) text.append(progressWidth_ - text.size(), ' ');
  std::fprintf(err_, "\r%s", text.c_str());
  std::fflush(err_);
  progressWidth_ = width;
  gProgressOpen = 1;
}

void Console::setInterruptSummary(const std::string& text) {
  if (text.empty()) {
    gSummaryShown.store(-1, std::memory_order_release);
    return;
  }
  std::string line = std::string(kProgram) + ": " + text;
  if (line.size() > kSummaryCapacity - 1) line.resize(kSummaryCapacity - 1);
  line += '\n';
  const int next = gSummaryShown.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  std::memcpy(gSummaries[next], line.data(), line.size());
  gSummaryLengths[next] = line.size();
  gSummaryShown.store(next, std::memory_order_release);
}

std::string Console::duration(double seconds) {
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  // From 59.95 on, one decimal would print as 60.0 s, so the clock form takes over: 59.96 gives
  // 1:00 and 3725 gives 1:02:05.
  if (seconds < 59.95)
    std::snprintf(text, sizeof text, "%.1f s", std::max(0.0, seconds));
  else if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

void Console::line(std::FILE* stream, const std::string& text) {
  endProgressLine();
  std::fprintf(stream, "%s: %s\n", kProgram, text.c_str());
  std::fflush(stream);
}

// A width of 0 means no line is open, which makes repeated calls harmless.
void Console::endProgressLine() {
  if (progressWidth_ == 0) return;
  std::fputc('\n', err_);
  std::fflush(err_);
  progressWidth_ = 0;
  gProgressOpen = 0;
}

}  // namespace korvane_render
