// Double to text: fpconv_dtoa (contender `tulvex`) against the usual
// alternatives, on random bit patterns and on the coordinates of canada.json.
// Names: BM_Dtoa/<input>/<contender>; one iteration converts every double of
// the input, and the counter ns/double gives the time of one.

#include "tulvex/fpconv.h"

#include <benchmark/benchmark.h>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <double-conversion/double-conversion.h>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

struct DoubleConversionConv {
  static int run(double v, char* buf) {
    double_conversion::StringBuilder builder(buf, 40);
    double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(v, &builder);
    return builder.position();
  }
};

struct FmtConv {
  static int run(double v, char* buf) {
    return static_cast<int>(fmt::format_to(buf, "{}", v) - buf);
  }
};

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

} // namespace

int main(int argc, char** argv) {
  static std::vector<double> const random = randomDoubles();
  static std::vector<double> const canada = canadaDoubles();
  if (canada.empty()) {
    std::fprintf(stderr, "FpconvBench: cannot read %s\n", TULVEX_CORPUS_DIR "/json/canada.json");
    return 1;
  }

  struct Routine {
    char const* name;
    void (*fn)(benchmark::State&, std::vector<double> const*);
  };

  Routine const routines[] = {
      {"tulvex", convertAll<FpconvConv>},
      {"to_chars", convertAll<ToCharsConv>},
      {"double_conversion", convertAll<DoubleConversionConv>},
      {"fmt", convertAll<FmtConv>},
      {"snprintf_17g", convertAll<SnprintfConv>},
  };

  struct Input {
    char const* name;
    std::vector<double> const* values;
  };

  Input const inputs[] = {{"random", &random}, {"canada", &canada}};

  for (auto const& input : inputs) {
    for (auto const& routine : routines) {
      std::string const name = std::string("BM_Dtoa/") + input.name + "/" + routine.name;
      benchmark::RegisterBenchmark(name.c_str(), routine.fn, input.values)
          ->Unit(benchmark::kMicrosecond);
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
