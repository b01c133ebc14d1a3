#include "tulvex/Dumper.h"

#include "Format.h"
#include "SliceInternals.h"
#include "tulvex/CustomTypeHandler.h"
#include "tulvex/Exception.h"
#include "tulvex/fpconv.h"
#include "tulvex/tulvex-common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <typeinfo>

// SSE2 is part of every x86-64 processor: no other variant is kept.
#include <emmintrin.h>

namespace brenmoor::tulvex {

using namespace format;

namespace {

// Character written after a backslash for each byte below 0x80; zero means
// the byte is copied. The slash entry is used only when escapeSlash is set.
// clang-format off
constexpr char EscapeTable[256] = {
    // 0x00 .. 0x1f: \b \t \n \f \r have short forms, the rest are \u00XX.
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    // 0x20 .. 0x2f: the double quote (0x22) and the slash (0x2f)
    0, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '/',
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x50 .. 0x5f: the backslash (0x5c)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0,
    // 0x60 .. 0x7f, DEL included, and everything from 0x80 up: zero
};
// clang-format on

constexpr char UpperHexDigits[] = "0123456789ABCDEF";
constexpr char LowerHexDigits[] = "0123456789abcdef";

// Blanks handed over in chunks, so deep indentation costs few sink calls.
constexpr char Blanks[] = "                                                                "
                          "                                                                ";
constexpr uint64_t BlanksLength = sizeof(Blanks) - 1;

// The whole escape of each byte below 0x80 that has one, built from
// EscapeTable: a backslash and the entry, and for "u" also "00", the digit
// "0" + (b >> 4) and the low four bits as an uppercase hex digit. Constant
// text, handed to the sink in one append.
struct EscapeText {
  char text[6] = {};
  uint8_t length = 0;
};

struct EscapeTexts {
  EscapeText texts[128];

  constexpr EscapeTexts() : texts() {
    for (int b = 0; b < 128; ++b) {
      char const entry = EscapeTable[b];
      if (entry == 0) {
        continue;
      }
      EscapeText& e = texts[b];
      e.text[0] = '\\';
      e.text[1] = entry;
      e.length = 2;
      if (entry == 'u') {
        e.text[2] = '0';
        e.text[3] = '0';
        e.text[4] = static_cast<char>('0' + (b >> 4));
        e.text[5] = UpperHexDigits[b & 0x0f];
        e.length = 6;
      }
    }
  }
};

constexpr EscapeTexts Escapes;

// Bytes copied as they are and needing no UTF-8 handling: 0x20..0x7f except
// the double quote, the backslash and, in the second row, the slash.
struct PlainBytes {
  bool table[2][256];

  constexpr PlainBytes() : table() {
    for (int b = 0x20; b < 0x80; ++b) {
      table[0][b] = EscapeTable[b] == 0 || b == '/';
      table[1][b] = EscapeTable[b] == 0;
    }
  }
};

constexpr PlainBytes Plain;

// SWAR: the lowest 0x80 bit set in the result marks the first byte of `x`
// (in memory order) below 0x20, from 0x80 up, or equal to one of the
// special characters. Borrows only run upwards from a true match, so the
// lowest marker is exact.
inline uint64_t specialBytes(uint64_t x, bool escapeSlash) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  auto const zeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
  uint64_t m = x & highs;
  m |= (x - 0x20 * ones) & ~x & highs;
  m |= zeroByte(x ^ ('"' * ones));
  m |= zeroByte(x ^ ('\\' * ones));
  if (escapeSlash) {
    m |= zeroByte(x ^ ('/' * ones));
  }
  return m;
}

inline unsigned firstMarked(uint64_t m) noexcept {
  return static_cast<unsigned>(__builtin_ctzll(m)) >> 3;
}

inline __m128i loadBlock(uint8_t const* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
}

// Bit i set: byte i of the block is not plain. Baseline x86-64 instructions
// only. A signed compare with 0x20 catches both the control characters and
// every byte from 0x80 up.
inline __m128i specialBlock(__m128i v, bool escapeSlash) noexcept {
  __m128i s = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  s = _mm_or_si128(s, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  s = _mm_or_si128(s, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return _mm_or_si128(s, _mm_cmpeq_epi8(v, _mm_set1_epi8(escapeSlash ? '/' : '"')));
}

inline unsigned specialMask(__m128i v, bool escapeSlash) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(specialBlock(v, escapeSlash)));
}

// End of the run of plain bytes that starts at `p`. Reads nothing outside
// [p, end). The last, partial block is read as a block ending at `end` that
// overlaps bytes already found plain, so the first special byte it marks is
// the first of the run.
inline uint8_t const* scanPlain(uint8_t const* p, uint8_t const* end, bool escapeSlash) noexcept {
  if (end - p >= 16) {
    // Long runs four blocks at a time, with one test for all four.
    while (end - p >= 64) {
      __m128i const a = specialBlock(loadBlock(p), escapeSlash);
      __m128i const b = specialBlock(loadBlock(p + 16), escapeSlash);
      __m128i const c = specialBlock(loadBlock(p + 32), escapeSlash);
      __m128i const d = specialBlock(loadBlock(p + 48), escapeSlash);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
        break;
      }
      p += 64;
    }
    while (end - p >= 16) {
      unsigned const mask = specialMask(loadBlock(p), escapeSlash);
      if (mask != 0) {
        return p + __builtin_ctz(mask);
      }
      p += 16;
    }
    if (p == end) {
      return end;
    }
    unsigned const mask = specialMask(loadBlock(end - 16), escapeSlash);
    return mask != 0 ? end - 16 + __builtin_ctz(mask) : end;
  }
  uint64_t const r = static_cast<uint64_t>(end - p);
  if (r >= 8) {
    uint64_t const m = specialBytes(load64(p), escapeSlash);
    if (m != 0) {
      return p + firstMarked(m);
    }
    uint64_t const m2 = specialBytes(load64(end - 8), escapeSlash);
    return m2 != 0 ? end - 8 + firstMarked(m2) : end;
  }
  if (r >= 4) {
    // Bytes [p, p + 4) in the low half, [end - 4, end) in the high half.
    uint64_t const m = specialBytes(load32(p) | (uint64_t{load32(end - 4)} << 32), escapeSlash);
    if (m == 0) {
      return end;
    }
    unsigned const i = firstMarked(m);
    return i < 4 ? p + i : end - 8 + i;
  }
  if (r >= 2) {
    // Four real bytes; the zero bytes above them must not count.
    uint64_t const m =
        specialBytes(load16(p) | (uint64_t{load16(end - 2)} << 16), escapeSlash) & 0x80808080ULL;
    if (m == 0) {
      return end;
    }
    unsigned const i = firstMarked(m);
    return i < 2 ? p + i : end - 4 + i;
  }
  if (r == 1 && Plain.table[escapeSlash ? 1 : 0][*p]) {
    return end;
  }
  return p;
}

// 10^0 up to 10^19.
// clang-format off
constexpr uint64_t AscendingPowersOfTen[20] = {
    1ULL,                   10ULL,                   100ULL,
    1000ULL,                10000ULL,                100000ULL,
    1000000ULL,             10000000ULL,             100000000ULL,
    1000000000ULL,          10000000000ULL,          100000000000ULL,
    1000000000000ULL,       10000000000000ULL,       100000000000000ULL,
    1000000000000000ULL,    10000000000000000ULL,    100000000000000000ULL,
    1000000000000000000ULL, 10000000000000000000ULL};

// clang-format on

// Number of decimal digits of `value` (1 to 20). The bit length times
// log10(2) (1233 / 4096, a little above it) gives the digit count or one
// more than it; one comparison with a power of ten settles which. Zero
// counts as one digit, like one.
inline int decimalDigits(uint64_t value) noexcept {
  uint64_t const v = value | 1;
  int const bits = 64 - __builtin_clzll(v);
  int const t = (bits * 1233) >> 12;
  return t + 1 - (v < AscendingPowersOfTen[t] ? 1 : 0);
}

// A little-endian unsigned integer of 1 to 8 bytes, each width read with a
// constant size.
__attribute__((always_inline)) inline uint64_t readUIntOfWidth(uint8_t const* p,
                                                               uint64_t width) noexcept {
  switch (width) {
  case 1:
    return p[0];
  case 2:
    return readIntegerFixed(p, 2);
  case 3:
    return readIntegerFixed(p, 3);
  case 4:
    return readIntegerFixed(p, 4);
  case 5:
    return readIntegerFixed(p, 5);
  case 6:
    return readIntegerFixed(p, 6);
  case 7:
    return readIntegerFixed(p, 7);
  default:
    return readIntegerFixed(p, 8);
  }
}

// Constant punctuation handed to the sink in one append.
// Constant punctuation, at most 8 bytes, stored in 8 so that a direct
// write copies it with one fixed-size move.
struct Piece {
  char text[8];
  uint64_t length;
};

template <std::size_t N> constexpr Piece piece(char const (&text)[N]) {
  static_assert(N <= 9);
  Piece p{{}, N - 1};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    p.text[i] = text[i];
  }
  return p;
}

// Masks of one 16-byte block for scanText: bit i of each stands for byte i.
struct TextMasks {
  unsigned special; // ASCII bytes that are escaped
  unsigned cont;    // 0x80..0xbf
  unsigned lead;    // 0xc0..0xf7
  unsigned follow;  // bytes the leads in the block take after them (may pass bit 15)
  unsigned stray;   // 0xf8..0xff
};

// Bytes below `skip` are left out: the masks describe byte `skip` on as
// byte 0.
inline TextMasks textMasks(__m128i v, bool escapeSlash, unsigned skip) noexcept {
  __m128i const flip = _mm_set1_epi8(static_cast<char>(0x80));
  // Signed compares on bytes shifted by 0x80 order them as unsigned.
  __m128i const u = _mm_xor_si128(v, flip);
  auto above = [&](int b) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(u, _mm_set1_epi8(static_cast<char>(b - 0x80)))));
  };
  unsigned const high = static_cast<unsigned>(_mm_movemask_epi8(v));
  unsigned const ge2 = above(0xbf);
  unsigned const ge3 = above(0xdf);
  unsigned const ge4 = above(0xef);
  unsigned const ge8 = above(0xf7);
  unsigned const lower = ~((1U << skip) - 1U);
  TextMasks m;
  m.special = (specialMask(v, escapeSlash) & ~high) >> skip;
  m.cont = (high & ~ge2) >> skip;
  unsigned const lead = ge2 & ~ge8 & lower;
  unsigned const l3 = ge3 & ~ge8 & lower;
  unsigned const l4 = ge4 & ~ge8 & lower;
  m.lead = lead >> skip;
  m.follow = ((lead << 1) | (l3 << 2) | (l4 << 3)) >> skip;
  m.stray = ge8 >> skip;
  return m;
}

// End of the text from `p` (the start of a character) that is copied as it
// is when non-ASCII text is not escaped: no byte that is escaped and only
// whole, well-formed UTF-8 sequences, so that nothing is dropped or split.
// Stops at a character start; the writer's byte-wise rules take over there.
// Reads nothing outside [begin, end): the last, partial block is read as
// the block ending at `end` when the text has 16 bytes, else copied into a
// zero-filled block.
inline uint8_t const* scanText(uint8_t const* begin, uint8_t const* p, uint8_t const* end,
                               bool escapeSlash) noexcept {
  while (p < end) {
    __m128i v;
    unsigned skip = 0;
    std::size_t const left = static_cast<std::size_t>(end - p);
    if (left >= 16) {
      v = loadBlock(p);
    } else if (end - begin >= 16) {
      skip = static_cast<unsigned>(16 - left);
      v = loadBlock(end - 16);
    } else {
      alignas(16) uint8_t block[16] = {};
      std::memcpy(block, p, left);
      v = _mm_load_si128(reinterpret_cast<__m128i const*>(block));
    }
    TextMasks const m = textMasks(v, escapeSlash, skip);
    // Inside a well-formed block the continuation bytes are exactly those
    // the leads take; the end of the text counts as a byte that stops.
    unsigned const stop = left < 16 ? 1U << left : 0x10000U;
    unsigned const bad = ((m.special | m.stray | (m.cont ^ m.follow)) & (stop - 1U)) | stop;
    unsigned const at = static_cast<unsigned>(__builtin_ctz(bad));
    if ((m.follow >> at & 1U) == 0) {
      // `at` starts a character.
      if (at < 16) {
        return p + at;
      }
      p += 16;
      continue;
    }
    // `at` is inside the sequence of the last lead before it, which is
    // left whole for the next block or the byte-wise rules.
    unsigned const before = m.lead & ((1U << at) - 1U);
    unsigned const start = 31U - static_cast<unsigned>(__builtin_clz(before));
    if (at < 16 || start == 0) {
      return p + start;
    }
    p += start;
  }
  return end;
}

// Copies n < 16 bytes with a few fixed-size moves, overlapping where n is
// not a power of two, instead of a library call.
inline void copySmall(char* dst, char const* src, std::size_t n) noexcept {
  if (n >= 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n != 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Whether the r bytes at `p` are all plain; for keys and short Strings,
// without the loop and the call of scanPlain below 16 bytes.
inline bool allPlain(uint8_t const* p, uint64_t r, bool escapeSlash) noexcept {
  if (r >= 16) {
    return scanPlain(p, p + r, escapeSlash) == p + r;
  }
  if (r >= 8) {
    return (specialBytes(load64(p), escapeSlash) | specialBytes(load64(p + r - 8), escapeSlash)) ==
           0;
  }
  if (r >= 4) {
    return specialBytes(uint64_t{load32(p)} | (uint64_t{load32(p + r - 4)} << 32), escapeSlash) ==
           0;
  }
  if (r >= 2) {
    // The zero bytes above the four real ones must not count.
    return (specialBytes(load16(p) | (load16(p + r - 2) << 16), escapeSlash) & 0x80808080ULL) == 0;
  }
  return r == 0 || Plain.table[escapeSlash ? 1 : 0][*p];
}

// Copies n <= 126 bytes; the short ones, most keys, without a library call.
inline void copyShort(char* dst, uint8_t const* src, std::size_t n) noexcept {
  if (n < 16) {
    copySmall(dst, reinterpret_cast<char const*>(src), n);
  } else {
    std::memcpy(dst, src, n);
  }
}

inline void store32(char* dst, uint32_t v) noexcept {
  std::memcpy(dst, &v, sizeof(v));
}

// Up to four characters as one little-endian word, for one fixed-size store.
constexpr uint32_t word(char const* text, int length) {
  uint32_t v = 0;
  for (int i = 0; i < length; ++i) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  }
  return v;
}

// Layouts: 0 single line, 1 spaced single line, 2 indented.
//
// Between two members: [layout][the previous member's closing quote is
// still to be written][the next member opens with a quote]. When indented
// the opening quote comes after the indentation, so it is not merged.
constexpr Piece Separators[3][2][2] = {
    {{piece(","), piece(",\"")}, {piece("\","), piece("\",\"")}},
    {{piece(", "), piece(", \"")}, {piece("\", "), piece("\", \"")}},
    {{piece(",\n"), piece(",\n")}, {piece("\",\n"), piece("\",\n")}},
};

// Between a key and its value: [layout][the key's closing quote is still to
// be written][the value opens with a quote].
constexpr Piece Colons[3][2][2] = {
    {{piece(":"), piece(":\"")}, {piece("\":"), piece("\":\"")}},
    {{piece(": "), piece(": \"")}, {piece("\": "), piece("\": \"")}},
    {{piece(" : "), piece(" : \"")}, {piece("\" : "), piece("\" : \"")}},
};

// Two decimal digits of each number below 100.
constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the `digits` (from decimalDigits) decimal digits of `value` at
// [dst, dst + digits), four at a time from the last (one 64-bit division
// for four digits, the pairs in 32 bits), then two, then one.
inline void formatDigits(char* dst, uint64_t value, int digits) noexcept {
  char* q = dst + digits;
  while (value >= 10000) {
    auto const r = static_cast<uint32_t>(value % 10000);
    value /= 10000;
    q -= 4;
    std::memcpy(q, DigitPairs + 2 * (r / 100), 2);
    std::memcpy(q + 2, DigitPairs + 2 * (r % 100), 2);
  }
  auto v = static_cast<uint32_t>(value);
  if (v >= 100) {
    q -= 2;
    std::memcpy(q, DigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, DigitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
}

// Whether the `count` index entries of `width` bytes at `table` name the
// members in the order in which they are stored: the offsets then rise
// strictly, as every member is named once. Stops at the first fall.
template <uint64_t Width> bool risingEntries(uint8_t const* table, uint64_t count) noexcept {
  uint64_t previous = readUIntOfWidth(table, Width);
  for (uint64_t i = 1; i < count; ++i) {
    uint64_t const entry = readUIntOfWidth(table + i * Width, Width);
    if (entry <= previous) {
      return false;
    }
    previous = entry;
  }
  return true;
}

[[noreturn]] void throwNestingTooDeep() {
  throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage);
}

// The value stored right after the one at `p`: what stepping an iterator in
// storage order computes, and throwing as it does. Short strings, most keys,
// are sized from the head alone, without a dependent table load.
inline uint8_t const* after(uint8_t const* p) {
  uint8_t const h = *p;
  if (isShortString(h)) {
    return p + 1 + shortStringLength(h);
  }
  // Arrays and objects with a byte length field (the member before the
  // next one, when a nested level has closed): the field, read with its
  // constant width.
  if (format::inRange(h, format::head::UnindexedArray, format::head::CompactArray - 1) &&
      h != format::head::EmptyObject) {
    return p + readUIntOfWidth(p + 1, SliceStaticData::WidthMap[h]);
  }
  // Compact ones below 16384 bytes: a varint length of one or two bytes.
  if (format::isCompact(h)) {
    if (p[1] < format::VarintMore) {
      return p + p[1];
    }
    if (p[2] < format::VarintMore) {
      return p + ((p[1] & 0x7fU) | (uint64_t{p[2]} << 7));
    }
  }
  return p + Slice::byteSize(p);
}

// What headerMembers finds for a compact array or object at `p`, and its
// end. The byte length and the count of values below 16384 bytes, one or
// two varint bytes each, are read in line. The first member stands after
// as many bytes as the length needs, whatever the bytes read.
__attribute__((always_inline)) inline format::Members compactMembers(uint8_t const* p,
                                                                     uint8_t const*& end) noexcept {
  uint64_t total = p[1];
  uint8_t const* first = p + 2;
  if (total >= format::VarintMore) {
    if (p[2] >= format::VarintMore) [[unlikely]] {
      end = p + readVarintForward(p + 1);
      return format::headerMembers(p);
    }
    total = (total & 0x7fU) | (uint64_t{p[2]} << 7);
    first = total >= 0x80 ? p + 3 : p + 2;
  }
  end = p + total;
  // The count, stored backwards: its least significant group last.
  uint8_t const* const last = end - 1;
  uint64_t count = *last;
  if (count >= format::VarintMore) {
    if (last[-1] >= format::VarintMore) [[unlikely]] {
      return {readVarintReversed(last), first};
    }
    count = (count & 0x7fU) | (uint64_t{last[-1]} << 7);
  }
  return {count, first};
}

inline format::Members compactMembers(uint8_t const* p) noexcept {
  uint8_t const* end;
  return compactMembers(p, end);
}

// Types written without a nested walk, a base or a handler.
inline bool isPlainScalar(ValueType t) noexcept {
  switch (t) {
  case ValueType::Array:
  case ValueType::Object:
  case ValueType::External:
  case ValueType::Tagged:
  case ValueType::Custom:
    return false;
  default:
    return true;
  }
}

enum LevelKind : uint8_t { ArrayLevel, ObjectLevel, HopLevel };

// Bytes taken by a UTF-8 sequence with this lead byte, 0 for bytes that are
// dropped where a lead is expected (continuation bytes, 0xf8..0xff). Only
// read for bytes from 0x80 up.
struct SequenceLengths {
  uint8_t length[256];

  constexpr SequenceLengths() : length() {
    for (int b = 0xc0; b < 0xf8; ++b) {
      length[b] = b < 0xe0 ? 2 : (b < 0xf0 ? 3 : 4);
    }
  }
};

constexpr SequenceLengths Sequences;

[[noreturn]] void throwTruncatedSequence() {
  throw Exception(Exception::InvalidUtf8Sequence);
}

// Output through the virtual calls of any sink.
class SinkOut {
public:
  explicit SinkOut(Sink* sink) noexcept : _sink(sink) {}

  void put(char c) { _sink->push_back(c); }

  void put(char const* data, uint64_t length) { _sink->append(data, length); }

  void put(Piece const& p) { _sink->append(p.text, p.length); }

  void put(std::string const& text) { _sink->append(text); }

  void reserve(uint64_t length) { _sink->reserve(length); }

  // A sign (when `negative`) and the digits of `value` in one call.
  void number(uint64_t value, bool negative) {
    char buffer[24];
    buffer[0] = '-';
    int const digits = decimalDigits(value);
    formatDigits(buffer + (negative ? 1 : 0), value, digits);
    put(buffer, static_cast<uint64_t>(digits + (negative ? 1 : 0)));
  }

  void floating(double value) {
    char buffer[FpconvRoom];
    int const length = fpconv_dtoa_padded(value, buffer);
    put(buffer, static_cast<uint64_t>(length));
  }

  // Copies the plain run starting at `p`; returns where it ends.
  uint8_t const* plainRun(uint8_t const* p, uint8_t const* end, bool escapeSlash) {
    uint8_t const* const q = scanPlain(p, end, escapeSlash);
    if (q != p) {
      put(reinterpret_cast<char const*>(p), static_cast<uint64_t>(q - p));
    }
    return q;
  }

  // Copies the UTF-8 sequences starting at `p` (a byte from 0x80 up) as
  // they are, dropping stray bytes; returns the first byte below 0x80.
  uint8_t const* utf8Run(uint8_t const* p, uint8_t const* end) {
    while (p < end && *p >= 0x80) {
      unsigned const n = Sequences.length[*p];
      if (n == 0) {
        ++p;
        continue;
      }
      if (static_cast<uint64_t>(end - p) < n) {
        throwTruncatedSequence();
      }
      put(reinterpret_cast<char const*>(p), n);
      p += n;
    }
    return p;
  }

  // Text from a byte from 0x80 up: sinks get each sequence in its own
  // append, as they always have.
  uint8_t const* textRun(uint8_t const*, uint8_t const* p, uint8_t const* end, bool) {
    return utf8Run(p, end);
  }

  // Fewer than 16 plain bytes.
  void shortRun(char const* data, std::size_t n) {
    if (n != 0) {
      put(data, n);
    }
  }

  void hold() noexcept {}

  void resume() noexcept {}

  // Writes go through the sink's calls; there is no buffer to write into.
  static constexpr bool Direct = false;

  char* cursor() noexcept { return nullptr; }

  char* limit() noexcept { return nullptr; }

  char* reach(char*, uint64_t) noexcept { return nullptr; }

  void commit(char*) noexcept {}

private:
  Sink* _sink;
};

// Output straight into a StringSink's string. The string is lengthened a
// piece at a time (zero-filled, so the piece stays small and in cache),
// written through a pointer, and cut back to the text written when the walk
// ends, also when it throws; before anything else writes to the string (a
// custom type handler) it is cut back as well. The string then holds exactly
// what the sink's own calls would have appended. Requests the string could
// never hold go through the sink, so that they fail as there.
class StringOut {
public:
  explicit StringOut(StringSink* sink) : _sink(sink), _text(sink->buffer()) { open(); }

  StringOut(StringOut const&) = delete;
  StringOut& operator=(StringOut const&) = delete;

  ~StringOut() { hold(); }

  void put(char c) {
    room(1);
    *_p++ = c;
  }

  void put(char const* data, uint64_t length) {
    room(length);
    std::memcpy(_p, data, static_cast<std::size_t>(length));
    _p += length;
  }

  void put(Piece const& p) {
    room(8);
    std::memcpy(_p, p.text, 8);
    _p += p.length;
  }

  void put(std::string const& text) { put(text.data(), text.size()); }

  // Capacity for `length` more bytes, without lengthening the string yet.
  // Every write makes its own room, so hints of up to a piece are left to it.
  void reserve(uint64_t length) {
    if (length > Piece && length > static_cast<uint64_t>(_text->capacity() - used())) {
      enlarge(length);
    }
  }

  void number(uint64_t value, bool negative) {
    room(21);
    *_p = '-';
    _p += negative ? 1 : 0;
    int const digits = decimalDigits(value);
    formatDigits(_p, value, digits);
    _p += digits;
  }

  void floating(double value) {
    room(FpconvRoom);
    _p += fpconv_dtoa_padded(value, _p);
  }

  uint8_t const* plainRun(uint8_t const* p, uint8_t const* end, bool escapeSlash) {
    if (static_cast<std::size_t>(end - p) >= Piece) {
      // Long runs are found first and then appended in one go, which moves
      // them faster than block by block and without zero-filling first.
      uint8_t const* const q = scanPlain(p, end, escapeSlash);
      append(reinterpret_cast<char const*>(p), static_cast<std::size_t>(q - p));
      return q;
    }
    // Each block is stored before it is looked at: bytes past the first
    // special one are overwritten by what follows, so scanning and copying
    // are one pass.
    if (end - p >= 16) {
      room(static_cast<uint64_t>(end - p) + 16);
      char* d = _p;
      while (end - p >= 16) {
        __m128i const v = loadBlock(p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        unsigned const mask = specialMask(v, escapeSlash);
        if (mask != 0) {
          unsigned const k = static_cast<unsigned>(__builtin_ctz(mask));
          _p = d + k;
          return p + k;
        }
        p += 16;
        d += 16;
      }
      _p = d;
      if (p == end) {
        return end;
      }
    }
    // Fewer than 16 bytes are left here.
    uint8_t const* const q = scanPlain(p, end, escapeSlash);
    std::size_t const n = static_cast<std::size_t>(q - p);
    room(16);
    copySmall(_p, reinterpret_cast<char const*>(p), n);
    _p += n;
    return q;
  }

  uint8_t const* utf8Run(uint8_t const* p, uint8_t const* end) {
    // Sequences never write more than they read.
    room(static_cast<uint64_t>(end - p) + 4);
    char* d = _p;
    while (end - p >= 4 && *p >= 0x80) {
      // Four bytes moved whatever the length; the next write covers the rest.
      unsigned const n = Sequences.length[*p];
      std::memcpy(d, p, 4);
      d += n;
      p += n == 0 ? 1 : n;
    }
    while (p < end && *p >= 0x80) {
      unsigned const n = Sequences.length[*p];
      if (n == 0) {
        ++p;
        continue;
      }
      if (static_cast<uint64_t>(end - p) < n) {
        _p = d;
        throwTruncatedSequence();
      }
      std::memcpy(d, p, n);
      d += n;
      p += n;
    }
    _p = d;
    return p;
  }

  // Text from a byte from 0x80 up: the stretch that is copied as it is
  // goes over in one piece, whatever it mixes.
  uint8_t const* textRun(uint8_t const* begin, uint8_t const* p, uint8_t const* end,
                         bool escapeSlash) {
    uint8_t const* const q = scanText(begin, p, end, escapeSlash);
    if (q == p) {
      return utf8Run(p, end);
    }
    put(reinterpret_cast<char const*>(p), static_cast<uint64_t>(q - p));
    return q;
  }

  // Fewer than 16 plain bytes.
  void shortRun(char const* data, std::size_t n) {
    room(16);
    copySmall(_p, data, n);
    _p += n;
  }

  // Cuts the string back to the text written; any later write reopens it.
  void hold() noexcept {
    if (_p != nullptr) {
      _text->resize(used());
      _p = nullptr;
      _end = nullptr;
    }
  }

  void resume() { open(); }

  // Writes may also go straight to [cursor(), limit()) through a local
  // pointer, which the compiler can keep in a register (a member pointer
  // has to be reloaded after every byte stored, since a char store may
  // alias it); commit() then sets the end of the text.
  static constexpr bool Direct = true;

  char* cursor() noexcept { return _p; }

  char* limit() noexcept { return _end; }

  // Commits the text up to `o` and makes room for `length` more bytes;
  // returns the new cursor (the string may have moved).
  char* reach(char* o, uint64_t length) {
    _p = o;
    room(length);
    return _p;
  }

  void commit(char* o) noexcept { _p = o; }

private:
  // Bytes by which the string is lengthened ahead of the text.
  static constexpr std::size_t Piece = 16384;

  std::size_t used() const noexcept {
    return _p != nullptr ? static_cast<std::size_t>(_p - _text->data()) : _text->size();
  }

  void room(uint64_t length) {
    if (length > static_cast<uint64_t>(_end - _p)) [[unlikely]] {
      lengthen(length);
    }
  }

  void open() {
    std::size_t const n = _text->size();
    _text->resize(std::min(_text->capacity(), n + Piece));
    _p = _text->data() + n;
    _end = _text->data() + _text->size();
  }

  // Capacity for `length` more bytes after the text. Only the text is
  // copied when the string moves.
  __attribute__((noinline)) void enlarge(uint64_t length) {
    hold();
    std::size_t const n = _text->size();
    if (length > static_cast<uint64_t>(_text->max_size() - n)) {
      // Never fits: the sink throws what it throws for it.
      _sink->reserve(length);
    } else {
      std::size_t const wanted = n + static_cast<std::size_t>(length);
      std::size_t const doubled = std::min(_text->max_size(), 2 * _text->capacity());
      _text->reserve(std::max(wanted, doubled));
    }
    open();
  }

  // Appends through the string itself: no zero-fill ahead of the bytes.
  __attribute__((noinline)) void append(char const* data, std::size_t n) {
    hold();
    if (n > _text->max_size() - _text->size()) {
      // Never fits: the sink throws what it throws for it.
      _sink->append(data, n);
    }
    _text->append(data, n);
    open();
  }

  // Lengthens the string so that `length` more bytes fit.
  __attribute__((noinline)) void lengthen(uint64_t length) {
    if (_p == nullptr) {
      open();
    }
    if (length > static_cast<uint64_t>(_text->capacity() - used())) {
      enlarge(length);
    }
    std::size_t const n = used();
    std::size_t const target =
        std::min(_text->capacity(), n + std::max<std::size_t>(length, Piece));
    _text->resize(target);
    _p = _text->data() + n;
    _end = _text->data() + target;
  }

  StringSink* _sink;
  std::string* _text;
  char* _p = nullptr;
  char* _end = nullptr;
};

} // namespace

// One walk over a value and everything nested in it, with its levels on the
// Dumper's heap stack. A custom type handler may call back into the Dumper
// while a walk runs; that starts a walk of its own above the levels of this
// one, which it leaves as it found them.
template <typename Out> class DumpWalk {
public:
  DumpWalk(Dumper& dumper, Out& out) noexcept
      : _d(dumper), _out(out), _options(*dumper._options), _indented(_options.indentedOutput),
        _layout(_indented ? 2 : (_options.spacedSingleLine ? 1 : 0)),
        _escapeSlash(_options.escapeSlash) {}

  void run(uint8_t const* value, uint8_t const* base) {
    std::size_t const bottom = _d._levels.size();
    try {
      begin(value, base);
      while (_d._levels.size() > bottom) {
        if constexpr (Out::Direct) {
          quickWalk(bottom);
          if (_d._levels.size() <= bottom) {
            break;
          }
        }
        switch (_d._levels.back().kind) {
        case ArrayLevel:
          arrayMembers();
          break;
        case ObjectLevel:
          objectMembers();
          break;
        default:
          // A hop's target is written.
          --_d._hops;
          _d._levels.pop_back();
          break;
        }
      }
    } catch (...) {
      // The levels of this walk are given up, arrays, objects and hops alike.
      while (_d._levels.size() > bottom) {
        if (_d._levels.back().kind == HopLevel) {
          --_d._hops;
        } else {
          --_d._nesting;
        }
        _d._levels.pop_back();
      }
      // Thrown while a String member's closing quote was held back (stepping
      // to the next member, translating its key): the sink was not called
      // since, so the text so far is completed as it would have been.
      if (_pending) {
        _out.put('"');
      }
      throw;
    }
  }

  // Escaped string content, no quotes, no hint.
  void escaped(char const* data, uint64_t length);

  // The same, with short plain strings (most keys) handled in line.
  void text(char const* data, uint64_t length) {
    if (length < 16) {
      uint8_t const* const p = reinterpret_cast<uint8_t const*>(data);
      if (scanPlain(p, p + length, _escapeSlash) == p + length) {
        _out.shortRun(data, static_cast<std::size_t>(length));
        return;
      }
    }
    escaped(data, length);
  }

  void string(char const* data, uint64_t length) {
    // The hint covers the content too, so the content gets none of its own.
    _out.reserve(length + 2);
    _out.put('"');
    escaped(data, length);
    _out.put('"');
  }

  void unicodeCharacter(uint16_t codeUnit) {
    char const text[6] = {'\\',
                          'u',
                          UpperHexDigits[(codeUnit >> 12) & 0x0f],
                          UpperHexDigits[(codeUnit >> 8) & 0x0f],
                          UpperHexDigits[(codeUnit >> 4) & 0x0f],
                          UpperHexDigits[codeUnit & 0x0f]};
    _out.put(text, 6);
  }

  void signedInteger(int64_t value) {
    if (value == INT64_MIN) {
      _out.put("-9223372036854775808", 20);
    } else if (value < 0) {
      _out.number(static_cast<uint64_t>(-value), true);
    } else {
      _out.number(static_cast<uint64_t>(value), false);
    }
  }

  void integer(uint8_t const* p);
  void unsupported(uint8_t const* p);
  void indent();

private:
  void begin(uint8_t const* p, uint8_t const* base);
  void scalar(uint8_t const* p);
  void openArray(uint8_t const* p);
  void openObject(uint8_t const* p);
  void arrayMembers();
  void objectMembers();
  bool pairValue(uint8_t const* value, bool keyQuoted, uint8_t const* container);
  bool member(uint8_t const* m, uint8_t const* container);
  void prefix(bool first, bool isString, uint64_t length);
  void close(bool nonEmpty, char bracket);
  char* quickValue(uint8_t const* v, char* o, uint8_t const*& next) const;
  void quickWalk(std::size_t bottom);
  Dumper::Level& pushObject(uint8_t const* p);
  template <uint64_t Width> Dumper::Level& pushIndexedObject(uint8_t const* p);
  char* quickStart();
  char* quickString(uint8_t const* v, char* o);
  char* quickArray(uint8_t const* a, char* o, uint8_t const*& end, int depth = 0);
  char* quickObject(uint8_t const* p, char* o, uint8_t const*& end, int depth = 0);

  /// Whether the output has room at `at` for `members` members of
  /// `memberRoom` bytes each, `brackets` closing (and opening) brackets and
  /// the scratch a double may write past its text: what the quick writers
  /// check before they start and again after a nested compound, whose text
  /// may take more than a member's room.
  bool quickRoom(char const* at, uint64_t members, uint64_t memberRoom, uint64_t brackets) {
    return static_cast<uint64_t>(_out.limit() - at) >= members * memberRoom + brackets + FpconvRoom;
  }

  void enterLevel() {
    if (_d._nesting >= MaxNestingDepth) {
      throwNestingTooDeep();
    }
    ++_d._nesting;
  }

  void doubleValue(uint8_t const* p);
  void binary(uint8_t const* p);

  // Fields stored one by one into the new slot: a level built aside and
  // copied in would be read back before its stores have landed.
  Dumper::Level& pushLevel(uint8_t const* container, uint8_t const* first, uint64_t count,
                           uint8_t kind) {
    Dumper::Level& l = _d._levels.emplace_back();
    l.container = container;
    l.current = first;
    l.table = nullptr;
    l.remaining = count;
    l.position = 0;
    l.kind = kind;
    l.width = 0;
    l.valueNext = false;
    l.first = true;
    return l;
  }

  Dumper& _d;
  Out& _out;
  Options const& _options;
  bool const _indented;
  int const _layout;
  bool const _escapeSlash;
  // The closing quote of the last String member is still to be written:
  // it goes out with the next separator or the closing bracket.
  bool _pending = false;
};

template <typename Out> void DumpWalk<Out>::begin(uint8_t const* p, uint8_t const* base) {
  while (true) {
    if (base == nullptr) {
      base = p;
    }
    switch (SliceStaticData::TypeMap[*p]) {
    case ValueType::Array:
      openArray(p);
      return;
    case ValueType::Object:
      openObject(p);
      return;
    case ValueType::Tagged: {
      if (_options.writeTagNumbers) {
        _out.number(Slice(p).getFirstTag(), false);
        _out.put(':');
      }
      // Written as a document of its own (own base, own reserve hint), but
      // at the current indentation.
      p = Slice(p).skipTags().start();
      _out.reserve(valueByteSize(p));
      base = nullptr;
      continue;
    }
    case ValueType::External: {
      // Hops are bounded apart from the nesting, so that a chain that leads
      // back into itself ends with the nesting error.
      if (_d._hops >= MaxNestingDepth) {
        throwNestingTooDeep();
      }
      ++_d._hops;
      pushLevel(base, nullptr, 0, HopLevel);
      p = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(readUInt64(p + 1)));
      continue;
    }
    case ValueType::Custom: {
      if (_options.customTypeHandler == nullptr) {
        throw Exception(Exception::NeedCustomTypeHandler);
      }
      _out.hold();
      _options.customTypeHandler->dump(Slice(p), &_d, Slice(base));
      _out.resume();
      return;
    }
    default:
      scalar(p);
      return;
    }
  }
}

template <typename Out> void DumpWalk<Out>::scalar(uint8_t const* p) {
  uint8_t const h = *p;
  switch (SliceStaticData::TypeMap[h]) {
  case ValueType::Null:
    _out.put("null", 4);
    return;
  case ValueType::Bool:
    if (h == head::True) {
      _out.put("true", 4);
    } else {
      _out.put("false", 5);
    }
    return;
  case ValueType::Int:
  case ValueType::UInt:
  case ValueType::SmallInt:
    integer(p);
    return;
  case ValueType::Double:
    doubleValue(p);
    return;
  case ValueType::UTCDate:
    if (_options.datesAsInteger) {
      signedInteger(static_cast<int64_t>(readUInt64(p + 1)));
    } else {
      unsupported(p);
    }
    return;
  case ValueType::String:
    string(stringText(p), stringLength(p));
    return;
  case ValueType::Binary:
    binary(p);
    return;
  case ValueType::BCD:
    throw Exception(Exception::NotImplemented);
  default:
    unsupported(p);
    return;
  }
}

template <typename Out> void DumpWalk<Out>::integer(uint8_t const* p) {
  uint8_t const h = *p;
  switch (SliceStaticData::TypeMap[h]) {
  case ValueType::UInt:
    _out.number(readUIntOfWidth(p + 1, integerWidth(h)), false);
    return;
  case ValueType::Int:
    signedInteger(Slice(p).getIntUnchecked());
    return;
  case ValueType::SmallInt: {
    int64_t const v = Slice(p).getSmallIntUnchecked();
    if (v < 0) {
      char const text[2] = {'-', static_cast<char>('0' - v)};
      _out.put(text, 2);
    } else {
      _out.put(static_cast<char>('0' + v));
    }
    return;
  }
  default:
    return;
  }
}

template <typename Out> void DumpWalk<Out>::doubleValue(uint8_t const* p) {
  double v;
  std::memcpy(&v, p + 1, sizeof(v));
  if (std::isfinite(v)) {
    _out.floating(v);
    return;
  }
  if (!_options.nonFiniteAsString) {
    unsupported(p);
    return;
  }
  if (std::isnan(v)) {
    _out.put("\"NaN\"", 5);
    return;
  }
  _out.put('"');
  if (v < 0) {
    _out.put('-');
  }
  _out.put("Infinity\"", 9);
}

template <typename Out> void DumpWalk<Out>::binary(uint8_t const* p) {
  if (!_options.binaryAsHexString) {
    unsupported(p);
    return;
  }
  uint64_t const width = lengthFieldWidth(*p);
  uint64_t const length = readIntegerFixed(p + 1, width);
  uint8_t const* data = p + 1 + width;
  _out.put('"');
  char chunk[128];
  uint64_t i = 0;
  while (i < length) {
    uint64_t const n = std::min<uint64_t>(length - i, sizeof(chunk) / 2);
    for (uint64_t j = 0; j < n; ++j) {
      chunk[2 * j] = LowerHexDigits[data[i + j] >> 4];
      chunk[2 * j + 1] = LowerHexDigits[data[i + j] & 0x0f];
    }
    _out.put(chunk, 2 * n);
    i += n;
  }
  _out.put('"');
}

template <typename Out> void DumpWalk<Out>::unsupported(uint8_t const* p) {
  switch (_options.unsupportedTypeHandling) {
  case Options::WriteNull:
    _out.put("null", 4);
    return;
  case Options::WriteTypeName: {
    std::string text("\"(non-representable type ");
    text.append(valueTypeName(Slice(p).type()));
    text.append(")\"");
    _out.put(text);
    return;
  }
  default:
    throw Exception(Exception::NoJsonEquivalent);
  }
}

template <typename Out> void DumpWalk<Out>::indent() {
  uint64_t remaining = 2 * static_cast<uint64_t>(_d._indentLevel > 0 ? _d._indentLevel : 0);
  _out.reserve(remaining);
  while (remaining > 0) {
    uint64_t const n = remaining < BlanksLength ? remaining : BlanksLength;
    _out.put(Blanks, n);
    remaining -= n;
  }
}

template <typename Out> void DumpWalk<Out>::openArray(uint8_t const* p) {
  enterLevel();
  format::Members const m = slice_internals::storageMembers(p);
  uint64_t const count = m.count;
  if (_indented) {
    _out.put("[\n", 2);
    ++_d._indentLevel;
  } else {
    _out.put('[');
  }
  // The first member as the iterator finds it; the others follow it in
  // storage order, and each is located only once the one before is written.
  uint8_t const* const first = m.first;
  pushLevel(p, first, count, ArrayLevel);
}

template <typename Out> void DumpWalk<Out>::openObject(uint8_t const* p) {
  enterLevel();
  if (_indented) {
    _out.put("{\n", 2);
    ++_d._indentLevel;
  } else {
    _out.put('{');
  }
  pushObject(p);
}

// Pushes the level of an object whose bracket has been written.
template <typename Out> Dumper::Level& DumpWalk<Out>::pushObject(uint8_t const* p) {
  uint8_t const h = *p;
  if (!format::isIndexedObject(h)) {
    format::Members const m =
        h != format::head::EmptyObject ? compactMembers(p) : format::Members{0, nullptr};
    return pushLevel(p, m.first, m.count, ObjectLevel);
  }
  // One copy per field width, so that neither the fields nor the index
  // table need a jump on the width: most objects are small, with one-byte
  // fields.
  switch (SliceStaticData::WidthMap[h]) {
  case 1:
    return pushIndexedObject<1>(p);
  case 2:
    return pushIndexedObject<2>(p);
  case 4:
    return pushIndexedObject<4>(p);
  default:
    return pushIndexedObject<8>(p);
  }
}

// What headerMembers reads, each field read once with its constant width.
template <typename Out>
template <uint64_t Width>
Dumper::Level& DumpWalk<Out>::pushIndexedObject(uint8_t const* p) {
  uint64_t const byteLength = readUIntOfWidth(p + 1, Width);
  uint64_t const count =
      Width < 8 ? readUIntOfWidth(p + 1 + Width, Width) : readUInt64(p + byteLength - 8);
  Dumper::Level& level = pushLevel(p, p + format::unpaddedDataOffset(p), count, ObjectLevel);
  if (_options.membersInIndexOrder && count > 1) {
    uint8_t const* const table = p + byteLength - count * Width - (Width == 8 ? 8 : 0);
    if (risingEntries<Width>(table, count)) {
      // The same order as stored: walked without the table.
      return level;
    }
    // Index-table order, read as the iterator reads it.
    level.table = table;
    level.width = static_cast<uint8_t>(Width);
    level.position = 1;
    level.current = p + readUIntOfWidth(table, Width);
  }
  return level;
}

// Everything before a member or a key: the separator (carrying the closing
// quote held back from the String before it, and this one's opening quote
// when it is a String and no indentation comes between), the indentation,
// and the String's hint before the first of its bytes.
template <typename Out> void DumpWalk<Out>::prefix(bool first, bool isString, uint64_t length) {
  if (isString && !_indented) {
    _out.reserve(length + 2);
  }
  if (!first) {
    _out.put(Separators[_layout][_pending][isString]);
    _pending = false;
  }
  if (_indented) {
    indent();
    if (isString) {
      _out.reserve(length + 2);
    }
  }
  if (isString && (first || _indented)) {
    _out.put('"');
  }
}

// Ends the array or object on top: the last line break of the indented
// layout, a closing quote still held back, the bracket.
template <typename Out> void DumpWalk<Out>::close(bool nonEmpty, char bracket) {
  bool const pending = _pending;
  _pending = false;
  if (_indented) {
    if (nonEmpty) {
      if (pending) {
        _out.put("\"\n", 2);
      } else {
        _out.put('\n');
      }
    }
    --_d._indentLevel;
    indent();
    _out.put(bracket);
  } else if (pending) {
    char const closing[2] = {'"', bracket};
    _out.put(closing, 2);
  } else {
    _out.put(bracket);
  }
  --_d._nesting;
  _d._levels.pop_back();
}

// Index entries between the key being written and the one fetched ahead,
// when keys are walked in index order and lie scattered over the object:
// enough writes to cover a miss to memory.
constexpr uint64_t PrefetchDistance = 24;

// Room that one member written by the quick loops below may take: a
// separator, a key of at most 126 bytes with its quotes and colon, and a
// value (a String of at most 126 bytes with its quotes, or a number).
constexpr uint64_t QuickRoom = 320;

// Writes at `o` (with QuickRoom bytes of room) a value that needs no level,
// no handler, no escapes and nothing that can fail: short Strings of plain
// bytes, integers, finite doubles, null, true, false, empty arrays and
// objects. Returns the end of what it wrote and sets `next` to the end of
// the value (where the next member of an array or the next key is stored),
// or returns null for any other value, which is then left to the general
// path (anything written past the committed text is overwritten by it).
template <typename Out>
__attribute__((always_inline)) inline char* DumpWalk<Out>::quickValue(uint8_t const* v, char* o,
                                                                      uint8_t const*& next) const {
  uint8_t const h = *v;
  if (format::isShortString(h)) {
    uint64_t const n = h - format::head::ShortString;
    if (!allPlain(v + 1, n, _escapeSlash)) {
      return nullptr;
    }
    o[0] = '"';
    copyShort(o + 1, v + 1, n);
    o[n + 1] = '"';
    next = v + 1 + n;
    return o + n + 2;
  }
  if (format::inRange(h, format::head::SmallInt, format::head::NegativeSmallInt - 1)) {
    o[0] = static_cast<char>('0' + (h - format::head::SmallInt));
    next = v + 1;
    return o + 1;
  }
  if (format::inRange(h, format::head::UInt, format::head::SmallInt - 1)) {
    uint64_t const width = h - (format::head::UInt - 1U);
    uint64_t const x = readUIntOfWidth(v + 1, width);
    int const digits = decimalDigits(x);
    formatDigits(o, x, digits);
    next = v + 1 + width;
    return o + digits;
  }
  if (h == format::head::Double) {
    double d;
    std::memcpy(&d, v + 1, sizeof(d));
    if (!std::isfinite(d)) {
      return nullptr;
    }
    next = v + 1 + sizeof(d);
    return o + fpconv_dtoa_padded(d, o);
  }
  if (format::inRange(h, format::head::NegativeSmallInt, format::head::ShortString - 1)) {
    o[0] = '-';
    o[1] = static_cast<char>('0' + (format::head::ShortString - h));
    next = v + 1;
    return o + 2;
  }
  if (format::inRange(h, format::head::Int, format::head::UInt - 1)) {
    int64_t const x = Slice(v).getIntUnchecked();
    if (x == INT64_MIN) {
      return nullptr;
    }
    uint64_t const magnitude = x < 0 ? static_cast<uint64_t>(-x) : static_cast<uint64_t>(x);
    o[0] = '-';
    o += x < 0 ? 1 : 0;
    int const digits = decimalDigits(magnitude);
    formatDigits(o, magnitude, digits);
    next = v + 1 + (h - (format::head::Int - 1U));
    return o + digits;
  }
  next = v + 1;
  switch (h) {
  case format::head::Null:
    store32(o, word("null", 4));
    return o + 4;
  case format::head::True:
    store32(o, word("true", 4));
    return o + 4;
  case format::head::False:
    store32(o, word("fals", 4));
    o[4] = 'e';
    return o + 5;
  case format::head::EmptyArray:
  case format::head::EmptyObject:
    // Still a level: at the bound, the general path throws.
    if (_d._nesting >= MaxNestingDepth) {
      return nullptr;
    }
    o[0] = h == format::head::EmptyArray ? '[' : '{';
    o[1] = h == format::head::EmptyArray ? ']' : '}';
    return o + 2;
  default:
    return nullptr;
  }
}

// The members of a non-empty array as storageMembers finds them. Arrays
// without index table (pairs of coordinates, say) are sized here from
// their first member, without the iterator.
inline format::Members quickArrayMembers(uint8_t const* p) {
  uint8_t const h = *p;
  if (format::isUnindexedArray(h)) {
    uint64_t const w = SliceStaticData::WidthMap[h];
    uint64_t const byteLength = readUIntOfWidth(p + 1, w);
    uint64_t const offset = format::unpaddedDataOffset(p);
    uint8_t const* const first = p + offset;
    auto const size = static_cast<uint64_t>(after(first) - first);
    if (size != 0) {
      uint64_t const data = byteLength - offset;
      return {data == 2 * size ? 2 : data / size, first};
    }
  }
  if (h == format::head::CompactArray) {
    return compactMembers(p);
  }
  return slice_internals::storageMembers(p);
}

// The cursor for a quick loop, with room for a member and the closing
// quote still held back written out.
template <typename Out> inline char* DumpWalk<Out>::quickStart() {
  char* o = _out.cursor();
  if (static_cast<uint64_t>(_out.limit() - o) < QuickRoom) {
    o = _out.reach(o, QuickRoom);
  }
  if (_pending) {
    *o++ = '"';
    _out.commit(o);
    _pending = false;
  }
  return o;
}

// A String that quickValue leaves (escapes, bytes from 0x80 up, long):
// the opening quote at `o`, the content through the general path, the
// closing quote. Returns the cursor after it, with room for a member.
template <typename Out> char* DumpWalk<Out>::quickString(uint8_t const* v, char* o) {
  uint64_t const length = stringLength(v);
  *o = '"';
  _out.commit(o + 1);
  _out.reserve(length + 1);
  escaped(format::stringText(v), length);
  o = _out.reach(_out.cursor(), QuickRoom);
  *o++ = '"';
  _out.commit(o);
  return o;
}

// Whether the array at `p` is worth trying with quickArray: one without
// index table (its members all of one size) or a compact one of less than
// 128 bytes (its members back to back), whose first member, found from the
// header alone, is no array or object.
inline bool flatArray(uint8_t const* p) noexcept {
  uint8_t const h = *p;
  uint8_t const* first;
  if (format::isUnindexedArray(h)) {
    first = p + format::unpaddedDataOffset(p);
  } else if (h == format::head::CompactArray && p[1] < format::VarintMore) {
    first = p + 2;
  } else {
    return false;
  }
  ValueType const t = SliceStaticData::TypeMap[*first];
  return t != ValueType::Array && t != ValueType::Object;
}

// Whether the array at `p` is worth trying with quickArray as a short list
// of small objects: a compact one or one without index table, of at most
// QuickArrayMembers members, whose first member is an object.
inline bool recordArray(uint8_t const* p) noexcept;

// Compounds nested in one another that one quick call writes.
constexpr int QuickDepth = 4;

// Members of an array that quickArray writes without a level of its own,
// and the room each takes: a separator and a value that quickValue writes
// (a String of at most 126 bytes with its quotes, or a number).
constexpr uint64_t QuickArrayMembers = 16;
constexpr uint64_t QuickArrayMemberRoom = 136;

inline bool recordArray(uint8_t const* p) noexcept {
  uint8_t const h = *p;
  if (h != format::head::CompactArray && !format::isUnindexedArray(h)) {
    return false;
  }
  format::Members const m = quickArrayMembers(p);
  return m.count != 0 && m.count <= QuickArrayMembers &&
         SliceStaticData::TypeMap[*m.first] == ValueType::Object;
}

// Writes at `o` a non-empty array of at most QuickArrayMembers members
// that quickValue takes (the pairs of coordinates, the short lists of
// numbers) or, up to QuickDepth compounds deep, that quickObject takes
// (short lists of small records), without pushing a level. Returns null,
// with nothing committed, for any other array and when the room left
// before the end of the lengthened string is short; the caller then opens
// it as a level. Called below the nesting bound, which the array's own
// empty members are checked against one level deeper. Sets `end` to the
// array's end.
template <typename Out>
__attribute__((noinline)) char* DumpWalk<Out>::quickArray(uint8_t const* a, char* o,
                                                          uint8_t const*& end, int depth) {
  format::Members const m = quickArrayMembers(a);
  end = after(a);
  if (m.count > QuickArrayMembers || m.count == 0 ||
      !quickRoom(o, m.count, QuickArrayMemberRoom, 2)) {
    return nullptr;
  }
  uint32_t const separator = _layout == 1 ? word(", ", 2) : word(",", 1);
  int const separatorLength = _layout == 1 ? 2 : 1;
  ++_d._nesting;
  char* q = o;
  *q++ = '[';
  uint8_t const* v = m.first;
  for (uint64_t i = 0; i < m.count; ++i) {
    if (i != 0) {
      store32(q, separator);
      q += separatorLength;
    }
    uint8_t const* following = nullptr;
    char* r = quickValue(v, q, following);
    if (r == nullptr && depth + 1 < QuickDepth && _d._nesting < MaxNestingDepth &&
        SliceStaticData::TypeMap[*v] == ValueType::Object) {
      r = quickObject(v, q, following, depth + 1);
      if (r != nullptr && !quickRoom(r, m.count - 1 - i, QuickArrayMemberRoom, 1)) {
        r = nullptr;
      }
    }
    if (r == nullptr) {
      --_d._nesting;
      return nullptr;
    }
    q = r;
    v = following;
  }
  --_d._nesting;
  *q++ = ']';
  return q;
}

// Pairs of an object that quickObject writes without a level of its own
// (the many small records of two or three fields), and the room each
// takes: a separator, a key of at most 126 bytes with its quotes and
// colon, and a value that quickValue writes.
constexpr uint64_t QuickObjectMembers = 3;
constexpr uint64_t QuickObjectMemberRoom = 272;

// Writes at `o` an object of at most QuickObjectMembers pairs, walked in
// storage order (compact, or one-byte index fields in rising order, or
// stored order asked for), whose keys are short Strings of plain bytes
// and whose values quickValue, quickArray or (up to QuickDepth compounds
// deep) quickObject take, without pushing a level.
// Returns null, with nothing committed, for any other object and when the
// room left before the end of the lengthened string is short; the caller
// then opens it as a level. Called below the nesting bound. Sets `end` to
// the object's end.
template <typename Out>
__attribute__((noinline)) char* DumpWalk<Out>::quickObject(uint8_t const* p, char* o,
                                                           uint8_t const*& end, int depth) {
  uint8_t const h = *p;
  format::Members m;
  if (format::isIndexedObject(h)) {
    if (SliceStaticData::WidthMap[h] != 1) {
      return nullptr;
    }
    uint64_t const count = p[2];
    if (count > QuickObjectMembers) {
      return nullptr;
    }
    if (_options.membersInIndexOrder && count > 1 && !risingEntries<1>(p + p[1] - count, count)) {
      return nullptr;
    }
    m = {count, p + format::unpaddedDataOffset(p)};
    end = p + p[1];
  } else if (h == format::head::CompactObject) {
    m = compactMembers(p, end);
    if (m.count > QuickObjectMembers) {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  if (!quickRoom(o, m.count, QuickObjectMemberRoom, 2)) {
    return nullptr;
  }
  bool const spaced = _layout == 1;
  uint32_t const keySeparator = spaced ? word(", \"", 3) : word(",\"", 2);
  int const keySeparatorLength = spaced ? 3 : 2;
  uint32_t const colon = spaced ? word("\": ", 3) : word("\":", 2);
  int const colonLength = spaced ? 3 : 2;
  ++_d._nesting;
  char* q = o;
  *q++ = '{';
  uint8_t const* key = m.first;
  for (uint64_t i = 0; i < m.count; ++i) {
    uint8_t const kh = *key;
    if (!format::isShortString(kh)) {
      --_d._nesting;
      return nullptr;
    }
    uint64_t const n = kh - format::head::ShortString;
    if (!allPlain(key + 1, n, _escapeSlash)) {
      --_d._nesting;
      return nullptr;
    }
    if (i == 0) {
      *q++ = '"';
    } else {
      store32(q, keySeparator);
      q += keySeparatorLength;
    }
    copyShort(q, key + 1, n);
    q += n;
    store32(q, colon);
    q += colonLength;
    uint8_t const* const value = key + 1 + n;
    char* r = quickValue(value, q, key);
    if (r == nullptr) {
      bool const deeper = depth + 1 < QuickDepth;
      ValueType const t = SliceStaticData::TypeMap[*value];
      if (_d._nesting < MaxNestingDepth) {
        if (t == ValueType::Array && (flatArray(value) || (deeper && recordArray(value)))) {
          r = quickArray(value, q, key, depth + 1);
        } else if (deeper && t == ValueType::Object) {
          r = quickObject(value, q, key, depth + 1);
        }
        if (r != nullptr && !quickRoom(r, m.count - 1 - i, QuickObjectMemberRoom, 1)) {
          r = nullptr;
        }
      }
      if (r == nullptr) {
        --_d._nesting;
        return nullptr;
      }
    }
    q = r;
  }
  --_d._nesting;
  *q++ = '}';
  return q;
}

// Writes the levels on top, down to `bottom`, in one loop with a local
// output pointer, for as long as their members are what quickValue and
// quickString take, arrays and objects (opened and closed here as well)
// and object keys that are short Strings of plain bytes. Stops before any
// other member, at an External hop and at a key written whose value is
// still to come, leaving those to the general path. Only for output
// straight into a string and without indentation.
template <typename Out> void DumpWalk<Out>::quickWalk(std::size_t bottom) {
  if constexpr (Out::Direct) {
    if (_indented) {
      return;
    }
    bool const escapeSlash = _escapeSlash;
    bool const spaced = _layout == 1;
    uint32_t const separator = spaced ? word(", ", 2) : word(",", 1);
    int const separatorLength = spaced ? 2 : 1;
    // Before a key: the separator and the key's opening quote; after it its
    // closing quote and the colon.
    uint32_t const keySeparator = spaced ? word(", \"", 3) : word(",\"", 2);
    int const keySeparatorLength = spaced ? 3 : 2;
    uint32_t const colon = spaced ? word("\": ", 3) : word("\":", 2);
    int const colonLength = spaced ? 3 : 2;
    char* o = quickStart();
    char* end = _out.limit();
    while (_d._levels.size() > bottom) {
      Dumper::Level& level = _d._levels.back();
      if (level.kind == HopLevel || level.valueNext) {
        return;
      }
      uint64_t remaining = level.remaining;
      bool first = level.first;
      uint8_t const* current = level.current;
      // An array or object member, its bracket written: opened once this
      // level's state is saved.
      uint8_t const* nested = nullptr;
      // The end of the member last written here, known without a lookup.
      uint8_t const* next = nullptr;
      if (level.kind == ArrayLevel) {
        while (remaining != 0) {
          if (static_cast<uint64_t>(end - o) < QuickRoom) [[unlikely]] {
            o = _out.reach(o, QuickRoom);
            end = _out.limit();
          }
          uint8_t const* const m = first ? current : (next != nullptr ? next : after(current));
          char* q = o;
          if (!first) {
            store32(q, separator);
            q += separatorLength;
          }
          char* r = quickValue(m, q, next);
          if (r == nullptr) {
            uint8_t const h = *m;
            ValueType const t = SliceStaticData::TypeMap[h];
            if (isStringHead(h)) {
              r = quickString(m, q);
              end = _out.limit();
              next = reinterpret_cast<uint8_t const*>(format::stringText(m)) + stringLength(m);
            } else if ((t == ValueType::Array || t == ValueType::Object) &&
                       _d._nesting < MaxNestingDepth) {
              if ((t == ValueType::Array
                       ? (flatArray(m) || recordArray(m)) && (r = quickArray(m, q, next)) != nullptr
                       : (r = quickObject(m, q, next)) != nullptr)) {
                // Written whole, its end in `next`: no level.
              } else {
                *q = t == ValueType::Array ? '[' : '{';
                r = q + 1;
                nested = m;
              }
            } else {
              break;
            }
          }
          o = r;
          _out.commit(o);
          first = false;
          --remaining;
          current = m;
          if (nested != nullptr) {
            break;
          }
        }
      } else {
        uint64_t position = level.position;
        uint8_t const* const table = level.table;
        uint8_t const* const container = level.container;
        uint64_t const w = level.width;
        while (remaining != 0) {
          if (static_cast<uint64_t>(end - o) < QuickRoom) [[unlikely]] {
            o = _out.reach(o, QuickRoom);
            end = _out.limit();
          }
          uint8_t const* key;
          if (first) {
            key = current;
          } else if (table != nullptr) {
            key = container + readUIntOfWidth(table + position * w, w);
            // Keys in index order are scattered over the object: fetch ahead.
            if (remaining > PrefetchDistance) {
              __builtin_prefetch(container +
                                 readUIntOfWidth(table + (position + PrefetchDistance) * w, w));
            }
          } else {
            key = next != nullptr ? next : after(current);
          }
          uint8_t const kh = *key;
          if (!format::isShortString(kh)) {
            break;
          }
          uint64_t const n = kh - format::head::ShortString;
          if (!allPlain(key + 1, n, escapeSlash)) {
            break;
          }
          uint8_t const* const value = key + 1 + n;
          char* q = o;
          if (first) {
            *q++ = '"';
          } else {
            store32(q, keySeparator);
            q += keySeparatorLength;
          }
          copyShort(q, key + 1, n);
          q += n;
          store32(q, colon);
          q += colonLength;
          char* r = quickValue(value, q, next);
          if (r == nullptr) {
            uint8_t const h = *value;
            ValueType const t = SliceStaticData::TypeMap[h];
            if (isStringHead(h)) {
              r = quickString(value, q);
              end = _out.limit();
              next =
                  reinterpret_cast<uint8_t const*>(format::stringText(value)) + stringLength(value);
            } else if ((t == ValueType::Array || t == ValueType::Object) &&
                       _d._nesting < MaxNestingDepth) {
              if ((t == ValueType::Array ? (flatArray(value) || recordArray(value)) &&
                                               (r = quickArray(value, q, next)) != nullptr
                                         : (r = quickObject(value, q, next)) != nullptr)) {
                // Written whole, its end in `next`: no level.
              } else {
                *q = t == ValueType::Array ? '[' : '{';
                r = q + 1;
                nested = value;
              }
            } else {
              break;
            }
          }
          o = r;
          _out.commit(o);
          if (!first && table != nullptr) {
            ++position;
          }
          first = false;
          --remaining;
          current = value;
          if (nested != nullptr) {
            break;
          }
        }
        level.position = position;
      }
      level.remaining = remaining;
      level.first = first;
      level.current = current;
      if (nested != nullptr) {
        // As openArray and openObject do, the bracket being written.
        if (SliceStaticData::TypeMap[*nested] == ValueType::Array) {
          format::Members const m = quickArrayMembers(nested);
          ++_d._nesting;
          pushLevel(nested, m.first, m.count, ArrayLevel);
        } else {
          ++_d._nesting;
          pushObject(nested);
        }
        continue;
      }
      if (remaining != 0) {
        // A member for the general path.
        return;
      }
      if (static_cast<uint64_t>(end - o) < QuickRoom) [[unlikely]] {
        o = _out.reach(o, QuickRoom);
        end = _out.limit();
      }
      // As close does without indentation and with no quote held back.
      *o++ = level.kind == ArrayLevel ? ']' : '}';
      _out.commit(o);
      --_d._nesting;
      _d._levels.pop_back();
    }
  } else {
    (void)bottom;
  }
}

// Writes members of the array on top until one opens a level of its own
// (then returns, to be called again when that is done) or the array ends.
template <typename Out> void DumpWalk<Out>::arrayMembers() {
  Dumper::Level* level = &_d._levels.back();
  // With the quick walk, one member per call: the walk takes the rest.
  bool const single = Out::Direct && !_indented;
  bool done = false;
  while (level->remaining != 0) {
    if (single && done) {
      return;
    }
    done = true;
    bool const first = level->first;
    uint8_t const* const m = first ? level->current : after(level->current);
    level->current = m;
    level->first = false;
    --level->remaining;
    uint8_t const h = *m;
    if (isStringHead(h)) {
      uint64_t const length = stringLength(m);
      prefix(first, true, length);
      text(stringText(m), length);
      _pending = true;
      continue;
    }
    prefix(first, false, 0);
    if (member(m, level->container)) {
      return;
    }
    // A custom type handler may have grown the stack.
    level = &_d._levels.back();
  }
  close(!level->first, ']');
}

// Writes the value of a pair after its key; true when the value opened a
// level of its own.
template <typename Out>
bool DumpWalk<Out>::pairValue(uint8_t const* value, bool keyQuoted, uint8_t const* container) {
  uint8_t const h = *value;
  if (isStringHead(h)) {
    uint64_t const length = stringLength(value);
    _out.reserve(length + 2);
    _out.put(Colons[_layout][keyQuoted][1]);
    text(stringText(value), length);
    _pending = true;
    return false;
  }
  _out.put(Colons[_layout][keyQuoted][0]);
  return member(value, container);
}

// Writes a member that is no String, the commonest kinds directly; true
// when it opened a level of its own.
template <typename Out>
inline bool DumpWalk<Out>::member(uint8_t const* m, uint8_t const* container) {
  uint8_t const h = *m;
  if (isNonNegativeSmallInt(h)) {
    _out.put(static_cast<char>('0' + (h - head::SmallInt)));
    return false;
  }
  if (isUInt(h)) {
    _out.number(readUIntOfWidth(m + 1, integerWidth(h)), false);
    return false;
  }
  if (isEmptyCompound(h)) {
    // Empty, but still a level.
    if (_d._nesting >= MaxNestingDepth) {
      throwNestingTooDeep();
    }
    bool const array = h == head::EmptyArray;
    char const bracket = array ? ']' : '}';
    if (!_indented) {
      _out.put(array ? "[]" : "{}", 2);
    } else {
      _out.put(array ? "[\n" : "{\n", 2);
      indent();
      _out.put(bracket);
    }
    return false;
  }
  ValueType const t = SliceStaticData::TypeMap[h];
  if (t == ValueType::Array) {
    openArray(m);
    return true;
  }
  if (t == ValueType::Object) {
    openObject(m);
    return true;
  }
  if (isPlainScalar(t)) {
    scalar(m);
    return false;
  }
  std::size_t const depth = _d._levels.size();
  begin(m, container);
  return _d._levels.size() != depth;
}

// As arrayMembers, for the object on top. `current` is the last value begun
// (or, while `valueNext`, the value whose key was just written).
template <typename Out> void DumpWalk<Out>::objectMembers() {
  Dumper::Level* level = &_d._levels.back();
  // With the quick walk, one member per call: the walk takes the rest.
  bool const single = Out::Direct && !_indented;
  bool done = false;
  if (level->valueNext) {
    level->valueNext = false;
    if (pairValue(level->current, false, level->container)) {
      return;
    }
    level = &_d._levels.back();
    done = true;
  }
  while (level->remaining != 0) {
    if (single && done) {
      return;
    }
    done = true;
    bool const first = level->first;
    uint8_t const* key;
    if (first) {
      key = level->current;
    } else if (level->table != nullptr) {
      uint64_t const w = level->width;
      key = level->container + readUIntOfWidth(level->table + level->position * w, w);
      // Keys in index order are scattered over the object: fetch ahead.
      if (level->remaining > PrefetchDistance) {
        __builtin_prefetch(
            level->container +
            readUIntOfWidth(level->table + (level->position + PrefetchDistance) * w, w));
      }
      ++level->position;
    } else {
      key = after(level->current);
    }
    level->first = false;
    --level->remaining;
    // The value follows the key as stored (what ObjectIterator::value
    // computes), found here without a second index-table lookup.
    uint8_t const* const value = after(key);
    level->current = value;
    uint8_t const* k = key;
    if (!isStringHead(*k)) {
      k = Slice(k).makeKey().start();
    }
    bool const keyQuoted = isStringHead(*k);
    if (keyQuoted) {
      uint64_t const length = stringLength(k);
      prefix(first, true, length);
      text(stringText(k), length);
    } else {
      // A translation that is no String: written as any value.
      prefix(first, false, 0);
      level->valueNext = true;
      std::size_t const depth = _d._levels.size();
      begin(k, level->container);
      if (_d._levels.size() != depth) {
        return;
      }
      level = &_d._levels.back();
      level->valueNext = false;
    }
    if (pairValue(value, keyQuoted, level->container)) {
      return;
    }
    level = &_d._levels.back();
  }
  close(!level->first, '}');
}

template <typename Out> void DumpWalk<Out>::escaped(char const* data, uint64_t length) {
  bool const escapeSlash = _escapeSlash;
  bool const escapeNonAscii = _options.escapeNonAscii;
  uint8_t const* p = reinterpret_cast<uint8_t const*>(data);
  uint8_t const* const end = p + length;

  while (p < end) {
    // Bytes that are copied as they are go over in one run, straight from
    // the value's own bytes.
    p = _out.plainRun(p, end, escapeSlash);
    if (p == end) {
      return;
    }
    uint8_t const b = *p;
    if (b >= 0x80 && !escapeNonAscii) {
      p = _out.textRun(reinterpret_cast<uint8_t const*>(data), p, end, escapeSlash);
      continue;
    }
    uint64_t const remaining = static_cast<uint64_t>(end - p);
    if (b < 0x80) {
      char const entry = EscapeTable[b];
      if (entry == 0 || (b == '/' && !escapeSlash)) {
        _out.put(static_cast<char>(b));
      } else {
        EscapeText const& e = Escapes.texts[b];
        _out.put(e.text, e.length);
      }
      ++p;
    } else if ((b & 0xe0) == 0xc0) {
      if (remaining < 2) {
        throw Exception(Exception::InvalidUtf8Sequence);
      }
      if (escapeNonAscii) {
        unicodeCharacter(static_cast<uint16_t>(((b & 0x1fU) << 6) | (p[1] & 0x3fU)));
      } else {
        _out.put(reinterpret_cast<char const*>(p), 2);
      }
      p += 2;
    } else if ((b & 0xf0) == 0xe0) {
      if (remaining < 3) {
        throw Exception(Exception::InvalidUtf8Sequence);
      }
      if (escapeNonAscii) {
        unicodeCharacter(
            static_cast<uint16_t>(((b & 0x0fU) << 12) | ((p[1] & 0x3fU) << 6) | (p[2] & 0x3fU)));
      } else {
        _out.put(reinterpret_cast<char const*>(p), 3);
      }
      p += 3;
    } else if ((b & 0xf8) == 0xf0) {
      if (remaining < 4) {
        throw Exception(Exception::InvalidUtf8Sequence);
      }
      if (escapeNonAscii) {
        uint32_t const codePoint =
            ((b & 0x07U) << 18) | ((p[1] & 0x3fU) << 12) | ((p[2] & 0x3fU) << 6) | (p[3] & 0x3fU);
        uint32_t const r = codePoint - 0x10000U;
        unicodeCharacter(static_cast<uint16_t>(0xd800U + ((r >> 10) & 0x3ffU)));
        unicodeCharacter(static_cast<uint16_t>(0xdc00U + (r & 0x3ffU)));
      } else {
        _out.put(reinterpret_cast<char const*>(p), 4);
      }
      p += 4;
    } else {
      // A stray continuation byte or 0xf8..0xff: dropped.
      ++p;
    }
  }
}

Dumper::Dumper(Sink* sink, Options const* options)
    : _options(options), _sink(sink), _indentLevel(0), _nesting(0), _hops(0), _stringSink(false) {
  if (sink == nullptr) {
    throw Exception(Exception::InternalError, "Sink cannot be a nullptr");
  }
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
  _stringSink = typeid(*sink) == typeid(StringSink);
}

void Dumper::dump(Slice const& value) {
  _indentLevel = 0;
  if (_levels.empty()) {
    _nesting = 0;
    _hops = 0;
  }
  uint64_t const size = value.byteSize();
  // JSON text mostly takes more room than the value (numbers, quotes,
  // punctuation): a string asks for half as much again, which spares most
  // documents the copy of a second, doubled buffer. Untouched room costs
  // no memory pages.
  _sink->reserve(_stringSink ? size + size / 2 : size);
  walk(&value, nullptr);
}

void Dumper::dump(Slice const& value, Sink* sink, Options const* options) {
  Dumper dumper(sink, options);
  dumper.dump(value);
}

void Dumper::dump(Slice const* value, Sink* sink, Options const* options) {
  Dumper dumper(sink, options);
  dumper.dump(*value);
}

std::string Dumper::toString(Slice const& value, Options const* options) {
  std::string text;
  StringSinkImpl<std::string> sink(&text);
  dump(value, &sink, options);
  return text;
}

std::string Dumper::toString(Slice const* value, Options const* options) {
  return toString(*value, options);
}

void Dumper::dumpValue(Slice const* value, Slice const* base) {
  walk(value, base);
}

void Dumper::walk(Slice const* value, Slice const* base) {
  uint8_t const* const b = base != nullptr ? base->start() : nullptr;
  if (_stringSink) {
    StringOut out(static_cast<StringSink*>(_sink));
    DumpWalk<StringOut>(*this, out).run(value->start(), b);
  } else {
    SinkOut out(_sink);
    DumpWalk<SinkOut>(*this, out).run(value->start(), b);
  }
}

// The operations below are what custom type handlers call: they write
// through the sink's own calls.

void Dumper::indent() {
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).indent();
}

void Dumper::handleUnsupportedType(Slice const* value) {
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).unsupported(value->start());
}

void Dumper::appendString(char const* data, uint64_t length) {
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).string(data, length);
}

void Dumper::dumpString(char const* data, uint64_t length) {
  _sink->reserve(length);
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).escaped(data, length);
}

void Dumper::dumpUnicodeCharacter(uint16_t codeUnit) {
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).unicodeCharacter(codeUnit);
}

void Dumper::appendInt(int64_t value) {
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).signedInteger(value);
}

void Dumper::appendUInt(uint64_t value) {
  SinkOut(_sink).number(value, false);
}

void Dumper::dumpInteger(Slice const* value) {
  SinkOut out(_sink);
  DumpWalk<SinkOut>(*this, out).integer(value->start());
}

void Dumper::appendDouble(double value) {
  SinkOut(_sink).floating(value);
}

} // namespace brenmoor::tulvex
