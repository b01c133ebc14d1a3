// The attribute translator: ids to String values whose addresses stay valid.

#include "tulvex/AttributeTranslator.h"

#include "TestUtil.h"
#include "tulvex/Exception.h"
#include "tulvex/Slice.h"

#include <gtest/gtest.h>
#include <string>

using namespace brenmoor::tulvex;
using tulvex_test::expectError;

namespace {} // namespace

TEST(AttributeTranslatorTest, OwnsItsKeysAsStringValues) {
  AttributeTranslator t;
  EXPECT_EQ(t.translate(1), nullptr);
  t.add("name", 1);
  t.add(std::string(200, 'k'), 2);
  t.add("name", 1); // the same pair again is fine
  expectError([&] { t.add("other", 1); }, Exception::InternalError,
              "Attribute translator id already names another key");
  EXPECT_EQ(t.count(), 2u);

  uint8_t const* one = t.translate(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(tulvex_test::toHexText(one, 5), "44 6e 61 6d 65");
  uint8_t const* two = t.translate(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two[0], 0xbf); // texts over 126 bytes use the long form
  EXPECT_EQ(Slice(two).stringView(), std::string(200, 'k'));

  // Addresses stay valid while further keys are added.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
  // GCC 12 at -O3 warns inside std::string's _M_replace here (GCC bug 105329,
  // a false -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  for (uint64_t id = 10; id < 2000; ++id)
    t.add("k" + std::to_string(id), id);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(t.translate(1), one);
  ASSERT_NE(t.idFor("k1999"), nullptr);
  EXPECT_EQ(*t.idFor("k1999"), 1999u);
  EXPECT_EQ(t.idFor("missing"), nullptr);
}

TEST(AttributeTranslatorTest, EmptyAndBoundaryTexts) {
  AttributeTranslator t;
  t.add("", 0);
  t.add(std::string(126, 'a'), 1);
  t.add(std::string(127, 'b'), 2);
  t.add(std::string("\0\xff", 2), ~0ULL);
  EXPECT_EQ(t.translate(0)[0], 0x40);
  EXPECT_EQ(t.translate(1)[0], 0xbe);
  EXPECT_EQ(t.translate(2)[0], 0xbf);
  EXPECT_EQ(Slice(t.translate(2)).byteSize(), 9u + 127u);
  EXPECT_EQ(Slice(t.translate(~0ULL)).stringView(), std::string("\0\xff", 2));
  ASSERT_NE(t.idFor(""), nullptr);
  EXPECT_EQ(*t.idFor(""), 0u);
}
