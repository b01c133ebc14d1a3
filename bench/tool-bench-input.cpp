// Writes the inputs of bench/tool-bench.sh: one outermost compound of about
// BYTES bytes in the given layout, and optionally its hex text.
//
//   tool-bench-input LAYOUT BYTES FILE [HEXFILE]
//
// LAYOUT is one of
//   indexed-array     array with an index table (members of differing sizes)
//   unindexed-array   array without index table (members of one size)
//   compact-array     compact array
//   indexed-object    object with a sorted index table
//   compact-object    compact object
//
// The members are records of about a kilobyte (strings, numbers, a small
// array), taken in turn from a pool of distinct records built first, so
// that writing the value is mostly copying and takes a second or two.

#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;

constexpr std::size_t PoolSize = 1024;

char const* const Cities[] = {"Lisbon",     "Reykjavik", "Ouagadougou", "Ulaanbaatar",
                              "Montevideo", "Kraków",    "Tbilisi",     "Nairobi"};

std::string digits(uint64_t value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%0*llu", width, static_cast<unsigned long long>(value));
  return buffer;
}

// Prose of exactly `length` bytes that depends on `seed`.
std::string text(uint64_t seed, std::size_t length) {
  static char const* const words[] = {"tile ",  "river ",  "amber ", "north ",
                                      "quiet ", "signal ", "cedar ", "lantern "};
  std::string s;
  while (s.size() < length) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    s += words[seed >> 61];
  }
  s.resize(length);
  return s;
}

/// Record `i`. With `fixedSize` every record has the same byte size (strings
/// of fixed length, doubles and small integers only), so that an array of
/// them needs no index table; otherwise sizes differ from record to record.
void addRecord(Builder& b, uint64_t i, bool fixedSize) {
  b.openObject();
  if (fixedSize) {
    b.add("id", std::string_view(digits(i, 10)));
    b.add("name", std::string_view("user-" + digits(i, 8)));
    b.add("city", std::string_view(digits(i % 1000, 3) + "-" + Cities[0]));
    b.add("score", static_cast<double>(i % 1000) * 0.37 + 0.5);
    b.add("visits", static_cast<int64_t>(i % 8));
    b.add("note", std::string_view(text(i, 800)));
  } else {
    std::string const id = std::to_string(i * 7919);
    b.add("id", i * 7919);
    b.add("name", std::string_view("user-" + id));
    b.add("email", std::string_view("user" + id + "@example.org"));
    b.add("city", Cities[i % 8]);
    b.add("score", static_cast<double>(i % 1000) * 0.37 + 0.5);
    b.add("balance", -static_cast<int64_t>((i * 7919) % 1000003));
    b.add("note", std::string_view(text(i, 600 + i % 400)));
  }
  b.openArray("tags");
  for (uint64_t t = 0; t < 6; ++t) {
    b.add(static_cast<int64_t>((i + t) % 8));
  }
  b.close();
  b.close();
}

struct Layout {
  char const* name;
  bool object;
  bool compact;
  bool fixedSize;
};

Layout const Layouts[] = {
    {"indexed-array", false, false, false}, {"unindexed-array", false, false, true},
    {"compact-array", false, true, false},  {"indexed-object", true, false, false},
    {"compact-object", true, true, false},
};

bool writeAll(char const* path, char const* data, std::size_t size) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = std::fwrite(data, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Hex text of the bytes, 32 bytes (64 digits and a line feed) per line.
bool writeHex(char const* path, uint8_t const* bytes, std::size_t size) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    return false;
  }
  static char const hexDigits[] = "0123456789abcdef";
  std::vector<char> chunk;
  chunk.reserve((1 << 20) + 128);
  bool ok = true;
  for (std::size_t i = 0; i < size && ok; i += 32) {
    std::size_t const n = size - i < 32 ? size - i : 32;
    for (std::size_t j = 0; j < n; ++j) {
      chunk.push_back(hexDigits[bytes[i + j] >> 4]);
      chunk.push_back(hexDigits[bytes[i + j] & 15]);
    }
    chunk.push_back('\n');
    if (chunk.size() >= (1 << 20) || i + n == size) {
      ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
      chunk.clear();
    }
  }
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

int generate(Layout const& layout, uint64_t target, char const* path, char const* hexPath) {
  Options options;
  options.buildCompact = layout.compact;
  std::vector<std::string> pool;
  std::size_t poolBytes = 0;
  for (uint64_t i = 0; i < PoolSize; ++i) {
    Builder b(&options);
    addRecord(b, i, layout.fixedSize);
    pool.push_back(b.toByteString());
    poolBytes += pool.back().size();
  }
  // Each member costs its bytes, an index entry of at most 8 bytes and, in
  // an object, a key of 10 bytes.
  uint64_t const perMember = poolBytes / PoolSize + 8 + (layout.object ? 10 : 0);
  uint64_t const count = target / perMember;

  Builder b(&options);
  b.reserve(target + (target >> 3));
  if (layout.object) {
    b.openObject();
  } else {
    b.openArray();
  }
  for (uint64_t i = 0; i < count; ++i) {
    Slice const member(reinterpret_cast<uint8_t const*>(pool[i % PoolSize].data()));
    if (layout.object) {
      b.addKey(std::string_view(digits(i, 9)));
    }
    b.add(member);
  }
  b.close();
  if (!writeAll(path, reinterpret_cast<char const*>(b.data()), b.size())) {
    std::fprintf(stderr, "tool-bench-input: cannot write %s\n", path);
    return 1;
  }
  if (hexPath != nullptr && !writeHex(hexPath, b.data(), b.size())) {
    std::fprintf(stderr, "tool-bench-input: cannot write %s\n", hexPath);
    return 1;
  }
  std::printf("%s: %llu members, %llu bytes, head 0x%02x\n", layout.name,
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(b.size()),
              b.data()[0]);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 || argc == 5) {
    for (Layout const& layout : Layouts) {
      if (std::strcmp(argv[1], layout.name) == 0) {
        try {
          return generate(layout, std::strtoull(argv[2], nullptr, 10), argv[3],
                          argc == 5 ? argv[4] : nullptr);
        } catch (std::exception const& ex) {
          std::fprintf(stderr, "tool-bench-input: %s\n", ex.what());
          return 1;
        }
      }
    }
  }
  std::fprintf(stderr, "usage: %s LAYOUT BYTES FILE [HEXFILE]\n  LAYOUT:", argv[0]);
  for (Layout const& layout : Layouts) {
    std::fprintf(stderr, " %s", layout.name);
  }
  std::fprintf(stderr, "\n");
  return 2;
}
