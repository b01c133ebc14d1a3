// JSON import throughput on the corpus documents, against the JSON parser's
// own DOM parse of the same text (target ratio 1). The import shares the
// DOM parse's first pass (the structural index) and replaces its second
// pass and the DOM with a pass of its own that builds as it reads, so the
// gap to the mark is that pass against the DOM's and the build.
//
// Names: BM_JsonImport/<document>/<contender>, with the contenders
// `simdjson` (the DOM parse), `tulvex` (a new builder per document, as
// fromJson hands out), `tulvex_reuse`, `tulvex_reuse_compact`,
// `tulvex_reuse_unsorted` (one builder cleared between documents, in the
// default, the compact and the unsorted layout), `tulvex_padded` (one
// builder, the text given with room after it, so not copied) and
// `tulvex_stream` (one builder, every text read as texts above the DOM
// limit are: the import's own pass, and the token stream for what it
// leaves).
//
// BM_JsonImportMemory/large/<contender> imports an array of corpus
// documents of about 94 MB once and reports the peak resident memory that
// the import adds to the process, over the JSON size (counter
// peakMem/inBytes; the text itself is not counted, so the process holds
// 1 + peakMem/inBytes times the JSON size at its peak).

#include "tulvex/Builder.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <functional>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <vector>

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::JsonParser;
using brenmoor::tulvex::Options;

namespace {

struct Document {
  std::string name; // the file name without ".json"
  std::string text;
};

std::vector<Document> loadCorpus() {
  std::vector<Document> docs;
  for (char const* name : {"twitter.json", "citm_catalog.json", "canada.json"}) {
    std::ifstream f(std::string(TULVEX_CORPUS_DIR) + "/json/" + name, std::ios::binary);
    if (!f.good()) {
      continue;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string stem(name);
    stem.erase(stem.size() - 5);
    docs.push_back(Document{stem, ss.str()});
  }
  return docs;
}

/// A value of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 if unknown.
uint64_t statusBytes(char const* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  std::string const prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::stoull(line.substr(prefix.size())) * 1024;
    }
  }
  return 0;
}

/// Peak resident memory that `run` adds to the process, in bytes.
double peakMemoryOf(std::function<void()> const& run) {
  // Writing 5 resets the peak (VmHWM) to the present size.
  std::ofstream("/proc/self/clear_refs") << "5";
  uint64_t const before = statusBytes("VmRSS");
  run();
  uint64_t const peak = statusBytes("VmHWM");
  return peak > before ? static_cast<double>(peak - before) : 0.0;
}

void importMemory(benchmark::State& state, std::string const* text, bool padded) {
  // The padded form wants room after the text; the copy is made first.
  std::string room;
  if (padded) {
    room.reserve(text->size() + JsonParser::TextPadding);
    room = *text;
    room.append(JsonParser::TextPadding, ' ');
  }
  double peak = 0;
  for (auto _ : state) {
    peak = peakMemoryOf([&] {
      JsonParser parser;
      Builder b;
      if (padded) {
        parser.parsePadded(std::string_view(room.data(), text->size()), b);
      } else {
        parser.parse(*text, b);
      }
      benchmark::DoNotOptimize(b.data());
    });
  }
  state.counters["peakMem/inBytes"] = peak / static_cast<double>(text->size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

/// About 94 MB: copies of the corpus documents as members of one array.
std::string largeDocument(std::vector<Document> const& docs) {
  std::string out = "[";
  for (std::size_t i = 0; !docs.empty() && out.size() < 94000000; ++i) {
    if (i != 0) {
      out += ',';
    }
    out += docs[i % docs.size()].text;
  }
  return out + "]";
}

void simdjsonDomParse(benchmark::State& state, std::string const* text) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The same call the import makes: the text is copied into the parser's
    // padded buffer.
    auto result = parser.parse(text->data(), text->size(), true);
    if (result.error() != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(result.value_unsafe());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
  state.counters["target_ratio"] = 1.0;
}

/// One builder, the text read as one above the DOM limit.
void importStream(benchmark::State& state, std::string const* text) {
  JsonParser parser;
  parser.setDomLimit(0);
  Builder b;
  for (auto _ : state) {
    b.clear();
    parser.parse(*text, b);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

/// One builder, the text given with room after it (no copy of the text).
void importPadded(benchmark::State& state, std::string const* text) {
  std::string room;
  room.reserve(text->size() + JsonParser::TextPadding);
  room = *text;
  room.append(JsonParser::TextPadding, ' ');
  std::string_view const json(room.data(), text->size());
  JsonParser parser;
  Builder b;
  for (auto _ : state) {
    b.clear();
    parser.parsePadded(json, b);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

/// A new builder per document, as fromJson() hands out.
void importNewBuilder(benchmark::State& state, std::string const* text, Options const* options) {
  JsonParser parser(options);
  for (auto _ : state) {
    Builder b = parser.parse(*text);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

/// One builder cleared between documents: its buffers are reused.
void importReusedBuilder(benchmark::State& state, std::string const* text, Options const* options) {
  JsonParser parser(options);
  Builder b(options);
  for (auto _ : state) {
    b.clear();
    parser.parse(*text, b);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
  state.counters["outBytes/inBytes"] =
      static_cast<double>(b.size()) / static_cast<double>(text->size());
}

Options compactOptions() {
  Options o;
  o.buildCompact = true;
  return o;
}

Options unsortedOptions() {
  Options o;
  o.buildUnsorted = true;
  return o;
}

} // namespace

int main(int argc, char** argv) {
  static std::vector<Document> const docs = loadCorpus();
  static Options const sorted;
  static Options const compact = compactOptions();
  static Options const unsorted = unsortedOptions();
  if (docs.empty()) {
    benchmark::RegisterBenchmark("BM_JsonImport/tulvex", [](benchmark::State& state) {
      state.SkipWithError("corpus not present");
      for (auto _ : state) {
      }
    });
  }
  for (auto const& d : docs) {
    std::string const* text = &d.text;
    std::string const base = "BM_JsonImport/" + d.name + "/";
    benchmark::RegisterBenchmark((base + "simdjson").c_str(),
                                 [text](benchmark::State& s) { simdjsonDomParse(s, text); });
    benchmark::RegisterBenchmark((base + "tulvex").c_str(), [text](benchmark::State& s) {
      importNewBuilder(s, text, &sorted);
    });
    benchmark::RegisterBenchmark((base + "tulvex_reuse").c_str(), [text](benchmark::State& s) {
      importReusedBuilder(s, text, &sorted);
    });
    benchmark::RegisterBenchmark(
        (base + "tulvex_reuse_compact").c_str(),
        [text](benchmark::State& s) { importReusedBuilder(s, text, &compact); });
    benchmark::RegisterBenchmark(
        (base + "tulvex_reuse_unsorted").c_str(),
        [text](benchmark::State& s) { importReusedBuilder(s, text, &unsorted); });
    benchmark::RegisterBenchmark((base + "tulvex_padded").c_str(),
                                 [text](benchmark::State& s) { importPadded(s, text); });
    benchmark::RegisterBenchmark((base + "tulvex_stream").c_str(),
                                 [text](benchmark::State& s) { importStream(s, text); });
  }
  static std::string const large = largeDocument(docs);
  // Only a large input shows the import's memory: the small documents fit
  // in what the allocator kept from earlier runs.
  if (!docs.empty()) {
    std::string const base = "BM_JsonImportMemory/large/";
    std::string const* input = &large;
    benchmark::RegisterBenchmark((base + "tulvex").c_str(), [input](benchmark::State& s) {
      importMemory(s, input, false);
    })->Iterations(1);
    benchmark::RegisterBenchmark((base + "tulvex_padded").c_str(), [input](benchmark::State& s) {
      importMemory(s, input, true);
    })->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
