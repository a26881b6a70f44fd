#include "ombrix-ai/foundation/log.h"

#include <exception>
#include <iostream>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "ombrix-ai/platform/platform.h"

namespace ombrix {
namespace {

// spdlog is a shared library with one registry per process: a second copy of
// this runtime in the same process (a test binary and a loaded module) must
// reuse the registered logger instead of failing to register its own.
template <typename Make>
std::shared_ptr<spdlog::logger> getOrCreate(const std::string& name, Make make) {
  if (auto existing = spdlog::get(name)) return existing;
  try {
    return make();
  } catch (const spdlog::spdlog_ex&) {
    // Registered by the other copy between the lookup and the creation.
    if (auto existing = spdlog::get(name)) return existing;
    throw;
  }
}

std::shared_ptr<spdlog::logger> makeConsoleLogger() {
  return getOrCreate("console", [] {
    return spdlog::stdout_color_mt("console", spdlog::color_mode::automatic);
  });
}

constexpr size_t logFileBytes = 524288;
constexpr size_t logFilesKept = 2;

}  // namespace

std::shared_ptr<spdlog::logger> consoleLogger = makeConsoleLogger();
std::shared_ptr<spdlog::logger> fileLogger;
std::atomic<bool> fileLoggerPresent{false};
LogVersion logVersion{0, 0, 0};
std::atomic<bool> verboseLogging{true};

namespace detail {

std::string prefixLine(std::string_view format) {
  // Inline storage keeps ordinary lines off the heap until the one copy out.
  fmt::basic_memory_buffer<char, 500> buffer;
  fmt::format_to(std::back_inserter(buffer), "[{}.{}.{}] [{}] {}", logVersion.major,
                 logVersion.minor, logVersion.patch, platform::currentThreadId(), format);
  return std::string(buffer.data(), buffer.size());
}

spdlog::level::level_enum spdlogLevel(int32_t level) {
  switch (level) {
    case 0: return spdlog::level::trace;
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    case 5: return spdlog::level::critical;
    default: return spdlog::level::debug;
  }
}

}  // namespace detail

void logErrorAndThrow(const char* text) {
  logError("{}", text);
  throw std::exception();
}

void initLogging(std::wstring productName, int32_t major, int32_t minor, int32_t patch) {
  logVersion = LogVersion{major, minor, patch};
  spdlog::set_level(spdlog::level::trace);
  if (fileLogger) return;
  try {
    const char sep = platform::pathSeparator;
    const std::string path = platform::localAppDataFolder() + sep + "ombrix-plugins" + sep +
                             wideToAnsi(productName.c_str()) + sep + "logfile.txt";
    // Narrow on purpose: a first wide write would make glibc's stdout
    // wide-oriented and silently drop every later narrow write.
    std::cout << path << std::endl;
    fileLogger = getOrCreate("file_logger", [&path] {
      return spdlog::rotating_logger_mt("file_logger", path, logFileBytes, logFilesKept, false);
    });
    fileLoggerPresent.store(true, std::memory_order_release);
  } catch (const spdlog::spdlog_ex& e) {
    std::cout << "Log init failed: " << e.what() << std::endl;
  }
}

void quietLogging() {
  verboseLogging = true;
  if (fileLoggerPresent.load(std::memory_order_acquire)) fileLogger->set_level(spdlog::level::warn);
  if (consoleLogger) consoleLogger->set_level(spdlog::level::warn);
}

std::string wideToAnsi(const wchar_t* text) { return platform::wideToAnsi(text); }

std::string maskDirectory(std::string text) {
  // One pass per line: the equivalent regular expression (.*[\\/])(?!.*[\\/])
  // recurses per character in std::regex and overflows the stack on long
  // lines. Like the expression's '.', a line ends at '\n' or '\r'.
  std::string out;
  out.reserve(text.size() + 8);
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find_first_of("\n\r", lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    const size_t lastSeparator = line.find_last_of("/\\");
    if (lastSeparator == std::string_view::npos) {
      out.append(line);
    } else {
      out.append("<> ");
      out.append(line.substr(lastSeparator + 1));
    }
    if (lineEnd == text.size()) break;
    out.push_back(text[lineEnd]);
    lineStart = lineEnd + 1;
  }
  return out;
}

}  // namespace ombrix
