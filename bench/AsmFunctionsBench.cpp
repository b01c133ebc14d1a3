// JSON string primitives: the SSE4.2 forms beside the portable forms and, for
// the copy, beside memcpy of the same bytes. Inputs are runs without a stop
// byte, so every byte is examined and copied.
//
// Names: BM_<primitive>/<input>/<contender>; "tulvex_sse42" is ours, the
// portable form and memcpy are the references it is measured against (the
// speed-ups we aim for are in bench/targets.txt).

#include "tulvex/asm-functions.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace brenmoor::tulvex;

enum class Form { SSE42, Portable };

void select(Form form) {
  if (form == Form::Portable) {
    enableBuiltinStringFunctions();
  } else {
    enableNativeStringFunctions();
  }
}

// Plain string text without quote, backslash, control or non-ASCII bytes.
std::vector<uint8_t> plainText(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>("abc def:GHI-0123,xyz"[i % 20]);
  return v;
}

std::vector<uint8_t> blanks(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(" \n  \t\r  "[i % 8]);
  return v;
}

void copy(benchmark::State& state, std::size_t n, Form form, bool checkUtf8) {
  auto const src = plainText(n);
  std::vector<uint8_t> dst(n);
  select(form);
  for (auto _ : state) {
    std::size_t const r = checkUtf8 ? JSONStringCopyCheckUtf8(dst.data(), src.data(), n)
                                    : JSONStringCopy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if ((checkUtf8 ? jsonStringCopyCheckUtf8Form() : jsonStringCopyForm()) !=
      (form == Form::SSE42 ? RoutineForm::SSE42 : RoutineForm::Portable)) {
    state.SkipWithError("form not available");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void copyMemcpy(benchmark::State& state, std::size_t n) {
  auto const src = plainText(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void skip(benchmark::State& state, std::size_t n, Form form) {
  auto const src = blanks(n);
  select(form);
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::size_t const r = JSONSkipWhiteSpace(src.data(), n);
    benchmark::DoNotOptimize(r);
  }
  if (jsonSkipWhiteSpaceForm() !=
      (form == Form::SSE42 ? RoutineForm::SSE42 : RoutineForm::Portable)) {
    state.SkipWithError("form not available");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

struct Size {
  char const* name;
  std::size_t bytes;
};

Size const sizes[] = {{"1KiB", 1024}, {"40B", 40}, {"7B", 7}};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  for (auto const& s : sizes) {
    std::string const in = std::string("/") + s.name + "/";
    benchmark::RegisterBenchmark(("BM_JSONStringCopy" + in + "tulvex_sse42").c_str(), copy, s.bytes,
                                 Form::SSE42, false);
    benchmark::RegisterBenchmark(("BM_JSONStringCopy" + in + "portable").c_str(), copy, s.bytes,
                                 Form::Portable, false);
    benchmark::RegisterBenchmark(("BM_JSONStringCopy" + in + "memcpy").c_str(), copyMemcpy,
                                 s.bytes);
    benchmark::RegisterBenchmark(("BM_JSONStringCopyCheckUtf8" + in + "tulvex_sse42").c_str(), copy,
                                 s.bytes, Form::SSE42, true);
    benchmark::RegisterBenchmark(("BM_JSONStringCopyCheckUtf8" + in + "portable").c_str(), copy,
                                 s.bytes, Form::Portable, true);
    benchmark::RegisterBenchmark(("BM_JSONSkipWhiteSpace" + in + "tulvex_sse42").c_str(), skip,
                                 s.bytes, Form::SSE42);
    benchmark::RegisterBenchmark(("BM_JSONSkipWhiteSpace" + in + "portable").c_str(), skip, s.bytes,
                                 Form::Portable);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
