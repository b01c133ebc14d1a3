// The switch that bars processor-specific routines cannot be undone, and
// ValidateUtf8String selects only once, so this runs in a process of its own.

#include "tulvex/Utf8Helper.h"
#include "tulvex/asm-functions.h"
#include "tulvex/tulvex-common.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace brenmoor::tulvex;

namespace {

TEST(AsmFunctionsDisabled, SelectionsAfterTheSwitchArePortable) {
  ASSERT_TRUE(assemblerFunctionsEnabled());
  ASSERT_FALSE(assemblerFunctionsDisabled());
  ASSERT_EQ(validateUtf8StringForm(), RoutineForm::Unselected);

  std::vector<uint8_t> text(40, 'a');
  uint8_t out[40];
  // The JSON primitives select before the switch...
  EXPECT_EQ(JSONStringCopy(out, text.data(), text.size()), 40u);
  RoutineForm const native = cpuHasSSE42() ? RoutineForm::SSE42 : RoutineForm::Portable;
  EXPECT_EQ(jsonStringCopyForm(), native);

  disableAssemblerFunctions();
  EXPECT_FALSE(assemblerFunctionsEnabled());
  EXPECT_TRUE(assemblerFunctionsDisabled());
  // ...and keep their choice: the switch changes no pointer.
  EXPECT_EQ(jsonStringCopyForm(), native);

  // The first UTF-8 check after the switch picks the portable routine even
  // on a processor with SSE4.2.
  text[20] = 0xc3;
  text[21] = 0xa9;
  EXPECT_TRUE(ValidateUtf8String(text.data(), text.size()));
  EXPECT_FALSE(ValidateUtf8String(text.data(), 21));
  EXPECT_EQ(validateUtf8StringForm(), RoutineForm::Portable);

  // Reselecting the JSON primitives now gives the portable forms.
  enableNativeStringFunctions();
  EXPECT_EQ(JSONStringCopy(out, text.data(), text.size()), 40u);
  EXPECT_EQ(JSONStringCopyCheckUtf8(out, text.data(), text.size()), 20u);
  uint8_t const blanks[3] = {' ', '\n', 'x'};
  EXPECT_EQ(JSONSkipWhiteSpace(blanks, 3), 2u);
  EXPECT_EQ(jsonStringCopyForm(), RoutineForm::Portable);
  EXPECT_EQ(jsonStringCopyCheckUtf8Form(), RoutineForm::Portable);
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), RoutineForm::Portable);
  EXPECT_EQ(validateUtf8StringForm(), RoutineForm::Portable);
}

} // namespace
