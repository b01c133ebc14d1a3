// JSON Pointer lookup over every object layout, tags, and malformed pointers.

#include "tulvex/Pointer.h"

#include "TestUtil.h"
#include "tulvex/Builder.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"

#include <gtest/gtest.h>
#include <string>

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::fromJson;
using brenmoor::tulvex::getPointer;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;

namespace {

std::string found(Slice s) {
  return s.isNone() ? "(none)" : Dumper::toString(s);
}

char const* const Document = R"({
  "statuses": [{"text": "hi", "id": 7}, {"text": "yo"}],
  "a/b": 1, "m~n": 2, "~1": 3, "": 4, " ": 5, "0": 6,
  "list": [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21],
  "k": {"": {"x": null}}
})";

TEST(PointerTest, FindsValuesInEveryObjectLayout) {
  struct Row {
    char const* pointer;
    char const* value;
  } const rows[] = {
      {"/statuses/0/text", "\"hi\""},
      {"/statuses/1/text", "\"yo\""},
      {"/statuses/1/id", "(none)"},
      {"/statuses/2", "(none)"},  // past the end
      {"/statuses/-", "(none)"},  // the position after the end names nothing here
      {"/statuses/01", "(none)"}, // leading zero
      {"/statuses/+1", "(none)"},
      {"/statuses/ 1", "(none)"},
      {"/statuses/99999999999999999999", "(none)"}, // does not fit 64 bits
      {"/statuses/18446744073709551617", "(none)"},
      {"/list/11", "21"}, // past the width of a one-digit index
      {"/list/10", "20"},
      {"/a~1b", "1"},
      {"/m~0n", "2"},
      {"/~01", "3"},      // "~01" is "~1", not "/"
      {"/", "4"},         // the empty key
      {"/%20", "(none)"}, // no URI decoding
      {"/ ", "5"},
      {"/0", "6"}, // a digit key in an object is a key
      {"/k//x", "null"},
      {"/k/", "{\"x\":null}"},
      {"/statuses/0/text/0", "(none)"}, // into a string
      {"/missing/0", "(none)"},
  };

  for (bool compact : {false, true}) {
    for (bool unsorted : {false, true}) {
      if (compact && unsorted)
        continue;
      Options o;
      o.buildCompact = compact;
      o.buildUnsorted = unsorted;
      Builder const b = fromJson(Document, &o);
      for (Row const& r : rows) {
        EXPECT_EQ(r.value, found(getPointer(b.slice(), r.pointer))) << r.pointer
                                                                    << (compact    ? " compact"
                                                                        : unsorted ? " unsorted"
                                                                                   : " sorted");
      }
      EXPECT_EQ(Dumper::toString(b.slice()), found(getPointer(b.slice(), "")));
    }
  }
}

TEST(PointerTest, StepsThroughTags) {
  Builder b;
  b.addTag(5);
  b.openObject();
  b.addKey("t");
  b.addTag(6);
  b.addTag(7);
  b.openArray();
  b.add(1);
  b.add("two");
  b.close();
  b.close();
  EXPECT_EQ("\"two\"", found(getPointer(b.slice(), "/t/1")));
  EXPECT_TRUE(getPointer(b.slice(), "").isTagged()) << "the root is returned as it is";
  EXPECT_TRUE(getPointer(b.slice(), "/t").isTagged());
  auto const scalar = tulvex_test::fromHex("ee 01 31");
  EXPECT_EQ("(none)", found(getPointer(Slice(scalar.data()), "/0")));
}

TEST(PointerTest, RefusesMalformedPointers) {
  Builder const b = fromJson(R"({"a":{"b":1}})");
  // Malformed anywhere in the pointer, even after a step that finds nothing.
  for (char const* pointer : {"a", "a/b", "/~", "/~2", "/a~", "/missing/~x", "/a/b~"}) {
    tulvex_test::expectError([&] { getPointer(b.slice(), pointer); },
                             Exception::InvalidAttributePath, "Malformed JSON Pointer");
  }
}

} // namespace
