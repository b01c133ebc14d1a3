// The tools' hex decoder against the plain pending-digit definition.

#include "ValueWriter.h"
#include "support/Cli.h"
#include "support/Hex.h"
#include "support/Input.h"
#include "support/Tools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// A file under /tmp, removed at the end.
struct TempFile {
  char path[32] = "/tmp/tulvex-hexfile-XXXXXX";
  int fd = ::mkstemp(path);

  ~TempFile() {
    ::close(fd);
    ::unlink(path);
  }

  void replace(std::string const& content) const {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
  }
};

// The rule as stated: a digit pairs with a pending digit, or becomes the
// pending one; every other byte drops a pending digit.
std::string referenceDecode(std::string const& text) {
  auto value = [](unsigned char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  std::string out;
  int pending = -1;
  for (char ch : text) {
    int const v = value(static_cast<unsigned char>(ch));
    if (v < 0) {
      pending = -1;
    } else if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

TEST(ToolSupportTest, HexDecoderFollowsThePairRule) {
  struct Row {
    char const* text;
    char const* bytes;
  } const rows[] = {
      {"0x1a", "\x1a"}, {"1 2", ""},
      {"abc", "\xab"},  {"18\n", "\x18"},
      {"", ""},         {"0123456789abcdefABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
  };

  for (auto const& r : rows) {
    EXPECT_EQ(tulvex_tools::decodeHex(std::string(r.text)), std::string(r.bytes)) << r.text;
  }
  // Random texts mostly of digits, so 16-digit blocks occur and are broken
  // at every position by separators and by bytes just outside the digit ranges.
  std::string const alphabet = "0123456789abcdefABCDEF0123456789abcdef/:@G`gx \n\x80\xff";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::size_t const n = rng() % 90;
    std::string text;
    bool const dense = rng() % 2 == 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t const k = dense && rng() % 16 != 0 ? rng() % 22 : rng() % alphabet.size();
      text.push_back(alphabet[k]);
    }
    ASSERT_EQ(tulvex_tools::decodeHex(text), referenceDecode(text)) << text;
  }
  // Longer texts in the layouts the tools write, pairs with blanks between
  // and unbroken lines of digits, with a few bytes changed so that the runs
  // break anywhere; decoded into new memory and in place.
  for (int round = 0; round < 4000; ++round) {
    std::size_t const n = rng() % 400;
    bool const spaced = rng() % 2 == 0;
    std::string text;
    for (std::size_t i = 0; text.size() < n; ++i) {
      text.push_back("0123456789abcdefABCDEF"[rng() % 22]);
      if (spaced ? i % 2 == 1 : i % 64 == 63) {
        text.push_back(i % 64 == 63 ? '\n' : ' ');
      }
    }
    for (int e = static_cast<int>(rng() % 4); e > 0 && !text.empty(); --e) {
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    std::string const expected = referenceDecode(text);
    ASSERT_EQ(tulvex_tools::decodeHex(text), expected) << text;
    std::string inPlace = text;
    inPlace.resize(tulvex_tools::decodeHexInPlace(inPlace.data(), inPlace.size(), 1));
    ASSERT_EQ(inPlace, expected) << text;
  }
}

// Texts large enough to be cut into pieces: the pieces decoded in place and
// moved together give what the plain decoder gives.
TEST(ToolSupportTest, HexDecodedInPlaceInPiecesMatchesTheDecoder) {
  std::mt19937 rng(11);
  auto const text = [&](std::size_t n, int separatorOneIn, std::string const& separators) {
    std::string t;
    t.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      t.push_back(rng() % separatorOneIn == 0 ? separators[rng() % separators.size()]
                                              : "0123456789abcdefABCDEF"[rng() % 22]);
    }
    return t;
  };
  std::size_t const big = (std::size_t{1} << 24) + 12345;
  std::string lines;
  for (std::size_t i = 0; lines.size() < big; ++i) {
    // Lines of odd and even lengths, so pieces may start after a lone digit.
    lines += text(1 + i % 70, 1000, "x") + "\n";
  }

  struct Case {
    char const* what;
    std::string input;
  } const cases[] = {
      {"lines", lines},
      {"rare separators", text(big, 50000, " \n\x80G")},
      {"no separator at all", text(big, 1 << 30, " ")},
      {"small", text(4000, 7, " \n")},
  };

  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const expected = tulvex_tools::decodeHex(c.input);
    for (std::size_t parts : {1, 3, 8}) {
      std::string buffer = c.input;
      std::size_t const n = tulvex_tools::decodeHexInPlace(buffer.data(), buffer.size(), parts);
      ASSERT_EQ(n, expected.size()) << parts << " parts";
      ASSERT_TRUE(buffer.compare(0, n, expected) == 0) << parts << " parts";
    }
  }
}

// Hex text decoded while it is read from a file, in pieces and in steps:
// the bytes of the plain decoder, wherever the pieces and steps fall.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3 warns inside std::string's _M_replace on "x" + digits(...)
// (GCC bug 105329, a false -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(ToolSupportTest, HexFileDecodedInPiecesMatchesTheDecoder) {
  std::mt19937 rng(13);
  auto const digits = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i)
      t.push_back("0123456789abcdefABCDEF"[rng() % 22]);
    return t;
  };
  std::size_t const mib = std::size_t{1} << 20;
  std::string lines;
  for (std::size_t i = 0; lines.size() < 5 * mib; ++i) {
    lines += digits(1 + i % 70) + (i % 9 == 0 ? " " : "\n");
  }

  // A third of the text becomes bytes: the pieces are moved far, in chunks
  // on several threads.
  std::string pairs;
  for (std::size_t i = 0; pairs.size() < 3 * mib; ++i) {
    pairs += digits(2) + (i % 32 == 31 ? "\n" : " ");
  }

  struct Case {
    char const* what;
    std::string text;
  } const cases[] = {
      {"lines", lines},
      {"pairs with blanks", pairs},
      // Runs of digits longer than a step, of odd and even lengths.
      {"separators further apart than a step", digits(mib + 3) + "\n" + digits(2 * mib) + " " +
                                                   digits(mib + mib / 2 + 1) + "\n" + digits(7)},
      {"no separator at all", digits(3 * mib + 1)},
      // Steps then start with an odd number of digits carried over.
      {"one separator in front", std::string(1, 'x').append(digits(3 * mib))},
      {"a lone digit at the end", lines + "7"},
      {"one byte", "a"},
  };

  TempFile file;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    file.replace(c.text);
    std::string const expected = tulvex_tools::decodeHex(c.text);
    for (bool mapped : {false, true}) {
      for (std::size_t parts : {1, 3, 8}) {
        std::string out(c.text.size() / 2 + 1, '\0');
        std::size_t n = 0;
        ASSERT_TRUE(tulvex_tools::decodeHexFileConcurrently(file.fd, c.text.size(), parts,
                                                            out.data(), n, mib, mapped))
            << parts << " parts, mapped " << mapped;
        ASSERT_EQ(n, expected.size()) << parts << " parts, mapped " << mapped;
        ASSERT_TRUE(out.compare(0, n, expected) == 0) << parts << " parts, mapped " << mapped;
      }
    }
  }
  // A file that does not end where it was said to: it changed meanwhile.
  file.replace(lines);
  std::string out(lines.size(), '\0');
  std::size_t n = 0;
  for (bool mapped : {false, true}) {
    for (std::size_t said : {lines.size() + 10, lines.size() - 10}) {
      EXPECT_FALSE(
          tulvex_tools::decodeHexFileConcurrently(file.fd, said, 3, out.data(), n, mib, mapped))
          << said;
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(ToolSupportTest, FileReadInRanges) {
  char path[] = "/tmp/tulvex-ranges-XXXXXX";
  int const fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(3 * (std::size_t{1} << 20) + 17, '\0');
  std::mt19937 rng(5);
  for (char& ch : content) {
    ch = static_cast<char>(rng());
  }
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  for (std::size_t parts : {1, 2, 7}) {
    std::string out(content.size(), '\0');
    EXPECT_TRUE(tulvex_tools::readRangesConcurrently(fd, out.data(), out.size(), parts));
    EXPECT_TRUE(out == content) << parts << " parts";
  }
  // A file that ends before the size asked for (it shrank meanwhile).
  std::string out(content.size() + 100, '\0');
  EXPECT_FALSE(tulvex_tools::readRangesConcurrently(fd, out.data(), out.size(), 3));
  ::close(fd);
  ::unlink(path);
}

} // namespace

namespace {

// The reader with thresholds of a few bytes takes the paths of large files
// (ranges on several threads, hex decoded while read or in pieces): the
// bytes are those of a plain read and decode.
TEST(ToolSupportTest, InputReadWithSmallThresholdsMatchesAPlainRead) {
  std::mt19937 rng(17);
  std::string binary(5000, '\0');
  for (char& ch : binary) {
    ch = static_cast<char>(rng());
  }
  std::string hex;
  for (std::size_t i = 0; i < 7001; ++i) {
    hex.push_back(i % 37 == 36 ? '\n' : "0123456789abcdefABCDEF"[rng() % 22]);
  }
  TempFile file;
  for (bool isHex : {false, true}) {
    std::string const& text = isHex ? hex : binary;
    file.replace(text);
    std::string const expected = isHex ? tulvex_tools::decodeHex(text) : text;
    for (unsigned threads : {1U, 3U}) {
      for (std::size_t concurrentBytes : {std::size_t{64}, std::size_t{1} << 30}) {
        for (bool map : {false, true}) {
          tulvex_tools::ReadSettings settings;
          settings.threads = threads;
          settings.concurrentBytes = concurrentBytes;
          settings.readStep = 100;
          settings.concurrentHexBytes = 64;
          settings.mapFiles = map;
          auto r = tulvex_tools::readInput(file.path, isHex, settings);
          ASSERT_EQ(r.openError, 0);
          ASSERT_EQ(r.readError, 0);
          EXPECT_EQ(map && !isHex, r.bytes.mapped());
          EXPECT_TRUE(std::string(r.bytes.data(), r.bytes.size()) == expected)
              << isHex << " " << threads << " " << concurrentBytes << " " << map;
          if (r.bytes.mapped()) {
            // Room asked of a mapping moves the bytes to memory of their own.
            r.bytes.reserve(r.bytes.size() + 1);
            EXPECT_FALSE(r.bytes.mapped());
            r.bytes.data()[r.bytes.size()] = 'x';
            EXPECT_TRUE(std::string(r.bytes.data(), r.bytes.size()) == expected);
          }
        }
      }
    }
  }
  auto const missing = tulvex_tools::readInput("/nonexistent/file", false, {});
  EXPECT_EQ(missing.openError, ENOENT);
  tulvex_tools::ReadSettings mapping;
  mapping.mapFiles = true;
  for (tulvex_tools::ReadSettings const& settings : {tulvex_tools::ReadSettings{}, mapping}) {
    auto const directory = tulvex_tools::readInput("/tmp", false, settings);
    EXPECT_EQ(directory.readError, EISDIR);
    EXPECT_EQ(directory.bytes.size(), 0u);
    file.replace("");
    auto const empty = tulvex_tools::readInput(file.path, false, settings);
    EXPECT_EQ(empty.readError, 0);
    EXPECT_EQ(empty.bytes.size(), 0u);
  }
}

} // namespace

namespace {

TEST(ToolSupportTest, PlaceOfAByteInJsonText) {
  struct Row {
    char const* text;
    uint64_t offset;
    char const* place;
  } const rows[] = {
      {"", 0, "line 1, column 1 (byte 0)"},
      {"[1,", 3, "line 1, column 4 (byte 3)"},
      {"[\n1,\n", 5, "line 3, column 1 (byte 5)"},
      {"{\"a\":\n  x}", 8, "line 2, column 3 (byte 8)"},
      // Columns count bytes, as the parser's offsets do: "é" and "€" are five.
      {"\"\xc3\xa9\xe2\x82\xac\" x", 8, "line 1, column 9 (byte 8)"},
      {"\r\n\r\n x", 5, "line 3, column 2 (byte 5)"},
  };

  for (Row const& r : rows) {
    EXPECT_EQ(r.place, tulvex_tools::placeInText(r.text, r.offset)) << r.text;
  }
  // Bytes skipped in front (a byte order mark) count in the byte offset only.
  EXPECT_EQ("line 1, column 2 (byte 4)", tulvex_tools::placeInText("{x", 1, 3));
}

} // namespace

namespace {

// tulvex-validate in process with thresholds of a few bytes, so that a
// value of a few KB is read in ranges and its hex text decoded in pieces:
// verdicts and messages are those of the default settings.
TEST(ToolSupportTest, ValidateWithSmallThresholdsSaysWhatTheDefaultsSay) {
  // An indexed array (1-byte widths would not reach) of 300 short strings.
  std::string value = "\x07";
  std::string members;
  std::string index;
  std::size_t middle = 0;
  for (int i = 0; i < 300; ++i) {
    std::size_t const at = 5 + members.size();
    if (i == 150)
      middle = at;
    index.push_back(static_cast<char>(at & 0xff));
    index.push_back(static_cast<char>(at >> 8));
    members.push_back(static_cast<char>(0x40 + 1 + i % 5));
    members.append(static_cast<std::size_t>(1 + i % 5), 'a');
  }
  std::size_t const size = 5 + members.size() + index.size();
  value += std::string{static_cast<char>(size & 0xff), static_cast<char>(size >> 8), 44, 1};
  value += members + index;
  std::string broken = value;
  broken[middle] = static_cast<char>(broken[middle] + 1); // runs into the next member
  // Objects: sorted keys in storage order (an index table that the runs
  // check) and a compact one, hopped in pieces; each broken in its middle.
  tulvex_test::MemberList pairs;
  for (int i = 0; i < 300; ++i) {
    pairs.add(tulvex_test::stringValue("key" + std::to_string(1000 + i)),
              tulvex_test::stringValue(std::string(static_cast<std::size_t>(i % 7), 'v')));
  }
  auto const bytesOf = [](tulvex_test::Bytes const& b) { return std::string(b.begin(), b.end()); };
  std::string const indexedObject =
      bytesOf(tulvex_test::objectValue(pairs, {tulvex_test::Layout::Indexed, 2}));
  std::string const compactObject =
      bytesOf(tulvex_test::objectValue(pairs, {tulvex_test::Layout::Compact}));
  auto const breakKey = [&](std::string bytes, std::size_t firstKey) {
    bytes[firstKey + pairs.offsets[150]] = '\x18'; // a null key
    return bytes;
  };
  std::size_t const indexedFirst = 5; // head, byte length, count
  std::size_t const compactFirst = compactObject.size() - pairs.data.size() - 2; // count: 2 bytes
  auto hexOf = [](std::string const& bytes) {
    std::string text;
    tulvex_tools::appendHexText(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                                0, bytes.size(), text);
    return text;
  };
  tulvex_tools::ToolSettings small;
  small.read.threads = 3;
  small.read.concurrentBytes = 64;
  small.read.readStep = 100;
  small.read.concurrentHexBytes = 64;
  small.concurrentValidationBytes = 64;
  TempFile file;

  struct Case {
    char const* what;
    std::string content;
    bool hex;
    int status;
  } const cases[] = {
      {"value", value, false, 0},
      {"hex text", hexOf(value), true, 0},
      {"broken value", broken, false, 1},
      {"broken hex text", hexOf(broken), true, 1},
      {"indexed object", indexedObject, false, 0},
      {"broken indexed object", breakKey(indexedObject, indexedFirst), false, 1},
      {"compact object", compactObject, false, 0},
      {"broken compact object", breakKey(compactObject, compactFirst), false, 1},
  };

  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    file.replace(c.content);
    std::string program = "tulvex-validate";
    std::string option = "--hex";
    std::string path = file.path;
    char* argv[] = {program.data(), c.hex ? option.data() : path.data(), path.data(), nullptr};
    int const argc = c.hex ? 3 : 2;
    std::ostringstream out[2];
    std::ostringstream err[2];
    int const defaults = tulvex_tools::runValidate(argc, argv, out[0], err[0]);
    int const split = tulvex_tools::runValidate(argc, argv, out[1], err[1], small);
    EXPECT_EQ(c.status, defaults) << err[0].str();
    EXPECT_EQ(defaults, split);
    EXPECT_EQ(out[0].str(), out[1].str());
    EXPECT_EQ(err[0].str(), err[1].str());
  }
}

} // namespace

namespace {

// tulvex-from-json --lines -o writes the array to its new file as it goes
// once the members reach a threshold, here a few KB: the file holds the
// bytes that the builder lays out in memory, in each layout it may choose.
TEST(ToolSupportTest, FromJsonLinesIntoAFileAsTheyComeLaysOutWhatTheBuilderDoes) {
  auto records = [](int count, int spread) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % spread, 'x') + "\"}\n";
    }
    return text;
  };
  std::string sameSize;
  for (int i = 0; i < 2000; ++i) {
    sameSize += i % 7 == 0 ? "\n" : "[1,\"ab\"]\n";
  }
  // The builder lays out a large compound by its depth: members holding
  // arrays of more than 4 KB.
  std::string nested;
  for (int i = 0; i < 5; ++i) {
    nested += "{\"a\":[";
    nested += std::to_string(i);
    for (int k = 0; k < 1500; ++k) {
      nested += ',';
      nested += std::to_string(k);
    }
    nested += "]}\n";
  }
  tulvex_tools::ToolSettings small;
  small.streamedLinesBytes = 4096;
  TempFile input;
  std::string const output = std::string(input.path) + ".tlv";

  struct Case {
    char const* what;
    std::string lines;
  } const cases[] = {
      {"below the threshold", "1\n[2]\n{\"a\":3}\n"},
      {"index entries of 2 bytes", records(300, 40)},
      {"index entries of 4 bytes", records(3000, 200)},
      {"members of one size, no index table", sameSize},
      {"members holding large arrays", nested},
      {"an error after the first members went out", records(3000, 200) + "[1,]\n"},
      // Inside the array a line may hold one level less than a document.
      {"a line nested as deep as a document may be",
       records(300, 40) + std::string(10000, '[') + std::string(10000, ']')},
  };

  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    input.replace(c.lines);
    std::string program = "tulvex-from-json";
    std::string lines = "--lines";
    std::string outfile = "-o" + output;
    std::string path = input.path;
    char* inMemory[] = {program.data(), lines.data(), path.data(), nullptr};
    char* intoFile[] = {program.data(), lines.data(), outfile.data(), path.data(), nullptr};
    std::ostringstream out[2];
    std::ostringstream err[2];
    int const expected = tulvex_tools::runFromJson(3, inMemory, out[0], err[0]);
    int const status = tulvex_tools::runFromJson(4, intoFile, out[1], err[1], small);
    EXPECT_EQ(expected, status);
    EXPECT_EQ(err[0].str(), err[1].str());
    std::ifstream written(output, std::ios::binary);
    if (expected == 0) {
      std::ostringstream read;
      read << written.rdbuf();
      std::string const bytes = read.str();
      EXPECT_TRUE(bytes == out[0].str()) << bytes.size() << " bytes, not " << out[0].str().size();
    } else {
      EXPECT_FALSE(written.is_open());
    }
    ::unlink(output.c_str());
  }
}

} // namespace
