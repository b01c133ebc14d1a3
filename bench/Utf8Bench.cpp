// UTF-8 validation: our SSE4.2 and portable routines beside simdjson's
// SSE4.2-level kernel ("westmere"), its default kernel and its portable one
// ("fallback"), on the corpus JSON files (mostly ASCII), the corpus UTF-8
// texts and 1 MiB of random well-formed UTF-8.
//
// Names: BM_Utf8Sse42/<input>/<contender> and BM_Utf8Portable/<input>/...;
// contenders starting with "tulvex" are ours, the others are peers. The
// targets are in bench/targets.txt. A form the processor lacks is still
// listed, as not measured, so that its targets count as missed.

#include "CorpusFiles.h"
#include "Utf8TestSupport.h"
#include "tulvex/Utf8Helper.h"
#include "tulvex/asm-functions.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <simdjson.h>
#include <string>
#include <vector>

namespace {

using brenmoor::tulvex::Utf8Helper;

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
  bool mostlyAscii;
};

std::vector<Input>& inputs() {
  static std::vector<Input> all;
  return all;
}

void loadInputs() {
  std::string const corpus = TULVEX_CORPUS_DIR;
  for (auto const& f : tulvex_test::corpusFiles(corpus + "/json")) {
    auto b = tulvex_test::readFileBytes(f);
    if (!b.empty())
      inputs().push_back({f.stem().string(), std::move(b), true});
  }
  for (auto const& f : tulvex_test::corpusFiles(corpus + "/utf8")) {
    auto b = tulvex_test::readFileBytes(f);
    std::string name = f.filename().string();
    name = name.substr(0, name.find('.'));
    if (!b.empty())
      inputs().push_back({name, std::move(b), false});
  }
  std::mt19937_64 rng(1);
  inputs().push_back({"random-1MiB", tulvex_test::randomUtf8(rng, 1 << 20), false});
}

bool haveCorpus() {
  bool json = false;
  bool texts = false;
  for (auto const& in : inputs()) {
    (in.mostlyAscii ? json : texts) = true;
  }
  return json && texts;
}

void finish(benchmark::State& state, Input const& in, bool ok) {
  if (!ok)
    state.SkipWithError("input reported invalid");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.bytes.size()));
}

void ours(benchmark::State& state, Input const* in, bool portable) {
  bool ok = true;
  for (auto _ : state) {
    bool const r = portable ? Utf8Helper::isValidUtf8(in->bytes.data(), in->bytes.size())
                            : ValidateUtf8String(in->bytes.data(), in->bytes.size());
    benchmark::DoNotOptimize(r);
    ok = ok && r;
  }
  finish(state, *in, ok);
}

void peer(benchmark::State& state, Input const* in, simdjson::implementation const* impl) {
  bool ok = true;
  for (auto _ : state) {
    bool const r =
        impl->validate_utf8(reinterpret_cast<char const*>(in->bytes.data()), in->bytes.size());
    benchmark::DoNotOptimize(r);
    ok = ok && r;
  }
  finish(state, *in, ok);
}

void unavailable(benchmark::State& state, char const* why) {
  for (auto _ : state) {
  }
  state.SkipWithError(why);
}

simdjson::implementation const* implementation(std::string const& name) {
  for (auto impl : simdjson::get_available_implementations()) {
    if (impl->name() == name && impl->supported_by_runtime_system())
      return impl;
  }
  return nullptr;
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  loadInputs();
  if (!haveCorpus()) {
    std::fprintf(stderr, "Utf8Bench: no corpus files under %s/json and %s/utf8\n",
                 TULVEX_CORPUS_DIR, TULVEX_CORPUS_DIR);
    return 1;
  }

  uint8_t const probe[1] = {'a'};
  (void)ValidateUtf8String(probe, 1); // selects the routine
  bool const sse42 =
      brenmoor::tulvex::validateUtf8StringForm() == brenmoor::tulvex::RoutineForm::SSE42;
  auto const westmere = implementation("westmere");
  auto const fallback = implementation("fallback");
  simdjson::implementation const* const active = simdjson::get_active_implementation();

  for (auto const& in : inputs()) {
    std::string const fast = "BM_Utf8Sse42/" + in.name + "/";
    std::string const slow = "BM_Utf8Portable/" + in.name + "/";
    if (sse42) {
      benchmark::RegisterBenchmark((fast + "tulvex_sse42").c_str(), ours, &in, false);
    } else {
      benchmark::RegisterBenchmark((fast + "tulvex_sse42").c_str(), unavailable,
                                   "no SSE4.2 on this processor");
    }
    if (westmere) {
      benchmark::RegisterBenchmark((fast + "simdjson_westmere").c_str(), peer, &in, westmere);
    } else {
      benchmark::RegisterBenchmark((fast + "simdjson_westmere").c_str(), unavailable,
                                   "simdjson has no westmere kernel here");
    }
    benchmark::RegisterBenchmark((fast + "simdjson_default_" + active->name()).c_str(), peer, &in,
                                 active);
    benchmark::RegisterBenchmark((slow + "tulvex_portable").c_str(), ours, &in, true);
    if (fallback) {
      benchmark::RegisterBenchmark((slow + "simdjson_fallback").c_str(), peer, &in, fallback);
    } else {
      benchmark::RegisterBenchmark((slow + "simdjson_fallback").c_str(), unavailable,
                                   "simdjson has no fallback kernel here");
    }
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
