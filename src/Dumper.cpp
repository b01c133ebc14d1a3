#include "tulvex/Dumper.h"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tulvex/CustomTypeHandler.h"
#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/fpconv.h"
#include "tulvex/tulvex-common.h"

namespace brenmoor::tulvex {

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

inline uint64_t load64(uint8_t const* p) noexcept {
  uint64_t x;
  std::memcpy(&x, p, sizeof(x));
  return x;
}

inline uint64_t load32(uint8_t const* p) noexcept {
  uint32_t x;
  std::memcpy(&x, p, sizeof(x));
  return x;
}

inline uint64_t load16(uint8_t const* p) noexcept {
  uint16_t x;
  std::memcpy(&x, p, sizeof(x));
  return x;
}

inline unsigned firstMarked(uint64_t m) noexcept {
  return static_cast<unsigned>(__builtin_ctzll(m)) >> 3;
}

// End of the run of plain bytes that starts at `p`. Reads nothing outside
// [p, end). The last, partial block is read as a block ending at `end` that
// overlaps bytes already found plain, so the first special byte it marks is
// the first of the run.
inline uint8_t const* scanPlain(uint8_t const* p, uint8_t const* end, bool escapeSlash) noexcept {
#if defined(__SSE2__)
  if (end - p >= 16) {
    // Baseline x86-64 instructions only. A signed compare with 0x20 catches
    // both the control characters and every byte from 0x80 up.
    __m128i const limit = _mm_set1_epi8(0x20);
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const slash = escapeSlash ? _mm_set1_epi8('/') : _mm_set1_epi8('"');
    auto const special = [&](uint8_t const* q) {
      __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(q));
      __m128i s = _mm_cmplt_epi8(v, limit);
      s = _mm_or_si128(s, _mm_cmpeq_epi8(v, quote));
      s = _mm_or_si128(s, _mm_cmpeq_epi8(v, backslash));
      s = _mm_or_si128(s, _mm_cmpeq_epi8(v, slash));
      return static_cast<unsigned>(_mm_movemask_epi8(s));
    };
    while (end - p >= 16) {
      unsigned const mask = special(p);
      if (mask != 0) {
        return p + __builtin_ctz(mask);
      }
      p += 16;
    }
    if (p == end) {
      return end;
    }
    unsigned const mask = special(end - 16);
    return mask != 0 ? end - 16 + __builtin_ctz(mask) : end;
  }
#else
  while (end - p >= 16) {
    uint64_t const m = specialBytes(load64(p), escapeSlash);
    if (m != 0) {
      return p + firstMarked(m);
    }
    uint64_t const m2 = specialBytes(load64(p + 8), escapeSlash);
    if (m2 != 0) {
      return p + 8 + firstMarked(m2);
    }
    p += 16;
  }
#endif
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
    uint64_t const m = specialBytes(load32(p) | (load32(end - 4) << 32), escapeSlash);
    if (m == 0) {
      return end;
    }
    unsigned const i = firstMarked(m);
    return i < 4 ? p + i : end - 8 + i;
  }
  if (r >= 2) {
    // Four real bytes; the zero bytes above them must not count.
    uint64_t const m =
        specialBytes(load16(p) | (load16(end - 2) << 16), escapeSlash) & 0x80808080ULL;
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
inline uint64_t readUIntOfWidth(uint8_t const* p, uint64_t width) noexcept {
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

// Writes the `digits` lowest decimal digits of `value`, most significant
// first, one push_back each and no buffer. Every divisor is a constant, so
// the divisions become multiplications.
template <typename S> inline void appendDigits(S* sink, uint64_t value, int digits) {
#define TULVEX_DIGIT(n, power)                                                                     \
  case n:                                                                                          \
    sink->push_back(static_cast<char>('0' + (value / power##ULL) % 10));                           \
    [[fallthrough]]
  switch (digits) {
    TULVEX_DIGIT(20, 10000000000000000000);
    TULVEX_DIGIT(19, 1000000000000000000);
    TULVEX_DIGIT(18, 100000000000000000);
    TULVEX_DIGIT(17, 10000000000000000);
    TULVEX_DIGIT(16, 1000000000000000);
    TULVEX_DIGIT(15, 100000000000000);
    TULVEX_DIGIT(14, 10000000000000);
    TULVEX_DIGIT(13, 1000000000000);
    TULVEX_DIGIT(12, 100000000000);
    TULVEX_DIGIT(11, 10000000000);
    TULVEX_DIGIT(10, 1000000000);
    TULVEX_DIGIT(9, 100000000);
    TULVEX_DIGIT(8, 10000000);
    TULVEX_DIGIT(7, 1000000);
    TULVEX_DIGIT(6, 100000);
    TULVEX_DIGIT(5, 10000);
    TULVEX_DIGIT(4, 1000);
    TULVEX_DIGIT(3, 100);
    TULVEX_DIGIT(2, 10);
  default:
    sink->push_back(static_cast<char>('0' + value % 10));
  }
#undef TULVEX_DIGIT
}

inline bool isStringHead(uint8_t head) noexcept {
  return head >= 0x40 && head <= 0xbf;
}

// Length and text of a String value. Plain scalars, so that no local of the
// (recursive) callers has to live in memory, which matters for the stack
// frames of sanitizer builds.
inline uint64_t stringLength(uint8_t const* start) noexcept {
  return *start == 0xbf ? readUInt64(start + 1) : *start - 0x40U;
}

inline char const* stringData(uint8_t const* start) noexcept {
  return reinterpret_cast<char const*>(start + (*start == 0xbf ? 9 : 1));
}

// Constant punctuation handed to the sink in one append.
struct Piece {
  char const* text;
  uint64_t length;
};

template <std::size_t N> constexpr Piece piece(char const (&text)[N]) {
  return {text, N - 1};
}

// One append of a piece. For a StringSink each length gets a call with a
// constant count, whose copy then needs no library call; the call the sink
// sees is the same.
template <typename S> inline void appendPiece(S* sink, Piece const& p) {
  if constexpr (std::is_same_v<S, StringSink>) {
    switch (p.length) {
    case 1:
      sink->append(p.text, 1);
      return;
    case 2:
      sink->append(p.text, 2);
      return;
    case 3:
      sink->append(p.text, 3);
      return;
    case 4:
      sink->append(p.text, 4);
      return;
    case 5:
      sink->append(p.text, 5);
      return;
    default:
      break;
    }
  }
  sink->append(p.text, p.length);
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

// Refuses to open a level (array, object or External hop) beyond
// MaxNestingDepth. Kept out of line: the throw would otherwise add stack
// slots to every frame that recursion runs through.
[[noreturn]] __attribute__((noinline)) void throwNestingTooDeep() {
  throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage);
}

// Iterator steps, out of line in sanitizer builds: the temporaries they make
// then live in their own short frames instead of in the recursive ones.
#if defined(TULVEX_SANITIZED)
#define TULVEX_ITERATOR_STEP __attribute__((noinline))
#else
#define TULVEX_ITERATOR_STEP inline
#endif

TULVEX_ITERATOR_STEP ArrayIterator arrayMembers(Slice const* value) {
  return ArrayIterator(*value);
}

TULVEX_ITERATOR_STEP ObjectIterator objectMembers(Slice const* value, bool sequential) {
  return ObjectIterator(*value, sequential);
}

TULVEX_ITERATOR_STEP Slice memberOf(ArrayIterator const& it) {
  return it.value();
}

// The key as stored; the value follows it directly.
TULVEX_ITERATOR_STEP Slice rawKeyOf(ObjectIterator const& it) {
  return it.key(false);
}

// Integer keys through the translator (makeKey).
TULVEX_ITERATOR_STEP Slice translated(Slice key) {
  return key.makeKey();
}

TULVEX_ITERATOR_STEP void advance(ObjectIterator& it) {
  it.next();
}

// The value stored right after the one at `p`: what stepping an iterator in
// storage order computes, and throwing as it does. Short strings, most keys,
// are sized from the head alone, without a dependent table load.
TULVEX_ITERATOR_STEP uint8_t const* after(uint8_t const* p) {
  uint8_t const h = *p;
  if (h >= 0x40 && h <= 0xbe) {
    return p + (h - 0x3fU);
  }
  return p + Slice::byteSize(p);
}

#undef TULVEX_ITERATOR_STEP

} // namespace

Dumper::Dumper(Sink* sink, Options const* options)
    : _options(options), _sink(sink), _indentLevel(0), _nesting(0), _stringSink(false) {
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
  _nesting = 0;
  _sink->reserve(value.byteSize());
  dumpValue(&value, nullptr);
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
  if (_stringSink) {
    writeValue<StringSink>(value, base);
  } else {
    writeValue<Sink>(value, base);
  }
}

template <typename S> void Dumper::writeValue(Slice const* value, Slice const* base) {
  if (base == nullptr) {
    base = value;
  }
  uint8_t const* start = value->start();
  ValueType const type = value->type();

  if (type == ValueType::Tagged && _options->writeTagNumbers) {
    writeUInt<S>(value->getFirstTag());
    out<S>()->push_back(':');
  }

  switch (type) {
  case ValueType::Null:
    out<S>()->append("null", 4);
    return;
  case ValueType::Bool:
    if (*start == 0x1a) {
      out<S>()->append("true", 4);
    } else {
      out<S>()->append("false", 5);
    }
    return;
  case ValueType::Int:
  case ValueType::UInt:
  case ValueType::SmallInt:
    writeInteger<S>(value);
    return;
  case ValueType::Double:
    dumpDouble<S>(value);
    return;
  case ValueType::UTCDate:
    if (_options->datesAsInteger) {
      writeInt<S>(static_cast<int64_t>(readUInt64(start + 1)));
    } else {
      writeUnsupported<S>(value);
    }
    return;
  case ValueType::String: {
    writeString<S>(stringData(start), stringLength(start));
    return;
  }
  case ValueType::Binary:
    dumpBinary<S>(value);
    return;
  case ValueType::Array:
    dumpArray<S>(value);
    return;
  case ValueType::Object:
    dumpObject<S>(value);
    return;
  case ValueType::External:
    dumpExternal<S>(value, base);
    return;
  case ValueType::Tagged:
    dumpTagged<S>(value);
    return;
  case ValueType::Custom:
    if (_options->customTypeHandler == nullptr) {
      throw Exception(Exception::NeedCustomTypeHandler);
    }
    _options->customTypeHandler->dump(*value, this, *base);
    return;
  case ValueType::BCD:
    throw Exception(Exception::NotImplemented);
  case ValueType::None:
  case ValueType::Illegal:
  case ValueType::MinKey:
  case ValueType::MaxKey:
  default:
    writeUnsupported<S>(value);
    return;
  }
}

template <typename S> void Dumper::dumpDouble(Slice const* value) {
  double v;
  std::memcpy(&v, value->start() + 1, sizeof(v));
  if (std::isfinite(v)) {
    writeDouble<S>(v);
    return;
  }
  if (!_options->nonFiniteAsString) {
    writeUnsupported<S>(value);
    return;
  }
  if (std::isnan(v)) {
    out<S>()->append("\"NaN\"", 5);
    return;
  }
  out<S>()->push_back('"');
  if (v < 0) {
    out<S>()->push_back('-');
  }
  out<S>()->append("Infinity\"", 9);
}

template <typename S> void Dumper::dumpBinary(Slice const* value) {
  if (!_options->binaryAsHexString) {
    writeUnsupported<S>(value);
    return;
  }
  uint8_t const* start = value->start();
  uint64_t const width = *start - 0xbfU;
  uint64_t const length = readIntegerFixed(start + 1, width);
  uint8_t const* data = start + 1 + width;
  out<S>()->push_back('"');
  for (uint64_t i = 0; i < length; ++i) {
    out<S>()->push_back(LowerHexDigits[data[i] >> 4]);
    out<S>()->push_back(LowerHexDigits[data[i] & 0x0f]);
  }
  out<S>()->push_back('"');
}

// The commonest member types directly, everything else through writeValue;
// the text is the same either way. String members are written by the loops.
template <typename S>
__attribute__((always_inline)) inline void Dumper::dumpMember(Slice const* member,
                                                              Slice const* container) {
  uint8_t const h = member->head();
  if (h >= 0x28 && h <= 0x2f) {
    writeUInt<S>(readUIntOfWidth(member->start() + 1, h - 0x27U));
  } else if (h == 0x18) {
    out<S>()->append("null", 4);
  } else if ((h == 0x01 || h == 0x0a) && !_options->indentedOutput && _nesting < MaxNestingDepth) {
    // Empty array or object on one line; still bound by the nesting limit.
    out<S>()->append(h == 0x01 ? "[]" : "{}", 2);
  } else {
    writeValue<S>(member, container);
  }
}

// Arrays and objects are written by one loop for all three layouts, with a
// single Slice for the member in hand, and the members are reached through
// the out-of-line helpers above: each nesting level then costs one small
// frame of writeValue and one of these, which keeps MaxNestingDepth levels
// well inside an 8 MiB stack even with sanitizer redzones.
//
// String members and keys are written here directly, the same text as
// through writeValue, with their quotes merged into the neighbouring
// punctuation: one sink call fewer for each quote. `pending` says that the
// closing quote of the last String member is still to be written.
// Ends an array or object: the last line break of the indented layout, a
// closing quote still held back from a last String member, the bracket.
template <typename S>
void Dumper::closeCompound(bool indented, bool nonEmpty, bool pending, char bracket) {
  if (indented) {
    if (nonEmpty) {
      if (pending) {
        out<S>()->append("\"\n", 2);
      } else {
        out<S>()->push_back('\n');
      }
    }
    --_indentLevel;
    writeIndent<S>();
    out<S>()->push_back(bracket);
  } else if (pending) {
    char const closing[2] = {'"', bracket};
    out<S>()->append(closing, 2);
  } else {
    out<S>()->push_back(bracket);
  }
}

template <typename S> void Dumper::dumpArray(Slice const* value) {
  enterLevel();
  bool pending = false;
  try {
    ArrayIterator it = arrayMembers(value);
    bool const indented = _options->indentedOutput;
    int const layout = indented ? 2 : (_options->spacedSingleLine ? 1 : 0);
    if (indented) {
      out<S>()->append("[\n", 2);
      ++_indentLevel;
    } else {
      out<S>()->push_back('[');
    }
    // Members are stored one after the other; the walk steps from each to
    // the next only when there is one, as the iterator does.
    ValueLength const count = it.size();
    uint8_t const* next = count != 0 ? memberOf(it).start() : nullptr;
    Slice member;
    for (ValueLength i = 0; i < count; ++i) {
      bool const first = i == 0;
      member = Slice(next);
      bool const isString = isStringHead(member.head());
      uint64_t const length = isString ? stringLength(member.start()) : 0;
      // The string's hint goes before the first of its bytes: before the
      // separator that carries its opening quote, or after the indentation.
      if (isString && !indented) {
        out<S>()->reserve(length + 2);
      }
      if (!first) {
        Piece const& sep = Separators[layout][pending][isString];
        appendPiece(out<S>(), sep);
        pending = false;
      }
      if (indented) {
        writeIndent<S>();
        if (isString) {
          out<S>()->reserve(length + 2);
        }
      }
      if (isString) {
        if (first || indented) {
          out<S>()->push_back('"');
        }
        writeEscaped<S>(stringData(member.start()), length);
        pending = true;
      } else {
        dumpMember<S>(&member, value);
      }
      if (i + 1 < count) {
        next = after(member.start());
      }
    }
    closeCompound<S>(indented, count != 0, pending, ']');
  } catch (...) {
    --_nesting;
    // Thrown while a String member's closing quote was held back (stepping
    // to the next member, translating its key): the sink was not called
    // since, so the text so far is completed as it would have been.
    if (pending) {
      out<S>()->push_back('"');
    }
    throw;
  }
  --_nesting;
}

template <typename S> void Dumper::dumpObject(Slice const* value) {
  enterLevel();
  bool pending = false;
  try {
    ObjectIterator it = objectMembers(value, !_options->membersInIndexOrder);
    bool const indented = _options->indentedOutput;
    int const layout = indented ? 2 : (_options->spacedSingleLine ? 1 : 0);
    if (indented) {
      out<S>()->append("{\n", 2);
      ++_indentLevel;
    } else {
      out<S>()->push_back('{');
    }
    // Storage order is walked here, from each value to the next key and only
    // when there is one, as the iterator does; index-table order (never for
    // compact objects) goes through the iterator.
    ValueLength const count = it.size();
    bool const walk = !_options->membersInIndexOrder || value->head() == 0x14;
    uint8_t const* next = count != 0 ? rawKeyOf(it).start() : nullptr;
    Slice member;
    for (ValueLength i = 0; i < count; ++i) {
      bool const first = i == 0;
      member = Slice(next);
      // The value follows the key as stored (what ObjectIterator::value
      // computes), found here without a second index-table lookup.
      uint8_t const* const valueStart = after(member.start());
      bool const keyIsString = isStringHead(member.head());
      if (!keyIsString) {
        member = translated(member);
      }
      bool const keyWritesQuotes = isStringHead(member.head());
      uint64_t const length = keyWritesQuotes ? stringLength(member.start()) : 0;
      // The string's hint goes before the first of its bytes: before the
      // separator that carries its opening quote, or after the indentation.
      if (keyWritesQuotes && !indented) {
        out<S>()->reserve(length + 2);
      }
      if (!first) {
        Piece const& sep = Separators[layout][pending][keyWritesQuotes];
        appendPiece(out<S>(), sep);
        pending = false;
      }
      if (indented) {
        writeIndent<S>();
        if (keyWritesQuotes) {
          out<S>()->reserve(length + 2);
        }
      }
      if (keyWritesQuotes) {
        if (first || indented) {
          out<S>()->push_back('"');
        }
        writeEscaped<S>(stringData(member.start()), length);
      } else {
        writeValue<S>(&member, value);
      }
      member = Slice(valueStart);
      bool const valueIsString = isStringHead(member.head());
      uint64_t const valueLength = valueIsString ? stringLength(member.start()) : 0;
      if (valueIsString) {
        out<S>()->reserve(valueLength + 2);
      }
      Piece const& colon = Colons[layout][keyWritesQuotes][valueIsString];
      appendPiece(out<S>(), colon);
      if (valueIsString) {
        writeEscaped<S>(stringData(member.start()), valueLength);
        pending = true;
      } else {
        dumpMember<S>(&member, value);
      }
      if (i + 1 < count) {
        if (walk) {
          next = after(valueStart);
        } else {
          advance(it);
          next = rawKeyOf(it).start();
        }
      }
    }
    closeCompound<S>(indented, count != 0, pending, '}');
  } catch (...) {
    --_nesting;
    // Thrown while a String member's closing quote was held back (stepping
    // to the next member, translating its key): the sink was not called
    // since, so the text so far is completed as it would have been.
    if (pending) {
      out<S>()->push_back('"');
    }
    throw;
  }
  --_nesting;
}

template <typename S> void Dumper::dumpExternal(Slice const* value, Slice const* base) {
  // Each hop counts as a level, so a chain that points back into itself
  // ends with the nesting error instead of recursing until the stack is gone.
  enterLevel();
  Slice const target(
      reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(readUInt64(value->start() + 1))));
  try {
    writeValue<S>(&target, base);
  } catch (...) {
    --_nesting;
    throw;
  }
  --_nesting;
}

template <typename S> void Dumper::dumpTagged(Slice const* value) {
  // Written as a document of its own (own base, own reserve hint), but at
  // the current indentation.
  Slice const inner = value->skipTags();
  out<S>()->reserve(inner.byteSize());
  writeValue<S>(&inner, nullptr);
}

void Dumper::enterLevel() {
  if (_nesting >= MaxNestingDepth) {
    throwNestingTooDeep();
  }
  ++_nesting;
}

void Dumper::indent() {
  writeIndent<Sink>();
}

template <typename S> void Dumper::writeIndent() {
  uint64_t remaining = 2 * static_cast<uint64_t>(_indentLevel > 0 ? _indentLevel : 0);
  out<S>()->reserve(remaining);
  while (remaining > 0) {
    uint64_t const n = remaining < BlanksLength ? remaining : BlanksLength;
    out<S>()->append(Blanks, n);
    remaining -= n;
  }
}

void Dumper::handleUnsupportedType(Slice const* value) {
  writeUnsupported<Sink>(value);
}

template <typename S> void Dumper::writeUnsupported(Slice const* value) {
  switch (_options->unsupportedTypeHandling) {
  case Options::WriteNull:
    out<S>()->append("null", 4);
    return;
  case Options::WriteTypeName: {
    std::string text("\"(non-representable type ");
    text.append(valueTypeName(value->type()));
    text.append(")\"");
    out<S>()->append(text);
    return;
  }
  default:
    throw Exception(Exception::NoJsonEquivalent);
  }
}

void Dumper::appendString(char const* data, uint64_t length) {
  writeString<Sink>(data, length);
}

template <typename S> void Dumper::writeString(char const* data, uint64_t length) {
  // The hint covers the content too, so the content gets none of its own.
  out<S>()->reserve(length + 2);
  out<S>()->push_back('"');
  writeEscaped<S>(data, length);
  out<S>()->push_back('"');
}

void Dumper::dumpString(char const* data, uint64_t length) {
  _sink->reserve(length);
  writeEscaped<Sink>(data, length);
}

template <typename S> void Dumper::writeEscaped(char const* data, uint64_t length) {
  bool const escapeSlash = _options->escapeSlash;
  bool const escapeNonAscii = _options->escapeNonAscii;
  uint8_t const* p = reinterpret_cast<uint8_t const*>(data);
  uint8_t const* const end = p + length;

  while (p < end) {
    // Bytes that are copied as they are go over in one run, straight from
    // the value's own bytes.
    uint8_t const* const run = p;
    p = scanPlain(p, end, escapeSlash);
    if (p != run) {
      out<S>()->append(reinterpret_cast<char const*>(run), static_cast<uint64_t>(p - run));
      if (p == end) {
        return;
      }
    }

    uint8_t const b = *p;
    uint64_t const remaining = static_cast<uint64_t>(end - p);
    if (b < 0x80) {
      char const entry = EscapeTable[b];
      if (entry == 0 || (b == '/' && !escapeSlash)) {
        out<S>()->push_back(static_cast<char>(b));
      } else {
        EscapeText const& e = Escapes.texts[b];
        out<S>()->append(e.text, e.length);
      }
      ++p;
    } else if ((b & 0xe0) == 0xc0) {
      if (remaining < 2) {
        throw Exception(Exception::InvalidUtf8Sequence);
      }
      if (escapeNonAscii) {
        writeUnicodeCharacter<S>(static_cast<uint16_t>(((b & 0x1fU) << 6) | (p[1] & 0x3fU)));
      } else {
        out<S>()->append(reinterpret_cast<char const*>(p), 2);
      }
      p += 2;
    } else if ((b & 0xf0) == 0xe0) {
      if (remaining < 3) {
        throw Exception(Exception::InvalidUtf8Sequence);
      }
      if (escapeNonAscii) {
        writeUnicodeCharacter<S>(
            static_cast<uint16_t>(((b & 0x0fU) << 12) | ((p[1] & 0x3fU) << 6) | (p[2] & 0x3fU)));
      } else {
        out<S>()->append(reinterpret_cast<char const*>(p), 3);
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
        writeUnicodeCharacter<S>(static_cast<uint16_t>(0xd800U + ((r >> 10) & 0x3ffU)));
        writeUnicodeCharacter<S>(static_cast<uint16_t>(0xdc00U + (r & 0x3ffU)));
      } else {
        out<S>()->append(reinterpret_cast<char const*>(p), 4);
      }
      p += 4;
    } else {
      // A stray continuation byte or 0xf8..0xff: dropped.
      ++p;
    }
  }
}

void Dumper::dumpUnicodeCharacter(uint16_t codeUnit) {
  writeUnicodeCharacter<Sink>(codeUnit);
}

template <typename S> void Dumper::writeUnicodeCharacter(uint16_t codeUnit) {
  out<S>()->push_back('\\');
  out<S>()->push_back('u');
  out<S>()->push_back(UpperHexDigits[(codeUnit >> 12) & 0x0f]);
  out<S>()->push_back(UpperHexDigits[(codeUnit >> 8) & 0x0f]);
  out<S>()->push_back(UpperHexDigits[(codeUnit >> 4) & 0x0f]);
  out<S>()->push_back(UpperHexDigits[codeUnit & 0x0f]);
}

void Dumper::appendInt(int64_t value) {
  writeInt<Sink>(value);
}

template <typename S> void Dumper::writeInt(int64_t value) {
  if (value == INT64_MIN) {
    out<S>()->append("-9223372036854775808", 20);
    return;
  }
  if (value < 0) {
    out<S>()->push_back('-');
    uint64_t const magnitude = static_cast<uint64_t>(-value);
    appendDigits(out<S>(), magnitude, decimalDigits(magnitude));
    return;
  }
  appendDigits(out<S>(), static_cast<uint64_t>(value), decimalDigits(static_cast<uint64_t>(value)));
}

void Dumper::appendUInt(uint64_t value) {
  writeUInt<Sink>(value);
}

template <typename S> void Dumper::writeUInt(uint64_t value) {
  // From 10^19 up there are twenty digits, the first always 1.
  appendDigits(out<S>(), value, decimalDigits(value));
}

void Dumper::dumpInteger(Slice const* value) {
  writeInteger<Sink>(value);
}

template <typename S> void Dumper::writeInteger(Slice const* value) {
  switch (value->type()) {
  case ValueType::UInt:
    writeUInt<S>(value->getUIntUnchecked());
    return;
  case ValueType::Int:
    writeInt<S>(value->getIntUnchecked());
    return;
  case ValueType::SmallInt: {
    int64_t v = value->getSmallIntUnchecked();
    if (v < 0) {
      out<S>()->push_back('-');
      v = -v;
    }
    out<S>()->push_back(static_cast<char>('0' + v));
    return;
  }
  default:
    return;
  }
}

void Dumper::appendDouble(double value) {
  writeDouble<Sink>(value);
}

template <typename S> void Dumper::writeDouble(double value) {
  char buffer[40];
  int const length = fpconv_dtoa(value, buffer);
  out<S>()->append(buffer, static_cast<uint64_t>(length));
}

} // namespace brenmoor::tulvex
