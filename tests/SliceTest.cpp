// Scalar readers, string comparison and key translation.

#include "tulvex/Slice.h"

#include "TestUtil.h"
#include "ValueWriter.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Options.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace brenmoor::tulvex;
using tulvex_test::expectError;
using tulvex_test::fromHex;
using tulvex_test::TranslatorScope;

namespace {

// The readers fail in two ways: BadType when the head is of a kind they do not accept, OutOfRange
// when the kind fits but the value does not.
constexpr auto OutOfRange = Exception::NumberOutOfRange;
constexpr auto BadType = Exception::InvalidValueType;

} // namespace

// Every integer head width, both signs and the thresholds of each width.
TEST(SliceTest, IntegerReadersAgreeOnEveryWidth) {
  // The bytes after the head are little-endian, and Int heads extend the sign from the top byte:
  // "21 00 80" is 0x8000, so -32768. SmallInt keeps the value in the head: 0x39 - 0x30 = 9 and
  // 0x3a - 0x40 = -6.
  struct Case {
    char const* hex;
    int64_t value;
  };

  Case const cases[] = {
      {"20 00", 0},
      {"20 7f", 127},
      {"20 80", -128},
      {"20 ff", -1},
      {"21 ff 7f", 32767},
      {"21 00 80", -32768},
      {"22 00 00 80", -8388608},
      {"23 ff ff ff 7f", 2147483647},
      {"23 00 00 00 80", -2147483648LL},
      {"24 00 00 00 00 80", -(1LL << 39)},
      {"24 ff ff ff ff 7f", (1LL << 39) - 1},
      {"25 ff ff ff ff ff 7f", (1LL << 47) - 1},
      {"25 00 00 00 00 00 80", -(1LL << 47)},
      {"26 ff ff ff ff ff ff 7f", (1LL << 55) - 1},
      {"26 00 00 00 00 00 00 80", -(1LL << 55)},
      {"26 ff ff ff ff ff ff ff", -1},
      {"27 ff ff ff ff ff ff ff ff", -1},
      {"27 00 00 00 00 00 00 00 80", std::numeric_limits<int64_t>::min()},
      {"27 ff ff ff ff ff ff ff 7f", std::numeric_limits<int64_t>::max()},
      {"28 05", 5},
      {"28 ff", 255},
      {"2b 01 02 03 04", 0x04030201},
      {"2f ff ff ff ff ff ff ff 7f", std::numeric_limits<int64_t>::max()},
      {"30", 0},
      {"39", 9},
      {"3a", -6},
      {"3f", -1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hex);
    auto b = fromHex(c.hex);
    Slice s(b.data());
    // getInt and getSmallInt take Int, UInt and SmallInt heads alike, as long as the value fits
    // int64_t.
    EXPECT_EQ(s.getInt(), c.value);
    EXPECT_EQ(s.getSmallInt(), c.value);
    // Large values are rounded on both sides of the comparison: the int64_t maximum becomes 2^63
    // as a double.
    EXPECT_EQ(s.getNumber<double>(), static_cast<double>(c.value));
    // UInt heads are left out for this reader only; getSmallIntUnchecked below is checked on them
    // too.
    if (!s.isUInt()) {
      EXPECT_EQ(s.getIntUnchecked(), c.value);
    }
    EXPECT_EQ(s.getSmallIntUnchecked(), c.value);
    if (c.value >= 0) {
      EXPECT_EQ(s.getUInt(), static_cast<uint64_t>(c.value));
    } else {
      expectError([&] { s.getUInt(); }, OutOfRange, "Number out of range");
    }
    // The unchecked unsigned reader knows only UInt and non-negative SmallInt.
    uint64_t const expectUnchecked =
        (s.isUInt() || (s.isSmallInt() && c.value >= 0)) ? static_cast<uint64_t>(c.value) : 0;
    // "20 7f" gives 0 here although getUInt returns 127 for it, so a caller has to know the type
    // before using the unchecked reader.
    EXPECT_EQ(s.getUIntUnchecked(), expectUnchecked);
  }
}

TEST(SliceTest, UnsignedValuesAtAndAboveTwoToThe63) {
  auto b = fromHex("2f ff ff ff ff ff ff ff ff");
  Slice s(b.data());
  EXPECT_EQ(s.getUInt(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.getUIntUnchecked(), std::numeric_limits<uint64_t>::max());
  // 2^64 - 1 has no exact double and rounds up to 2^64. A conversion by way of int64_t would give
  // -1 instead.
  EXPECT_EQ(s.getNumber<double>(), 18446744073709551616.0); // 2^64, not -1
  expectError([&] { s.getInt(); }, OutOfRange, "Number out of range");
  expectError([&] { s.getSmallInt(); }, OutOfRange, "Number out of range");

  // 2^63 is the smallest value that getInt must refuse. The largest it accepts, 2^63 - 1 in the
  // same head, is among the cases of the previous test.
  auto top = fromHex("2f 00 00 00 00 00 00 00 80");
  EXPECT_EQ(Slice(top.data()).getUInt(), 1ULL << 63);
  expectError([&] { Slice(top.data()).getInt(); }, OutOfRange, "Number out of range");
}

TEST(SliceTest, ReadersRejectOtherTypes) {
  // Null, Double, String, Array, Bool, None, MinKey, a head without a type.
  for (char const* hex :
       {"18", "1b 00 00 00 00 00 00 f0 3f", "41 61", "01", "1a", "00", "1e", "15"}) {
    SCOPED_TRACE(hex);
    auto b = fromHex(hex);
    Slice s(b.data());
    // Each checked reader names the type it wanted, while the unchecked ones below return 0 for
    // the same bytes without throwing.
    expectError([&] { s.getInt(); }, BadType, "Expecting type Int");
    expectError([&] { s.getUInt(); }, BadType, "Expecting type UInt");
    expectError([&] { s.getSmallInt(); }, BadType, "Expecting type SmallInt");
    EXPECT_EQ(s.getUIntUnchecked(), 0u);
    EXPECT_EQ(s.getIntUnchecked(), 0);
    EXPECT_EQ(s.getSmallIntUnchecked(), 0);
    // The list also holds a Double and a String, which are valid input for getNumber and for the
    // string readers, so those checks skip them.
    if (!s.isDouble()) {
      expectError([&] { s.getNumber<double>(); }, BadType, "Expecting numeric type");
    }
    if (!s.isString()) {
      ValueLength len;
      expectError([&] { s.getString(len); }, BadType, "Expecting type String");
      expectError([&] { s.compareString("a"); }, BadType, "Expecting type String");
      expectError([&] { s.isEqualString("a"); }, BadType, "Expecting type String");
    }
  }
  // The negative SmallInts are out of range for the unsigned readers only.
  auto neg = fromHex("3c");
  // 0x3c is 0x3c - 0x40 = -4. The unchecked result cannot be told from a real zero; the checked
  // reader reports the range, not the type, since SmallInt is a kind it accepts.
  EXPECT_EQ(Slice(neg.data()).getUIntUnchecked(), 0u);
  expectError([&] { Slice(neg.data()).getUInt(); }, OutOfRange, "Number out of range");
}

TEST(SliceTest, DoubleAndOtherScalars) {
  auto d = tulvex_test::doubleValue(-2.5);
  EXPECT_EQ(Slice(d.data()).getNumber<double>(), -2.5);
  EXPECT_EQ(Slice(d.data()).getDouble(), -2.5);
  auto nan = tulvex_test::doubleValue(std::numeric_limits<double>::quiet_NaN());
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(Slice(nan.data()).getNumber<double>()));

  EXPECT_TRUE(Slice::trueSlice().getBool());
  EXPECT_FALSE(Slice::falseSlice().getBool());
  expectError([] { Slice::nullSlice().getBool(); }, BadType, "Expecting type Bool");
  expectError([] { Slice::nullSlice().getDouble(); }, BadType, "Expecting type Double");

  auto date = fromHex("1c ff ff ff ff ff ff ff ff");
  // The eight bytes are read as a signed number, so all ones mean -1.
  EXPECT_EQ(Slice(date.data()).getUTCDate(), -1);
  expectError([] { Slice::nullSlice().getUTCDate(); }, BadType, "Expecting type UTCDate");

  uint8_t ext[9] = {0x1d};
  uint8_t const* target = Slice::nullSliceData;
  // The pointer's own bytes follow the head. They start at offset 1, which is not aligned for a
  // pointer, hence the memcpy. The array leaves room for pointers of up to 8 bytes.
  std::memcpy(ext + 1, &target, sizeof(target));
  // The stored address comes back as it is; the value it points to is not read.
  EXPECT_EQ(Slice(ext).getExternal(), target);
  expectError([] { Slice::nullSlice().getExternal(); }, BadType, "Expecting type External");

  auto bin = fromHex("c1 03 00 aa bb cc");
  ValueLength len = 0;
  uint8_t const* p = Slice(bin.data()).getBinary(len);
  EXPECT_EQ(len, 3u);
  // The data starts after the head and two length bytes, 1 + 2 = 3. The result points into the
  // buffer, so it is valid only as long as the buffer is.
  EXPECT_EQ(p, bin.data() + 3);
  expectError([&] { Slice::nullSlice().getBinary(len); }, BadType, "Expecting type Binary");
}

TEST(SliceTest, StringsShortAndLong) {
  auto shortForm = tulvex_test::stringValue("abc");
  auto longForm = tulvex_test::stringValue("abc", true);
  // 1 head byte, 8 length bytes and 3 bytes of text. This makes sure that the loop really sees the
  // long form.
  ASSERT_EQ(longForm.size(), 12u);
  for (auto const* b : {&shortForm, &longForm}) {
    Slice s(b->data());
    // Preset to a wrong length, so that a reader that fails to set it is noticed.
    ValueLength len = 99;
    char const* p = s.getString(len);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::string(p, len), "abc");
    // In both forms the text is the last 3 bytes: offset 1 after a short head, offset 9 after a
    // long one. The pointer leads into the value, not to a copy.
    EXPECT_EQ(p, reinterpret_cast<char const*>(b->data()) + (b->size() - 3));
    EXPECT_EQ(s.getStringLength(), 3u);
    EXPECT_EQ(s.stringView(), "abc");
    EXPECT_EQ(s.copyString(), "abc");
    EXPECT_TRUE(s.isEqualString("abc"));
    EXPECT_TRUE(s.isEqualStringUnchecked(StringRef("abc")));
    EXPECT_FALSE(s.isEqualString("abd"));
    EXPECT_FALSE(s.isEqualString("ab"));
    EXPECT_FALSE(s.isEqualString("abcd"));
    EXPECT_EQ(s.compareString("abc"), 0);
  }
  // 126 bytes is the longest short form.
  std::string const max(126, 'x');
  auto longest = tulvex_test::stringValue(max);
  // 0x40 + 126 = 0xbe. One more byte would give 0xbf, the head of the long form.
  EXPECT_EQ(longest[0], 0xbe);
  EXPECT_EQ(Slice(longest.data()).stringView(), max);
  ValueLength len = 99;
  Slice::emptyStringSlice().getString(len);
  EXPECT_EQ(len, 0u);
}

TEST(SliceTest, CompareStringOrder) {
  struct Case {
    std::string text;
    std::string ref;
    // The sign of text compared with ref. A string that is a prefix of the other is the smaller
    // one, as "ab" is before "abc".
    int sign;
  };

  // Texts with a NUL inside are built with an explicit length, since the constructor from a plain
  // literal would stop at the NUL. "\xc3" is 195 as an unsigned byte and comes after 'z', 122; as
  // a signed char it would be -61 and come before it.
  Case const cases[] = {
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"abd", "abc", 1},
      {"abc", "abd", -1},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"\xc3", "z", 1}, // bytes compare unsigned
      {"z", "\xc3", -1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1}, // embedded NUL is a byte
      {std::string("a\0", 2), "a", 1},
      {"abc", "abc", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text + " vs " + c.ref);
    // The storage form must not affect the order.
    for (bool longForm : {false, true}) {
      auto b = tulvex_test::stringValue(c.text, longForm);
      Slice s(b.data());
      StringRef ref(c.ref.data(), c.ref.size());
      int const res = s.compareString(ref);
      // Reduces the result to -1, 0 or 1, because only its sign is tested: 7 would become 1.
      EXPECT_EQ((res > 0) - (res < 0), c.sign);
      int const unchecked = s.compareStringUnchecked(ref);
      EXPECT_EQ((unchecked > 0) - (unchecked < 0), c.sign);
      // Equality has to agree with a comparison result of 0.
      EXPECT_EQ(s.isEqualString(ref), c.sign == 0);
    }
  }
}

TEST(SliceTest, StringRefForms) {
  std::string const text("a\0b", 3);
  StringRef fromString(text);
  EXPECT_EQ(fromString.size(), 3u);
  // A StringRef refers to the caller's characters without copying them, so the string must outlive
  // it.
  EXPECT_EQ(fromString.data(), text.data());
  // The view covers only "xy" of the literal. The length has to come from the view, not from a
  // search for the closing NUL.
  StringRef fromView(std::string_view("xyz", 2));
  EXPECT_EQ(fromView.length(), 2u);
  EXPECT_EQ(fromView.view(), "xy");
  StringRef fromChars("hello");
  EXPECT_EQ(fromChars.size(), 5u);
  StringRef empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  auto b = tulvex_test::stringValue(text);
  EXPECT_TRUE(Slice(b.data()).isEqualString(fromString));
  EXPECT_FALSE(Slice(b.data()).isEqualString("a")); // stops at the NUL
}

TEST(SliceTest, KeyTranslation) {
  auto smallKey = fromHex("31");
  auto uintKey = fromHex("28 07");
  auto bigKey = fromHex("2f 00 00 00 00 00 00 00 01");
  auto stringKey = tulvex_test::stringValue("abc");
  auto nullKey = fromHex("18");
  auto intKey = fromHex("20 01");
  auto negKey = fromHex("3a");
  Slice const small(smallKey.data());

  // The defaults are shared by the whole process. A translator left behind by another test would
  // make the checks for a missing one fail, so the test stops here in that case.
  ASSERT_EQ(Options::Defaults.attributeTranslator, nullptr);
  // Without a translator.
  expectError([&] { small.makeKey(); }, Exception::NeedAttributeTranslator,
              "Cannot execute operation without attribute translator");
  expectError([&] { small.translate(); }, Exception::NeedAttributeTranslator,
              "Cannot execute operation without attribute translator");
  // A String key needs no translator and comes back as the same address.
  EXPECT_EQ(Slice(stringKey.data()).makeKey().start(), stringKey.data());
  expectError([&] { Slice(nullKey.data()).makeKey(); }, BadType,
              "Cannot translate key of this type");

  // Puts the translator into Options::Defaults. The destructor sets it back to null when the test
  // ends, even after a failed assertion.
  TranslatorScope scope;
  scope.translator.add("one", 1);
  scope.translator.add("seven", 7);
  scope.translator.add("zero", 0);
  // bigKey has its only set bit in the last byte, the most significant one: 1 * 2^56. The lookup
  // works only if all eight bytes are read.
  scope.translator.add("big", 1ULL << 56);

  EXPECT_EQ(small.translate().stringView(), "one");
  EXPECT_EQ(small.translateUnchecked().stringView(), "one");
  EXPECT_EQ(small.makeKey().stringView(), "one");
  // The key slice points at the translator's own stored value, so it must not be used after the
  // translator is gone.
  EXPECT_EQ(small.makeKey().start(), scope.translator.translate(1));
  EXPECT_EQ(Slice(uintKey.data()).makeKey().stringView(), "seven");
  EXPECT_EQ(Slice(bigKey.data()).translate().stringView(), "big");
  // A negative SmallInt key is looked up as id 0.
  EXPECT_EQ(Slice(negKey.data()).translate().stringView(), "zero");
  // A String key is returned as it is, never translated.
  EXPECT_EQ(Slice(stringKey.data()).makeKey().start(), stringKey.data());
  // translate() refuses a String although makeKey() accepts one. The Int key is refused even
  // though its value 1 is a registered id: the head type decides, and of the integer kinds only
  // SmallInt and UInt serve as ids here.
  for (auto const* b : {&stringKey, &nullKey, &intKey}) {
    SCOPED_TRACE(tulvex_test::toHexText(b->data(), b->size()));
    expectError([&] { Slice(b->data()).translate(); }, BadType,
                "Cannot translate key of this type");
  }
  expectError([&] { Slice(intKey.data()).makeKey(); }, BadType,
              "Cannot translate key of this type");
  // Unknown ids give the None slice.
  auto unknown = fromHex("28 63");
  // 0x63 is 99, which was not added above. No exception is thrown, so a caller has to test for
  // None before using the key.
  EXPECT_EQ(Slice(unknown.data()).translateUnchecked().head(), 0x00);
  EXPECT_TRUE(Slice(unknown.data()).makeKey().isNone());
}
