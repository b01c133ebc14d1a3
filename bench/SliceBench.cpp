// Key lookup, iteration and normalized hashing on values built in memory.
//
// Names follow BM_<Group>/<input>/<contender>: lookups report ns per lookup,
// walks members per second, and the hash benchmarks pair our normalized hash
// with raw XXH64 over the same bytes (the peer), so the summary shows their
// ratio.

#include "ValueWriter.h"
#include "tulvex/Iterator.h"
#include "tulvex/Slice.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include <xxhash.h>

using namespace brenmoor::tulvex;
using namespace tulvex_test;

namespace {

// Key texts of the kind real documents have: words of 5 to 16 letters.
std::vector<std::string> makeKeys(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::string> keys;
  keys.reserve(n);
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < n; ++i) {
    std::string k;
    std::size_t const len = 5 + rng() % 12;
    for (std::size_t j = 0; j < len; ++j)
      k.push_back(static_cast<char>('a' + rng() % 26));
    k += std::to_string(i); // unique
    keys.push_back(std::move(k));
  }
  return keys;
}

Layout smallestIndexed(std::vector<Pair> const& pairs, bool sorted, Bytes& out) {
  for (unsigned w : {1u, 2u, 4u, 8u}) {
    Layout const l{Kind::Indexed, w, false, sorted};
    try {
      out = objectValue(pairs, l);
      return l;
    } catch (std::invalid_argument const&) {
    }
  }
  throw std::runtime_error("no width fits");
}

struct LookupInput {
  Bytes bytes;
  std::vector<std::string> probes; // existing keys, random order
};

LookupInput makeLookupInput(std::size_t n, int layout) {
  std::mt19937_64 rng(n * 31 + static_cast<uint64_t>(layout));
  auto keys = makeKeys(n, rng);
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < n; ++i)
    pairs.push_back(pair(keys[i], uintValue(i)));
  std::shuffle(pairs.begin(), pairs.end(), rng);
  LookupInput in;
  if (layout == 2) {
    in.bytes = objectValue(pairs, Layout{Kind::Compact, 0, false, false});
  } else {
    smallestIndexed(pairs, layout == 0, in.bytes);
  }
  in.probes = keys;
  std::shuffle(in.probes.begin(), in.probes.end(), rng);
  if (in.probes.size() < 4096) {
    // Repeat so that the probe sequence is long enough not to be learned.
    std::vector<std::string> more;
    while (more.size() < 4096) {
      std::shuffle(in.probes.begin(), in.probes.end(), rng);
      more.insert(more.end(), in.probes.begin(), in.probes.end());
    }
    in.probes = std::move(more);
  }
  return in;
}

void lookup(benchmark::State& state, std::size_t n, int layout) {
  LookupInput const in = makeLookupInput(n, layout);
  std::vector<StringRef> probes(in.probes.begin(), in.probes.end());
  Slice const s(in.bytes.data());
  std::size_t i = 0;
  for (auto _ : state) {
    Slice v = s.get(probes[i]);
    benchmark::DoNotOptimize(v);
    if (++i == probes.size())
      i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(in.bytes.size());
}

// ---- walks ----

Bytes mixedMember(std::mt19937_64& rng) {
  switch (rng() % 4) {
  case 0:
    return smallInt(static_cast<int>(rng() % 10));
  case 1:
    return uintValue(rng() % 100000);
  case 2:
    return doubleValue(static_cast<double>(rng() % 1000) / 3);
  default:
    return stringValue(std::string(3 + rng() % 20, 'x'));
  }
}

constexpr std::size_t WalkMembers = 100000;

void arrayWalk(benchmark::State& state, bool compactLayout) {
  std::mt19937_64 rng(1);
  std::vector<Bytes> members;
  for (std::size_t i = 0; i < WalkMembers; ++i)
    members.push_back(mixedMember(rng));
  Bytes const b = arrayValue(members, compactLayout ? Layout{Kind::Compact, 0, false, false}
                                                    : Layout{Kind::Indexed, 4, false, false});
  Slice const s(b.data());
  for (auto _ : state) {
    uint64_t sum = 0;
    for (ArrayIterator it(s); it.valid(); it.next())
      sum += it.value().head();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * WalkMembers));
}

void objectWalk(benchmark::State& state, int layout, bool sequential) {
  std::mt19937_64 rng(2);
  auto keys = makeKeys(WalkMembers, rng);
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < WalkMembers; ++i)
    pairs.push_back(pair(keys[i], mixedMember(rng)));
  Bytes b;
  if (layout == 2) {
    b = objectValue(pairs, Layout{Kind::Compact, 0, false, false});
  } else {
    smallestIndexed(pairs, layout == 0, b);
  }
  Slice const s(b.data());
  for (auto _ : state) {
    uint64_t sum = 0;
    for (ObjectIterator it(s, sequential); it.valid(); it.next()) {
      sum += it.key(false).head() + it.value().head();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * WalkMembers));
}

// ---- hashing ----

// 256 records, each with two 1 KiB strings and a few short fields.
Bytes stringDocument() {
  std::mt19937_64 rng(3);
  std::vector<Bytes> records;
  Layout const sorted{Kind::Indexed, 2, false, true};
  for (int i = 0; i < 256; ++i) {
    std::string a(1024, ' '), c(1024, ' ');
    for (auto& ch : a)
      ch = static_cast<char>('a' + rng() % 26);
    for (auto& ch : c)
      ch = static_cast<char>('A' + rng() % 26);
    records.push_back(
        objectValue({pair("id", uintValue(static_cast<uint64_t>(i))), pair("title", stringValue(a)),
                     pair("body", stringValue(c)), pair("lang", stringValue("en"))},
                    sorted));
  }
  return arrayValue(records, Layout{Kind::Indexed, 4, false, false});
}

// 20000 rows of numbers: doubles, integers of several widths, small ints.
Bytes numberDocument() {
  std::mt19937_64 rng(4);
  std::vector<Bytes> rows;
  for (int i = 0; i < 20000; ++i) {
    rows.push_back(arrayValue(
        {doubleValue(static_cast<double>(rng() % 100000) / 7), uintValue(rng() % 1000000),
         intValue(-static_cast<int64_t>(rng() % 1000), 2), smallInt(static_cast<int>(rng() % 10)),
         doubleValue(static_cast<double>(rng()))},
        Layout{Kind::Indexed, 1, false, false}));
  }
  return arrayValue(rows, Layout{Kind::Indexed, 4, false, false});
}

void normalizedHash(benchmark::State& state, Bytes const* doc) {
  Slice const s(doc->data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.normalizedHash());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}

void rawHash(benchmark::State& state, Bytes const* doc, double targetRatio) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(XXH64(doc->data(), doc->size(), 0xdeadbeefULL));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
  if (targetRatio > 0)
    state.counters["target_ratio"] = targetRatio;
}

} // namespace

int main(int argc, char** argv) {
  char const* const layoutNames[] = {"sorted", "unsorted", "compact"};
  for (int layout = 0; layout < 3; ++layout) {
    for (std::size_t n : {4, 16, 128, 1000, 100000}) {
      std::string const name =
          std::string("BM_Get/") + layoutNames[layout] + "_" + std::to_string(n) + "/tulvex";
      auto* b = benchmark::RegisterBenchmark(name.c_str(), lookup, n, layout);
      b->Unit(n >= 1000 && layout != 0 ? benchmark::kMicrosecond : benchmark::kNanosecond);
    }
  }
  benchmark::RegisterBenchmark("BM_ArrayWalk/indexed4/tulvex", arrayWalk, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ArrayWalk/compact/tulvex", arrayWalk, true)
      ->Unit(benchmark::kMicrosecond);
  for (int layout = 0; layout < 3; ++layout) {
    for (bool sequential : {true, false}) {
      if (layout == 2 && !sequential)
        continue; // compact objects have no index order
      std::string const name = std::string("BM_ObjectWalk/") + layoutNames[layout] +
                               (sequential ? "_storage" : "_index") + "/tulvex";
      benchmark::RegisterBenchmark(name.c_str(), objectWalk, layout, sequential)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  static Bytes const strings = stringDocument();
  static Bytes const numbers = numberDocument();
  // Within 1.5x of raw XXH64 on the string-heavy document.
  benchmark::RegisterBenchmark("BM_Hash/strings1k/tulvex_normalizedHash", normalizedHash, &strings)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Hash/strings1k/xxh64_bytes", rawHash, &strings, 1.0 / 1.5)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Hash/numbers/tulvex_normalizedHash", normalizedHash, &numbers)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Hash/numbers/xxh64_bytes", rawHash, &numbers, 0.0)
      ->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
