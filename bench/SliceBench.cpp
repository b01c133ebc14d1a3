// Key lookup, iteration and normalized hashing.
//
// Names follow BM_<Group>/<input>/<contender>: lookups report ns per lookup,
// walks members per second. The hash benchmarks pair normalizedHash with its
// own limit (the peer): the same XXH64 calls with the same seed dependencies,
// run over inputs extracted beforehand (numbers already as doubles, keys
// already translated), so what is left between the two is the walk. They
// run on generated documents and on the corpus documents in three layouts;
// a missing corpus file is an error.

#include "ValueWriter.h"
#include "tulvex/Iterator.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/SliceStaticData.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The same expansion of the hash functions as the library's.
#define XXH_INLINE_ALL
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

// ---------------------------------------------------------------------------
// The hashing limit: the hash calls of normalizedHash, in order, over inputs
// taken out of the value beforehand.

struct HashOp {
  enum Kind : uint8_t { OpenArray, OpenObject, Close, Key, Scalar } kind;

  uint32_t length;
  uint64_t offset; // into HashProgram::inputs
};

struct HashProgram {
  std::vector<HashOp> ops;
  std::string inputs;
  std::size_t depth = 0;
};

void addInput(HashProgram& p, HashOp::Kind kind, void const* data, std::size_t n) {
  p.ops.push_back({kind, static_cast<uint32_t>(n), p.inputs.size()});
  p.inputs.append(static_cast<char const*>(data), n);
}

void extract(Slice v, HashProgram& p, std::size_t depth) {
  p.depth = std::max(p.depth, depth);
  if (v.isArray()) {
    ArrayIterator it(v);
    uint64_t const block = it.size() ^ 0xba5bedf00dULL;
    addInput(p, HashOp::OpenArray, &block, 8);
    for (; it.valid(); it.next()) {
      extract(it.value(), p, depth + 1);
    }
    p.ops.push_back({HashOp::Close, 0, 0});
    return;
  }
  if (v.isObject()) {
    ObjectIterator it(v, true);
    uint64_t const block = it.size() ^ 0xf00ba44ba5ULL;
    addInput(p, HashOp::OpenObject, &block, 8);
    for (; it.valid(); it.next()) {
      Slice const k = it.key(true);
      addInput(p, HashOp::Key, k.start(), k.byteSize());
      extract(it.value(), p, depth + 1);
    }
    p.ops.push_back({HashOp::Close, 0, 0});
    return;
  }
  if (v.isInteger() || v.isDouble()) {
    double const d = v.getNumber<double>();
    addInput(p, HashOp::Scalar, &d, 8);
    return;
  }
  addInput(p, HashOp::Scalar, v.start(), v.byteSize());
}

HashProgram hashProgram(Slice v) {
  HashProgram p;
  extract(v, p, 1);
  return p;
}

// One input, with the shortcut normalizedHash takes for one byte at the
// default seed.
inline uint64_t hashInput(HashProgram const& p, HashOp const& op, uint64_t seed) {
  char const* const data = p.inputs.data() + op.offset;
  if (op.length == 1 && seed == Slice::defaultSeed64) {
    return SliceStaticData::PrecalculatedHashesForDefaultSeed[static_cast<uint8_t>(*data)];
  }
  return XXH64(data, op.length, seed);
}

struct RefLevel {
  uint64_t h;
  uint64_t h0;
  uint64_t kh;
  bool object;
};

uint64_t runProgram(HashProgram const& p, uint64_t seed, std::vector<RefLevel>& levels) {
  levels.clear();
  for (HashOp const& op : p.ops) {
    // Arrays seed a member with the running hash, objects with the key's hash.
    uint64_t const s =
        levels.empty() ? seed : (levels.back().object ? levels.back().kh : levels.back().h);
    switch (op.kind) {
    case HashOp::OpenArray: {
      uint64_t const h = hashInput(p, op, s);
      levels.push_back({h, 0, 0, false});
      break;
    }
    case HashOp::OpenObject: {
      uint64_t const h0 = hashInput(p, op, s);
      levels.push_back({h0, h0, 0, true});
      break;
    }
    case HashOp::Key:
      levels.back().kh = hashInput(p, op, levels.back().h0);
      break;
    case HashOp::Scalar:
    case HashOp::Close: {
      uint64_t r;
      if (op.kind == HashOp::Scalar) {
        r = hashInput(p, op, s);
      } else {
        r = levels.back().h;
        levels.pop_back();
      }
      if (levels.empty()) {
        return r;
      }
      RefLevel& l = levels.back();
      l.h ^= l.object ? l.kh ^ r : r;
      break;
    }
    }
  }
  return 0;
}

// Peer time over ours we aim for: within 1.5x of the limit.
constexpr double HashTarget = 1.0 / 1.5;

struct HashDocument {
  std::string name;
  Bytes bytes;
  HashProgram program;
};

void hashReference(benchmark::State& state, HashDocument const* doc) {
  std::vector<RefLevel> levels;
  levels.reserve(doc->program.depth + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(runProgram(doc->program, Slice::defaultSeed64, levels));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->bytes.size()));
  state.counters["target_ratio"] = HashTarget;
}

[[noreturn]] void fail(std::string const& message) {
  std::fprintf(stderr, "SliceBench: %s\n", message.c_str());
  std::exit(1);
}

std::unique_ptr<HashDocument> hashDocument(std::string name, Bytes bytes) {
  auto doc = std::make_unique<HashDocument>();
  doc->name = std::move(name);
  doc->bytes = std::move(bytes);
  doc->program = hashProgram(Slice(doc->bytes.data()));
  std::vector<RefLevel> levels;
  // The limit must compute the very hash it stands for.
  if (runProgram(doc->program, Slice::defaultSeed64, levels) !=
      Slice(doc->bytes.data()).normalizedHash()) {
    fail(doc->name + ": the reference hash differs from normalizedHash");
  }
  return doc;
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
  std::vector<std::unique_ptr<HashDocument>> hashDocs;
  hashDocs.push_back(hashDocument("strings1k", stringDocument()));
  hashDocs.push_back(hashDocument("numbers", numberDocument()));
  std::filesystem::path const dir = std::filesystem::path(TULVEX_CORPUS_DIR) / "json";
  for (char const* name : {"twitter", "citm_catalog", "canada"}) {
    std::filesystem::path const path = dir / (std::string(name) + ".json");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      fail("cannot read corpus file " + path.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string const json = text.str();
    for (int layout = 0; layout < 3; ++layout) {
      Options o;
      o.buildUnsorted = layout == 1;
      o.buildCompact = layout == 2;
      std::string const b = fromJson(json, &o).toByteString();
      hashDocs.push_back(
          hashDocument(std::string(name) + "/" + layoutNames[layout], Bytes(b.begin(), b.end())));
    }
  }
  for (auto const& d : hashDocs) {
    std::string const base = "BM_Hash/" + d->name + "/";
    benchmark::RegisterBenchmark((base + "tulvex_normalizedHash").c_str(), normalizedHash,
                                 &d->bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((base + "xxh64_reference").c_str(), hashReference, d.get())
        ->Unit(benchmark::kMicrosecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
