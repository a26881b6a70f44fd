// Both pixel transfers of a render, for 1920 x 1080 and 3840 x 2160 worlds in
// ARGB32, ARGB64 and ARGB128, at 1, 4 and all libtorch threads: the input
// world to the model's rgb tensor, and the render's output to the output
// world (a Depth Map's grey plane seen as r, g and b; a Slicing result's
// four planes). Each is timed beside a memcpy of the world's bytes and beside
// a plain single-pass loop compiled here that does the same conversion into
// memory already there: the transfer's limit. Prints one table of medians
// over interleaved rounds (run by korvane_bench, bench_main.cpp).
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_api/effect_api.h"
#include "ombrix-ai/foundation/color.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/foundation/tensor.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/pixel_transfer.h"
#include "ombrix-ai/host/render_args.h"
#include "timing.h"

namespace {

// Stands in for the host's world suite: the format is read back from the field that the Frame
// constructor fills in, so a world needs that field set before a transfer sees it.
PF_Err pixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  *format = world->reserved_pixel_format;
  return PF_Err_NONE;
}
constexpr PF_WorldSuite2 worldSuite{&pixelFormat};
// Each request gets the world suite, whatever name and version it asks for, so this broker only
// suits code that needs no other suite.
A_Err acquire(const A_char*, A_long, const void** suite) {
  *suite = &worldSuite;
  return 0;
}
// Nothing is counted or freed, since the suite is a constant that lives as long as the program.
A_Err release(const A_char*, A_long) { return 0; }
const PF_SuiteBroker broker{&acquire, &release};

struct Format {
  const char* name;
  PF_PixelFormat format;
  // Bytes of one channel; a pixel takes four times as many. It also picks the element type in
  // plainIn and plainOut.
  int channelBytes;
};
const Format kFormats[] = {{"ARGB32", PF_PixelFormat_ARGB32, 1},
                           {"ARGB64", PF_PixelFormat_ARGB64, 2},
                           {"ARGB128", PF_PixelFormat_ARGB128, 4}};
// The width alone identifies a size in the case names and in the frame lookup below, so two sizes
// must not share one.
const int kSizes[][2] = {{1920, 1080}, {3840, 2160}};

// One render's records around an input and an output world in host memory.
struct Frame {
  int width;
  int height;
  Format format;
  // The worlds point into these buffers, so they must keep their size once the constructor has
  // run.
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  std::vector<uint8_t> copy;
  PF_EffectWorld inWorld{};
  PF_EffectWorld outWorld{};
  PF_InData in{};
  PF_OutData out{};
  ombrix::RenderArgs args;
  ombrix::LayerCheckoutMap layers;
  // Points at in, out and args of this same Frame, as args does at layers. A copied or moved Frame
  // would still refer to the old one, which is why frames are held by unique_ptr.
  ombrix::EffectContext context;
  at::Tensor rgb;    // the plain loop's input result
  at::Tensor grey;   // a Depth Map: one plane
  at::Tensor argb;   // a Slicing result: four planes

  Frame(int w, int h, Format f) : width(w), height(h), format(f) {
    const size_t bytes = static_cast<size_t>(w) * h * 4 * f.channelBytes;
    input.resize(bytes);
    output.resize(bytes);
    copy.resize(bytes);
    // Counts channels, not bytes. The values run through 1000 steps from 0 to 1 before they
    // repeat: channel 1 gives 919 / 999 = 0.9199, stored as 234 in 8 bits and 30143 in 16 bits.
    for (size_t i = 0; i < bytes / f.channelBytes; ++i) {
      const float v = static_cast<float>((i * 7919) % 1000) / 999.0f;
      if (f.channelBytes == 1) input[i] = static_cast<uint8_t>(v * 255);
      if (f.channelBytes == 2) reinterpret_cast<uint16_t*>(input.data())[i] =
                                   static_cast<uint16_t>(v * 32768);
      if (f.channelBytes == 4) reinterpret_cast<float*>(input.data())[i] = v;
    }
    for (auto* world : {&inWorld, &outWorld}) {
      world->width = w;
      world->height = h;
      // Rows are packed without padding, which matches the buffer size above: 1920 pixels of
      // ARGB32 make 7680 bytes.
      world->rowbytes = w * 4 * f.channelBytes;
      world->reserved_pixel_format = f.format;
    }
    inWorld.data = input.data();
    outWorld.data = output.data();
    in.suites = &broker;
    in.appl_id = PF_APPL_ID_AFTER_EFFECTS;
    layers[0].world = &inWorld;  // in hand, as in Premiere Pro
    args.layers = &layers;
    context.inData = &in;
    context.outData = &out;
    context.args = &args;
    // Holds no defined values until the first plainIn, which the untimed warm-up normally runs, so
    // that allocating it is not part of any timing.
    rgb = at::empty({1, 3, h, w});
    grey = at::rand({1, 1, h, w});
    argb = at::rand({1, 4, h, w});
  }
  // Members are destroyed in reverse order, so layers goes before args. Clearing the pointer first
  // keeps args from holding the address of a destroyed map.
  ~Frame() { args.layers = nullptr; }
};

// Rows per parallel chunk, for about 32768 pixels each: 17 rows at width 1920, 8 at 3840. The
// lower bound of 1 covers rows wider than 32768 pixels.
int64_t rowGrain(int64_t width) { return std::max<int64_t>(1, 32768 / width); }

// ---- the plain single-pass loops: the limit each transfer is held to ----------------------

template <typename Element>
void loopIn(Frame& f, float scale) {
  const int64_t w = f.width;
  // Distance in floats between the same pixel in neighbouring planes, 2073600 for 1920 x 1080. The
  // tensor is planar, the world interleaved.
  const int64_t plane = w * f.height;
  float* out = f.rgb.data_ptr<float>();
  const auto* base = f.input.data();
  at::parallel_for(0, f.height, rowGrain(w), [&](int64_t first, int64_t last) {
    for (int64_t y = first; y < last; ++y) {
      const auto* px = reinterpret_cast<const Element*>(base + y * f.inWorld.rowbytes);
      float* r = out + y * w;
      for (int64_t x = 0; x < w; ++x) {
        // Channel 0 is alpha and is skipped. The clamp matters for 16-bit and float worlds, which
        // can hold more than full scale: 40000 / 32768 = 1.22 becomes 1.
        r[x] = std::min(std::max(px[4 * x + 1] * scale, 0.0f), 1.0f);
        r[x + plane] = std::min(std::max(px[4 * x + 2] * scale, 0.0f), 1.0f);
        r[x + 2 * plane] = std::min(std::max(px[4 * x + 3] * scale, 0.0f), 1.0f);
      }
    }
  });
}

// One tensor value as a world channel. Floats pass unscaled and unclamped; integers are scaled,
// clamped to 0..scale and truncated, so 0.5 becomes 127 in 8 bits and 16384 in 16 bits.
template <typename Element>
inline Element toWorld(float v, float scale) {
  if constexpr (sizeof(Element) == 4) {
    return v;
  } else {
    v *= scale;
    // Must come before the conversion: the clamp lets NaN through, and casting NaN to an integer
    // is undefined.
    if (std::isnan(v)) v = 0.0f;
    return static_cast<Element>(static_cast<int32_t>(std::min(std::max(v, 0.0f), scale)));
  }
}

template <typename Element>
void loopOut(Frame& f, const at::Tensor& planes, float scale) {
  const int64_t w = f.width;
  const int64_t plane = w * f.height;
  // One plane is spread over r, g and b; otherwise four planes are read. Either way the tensor
  // must be contiguous floats, since rows and planes are found by plain offsets.
  const bool grey = planes.size(1) == 1;
  const float* in = planes.data_ptr<float>();
  auto* base = f.output.data();
  at::parallel_for(0, f.height, rowGrain(w), [&](int64_t first, int64_t last) {
    for (int64_t y = first; y < last; ++y) {
      auto* px = reinterpret_cast<Element*>(base + y * f.outWorld.rowbytes);
      const float* row = in + y * w;
      for (int64_t x = 0; x < w; ++x) {
        if (grey) {
          const Element v = toWorld<Element>(row[x], scale);
          // A grey plane carries no alpha, so the pixel is made opaque: 255, 32768 or 1.0.
          px[4 * x] = toWorld<Element>(1.0f, scale);
          px[4 * x + 1] = v;
          px[4 * x + 2] = v;
          px[4 * x + 3] = v;
        } else {
          // Plane c goes to channel c, so the four planes must already be in alpha, r, g, b order.
          for (int c = 0; c < 4; ++c) px[4 * x + c] = toWorld<Element>(row[x + c * plane], scale);
        }
      }
    }
  });
}

// The scale maps each format's full value, 255 or 32768, to 1; floats keep theirs.
void plainIn(Frame& f) {
  switch (f.format.channelBytes) {
    case 1: return loopIn<uint8_t>(f, static_cast<float>(1.0 / 255));
    case 2: return loopIn<uint16_t>(f, static_cast<float>(1.0 / 32768));
    default: return loopIn<float>(f, 1.0f);
  }
}

void plainOut(Frame& f, const at::Tensor& planes) {
  switch (f.format.channelBytes) {
    case 1: return loopOut<uint8_t>(f, planes, 255.0f);
    case 2: return loopOut<uint16_t>(f, planes, 32768.0f);
    default: return loopOut<float>(f, planes, 1.0f);
  }
}

// ---- the module's transfers ------------------------------------------------------------------

void moduleIn(Frame& f) {
  // Both steps count towards the timing, because the plain loop also goes from world to rgb in one
  // go.
  const ombrix::OmbrixTensor argb =
      ombrix::worldToTensor(f.context, &f.inWorld, f.args.common, f.args.inference);
  const ombrix::OmbrixTensor rgb = argb.toColor(ombrix::ColorFormat::rgb, ombrix::LAB_NORMS{});
  // Stops the run rather than let a conversion without a result count as a fast one.
  if (!rgb.tensor.defined()) std::abort();
}

void moduleOut(Frame& f, const at::Tensor& planes) {
  // expand makes a view whose three channels share the one plane, so no pixels are copied before
  // the transfer itself.
  ombrix::OmbrixTensor t = ombrix::OmbrixTensor::fromTensor(
      planes.size(1) == 1 ? planes.expand({1, 3, f.height, f.width}) : planes,
      ombrix::TensorOrder::bchw,
      planes.size(1) == 1 ? ombrix::ColorFormat::rgb : ombrix::ColorFormat::argb);
  ombrix::tensorToWorld(t, &f.outWorld, f.context);
}

// The order is fixed by the indices used below for adding and printing. The summary in
// bench_main.cpp looks up the same names and finds a transfer's limit by appending " loop".
const char* const kColumns[] = {"memcpy", "in", "in loop", "out", "out loop", "out argb",
                                "out argb loop"};

}  // namespace

void bench::runTransferBench(int rounds, Figures& totals) {
  using bench::wallTimeOf;
  ombrix::quietLogging();  // as after Global Setup: no info lines per frame
  // The cases keep raw pointers to these frames, so the vector must outlive table.run. Growing it
  // moves only the unique_ptrs, not the frames.
  std::vector<std::unique_ptr<Frame>> frames;
  bench::Rounds table;
  for (const int threads : bench::threadCounts()) {
    for (const auto& size : kSizes) {
      for (const Format& format : kFormats) {
        // Frames are made in the first pass only and shared by the later thread counts: the three
        // buffers of one UHD ARGB128 frame alone take about 398 MB.
        if (threads == bench::threadCounts().front()) {
          frames.push_back(std::make_unique<Frame>(size[0], size[1], format));
        }
        Frame* f = nullptr;
        for (const auto& frame : frames)
          if (frame->width == size[0] && frame->format.format == format.format) f = frame.get();
        const std::string key = std::to_string(size[0]) + format.name;
        // memcpy runs on the calling thread at each thread count, so at higher counts "x copy"
        // sets a parallel transfer against a single-threaded copy.
        table.add(key + kColumns[0], threads, wallTimeOf([f] {
                    std::memcpy(f->copy.data(), f->input.data(), f->input.size());
                  }));
        table.add(key + kColumns[1], threads, wallTimeOf([f] { moduleIn(*f); }));
        table.add(key + kColumns[2], threads, wallTimeOf([f] { plainIn(*f); }));
        table.add(key + kColumns[3], threads, wallTimeOf([f] { moduleOut(*f, f->grey); }));
        table.add(key + kColumns[4], threads, wallTimeOf([f] { plainOut(*f, f->grey); }));
        table.add(key + kColumns[5], threads, wallTimeOf([f] { moduleOut(*f, f->argb); }));
        table.add(key + kColumns[6], threads, wallTimeOf([f] { plainOut(*f, f->argb); }));
      }
    }
  }
  table.run(rounds);
  // Own times equal the totals here, as wallTimeOf fills both with the same figure, so the second
  // set is dropped.
  Figures unused;
  table.collect(totals, unused);

  std::printf("Pixel transfers, medians of %d interleaved rounds [ms]; x loop = transfer / plain "
              "single-pass loop, x copy = transfer / memcpy of the world's bytes\n\n",
              rounds);
  std::printf("%-9s %-8s %4s %7s | %7s %7s %6s %6s | %7s %7s %6s %6s | %7s %7s %6s\n", "size",
              "format", "thr", "memcpy", "in", "loop", "x loop", "x copy", "out", "loop", "x loop",
              "x copy", "argb", "loop", "x loop");
  for (const int threads : bench::threadCounts()) {
    for (const auto& size : kSizes) {
      for (const Format& format : kFormats) {
        const std::string key = std::to_string(size[0]) + format.name;
        double v[7];
        // A case left out by KORVANE_BENCH_ONLY reads -1, so a ratio means something only where
        // both of its columns were run.
        for (int i = 0; i < 7; ++i) v[i] = table.total(key + kColumns[i], threads);
        std::printf(
            "%4dx%-4d %-8s %4d %7.2f | %7.2f %7.2f %6.2f %6.2f | %7.2f %7.2f %6.2f %6.2f | %7.2f "
            "%7.2f %6.2f\n",
            size[0], size[1], format.name, threads, v[0], v[1], v[2], v[1] / v[2], v[1] / v[0],
            v[3], v[4], v[3] / v[4], v[3] / v[0], v[5], v[6], v[5] / v[6]);
      }
    }
  }
}
