// The simulated host: loads an effect module with dlopen and drives it through EffectMain the way
// After Effects (smart render) or Premiere Pro (Render, appl_id "PrMr") would, providing every
// record, callback and suite of host_api/effect_api.h.
//
// Callers: the host-layer and effect tests, the benchmarks and the korvane-render command line.
// Besides driving the commands it keeps a ledger of what the effect holds (handles, checked-out
// parameters and pixels, AEGP references) and of calls that break the API's rules, can make any
// callback fail with a chosen code, and records the messages shown to the user.
//
// Threads: renderFrame may be called from several threads at once; each render has its own
// records. Every other member is meant for one thread between renders. One Host may be alive per
// process at a time, because the suites' functions carry no reference to their host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_api/effect_api.h"

namespace hostsim {

enum class Mode { afterEffects, premierePro };

// One frame in host memory in one of the host's pixel formats, rows possibly padded.
// Host-memory formats hold A, R, G, B per pixel; PF_PixelFormat_GPU_BGRA128 holds B, G, R, A
// floats (a GPU world's memory, here in host memory).
struct Image {
  int width = 0;
  int height = 0;
  PF_PixelFormat format = PF_PixelFormat_ARGB128;
  size_t rowbytes = 0;
  std::vector<uint8_t> bytes;

  static int bytesPerPixel(PF_PixelFormat format);  // 0 for an unknown format
  // Bits of one channel: 8, 16, or 32 for floats and any other format.
  static int bitsPerChannel(PF_PixelFormat format);
  // Largest channel value: 255, 32768 or 1.0 (floats).
  static float whiteValue(PF_PixelFormat format);

  // Padding bytes are filled with a pattern, so that stray writes or reads of padding show.
  static Image blank(int width, int height, PF_PixelFormat format, int padPixels = 0);
  // rgba: width * height * 4 values R, G, B, A, rows top to bottom, 1.0 is white. Integer
  // formats round and clamp to their range.
  static Image fromRgba(int width, int height, const std::vector<float>& rgba,
                        PF_PixelFormat format, int padPixels = 0);

  bool empty() const { return width <= 0 || height <= 0; }
  // R, G, B, A of every pixel scaled to 0..1 (floats unscaled), padding dropped.
  std::vector<float> toRgba() const;
  // Channel 0 R, 1 G, 2 B, 3 A of one pixel, scaled as in toRgba. The pixel accessors throw
  // std::out_of_range outside the image.
  float rgba(int x, int y, int channel) const;
  void setRgba(int x, int y, int channel, float value);
  // The raw value of one channel (0 R .. 3 A) as stored: an integer or a float.
  double raw(int x, int y, int channel) const;
};

// The input layer of a render: frames in time order, one every timeStep units of timeScale.
struct Clip {
  int frameCount = 0;
  // Must be safe to call from several render threads at once.
  std::function<std::shared_ptr<const Image>(int index)> frame;
  A_u_long timeScale = 24;
  A_long timeStep = 1;
  // The layer's in point and duration as AEGP Layer Suite reports them, in layerTimeScale units
  // (0: timeScale). A negative duration means frameCount frames.
  A_long inPoint = 0;
  A_long duration = -1;
  A_u_long layerTimeScale = 0;

  static Clip fromImages(std::vector<Image> images);
  // The frame shown at a time in timeScale units; times outside the clip hold its first or last
  // frame.
  int frameIndexAt(A_long time) const;
};

// A layer's side of `size` pixels downsampled by `scale`, rounded up as the host rounds the
// output's size; 0 for an empty side or a scale that is not positive.
A_long downsampledExtent(PF_RationalScale scale, A_long size);

struct RenderOptions {
  A_long time = 0;  // the frame's time in the clip's timeScale
  PF_RationalScale downsampleX{1, 1};
  PF_RationalScale downsampleY{1, 1};
  // After Effects: non-zero sends Smart Render GPU with this framework instead of Smart Render,
  // with the worlds in PF_PixelFormat_GPU_BGRA128.
  PF_GPU_Framework gpuFramework = PF_GPU_Framework_NONE;
  // The render command: 0 picks the mode's (Smart Pre-Render + Smart Render in After Effects,
  // Render in Premiere Pro); PF_Cmd_RENDER forces Render in either mode.
  PF_Cmd command = 0;
  int rowPadPixels = 0;  // padding columns of the worlds the host makes
  // n > 0: the n-th progress or abort call of this render and every later one answer cancel.
  int cancelAtProgressCall = 0;
  // Narrows the result rectangle reported for a layer checkout at a clip time (in timeScale
  // units), as a host does for a layer with cropped or transparent borders; empty: the request
  // clipped to the frame.
  std::function<PF_LRect(A_long time, const PF_LRect& proposed)> layerResultRect;
  // After Effects: the host asks only for the result rectangles (Smart Pre-Render) and drops the
  // pre-render without a Smart Render.
  bool preRenderOnly = false;
};

struct RenderOutcome {
  PF_Err code = PF_Err_NONE;           // the first failing command's code, else 0
  PF_Err preRenderCode = PF_Err_NONE;  // After Effects: Smart Pre-Render's code
  Image output;                        // the output world's pixels, empty when none was made
  std::string message;                 // the text shown to the user, empty when none
  bool gpuRenderPossible = false;      // Smart Pre-Render flagged the frame for the GPU
  PF_Cmd renderCommand = 0;            // the command that rendered (11, 24 or 31)
  int progressCalls = 0;
  // After Effects: how often the host called the effect's delete function for the pre-render
  // data (after the Smart Render, or on its own when it dropped the pre-render).
  int preRenderDataDeletes = 0;
  // What failed inside the host's own callbacks during the render (a frame of the clip that could
  // not be read), each answered to the module as a refusal.
  std::vector<std::string> hostFailures;
  // Wall time inside EffectMain over the render's commands, and the part of it spent inside
  // the host's callbacks and suite functions: their difference is the module's own time.
  double effectSeconds = 0.0;
  double callbackSeconds = 0.0;
};

struct CommandOutcome {
  PF_Err code = PF_Err_NONE;
  std::string message;    // return_msg when PF_OutFlag_DISPLAY_ERROR_MESSAGE was set, else empty
  std::string returnMsg;  // return_msg as the effect left it (the About text has no flag)
  PF_OutData out{};
  double effectSeconds = 0.0;    // wall time inside EffectMain
  double callbackSeconds = 0.0;  // of which inside the host's callbacks and suite functions
};

// One parameter as the effect added it at Params Setup (index 0: the input layer, added by the
// host). Popup choices and checkbox labels are the host's copies.
struct ParamInfo {
  PF_ParamIndex index = 0;
  A_long id = 0;
  PF_ParamType type = PF_Param_LAYER;
  std::string name;
  PF_ParamFlags flags = 0;
  std::vector<std::string> choices;
  std::string label;
  PF_ParamDef definition{};  // as added, with its default value
};

// The callbacks and suite functions a fault can be injected into.
enum class Callback {
  addParam, checkoutParam, checkinParam, abort, progress, copy, getPlatformData, ansiStrcpy,
  ansiSprintf, acquireSuite, newHandle, lockHandle, updateParamUI, getCurrentState,
  getPixelFormat, getGpuWorldData, checkoutLayer, checkoutLayerPixels, checkinLayerPixels,
  checkoutOutput, getEffectLayer, getNewEffectForEffect, getLayerInPoint, getLayerDuration,
  getNewEffectStreamByIndex, setDynamicStreamFlag, disposeStream, disposeEffect, count
};
const char* callbackName(Callback callback);

// What the effect holds now, and every rule it broke so far.
struct Ledger {
  int openHandles = 0;
  int lockedHandles = 0;
  int checkedOutParams = 0;
  int checkedOutLayerPixels = 0;
  int openAegpRefs = 0;
  int acquiredSuites = 0;  // acquired minus released
  // E.g. "dispose of an unknown handle", "parameter 3 left checked out after command 11".
  std::vector<std::string> violations;

  // Nothing held beyond expectedHandles open handles, no suite left acquired, no violation.
  bool clean(int expectedHandles = 0) const;
  std::string describe() const;
};

class Host {
 public:
  struct Options {
    // Load a private copy of the module, so that its process-wide state starts afresh even when
    // the file was loaded before in this process. The platform data still names modulePath. The
    // copy is made in the temporary folder (TMPDIR, else /tmp) and removed once loaded.
    bool privateCopy = false;
  };

  // Loads the module and finds EffectMain; throws std::runtime_error when it cannot. The module
  // stays mapped until the process ends, so a Host may live in a static object.
  Host(const std::string& modulePath, Mode mode);
  Host(const std::string& modulePath, Mode mode, Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Mode mode() const;
  const std::string& modulePath() const;

  // Commands with the records a host gives them. Outcomes hold the code and the shown message.
  CommandOutcome about();
  CommandOutcome globalSetup();
  CommandOutcome globalSetdown();
  CommandOutcome paramsSetup();
  CommandOutcome sequenceSetup();
  CommandOutcome sequenceResetup();  // with the flat data set by setFlatSequenceData, if any
  CommandOutcome sequenceFlatten();
  CommandOutcome getFlattenedSequenceData();
  CommandOutcome sequenceSetdown();
  CommandOutcome updateParamsUI();
  CommandOutcome userChangedParam(PF_ParamIndex index);
  CommandOutcome queryDynamicFlags();
  // Any command with the records a host gives it (Params Setup and User Changed Param as above,
  // with parameter index 0); others get the parameter array when there is one, no extra and no
  // output. Render commands need a frame: they throw std::invalid_argument (use renderFrame).
  CommandOutcome command(PF_Cmd cmd);

  // Renders one frame of the clip (see RenderOptions). Safe to call from several threads.
  RenderOutcome renderFrame(const Clip& clip, const RenderOptions& options);
  RenderOutcome renderFrame(const Image& frame, const RenderOptions& options);

  // Parameters, after Params Setup.
  std::vector<ParamInfo> params() const;
  // The index of the parameter with this display name (group starts and ends are skipped);
  // nullopt when there is none.
  std::optional<PF_ParamIndex> findParam(const std::string& name) const;
  // Sets a value from text: a popup's choice name or position (from 1), a checkbox's on/off
  // (true, false, yes, no, 1, 0), a slider's number (an integer slider's whole), a point's "x,y"
  // in pixels. Throws std::invalid_argument with the reason when the name or the value does not
  // fit.
  void setParam(const std::string& name, const std::string& value);
  // Sets a value by index: popup position, checkbox 0/1, slider value, float slider value.
  void setParamValue(PF_ParamIndex index, double value);
  // A point in pixels of the full-size layer; a render hands it to the effect scaled by its
  // downsample factors, as a host does. Throws std::invalid_argument for a coordinate that 16.16
  // fixed point cannot hold (-32768 to under 32768).
  void setPointValue(PF_ParamIndex index, double x, double y);
  PF_ParamDef paramDef(PF_ParamIndex index) const;  // the current definition and value
  // Shown as the user sees it: a popup's choice, on/off, a number, "x,y".
  std::string paramValueText(PF_ParamIndex index) const;
  bool paramHidden(PF_ParamIndex index) const;

  // Flags and version from the last Global Setup.
  PF_OutData globalSetupOut() const;

  // Sequence data the host keeps for the instance (null before Sequence Setup or after Setdown).
  PF_Handle sequenceData() const;
  std::vector<uint8_t> sequenceDataBytes() const;
  // Flat data as a saved project would hand it to the next Sequence Resetup.
  void setFlatSequenceData(const std::vector<uint8_t>& bytes);
  // The copy the effect gave at the last Get Flattened Sequence Data (the host disposed its handle).
  std::vector<uint8_t> lastFlattenedSequenceData() const;
  // The bytes of any open handle; empty for an unknown one.
  std::vector<uint8_t> handleBytes(PF_Handle handle) const;

  // Faults: the nth next call of the callback (1: the very next) and the count - 1 after it
  // answer code (functions that return a pointer return null instead).
  void failCallback(Callback callback, PF_Err code, int nth = 1, int count = 1);
  // The suite cannot be acquired from now on.
  void removeSuite(const std::string& name);
  void clearFaults();
  int callCount(Callback callback) const;

  std::vector<std::string> shownMessages() const;
  Ledger ledger() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostsim
