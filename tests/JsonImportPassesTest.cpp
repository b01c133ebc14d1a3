// JSON import: the pass over the parser's structural index gives the same
// bytes, or the same refusal, as the walk over the DOM and as the token
// stream, for the same text, in every layout and wherever the value goes in
// a builder.

#include "JsonTestCompare.h"
#include "TestUtil.h"
#include "tulvex/JsonParser.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace brenmoor::tulvex {

struct JsonParserTestAccess {
  static void useDomWalkOnly(JsonParser& parser) { parser.setSecondPass(false); }
};

} // namespace brenmoor::tulvex

using namespace brenmoor::tulvex;

namespace {

/// The builder's bytes after an import, or the refusal.
struct Outcome {
  std::string bytes;
  int code = -1;
  std::string message;
  uint64_t offset = 0;

  bool operator==(Outcome const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Outcome const& o) {
  if (o.code >= 0) {
    return os << "error " << o.code << " \"" << o.message << "\" at " << o.offset;
  }
  return os << tulvex_test::toHexText(reinterpret_cast<uint8_t const*>(o.bytes.data()),
                                      o.bytes.size());
}

enum class Place { Top, InArray, AfterKey };

/// Imports `json` into a builder that already holds other values when
/// `place` says so, and returns the whole builder's bytes (taken back
/// members included, so a refusal must leave it as it was).
Outcome importOnce(JsonParser& parser, std::string const& json, Options const* options,
                   Place place) {
  Outcome out;
  Builder b(options);
  if (place == Place::InArray) {
    b.openArray();
    b.add(uint64_t{7});
  } else if (place == Place::AfterKey) {
    b.openObject();
    b.add("z", true);
    b.addKey("k");
  }
  // The text ends where an inaccessible page begins: a reader looking past
  // it faults, in the JSON parser's code as well.
  tulvex_test::GuardedBytes const guarded(std::vector<uint8_t>(json.begin(), json.end()));
  try {
    parser.parse(std::string_view(reinterpret_cast<char const*>(guarded.data()), guarded.size()),
                 b);
  } catch (Exception const& ex) {
    out.code = static_cast<int>(ex.errorCode());
    out.message = ex.what();
    out.offset = ex.hasOffset() ? ex.offset() : Exception::NoOffset;
  }
  if (place == Place::AfterKey && out.code >= 0) {
    b.add(false); // the key still waits for its value
  }
  if (place != Place::Top) {
    b.close();
  }
  if (!b.isEmpty()) {
    out.bytes = b.toByteString();
  }
  return out;
}

Options layout(int i) {
  Options o;
  o.buildCompact = i == 1;
  o.buildUnsorted = i == 2;
  o.checkAttributeUniqueness = i == 3;
  return o;
}

/// Both ways agree on `json` in every layout and place, for texts within
/// the DOM limit (the other way: the DOM walk) and above it (the token
/// stream); returns whether the text was accepted (in the default layout,
/// at the top).
bool expectSameImport(std::string const& json) {
  bool accepted = false;
  for (std::size_t domLimit : {JsonParser::DefaultDomLimit, std::size_t{0}}) {
    for (int i = 0; i < 4; ++i) {
      Options const o = layout(i);
      JsonParser fast(&o);
      JsonParser reference(&o);
      JsonParserTestAccess::useDomWalkOnly(reference);
      fast.setDomLimit(domLimit);
      reference.setDomLimit(domLimit);
      for (Place place : {Place::Top, Place::InArray, Place::AfterKey}) {
        Outcome const a = importOnce(fast, json, &o, place);
        Outcome const b = importOnce(reference, json, &o, place);
        EXPECT_EQ(b, a) << "DOM limit " << domLimit << " layout " << i << " place "
                        << static_cast<int>(place) << " of " << json.substr(0, 200);
        if (domLimit != 0 && i == 0 && place == Place::Top) {
          accepted = a.code < 0;
        }
      }
    }
  }
  return accepted;
}

/// Random documents of every kind of value the import distinguishes.
class Generator {
public:
  explicit Generator(uint32_t seed) : _rng(seed) {}

  std::string document() {
    std::string out;
    // Explicit stack of open compounds: '[' or '{', and members so far.
    std::vector<std::pair<char, int>> open;
    openCompound(out, open, pick(2) == 0 ? '[' : '{');
    while (!open.empty()) {
      auto& [kind, members] = open.back();
      bool const closeNow = members >= 6 || pick(5) == 0;
      if (closeNow) {
        out += kind == '[' ? ']' : '}';
        open.pop_back();
        continue;
      }
      if (members++ != 0) {
        out += ',';
        space(out);
      }
      if (kind == '{') {
        out += pick(6) == 0 ? "\"dup\"" : string();
        space(out);
        out += ':';
        space(out);
      }
      int const what = pick(10);
      if (what < 2 && open.size() < 12) {
        openCompound(out, open, what == 0 ? '[' : '{');
      } else if (what == 2) {
        out += doubles();
      } else if (what < 5) {
        out += number();
      } else if (what < 8) {
        out += string();
      } else {
        static char const* const literals[] = {"true", "false", "null"};
        out += literals[pick(3)];
      }
      space(out);
    }
    return out;
  }

private:
  int pick(int n) { return static_cast<int>(_rng() % static_cast<uint32_t>(n)); }

  void space(std::string& out) {
    static char const* const spaces[] = {"", "", "", " ", "\n\t", "\r\n  "};
    out += spaces[pick(6)];
  }

  void openCompound(std::string& out, std::vector<std::pair<char, int>>& open, char kind) {
    out += kind;
    space(out);
    open.emplace_back(kind, 0);
  }

  std::string number() {
    // Forms that the faster pass reads itself...
    static char const* const forms[] = {"0",
                                        "7",
                                        "-6",
                                        "-7",
                                        "255",
                                        "-129",
                                        "65536",
                                        "1e2",
                                        "1E+2",
                                        "1e-2",
                                        "-0.0",
                                        "0.1",
                                        "0.30000000000000004",
                                        "1.7976931348623157e308",
                                        "2.2250738585072014e-308",
                                        "9223372036854775807",
                                        "9223372036854775808",
                                        "-9223372036854775808",
                                        "18446744073709551615",
                                        "9007199254740993",
                                        "9007199254740993.0",
                                        "0.000000000000000000000000123456789",
                                        "3.141592653589793238462643383279",
                                        "1e22",
                                        "1e23",
                                        "12345678901234567890e-5",
                                        "0.00000000000000000000123456789012345678901",
                                        "1.00000000000000011102230246251565404236316680908203125",
                                        "5e-1",
                                        "1.5e0001",
                                        "2e-22"};
    // ... and those it leaves to the DOM walk: -0, integers beyond 64 bits,
    // subnormal, out of range, malformed.
    static char const* const rare[] = {"-0",
                                       "-9223372036854775809",
                                       "18446744073709551616",
                                       "123456789012345678901234567890",
                                       "4.9e-324",
                                       "1e400",
                                       "-1e400",
                                       "1e-400",
                                       "1e99999999999999999999",
                                       "01",
                                       "1.",
                                       ".5",
                                       "-",
                                       "1e",
                                       "+1",
                                       "0x10"};
    int const kind = pick(40);
    if (kind == 0) {
      return rare[pick(sizeof(rare) / sizeof(rare[0]))];
    }
    if (kind < 20) {
      return forms[pick(sizeof(forms) / sizeof(forms[0]))];
    }
    // Any digits in any form: mantissas past 2^53, long fractions.
    std::string out = pick(2) == 0 ? "-" : "";
    int const digits = 1 + pick(19);
    out += static_cast<char>('1' + pick(9));
    for (int i = 1; i < digits; ++i) {
      out += static_cast<char>('0' + pick(10));
    }
    if (pick(2) == 0) {
      out.insert(out.size() - static_cast<std::size_t>(pick(digits)), ".");
      if (out.back() == '.') {
        out += std::string(static_cast<std::size_t>(pick(12)), '0') + "5";
      }
    }
    if (pick(3) == 0) {
      out += "e" + std::to_string(pick(600) - 300);
    }
    return out;
  }

  std::string doubles() {
    std::string out = "[";
    int const n = 1 + pick(5);
    for (int i = 0; i < n; ++i) {
      if (i != 0) {
        out += ',';
      }
      out += pick(8) == 0 ? number()
                          : std::to_string(pick(1000) - 500) + "." + std::to_string(pick(1000));
    }
    return out + "]";
  }

  std::string string() {
    static char const* const pieces[] = {"a",
                                         "key",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\b",
                                         "\\f",
                                         "\\n",
                                         "\\r",
                                         "\\t",
                                         "\\u0041",
                                         "\\u00e9",
                                         "\\u20ac",
                                         "\\ud83d\\ude00",
                                         "\\u0000",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         " ",
                                         "long text without any escape in it at all",
                                         "\\ud800",
                                         "\\x",
                                         "\t"};
    std::string out = "\"";
    int const n = pick(5);
    for (int i = 0; i < n; ++i) {
      // The last three are defects; they are rarer.
      std::size_t const count = sizeof(pieces) / sizeof(pieces[0]);
      std::size_t const which = static_cast<std::size_t>(pick(static_cast<int>(count)));
      if (which >= count - 3 && pick(20) != 0) {
        continue;
      }
      out += pieces[which];
    }
    return out + "\"";
  }

  std::mt19937 _rng;
};

} // namespace

TEST(JsonImportPasses, Fixtures) {
  char const* const texts[] = {"[]",
                               "{}",
                               " [ ] ",
                               "[[],{}]",
                               R"({"a":[],"b":{}})",
                               "[1,2,3]",
                               "[1.5,2.5]",
                               "[1.5,2]",
                               "[2,1.5]",
                               "[[1.5,2.5],[3.5]]",
                               R"({"b":1,"a":2})",
                               R"({"a":1,"a":2})",
                               R"(["\u00e9\n","x"])",
                               R"({"\u00e9":1})",
                               "[-0]",
                               "[-0.0]",
                               "[18446744073709551616]",
                               "[1e400]",
                               "[true,false,null]",
                               "[tru]",
                               "[nul]",
                               "[truex]",
                               "[true x]",
                               "[truefalse]",
                               "[true\"a\"]",
                               "[null \t]",
                               "[false\n ,1]",
                               R"({"a":null })",
                               "[nulll]",
                               "[1 2]",
                               "[1,]",
                               "[,1]",
                               R"({"a" 1})",
                               R"({"a":1,})",
                               R"({1:2})",
                               "[1]x",
                               "[1] [2]",
                               "[",
                               "[1",
                               R"({"a":)",
                               "[\"a\xff\"]",
                               "[\"\x01\"]",
                               "[\"abc]",
                               "\xef\xbb\xbf[1]",
                               "7",
                               "\"top\"",
                               "[\"a\"x]",
                               "[1.5,]",
                               "[1.5 x]",
                               "[0.1e]",
                               "[01]",
                               "[tru",
                               "[123",
                               "[1.5",
                               R"(["a")"};
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // Integers about 18 digits, and integers ended every way.
  for (char const* text :
       {"[999999999999999999,-999999999999999999,1000000000000000000,-1000000000000000000]",
        "[0 ,1\n,[2],{\"a\":3}\t,-4\r]"}) {
    all.push_back(text);
  }
  // Strings about the lengths where their copying and their header change:
  // plain, ending in an escape (an escaped backslash, an escaped quote),
  // followed by white space, with a backslash just past the closing quote
  // (which is not the text's), and ending the text.
  for (std::size_t n : {0,  1,  2,  14, 15, 16, 17, 30, 31,  32,  33, 46,
                        47, 48, 49, 63, 64, 95, 96, 97, 126, 127, 200}) {
    std::string const body(n, 'x');
    std::string const head = body.substr(0, n < 2 ? 0 : n - 2);
    all.push_back("[\"" + body + "\"]");
    all.push_back("{\"" + body + "\":\"" + body.substr(n == 0 ? 0 : 1) + "\\n\"}");
    all.push_back("[\"" + head + "\\\\\",\"" + head + "\\\"\"]");
    all.push_back("{\"" + body + "\" :\"" + body + "\"\n,\"" + head + "\\\\\":\"" + head +
                  "\\\\\"\t}");
    all.push_back("[\"" + body + "\",\"\\n\",\"" + body + "\"\t,\"\\\\\"]");
    all.push_back("{\"" + body + "\":\"\\/\"}");
    all.push_back("[\"" + body + "\"");
    all.push_back("[\"" + body);
  }
  // Arrays of doubles only, about the length where their header widens,
  // alone, as siblings and beside other members.
  for (std::size_t n : {1, 27, 28, 29, 60}) {
    std::string run = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) {
        run += ',';
      }
      run += std::to_string(i);
      run += ".25";
    }
    run += "]";
    all.push_back(run);
    all.push_back("[" + run + "," + run + ",[0.5]," + run + "]");
    all.push_back("[" + run + ",[0.5,1]," + run + ",[0.5,\"x\"],[]," + run + "]");
    all.push_back("[" + run + "," + run.substr(0, run.size() - 1) + ",]]");
    all.push_back("[" + run + "," + run.substr(0, run.size() - 1));
    all.push_back(R"({"a":)" + run + R"(,"b":)" + run + "}");
  }
  // Objects and arrays about the sizes where their header widens (255 and
  // 4096 bytes), as siblings of other sizes, so that the room left in front
  // of the members is sometimes too wide and sometimes too narrow; keys in
  // and out of order, alike in their first 8 bytes, repeated, or long.
  std::vector<std::vector<std::string>> const keySets = {
      {"a"},
      {"b", "a"},
      {"abcdefgh1", "abcdefgh0"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghij", "abcdefgh", "abcdefgi"},
      {"c", "b", "a"},
      {"k", "j", "k"},
      {"d", "a", "c", "b"},
      {"e", "d", "c", "b", "a"},
      {"i", "h", "g", "f", "e", "d", "c", "b", "a"},
      {std::string(130, 'z'), "y"}};
  for (std::size_t length : {1, 60, 118, 240, 4000, 4090}) {
    std::string const value = "\"" + std::string(length, 'v') + "\"";
    std::string const shorter = "\"" + std::string(length / 2, 'w') + "\"";
    for (auto const& keys : keySets) {
      std::string object = "{";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        object += (i == 0 ? "\"" : ",\"") + keys[i] + "\":" + (i == 0 ? value : "7");
      }
      object += "}";
      all.push_back("[" + object + ",{\"a\":1}," + object + ",[" + object + "]]");
    }
    all.push_back("[[" + value + "," + value + "],[1,2],[" + value + "," + value + "],[" + value +
                  "," + shorter + "],[1,2],[" + shorter + "," + value + ",3]]");
  }
  // Single members about the same edges, at the top and deeper down.
  for (std::size_t length : {236, 239, 240, 241, 243, 244, 245, 246, 4085, 4086, 4087, 4088}) {
    std::string const value = "\"" + std::string(length, 's') + "\"";
    for (std::string const& text : {"[" + value + "]", "[1," + value + "]", "{\"a\":" + value + "}",
                                    "{\"b\":1,\"a\":" + value + "}"}) {
      all.push_back(text);
      all.push_back("[[" + text + "," + text + "]]");
    }
  }
  for (char const* text :
       {"[[1.5],[2.5],[-]]", "[[1.5],[2.5]x]", "[[1.5],[2.5],[3.5]", "[[1.5] , [2.5] ,[3.5e1]]",
        R"({"a":[1.5],[2.5]})", "[[1.5],[2.5],[18446744073709551616]]", "[[1.5],[1e400]]"}) {
    all.push_back(text);
  }
  for (std::string const& text : all) {
    expectSameImport(text);
    // Whatever follows a text given with room after it changes nothing.
    std::string room = text + std::string(JsonParser::TextPadding, '1');
    for (std::size_t i = text.size(); i < room.size(); i += 3) {
      room[i] = "\"]}"[i % 3];
    }
    JsonParser parser;
    Builder padded;
    Builder copied;
    std::string paddedError;
    std::string copiedError;
    try {
      parser.parsePadded(std::string_view(room.data(), text.size()), padded);
    } catch (Exception const& ex) {
      paddedError = ex.what() + std::to_string(ex.offset());
    }
    try {
      parser.parse(text, copied);
    } catch (Exception const& ex) {
      copiedError = ex.what() + std::to_string(ex.offset());
    }
    EXPECT_EQ(copiedError, paddedError) << text;
    if (copiedError.empty() && paddedError.empty()) {
      EXPECT_EQ(copied.toByteString(), padded.toByteString()) << text;
    }
  }
}

TEST(JsonImportPasses, NestingAtAndBeyondTheBound) {
  for (int depth : {MaxNestingDepth - 1, MaxNestingDepth, MaxNestingDepth + 1}) {
    std::string const arrays = std::string(static_cast<std::size_t>(depth), '[') +
                               std::string(static_cast<std::size_t>(depth), ']');
    expectSameImport(arrays);
    // The innermost array holds doubles only, which is written in one go.
    expectSameImport(std::string(static_cast<std::size_t>(depth), '[') + "1.5" +
                     std::string(static_cast<std::size_t>(depth), ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) {
      objects += "{\"k\":";
    }
    objects += "0";
    objects.append(static_cast<std::size_t>(depth), '}');
    expectSameImport(objects);
  }
}

// Texts that write the most bytes per byte of text: numbers that become
// 9-byte doubles, empty members, opened compounds, strings and keys at
// each size where their copying or their header changes, with and without
// escapes. Each is tried at many lengths, so that the end of what is
// written meets the end of the builder's buffer at every distance, also
// within the last entries of the text, where the pass reads a copy.
TEST(JsonImportPasses, DenseTextsAtEveryLength) {
  auto repeat = [](std::string const& open, std::string const& member, std::size_t n,
                   std::string const& close) {
    std::string out = open;
    for (std::size_t i = 0; i < n; ++i) {
      out += i == 0 ? "" : ",";
      out += member;
    }
    return out + close;
  };
  auto keyed = [](std::string const& value, std::size_t n) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) {
      out += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":" + value;
    }
    return out + "}";
  };
  std::vector<std::string> texts;
  std::vector<std::size_t> counts;
  for (std::size_t n = 1; n <= 70; ++n) {
    counts.push_back(n);
  }
  for (std::size_t n = 75; n <= 300; n += 15) {
    counts.push_back(n);
  }
  for (std::size_t n : counts) {
    texts.push_back(repeat("[\"\",", "1e1", n, "]")); // doubles among other members
    texts.push_back(repeat("[", "1e1", n, "]"));      // an array of doubles only
    texts.push_back(repeat("[", "[1e1]", n, "]"));    // siblings of doubles
    texts.push_back(repeat("[[1e1],", "[\"\"]", n, "]"));
    texts.push_back(keyed("1e1", n));
    texts.push_back(keyed("[]", n));
    texts.push_back(repeat("[", "[]", n, "]"));
    texts.push_back(repeat("[", "{}", n, "]"));
    texts.push_back(repeat("[", "[[],{}]", n, "]"));
    texts.push_back(repeat("[", "-1", n, "]"));
    texts.push_back(std::string(n, '[') + "1e1" + std::string(n, ']'));
    texts.push_back(std::string(n, '[') + std::string(n, ']'));
    std::string nested;
    for (std::size_t i = 0; i < n; ++i) {
      nested += "{\"\":";
    }
    texts.push_back(nested + "\"\"" + std::string(n, '}'));
  }
  for (std::size_t length : {0, 1, 14, 15, 16, 17, 95, 96, 97, 125, 126, 127, 128, 200}) {
    std::string const plain(length, 's');
    std::string escaped;
    while (escaped.size() < length) {
      escaped += "\\n";
    }
    for (std::string const& s : {plain, escaped}) {
      for (std::size_t n : {1, 2, 3, 7, 20, 70}) {
        texts.push_back(repeat("[", "\"" + s + "\"", n, "]"));
        texts.push_back(keyed("\"" + s + "\"", n));
        texts.push_back(repeat("[", "{\"" + s + "\":1e1}", n, "]"));
      }
    }
  }
  for (std::string const& text : texts) {
    EXPECT_TRUE(expectSameImport(text)) << text.substr(0, 100);
  }
}

TEST(JsonImportPasses, GeneratedDocumentsAndTheirDefects) {
  Generator gen(17);
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string const doc = gen.document();
    accepted += expectSameImport(doc) ? 1 : 0;
    // Cut short, and with one byte changed.
    expectSameImport(doc.substr(0, doc.size() / 2));
    std::string changed = doc;
    changed[static_cast<std::size_t>(i) % changed.size()] = "\"[]{},:\\ 0e-"[i % 12];
    expectSameImport(changed);
  }
  // The documents are mostly well-formed, so the pass is mostly taken.
  EXPECT_GT(accepted, 100);
}

TEST(JsonImportPasses, CorpusDocuments) {
  for (std::string const& path : tulvex_json_test::corpusJsonFiles()) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(expectSameImport(tulvex_json_test::readWholeFile(path)));
  }
}
