/*
 * Pins the text for each value type by its number, both through the name function and through
 * stream output, and checks that the numeric types share one group.
 */
#include "tulvex/ValueType.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace brenmoor::tulvex;

TEST(ValueTypeTest, NamesAndGroups) {
  // Positions are the enumerators' numeric values, so reordering or inserting a type means
  // changing this list and the loop bound.
  char const* const names[] = {"none",    "illegal", "null",     "bool",     "array",
                               "object",  "double",  "utc-date", "external", "min-key",
                               "max-key", "int",     "uint",     "smallint", "string",
                               "binary",  "bcd",     "custom",   "tagged"};
  for (int i = 0; i < 19; ++i) {
    EXPECT_STREQ(valueTypeName(static_cast<ValueType>(i)), names[i]);
  }
  // 19 is the first number past the names above.
  EXPECT_STREQ(valueTypeName(static_cast<ValueType>(19)), "unknown");
  EXPECT_STREQ(valueTypeName(static_cast<ValueType>(255)), "unknown");

  // Double stands for the whole numeric group; the two non-numeric types below are their own
  // group.
  for (auto t : {ValueType::Int, ValueType::UInt, ValueType::SmallInt, ValueType::Double}) {
    EXPECT_EQ(valueTypeGroup(t), ValueType::Double);
  }
  EXPECT_EQ(valueTypeGroup(ValueType::String), ValueType::String);
  EXPECT_EQ(valueTypeGroup(ValueType::UTCDate), ValueType::UTCDate);

  std::ostringstream os;
  os << ValueType::MinKey;
  EXPECT_EQ(os.str(), "min-key");
}
