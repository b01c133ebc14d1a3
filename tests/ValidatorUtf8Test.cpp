// The validator's UTF-8 check: every string it examines is checked when
// asked, and that check comes before the fit check of the whole value.

#include "TestUtil.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;
using tulvex_test::fromHex;

namespace {

struct ValidatorUtf8Case {
  char const* hex;
  char const* what;
  bool checkedAsString; // the invalid string is examined by the validator
};

// Every row carries c3 28, which is not UTF-8: c3 opens a two-byte sequence and 28 is no
// continuation byte. The layouts around it are well formed, so a validator without the check
// accepts them. In the first row 14 is the head, 07 the total size, 42 a two-byte string, 18 null
// and 01 the pair count.
ValidatorUtf8Case const validatorCases[] = {
    {"14 07 42 c3 28 18 01", "compact object, key", true},
    {"0b 08 01 42 c3 28 18 03", "indexed object, key", true},
    {"14 08 41 61 42 c3 28 01", "compact object, value", true},
    {"02 05 42 c3 28", "array member", true},
    {"13 06 42 c3 28 01", "compact array member", true},
    {"02 07 02 05 42 c3 28", "nested array member", true},
    {"0b 0b 01 41 61 02 05 42 c3 28 03", "array member in indexed object", true},
    {"14 0b 41 61 13 06 42 c3 28 01 01", "compact array member in compact object", true},
    {"ee 01 42 c3 28", "tagged string", true},
    {"c0 02 c3 28", "binary", false},
};

// ADD_FAILURE records a missing exception without ending the test, so later cases still run; an
// exception of another type is not caught here and fails the test.
void expectInvalidUtf8(Validator& v, std::vector<uint8_t> const& b) {
  try {
    v.validate(b.data(), b.size(), false);
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_EQ(e.errorCode(), Exception::InvalidUtf8Sequence);
    EXPECT_STREQ(e.what(), "Invalid UTF-8 sequence");
  }
}

TEST(ValidatorUtf8, ChecksEveryExaminedStringWhenAsked) {
  Options checking;
  checking.validateUtf8Strings = true;
  // One validator serves all the cases, so it must stay usable after throwing: the valid object
  // below goes through it after nine failures.
  Validator strict(&checking);
  Validator lax(&Options::Defaults);
  for (auto const& c : validatorCases) {
    SCOPED_TRACE(c.what);
    auto const b = fromHex(c.hex);
    EXPECT_NO_THROW(lax.validate(b.data(), b.size(), false));
    if (c.checkedAsString) {
      expectInvalidUtf8(strict, b);
    } else {
      EXPECT_NO_THROW(strict.validate(b.data(), b.size(), false));
    }
  }
  auto const good = fromHex("14 0a 42 c3 a9 43 e2 82 ac 01"); // {"é": "€"}
  EXPECT_NO_THROW(strict.validate(good.data(), good.size(), false));
  // Head bf takes an eight-byte length, least significant byte first, here 2, before the text.
  auto const longForm = fromHex("bf 02 00 00 00 00 00 00 00 c3 28");
  expectInvalidUtf8(strict, longForm);
}

TEST(ValidatorUtf8, Utf8ErrorComesBeforeTheLengthError) {
  Options checking;
  checking.validateUtf8Strings = true;
  Validator strict(&checking);
  // Head 42 accounts for three bytes, so the final 00 is left over and the input has two errors at
  // once.
  expectInvalidUtf8(strict, fromHex("42 c3 28 00"));
  // Without the check the extra byte is what is wrong.
  Validator lax(&Options::Defaults);
  auto const b = fromHex("42 c3 28 00");
  try {
    lax.validate(b.data(), b.size(), false);
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_EQ(e.errorCode(), Exception::ValidatorInvalidLength);
  }
}

} // namespace
