// Short strings checked as UTF-8 inside arrays and objects: the member loops
// take ASCII texts a word at a time, so a byte with the high bit set must be
// seen at every position of every length, in keys and in values, and the
// answer must be the one the whole-text check gives.

#include "ValueWriter.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Utf8Helper.h"
#include "tulvex/Validator.h"

#include <gtest/gtest.h>
#include <string>

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Utf8Helper;
using brenmoor::tulvex::Validator;
using namespace tulvex_test;

namespace {

Options utf8Options() {
  Options o;
  o.validateUtf8Strings = true;
  return o;
}

// Passes, or throws InvalidUtf8Sequence; any other outcome fails the test.
bool passes(Bytes const& value, Options const* options) {
  Validator v(options);
  try {
    return v.validate(value.data(), value.size());
  } catch (Exception const& e) {
    EXPECT_EQ(Exception::InvalidUtf8Sequence, e.errorCode()) << e.what();
    return false;
  }
}

} // namespace

TEST(ValidatorTextTest, EveryPositionOfEveryShortLength) {
  static Options const checked = utf8Options();
  // A two-byte letter (valid), a lone continuation byte and a lead byte
  // without its continuation (both invalid).
  std::string const inserts[] = {"\xc3\xa9", "\x80", "\xe2\x82"};
  for (std::size_t length = 1; length <= 126; ++length) {
    for (std::string const& insert : inserts) {
      for (std::size_t at = 0; at + insert.size() <= length; ++at) {
        std::string text(length, 'a' + static_cast<char>(length % 26));
        text.replace(at, insert.size(), insert);
        bool const valid =
            Utf8Helper::isValidUtf8(reinterpret_cast<uint8_t const*>(text.data()), text.size());
        SCOPED_TRACE("length " + std::to_string(length) + " at " + std::to_string(at));
        Bytes const s = stringValue(text);

        MemberList asValue;
        asValue.add(stringValue("k"), s);
        MemberList asKey;
        asKey.add(s, smallInt(1));
        MemberList members;
        members.add(smallInt(1));
        members.add(s);
        for (Layout const& l : {Layout{Layout::Compact}, Layout{Layout::Indexed}}) {
          EXPECT_EQ(valid, passes(objectValue(asValue, l), &checked));
          EXPECT_EQ(valid, passes(objectValue(asKey, l), &checked));
          EXPECT_EQ(valid, passes(arrayValue(members, l), &checked));
          // Without the option the text is not examined.
          EXPECT_TRUE(passes(objectValue(asKey, l), &Options::Defaults));
        }
      }
    }
  }
}
