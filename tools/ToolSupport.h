#pragma once

// Input and output helpers shared by the command-line tools.

#include <emmintrin.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

/// Processors this process may run on (at least 1).
inline unsigned usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int const n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1U;
  }
  return 1;
}

/// Runs work(0) .. work(parts - 1), part 0 on the calling thread and the
/// others on threads of their own; when a thread cannot be started its part
/// runs on the calling thread afterwards. `work` must not throw.
template <typename Work> void runParts(std::size_t parts, Work const& work) {
  std::vector<std::thread> helpers;
  std::size_t started = 1;
  try {
    helpers.reserve(parts > 0 ? parts - 1 : 0);
    for (; started < parts; ++started) {
      helpers.emplace_back([&work, started] { work(started); });
    }
  } catch (...) {
    // Fewer threads than asked for: the rest runs below.
  }
  if (parts > 0) {
    work(0);
  }
  for (std::size_t c = started; c < parts; ++c) {
    work(c);
  }
  for (std::thread& h : helpers) {
    h.join();
  }
}

/// Reads bytes [0, size) of the file open at `fd` into `out` in `parts`
/// ranges side by side (pread, so the file offset stays where it is).
/// False when a read fails or the file ends early, that is when the file
/// changed while it was read; `out` then holds nothing useful.
inline bool readRangesConcurrently(int fd, char* out, std::size_t size, std::size_t parts) {
  constexpr std::size_t Step = std::size_t{1} << 20;
  std::vector<char> complete(parts, 0);
  runParts(parts, [&](std::size_t c) noexcept {
    std::size_t pos = size / parts * c;
    std::size_t const end = c + 1 == parts ? size : size / parts * (c + 1);
    while (pos < end) {
      ssize_t const n = ::pread(fd, out + pos, std::min(Step, end - pos), static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      pos += static_cast<std::size_t>(n);
    }
    complete[c] = 1;
  });
  return std::all_of(complete.begin(), complete.end(), [](char ok) { return ok != 0; });
}

/// Moves pieces decoded at `starts[c]` (decoded[c] bytes each) together
/// behind the first, which is already in place at `bytes`; returns the total.
/// Each piece lands at or below where it was, so they are moved in order.
inline std::size_t joinPieces(unsigned char* bytes, std::vector<std::size_t> const& starts,
                              std::vector<std::size_t> const& decoded) {
  std::size_t total = decoded[0];
  for (std::size_t c = 1; c < decoded.size(); ++c) {
    std::memmove(bytes + total, bytes + starts[c], decoded[c]);
    total += decoded[c];
  }
  return total;
}

/// decodeHex of `n` bytes of text at `data` into the same memory, which is
/// safe because each decoded byte lands below the text still to be read.
/// Large texts are cut after bytes that are not hex digits, where no digit
/// can be pending, decoded in up to `parts` pieces side by side, and the
/// pieces are then moved together. Returns the decoded length.
inline std::size_t decodeHexInPlace(char* data, std::size_t n, std::size_t parts) {
  auto* const bytes = reinterpret_cast<unsigned char*>(data);
  std::vector<std::size_t> cut{0};
  if (parts > 1 && n >= (std::size_t{1} << 24)) {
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
  return joinPieces(bytes, cut, decoded);
}

inline constexpr std::size_t HexReadStep = std::size_t{1} << 20;

/// Hex text in bytes [0, size) of the file open at `fd`, decoded into `out`
/// (room for size / 2 bytes) without holding the text: the text is cut after
/// bytes that are not hex digits into up to `parts` pieces, and each piece
/// is read with pread in steps of 1 MiB into a small buffer of its thread's
/// own and decoded into its own stretch of `out`, which starts at half the
/// piece's offset; the stretches are then moved together. The cuts are
/// looked for in a window of the text around each even share of it; a share
/// without such a byte near it is merged with the next. False when a read
/// fails or the file does not end at `size` (it changed while it was read);
/// `out` then holds nothing useful. Otherwise sets `decodedLength`.
inline bool decodeHexFileConcurrently(int fd, std::size_t size, std::size_t parts, char* out,
                                      std::size_t& decodedLength) {
  constexpr std::size_t Window = std::size_t{1} << 16;
  auto* const dst = reinterpret_cast<unsigned char*>(out);
  std::vector<std::size_t> cut{0};
  std::vector<unsigned char> window(Window);
  for (std::size_t c = 1; c < parts; ++c) {
    std::size_t const pos = std::max(cut.back(), size / parts * c);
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
  runParts(pieces, [&cut, &decoded, &complete, fd, dst](std::size_t c) noexcept {
    std::size_t const end = cut[c + 1];
    std::size_t pos = cut[c];
    unsigned char* const into = dst + pos / 2;
    std::vector<unsigned char> buffer;
    try {
      buffer.resize(2 * HexReadStep + 2);
    } catch (...) {
      return;
    }
    // buffer[0, carry) holds text not decoded yet, which starts where no
    // digit is pending.
    std::size_t carry = 0;
    std::size_t written = 0;
    while (pos < end) {
      ssize_t const n = ::pread(fd, buffer.data() + carry, std::min(HexReadStep, end - pos),
                                static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      pos += static_cast<std::size_t>(n);
      std::size_t const length = carry + static_cast<std::size_t>(n);
      // Decode up to just after the last byte that is not a digit, or, when
      // there is none, an even number of digits: either way no digit is
      // left pending. The end of a piece ends its text.
      std::size_t upTo = length;
      if (pos < end) {
        upTo = length & ~std::size_t{1};
        for (std::size_t i = length; i > 0; --i) {
          if (HexDigitValues.v[buffer[i - 1]] < 0) {
            upTo = i;
            break;
          }
        }
      }
      written += decodeHex(buffer.data(), upTo, into + written);
      carry = length - upTo;
      std::memmove(buffer.data(), buffer.data() + upTo, carry);
    }
    decoded[c] = written;
    complete[c] = 1;
  });
  if (!std::all_of(complete.begin(), complete.end(), [](char ok) { return ok != 0; })) {
    return false;
  }
  unsigned char probe;
  ssize_t const more = ::pread(fd, &probe, 1, static_cast<off_t>(size));
  if (more != 0) {
    return false;
  }
  for (std::size_t& start : cut) {
    start /= 2; // where each piece's bytes were written
  }
  decodedLength = joinPieces(dst, cut, decoded);
  return true;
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
