// tulvex-dump as a user runs it: every layout, tags, --depth, --hex, and
// damaged input dumped up to its first defect.

#include "TestUtil.h"
#include "ToolRunner.h"
#include "tulvex/Builder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tulvex_test::runTool;
using tulvex_test::TempDir;

namespace {

// TULVEX_TOOLS_DIR has to name the directory that directly holds the built tool; the whole suite
// runs the program found there.
std::string const dumpTool = std::string(TULVEX_TOOLS_DIR) + "/tulvex-dump";

// One run of the tool, together with the exact output and exit status it has to give.
struct Case {
  char const* what;
  std::vector<std::string> args;
  // The input as hex digits and blanks. It reaches the tool unconverted, since --hex leaves the
  // decoding to the tool.
  char const* hex;
  char const* out;
  // In these tables 0 goes with a complete dump and 1 with output that ends in a defect line.
  int status;
};

// Runs the cases one after another and compares the whole output, not parts of it. Standard error
// must stay empty even for damaged input, because the tool reports a defect as a line of its
// normal output.
void runCases(std::vector<Case> const& cases) {
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // Added behind the case's own arguments, so that an option given as two words, such as --depth
    // 1, keeps its value next to it.
    args.push_back("--hex");
    auto const r = runTool(dumpTool, args, c.hex);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.status, r.status);
  }
}

// The first column is the offset from the start of the input, while index entries count from the
// start of their own value. In the first case the array /a starts at 8 and has index [3 4], so its
// members are listed at 11 and 12. The object's index [6 3] puts /a, keyed at 6, before /b, keyed
// at 3.
TEST(DumpToolTest, EveryLayout) {
  runCases({
      {"sorted object with nested array",
       {},
       // {"b":1,"a":[1,"x"]}
       "0b 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 06 03",
       "0  0b  (root)  object  size 18  sorted index, width 1, count 2, index [6 3]\n"
       "8  06  /a  array  size 8  key at 6  indexed, width 1, count 2, index [3 4]\n"
       "11  31  /a/0  smallint  size 1\n"
       "12  41  /a/1  string  size 2\n"
       "5  31  /b  smallint  size 1  key at 3\n",
       0},
      {"compact object, keys that need escaping",
       {},
       // {"a/b":[1,2],"~":{}} compact
       "14 0f 43 61 2f 62 13 05 31 32 02 41 7e 0a 02",
       "0  14  (root)  object  size 15  compact, count 2\n"
       "6  13  /a~1b  array  size 5  key at 2  compact, count 2\n"
       "8  31  /a~1b/0  smallint  size 1\n"
       "9  32  /a~1b/1  smallint  size 1\n"
       "13  0a  /~0  object  size 1  key at 11  empty\n",
       0},
      {"unindexed array with padding, tagged members",
       {},
       "03 0f 00 00 00 00 00 00 00 ee 07 31 ee 08 32",
       "0  03  (root)  array  size 15  no index, width 2, count 2, member size 3\n"
       "9  ee  /0  tagged  size 3  tag 7\n"
       "11  31  /0  smallint  size 1\n"
       "12  ee  /1  tagged  size 3  tag 8\n"
       "14  32  /1  smallint  size 1\n",
       0},
      {"8-byte widths: count after the index table",
       {},
       "09 23 00 00 00 00 00 00 00 31 32 09 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00"
       " 02 00 00 00 00 00 00 00",
       "0  09  (root)  array  size 35  indexed, width 8, count 2, index [9 10]\n"
       "9  31  /0  smallint  size 1\n"
       "10  32  /1  smallint  size 1\n",
       0},
      {"--depth 1 stops below the first level",
       {"--depth", "1"},
       "02 06 02 04 31 32",
       "0  02  (root)  array  size 6  no index, width 1, count 1, member size 4\n"
       "2  02  /0  array  size 4  no index, width 1, count 2, member size 1\n",
       0},
      {"--depth=0", {"--depth=0"}, "01", "0  01  (root)  array  size 1  empty\n", 0},
  });
}

// The line of the damaged value is still printed, with a question mark for what could not be read.
// In the first case the inner array 06 05 31 claims 0x31 = 49 members in 5 bytes, so its count is
// shown but its index is not.
TEST(DumpToolTest, DamagedInputUpToTheFirstDefect) {
  runCases({
      {"an index entry outside the value: the members before it are dumped",
       {},
       "06 09 02 31 06 05 31 03 04",
       "0  06  (root)  array  size 9  indexed, width 1, count 2, index [3 4]\n"
       "3  31  /0  smallint  size 1\n"
       "4  06  /1  array  size 5  indexed, width 1, count 49, index ?\n"
       "4  defect: Array index table is out of bounds\n",
       1},
      {"a member longer than its array",
       {},
       "06 08 02 31 45 61 03 04",
       "0  06  (root)  array  size 8  indexed, width 1, count 2, index [3 4]\n"
       "3  31  /0  smallint  size 1\n"
       "4  45  /1  string  size 6\n"
       "4  defect: given buffer length is unequal to actual length of Slice in buffer\n",
       1},
      {"a byte length past the input",
       {},
       "0b 30 01 41 61 31 03",
       "0  0b  (root)  object  size 48\n"
       "0  defect: Object length is out of bounds\n",
       1},
      // Lengths too small for their own header must not be taken as sizes.
      {"a byte length shorter than the header",
       {},
       "02 05 03 02 00",
       "0  02  (root)  array  size 5  no index, width 1, count 1, member size 2\n"
       "2  03  /0  array  size 2  no index, width 2, count ?\n"
       "2  defect: given buffer length is unequal to actual length of Slice in buffer\n",
       1},
      {"an 8-byte-wide object shorter than its count",
       {},
       "02 0b 0e 09 00 00 00 00 00 00 00",
       "0  02  (root)  array  size 11  no index, width 1, count 1, member size 9\n"
       "2  0e  /0  object  size 9  sorted index, width 8, count ?\n"
       "2  defect: given buffer length is unequal to actual length of Slice in buffer\n",
       1},
      {"a compact byte length of 0",
       {},
       "13 05 13 00 01",
       "0  13  (root)  array  size 5  compact, count 1\n"
       "2  13  /0  array  size ?\n"
       "2  defect: given buffer length is unequal to actual length of Slice in buffer\n",
       1},
      {"a head without a type",
       {},
       "15",
       "0  15  (root)  none  size ?\n"
       "0  defect: Invalid type found in binary data\n",
       1},
      {"empty input", {}, "", "0  defect: length 0 is invalid for any Tulvex value\n", 1},
  });
}

// Bad usage ends with status 2: a depth that is no number, a negative depth, or two input files.
TEST(DumpToolTest, UsageAndDeepInput) {
  EXPECT_EQ(2, runTool(dumpTool, {"--depth=x"}).status);
  EXPECT_EQ(2, runTool(dumpTool, {"--depth=-1"}).status);
  EXPECT_EQ(2, runTool(dumpTool, {"a", "b"}).status);
  EXPECT_EQ(0, runTool(dumpTool, {"--help"}).status);
  EXPECT_EQ("tulvex-dump 0.1.0\n", runTool(dumpTool, {"--version"}).out);
  auto const missing = runTool(dumpTool, {"/nonexistent"});
  EXPECT_EQ("Cannot read infile '/nonexistent': No such file or directory\n", missing.err);
  // The walk keeps its own stack: 10,000 levels are dumped in full.
  brenmoor::tulvex::Builder b;
  // The arrays are opened one inside the other and then closed, so the innermost is empty and the
  // others hold one member.
  for (int i = 0; i < 10000; ++i)
    b.openArray();
  for (int i = 0; i < 10000; ++i)
    b.close();
  // The bytes go in raw, without --hex, and the depth limit lies above the 10,000 levels so that
  // it cuts nothing off.
  auto const deep = runTool(dumpTool, {"--depth=20000"}, b.toByteString());
  EXPECT_EQ(0, deep.status) << deep.err;
  // An array takes one output line here, so the number of newlines equals the number of levels.
  EXPECT_EQ(10000, std::count(deep.out.begin(), deep.out.end(), '\n'));
}

// Damaged byte by byte, every layout is dumped without a crash or a read
// outside the input (which the sanitizer build reports on standard error).
TEST(DumpToolTest, SurvivesDamagedInput) {
  // Holds raw bytes, as the runs below do without --hex.
  std::vector<std::string> seeds;
  for (char const* hex : {"0b 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 06 03",
                          "14 0f 43 61 2f 62 13 05 31 32 02 41 7e 0a 02",
                          "09 23 00 00 00 00 00 00 00 31 32 09 00 00 00 00 00 00 00 0a 00 00 00"
                          " 00 00 00 00 02 00 00 00 00 00 00 00",
                          "03 0f 00 00 00 00 00 00 00 ee 07 31 ee 08 32",
                          "0f 0d 02 bf 01 00 00 00 00 00 00 00 61 31 03"}) {
    auto const b = tulvex_test::fromHex(hex);
    seeds.emplace_back(b.begin(), b.end());
  }
  // A fixed start value gives the same damage in each run, so a failure can be repeated.
  uint32_t state = 99;
  // A linear congruential generator modulo 2^32. Its lowest bits repeat after short periods, so
  // they are shifted out before use.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (auto const& seed : seeds) {
    for (int i = 0; i < 25; ++i) {
      std::string damaged = seed;
      // The limit is drawn again at each check: the first edit is certain, a second and a third
      // may follow, a fourth cannot.
      for (int e = 0; e < 1 + static_cast<int>(next() % 3); ++e) {
        std::size_t const at = next() % damaged.size();
        if (next() % 4 == 0) {
          // At least one byte is kept, otherwise the modulo by the size in a further edit would
          // divide by zero.
          damaged.resize(std::max<std::size_t>(1, at));
        } else {
          damaged[at] = static_cast<char>(next());
        }
      }
      auto const r = runTool(dumpTool, {}, damaged);
      std::string const shown =
          tulvex_test::toHexText(reinterpret_cast<uint8_t const*>(damaged.data()), damaged.size());
      // A crash would show up as some other status. The hex text in the message lets the input be
      // fed to the tool again.
      ASSERT_TRUE(r.status == 0 || r.status == 1) << shown << "\n" << r.err;
      EXPECT_EQ("", r.err) << shown;
      // Status and output must agree in both directions: status 1 exactly when a defect line was
      // printed.
      EXPECT_EQ(r.status == 1, r.out.find("  defect: ") != std::string::npos) << shown;
    }
  }
}

} // namespace
