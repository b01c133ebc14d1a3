#pragma once

// A console reporter that also keeps the throughput of every run (the median
// when repetitions are asked for), so that a benchmark can print ratios after
// the run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace tulvex_bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
  }

  /// Bytes per second of the named run, 0 when it did not run.
  double rate(std::string const& name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates;
};

}  // namespace tulvex_bench
