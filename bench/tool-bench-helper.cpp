// Helper of bench/tool-bench.sh, built by that script against the library.
//
//   tool-bench-helper gen BINFILE HEXFILE BYTES
//       Builds an array of objects (strings and numbers) of about BYTES bytes
//       with the Builder and writes it, and its hex text, to the two files.
//   tool-bench-helper read FILE string|hugepage [hex]
//       Reads FILE the way tulvex-validate does (32768-byte reads), optionally
//       decodes hex, validates, and prints the seconds of each phase:
//       "read=S decode=S validate=S bytes=N". "string" appends to a reserved
//       std::string through a stack buffer, as the tool does now; "hugepage"
//       reads straight into anonymous memory with transparent huge pages
//       requested.

#include <emmintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

namespace {

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

constexpr std::size_t ChunkSize = 32768;
constexpr std::size_t HugePage = std::size_t{2} << 20;

void addRecord(Builder& b, uint64_t i) {
  static char const* const cities[] = {"Lisbon", "Reykjavik", "Ouagadougou", "Ulaanbaatar",
                                       "Montevideo", "Kraków", "Tbilisi", "Nairobi"};
  std::string const id = std::to_string(i);
  b.openObject();
  b.add("id", i);
  b.add("name", std::string_view("user-" + id));
  b.add("email", std::string_view("user" + id + "@example.org"));
  b.add("city", cities[i % 8]);
  b.add("score", static_cast<double>(i % 1000) * 0.37 + 0.5);
  b.add("balance", -static_cast<int64_t>((i * 7919) % 1000003));
  b.add("visits", (i * 31) % 200);
  b.add("note", std::string_view("plain text of some length, " + id));
  b.close();
}

void writeFile(char const* path, char const* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path);
    std::exit(1);
  }
}

int generate(char const* binPath, char const* hexPath, uint64_t target) {
  Builder probe;
  addRecord(probe, 1000000);  // most ids have seven digits
  // Each member costs its bytes plus an index entry of at most 8 bytes.
  uint64_t const count = target / (probe.size() + 8);
  Builder b;
  b.reserve(target + (target >> 4));
  b.openArray();
  for (uint64_t i = 0; i < count; ++i) {
    addRecord(b, i);
  }
  b.close();
  auto const* bytes = b.data();
  std::size_t const size = b.size();
  writeFile(binPath, reinterpret_cast<char const*>(bytes), size);

  // Hex text, 32 bytes per line.
  static char const digits[] = "0123456789abcdef";
  std::ofstream out(hexPath, std::ios::binary | std::ios::trunc);
  std::string line;
  std::string chunk;
  chunk.reserve(1 << 20);
  for (std::size_t i = 0; i < size; ++i) {
    chunk.push_back(digits[bytes[i] >> 4]);
    chunk.push_back(digits[bytes[i] & 15]);
    if (i % 32 == 31 || i + 1 == size) {
      chunk.push_back('\n');
      if (chunk.size() >= (1 << 20) - 128) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.clear();
      }
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", hexPath);
    return 1;
  }
  std::printf("members=%llu bytes=%zu\n", static_cast<unsigned long long>(count), size);
  return 0;
}

/// Anonymous memory that grows by remapping; huge pages are requested so
/// that first touches fault 2 MiB at a time.
class HugeBuffer {
 public:
  HugeBuffer() = default;
  HugeBuffer(HugeBuffer const&) = delete;
  HugeBuffer& operator=(HugeBuffer const&) = delete;
  ~HugeBuffer() {
    if (_data != nullptr) {
      ::munmap(_data, _capacity);
    }
  }

  char* data() const { return _data; }
  std::size_t size() const { return _size; }
  void setSize(std::size_t n) { _size = n; }

  void reserve(std::size_t n) {
    if (n <= _capacity) {
      return;
    }
    std::size_t const cap = (n + HugePage - 1) / HugePage * HugePage;
    void* p;
    if (_data == nullptr) {
      p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
      p = ::mremap(_data, _capacity, cap, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    ::madvise(p, cap, MADV_HUGEPAGE);
    _data = static_cast<char*>(p);
    _capacity = cap;
  }

 private:
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The tool's decoding today: a new string, one push_back per byte.
std::string decodeHexString(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  int pending = -1;
  for (char ch : text) {
    int const v = hexValue(static_cast<unsigned char>(ch));
    if (v < 0) {
      pending = -1;
    } else if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

constexpr auto HexDigitValues = [] {
  struct Table {
    signed char v[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.v[c] = static_cast<signed char>(hexValue(static_cast<unsigned char>(c)));
  }
  return t;
}();

// Turns 16 bytes of text into 8 bytes when all 16 are hex digits; returns
// false (writing nothing) otherwise. SSE2 is part of every x86-64 processor.
bool decodeHexBlock(unsigned char const* in, unsigned char* out) {
  __m128i const c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in));
  // '0'..'9' -> 0..9 and ('A'..'F' | 0x20) - 'a' -> 0..5; everything else
  // lands above the range, since the subtraction wraps.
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

// The same result two bytes at a time from a position with no pending digit:
// two digits make a byte, a digit and a non-digit are dropped together, a
// non-digit alone is skipped; a last lone byte yields nothing. Runs of 16
// digits take the block path and leave no digit pending either.
std::size_t decodeHexPairs(char const* text, std::size_t n, char* out) {
  auto const* in = reinterpret_cast<unsigned char const*>(text);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  std::size_t k = 0;
  std::size_t i = 0;
  while (i + 1 < n) {
    if (n - i >= 16 && decodeHexBlock(in + i, dst + k)) {
      i += 16;
      k += 8;
      continue;
    }
    int const hi = HexDigitValues.v[in[i]];
    int const lo = HexDigitValues.v[in[i + 1]];
    if ((hi | lo) >= 0) {
      out[k++] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (lo < 0) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return k;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::size_t regularFileSize(char const* path) {
  struct stat st;
  if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    return static_cast<std::size_t>(st.st_size);
  }
  return 0;
}

int readAndValidate(char const* path, std::string_view mode, bool hex) {
  std::ifstream ifs(path, std::ifstream::in | std::ifstream::binary);
  if (!ifs.is_open()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::size_t const fileSize = regularFileSize(path);
  double readS = 0;
  double decodeS = 0;
  double validateS = 0;
  char const* data = nullptr;
  std::size_t size = 0;
  std::string s;
  HugeBuffer hb;
  HugeBuffer hbDecoded;

  auto t0 = std::chrono::steady_clock::now();
  if (mode == "string") {
    s.reserve(fileSize > 0 ? fileSize : ChunkSize);
    char buffer[ChunkSize];
    while (ifs.good()) {
      ifs.read(&buffer[0], static_cast<std::streamsize>(sizeof(buffer)));
      s.append(buffer, static_cast<std::size_t>(ifs.gcount()));
    }
    readS = secondsSince(t0);
    if (hex) {
      t0 = std::chrono::steady_clock::now();
      s = decodeHexString(s);
      decodeS = secondsSince(t0);
    }
    data = s.data();
    size = s.size();
  } else if (mode == "hugepage") {
    hb.reserve(fileSize + ChunkSize);
    while (ifs.good()) {
      hb.reserve(hb.size() + ChunkSize);
      ifs.read(hb.data() + hb.size(), static_cast<std::streamsize>(ChunkSize));
      hb.setSize(hb.size() + static_cast<std::size_t>(ifs.gcount()));
    }
    readS = secondsSince(t0);
    data = hb.data();
    size = hb.size();
    if (hex) {
      t0 = std::chrono::steady_clock::now();
      hbDecoded.reserve(hb.size() > 0 ? hb.size() : 1);
      hbDecoded.setSize(decodeHexPairs(hb.data(), hb.size(), hbDecoded.data()));
      decodeS = secondsSince(t0);
      data = hbDecoded.data();
      size = hbDecoded.size();
    }
  } else {
    std::fprintf(stderr, "unknown mode\n");
    return 1;
  }

  t0 = std::chrono::steady_clock::now();
  try {
    Validator validator(&Options::Defaults);
    validator.validate(reinterpret_cast<uint8_t const*>(data), size, false);
  } catch (Exception const& ex) {
    std::fprintf(stderr, "invalid: %s\n", ex.what());
    return 1;
  }
  validateS = secondsSince(t0);
  std::printf("read=%.6f decode=%.6f validate=%.6f bytes=%zu\n", readS, decodeS, validateS,
              size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "gen") == 0) {
      return generate(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "read") == 0) {
      bool const hex = argc == 5 && std::strcmp(argv[4], "hex") == 0;
      return readAndValidate(argv[2], argv[3], hex);
    }
  } catch (std::exception const& ex) {
    std::fprintf(stderr, "tool-bench-helper: %s\n", ex.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s gen BINFILE HEXFILE BYTES | read FILE string|hugepage [hex]\n",
               argv[0]);
  return 1;
}
