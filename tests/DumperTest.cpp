/*
 * Checks the JSON text that Dumper writes from binary values, along with its errors, its calls to
 * the sink and its nesting limit. Most tests build bytes with the writer helpers, dump them
 * through json() or a Dumper on a sink, and compare the exact text. Failures go through
 * expectError, and deep nesting runs on a thread with a fixed stack size. The last two tests work
 * the other way round: they parse the text with simdjson and walk it beside the value with
 * expectSame, first for random values, then for corpus documents. Integer keys depend on the
 * global Options::Defaults, which TranslatorScope changes and restores.
 */
#include "tulvex/Dumper.h"

#include "JsonTestCompare.h"
#include "TestUtil.h"
#include "ValueWriter.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Builder.h"
#include "tulvex/CustomTypeHandler.h"
#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"
#include "tulvex/tulvex-common.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <pthread.h>
#include <random>
#include <simdjson.h>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;
namespace w = tulvex_test::writer;
using tulvex_test::fromHex;
using w::Bytes;

namespace {

using Tweak = std::function<void(Options&)>;

// Dumps one value to a string with default options, changed by `tweak` if one is given. An empty
// Tweak is allowed and means plain defaults; calling an empty std::function would throw, hence the
// test before the call.
std::string json(Bytes const& value, Tweak const& tweak = {}) {
  Options options;
  if (tweak)
    tweak(options);
  return Dumper::toString(Slice(value.data()), &options);
}

// Runs `fn` and demands an Exception with exactly this code and message text. An exception of
// another type is not caught here and reaches the caller.
void expectError(std::function<void()> const& fn, Exception::ExceptionType code,
                 char const* message) {
  try {
    fn();
    // Reached when `fn` returns normally. It records a failure without throwing, so the test goes
    // on with its next check.
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (Exception const& e) {
    EXPECT_EQ(e.errorCode(), code) << e.what();
    EXPECT_STREQ(e.what(), message);
  }
}

// Records every sink call, so tests can see how the text was handed over.
class RecordingSink final : public Sink {
public:
  // The plain concatenation of what was written, whichever overload it came through.
  std::string text;
  // One entry a call, in order, with a prefix for the overload: p for a character, s for a
  // std::string, z for a zero-terminated text, a for pointer and length, r for a reserve hint.
  std::vector<std::string> calls;
  // The hints once more as numbers, so that a test can compare them without the writes in between.
  std::vector<uint64_t> reserves;

  void push_back(char c) override {
    text.push_back(c);
    calls.push_back(std::string("p:") + c);
  }

  void append(std::string const& s) override {
    text += s;
    calls.push_back("s:" + s);
  }

  void append(char const* s) override {
    text += s;
    calls.push_back(std::string("z:") + s);
  }

  void append(char const* d, uint64_t n) override {
    text.append(d, n);
    calls.push_back("a:" + std::string(d, n));
  }

  // Hints are recorded and otherwise ignored; they add nothing to the text.
  void reserve(uint64_t n) override {
    reserves.push_back(n);
    calls.push_back("r:" + std::to_string(n));
  }
};

// Runs `fn` on a thread with an 8 MiB stack, the usual main-thread size, so
// deep nesting is measured against a known bound whatever the test runner's
// own stack is.
void runWith8MiBStack(std::function<void()> fn) {
  // Carries the function into the thread and an exception back out. It lives on the caller's
  // stack, which holds because the caller joins the thread before leaving.
  struct Job {
    std::function<void()> fn;
    std::exception_ptr error;
  } job{std::move(fn), nullptr};

  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 8U << 20 is 8,388,608 bytes. The size has to be set before pthread_create, which reads the
  // attributes.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8U << 20), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; the job comes in through the void pointer instead.
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // An exception that left the thread's start function would end the whole process, so it is
    // stored and thrown again by the caller.
    try {
      j->fn();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Thrown after the join and after the attributes are released, so that neither is skipped.
  if (job.error)
    std::rethrow_exception(job.error);
}

// `levels` arrays nested in each other, the innermost empty: each wrapper is
// head 0x05 (8-byte length, one member, no index table).
Bytes nestedArrays(int levels) {
  // A wrapper adds 9 bytes, one for the head and eight for the length, and the innermost array is
  // the single byte 01. Three levels give 05 with length 19, then 05 with length 10, then 01,
  // which is 19 bytes in total.
  Bytes out;
  for (int i = levels - 1; i > 0; --i) {
    out.push_back(0x05);
    // `i` is the number of levels inside this wrapper, so the length covers the wrapper itself and
    // everything below it.
    w::appendLE(out, 9 * static_cast<uint64_t>(i) + 1, 8);
  }
  out.push_back(0x01);
  return out;
}

// `levels` objects nested in each other through the key "k", the innermost
// empty: each wrapper is head 0x0e (8-byte widths, one pair), so it is its
// prefix 0e <size> 41 6b before the inner value and its index table and
// count after it.
Bytes nestedObjects(int levels) {
  // A wrapper adds 27 bytes: 1 head, 8 size and 2 key bytes in front, 8 index and 8 count bytes
  // behind. Two levels therefore make 11 + 1 + 16 = 28 bytes, the 27 * 1 + 1 written as the outer
  // size.
  Bytes out;
  for (int i = levels - 1; i > 0; --i) {
    out.push_back(0x0e);
    w::appendLE(out, 27 * static_cast<uint64_t>(i) + 1, 8);
    out.push_back(0x41);
    out.push_back('k');
  }
  out.push_back(0x0a);
  // The tails follow the innermost value. They are the same for all wrappers, so it does not
  // matter which one is written first.
  for (int i = levels - 1; i > 0; --i) {
    // The index entry is the offset of the key within its object: one head byte and eight size
    // bytes come before it, so it is 9 at each level.
    w::appendLE(out, 9, 8);
    w::appendLE(out, 1, 8);
  }
  return out;
}

// Sets Options::Defaults.attributeTranslator for one scope.
class TranslatorScope {
public:
  // The old pointer is saved in the initializer, before the body replaces it. Scopes may be
  // nested, as the inner one is destroyed first and puts back what the outer one had set. The
  // translator is not owned and must outlive the scope.
  explicit TranslatorScope(AttributeTranslator* t) : _saved(Options::Defaults.attributeTranslator) {
    Options::Defaults.attributeTranslator = t;
  }

  ~TranslatorScope() { Options::Defaults.attributeTranslator = _saved; }

private:
  AttributeTranslator* _saved;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction and entry points

TEST(DumperTest, ConstructorRefusesNullPointers) {
  // Constructor and static functions give the same errors. With both pointers null the sink is the
  // one reported, so its check comes first.
  std::string out;
  StringSink sink(&out);
  expectError([] { Dumper d(nullptr, &Options::Defaults); }, Exception::InternalError,
              "Sink cannot be a nullptr");
  expectError([&] { Dumper d(&sink, nullptr); }, Exception::InternalError,
              "Options cannot be a nullptr");
  expectError([] { Dumper d(nullptr, nullptr); }, Exception::InternalError,
              "Sink cannot be a nullptr");
  Slice const t = Slice::trueSlice();
  expectError([&] { Dumper::dump(t, nullptr); }, Exception::InternalError,
              "Sink cannot be a nullptr");
  expectError([&] { Dumper::toString(&t, nullptr); }, Exception::InternalError,
              "Options cannot be a nullptr");
}

// Dumping appends to the target string: text already there is kept, and two documents follow each
// other with no separator between them.
TEST(DumperTest, EntryPointsAgreeAndAppendAfterExistingText) {
  Bytes const v = w::arrayValue({w::smallInt(1), w::stringValue("x")});
  Slice const s(v.data());
  EXPECT_EQ(Dumper::toString(s), "[1,\"x\"]");
  EXPECT_EQ(Dumper::toString(&s), "[1,\"x\"]");
  std::string out = "prefix ";
  StringSink sink(&out);
  Dumper::dump(s, &sink);
  Dumper::dump(&s, &sink);
  EXPECT_EQ(out, "prefix [1,\"x\"][1,\"x\"]");
}

TEST(DumperTest, EachDocumentStartsAtLevelZeroAfterAFailure) {
  // The first document fails inside an indented array; the next one must
  // still start unindented.
  Options options;
  options.indentedOutput = true;
  std::string out;
  StringSink sink(&out);
  // One Dumper is used for both documents on purpose, since a fresh one would start at level zero
  // anyway.
  Dumper dumper(&sink, &options);
  Bytes const bad = w::arrayValue({w::arrayValue({w::minKey()})});
  EXPECT_THROW(dumper.dump(Slice(bad.data())), Exception);
  // Two arrays were open when the min-key was refused, and the exception left the level as it was.
  // The next dump() has to reset it.
  EXPECT_EQ(dumper.indentLevel(), 2);
  // The text written before the failure is still in the string and would otherwise stand in front
  // of the second document.
  out.clear();
  Bytes const good = w::arrayValue({w::smallInt(1)});
  dumper.dump(Slice(good.data()));
  EXPECT_EQ(out, "[\n  1\n]");
  EXPECT_EQ(dumper.indentLevel(), 0);
}

// ---------------------------------------------------------------------------
// Types and options

struct TypeCase {
  // Shown in the trace when the row fails.
  char const* name;
  Bytes value;
  // Left empty in rows that use the default options.
  Tweak tweak;
  std::string expected;
};

// Each row is dumped with its own option change and compared with the full text. In the tag rows
// the value carries tag 5 around tag 7 around 42: by default this gives 42, and with
// writeTagNumbers it gives 5:42, as the inner tag is left out. The unsigned rows go up to the 20
// digits of 10^19 and beyond.
TEST(DumperTest, WritesEveryTypeAsItsOptionsSay) {
  auto const nan = std::numeric_limits<double>::quiet_NaN();
  auto const inf = std::numeric_limits<double>::infinity();
  // The two handlings replace a value that has no JSON form: one by null, the other by a String
  // naming its type. For NaN and the infinities that name is double.
  auto const writeNull = [](Options& o) { o.unsupportedTypeHandling = Options::WriteNull; };
  auto const writeName = [](Options& o) { o.unsupportedTypeHandling = Options::WriteTypeName; };
  // Applies to NaN and the infinities; the row with 2.5 shows that a finite double keeps its
  // number form.
  auto const nonFinite = [](Options& o) { o.nonFiniteAsString = true; };
  std::vector<TypeCase> const cases = {
      {"null", w::nullValue(), {}, "null"},
      {"true", w::boolValue(true), {}, "true"},
      {"false", w::boolValue(false), {}, "false"},
      {"smallint -6", w::smallInt(-6), {}, "-6"},
      {"smallint -1", w::smallInt(-1), {}, "-1"},
      {"smallint 0", w::smallInt(0), {}, "0"},
      {"smallint 9", w::smallInt(9), {}, "9"},
      {"int -1 in 1 byte", w::intValue(-1), {}, "-1"},
      {"int -1 in 8 bytes", w::intValue(-1, 8), {}, "-1"},
      {"int 0 in 3 bytes", w::intValue(0, 3), {}, "0"},
      {"int -129", w::intValue(-129), {}, "-129"},
      {"int 10^18", w::intValue(1000000000000000000LL), {}, "1000000000000000000"},
      {"int min", w::intValue(INT64_MIN), {}, "-9223372036854775808"},
      {"int max", w::intValue(INT64_MAX), {}, "9223372036854775807"},
      {"uint 0", w::uintValue(0), {}, "0"},
      {"uint 255", w::uintValue(255), {}, "255"},
      {"uint 10^19 - 1", w::uintValue(9999999999999999999ULL), {}, "9999999999999999999"},
      {"uint 10^19", w::uintValue(10000000000000000000ULL), {}, "10000000000000000000"},
      {"uint max", w::uintValue(UINT64_MAX), {}, "18446744073709551615"},
      {"double 1.5", w::doubleValue(1.5), {}, "1.5"},
      {"double -0", w::doubleValue(-0.0), {}, "-0"},
      {"double 1e100", w::doubleValue(1e100), {}, "1e+100"},
      {"double 0.1", w::doubleValue(0.1), {}, "0.1"},
      {"NaN as string", w::doubleValue(nan), nonFinite, "\"NaN\""},
      {"-NaN as string", w::doubleValue(-nan), nonFinite, "\"NaN\""},
      {"inf as string", w::doubleValue(inf), nonFinite, "\"Infinity\""},
      {"-inf as string", w::doubleValue(-inf), nonFinite, "\"-Infinity\""},
      {"NaN as null", w::doubleValue(nan), writeNull, "null"},
      {"NaN as type name", w::doubleValue(nan), writeName, "\"(non-representable type double)\""},
      {"inf as type name", w::doubleValue(inf), writeName, "\"(non-representable type double)\""},
      {"finite double unaffected by nonFiniteAsString", w::doubleValue(2.5), nonFinite, "2.5"},
      {"date as integer", w::utcDate(-1), [](Options& o) { o.datesAsInteger = true; }, "-1"},
      {"date min as integer", w::utcDate(INT64_MIN), [](Options& o) { o.datesAsInteger = true; },
       "-9223372036854775808"},
      {"date as type name", w::utcDate(5), writeName, "\"(non-representable type utc-date)\""},
      {"binary as hex", w::binary({0x00, 0xab, 0xff}),
       [](Options& o) { o.binaryAsHexString = true; }, "\"00abff\""},
      {"binary with 8-byte length as hex", w::binary({0x10, 0x7f}, 8),
       [](Options& o) { o.binaryAsHexString = true; }, "\"107f\""},
      {"empty binary as hex", w::binary({}), [](Options& o) { o.binaryAsHexString = true; },
       "\"\""},
      {"binary as null", w::binary({1}), writeNull, "null"},
      {"binary as type name", w::binary({1}), writeName, "\"(non-representable type binary)\""},
      {"min-key as type name", w::minKey(), writeName, "\"(non-representable type min-key)\""},
      {"max-key as type name", w::maxKey(), writeName, "\"(non-representable type max-key)\""},
      {"none as type name", w::none(), writeName, "\"(non-representable type none)\""},
      {"illegal as type name", w::illegal(), writeName, "\"(non-representable type illegal)\""},
      {"min-key as null", w::minKey(), writeNull, "null"},
      {"max-key as null", w::maxKey(), writeNull, "null"},
      {"none as null", w::none(), writeNull, "null"},
      {"illegal as null", w::illegal(), writeNull, "null"},
      {"member without a type as null", w::arrayValue({{0x15}}), writeNull, "[null]"},
      {"member without a type as type name", w::arrayValue({{0xd8}}), writeName,
       "[\"(non-representable type none)\"]"},
      {"empty string", w::stringValue(""), {}, "\"\""},
      {"long-form string", w::stringValue("ab\"c", true), {}, "\"ab\\\"c\""},
      {"empty long-form string", w::stringValue("", true), {}, "\"\""},
      {"slash kept", w::stringValue("a/b"), {}, "\"a/b\""},
      {"slash escaped", w::stringValue("a/b"), [](Options& o) { o.escapeSlash = true; },
       "\"a\\/b\""},
      {"tags skipped", w::tagged(5, w::tagged(7, w::intValue(42))), {}, "42"},
      {"outermost tag written", w::tagged(5, w::tagged(7, w::intValue(42))),
       [](Options& o) { o.writeTagNumbers = true; }, "5:42"},
      {"8-byte tag written", w::tagged(1099511627776ULL, w::stringValue("x")),
       [](Options& o) { o.writeTagNumbers = true; }, "1099511627776:\"x\""},
      {"tag 0 in 8 bytes written", w::tagged(0, w::nullValue(), true),
       [](Options& o) { o.writeTagNumbers = true; }, "0:null"},
      {"tagged members",
       w::arrayValue({w::tagged(1, w::smallInt(1)), w::tagged(300, w::nullValue())}),
       [](Options& o) { o.writeTagNumbers = true; }, "[1:1,300:null]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(c.value, c.tweak), c.expected);
  }
}

// With default options a value without a JSON form ends the dump with an error. Three errors are
// told apart: no equivalent in JSON, not implemented, and a Custom value without a handler.
TEST(DumperTest, RefusesWhatHasNoJsonForm) {
  auto const nan = std::numeric_limits<double>::quiet_NaN();
  char const* const noJson = "Type has no equivalent in JSON";
  std::vector<std::pair<char const*, Bytes>> const unsupported = {
      {"min-key", w::minKey()},
      {"max-key", w::maxKey()},
      {"none", w::none()},
      {"illegal", w::illegal()},
      {"NaN", w::doubleValue(nan)},
      {"-inf", w::doubleValue(-std::numeric_limits<double>::infinity())},
      {"date", w::utcDate(1)},
      {"binary", w::binary({1, 2})},
      {"member with head 0xd8", w::arrayValue({{0xd8}})},
  };
  for (auto const& row : unsupported) {
    SCOPED_TRACE(row.first);
    // Not a structured binding: clang 14 cannot capture those in lambdas.
    Bytes const& value = row.second;
    expectError([&] { json(value); }, Exception::NoJsonEquivalent, noJson);
    // Values other than WriteNull and WriteTypeName fail like Fail.
    expectError(
        [&] {
          // 7 is cast to the option's type to give it a value that is neither WriteNull nor
          // WriteTypeName.
          json(value, [](Options& o) {
            o.unsupportedTypeHandling = static_cast<Options::UnsupportedTypeHandling>(7);
          });
        },
        Exception::NoJsonEquivalent, noJson);
  }
  // Nothing is written for the refused member; what came before stays.
  RecordingSink sink;
  Bytes const v = w::arrayValue({w::smallInt(1), w::minKey()});
  EXPECT_THROW(Dumper::dump(Slice(v.data()), &sink), Exception);
  // The comma goes out before the member behind it is looked at, so it is part of what stays in
  // the sink.
  EXPECT_EQ(sink.text, "[1,");

  // These two values are given as raw bytes. They end in NotImplemented, not in the error for
  // types without a JSON form.
  expectError([] { json(fromHex("c8 00")); }, Exception::NotImplemented, "Not implemented");
  expectError([] { json(fromHex("d3 01 00 00 00 00")); }, Exception::NotImplemented,
              "Not implemented");
  expectError([] { json(w::custom1(7)); }, Exception::NeedCustomTypeHandler,
              "Cannot execute operation without custom type handler");
  // A handler that does not override dump() is still called, and the base class version answers
  // with NotImplemented.
  CustomTypeHandler defaultHandler;
  expectError(
      [&] { json(w::custom1(7), [&](Options& o) { o.customTypeHandler = &defaultHandler; }); },
      Exception::NotImplemented, "Not implemented");
}

// An External holds the address of another value, and the dump shows that value in its place. The
// targets are named variables here because they have to stay alive and in place until the dump is
// done.
TEST(DumperTest, ExternalsAreFollowed) {
  Bytes const target = w::arrayValue({w::smallInt(2), w::smallInt(3)});
  Bytes const viaExternal = w::arrayValue({w::smallInt(1), w::external(target.data())});
  EXPECT_EQ(json(viaExternal), "[1,[2,3]]");
  Bytes const str = w::stringValue("s");
  // Two hops: chain1 leads to chain2, which leads to the String.
  Bytes const chain2 = w::external(str.data());
  Bytes const chain1 = w::external(chain2.data());
  EXPECT_EQ(json(chain1), "\"s\"");
  // The tag around the External is still written when the External behind it is followed.
  Bytes const tagged = w::tagged(9, w::external(str.data()));
  EXPECT_EQ(json(tagged, [](Options& o) { o.writeTagNumbers = true; }), "9:\"s\"");
}

// ---------------------------------------------------------------------------
// Layouts

TEST(DumperTest, ArrayLayoutsGiveTheSameText) {
  // The same array [2,3] in three layouts, so that different inner and outer layouts meet.
  Bytes const inner23[] = {
      w::arrayValue({w::smallInt(2), w::smallInt(3)}, w::Layout::Unindexed),
      w::arrayValue({w::smallInt(2), w::smallInt(3)}, w::Layout::Compact),
      w::arrayValue({w::smallInt(2), w::smallInt(3)}, {w::Layout::Indexed, 8}),
  };
  std::vector<Bytes> outers;
  for (auto const& inner : inner23) {
    for (auto layout : {w::Layout::Indexed, w::Layout::Compact}) {
      for (unsigned width : {1U, 2U, 4U, 8U}) {
        for (bool pad : {false, true}) {
          // A compact array is built once, while the indexed one is built for four widths with and
          // without padding. That makes 9 outer arrays for an inner one and 27 in total.
          if (layout == w::Layout::Compact && (width != 1 || pad))
            continue;
          outers.push_back(w::arrayValue({w::smallInt(1), inner}, {layout, width, pad}));
        }
      }
    }
  }
  // Plain arrays of equal-size members, with every width and padding.
  std::vector<Bytes> plains;
  for (unsigned width : {1U, 2U, 4U, 8U}) {
    for (bool pad : {false, true}) {
      // Both integers are stored in two bytes, which gives the members the equal size this layout
      // depends on. The nested case above cannot use it, since 1 and [2,3] differ in size.
      plains.push_back(w::arrayValue({w::intValue(5, 2), w::intValue(-6, 2)},
                                     {w::Layout::Unindexed, width, pad}));
    }
  }

  // The expected texts depend on the mode alone: any difference between layouts shows up as a
  // mismatch.
  struct Mode {
    char const* name;
    Tweak tweak;
    std::string nested;
    std::string plain;
  };

  // The last mode sets both options and expects the same text as indentation by itself.
  std::vector<Mode> const modes = {
      {"single line", {}, "[1,[2,3]]", "[5,-6]"},
      {"spaced", [](Options& o) { o.spacedSingleLine = true; }, "[1, [2, 3]]", "[5, -6]"},
      {"indented", [](Options& o) { o.indentedOutput = true; },
       "[\n  1,\n  [\n    2,\n    3\n  ]\n]", "[\n  5,\n  -6\n]"},
      {"indented wins over spaced",
       [](Options& o) {
         o.indentedOutput = true;
         o.spacedSingleLine = true;
       },
       "[\n  1,\n  [\n    2,\n    3\n  ]\n]", "[\n  5,\n  -6\n]"},
  };
  for (auto const& mode : modes) {
    SCOPED_TRACE(mode.name);
    for (auto const& v : outers) {
      // The bytes are put into the trace, as layout, width and padding are no longer known at this
      // point.
      SCOPED_TRACE(tulvex_test::toHexText(v.data(), v.size()));
      EXPECT_EQ(json(v, mode.tweak), mode.nested);
    }
    for (auto const& v : plains) {
      SCOPED_TRACE(tulvex_test::toHexText(v.data(), v.size()));
      EXPECT_EQ(json(v, mode.tweak), mode.plain);
    }
  }
}

TEST(DumperTest, ObjectLayoutsAndMemberOrder) {
  // Stored as b, a: index order is key order for sorted objects.
  std::vector<w::Member> const ba = {{w::stringValue("b"), w::boolValue(true)},
                                     {w::stringValue("a"), w::smallInt(1)}};
  // With this option off, members come out as they are stored, whatever an index table says.
  auto const storageOrder = [](Options& o) { o.membersInIndexOrder = false; };
  for (unsigned width : {1U, 2U, 4U, 8U}) {
    for (bool pad : {false, true}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " pad " << pad);
      // Stored as b, a; the sorted index table lists a first, so the two orders give different
      // texts.
      Bytes const sorted = w::objectValue(ba, {w::Layout::Indexed, width, pad});
      EXPECT_EQ(json(sorted), "{\"a\":1,\"b\":true}");
      EXPECT_EQ(json(sorted, storageOrder), "{\"b\":true,\"a\":1}");
      // An unsorted index table listing a before b.
      Bytes const unsorted = w::objectValueReversed(ba, {w::Layout::Unsorted, width, pad});
      // The reversed writer lists the last stored member first. Index order is thus a, b here as
      // well, although the table is not marked as sorted.
      EXPECT_EQ(json(unsorted), "{\"a\":1,\"b\":true}");
      EXPECT_EQ(json(unsorted, storageOrder), "{\"b\":true,\"a\":1}");
    }
  }
  // Compact objects have no index table: stored order either way.
  Bytes const compact = w::objectValue(ba, w::Layout::Compact);
  EXPECT_EQ(json(compact), "{\"b\":true,\"a\":1}");
  EXPECT_EQ(json(compact, storageOrder), "{\"b\":true,\"a\":1}");

  std::vector<w::Member> const ab = {{w::stringValue("a"), w::smallInt(1)},
                                     {w::stringValue("b"), w::boolValue(true)}};
  // Keys are stored in sorted order this time, so the three layouts agree and the checks below are
  // about separators.
  for (auto layout : {w::Layout::Indexed, w::Layout::Unsorted, w::Layout::Compact}) {
    SCOPED_TRACE(w::layoutName(layout));
    Bytes const v = w::objectValue(ab, layout);
    EXPECT_EQ(json(v), "{\"a\":1,\"b\":true}");
    // Spaced output puts a blank after the colon and the comma. Indented output has a blank on
    // both sides of the colon.
    EXPECT_EQ(json(v, [](Options& o) { o.spacedSingleLine = true; }), "{\"a\": 1, \"b\": true}");
    EXPECT_EQ(json(v, [](Options& o) { o.indentedOutput = true; }),
              "{\n  \"a\" : 1,\n  \"b\" : true\n}");
  }
}

TEST(DumperTest, SmallObjectsInEveryLayout) {
  // Records of a few pairs, stored with their keys out of order, as array
  // members and as a pair's value; some have only values written directly,
  // some a value (or key) that needs escapes, UTF-8, a nested level or more
  // pairs than a short record has.
  Bytes const flat = w::arrayValue({w::smallInt(1), w::smallInt(2)}, w::Layout::Unindexed);
  // An array whose member is an array, one level more than the flat one above.
  Bytes const nested = w::arrayValue({flat});

  // The same pairs have two expected texts, one in stored order and one sorted by key.
  struct Case {
    char const* name;
    std::vector<w::Member> pairs;
    std::string stored;
    std::string sorted;
  };

  std::vector<Case> const cases = {
      {"direct values",
       {{w::stringValue("b"), w::uintValue(123456789)}, {w::stringValue("a"), w::arrayValue({})}},
       R"({"b":123456789,"a":[]})",
       R"({"a":[],"b":123456789})"},
      {"flat array value",
       {{w::stringValue("y"), flat},
        {w::stringValue("x"), w::nullValue()},
        {w::stringValue("w"), w::doubleValue(0.5)}},
       R"({"y":[1,2],"x":null,"w":0.5})",
       R"({"w":0.5,"x":null,"y":[1,2]})"},
      {"escaped key",
       {{w::stringValue("q\""), w::smallInt(1)}, {w::stringValue("p"), w::objectValue({})}},
       R"({"q\"":1,"p":{}})",
       R"({"p":{},"q\"":1})"},
      {"UTF-8 value",
       {{w::stringValue("t"), w::stringValue("\xc3\xa9")}, {w::stringValue("s"), w::intValue(-7)}},
       "{\"t\":\"\xc3\xa9\",\"s\":-7}",
       "{\"s\":-7,\"t\":\"\xc3\xa9\"}"},
      {"nested array value",
       {{w::stringValue("n"), nested}, {w::stringValue("m"), w::boolValue(true)}},
       R"({"n":[[1,2]],"m":true})",
       R"({"m":true,"n":[[1,2]]})"},
      {"four pairs",
       {{w::stringValue("d"), w::smallInt(4)},
        {w::stringValue("c"), w::smallInt(3)},
        {w::stringValue("b"), w::smallInt(2)},
        {w::stringValue("a"), w::smallInt(1)}},
       R"({"d":4,"c":3,"b":2,"a":1})",
       R"({"a":1,"b":2,"c":3,"d":4})"},
  };
  // Used for the last check of each layout, where even the sorted objects must come out as stored.
  auto const storageOrder = [](Options& o) { o.membersInIndexOrder = false; };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (w::Layout layout : {w::Layout(w::Layout::Indexed, 1), w::Layout(w::Layout::Indexed, 2),
                             w::Layout(w::Layout::Unsorted, 1), w::Layout(w::Layout::Compact)}) {
      SCOPED_TRACE(w::layoutName(layout));
      Bytes const record = w::objectValue(c.pairs, layout);
      // Key order is expected from a sorted index table. The unsorted table made by objectValue
      // lists the members as stored, and a compact object has no table, so both give the stored
      // text.
      bool const sorted = layout.kind == w::Layout::Indexed && layout.sorted;
      std::string const& text = sorted ? c.sorted : c.stored;
      // The record appears twice, so the text after a finished record is checked too: the comma
      // and the start of the next one.
      Bytes const inArray = w::arrayValue({record, record});
      Bytes const inObject = w::objectValue({{w::stringValue("r"), record}});
      EXPECT_EQ(json(inArray), "[" + text + "," + text + "]");
      EXPECT_EQ(json(inObject), "{\"r\":" + text + "}");
      EXPECT_EQ(json(inArray, storageOrder), "[" + c.stored + "," + c.stored + "]");
    }
  }
  // Spaced: the separators inside a short record as in any other object.
  Bytes const record =
      w::objectValue({{w::stringValue("b"), w::smallInt(2)}, {w::stringValue("a"), w::smallInt(1)}},
                     w::Layout::Compact);
  EXPECT_EQ(json(w::arrayValue({record}), [](Options& o) { o.spacedSingleLine = true; }),
            R"([{"b": 2, "a": 1}])");
}

// In indented mode an empty array or object still gets a line break, with the closing bracket on
// its own line at the indentation of the place where it was opened. The other two modes write the
// brackets side by side.
TEST(DumperTest, EmptyCompoundsInEveryMode) {
  auto const indented = [](Options& o) { o.indentedOutput = true; };
  auto const spaced = [](Options& o) { o.spacedSingleLine = true; };
  EXPECT_EQ(json(w::arrayValue({})), "[]");
  EXPECT_EQ(json(w::objectValue({})), "{}");
  EXPECT_EQ(json(w::arrayValue({}), spaced), "[]");
  EXPECT_EQ(json(w::objectValue({}), spaced), "{}");
  EXPECT_EQ(json(w::arrayValue({}), indented), "[\n]");
  EXPECT_EQ(json(w::objectValue({}), indented), "{\n}");
  Bytes const nested = w::arrayValue({w::arrayValue({}), w::objectValue({})});
  EXPECT_EQ(json(nested), "[[],{}]");
  EXPECT_EQ(json(nested, spaced), "[[], {}]");
  EXPECT_EQ(json(nested, indented), "[\n  [\n  ],\n  {\n  }\n]");
  Bytes const inObject = w::objectValue({{w::stringValue("k"), w::arrayValue({})}});
  EXPECT_EQ(json(inObject, indented), "{\n  \"k\" : [\n  ]\n}");
}

// A tag is no level of its own. The members of the array tagged 5 stand at four blanks, as they
// would without the tag, and this does not change when the number is written in front of the
// bracket.
TEST(DumperTest, TaggedValuesKeepTheIndentationOfTheirPosition) {
  Bytes const v = w::arrayValue({
      w::smallInt(1),
      w::tagged(5, w::arrayValue(
                       {w::smallInt(2), w::objectValue({{w::stringValue("k"), w::smallInt(3)}})})),
      w::tagged(6, w::objectValue(
                       {{w::stringValue("t"), w::tagged(7, w::arrayValue({w::smallInt(4)}))}})),
      w::smallInt(5),
  });
  EXPECT_EQ(json(v, [](Options& o) { o.indentedOutput = true; }), "[\n"
                                                                  "  1,\n"
                                                                  "  [\n"
                                                                  "    2,\n"
                                                                  "    {\n"
                                                                  "      \"k\" : 3\n"
                                                                  "    }\n"
                                                                  "  ],\n"
                                                                  "  {\n"
                                                                  "    \"t\" : [\n"
                                                                  "      4\n"
                                                                  "    ]\n"
                                                                  "  },\n"
                                                                  "  5\n"
                                                                  "]");
  // The tag number goes directly before the value's first character, also behind a key: the inner
  // array becomes "t" : 7:[ and its member stays at six blanks.
  EXPECT_EQ(json(v,
                 [](Options& o) {
                   o.indentedOutput = true;
                   o.writeTagNumbers = true;
                 }),
            "[\n  1,\n  5:[\n    2,\n    {\n      \"k\" : 3\n    }\n  ],\n  6:{\n"
            "    \"t\" : 7:[\n      4\n    ]\n  },\n  5\n]");
}

TEST(DumperTest, IntegerKeysAreTranslatedThroughTheDefaults) {
  // Two integer keys, one stored as UInt and one as SmallInt, and a String key that needs no
  // translation.
  Bytes const v = w::objectValue({{w::uintValue(1), w::smallInt(1)},
                                  {w::smallInt(2), w::stringValue("x")},
                                  {w::stringValue("plain"), w::nullValue()}},
                                 w::Layout::Unsorted);
  {
    // A null translator makes the first key fail. The scope ends with this block, which puts back
    // the earlier setting.
    TranslatorScope none(nullptr);
    expectError([&] { json(v); }, Exception::NeedAttributeTranslator,
                "Cannot execute operation without attribute translator");
  }
  {
    // The text before the failing key stays in the sink, complete.
    TranslatorScope none(nullptr);
    // The String key comes first, so one full pair has been written when the integer key fails.
    Bytes const afterString = w::objectValue(
        {{w::stringValue("a"), w::stringValue("x")}, {w::uintValue(1), w::smallInt(2)}},
        w::Layout::Unsorted);
    RecordingSink sink;
    EXPECT_THROW(Dumper::dump(Slice(afterString.data()), &sink), Exception);
    // The text ends behind the first pair without a comma. This differs from a refused array
    // member, where the comma is already out.
    EXPECT_EQ(sink.text, "{\"a\":\"x\"");
  }
  AttributeTranslator translator;
  translator.add("one", 1);
  translator.add("two", 2);
  // Declared after the translator and so destroyed before it: the global pointer is restored while
  // the translator still exists.
  TranslatorScope scope(&translator);
  // The unsorted table lists the members as stored, so the translated names appear in that order
  // and not by name.
  EXPECT_EQ(json(v), "{\"one\":1,\"two\":\"x\",\"plain\":null}");
  // The writer's own options do not carry the translator.
  EXPECT_EQ(json(v, [](Options& o) { o.attributeTranslator = nullptr; }),
            "{\"one\":1,\"two\":\"x\",\"plain\":null}");
}

// ---------------------------------------------------------------------------
// Custom types

namespace {

// Writes a Custom value through the Dumper it is given and records the base.
class RecordingHandler : public CustomTypeHandler {
public:
  // Addresses, not copies. The tests compare them with the buffers they built, which are still
  // alive then.
  std::vector<uint8_t const*> bases;
  std::vector<uint8_t const*> values;

  // Writes an object with one pair. The number is the byte behind the head, so custom1(7) gives
  // {"custom":7}.
  void dump(Slice const& value, Dumper* dumper, Slice const& base) override {
    values.push_back(value.start());
    bases.push_back(base.start());
    // Uses the string and number operations and the sink directly.
    dumper->sink()->push_back('{');
    // appendString adds the quotes itself, while brackets and colon go straight to the sink.
    dumper->appendString("custom");
    dumper->sink()->push_back(':');
    dumper->appendUInt(value.start()[1]);
    dumper->sink()->append("}", 1);
  }
};

} // namespace

// Checks which value is passed as base for a Custom value in different places. At the top of a
// document the value is its own base; inside an array or object it is that container.
TEST(DumperTest, CustomTypeHandlerWritesThroughTheDumperAndGetsTheBase) {
  RecordingHandler handler;
  auto const withHandler = [&](Options& o) { o.customTypeHandler = &handler; };

  Bytes const top = w::custom1(7);
  EXPECT_EQ(json(top, withHandler), "{\"custom\":7}");
  ASSERT_EQ(handler.bases.size(), 1U);
  EXPECT_EQ(handler.bases[0], top.data());
  EXPECT_EQ(handler.values[0], top.data());

  // The handler goes on collecting, so the lists are emptied before a new document is dumped.
  handler.bases.clear();
  handler.values.clear();
  Bytes const inArray = w::arrayValue({w::smallInt(1), w::custom1(8)});
  EXPECT_EQ(json(inArray, withHandler), "[1,{\"custom\":8}]");
  ASSERT_EQ(handler.bases.size(), 1U);
  EXPECT_EQ(handler.bases[0], inArray.data());
  // The array starts with three bytes for head, length and count, followed by the one-byte 1,
  // which puts the Custom value at offset 4.
  EXPECT_EQ(handler.values[0], inArray.data() + 4);

  // Key position and value position of an object: the object is the base.
  handler.bases.clear();
  Bytes const inObject = w::objectValue({{w::stringValue("k"), w::custom1(9)}});
  EXPECT_EQ(json(inObject, withHandler), "{\"k\":{\"custom\":9}}");
  ASSERT_EQ(handler.bases.size(), 1U);
  EXPECT_EQ(handler.bases[0], inObject.data());

  // Through an External: the base of the External (its array here, itself
  // at the top).
  handler.bases.clear();
  Bytes const target = w::custom1(3);
  Bytes const ext = w::external(target.data());
  EXPECT_EQ(json(ext, withHandler), "{\"custom\":3}");
  Bytes const extInArray = w::arrayValue({w::external(target.data())});
  EXPECT_EQ(json(extInArray, withHandler), "[{\"custom\":3}]");
  // The two dumps before this line left one entry each, in the order of the calls.
  ASSERT_EQ(handler.bases.size(), 2U);
  EXPECT_EQ(handler.bases[0], ext.data());
  EXPECT_EQ(handler.bases[1], extInArray.data());

  // Inside a tag the inner value is its own base.
  handler.bases.clear();
  Bytes const taggedInArray = w::arrayValue({w::tagged(4, w::custom1(5))});
  EXPECT_EQ(json(taggedInArray, withHandler), "[{\"custom\":5}]");
  ASSERT_EQ(handler.bases.size(), 1U);
  // 06 len count, then ee 04 and the Custom value.
  EXPECT_EQ(handler.bases[0], taggedInArray.data() + 3 + 2);
}

TEST(DumperTest, CustomTypeHandlerCanWriteNestedValues) {
  // A handler that renders its payload as a nested value through dumpValue,
  // inside the document's indentation.
  struct Nested : CustomTypeHandler {
    // Owned by the handler, so the bytes stay in place while dumpValue reads them.
    Bytes inner = w::arrayValue({w::smallInt(1), w::smallInt(2)});

    void dump(Slice const&, Dumper* dumper, Slice const&) override {
      Slice const s(inner.data());
      // dumpValue goes on at the indentation level the document has reached. A new dump() would
      // begin at level zero and put the members at the wrong column.
      dumper->dumpValue(&s);
    }
  } handler;

  Bytes const v = w::objectValue({{w::stringValue("c"), w::custom1(0)}});
  EXPECT_EQ(json(v,
                 [&](Options& o) {
                   o.customTypeHandler = &handler;
                   o.indentedOutput = true;
                 }),
            "{\n  \"c\" : [\n    1,\n    2\n  ]\n}");
}

// ---------------------------------------------------------------------------
// Depth

TEST(DumperTest, DeepestNestingTheValidatorAcceptsIsWritten) {
  // The innermost empty array is counted as a level, so this one sits exactly at the bound and the
  // next is one above it.
  Bytes const deepest = nestedArrays(MaxNestingDepth);
  Bytes const tooDeep = nestedArrays(MaxNestingDepth + 1);
  runWith8MiBStack([&] {
    Validator validator(&Options::Defaults);
    // Confirms that the validator and the dumper draw the line at the same depth: both accept the
    // first value and both refuse the second.
    EXPECT_NO_THROW(validator.validate(deepest.data(), deepest.size(), false));
    std::string const text = json(deepest);
    // No commas or blanks: with one member in an array there is nothing to separate, which is why
    // the spaced text below is the same.
    std::string const expected =
        std::string(MaxNestingDepth, '[') + std::string(MaxNestingDepth, ']');
    EXPECT_EQ(text, expected);
    EXPECT_EQ(json(deepest, [](Options& o) { o.spacedSingleLine = true; }), expected);

    EXPECT_THROW(validator.validate(tooDeep.data(), tooDeep.size(), false), Exception);
    // The dumper does its own counting, as json() does not validate first, and it reports the
    // depth with the validator's error code.
    expectError([&] { json(tooDeep); }, Exception::ValidatorInvalidLength, NestingTooDeepMessage);
  });
}

// The same bound for objects, whose text also has keys and closing braces.
TEST(DumperTest, DeepObjectsAndIndentationStayWithinTheBound) {
  Bytes const deepest = nestedObjects(MaxNestingDepth);
  Bytes const tooDeep = nestedObjects(MaxNestingDepth + 1);
  runWith8MiBStack([&] {
    Validator validator(&Options::Defaults);
    EXPECT_NO_THROW(validator.validate(deepest.data(), deepest.size(), false));
    std::string expected;
    // MaxNestingDepth - 1 objects hold the key k. The innermost one is empty and adds its own pair
    // of braces.
    for (int i = 1; i < MaxNestingDepth; ++i)
      expected += "{\"k\":";
    expected += "{}" + std::string(MaxNestingDepth - 1, '}');
    EXPECT_EQ(json(deepest), expected);
    // In stored order too, and at the bound through a tag at the top.
    EXPECT_EQ(json(deepest, [](Options& o) { o.membersInIndexOrder = false; }), expected);
    // The tag wraps a value that is already at the bound and is still accepted, so a tag is not
    // counted as a level.
    Bytes const tagged = w::tagged(1, deepest);
    EXPECT_EQ(json(tagged), expected);

    EXPECT_THROW(validator.validate(tooDeep.data(), tooDeep.size(), false), Exception);
    expectError([&] { json(tooDeep); }, Exception::ValidatorInvalidLength, NestingTooDeepMessage);
  });
  // Indented: at 2000 levels the indentation lines reach 4000 blanks.
  Bytes const indentedDeep = nestedObjects(2000);
  runWith8MiBStack([&] {
    std::string const text = json(indentedDeep, [](Options& o) { o.indentedOutput = true; });
    // Twelve characters: the brace and line break, two blanks, the key with its colon, the next
    // brace and its line break.
    EXPECT_EQ(text.substr(0, 12), "{\n  \"k\" : {\n");
    // The innermost object is the value of the 1999th key. Its key line and its closing brace both
    // stand behind 2 * 1999 = 3998 blanks.
    EXPECT_NE(text.find("\n" + std::string(2 * 1999, ' ') + "\"k\" : {\n" +
                        std::string(2 * 1999, ' ') + "}\n"),
              std::string::npos);
  });
}

TEST(DumperTest, ShortFlatArraysCountAsALevel) {
  // Arrays of small members (no index table, or compact) as the innermost
  // of MaxNestingDepth levels: an empty array or object among the members
  // is one level too deep, wherever it stands.
  for (auto layout : {w::Layout::Unindexed, w::Layout::Compact}) {
    SCOPED_TRACE(layout == w::Layout::Compact ? "compact" : "unindexed");
    // Puts MaxNestingDepth - 1 arrays around `inner`: the loop adds MaxNestingDepth - 2, and the
    // return adds the outermost, which also holds a 1. An `inner` without nested values is thereby
    // the last level allowed.
    auto wrapped = [layout](Bytes inner) {
      for (int i = 1; i < MaxNestingDepth - 1; ++i)
        inner = w::arrayValue({inner}, layout);
      return w::arrayValue({w::smallInt(1), inner});
    };
    // One bracket for each array the loop in `wrapped` adds; the outermost is spelled out in the
    // expected texts.
    std::string const open(MaxNestingDepth - 2, '[');
    std::string const close(MaxNestingDepth - 2, ']');
    runWith8MiBStack([&] {
      // The flat array itself is level MaxNestingDepth, so it is still written.
      Bytes const flat = wrapped(w::arrayValue({w::smallInt(1), w::smallInt(2)}, layout));
      EXPECT_EQ(json(flat), "[1," + open + "[1,2]" + close + "]");
      // A short list of small objects one level deeper: written whole
      // below the bound, refused at it.
      Bytes const record =
          w::objectValue({{w::stringValue("a"), w::smallInt(1)}},
                         layout == w::Layout::Compact ? w::Layout::Compact : w::Layout::Indexed);
      EXPECT_EQ(json(wrapped(record)), "[1," + open + "{\"a\":1}" + close + "]");
      // In these three the inner array is at the bound and has another array or object among its
      // members: last of two, last of three, and as the single one.
      for (Bytes const& deep :
           {wrapped(w::arrayValue({w::smallInt(1), w::arrayValue({})}, layout)),
            wrapped(w::arrayValue({w::smallInt(1), w::smallInt(2), w::objectValue({})}, layout)),
            wrapped(w::arrayValue({record}, layout))}) {
        expectError([&] { json(deep); }, Exception::ValidatorInvalidLength, NestingTooDeepMessage);
      }
    });
    // Around 16 members, the last one plain or needing an escape.
    for (std::size_t n : {15U, 16U, 17U}) {
      std::vector<Bytes> members(n, w::uintValue(300));
      std::string expected = "[300";
      // Adds the members from the second to the last but one. The last is appended in the checks,
      // since it differs between them.
      for (std::size_t i = 1; i + 1 < n; ++i)
        expected += ",300";
      EXPECT_EQ(json(w::arrayValue(members, layout)), expected + ",300]");
      // The escape stands in the last member, so the text before it has to be the same as in the
      // plain case.
      members.back() = w::stringValue("a\"");
      EXPECT_EQ(json(w::arrayValue(members, layout)), expected + ",\"a\\\"\"]");
    }
  }
  // A compact array of 128 bytes or more (a two-byte length) is walked as a
  // level, inside a quick object and at the top alike.
  std::vector<Bytes> const wide(15, w::uintValue(1000000000000000000ULL));
  // Fifteen integers of nine bytes make 135 bytes, more than the 127 that fit into a one-byte
  // length.
  Bytes const wideArray = w::arrayValue(wide, w::Layout::Compact);
  // Makes sure the value is in the size range this part is about; with a smaller array the checks
  // below would pass without testing it.
  ASSERT_GE(wideArray.size(), 128U);
  std::string expected = "[1000000000000000000";
  for (int i = 1; i < 15; ++i)
    expected += ",1000000000000000000";
  expected += "]";
  EXPECT_EQ(json(wideArray), expected);
  EXPECT_EQ(json(w::objectValue({{w::stringValue("k"), wideArray}}, w::Layout::Compact)),
            "{\"k\":" + expected + "}");
}

// A varint byte carries seven bits, so one byte reaches up to 127 and two up to 16,383. The counts
// 100, 200 and 20,000 need one, two and three bytes.
TEST(DumperTest, CompactHeadersOfEveryVarintWidth) {
  // Byte lengths and counts of one, two and three varint bytes, for arrays
  // and objects nested in a compact object (walked as levels) and at the top.
  for (std::size_t n : {100U, 200U, 20000U}) {
    SCOPED_TRACE(n);
    std::vector<Bytes> members(n, w::smallInt(1));
    std::vector<w::Member> pairs;
    std::string arrayText = "[";
    std::string objectText = "{";
    for (std::size_t i = 0; i < n; ++i) {
      // The number makes the keys distinct; their length grows from two to six characters.
      std::string const key = "k" + std::to_string(i);
      pairs.emplace_back(w::stringValue(key), w::smallInt(1));
      // Expected texts are built along with the members, with the separator placed before all but
      // the first.
      arrayText += (i == 0 ? "1" : ",1");
      objectText += (i == 0 ? "\"" : ",\"") + key + "\":1";
    }
    arrayText += "]";
    objectText += "}";
    Bytes const array = w::arrayValue(members, w::Layout::Compact);
    Bytes const object = w::objectValue(pairs, w::Layout::Compact);
    EXPECT_EQ(json(array), arrayText);
    EXPECT_EQ(json(object), objectText);
    // Both values in one object: the second is found correctly only if the length of the first was
    // read correctly.
    EXPECT_EQ(json(w::objectValue({{w::stringValue("a"), array}, {w::stringValue("o"), object}},
                                  w::Layout::Compact)),
              "{\"a\":" + arrayText + ",\"o\":" + objectText + "}");
  }
}

TEST(DumperTest, LongMembersAfterAWideFlatArrayInASmallObject) {
  // A small object whose first value, a flat array of 16 Strings of 126
  // bytes, has a text far longer than a pair usually has, followed by two
  // pairs of 126-byte keys and Strings. Copies of it after a String of
  // every length up to one copy's text meet every room left before the end
  // of the lengthened string; the pairs after the array must still fit.
  std::string const longText(126, 'x');
  // The Strings have the same size, so the array can be stored without an index table further
  // down.
  std::vector<Bytes> const strings(16, w::stringValue(longText));
  std::string arrayText = "[";
  for (int i = 0; i < 16; ++i)
    arrayText += (i == 0 ? "\"" : ",\"") + longText + "\"";
  arrayText += "]";
  // The keys differ in their last character and follow a in sorted order. Stored and sorted order
  // are thus the same, and one expected text serves both layouts.
  std::string const key1 = std::string(125, 'k') + "1";
  std::string const key2 = std::string(125, 'k') + "2";
  std::string const objectText = "{\"a\":" + arrayText + ",\"" + key1 + "\":\"" + longText +
                                 "\",\"" + key2 + "\":\"" + longText + "\"}";
  for (auto layout : {w::Layout::Compact, w::Layout::Indexed}) {
    SCOPED_TRACE(layout == w::Layout::Compact ? "compact" : "indexed");
    Bytes const object =
        w::objectValue({{w::stringValue("a"), w::arrayValue(strings, w::Layout::Unindexed)},
                        {w::stringValue(key1), w::stringValue(longText)},
                        {w::stringValue(key2), w::stringValue(longText)}},
                       layout);
    // The object's text has 2587 characters, so the filler grows from 0 to 2576 in steps of 16 and
    // moves the start of the copies a little further each time.
    for (std::size_t filler = 0; filler < objectText.size(); filler += 16) {
      std::vector<Bytes> members = {w::stringValue(std::string(filler, 'f'))};
      std::string expected = "[\"" + std::string(filler, 'f') + "\"";
      // Twelve copies in a row make the output long enough to be lengthened several times at
      // different places within a copy.
      for (int i = 0; i < 12; ++i) {
        members.push_back(object);
        expected += "," + objectText;
      }
      // Stops at the first filler that fails and names it, as one text is already tens of
      // thousands of characters long.
      ASSERT_EQ(json(w::arrayValue(members, w::Layout::Compact)), expected + "]") << filler;
      // Each object opening a short list, long Strings after it: the
      // members after the object must still fit as well.
      std::vector<Bytes> lists = {members.front()};
      // The second document begins with the same filler, then has lists in place of the bare
      // objects.
      std::string listsText = "[\"" + std::string(filler, 'f') + "\"";
      for (int i = 0; i < 12; ++i) {
        lists.push_back(w::arrayValue({object, w::stringValue(longText), w::stringValue(longText)},
                                      w::Layout::Compact));
        listsText += ",[" + objectText + ",\"" + longText + "\",\"" + longText + "\"]";
      }
      ASSERT_EQ(json(w::arrayValue(lists, w::Layout::Compact)), listsText + "]") << filler;
    }
  }
}

TEST(DumperTest, ExternalCyclesEndWithTheNestingError) {
  // An External pointing at itself.
  Bytes self(9);
  // The External is built apart and copied into `self` byte by byte. Assigning the vector could
  // change its buffer, and the stored address would then point elsewhere. The nine bytes are one
  // head and eight address bytes.
  Bytes const selfBytes = w::external(self.data());
  std::copy(selfBytes.begin(), selfBytes.end(), self.begin());
  // Two Externals pointing at each other.
  Bytes a(9), b(9);
  Bytes const toB = w::external(b.data());
  Bytes const toA = w::external(a.data());
  // The addresses are taken first and the contents filled in afterwards, so the cycle closes
  // without moving a buffer.
  std::copy(toB.begin(), toB.end(), a.begin());
  std::copy(toA.begin(), toA.end(), b.begin());
  // A compact array holding 1 and an External that leads back to the array:
  // 13 0d 31 1d <8 address bytes> 02, the address at offset 4.
  Bytes loop = w::arrayValue({w::smallInt(1), w::external(nullptr)}, w::Layout::Compact);
  // One byte each for head, length, the 1 and the count, and nine for the External. The copy below
  // relies on this to find the address.
  ASSERT_EQ(loop.size(), 13U);
  Bytes const toLoop = w::external(loop.data());
  // Leaves out the head byte of `toLoop`; the External in the array already has one at offset 3.
  std::copy(toLoop.begin() + 1, toLoop.end(), loop.begin() + 4);

  runWith8MiBStack([&] {
    // `b` needs no run of its own, as the dump of `a` passes through it.
    for (Bytes const* v : {&self, &a, &loop}) {
      SCOPED_TRACE(tulvex_test::toHexText(v->data(), 9));
      for (bool indented : {false, true}) {
        // A cycle has no end to reach, so the depth bound is what stops the dump. Hops through
        // Externals have to count as levels for this to work.
        expectError([&] { json(*v, [&](Options& o) { o.indentedOutput = indented; }); },
                    Exception::ValidatorInvalidLength, NestingTooDeepMessage);
      }
    }
  });
  // A chain of MaxNestingDepth hops is still written.
  std::vector<Bytes> chain(MaxNestingDepth + 1);
  chain.back() = w::smallInt(4);
  // Filled from the back, because an entry must have its final buffer before the entry in front of
  // it stores the address.
  for (int i = MaxNestingDepth - 1; i >= 0; --i) {
    chain[static_cast<std::size_t>(i)] = w::external(chain[static_cast<std::size_t>(i) + 1].data());
  }
  runWith8MiBStack([&] { EXPECT_EQ(json(chain[0]), "4"); });
  // One hop beyond the chain that was just accepted, so the limit is met exactly from both sides.
  Bytes const oneMore = w::external(chain[0].data());
  runWith8MiBStack([&] {
    expectError([&] { json(oneMore); }, Exception::ValidatorInvalidLength, NestingTooDeepMessage);
  });
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// Dumps bytes straight through dumpString, which adds no quotes. The size is passed along, so zero
// bytes in the text are kept.
std::string dumped(std::string const& bytes, Tweak const& tweak = {}) {
  Options options;
  if (tweak)
    tweak(options);
  std::string out;
  StringSink sink(&out);
  Dumper dumper(&sink, &options);
  dumper.dumpString(bytes.data(), bytes.size());
  return out;
}

} // namespace

TEST(DumperTest, EscapesStrings) {
  auto const slash = [](Options& o) { o.escapeSlash = true; };
  auto const nonAscii = [](Options& o) { o.escapeNonAscii = true; };

  struct Case {
    std::string in;
    Tweak tweak;
    std::string out;
  };

  std::vector<Case> const cases = {
      {"a/b", {}, "a/b"},
      {"a/b", slash, "a\\/b"},
      {"\"\\", {}, "\\\"\\\\"},
      {"\t\n\r\b\f", {}, "\\t\\n\\r\\b\\f"},
      {std::string("\x00", 1), {}, "\\u0000"},
      {"\x01\x0b\x1f", {}, "\\u0001\\u000B\\u001F"},
      {"\x0e\x10\x1a", {}, "\\u000E\\u0010\\u001A"},
      {"\x7f", {}, "\x7f"},
      {"\xc3\xa9", {}, "\xc3\xa9"},
      {"\xc3\xa9", nonAscii, "\\u00E9"},
      {"\xe2\x82\xac", nonAscii, "\\u20AC"},
      {"\xe2\x82\xac", {}, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", nonAscii, "\\uD83D\\uDE00"},
      {"\xf0\x9f\x98\x80", {}, "\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", nonAscii, "\\uDBFF\\uDFFF"},
      {"\x80", {}, ""},
      {"\xff", {}, ""},
      {"a\x80"
       "b\xf8"
       "c\xbf",
       {},
       "abc"},
      {"x\xc3\xa9/\x01",
       [](Options& o) {
         o.escapeSlash = true;
         o.escapeNonAscii = true;
       },
       "x\\u00E9\\/\\u0001"},
      // Long runs on both sides of every special byte, past the 16-byte blocks.
      {"0123456789abcdefghij\"0123456789abcdefghij",
       {},
       "0123456789abcdefghij\\\"0123456789abcdefghij"},
      {"0123456789abcdef/0123456789abcdef\\", slash, "0123456789abcdef\\/0123456789abcdef\\\\"},
      {"0123456789abcde\xc3\xa9z0123456789abcdef", nonAscii,
       "0123456789abcde\\u00E9z0123456789abcdef"},
      {"0123456789abcdefghijklmn\x1f", {}, "0123456789abcdefghijklmn\\u001F"},
      {"0123456789abcdefghijklmnopqrstuv\x7f", {}, "0123456789abcdefghijklmnopqrstuv\x7f"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(
        tulvex_test::toHexText(reinterpret_cast<uint8_t const*>(c.in.data()), c.in.size()));
    EXPECT_EQ(dumped(c.in, c.tweak), c.out);
  }
  // Every byte below 0x80 alone, against the rule it follows.
  for (int b = 0; b < 0x80; ++b) {
    // Built with a count, so that byte 0 gives a string of length one and not an empty one.
    std::string const in(1, static_cast<char>(b));
    std::string expected;
    switch (b) {
    case '\b':
      expected = "\\b";
      break;
    case '\t':
      expected = "\\t";
      break;
    case '\n':
      expected = "\\n";
      break;
    case '\f':
      expected = "\\f";
      break;
    case '\r':
      expected = "\\r";
      break;
    case '"':
      expected = "\\\"";
      break;
    case '\\':
      expected = "\\\\";
      break;
    default:
      if (b < 0x20) {
        static char const hex[] = "0123456789ABCDEF";
        expected = std::string("\\u00") + hex[b >> 4] + hex[b & 0xf];
      } else {
        expected = in;
      }
    }
    EXPECT_EQ(dumped(in), expected) << b;
    // Turning on escapeSlash may change the slash and nothing else.
    EXPECT_EQ(dumped(in, slash), b == '/' ? "\\/" : expected) << b;
  }
}

TEST(DumperTest, SpecialBytesAreFoundAtEveryPositionOfARun) {
  // The scan for plain runs works on blocks of 16 and 8 bytes; a special
  // byte must be found wherever it sits relative to those blocks.
  struct Special {
    // The input and its expected text, without and with escapeSlash. The two texts differ for the
    // slash alone.
    std::string in;
    std::string out;
    std::string outSlash;
  };

  std::vector<Special> const specials = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"/", "/", "\\/"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001F", "\\u001F"},
      {"\n", "\\n", "\\n"},
      {"\x7f", "\x7f", "\x7f"},
      {" ", " ", " "},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", "", ""},
  };
  auto const slash = [](Options& o) { o.escapeSlash = true; };
  for (auto const& sp : specials) {
    // Lengths up to 40 span two blocks of 16 and one of 8. Trying each position in each length
    // gives 820 places for a special byte.
    for (std::size_t total = 1; total <= 40; ++total) {
      for (std::size_t pos = 0; pos < total; ++pos) {
        // Different letters on the two sides show up a piece that was copied twice or taken from
        // the wrong side.
        std::string const left(pos, 'a');
        std::string const right(total - pos - 1, 'z');
        SCOPED_TRACE(testing::Message() << sp.out << " at " << pos << " of " << total);
        EXPECT_EQ(dumped(left + sp.in + right), left + sp.out + right);
        EXPECT_EQ(dumped(left + sp.in + right, slash), left + sp.outSlash + right);
        // Twice, so a second special byte follows in the same block.
        EXPECT_EQ(dumped(left + sp.in + sp.in + right), left + sp.out + sp.out + right);
      }
    }
  }
}

TEST(DumperTest, MixedTextKeepsTheByteRulesAtEveryPositionOfABlock) {
  // Text that mixes ASCII with sequences of every length is copied in
  // blocks; whatever sits where a block or a sequence ends must come out as
  // the byte-by-byte rules write it.
  std::vector<std::string> const chars = {"\xc3\xa9", "a", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "b"};
  // `n` characters, not bytes, starting at position `from` of the round.
  auto const filler = [&](std::size_t n, std::size_t from) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += chars[(from + i) % chars.size()];
    }
    return s;
  };

  // A piece set between two fillers, with the text expected for it in both slash modes.
  struct Event {
    std::string in;
    std::string out;
    std::string outSlash;
  };

  // The rules in short: a stray continuation byte or a byte from 0xf8 up is dropped where a
  // character should start, while the bytes that belong to a lead are copied unchecked. That is
  // why the quote behind c3 is not escaped.
  std::vector<Event> const events = {
      {"", "", ""},
      {"\"", "\\\"", "\\\""},
      {"/", "/", "\\/"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      // Dropped where a character should start.
      {"\x80", "", ""},
      {"\xbf\xbf", "", ""},
      {"\xf8", "", ""},
      {"\xff", "", ""},
      // A lead takes the bytes after it as they are, whatever they are.
      {"\xc3\"", "\xc3\"", "\xc3\""},
      {"\xe6\x97/", "\xe6\x97/", "\xe6\x97/"},
      {"\xf0\x9f\n\x80", "\xf0\x9f\n\x80", "\xf0\x9f\n\x80"},
      {"\xed\xa0\x80", "\xed\xa0\x80", "\xed\xa0\x80"},
      // Lead bytes taken as the bytes after a lead.
      {"\xc3\xe6", "\xc3\xe6", "\xc3\xe6"},
      {"\xe6\xf0\xf0", "\xe6\xf0\xf0", "\xe6\xf0\xf0"},
      {"\xc3\xe6z\xc3\xa9", "\xc3\xe6z\xc3\xa9", "\xc3\xe6z\xc3\xa9"},
  };
  auto const slash = [](Options& o) { o.escapeSlash = true; };
  // As a String value into a string, and straight into a sink.
  auto const both = [](std::string const& in, Tweak const& tweak = {}) {
    Options options;
    if (tweak)
      tweak(options);
    // The temporary value lives until the end of the full expression, which is after toString has
    // read it.
    std::string const text = Dumper::toString(Slice(w::stringValue(in).data()), &options);
    EXPECT_EQ(dumped(in, tweak), text.substr(1, text.size() - 2));
    return text;
  };
  for (std::size_t n = 0; n <= 40; ++n) {
    // Starting with a sequence puts the whole string on the mixed-text path.
    std::string const left = "\xc3\xa9" + filler(n, n);
    // Starts at another point of the round than the left side, so different characters follow the
    // event.
    std::string const right = filler(12, 2 * n);
    for (auto const& e : events) {
      SCOPED_TRACE(testing::Message()
                   << tulvex_test::toHexText(reinterpret_cast<uint8_t const*>(e.in.data()),
                                             e.in.size())
                   << " after " << left.size() << " bytes");
      EXPECT_EQ(both(left + e.in + right), '"' + left + e.out + right + '"');
      EXPECT_EQ(both(left + e.in + right, slash), '"' + left + e.outSlash + right + '"');
      // The event is doubled at the very end, with no text behind it for a block to read.
      EXPECT_EQ(both(left + e.in + e.in), '"' + left + e.out + e.out + '"');
    }
    // A sequence cut off by the end of the string.
    for (std::string const cut : {"\xc3", "\xe6\x97", "\xf0\x9f\x98"}) {
      std::string out;
      StringSink sink(&out);
      Dumper dumper(&sink);
      std::string const in = left + cut;
      // The sequence lacks its last byte, so the dump has to fail without reading beyond the end.
      expectError([&] { dumper.dumpString(in.data(), in.size()); }, Exception::InvalidUtf8Sequence,
                  "Invalid UTF-8 sequence");
      // The complete characters before the cut are in the sink; the bytes of the cut sequence are
      // not.
      EXPECT_EQ(out, left) << left.size();
    }
  }
}

// A sequence cut off at the end is an error, unlike a stray byte, which is dropped. Text before it
// has been handed to the sink by then, also when the cut follows an escape.
TEST(DumperTest, TruncatedUtf8FailsAfterWritingWhatCameBefore) {
  char const* const message = "Invalid UTF-8 sequence";

  struct Case {
    std::string in;
    std::string written;
  };

  std::vector<Case> const cases = {
      {"ab\xc3", "ab"},
      {"\xc3", ""},
      {"x\xe2\x82", "x"},
      {"x\xe2", "x"},
      {"\xc3\xa9\xf0\x9f\x98", "\xc3\xa9"},
      {"0123456789abcdefghij\"\xf0", "0123456789abcdefghij\\\""},
  };
  for (auto const& c : cases) {
    // Both settings must find the cut, as escaped output decodes the sequence and plain output
    // copies it.
    for (bool nonAscii : {false, true}) {
      Options options;
      options.escapeNonAscii = nonAscii;
      std::string out;
      StringSink sink(&out);
      Dumper dumper(&sink, &options);
      expectError([&] { dumper.dumpString(c.in.data(), c.in.size()); },
                  Exception::InvalidUtf8Sequence, message);
      // The é of one case is the single text that depends on the option; the others hold ASCII and
      // the escaped quote.
      EXPECT_EQ(out, nonAscii && c.written == "\xc3\xa9" ? "\\u00E9" : c.written);
    }
  }
  // As a value: the opening quote and the bytes before stay in the sink.
  RecordingSink sink;
  Bytes const v = w::stringValue("ok\xe2\x82");
  // The exception leaves the dump before the closing quote is written.
  expectError([&] { Dumper::dump(Slice(v.data()), &sink); }, Exception::InvalidUtf8Sequence,
              message);
  EXPECT_EQ(sink.text, "\"ok");
  // The text forms return nothing partial.
  expectError([&] { Dumper::toString(Slice(v.data())); }, Exception::InvalidUtf8Sequence, message);
}

TEST(DumperTest, PlainRunsGoToTheSinkInOneAppend) {
  RecordingSink sink;
  Dumper dumper(&sink);
  std::string const text = "hello, world: 0123456789 abcdefghijklmnop~\x7f";
  dumper.dumpString(text.data(), text.size());
  // A text without escapes takes one hint and one append, even though it is longer than several
  // blocks.
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"r:" + std::to_string(text.size()), "a:" + text}));

  sink.calls.clear();
  std::string const mixed = "abc\"def\xc3\xa9g";
  dumper.dumpString(mixed.data(), mixed.size());
  // The hint is the input size, 10 bytes, although the output has 11. A run of plain characters,
  // an escape and a UTF-8 sequence arrive as separate appends.
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"r:10", "a:abc", "a:\\\"", "a:def", "a:\xc3\xa9", "a:g"}));
}

// appendString adds quotes and escapes; dumpUnicodeCharacter writes one 16-bit unit as a
// backslash, u and four uppercase hex digits.
TEST(DumperTest, AppendStringAndUnicodeCharacter) {
  RecordingSink sink;
  Dumper dumper(&sink);
  dumper.appendString("", 0);
  EXPECT_EQ(sink.text, "\"\"");
  // One hint for the whole string, quotes included.
  EXPECT_EQ(sink.reserves, (std::vector<uint64_t>{2}));
  sink.text.clear();
  dumper.appendString(std::string("a\"b"));
  EXPECT_EQ(sink.text, "\"a\\\"b\"");
  sink.text.clear();
  for (uint16_t u : {0x0000, 0x00e9, 0xabcd, 0xffff})
    dumper.dumpUnicodeCharacter(u);
  EXPECT_EQ(sink.text, "\\u0000\\u00E9\\uABCD\\uFFFF");
}

// ---------------------------------------------------------------------------
// Numbers

TEST(DumperTest, WritesIntegersInDecimal) {
  std::string out;
  StringSink sink(&out);
  Dumper dumper(&sink);
  // Includes both ends of the range. INT64_MIN matters most, since its magnitude does not fit into
  // an int64_t.
  std::vector<std::pair<int64_t, std::string>> const ints = {
      {0, "0"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {999999999999999999LL, "999999999999999999"},
      {1000000000000000000LL, "1000000000000000000"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN + 1, "-9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (auto const& [v, text] : ints) {
    // The sink appends, so the string is emptied before each number.
    out.clear();
    dumper.appendInt(v);
    EXPECT_EQ(out, text);
  }
  std::vector<std::pair<uint64_t, std::string>> const uints = {
      {0, "0"},
      {1, "1"},
      {100, "100"},
      {9999999999999999999ULL, "9999999999999999999"},
      {10000000000000000000ULL, "10000000000000000000"},
      {10000000000000000001ULL, "10000000000000000001"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (auto const& [v, text] : uints) {
    out.clear();
    dumper.appendUInt(v);
    EXPECT_EQ(out, text);
  }
  // Every power of ten and its neighbours.
  uint64_t p = 1;
  // Goes up to 10^19, the largest power of ten in 64 bits. The multiplication after the last round
  // wraps around, but its result is not used.
  for (int i = 0; i < 20; ++i, p *= 10) {
    // These are the places where the number of digits changes: 99, 100 and 101, for example.
    for (uint64_t v : {p - 1, p, p + 1}) {
      out.clear();
      dumper.appendUInt(v);
      EXPECT_EQ(out, std::to_string(v));
      // Larger numbers have no negative counterpart that can be formed by this cast and negation.
      if (v <= static_cast<uint64_t>(INT64_MAX)) {
        out.clear();
        dumper.appendInt(-static_cast<int64_t>(v));
        EXPECT_EQ(out, std::to_string(-static_cast<int64_t>(v)));
      }
    }
  }
  // Every leading digit followed by nines, at every digit count: the
  // largest fractions that the short numbers' digit pairs are taken from.
  for (uint64_t scale = 10; scale <= 10000000000ULL; scale *= 10) {
    for (uint64_t lead = 1; lead <= 10; ++lead) {
      // With scale 100 and lead 3 the two numbers are 299 and 249: one just below a new leading
      // digit, the other just below the middle.
      for (uint64_t v : {lead * scale - 1, lead * scale - scale / 2 - 1}) {
        out.clear();
        dumper.appendUInt(v);
        EXPECT_EQ(out, std::to_string(v));
      }
    }
  }
  // A custom sink gets the sign and the digits as one run.
  RecordingSink rec;
  Dumper recorder(&rec);
  // The sign must not come as a call of its own.
  recorder.appendInt(-305);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:-305"}));

  // dumpInteger writes nothing for other types.
  out.clear();
  Slice const s = Slice::nullSlice();
  // Neither an error nor a placeholder is expected for a null value.
  dumper.dumpInteger(&s);
  EXPECT_EQ(out, "");
}

// appendDouble writes the bare conversion text, with no regard to what JSON allows: NaN and -inf
// come out unquoted, while dumping with nonFiniteAsString gives "-Infinity". The other rows show
// when an exponent is used: 1e21 has one, the 24-digit number does not.
TEST(DumperTest, AppendDoubleWritesTheConversionText) {
  std::string out;
  StringSink sink(&out);
  Dumper dumper(&sink);

  struct Case {
    double v;
    char const* text;
  };

  Case const cases[] = {
      {1.0, "1"},
      {-1234.5678, "-1234.5678"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {-2.3241454309062284e23, "-232414543090622840000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto const& c : cases) {
    out.clear();
    dumper.appendDouble(c.v);
    EXPECT_EQ(out, c.text);
  }
}

// ---------------------------------------------------------------------------
// Reserve hints

TEST(DumperTest, GivesTheSinkReserveHints) {
  Options indented;
  indented.indentedOutput = true;
  Bytes const v = w::arrayValue({w::stringValue("ab"), w::arrayValue({w::smallInt(1)})});
  RecordingSink sink;
  Dumper::dump(Slice(v.data()), &sink, &indented);
  // Document size first; then per string its length + 2; per indentation
  // two bytes a level.
  EXPECT_EQ(sink.reserves, (std::vector<uint64_t>{v.size(), 2, 4, 2, 4, 2, 0}));
  EXPECT_EQ(sink.text, "[\n  \"ab\",\n  [\n    1\n  ]\n]");
  // The size hint is of use only if it comes before the first character.
  EXPECT_EQ(sink.calls.front(), "r:" + std::to_string(v.size()));

  // A tagged value announces its inner value as a document of its own.
  RecordingSink tagSink;
  Bytes const t = w::arrayValue({w::tagged(3, w::arrayValue({w::smallInt(1), w::smallInt(2)}))});
  Dumper::dump(Slice(t.data()), &tagSink);
  // The inner array is 6 bytes shorter than the whole: three header bytes, two tag bytes and one
  // index entry.
  EXPECT_EQ(tagSink.reserves, (std::vector<uint64_t>{t.size(), t.size() - 2 - 1 - 2 - 1}));
}

// ---------------------------------------------------------------------------
// Property: the text parses back to the value

namespace {

// Makes random values for the round trip. They have to be valid and have a JSON form under default
// options, so no types are drawn that the dumper would refuse. `depth` goes down by one for each
// container and ends the recursion.
class Generator {
public:
  explicit Generator(uint64_t seed) : _rng(seed) {}

  // Keeps External targets alive (and at a fixed address) for the test.
  std::vector<std::unique_ptr<Bytes>> targets;

  Bytes value(int depth) {
    // At depth 0 the draw stops before the cases for arrays and objects. Above it, 10 and 11 give
    // an array, 12 and 13 an object.
    int const kinds = depth > 0 ? 14 : 10;
    switch (pick(kinds)) {
    case 0:
      return w::nullValue();
    case 1:
      return w::boolValue(pick(2) == 1);
    case 2:
      return w::smallInt(static_cast<int>(pick(16)) - 6);
    case 3:
      return integer();
    case 4:
      return w::doubleValue(number());
    case 5:
    case 6:
      return w::stringValue(text(pick(4) == 0 ? 40 : 10), pick(5) == 0);
    case 7:
      return w::tagged(pick(1000), scalar(), pick(2) == 0);
    case 8: {
      // Allocated one by one, so that a growing list of targets does not move the ones already
      // pointed to.
      targets.push_back(std::make_unique<Bytes>(scalar()));
      return w::external(targets.back()->data());
    }
    case 9:
      return scalar();
    case 10:
    case 11:
      return array(depth - 1);
    default:
      return object(depth - 1);
    }
  }

  /// An array or object holding values up to `depth` levels further down.
  Bytes document(int depth) { return pick(2) == 0 ? array(depth) : object(depth); }

  // A number from 0 to n - 1. `n` must not be 0, as the upper limit would wrap around to the
  // largest value.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(_rng); }

private:
  // Values without further nesting, used where a tag or an External wraps something. Strings take
  // two of the five draws.
  Bytes scalar() {
    switch (pick(5)) {
    case 0:
      return w::smallInt(static_cast<int>(pick(16)) - 6);
    case 1:
      return integer();
    case 2:
      return w::doubleValue(number());
    default:
      return w::stringValue(text(12));
    }
  }

  // Stores random bits in a random width from 1 to 8 bytes, so many integers are wider than they
  // need to be.
  Bytes integer() {
    unsigned const width = static_cast<unsigned>(1 + pick(8));
    uint64_t bits = _rng();
    // Skipped for 8 bytes, where the shift would be by 64 bits, which is undefined.
    if (width < 8)
      bits &= (uint64_t{1} << (8 * width)) - 1;
    if (pick(2) == 0)
      return w::uintValue(bits, width);
    // Sign-extend the stored pattern so the writer's Int matches.
    int64_t v = static_cast<int64_t>(bits);
    // The top bit of the stored pattern decides the sign. One byte 0xfe has it set, so the upper
    // 56 bits are filled with ones and the value is -2.
    if (width < 8 && (bits >> (8 * width - 1)) != 0) {
      v = static_cast<int64_t>(bits | ~((uint64_t{1} << (8 * width)) - 1));
    }
    return w::intValue(v, width);
  }

  // Draws until a number passes the check at the end of the loop.
  double number() {
    while (true) {
      double v;
      switch (pick(3)) {
      case 0: {
        // Arbitrary bit patterns reach extreme exponents, subnormal numbers and NaN.
        uint64_t const bits = _rng();
        std::memcpy(&v, &bits, sizeof(v));
        break;
      }
      case 1:
        // Thousandths from -1000 to 999.999, numbers with short decimal texts.
        v = static_cast<double>(static_cast<int64_t>(pick(2000000)) - 1000000) / 1000;
        break;
      default:
        // An integer below 2^20 scaled by a power of two from -60 to 59.
        v = std::ldexp(static_cast<double>(pick(1 << 20)), static_cast<int>(pick(120)) - 60);
      }
      // The checking parser refuses integer texts beyond 64 bits, which the
      // conversion writes for magnitudes from about 9.2e18 to 1e24.
      double const a = std::fabs(v);
      // Leaves out NaN and the infinities, which the dumper refuses, and a range a little wider
      // than the one the parser cannot read.
      if (std::isfinite(v) && !(a >= 9e18 && a < 1e25))
        return v;
    }
  }

  // Valid UTF-8 of about `n` characters with every kind of escape.
  std::string text(uint64_t n) {
    std::string s;
    uint64_t const len = pick(n + 1);
    for (uint64_t i = 0; i < len; ++i) {
      switch (pick(10)) {
      case 0:
        // Control characters, zero included.
        s.push_back(static_cast<char>(pick(0x20)));
        break;
      case 1:
        // Quote, backslash, slash and 0x7f, picked by their place in the literal.
        s.push_back("\"\\/\x7f"[pick(4)]);
        break;
      case 2:
        appendUtf8(s, static_cast<uint32_t>(0x80 + pick(0x800 - 0x80)));
        break;
      case 3: {
        uint32_t cp = static_cast<uint32_t>(0x800 + pick(0x10000 - 0x800));
        // The surrogate range has no valid UTF-8 form, so such a draw is replaced by the euro
        // sign.
        if (cp >= 0xd800 && cp <= 0xdfff)
          cp = 0x20ac;
        appendUtf8(s, cp);
        break;
      }
      case 4:
        appendUtf8(s, static_cast<uint32_t>(0x10000 + pick(0x110000 - 0x10000)));
        break;
      default:
        // Printable ASCII from 0x20 to 0x7e, which again may give a quote or a backslash.
        s.push_back(static_cast<char>(0x20 + pick(0x5f)));
      }
    }
    return s;
  }

  // Encodes a code point of two to four bytes: 0xe9 gives c3 a9. Callers must not pass one below
  // 0x80, as there is no one-byte form here; ASCII is pushed directly.
  static void appendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x800) {
      s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    } else {
      s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    }
    // The lowest six bits end the sequence in all three branches.
    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }

  Bytes array(int depth) {
    uint64_t const n = pick(6);
    std::vector<Bytes> members;
    // Unindexed gets a share of its own and may also come from the second draw. The cast relies on
    // the kinds being numbered from 0 to 3.
    w::Kind const layout = pick(3) == 0 ? w::Kind::Unindexed : static_cast<w::Kind>(pick(4));
    // Without an index table the members must share one size. An empty array needs no such care
    // and takes the other branch, which then adds nothing.
    if (layout == w::Layout::Unindexed && n > 0) {
      // Equal sizes: the same kind and width for every member.
      unsigned const kind = static_cast<unsigned>(pick(3));
      unsigned const width = static_cast<unsigned>(1 + pick(8));
      // Drawn once for the whole array, so that its Strings are equally long and differ in their
      // letter.
      uint64_t const len = pick(20);
      for (uint64_t i = 0; i < n; ++i) {
        if (kind == 0)
          members.push_back(w::doubleValue(number()));
        else if (kind == 1)
          members.push_back(w::uintValue(_rng() >> (64 - 8 * width), width));
        else
          members.push_back(w::stringValue(std::string(len, static_cast<char>('a' + pick(26)))));
      }
    } else {
      for (uint64_t i = 0; i < n; ++i)
        members.push_back(value(depth));
    }
    return w::arrayValue(members, {layout, widthChoice(), pick(4) == 0});
  }

  Bytes object(int depth) {
    uint64_t const n = pick(6);
    std::vector<w::Member> members;
    for (uint64_t i = 0; i < n; ++i) {
      members.emplace_back(w::stringValue(text(6), pick(6) == 0), value(depth));
    }
    // Unindexed is left out, being a layout for arrays.
    w::Kind const kinds[] = {w::Kind::Indexed, w::Kind::Unsorted, w::Kind::Compact};
    w::Layout const layout{kinds[pick(3)], widthChoice(), pick(4) == 0};
    // Half of the objects are built by the reversed writer, so index order and stored order differ
    // more often.
    return pick(2) == 0 ? w::objectValueReversed(members, layout) : w::objectValue(members, layout);
  }

  // Widths 2, 4 and 8 come up once in six draws each, and 0 in the other half.
  unsigned widthChoice() {
    switch (pick(6)) {
    case 0:
      return 2;
    case 1:
      return 4;
    case 2:
      return 8;
    default:
      return 0;
    }
  }

  std::mt19937_64 _rng;
};

// Goes through tags and Externals to the value the text shows. It loops because one may lead to
// the other. A cycle of Externals would not end, so it must be given values without one.
Slice resolve(Slice s) {
  while (true) {
    if (s.isTagged()) {
      s = s.skipTags();
    } else if (s.isExternal()) {
      s = Slice(s.getExternal());
    } else {
      return s;
    }
  }
}

// Compares the parsed text with the value; members in the order the writer
// was asked for.
void expectSame(simdjson::dom::element e, Slice s, bool indexOrder, std::string const& path) {
  // Wrappers leave no trace in the text under the modes used here, so they are removed before the
  // types are compared.
  s = resolve(s);
  SCOPED_TRACE(path);
  switch (s.type()) {
  case ValueType::Null:
    EXPECT_TRUE(e.is_null());
    break;
  case ValueType::Bool:
    ASSERT_TRUE(e.is_bool());
    EXPECT_EQ(bool(e.get_bool()), s.getBool());
    break;
  case ValueType::SmallInt:
  case ValueType::Int:
    ASSERT_TRUE(e.is_int64());
    // The parser returns all numbers that fit as int64, so small and wide integers are checked
    // alike.
    EXPECT_EQ(int64_t(e.get_int64()), s.getIntUnchecked());
    break;
  case ValueType::UInt:
    // The parser reports an unsigned number as int64 as long as it fits and as uint64 above that,
    // so both forms are accepted.
    if (e.is_int64()) {
      EXPECT_EQ(static_cast<uint64_t>(int64_t(e.get_int64())), s.getUIntUnchecked());
    } else {
      ASSERT_TRUE(e.is_uint64());
      EXPECT_EQ(uint64_t(e.get_uint64()), s.getUIntUnchecked());
    }
    break;
  case ValueType::Double: {
    // Integral doubles come back as integers; compare by value.
    double parsed;
    ASSERT_EQ(e.get_double().get(parsed), simdjson::SUCCESS);
    // Compared exactly, without a tolerance: the text must carry enough digits to give back the
    // same double.
    EXPECT_EQ(parsed, s.getDouble());
    break;
  }
  case ValueType::String: {
    ASSERT_TRUE(e.is_string());
    EXPECT_EQ(std::string_view(e.get_string()), s.stringView());
    break;
  }
  case ValueType::Array: {
    ASSERT_TRUE(e.is_array());
    simdjson::dom::array a = e.get_array();
    ArrayIterator it(s);
    // Ends this comparison if the sizes differ, as the loop would otherwise run the iterator past
    // its end.
    ASSERT_EQ(a.size(), it.size());
    for (auto member : a) {
      expectSame(member, it.value(), indexOrder, path + "/" + std::to_string(it.index()));
      it.next();
    }
    break;
  }
  case ValueType::Object: {
    ASSERT_TRUE(e.is_object());
    simdjson::dom::object o = e.get_object();
    // The second argument asks for stored order, the opposite of `indexOrder`. Text and iterator
    // then go through the members in step.
    ObjectIterator it(s, !indexOrder);
    ASSERT_EQ(o.size(), it.size());
    for (auto field : o) {
      ASSERT_TRUE(it.valid());
      // Compared by position and not looked up by name, so a wrong member order is found as well.
      EXPECT_EQ(field.key, it.key(true).stringView());
      expectSame(field.value, it.value(), indexOrder, path + "/" + std::string(field.key));
      it.next();
    }
    break;
  }
  default:
    // Types without a JSON form should not get this far, since the dump would have failed or
    // replaced them.
    ADD_FAILURE() << "unexpected type " << s.typeName();
  }
}

} // namespace

// Dumps 1000 random values in eight option sets and reads the texts back with an independent
// parser, so no expected text is needed.
TEST(DumperTest, TextParsesBackToTheValueForEveryLayoutAndOption) {
  struct Mode {
    char const* name;
    Tweak tweak;
  };

  std::vector<Mode> const modes = {
      {"defaults", {}},
      {"indented", [](Options& o) { o.indentedOutput = true; }},
      {"spaced", [](Options& o) { o.spacedSingleLine = true; }},
      {"escapeSlash", [](Options& o) { o.escapeSlash = true; }},
      {"escapeNonAscii", [](Options& o) { o.escapeNonAscii = true; }},
      {"stored order", [](Options& o) { o.membersInIndexOrder = false; }},
      {"everything",
       [](Options& o) {
         o.indentedOutput = true;
         o.spacedSingleLine = true;
         o.escapeSlash = true;
         o.escapeNonAscii = true;
         o.membersInIndexOrder = false;
       }},
      {"spaced, escaped, index order",
       [](Options& o) {
         o.spacedSingleLine = true;
         o.escapeSlash = true;
         o.escapeNonAscii = true;
       }},
  };
  // The fixed seed repeats the same values in each run. The generator must outlive the loop, as it
  // owns the targets of the Externals.
  Generator gen(20261222);
  Validator validator(&Options::Defaults);
  simdjson::dom::parser parser;
  for (int round = 0; round < 1000; ++round) {
    Bytes const v = gen.document(static_cast<int>(gen.pick(4)));
    SCOPED_TRACE(tulvex_test::toHexText(v.data(), v.size()));
    // Checks the generated bytes first, so that a later failure points to the dumper and not to
    // the generator.
    ASSERT_NO_THROW(validator.validate(v.data(), v.size(), false));
    for (auto const& mode : modes) {
      SCOPED_TRACE(mode.name);
      Options options;
      if (mode.tweak)
        mode.tweak(options);
      std::string const text = Dumper::toString(Slice(v.data()), &options);
      simdjson::dom::element doc;
      auto const error = parser.parse(text).get(doc);
      ASSERT_EQ(error, simdjson::SUCCESS) << simdjson::error_message(error) << "\n" << text;
      // Compares with the original bytes and passes the order in which this mode writes members.
      expectSame(doc, Slice(v.data()), options.membersInIndexOrder, "");
      // The comparison records failures without leaving the loops. This stops at the first bad
      // text and prints it.
      if (testing::Test::HasFailure()) {
        FAIL() << text;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Corpus: JSON -> value -> JSON gives the same data

TEST(DumperTest, CorpusDocumentsRoundTrip) {
  auto const files = tulvex_json_test::corpusJsonFiles();
  if (files.empty()) {
    return; // reported by the lookup
  }
  // Two parsers, because a simdjson parser owns the document it returns and reuses the memory for
  // the next one. The source has to stay readable while the outputs are parsed.
  simdjson::dom::parser sourceParser;
  simdjson::dom::parser outputParser;
  for (auto const& path : files) {
    std::string const source = tulvex_json_test::readWholeFile(path);
    simdjson::dom::element sourceDoc;
    ASSERT_EQ(simdjson::SUCCESS, sourceParser.parse(source).get(sourceDoc)) << path;
    for (int layout = 0; layout < 3; ++layout) {
      Options build;
      // Layout 0 leaves both options off and gives sorted objects, 1 is compact and 2 unsorted.
      build.buildCompact = layout == 1;
      build.buildUnsorted = layout == 2;
      Builder const b = fromJson(source, &build);

      struct Mode {
        char const* name;
        Tweak tweak;
      };

      std::vector<Mode> const modes = {
          {"defaults", {}},
          {"stored order", [](Options& o) { o.membersInIndexOrder = false; }},
          {"indented, escaped",
           [](Options& o) {
             o.indentedOutput = true;
             o.escapeNonAscii = true;
             o.escapeSlash = true;
           }},
      };
      for (auto const& mode : modes) {
        SCOPED_TRACE(path + " layout " + std::to_string(layout) + " " + mode.name);
        Options options;
        if (mode.tweak)
          mode.tweak(options);
        std::string const text = Dumper::toString(b.slice(), &options);
        simdjson::dom::element doc;
        ASSERT_EQ(simdjson::SUCCESS, outputParser.parse(text).get(doc));
        // Members keep the document's order unless sorted objects are
        // written in key order.
        bool const ordered = !options.membersInIndexOrder || layout != 0;
        // Takes the source document as reference, which also covers the step from JSON to the
        // value.
        tulvex_json_test::expectSameJson(sourceDoc, doc, ordered);
        // Takes the built value as reference. If this passes and the check before it fails, the
        // dumper matched the value and the difference arose while building it.
        expectSame(doc, b.slice(), options.membersInIndexOrder, "");
      }
    }
  }
}
