#pragma once

// The number reader of JSON import, a header of its own so that its tests
// reach it. Every number token is read with the JSON parser's own number
// reader's steps and conversion, so that every value is bit for bit the one
// the parser's DOM holds.

#include <array>
#include <cstdint>
#include <cstring>
#include <simdjson.h>

namespace brenmoor::tulvex::json_detail {

/// What readNumber() found.
enum class NumberKind { Refused, Integer, Unsigned, Double };

/// Takes the value from the JSON parser's number reader, which copies it
/// for its slow path: the value lands where it points.
struct NumberValue {
  NumberKind* kind;
  uint64_t* bits;

  void append_s64(int64_t v) const noexcept {
    *kind = NumberKind::Integer;
    *bits = static_cast<uint64_t>(v);
  }

  void append_u64(uint64_t v) const noexcept {
    *kind = NumberKind::Unsigned;
    *bits = v;
  }

  void append_double(double d) const noexcept {
    *kind = NumberKind::Double;
    std::memcpy(bits, &d, 8);
  }

  void skip_double() const noexcept {}
};

/// The JSON parser's own number reader on the token at `p`: Integer (int64
/// bits), Unsigned (beyond int64) or Double; Refused for what it refuses,
/// integers beyond 64 bits included. The token must be followed by white
/// space or a structural character before the end of the padded text (a
/// zero byte of the padding refuses it).
[[gnu::noinline]] inline NumberKind readNumberWhole(char const* p, uint64_t& bits) noexcept {
  NumberKind kind = NumberKind::Refused;
  NumberValue value{&kind, &bits};
  if (simdjson::builtin::numberparsing::parse_number(reinterpret_cast<uint8_t const*>(p), value) !=
      simdjson::SUCCESS) {
    return NumberKind::Refused;
  }
  return kind;
}

/// Makes each ASCII digit in the bytes of `word` its value, and returns the
/// high bit of each byte that is no digit: of the first such byte, and
/// perhaps of bytes after it (a carry out of a byte comes only from a byte
/// that is no digit).
inline uint64_t digitValues(uint64_t& word) noexcept {
  word ^= 0x3030303030303030;
  return (word | (word + 0x7676767676767676)) & 0x8080808080808080;
}

/// The value of the 8 digit values (0 to 9) in the bytes of `word`
/// (little-endian: the first digit in the lowest byte).
inline uint64_t eightDigitValues(uint64_t word) noexcept {
  word = word * 2561 >> 8;
  word = (word & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (word & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

/// 10 to the powers 0 to 7.
inline constexpr uint64_t digitPowers[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

/// Whether each byte may follow a plain integer: white space, ',', ']' or
/// '}'.
inline constexpr std::array<bool, 256> endsPlainInteger = [] {
  std::array<bool, 256> ends{};
  for (unsigned char c : {' ', '\t', '\n', '\r', ',', ']', '}'}) {
    ends[c] = true;
  }
  return ends;
}();

/// Reads the integer token at `p` when it is plain: "0", or an optional
/// '-' and 1 to 18 digits without a leading zero, followed by white space,
/// ',', ']' or '}'. readNumber() reads such a token as this Integer; any
/// other token (false) is left to it. 20 bytes from `p` on must be
/// readable (the padded text's).
inline bool readPlainInteger(char const* p, int64_t& out) noexcept {
  bool const negative = *p == '-';
  char const* const s = p + (negative ? 1 : 0);
  // The first 8 bytes tested in one step (little-endian host: the first
  // digit lowest), and made values in one when all are digits, as in most
  // long integers (ids); fewer digits take fewer steps byte by byte.
  uint64_t head;
  std::memcpy(&head, s, 8);
  uint64_t const headOther = digitValues(head);
  unsigned digits;
  uint64_t value;
  if (headOther != 0) {
    digits = static_cast<unsigned>(__builtin_ctzll(headOther)) >> 3;
    if (digits == 0) {
      return false;
    }
    value = 0;
    for (unsigned k = 0; k < digits; ++k) {
      value = value * 10 + ((head >> (8 * k)) & 0xFF);
    }
  } else {
    value = eightDigitValues(head);
    digits = 8;
    // A 19th digit fails the test of what follows: the value may be beyond
    // 63 bits, the number reader's.
    for (unsigned digit;
         digits < 18 && (digit = static_cast<unsigned char>(s[digits]) - unsigned{'0'}) <= 9;
         ++digits) {
      value = value * 10 + digit;
    }
  }
  if ((head & 0xFF) == 0 && (digits > 1 || negative)) {
    return false; // a leading zero, or "-0"
  }
  if (!endsPlainInteger[static_cast<unsigned char>(s[digits])]) {
    return false;
  }
  out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

/// Reads the number token at `p` as the JSON parser's number reader does
/// (see readNumberWhole()), with the same kind and bits for every token:
/// the same steps, the integer part byte by byte and the fraction 8 digits
/// at a time, but the fraction's last 0 to 7 digits in one step rather than
/// byte by byte. Numbers of up to 19 digits (the '.' counted, as the
/// parser counts it) and integers of up to 18 are read here, the others by
/// the parser's reader, and so are the few values that the parser's
/// conversion leaves to its exact fallback. The token must be followed by
/// white space or a structural character, and 16 bytes after it must be
/// readable (the padded text's).
inline NumberKind readNumber(char const* p, uint64_t& bits) noexcept {
  bool const negative = *p == '-';
  char const* const s = p + (negative ? 1 : 0);
  uint64_t value = static_cast<unsigned char>(*s) - unsigned{'0'};
  if (value > 9) {
    return NumberKind::Refused; // no digit
  }
  char const* q = s + 1;
  // Byte by byte on purpose: the loop's end is foreseen, so the reads after
  // it need not wait for a word's count of its digits.
  for (unsigned digit; (digit = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9; ++q) {
    value = value * 10 + digit; // may wrap for more than 19 digits, not read here
  }
  auto const whole = static_cast<std::size_t>(q - s);
  if (s[0] == '0' && whole > 1) {
    return NumberKind::Refused; // a leading zero
  }
  int64_t exponent = 0;
  std::size_t count = whole;
  if (*q == '.') {
    ++q;
    uint64_t word;
    std::memcpy(&word, q, 8); // little-endian host: the first digit lowest
    uint64_t other = digitValues(word);
    if (other == 0) {
      value = value * 100000000 + eightDigitValues(word);
      std::memcpy(&word, q + 8, 8);
      other = digitValues(word);
      if (other == 0) {
        return readNumberWhole(p, bits); // 16 or more digits in the fraction
      }
      q += 8;
      exponent = -8;
    }
    unsigned const rest = static_cast<unsigned>(__builtin_ctzll(other)) >> 3;
    if (rest != 0) {
      // The digits move to the word's top: the zero bytes below them read
      // as leading zeros.
      value = value * digitPowers[rest] + eightDigitValues(word << (64 - 8 * rest));
    }
    q += rest;
    exponent -= rest;
    if (exponent == 0) {
      return NumberKind::Refused; // "1." and "1.e5"
    }
    count += static_cast<std::size_t>(1 - exponent); // the '.' and the fraction
  }
  bool const isFloat = exponent != 0 || (*q | 0x20) == 'e';
  if (count > (isFloat ? 19u : 18u)) {
    return readNumberWhole(p, bits); // may be beyond 64 bits
  }
  if (!isFloat) {
    if (simdjson::builtin::jsoncharutils::is_not_structural_or_whitespace(
            static_cast<uint8_t>(*q)) != 0) {
      return NumberKind::Refused;
    }
    bits = negative ? 0 - value : value;
    return NumberKind::Integer;
  }
  if ((*q | 0x20) == 'e') {
    ++q;
    bool const below = *q == '-';
    q += (below || *q == '+') ? 1 : 0;
    auto digit = static_cast<unsigned>(static_cast<unsigned char>(*q) - '0');
    if (digit > 9) {
      return NumberKind::Refused; // "1e", "1e+"
    }
    int64_t power = 0;
    // Four digits reach past either end of the conversion's range; longer
    // exponents (leading zeros, say) are the parser's to clamp.
    for (int k = 0; k < 4 && digit <= 9; ++k) {
      power = power * 10 + digit;
      digit = static_cast<unsigned>(static_cast<unsigned char>(*++q) - '0');
    }
    if (digit <= 9) {
      return readNumberWhole(p, bits);
    }
    exponent += below ? -power : power;
  }
  if (simdjson::builtin::jsoncharutils::is_not_structural_or_whitespace(static_cast<uint8_t>(*q)) !=
      0) {
    return NumberKind::Refused;
  }
  if (exponent < simdjson::internal::smallest_power ||
      exponent > simdjson::internal::largest_power) {
    return readNumberWhole(p, bits);
  }
  double d;
  if (!simdjson::builtin::numberparsing::compute_float_64(exponent, value, negative, d)) {
    return readNumberWhole(p, bits);
  }
  std::memcpy(&bits, &d, 8);
  return NumberKind::Double;
}

} // namespace brenmoor::tulvex::json_detail
