// Validator throughput on generated values of every array and object layout.
// Counters: members (or key/value pairs) per second, bytes per second, and
// heap allocations per validation, counted by the replaced operator new below.
//
// Names: BM_Validate/<value>/<layout>/tulvex (BM_ValidateUtf8 with strings
// checked as UTF-8). BM_ValidateDoc/<document>/<layout>/tulvex validates the
// corpus documents built in three layouts; BM_ValidateDoc/<document>/simdjson
// is simdjson's DOM parse of the same JSON, the peer of those three.
// BM_Validate/object<N>/sorted shows the cost per key from 8 to 1,000,000
// keys in one object with a sorted index table. Each value also has a `memcpy` contender, one copy
// of the same bytes into a buffer made before: the ratio in the summary says how close the check
// comes to touching every byte once.

#include "ValueWriter.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <simdjson.h>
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

// One copy of the bytes per iteration, the reference for each value.
void copyBytes(benchmark::State& state, Bytes const& value) {
  std::vector<uint8_t> target(value.size());
  for (auto _ : state) {
    std::memcpy(target.data(), value.data(), value.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(value.size()));
}

// A name part for a layout: "compact", "indexed_w2_unsorted", ...
std::string layoutSlug(Layout const& l) {
  std::string s = layoutName(l);
  for (char& c : s) {
    if (c == ' ') {
      c = '_';
    } else if (c == '=') {
      c = '\0';
    }
  }
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

// Registers BM_<group>/<input>/tulvex on `make()`'s value and its memcpy
// reference. The value is made once, when either runs first.
template <typename Make>
void registerPair(std::string const& group, std::string const& input, double members,
                  char const* unit, Options const* options, Make make) {
  auto const value = std::make_shared<Bytes>();
  auto const get = [value, make]() -> Bytes const& {
    if (value->empty()) {
      *value = make();
    }
    return *value;
  };
  std::string const base = "BM_" + group + "/" + input + "/";
  benchmark::RegisterBenchmark((base + "tulvex").c_str(), [get, members, unit,
                                                           options](benchmark::State& s) {
    run(s, get(), members, unit, options);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "memcpy").c_str(), [get](benchmark::State& s) {
    copyBytes(s, get());
  })->Unit(benchmark::kMillisecond);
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

void registerSmallIntArrays() {
  constexpr int n = 1000000;
  for (int code = 0; code <= 4; ++code) {
    Layout const l = arrayLayout(code);
    registerPair("Validate", "smallints1m/" + layoutSlug(l), n, "members", &Options::Defaults, [l] {
      MemberList m;
      m.data.reserve(n);
      for (int i = 0; i < n; ++i) {
        m.add(smallInt(i % 10));
      }
      return arrayValue(m, l);
    });
  }
}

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

void registerObjectArrays() {
  constexpr std::size_t objects = 10000;
  // Width 1 holds 10 keys only.
  for (auto const& [keys, codes] :
       {std::pair<std::size_t, std::vector<int>>{10, {0, 1, 2, 3, 4, 5}},
        std::pair<std::size_t, std::vector<int>>{100, {0, 2, 3, 4, 5}}}) {
    for (int const code : codes) {
      Layout const l = objectLayout(code);
      std::size_t const k = keys;
      registerPair("Validate", "objects" + std::to_string(keys) + "/" + layoutSlug(l),
                   static_cast<double>(objects * keys), "pairs", &Options::Defaults, [k, l] {
                     Bytes const object = objectValue(objectPairs(k), l);
                     MemberList outer;
                     outer.data.reserve(objects * object.size());
                     for (std::size_t i = 0; i < objects; ++i) {
                       outer.add(object);
                     }
                     return arrayValue(outer, Layout{Layout::Indexed});
                   });
    }
  }
}

// ---- an array of 100,000 pairs of doubles ----
//
// Each pair is a small array of its own, as in coordinates: the cost per
// array or object that holds nothing deeper.

void registerPairArrays() {
  constexpr std::size_t n = 100000;
  for (Layout const inner :
       {Layout{Layout::Unindexed, 1}, Layout{Layout::Compact}, Layout{Layout::Indexed, 1}}) {
    registerPair("Validate", "pairs100k/" + layoutSlug(inner), 2 * n, "members", &Options::Defaults,
                 [inner] {
                   MemberList outer;
                   for (std::size_t i = 0; i < n; ++i) {
                     MemberList pair;
                     pair.add(doubleValue(0.5 * static_cast<double>(i)));
                     pair.add(doubleValue(-0.25 * static_cast<double>(i)));
                     outer.add(arrayValue(pair, inner));
                   }
                   return arrayValue(outer, Layout{Layout::Indexed, 4});
                 });
  }
}

// ---- one object of 100,000 keys ----

void registerLargeObjects() {
  constexpr std::size_t keys = 100000;
  for (int const code : {0, 4, 6, 5}) {
    Layout const l = objectLayout(code);
    registerPair("Validate", "object100k/" + layoutSlug(l), keys, "pairs", &Options::Defaults,
                 [l] { return objectValue(objectPairs(keys), l); });
  }
}

// ---- an array of 1 KiB strings ----

void registerStringArrays() {
  static Options const checkUtf8 = [] {
    Options o;
    o.validateUtf8Strings = true;
    return o;
  }();
  constexpr std::size_t n = 10000;
  for (int const code : {0, 1, 3}) {
    Layout const l = arrayLayout(code);
    auto const make = [l] {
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
      return arrayValue(m, l);
    };
    std::string const input = "strings1k/" + layoutSlug(l);
    registerPair("Validate", input, n, "members", &Options::Defaults, make);
    registerPair("ValidateUtf8", input, n, "members", &checkUtf8, make);
  }
}

// ---- one sorted object of 8 to 1,000,000 keys ----

void registerKeyScaling() {
  for (std::size_t const keys : {std::size_t{8}, std::size_t{1000}, std::size_t{1000000}}) {
    Layout const l = objectLayout(keys < 16 ? 1 : 4);
    registerPair("Validate", "object" + std::to_string(keys) + "/sorted", static_cast<double>(keys),
                 "pairs", &Options::Defaults, [keys, l] {
                   Layout wide = l;
                   if (keys > 3000) {
                     wide.width = 8;
                   }
                   return objectValue(objectPairs(keys), wide);
                 });
  }
}

// ---- corpus documents, against simdjson's DOM parse of their JSON ----

struct Document {
  simdjson::padded_string json;
  Bytes layouts[3]; // sorted, compact, unsorted index tables
};

char const* const LayoutNames[] = {"sorted", "compact", "unsorted"};

std::shared_ptr<Document> loadDocument(std::string const& name) {
  auto doc = std::make_shared<Document>();
  std::string const path = std::string(TULVEX_CORPUS_DIR) + "/json/" + name + ".json";
  if (simdjson::padded_string::load(path).get(doc->json) != simdjson::SUCCESS) {
    std::fprintf(stderr, "ValidatorBench: cannot read %s\n", path.c_str());
    std::exit(1); // every document row must be there
  }
  for (int k = 0; k < 3; ++k) {
    Options o;
    o.buildCompact = k == 1;
    o.buildUnsorted = k == 2;
    std::string const bytes =
        brenmoor::tulvex::fromJson(std::string_view(doc->json.data(), doc->json.size()), &o)
            .toByteString();
    doc->layouts[k].assign(bytes.begin(), bytes.end());
  }
  return doc;
}

void registerDocuments() {
  for (char const* name : {"twitter", "citm_catalog", "canada"}) {
    std::string const n = name;
    auto const doc = std::make_shared<std::shared_ptr<Document>>();
    auto const get = [doc, n]() -> Document const& {
      if (!*doc) {
        *doc = loadDocument(n);
      }
      return **doc;
    };
    for (int k = 0; k < 3; ++k) {
      benchmark::RegisterBenchmark(
          ("BM_ValidateDoc/" + n + "/" + LayoutNames[k] + "/tulvex").c_str(),
          [get, k](benchmark::State& s) { run(s, get().layouts[k], 1, "documents"); })
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("BM_ValidateDoc/" + n + "/simdjson").c_str(),
                                 [get](benchmark::State& state) {
                                   Document const& d = get();
                                   simdjson::dom::parser parser;
                                   if (parser.allocate(d.json.size()) != simdjson::SUCCESS) {
                                     state.SkipWithError("simdjson cannot allocate");
                                     return;
                                   }
                                   for (auto _ : state) {
                                     auto result = parser.parse(d.json);
                                     benchmark::DoNotOptimize(result);
                                   }
                                   state.SetBytesProcessed(
                                       static_cast<int64_t>(state.iterations()) *
                                       static_cast<int64_t>(d.json.size()));
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
}

} // namespace

int main(int argc, char** argv) {
  registerSmallIntArrays();
  registerObjectArrays();
  registerPairArrays();
  registerLargeObjects();
  registerStringArrays();
  registerKeyScaling();
  registerDocuments();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
