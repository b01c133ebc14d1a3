#pragma once

// The facts of the value format that the units reading and writing it must
// agree on: the head bytes and their ranges, the width of each head's
// length fields, and the little-endian loads. Private to the library,
// header-only; everything is constexpr or inline.

#include "tulvex/tulvex-common.h"

#include <cstdint>
#include <cstring>

namespace brenmoor::tulvex::format {

// ---- head bytes ----
//
// Where a range is named by its first head, the heads that follow stand for
// the widths 1, 2, 4 and 8 of the byte length (and of the count and index
// entries), in that order.
namespace head {
inline constexpr uint8_t None = 0x00;
inline constexpr uint8_t EmptyArray = 0x01;
inline constexpr uint8_t UnindexedArray = 0x02; // 0x02-0x05
inline constexpr uint8_t IndexedArray = 0x06;   // 0x06-0x09
inline constexpr uint8_t EmptyObject = 0x0a;
inline constexpr uint8_t SortedObject = 0x0b;   // 0x0b-0x0e
inline constexpr uint8_t UnsortedObject = 0x0f; // 0x0f-0x12
inline constexpr uint8_t CompactArray = 0x13;
inline constexpr uint8_t CompactObject = 0x14;
inline constexpr uint8_t Illegal = 0x17;
inline constexpr uint8_t Null = 0x18;
inline constexpr uint8_t False = 0x19;
inline constexpr uint8_t True = 0x1a;
inline constexpr uint8_t Double = 0x1b;
inline constexpr uint8_t UTCDate = 0x1c;
inline constexpr uint8_t External = 0x1d;
inline constexpr uint8_t MinKey = 0x1e;
inline constexpr uint8_t MaxKey = 0x1f;
inline constexpr uint8_t Int = 0x20;              // 0x20-0x27: 1 to 8 bytes
inline constexpr uint8_t UInt = 0x28;             // 0x28-0x2f: 1 to 8 bytes
inline constexpr uint8_t SmallInt = 0x30;         // 0x30-0x39: 0 to 9
inline constexpr uint8_t NegativeSmallInt = 0x3a; // 0x3a-0x3f: -6 to -1
inline constexpr uint8_t ShortString = 0x40;      // 0x40-0xbe: 0 to 126 bytes of text
inline constexpr uint8_t ShortStringLast = 0xbe;
inline constexpr uint8_t LongString = 0xbf; // 8-byte text length
inline constexpr uint8_t Binary = 0xc0;     // 0xc0-0xc7: 1 to 8 length bytes
inline constexpr uint8_t PositiveBCD = 0xc8; // 0xc8-0xcf: 1 to 8 length bytes
inline constexpr uint8_t NegativeBCD = 0xd0; // 0xd0-0xd7: 1 to 8 length bytes
inline constexpr uint8_t Tag = 0xee;         // 1-byte tag
inline constexpr uint8_t Tag8 = 0xef;        // 8-byte tag
inline constexpr uint8_t FixedCustom = 0xf0; // 0xf0-0xf3: 1, 2, 4, 8 payload bytes
inline constexpr uint8_t Custom = 0xf4;      // 0xf4-0xff: 1, 2, 4, 8 length bytes, three each
} // namespace head

// ---- ranges ----

constexpr bool inRange(uint8_t h, uint8_t first, uint8_t last) noexcept {
  return static_cast<uint8_t>(h - first) <= static_cast<uint8_t>(last - first);
}

constexpr bool isShortString(uint8_t h) noexcept {
  return inRange(h, head::ShortString, head::ShortStringLast);
}
constexpr bool isTag(uint8_t h) noexcept { return h == head::Tag || h == head::Tag8; }
constexpr bool isCompact(uint8_t h) noexcept {
  return h == head::CompactArray || h == head::CompactObject;
}
constexpr bool isUnindexedArray(uint8_t h) noexcept {
  return inRange(h, head::UnindexedArray, head::IndexedArray - 1);
}
constexpr bool isIndexedArray(uint8_t h) noexcept {
  return inRange(h, head::IndexedArray, head::EmptyObject - 1);
}
constexpr bool isIndexedObject(uint8_t h) noexcept {
  return inRange(h, head::SortedObject, head::CompactArray - 1);
}
constexpr bool isEmptyCompound(uint8_t h) noexcept {
  return h == head::EmptyArray || h == head::EmptyObject;
}

// ---- sizes and length fields ----

/// The most bytes a varint of 64 bits takes; the last holds bit 63 only.
inline constexpr unsigned MaxVarintBytes = 10;
/// A varint byte: seven bits of the value, and the flag for one more byte.
inline constexpr uint8_t VarintBits = 0x7f;
inline constexpr uint8_t VarintMore = 0x80;

/// Bytes of text of a short string.
constexpr ValueLength shortStringLength(uint8_t h) noexcept { return h - head::ShortString; }

/// Byte size of a tag: head and tag number.
constexpr ValueLength tagSize(uint8_t h) noexcept { return h == head::Tag ? 2 : 9; }

/// Width of the byte length (and of count and index entries) of an array
/// or object with a byte length field (0x02-0x09, 0x0b-0x12).
constexpr ValueLength compoundWidth(uint8_t h) noexcept {
  uint8_t const first = h >= head::SortedObject ? head::SortedObject : head::UnindexedArray;
  return ValueLength{1} << ((h - first) & 3U);
}

/// Width of the length field that follows the head of a Binary, BCD or
/// Custom value with a length field; 0 for every other head.
constexpr ValueLength lengthFieldWidth(uint8_t h) noexcept {
  if (inRange(h, head::Binary, head::PositiveBCD - 1)) {
    return h - head::Binary + 1U;
  }
  if (inRange(h, head::PositiveBCD, head::NegativeBCD - 1)) {
    return h - head::PositiveBCD + 1U;
  }
  if (inRange(h, head::NegativeBCD, head::NegativeBCD + 7)) {
    return h - head::NegativeBCD + 1U;
  }
  if (h >= head::Custom) {
    return ValueLength{1} << ((h - head::Custom) / 3U);
  }
  return 0;
}

/// Byte size of a Custom value without a length field (0xf0-0xf3).
constexpr ValueLength fixedCustomSize(uint8_t h) noexcept {
  return 1 + (ValueLength{1} << (h - head::FixedCustom));
}

/// Byte size of an Int (0x20-0x27) or UInt (0x28-0x2f): head and digits.
constexpr ValueLength integerSize(uint8_t h) noexcept {
  return 2 + ((h - head::Int) & 7U);
}

static_assert(compoundWidth(0x02) == 1 && compoundWidth(0x05) == 8 && compoundWidth(0x09) == 8);
static_assert(compoundWidth(0x0b) == 1 && compoundWidth(0x0e) == 8 && compoundWidth(0x0f) == 1 &&
              compoundWidth(0x12) == 8);
static_assert(lengthFieldWidth(0xc0) == 1 && lengthFieldWidth(0xc7) == 8 &&
              lengthFieldWidth(0xd7) == 8 && lengthFieldWidth(0xf6) == 1 &&
              lengthFieldWidth(0xf7) == 2 && lengthFieldWidth(0xfc) == 4 &&
              lengthFieldWidth(0xff) == 8 && lengthFieldWidth(0xbf) == 0);
static_assert(fixedCustomSize(0xf0) == 2 && fixedCustomSize(0xf3) == 9);
static_assert(integerSize(0x20) == 2 && integerSize(0x2f) == 9);

// ---- little-endian loads ----

inline uint64_t load64(uint8_t const* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t load32(uint8_t const* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

} // namespace brenmoor::tulvex::format
