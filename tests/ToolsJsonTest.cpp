// tulvex-from-json and tulvex-to-json as a user runs them: arguments, output
// files, errors, hostile input, and the corpus taken through JSON -> value ->
// validate -> JSON in every layout.

#include "JsonTestCompare.h"
#include "TestUtil.h"
#include "ToolRunner.h"
#include "tulvex/Builder.h"
#include "tulvex/Validator.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using tulvex_json_test::corpusJsonFiles;
using tulvex_json_test::expectSameJson;
using tulvex_json_test::readWholeFile;
using tulvex_test::fromHex;
using tulvex_test::readFile;
using tulvex_test::runTool;
using tulvex_test::TempDir;
using tulvex_test::toHexText;

namespace {

// Runs the built command line programs as separate processes and compares their exit status,
// standard output and standard error with exact expectations. Binary values are written as hex
// text, turned into bytes on the way in and back into hex for comparison. The tests share no state
// apart from these tool paths: a test that needs files makes its own temporary directory, and
// several feed what one tool printed straight into another. The statuses form a contract: 0 for
// success, 1 for bad data or a failed read or write, 2 for wrong usage.
std::string const fromJsonTool = std::string(TULVEX_TOOLS_DIR) + "/tulvex-from-json";
std::string const toJsonTool = std::string(TULVEX_TOOLS_DIR) + "/tulvex-to-json";
std::string const validateTool = std::string(TULVEX_TOOLS_DIR) + "/tulvex-validate";

// The string is built from a range and not from a C string, so zero bytes, as in "1c 0a 00 00",
// survive into the tool's input.
std::string bytesOf(std::string const& hex) {
  auto b = fromHex(hex);
  return std::string(b.begin(), b.end());
}

// Gives the spaced form used in the expected literals, such as "02 04 31 32", so a failed
// comparison prints readable bytes.
std::string hexOf(std::string const& bytes) {
  return toHexText(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
}

// The order is whatever readdir yields, so callers sort before comparing names. A directory that
// cannot be opened gives an empty list, which fails a caller that expects a certain set or number
// of files.
std::vector<std::string> listDir(std::string const& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string const n = e->d_name;
    if (n != "." && n != "..") {
      names.push_back(n);
    }
  }
  ::closedir(d);
  return names;
}

// Probes the linked library at run time. The bytes are tag 1 around a three-byte array whose only
// member is 00, a defect visible only to a validator that looks inside the tag. Tests that depend
// on such checks ask here first and leave them out on false.
bool validatorChecksTaggedValues() {
  auto const bytes = fromHex("ee 01 02 03 00");
  try {
    brenmoor::tulvex::Validator().validate(bytes.data(), bytes.size());
    return false;
  } catch (brenmoor::tulvex::Exception const&) {
    return true;
  }
}

// True when the first newline is also the last character: "a\n" passes, "a\nb\n" and "a" do not.
// The test for emptiness has to come first because back() on an empty string is undefined.
bool oneLine(std::string const& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

} // namespace

TEST(ToolsJsonTest, HelpVersionAndUsageErrors) {
  for (auto const& tool : {fromJsonTool, toJsonTool}) {
    SCOPED_TRACE(tool);
    for (char const* flag : {"--help", "-h"}) {
      auto help = runTool(tool, {flag});
      EXPECT_EQ(0, help.status);
      // Searching backwards from position 0 can match only at the start, so this checks a prefix:
      // help must begin with the usage text and go to standard output, not to standard error.
      EXPECT_EQ(0u, help.out.rfind("Usage: ", 0));
      EXPECT_EQ("", help.err);
    }
    auto version = runTool(tool, {"--version"});
    EXPECT_EQ(0, version.status);
    // The tool must print its own base name, which is cut from the path after the last slash.
    EXPECT_EQ(tool.substr(tool.rfind('/') + 1) + " 0.1.0\n", version.out);
    // Usage errors: a message, the usage text, status 2, nothing read.
    std::vector<std::vector<std::string>> const bad = {{"--nope"}, {"a", "b"},   {"-x", "a"},
                                                       {"-o"},     {"--output"}, {"--help=1"}};
    // These rows cover an unknown option, two input files, an unknown short option before a file,
    // both spellings of an option lacking its value, and a value given to a flag that takes none.
    for (auto const& args : bad) {
      auto r = runTool(tool, args);
      EXPECT_EQ(2, r.status) << args[0];
      EXPECT_EQ("", r.out);
      EXPECT_NE(std::string::npos, r.err.find("Usage: ")) << args[0];
    }
    // A directory and a missing file are data errors that give the reason.
    TempDir dir;
    auto missing = runTool(tool, {"/nonexistent/input"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("Cannot read infile '/nonexistent/input': No such file or directory\n", missing.err);
    auto directory = runTool(tool, {dir.path()});
    EXPECT_EQ(1, directory.status);
    EXPECT_EQ("Cannot read infile '" + dir.path() + "': Is a directory\n", directory.err);
  }
  // Here each option is known but the command line as a whole is not acceptable: two layouts at
  // once, an unknown choice, and indented output together with one value per line. The input is
  // valid, so status 2 can come only from the options.
  EXPECT_EQ(2, runTool(fromJsonTool, {"--compact", "--unsorted"}, "1").status);
  EXPECT_EQ(2, runTool(toJsonTool, {"--unsupported=maybe"}, bytesOf("18")).status);
  EXPECT_EQ(2, runTool(toJsonTool, {"--lines", "--indent"}, bytesOf("18")).status);
  // Short options take their value joined or apart, long ones after "=" or apart;
  // options may follow the file name.
  TempDir dir;
  std::string const in = dir.write("in.json", "[1]");
  // Four spellings of the same request: joined, apart, after "=", and apart behind the file name.
  // The output is removed before each run, so a file left by the previous spelling cannot make a
  // failing one pass.
  for (auto const& args :
       std::vector<std::vector<std::string>>{{"-o" + dir.path() + "/a.tlv", in},
                                             {"-o", dir.path() + "/a.tlv", in},
                                             {"--output=" + dir.path() + "/a.tlv", in},
                                             {in, "--output", dir.path() + "/a.tlv"}}) {
    ::unlink((dir.path() + "/a.tlv").c_str());
    auto r = runTool(fromJsonTool, args);
    EXPECT_EQ(0, r.status) << args[0] << r.err;
    // 02 is the head of an array without an index, 03 its total length in bytes, and 31 the number
    // 1.
    EXPECT_EQ(bytesOf("02 03 31"), readFile(dir.path() + "/a.tlv")) << args[0];
  }
  for (auto const& args :
       std::vector<std::vector<std::string>>{{"--unsupported=null"}, {"--unsupported", "null"}}) {
    // 1e is a value with no JSON form, so the output shows whether the option's value was really
    // taken.
    auto r = runTool(toJsonTool, args, bytesOf("1e"));
    EXPECT_EQ("null\n", r.out) << args[0];
  }
}

TEST(ToolsJsonTest, FromJsonWritesEachLayout) {
  std::string const json = R"({"b":1,"a":[1,"x"]})";

  struct Case {
    std::vector<std::string> args;
    char const* hex;
  };

  // The first object has length 0x12 = 18 and ends in the index 06 03: "a" starts at byte 6 and
  // "b" at byte 3, so the index is in key order though the members are stored as given. Unsorted
  // has the same members with the index 03 06. Compact drops the index and ends in the member
  // count 02. No argument and "-" both mean standard input and must agree.
  Case const cases[] = {
      {{}, "0b 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 06 03"},
      {{"-"}, "0b 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 06 03"},
      {{"--unsorted"}, "0f 12 02 41 62 31 41 61 06 08 02 31 41 78 03 04 03 06"},
      {{"--compact"}, "14 0e 41 62 31 41 61 13 06 31 41 78 02 02"},
  };
  for (auto const& c : cases) {
    auto r = runTool(fromJsonTool, c.args, json);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(hexOf(bytesOf(c.hex)), hexOf(r.out));
  }
  // A byte order mark in front is skipped, also before NDJSON; elsewhere it is no JSON.
  EXPECT_EQ("0b 07 01 41 61 31 03", hexOf(runTool(fromJsonTool, {}, "\xef\xbb\xbf{\"a\":1}").out));
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows, and the 1 would become part of it.
  EXPECT_EQ("02 04 31 32", hexOf(runTool(fromJsonTool, {"--lines"},
                                         "\xef\xbb\xbf"
                                         "1\n2")
                                     .out));
  EXPECT_EQ(1, runTool(fromJsonTool, {}, " \xef\xbb\xbf{}").status);
  // Hex text ends in a newline and is what tulvex-validate --hex reads.
  auto hex = runTool(fromJsonTool, {"--hex", "--compact"}, json);
  EXPECT_EQ(0, hex.status);
  EXPECT_EQ("14 0e 41 62 31 41 61 13 06 31 41 78 02 02\n", hex.out);
  // Passing the text on unchanged, newline included, shows that the two programs agree on the hex
  // format and that the compact value is valid.
  auto v = runTool(validateTool, {"--hex"}, hex.out);
  EXPECT_EQ(0, v.status) << v.err;
}

TEST(ToolsJsonTest, FromJsonOutputFileAppearsOnlyWhenComplete) {
  TempDir dir;
  std::string const in = dir.write("in.json", "[1,2,3]");
  std::string const out = dir.path() + "/out.tlv";
  auto r = runTool(fromJsonTool, {"-o", out, in});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ(bytesOf("02 05 31 32 33"), readFile(out));
  struct stat st;
  ASSERT_EQ(0, ::stat(out.c_str(), &st));
  // A file first created under a private temporary name often has mode 0600, and renaming keeps
  // it. The check holds only under a umask that leaves group read permission, such as 022.
  EXPECT_NE(0u, st.st_mode & S_IRGRP) << "mode of a plain new file expected";

  // A JSON error names the file, gives the parser's text, and leaves the
  // existing output alone and no temporary file behind.
  std::string const bad = dir.write("bad.json", "{\"a\": [1, 2}");
  // The output already exists from the first run, so this covers a failed replacement; the fresh
  // name below covers a failed first creation.
  auto e = runTool(fromJsonTool, {"-o", out, bad});
  EXPECT_EQ(1, e.status);
  EXPECT_TRUE(oneLine(e.err)) << e.err;
  EXPECT_NE(std::string::npos, e.err.find("'" + bad + "'")) << e.err;
  simdjson::dom::parser p;
  // The expected text is asked of simdjson for the same input and not written out, so this check
  // follows the library's wording.
  char const* text = simdjson::error_message(p.parse(std::string("{\"a\": [1, 2}")).error());
  EXPECT_NE(std::string::npos, e.err.find(text)) << e.err;
  EXPECT_EQ(bytesOf("02 05 31 32 33"), readFile(out));
  std::string const fresh = dir.path() + "/fresh.tlv";
  EXPECT_EQ(1, runTool(fromJsonTool, {"-o", fresh, bad}).status);
  auto names = listDir(dir.path());
  std::sort(names.begin(), names.end());
  // The exact list proves two things at once: fresh.tlv was not created, and no temporary file
  // under any name stayed in the directory.
  EXPECT_EQ((std::vector<std::string>{"bad.json", "in.json", "out.tlv"}), names);

  // An output that cannot be written is reported, and leaves nothing behind.
  auto w = runTool(fromJsonTool, {"-o", dir.path() + "/missing/x.tlv", in});
  EXPECT_EQ(1, w.status);
  EXPECT_TRUE(oneLine(w.err)) << w.err;
  auto d = runTool(fromJsonTool, {"-o", dir.path(), in}); // a directory
  EXPECT_EQ(1, d.status);
  names = listDir(dir.path());
  // Still the three files from before, so neither the missing parent directory nor the directory
  // given as output left anything here.
  EXPECT_EQ(3u, names.size());
}

TEST(ToolsJsonTest, ToJsonWritesWithTheWriterOptions) {
  struct Case {
    std::vector<std::string> args;
    char const* hex;
    char const* json;
  };

  // In the first two rows the bytes are the same: "b" is stored first, but the index 06 03 names
  // "a" first. The default follows the index and --storage-order follows the bytes. The last two
  // rows show that a tag, here 5, is dropped from the JSON unless --tag-numbers asks for it.
  Case const cases[] = {
      {{}, "0b 0b 02 41 62 31 41 61 32 06 03", "{\"a\":2,\"b\":1}\n"},
      {{"--storage-order"}, "0b 0b 02 41 62 31 41 61 32 06 03", "{\"b\":1,\"a\":2}\n"},
      {{"--spaced"}, "02 04 31 32", "[1, 2]\n"},
      {{"--indent"}, "02 04 31 32", "[\n  1,\n  2\n]\n"},
      {{"--escape-slash"}, "41 2f", "\"\\/\"\n"},
      {{}, "41 2f", "\"/\"\n"},
      {{"--escape-non-ascii"}, "42 c3 a9", "\"\\u00E9\"\n"},
      {{"--unsupported=null"}, "1e", "null\n"},
      {{"--unsupported=type-name"}, "1e", "\"(non-representable type min-key)\"\n"},
      {{"--binary-as-hex"}, "c0 02 ab cd", "\"abcd\"\n"},
      {{"--dates-as-integer"}, "1c 0a 00 00 00 00 00 00 00", "10\n"},
      {{"--non-finite-as-string"}, "1b 00 00 00 00 00 00 f0 7f", "\"Infinity\"\n"},
      {{}, "ee 05 02 04 31 32", "[1,2]\n"},
      {{"--tag-numbers"}, "ee 05 02 04 31 32", "5:[1,2]\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = runTool(toJsonTool, c.args, bytesOf(c.hex));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.json, r.out);
    // The same value goes in again as hex text with a final newline and must give the same JSON.
    // The arguments are copied in the lambda because the table is const.
    auto h = runTool(
        toJsonTool,
        [&] {
          auto a = c.args;
          a.push_back("--hex");
          return a;
        }(),
        std::string(c.hex) + "\n");
    EXPECT_EQ(c.json, h.out) << h.err;
  }
  // With fail, a value without a JSON form ends the run with status 1, and standard output must
  // stay empty.
  auto fail = runTool(toJsonTool, {"--unsupported=fail"}, bytesOf("1e"));
  EXPECT_EQ(1, fail.status);
  EXPECT_EQ("", fail.out);
  EXPECT_TRUE(oneLine(fail.err)) << fail.err;
}

TEST(ToolsJsonTest, ToJsonRefusesWhatItCannotTrust) {
  // A null message means that only the status, the common prefix and the single line are checked,
  // not the reason. The flag at the end defaults to false, so only rows with a defect under a tag
  // have to set it.
  struct Case {
    char const* what;
    char const* hex;
    char const* message;
    bool tagged = false; // the defect is inside a tagged value
  };

  // Lengths are kept consistent so that a row fails for the defect it names. In the wild index row
  // the object is 7 bytes long, as its length byte says, but its single index entry is ff, or 255,
  // where 03 would be right. In the trailing bytes row, 18 is a complete value by itself and the
  // second 18 is left over.
  Case const cases[] = {
      {"External at the top", "1d ef be ad de 00 00 00 00",
       "Externals are not allowed in this configuration"},
      {"External in an array", "02 0b 1d 00 00 00 00 00 00 00 00",
       "Externals are not allowed in this configuration"},
      {"External inside a tag", "ee 01 1d 10 00 00 00 00 00 00 00",
       "Externals are not allowed in this configuration", true},
      // An index entry far outside the input, a broken array, and a bad tag
      // inside a good one.
      {"tagged object with a wild index", "ee 01 0b 07 01 41 61 31 ff",
       "Object has invalid index offset", true},
      {"tagged array in an array", "02 07 ee 01 02 03 00", nullptr, true},
      {"tag inside a tagged array", "ee 01 02 09 ee 02 0b 05 01 31 ff", nullptr, true},
      {"invalid UTF-8", "41 ff", "Invalid UTF-8 sequence"},
      {"no type", "15", "Invalid type found in binary data"},
      {"trailing bytes", "18 18", nullptr},
      {"empty", "", "length 0 is invalid for any Tulvex value"},
  };
  // The tool leaves tagged values to the validator; a library whose validator
  // only sizes them cannot pass these rows, whatever the tool does.
  bool const tagsChecked = validatorChecksTaggedValues();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Skips single rows and not the whole test, so the untagged defects are checked with either
    // kind of validator.
    if (c.tagged && !tagsChecked) {
      continue;
    }
    auto r = runTool(toJsonTool, {}, bytesOf(c.hex));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(oneLine(r.err)) << r.err;
    // Position 0 means the message starts with this text; "-" is the name the tools give to
    // standard input.
    EXPECT_EQ(0u, r.err.find("Invalid tulvex in infile '-': ")) << r.err;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
  }
  // Integer keys need a translator, which the tool does not have.
  auto k = runTool(toJsonTool, {}, bytesOf("0b 06 01 31 31 03"));
  EXPECT_EQ(1, k.status);
  EXPECT_TRUE(oneLine(k.err)) << k.err;
}

TEST(ToolsJsonTest, ToJsonSurvivesDamagedInput) {
  // Valid values with tags at several depths, damaged byte by byte: the tool
  // must answer with JSON or one error line, never crash or read outside its
  // input (the sanitizer build would report that on standard error).
  using brenmoor::tulvex::Builder;
  using brenmoor::tulvex::Options;
  std::vector<std::string> seeds;
  // The order of this loop fixes the order of the seeds: the indexed form first, the compact one
  // second. The expected texts below are matched to them by position.
  for (bool compact : {false, true}) {
    Options o;
    o.buildCompact = compact;
    Builder b(&o);
    // A tag applies to the value added or opened next, so each addTag stands directly before its
    // value. The tags sit at three depths, and 300 does not fit into one byte while 5, 7, 9 do, so
    // more than one tag size is covered.
    b.addTag(5);
    b.openObject();
    b.add("b", 1);
    b.addKey("a");
    b.addTag(300);
    b.openArray();
    b.add(1);
    b.add("xy");
    b.addTag(7);
    b.openObject();
    b.add("k", true);
    b.close();
    b.close();
    b.addKey("c");
    b.openArray();
    for (int i = 0; i < 3; ++i) {
      b.addTag(9);
      b.openObject();
      b.close();
    }
    b.close();
    b.close();
    seeds.push_back(b.toByteString());
  }
  // Members are added as b, a, c. The sorted index brings them back as a, b, c, while the compact
  // form has no index and keeps the order of adding. No tags appear, since --tag-numbers is not
  // given.
  char const* const expected[] = {
      "{\"a\":[1,\"xy\",{\"k\":true}],\"b\":1,\"c\":[{},{},{}]}\n", // sorted index
      "{\"b\":1,\"a\":[1,\"xy\",{\"k\":true}],\"c\":[{},{},{}]}\n", // compact
  };
  // The undamaged seeds are checked before the possible skip, so nested tags are tested even with
  // a validator that does not look inside them.
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    auto ok = runTool(toJsonTool, {}, seeds[i]);
    ASSERT_EQ(0, ok.status) << ok.err;
    EXPECT_EQ(expected[i], ok.out);
  }
  // The tool relies on the validator for tagged values, so without that check damage under a tag
  // would get through to the JSON writer and the promise tested below would not hold.
  if (!validatorChecksTaggedValues()) {
    GTEST_SKIP() << "the library's validator only sizes tagged values";
  }
  // A fixed start value makes the damage the same in each run, so a failure can be repeated. The
  // unsigned arithmetic wraps at 32 bits by definition, and the shift drops the lowest bits, which
  // repeat quickly in a generator of this kind.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int runs = 0;
  for (auto const& seed : seeds) {
    auto r = runTool(toJsonTool, {}, seed);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << hexOf(seed) << "\n" << r.err;
    for (int i = 0; i < 40; ++i, ++runs) {
      std::string damaged = seed;
      // One to three edits, applied one after another to the same copy, so a later edit may hit
      // bytes that an earlier one changed or find the value already shortened.
      int const edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits; ++e) {
        std::size_t const at = next() % damaged.size();
        switch (next() % 3) {
        case 0:
          damaged[at] = static_cast<char>(next());
          break;
        case 1:
          // Flips exactly one bit, a smaller change than the whole byte replaced above.
          damaged[at] = static_cast<char>(damaged[at] ^ (1 << (next() % 8)));
          break;
        default:
          // Cuts the value at the chosen position but keeps at least one byte. An empty string
          // would make the remainder by size in the next edit a division by zero.
          damaged.resize(std::max<std::size_t>(1, at));
          break;
        }
      }
      auto d = runTool(toJsonTool, {}, damaged);
      // Damage can leave a valid value, so 0 is as good as 1, and the resulting JSON is not
      // compared. Any other status stops the test and prints the bytes needed to repeat it.
      ASSERT_TRUE(d.status == 0 || d.status == 1) << hexOf(damaged) << "\n" << d.err;
      EXPECT_EQ(std::string::npos, d.err.find("Sanitizer")) << hexOf(damaged) << "\n" << d.err;
      if (d.status == 1) {
        EXPECT_TRUE(oneLine(d.err)) << hexOf(damaged) << "\n" << d.err;
      }
    }
  }
  // Two seeds with 40 damaged copies each; the count fails if the loops run less often than
  // intended.
  EXPECT_EQ(80, runs);
}

TEST(ToolsJsonTest, CorpusRoundTripInEveryLayout) {
  auto const files = corpusJsonFiles();
  if (files.empty()) {
    return; // reported by the lookup
  }
  TempDir dir;
  // Two parsers are needed because a simdjson element points into its parser's document, and the
  // next parse with that parser invalidates it. The original must stay readable while the output
  // of each layout is parsed.
  simdjson::dom::parser originalParser;
  simdjson::dom::parser outputParser;

  struct Layout {
    char const* flag;
    std::vector<std::string> toJsonArgs;
    bool ordered; // members come back in document order
  };

  // The first two rows write the same bytes and differ only in reading: the sorted index loses
  // document order, and --storage-order gets it back. The compact and unsorted layouts keep that
  // order without help.
  std::vector<Layout> const layouts = {
      {nullptr, {}, false},
      {nullptr, {"--storage-order"}, true},
      {"--compact", {}, true},
      {"--unsorted", {}, true},
  };
  for (auto const& path : files) {
    std::string const text = readWholeFile(path);
    simdjson::dom::element original;
    ASSERT_EQ(simdjson::SUCCESS, originalParser.parse(text).get(original)) << path;
    for (auto const& l : layouts) {
      SCOPED_TRACE(path + " " + (l.flag ? l.flag : "default") +
                   (l.toJsonArgs.empty() ? "" : " " + l.toJsonArgs[0]));
      // The same path is used for each layout and file, so nearly all of these runs also replace
      // an existing output.
      std::string const out = dir.path() + "/value.tlv";
      std::vector<std::string> args = {"-o", out, path};
      if (l.flag != nullptr) {
        args.insert(args.begin(), l.flag);
      }
      auto made = runTool(fromJsonTool, args);
      ASSERT_EQ(0, made.status) << made.err;
      // Validation comes before the way back, so a badly written value is reported as such and not
      // as a failure of the JSON writer.
      auto valid = runTool(validateTool, {out});
      ASSERT_EQ(0, valid.status) << valid.err;
      std::vector<std::string> back = l.toJsonArgs;
      back.push_back(out);
      auto json = runTool(toJsonTool, back);
      ASSERT_EQ(0, json.status) << json.err;
      simdjson::dom::element result;
      ASSERT_EQ(simdjson::SUCCESS, outputParser.parse(json.out).get(result));
      // Order is compared only where the layout promises it; the default layout may return members
      // sorted by key.
      expectSameJson(original, result, l.ordered);
    }
  }
}

TEST(ToolsJsonTest, ToJsonPointerAndLines) {
  // {"a":[1,{"b":"x"}],"c/d":true} in compact form.
  std::string const doc =
      runTool(fromJsonTool, {"--compact"}, R"({"a":[1,{"b":"x"}],"c/d":true})").out;

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };

  // Array positions count from 0, so /a/1/b reaches "x" and /a/2 is just past the two members. In
  // a JSON Pointer ~1 stands for a slash inside a key, hence /c~1d for "c/d", and the empty
  // pointer means the whole document. With --lines the pointer is applied first, so /a gives lines
  // although the document itself is an object.
  Case const cases[] = {
      {{"--pointer=/a/1/b"}, "\"x\"\n", "", 0},
      {{"--pointer", "/c~1d"}, "true\n", "", 0},
      {{"--pointer="}, "{\"a\":[1,{\"b\":\"x\"}],\"c/d\":true}\n", "", 0},
      {{"--pointer=/a", "--lines"}, "1\n{\"b\":\"x\"}\n", "", 0},
      {{"--pointer=/a", "--lines", "--spaced"}, "1\n{\"b\": \"x\"}\n", "", 0},
      {{"--pointer=/a/2"}, "", "No value at pointer '/a/2' in infile '-'\n", 1},
      {{"--pointer=/z"}, "", "No value at pointer '/z' in infile '-'\n", 1},
      {{"--lines"},
       "",
       "Cannot write lines for infile '-': the value is object, not an array\n",
       1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto const r = runTool(toJsonTool, c.args, doc);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.status);
  }
  // A pointer that is not empty must begin with a slash. This is wrong usage, status 2, unlike a
  // well-formed pointer that finds nothing, status 1. Only the start of the message is compared.
  auto const malformed = runTool(toJsonTool, {"--pointer=a"}, doc);
  EXPECT_EQ(2, malformed.status);
  EXPECT_EQ(0u, malformed.err.find(toJsonTool + ": --pointer 'a': Malformed JSON Pointer\n"))
      << malformed.err;
  // Every member on a line of its own, nested ones too; a member without a
  // JSON form fails; an empty array writes nothing.
  auto const ok =
      runTool(toJsonTool, {"--lines"}, runTool(fromJsonTool, {}, R"([1,"a",[1,2],{}])").out);
  EXPECT_EQ("1\n\"a\"\n[1,2]\n{}\n", ok.out) << ok.err;
  // The array holds 1 and then 1e, so the failure comes at the second member, after one that could
  // be written. Only the status is checked.
  EXPECT_EQ(1, runTool(toJsonTool, {"--lines", "--hex"}, "02 04 31 1e").status);
  EXPECT_EQ("", runTool(toJsonTool, {"--lines", "--hex"}, "01").out);
}

TEST(ToolsJsonTest, FromJsonLines) {
  // A null hex marks a row that must fail, and then err is compared in full. For the other rows
  // err is unused.
  struct Case {
    char const* what;
    std::string input;
    char const* hex; // the array written, or the error
    std::string err;
  };

  // This is simdjson's text for a structural error, written out in full. A library version that
  // words it differently needs a change here.
  std::string const improper =
      "The JSON document has an improper structure: missing or superfluous commas, braces, "
      "missing keys, etc.";
  // Lines and columns count from 1, bytes from 0. "[1," has three characters, so its error lies
  // just past the end, at column 4, byte 3. With the byte order mark the third line starts at byte
  // 6 and is 6 long, giving column 7, byte 12. In the straddling row 1048570 newlines leave 6
  // bytes of the first MiB, so the closing bracket falls into the second read. In the last row the
  // bracket is at byte 1500000 + 1 + 2000000 + 2 = 3500003.
  Case const cases[] = {
      {"blank lines and CR LF endings", "1\n\n{\"a\":2}\n  \t\r\n[3]\r\n",
       "06 11 03 31 0b 07 01 41 61 32 03 02 03 33 03 04 0b", ""},
      {"no final newline", "1\n2", "02 04 31 32", ""},
      {"nothing at all", "", "01", ""},
      {"a value over two lines is two broken lines", "[1,\n2]\n", nullptr,
       "Invalid JSON in infile '-' at line 1, column 4 (byte 3): " + improper + "\n"},
      // Columns count from the start of their line, bytes from the start of
      // the input (a byte order mark included).
      {"the place of the error",
       "\xef\xbb\xbf"
       "1\n\n{\"a\":2\n[3]\n",
       nullptr, "Invalid JSON in infile '-' at line 3, column 7 (byte 12): " + improper + "\n"},
      // The tool reads 1 MiB at a time: these lines straddle the reads.
      {"a line across two reads", std::string(1048570, '\n') + "[1,2,3]", "02 07 02 05 31 32 33",
       ""},
      {"an error in a line longer than a read",
       std::string(1500000, '\n') + "[" + std::string(2000000, ' ') + "1,]\n", nullptr,
       "Invalid JSON in infile '-' at line 1500001, column 2000004 (byte 3500003): " + improper +
           "\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const r = runTool(fromJsonTool, {"--lines"}, c.input);
    if (c.hex != nullptr) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(c.hex, hexOf(r.out));
      // Matching the bytes is not all: the array put together from the lines must also pass the
      // validator.
      EXPECT_EQ(0, runTool(validateTool, {}, r.out).status);
    } else {
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(c.err, r.err);
    }
  }
  // Round trip: lines in, lines out.
  std::string const lines = "{\"k\":[1,2]}\n\"s\"\nnull\n";
  auto const back = runTool(toJsonTool, {"--lines"}, runTool(fromJsonTool, {"--lines"}, lines).out);
  EXPECT_EQ(lines, back.out);
}

// From a pipe, which has no size to plan by and delivers a line in pieces:
// the pause makes the tool read the first line in two parts.
TEST(ToolsJsonTest, FromJsonLinesFromAPipe) {
  // The doubled backslashes leave \n for the shell's printf to expand. The first printf ends
  // inside the array, after "[1,", and the second completes it. The tool stands last in the
  // pipeline, so the shell returns its status. The path is in single quotes and so may contain
  // spaces.
  std::string const command =
      "(printf '{\"k\":[1,'; sleep 0.2; printf '2]}\\n\\n\"s\"\\nnull') | '" + fromJsonTool +
      "' --lines";
  auto const r = runTool("/bin/sh", {"-c", command});
  EXPECT_EQ(0, r.status) << r.err;
  // The bytes must equal those for the same text given as ordinary input, so the way the input
  // arrives cannot change the result.
  EXPECT_EQ(runTool(fromJsonTool, {"--lines"}, "{\"k\":[1,2]}\n\n\"s\"\nnull").out, r.out);
  EXPECT_EQ("{\"k\":[1,2]}\n\"s\"\nnull\n", runTool(toJsonTool, {"--lines"}, r.out).out);
}
