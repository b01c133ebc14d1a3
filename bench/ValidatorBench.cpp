// Validator throughput on generated values of every array and object layout.
// Counters: members (or key/value pairs) per second, bytes per second, and
// heap allocations per validation, counted by the replaced operator new below.

#include "ValueWriter.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;
using namespace tulvex_test;

namespace {
// Single-threaded benchmarks: a plain counter is enough.
unsigned long long allocationCount = 0;
} // namespace

// Out of line, so that the compiler does not pair the inlined malloc and free
// with new-expressions and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocationCount;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[](std::size_t size) {
  return operator new(size);
}

// The aligned forms too: memory resources of the standard library use them.
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align) {
  ++allocationCount;
  std::size_t const a = static_cast<std::size_t>(align);
  std::size_t const rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) {
    return p;
  }
  throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}

[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Validates `value` once per iteration and reports the rates. `members` is the
// number of scalar members or key/value pairs the value holds.
void run(benchmark::State& state, Bytes const& value, double members, char const* unit,
         Options const* options = &Options::Defaults) {
  Validator v(options);
  unsigned long long const before = allocationCount;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.validate(value.data(), value.size(), false));
  }
  unsigned long long const allocations = allocationCount - before;
  auto const iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(value.size()));
  state.counters[unit] = benchmark::Counter(members * iterations, benchmark::Counter::kIsRate);
  state.counters["allocs/value"] = static_cast<double>(allocations) / iterations;
}

Layout arrayLayout(int code) {
  switch (code) {
  case 0:
    return Layout{Layout::Compact};
  case 1:
    return Layout{Layout::Unindexed, 4};
  case 2:
    return Layout{Layout::Unindexed, 8};
  case 3:
    return Layout{Layout::Indexed, 4};
  default:
    return Layout{Layout::Indexed, 8};
  }
}

// ---- an array of 1,000,000 small integers ----

void BM_SmallIntArray(benchmark::State& state) {
  Layout const l = arrayLayout(static_cast<int>(state.range(0)));
  constexpr int n = 1000000;
  MemberList m;
  m.data.reserve(n);
  for (int i = 0; i < n; ++i) {
    m.add(smallInt(i % 10));
  }
  Bytes const value = arrayValue(m, l);
  state.SetLabel(layoutName(l));
  run(state, value, n, "members");
}

BENCHMARK(BM_SmallIntArray)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// ---- an array of 10,000 objects of 10 or 100 keys ----

Layout objectLayout(int code) {
  switch (code) {
  case 0:
    return Layout{Layout::Compact};
  case 1:
    return Layout{Layout::Indexed, 1, false, true};
  case 2:
    return Layout{Layout::Indexed, 2, false, true};
  case 3:
    return Layout{Layout::Indexed, 2, false, false};
  case 4:
    return Layout{Layout::Indexed, 4, false, true};
  case 5:
    return Layout{Layout::Indexed, 8, false, true};
  default:
    return Layout{Layout::Indexed, 4, false, false};
  }
}

// Key names in an order that differs from their text order, so that sorted
// index tables are a true permutation of the key offsets.
MemberList objectPairs(std::size_t keys) {
  MemberList m;
  for (std::size_t k = 0; k < keys; ++k) {
    std::size_t const name = k * 7919 % keys; // 7919 is prime and no factor of keys
    m.add(stringValue("key" + std::to_string(name)),
          k % 3 == 2 ? uintValue(1000 + k) : smallInt(static_cast<int>(k % 10)));
  }
  return m;
}

void BM_ObjectArray(benchmark::State& state) {
  auto const keys = static_cast<std::size_t>(state.range(0));
  Layout const l = objectLayout(static_cast<int>(state.range(1)));
  if (l.width == 1 && keys > 10) {
    state.SkipWithError("does not fit width 1");
    return;
  }
  constexpr std::size_t objects = 10000;
  Bytes const object = objectValue(objectPairs(keys), l);
  MemberList outer;
  outer.data.reserve(objects * object.size());
  for (std::size_t i = 0; i < objects; ++i) {
    outer.add(object);
  }
  Bytes const value = arrayValue(outer, Layout{Layout::Indexed});
  state.SetLabel(layoutName(l));
  run(state, value, static_cast<double>(objects * keys), "pairs");
}

BENCHMARK(BM_ObjectArray)
    ->ArgsProduct({{10}, {0, 1, 2, 3, 4, 5}})
    ->ArgsProduct({{100}, {0, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond);

// ---- one object of 100,000 keys ----

void BM_LargeObject(benchmark::State& state) {
  Layout const l = objectLayout(static_cast<int>(state.range(0)));
  constexpr std::size_t keys = 100000;
  Bytes const value = objectValue(objectPairs(keys), l);
  state.SetLabel(layoutName(l));
  run(state, value, keys, "pairs");
}

BENCHMARK(BM_LargeObject)->Arg(0)->Arg(4)->Arg(6)->Arg(5)->Unit(benchmark::kMillisecond);

// ---- an array of 1 KiB strings ----

void BM_StringArray(benchmark::State& state) {
  Layout const l = arrayLayout(static_cast<int>(state.range(0)));
  bool const utf8 = state.range(1) != 0;
  constexpr std::size_t n = 10000;
  std::string text;
  for (std::size_t i = 0; text.size() < 1024; ++i) {
    text += i % 7 == 0 ? "\xc3\xa4" : "abcdefg"; // mostly ASCII with some two-byte letters
  }
  text.resize(1024);
  if ((text[1023] & 0xc0) == 0xc0) {
    text[1023] = 'x';
  }
  MemberList m;
  Bytes const member = stringValue(text);
  for (std::size_t i = 0; i < n; ++i) {
    m.add(member);
  }
  Bytes const value = arrayValue(m, l);
  static Options const checkUtf8 = [] {
    Options o;
    o.validateUtf8Strings = true;
    return o;
  }();
  state.SetLabel(layoutName(l) + (utf8 ? " utf8" : ""));
  run(state, value, n, "members", utf8 ? &checkUtf8 : &Options::Defaults);
}

BENCHMARK(BM_StringArray)->ArgsProduct({{0, 1, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
