// The writer takes a path of its own for StringSink (calls bound to the
// concrete type, members walked directly). Its text must match what any other
// sink receives, byte for byte, for every layout and option.

#include "ValueWriter.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;
namespace w = tulvex_test::writer;
using w::Bytes;
using w::Layout;

namespace {

// Any sink that is not a StringSink takes the virtual path.
class OtherSink final : public Sink {
public:
  std::string text;

  void push_back(char c) override { text.push_back(c); }

  void append(std::string const& s) override { text.append(s); }

  void append(char const* s) override { text.append(s); }

  void append(char const* d, uint64_t n) override { text.append(d, n); }

  void reserve(uint64_t) override {}
};

// Text (or error) through each path.
struct Outcome {
  std::string text;
  int error = -1;
};

Outcome viaStringSink(Bytes const& v, Options const& o) {
  Outcome r;
  std::string out;
  StringSink sink(&out);
  try {
    Dumper::dump(Slice(v.data()), &sink, &o);
  } catch (Exception const& e) {
    r.error = static_cast<int>(e.errorCode());
  }
  r.text = out;
  return r;
}

Outcome viaOtherSink(Bytes const& v, Options const& o) {
  Outcome r;
  OtherSink sink;
  try {
    Dumper::dump(Slice(v.data()), &sink, &o);
  } catch (Exception const& e) {
    r.error = static_cast<int>(e.errorCode());
  }
  r.text = sink.text;
  return r;
}

// A random value of every kind the loops special-case, nested up to `depth`.
Bytes randomValue(std::mt19937_64& rng, int depth) {
  static std::vector<std::string> const texts = {
      "", "id", "seatCategoryId", "a/b", "q\"uote", "back\\slash", "tab\there", "\x01",
      "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "a long text of more than sixteen bytes, plain",
      // Dropped bytes, a quote taken as a continuation byte, a sequence cut
      // off by the end (an error), sequences across 16-byte blocks.
      "\x80stray\xff\xf8", "q\xc3\"x", "fifteen bytes..\xe2\x82\xac\xe2\x82\xac", "tail\xe2\x82",
      std::string(40, 'x') +
          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + "\\",
      // Longer than the pieces the string is lengthened by.
      std::string(20000, 'p') + "\"" + std::string(20000, 'q') + "\n"};
  static std::vector<uint64_t> const numbers = {0,
                                                9,
                                                10,
                                                999999999,
                                                1000000000,
                                                1000000001,
                                                123456789012,
                                                UINT64_MAX,
                                                1ULL << 63,
                                                10000000000000000000ULL};
  int const kind = static_cast<int>(rng() % (depth > 0 ? 12 : 9));
  switch (kind) {
  case 0:
    return w::nullValue();
  case 1:
    return w::boolValue(rng() % 2 == 0);
  case 2:
    return w::smallInt(static_cast<int>(rng() % 16) - 6);
  case 3:
    return w::uintValue(numbers[rng() % numbers.size()]);
  case 4:
    return w::uintValue(rng() >> (rng() % 64));
  case 5:
    // The most negative value has no magnitude of its own type.
    return rng() % 8 == 0 ? w::intValue(INT64_MIN)
                          : w::intValue(-static_cast<int64_t>(rng() >> (1 + rng() % 63)));
  case 6: {
    // Non-finite values are refused or written as Strings, as the options say.
    static double const odd[] = {std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -0.0};
    return rng() % 8 == 0 ? w::doubleValue(odd[rng() % 4])
                          : w::doubleValue(static_cast<double>(rng() % 100000) / 64.0);
  }
  case 7:
  case 8:
    return w::stringValue(texts[rng() % texts.size()], rng() % 8 == 0);
  case 9:
  case 10: {
    std::vector<w::Member> members;
    std::size_t const n = rng() % 6;
    bool integerKeys = false;
    for (std::size_t i = 0; i < n; ++i) {
      bool const integerKey = rng() % 5 == 0;
      integerKeys = integerKeys || integerKey;
      Bytes key = integerKey ? w::uintValue(1 + rng() % 2)
                             : w::stringValue(texts[rng() % texts.size()] + std::to_string(i));
      members.emplace_back(std::move(key), randomValue(rng, depth - 1));
    }
    // Sorted index tables are built for String keys only.
    Layout const layouts[] = {Layout::Unsorted, Layout::Compact, Layout::Indexed};
    Layout layout = layouts[rng() % (integerKeys ? 2 : 3)];
    layout.padded = rng() % 4 == 0;
    return rng() % 2 == 0 ? w::objectValueReversed(members, layout)
                          : w::objectValue(members, layout);
  }
  default: {
    std::vector<Bytes> members;
    std::size_t const n = rng() % 6;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(randomValue(rng, depth - 1));
    }
    Layout layout = rng() % 2 == 0 ? Layout::Indexed : Layout::Compact;
    layout.padded = rng() % 4 == 0;
    return w::arrayValue(members, layout);
  }
  }
}

// Integer keys are translated through the default options' translator.
class TranslatorScope {
public:
  TranslatorScope() : _saved(Options::Defaults.attributeTranslator) {
    translator.add("one", 1);
    Options::Defaults.attributeTranslator = &translator;
  }

  ~TranslatorScope() { Options::Defaults.attributeTranslator = _saved; }

  TranslatorScope(TranslatorScope const&) = delete;
  TranslatorScope& operator=(TranslatorScope const&) = delete;

  AttributeTranslator translator;

private:
  AttributeTranslator* _saved;
};

} // namespace

TEST(DumperSinkPathsTest, StringSinkTextMatchesAnyOtherSink) {
  // Key 2 has no translation: that member fails, on both paths alike.
  TranslatorScope scope;
  std::vector<std::function<void(Options&)>> const tweaks = {
      [](Options&) {},
      [](Options& o) { o.membersInIndexOrder = false; },
      [](Options& o) { o.indentedOutput = true; },
      [](Options& o) { o.spacedSingleLine = true; },
      [](Options& o) { o.nonFiniteAsString = true; },
      [](Options& o) {
        o.escapeSlash = true;
        o.escapeNonAscii = true;
        o.membersInIndexOrder = false;
      },
  };
  std::mt19937_64 rng(20261222);
  for (int round = 0; round < 400; ++round) {
    Bytes const v = randomValue(rng, 4);
    for (std::size_t t = 0; t < tweaks.size(); ++t) {
      SCOPED_TRACE("round " + std::to_string(round) + " options " + std::to_string(t));
      Options o;
      tweaks[t](o);
      Outcome const a = viaStringSink(v, o);
      Outcome const b = viaOtherSink(v, o);
      ASSERT_EQ(a.error, b.error);
      ASSERT_EQ(a.text, b.text);
    }
  }
}

TEST(DumperSinkPathsTest, MemberOrdersAtEveryWidth) {
  // Stored b, a, c; sorted index a, b, c; a reversed unsorted index c, a, b.
  std::vector<w::Member> const members = {{w::stringValue("b"), w::uintValue(1000000000)},
                                          {w::stringValue("a"), w::stringValue("x")},
                                          {w::stringValue("c"), w::nullValue()}};
  Options storage;
  storage.membersInIndexOrder = false;
  for (unsigned width : {1U, 2U, 4U, 8U}) {
    SCOPED_TRACE(width);
    Bytes const sorted = w::objectValue(members, {Layout::Indexed, width});
    Bytes const reversed = w::objectValueReversed(members, {Layout::Unsorted, width});
    EXPECT_EQ(Dumper::toString(Slice(sorted.data())), "{\"a\":\"x\",\"b\":1000000000,\"c\":null}");
    EXPECT_EQ(Dumper::toString(Slice(reversed.data())),
              "{\"c\":null,\"a\":\"x\",\"b\":1000000000}");
    for (Bytes const& v : {sorted, reversed}) {
      EXPECT_EQ(Dumper::toString(Slice(v.data()), &storage),
                "{\"b\":1000000000,\"a\":\"x\",\"c\":null}");
    }
  }
}
