// Deep values described in a few bytes, so that fuzzing reaches the nesting
// bound (and a million levels) with short inputs. The input is
//
//   d0 d1 d2  the number of levels, little-endian, at most 1,000,000
//   leaf      which value sits at the bottom (see Leaves)
//   levels... one byte per level, used in turn from the outermost level on:
//             bits 0-3 the layout (see Kind, modulo its count), bits 4-5 the
//             smallest width (1, 2, 4, 8; wider when the size needs it),
//             bit 6 zero padding up to offset 9 where the header is shorter
//
// The value is well formed by construction, so the verdicts are known: with
// at most MaxNestingDepth arrays and objects on the path (tags are no level)
// the validator accepts it and the JSON writer and the hash read it; with
// more, all three refuse with the nesting text - except that the hash takes
// a tagged value by its bytes, so only the levels above the first tag count
// for it. Anything else, a crash included, is a fault.

#include "FuzzCommon.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"
#include "tulvex/tulvex-common.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace brenmoor::tulvex;

namespace {

constexpr uint32_t MaxLevels = 1000000;

enum class Kind : uint8_t {
  Array,          // 0x02..0x05
  IndexedArray,   // 0x06..0x09
  SortedObject,   // 0x0b..0x0e
  UnsortedObject, // 0x0f..0x12
  CompactArray,   // 0x13
  CompactObject,  // 0x14
  Tag1,           // 0xee
  Tag8,           // 0xef
  Count
};

struct Leaf {
  std::vector<uint8_t> bytes;
  bool compound;
};

std::vector<Leaf> const& leaves() {
  static std::vector<Leaf> const all = {
      {{0x18}, false},                                     // null
      {{0x35}, false},                                     // 5
      {{0x41, 0x7a}, false},                               // "z"
      {{0x01}, true},                                      // []
      {{0x0a}, true},                                      // {}
      {{0x1b, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, false},       // 1.0
      {{0xbf, 2, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x79}, false}, // "xy", long form
      {{0x14, 0x06, 0x41, 0x6b, 0x1a, 0x01}, true},        // {"k":true}
  };
  return all;
}

struct Level {
  Kind kind;
  unsigned width;
  bool padding;
  uint8_t head;
  uint64_t size; // byte size of the value that starts at this level
};

bool isObject(Kind k) {
  return k == Kind::SortedObject || k == Kind::UnsortedObject || k == Kind::CompactObject;
}

unsigned widthIndex(unsigned w) {
  return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
}

bool fits(uint64_t value, unsigned w) {
  return w == 8 || value < (uint64_t{1} << (8 * w));
}

unsigned varintLength(uint64_t v) {
  unsigned n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Offset of the member (or the key) after the header of an array or object
// with a byte length field.
uint64_t firstMember(Level const& l) {
  unsigned const fields = l.kind == Kind::Array || l.width == 8 ? 1 : 2;
  uint64_t const header = 1 + uint64_t{fields} * l.width;
  return l.padding && header < 9 ? 9 : header;
}

// Chooses the head and the byte size of a level around an inner value of
// `inner` bytes.
void sizeLevel(Level& l, uint64_t inner) {
  uint64_t const member = inner + (isObject(l.kind) ? 2 : 0); // key "a"
  switch (l.kind) {
  case Kind::Tag1:
    l.head = 0xee;
    l.size = 2 + inner;
    return;
  case Kind::Tag8:
    l.head = 0xef;
    l.size = 9 + inner;
    return;
  case Kind::CompactArray:
  case Kind::CompactObject: {
    l.head = l.kind == Kind::CompactArray ? 0x13 : 0x14;
    uint64_t const rest = member + 1; // and the count 1
    unsigned n = 1;
    while (varintLength(1 + n + rest) != n) {
      ++n;
    }
    l.size = 1 + n + rest;
    return;
  }
  default:
    break;
  }
  for (;; l.width *= 2) {
    uint64_t const trailer = l.kind == Kind::Array ? 0 : l.width == 8 ? 16 : l.width;
    l.size = firstMember(l) + member + trailer;
    if (fits(l.size, l.width)) {
      break;
    }
  }
  uint8_t const base = l.kind == Kind::Array          ? 0x02
                       : l.kind == Kind::IndexedArray ? 0x06
                       : l.kind == Kind::SortedObject ? 0x0b
                                                      : 0x0f;
  l.head = static_cast<uint8_t>(base + widthIndex(l.width));
}

void putLE(std::vector<uint8_t>& out, uint64_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Writes the level's header at `p` and its trailer at the end of its bytes;
// returns where the inner value starts.
uint64_t write(std::vector<uint8_t>& out, uint64_t p, Level const& l) {
  out[p] = l.head;
  uint64_t q;
  switch (l.kind) {
  case Kind::Tag1:
    out[p + 1] = 7;
    return p + 2;
  case Kind::Tag8:
    putLE(out, p + 1, 0x0123456789abcdefULL, 8);
    return p + 9;
  case Kind::CompactArray:
  case Kind::CompactObject: {
    q = p + 1;
    uint64_t v = l.size;
    while (v >= 0x80) {
      out[q++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[q++] = static_cast<uint8_t>(v);
    out[p + l.size - 1] = 0x01;
    break;
  }
  default: {
    putLE(out, p + 1, l.size, l.width);
    q = p + firstMember(l);
    if (l.kind != Kind::Array) {
      if (l.width == 8) {
        putLE(out, p + l.size - 16, q - p, 8);
        putLE(out, p + l.size - 8, 1, 8);
      } else {
        putLE(out, p + 1 + l.width, 1, l.width);
        putLE(out, p + l.size - l.width, q - p, l.width);
      }
    }
    break;
  }
  }
  if (isObject(l.kind)) {
    out[q] = 0x41;
    out[q + 1] = 0x61;
    q += 2;
  }
  return q;
}

uint8_t const* gData = nullptr;
std::size_t gSize = 0;

[[noreturn]] void fail(char const* what) {
  tulvex_fuzz::failWithInput(what, gData, gSize);
}

// Runs `f` and says whether it finished; a refusal must be the nesting one.
template <typename F> bool finishes(F&& f, char const* what) {
  try {
    f();
    return true;
  } catch (Exception const& e) {
    if (e.errorCode() != Exception::ValidatorInvalidLength ||
        std::strcmp(e.what(), NestingTooDeepMessage) != 0) {
      std::fprintf(stderr, "%s: %s\n", what, e.what());
      fail("a well-formed deep value was refused for another reason than its nesting");
    }
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  gData = data;
  gSize = size;
  uint32_t levelCount = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16;
  if (levelCount > MaxLevels) {
    levelCount = MaxLevels;
  }
  Leaf const& leaf = leaves()[data[3] % leaves().size()];
  uint8_t const* descriptors = data + 4;
  std::size_t const descriptorCount = size - 4;

  std::vector<Level> levels(levelCount);
  uint64_t depth = leaf.compound ? 1 : 0; // arrays and objects on the path
  // The hash takes a tagged value by its bytes and never looks inside, so it
  // meets only the arrays and objects above the first tag.
  uint64_t hashDepth = 0;
  bool tagSeen = false;
  for (uint32_t i = 0; i < levelCount; ++i) {
    uint8_t const d = descriptorCount == 0 ? 0 : descriptors[i % descriptorCount];
    Level& l = levels[i];
    l.kind = static_cast<Kind>((d & 0x0f) % static_cast<unsigned>(Kind::Count));
    l.width = 1u << ((d >> 4) & 3);
    l.padding = (d & 0x40) != 0;
    if (l.kind != Kind::Tag1 && l.kind != Kind::Tag8) {
      ++depth;
      hashDepth += tagSeen ? 0 : 1;
    } else {
      tagSeen = true;
    }
  }
  if (!tagSeen && leaf.compound) {
    ++hashDepth;
  }
  uint64_t inner = leaf.bytes.size();
  for (uint32_t i = levelCount; i-- > 0;) {
    sizeLevel(levels[i], inner);
    inner = levels[i].size;
  }

  std::vector<uint8_t> bytes(inner, 0);
  uint64_t p = 0;
  for (Level const& l : levels) {
    p = write(bytes, p, l);
  }
  std::memcpy(bytes.data() + p, leaf.bytes.data(), leaf.bytes.size());
  levels = {};

  bool const allowed = depth <= static_cast<uint64_t>(MaxNestingDepth);
  bool const hashAllowed = hashDepth <= static_cast<uint64_t>(MaxNestingDepth);
  Slice const s(bytes.data());
  bool const valid =
      finishes([&] { Validator().validate(bytes.data(), bytes.size(), false); }, "validator");
  bool const written = finishes([&] { (void)Dumper::toString(s); }, "JSON writer");
  bool const hashed = finishes([&] { (void)s.normalizedHash(); }, "hash");
  if (valid != allowed) {
    fail(allowed ? "the validator refused a value within the nesting bound"
                 : "the validator accepted a value beyond the nesting bound");
  }
  if (written != allowed) {
    fail(allowed ? "the JSON writer refused a value within the nesting bound"
                 : "the JSON writer wrote a value beyond the nesting bound");
  }
  if (hashed != hashAllowed) {
    fail(hashAllowed ? "the hash refused a value within the nesting bound"
                     : "the hash read a value beyond the nesting bound");
  }
  return 0;
}
