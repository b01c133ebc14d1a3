// JSON import: value mapping, numbers beyond 64 bits, errors, layouts, and
// every corpus document read back against the JSON parser's own view.

#include "JsonTestCompare.h"
#include "TestUtil.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Validator.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <string>

using namespace brenmoor::tulvex;
using tulvex_json_test::corpusJsonFiles;
using tulvex_json_test::expectSliceMatches;
using tulvex_json_test::readWholeFile;
using tulvex_test::fromHex;
using tulvex_test::toHexText;

namespace {

std::string hexOf(Builder const& b) {
  return toHexText(b.data(), static_cast<std::size_t>(b.size()));
}

std::string normHex(char const* hex) {
  auto bytes = fromHex(hex);
  return toHexText(bytes.data(), bytes.size());
}

/// The parser's own message for `json`, which the import must pass on.
char const* simdjsonMessage(std::string const& json) {
  simdjson::dom::parser p;
  return simdjson::error_message(p.parse(json).error());
}

/// Every test runs twice: through the DOM and through the token stream.
class JsonImportTest : public ::testing::TestWithParam<bool> {
protected:
  JsonParser makeParser(Options const* options = &Options::Defaults) const {
    JsonParser parser(options);
    if (GetParam()) {
      parser.setDomLimit(0);
    }
    return parser;
  }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnds, JsonImportTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& param) {
                           return param.param ? "TokenStream" : "Dom";
                         });

TEST_P(JsonImportTest, MapsValues) {
  struct Case {
    char const* json;
    char const* hex;
  };

  Case const cases[] = {
      {"null", "18"},
      // Scalars at the top followed by any white space.
      {"null\r", "18"},
      {"false \n", "19"},
      {"\ttrue\t", "1a"},
      {" 12 \r\n", "28 0c"},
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
      // More than 19 digits, and an exponent of more than 19 digits.
      {"18446744.73709551616", "1b ab 24 cb 8b 99 97 71 41"},
      {"[1234567890123456789.0,-0.1844674473709551616]",
       "02 14 1b 81 e9 7d f4 10 22 b1 43 1b e2 42 d1 1a a1 9c c7 bf"},
      {"[1e-99999999999999999999]", "02 0b 1b 00 00 00 00 00 00 00 00"},
      {"-0.1844674407370796881715", "1b e9 3f 92 0c a1 9c c7 bf"}, // a leading zero, many digits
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
  JsonParser parser = makeParser();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.json);
    Builder b = parser.parse(c.json);
    ASSERT_TRUE(b.isSealed());
    EXPECT_EQ(normHex(c.hex), hexOf(b));
  }
  // A number at the top stays an integer however much space follows it.
  EXPECT_EQ("28 0c", hexOf(parser.parse("12" + std::string(3000, ' '))));
}

TEST_P(JsonImportTest, LayoutsFollowTheOptions) {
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
    Builder b = makeParser(&o).parse(json);
    EXPECT_EQ(normHex(c.hex), hexOf(b));
  }
}

TEST_P(JsonImportTest, ErrorsCarryTheParserTextAndThePlace) {
  struct Case {
    char const* json;
    uint64_t offset; // where the defect is
  };

  Case const bad[] = {
      {"", 0},
      {"  ", 2},
      {"[1,2", 4},
      {"{\"a\" 1}", 5},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"tru", 0},
      {"[nul]", 1},
      {"\"a\\ud800\"", 2},
      {"\"a\\x\"", 2},
      {"[\"\x01\"]", 2},
      {"[1] [2]", 4},
      {"1e400", 0},
      {"[0,1e400]", 3},
      {"[1e99999999999999999999]", 1},
      {"01", 1},
      {"[\"a\xff\"]", 3},
      {"{\"a\":1,}", 7},
      {"-", 1},
      {"{\"k\":[1,\"abc", 8},
      {"123456789012345678901234567890e999999", 0},
      {"\n\n  [1,\n   ]", 11},
  };
  for (auto const& c : bad) {
    SCOPED_TRACE(c.json);
    Builder b;
    b.openArray();
    b.add(1);
    try {
      makeParser().parse(c.json, b);
      ADD_FAILURE() << "accepted";
    } catch (Exception const& ex) {
      EXPECT_EQ(Exception::ParseError, ex.errorCode());
      EXPECT_STREQ(simdjsonMessage(c.json), ex.what());
      EXPECT_EQ(c.offset, ex.offset());
    }
    // Nothing was added: the array can be finished as it was.
    b.close();
    EXPECT_EQ("02 03 31", hexOf(b));
  }
  // A big integer is no defect of its own: the defect beside it is reported.
  try {
    makeParser().parse("[99999999999999999999,");
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_STREQ(simdjsonMessage("[1e20,"), ex.what());
    EXPECT_EQ(22u, ex.offset());
  }
}

TEST_P(JsonImportTest, PaddedTextsNeedNoCopy) {
  // Whatever the padding holds, the text alone counts: closing brackets and
  // quotes after an unclosed text do not close it.
  char const* const texts[] = {"[[1]", "{\"a\":[1,2]", "\"ab", "[1,2]", "{\"a\":{}}", "12", "nul"};
  for (char pad : {']', '}', '"', ' ', '\0'}) {
    for (char const* json : texts) {
      SCOPED_TRACE(std::string(json) + " padded with " + pad);
      std::string buffer(json);
      std::size_t const size = buffer.size();
      buffer.append(JsonParser::TextPadding, pad);
      std::string const expected = [&] {
        try {
          return hexOf(makeParser().parse(json));
        } catch (Exception const& ex) {
          return std::string(ex.what()) + " at " + std::to_string(ex.offset());
        }
      }();
      Builder b;
      std::string got;
      try {
        makeParser().parsePadded(std::string_view(buffer.data(), size), b);
        got = hexOf(b);
      } catch (Exception const& ex) {
        got = std::string(ex.what()) + " at " + std::to_string(ex.offset());
      }
      EXPECT_EQ(expected, got);
    }
  }
}

TEST_P(JsonImportTest, TextPositionCountsLinesAndBytes) {
  std::string_view const text = "ab\n\ncd\xc3\xa9"
                                "f\n";

  struct Case {
    uint64_t offset, line, column;
  };

  Case const cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1},  {4, 3, 1},
                        {8, 3, 5}, {9, 3, 6}, {10, 4, 1}, {99, 4, 1}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.offset);
    TextPosition const p = textPosition(text, c.offset);
    EXPECT_EQ(c.line, p.line);
    EXPECT_EQ(c.column, p.column);
  }
}

TEST_P(JsonImportTest, ByteOrderMarkAtTheStartIsSkipped) {
  EXPECT_EQ(normHex("02 04 31 32"), hexOf(makeParser().parse("\xef\xbb\xbf[1,2]")));
  // Only one, only at the start, and counted in the offset.
  char const* const bad[] = {"\xef\xbb\xbf\xef\xbb\xbf[1]", " \xef\xbb\xbf[1]",
                             "[\xef\xbb\xbf\x31]", "\xef\xbb\xbf"};
  uint64_t const offsets[] = {3, 1, 1, 3};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    try {
      makeParser().parse(bad[i]);
      ADD_FAILURE();
    } catch (Exception const& ex) {
      EXPECT_EQ(Exception::ParseError, ex.errorCode());
      EXPECT_EQ(offsets[i], ex.offset());
    }
  }
}

TEST_P(JsonImportTest, LinesBecomeOneArray) {
  struct Case {
    char const* text;
    char const* hex;
  };

  Case const cases[] = {
      {"1\n2\n3\n", "02 05 31 32 33"},
      {"1\r\n\r\n  \n\t2", "02 04 31 32"}, // CRLF, blank lines, no final newline
      {"\xef\xbb\xbf{\"a\":true}\n[]", "06 0d 02 0b 07 01 41 61 1a 03 01 03 0a"},
      {"", "01"},
      {"\n \n", "01"},
      {"\"x\"\n99999999999999999999\n", "06 10 02 41 78 1b 40 8c b5 78 1d af 15 44 03 05"},
  };
  JsonParser parser = makeParser();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Builder b = parser.parseLines(c.text);
    EXPECT_EQ(normHex(c.hex), hexOf(b));
  }
}

TEST_P(JsonImportTest, LinesErrorsNameTheLine) {
  struct Case {
    char const* text;
    uint64_t offset, line, column;
  };

  Case const bad[] = {
      {"1\n2 3\n4", 4, 2, 3}, // two values on one line
      {"[1,\n2]", 3, 1, 4},   // a value may not span lines
      {"1\n\n\n{\"a\":}", 9, 4, 6},
      {"1\n\xef\xbb\xbf"
       "2",
       2, 2, 1}, // a byte order mark only at the start
  };
  for (auto const& c : bad) {
    SCOPED_TRACE(c.text);
    Builder b;
    b.openObject();
    b.addKey("k");
    try {
      makeParser().parseLines(c.text, b);
      ADD_FAILURE();
    } catch (Exception const& ex) {
      EXPECT_EQ(Exception::ParseError, ex.errorCode());
      EXPECT_EQ(c.offset, ex.offset());
      TextPosition const p = textPosition(c.text, ex.offset());
      EXPECT_EQ(c.line, p.line);
      EXPECT_EQ(c.column, p.column);
    }
    // The builder is as it was: the key still waits for its value.
    b.add(7);
    b.close();
    EXPECT_EQ(normHex("0b 07 01 41 6b 37 03"), hexOf(b));
  }
}

TEST_P(JsonImportTest, LinesFedOneAtATime) {
  // The streaming form: one parse per line into an open array gives the
  // same bytes as parseLines over the whole text.
  std::string const lines[] = {R"({"id":1,"tags":["a","b"]})", "", R"([1.5,null])", "\"\\u00e9\""};
  std::string text;
  Builder streamed;
  streamed.openArray();
  JsonParser parser = makeParser();
  for (auto const& line : lines) {
    text += line + "\n";
    if (!JsonParser::isBlankLine(line)) {
      parser.parse(line, streamed);
    }
  }
  streamed.close();
  EXPECT_EQ(hexOf(parser.parseLines(text)), hexOf(streamed));
  EXPECT_TRUE(JsonParser::isBlankLine(" \t\r"));
  EXPECT_FALSE(JsonParser::isBlankLine(" x"));
}

TEST_P(JsonImportTest, AddsToAnOpenBuilder) {
  Builder b;
  b.openObject();
  b.addKey("doc");
  JsonParser parser = makeParser();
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
    makeParser(&o).parse(R"({"a":1,"a":2})", d);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_EQ(Exception::DuplicateAttributeName, ex.errorCode());
  }
  EXPECT_TRUE(d.isEmpty());
  EXPECT_TRUE(d.isClosed());

  // One that holds open values is left as it was too.
  Builder e(&o);
  e.openArray();
  e.add(1);
  EXPECT_THROW(makeParser(&o).parse(R"([{"a":1,"a":2}])", e), Exception);
  e.close();
  EXPECT_EQ("02 03 31", hexOf(e));

  // A defect of the text counts before a repeated key, wherever it is.
  try {
    makeParser(&o).parse(R"([{"a":1,"a":2}] x)", d);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_EQ(Exception::ParseError, ex.errorCode());
    EXPECT_EQ(16u, ex.offset());
  }
}

TEST_P(JsonImportTest, CorpusDocumentsInEveryLayout) {
  auto const files = corpusJsonFiles();
  if (files.empty()) {
    return; // reported by the lookup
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
      Builder b = makeParser(&o).parse(text);
      Options strict;
      strict.validateUtf8Strings = true;
      Validator v(&strict);
      ASSERT_NO_THROW(v.validate(b.data(), b.size()));
      expectSliceMatches(doc, b.slice());
    }
  }
}

TEST_P(JsonImportTest, ReadmeExample) {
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
  Builder c = makeParser(&compact).parse(R"({"a":[1,2,3]})");
  EXPECT_EQ(normHex("14 0b 41 61 13 06 31 32 33 03 01"), hexOf(c));
}

TEST_P(JsonImportTest, DamagedDocumentsGetTheParsersVerdict) {
  // Damaged documents must be refused with ParseError or give a value that
  // validates; wherever the JSON parser's DOM judges them alone (no number
  // beyond 64 bits in play), the import must agree with it and build the
  // same data. The first two take the path of numbers beyond 64 bits.
  std::string const seeds[] = {
      R"({"a":[123456789012345678901234567890,-99999999999999999999,"x\"1\\"],"b":1.5e3})",
      R"([18446744073709551616,{"k":"99999999999999999999999"},-0,0.1e-2,true,null])",
      R"({"id":[1,-2,{"t":"\u00e9\ud83d\ude00","u":[[],{}]}],"f":false,"n":null,"d":-1.25E-3})",
      R"([{"a":{"b":[1,2,{"c":"d"}]}},"e\n",[true,[false,[null]]],{}])",
  };
  uint32_t state = 777;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  char const alphabet[] = "0123456789-+.eE\"\\[]{},: tnu\x01\xc3\xa9";
  int accepted = 0;
  int compared = 0;
  JsonParser parser = makeParser();
  simdjson::dom::parser reference;
  Validator v;
  for (auto const& seed : seeds) {
    for (int i = 0; i < 1500; ++i) {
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
      SCOPED_TRACE(doc);
      simdjson::dom::element expected;
      auto const verdict = reference.parse(doc).get(expected);
      bool const judged = verdict != simdjson::NUMBER_ERROR;
      try {
        Builder b = parser.parse(doc);
        ASSERT_NO_THROW(v.validate(b.data(), b.size()));
        ++accepted;
        if (judged) {
          ASSERT_EQ(simdjson::SUCCESS, verdict) << "accepted what the parser refuses";
          expectSliceMatches(expected, b.slice());
          ++compared;
        }
      } catch (Exception const& ex) {
        ASSERT_EQ(Exception::ParseError, ex.errorCode());
        ASSERT_LE(ex.offset(), doc.size());
        if (judged) {
          ASSERT_NE(simdjson::SUCCESS, verdict) << "refused what the parser accepts";
          EXPECT_STREQ(simdjson::error_message(verdict), ex.what());
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(compared, 3000);
}

// Arrays of doubles only are written whole by the DOM front end; the token
// stream builds them member by member. Both must give the same bytes for
// every header width, nesting depth (the room left for headers differs by
// depth) and layout.
TEST(JsonImportDoubleArrays, SameBytesAsMemberByMember) {
  auto doubles = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) {
        s += ',';
      }
      s += std::to_string(i);
      s += ".25";
    }
    return s + "]";
  };
  auto nested = [](std::size_t depth, std::string const& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  std::string const cases[] = {
      "[0.5]",
      doubles(2),
      doubles(30),   // 270 bytes: two-byte length
      doubles(600),  // 5400 bytes at the top: padded behind the widest header
      doubles(8000), // four-byte length
      nested(1, doubles(600)),
      nested(2, doubles(2)),
      nested(2, doubles(600)),
      nested(40, doubles(3)), // past the depth where headers get wide room again
      "[1.5,2]",              // not doubles only
      "[[1.5],[],[2.5,3.5],{\"a\":[0.5]}]",
      "{\"k\":[1e300,-0.0]}",
  };
  for (int layout = 0; layout < 3; ++layout) {
    Options o;
    o.buildCompact = layout == 1;
    o.buildUnsorted = layout == 2;
    JsonParser dom(&o);
    JsonParser stream(&o);
    stream.setDomLimit(0);
    for (auto const& json : cases) {
      SCOPED_TRACE(json.substr(0, 40) + " layout " + std::to_string(layout));
      EXPECT_EQ(hexOf(stream.parse(json)), hexOf(dom.parse(json)));
      // Inside values already open in the builder.
      Builder a(&o);
      Builder b(&o);
      for (Builder* x : {&a, &b}) {
        x->openArray();
        x->openObject();
        x->addKey("v");
      }
      stream.parse(json, a);
      dom.parse(json, b);
      for (Builder* x : {&a, &b}) {
        x->close();
        x->close();
      }
      EXPECT_EQ(hexOf(a), hexOf(b));
    }
  }
}
