// The number reader of JSON import: the kind and the bits of every token,
// for what may follow it in the text, at the end of the padded text; and
// its quick path against the JSON parser's own reader, on the corpus and on
// generated tokens. The plain integers' reader: which tokens it takes, and
// that it reads each as the number reader does.

#include "../src/json/NumberReader.h"
#include "TestUtil.h"
#include "tulvex/JsonParser.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brenmoor::tulvex::JsonParser;
using brenmoor::tulvex::json_detail::NumberKind;
using brenmoor::tulvex::json_detail::readNumber;
using brenmoor::tulvex::json_detail::readNumberWhole;
using brenmoor::tulvex::json_detail::readPlainInteger;

struct Read {
  NumberKind kind;
  uint64_t bits; // 0 when refused

  bool operator==(Read const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Read const& r) {
  char const* const names[] = {"Refused", "Integer", "Unsigned", "Double"};
  return os << names[static_cast<int>(r.kind)] << " 0x" << std::hex << r.bits << std::dec;
}

/// `text` in a buffer of exactly its size and the padding, so that a read
/// past the padding is caught by the address checker.
struct Padded {
  std::unique_ptr<char[]> bytes;

  explicit Padded(std::string const& text)
      : bytes(new char[text.size() + JsonParser::TextPadding]()) {
    std::memcpy(bytes.get(), text.data(), text.size());
  }
};

Read readAt(char const* p) {
  uint64_t bits = 0;
  NumberKind const kind = readNumber(p, bits);
  return {kind, kind == NumberKind::Refused ? 0 : bits};
}

/// What the JSON parser's own reader makes of the token at `p`.
Read parserReadAt(char const* p) {
  uint64_t bits = 0;
  NumberKind const kind = readNumberWhole(p, bits);
  return {kind, kind == NumberKind::Refused ? 0 : bits};
}

/// The reader on `token` followed by `after`, checked against the JSON
/// parser's own reader.
Read readToken(std::string const& token, std::string const& after) {
  Padded const text(token + after);
  Read const read = readAt(text.bytes.get());
  EXPECT_EQ(read, parserReadAt(text.bytes.get())) << token << " followed by " << after;
  return read;
}

uint64_t doubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

Read integer(int64_t v) {
  return {NumberKind::Integer, static_cast<uint64_t>(v)};
}

/// The correctly rounded double of `token`.
Read nearest(char const* token) {
  return {NumberKind::Double, doubleBits(std::strtod(token, nullptr))};
}

Read const refused{NumberKind::Refused, 0};

struct Case {
  char const* token;
  Read expected;
};

std::vector<Case> const cases = {
    // Integers: int64, then Unsigned, then refused beyond 64 bits. "-0" is
    // the integer 0.
    {"0", integer(0)},
    {"-0", integer(0)},
    {"7", integer(7)},
    {"-7", integer(-7)},
    {"12345678", integer(12345678)},
    {"123456789", integer(123456789)},
    {"9007199254740993", integer(9007199254740993)},
    {"999999999999999999", integer(999999999999999999)},
    {"-999999999999999999", integer(-999999999999999999)},
    {"1234567890123456789", integer(1234567890123456789)},
    {"9223372036854775807", integer(INT64_MAX)},
    {"-9223372036854775807", integer(-INT64_MAX)},
    {"-9223372036854775808", integer(INT64_MIN)},
    {"9223372036854775808", {NumberKind::Unsigned, 9223372036854775808u}},
    {"18446744073709551615", {NumberKind::Unsigned, UINT64_MAX}},
    {"18446744073709551616", refused},
    {"-9223372036854775809", refused},
    {"99999999999999999999", refused},
    {"100000000000000000000", refused},
    {"123456789012345678901234567890", refused},
    // Not numbers.
    {"01", refused},
    {"-01", refused},
    {"00", refused},
    {"-00.5", refused},
    {"-", refused},
    {"--1", refused},
    {"+1", refused},
    {"-a", refused},
    {".5", refused},
    {"1.", refused},
    {"1.e5", refused},
    {"1e", refused},
    {"1e+", refused},
    {"1E-", refused},
    {"1ee5", refused},
    {"0x1", refused},
    {"1.5.", refused},
    {"1.5e5.", refused},
    // Doubles: zeros, their signs, the exponent's forms.
    {"0.0", nearest("0.0")},
    {"-0.0", nearest("-0.0")},
    {"0e5", nearest("0")},
    {"-0e5", nearest("-0")},
    {"0E-5", nearest("0")},
    {"0e400", nearest("0")},
    {"-0.0e-999", nearest("-0")},
    {"1E+2", nearest("100")},
    {"1e2", nearest("100")},
    {"1e-2", nearest("0.01")},
    {"1e0005", nearest("1e5")},
    {"1e0000000000000000000000001", nearest("10")},
    {"1e-0000000000000000000000001", nearest("0.1")},
    {"1.5", nearest("1.5")},
    {"-65.613616999999977", nearest("-65.613616999999977")},
    {"-124.12345678901234", nearest("-124.12345678901234")},
    {"45.00000000000000", nearest("45")},
    {"0.000001234567890123", nearest("0.000001234567890123")},
    {"1.2345678901234567", nearest("1.2345678901234567")},
    {"12.345678901234567", nearest("12.345678901234567")},
    {"123.45678901234567", nearest("123.45678901234567")},
    {"12345678901234567.5", nearest("12345678901234567.5")},
    {"1234567890123456789e5", nearest("1234567890123456789e5")},
    {"12345678901234567890e-5", nearest("12345678901234567890e-5")},
    {"0.1234567890123456789", nearest("0.1234567890123456789")},
    {"3.14159265358979323846264338327950288", nearest("3.14159265358979323846264338327950288")},
    {"1234567890123456789012.5", nearest("1234567890123456789012.5")},
    {"100000000000000000000e-20", nearest("1")},
    {"-123.456e-7", nearest("-123.456e-7")},
    // 2^53 +- 1 and halfway cases between doubles.
    {"9007199254740991.0", nearest("9007199254740991")},
    {"9007199254740993.0", nearest("9007199254740993")},
    {"9007199254740995.0", nearest("9007199254740995")},
    {"9007199254740993e0", nearest("9007199254740993")},
    {"9223372036854775807.0", nearest("9223372036854775807")},
    {"9223372036854775809e0", nearest("9223372036854775809")},
    {"18446744073709551616.0", nearest("18446744073709551616")},
    {"0.30000000000000004", nearest("0.30000000000000004")},
    {"2.0000000000000002220446", nearest("2.0000000000000002220446")},
    {"1.00000000000000011102230246251565404236316680908203125",
     nearest("1.00000000000000011102230246251565404236316680908203125")},
    {"1.00000000000000011102230246251565404236316680908203124",
     nearest("1.00000000000000011102230246251565404236316680908203124")},
    // The ends of the range: the largest double, overflow (refused),
    // subnormals, underflow to zero.
    {"1.7976931348623157e308", nearest("1.7976931348623157e308")},
    {"1.7976931348623158e308", nearest("1.7976931348623158e308")},
    {"1.7976931348623159e308", refused},
    {"1e308", nearest("1e308")},
    {"1e309", refused},
    {"1e400", refused},
    {"-1e400", refused},
    {"2.2250738585072011e-308", nearest("2.2250738585072011e-308")},
    {"2.2250738585072012e-308", nearest("2.2250738585072012e-308")},
    {"4.9406564584124654e-324", nearest("4.9406564584124654e-324")},
    {"2.4703282292062328e-324", nearest("2.4703282292062328e-324")},
    {"2.4703282292062327e-324", nearest("0")},
    {"1e-342", nearest("0")},
    {"1e-343", nearest("0")},
    {"1e-400", nearest("0")},
    {"-1e-400", nearest("-0")},
    {"9999999999999999999e-342", nearest("9999999999999999999e-342")},
    {"1e22", nearest("1e22")},
    {"1e23", nearest("1e23")},
    {"1e-22", nearest("1e-22")},
    {"1e-23", nearest("1e-23")},
};

TEST(JsonNumberReader, TokensFollowedByEveryAllowedByte) {
  for (Case const& c : cases) {
    for (char const* after : {",", "]", "}", " ", "\n", "\t", "\r", ":", "[", "{"}) {
      EXPECT_EQ(readToken(c.token, after), c.expected)
          << c.token << " followed by " << int{after[0]};
    }
  }
}

TEST(JsonNumberReader, TokensFollowedByOtherBytesAreRefused) {
  for (Case const& c : cases) {
    // The text's end (the padding's zero bytes), and bytes a number may not
    // end with.
    for (char const* after : {"", "a", "x", "\"", "/", "+", "-", "\x80"}) {
      EXPECT_EQ(readToken(c.token, after), refused) << c.token << " followed by " << int{after[0]};
    }
  }
}

/// The plain integer at `p`, if readPlainInteger() takes it, checked
/// against the number reader, which must read it as that Integer.
std::optional<int64_t> plainAt(char const* p) {
  int64_t value = 0;
  if (!readPlainInteger(p, value)) {
    return std::nullopt;
  }
  EXPECT_EQ(readAt(p), integer(value)) << std::string_view(p, 24);
  return value;
}

std::optional<int64_t> plainIn(std::string const& text) {
  Padded const padded(text);
  return plainAt(padded.bytes.get());
}

struct PlainCase {
  char const* token;
  std::optional<int64_t> expected; // none: left to the number reader
};

std::vector<PlainCase> const plainCases = {
    {"0", 0},
    {"-0", std::nullopt},
    {"00", std::nullopt},
    {"01", std::nullopt},
    {"-01", std::nullopt},
    {"-", std::nullopt},
    {"--1", std::nullopt},
    {"+1", std::nullopt},
    {"-a", std::nullopt},
    {"7", 7},
    {"-7", -7},
    {"1234567", 1234567},
    {"12345678", 12345678},
    {"-12345678", -12345678},
    {"123456789", 123456789},
    {"337184269", 337184269},
    {"-100000000", -100000000},
    {"99999999", 99999999},
    {"999999999", 999999999},
    {"1000000000000000", 1000000000000000},
    {"9999999999999999", 9999999999999999},
    {"12345678901234567", 12345678901234567},
    {"505874924095815681", 505874924095815681},
    {"999999999999999999", 999999999999999999},
    {"-999999999999999999", -999999999999999999},
    {"100000000000000000", 100000000000000000},
    // 19 digits and more may be beyond int64: the number reader's.
    {"1000000000000000000", std::nullopt},
    {"9223372036854775807", std::nullopt},
    {"-9223372036854775808", std::nullopt},
    {"9223372036854775808", std::nullopt},
    {"-9223372036854775809", std::nullopt},
    {"123456789012345678901234567890", std::nullopt},
    // Other numbers.
    {"1.5", std::nullopt},
    {"1e5", std::nullopt},
    {"12345678.5", std::nullopt},
    {"123456789E1", std::nullopt},
    {"1234567890123456.5", std::nullopt},
    {"0.5", std::nullopt},
};

TEST(JsonNumberReader, PlainIntegersByWhatFollowsThem) {
  for (PlainCase const& c : plainCases) {
    for (char const* after : {",", "]", "}", " ", "\t", "\n", "\r"}) {
      EXPECT_EQ(plainIn(std::string(c.token) + after), c.expected)
          << c.token << " followed by " << int{after[0]};
    }
    // The text's end (the padding's zero bytes), bytes that end no number,
    // and what ends a number but not a plain one.
    for (char const* after : {"", "a", "x", "\"", ":", "[", "/", "\x80", "\xB1"}) {
      EXPECT_EQ(plainIn(std::string(c.token) + after), std::nullopt)
          << c.token << " followed by " << int{after[0]};
    }
  }
}

TEST(JsonNumberReader, PlainIntegerEndsAtItsFirstByteThatIsNoDigit) {
  // Every byte after 0 to 18 digits, in either 8-byte word of the digits:
  // a digit makes the token longer, anything else ends it.
  std::string const digits = "987654321098765432";
  std::string_view const ends = " \t\n\r,]}";
  for (bool negative : {false, true}) {
    for (std::size_t k = 0; k <= digits.size(); ++k) {
      for (int b = 1; b < 256; ++b) {
        char const byte = static_cast<char>(b);
        // Built by appends: GCC's -O3 misreads a literal + string as an overlapping copy.
        std::string text = negative ? "-" : "";
        text.append(digits, 0, k);
        text += byte;
        text += ',';
        bool const isDigit = b >= '0' && b <= '9';
        std::string const token = text.substr(0, text.size() - (isDigit ? 1 : 2));
        std::size_t const length = k + (isDigit ? 1 : 0);
        bool const plain = length >= 1 && length <= 18 &&
                           (isDigit || ends.find(byte) != std::string_view::npos) &&
                           !(length == 1 && negative && byte == '0');
        std::optional<int64_t> const expected =
            plain ? std::optional<int64_t>(std::strtoll(token.c_str(), nullptr, 10)) : std::nullopt;
        EXPECT_EQ(plainIn(text), expected) << text;
      }
    }
  }
}

/// The places of the number tokens of a JSON text (outside strings).
std::vector<std::size_t> numberTokens(std::string const& text) {
  std::vector<std::size_t> at;
  bool inString = false;
  bool inToken = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    bool const numberByte =
        (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    if (numberByte && !inToken && (c == '-' || (c >= '0' && c <= '9'))) {
      at.push_back(i);
    }
    inToken = numberByte;
    inString = c == '"';
  }
  return at;
}

TEST(JsonNumberReader, CorpusNumbersReadAsTheParserReadsThem) {
  for (std::string const& path : tulvex_test::corpusJsonFiles()) {
    SCOPED_TRACE(path);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string const text = ss.str();
    Padded const padded(text);
    std::vector<std::size_t> const at = numberTokens(text);
    EXPECT_FALSE(at.empty());
    std::size_t differ = 0;
    for (std::size_t i : at) {
      char const* const p = padded.bytes.get() + i;
      Read const read = readAt(p);
      Read const expected = parserReadAt(p);
      plainAt(p);
      if (read != expected && ++differ <= 10) {
        ADD_FAILURE() << text.substr(i, 40) << ": " << read << " against " << expected;
      }
    }
    EXPECT_EQ(differ, 0u);
  }
}

/// A token of the number grammar's parts, mostly well formed: sign, integer
/// part, fraction, exponent, of any length around the quick path's limits
/// (18 and 19 digits, fractions of 8 and 16), with leading zeros, 9s and 0s
/// more often than chance gives them, and now and then a byte out of place.
std::string generatedToken(std::mt19937_64& rng) {
  auto const below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  auto const digits = [&](unsigned n) {
    std::string out;
    unsigned const style = below(4); // random, nines, zeros, one digit then zeros
    for (unsigned i = 0; i < n; ++i) {
      char d = static_cast<char>('0' + below(10));
      if (style == 1 && below(4) != 0) {
        d = '9';
      } else if (style == 2 && below(4) != 0) {
        d = '0';
      } else if (style == 3 && i > 0) {
        d = '0';
      }
      out += d;
    }
    return out;
  };
  std::string t;
  unsigned const sign = below(16);
  t += sign < 6 ? "-" : sign == 6 ? "+" : "";
  unsigned const whole = below(8) == 0 ? below(24) : 1 + below(4);
  std::string part = digits(whole);
  if (below(4) != 0 && !part.empty() && part[0] == '0' && part.size() > 1) {
    part[0] = static_cast<char>('1' + below(9)); // mostly no leading zero
  }
  t += part;
  if (below(3) != 0) {
    t += '.';
    t += digits(below(6) == 0 ? below(24) : 12 + below(8));
  }
  if (below(4) == 0) {
    t += "eE"[below(2)];
    unsigned const s = below(3);
    t += s == 0 ? "-" : s == 1 ? "+" : "";
    t += digits(below(8) == 0 ? below(26) : below(4));
  }
  if (below(32) == 0 && !t.empty()) {
    t[below(static_cast<unsigned>(t.size()))] = ".-+eE0x"[below(7)];
  }
  return t;
}

TEST(JsonNumberReader, GeneratedTokensReadAsTheParserReadsThem) {
  std::mt19937_64 rng(20261225);
  std::size_t differ = 0;
  std::size_t doubles = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string const token = generatedToken(rng);
    std::string const after(1, ",] }\n:x"[rng() % 7]);
    Padded const text(token + after);
    Read const read = readAt(text.bytes.get());
    Read const expected = parserReadAt(text.bytes.get());
    plainAt(text.bytes.get());
    doubles += expected.kind == NumberKind::Double ? 1 : 0;
    if (read != expected && ++differ <= 10) {
      ADD_FAILURE() << token << after << ": " << read << " against " << expected;
    }
  }
  EXPECT_EQ(differ, 0u);
  // Most tokens are numbers that the parser reads.
  EXPECT_GT(doubles, 100000u);
}

} // namespace
