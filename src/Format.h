#pragma once

// The facts of the value format that the units reading and writing it must
// agree on: the head bytes and their ranges, the width of each head's
// length fields, the little-endian loads, and the sizes, numbers, strings
// and compound headers read with them (trusting the bytes: the validator
// checks them first). Private to the library, header-only; everything is
// constexpr or inline.

#include "tulvex/Exception.h"
#include "tulvex/SliceStaticData.h"
#include "tulvex/ValueType.h"
#include "tulvex/tulvex-common.h"

#include <cstdint>
#include <cstring>
#include <iterator>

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
inline constexpr uint8_t LongString = 0xbf;  // 8-byte text length
inline constexpr uint8_t Binary = 0xc0;      // 0xc0-0xc7: 1 to 8 length bytes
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

constexpr bool isTag(uint8_t h) noexcept {
  return h == head::Tag || h == head::Tag8;
}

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

constexpr bool isSortedObject(uint8_t h) noexcept {
  return inRange(h, head::SortedObject, head::UnsortedObject - 1);
}

/// Every array and object, empty and compact ones included.
constexpr bool isCompound(uint8_t h) noexcept {
  return inRange(h, head::EmptyArray, head::CompactObject);
}

/// Arrays and objects with a byte length field of 1, 2, 4 or 8 bytes.
constexpr bool hasLengthField(uint8_t h) noexcept {
  return inRange(h, head::UnindexedArray, head::CompactArray - 1) && h != head::EmptyObject;
}

/// Short and long strings.
constexpr bool isStringHead(uint8_t h) noexcept {
  return inRange(h, head::ShortString, head::LongString);
}

constexpr bool isInt(uint8_t h) noexcept {
  return inRange(h, head::Int, head::UInt - 1);
}

constexpr bool isUInt(uint8_t h) noexcept {
  return inRange(h, head::UInt, head::SmallInt - 1);
}

/// SmallInt heads of either sign.
constexpr bool isSmallInt(uint8_t h) noexcept {
  return inRange(h, head::SmallInt, head::ShortString - 1);
}

constexpr bool isNonNegativeSmallInt(uint8_t h) noexcept {
  return inRange(h, head::SmallInt, head::NegativeSmallInt - 1);
}

// ---- sizes and length fields ----

/// The most bytes a varint of 64 bits takes; the last holds bit 63 only.
inline constexpr unsigned MaxVarintBytes = 10;
/// A varint byte: seven bits of the value, and the flag for one more byte.
inline constexpr uint8_t VarintBits = 0x7f;
inline constexpr uint8_t VarintMore = 0x80;

/// Bytes of text of a short string.
constexpr ValueLength shortStringLength(uint8_t h) noexcept {
  return h - head::ShortString;
}

/// The longest text a short string holds.
inline constexpr ValueLength MaxShortStringLength = head::ShortStringLast - head::ShortString;
/// Head and 8-byte length of a long string.
inline constexpr ValueLength LongStringHeaderSize = 9;
/// SmallInt values run from SmallIntMin to SmallIntMax.
inline constexpr int64_t SmallIntMin = -6;
inline constexpr int64_t SmallIntMax = 9;

/// Byte size of a tag: head and tag number.
constexpr ValueLength tagSize(uint8_t h) noexcept {
  return h == head::Tag ? 2 : 9;
}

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

/// Bytes of the digits of an Int or UInt: 1 to 8.
constexpr ValueLength integerWidth(uint8_t h) noexcept {
  return 1 + ((h - head::Int) & 7U);
}

/// Byte size of an Int or UInt: head and digits.
constexpr ValueLength integerSize(uint8_t h) noexcept {
  return 1 + integerWidth(h);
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
static_assert(isCompound(0x01) && isCompound(0x14) && !isCompound(0x00) && !isCompound(0x15));
static_assert(hasLengthField(0x02) && hasLengthField(0x12) && !hasLengthField(0x0a) &&
              !hasLengthField(0x13));
static_assert(isStringHead(0x40) && isStringHead(0xbf) && !isStringHead(0xc0));
static_assert(MaxShortStringLength == 126);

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

inline uint16_t load16(uint8_t const* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// ---- reading values (trusting their length fields) ----

// Length and text of a String apart, as plain scalars: no local of a
// (recursive) caller has to live in memory for them, which matters for the
// stack frames of sanitizer builds.

/// Text length of a String.
inline ValueLength stringLength(uint8_t const* p) noexcept {
  return *p == head::LongString ? readUInt64(p + 1) : shortStringLength(*p);
}

/// First byte of the text of a String.
inline char const* stringText(uint8_t const* p) noexcept {
  return reinterpret_cast<char const*>(p + (*p == head::LongString ? LongStringHeaderSize : 1));
}

// Thresholds 2^(8n-1) from which an n-byte Int pattern (n = 1..7) is negative.
inline constexpr uint64_t IntSignThresholds[7] = {
    0x80ULL,         0x8000ULL,         0x800000ULL,         0x80000000ULL,
    0x8000000000ULL, 0x800000000000ULL, 0x80000000000000ULL,
};

/// The value of an Int: its stored two's complement digits.
inline int64_t readInt(uint8_t const* p) noexcept {
  uint8_t const h = *p;
  ValueLength const w = integerWidth(h);
  uint64_t const v = readIntegerFixed(p + 1, w);
  if (w == 8) {
    return static_cast<int64_t>(v);
  }
  uint64_t const m = IntSignThresholds[w - 1];
  if (v >= m) {
    // v - 2m, computed without signed overflow.
    return -static_cast<int64_t>(2 * m - v);
  }
  return static_cast<int64_t>(v);
}

/// The value of a UInt.
inline uint64_t readUInt(uint8_t const* p) noexcept {
  return readIntegerFixed(p + 1, integerWidth(*p));
}

/// The value of a SmallInt head.
constexpr int64_t readSmallInt(uint8_t h) noexcept {
  return isNonNegativeSmallInt(h) ? static_cast<int64_t>(h - head::SmallInt)
                                  : SmallIntMin + (h - head::NegativeSmallInt);
}

static_assert(readSmallInt(0x30) == 0 && readSmallInt(0x39) == SmallIntMax &&
              readSmallInt(0x3a) == SmallIntMin && readSmallInt(0x3f) == -1);

/// Tag number of the tag at `p`.
inline uint64_t tagNumber(uint8_t const* p) noexcept {
  return *p == head::Tag ? p[1] : readUInt64(p + 1);
}

/// The value inside all tags starting at `p`.
inline uint8_t const* skipTags(uint8_t const* p) noexcept {
  while (isTag(*p)) {
    p += tagSize(*p);
  }
  return p;
}

/// A length or count field of a compound header: 1, 2, 4 or 8 bytes.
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

/// Byte size of a value that is not Tagged. Throws InternalError for heads
/// without a size.
inline ValueLength untaggedByteSize(uint8_t const* p) {
  uint8_t const h = *p;
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[h];
  if (fixed != 0) {
    return fixed;
  }
  switch (SliceStaticData::TypeMap[h]) {
  case ValueType::Array:
  case ValueType::Object:
    if (isCompact(h)) {
      return readVarintForward(p + 1);
    }
    if (h >= std::size(SliceStaticData::WidthMap)) {
      throw Exception(Exception::InternalError, "invalid Array/Object type");
    }
    return readIntegerFixed(p + 1, SliceStaticData::WidthMap[h]);
  case ValueType::String:
    // Short strings have a fixed size.
    return LongStringHeaderSize + readUInt64(p + 1);
  case ValueType::Binary:
  case ValueType::BCD:
  case ValueType::Custom: {
    ValueLength const w = lengthFieldWidth(h);
    return 1 + w + readIntegerFixed(p + 1, w);
  }
  default:
    throw Exception(Exception::InternalError, "Invalid type for byteSize()");
  }
}

/// Byte size of any value, its tags included. Throws as untaggedByteSize.
inline ValueLength valueByteSize(uint8_t const* p) {
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[*p];
  if (fixed != 0) {
    return fixed;
  }
  uint8_t const* const value = skipTags(p);
  return static_cast<ValueLength>(value - p) + untaggedByteSize(value);
}

// ---- compound headers ----

/// First member of an array or object with a byte length field. Zero
/// padding, when present, fills the header out to offset 9, so only the
/// header ends 2, 3 and 5 are worth a test.
inline ValueLength unpaddedDataOffset(uint8_t const* p) noexcept {
  uint32_t const nominal = SliceStaticData::FirstSubMap[*p];
  if (nominal <= 2 && p[2] != 0x00) {
    return 2;
  }
  if (nominal <= 3 && p[3] != 0x00) {
    return 3;
  }
  if (nominal <= 5 && p[5] != 0x00) {
    return 5;
  }
  return 9;
}

/// Member count of an indexed array or object: after the byte length for
/// widths below 8, in the last 8 bytes for width 8.
inline ValueLength indexedCount(uint8_t const* p, ValueLength width,
                                ValueLength byteLength) noexcept {
  return width < 8 ? readIntegerFixed(p + 1 + width, width) : readUInt64(p + byteLength - 8);
}

/// Offset of index entry 0 of a table of n entries of `width` bytes.
inline ValueLength indexTableBase(ValueLength width, ValueLength byteLength,
                                  ValueLength n) noexcept {
  return byteLength - n * width - (width == 8 ? 8 : 0);
}

/// Member count of a compact array or object, stored backwards at its end.
inline ValueLength compactCount(uint8_t const* p) noexcept {
  return readVarintReversed(p + readVarintForward(p + 1) - 1);
}

/// First member of a compact array or object: after its varint byte length.
inline ValueLength compactDataOffset(uint8_t const* p) noexcept {
  return 1 + varintLength(readVarintForward(p + 1));
}

/// Member count and first member (in storage order) of an array or object.
struct Members {
  ValueLength count;
  uint8_t const* first;
};

/// Indexed and compact compounds carry both in their header; read here as
/// the iterators read them, without building one.
inline Members headerMembers(uint8_t const* p) noexcept {
  uint8_t const h = *p;
  if (isCompact(h)) {
    uint64_t const total = readVarintForward(p + 1);
    return {readVarintReversed(p + total - 1), p + 1 + varintLength(total)};
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  uint64_t const byteLength = readLengthField(p + 1, w);
  return {indexedCount(p, w, byteLength), p + unpaddedDataOffset(p)};
}

} // namespace brenmoor::tulvex::format
