// Both pixel transfers on a 1920 x 1080 world, ARGB128 and ARGB32, beside a
// plain memory copy of the same bytes: the transfers should stay within a
// small multiple of the copy. The worlds live in a minimal in-process host
// that supplies the one suite the transfers ask for.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host_api/effect_api.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_transfer.h"
#include "ombrix-ai/host/render_args.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

PF_Err pixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  *format = world->reserved_pixel_format;
  return PF_Err_NONE;
}
constexpr PF_WorldSuite2 worldSuite{&pixelFormat};
A_Err acquire(const A_char*, A_long, const void** suite) {
  *suite = &worldSuite;
  return 0;
}
A_Err release(const A_char*, A_long) { return 0; }
const PF_SuiteBroker broker{&acquire, &release};

// One render's records around one world in host memory.
struct Bench {
  std::vector<uint8_t> pixels;
  PF_EffectWorld world{};
  PF_InData in{};
  PF_OutData out{};
  ombrix::RenderArgs args;
  ombrix::LayerCheckoutMap layers;
  ombrix::EffectContext context;

  Bench(PF_PixelFormat format, int bytesPerPixel) {
    ombrix::quietLogging();  // as after Global Setup: no info lines per frame
    world.width = width;
    world.height = height;
    world.rowbytes = width * bytesPerPixel;
    world.reserved_pixel_format = format;
    pixels.resize(static_cast<size_t>(world.rowbytes) * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 % 251);
    if (format == PF_PixelFormat_ARGB128) {
      auto* values = reinterpret_cast<float*>(pixels.data());
      for (size_t i = 0; i < pixels.size() / 4; ++i) values[i] = static_cast<float>(i % 997) / 996.0f;
    }
    world.data = pixels.data();
    in.suites = &broker;
    in.appl_id = PF_APPL_ID_AFTER_EFFECTS;
    layers[0].world = &world;  // in hand, as in Premiere Pro
    args.layers = &layers;
    context.inData = &in;
    context.outData = &out;
    context.args = &args;
  }
  ~Bench() { args.layers = nullptr; }
};

void worldToTensor(benchmark::State& state, PF_PixelFormat format, int bytesPerPixel) {
  Bench bench(format, bytesPerPixel);
  for (auto _ : state) {
    ombrix::OmbrixTensor t = ombrix::worldToTensor(bench.context, &bench.world, bench.args.common,
                                                   bench.args.inference);
    benchmark::DoNotOptimize(t.tensor.data_ptr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bench.pixels.size());
}

void tensorToWorld(benchmark::State& state, PF_PixelFormat format, int bytesPerPixel) {
  Bench bench(format, bytesPerPixel);
  const ombrix::OmbrixTensor t =
      ombrix::worldToTensor(bench.context, &bench.world, bench.args.common, bench.args.inference);
  for (auto _ : state) {
    ombrix::tensorToWorld(t, &bench.world, bench.context);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bench.pixels.size());
}

void memoryCopy(benchmark::State& state, int bytesPerPixel) {
  const size_t bytes = static_cast<size_t>(width) * height * bytesPerPixel;
  std::vector<uint8_t> from(bytes, 1);
  std::vector<uint8_t> to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

BENCHMARK_CAPTURE(memoryCopy, ARGB128, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(worldToTensor, ARGB128, PF_PixelFormat_ARGB128, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tensorToWorld, ARGB128, PF_PixelFormat_ARGB128, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memoryCopy, ARGB32, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(worldToTensor, ARGB32, PF_PixelFormat_ARGB32, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tensorToWorld, ARGB32, PF_PixelFormat_ARGB32, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
