// Render cost of the depth effect: a 1920 x 1080 frame through EffectMain with
// the simulated host at each base resolution, the bare libtorch call of the
// same stand-in model on the same input tensor, and a re-render that finds
// the frame's depth in the result cache. At the end the system's overhead is
// reported as a ratio to the bare model call. Render times include the
// simulated host's own work, such as the layer state it derives from a hash
// of each frame's pixels.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <torch/script.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "depth_effect/model_identifiers.h"
#include "hostsim/hostsim.h"
#include "ombrix-ai/models/model_definition.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const char* const kLevels[] = {"Small", "Medium", "High"};
// The model's input at each base resolution of a 1920 x 1080 frame.
constexpr int64_t kBaseSize[][2] = {{128, 224}, {192, 320}, {384, 672}};

std::shared_ptr<const hostsim::Image> benchFrame() {
  static const auto frame = [] {
    std::vector<float> rgba;
    rgba.reserve(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        rgba.insert(rgba.end(), {static_cast<float>(x) / kWidth, static_cast<float>(y) / kHeight,
                                 static_cast<float>((x ^ y) & 255) / 255.0f, 1.0f});
      }
    }
    return std::make_shared<const hostsim::Image>(
        hostsim::Image::fromRgba(kWidth, kHeight, rgba, PF_PixelFormat_ARGB128));
  }();
  return frame;
}

// One module for the whole run, set up as a host would. main closes it before
// the process's static objects (libtorch's among them) go away.
std::unique_ptr<hostsim::Host>& hostSlot() {
  static std::unique_ptr<hostsim::Host> slot;
  return slot;
}

hostsim::Host& host() {
  std::unique_ptr<hostsim::Host>& instance = hostSlot();
  if (!instance) instance = [] {
    char folder[] = "/tmp/korvane-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("LOCALAPPDATA", folder, 1);
    auto h = std::make_unique<hostsim::Host>(KORVANE_MODULE_PATH, hostsim::Mode::afterEffects);
    h->globalSetup();
    h->paramsSetup();
    h->sequenceSetup();
    return h;
  }();
  return *instance;
}

// The same frame at every time: each time is a new frame to the result cache.
hostsim::Clip endlessClip() {
  hostsim::Clip clip;
  clip.frameCount = 1 << 30;
  clip.frame = [](int) { return benchFrame(); };
  return clip;
}

void BM_Render(benchmark::State& state) {
  hostsim::Host& h = host();
  h.setParam("Base Resolution", kLevels[state.range(0)]);
  const hostsim::Clip clip = endlessClip();
  static A_long time = 0;
  for (auto _ : state) {
    hostsim::RenderOptions options;
    options.time = ++time;
    const hostsim::RenderOutcome outcome = h.renderFrame(clip, options);
    if (outcome.code != PF_Err_NONE) state.SkipWithError("render failed");
  }
  state.SetLabel(kLevels[state.range(0)]);
}
BENCHMARK(BM_Render)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedRender(benchmark::State& state) {
  hostsim::Host& h = host();
  h.setParam("Base Resolution", kLevels[state.range(0)]);
  const hostsim::Clip clip = endlessClip();
  hostsim::RenderOptions options;
  options.time = -1;  // a time no other benchmark renders
  h.renderFrame(clip, options);
  for (auto _ : state) {
    const hostsim::RenderOutcome outcome = h.renderFrame(clip, options);
    if (outcome.code != PF_Err_NONE) state.SkipWithError("render failed");
  }
  state.SetLabel(kLevels[state.range(0)]);
}
BENCHMARK(BM_CachedRender)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stand-in of "Accurate 2023" (the default model), read as the plug-in reads it.
torch::jit::Module& depthModel() {
  static ombrix::ModelBlob blob;
  static const std::unique_ptr<torch::jit::Module> module = [] {
    const char* id = korvane::models::kDptNvlIdentifier;
    const std::string narrow = std::string(KORVANE_PLUGIN_DIR) + "/" + id + ".bin";
    blob = ombrix::loadResource(std::wstring(narrow.begin(), narrow.end()), true, id);
    auto reader = std::make_shared<ombrix::OmbrixModel::MemoryReadAdapter64>(
        blob.data.get(), static_cast<uint64_t>(blob.size));
    auto m = std::make_unique<torch::jit::Module>(torch::jit::load(reader, torch::Device(at::kCPU)));
    m->eval();
    return m;
  }();
  return *module;
}

// What the render feeds the depth model: the bench frame's colour resized to
// the base resolution (bicubic, antialiased) and scaled to -1..1.
at::Tensor modelInput(const int64_t* size) {
  const std::vector<float> rgba = benchFrame()->toRgba();
  const at::Tensor rgb = at::from_blob(const_cast<float*>(rgba.data()), {kHeight, kWidth, 4},
                                       at::kFloat)
                             .slice(2, 0, 3)
                             .permute({2, 0, 1})
                             .unsqueeze(0)
                             .contiguous();
  return at::_upsample_bicubic2d_aa(rgb, {size[0], size[1]}, false) * 2.0 - 1.0;
}

void BM_DirectModel(benchmark::State& state) {
  torch::jit::Module& model = depthModel();
  const at::Tensor input = modelInput(kBaseSize[state.range(0)]);
  c10::InferenceMode guard;
  for (auto _ : state) benchmark::DoNotOptimize(model.forward({input}));
  state.SetLabel(kLevels[state.range(0)]);
}
BENCHMARK(BM_DirectModel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps every run's time, so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    std::printf("\nbase resolution  render [ms]  model alone [ms]  cached [ms]  overhead / model\n");
    for (int level = 0; level < 3; ++level) {
      const std::string arg = "/" + std::to_string(level) + "/real_time";
      const auto find = [&](const char* name) {
        const auto it = milliseconds.find(name + arg);
        return it == milliseconds.end() ? -1.0 : it->second;
      };
      const double render = find("BM_Render");
      const double model = find("BM_DirectModel");
      const double cached = find("BM_CachedRender");
      if (render < 0 || model <= 0) continue;
      std::printf("%-16s %11.1f %17.1f %12.1f %17.2f\n", kLevels[level], render, model, cached,
                  (render - model) / model);
    }
  }

 private:
  std::map<std::string, double> milliseconds;  // every benchmark runs in ms
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  if (hostSlot()) {
    hostSlot()->globalSetdown();
    hostSlot().reset();
  }
  benchmark::Shutdown();
  return 0;
}
