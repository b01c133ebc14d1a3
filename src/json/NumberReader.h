#pragma once

// The number reader of JSON import: the common shapes of number tokens are
// scanned here with a few wide loads, and their value is computed by the
// JSON parser's own conversion steps, so that every value is bit for bit
// the one the parser's DOM holds. Everything else goes to the parser's own
// number reader.

#include <cstdint>
#include <cstring>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
/// integers beyond 64 bits included.
[[gnu::noinline]] inline NumberKind readNumberWhole(char const* p, uint64_t& bits) noexcept {
  NumberKind kind = NumberKind::Refused;
  NumberValue value{&kind, &bits};
  if (simdjson::builtin::numberparsing::parse_number(reinterpret_cast<uint8_t const*>(p), value) !=
      simdjson::SUCCESS) {
    return NumberKind::Refused;
  }
  return kind;
}

/// The value of the 8 ASCII digits in `word` (little-endian: the first
/// digit in the lowest byte); zero bytes read as zeros.
inline uint64_t eightDigits(uint64_t word) noexcept {
  word = (word & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  word = (word & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (word & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

/// The value of the `n` (1 to 16) ASCII digits at `s`; 16 bytes from `s`
/// must be readable.
inline uint64_t shortDigits(char const* s, unsigned n) noexcept {
  static constexpr uint64_t powers[9] = {1,      10,      100,      1000,     10000,
                                         100000, 1000000, 10000000, 100000000};
  // The digits of a word moved to its top bytes: the zero bytes below them
  // read as leading zeros. (Two words, not one 16-byte integer, whose
  // halves the compiler may take from a 16-byte copy on the stack.)
  uint64_t first;
  std::memcpy(&first, s, 8); // little-endian host
  if (n <= 8) {
    return eightDigits(first << (8 * (8 - n)));
  }
  uint64_t second;
  std::memcpy(&second, s + 8, 8);
  return eightDigits(first) * powers[n - 8] + eightDigits(second << (8 * (16 - n)));
}

/// The value of the `n` (17 to 19) ASCII digits at `s`; 24 bytes from `s`
/// must be readable.
inline uint64_t longDigits(char const* s, unsigned n) noexcept {
  static constexpr uint64_t powers[4] = {1, 10, 100, 1000};
  uint64_t head;
  std::memcpy(&head, s, 8);
  return eightDigits(head) * powers[n - 16] * 100000000 + shortDigits(s + 8, n - 8);
}

#if defined(__SSE2__)
/// Bit k set where bytes[k] is an ASCII digit.
inline uint32_t digitMask(__m128i bytes) noexcept {
  // Digits move to 0x80..0x89, the only bytes below -118 as signed.
  return static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_cmpgt_epi8(_mm_set1_epi8(-118), _mm_add_epi8(bytes, _mm_set1_epi8(0x50)))));
}

/// The value of the 16 digit values (0 to 9) in `values`, the first the
/// most significant.
inline uint64_t sixteenDigits(__m128i values) noexcept {
  __m128i const zero = _mm_setzero_si128();
  // Pairs, then fours, then eights of digits, each the sum of the one before
  // times its weight and the next.
  __m128i const tens = _mm_set1_epi32(0x0001000A);
  __m128i const pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(values, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(values, zero), tens));
  __m128i const fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  __m128i const eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  auto const both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  return (both & 0xFFFFFFFF) * 100000000 + (both >> 32);
}

/// The value of the digits of the `length` (17 to 19) bytes at `s`,
/// digits with a '.' at `dot` among their last 16 bytes.
inline uint64_t dottedDigits(char const* s, unsigned dot, unsigned length) noexcept {
  // The last 16 digits: the last 16 bytes, with the digits before the '.'
  // taken from a byte further on, which leaves the '.' out.
  static constexpr char before[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,
                                      0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
  char const* const last = s + length - 16;
  __m128i const keep =
      _mm_loadu_si128(reinterpret_cast<__m128i const*>(before + 15 - (dot - (length - 16))));
  __m128i const digits =
      _mm_or_si128(_mm_and_si128(keep, _mm_loadu_si128(reinterpret_cast<__m128i const*>(last - 1))),
                   _mm_andnot_si128(keep, _mm_loadu_si128(reinterpret_cast<__m128i const*>(last))));
  uint64_t const low = sixteenDigits(_mm_subs_epu8(digits, _mm_set1_epi8('0')));
  // The 0 to 2 digits before them.
  uint64_t const first = static_cast<unsigned char>(s[0]) - unsigned{'0'};
  uint64_t const second = static_cast<unsigned char>(s[1]) - unsigned{'0'};
  uint64_t const high = length == 17 ? 0 : length == 18 ? first : first * 10 + second;
  return high * 10000000000000000 + low;
}
#endif

/// Reads the number token at `p` as the JSON parser's number reader does
/// (see readNumberWhole()), with the same kind and bits for every token. The
/// token must be followed by white space or a structural character, and 48
/// bytes from `p` must be readable (the padded text's). Integers of up to 18
/// digits and numbers of up to 19 digits with a fraction or an exponent
/// (the '.' counted, as the parser counts it) are read here, the value of
/// the latter by the parser's own conversion; longer ones, exponents beyond
/// the conversion's range and the few values that it leaves to its exact
/// fallback go to the parser's reader.
inline NumberKind readNumber(char const* p, uint64_t& bits) noexcept {
#if defined(__SSE2__)
  bool const negative = *p == '-';
  char const* const s = p + (negative ? 1 : 0);
  uint32_t const mask = digitMask(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s))) |
                        digitMask(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 16))) << 16;
  auto const whole = static_cast<unsigned>(__builtin_ctz(~mask | 0x80000000u));
  if (whole == 0 || (s[0] == '0' && whole > 1)) {
    return NumberKind::Refused; // no digit, or a leading zero
  }
  char const* q = s + whole;
  bool const dot = *q == '.';
  if (!dot && (*q | 0x20) != 'e') {
    if (whole > 18) {
      return readNumberWhole(p, bits); // may be beyond int64
    }
    if (simdjson::builtin::jsoncharutils::is_not_structural_or_whitespace(
            static_cast<uint8_t>(*q)) != 0) {
      return NumberKind::Refused;
    }
    uint64_t const value = whole <= 16 ? shortDigits(s, whole) : longDigits(s, whole);
    bits = negative ? 0 - value : value;
    return NumberKind::Integer;
  }
  if (whole > 16) {
    return readNumberWhole(p, bits);
  }
  uint64_t value;
  int64_t exponent = 0;
  if (dot) {
    auto const fraction = static_cast<unsigned>(__builtin_ctz(~(mask >> (whole + 1))));
    if (fraction == 0) {
      return NumberKind::Refused; // "1." and "1.e5"
    }
    // The parser counts the '.' as a digit here.
    unsigned const length = whole + 1 + fraction;
    bool const lastSixteen = length >= 17 && whole + 16 >= length; // the '.' among them
    if (length > 19 || (!lastSixteen && fraction > 16)) {
      return readNumberWhole(p, bits);
    }
    static constexpr uint64_t powers[17] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000};
    value = lastSixteen ? dottedDigits(s, whole, length)
                        : shortDigits(s, whole) * powers[fraction] + shortDigits(q + 1, fraction);
    exponent = -static_cast<int64_t>(fraction);
    q += 1 + fraction;
  } else {
    value = shortDigits(s, whole);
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
#else
  return readNumberWhole(p, bits);
#endif
}

} // namespace brenmoor::tulvex::json_detail
