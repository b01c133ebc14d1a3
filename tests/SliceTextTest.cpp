/*
 * Checks the text a Slice gives for itself: the streamed summary, toString, toJson, hexType and
 * toHex. Each test lays out bytes with fromHex or the writer functions, points a Slice at them and
 * compares exact text or the exception thrown. A Slice gets only a pointer and no length here, so
 * its size has to come from the bytes themselves, and the vector has to stay alive while the Slice
 * is used.
 */
#include "TestUtil.h"
#include "ValueWriter.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

using namespace brenmoor::tulvex;
namespace w = tulvex_test::writer;
using tulvex_test::fromHex;
using w::Bytes;

namespace {

std::string streamed(Slice const& s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

} // namespace

TEST(SliceTextTest, StreamOperatorWritesTheSummary) {
  struct Case {
    char const* hex;
    char const* text;
  };

  // The sizes count the head: 0x43 is 0x40 plus 3 characters, so 1 + 3 = 4 bytes. The 0xbf string
  // has a head, 8 length bytes and 3 characters, 12 in all, and the tagged value has 2 bytes in
  // front of a 1-byte null.
  Case const cases[] = {
      {"1a", "[Slice bool (0x1a), byteSize: 1]"},
      {"43 61 62 63", "[Slice string (0x43), byteSize: 4]"},
      {"00", "[Slice none (0x00), byteSize: 1]"},
      {"bf 03 00 00 00 00 00 00 00 61 62 63", "[Slice string (0xbf), byteSize: 12]"},
      {"02 04 31 32", "[Slice array (0x02), byteSize: 4]"},
      {"ee 05 18", "[Slice tagged (0xee), byteSize: 3]"},
      {"1b 00 00 00 00 00 00 f0 3f", "[Slice double (0x1b), byteSize: 9]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes const b = fromHex(c.hex);
    Slice const s(b.data());
    EXPECT_EQ(streamed(s), c.text);
    std::ostringstream byPointer;
    // The bar after the pointer shows that the stream comes back usable for chaining, and that the
    // summary is printed instead of an address.
    byPointer << &s << '|';
    EXPECT_EQ(byPointer.str(), std::string(c.text) + "|");
  }
}

TEST(SliceTextTest, StreamOperatorLeavesItsPrefixWhenTheSizeFails) {
  Bytes const b = fromHex("15");
  std::ostringstream out;
  try {
    out << Slice(b.data());
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_EQ(e.errorCode(), Exception::InternalError);
    EXPECT_STREQ(e.what(), "Invalid type for byteSize()");
  }
  // Type and head byte are written before the size is worked out, so the text so far stays in the
  // stream when the exception passes through.
  EXPECT_EQ(out.str(), "[Slice none (0x15), byteSize: ");
}

TEST(SliceTextTest, ToStringAndToJsonOfStrings) {
  Bytes const quoteNewline = w::stringValue("\"\n");
  EXPECT_EQ(Slice(quoteNewline.data()).toString(), "\"\n");
  EXPECT_EQ(Slice(quoteNewline.data()).toJson(), "\"\\\"\\n\"");

  Bytes const empty = w::stringValue("");
  EXPECT_EQ(Slice(empty.data()).toString(), "");
  EXPECT_EQ(Slice(empty.data()).toJson(), "\"\"");

  // Bytes exactly, including ones the writer would drop or refuse.
  std::string const raw("a\x00\xff\xc3", 4);
  // Without the explicit length 4, raw would end at its zero byte and hold just "a".
  Bytes const rawShort = w::stringValue(raw);
  Bytes const rawLong = w::stringValue(raw, true);
  EXPECT_EQ(Slice(rawShort.data()).toString(), raw);
  EXPECT_EQ(Slice(rawLong.data()).toString(), raw);
  // toString hands the bytes over as they are, while toJson throws on them: 0xff cannot occur in
  // UTF-8.
  EXPECT_THROW(Slice(rawShort.data()).toJson(), Exception);

  // The long form with 200 bytes, and the longest short form.
  std::string const longText(200, 'x');
  Bytes const longString = w::stringValue(longText);
  EXPECT_EQ(Slice(longString.data()).toString(), longText);
  Bytes const shortMax = w::stringValue(std::string(126, 'y'));
  // 0xbe is 0x40 + 126; the next head, 0xbf, already marks the long form.
  ASSERT_EQ(shortMax[0], 0xbe);
  EXPECT_EQ(Slice(shortMax.data()).toString(), std::string(126, 'y'));
  // Options are not needed for a String.
  EXPECT_EQ(Slice(shortMax.data()).toString(nullptr), std::string(126, 'y'));
}

TEST(SliceTextTest, ToStringIndentsEverythingElse) {
  Bytes const v = w::arrayValue({w::smallInt(1), w::smallInt(2)});
  Slice const s(v.data());
  EXPECT_EQ(s.toString(), "[\n  1,\n  2\n]");
  EXPECT_EQ(s.toJson(), "[1,2]");

  // The other settings are kept, and the caller's record is not changed.
  Options options;
  options.escapeSlash = true;
  options.spacedSingleLine = true;
  Bytes const o = w::objectValue({{w::stringValue("a/b"), w::nullValue()}});
  EXPECT_EQ(Slice(o.data()).toString(&options), "{\n  \"a\\/b\" : null\n}");
  EXPECT_FALSE(options.indentedOutput);
  // The same record now gives one line, where spacedSingleLine shows as a blank after the colon
  // only.
  EXPECT_EQ(Slice(o.data()).toJson(&options), "{\"a\\/b\": null}");

  EXPECT_EQ(Slice::trueSlice().toString(), "true");
  Options writeNull;
  writeNull.unsupportedTypeHandling = Options::WriteNull;
  EXPECT_EQ(Slice::minKeySlice().toString(&writeNull), "null");
  EXPECT_THROW(Slice::minKeySlice().toString(), Exception);
}

TEST(SliceTextTest, NullOptionsAreRefused) {
  // An array is needed here, since toString on a string accepts null options.
  Bytes const v = w::arrayValue({w::smallInt(1)});
  // The unary plus turns both lambdas into plain function pointers; as lambdas they would have
  // different types and could not share one braced list.
  for (auto const& call :
       {+[](Slice s) { (void)s.toJson(nullptr); }, +[](Slice s) { (void)s.toString(nullptr); }}) {
    try {
      call(Slice(v.data()));
      ADD_FAILURE() << "no exception";
    } catch (Exception const& e) {
      EXPECT_EQ(e.errorCode(), Exception::InternalError);
      EXPECT_STREQ(e.what(), "Options cannot be a nullptr");
    }
  }
}

TEST(SliceTextTest, HexForms) {
  Bytes const longString = fromHex("bf 03 00 00 00 00 00 00 00 61 62 63");
  EXPECT_EQ(Slice(longString.data()).hexType(), "0xbf");
  EXPECT_EQ(Slice::trueSlice().hexType(), "0x1a");
  EXPECT_EQ(Slice::noneSlice().hexType(), "0x00");
  EXPECT_EQ(Slice::trueSlice().toHex(), "0x1a");

  // 18 bytes: the line breaks after the 16th value, which ends with a blank.
  Bytes const v = w::stringValue(std::string(17, 'a'));
  ASSERT_EQ(v.size(), 18U);
  std::string expected = "0x51 ";
  // Starts at 1 because the head 0x51 (0x40 + 17) is the first of the 16 values on the line.
  for (int i = 1; i < 16; ++i)
    expected += "0x61 ";
  expected += "\n0x61 0x61";
  EXPECT_EQ(Slice(v.data()).toHex(), expected);
}
