// korvane_bench [transfer rounds] [render rounds]: every figure of the module's
// cost in one run. First the pixel transfers (transfer_bench.cpp), then the
// renders against the benchmark network (render_bench.cpp), then a summary
// that sets the figures against their limits, each beside its floor (what
// libtorch's own calls cost, which no work of the module lowers): each
// transfer within 2 times its plain loop; a full-HD render's own time at High
// within 0.10 of the network's call beyond the two resizes, in Slicing within
// 0.45 of the network's call, and at Small within 100 %; a cached re-render's
// own time within 1.5 times its resize up and one output transfer; a UHD
// render's own time within 5 times the full-HD one. Defaults: 7 and 5
// rounds; KORVANE_BENCH_THREADS=n runs one thread count only,
// KORVANE_BENCH_ONLY=part,part only the cases whose names hold one of the
// parts (timing.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "timing.h"

namespace {

const char* const kFormats[] = {"ARGB32", "ARGB64", "ARGB128"};
const char* const kRenderFormats[] = {"ARGB32", "ARGB128"};

// `floor`: the same figure for the work that the module cannot lower (the
// resizes libtorch does), or a negative value where there is none.
void line(const std::string& what, int threads, double value, double limit, double floor = -1) {
  char floorText[16] = "-";
  if (floor >= 0) std::snprintf(floorText, sizeof floorText, "%.3f", floor);
  std::printf("%-58s %4d %8.2f %7s %7.2f  %s\n", what.c_str(), threads, value, floorText, limit,
              value >= 0 && value <= limit ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const int transferRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int renderRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench::Figures transfers;
  bench::Figures totals;
  bench::Figures owns;
  bench::runTransferBench(transferRounds, transfers);
  std::printf("\n");
  bench::runRenderBench(renderRounds, totals, owns);

  const auto at = [](const bench::Figures& figures, const std::string& name, int threads) {
    const auto it = figures.find({name, threads});
    return it == figures.end() ? -1.0 : it->second;
  };
  std::printf("\nSummary: figure, threads, value, floor (the figure for libtorch's resizes "
              "alone; for a cached render its resize up and one output transfer), limit, met\n");
  for (const int threads : bench::threadCounts()) {
    for (const char* column : {"in", "out", "out argb"}) {
      double worst = 0.0;
      for (const char* size : {"1920", "3840"}) {
        for (const char* format : kFormats) {
          const std::string key = std::string(size) + format + column;
          worst = std::max(worst, at(transfers, key, threads) / at(transfers, key + " loop", threads));
        }
      }
      line(std::string("transfer '") + column + "' / its plain loop, worst size and format",
           threads, worst, 2.0);
    }
    for (const char* format : kRenderFormats) {
      const std::string hd = std::string("1920x1080 ") + format + "|";
      const std::string uhd = std::string("3840x2160 ") + format + "|";
      const double high = at(totals, "network High", threads);
      const double highFloor = at(totals, "resizes High", threads) / high;
      line(std::string("full HD ") + format + " High: own / network", threads,
           at(owns, hd + "full High", threads) / high, highFloor + 0.10, highFloor);
      line(std::string("full HD ") + format + " High, Slicing: own / network", threads,
           at(owns, hd + "slicing", threads) / high, 0.45, highFloor);
      const double small = at(totals, "network Small", threads);
      line(std::string("full HD ") + format + " Small: own / network", threads,
           at(owns, hd + "full Small", threads) / small, 1.0,
           at(totals, "resizes Small", threads) / small);
      const double output = at(transfers, std::string("1920") + format + "out", threads);
      const double cachedFloor = (at(totals, "resize up High", threads) + output) / output;
      line(std::string("full HD ") + format + " cached: own / one output transfer", threads,
           at(owns, hd + "cached", threads) / output, 1.5 * cachedFloor, cachedFloor);
      line(std::string("UHD / full HD ") + format + " High: own", threads,
           at(owns, uhd + "full High", threads) / at(owns, hd + "full High", threads), 5.0);
    }
  }
  return 0;
}
