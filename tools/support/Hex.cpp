#include "support/Hex.h"

#include "support/Parallel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <emmintrin.h>
#include <smmintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tmmintrin.h>
#include <unistd.h>
#include <vector>

namespace tulvex_tools {

HexDigitTable const HexDigitValues = [] {
  HexDigitTable t{};
  for (int c = 0; c < 256; ++c) {
    t.v[c] = -1;
  }
  for (int c = '0'; c <= '9'; ++c)
    t.v[c] = static_cast<signed char>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    t.v[c] = static_cast<signed char>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c)
    t.v[c] = static_cast<signed char>(c - 'a' + 10);
  return t;
}();

namespace {

// Turns 16 bytes of text into 8 bytes when all 16 are hex digits; returns
// false (writing nothing) otherwise. SSE2 is part of every x86-64 processor.
bool decodeHexBlock(unsigned char const* in, unsigned char* out) {
  __m128i const c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
  // '0'..'9' -> 0..9 and ('A'..'F' | 0x20) - 'a' -> 0..5; every other byte
  // lands above its range, since the subtraction wraps around.
  __m128i const d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  __m128i const l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  __m128i const isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  __m128i const isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
  if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xffff) {
    return false;
  }
  __m128i const v = _mm_or_si128(_mm_and_si128(isDigit, d),
                                 _mm_and_si128(isLetter, _mm_add_epi8(l, _mm_set1_epi8(10))));
  // Each 16-bit lane holds the high digit in its low byte: high * 16 + low.
  __m128i const pairs =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), 4), _mm_srli_epi16(v, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
  return true;
}

// The loop stands at a position with no pending digit and looks at two bytes:
// two digits make a byte; a digit followed by a non-digit is dropped with it;
// a non-digit is skipped alone, since the byte after it may start a pair. A
// last lone byte is a pending digit dropped at the end, or a non-digit. A run
// of 16 digits is 8 whole pairs and leaves no digit pending either.
std::size_t decodeHexPlain(unsigned char const* in, std::size_t n, unsigned char* out) {
  std::size_t k = 0;
  std::size_t i = 0;
  while (i + 1 < n) {
    if (n - i >= 16 && decodeHexBlock(in + i, out + k)) {
      i += 16;
      k += 8;
      continue;
    }
    int const hi = HexDigitValues.v[in[i]];
    int const lo = HexDigitValues.v[in[i + 1]];
    if ((hi | lo) >= 0) {
      out[k++] = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    } else if (lo < 0) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return k;
}

#define TULVEX_SSE42 __attribute__((target("sse4.2")))

// Digits are told apart by two nibble lookups: a byte is a digit exactly when
// the sets of its high nibble (3: '0'..'9'; 4 or 6: letters) and of its low
// nibble (0..9 with 3; 1..6 with 4 and 6) share a bit. Its value is its low
// nibble plus 9 for a letter.
TULVEX_SSE42 inline __m128i highNibbles(__m128i c) noexcept {
  return _mm_and_si128(_mm_srli_epi16(c, 4), _mm_set1_epi8(0x0f));
}

// Zero in the lanes of digits.
TULVEX_SSE42 inline __m128i nonDigits(__m128i c, __m128i high) noexcept {
  __m128i const byHigh = _mm_setr_epi8(0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  __m128i const byLow = _mm_setr_epi8(1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0);
  __m128i const low = _mm_and_si128(c, _mm_set1_epi8(0x0f));
  __m128i const shared =
      _mm_and_si128(_mm_shuffle_epi8(byHigh, high), _mm_shuffle_epi8(byLow, low));
  return _mm_cmpeq_epi8(shared, _mm_setzero_si128());
}

// The 8 bytes of 16 digits (in the low half): high digit * 16 + low digit.
TULVEX_SSE42 inline __m128i pairValues(__m128i c, __m128i high) noexcept {
  __m128i const letterAdd = _mm_setr_epi8(0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  __m128i const values =
      _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)), _mm_shuffle_epi8(letterAdd, high));
  return _mm_maddubs_epi16(values, _mm_set1_epi16(0x0110));
}

TULVEX_SSE42 inline __m128i load16(unsigned char const* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
}

// Digit values only (no pairing): low nibble plus 9 for a letter.
TULVEX_SSE42 inline __m128i digitValues(__m128i c, __m128i high) noexcept {
  __m128i const letterAdd = _mm_setr_epi8(0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)), _mm_shuffle_epi8(letterAdd, high));
}

TULVEX_SSE42 inline unsigned nonDigitMask(__m128i c, __m128i high) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(nonDigits(c, high)));
}

// 48 bytes of pairs each followed by one other byte ("3f 00 a1 ..."): the
// bytes that are not digits stand at 2, 5, ..., 47, which is these masks of
// the three blocks. The 16 high and the 16 low digits are gathered from the
// three blocks.
constexpr unsigned SpacedMasks[3] = {0x4924, 0x2492, 0x9249};

TULVEX_SSE42 inline __m128i gather(__m128i a, __m128i b, __m128i c, int first) noexcept {
  alignas(16) signed char idx[3][16];
  for (int k = 0; k < 16; ++k) {
    int const p = 3 * k + first;
    for (int r = 0; r < 3; ++r) {
      idx[r][k] = static_cast<signed char>(p / 16 == r ? p % 16 : 0x80);
    }
  }
  __m128i const ia = _mm_load_si128(reinterpret_cast<__m128i const*>(idx[0]));
  __m128i const ib = _mm_load_si128(reinterpret_cast<__m128i const*>(idx[1]));
  __m128i const ic = _mm_load_si128(reinterpret_cast<__m128i const*>(idx[2]));
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ia), _mm_shuffle_epi8(b, ib)),
                      _mm_shuffle_epi8(c, ic));
}

// The same loop. Bytes that are not digits are skipped one by one (no digit
// is pending there). At a digit, 64 digits are taken at once where there
// are, or 16 pairs each followed by one other byte; otherwise the digits
// before the first other byte of the next 16: with j of them, j / 2 bytes,
// and the step goes past that byte (the pair rule drops an odd last digit
// with it, or skips it alone). Each of these ends where no digit is pending.
// A step writes all 8 bytes of its block where that stays below both the
// text still to be read (in place, `out` is `in`) and n / 2 bytes; only the
// first j / 2 count.
TULVEX_SSE42 std::size_t decodeHexSse42(unsigned char const* in, std::size_t n,
                                        unsigned char* out) {
  std::size_t k = 0;
  std::size_t i = 0;
  while (n - i >= 16) {
    if (HexDigitValues.v[in[i]] < 0) {
      ++i;
      continue;
    }
    __m128i const a = load16(in + i);
    __m128i const ha = highNibbles(a);
    unsigned const others = nonDigitMask(a, ha);
    if (others == 0) {
      if (n - i >= 64) {
        __m128i const b = load16(in + i + 16);
        __m128i const c = load16(in + i + 32);
        __m128i const d = load16(in + i + 48);
        __m128i const hb = highNibbles(b);
        __m128i const hc = highNibbles(c);
        __m128i const hd = highNibbles(d);
        __m128i const rest =
            _mm_or_si128(_mm_or_si128(nonDigits(b, hb), nonDigits(c, hc)), nonDigits(d, hd));
        if (_mm_testz_si128(rest, rest) != 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                           _mm_packus_epi16(pairValues(a, ha), pairValues(b, hb)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 16),
                           _mm_packus_epi16(pairValues(c, hc), pairValues(d, hd)));
          i += 64;
          k += 32;
          continue;
        }
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k),
                       _mm_packus_epi16(pairValues(a, ha), _mm_setzero_si128()));
      i += 16;
      k += 8;
      continue;
    }
    if (others == SpacedMasks[0] && n - i >= 48) {
      __m128i const b = load16(in + i + 16);
      __m128i const c = load16(in + i + 32);
      __m128i const hb = highNibbles(b);
      __m128i const hc = highNibbles(c);
      if (nonDigitMask(b, hb) == SpacedMasks[1] && nonDigitMask(c, hc) == SpacedMasks[2]) {
        __m128i const va = digitValues(a, ha);
        __m128i const vb = digitValues(b, hb);
        __m128i const vc = digitValues(c, hc);
        __m128i const high = gather(va, vb, vc, 0);
        __m128i const low = gather(va, vb, vc, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_or_si128(_mm_slli_epi16(high, 4), low));
        i += 48;
        k += 16;
        continue;
      }
    }
    __m128i const bytes = _mm_packus_epi16(pairValues(a, ha), _mm_setzero_si128());
    auto const j = static_cast<std::size_t>(__builtin_ctz(others));
    if (k + 8 <= i) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), bytes);
    } else {
      alignas(16) unsigned char b[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(b), bytes);
      std::memcpy(out + k, b, j / 2);
    }
    k += j / 2;
    i += j + 1;
  }
  return k + decodeHexPlain(in + i, n - i, out + k);
}

bool haveSse42() noexcept {
  static bool const have = __builtin_cpu_supports("sse4.2") != 0;
  return have;
}

} // namespace

std::size_t decodeHex(unsigned char const* in, std::size_t n, unsigned char* out) {
  return haveSse42() ? decodeHexSse42(in, n, out) : decodeHexPlain(in, n, out);
}

std::string decodeHex(std::string const& text) {
  std::string out(text.size() / 2, '\0');
  std::size_t const n = decodeHex(reinterpret_cast<unsigned char const*>(text.data()), text.size(),
                                  reinterpret_cast<unsigned char*>(out.data()));
  out.resize(n);
  return out;
}

namespace {

// Where a stretch of text [from, from + length) may be decoded up to while
// more text follows: just after its last byte that is not a digit, or, when
// there is none, after an even number of digits; either way no digit is left
// pending, given that none is pending at `from`.
std::size_t decodableLength(unsigned char const* text, std::size_t length) {
  for (std::size_t i = length; i > 0; --i) {
    if (HexDigitValues.v[text[i - 1]] < 0) {
      return i;
    }
  }
  return length & ~std::size_t{1};
}

// Moves `length` bytes from `from` down to `to` (to < from) on `parts`
// threads. The range is taken in chunks of the distance moved, each split
// alike among the threads: thread t writes its share of chunk k where its own
// share of chunk k - 1 was, which it has read already, so the threads never
// wait for each other.
void moveDown(unsigned char* to, unsigned char const* from, std::size_t length, std::size_t parts) {
  std::size_t const distance = static_cast<std::size_t>(from - to);
  constexpr std::size_t MinDistance = std::size_t{1} << 16;
  if (parts < 2 || distance < MinDistance || length < 2 * MinDistance) {
    std::memmove(to, from, length);
    return;
  }
  runParts(parts, [=](std::size_t t) noexcept {
    std::size_t const begin = distance / parts * t;
    std::size_t const end = t + 1 == parts ? distance : distance / parts * (t + 1);
    for (std::size_t chunk = 0; chunk < length; chunk += distance) {
      std::size_t const a = std::min(length, chunk + begin);
      std::size_t const z = std::min(length, chunk + end);
      if (a < z) {
        std::memcpy(to + a, from + a, z - a);
      }
    }
  });
}

/// Moves pieces decoded at `starts[c]` (decoded[c] bytes each) together
/// behind the first, which is already in place at `bytes`; returns the total.
/// Each piece lands at or below where it was, so they are moved in order.
std::size_t joinPiecesConcurrently(unsigned char* bytes, std::vector<std::size_t> const& starts,
                                   std::vector<std::size_t> const& decoded, std::size_t parts) {
  std::size_t total = decoded[0];
  for (std::size_t c = 1; c < decoded.size(); ++c) {
    if (starts[c] != total) {
      moveDown(bytes + total, bytes + starts[c], decoded[c], parts);
    }
    total += decoded[c];
  }
  return total;
}

// A read-only mapping of a file, unmapped at the end.
struct TextMapping {
  void* p = MAP_FAILED;
  std::size_t size = 0;

  TextMapping(int fd, std::size_t n) : size(n) {
    if (n > 0) {
      p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    }
  }

  ~TextMapping() {
    if (p != MAP_FAILED) {
      ::munmap(p, size);
    }
  }

  TextMapping(TextMapping const&) = delete;
  TextMapping& operator=(TextMapping const&) = delete;

  unsigned char const* bytes() const { return static_cast<unsigned char const*>(p); }
};

} // namespace

std::size_t decodeHexInPlace(char* data, std::size_t n, std::size_t parts,
                             std::size_t minSplitBytes) {
  auto* const bytes = reinterpret_cast<unsigned char*>(data);
  std::vector<std::size_t> cut{0};
  if (parts > 1 && n >= minSplitBytes) {
    for (std::size_t c = 1; c < parts; ++c) {
      std::size_t pos = std::max(cut.back(), n / parts * c);
      while (pos < n && HexDigitValues.v[bytes[pos]] >= 0) {
        ++pos;
      }
      if (pos >= n) {
        break;
      }
      cut.push_back(pos + 1);
    }
  }
  cut.push_back(n);
  std::size_t const pieces = cut.size() - 1;
  std::vector<std::size_t> decoded(pieces);
  runParts(pieces, [&](std::size_t c) noexcept {
    decoded[c] = decodeHex(bytes + cut[c], cut[c + 1] - cut[c], bytes + cut[c]);
  });
  return joinPiecesConcurrently(bytes, cut, decoded, pieces);
}

// The text is cut after bytes that are not hex digits, looked for in a
// window of the text around each even share of it; a share without such a
// byte near it is merged with the next. Each piece's bytes are written
// starting at half the piece's offset, which no earlier piece can reach.
// Mapped, a piece is decoded straight from the file's pages in steps, and
// the pages behind each step are let go, so that the text is never resident
// as a whole.
bool decodeHexFileConcurrently(int fd, std::size_t size, std::size_t parts, char* out,
                               std::size_t& decodedLength, std::size_t step, bool mapText) {
  constexpr std::size_t Window = std::size_t{1} << 16;
  step = std::max<std::size_t>(step, 2);
  auto* const dst = reinterpret_cast<unsigned char*>(out);
  std::vector<std::size_t> cut{0};
  std::vector<unsigned char> window(Window);
  for (std::size_t c = 1; c < parts; ++c) {
    std::size_t const pos = std::max(cut.back(), size / parts * c);
    if (pos >= size) {
      break;
    }
    ssize_t const n =
        ::pread(fd, window.data(), std::min(Window, size - pos), static_cast<off_t>(pos));
    if (n < 0) {
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (HexDigitValues.v[window[static_cast<std::size_t>(i)]] < 0) {
        if (pos + static_cast<std::size_t>(i) + 1 < size) {
          cut.push_back(pos + static_cast<std::size_t>(i) + 1);
        }
        break;
      }
    }
  }
  cut.push_back(size);
  std::size_t const pieces = cut.size() - 1;
  std::vector<std::size_t> decoded(pieces, 0);
  std::vector<char> complete(pieces, 0);
  // Mapped, the file must hold all `size` bytes, or their reads fault.
  struct stat st;
  bool const sizeHolds =
      !mapText || (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == size);
  TextMapping const mapping(fd, mapText && sizeHolds ? size : 0);
  if (mapText && mapping.p == MAP_FAILED) {
    return false;
  }
  if (mapText) {
    // Pages of the text are let go in whole pages once decoded.
    auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    unsigned char const* const text = mapping.bytes();
    runParts(pieces, [&cut, &decoded, &complete, text, dst, step, page](std::size_t c) noexcept {
      std::size_t const end = cut[c + 1];
      std::size_t pos = cut[c];
      unsigned char* const into = dst + pos / 2;
      std::size_t written = 0;
      std::size_t dropped = pos / page * page;
      while (pos < end) {
        std::size_t const length = std::min(step, end - pos);
        std::size_t const upTo = pos + length < end ? decodableLength(text + pos, length) : length;
        written += decodeHex(text + pos, upTo, into + written);
        pos += upTo;
        std::size_t const behind = pos / page * page;
        if (behind > dropped) {
          ::madvise(const_cast<unsigned char*>(text) + dropped, behind - dropped, MADV_DONTNEED);
          dropped = behind;
        }
      }
      decoded[c] = written;
      complete[c] = 1;
    });
  } else {
    runParts(pieces, [&cut, &decoded, &complete, fd, dst, step](std::size_t c) noexcept {
      std::size_t const end = cut[c + 1];
      std::size_t pos = cut[c];
      unsigned char* const into = dst + pos / 2;
      std::vector<unsigned char> buffer;
      try {
        buffer.resize(2 * step + 2);
      } catch (...) {
        return;
      }
      // buffer[0, carry) holds text not decoded yet, which starts where no
      // digit is pending.
      std::size_t carry = 0;
      std::size_t written = 0;
      while (pos < end) {
        ssize_t const n =
            ::pread(fd, buffer.data() + carry, std::min(step, end - pos), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          return;
        }
        pos += static_cast<std::size_t>(n);
        std::size_t const length = carry + static_cast<std::size_t>(n);
        // The end of a piece ends its text.
        std::size_t const upTo = pos < end ? decodableLength(buffer.data(), length) : length;
        written += decodeHex(buffer.data(), upTo, into + written);
        carry = length - upTo;
        std::memmove(buffer.data(), buffer.data() + upTo, carry);
      }
      decoded[c] = written;
      complete[c] = 1;
    });
  }
  if (!std::all_of(complete.begin(), complete.end(), [](char ok) { return ok != 0; })) {
    return false;
  }
  unsigned char probe;
  ssize_t const more = ::pread(fd, &probe, 1, static_cast<off_t>(size));
  if (more != 0) {
    return false;
  }
  if (mapText && (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != size)) {
    return false;
  }
  for (std::size_t& start : cut) {
    start /= 2; // where each piece's bytes were written
  }
  decodedLength = joinPiecesConcurrently(dst, cut, decoded, parts);
  return true;
}

void appendHexText(unsigned char const* p, std::size_t n, std::size_t index, std::size_t total,
                   std::string& out) {
  static char const digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i, ++index) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
    out.push_back((index % 32 == 31 || index + 1 == total) ? '\n' : ' ');
  }
}

} // namespace tulvex_tools
