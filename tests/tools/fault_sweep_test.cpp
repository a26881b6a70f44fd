// The fault sweep: one short life of the depth effect in each host (Global, Params and Sequence
// Setup, three Temporal Stabilize frames, Sequence Flatten, Get Flattened Sequence Data and
// Sequence Resetup), lived once cleanly and then once for every injection point: every host
// callback the clean life calls, made to fail at its N-th call for every N the clean life
// reaches. Each life runs in a process of its own, forked from this one, which loads the module
// but never runs a command of it, so that every life starts from the module's load-time state.
//
// A faulted life must leave the process alive, let no exception out of the module, answer host
// codes only, leave nothing of the module's in the host's ledger (a release the host refused
// aside: an open handle after a refused "PF Handle Suite"), give every render that reports
// success the clean life's pixels of that frame, and, once the faults are cleared and the failed
// set-up commands are run again, render a frame with the clean life's pixels. The input copied
// through is the fallback of a failed render (and of frames too small to process, which these are
// not), never of one that reports success. A render whose own parameter checkout or check-in
// failed renders with cleared settings by design: its pixels are not compared.
//
// In the sanitizer build every point is tried, and LeakSanitizer scans each life for leaks before
// it exits (the lives end with _exit, which skips the exit-time scan); the normal build tries a
// fixed spread of them (KORVANE_FAULT_SWEEP=all tries every point there too). Each host's figures
// are printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"
#include "support/address_sanitizer.h"
#include "support/run_folder.h"

#ifdef KORVANE_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
constexpr bool kLeakScan = true;
#else
constexpr bool kLeakScan = false;
#endif

namespace {

using hostsim::Callback;
using hostsim::Mode;

constexpr int kCallbacks = static_cast<int>(Callback::count);
constexpr PF_Err kInjected = PF_Err_INTERNAL_STRUCT_DAMAGED;
constexpr int kLifeSeconds = 300;  // a life that takes longer counts as hung
constexpr int kFrames = 3;         // the renders of a life, at times 1 to kFrames

struct Point {
  Callback callback = Callback::count;  // count: no fault, the clean life
  int nth = 0;
};

// What one life reports back to the sweep, through a pipe.
struct LifeReport {
  int calls[kCallbacks] = {};  // calls of each callback before the faults were cleared
  int escapes = 0;             // exceptions that left the module
  int foreignCodes = 0;        // command results that are not host codes
  int leaks = 0;               // the ledger held something of the module's
  int refusedReleases = 0;     // a release the host refused: the one thing it left held
  int unusable = 0;            // Global or Params Setup failed: no render follows in a host
  int renderCode = -1;         // the clean render's code
  uint64_t pixels = 0;         // digest of the clean render's output
  int frameCodes[kFrames] = {};         // the life's own renders, before the faults were cleared
  uint64_t framePixels[kFrames] = {};   // digests of their outputs
  bool clearedSettings[kFrames] = {};   // the fault hit that render's parameter checkout or check-in
  int heapLeaks = 0;           // LeakSanitizer found memory no longer reachable (sanitizer build)
  char detail[200] = {};       // the first finding, for the failure message
};

bool isHostCode(PF_Err code) {
  switch (code) {
    case PF_Err_NONE:
    case PF_Err_OUT_OF_MEMORY:
    case PF_Err_MISSING_SUITE:
    case PF_Err_INTERNAL_STRUCT_DAMAGED:
    case PF_Err_INVALID_INDEX:
    case PF_Err_UNRECOGNIZED_PARAM_TYPE:
    case PF_Err_INVALID_CALLBACK:
    case PF_Err_BAD_CALLBACK_PARAM:
    case PF_Interrupt_CANCEL:
      return true;
    default:
      return false;
  }
}

uint64_t digest(const hostsim::Image& image) {
  uint64_t hash = 14695981039346656037ull;
  auto feed = [&hash](const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      hash ^= static_cast<const uint8_t*>(data)[i];
      hash *= 1099511628211ull;
    }
  };
  feed(&image.width, sizeof image.width);
  feed(&image.height, sizeof image.height);
  feed(image.bytes.data(), image.bytes.size());
  return hash;
}

// Five frames of distinct content, small enough to keep a life short.
hostsim::Clip sweepClip() {
  std::vector<hostsim::Image> frames;
  constexpr int width = 96, height = 64;
  for (int f = 0; f < 5; ++f) {
    std::vector<float> rgba;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        rgba.insert(rgba.end(), {(x + 7.0f * f) / (width + 28.0f), static_cast<float>(y) / height,
                                 ((x * y + 13 * f) % 31) / 31.0f, 1.0f});
    frames.push_back(hostsim::Image::fromRgba(width, height, rgba, PF_PixelFormat_ARGB32));
  }
  return hostsim::Clip::fromImages(std::move(frames));
}

void note(LifeReport& report, const std::string& text) {
  if (report.detail[0] == '\0') std::snprintf(report.detail, sizeof report.detail, "%s", text.c_str());
}

// The effect's settings of every life; false when the parameters are not there to set.
bool setParams(hostsim::Host& host) {
  try {
    host.setParam("Base Resolution", "Small");
    host.setParam("Temporal Stabilize", "on");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

hostsim::RenderOutcome renderAt(hostsim::Host& host, const hostsim::Clip& clip, A_long time) {
  hostsim::RenderOptions options;
  options.time = time;
  return host.renderFrame(clip, options);
}

// One life, in the process it owns.
LifeReport live(hostsim::Host& host, const Point& point) {
  LifeReport report;
  const hostsim::Clip clip = sweepClip();
  auto answered = [&report](const char* what, PF_Err code) {
    if (isHostCode(code)) return code;
    ++report.foreignCodes;
    note(report, std::string(what) + " answered " + std::to_string(code));
    return code;
  };

  if (point.callback != Callback::count) host.failCallback(point.callback, kInjected, point.nth);
  const bool globalFailed = answered("Global Setup", host.globalSetup().code) != PF_Err_NONE;
  const bool paramsFailed = answered("Params Setup", host.paramsSetup().code) != PF_Err_NONE;
  const bool paramsSet = setParams(host);
  const bool sequenceFailed = answered("Sequence Setup", host.sequenceSetup().code) != PF_Err_NONE;
  for (int frame = 0; frame < kFrames; ++frame) {
    const int callsBefore = point.callback == Callback::count ? 0 : host.callCount(point.callback);
    const hostsim::RenderOutcome outcome = renderAt(host, clip, frame + 1);
    answered("Smart Pre-Render", outcome.preRenderCode);
    report.frameCodes[frame] = answered("a render", outcome.code);
    report.framePixels[frame] = digest(outcome.output);
    const bool hit = point.callback != Callback::count && callsBefore < point.nth &&
                     point.nth <= host.callCount(point.callback);
    report.clearedSettings[frame] =
        hit && (point.callback == Callback::checkoutParam || point.callback == Callback::checkinParam);
  }
  answered("Sequence Flatten", host.sequenceFlatten().code);
  answered("Get Flattened Sequence Data", host.getFlattenedSequenceData().code);
  answered("Sequence Resetup", host.sequenceResetup().code);
  for (int c = 0; c < kCallbacks; ++c) report.calls[c] = host.callCount(static_cast<Callback>(c));

  // Nothing of the module's is left with the host but its sequence data, and what the host
  // itself kept by refusing its release: the parameter or pixels whose check-in it refused, the
  // handle or reference whose disposal needed the suite or call it refused.
  size_t seenViolations = 0;
  int keptHandles = 0;
  int keptReferences = 0;
  auto check = [&](const char* when) {
    hostsim::Ledger ledger = host.ledger();
    std::vector<std::string> fresh(ledger.violations.begin() + static_cast<std::ptrdiff_t>(seenViolations),
                                   ledger.violations.end());
    seenViolations = ledger.violations.size();
    ledger.violations.clear();
    for (const std::string& v : fresh) {
      if (v.find("exception left") != std::string::npos) {
        ++report.escapes;
        note(report, v);
      } else {
        ledger.violations.push_back(v);
      }
    }
    const int expected = host.sequenceData() ? 1 : 0;
    ledger.openHandles -= keptHandles;
    ledger.lockedHandles = std::max(0, ledger.lockedHandles - keptHandles);
    ledger.openAegpRefs -= keptReferences;
    if (ledger.clean(expected)) return;
    hostsim::Ledger kept = ledger;
    const auto keptOne = [&](const char* violation) {
      return kept.violations.size() == 1 && kept.violations[0].find(violation) != std::string::npos;
    };
    bool refused = false;
    switch (point.callback) {
      case Callback::checkinParam:
        refused = keptOne("left checked out after command");
        kept.violations.clear();
        break;
      case Callback::checkinLayerPixels:
        refused = keptOne("left checked out after the smart render");
        kept.violations.clear();
        break;
      case Callback::acquireSuite:
        refused = kept.openHandles == expected + 1;
        kept.openHandles -= 1;
        kept.lockedHandles = std::max(0, kept.lockedHandles - 1);
        keptHandles += refused && kept.clean(expected);
        break;
      case Callback::disposeStream:
      case Callback::disposeEffect:
        refused = kept.openAegpRefs == 1;
        kept.openAegpRefs = 0;
        keptReferences += refused && kept.clean(expected);
        break;
      default:
        break;
    }
    if (refused && kept.clean(expected)) {
      ++report.refusedReleases;
      return;
    }
    ++report.leaks;
    note(report, std::string(when) + ": " + ledger.describe());
  };
  check("after the faulted life");

  // A host runs Global Setup and Params Setup once a session and offers no effect whose set-up
  // failed: such a life has no later render.
  host.clearFaults();
  if (globalFailed || paramsFailed) {
    report.unusable = 1;
    return report;
  }
  if (!paramsSet) note(report, "Params Setup succeeded but its parameters are not all there");
  // As a host would: the faults gone, a failed Sequence Setup is run again.
  if (sequenceFailed || !host.sequenceData()) host.sequenceSetup();
  const hostsim::RenderOutcome clean = renderAt(host, clip, 2);
  report.renderCode = clean.code;
  report.pixels = digest(clean.output);
  if (clean.code != PF_Err_NONE) note(report, "the clean render answered " + std::to_string(clean.code));
  check("after the clean render");
  return report;
}

// Scans the process for leaks now, as LeakSanitizer does at exit, and prints what it finds; 0
// outside the sanitizer build.
int leaksFound() {
#ifdef KORVANE_ADDRESS_SANITIZER
  return __lsan_do_recoverable_leak_check() != 0 ? 1 : 0;
#else
  return 0;
#endif
}

struct Child {
  pid_t pid = -1;
  int pipe = -1;
  Point point;
};

// Forks a life; its console output goes nowhere.
Child startLife(hostsim::Host& host, const Point& point) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::alarm(kLifeSeconds);
    LifeReport report = live(host, point);
    report.heapLeaks = leaksFound();
    const ssize_t n = ::write(fds[1], &report, sizeof report);
    // No exit handlers: the module's and the test's process-wide objects stay as they are.
    ::_exit(n == static_cast<ssize_t>(sizeof report) ? 0 : 3);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0], point};
}

// The life's report; false when the process did not live to send it.
bool finishLife(const Child& child, LifeReport& report) {
  if (child.pid < 0) return false;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  for (ssize_t n; got < sizeof report && (n = ::read(child.pipe, bytes + got, sizeof report - got)) > 0;)
    got += static_cast<size_t>(n);
  ::close(child.pipe);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return got == sizeof report && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Up to `count` of the points 1..calls, spread evenly, the first and the last always among them.
std::vector<int> spread(int calls, int count) {
  std::vector<int> picked;
  if (calls <= count) {
    for (int n = 1; n <= calls; ++n) picked.push_back(n);
    return picked;
  }
  for (int i = 0; i < count; ++i) {
    const int n = 1 + static_cast<int>(static_cast<int64_t>(i) * (calls - 1) / (count - 1));
    if (picked.empty() || picked.back() != n) picked.push_back(n);
  }
  return picked;
}

bool sweepAll() {
  const char* requested = std::getenv("KORVANE_FAULT_SWEEP");
  if (requested) return std::string(requested) == "all";
  return KORVANE_FAULT_SWEEP_ALL != 0;
}

int parallelLives() {
  const char* jobs = std::getenv("KORVANE_JOBS");
  const int n = jobs ? std::atoi(jobs) : 4;
  return n >= 1 ? n : 1;
}

struct Figures {
  int tried = 0;
  int crashes = 0;
  int escapes = 0;
  int foreignCodes = 0;
  int leaks = 0;
  int wrongPixels = 0;
  int heapLeaks = 0;
  int faultedRenders = 0;  // renders of a faulted life that reported success, pixels compared
  int refusedReleases = 0;
  int unusable = 0;
};

class FaultSweep : public testing::TestWithParam<Mode> {};

TEST_P(FaultSweep, NoFailedCallbackCrashesLeaksOrChangesLaterPixels) {
  const Mode mode = GetParam();
  const char* hostName = mode == Mode::afterEffects ? "After Effects" : "Premiere Pro";
  setenv("LOCALAPPDATA", testsupport::scratchFolder("app-data").c_str(), 1);
  // One thread per life: the lives run side by side, and libtorch's thread pools would only
  // contend (they read these when the module brings them in, below).
  setenv("OMP_NUM_THREADS", "1", 1);
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  // Loaded here, run only in the lives.
  hostsim::Host host(KORVANE_MODULE_PATH, mode);

  // KORVANE_FAULT_SWEEP_POINT=<callback name>:<n> lives that one point here, its console shown.
  if (const char* replay = std::getenv("KORVANE_FAULT_SWEEP_POINT")) {
    const std::string text = replay;
    const size_t colon = text.rfind(':');
    Point point;
    for (int c = 0; c < kCallbacks; ++c)
      if (text.substr(0, colon) == hostsim::callbackName(static_cast<Callback>(c)))
        point = {static_cast<Callback>(c), std::atoi(text.c_str() + colon + 1)};
    ASSERT_NE(point.callback, Callback::count) << "no callback named in " << text;
    const LifeReport report = live(host, point);
    const int heapLeaks = leaksFound();  // LeakSanitizer prints what it found
    std::printf("%s: render codes %d %d %d, clean render code %d, escapes %d, foreign codes %d, "
                "leaks %d, heap leaks %d; %s\n",
                replay, report.frameCodes[0], report.frameCodes[1], report.frameCodes[2],
                report.renderCode, report.escapes, report.foreignCodes, report.leaks, heapLeaks,
                report.detail);
    return;
  }

  LifeReport clean;
  ASSERT_TRUE(finishLife(startLife(host, {}), clean)) << "the clean life did not end";
  ASSERT_EQ(clean.renderCode, PF_Err_NONE) << clean.detail;
  ASSERT_EQ(clean.escapes + clean.foreignCodes + clean.leaks, 0) << clean.detail;
  ASSERT_EQ(clean.heapLeaks, 0) << "LeakSanitizer found leaks in the clean life";
  // The input frames, to name a render that reports success but copied its input through.
  uint64_t passThrough[kFrames] = {};
  const hostsim::Clip clip = sweepClip();
  for (int frame = 0; frame < kFrames; ++frame) {
    ASSERT_EQ(clean.frameCodes[frame], PF_Err_NONE) << "the clean life's render at time " << frame + 1;
    passThrough[frame] = digest(*clip.frame(clip.frameIndexAt(frame + 1)));
    ASSERT_NE(clean.framePixels[frame], passThrough[frame]) << "the clean render copied its input";
  }

  std::vector<Point> points;
  for (int c = 0; c < kCallbacks; ++c) {
    const int calls = clean.calls[c];
    for (const int n : sweepAll() ? spread(calls, calls) : spread(calls, 6))
      points.push_back({static_cast<Callback>(c), n});
  }

  Figures figures;
  std::vector<std::string> findings;
  auto record = [&](const Child& child) {
    LifeReport report;
    const std::string where = std::string(hostsim::callbackName(child.point.callback)) + " call " +
                              std::to_string(child.point.nth);
    ++figures.tried;
    if (!finishLife(child, report)) {
      ++figures.crashes;
      findings.push_back(where + ": the process did not live");
      return;
    }
    figures.escapes += report.escapes;
    figures.foreignCodes += report.foreignCodes;
    figures.leaks += report.leaks;
    figures.refusedReleases += report.refusedReleases;
    figures.unusable += report.unusable;
    figures.heapLeaks += report.heapLeaks;
    if (report.heapLeaks)
      findings.push_back(where + ": LeakSanitizer found leaks (KORVANE_FAULT_SWEEP_POINT shows them)");
    for (int frame = 0; frame < kFrames && !report.unusable; ++frame) {
      if (report.frameCodes[frame] != PF_Err_NONE || report.clearedSettings[frame]) continue;
      ++figures.faultedRenders;
      const uint64_t pixels = report.framePixels[frame];
      if (pixels == clean.framePixels[frame]) continue;
      ++figures.wrongPixels;
      const char* what = pixels == passThrough[frame]
                             ? "reported success but copied its input through"
                             : "reported success with other pixels than the clean life's";
      findings.push_back(where + ": the render at time " + std::to_string(frame + 1) + " " + what);
    }
    const bool wrong = !report.unusable && (report.renderCode != PF_Err_NONE || report.pixels != clean.pixels);
    figures.wrongPixels += wrong;
    if (report.escapes || report.foreignCodes || report.leaks || wrong)
      findings.push_back(where + ": " + (report.detail[0] ? report.detail : "other pixels"));
  };

  std::vector<Child> running;
  const size_t parallel = static_cast<size_t>(parallelLives());
  for (const Point& point : points) {
    if (running.size() == parallel) {
      record(running.front());
      running.erase(running.begin());
    }
    running.push_back(startLife(host, point));
  }
  for (const Child& child : running) record(child);

  std::printf("fault sweep, %s: %d injection points tried (%s), %d crashes, %d escapes, "
              "%d foreign codes, %d leaks, %d heap leaks (%s), %d wrong pixels (%d faulted renders "
              "that reported success compared); %d releases refused by the host, %d lives without "
              "a usable effect (Global or Params Setup failed)\n",
              hostName, figures.tried, sweepAll() ? "all" : "spread", figures.crashes,
              figures.escapes, figures.foreignCodes, figures.leaks, figures.heapLeaks,
              kLeakScan ? "scanned" : "not scanned in this build",
              figures.wrongPixels, figures.faultedRenders, figures.refusedReleases, figures.unusable);
  std::string list;
  for (size_t i = 0; i < findings.size() && i < 400; ++i) list += "\n  " + findings[i];
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings:" << list;
}

INSTANTIATE_TEST_SUITE_P(BothHosts, FaultSweep, testing::Values(Mode::afterEffects, Mode::premierePro),
                         [](const testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::afterEffects ? "AfterEffects" : "PremierePro";
                         });

}  // namespace
