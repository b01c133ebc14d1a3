// Head-byte tables and the byte size of every kind of value.

#include "tulvex/SliceStaticData.h"

#include "TestUtil.h"
#include "tulvex/Slice.h"

#include <gtest/gtest.h>

using namespace brenmoor::tulvex;
using tulvex_test::fromHex;

namespace {

// The type of each head range, straight from the format's head table.
ValueType expectedType(int h) {
  // The tests run top to bottom and the first match wins. The reserved heads 0xd8 to 0xed have to
  // be taken out here, or the open-ended checks further down would claim them.
  if (h == 0x00 || h == 0x15 || h == 0x16 || (h >= 0xd8 && h <= 0xed))
    return ValueType::None;
  if (h == 0x01 || (h >= 0x02 && h <= 0x09) || h == 0x13)
    return ValueType::Array;
  if ((h >= 0x0a && h <= 0x12) || h == 0x14)
    return ValueType::Object;
  if (h == 0x17)
    return ValueType::Illegal;
  if (h == 0x18)
    return ValueType::Null;
  if (h == 0x19 || h == 0x1a)
    return ValueType::Bool;
  if (h == 0x1b)
    return ValueType::Double;
  if (h == 0x1c)
    return ValueType::UTCDate;
  if (h == 0x1d)
    return ValueType::External;
  if (h == 0x1e)
    return ValueType::MinKey;
  if (h == 0x1f)
    return ValueType::MaxKey;
  // All heads up to 0x1f have returned by now, so an upper bound is enough and this one means 0x20
  // to 0x27. The remaining checks depend on ascending order: with the 0x2f check first, Int heads
  // would come out as UInt.
  if (h <= 0x27)
    return ValueType::Int;
  if (h <= 0x2f)
    return ValueType::UInt;
  if (h <= 0x3f)
    return ValueType::SmallInt;
  if (h <= 0xbf)
    return ValueType::String;
  if (h <= 0xc7)
    return ValueType::Binary;
  if (h <= 0xd7)
    return ValueType::BCD;
  // Only 0xee and 0xef get this far, because 0xd8 to 0xed already returned None.
  if (h <= 0xef)
    return ValueType::Tagged;
  return ValueType::Custom;
}

TEST(SliceStaticDataTest, TypeMapFollowsTheHeadTable) {
  for (int h = 0; h < 256; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(SliceStaticData::TypeMap[h], expectedType(h));
  }
}

TEST(SliceStaticDataTest, FixedLengths) {
  int ones = 0;
  for (int h = 0; h < 256; ++h) {
    // The comparison adds 1 or 0, so this counts the entries equal to 1. It notices an added or
    // dropped one-byte head, but not two that trade places.
    ones += SliceStaticData::FixedTypeLengths[h] == 1;
  }
  EXPECT_EQ(ones, 26); // the one-byte values
  EXPECT_EQ(SliceStaticData::FixedTypeLengths[0x20], 2);
  EXPECT_EQ(SliceStaticData::FixedTypeLengths[0x2f], 9);
  // The head holds the text length: 0xbe - 0x40 = 126 bytes, plus the head itself.
  EXPECT_EQ(SliceStaticData::FixedTypeLengths[0xbe], 127);
  // Zero marks a head whose size depends on length bytes stored in the value.
  EXPECT_EQ(SliceStaticData::FixedTypeLengths[0xbf], 0);
  EXPECT_EQ(SliceStaticData::FixedTypeLengths[0xf3], 9);
  EXPECT_EQ(SliceStaticData::FixedTypeLengths[0xf4], 0);
}

TEST(SliceStaticDataTest, ByteSizes) {
  // Many rows hold only the bytes that determine the size, such as "be" with one byte for a size
  // of 127. Sizing must therefore not read the payload. Tags count towards the size: the "ef" row
  // is 9 for its tag, 2 for the inner tag and 9 for the Double, 20 in all.
  struct Row {
    char const* hex;
    ValueLength size;
  } const rows[] = {
      {"00", 1},
      {"18", 1},
      {"1a", 1},
      {"30", 1},
      {"40", 1},
      {"1b 00 00 00 00 00 00 00 00", 9},
      {"27", 9},
      {"be", 127},
      {"bf 03 00 00 00 00 00 00 00 61 62 63", 12},
      {"c1 00 01", 259}, // 1 + 2 + 256
      {"c8 02", 4},
      {"d0 02", 4},
      {"f4 05", 7},
      {"f7 05 00", 8},
      {"fa 05 00 00 00", 10},
      {"fd 05 00 00 00 00 00 00 00", 14},
      {"ee 05 18", 3},
      {"ef 01 02 03 04 05 06 07 08 ee 01 1b 00 00 00 00 00 00 00 00", 20},
      {"13 84 01", 132}, // forward varint 4 + 1 * 128
      {"02 03 31", 3},
      {"09 1c 00 00 00 00 00 00 00", 28},
      {"bf ff ff ff ff ff ff ff ff", 8}, // 9 + (2^64 - 1) wraps: sizing is unchecked
  };

  for (auto const& r : rows) {
    SCOPED_TRACE(r.hex);
    auto b = fromHex(r.hex);
    EXPECT_EQ(Slice(b.data()).byteSize(), r.size);
  }
}

TEST(SliceStaticDataTest, HeadsWithoutSizeThrow) {
  // 0xd8 and 0xed are the two ends of the reserved run.
  for (int h : {0x15, 0x16, 0xd8, 0xed}) {
    uint8_t const b[2] = {static_cast<uint8_t>(h), 0};
    try {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
      // GCC 12 warns of reads past b on the paths of heads other than these, which
      // never run (GCC bug 56456, -Warray-bounds on unreachable inlined paths).
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
      Slice(b).byteSize();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      // Reached only if byteSize() returned instead of throwing.
      ADD_FAILURE() << h;
    } catch (Exception const& ex) {
      EXPECT_EQ(ex.errorCode(), Exception::InternalError);
      EXPECT_STREQ(ex.what(), "Invalid type for byteSize()");
    }
  }
  // A tag in front of a head without size fails the same way.
  auto b = fromHex("ee 01 15");
  EXPECT_THROW(Slice(b.data()).byteSize(), Exception);
}

TEST(SliceStaticDataTest, ConstantSlices) {
  // A default-constructed Slice is a None value, not a null one.
  EXPECT_TRUE(Slice().isNone());
  EXPECT_EQ(Slice::noneSlice().head(), 0x00);
  EXPECT_EQ(Slice::illegalSlice().head(), 0x17);
  EXPECT_EQ(Slice::nullSlice().head(), 0x18);
  EXPECT_EQ(Slice::falseSlice().head(), 0x19);
  EXPECT_EQ(Slice::trueSlice().head(), 0x1a);
  EXPECT_EQ(Slice::zeroSlice().head(), 0x30);
  EXPECT_EQ(Slice::emptyStringSlice().head(), 0x40);
  EXPECT_EQ(Slice::emptyArraySlice().head(), 0x01);
  EXPECT_EQ(Slice::emptyObjectSlice().head(), 0x0a);
  EXPECT_EQ(Slice::minKeySlice().head(), 0x1e);
  EXPECT_EQ(Slice::maxKeySlice().head(), 0x1f);
}

} // namespace
