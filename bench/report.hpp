#pragma once
// Every benchmark program runs its cases through Google Benchmark, then prints one line per
// figure for scripts/bench.sh:  ROW|figure|ours|floor|ratio|target|meets
// The floor is measured in the same run, so the ratio holds on a noisy shared machine.
// A program exits non-zero when a case failed or a result it needs is missing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <initializer_list>
#include <string_view>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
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
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        failures.push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      Result r;
      r.nsPerIteration = run.GetAdjustedRealTime() * unitToNs(run.time_unit);
      r.cpuNsPerIteration = run.GetAdjustedCPUTime() * unitToNs(run.time_unit);
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      results[run.benchmark_name()] = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Results results;
  std::vector<std::string> failures;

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

// A figure. One with a target says whether it meets it; "reported" figures have none.
struct Row {
  std::string figure;
  std::string ours;
  std::string floor;
  double ratio = 0;
  std::string target = "reported";
  std::optional<bool> meets;
};

inline void Print(const Row& r) {
  fmt::print("ROW|{}|{}|{}|{:.2f}|{}|{}\n", r.figure, r.ours, r.floor, r.ratio, r.target,
             !r.meets ? "-" : *r.meets ? "yes" : "NO");
}

// The value of a result the benchmark depends on; a failure ends the program with its cause.
template <typename R>
auto Must(R result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().Message()));
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*result);
}

// Runs the registered benchmarks, then prints the rows made from their results.
inline int Main(int argc, char** argv, const std::function<std::vector<Row>(const Results&)>& rows) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  try {
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    std::fflush(stdout);
    for (const auto& f : collector.failures) fmt::print(stderr, "benchmark failed: {}\n", f);
    for (const auto& r : rows(collector.results)) Print(r);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }
  return collector.failures.empty() ? 0 : 1;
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
