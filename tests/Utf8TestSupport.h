#pragma once

// Helpers for the string routine tests and benchmarks: guarded memory, random
// well-formed UTF-8 and its mutations, corpus files.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace tulvex_test {

/// Three pages: inaccessible, read-write, inaccessible. An input placed flush
/// against either end of the middle page faults on any read past its range.
class GuardedPages {
public:
  GuardedPages() : pageSize(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 3 * pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    base = static_cast<uint8_t*>(p);
    if (mprotect(base + pageSize, pageSize, PROT_READ | PROT_WRITE) != 0) {
      throw std::runtime_error("mprotect failed");
    }
  }

  ~GuardedPages() { munmap(base, 3 * pageSize); }

  GuardedPages(GuardedPages const&) = delete;
  GuardedPages& operator=(GuardedPages const&) = delete;

  std::size_t size() const { return pageSize; }

  /// Start of the usable page, right after a guard page.
  uint8_t* start() const { return base + pageSize; }

  /// Address of n bytes that end right before the trailing guard page.
  uint8_t* end(std::size_t n) const { return base + 2 * pageSize - n; }

  /// Copies the bytes flush against the trailing guard page.
  uint8_t const* placeAtEnd(uint8_t const* p, std::size_t n) const {
    uint8_t* dst = end(n);
    if (n != 0)
      std::memcpy(dst, p, n);
    return dst;
  }

  /// Copies the bytes flush against the leading guard page.
  uint8_t const* placeAtStart(uint8_t const* p, std::size_t n) const {
    if (n != 0)
      std::memcpy(start(), p, n);
    return start();
  }

private:
  std::size_t pageSize;
  uint8_t* base;
};

/// Straightforward check of the well-formed sequences, used as a reference.
inline bool referenceIsValidUtf8(uint8_t const* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    uint8_t const b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf)
      need = 1;
    else if (b == 0xe0) {
      need = 2;
      lo = 0xa0;
    } else if (b == 0xed) {
      need = 2;
      hi = 0x9f;
    } else if (b >= 0xe1 && b <= 0xef)
      need = 2;
    else if (b == 0xf0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xf1 && b <= 0xf3)
      need = 3;
    else if (b == 0xf4) {
      need = 3;
      hi = 0x8f;
    } else
      return false;
    if (n - i <= need)
      return false;
    if (p[i + 1] < lo || p[i + 1] > hi)
      return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xbf)
        return false;
    }
    i += need + 1;
  }
  return true;
}

/// Appends the UTF-8 form of a code point (no surrogates, at most U+10FFFF).
inline void appendUtf8(std::vector<uint8_t>& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<uint8_t>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<uint8_t>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<uint8_t>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3f)));
  }
}

/// A random code point: each encoded length equally likely, with the edges
/// of every row of the well-formed table drawn often.
inline uint32_t randomCodePoint(std::mt19937_64& rng) {
  static constexpr uint32_t edges[] = {
      0x00,   0x7f,   0x80,   0x7ff,   0x800,   0xfff,   0x1000,  0xcfff,   0xd000,  0xd7ff,
      0xe000, 0xfffe, 0xffff, 0x10000, 0x3ffff, 0x40000, 0xfffff, 0x100000, 0x10ffff};
  if (rng() % 8 == 0) {
    return edges[rng() % std::size(edges)];
  }
  switch (rng() % 4) {
  case 0:
    return static_cast<uint32_t>(rng() % 0x80);
  case 1:
    return static_cast<uint32_t>(0x80 + rng() % (0x800 - 0x80));
  case 2: {
    uint32_t cp = static_cast<uint32_t>(0x800 + rng() % (0x10000 - 0x800 - 0x800));
    return cp >= 0xd800 ? cp + 0x800 : cp; // skip the surrogates
  }
  default:
    return static_cast<uint32_t>(0x10000 + rng() % (0x110000 - 0x10000));
  }
}

/// Well-formed UTF-8 of exactly n bytes (code points while they fit, then ASCII).
inline std::vector<uint8_t> randomUtf8(std::mt19937_64& rng, std::size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + 4);
  while (out.size() < n) {
    std::vector<uint8_t> one;
    appendUtf8(one, randomCodePoint(rng));
    if (out.size() + one.size() > n) {
      one.assign(1, static_cast<uint8_t>('a' + rng() % 26));
    }
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

/// Inserts, deletes or replaces one byte at a random place.
inline void mutateOnce(std::mt19937_64& rng, std::vector<uint8_t>& bytes) {
  uint8_t const b = static_cast<uint8_t>(rng());
  std::size_t const at = bytes.empty() ? 0 : static_cast<std::size_t>(rng() % bytes.size());
  switch (bytes.empty() ? 0 : rng() % 3) {
  case 0:
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), b);
    break;
  case 1:
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
    break;
  default:
    bytes[at] = b;
    break;
  }
}

/// The whole file, or an empty vector when it cannot be read.
inline std::vector<uint8_t> readFileBytes(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace tulvex_test
