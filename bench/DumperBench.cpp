// JSON writing speed: Dumper::toString on generated documents shaped like the
// corpus (string-heavy, object-heavy, double-heavy), side by side with
// RapidJSON's Writer over a Document of the same JSON and simdjson's
// serialisation of its DOM. When the corpus is present its documents are
// measured too, converted with the JSON import.
//
// Names follow BM_<Group>/<document>/<contender>; bench/summarize.py pairs
// the "tulvex..." contenders with the peers of the same group and document.
// A peer's counter target_ratio is the ratio we aim for against it. Each
// contender's rate counts the bytes of the text it wrote itself.

#include "ValueWriter.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

#ifdef TULVEX_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;
namespace w = tulvex_test::writer;
using w::Bytes;

// ---------------------------------------------------------------------------
// Generated documents

class Shapes {
public:
  explicit Shapes(uint64_t seed) : _rng(seed) {}

  /// Like a feed of short messages: most of the bytes are in string values
  /// (some non-ASCII, some escapes, URLs with slashes), keyed by short names.
  Bytes strings(int statuses) {
    std::vector<Bytes> items;
    for (int i = 0; i < statuses; ++i) {
      uint64_t const id = 500000000000000000ULL + pick(1000000000);
      std::vector<w::Member> user = {
          {w::stringValue("id"), w::uintValue(pick(3000000000U))},
          {w::stringValue("name"), w::stringValue(words(2, 20))},
          {w::stringValue("screen_name"), w::stringValue(word(12))},
          {w::stringValue("location"), w::stringValue(pick(3) == 0 ? japanese(6) : words(2, 8))},
          {w::stringValue("description"),
           w::stringValue(pick(4) == 0 ? japanese(40) : sentence(120))},
          {w::stringValue("url"),
           pick(2) ? w::stringValue(std::string("http://t.co/").append(word(10))) : w::nullValue()},
          {w::stringValue("followers_count"), w::uintValue(pick(100000))},
          {w::stringValue("created_at"), w::stringValue("Sun Aug 31 00:29:15 +0000 2014")},
          {w::stringValue("verified"), w::boolValue(false)},
          {w::stringValue("lang"), w::stringValue("en")},
      };
      std::vector<w::Member> status = {
          {w::stringValue("created_at"), w::stringValue("Sun Aug 31 00:29:15 +0000 2014")},
          {w::stringValue("id"), w::uintValue(id)},
          {w::stringValue("id_str"), w::stringValue(std::to_string(id))},
          {w::stringValue("text"), w::stringValue(pick(4) == 0 ? japanese(50) : sentence(140))},
          {w::stringValue("source"),
           w::stringValue("<a href=\"http://twitter.com/download/iphone\" rel=\"nofollow\">"
                          "Twitter for iPhone</a>")},
          {w::stringValue("truncated"), w::boolValue(false)},
          {w::stringValue("in_reply_to_status_id"), w::nullValue()},
          {w::stringValue("user"), w::objectValue(user)},
          {w::stringValue("retweet_count"), w::uintValue(pick(100))},
          {w::stringValue("favorited"), w::boolValue(false)},
          {w::stringValue("lang"), w::stringValue(pick(4) == 0 ? "ja" : "en")},
      };
      items.push_back(w::objectValue(status));
    }
    return w::objectValue({{w::stringValue("statuses"), w::arrayValue(items)}});
  }

  /// Like an event catalogue: many small objects of integers, short strings,
  /// nulls and little arrays.
  Bytes objects(int events) {
    std::vector<w::Member> eventMap;
    std::vector<Bytes> performances;
    for (int i = 0; i < events; ++i) {
      uint64_t const id = 138586341 + static_cast<uint64_t>(i) * 4;
      std::vector<Bytes> topics = {w::uintValue(324846099), w::uintValue(107888604)};
      if (pick(2))
        topics.push_back(w::uintValue(324846100));
      eventMap.emplace_back(
          w::stringValue(std::to_string(id)),
          w::objectValue(
              {{w::stringValue("description"), w::nullValue()},
               {w::stringValue("id"), w::uintValue(id)},
               {w::stringValue("logo"),
                pick(3) ? w::nullValue() : w::stringValue("/images/UE0AAAAACEKo6QAAAAZDSVRN")},
               {w::stringValue("name"), w::stringValue(words(3, 30))},
               {w::stringValue("subTopicIds"),
                w::arrayValue({w::uintValue(337184269), w::uintValue(337184283)})},
               {w::stringValue("subjectCode"), w::nullValue()},
               {w::stringValue("subtitle"), w::nullValue()},
               {w::stringValue("topicIds"), w::arrayValue(topics)}}));
      std::vector<Bytes> prices;
      for (int p = 0; p < 3; ++p) {
        prices.push_back(
            w::objectValue({{w::stringValue("amount"), w::uintValue(90250 + pick(10000))},
                            {w::stringValue("audienceSubCategoryId"), w::uintValue(337100890)},
                            {w::stringValue("seatCategoryId"), w::uintValue(338937295)}}));
      }
      std::vector<Bytes> seats;
      for (int s = 0; s < 2; ++s) {
        seats.push_back(w::objectValue(
            {{w::stringValue("areas"),
              w::arrayValue({w::objectValue({{w::stringValue("areaId"), w::uintValue(205705999)},
                                             {w::stringValue("blockIds"), w::arrayValue({})}}),
                             w::objectValue({{w::stringValue("areaId"), w::uintValue(205705998)},
                                             {w::stringValue("blockIds"), w::arrayValue({})}})})},
             {w::stringValue("seatCategoryId"), w::uintValue(338937295)}}));
      }
      performances.push_back(
          w::objectValue({{w::stringValue("eventId"), w::uintValue(id)},
                          {w::stringValue("id"), w::uintValue(339887544 + pick(1000))},
                          {w::stringValue("logo"), w::nullValue()},
                          {w::stringValue("name"), w::nullValue()},
                          {w::stringValue("prices"), w::arrayValue(prices)},
                          {w::stringValue("seatCategories"), w::arrayValue(seats)},
                          {w::stringValue("seatMapImage"), w::nullValue()},
                          {w::stringValue("start"), w::uintValue(1372701600000ULL)},
                          {w::stringValue("venueCode"), w::stringValue("PLEYEL_PLEYEL")}}));
    }
    return w::objectValue({{w::stringValue("events"), w::objectValue(eventMap)},
                           {w::stringValue("performances"), w::arrayValue(performances)}});
  }

  /// Like a map outline: long arrays of coordinate pairs of doubles with
  /// 15 to 17 significant digits.
  Bytes doubles(int rings, int points) {
    std::vector<Bytes> polygon;
    for (int r = 0; r < rings; ++r) {
      std::vector<Bytes> ring;
      double x = -65.613616999999977 + static_cast<double>(pick(1000)) / 10;
      double y = 43.420273000000009 + static_cast<double>(pick(1000)) / 100;
      for (int p = 0; p < points; ++p) {
        x += std::uniform_real_distribution<double>(-0.01, 0.01)(_rng);
        y += std::uniform_real_distribution<double>(-0.01, 0.01)(_rng);
        ring.push_back(w::arrayValue({w::doubleValue(x), w::doubleValue(y)}, w::Layout::Unindexed));
      }
      polygon.push_back(w::arrayValue(ring, w::Layout::Unindexed));
    }
    Bytes const geometry =
        w::objectValue({{w::stringValue("type"), w::stringValue("Polygon")},
                        {w::stringValue("coordinates"), w::arrayValue(polygon)}});
    Bytes const feature =
        w::objectValue({{w::stringValue("type"), w::stringValue("Feature")},
                        {w::stringValue("properties"),
                         w::objectValue({{w::stringValue("name"), w::stringValue("Canada")}})},
                        {w::stringValue("geometry"), geometry}});
    return w::objectValue({{w::stringValue("type"), w::stringValue("FeatureCollection")},
                           {w::stringValue("features"), w::arrayValue({feature})}});
  }

private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(_rng); }

  std::string word(uint64_t maxLength) {
    std::string s;
    uint64_t const n = 2 + pick(maxLength - 1);
    for (uint64_t i = 0; i < n; ++i)
      s.push_back(static_cast<char>('a' + pick(26)));
    return s;
  }

  std::string words(uint64_t count, uint64_t maxLength) {
    std::string s = word(maxLength / count + 2);
    for (uint64_t i = 1; i < count; ++i) {
      s.push_back(' ');
      s.append(word(maxLength / count + 2));
    }
    return s;
  }

  // ASCII prose with the odd mention, URL, quote and line break.
  std::string sentence(uint64_t length) {
    std::string s;
    while (s.size() < length) {
      static char const* const prefixes[] = {"@", "http://t.co/", "\"", "\n", "#"};
      uint64_t const kind = pick(20);
      if (kind < 5)
        s.append(prefixes[kind]);
      if (kind != 3)
        s.append(word(kind == 2 || kind == 4 ? 8 : 10));
      if (kind == 2)
        s.push_back('"');
      if (kind != 3)
        s.push_back(' ');
    }
    return s;
  }

  // Three-byte characters with ASCII punctuation between them.
  std::string japanese(uint64_t characters) {
    std::string s;
    for (uint64_t i = 0; i < characters; ++i) {
      if (pick(8) == 0) {
        s.push_back(pick(2) ? ' ' : '@');
        continue;
      }
      uint32_t const cp = static_cast<uint32_t>(0x3041 + pick(0x9fa0 - 0x3041));
      s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    return s;
  }

  std::mt19937_64 _rng;
};

// ---------------------------------------------------------------------------
// Documents and contenders

// Ratios we aim for against each peer (peer time / our time).
constexpr double TargetVsRapidjson = 1.0;

struct Document {
  std::string name;
  std::string tulvex;         // the value's bytes
  std::string json;           // our text of it, the input of the peers
  double rapidjsonTarget = 0; // 0: reported only
  std::string problem;
};

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void dumpTulvex(benchmark::State& state, Document const* doc) {
  Slice const value(reinterpret_cast<uint8_t const*>(doc->tulvex.data()));
  std::size_t written = 0;
  for (auto _ : state) {
    std::string text = Dumper::toString(value);
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state, written);
}

#ifdef TULVEX_HAVE_RAPIDJSON
void writeRapidjson(benchmark::State& state, Document const* doc) {
  rapidjson::Document dom;
  dom.Parse(doc->json.data(), doc->json.size());
  if (dom.HasParseError()) {
    state.SkipWithError("RapidJSON rejects the text");
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    dom.Accept(writer);
    written = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  setBytes(state, written);
  if (doc->rapidjsonTarget > 0)
    state.counters["target_ratio"] = doc->rapidjsonTarget;
}
#endif

void writeSimdjson(benchmark::State& state, Document const* doc) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(doc->json).get(root) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson rejects the text");
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    std::string text = simdjson::to_string(root);
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state, written);
}

std::unique_ptr<Document> generated(std::string name, Bytes const& value, double target) {
  auto doc = std::make_unique<Document>();
  doc->name = std::move(name);
  doc->tulvex.assign(value.begin(), value.end());
  doc->rapidjsonTarget = target;
  try {
    brenmoor::tulvex::Validator(&Options::Defaults).validate(value.data(), value.size(), false);
    doc->json = Dumper::toString(Slice(value.data()));
  } catch (Exception const& e) {
    doc->problem = std::string("generated value: ") + e.what();
  }
  return doc;
}

std::unique_ptr<Document> fromCorpus(std::filesystem::path const& path, std::string name,
                                     double target) {
  auto doc = std::make_unique<Document>();
  doc->name = std::move(name);
  doc->rapidjsonTarget = target;
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path.string()).get(text) != simdjson::SUCCESS) {
    doc->problem = "cannot read " + path.string();
    return doc;
  }
  try {
    doc->tulvex =
        brenmoor::tulvex::fromJson(std::string_view(text.data(), text.size())).toByteString();
    doc->json = Dumper::toString(Slice(reinterpret_cast<uint8_t const*>(doc->tulvex.data())));
  } catch (Exception const& e) {
    doc->problem = std::string("conversion failed: ") + e.what();
  }
  return doc;
}

void registerDocument(Document const* doc) {
  std::string const prefix = "BM_DumpJson/" + doc->name + "/";
  if (!doc->problem.empty()) {
    benchmark::RegisterBenchmark((prefix + "tulvex").c_str(), [doc](benchmark::State& state) {
      for (auto _ : state) {
      }
      state.SkipWithError(doc->problem.c_str());
    });
    return;
  }
  benchmark::RegisterBenchmark((prefix + "tulvex").c_str(), dumpTulvex, doc);
#ifdef TULVEX_HAVE_RAPIDJSON
  benchmark::RegisterBenchmark((prefix + "rapidjson").c_str(), writeRapidjson, doc);
#endif
  benchmark::RegisterBenchmark((prefix + "simdjson").c_str(), writeSimdjson, doc);
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<Document>> docs;
  Shapes shapes(20261222);
  docs.push_back(generated("strings", shapes.strings(2000), TargetVsRapidjson));
  docs.push_back(generated("objects", shapes.objects(3000), TargetVsRapidjson));
  docs.push_back(generated("doubles", shapes.doubles(40, 2500), 0));

  std::filesystem::path const dir = std::filesystem::path(TULVEX_CORPUS_DIR) / "json";

  struct CorpusDocument {
    char const* name;
    double target;
  };

  for (auto const& c :
       {CorpusDocument{"twitter", TargetVsRapidjson},
        CorpusDocument{"citm_catalog", TargetVsRapidjson}, CorpusDocument{"canada", 0}}) {
    std::filesystem::path const path = dir / (std::string(c.name) + ".json");
    if (std::filesystem::exists(path)) {
      docs.push_back(fromCorpus(path, c.name, c.target));
    }
  }
  for (auto const& d : docs) {
    std::printf("%-14s value %9zu bytes, JSON %9zu bytes%s%s\n", d->name.c_str(), d->tulvex.size(),
                d->json.size(), d->problem.empty() ? "" : "  ", d->problem.c_str());
    registerDocument(d.get());
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
