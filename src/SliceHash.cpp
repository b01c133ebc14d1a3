// Normalized hashing: numbers hash as the double they denote, objects
// independently of member order and key form, compounds of any layout alike.

#include "SliceInternals.h"
#include "tulvex/Iterator.h"
#include "tulvex/Slice.h"
#include "tulvex/SliceStaticData.h"
#include "tulvex/tulvex-common.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The hash functions are expanded here, so that hashing the many 8-byte
// numbers and short keys of a document costs no library call each.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace brenmoor::tulvex {

using namespace slice_internals;
using namespace format;

namespace {

// The two hash widths differ in the hash function, the object marker block
// and the one-byte shortcut; the combination of members is the same.
template <typename H> struct HashWidth;

template <> struct HashWidth<uint64_t> {
  using ObjectBlock = uint64_t;
  static constexpr ObjectBlock objectMarker = 0xf00ba44ba5ULL;

  static uint64_t raw(void const* p, std::size_t n, uint64_t seed) noexcept {
    return XXH64(p, n, seed);
  }
};

template <> struct HashWidth<uint32_t> {
  using ObjectBlock = uint32_t;
  static constexpr ObjectBlock objectMarker = 0x0ba44ba5U;

  static uint32_t raw(void const* p, std::size_t n, uint32_t seed) noexcept {
    return XXH32(p, n, seed);
  }
};

constexpr uint64_t ArrayMarker = 0xba5bedf00dULL;

template <typename H> inline H hashDouble(double d, H seed) noexcept {
  // x86-64 stores the binary64 pattern least significant byte first, as hashed.
  return HashWidth<H>::raw(&d, sizeof(d), seed);
}

// Byte size with the one-load case kept out of the call.
inline ValueLength sizeAt(uint8_t const* p) {
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[*p];
  if (fixed != 0) {
    return fixed;
  }
  // Long strings are what string-heavy documents are made of.
  return *p == head::LongString ? LongStringHeaderSize + readUInt64(p + 1) : valueByteSize(p);
}

// Numbers by value, everything else by its bytes.
template <typename H> inline H hashScalar(uint8_t const* p, H seed) {
  uint8_t const h = *p;
  switch (SliceStaticData::TypeMap[h]) {
  // What getIntUnchecked and getUIntUnchecked read, without the calls.
  case ValueType::Int:
    return hashDouble<H>(static_cast<double>(readInt(p)), seed);
  case ValueType::SmallInt:
    return hashDouble<H>(static_cast<double>(readSmallInt(h)), seed);
  case ValueType::UInt:
    return hashDouble<H>(static_cast<double>(readUInt(p)), seed);
  case ValueType::Double:
    return HashWidth<H>::raw(p + 1, 8, seed);
  default: {
    ValueLength const size = sizeAt(p);
    if constexpr (sizeof(H) == 8) {
      if (size == 1 && seed == Slice::defaultSeed64) {
        return SliceStaticData::PrecalculatedHashesForDefaultSeed[h];
      }
    }
    return HashWidth<H>::raw(p, static_cast<std::size_t>(size), seed);
  }
  }
}

// An object key, turned into its String first.
template <typename H> inline H hashKey(uint8_t const* key, H seed) {
  return hashScalar<H>(isStringHead(*key) ? key : Slice(key).makeKey().start(), seed);
}

template <typename H> inline H hashArrayCount(uint64_t count, H seed) noexcept {
  uint64_t const block = count ^ ArrayMarker;
  return HashWidth<H>::raw(&block, sizeof(block), seed);
}

template <typename H> inline H hashObjectCount(uint64_t count, H seed) noexcept {
  using Block = typename HashWidth<H>::ObjectBlock;
  Block const block = static_cast<Block>(count) ^ HashWidth<H>::objectMarker;
  return HashWidth<H>::raw(&block, sizeof(block), seed);
}

[[noreturn]] void throwTooDeep() {
  throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage);
}

// One array or object being hashed.
template <typename H> struct HashLevel {
  uint8_t const* next; // next member (array) or key (object), in storage order
  ValueLength remaining;
  H h;  // running hash
  H h0; // object: the seed of every key
  H kh; // object: hash of the key whose value is being hashed
  bool object;
};

// The levels of a walk: on the thread's stack for the depths documents
// have, on the heap beyond, so that nesting never costs stack.
template <typename H> class HashLevels {
public:
  static constexpr std::size_t Inline = 32;

  HashLevels() noexcept = default;
  HashLevels(HashLevels const&) = delete;
  HashLevels& operator=(HashLevels const&) = delete;

  bool empty() const noexcept { return _size == 0; }

  HashLevel<H>& top() noexcept { return _levels[_size - 1]; }

  // The new level, its fields to be stored one by one.
  HashLevel<H>& push() {
    if (_size == _capacity) {
      spill();
    }
    return _levels[_size++];
  }

  void pop() noexcept { --_size; }

  std::size_t size() const noexcept { return _size; }

private:
  __attribute__((noinline)) void spill() {
    if (static_cast<int>(_size) >= MaxNestingDepth) {
      throwTooDeep();
    }
    bool const first = _levels == _inline;
    _heap.resize(std::min<std::size_t>(2 * _capacity, MaxNestingDepth));
    if (first) {
      std::copy(_inline, _inline + _size, _heap.data());
    }
    _levels = _heap.data();
    _capacity = _heap.size();
  }

  HashLevel<H> _inline[Inline];
  std::vector<HashLevel<H>> _heap;
  HashLevel<H>* _levels = _inline;
  std::size_t _size = 0;
  std::size_t _capacity = Inline;
};

// Opens an array or object: its count block hashed with `seed`.
template <typename H> void openLevel(HashLevels<H>& levels, uint8_t const* p, H seed) {
  // As deep as the validator allows, and no deeper.
  if (static_cast<int>(levels.size()) >= MaxNestingDepth) {
    throwTooDeep();
  }
  Members const m = storageMembers(p);
  bool const object = SliceStaticData::TypeMap[*p] == ValueType::Object;
  HashLevel<H>& l = levels.push();
  l.next = m.first;
  l.remaining = m.count;
  l.object = object;
  if (object) {
    l.h0 = hashObjectCount<H>(m.count, seed);
    l.h = l.h0;
  } else {
    l.h = hashArrayCount<H>(m.count, seed);
  }
}

// Arrays seed each member with the running hash, so member order counts;
// objects seed every key with h0 and combine pairs by XOR, so pair order
// does not. The walk keeps its levels in HashLevels, never recursing.
template <typename H> H hashValue(uint8_t const* p, H seed) {
  if (!isCompound(*p)) {
    return hashScalar<H>(p, seed);
  }
  HashLevels<H> levels;
  openLevel<H>(levels, p, seed);
  while (true) {
    HashLevel<H>* l = &levels.top();
    bool descended = false;
    if (!l->object) {
      while (l->remaining != 0) {
        uint8_t const* const member = l->next;
        if (--l->remaining != 0) {
          l->next = member + sizeAt(member);
        }
        if (isCompound(*member)) {
          openLevel<H>(levels, member, l->h);
          descended = true;
          break;
        }
        l->h ^= hashScalar<H>(member, l->h);
      }
    } else {
      while (l->remaining != 0) {
        uint8_t const* const key = l->next;
        uint8_t const* const value = key + sizeAt(key);
        if (--l->remaining != 0) {
          l->next = value + sizeAt(value);
        }
        H const kh = hashKey<H>(key, l->h0);
        if (isCompound(*value)) {
          l->kh = kh;
          openLevel<H>(levels, value, kh);
          descended = true;
          break;
        }
        l->h ^= kh ^ hashScalar<H>(value, kh);
      }
    }
    if (descended) {
      continue;
    }
    // The level is complete: fold its hash into the one that holds it.
    H const result = l->h;
    levels.pop();
    if (levels.empty()) {
      return result;
    }
    HashLevel<H>& parent = levels.top();
    parent.h ^= parent.object ? parent.kh ^ result : result;
  }
}

} // namespace

uint64_t Slice::normalizedHash(uint64_t seed) const {
  return hashValue<uint64_t>(_start, seed);
}

uint32_t Slice::normalizedHash32(uint32_t seed) const {
  return hashValue<uint32_t>(_start, seed);
}

} // namespace brenmoor::tulvex
