// Validation speed against the checks users would run instead: libbson's
// bson_validate on the BSON form of the same document, and simdjson parsing
// the JSON text (DOM). Each corpus document is converted once into each of
// the three layouts (sorted index tables, compact, unsorted index tables);
// the benchmarks then only check bytes in memory, one document per iteration.
//
// Names: BM_<Group>/<document>-<layout>/tulvex for ours and
// BM_<Group>/<document>/<peer> for the peers, whose work does not depend on
// our layout; bench/summarize.py pairs each layout with the document's peers.
// The targets are in bench/targets.txt.

#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

char const* const CorpusDocuments[] = {"twitter", "citm_catalog", "canada"};

Options layoutOptions(bool compact, bool unsorted) {
  Options o;
  o.buildCompact = compact;
  o.buildUnsorted = unsorted;
  return o;
}

struct Layout {
  char const* name;
  Options options;
};

Layout const Layouts[] = {{"sorted", layoutOptions(false, false)},
                          {"compact", layoutOptions(true, false)},
                          {"unsorted", layoutOptions(false, true)}};
constexpr std::size_t LayoutCount = sizeof(Layouts) / sizeof(Layouts[0]);

Options const& utf8Options() {
  static Options const o = [] {
    Options x;
    x.validateUtf8Strings = true;
    return x;
  }();
  return o;
}

struct Document {
  std::string name;
  simdjson::padded_string json;
  std::string encoded[LayoutCount]; // the value in each of Layouts
  // libbson needs a top-level document: a JSON array is wrapped as {"a": [...]}.
  bson_t* bson = nullptr;
  bool wrapped = false;

  Document() = default;
  Document(Document const&) = delete;
  Document& operator=(Document const&) = delete;

  ~Document() {
    if (bson != nullptr) {
      bson_destroy(bson);
    }
  }
};

/// The document in every form, or a message saying why it cannot be measured.
std::unique_ptr<Document> loadDocument(std::filesystem::path const& path, std::string name,
                                       std::string& problem) {
  auto doc = std::make_unique<Document>();
  doc->name = std::move(name);
  if (simdjson::padded_string::load(path.string()).get(doc->json) != simdjson::SUCCESS) {
    problem = "cannot read " + path.string();
    return nullptr;
  }
  std::string_view const text(doc->json.data(), doc->json.size());
  try {
    for (std::size_t i = 0; i < LayoutCount; ++i) {
      doc->encoded[i] = brenmoor::tulvex::fromJson(text, &Layouts[i].options).toByteString();
      Validator(&utf8Options()).validate(doc->encoded[i].data(), doc->encoded[i].size(), false);
    }
  } catch (Exception const& ex) {
    problem = path.string() + ": conversion or validation failed: " + ex.what();
    return nullptr;
  }
  std::string bsonText(text);
  std::size_t const first = bsonText.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && bsonText[first] == '[') {
    bsonText = "{\"a\": " + bsonText + "}";
    doc->wrapped = true;
  }
  bson_error_t error;
  doc->bson = bson_new_from_json(reinterpret_cast<uint8_t const*>(bsonText.data()),
                                 static_cast<ssize_t>(bsonText.size()), &error);
  if (doc->bson == nullptr) {
    problem = path.string() + ": bson_new_from_json failed: " + error.message;
    return nullptr;
  }
  return doc;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void validateTulvex(benchmark::State& state, std::string const* bytes, Options const* options) {
  Validator validator(options);
  auto const* data = reinterpret_cast<uint8_t const*>(bytes->data());
  for (auto _ : state) {
    bool ok = validator.validate(data, bytes->size(), false);
    benchmark::DoNotOptimize(ok);
  }
  setBytes(state, bytes->size());
}

void parseSimdjson(benchmark::State& state, Document const* doc) {
  // A reused parser with its buffers allocated up front, as a user checking
  // many documents would keep one.
  simdjson::dom::parser parser;
  if (parser.allocate(doc->json.size()) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson cannot allocate");
    return;
  }
  for (auto _ : state) {
    auto result = parser.parse(doc->json);
    if (result.error() != simdjson::SUCCESS) {
      state.SkipWithError("simdjson rejects the document");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  setBytes(state, doc->json.size());
}

void validateBson(benchmark::State& state, Document const* doc, bson_validate_flags_t flags) {
  for (auto _ : state) {
    std::size_t offset = 0;
    bool ok = bson_validate(doc->bson, flags, &offset);
    if (!ok) {
      state.SkipWithError("bson_validate rejects the document");
      break;
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(offset);
  }
  setBytes(state, doc->bson->len);
}

void registerDocument(Document const* doc) {
  struct Group {
    char const* name;
    Options const* options;
    bson_validate_flags_t bsonFlags;
  };

  Group const groups[] = {
      {"BM_Validate/", &Options::Defaults, BSON_VALIDATE_NONE},
      {"BM_ValidateUtf8/", &utf8Options(), BSON_VALIDATE_UTF8},
  };
  for (Group const& g : groups) {
    for (std::size_t i = 0; i < LayoutCount; ++i) {
      std::string const name = g.name + doc->name + "-" + Layouts[i].name + "/tulvex";
      benchmark::RegisterBenchmark(name.c_str(), validateTulvex, &doc->encoded[i], g.options);
    }
    std::string const peer = g.name + doc->name + "/";
    benchmark::RegisterBenchmark((peer + "bson").c_str(), validateBson, doc, g.bsonFlags);
    // simdjson always checks UTF-8, so both groups run the same parse.
    benchmark::RegisterBenchmark((peer + "simdjson").c_str(), parseSimdjson, doc);
  }
}

} // namespace

int main(int argc, char** argv) {
  std::filesystem::path const dir = std::filesystem::path(TULVEX_CORPUS_DIR) / "json";
  std::vector<std::unique_ptr<Document>> docs;
  for (char const* name : CorpusDocuments) {
    std::string problem;
    docs.push_back(loadDocument(dir / (std::string(name) + ".json"), name, problem));
    if (docs.back() == nullptr) {
      std::fprintf(stderr, "PeersBench: %s\n", problem.c_str());
      return 1;
    }
    Document const& d = *docs.back();
    std::string sizes = "json " + std::to_string(d.json.size());
    for (std::size_t i = 0; i < LayoutCount; ++i) {
      sizes += std::string(", ") + Layouts[i].name + " " + std::to_string(d.encoded[i].size());
    }
    sizes += ", bson " + std::to_string(d.bson->len) + (d.wrapped ? " (wrapped)" : "");
    benchmark::AddCustomContext("bytes of " + d.name, sizes);
    registerDocument(docs.back().get());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
