// Double to text: fpconv_dtoa against the usual alternatives, on random bit
// patterns and on the coordinates of canada.json. After the runs a summary
// prints ns per double and the ratio of each routine to fpconv_dtoa. On a
// busy machine prefer
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// so that the summary compares medians taken over the same period.

#include "tulvex/fpconv.h"

#include <benchmark/benchmark.h>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef TULVEX_HAVE_DOUBLE_CONVERSION
#include <double-conversion/double-conversion.h>
#endif
#ifdef TULVEX_HAVE_FMT
#include <fmt/format.h>
#endif

namespace {

std::vector<double> randomDoubles() {
  std::mt19937_64 random(20240601);
  std::vector<double> out;
  while (out.size() < 16384) {
    uint64_t const bits = random();
    if ((bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL)
      continue;
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    out.push_back(d);
  }
  return out;
}

// Every number of the document, by a plain scan: canada.json holds nothing
// but coordinates and a few names.
std::vector<double> canadaDoubles() {
  std::ifstream in(TULVEX_CORPUS_DIR "/json/canada.json", std::ios::binary);
  std::vector<double> out;
  if (!in)
    return out;
  std::ostringstream content;
  content << in.rdbuf();
  std::string const text = content.str();
  char const* p = text.c_str();
  char const* const end = p + text.size();
  while (p < end) {
    bool const starts = (*p == '-' || (*p >= '0' && *p <= '9')) &&
                        (p == text.c_str() || p[-1] == '[' || p[-1] == ',' || p[-1] == ':' ||
                         p[-1] == ' ' || p[-1] == '\n');
    if (!starts) {
      ++p;
      continue;
    }
    char* next = nullptr;
    out.push_back(std::strtod(p, &next));
    p = next > p ? next : p + 1;
  }
  return out;
}

struct FpconvConv {
  static int run(double v, char* buf) { return brenmoor::tulvex::fpconv_dtoa(v, buf); }
};

struct ToCharsConv {
  static int run(double v, char* buf) {
    return static_cast<int>(std::to_chars(buf, buf + 40, v).ptr - buf);
  }
};

#ifdef TULVEX_HAVE_DOUBLE_CONVERSION
struct DoubleConversionConv {
  static int run(double v, char* buf) {
    double_conversion::StringBuilder builder(buf, 40);
    double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(v, &builder);
    return builder.position();
  }
};
#endif

#ifdef TULVEX_HAVE_FMT
struct FmtConv {
  static int run(double v, char* buf) {
    return static_cast<int>(fmt::format_to(buf, "{}", v) - buf);
  }
};
#endif

struct SnprintfConv {
  static int run(double v, char* buf) { return std::snprintf(buf, 40, "%.17g", v); }
};

template <typename Conv>
void convertAll(benchmark::State& state, std::vector<double> const* values) {
  char buf[64];
  for (auto _ : state) {
    int64_t total = 0;
    for (double v : *values) {
      total += Conv::run(v, buf);
      benchmark::DoNotOptimize(buf);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values->size()));
  state.counters["ns/double"] = benchmark::Counter(static_cast<double>(values->size()),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Keeps ns per double of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    // With repetitions the median is kept; otherwise the one run.
    for (auto const& run : runs) {
      auto const it = run.counters.find("ns/double");
      if (it == run.counters.end())
        continue;
      std::string const& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        nsPerDouble[name] = it->second.value * 1e9;
        haveMedian[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !haveMedian[name]) {
        nsPerDouble[name] = it->second.value * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> nsPerDouble;
  std::map<std::string, bool> haveMedian;
};

} // namespace

int main(int argc, char** argv) {
  static std::vector<double> const random = randomDoubles();
  static std::vector<double> const canada = canadaDoubles();

  struct Routine {
    char const* name;
    void (*fn)(benchmark::State&, std::vector<double> const*);
  };

  std::vector<Routine> const routines = {
      {"fpconv_dtoa", convertAll<FpconvConv>},
      {"to_chars", convertAll<ToCharsConv>},
#ifdef TULVEX_HAVE_DOUBLE_CONVERSION
      {"double-conversion", convertAll<DoubleConversionConv>},
#endif
#ifdef TULVEX_HAVE_FMT
      {"fmt", convertAll<FmtConv>},
#endif
      {"snprintf%.17g", convertAll<SnprintfConv>},
  };
  struct Input {
    char const* name;
    std::vector<double> const* values;
  };

  std::vector<Input> inputs = {{"random", &random}};
  if (!canada.empty())
    inputs.push_back({"canada", &canada});

  for (auto const& input : inputs) {
    for (auto const& routine : routines) {
      std::string const name = std::string("Dtoa/") + input.name + "/" + routine.name;
      benchmark::RegisterBenchmark(name.c_str(), routine.fn, input.values)
          ->Unit(benchmark::kMicrosecond);
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nns per double (ratio to fpconv_dtoa; above 1 means fpconv_dtoa is faster)\n");
  std::printf("%-20s", "routine");
  for (auto const& input : inputs)
    std::printf(" %22s", input.name);
  std::printf("\n");
  for (auto const& routine : routines) {
    std::printf("%-20s", routine.name);
    for (auto const& input : inputs) {
      std::string const base = std::string("Dtoa/") + input.name + "/";
      auto const ours = reporter.nsPerDouble.find(base + "fpconv_dtoa");
      auto const theirs = reporter.nsPerDouble.find(base + routine.name);
      if (ours == reporter.nsPerDouble.end() || theirs == reporter.nsPerDouble.end()) {
        std::printf(" %22s", "-");
      } else {
        std::printf(" %10.2f ns (%6.2fx)", theirs->second, theirs->second / ours->second);
      }
    }
    std::printf("\n");
  }
  return 0;
}
