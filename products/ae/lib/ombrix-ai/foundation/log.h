// The log front end every part of the system writes through: five templates,
// one per level, that prefix the caller's text with the runtime version and the
// thread id and hand it to the console logger and, once initLogging has made
// it, the rotating file logger. Both are flushed after every call.
//
// Called from any thread without a lock of its own; the loggers' sinks
// serialise their writes. The logger handles and fileLoggerPresent change only
// at module load and during Global Setup, before renders run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ombrix {

// Made when the module loads: colour output to standard output, name "console".
extern std::shared_ptr<spdlog::logger> consoleLogger;
// Made once by initLogging; empty before.
extern std::shared_ptr<spdlog::logger> fileLogger;
// Set right after fileLogger is made; the front end tests this, not the pointer.
extern std::atomic<bool> fileLoggerPresent;

struct LogVersion {
  int32_t major;
  int32_t minor;
  int32_t patch;
};
// Shown in every line's prefix: 0.0.0 until initLogging sets it.
extern LogVersion logVersion;

// When false only levels 4 (error) and above are formatted and passed on.
extern std::atomic<bool> verboseLogging;

namespace detail {
// "[major.minor.patch] [thread id] " followed by the caller's text, verbatim.
std::string prefixLine(std::string_view format);
spdlog::level::level_enum spdlogLevel(int32_t level);
}  // namespace detail

// The core step. Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 critical;
// any other value is written as debug. Without arguments the text is written
// literally (braces included); with arguments it is their run-time format, and
// the arguments are formatted only if the line passes the logger's level.
// Throws nothing of its own; a format that does not fit its arguments is
// reported by spdlog's error handler and the line is dropped.
template <typename... Args>
void logTo(std::shared_ptr<spdlog::logger> logger, int32_t level, std::string_view format,
           const Args&... args) {
  if (!verboseLogging.load(std::memory_order_relaxed) && level < 4) return;
  if (!logger) return;
  const std::string line = detail::prefixLine(format);
  const spdlog::level::level_enum target = detail::spdlogLevel(level);
  if constexpr (sizeof...(Args) == 0) {
    logger->log(target, spdlog::string_view_t(line.data(), line.size()));
  } else {
    logger->log(target, fmt::runtime(line), args...);
  }
  logger->flush();
}

namespace detail {
template <typename... Args>
void logBoth(int32_t level, std::string_view format, const Args&... args) {
  logTo(consoleLogger, level, format, args...);
  if (fileLoggerPresent.load(std::memory_order_acquire)) logTo(fileLogger, level, format, args...);
}
}  // namespace detail

template <typename... Args>
void logTrace(std::string_view format, const Args&... args) {
  detail::logBoth(0, format, args...);
}
template <typename... Args>
void logDebug(std::string_view format, const Args&... args) {
  detail::logBoth(1, format, args...);
}
template <typename... Args>
void logInfo(std::string_view format, const Args&... args) {
  detail::logBoth(2, format, args...);
}
template <typename... Args>
void logWarn(std::string_view format, const Args&... args) {
  detail::logBoth(3, format, args...);
}
template <typename... Args>
void logError(std::string_view format, const Args&... args) {
  detail::logBoth(4, format, args...);
}

// Logs `text` as an error and throws a textless std::exception: how the
// foundation refuses what it cannot do; the command dispatcher turns it into a
// host code.
[[noreturn]] void logErrorAndThrow(const char* text);

// Global Setup's first step: stores the version for the prefix, puts every
// registered logger at trace level and, once per process, makes the rotating
// file logger at <app-data>/ombrix-plugins/<productName>/logfile.txt (512 KiB,
// two older files). A file that cannot be made is reported on standard output
// and logging goes on to the console alone.
void initLogging(std::wstring productName, int32_t major, int32_t minor, int32_t patch);

// Global Setup's last logging step: verboseLogging on, and both loggers at warn
// level, so that from then on only warnings, errors and critical lines are written.
void quietLogging();

// The text in the system's narrow encoding (UTF-8 here); a null text gives "".
std::string wideToAnsi(const wchar_t* text);

// Replaces, on every line, everything from the line's start up to and including
// its last slash or backslash by "<> ": strips folder names from exception texts
// before they are logged. Lines without a separator are unchanged.
std::string maskDirectory(std::string text);

}  // namespace ombrix

// Size vectors in log lines: "(1, 3, 512, 512, )", every element followed by
// ", "; an empty vector is "()". Takes no format specifier.
template <>
struct fmt::formatter<std::vector<int64_t>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  template <typename FormatContext>
  auto format(const std::vector<int64_t>& values, FormatContext& ctx) const {
    auto out = ctx.out();
    *out++ = '(';
    for (int64_t value : values) out = fmt::format_to(out, "{}, ", value);
    *out++ = ')';
    return out;
  }
};
