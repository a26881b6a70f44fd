// korvane-render: renders image files or a numbered image sequence through an effect module's
// EffectMain with the simulated host, as After Effects (smart render) or Premiere Pro (Render)
// would. Parameters are set by their display names as the module declares them at Params Setup,
// so nothing of the effect is compiled in but the names of its output mode and band (a matte
// needs a file type with alpha, an empty band keeps nothing) and the host layer's rules for frames
// it copies through, to say why. Everything that can be checked is checked before the first frame
// renders.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/cli/blas_threads.h"
#include "hostsim/cli/console.h"
#include "hostsim/cli/errors.h"
#include "hostsim/cli/file_access.h"
#include "hostsim/cli/frames.h"
#include "hostsim/cli/image_files.h"
#include "hostsim/cli/options.h"
#include "hostsim/cli/param_help.h"
#include "hostsim/hostsim.h"
#include "ombrix-ai/platform/platform.h"

namespace korvane_render {
namespace {

// The output mode parameter and its choice that cuts a matte, and the matte's band.
constexpr const char* kModeParam = "Mode";
constexpr const char* kMatteMode = "Slicing";
constexpr const char* kBandLow = "Minimum";
constexpr const char* kBandHigh = "Maximum";

// When the module copies a frame through instead of rendering it: below this many pixels on a
// side (after the downsample), and for a downsampled Premiere Pro preview with this switch on.
constexpr int kSmallestRenderedSide = 64;
constexpr const char* kPreviewSwitch = "Deactivate Prerendering";

// Beside the module's own log file, in the same folder the module picks; one file per run, so
// that runs at the same time do not write into (or empty) each other's.
std::string moduleOutputFile() {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return ombrix::platform::localAppDataFolder() + "/ombrix-plugins/Korvane/console-" + stamp + "-" +
         std::to_string(getpid()) + ".txt";
}

// Frames read on demand in the render's depth; a small window is kept so that neighbouring
// frames asked for by a temporal effect are not read again for every frame. A frame that cannot
// be read inside a host callback (a neighbour) reaches the module only as a refusal: the first
// such failure of a render is kept, so that the run names the file and its reason, as for the
// frame being rendered.
class FrameSource {
 public:
  FrameSource(std::vector<std::string> paths, RenderDepth depth)
      : paths_(std::move(paths)), depth_(depth) {}

  int count() const { return static_cast<int>(paths_.size()); }
  const std::string& path(int index) const { return paths_[static_cast<size_t>(index)]; }

  std::shared_ptr<const hostsim::Image> frame(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(index);
    if (it != cache_.end()) return it->second;
    std::shared_ptr<const hostsim::Image> image;
    try {
      hostsim::Image read = readImage(path(index));
      image = std::make_shared<const hostsim::Image>(inFormat(read, depth_.formatFor(read.format)));
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      throw;
    }
    cache_[index] = image;
    while (cache_.size() > kWindow) {
      // Drop the frame farthest from the one just asked for.
      auto far = std::max_element(cache_.begin(), cache_.end(), [index](const auto& a, const auto& b) {
        return std::abs(a.first - index) < std::abs(b.first - index);
      });
      cache_.erase(far);
    }
    return image;
  }

  // Forgets the failures of earlier renders.
  void clearFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = nullptr;
  }
  // Throws the first read failure since clearFailure (FileError, std::bad_alloc), if any.
  void rethrowFailure() {
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failure.swap(failure_);
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  static constexpr size_t kWindow = 9;
  std::vector<std::string> paths_;
  RenderDepth depth_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<const hostsim::Image>> cache_;
  std::exception_ptr failure_;
};

std::string withMessage(const std::string& text, const std::string& message) {
  return message.empty() ? text : text + ": " + message;
}

std::unique_ptr<hostsim::Host> loadModule(const Arguments& args) {
  try {
    return std::make_unique<hostsim::Host>(args.module, args.mode);
  } catch (const std::runtime_error& e) {
    throw FileError(e.what());
  }
}

// Runs the set-up commands; throws EffectError when one fails.
void setUp(hostsim::Host& host, Console& console) {
  const hostsim::CommandOutcome global = host.globalSetup();
  if (!global.message.empty()) console.note("message from the effect: " + global.message);
  if (global.code != PF_Err_NONE)
    throw EffectError("Global Setup failed with host code " + std::to_string(global.code));
  const hostsim::CommandOutcome params = host.paramsSetup();
  if (params.code != PF_Err_NONE)
    throw EffectError(withMessage("Params Setup failed with host code " + std::to_string(params.code),
                                  params.message));
}

int help(const Arguments& args, Console& console) {
  console.captureModuleOutput();
  printUsage(console.out(), std::filesystem::path(console.moduleOutputFile()).parent_path().string());
  std::fflush(console.out());
  try {
    auto host = loadModule(args);
    setUp(*host, console);
    const auto notes = probeVisibility(*host);
    printParams(console.out(), *host, notes);
    std::fflush(console.out());
    host->globalSetdown();
  } catch (const std::exception& e) {
    console.error(std::string("cannot list the parameters: ") + e.what());
    return dynamic_cast<const FileError*>(&e) ? kExitFiles : kExitRenderFailed;
  }
  return kExitSuccess;
}

// Sets the user's values; a hidden parameter is refused, as no host lets a user reach it: one
// that no setting shows, and one that the run's own settings hide (the module ignores it then).
void setParams(hostsim::Host& host, const Arguments& args) {
  const auto notes = probeVisibility(host);
  for (const auto& [name, value] : args.params) {
    const auto index = host.findParam(name);
    if (index) {
      const auto note = notes.find(*index);
      if (note != notes.end() && note->second.hidden)
        throw UsageError("\"" + name + "\" is hidden (no setting shows it here), so it cannot be set");
    }
    try {
      host.setParam(name, value);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  if (args.params.empty() || host.updateParamsUI().code != PF_Err_NONE) return;
  for (const auto& [name, value] : args.params) {
    const auto index = host.findParam(name);
    if (!index || !host.paramHidden(*index)) continue;
    const auto note = notes.find(*index);
    const std::string shown = note == notes.end() ? "" : shownWithText(note->second);
    throw UsageError("\"" + name + "\" is hidden with this run's settings" + shown +
                     ", so it would change nothing");
  }
}

// A band whose low end lies above its high end keeps no pixel: the matte is wholly transparent.
void warnOfEmptyBand(hostsim::Host& host, Console& console) {
  const auto mode = host.findParam(kModeParam);
  const auto low = host.findParam(kBandLow);
  const auto high = host.findParam(kBandHigh);
  if (!mode || !low || !high || host.paramValueText(*mode) != kMatteMode) return;
  const PF_ParamDef lowDef = host.paramDef(*low);
  const PF_ParamDef highDef = host.paramDef(*high);
  if (lowDef.param_type != PF_Param_FLOAT_SLIDER || highDef.param_type != PF_Param_FLOAT_SLIDER ||
      lowDef.u.fs_d.value <= highDef.u.fs_d.value)
    return;
  console.error("warning: " + std::string(kBandLow) + " " + host.paramValueText(*low) +
                " is above " + kBandHigh + " " + host.paramValueText(*high) +
                ", so the band is empty and every frame's matte wholly transparent");
}

// Why the module copied a frame through (the host saw it copy its input to the output).
std::string copyReason(const hostsim::Host& host, const Arguments& args, const hostsim::Image& frame) {
  if (args.mode == hostsim::Mode::premierePro && args.downsample > 1) {
    const auto preview = host.findParam(kPreviewSwitch);
    if (preview && host.paramDef(*preview).param_type == PF_Param_CHECKBOX &&
        host.paramDef(*preview).u.bd.value != 0)
      return std::string("a downsampled Premiere Pro preview with ") + kPreviewSwitch + " on";
  }
  if (frame.width / args.downsample < kSmallestRenderedSide ||
      frame.height / args.downsample < kSmallestRenderedSide)
    return "smaller than " + std::to_string(kSmallestRenderedSide) + " pixels on a side";
  return "not rendered by the effect";
}

// `types[i]` is the file type of `outputs[i]`.
void refuseLostMatte(hostsim::Host& host, const std::vector<std::string>& outputs,
                     const std::vector<OutputFileType>& types) {
  const auto mode = host.findParam(kModeParam);
  if (!mode || host.paramValueText(*mode) != kMatteMode) return;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!types[i].alpha)
      throw UsageError(std::string(kMatteMode) + " makes a matte, which " + types[i].name +
                       " cannot keep (" + outputs[i] + "); write " + fileTypesWithAlpha());
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int render(const Arguments& args, Console& console) {
  const auto started = std::chrono::steady_clock::now();
  if (args.inputs.empty()) throw UsageError("no input given (see --help)");
  if (args.output.empty()) throw UsageError("no output given (-o)");
  const InputFrames inputs = listInputs(args);
  const std::vector<std::string> outputs = outputPaths(args, inputs);
  std::vector<OutputFileType> types;
  for (const std::string& output : outputs) {
    const auto type = outputFileType(output);
    if (!type) throw UsageError("cannot write " + output + "; write " + outputFileTypes());
    types.push_back(*type);
  }
  checkInputsReadable(inputs.paths);
  checkOutputsWritable(outputs);

  console.captureModuleOutput();
  if (console.captured()) console.note("module console output: " + console.moduleOutputFile());
  auto host = loadModule(args);
  setUp(*host, console);
  setParams(*host, args);
  refuseLostMatte(*host, outputs, types);
  warnOfEmptyBand(*host, console);
  const hostsim::CommandOutcome sequence = host->sequenceSetup();
  if (sequence.code != PF_Err_NONE)
    throw EffectError(withMessage(
        "Sequence Setup failed with host code " + std::to_string(sequence.code), sequence.message));

  auto source = std::make_shared<FrameSource>(inputs.paths, RenderDepth::of(args.bits, types));
  hostsim::Clip clip;
  clip.frameCount = source->count();
  clip.frame = [source](int index) { return source->frame(index); };
  clip.timeScale = args.timeScale;
  clip.timeStep = 1;

  const int count = source->count();
  const std::string place = count == 1 ? outputs.front() : args.output;
  int written = 0;
  // What the run has written so far: its summary line, and what Ctrl-C prints.
  auto whatWasWritten = [&]() -> std::string {
    if (written == 0) return "no frame written";
    if (written == count)
      return std::to_string(written) + (written == 1 ? " frame" : " frames") + " written to " + place;
    return std::to_string(written) + " of " + std::to_string(count) + " frames written to " + place +
           " (" + outputs.front() +
           (written == 1 ? "" : " to " + outputs[static_cast<size_t>(written - 1)]) + ")";
  };
  auto summary = [&]() {
    if (written == count)
      console.note(whatWasWritten() + " in " + Console::duration(secondsSince(started)));
    else
      console.error(whatWasWritten());
  };
  console.setInterruptSummary(whatWasWritten());
  std::set<std::string> copyReasonsTold;
  const auto firstFrame = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string frameName = "frame " + std::to_string(i + 1) + "/" + std::to_string(count) +
                                  " (" + source->path(i) + ")";
    if (count > 1)
      console.progress(i + 1, count, secondsSince(started),
                       i == 0 ? -1.0 : secondsSince(firstFrame) / i * (count - i));
    hostsim::RenderOptions options;
    options.time = i * clip.timeStep;
    options.downsampleX = {1, static_cast<A_u_long>(args.downsample)};
    options.downsampleY = {1, static_cast<A_u_long>(args.downsample)};
    try {
      {
        // Refused before the frame renders: for a sequence of one size, before anything renders.
        const std::shared_ptr<const hostsim::Image> frame = source->frame(i);
        checkFrameFits(outputs[static_cast<size_t>(i)], types[static_cast<size_t>(i)],
                       hostsim::downsampledExtent(options.downsampleX, frame->width),
                       hostsim::downsampledExtent(options.downsampleY, frame->height));
      }
      const int copiesBefore = host->callCount(hostsim::Callback::copy);
      source->clearFailure();
      const hostsim::RenderOutcome outcome = host->renderFrame(clip, options);
      // A neighbouring frame that could not be read is the input's failure, not the effect's.
      source->rethrowFailure();
      if (outcome.code != PF_Err_NONE) {
        // What the host itself could not do inside a callback comes first.
        for (const std::string& failure : outcome.hostFailures) console.error(failure);
        console.error(withMessage(frameName + " failed with host code " + std::to_string(outcome.code),
                                  outcome.message));
        summary();
        return kExitRenderFailed;
      }
      if (!outcome.message.empty()) console.note("message from the effect: " + outcome.message);
      if (outcome.output.empty()) throw EffectError("the effect gave no output for " + frameName);
      if (host->callCount(hostsim::Callback::copy) != copiesBefore) {
        // Said once a run: a sequence's frames are copied for the same reason.
        const std::string reason = copyReason(*host, args, *source->frame(i));
        if (copyReasonsTold.insert(reason).second)
          console.note("frame " + std::to_string(inputs.numbered ? inputs.firstNumber + i : i + 1) +
                       ": " + reason + ", copied through");
      }
      writeImage(outputs[static_cast<size_t>(i)], outcome.output, types[static_cast<size_t>(i)]);
      ++written;
      console.setInterruptSummary(whatWasWritten());
    } catch (const FileError& e) {
      console.error(std::string(e.what()) + " (" + frameName + ")");
      summary();
      return kExitFiles;
    } catch (const UsageError& e) {
      console.error(std::string(e.what()) + " (" + frameName + ")");
      summary();
      return kExitUsage;
    } catch (const EffectError& e) {
      console.error(e.what());
      summary();
      return kExitRenderFailed;
    } catch (const std::bad_alloc&) {
      console.error(frameName + ": out of memory");
      summary();
      return kExitRenderFailed;
    }
  }
  summary();
  host->sequenceSetdown();
  host->globalSetdown();
  if (inputs.gap) {
    const InputFrames::Gap& gap = *inputs.gap;
    const bool one = gap.framesAfter == 1;
    console.error("frame " + std::to_string(gap.missing) + " is missing (" + gap.missingPath +
                  "): the sequence stopped after frame " + std::to_string(gap.missing - 1) + "; " +
                  std::to_string(gap.framesAfter) + (one ? " later frame (" : " later frames (") +
                  std::to_string(gap.nextFound) +
                  (one ? "" : " to " + std::to_string(gap.lastFound)) +
                  (one ? ") was not rendered" : ") were not rendered"));
    return kExitFiles;
  }
  return kExitSuccess;
}

// Everything of a run, its objects gone before the process ends.
int run(int argc, char** argv) {
  Arguments args;
  try {
    args = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "korvane-render: %s\n", e.what());
    return kExitUsage;
  }
  Console console(args.verbosity, moduleOutputFile());
  try {
    return args.help ? help(args, console) : render(args, console);
  } catch (const UsageError& e) {
    console.error(e.what());
    return kExitUsage;
  } catch (const FileError& e) {
    console.error(e.what());
    return kExitFiles;
  } catch (const std::bad_alloc&) {
    console.error("out of memory");
    return kExitRenderFailed;
  } catch (const std::exception& e) {
    console.error(e.what());
    return kExitRenderFailed;
  }
}

}  // namespace
}  // namespace korvane_render

int main(int argc, char** argv) { korvane_render::endProcess(korvane_render::run(argc, argv)); }
