// Runs the built tulvex-validate as a user would and compares its exact output.

#include "ToolRunner.h"

#include <cctype>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using tulvex_test::runTool;
using tulvex_test::TempDir;

namespace {

std::string const tool = std::string(TULVEX_TOOLS_DIR) + "/tulvex-validate";

std::string usageText(std::string const& argv0) {
  return "Usage: " + argv0 +
         " [OPTIONS] INFILE\n"
         "This program reads the Tulvex INFILE into a string and \n"
         "validates it. Will work only for input files up to 2 GB size.\n"
         "Available options are:\n"
         " --hex                     try to turn hex-encoded input into binary tulvex\n";
}

std::string validLine(std::string const& name) {
  return "The tulvex in infile '" + name + "' is valid\n";
}

std::string errorLine(std::string const& name, std::string const& what) {
  return "An exception occurred while processing infile '" + name + "': " + what + "\n";
}

std::string const stdinName = "/proc/self/fd/0";
std::string const lengthZero = "length 0 is invalid for any Tulvex value";
std::string const unequal = "given buffer length is unequal to actual length of Slice in buffer";

struct Case {
  char const* name;
  std::vector<std::string> args;
  std::string input; // standard input
  std::string out;
  std::string err;
  int status;
};

TEST(ValidateToolTest, StandardInputAndHex) {
  Case const cases[] = {
      {"no arguments read stdin", {}, "\x18", validLine(stdinName), "", 0},
      {"dash reads stdin", {"-"}, "\x18", validLine(stdinName), "", 0},
      {"hex alone reads stdin as hex", {"--hex"}, "18", validLine(stdinName), "", 0},
      {"hex with newline", {"--hex"}, "18\n", validLine(stdinName), "", 0},
      {"hex given twice", {"--hex", "--hex"}, "18", validLine(stdinName), "", 0},
      {"x drops the pending digit", {"--hex"}, "0x1a", validLine(stdinName), "", 0},
      {"separated digits vanish", {"--hex"}, "1 8", "", errorLine(stdinName, lengthZero), 1},
      // "abc" gives the single byte 0xab: a short string missing its text.
      {"odd digit dropped", {"--hex"}, "abc", "", errorLine(stdinName, unequal), 1},
      {"empty input", {}, "", "", errorLine(stdinName, lengthZero), 1},
      {"trailing byte", {}, std::string("\x18\x18", 2), "", errorLine(stdinName, unequal), 1},
      {"invalid head",
       {},
       "\x15",
       "",
       errorLine(stdinName, "Invalid type found in binary data"),
       1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTool(tool, c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(ValidateToolTest, ArgumentScan) {
  TempDir dir;
  std::string const good = dir.write("good.tv", "\x18");
  dir.write("--help", "\x19");
  dir.write("--", "\x1a");
  std::string const missing = dir.path() + "/missing.tv";
  Case const cases[] = {
      {"a file", {good}, "", validLine(good), "", 0},
      {"-- then --help is a file name", {"--", "--help"}, "", validLine("--help"), "", 0},
      {"-- then -- is a file name", {"--", "--"}, "", validLine("--"), "", 0},
      {"--hex after -- is a file name", {"--", "--hex"}, "", "", "Cannot read infile '--hex'\n", 1},
      {"unknown option is a file name", {"--bogus"}, "", "", "Cannot read infile '--bogus'\n", 1},
      {"empty argument is a file name", {""}, "", "", "Cannot read infile ''\n", 1},
      {"missing file", {missing}, "", "", "Cannot read infile '" + missing + "'\n", 1},
      {"two file names", {good, good}, "", usageText(tool), "", 1},
      {"two file names then --help", {good, good, "--help"}, "", usageText(tool), "", 1},
      {"file then --help, file not opened", {missing, "--help"}, "", usageText(tool), "", 0},
      {"--help", {"--help"}, "", usageText(tool), "", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTool(tool, c.args, c.input, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(ValidateToolTest, UsageNamesTheCommandAsTyped) {
  auto r = runTool(tool, {"--help"}, "", "", "./some/path/tulvex-validate");
  EXPECT_EQ(r.out, usageText("./some/path/tulvex-validate"));
  EXPECT_EQ(r.status, 0);
}

TEST(ValidateToolTest, FilesOfEveryKind) {
  TempDir dir;
  std::string const empty = dir.write("empty.tv", "");
  std::string const hexFile = dir.write("null.hex", "18\n");
  std::string const bigString = [] {
    // A long string larger than one 32768-byte read chunk.
    std::string s(1 + 8 + 100000, 'x');
    s[0] = '\xbf';
    uint64_t n = 100000;
    for (int i = 0; i < 8; ++i)
      s[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
  }();
  std::string const big = dir.write("big.tv", bigString);
  std::string const bigCut = dir.write("bigcut.tv", bigString.substr(0, bigString.size() - 1));

  EXPECT_EQ(runTool(tool, {empty}).err, errorLine(empty, lengthZero));
  auto r = runTool(tool, {"--hex", hexFile});
  EXPECT_EQ(r.out, validLine(hexFile));
  EXPECT_EQ(runTool(tool, {big}).out, validLine(big));
  EXPECT_EQ(runTool(tool, {bigCut}).err, errorLine(bigCut, unequal));
  // A directory opens but cannot be read: the bytes read so far (none) are validated.
  auto d = runTool(tool, {dir.path()});
  EXPECT_EQ(d.err, errorLine(dir.path(), lengthZero));
  EXPECT_EQ(d.status, 1);
}

TEST(ValidateToolTest, UnreadableFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root can read any file";
  }
  TempDir dir;
  std::string const p = dir.write("secret.tv", "\x18");
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  auto r = runTool(tool, {p});
  EXPECT_EQ(r.err, "Cannot read infile '" + p + "'\n");
  EXPECT_EQ(r.status, 1);
}

} // namespace

namespace {

// Hex text of a long string value with separators between pairs at varied
// places, so pairs straddle every position of the decoder's 16-digit blocks.
TEST(ValidateToolTest, LongHexTextWithSeparators) {
  std::string bytes = "\xbf";
  uint64_t const n = 1000;
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  for (uint64_t i = 0; i < n; ++i)
    bytes.push_back(static_cast<char>('A' + i % 26));
  static char const digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char const b = static_cast<unsigned char>(bytes[i]);
    text.push_back(digits[b >> 4]);
    text.push_back(i % 3 == 0 ? static_cast<char>(std::toupper(digits[b & 0xf])) : digits[b & 0xf]);
    if (i % 7 == 3)
      text.push_back(' ');
    if (i % 11 == 5)
      text += "\n,";
  }
  auto r = runTool(tool, {"--hex"}, text);
  EXPECT_EQ(r.out, validLine(stdinName));
  EXPECT_EQ(r.status, 0);
  // A lone digit between separators vanishes; one in front of a pair shifts the
  // pairs up to the next separator, and the value no longer fits.
  std::string broken = text;
  broken.insert(broken.size() / 2, " 7 0");
  auto b = runTool(tool, {"--hex"}, broken);
  EXPECT_EQ(b.out, validLine(stdinName)) << "a lone digit between separators vanishes";
  broken.insert(broken.begin(), '7');
  EXPECT_EQ(runTool(tool, {"--hex"}, broken).status, 1);
}

} // namespace

namespace {

// Values large enough to be read, decoded and validated by several threads:
// the verdicts and messages are those of the small ones.
TEST(ValidateToolTest, LargeFilesAndTheirHexText) {
  // An array with 4-byte index of 200,000 strings of 99 bytes.
  constexpr uint32_t count = 200000;
  constexpr uint32_t member = 100;
  constexpr uint32_t header = 9;
  uint32_t const size = header + count * member + count * 4;
  std::string value;
  value.reserve(size);
  auto put32 = [&value](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  value.push_back('\x08');
  put32(size);
  put32(count);
  for (uint32_t i = 0; i < count; ++i) {
    value.push_back(static_cast<char>(0x40 + member - 1));
    value.append(member - 1, static_cast<char>('a' + i % 26));
  }
  for (uint32_t i = 0; i < count; ++i)
    put32(header + i * member);
  ASSERT_EQ(value.size(), size);

  static char const digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(value.size() * 2 + value.size() / 32 + 1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char const b = static_cast<unsigned char>(value[i]);
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xf]);
    if (i % 32 == 31)
      hex.push_back('\n');
  }

  // A member near the middle one byte shorter than the index says.
  std::string broken = value;
  broken[header + (count / 2 + 3) * member] -= 1;

  TempDir dir;
  std::string const good = dir.write("large.tv", value);
  std::string const goodHex = dir.write("large.hex", hex);
  std::string const bad = dir.write("broken.tv", broken);
  EXPECT_EQ(runTool(tool, {good}).out, validLine(good));
  EXPECT_EQ(runTool(tool, {"--hex", goodHex}).out, validLine(goodHex));
  auto const r = runTool(tool, {bad});
  EXPECT_EQ(r.err, errorLine(bad, "Array index table is wrong"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(runTool(tool, {"--hex"}, hex).out, validLine(stdinName));
}

} // namespace

namespace {

// A file cut short while the tool reads or validates it is a file that cannot
// be read: status 1, never death by a signal (a mapped page that is gone
// raises SIGBUS).
TEST(ValidateToolTest, FileCutShortWhileValidatedIsAReadFailure) {
  TempDir dir;
  // An array without index table (head 0x05, 8-byte length) of one-byte
  // members, as bytes and as hex text (decoded from a mapping too).
  auto const value = [](std::size_t members) {
    std::string v(9 + members, '\x30');
    v[0] = '\x05';
    uint64_t const size = v.size();
    for (int i = 0; i < 8; ++i) {
      v[1 + i] = static_cast<char>(size >> (8 * i));
    }
    return v;
  };
  auto const hexText = [](std::string const& bytes) {
    std::string t;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      t += "0123456789abcdef"[static_cast<unsigned char>(bytes[i]) >> 4];
      t += "0123456789abcdef"[static_cast<unsigned char>(bytes[i]) & 0xf];
      t += i % 32 == 31 ? '\n' : ' ';
    }
    return t;
  };

  struct CutShort {
    bool hex;
    std::string text;
  } const cases[] = {
      {false, value(std::size_t{64} << 20)},
      {true, hexText(value(std::size_t{16} << 20))},
  };

  std::string const path = dir.write("big.tv", "");
  for (CutShort const& c : cases) {
    for (int delayMs : {0, 1, 3, 10, 30}) {
      SCOPED_TRACE(delayMs);
      SCOPED_TRACE(c.hex ? "hex" : "bytes");
      dir.write("big.tv", c.text);
      pid_t const child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int const devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        if (c.hex) {
          ::execl(tool.c_str(), tool.c_str(), "--hex", path.c_str(), static_cast<char*>(nullptr));
        } else {
          ::execl(tool.c_str(), tool.c_str(), path.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
      }
      ::usleep(static_cast<useconds_t>(delayMs) * 1000);
      ASSERT_EQ(::truncate(path.c_str(), 100), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_LE(WEXITSTATUS(status), 1);
    }
  }
}

} // namespace
