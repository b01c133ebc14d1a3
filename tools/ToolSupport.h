#pragma once

// Input and output helpers shared by the command-line tools.

#include <emmintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <string>

namespace tulvex_tools {

inline constexpr std::size_t HugePageSize = std::size_t{2} << 20;

// Growable byte buffer in anonymous memory. Reading a large file into fresh
// memory costs more in first-touch page faults than in copying; asking for
// transparent huge pages makes each fault map 2 MiB instead of 4 KiB. Pages
// never touched are never resident, so a generous reserve costs no memory.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(InputBuffer const&) = delete;
  InputBuffer& operator=(InputBuffer const&) = delete;
  ~InputBuffer() { release(); }

  char* data() const noexcept { return _data; }
  std::size_t size() const noexcept { return _size; }
  void setSize(std::size_t n) noexcept { _size = n; }

  /// Makes room for at least n bytes; keeps the bytes held. Throws std::bad_alloc.
  void reserve(std::size_t n) {
    if (n <= _capacity) {
      return;
    }
    // Growing inputs (pipes) double the capacity, so remapping stays rare.
    std::size_t const want = _data == nullptr ? n : std::max(n, 2 * _capacity);
    std::size_t const cap = (want + HugePageSize - 1) / HugePageSize * HugePageSize;
    void* p = _data == nullptr
                  ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0)
                  : ::mremap(_data, _capacity, cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    // Only a hint: without huge pages the buffer works the same, only slower.
    ::madvise(p, cap, MADV_HUGEPAGE);
    _data = static_cast<char*>(p);
    _capacity = cap;
  }

  void release() noexcept {
    if (_data != nullptr) {
      ::munmap(_data, _capacity);
    }
    _data = nullptr;
    _size = 0;
    _capacity = 0;
  }

  void swap(InputBuffer& other) noexcept {
    std::swap(_data, other._data);
    std::swap(_size, other._size);
    std::swap(_capacity, other._capacity);
  }

 private:
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

// Value of each byte as a hex digit, -1 for every other byte.
constexpr auto HexDigitValues = [] {
  struct Table {
    signed char v[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.v[c] = -1;
  }
  for (int c = '0'; c <= '9'; ++c) t.v[c] = static_cast<signed char>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t.v[c] = static_cast<signed char>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t.v[c] = static_cast<signed char>(c - 'a' + 10);
  return t;
}();

// Turns 16 bytes of text into 8 bytes when all 16 are hex digits; returns
// false (writing nothing) otherwise. SSE2 is part of every x86-64 processor.
inline bool decodeHexBlock(unsigned char const* in, unsigned char* out) {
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
  __m128i const pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), 4),
                                     _mm_srli_epi16(v, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
  return true;
}

/// Turns hex text into bytes: only adjacent digit pairs become bytes; any
/// other byte drops a pending digit and is skipped, and a last lone digit is
/// dropped. Writes at most n / 2 bytes to `out`; returns how many.
///
/// The loop stands at a position with no pending digit and looks at two bytes:
/// two digits make a byte; a digit followed by a non-digit is dropped with it;
/// a non-digit is skipped alone, since the byte after it may start a pair. A
/// last lone byte is a pending digit dropped at the end, or a non-digit. A run
/// of 16 digits is 8 whole pairs and leaves no digit pending either.
inline std::size_t decodeHex(unsigned char const* in, std::size_t n, unsigned char* out) {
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

/// decodeHex on a string.
inline std::string decodeHex(std::string const& text) {
  std::string out(text.size() / 2, '\0');
  std::size_t const n = decodeHex(reinterpret_cast<unsigned char const*>(text.data()),
                                  text.size(), reinterpret_cast<unsigned char*>(out.data()));
  out.resize(n);
  return out;
}

/// Reads the whole stream; false on a read error.
inline bool readAll(int fd, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[32768];
  while (true) {
    ssize_t const n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

/// Writes all bytes; false on a write error.
inline bool writeAll(int fd, char const* data, std::size_t length) {
  while (length > 0) {
    ssize_t const n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tulvex_tools
