// The depth effect's cost per frame beside a network of realistic cost: the
// benchmark network's bare libtorch call at the three base resolutions of a
// 1920 x 1080 frame (made by make_models --bench; the effect's own stand-in
// models cost well under a millisecond), and renders through EffectMain in
// the simulated host, for 1920 x 1080 and 3840 x 2160 frames in ARGB32 and
// ARGB128: a full render (a new frame), a cached re-render of an unchanged
// frame and Temporal Stabilize over a sequence, at High (and for full HD a
// full render at Small and Medium, and one in Slicing mode). Each render is
// given as its total time and as the module's own time (EffectMain's time
// minus the time inside the host's callbacks), the latter also as a share of
// the network's call at the same base resolution, and with the minor page
// faults the process took during the render (the host's own included; a
// cached re-render counts its second render alone). Beside them the floor that
// no work of the module can lower: the two resizes every full-HD render makes
// through libtorch (the frame to the base resolution, bicubic and
// antialiased; the depth back to the frame, bilinear and antialiased), timed
// bare. Everything at 1, 4 and all libtorch threads; medians of interleaved
// rounds (run by korvane_bench, bench_main.cpp).
#include <ATen/ATen.h>
#include <stdlib.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"
#include "ombrix-ai/foundation/tensor.h"
#include "timing.h"

namespace {

const char* const kLevels[] = {"Small", "Medium", "High"};
// The model's input at each base resolution of a 1920 x 1080 (and a 3840 x 2160) frame.
constexpr int64_t kBaseSize[][2] = {{128, 224}, {192, 320}, {384, 672}};
const int kSizes[][2] = {{1920, 1080}, {3840, 2160}};
const PF_PixelFormat kFormats[] = {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB128};

const char* formatName(PF_PixelFormat format) {
  return format == PF_PixelFormat_ARGB32 ? "ARGB32" : "ARGB128";
}

std::shared_ptr<const hostsim::Image> frameOf(int width, int height, PF_PixelFormat format) {
  std::vector<float> rgba;
  rgba.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgba.insert(rgba.end(), {static_cast<float>(x) / width, static_cast<float>(y) / height,
                               static_cast<float>((x ^ y) & 255) / 255.0f, 1.0f});
    }
  }
  return std::make_shared<const hostsim::Image>(
      hostsim::Image::fromRgba(width, height, rgba, format));
}

// The same frame at every time: each time is a new frame to the result cache.
hostsim::Clip endlessClip(std::shared_ptr<const hostsim::Image> frame) {
  hostsim::Clip clip;
  clip.frameCount = 1 << 30;
  clip.frame = [frame](int) { return frame; };
  return clip;
}

// One resize as the module makes it (OmbrixTensor::interpolate, align corners
// off, antialiased).
void resize(const at::Tensor& tensor, int64_t height, int64_t width,
            ombrix::Interpolation mode) {
  const ombrix::OmbrixTensor record =
      ombrix::OmbrixTensor::fromTensor(tensor, ombrix::TensorOrder::bchw, ombrix::ColorFormat::raw);
  if (!record.interpolate({height, width}, mode, false, true).tensor.defined()) std::abort();
}

bench::Times timesOf(const hostsim::RenderOutcome& outcome, double total, long faults) {
  if (outcome.code != PF_Err_NONE) {
    std::fprintf(stderr, "render failed with %d: %s\n", outcome.code, outcome.message.c_str());
    std::exit(1);
  }
  return {total, outcome.effectSeconds - outcome.callbackSeconds, static_cast<double>(faults)};
}

// One render of the clip at `time` with the given settings.
bench::Times render(hostsim::Host& host, const hostsim::Clip& clip, A_long time, int level,
                    bool temporal, bool slicing = false) {
  host.setParam("Base Resolution", kLevels[level]);
  host.setParam("Temporal Stabilize", temporal ? "on" : "off");
  host.setParam("Mode", slicing ? "Slicing" : "Depth Map");
  hostsim::RenderOptions options;
  options.time = time;
  hostsim::RenderOutcome outcome;
  const long faultsBefore = bench::minorFaults();
  const double total = bench::secondsOf([&] { outcome = host.renderFrame(clip, options); });
  return timesOf(outcome, total, bench::minorFaults() - faultsBefore);
}

struct Row {
  std::string name;
  std::string label;
  int level;
};

}  // namespace

void bench::runRenderBench(int rounds, Figures& totals, Figures& owns) {
  char folder[] = "/tmp/korvane-bench-XXXXXX";
  if (mkdtemp(folder)) setenv("LOCALAPPDATA", folder, 1);
  auto host = std::make_unique<hostsim::Host>(KORVANE_MODULE_PATH, hostsim::Mode::afterEffects);
  host->globalSetup();
  host->paramsSetup();
  host->sequenceSetup();

  torch::jit::Module network = torch::jit::load(KORVANE_BENCH_NETWORK, torch::Device(at::kCPU));
  network.eval();
  std::vector<at::Tensor> inputs;
  std::vector<at::Tensor> depths;  // the model's depth at each base resolution
  for (const auto& size : kBaseSize) {
    inputs.push_back(at::rand({1, 3, size[0], size[1]}) * 2 - 1);
    depths.push_back(at::rand({1, 1, size[0], size[1]}));
  }
  const at::Tensor hdFrame = at::rand({1, 3, 1080, 1920});

  struct Frame {
    std::string key;  // "1920x1080 ARGB32"
    bool fullHd;
    hostsim::Clip clip;
  };
  std::vector<Frame> frames;
  std::vector<Row> rows;
  for (const auto& size : kSizes) {
    for (const PF_PixelFormat format : kFormats) {
      const std::string key = std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " +
                              formatName(format);
      frames.push_back({key, size[0] == 1920, endlessClip(frameOf(size[0], size[1], format))});
      for (int level = frames.back().fullHd ? 0 : 2; level < 3; ++level) {
        rows.push_back({key + "|full " + kLevels[level],
                        std::string("full render, ") + kLevels[level], level});
      }
      if (frames.back().fullHd) rows.push_back({key + "|slicing", "full render, High, Slicing", 2});
      rows.push_back({key + "|cached", "cached re-render, High", 2});
      rows.push_back({key + "|temporal", "Temporal Stabilize, High", 2});
    }
  }

  bench::Rounds table;
  A_long nextTime = 0;  // every full render and every sequence gets times no other case uses
  hostsim::Host* h = host.get();
  for (const int threads : bench::threadCounts()) {
    for (int level = 0; level < 3; ++level) {
      table.add(std::string("network ") + kLevels[level], threads,
                bench::wallTimeOf([&network, &inputs, level] {
                  c10::InferenceMode guard;
                  network.forward({inputs[level]});
                }));
      table.add(std::string("resizes ") + kLevels[level], threads, bench::wallTimeOf([&, level] {
                  resize(hdFrame, kBaseSize[level][0], kBaseSize[level][1],
                         ombrix::Interpolation::bicubic);
                  resize(depths[level], 1080, 1920, ombrix::Interpolation::bilinear);
                }));
    }
    table.add("resize up High", threads, bench::wallTimeOf([&] {
                resize(depths[2], 1080, 1920, ombrix::Interpolation::bilinear);
              }));
    for (Frame& frame : frames) {
      const hostsim::Clip* c = &frame.clip;
      for (int level = frame.fullHd ? 0 : 2; level < 3; ++level) {
        table.add(frame.key + "|full " + kLevels[level], threads,
                  [h, c, level, time = nextTime += 1 << 20]() mutable {
                    return render(*h, *c, ++time, level, false);
                  });
      }
      if (frame.fullHd) {
        table.add(frame.key + "|slicing", threads, [h, c, time = nextTime += 1 << 20]() mutable {
          return render(*h, *c, ++time, 2, false, true);
        });
      }
      table.add(frame.key + "|cached", threads, [h, c, time = nextTime += 1 << 20] {
        render(*h, *c, time, 2, false);  // the depth is cached from here on
        return render(*h, *c, time, 2, false);
      });
      table.add(frame.key + "|temporal", threads, [h, c, time = nextTime += 1 << 20]() mutable {
        return render(*h, *c, ++time, 2, true);  // the neighbours' depths are cached but one
      });
    }
  }
  table.run(rounds);
  table.collect(totals, owns);

  std::printf("Depth renders, medians of %d interleaved rounds [ms]; own = EffectMain minus the "
              "host's callbacks; %% = own / the network's call at the same base resolution\n",
              rounds);
  for (const int threads : bench::threadCounts()) {
    std::printf("\n%d thread(s): network call", threads);
    for (int level = 0; level < 3; ++level) {
      std::printf("  %s %.1f", kLevels[level],
                  table.total(std::string("network ") + kLevels[level], threads));
    }
    std::printf("\n%d thread(s): full HD's two resizes in libtorch", threads);
    for (int level = 0; level < 3; ++level) {
      std::printf("  %s %.1f", kLevels[level],
                  table.total(std::string("resizes ") + kLevels[level], threads));
    }
    std::printf("  (the depth up alone %.1f)", table.total("resize up High", threads));
    std::printf("\n%-22s %-26s %9s %9s %8s %8s\n", "frame", "render", "total", "own", "own %",
                "faults");
    for (const Row& r : rows) {
      if (table.total(r.name, threads) < 0) continue;  // not chosen (KORVANE_BENCH_ONLY)
      const double own = table.own(r.name, threads);
      const double network = table.total(std::string("network ") + kLevels[r.level], threads);
      std::printf("%-22s %-26s %9.1f %9.1f %7.1f%% %8.0f\n",
                  r.name.substr(0, r.name.find('|')).c_str(), r.label.c_str(),
                  table.total(r.name, threads), own, 100.0 * own / network,
                  table.faults(r.name, threads));
    }
  }
  host->globalSetdown();
  host.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // the module's log folder
}
