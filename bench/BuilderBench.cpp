// The Builder alone on the corpus documents: every value of a document is
// read into a list of builder calls beforehand, and the list is replayed into
// one builder, cleared between documents. This is the builder's share of the
// JSON import without the JSON parse, so that a change in the builder shows
// at its own size rather than as a few percent of the import.
//
// Names: BM_Build/<document>-<layout>/tulvex, layouts as in the README;
// BM_Build/<document>-sorted/tulvex_new replays into a new builder each
// time, as the JSON import hands out one per document.

#include "tulvex/Builder.h"
#include "tulvex/Options.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fstream>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <vector>

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::Options;

namespace {

/// One builder call. Strings point into the parsed document, which lives as
/// long as the list.
struct Call {
  enum Kind : uint8_t { OpenArray, OpenObject, Close, Key, String, Int, UInt, Double, Bool, Null };

  Kind kind;
  bool flag;
  std::string_view text;
  uint64_t bits;

  explicit Call(Kind k, bool f = false, std::string_view t = {}, uint64_t b = 0)
      : kind(k), flag(f), text(t), bits(b) {}
};

struct Document {
  std::string name;
  simdjson::dom::parser parser; // owns the strings the calls point to
  std::vector<Call> calls;
  std::size_t jsonBytes = 0;
};

/// The calls that build the parsed document, read from the parser's tape:
/// one word per value (two for numbers), with arrays and objects bracketed
/// by start and end words and an object's keys and values alternating.
std::vector<Call> record(simdjson::dom::parser const& parser) {
  std::vector<Call> out;
  uint64_t const* tape = parser.doc.tape.get();
  uint8_t const* strings = parser.doc.string_buf.get();
  constexpr uint64_t payloadMask = (uint64_t{1} << 56) - 1;
  auto stringAt = [strings](uint64_t word) {
    uint8_t const* p = strings + (word & payloadMask);
    uint32_t length;
    std::memcpy(&length, p, 4);
    return std::string_view(reinterpret_cast<char const*>(p + 4), length);
  };
  std::vector<bool> inObject; // per open compound
  bool keyDue = false;
  // The root word points one past the final root word.
  uint64_t const end = (tape[0] & payloadMask) - 1;
  for (std::size_t i = 1; i < end;) {
    uint64_t const word = tape[i];
    char const kind = static_cast<char>(word >> 56);
    if (kind == ']' || kind == '}') {
      out.push_back(Call(Call::Close));
      inObject.pop_back();
      keyDue = !inObject.empty() && inObject.back();
      ++i;
      continue;
    }
    if (keyDue) {
      out.push_back(Call(Call::Key, false, stringAt(word)));
      keyDue = false;
      ++i;
      continue;
    }
    std::size_t step = 1;
    switch (kind) {
    case '[':
    case '{':
      out.push_back(Call(kind == '[' ? Call::OpenArray : Call::OpenObject));
      inObject.push_back(kind == '{');
      break;
    case '"':
      out.push_back(Call(Call::String, false, stringAt(word)));
      break;
    case 'l':
      out.push_back(Call(Call::Int, false, {}, tape[i + 1]));
      step = 2;
      break;
    case 'u':
      out.push_back(Call(Call::UInt, false, {}, tape[i + 1]));
      step = 2;
      break;
    case 'd':
      out.push_back(Call(Call::Double, false, {}, tape[i + 1]));
      step = 2;
      break;
    case 't':
    case 'f':
      out.push_back(Call(Call::Bool, kind == 't'));
      break;
    default:
      out.push_back(Call(Call::Null));
      break;
    }
    i += step;
    keyDue = !inObject.empty() && inObject.back();
  }
  return out;
}

void replay(std::vector<Call> const& calls, Builder& b) {
  for (Call const& c : calls) {
    switch (c.kind) {
    case Call::OpenArray:
      b.openArray();
      break;
    case Call::OpenObject:
      b.openObject();
      break;
    case Call::Close:
      b.close();
      break;
    case Call::Key:
      b.addKey(c.text);
      break;
    case Call::String:
      b.add(c.text);
      break;
    case Call::Int: {
      int64_t v;
      std::memcpy(&v, &c.bits, 8);
      b.add(v);
      break;
    }
    case Call::UInt:
      b.add(c.bits);
      break;
    case Call::Double: {
      double d;
      std::memcpy(&d, &c.bits, 8);
      b.add(d);
      break;
    }
    case Call::Bool:
      b.add(c.flag);
      break;
    case Call::Null:
      b.addNull();
      break;
    }
  }
}

void build(benchmark::State& state, Document const* doc, Options const* options) {
  Builder b(options);
  for (auto _ : state) {
    b.clear();
    replay(doc->calls, b);
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["calls"] = static_cast<double>(doc->calls.size());
}

void buildNew(benchmark::State& state, Document const* doc, Options const* options) {
  for (auto _ : state) {
    Builder b(options);
    b.reserve(doc->jsonBytes + 64); // as the import does
    replay(doc->calls, b);
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["calls"] = static_cast<double>(doc->calls.size());
}

} // namespace

int main(int argc, char** argv) {
  static std::vector<Document> docs(3);
  static Options sorted;
  static Options compact;
  static Options unsorted;
  compact.buildCompact = true;
  unsorted.buildUnsorted = true;
  std::size_t loaded = 0;
  for (char const* name : {"twitter", "citm_catalog", "canada"}) {
    std::ifstream f(std::string(TULVEX_CORPUS_DIR) + "/json/" + name + ".json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string const text = ss.str();
    Document& d = docs[loaded];
    if (!f.good() || d.parser.parse(text).error() != simdjson::SUCCESS) {
      benchmark::RegisterBenchmark((std::string("BM_Build/") + name + "/tulvex").c_str(),
                                   [](benchmark::State& state) {
                                     state.SkipWithError("corpus document missing or unreadable");
                                     for (auto _ : state) {
                                     }
                                   });
      continue;
    }
    d.name = name;
    d.calls = record(d.parser);
    d.jsonBytes = text.size();
    ++loaded;
  }
  for (std::size_t i = 0; i < loaded; ++i) {
    Document const* d = &docs[i];
    for (auto const& [layout, options] : {std::pair<char const*, Options const*>{"sorted", &sorted},
                                          {"compact", &compact},
                                          {"unsorted", &unsorted}}) {
      Options const* o = options;
      benchmark::RegisterBenchmark(("BM_Build/" + d->name + "-" + layout + "/tulvex").c_str(),
                                   [d, o](benchmark::State& state) { build(state, d, o); });
    }
    benchmark::RegisterBenchmark(("BM_Build/" + d->name + "-sorted/tulvex_new").c_str(),
                                 [d](benchmark::State& state) { buildNew(state, d, &sorted); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
