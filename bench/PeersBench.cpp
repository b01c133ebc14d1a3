// Validation speed against the checks users would run instead: libbson's
// bson_validate on the BSON form of the same document, and simdjson parsing
// the JSON text (DOM). Each corpus document is converted once, in the default
// and in the compact layout; the benchmarks then only check bytes in memory.
//
// Names follow BM_<Group>/<document>/<contender>; bench/summarize.py pairs
// the "tulvex..." contenders with the peers of the same group and document.
// A peer's counter target_ratio is the ratio we aim for against it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#ifdef TULVEX_HAVE_BSON
#include <bson/bson.h>
#endif

namespace {

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

// Targets with default options, and with UTF-8 checking of strings.
constexpr double TargetVsBson = 3.0;
constexpr double TargetVsSimdjson = 1.0;
constexpr double TargetVsBsonUtf8 = 2.0;
constexpr double TargetVsSimdjsonUtf8 = 0.7;

char const* const CorpusDocuments[] = {"twitter", "citm_catalog", "canada"};

/// The document as a value built with `options` (default or compact layout).
std::string toTulvex(simdjson::padded_string const& json, Options const* options) {
  return brenmoor::tulvex::fromJson(std::string_view(json.data(), json.size()), options)
      .toByteString();
}

struct Document {
  std::string name;
  simdjson::padded_string json;
  std::string tulvexDefault;
  std::string tulvexCompact;
#ifdef TULVEX_HAVE_BSON
  // libbson needs a top-level document: a JSON array is wrapped as {"a": [...]}.
  bson_t* bson = nullptr;
  bool wrapped = false;
#endif
  std::string problem;  // why this document cannot be measured, if it cannot
};

Options const& utf8Options() {
  static Options const o = [] {
    Options x;
    x.validateUtf8Strings = true;
    return x;
  }();
  return o;
}

Options const& compactOptions() {
  static Options const o = [] {
    Options x;
    x.buildCompact = true;
    return x;
  }();
  return o;
}

std::unique_ptr<Document> loadDocument(std::filesystem::path const& path, std::string name) {
  auto doc = std::make_unique<Document>();
  doc->name = std::move(name);
  if (simdjson::padded_string::load(path.string()).get(doc->json) != simdjson::SUCCESS) {
    doc->problem = "cannot read " + path.string();
    return doc;
  }
  std::string text(doc->json.data(), doc->json.size());
  try {
    doc->tulvexDefault = toTulvex(doc->json, &Options::Defaults);
    doc->tulvexCompact = toTulvex(doc->json, &compactOptions());
    for (std::string const* bytes : {&doc->tulvexDefault, &doc->tulvexCompact}) {
      Validator(&utf8Options()).validate(bytes->data(), bytes->size(), false);
    }
  } catch (Exception const& ex) {
    doc->problem = std::string("conversion or validation failed: ") + ex.what();
  }
#ifdef TULVEX_HAVE_BSON
  bson_error_t error;
  std::size_t const first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '[') {
    text = "{\"a\": " + text + "}";
    doc->wrapped = true;
  }
  doc->bson = bson_new_from_json(reinterpret_cast<uint8_t const*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error);
  if (doc->bson == nullptr && doc->problem.empty()) {
    doc->problem = std::string("bson_new_from_json failed: ") + error.message;
  }
#endif
  return doc;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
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

void parseSimdjson(benchmark::State& state, Document const* doc, double target) {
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
  state.counters["target_ratio"] = target;
}

#ifdef TULVEX_HAVE_BSON
void validateBson(benchmark::State& state, Document const* doc, bson_validate_flags_t flags,
                  double target) {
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
  state.counters["target_ratio"] = target;
}
#endif

void registerDocument(Document const* doc) {
  std::string const base = "/" + doc->name + "/";
  if (!doc->problem.empty()) {
    for (char const* group : {"BM_Validate", "BM_ValidateUtf8"}) {
      benchmark::RegisterBenchmark((group + base + "tulvex").c_str(),
                                   [doc](benchmark::State& state) {
                                     for (auto _ : state) {
                                     }
                                     state.SkipWithError(doc->problem.c_str());
                                   });
    }
    return;
  }
  struct Group {
    char const* name;
    Options const* options;
    double vsSimdjson;
#ifdef TULVEX_HAVE_BSON
    bson_validate_flags_t bsonFlags;
    double vsBson;
#endif
  };
  Group const groups[] = {
#ifdef TULVEX_HAVE_BSON
      {"BM_Validate", &Options::Defaults, TargetVsSimdjson, BSON_VALIDATE_NONE, TargetVsBson},
      {"BM_ValidateUtf8", &utf8Options(), TargetVsSimdjsonUtf8, BSON_VALIDATE_UTF8,
       TargetVsBsonUtf8},
#else
      {"BM_Validate", &Options::Defaults, TargetVsSimdjson},
      {"BM_ValidateUtf8", &utf8Options(), TargetVsSimdjsonUtf8},
#endif
  };
  for (Group const& g : groups) {
    std::string const prefix = g.name + base;
    benchmark::RegisterBenchmark((prefix + "tulvex").c_str(), validateTulvex,
                                 &doc->tulvexDefault, g.options);
    benchmark::RegisterBenchmark((prefix + "tulvex_compact").c_str(), validateTulvex,
                                 &doc->tulvexCompact, g.options);
#ifdef TULVEX_HAVE_BSON
    benchmark::RegisterBenchmark((prefix + "bson").c_str(), validateBson, doc, g.bsonFlags,
                                 g.vsBson);
#endif
    // simdjson always checks UTF-8, so both groups run the same parse.
    benchmark::RegisterBenchmark((prefix + "simdjson").c_str(), parseSimdjson, doc,
                                 g.vsSimdjson);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path const dir = std::filesystem::path(TULVEX_CORPUS_DIR) / "json";
  std::vector<std::unique_ptr<Document>> docs;
  for (char const* name : CorpusDocuments) {
    std::filesystem::path const path = dir / (std::string(name) + ".json");
    if (!std::filesystem::exists(path)) {
      continue;
    }
    docs.push_back(loadDocument(path, name));
    Document const& d = *docs.back();
    std::string sizes = "json " + std::to_string(d.json.size()) + ", tulvex " +
                        std::to_string(d.tulvexDefault.size()) + ", compact " +
                        std::to_string(d.tulvexCompact.size());
#ifdef TULVEX_HAVE_BSON
    if (d.bson != nullptr) {
      sizes += ", bson " + std::to_string(d.bson->len) + (d.wrapped ? " (wrapped)" : "");
    }
#endif
    benchmark::AddCustomContext("bytes of " + d.name, sizes);
    registerDocument(docs.back().get());
  }
  if (docs.empty()) {
    std::fprintf(stderr, "PeersBench: no corpus documents under %s; nothing to measure\n",
                 dir.c_str());
    return 0;
  }
#ifndef TULVEX_HAVE_BSON
  benchmark::AddCustomContext("bson", "libbson not found: bson_validate not measured");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef TULVEX_HAVE_BSON
  for (auto& d : docs) {
    if (d->bson != nullptr) {
      bson_destroy(d->bson);
    }
  }
#endif
  return 0;
}
