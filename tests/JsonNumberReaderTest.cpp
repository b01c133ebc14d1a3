// The number reader of JSON import: the kind and the bits of every token,
// for what may follow it in the text, at the end of the padded text.

#include "../src/json/NumberReader.h"
#include "tulvex/JsonParser.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <simdjson.h>
#include <string>
#include <vector>

namespace {

using brenmoor::tulvex::JsonParser;
using brenmoor::tulvex::json_detail::NumberKind;
using brenmoor::tulvex::json_detail::readNumber;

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

Read readToken(std::string const& token, std::string const& after) {
  Padded const text(token + after);
  return readAt(text.bytes.get());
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

} // namespace
