// The benchmarks' way of timing: every case runs once per round, rounds
// interleaved (so that the load of other processes on the machine hits all
// cases alike), each case at its own libtorch thread count (one block of
// rounds per count), and the figures are medians over the rounds. A case's
// run returns what it measured in seconds: the wall time and, where the two
// differ, the module's own share, and where asked the minor page faults the
// process took meanwhile. Used by transfer_bench.cpp and render_bench.cpp.
#pragma once

#include <ATen/Parallel.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Medians in milliseconds by (case name, thread count), for the summary.
using Figures = std::map<std::pair<std::string, int>, double>;

struct Times {
  double total = 0.0;
  double own = 0.0;  // the module's own time; equal to total where nothing else runs
  double faults = -1.0;  // minor page faults of the whole process; -1 where not counted
};

// Minor page faults of this process so far (pages touched for the first time
// after they were mapped).
inline long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <typename Call>
double secondsOf(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A case that times `call` alone: all of its wall time is the module's own.
template <typename Call>
std::function<Times()> wallTimeOf(Call call) {
  return [call] {
    const double s = secondsOf(call);
    return Times{s, s};
  };
}

// 1, 4 and every thread libtorch would use by itself (duplicates dropped),
// or only the count in KORVANE_BENCH_THREADS when it is set.
inline std::vector<int> threadCounts() {
  static const std::vector<int> counts = [] {
    const int all = at::get_num_threads();
    if (const char* only = std::getenv("KORVANE_BENCH_THREADS")) {
      return std::vector<int>{std::clamp(std::atoi(only), 1, all)};
    }
    std::vector<int> result{1};
    if (all > 4) result.push_back(4);
    if (all > 1) result.push_back(all);
    return result;
  }();
  return counts;
}

class Rounds {
 public:
  // A case named `name` that runs at `threads` libtorch threads. With
  // KORVANE_BENCH_ONLY set (comma-separated parts of names), only the cases
  // whose names hold one of them: for profiling one case alone.
  void add(const std::string& name, int threads, std::function<Times()> run) {
    if (!chosen(name)) return;
    cases_.push_back({name, threads, std::move(run), {}, {}, {}});
  }

  // Thread count by thread count: one untimed warm-up of every case at that
  // count, then `rounds` rounds of those cases once each. The thread count
  // changes only between the blocks: a change resizes libtorch's OpenMP team,
  // and the renders right after one ran up to twice as long.
  void run(int rounds) {
    for (const int threads : threadCounts()) {
      at::set_num_threads(threads);
      for (int round = -1; round < rounds; ++round) {
        for (Case& c : cases_) {
          if (c.threads != threads) continue;
          const Times t = c.run();
          if (round < 0) continue;
          c.totals.push_back(t.total);
          c.owns.push_back(t.own);
          c.faults.push_back(t.faults);
        }
      }
    }
    at::set_num_threads(threadCounts().back());
  }

  // Every case's medians into `totals` and `owns`.
  void collect(Figures& totals, Figures& owns) const {
    for (const Case& c : cases_) {
      totals[{c.name, c.threads}] = median(c.name, c.threads, false);
      owns[{c.name, c.threads}] = median(c.name, c.threads, true);
    }
  }

  // Medians in milliseconds; -1 for a case that was not added.
  double total(const std::string& name, int threads) const { return median(name, threads, false); }
  double own(const std::string& name, int threads) const { return median(name, threads, true); }
  // The median count of minor page faults; -1 for a case that does not count them.
  double faults(const std::string& name, int threads) const {
    for (const Case& c : cases_) {
      if (c.name != name || c.threads != threads || c.faults.empty()) continue;
      return medianOf(c.faults);
    }
    return -1.0;
  }

 private:
  static bool chosen(const std::string& name) {
    const char* only = std::getenv("KORVANE_BENCH_ONLY");
    if (!only || !*only) return true;
    const std::string parts = only;
    for (size_t start = 0; start <= parts.size();) {
      const size_t end = std::min(parts.find(',', start), parts.size());
      if (end > start && name.find(parts.substr(start, end - start)) != std::string::npos) {
        return true;
      }
      start = end + 1;
    }
    return false;
  }

  struct Case {
    std::string name;
    int threads;
    std::function<Times()> run;
    std::vector<double> totals;
    std::vector<double> owns;
    std::vector<double> faults;
  };

  static double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
  }

  double median(const std::string& name, int threads, bool own) const {
    for (const Case& c : cases_) {
      if (c.name != name || c.threads != threads) continue;
      const std::vector<double>& values = own ? c.owns : c.totals;
      if (values.empty()) return -1.0;
      return 1e3 * medianOf(values);
    }
    return -1.0;
  }

  std::vector<Case> cases_;
};

// The two halves of the benchmark; each prints its table and adds its medians.
// Transfer cases are named "<width><format><column>" (columns as printed:
// "in", "in loop", "out", "out loop", ...); render cases "<W>x<H> <format>|<render>"
// with the network's calls as "network <level>".
void runTransferBench(int rounds, Figures& totals);
void runRenderBench(int rounds, Figures& totals, Figures& owns);

}  // namespace bench
