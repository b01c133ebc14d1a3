#include "tulvex/JsonParser.h"

#include "../Format.h"
#include "NumberReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <simdjson.h>
#include <string>
#include <vector>

namespace brenmoor::tulvex {

namespace {

namespace od = simdjson::ondemand;

/// True when the integer token `digits` (an optional '-' and decimal digits)
/// fits a signed or unsigned 64-bit integer. Anything that is not such a
/// token counts as fitting, so it is left for the JSON parser to judge.
bool fitsInteger64(std::string_view token) noexcept {
  bool const negative = !token.empty() && token[0] == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
    return true;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return true;
    }
  }
  std::string_view const limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) {
    return digits.size() < limit.size();
  }
  return digits <= limit;
}

/// Whether `n` bytes at `p` hold a backslash; words of eight bytes at a
/// time, as most strings of a document are short.
bool hasBackslash(char const* p, std::size_t n) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t backslashes = ones * '\\';
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= backslashes; // a backslash byte becomes 0
    if (((w - ones) & ~w & (ones << 7)) != 0) {
      return true;
    }
    p += 8;
    n -= 8;
  }
  for (; n != 0; --n, ++p) {
    if (*p == '\\') {
      return true;
    }
  }
  return false;
}

bool isJsonSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimTrailingSpace(std::string_view token) noexcept {
  while (!token.empty() && isJsonSpace(token.back())) {
    token.remove_suffix(1);
  }
  return token;
}

/// True when `token` is a number by the JSON grammar.
bool isJsonNumber(std::string_view t) noexcept {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t const from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i;
    }
    return i - from;
  };
  if (i < t.size() && t[i] == '-') {
    ++i;
  }
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) {
      return false;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == t.size();
}

/// The nearest double of a number token that the parser's readers refuse
/// although it is well-formed: integers beyond 64 bits and exponents of
/// more than 19 digits. False when `token` is malformed or its value is
/// beyond any double.
bool wideNumberValue(std::string_view token, double& out) {
  if (!isJsonNumber(token)) {
    return false;
  }
  std::string const copy(token);
  out = std::strtod(copy.c_str(), nullptr); // correctly rounded
  return out - out == 0;                    // finite
}

/// Copies `in` to `out`, turning every integer token outside strings that
/// does not fit 64 bits into a fraction ("...0" -> "...0.0"), so that the
/// DOM parser reads it as a double. Returns whether anything changed. Only
/// used after the parser refused a number; its verdict on the copy is final,
/// so this scan only needs to be right for well-formed JSON.
bool widenBigIntegers(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 64);
  bool changed = false;
  std::size_t i = 0;
  std::size_t const n = in.size();
  std::size_t copied = 0;
  while (i < n) {
    char const c = in[i];
    if (c == '"') {
      ++i;
      while (i < n && in[i] != '"') {
        i += in[i] == '\\' ? 2 : 1;
      }
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t const start = i;
      bool integer = true;
      while (i < n) {
        char const d = in[i];
        if (d == '.' || d == 'e' || d == 'E') {
          integer = false;
        } else if (!((d >= '0' && d <= '9') || d == '-' || d == '+')) {
          break;
        }
        ++i;
      }
      if (integer && !fitsInteger64(in.substr(start, i - start))) {
        out.append(in.substr(copied, i - copied));
        out.append(".0");
        copied = i;
        changed = true;
      }
      continue;
    }
    ++i;
  }
  if (copied < n) {
    out.append(in.substr(copied));
  }
  return changed;
}

// ---- Finding the place of a defect ----
//
// The verdict is the JSON parser's; these scans only run once it refused a
// text, to say where. They follow the JSON grammar byte by byte.

/// Length of the UTF-8 sequence at `s[i]`, or 0 when it is malformed
/// (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) noexcept {
  auto const byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  unsigned const b0 = byte(i);
  auto const cont = [&](std::size_t k) { return (byte(k) & 0xc0) == 0x80; };
  if (b0 < 0x80) {
    return 1;
  }
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    return cont(i + 1) ? 2 : 0;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned const b1 = byte(i + 1);
    bool const ok1 = b0 == 0xe0   ? (b1 >= 0xa0 && b1 <= 0xbf)
                     : b0 == 0xed ? (b1 >= 0x80 && b1 <= 0x9f)
                                  : cont(i + 1);
    return ok1 && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned const b1 = byte(i + 1);
    bool const ok1 = b0 == 0xf0   ? (b1 >= 0x90 && b1 <= 0xbf)
                     : b0 == 0xf4 ? (b1 >= 0x80 && b1 <= 0x8f)
                                  : cont(i + 1);
    return ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

/// Where the first malformed UTF-8 sequence starts, or s.size().
std::size_t firstInvalidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t const n = utf8SequenceLength(s, i);
    if (n == 0) {
      return i;
    }
    i += n;
  }
  return s.size();
}

bool isHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(std::string_view s, std::size_t i) noexcept {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char const c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

/// Walks the JSON grammar over `s` and returns where the first defect is:
/// the byte that cannot continue the text, the start of a string whose
/// escape is wrong or of a number beyond any double, the bracket that nests
/// deeper than `maxDepth`, or s.size() when the text ends too early. Returns
/// NoOffset when it finds no defect.
uint64_t locateDefect(std::string_view s, std::size_t maxDepth) {
  std::vector<char> open; // '[' or '{' of each open container
  std::size_t i = 0;
  std::size_t const n = s.size();
  auto skipSpace = [&] {
    while (i < n && isJsonSpace(s[i])) {
      ++i;
    }
  };
  // Scans a string starting at its quote; returns a defect's offset or NoOffset.
  auto scanString = [&]() -> uint64_t {
    std::size_t const start = i++;
    while (true) {
      if (i >= n) {
        return start; // unclosed
      }
      char const c = s[i];
      if (c == '"') {
        ++i;
        return Exception::NoOffset;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return i;
      }
      if (c == '\\') {
        if (i + 1 >= n) {
          return start;
        }
        char const e = s[i + 1];
        if (e == 'u') {
          if (i + 6 > n || !isHexDigit(s[i + 2]) || !isHexDigit(s[i + 3]) ||
              !isHexDigit(s[i + 4]) || !isHexDigit(s[i + 5])) {
            return i;
          }
          unsigned const cp = hexValue(s, i + 2);
          if (cp >= 0xdc00 && cp <= 0xdfff) {
            return i; // a low surrogate without its high half
          }
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i + 12 > n || s[i + 6] != '\\' || s[i + 7] != 'u' || !isHexDigit(s[i + 8]) ||
                !isHexDigit(s[i + 9]) || !isHexDigit(s[i + 10]) || !isHexDigit(s[i + 11])) {
              return i;
            }
            unsigned const low = hexValue(s, i + 8);
            if (low < 0xdc00 || low > 0xdfff) {
              return i;
            }
            i += 12;
            continue;
          }
          i += 6;
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return i;
        }
        i += 2;
        continue;
      }
      std::size_t const len = utf8SequenceLength(s, i);
      if (len == 0) {
        return i;
      }
      i += len;
    }
  };
  auto scanNumber = [&]() -> uint64_t {
    std::size_t const start = i;
    auto digits = [&] {
      std::size_t const from = i;
      while (i < n && s[i] >= '0' && s[i] <= '9') {
        ++i;
      }
      return i - from;
    };
    if (s[i] == '-') {
      ++i;
    }
    if (i < n && s[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return i;
    }
    bool integer = true;
    if (i < n && s[i] == '.') {
      ++i;
      integer = false;
      if (digits() == 0) {
        return i;
      }
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      integer = false;
      if (i < n && (s[i] == '+' || s[i] == '-')) {
        ++i;
      }
      if (digits() == 0) {
        return i;
      }
    }
    if (i < n && !isJsonSpace(s[i]) && std::strchr(",]}", s[i]) == nullptr) {
      return i; // a number runs straight into something else
    }
    std::string_view const token = s.substr(start, i - start);
    if (!integer || !fitsInteger64(token)) {
      std::string const copy(token);
      double const d = std::strtod(copy.c_str(), nullptr);
      if (d - d != 0) {
        return start; // beyond any double
      }
    }
    return Exception::NoOffset;
  };
  enum class Want { Value, KeyOrEnd, Key, AfterValue };
  Want want = Want::Value;
  skipSpace();
  while (true) {
    switch (want) {
    case Want::Value: {
      skipSpace();
      if (i >= n) {
        return n;
      }
      char const c = s[i];
      if (c == '[' || c == '{') {
        if (open.size() >= maxDepth) {
          return i;
        }
        open.push_back(c);
        ++i;
        skipSpace();
        if (i < n && s[i] == (c == '[' ? ']' : '}')) {
          ++i;
          open.pop_back();
          want = Want::AfterValue;
        } else {
          want = c == '[' ? Want::Value : Want::Key;
        }
        continue;
      }
      if (c == '"') {
        uint64_t const at = scanString();
        if (at != Exception::NoOffset) {
          return at;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        uint64_t const at = scanNumber();
        if (at != Exception::NoOffset) {
          return at;
        }
      } else {
        std::string_view const literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (s.substr(i, literal.size()) != literal) {
          return i;
        }
        i += literal.size();
        if (i < n && !isJsonSpace(s[i]) && std::strchr(",]}", s[i]) == nullptr) {
          return i;
        }
      }
      want = Want::AfterValue;
      continue;
    }
    case Want::Key:
    case Want::KeyOrEnd: {
      skipSpace();
      if (i >= n) {
        return n;
      }
      if (s[i] != '"') {
        return i;
      }
      uint64_t const at = scanString();
      if (at != Exception::NoOffset) {
        return at;
      }
      skipSpace();
      if (i >= n) {
        return n;
      }
      if (s[i] != ':') {
        return i;
      }
      ++i;
      want = Want::Value;
      continue;
    }
    case Want::AfterValue: {
      skipSpace();
      if (open.empty()) {
        return i < n ? i : Exception::NoOffset;
      }
      if (i >= n) {
        return n;
      }
      char const close = open.back() == '[' ? ']' : '}';
      if (s[i] == ',') {
        ++i;
        want = open.back() == '[' ? Want::Value : Want::Key;
      } else if (s[i] == close) {
        ++i;
        open.pop_back();
      } else {
        return i;
      }
      continue;
    }
    }
  }
}

/// Where a defect is, for an error of the JSON parser on `s`. Errors of the
/// first pass (encoding, bytes inside strings) concern the whole text and
/// are found by their own scans before the grammar is followed.
uint64_t defectOffset(std::string_view s, simdjson::error_code code, std::size_t maxDepth) {
  if (code == simdjson::UTF8_ERROR) {
    std::size_t const at = firstInvalidUtf8(s);
    if (at < s.size()) {
      return at;
    }
  }
  if (code == simdjson::UNESCAPED_CHARS || code == simdjson::UNCLOSED_STRING) {
    bool inString = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char const c = s[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        } else if (static_cast<unsigned char>(c) < 0x20 && code == simdjson::UNESCAPED_CHARS) {
          return i;
        }
      } else if (c == '"') {
        inString = true;
        start = i;
      }
    }
    if (inString) {
      return start;
    }
  }
  uint64_t const at = locateDefect(s, maxDepth);
  return at == Exception::NoOffset ? s.size() : at;
}

std::string_view rawToken(od::value& v) noexcept {
  return v.raw_json_token();
}

// Every number token is read by json_detail::readNumber() (NumberReader.h),
// which gives the value the DOM parser's second pass would hold: Integer
// (int64 bits), Unsigned (beyond int64) or Double, and Refused for what that
// reader refuses, integers beyond 64 bits included; the DOM walk then judges
// the text. The token must be followed by white space or a structural
// character before the end of the padded text, which holds for every token
// but one at the very end, where the grammar fails anyway.
using json_detail::NumberKind;
using json_detail::readNumber;

/// Whether the token at `p`, `length` bytes up to the next entry, is the
/// literal of `size` bytes whose last four are `last4`: those four bytes
/// compared as one word, then nothing but white space up to the entry. The
/// first pass gives an entry to the first byte after white space that is
/// none, so the byte after the literal tells: white space, or the entry.
[[gnu::always_inline]] inline bool isLiteral(char const* p, std::size_t length, char const* last4,
                                             std::size_t size) noexcept {
  uint32_t word;
  uint32_t expected;
  std::memcpy(&word, p + size - 4, 4);
  std::memcpy(&expected, last4, 4);
  return word == expected && length >= size && (length == size || isJsonSpace(p[size]));
}

/// Whether `c` can start a number token.
bool isNumberLead(char c) noexcept {
  return c == '-' || (c >= '0' && c <= '9');
}

using json_detail::readPlainInteger;

} // namespace

static_assert(JsonParser::TextPadding >= simdjson::SIMDJSON_PADDING);

struct JsonParser::Impl {
  /// Copy of the text (for the fast pass: of its last tokens) with the
  /// zeroed padding that the readers read past the end; kept between texts.
  std::unique_ptr<char[]> padded;
  std::size_t paddedCapacity = 0;
  od::parser parser;
  /// Made at first use: the front end for texts up to domLimit that the
  /// second pass leaves, and for every refused text the judge whose error
  /// text is reported.
  std::unique_ptr<simdjson::dom::parser> domParser;
  std::string widened;

  struct Frame {
    od::array_iterator arrayIt, arrayEnd;
    od::object_iterator objectIt, objectEnd;
    bool isObject;
    bool started;
  };

  std::vector<Frame> stack;

  /// Texts of up to this many bytes go through the DOM parser.
  std::size_t domLimit = JsonParser::DefaultDomLimit;

  /// The JSON parser's first pass alone (UTF-8, unescaped control bytes,
  /// the places of the structural characters), made at first use; the
  /// second pass over its output is ours.
  std::unique_ptr<simdjson::internal::dom_parser_implementation> stage1;
  /// Bits of the members of an array that may hold only doubles.
  std::vector<uint64_t> doubles;
  /// The most doubles whose array has a one-byte length in the default
  /// layouts: 2 + 9 * 28 bytes.
  static constexpr std::size_t ShortDoubleRun = 28;
  /// The most 16-byte chunks of a string that writeQuoted() copies itself:
  /// the string's text then has a short header (up to 126 bytes).
  static constexpr unsigned QuickStringChunks = 6;
  /// Off in tests, to compare with the DOM walk.
  bool useSecondPass = true;

  /// Writes the value of `json` (an array or an object) into `b` from the
  /// first pass's structural index, for texts that it reads with certainty.
  /// Returns false for anything else (any defect, a number that the DOM's
  /// number reader refuses, nesting beyond `maxDepth`, a scalar at the top):
  /// what it wrote is then the caller's to take back before buildFromDom(),
  /// or build() above domLimit, judges the text. Values are read by the
  /// DOM parser's own number and string readers and written with the
  /// builder calls of buildFromDom(), so both give the same bytes. Its
  /// memory is four bytes per structural character: the text is not copied,
  /// only its last tokens are.
  bool secondPass(std::string_view json, bool isPadded, Builder& b, std::size_t maxDepth);

  /// Writes the string whose opening quote is at `open` at `head`, in the
  /// bytes that buildFromDom() writes for the DOM's strings, and returns how
  /// many bytes it wrote; 0 for a wrong escape. `head` has room for 9 bytes
  /// more than the quoted text up to the next structural entry, and
  /// SIMDJSON_PADDING beyond. The JSON parser's string reader unescapes it
  /// straight into place behind room for the short header; a long one
  /// moves its text behind the long header.
  ValueLength writeQuoted(uint8_t* head, char const* open) {
#if defined(__SSE2__)
    // Most keys and values have no escapes and are short: they are copied
    // as they stand, 16 bytes at a time up to the chunk with the closing
    // quote, without a call (the bytes past the quote land in the room and
    // are overwritten later). An escape before the quote, or no quote in
    // the first QuickStringChunks chunks, leaves the string to the reader.
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    auto const quotesIn = [&](__m128i bytes) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)));
    };
    auto const backslashesIn = [&](__m128i bytes) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)));
    };
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(open + 1));
    unsigned quotes = quotesIn(bytes);
    unsigned backslashes = backslashesIn(bytes);
    if (quotes != 0 && (((quotes & (0u - quotes)) - 1) & backslashes) == 0) {
      // Up to 15 bytes: the head and the text in one store, which the
      // builder reads back whole when it orders an object's keys.
      auto const size = static_cast<unsigned>(__builtin_ctz(quotes));
      __m128i const whole =
          _mm_or_si128(_mm_slli_si128(bytes, 1), _mm_cvtsi32_si128(static_cast<int>(0x40 + size)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(head), whole);
      return 1 + size;
    }
    __m128i const first = bytes;
    for (unsigned k = 1; quotes == 0 && backslashes == 0 && k < QuickStringChunks; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(head + 1 + 16 * (k - 1)), bytes);
      bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(open + 1 + 16 * k));
      quotes = quotesIn(bytes);
      backslashes = backslashesIn(bytes);
      if (quotes != 0 && (((quotes & (0u - quotes)) - 1) & backslashes) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(head + 1 + 16 * k), bytes);
        auto const size = 16 * k + static_cast<unsigned>(__builtin_ctz(quotes));
        // The head with the text's first 15 bytes again, in one store over
        // the first chunk's: the builder's 16-byte read of a key at close
        // is then served by one store instead of waiting on two.
        __m128i const whole = _mm_or_si128(_mm_slli_si128(first, 1),
                                           _mm_cvtsi32_si128(static_cast<int>(0x40 + size)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(head), whole);
        return 1 + size;
      }
    }
#endif
    uint8_t const* const stop =
        stage1->parse_string(reinterpret_cast<uint8_t const*>(open + 1), head + 1);
    if (stop == nullptr) {
      return 0;
    }
    ValueLength const size = static_cast<ValueLength>(stop - (head + 1));
    if (size <= 126) {
      head[0] = static_cast<uint8_t>(0x40 + size);
      return 1 + size;
    }
    std::memmove(head + 9, head + 1, static_cast<std::size_t>(size));
    head[0] = 0xbf;
    std::memcpy(head + 1, &size, 8); // little-endian host
    return 9 + size;
  }

  struct Mark;
  /// secondPass(); when it gives up (or the builder refuses what it wrote),
  /// takes back what it wrote and places the value anew for the other
  /// front ends.
  bool secondPassOrTakeBack(std::string_view json, bool isPadded, Builder& b, std::size_t maxDepth,
                            Mark const& before);

  /// As build(), through the DOM parser: its second pass is faster than
  /// walking the token stream, but its tape takes several times the text's
  /// size.
  simdjson::error_code buildFromDom(std::string_view json, bool isPadded, Builder& b,
                                    std::size_t maxDepth);
  simdjson::dom::parser& dom();

  /// Parses `json` (followed by TextPadding readable bytes when `isPadded`,
  /// else copied first) and writes its value into `b`, whose place for one
  /// more value has been checked. Returns the JSON parser's error; what was
  /// written by then is the caller's to take back. Nesting deeper than
  /// `maxDepth` stops with DEPTH_ERROR.
  simdjson::error_code build(std::string_view json, bool isPadded, Builder& b,
                             std::size_t maxDepth);

  /// The text of the DOM parser's error for `json`, null when it accepts it.
  char const* domErrorText(std::string_view json);

  /// Puts the parse's result in `b` as its next value, or throws with
  /// offsets counted from `base`.
  void parseInto(std::string_view json, bool isPadded, Builder& b, uint64_t base);

  /// What a builder holds before a value is added, so that a refused text
  /// can take back whatever was written for it.
  struct Mark {
    ValueLength pos;
    std::size_t depth;
    std::size_t indexSize;
    bool tagsPending;
    bool keyWritten;
  };

  static Mark mark(Builder const& b) noexcept {
    return Mark{b._pos, b._stack.size(), b._index.size(), b._tagsPending,
                !b._stack.empty() && b._stack.back().keyWritten};
  }

  static void takeBack(Builder& b, Mark const& m) {
    b._pos = m.pos;
    b._stack.resize(m.depth);
    b._index.resize(m.indexSize);
    b._tagsPending = m.tagsPending;
    if (!b._stack.empty()) {
      b._stack.back().keyWritten = m.keyWritten;
    }
  }
};

// The builder's unchecked helpers are used: the JSON parser's tokens are
// well-formed where they are written (a refused text is taken back as a
// whole), so its checks of what may come next are skipped.
simdjson::error_code JsonParser::Impl::build(std::string_view json, bool isPadded, Builder& b,
                                             std::size_t maxDepth) {
  // A scalar at the top is read as the one member of an array around it:
  // the parser's readers of top-level scalars look at bytes past the token
  // and at a copy of limited length, and miss forms that it accepts inside
  // arrays ("null" before a carriage return, "false" before white space).
  std::size_t first = 0;
  while (first < json.size() && isJsonSpace(json[first])) {
    ++first;
  }
  bool const scalarTop = first == json.size() || (json[first] != '[' && json[first] != '{');
  char const* text = json.data();
  std::size_t length = json.size();
  std::size_t capacity = json.size() + JsonParser::TextPadding;
  if (!isPadded || scalarTop) {
    std::size_t const wrap = scalarTop ? 2 : 0;
    capacity += wrap;
    if (capacity > paddedCapacity) {
      padded.reset(new char[capacity]);
      paddedCapacity = capacity;
    }
    char* p = padded.get();
    if (scalarTop) {
      *p++ = '[';
    }
    std::memcpy(p, json.data(), json.size());
    p += json.size();
    if (scalarTop) {
      *p++ = ']';
    }
    std::memset(p, 0, JsonParser::TextPadding);
    text = padded.get();
    length += wrap;
    capacity = paddedCapacity;
  }

  // The nesting bound is the import's own; the parser only needs to allow
  // it (its depth checks run in debug builds).
  if (parser.max_depth() < static_cast<std::size_t>(MaxNestingDepth) + 8 ||
      parser.capacity() < length) {
    if (auto error = parser.allocate(length, MaxNestingDepth + 8)) {
      return error;
    }
  }
  od::document doc;
  if (auto error = parser.iterate(text, length, capacity).get(doc)) {
    return error;
  }
  stack.clear();

  // Opens an array or an object whose value is `v` (a document or a value).
  auto openCompound = [&](auto& v, bool isObject) -> simdjson::error_code {
    if (stack.size() >= maxDepth) {
      return simdjson::DEPTH_ERROR;
    }
    // The frame is filled where it stays: copying one costs stalled loads
    // of what was just stored piecewise.
    Frame& f = stack.emplace_back();
    f.isObject = isObject;
    f.started = false;
    simdjson::error_code error;
    if (isObject) {
      od::object o;
      if (!(error = v.get_object().get(o)) && !(error = o.begin().get(f.objectIt))) {
        error = o.end().get(f.objectEnd);
      }
    } else {
      od::array a;
      if (!(error = v.get_array().get(a)) && !(error = a.begin().get(f.arrayIt))) {
        error = a.end().get(f.arrayEnd);
      }
    }
    if (error) {
      stack.pop_back();
      return error;
    }
    b.openUnchecked(isObject);
    return simdjson::SUCCESS;
  };

  auto writeDouble = [&](double d) {
    b.ensure(9);
    b._buffer[b._pos] = format::head::Double;
    std::memcpy(b._buffer.data() + b._pos + 1, &d, 8);
    b._pos += 9;
  };

  // The parser's all-kinds number reader is the fastest, but gives 0 for
  // fractions of 19 digits or more. A token of at most 19 bytes has fewer
  // digits or no fraction; longer ones are counted, and those numbers are
  // read by kind. A number the parser leaves where it is (a refused one, or
  // one read here) is stepped over by the iterator of its array or object.
  auto writeNumber = [&](auto& v) -> simdjson::error_code {
    std::string_view const raw = rawToken(v);
    std::size_t digits = 0;
    bool fraction = false;
    bool exponent = false;
    if (raw.size() > 19) {
      for (char c : raw) {
        if (c >= '0' && c <= '9') {
          ++digits;
        } else if (c == '.') {
          fraction = true;
        } else if (c == 'e' || c == 'E') {
          exponent = true;
          break;
        }
      }
    }
    simdjson::error_code error;
    b.ensure(9);
    if (digits <= 18) {
      od::number num;
      if (!(error = v.get_number().get(num))) {
        switch (num.get_number_type()) {
        case od::number_type::signed_integer:
          b.writeInt(num.get_int64());
          break;
        case od::number_type::unsigned_integer:
          b.writeUInt(num.get_uint64());
          break;
        default:
          writeDouble(num.get_double());
        }
        return simdjson::SUCCESS;
      }
    } else if (fraction || exponent) {
      // The parser's fraction reader misjudges some of these (leading
      // zeros before many digits); they are read here, correctly rounded.
      double d;
      if (!wideNumberValue(trimTrailingSpace(raw), d)) {
        return simdjson::NUMBER_ERROR;
      }
      writeDouble(d);
      return simdjson::SUCCESS;
    } else if (!raw.empty() && raw[0] == '-') {
      int64_t i;
      if (!(error = v.get_int64().get(i))) {
        b.writeInt(i);
        return simdjson::SUCCESS;
      }
    } else {
      uint64_t u;
      if (!(error = v.get_uint64().get(u))) {
        b.writeUInt(u);
        return simdjson::SUCCESS;
      }
    }
    if (error != simdjson::NUMBER_ERROR && error != simdjson::INCORRECT_TYPE) {
      return error;
    }
    // The parser refuses integers beyond 64 bits; they become the nearest
    // double, as do exponents too long for its reader.
    double d;
    std::string_view const token = trimTrailingSpace(raw);
    if (!wideNumberValue(token, d)) {
      return error;
    }
    writeDouble(d);
    return simdjson::SUCCESS;
  };

  // Writes the value `v`: scalars in place, arrays and objects are opened
  // and pushed, so that nesting costs heap, not stack.
  auto writeValue = [&](auto& v) -> simdjson::error_code {
    od::json_type type;
    if (auto error = v.type().get(type)) {
      return error;
    }
    switch (type) {
    case od::json_type::array:
      return openCompound(v, false);
    case od::json_type::object:
      return openCompound(v, true);
    case od::json_type::number:
      return writeNumber(v);
    case od::json_type::string: {
      // Text without escapes is copied from the input as it stands (its
      // UTF-8 and bytes were checked with the whole text); only escapes
      // need the parser's decoding.
      std::string_view const raw = trimTrailingSpace(rawToken(v));
      if (raw.size() >= 2 && raw.back() == '"' && !hasBackslash(raw.data() + 1, raw.size() - 2)) {
        od::raw_json_string unused;
        if (auto error = v.get_raw_json_string().get(unused)) {
          return error;
        }
        b.writeStringUnchecked(raw.substr(1, raw.size() - 2));
        return simdjson::SUCCESS;
      }
      std::string_view string;
      if (auto error = v.get_string().get(string)) {
        return error;
      }
      b.writeStringUnchecked(string);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool flag;
      if (auto error = v.get_bool().get(flag)) {
        return error;
      }
      b.ensure(1);
      b._buffer[b._pos++] = flag ? format::head::True : format::head::False;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool isNull;
      if (auto error = v.is_null().get(isNull)) {
        return error;
      }
      if (!isNull) {
        return simdjson::N_ATOM_ERROR;
      }
      b.ensure(1);
      b._buffer[b._pos++] = format::head::Null;
      return simdjson::SUCCESS;
    }
    }
    return simdjson::TAPE_ERROR;
  };

  if (scalarTop) {
    od::array around;
    od::array_iterator it, end;
    simdjson::error_code error;
    if ((error = doc.get_array().get(around)) || (error = around.begin().get(it)) ||
        (error = around.end().get(end))) {
      return error;
    }
    if (!(it != end)) {
      return simdjson::EMPTY;
    }
    auto member = *it;
    if ((error = member.error()) || (error = writeValue(member.value_unsafe()))) {
      return error;
    }
    ++it;
    if (it != end) {
      auto second = *it;
      return second.error() ? second.error() : simdjson::TAPE_ERROR;
    }
  } else if (auto error = openCompound(doc, json[first] == '{')) {
    return error;
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Values are used where the parser's results hold them: copying one
    // costs a stalled load of what was just stored piecewise.
    if (f.isObject) {
      if (f.started) {
        ++f.objectIt;
      }
      f.started = true;
      if (!(f.objectIt != f.objectEnd)) {
        stack.pop_back();
        b.close();
        continue;
      }
      auto member = *f.objectIt;
      if (member.error()) {
        return member.error();
      }
      od::field& field = member.value_unsafe();
      // The key ends at the quote before the colon before its value; a key
      // without escapes is copied from the input.
      char const* const keyStart = field.key().raw();
      char const* end = field.value().raw_json_token().data();
      while (end > keyStart && isJsonSpace(end[-1])) {
        --end;
      }
      --end; // the colon
      while (end > keyStart && isJsonSpace(end[-1])) {
        --end;
      }
      --end; // the closing quote
      std::string_view key;
      if (end >= keyStart && *end == '"' &&
          !hasBackslash(keyStart, static_cast<std::size_t>(end - keyStart))) {
        key = std::string_view(keyStart, static_cast<std::size_t>(end - keyStart));
      } else if (auto error = field.unescaped_key().get(key)) {
        return error;
      }
      b.recordMemberUnchecked();
      b.writeStringUnchecked(key);
      if (auto error = writeValue(field.value())) {
        return error;
      }
    } else {
      if (f.started) {
        ++f.arrayIt;
      }
      f.started = true;
      if (!(f.arrayIt != f.arrayEnd)) {
        stack.pop_back();
        b.close();
        continue;
      }
      auto member = *f.arrayIt;
      if (member.error()) {
        return member.error();
      }
      b.recordMemberUnchecked();
      if (auto error = writeValue(member.value_unsafe())) {
        return error;
      }
    }
  }
  // The whole text must be the one value.
  if (!doc.is_alive()) {
    return simdjson::TAPE_ERROR;
  }
  char const* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return simdjson::TRAILING_CONTENT;
  }
  return simdjson::SUCCESS;
}

bool JsonParser::Impl::secondPass(std::string_view json, bool isPadded, Builder& b,
                                  std::size_t maxDepth) {
  std::size_t const length = json.size();
  std::size_t first = 0;
  while (first < length && isJsonSpace(json[first])) {
    ++first;
  }
  if (first == length || (json[first] != '[' && json[first] != '{') || maxDepth == 0) {
    return false; // a scalar at the top is rare enough to leave to the DOM walk
  }
  // The first pass reads only the text's bytes; the readers of tokens read
  // up to TextPadding bytes past the next entry, which only the tokens near
  // the end of a text without room after it could reach beyond the text.
  // Those are read from a copy of the text's tail, followed by zeros, so the
  // text itself is not copied.
  char const* const text = json.data();
  if (!stage1 || stage1->capacity() < length) {
    // Grown in steps, so that lines of growing length do not make a new one
    // each time; the index takes four bytes per byte of capacity.
    std::size_t const capacity =
        std::max(length, std::min(stage1 ? 2 * stage1->capacity() : 0, domLimit));
    stage1.reset();
    std::unique_ptr<simdjson::internal::dom_parser_implementation> made;
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(
            capacity, MaxNestingDepth + 8, made) != simdjson::SUCCESS) {
      return false;
    }
    stage1 = std::move(made);
  }
  if (stage1->stage1(reinterpret_cast<uint8_t const*>(text), length,
                     simdjson::stage1_mode::regular) != simdjson::SUCCESS) {
    return false;
  }
  // Every structural character (brackets, colons and commas outside
  // strings) and the first byte of every scalar has an entry; between a
  // scalar's token and the next entry there is only white space, and the
  // first pass checked UTF-8, closed strings and control bytes in them
  // already. Entry n is the text's length.
  uint32_t const* const index = stage1->structural_indexes.get();
  uint32_t const* const last = index + stage1->n_structural_indexes;
  uint32_t const* at = index; // the entry being read

  // Entries from `tailEntry` on read their tokens from `tail`, the copy of
  // the text from offset `from` on: those whose next entry lies within
  // TextPadding bytes of the end.
  uint32_t const* tailEntry = last;
  char const* tail = nullptr;
  uint32_t from = 0;
  if (!isPadded) {
    tailEntry = last - 1; // its next entry is the text's length
    while (tailEntry > index && std::size_t{tailEntry[0]} + JsonParser::TextPadding > length) {
      --tailEntry;
    }
    // The copy starts up to three entries earlier: a window of entries
    // that reaches tailEntry reads all its tokens from the copy, and starts
    // at most three entries before it (see refill below).
    from = tailEntry[-std::min<std::ptrdiff_t>(3, tailEntry - index)];
    std::size_t const capacity = length - from + JsonParser::TextPadding;
    if (capacity > paddedCapacity) {
      padded.reset(new char[capacity]);
      paddedCapacity = capacity;
    }
    std::memcpy(padded.get(), text + from, length - from);
    std::memset(padded.get() + (length - from), 0, JsonParser::TextPadding);
    tail = padded.get();
  }
  // The token at `entry`, with TextPadding readable bytes after its next
  // entry, for entries anywhere.
  auto const anyToken = [&](uint32_t const* entry) {
    return entry < tailEntry ? text + *entry : tail + (*entry - from);
  };
  // The same for an entry of the window (below), which reads all its
  // tokens from one place: the text, or for a window that reaches
  // tailEntry the copy. That place less the offset of its first byte is
  // kept as an integer, as for the copy it is no address within it.
  std::uintptr_t tokenBase = reinterpret_cast<std::uintptr_t>(text);
  bool tokensFromCopy = false;
  auto const token = [&](uint32_t const* entry) {
    return reinterpret_cast<char const*>(tokenBase + *entry);
  };

  // Values are written straight into the builder's buffer at its cursor:
  // the builder's own unchecked calls lay out the compounds.
  ValueLength& pos = b._pos;

  // Room in the buffer is ensured for a window of entries [at, limit) at a
  // time, and the window ends at `last` at the latest, so one compare of
  // `at` with `limit` stands for both the end of the text and the room of
  // a run of values. Each entry e writes at most 9 + (e[1] - e[0]) bytes
  // past the cursor, and scribbles at most SIMDJSON_PADDING bytes beyond:
  // - a string or a key: a header of 1 or 9 bytes and its text, which is
  //   shorter than the quoted text up to the next entry; writeQuoted()
  //   needs exactly that room and the padding beyond;
  // - a number 9 bytes, a literal 1, an opened array or object the room of
  //   its header (at most WideHeaderRoom, 9), an empty member 1 byte for
  //   its two entries; commas, colons and closing brackets nothing;
  // - an array of doubles written whole ensures its own room, and takes
  //   at most 18 + 9n bytes for its 2n + 1 entries: at most 10 per entry.
  // An entry thus never takes more than its share, and the room left
  // covers the window's entries still to come. Closing a compound lays it
  // out with a room check of its own but moves the cursor past its
  // members' shares (its index table), so the window is kept only while
  // the room left holds all that the window was given. A window of 64
  // entries asks for at most 640 bytes beyond the text ahead, which the
  // room that parseInto() reserves for the text mostly holds already.
  constexpr std::size_t WindowEntries = 64;
  uint32_t const* limit = index; // no window yet
  ValueLength windowRoom = 0;    // the room it was given
  // A window takes its tokens from the text up to tailEntry, and from the
  // copy from the first window that would reach past it; it then starts at
  // most three entries before tailEntry (the most that a step reads ahead
  // is four entries), which the copy holds.
  auto const refill = [&] { // at < last
    auto k = static_cast<std::size_t>(
        std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(WindowEntries), last - at));
    if (at + k > tailEntry && !tokensFromCopy) [[unlikely]] {
      if (tailEntry - at >= 4) {
        k = static_cast<std::size_t>(tailEntry - at);
      } else {
        tokenBase = reinterpret_cast<std::uintptr_t>(tail) - from;
        tokensFromCopy = true;
      }
    }
    windowRoom = static_cast<ValueLength>(at[k] - at[0]) + 9 * static_cast<ValueLength>(k) +
                 simdjson::SIMDJSON_PADDING;
    b.ensure(windowRoom);
    limit = at + k;
  };

  std::size_t depth = 0; // arrays and objects open from this text
  bool inObject = false;
  ValueLength keySize = 0;
  char c = text[*at];
  // The grammar, one entry at a time: `value` reads the value at entry
  // `at`, `key` the key there and its colon, `next` what follows a member.
  // Whoever jumps to `value` or `key` has checked that the entries read
  // there lie in the window: the value's own entry, and for a key the key,
  // its colon and the value after it.
value:
  switch (c) {
  case '[':
    if (depth >= maxDepth) {
      return false;
    }
    // The bracket and the entry after it.
    if (at + 2 > limit) [[unlikely]] {
      if (at + 2 > last) {
        return false; // nothing can close it
      }
      refill();
    }
    if (depth != 0 && text[at[1]] == ']') {
      // An empty member is its head alone: no compound to open and close.
      b._buffer[pos++] = format::head::EmptyArray;
      at += 2;
      goto next;
    }
    if (text[at[1]] != ']') {
      // Arrays of doubles only (coordinates, samples) are written in one
      // go, in the bytes of buildFromDom(). A short one, the most common
      // (points, pairs), is read straight into the builder: its header is
      // a head and a one-byte length (see Builder::addDoubleArrayUnchecked),
      // and its siblings of the same kind follow without a trip through
      // the grammar. These read entries up to `last`, past the window, and
      // ensure their own room.
      std::size_t n = 0;
      uint32_t const* j = at + 1;
      if (!b._options->buildCompact) {
        for (bool sibling = true; sibling;) {
          sibling = false;
          b.ensure(2 + 9 * ShortDoubleRun);
          uint8_t* const head = b._buffer.data() + b._pos;
          n = 0;
          j = at + 1;
          while (j < last && n < ShortDoubleRun && isNumberLead(text[*j])) {
            uint64_t bits;
            if (readNumber(anyToken(j), bits) != NumberKind::Double) {
              break;
            }
            uint8_t* const member = head + 2 + 9 * n;
            member[0] = format::head::Double;
            std::memcpy(member + 1, &bits, 8);
            ++n;
            if (++j < last && text[*j] == ',') {
              ++j;
              continue;
            }
            if (j < last && text[*j] == ']') {
              head[0] = format::head::UnindexedArray;
              head[1] = static_cast<uint8_t>(2 + 9 * n);
              b._pos += static_cast<ValueLength>(2 + 9 * n);
              b._tagsPending = false;
              at = j + 1;
              if (depth == 0 || inObject || at + 2 >= last || text[at[0]] != ',' ||
                  text[at[1]] != '[' || !isNumberLead(text[at[2]])) {
                goto ended;
              }
              b.recordMemberUnchecked();
              ++at; // the next member, an array as well
              sibling = true;
              break;
            }
            n = ShortDoubleRun + 1; // neither: the grammar decides
            break;
          }
        }
        if (n == ShortDoubleRun) {
          // Longer: its members so far are kept, and it goes on below.
          doubles.resize(n);
          uint8_t const* const head = b._buffer.data() + b._pos;
          for (std::size_t k = 0; k < n; ++k) {
            std::memcpy(&doubles[k], head + 2 + 9 * k + 1, 8);
          }
        } else {
          n = 0;
          j = at + 1;
        }
      }
      if (n == 0) {
        doubles.clear();
      }
      while (j < last) {
        uint64_t bits;
        if (!isNumberLead(text[*j]) || readNumber(anyToken(j), bits) != NumberKind::Double) {
          break;
        }
        doubles.push_back(bits);
        ++j;
        if (j < last && text[*j] == ',') {
          ++j;
          continue;
        }
        if (j < last && text[*j] == ']') {
          b.addDoubleArrayUnchecked(doubles.data(), doubles.size(), 1);
          at = j + 1;
          goto ended;
        }
        break;
      }
      // A sibling that is not all doubles may lie past the window; it has
      // an entry after it.
      if (at + 2 > limit) [[unlikely]] {
        refill();
      }
    }
    ++depth;
    inObject = false;
    b.openReserved(false);
    ++at;
    c = text[*at];
    if (c == ']') {
      goto close;
    }
    b.recordMemberUnchecked();
    goto value;
  case '{':
    if (depth >= maxDepth) {
      return false;
    }
    // The brace, the first key, its colon and its value.
    if (at + 4 > limit) [[unlikely]] {
      if (at + 4 <= last) {
        refill();
      } else if (at + 2 > last || text[at[1]] != '}') {
        return false; // too few entries left for a member, or to close it
      }
    }
    if (text[at[1]] == '}') {
      if (depth != 0) {
        b._buffer[pos++] = format::head::EmptyObject;
        at += 2;
        goto next;
      }
      ++depth;
      inObject = true;
      ++at;
      b.openUnchecked(true);
      goto close;
    }
    if (text[at[1]] != '"') {
      return false;
    }
    ++depth;
    inObject = true;
    ++at;
    b.openReserved(true);
    b.recordMemberUnchecked();
    goto keyText;
  case '"': {
    ValueLength const size = writeQuoted(b._buffer.data() + pos, token(at));
    if (size == 0) {
      return false;
    }
    pos += size;
    break;
  }
  // One case per literal: the dispatch's own jump tells them apart, with
  // no branch on the letter after it.
  case 't':
    if (!isLiteral(token(at), at[1] - at[0], "true", 4)) {
      return false;
    }
    b._buffer[pos++] = format::head::True;
    break;
  case 'f':
    if (!isLiteral(token(at), at[1] - at[0], "alse", 5)) {
      return false;
    }
    b._buffer[pos++] = format::head::False;
    break;
  case 'n':
    if (!isLiteral(token(at), at[1] - at[0], "null", 4)) {
      return false;
    }
    b._buffer[pos++] = format::head::Null;
    break;
  default: {
    char const* const p = token(at);
    int64_t plain;
    if (readPlainInteger(p, plain)) {
      pos += Builder::putInt(b._buffer.data() + pos, plain);
      break;
    }
    uint64_t bits;
    NumberKind const kind = readNumber(p, bits);
    if (kind == NumberKind::Refused) {
      return false;
    }
    pos += kind == NumberKind::Integer
               ? Builder::putInt(b._buffer.data() + pos, static_cast<int64_t>(bits))
           : kind == NumberKind::Unsigned ? Builder::putUInt(b._buffer.data() + pos, bits)
                                          : Builder::putDouble(b._buffer.data() + pos, bits);
  }
  }
  ++at;
  goto next; // a scalar is always a member
ended:
  if (depth == 0) {
    return at == last; // nothing may follow the value
  }
next:
  // The entry here and, after a comma, the next member's: in an object its
  // key, colon and value.
  if (at + 4 > limit) [[unlikely]] {
    if (at + 4 <= last) {
      refill();
    } else {
      // The last entries of the text.
      if (at >= last) {
        return false;
      }
      c = text[*at];
      if (c != ',') {
        goto closing;
      }
      // An array's member needs its value and a closing bracket after the
      // comma; an object's has too few entries left.
      if (inObject || at + 3 > last) {
        return false;
      }
      ++at;
      refill();
      b.recordMemberUnchecked();
      c = text[*at];
      goto value;
    }
  }
  c = text[*at];
  if (c == ',') {
    ++at;
    if (inObject) {
      goto key;
    }
    b.recordMemberUnchecked();
    c = text[*at];
    goto value;
  }
closing:
  if (c != (inObject ? '}' : ']')) {
    return false;
  }
  // A member was recorded: the compound is laid out without the check for
  // an empty one.
  b.closeMembersUnchecked();
  if (pos + windowRoom > b._buffer.size()) {
    // The layout took room beyond the window's: the window is dropped
    // unless the room left holds all it was given.
    limit = index;
  }
  goto closed;
close:
  b.close();
closed:
  ++at;
  if (--depth == 0) {
    return at == last; // nothing may follow the value
  }
  inObject = b._stack.back().isObject;
  goto next;
key:
  if (text[*at] != '"') {
    return false;
  }
  b.recordMemberUnchecked();
keyText:
  keySize = writeQuoted(b._buffer.data() + pos, token(at));
  if (keySize == 0) {
    return false;
  }
  pos += keySize;
  if (text[*++at] != ':') {
    return false;
  }
  c = text[*++at];
  goto value;
}

bool JsonParser::Impl::secondPassOrTakeBack(std::string_view json, bool isPadded, Builder& b,
                                            std::size_t maxDepth, Mark const& before) {
  try {
    if (secondPass(json, isPadded, b, maxDepth)) {
      return true;
    }
  } catch (Exception const&) {
    // A repeated key, say: the DOM walk judges the text first, then meets
    // the same refusal.
  }
  takeBack(b, before);
  b.beginValue();
  if (json.size() > domLimit) {
    // The token stream has a structural index of its own; two of a large
    // text's size would not fit the import's memory bound.
    stage1.reset();
  }
  return false;
}

simdjson::error_code JsonParser::Impl::buildFromDom(std::string_view json, bool isPadded,
                                                    Builder& b, std::size_t maxDepth) {
  simdjson::dom::parser& domParse = dom();
  auto error = domParse.parse(json.data(), json.size(), !isPadded).error();
  if (error == simdjson::NUMBER_ERROR && widenBigIntegers(json, widened)) {
    // The DOM refuses integers beyond 64 bits; as fractions they parse as
    // the nearest double.
    error = domParse.parse(widened.data(), widened.size(), true).error();
  }
  if (error) {
    return error;
  }
  // The tape is read word by word rather than through the DOM's element
  // views: a value is one word (two for numbers) whose top byte names its
  // kind, arrays and objects are bracketed by start and end words, and an
  // object's members alternate key string and value. Each element view
  // would decode the same word again behind a call.
  uint64_t const* const tape = domParse.doc.tape.get();
  uint8_t const* const strings = domParse.doc.string_buf.get();
  constexpr uint64_t payloadMask = (uint64_t{1} << 56) - 1;
  auto const stringAt = [strings](uint64_t word) {
    uint8_t const* p = strings + (word & payloadMask);
    uint32_t length;
    std::memcpy(&length, p, 4);
    return std::string_view(reinterpret_cast<char const*>(p + 4), length);
  };
  auto const writeString = [&b](std::string_view text) {
    // The DOM's strings are never inside the builder's buffer.
    b.ensure(9 + text.size());
    b.writeString(text.data(), text.size());
  };
  std::size_t i = 1;     // tape[0] is the root word
  std::size_t depth = 0; // arrays and objects open from this text
  bool inObject = false;
  while (true) {
    uint64_t word = tape[i];
    char kind = static_cast<char>(word >> 56);
    if (kind == ']' || kind == '}') {
      b.close();
      ++i;
      if (--depth == 0) {
        return simdjson::SUCCESS;
      }
      inObject = b._stack.back().isObject;
      continue;
    }
    if (depth != 0) {
      b.recordMemberUnchecked();
      if (inObject) {
        writeString(stringAt(word));
        word = tape[++i];
        kind = static_cast<char>(word >> 56);
      }
    }
    switch (kind) {
    case '[':
    case '{':
      if (depth >= maxDepth) {
        return simdjson::DEPTH_ERROR;
      }
      if (kind == '[') {
        // Arrays of doubles only (coordinates, samples) are written in one
        // go: their members need no offsets, as all have one size.
        std::size_t j = i + 1;
        while (static_cast<char>(tape[j] >> 56) == 'd') {
          j += 2;
        }
        if (j != i + 1 && static_cast<char>(tape[j] >> 56) == ']') {
          b.addDoubleArrayUnchecked(&tape[i + 2], (j - i - 1) / 2, 2);
          i = j + 1;
          break;
        }
      }
      ++depth;
      inObject = kind == '{';
      b.openUnchecked(inObject);
      ++i;
      continue;
    case '"':
      writeString(stringAt(word));
      ++i;
      break;
    case 'l': {
      int64_t v;
      std::memcpy(&v, &tape[i + 1], 8);
      b.ensure(9);
      b.writeInt(v);
      i += 2;
      break;
    }
    case 'u':
      b.ensure(9);
      b.writeUInt(tape[i + 1]);
      i += 2;
      break;
    case 'd':
      b.ensure(9);
      b._buffer[b._pos] = format::head::Double;
      std::memcpy(b._buffer.data() + b._pos + 1, &tape[i + 1], 8);
      b._pos += 9;
      i += 2;
      break;
    case 't':
    case 'f':
    case 'n':
      b.ensure(1);
      b._buffer[b._pos++] = kind == 't'   ? format::head::True
                            : kind == 'f' ? format::head::False
                                          : format::head::Null;
      ++i;
      break;
    default:
      return simdjson::TAPE_ERROR;
    }
    if (depth == 0) {
      return simdjson::SUCCESS; // a scalar, or an array written whole, at the top
    }
  }
}

simdjson::dom::parser& JsonParser::Impl::dom() {
  if (!domParser) {
    domParser = std::make_unique<simdjson::dom::parser>();
    // Deep enough that the depth bound of the import is met first; its
    // capacity grows with the texts.
    if (auto error = domParser->allocate(0, MaxNestingDepth + 8)) {
      domParser.reset();
      throw Exception(Exception::ParseError, simdjson::error_message(error));
    }
  }
  return *domParser;
}

char const* JsonParser::Impl::domErrorText(std::string_view json) {
  auto error = dom().parse(json.data(), json.size(), true).error();
  if (error == simdjson::NUMBER_ERROR && widenBigIntegers(json, widened)) {
    error = dom().parse(widened.data(), widened.size(), true).error();
  }
  // error_message returns static texts, as Exception requires.
  return error == simdjson::SUCCESS ? nullptr : simdjson::error_message(error);
}

void JsonParser::Impl::parseInto(std::string_view json, bool isPadded, Builder& b, uint64_t base) {
  std::size_t const outer = b.depth();
  std::size_t const maxDepth =
      outer >= static_cast<std::size_t>(MaxNestingDepth) ? 0 : MaxNestingDepth - outer;
  Mark const before = mark(b);
  auto takeBack = [&] { Impl::takeBack(b, before); };
  b.reserve(json.size() + 64);
  b.beginValue();
  simdjson::error_code error;
  try {
    if (useSecondPass && secondPassOrTakeBack(json, isPadded, b, maxDepth, before)) {
      error = simdjson::SUCCESS;
    } else if (json.size() > domLimit) {
      error = build(json, isPadded, b, maxDepth);
    } else {
      error = buildFromDom(json, isPadded, b, maxDepth);
    }
  } catch (Exception const&) {
    // A builder error (a repeated key, say) counts only for a text without
    // defects: the JSON text is judged first.
    takeBack();
    if (char const* text = domErrorText(json)) {
      throw Exception(Exception::ParseError, text,
                      base + defectOffset(json, simdjson::TAPE_ERROR, maxDepth));
    }
    throw;
  } catch (...) {
    takeBack();
    throw;
  }
  if (error != simdjson::SUCCESS) {
    takeBack();
    if (error == simdjson::DEPTH_ERROR) {
      throw Exception(Exception::ParseError, NestingTooDeepMessage,
                      base + defectOffset(json, error, maxDepth));
    }
    char const* text = domErrorText(json);
    throw Exception(Exception::ParseError, text != nullptr ? text : simdjson::error_message(error),
                    base + defectOffset(json, error, maxDepth));
  }
  b.endValue();
}

JsonParser::JsonParser(Options const* options) : _options(options), _impl(new Impl()) {
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
}

JsonParser::~JsonParser() = default;
JsonParser::JsonParser(JsonParser&&) noexcept = default;
JsonParser& JsonParser::operator=(JsonParser&&) noexcept = default;

namespace {

/// Length of a UTF-8 byte order mark at the start of `text`, or 0.
std::size_t byteOrderMark(std::string_view text) noexcept {
  return text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
}

/// Member offsets a new builder has room for, for a text of `bytes` bytes.
/// Growing from one entry copies the offsets once per doubling (some
/// fifteen times for ten thousand open members); one entry for every 128
/// bytes of text holds what documents of long arrays keep open at once,
/// and the room costs no memory beyond the entries written.
std::size_t firstIndexEntries(std::size_t bytes) noexcept {
  return bytes / 128;
}

/// Open arrays and objects a new builder has room for before it grows.
constexpr std::size_t FirstOpenCompounds = 16;

} // namespace

Builder JsonParser::parse(std::string_view json) {
  Builder b(_options);
  b._index.reserve(firstIndexEntries(json.size()));
  b._stack.reserve(FirstOpenCompounds);
  parse(json, b);
  return b;
}

void JsonParser::parse(std::string_view json, Builder& builder) {
  std::size_t const skip = byteOrderMark(json);
  _impl->parseInto(json.substr(skip), false, builder, skip);
}

void JsonParser::parsePadded(std::string_view json, Builder& builder) {
  std::size_t const skip = byteOrderMark(json);
  _impl->parseInto(json.substr(skip), true, builder, skip);
}

void JsonParser::setDomLimit(std::size_t bytes) noexcept {
  _impl->domLimit = bytes;
}

void JsonParser::setSecondPass(bool on) noexcept {
  _impl->useSecondPass = on;
}

bool JsonParser::isBlankLine(std::string_view line) noexcept {
  for (char c : line) {
    if (!isJsonSpace(c)) {
      return false;
    }
  }
  return true;
}

Builder JsonParser::parseLines(std::string_view text) {
  Builder b(_options);
  b._index.reserve(firstIndexEntries(text.size()));
  b._stack.reserve(FirstOpenCompounds);
  parseLines(text, b);
  return b;
}

void JsonParser::parseLines(std::string_view text, Builder& builder) {
  std::size_t pos = byteOrderMark(text);
  Impl::Mark const before = Impl::mark(builder);
  builder.openArray();
  try {
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) {
        end = text.size();
      }
      std::string_view const line = text.substr(pos, end - pos);
      if (!isBlankLine(line)) {
        _impl->parseInto(line, false, builder, pos);
      }
      pos = end + 1;
    }
    builder.close();
  } catch (...) {
    Impl::takeBack(builder, before);
    throw;
  }
}

TextPosition textPosition(std::string_view text, uint64_t offset) noexcept {
  std::size_t const end = offset < text.size() ? static_cast<std::size_t>(offset) : text.size();
  uint64_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return TextPosition{line, end - lineStart + 1};
}

Builder fromJson(std::string_view json, Options const* options) {
  JsonParser parser(options);
  return parser.parse(json);
}

} // namespace brenmoor::tulvex
