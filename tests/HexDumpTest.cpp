/*
 * Checks the text that HexDump makes of an encoded value. A table of cases is run through both
 * toString and the stream operator, which have to agree. The number of bytes to dump is not passed
 * in: it comes from the head of the value, so the table inputs are complete encodings. The
 * remaining tests cover the default arguments, the static helpers for single bytes, and a head
 * without a defined size.
 */
#include "tulvex/HexDump.h"

#include "TestUtil.h"
#include "tulvex/Exception.h"
#include "tulvex/Slice.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::HexDump;
using brenmoor::tulvex::Slice;
using tulvex_test::fromHex;

namespace {

struct DumpCase {
  char const* bytes;
  int valuesPerLine;
  char const* separator;
  char const* header;
  char const* expected;
};

// A short string of 15 (head 0x4f) or 16 (head 0x50) bytes gives a value of
// exactly 16 or 17 bytes.
#define HEX16 "4f 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f"
#define HEX17 "50 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70"
#define TXT16 "0x4f 0x61 0x62 0x63 0x64 0x65 0x66 0x67 0x68 0x69 0x6a 0x6b 0x6c 0x6d 0x6e 0x6f"

// A break comes only when another byte follows a full line: HEX16 fills its line exactly and gets
// none, while HEX17 has one before its last byte. Zero and negative counts both turn breaks off.
DumpCase const dumpCases[] = {
    {"1a", 16, " ", "0x", "0x1a"},
    {"02 03 31", 16, " ", "0x", "0x02 0x03 0x31"},
    {"02 03 31", 0, "", "", "020331"},
    {"c0 02 ff ab", 16, " ", "0x", "0xc0 0x02 0xff 0xab"},
    {HEX16, 16, " ", "0x", TXT16},
    {HEX17, 16, " ", "0x",
     "0x50 0x61 0x62 0x63 0x64 0x65 0x66 0x67 0x68 0x69 0x6a 0x6b 0x6c 0x6d 0x6e 0x6f \n0x70"},
    {HEX17, 0, " ", "0x",
     "0x50 0x61 0x62 0x63 0x64 0x65 0x66 0x67 0x68 0x69 0x6a 0x6b 0x6c 0x6d 0x6e 0x6f 0x70"},
    {HEX17, -3, ",", "", "50,61,62,63,64,65,66,67,68,69,6a,6b,6c,6d,6e,6f,70"},
    // Every line but the last ends with the separator and a line break.
    {"02 05 31 32 33", 2, ", ", "\\x", "\\x02, \\x05, \n\\x31, \\x32, \n\\x33"},
    {"02 05 31 32 33", 1, "", "", "02\n05\n31\n32\n33"},
    {"02 04 31 32", 2, " ", "0x", "0x02 0x04 \n0x31 0x32"},
};

TEST(HexDumpTest, RendersBytesSeparatorsAndLineBreaks) {
  for (auto const& c : dumpCases) {
    SCOPED_TRACE(c.expected);
    auto const bytes = fromHex(c.bytes);
    HexDump const dump(Slice(bytes.data()), c.valuesPerLine, c.separator, c.header);
    EXPECT_EQ(dump.toString(), c.expected);
    std::ostringstream stream;
    // The bar would show anything the stream operator added after the dump.
    stream << dump << '|';
    EXPECT_EQ(stream.str(), std::string(c.expected) + "|");
  }
}

TEST(HexDumpTest, DefaultsAreSixteenPerLineBlankAndPrefix) {
  auto const bytes = fromHex(HEX17);
  EXPECT_EQ(
      HexDump(Slice(bytes.data())).toString(),
      "0x50 0x61 0x62 0x63 0x64 0x65 0x66 0x67 0x68 0x69 0x6a 0x6b 0x6c 0x6d 0x6e 0x6f \n0x70");
}

TEST(HexDumpTest, SingleBytes) {
  std::string out = "x";
  HexDump::appendHex(out, 0x00);
  HexDump::appendHex(out, 0x09);
  HexDump::appendHex(out, 0xa0);
  HexDump::appendHex(out, 0xff);
  EXPECT_EQ(out, "x0009a0ff");
  EXPECT_EQ(HexDump::toHex(0x1a, "0x"), "0x1a");
  EXPECT_EQ(HexDump::toHex(0xab), "0xab");
  EXPECT_EQ(HexDump::toHex(0x0f, ""), "0f");
}

TEST(HexDumpTest, MalformedHeadPropagatesTheSizeError) {
  // 0x15 has no defined size, so the dump cannot know where to stop and has to throw.
  uint8_t const head[] = {0x15};
  EXPECT_THROW(HexDump(Slice(head)).toString(), Exception);
}

} // namespace
