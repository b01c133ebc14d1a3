// Reading helpers shared by the Slice units (readers, positional access,
// key lookup, hashing). Private to the library.
#pragma once

#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/Slice.h"
#include "tulvex/SliceStaticData.h"
#include "tulvex/tulvex-common.h"

#include <cstdint>
#include <cstring>

namespace brenmoor::tulvex::slice_internals {

// Thresholds 2^(8n-1) from which an n-byte Int pattern (n = 1..7) is negative.
inline constexpr uint64_t maxValues[7] = {
    0x80ULL,         0x8000ULL,         0x800000ULL,         0x80000000ULL,
    0x8000000000ULL, 0x800000000000ULL, 0x80000000000000ULL,
};

// Int heads 0x20..0x27: the stored two's complement value.
inline int64_t readInt(uint8_t const* start) noexcept {
  uint8_t const h = *start;
  uint64_t const v = readIntegerFixed(start + 1, h - 0x1fU);
  if (h == 0x27) {
    return static_cast<int64_t>(v);
  }
  uint64_t const m = maxValues[h - 0x20];
  if (v >= m) {
    // v - 2m, computed without signed overflow.
    return -static_cast<int64_t>(2 * m - v);
  }
  return static_cast<int64_t>(v);
}

inline int64_t readSmallInt(uint8_t h) noexcept {
  return h <= 0x39 ? static_cast<int64_t>(h - 0x30) : static_cast<int64_t>(h) - 0x40;
}

// First member of heads 0x02..0x12. Zero padding, when present, fills the
// header out to offset 9, so only the header ends 2, 3 and 5 are worth a test.
inline ValueLength unpaddedDataOffset(uint8_t const* start) noexcept {
  uint32_t const nominal = SliceStaticData::FirstSubMap[*start];
  if (nominal <= 2 && start[2] != 0x00) {
    return 2;
  }
  if (nominal <= 3 && start[3] != 0x00) {
    return 3;
  }
  if (nominal <= 5 && start[5] != 0x00) {
    return 5;
  }
  return 9;
}

// Member count of heads 0x06..0x12: after the byte length for widths below 8,
// in the last 8 bytes for width 8.
inline ValueLength indexedCount(uint8_t const* start, ValueLength width,
                                ValueLength byteLength) noexcept {
  return width < 8 ? readIntegerFixed(start + 1 + width, width)
                   : readUInt64(start + byteLength - 8);
}

// Offset of index entry 0 of a table of n entries of `width` bytes.
inline ValueLength indexTableBase(ValueLength width, ValueLength byteLength,
                                  ValueLength n) noexcept {
  return byteLength - n * width - (width == 8 ? 8 : 0);
}

// The value that follows a key.
inline Slice valueAfter(uint8_t const* key) {
  return Slice(key + Slice::byteSize(key));
}

// A length or count field of a compound header: 1, 2, 4 or 8 bytes.
inline uint64_t readLengthField(uint8_t const* p, ValueLength width) noexcept {
  switch (width) {
  case 1:
    return readIntegerFixed<1>(p);
  case 2:
    return readIntegerFixed<2>(p);
  case 4:
    return readIntegerFixed<4>(p);
  default:
    return readIntegerFixed<8>(p);
  }
}

// Member count and first member (in storage order) of an array or object.
struct Members {
  ValueLength count;
  uint8_t const* first;
};

// Indexed (0x06..0x12) and compact (0x13, 0x14) compounds carry both in
// their header; read here as the iterators read them, without building one.
inline Members headerMembers(uint8_t const* p) noexcept {
  uint8_t const h = *p;
  if (h >= 0x13) {
    uint64_t const total = readVarintForward(p + 1);
    return {readVarintReversed(p + total - 1), p + 1 + varintLength(total)};
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  uint64_t const byteLength = readLengthField(p + 1, w);
  return {indexedCount(p, w, byteLength), p + unpaddedDataOffset(p)};
}

// Any array or object, with the iterators' errors for the others.
inline Members storageMembers(uint8_t const* p) {
  uint8_t const h = *p;
  if (h >= 0x06 && h <= 0x14 && h != 0x0a) {
    return headerMembers(p);
  }
  if (SliceStaticData::TypeMap[h] == ValueType::Object) {
    ObjectIterator const it(Slice(p), true);
    return {it.size(), it.valid() ? it.key(false).start() : nullptr};
  }
  ArrayIterator const it{Slice(p)};
  return {it.size(), it.valid() ? it.value().start() : nullptr};
}

[[noreturn]] inline void throwNotCompound() {
  throw Exception(Exception::InvalidValueType, "Expecting type Array or Object");
}

[[noreturn]] inline void throwNoTranslator() {
  throw Exception(Exception::NeedAttributeTranslator);
}

} // namespace brenmoor::tulvex::slice_internals
