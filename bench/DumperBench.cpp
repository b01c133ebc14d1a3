// JSON writing speed: Dumper::toString on the corpus documents and on
// generated ones shaped like them (string-heavy, object-heavy, double-heavy),
// each encoded in three layouts (sorted index tables, compact, unsorted
// index tables), side by side with RapidJSON's Writer over a Document of the
// same JSON and simdjson's serialisation of its DOM, in one process pinned
// to one processor. Then the cost per member as objects and arrays grow, and
// a long string written into a reused string.
//
// Names follow BM_<Group>/<document>-<layout>/<contender>; bench/summarize.py
// pairs the "tulvex..." contenders with the peers of the same group and
// input, by time per document. A peer's counter target_ratio is the ratio we
// aim for against it. A missing corpus file or peer library is an error.

#include "ValueWriter.h"
#include "tulvex/Builder.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sched.h>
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

// Peer time over ours that the writer must reach on every document.
constexpr double TargetVsRapidjson = 1.3;

struct Layout {
  char const* name;
  bool compact;
  bool unsorted;
};

constexpr Layout Layouts[] = {
    {"sorted", false, false}, {"compact", true, false}, {"unsorted", false, true}};

struct Document {
  std::string name; // document-layout
  std::string tulvex;
  std::string json;
};

// Fails the run: a missing input or peer must not drop a target silently.
[[noreturn]] void fail(std::string const& message) {
  std::fprintf(stderr, "DumperBench: %s\n", message.c_str());
  std::exit(1);
}

std::string encode(std::string_view json, Layout const& layout, std::string const& what) {
  Options options;
  options.buildCompact = layout.compact;
  options.buildUnsorted = layout.unsorted;
  try {
    return brenmoor::tulvex::fromJson(json, &options).toByteString();
  } catch (Exception const& e) {
    fail(what + ": conversion failed: " + e.what());
  }
}

void addDocuments(std::vector<std::unique_ptr<Document>>& docs, std::string const& name,
                  std::string_view json) {
  for (auto const& layout : Layouts) {
    auto doc = std::make_unique<Document>();
    doc->name = name + "-" + layout.name;
    doc->tulvex = encode(json, layout, doc->name);
    // Our text of it is the peers' input, so every side writes the same text.
    doc->json = Dumper::toString(Slice(reinterpret_cast<uint8_t const*>(doc->tulvex.data())));
    docs.push_back(std::move(doc));
  }
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void dumpTulvex(benchmark::State& state, Document const* doc) {
  Slice const value(reinterpret_cast<uint8_t const*>(doc->tulvex.data()));
  for (auto _ : state) {
    std::string text = Dumper::toString(value);
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state, doc->json.size());
}

#ifdef TULVEX_HAVE_RAPIDJSON
void writeRapidjson(benchmark::State& state, Document const* doc) {
  rapidjson::Document dom;
  dom.Parse(doc->json.data(), doc->json.size());
  if (dom.HasParseError()) {
    fail(doc->name + ": RapidJSON rejects the text");
  }
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    dom.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  setBytes(state, doc->json.size());
  state.counters["target_ratio"] = TargetVsRapidjson;
}

// Both writers in turn, one document each per iteration (which goes first
// alternates), every write timed on its own. The processors of this shared
// machine change speed for seconds at a time, and a write now and then
// takes many times as long, so separate benchmarks of the two writers, run
// at different moments, can differ by 2x in either direction; taken in
// turn, both meet the same conditions. The counter ratio_rapidjson is the
// peer's median time over ours (ours_us and rapidjson_us the medians),
// reported beside the targets, which stay the separate benchmarks above.
void dumpPaired(benchmark::State& state, Document const* doc) {
  using Clock = std::chrono::steady_clock;
  rapidjson::Document dom;
  dom.Parse(doc->json.data(), doc->json.size());
  if (dom.HasParseError()) {
    fail(doc->name + ": RapidJSON rejects the text");
  }
  Slice const value(reinterpret_cast<uint8_t const*>(doc->tulvex.data()));
  std::vector<double> times[2];
  auto const write = [&](int side) {
    Clock::time_point const start = Clock::now();
    if (side == 0) {
      std::string text = Dumper::toString(value);
      benchmark::DoNotOptimize(text.data());
    } else {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      dom.Accept(writer);
      benchmark::DoNotOptimize(buffer.GetString());
    }
    times[side].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  int first = 0;
  for (auto _ : state) {
    write(first);
    write(1 - first);
    first = 1 - first;
  }
  auto const median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (!times[0].empty()) {
    double const ours = median(times[0]);
    double const peer = median(times[1]);
    state.counters["ours_us"] = ours;
    state.counters["rapidjson_us"] = peer;
    state.counters["ratio_rapidjson"] = peer / ours;
  }
}
#endif

void writeSimdjson(benchmark::State& state, Document const* doc) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(doc->json).get(root) != simdjson::SUCCESS) {
    fail(doc->name + ": simdjson rejects the text");
  }
  for (auto _ : state) {
    std::string text = simdjson::to_string(root);
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state, doc->json.size());
}

void registerDocument(Document const* doc) {
  std::string const prefix = "BM_DumpJson/" + doc->name + "/";
  benchmark::RegisterBenchmark((prefix + "tulvex").c_str(), dumpTulvex, doc);
#ifdef TULVEX_HAVE_RAPIDJSON
  benchmark::RegisterBenchmark((prefix + "rapidjson").c_str(), writeRapidjson, doc);
  benchmark::RegisterBenchmark(("BM_DumpJsonPaired/" + doc->name + "/tulvex").c_str(), dumpPaired,
                               doc);
#endif
  benchmark::RegisterBenchmark((prefix + "simdjson").c_str(), writeSimdjson, doc);
}

// ---------------------------------------------------------------------------
// Cost per member as compounds grow

// An object of `n` keys inserted in shuffled order, so that its sorted index
// table and its storage order differ, with small integer values.
std::string wideObject(uint64_t n) {
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(n));
  brenmoor::tulvex::Builder b;
  b.openObject();
  char key[24];
  for (uint64_t id : ids) {
    std::snprintf(key, sizeof(key), "key%08llu", static_cast<unsigned long long>(id));
    b.addKey(key);
    b.add(static_cast<uint64_t>(id % 1000));
  }
  b.close();
  return b.toByteString();
}

std::string longArray(uint64_t n) {
  brenmoor::tulvex::Builder b;
  b.openArray();
  for (uint64_t i = 0; i < n; ++i) {
    b.add(static_cast<uint64_t>(i % 1000));
  }
  b.close();
  return b.toByteString();
}

struct Scaled {
  std::string group;
  uint64_t members;
  std::string value;
};

void dumpScaled(benchmark::State& state, Scaled const* s) {
  Slice const value(reinterpret_cast<uint8_t const*>(s->value.data()));
  std::string text;
  for (auto _ : state) {
    text.clear();
    brenmoor::tulvex::StringSink sink(&text);
    Dumper(&sink).dump(value);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["members"] = static_cast<double>(s->members);
}

// A 64 MiB ASCII string, written again and again into one string, as a
// server reuses its output buffer.
constexpr uint64_t LongStringBytes = 64ULL << 20;
constexpr double LongStringTarget = 4e9; // bytes per second

void dumpLongString(benchmark::State& state, std::string const* value) {
  Slice const s(reinterpret_cast<uint8_t const*>(value->data()));
  std::string text;
  for (auto _ : state) {
    text.clear();
    brenmoor::tulvex::StringSink sink(&text);
    Dumper(&sink).dump(s);
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state, LongStringBytes);
}

std::string longString() {
  std::string text(LongStringBytes, 'a');
  for (uint64_t i = 0; i < LongStringBytes; ++i) {
    text[i] = static_cast<char>(' ' + 1 + (i * 7919) % 90); // printable, no quote or backslash
    if (text[i] == '"' || text[i] == '\\' || text[i] == '/') {
      text[i] = 'x';
    }
  }
  brenmoor::tulvex::Builder b;
  b.add(std::string_view(text));
  return b.toByteString();
}

// Seconds per iteration of each run, by name, for the summary.
class TimeReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& r : runs) {
      // Single runs, or the median of repeated ones (make bench repeats).
      bool const median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type == Run::RT_Iteration || median) && !r.error_occurred) {
        double const s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        seconds[r.run_name.function_name] = s;
        auto const it = r.counters.find("members");
        if (it != r.counters.end()) {
          perMember[r.run_name.function_name] = s * 1e9 / it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> seconds;
  std::map<std::string, double> perMember;
};

void pinToThisProcessor() {
  int const cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    fail("cannot pin to one processor");
  }
}

} // namespace

int main(int argc, char** argv) {
#ifndef TULVEX_HAVE_RAPIDJSON
  fail("RapidJSON, the peer of the writer targets, was not found at build time");
#endif
  pinToThisProcessor();
  std::vector<std::unique_ptr<Document>> docs;
  Shapes shapes(20261222);
  addDocuments(docs, "strings", Dumper::toString(Slice(shapes.strings(2000).data())));
  addDocuments(docs, "objects", Dumper::toString(Slice(shapes.objects(3000).data())));
  addDocuments(docs, "doubles", Dumper::toString(Slice(shapes.doubles(40, 2500).data())));

  std::filesystem::path const dir = std::filesystem::path(TULVEX_CORPUS_DIR) / "json";
  for (char const* name : {"twitter", "citm_catalog", "canada"}) {
    std::filesystem::path const path = dir / (std::string(name) + ".json");
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path.string()).get(text) != simdjson::SUCCESS) {
      fail("cannot read corpus file " + path.string());
    }
    addDocuments(docs, name, std::string_view(text.data(), text.size()));
  }
  for (auto const& d : docs) {
    std::printf("%-22s value %9zu bytes, JSON %9zu bytes\n", d->name.c_str(), d->tulvex.size(),
                d->json.size());
    registerDocument(d.get());
  }

  std::vector<std::unique_ptr<Scaled>> scaled;
  for (uint64_t n : {8ULL, 64ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL}) {
    scaled.push_back(std::make_unique<Scaled>(Scaled{"keys", n, wideObject(n)}));
  }
  for (uint64_t n : {1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL}) {
    scaled.push_back(std::make_unique<Scaled>(Scaled{"members", n, longArray(n)}));
  }
  for (auto const& s : scaled) {
    std::string const name =
        "BM_DumpScale/" + s->group + "/" + std::to_string(s->members) + "/tulvex";
    benchmark::RegisterBenchmark(name.c_str(), dumpScaled, s.get());
  }
  std::string const longValue = longString();
  benchmark::RegisterBenchmark("BM_DumpString/64MiB/tulvex", dumpLongString, &longValue);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nTime per document, peer / tulvex (above 1: we are faster; target %.1f vs "
              "rapidjson):\n",
              TargetVsRapidjson);
  int met = 0;
  int targets = 0;
  for (auto const& d : docs) {
    std::string const base = "BM_DumpJson/" + d->name + "/";
    auto const ours = reporter.seconds.find(base + "tulvex");
    if (ours == reporter.seconds.end()) {
      continue; // filtered out
    }
    for (char const* peer : {"rapidjson", "simdjson"}) {
      auto const theirs = reporter.seconds.find(base + peer);
      if (theirs == reporter.seconds.end()) {
        continue;
      }
      double const ratio = theirs->second / ours->second;
      bool const target = std::string(peer) == "rapidjson";
      if (target) {
        ++targets;
        met += ratio >= TargetVsRapidjson ? 1 : 0;
      }
      std::printf("  %-22s vs %-10s %9.1f us vs %9.1f us  %5.2fx%s\n", d->name.c_str(), peer,
                  ours->second * 1e6, theirs->second * 1e6, ratio,
                  target ? (ratio >= TargetVsRapidjson ? "  met" : "  NOT MET") : "");
    }
  }
  std::printf("  writer targets met: %d of %d\n", met, targets);

  for (char const* group : {"keys", "members"}) {
    double lo = 0;
    double hi = 0;
    for (auto const& s : scaled) {
      auto const it = reporter.perMember.find("BM_DumpScale/" + s->group + "/" +
                                              std::to_string(s->members) + "/tulvex");
      if (s->group != group || it == reporter.perMember.end()) {
        continue;
      }
      lo = lo == 0 ? it->second : std::min(lo, it->second);
      hi = std::max(hi, it->second);
    }
    if (lo > 0) {
      std::printf("  cost per member over %s: %.2f to %.2f ns, spread %.2fx (target 2x)%s\n", group,
                  lo, hi, hi / lo, hi / lo <= 2 ? "  met" : "  NOT MET");
    }
  }
  auto const ls = reporter.seconds.find("BM_DumpString/64MiB/tulvex");
  if (ls != reporter.seconds.end()) {
    double const rate = static_cast<double>(LongStringBytes) / ls->second;
    std::printf("  64 MiB string into a reused string: %.2f GB/s (target %.0f GB/s)%s\n",
                rate / 1e9, LongStringTarget / 1e9,
                rate >= LongStringTarget ? "  met" : "  NOT MET");
  }
  benchmark::Shutdown();
  return 0;
}
