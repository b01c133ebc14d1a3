// JSON import: value mapping, numbers beyond 64 bits, errors, layouts, and
// every corpus document read back against the JSON parser's own view.

#include "tulvex/JsonParser.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "JsonTestCompare.h"
#include "TestUtil.h"
#include "tulvex/Validator.h"

using namespace brenmoor::tulvex;
using tulvex_json_test::corpusJsonFiles;
using tulvex_json_test::expectSliceMatches;
using tulvex_json_test::readWholeFile;
using tulvex_test::fromHex;
using tulvex_test::toHexText;

namespace {

std::string hexOf(Builder const& b) { return toHexText(b.data(), static_cast<std::size_t>(b.size())); }

std::string normHex(char const* hex) {
  auto bytes = fromHex(hex);
  return toHexText(bytes.data(), bytes.size());
}

/// The parser's own message for `json`, which the import must pass on.
char const* simdjsonMessage(std::string const& json) {
  simdjson::dom::parser p;
  return simdjson::error_message(p.parse(json).error());
}

}  // namespace

TEST(JsonImportTest, MapsValues) {
  struct Case {
    char const* json;
    char const* hex;
  };
  Case const cases[] = {
      {"null", "18"},
      {"true", "1a"},
      {"false", "19"},
      {"0", "30"},
      {" -6 ", "3a"},
      {"-7", "20 f9"},
      {"300", "29 2c 01"},
      {"18446744073709551615", "2f ff ff ff ff ff ff ff ff"},
      {"-9223372036854775808", "27 00 00 00 00 00 00 00 80"},
      {"1.5", "1b 00 00 00 00 00 00 f8 3f"},
      {"1.0", "1b 00 00 00 00 00 00 f0 3f"},
      {"1e2", "1b 00 00 00 00 00 00 59 40"},
      // Beyond 64 bits: the nearest double (2^64 and -(2^63 + 1) -> -2^63).
      {"18446744073709551616", "1b 00 00 00 00 00 00 f0 43"},
      {"-9223372036854775809", "1b 00 00 00 00 00 00 e0 c3"},
      {"\"a\\u00e9\"", "43 61 c3 a9"},
      {"\"\"", "40"},
      {"[]", "01"},
      {"{}", "0a"},
      {"[1,2,3]", "02 05 31 32 33"},
      {"[1,\"ab\"]", "06 09 02 31 42 61 62 03 04"},
      {"{\"b\":1,\"a\":[]}", "0b 0b 02 41 62 31 41 61 01 06 03"},
      // Digits inside strings are left alone; the number beside them widens.
      {"[\"99999999999999999999\",99999999999999999999]",
       "06 23 02 54 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 "
       "1b 40 8c b5 78 1d af 15 44 03 18"},
  };
  JsonParser parser;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.json);
    Builder b = parser.parse(c.json);
    ASSERT_TRUE(b.isSealed());
    EXPECT_EQ(normHex(c.hex), hexOf(b));
  }
}

TEST(JsonImportTest, LayoutsFollowTheOptions) {
  char const* const json = R"({"b":1,"a":[1,"x"]})";
  struct Case {
    bool compact;
    bool unsorted;
    char const* hex;
  };
  Case const cases[] = {
      {false, false, "0b 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 06 03"},
      {false, true, "0f 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 03 06"},
      {true, false, "14 0e 41 62 31 41 61 13 06 31 41 78 02 02"},
  };
  for (auto const& c : cases) {
    Options o;
    o.buildCompact = c.compact;
    o.buildUnsorted = c.unsorted;
    Builder b = fromJson(json, &o);
    EXPECT_EQ(normHex(c.hex), hexOf(b));
  }
}

TEST(JsonImportTest, ErrorsCarryTheParserText) {
  char const* const bad[] = {
      "",          "[1,2",       "{\"a\" 1}", "[1,]", "tru", "\"a\\ud800\"", "\"\x01\"",
      "[1] [2]",   "1e400",      "01",        "\"\xff\"", "{\"a\":1,}", "-",
      "123456789012345678901234567890e999999",
  };
  for (char const* json : bad) {
    SCOPED_TRACE(json);
    Builder b;
    b.openArray();
    b.add(1);
    try {
      JsonParser().parse(json, b);
      ADD_FAILURE() << "accepted";
    } catch (Exception const& ex) {
      EXPECT_EQ(Exception::ParseError, ex.errorCode());
      EXPECT_STREQ(simdjsonMessage(json), ex.what());
    }
    // Nothing was added: the array can be finished as it was.
    b.close();
    EXPECT_EQ("02 03 31", hexOf(b));
  }
  // A big integer is no defect of its own: the defect beside it is reported.
  try {
    fromJson("[99999999999999999999,");
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_STREQ(simdjsonMessage("[1e20,"), ex.what());
  }
}

TEST(JsonImportTest, AddsToAnOpenBuilder) {
  Builder b;
  b.openObject();
  b.addKey("doc");
  JsonParser parser;
  parser.parse("[true,null]", b);
  b.addKey("n");
  parser.parse("7", b);
  b.close();
  EXPECT_EQ(normHex("0b 10 02 43 64 6f 63 02 04 1a 18 41 6e 37 03 0b"), hexOf(b));

  // A builder error on an empty builder leaves it empty.
  Options o;
  o.checkAttributeUniqueness = true;
  Builder d(&o);
  try {
    JsonParser(&o).parse(R"({"a":1,"a":2})", d);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_EQ(Exception::DuplicateAttributeName, ex.errorCode());
  }
  EXPECT_TRUE(d.isEmpty());
  EXPECT_TRUE(d.isClosed());
}

TEST(JsonImportTest, NestingUpToTheParserLimit) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  Builder b = fromJson(deep);
  Validator v;
  EXPECT_NO_THROW(v.validate(b.data(), b.size()));
  std::string tooDeep(5000, '[');
  tooDeep += std::string(5000, ']');
  try {
    fromJson(tooDeep);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_EQ(Exception::ParseError, ex.errorCode());
    EXPECT_STREQ(simdjson::error_message(simdjson::DEPTH_ERROR), ex.what());
  }
}

TEST(JsonImportTest, CorpusDocumentsInEveryLayout) {
  auto const files = corpusJsonFiles();
  if (files.empty()) {
    GTEST_SKIP() << "corpus not present";
  }
  simdjson::dom::parser reference;
  for (auto const& path : files) {
    std::string const text = readWholeFile(path);
    simdjson::dom::element doc;
    ASSERT_EQ(simdjson::SUCCESS, reference.parse(text).get(doc)) << path;
    for (int layout = 0; layout < 3; ++layout) {
      SCOPED_TRACE(path + " layout " + std::to_string(layout));
      Options o;
      o.buildCompact = layout == 1;
      o.buildUnsorted = layout == 2;
      Builder b = fromJson(text, &o);
      Options strict;
      strict.validateUtf8Strings = true;
      Validator v(&strict);
      ASSERT_NO_THROW(v.validate(b.data(), b.size()));
      expectSliceMatches(doc, b.slice());
    }
  }
}

TEST(JsonImportTest, ReadmeExample) {
  // The library example of the README section, kept working.
  Builder b;
  b.openObject();
  b.add("name", "tulvex");
  b.addKey("tags");
  b.openArray();
  b.add("fast");
  b.add("small");
  b.close();
  b.add("version", 1.5);
  b.close();
  Slice const doc = b.slice();
  EXPECT_EQ(R"({"name":"tulvex","tags":["fast","small"],"version":1.5})", doc.toJson());

  Options compact;
  compact.buildCompact = true;
  Builder c = fromJson(R"({"a":[1,2,3]})", &compact);
  EXPECT_EQ(normHex("14 0b 41 61 13 06 31 32 33 03 01"), hexOf(c));
}

TEST(JsonImportTest, DamagedDocumentsFailCleanlyOrBuildValidValues) {
  // Documents with numbers beyond 64 bits take the widening path; damaged,
  // they must be refused with ParseError or give a value that validates.
  std::string const seeds[] = {
      R"({"a":[123456789012345678901234567890,-99999999999999999999,"x\"1\\"],"b":1.5e3})",
      R"([18446744073709551616,{"k":"99999999999999999999999"},-0,0.1e-2,true,null])",
  };
  uint32_t state = 777;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  char const alphabet[] = "0123456789-+.eE\"\\[]{},: tn";
  int accepted = 0;
  JsonParser parser;
  Validator v;
  for (auto const& seed : seeds) {
    for (int i = 0; i < 500; ++i) {
      std::string doc = seed;
      int const edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits; ++e) {
        std::size_t const at = next() % doc.size();
        if (next() % 4 == 0) {
          doc.erase(at, 1 + next() % 3);
        } else {
          doc[at] = alphabet[next() % (sizeof(alphabet) - 1)];
        }
        if (doc.empty()) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
          // GCC 12 at -O3 warns inside std::string's _M_replace here (GCC bug 105329,
          // a false -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
          doc = "0";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        }
      }
      try {
        Builder b = parser.parse(doc);
        ASSERT_NO_THROW(v.validate(b.data(), b.size())) << doc;
        ++accepted;
      } catch (Exception const& ex) {
        ASSERT_EQ(Exception::ParseError, ex.errorCode()) << doc;
      }
    }
  }
  EXPECT_GT(accepted, 0);
}
