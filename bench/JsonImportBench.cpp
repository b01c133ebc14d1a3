// JSON import throughput on the corpus documents, against the JSON parser's
// own DOM parse of the same text (the ceiling: the import parses with it and
// then builds the value).
//
// Names: BM_JsonImport/<document>/<contender>, with the contenders
// `simdjson` (the DOM parse), `tulvex` (a new builder per document, as
// fromJson hands out) and `tulvex_reuse`, `tulvex_reuse_compact`,
// `tulvex_reuse_unsorted` (one builder cleared between documents, in the
// default, the compact and the unsorted layout).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tulvex/Builder.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"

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
void importReusedBuilder(benchmark::State& state, std::string const* text,
                         Options const* options) {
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

}  // namespace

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
    benchmark::RegisterBenchmark((base + "tulvex_reuse_compact").c_str(),
                                 [text](benchmark::State& s) {
                                   importReusedBuilder(s, text, &compact);
                                 });
    benchmark::RegisterBenchmark((base + "tulvex_reuse_unsorted").c_str(),
                                 [text](benchmark::State& s) {
                                   importReusedBuilder(s, text, &unsorted);
                                 });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
