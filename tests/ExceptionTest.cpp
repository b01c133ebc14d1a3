/*
 * Pins the fixed texts and codes of Exception, the defaults of Options, the throwing base behavior
 * of CustomTypeHandler and the unit of currentUTCDateValue(). The tests share no state, so each
 * can run alone and in any order. Expected values are literals, so a reworded message or a changed
 * default has to be changed here as well.
 */
#include "tulvex/Exception.h"

#include "tulvex/CustomTypeHandler.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/tulvex-common.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>

using namespace brenmoor::tulvex;

TEST(ExceptionTest, StandardTexts) {
  struct Row {
    uint32_t code;
    char const* text;
  } const rows[] = {
      {1, "Internal error"},
      {2, "Not implemented"},
      {10, "Type has no equivalent in JSON"},
      {15, "Invalid UTF-8 sequence"},
      {20, "Cannot execute operation without attribute translator"},
      {22, "Key not found"},
      {30, "Builder value not yet sealed"},
      {33, "Need open compound value (Array or Object)"},
      {42, "BCD types are not allowed in this configuration"},
      {50, "Invalid length found in binary data"},
      {51, "Invalid type found in binary data"},
      {0, "Unknown error"},
      {3, "Unknown error"},
      {23, "Unknown error"},
      {52, "Unknown error"},
  };

  for (auto const& r : rows) {
    // The cast turns a plain number into the enum, so numbers without a text of their own can be
    // passed too: 0, 3, 23 and 52 must give the fallback.
    EXPECT_STREQ(Exception::message(static_cast<Exception::ExceptionType>(r.code)), r.text)
        << r.code;
  }
}

TEST(ExceptionTest, CodeAndMessageAreIndependent) {
  // The given text replaces the standard one while the code stays 50, whose own text is "Invalid
  // length found in binary data".
  Exception const ex(Exception::ValidatorInvalidLength, "Array index table is wrong");
  EXPECT_EQ(ex.errorCode(), 50U);
  EXPECT_STREQ(ex.what(), "Array index table is wrong");
  Exception const standard(Exception::ParseError);
  EXPECT_STREQ(standard.what(), "Parse error");

  std::ostringstream os;
  os << standard << '|' << &standard;
  EXPECT_EQ(os.str(), "[Exception Parse error]|[Exception Parse error]");

  // Caught as a standard exception too.
  try {
    throw Exception(Exception::KeyNotFound);
  } catch (std::exception const& e) {
    EXPECT_STREQ(e.what(), "Key not found");
  }
}

TEST(ExceptionTest, OptionDefaults) {
  Options const o;
  EXPECT_EQ(o.unsupportedTypeHandling, Options::Fail);
  EXPECT_EQ(o.attributeTranslator, nullptr);
  EXPECT_EQ(o.customTypeHandler, nullptr);
  EXPECT_TRUE(o.membersInIndexOrder);
  // Joined with ||, so a single flag that is on fails the check, without telling which one.
  EXPECT_FALSE(o.validateUtf8Strings || o.indentedOutput || o.spacedSingleLine || o.escapeSlash ||
               o.escapeNonAscii || o.nonFiniteAsString || o.binaryAsHexString || o.datesAsInteger ||
               o.disallowExternals || o.disallowTags || o.disallowBCD || o.writeTagNumbers);
  EXPECT_EQ(Options::Defaults.unsupportedTypeHandling, Options::Fail);
}

TEST(ExceptionTest, DefaultCustomTypeHandlerThrows) {
  CustomTypeHandler handler;
  Slice const s;
  try {
    (void)handler.toString(s, &Options::Defaults, s);
    ADD_FAILURE();
  } catch (Exception const& ex) {
    EXPECT_EQ(ex.errorCode(), Exception::NotImplemented);
    EXPECT_STREQ(ex.what(), "Not implemented");
  }
  EXPECT_THROW(handler.dump(s, nullptr, s), Exception);
}

TEST(ExceptionTest, CurrentUTCDateIsMillisecondsSinceEpoch) {
  int64_t const before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  int64_t const now = currentUTCDateValue();
  EXPECT_GE(now, before);
  // The one minute margin absorbs a slow machine, yet a value in microseconds would overshoot it
  // and one in seconds would already fall below `before`.
  EXPECT_LT(now - before, 60000);
}
