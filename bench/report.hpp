#pragma once
// Every benchmark program runs its cases through Google Benchmark, then prints one line per
// figure for scripts/bench.sh:  ROW|figure|ours|floor|ratio|target
// The floor is measured in the same run, so the ratio holds on a noisy shared machine.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <initializer_list>
#include <string_view>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Per-case results: real time per iteration in nanoseconds and the user counters.
struct Result {
  double nsPerIteration = 0;     // wall time
  double cpuNsPerIteration = 0;  // this process's CPU time
  std::map<std::string, double> counters;
  double Counter(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
  }
};
using Results = std::map<std::string, Result>;

class Collector : public benchmark::ConsoleReporter {
 public:
  // No colour codes: the output goes to log files and the ROW lines are read back.
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Result r;
      r.nsPerIteration = run.GetAdjustedRealTime() * unitToNs(run.time_unit);
      r.cpuNsPerIteration = run.GetAdjustedCPUTime() * unitToNs(run.time_unit);
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      results[run.benchmark_name()] = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Results results;

 private:
  static double unitToNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

struct Row {
  std::string figure;
  std::string ours;
  std::string floor;
  double ratio = 0;
  std::string target;
};

inline void Print(const Row& r) {
  fmt::print("ROW|{}|{}|{}|{:.2f}|{}\n", r.figure, r.ours, r.floor, r.ratio, r.target);
}

// Runs the registered benchmarks, then prints the rows made from their results.
inline int Main(int argc, char** argv, const std::function<std::vector<Row>(const Results&)>& rows) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::fflush(stdout);
  for (const auto& r : rows(collector.results)) Print(r);
  return 0;
}

// The sum of the named fields (in kB) of a /proc status-like file.
inline long SumKiB(const std::string& file, std::initializer_list<std::string_view> keys) {
  std::ifstream in(file);
  std::string key;
  long total = 0;
  while (in >> key) {
    long value = 0;
    for (auto k : keys) {
      if (key == k && in >> value) total += value;
    }
    std::getline(in, key);
  }
  return total;
}

// Resident set size in KiB (VmRSS), shared library pages included.
inline long RssKiB(const std::string& statusFile = "/proc/self/status") { return SumKiB(statusFile, {"VmRSS:"}); }

// Resident pages of the process alone (private clean and dirty), from .../smaps_rollup.
inline long PrivateKiB(const std::string& rollupFile) {
  return SumKiB(rollupFile, {"Private_Clean:", "Private_Dirty:"});
}

}  // namespace bench
