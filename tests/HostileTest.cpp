// Hostile shapes: nesting far beyond any sane depth, length fields that claim
// more than the input holds (placed in front of an unmapped page, so that any
// read past the input faults), and an index table that names one key twice in
// a large object.

#include "TestUtil.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"
#include "tulvex/tulvex-common.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::MaxNestingDepth;
using brenmoor::tulvex::NestingTooDeepMessage;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;
using brenmoor::tulvex::Validator;
using brenmoor::tulvex::ValueLength;
using tulvex_test::fromHex;
using tulvex_test::GuardedBytes;
using tulvex_test::toHexText;
using Bytes = std::vector<uint8_t>;

namespace {

void appendLE(Bytes& out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void putLE(Bytes& out, std::size_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The exception the call threw, or a default one with code UnknownError when
// it returned.
template <typename F> Exception thrownBy(F&& f) {
  try {
    f();
  } catch (Exception const& e) {
    return e;
  }
  return Exception(Exception::UnknownError, "nothing was thrown");
}

void expectNestingError(Exception const& e) {
  EXPECT_EQ(Exception::ValidatorInvalidLength, e.errorCode());
  EXPECT_STREQ(NestingTooDeepMessage, e.what());
}

// `levels` arrays, each holding the next (head 0x05, 8-byte byte length, no
// index table), around a null.
Bytes nestedArrays(std::size_t levels) {
  Bytes out(levels * 9 + 1);
  for (std::size_t i = 0; i < levels; ++i) {
    out[i * 9] = 0x05;
    putLE(out, i * 9 + 1, (levels - i) * 9 + 1, 8);
  }
  out[levels * 9] = 0x18;
  return out;
}

// `levels` compact objects {"a": {"a": ... null}}.
Bytes nestedCompactObjects(std::size_t levels) {
  std::vector<uint64_t> sizes(levels + 1);
  sizes[0] = 1;
  for (std::size_t k = 1; k <= levels; ++k) {
    uint64_t const rest = 4 + sizes[k - 1]; // head, key "a", count, inner value
    uint64_t v = 1;
    while (brenmoor::tulvex::varintLength(rest + v) != v) {
      ++v;
    }
    sizes[k] = rest + v;
  }
  Bytes out;
  out.reserve(sizes[levels]);
  for (std::size_t k = levels; k >= 1; --k) {
    out.push_back(0x14);
    for (uint64_t b = sizes[k];; b >>= 7) {
      out.push_back(static_cast<uint8_t>((b & 0x7f) | (b >= 0x80 ? 0x80 : 0)));
      if (b < 0x80) {
        break;
      }
    }
    out.push_back(0x41);
    out.push_back(0x61);
  }
  out.push_back(0x18);
  out.insert(out.end(), levels, 0x01);
  return out;
}

void validate(Bytes const& bytes, Options const* options = &Options::Defaults) {
  Validator v(options);
  v.validate(bytes.data(), bytes.size(), false);
}

} // namespace

// ---------------------------------------------------------------- nesting

TEST(HostileTest, MillionLevelsAreRefusedWithTheNestingError) {
  constexpr std::size_t Levels = 1000000;
  for (Bytes const& deep : {nestedArrays(Levels), nestedCompactObjects(Levels)}) {
    SCOPED_TRACE(toHexText(deep.data(), 16));
    expectNestingError(thrownBy([&] { validate(deep); }));
    // Hashing and writing trust their input; called on it anyway, they stop
    // at the same bound instead of running out of stack.
    Slice const s(deep.data());
    expectNestingError(thrownBy([&] { (void)s.normalizedHash(); }));
    expectNestingError(thrownBy([&] { (void)s.normalizedHash32(0); }));
    expectNestingError(thrownBy([&] { (void)Dumper::toString(s); }));
  }
}

TEST(HostileTest, DeepestAcceptedValueIsHashedAndWritten) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    Bytes const deepest =
        objects ? nestedCompactObjects(MaxNestingDepth) : nestedArrays(MaxNestingDepth);
    EXPECT_NO_THROW(validate(deepest));
    Slice const s(deepest.data());
    EXPECT_NO_THROW((void)s.normalizedHash());
    EXPECT_NO_THROW((void)s.normalizedHash32(7));
    std::string json;
    EXPECT_NO_THROW(json = Dumper::toString(s));
    std::size_t const perLevel = objects ? std::string("{\"a\":}").size() : 2;
    EXPECT_EQ(MaxNestingDepth * perLevel + 4, json.size());

    Bytes const tooDeep =
        objects ? nestedCompactObjects(MaxNestingDepth + 1) : nestedArrays(MaxNestingDepth + 1);
    expectNestingError(thrownBy([&] { validate(tooDeep); }));
  }
}

TEST(HostileTest, LongRunsOfTagsAndExternalLoops) {
  // A million tags in a row around a null: sized and skipped without recursion.
  Bytes tags;
  for (int i = 0; i < 1000000; ++i) {
    tags.push_back(0xee);
    tags.push_back(static_cast<uint8_t>(i));
  }
  tags.push_back(0x18);
  EXPECT_NO_THROW(validate(tags));
  Slice const tagged(tags.data());
  EXPECT_EQ(tags.size(), tagged.byteSize());
  EXPECT_EQ("null", Dumper::toString(tagged));
  EXPECT_NO_THROW((void)tagged.normalizedHash());

  // An External that points at itself: the writer follows it until the bound.
  Bytes loop(9);
  loop[0] = 0x1d;
  uint8_t const* self = loop.data();
  std::memcpy(loop.data() + 1, &self, sizeof(self));
  expectNestingError(thrownBy([&] { (void)Dumper::toString(Slice(loop.data())); }));
  Options noExternals;
  noExternals.disallowExternals = true;
  EXPECT_EQ(Exception::BuilderExternalsDisallowed,
            thrownBy([&] { validate(loop, &noExternals); }).errorCode());
}

TEST(HostileTest, MillionLevelsOfJsonTextAreRefusedByTheImport) {
  constexpr std::size_t Levels = 1000000;
  std::string const arrays = std::string(Levels, '[') + std::string(Levels, ']');
  std::string objects;
  for (std::size_t i = 0; i < Levels; ++i) {
    objects += "{\"a\":";
  }
  objects += "null" + std::string(Levels, '}');
  std::string const* const texts[] = {&arrays, &objects};
  for (std::string const* text : texts) {
    Exception const e = thrownBy([&] { (void)brenmoor::tulvex::fromJson(*text); });
    EXPECT_EQ(Exception::ParseError, e.errorCode()) << e.what();
  }
}

// ---------------------------------------------------------------- length fields

namespace {

constexpr uint64_t Max64 = ~0ULL;
constexpr uint64_t Half64 = 1ULL << 63;

uint64_t maxOfWidth(unsigned w) {
  return w == 8 ? Max64 : (1ULL << (8 * w)) - 1;
}

unsigned widthOf(uint8_t head) {
  static unsigned const widths[] = {0, 1, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 2, 4, 8, 1, 2, 4, 8};
  return widths[head];
}

struct LengthCase {
  std::string what;
  Bytes bytes;
  Exception::ExceptionType code = Exception::ValidatorInvalidLength;
};

void addCase(std::vector<LengthCase>& cases, std::string what, Bytes bytes,
             Exception::ExceptionType code = Exception::ValidatorInvalidLength) {
  cases.push_back(LengthCase{std::move(what), std::move(bytes), code});
}

// Compound values with a byte length field: the byte length itself, nrItems
// and index entries.
void compoundCases(std::vector<LengthCase>& cases) {
  constexpr std::size_t Total = 40;
  for (uint8_t head = 0x02; head <= 0x12; ++head) {
    if (head == 0x0a) {
      continue;
    }
    unsigned const w = widthOf(head);
    bool const indexed = head >= 0x06;
    std::string const name = "head " + toHexText(&head, 1);

    // Byte length field cut off by the end of the input.
    Bytes cut{head};
    cut.insert(cut.end(), w - 1, 0xff);
    addCase(cases, name + ": byte length cut off", cut);

    // Byte lengths larger than the input.
    for (uint64_t b : {maxOfWidth(w), Half64 >> (64 - 8 * w), uint64_t{Total} + 1}) {
      Bytes v{head};
      appendLE(v, b, w);
      if (indexed && w < 8) {
        appendLE(v, 1, w);
      }
      v.resize(Total, 0x31);
      if (indexed && w == 8) {
        putLE(v, Total - 8, 1, 8);
      }
      addCase(cases, name + ": byte length " + std::to_string(b), v);
    }
    if (!indexed) {
      continue;
    }

    // nrItems that cannot fit (w = 8: also counts whose 8-byte entries
    // wrap around 2^64 when multiplied out).
    std::vector<uint64_t> counts{maxOfWidth(w), Half64 >> (64 - 8 * w), Total + 1, Total / w + 1};
    if (w == 8) {
      counts.insert(counts.end(), {1ULL << 61, (1ULL << 61) + 1, 1ULL << 62, Max64 / 8 + 2});
    }
    for (uint64_t n : counts) {
      Bytes v{head};
      appendLE(v, Total, w);
      if (w < 8) {
        appendLE(v, n, w);
      }
      v.resize(Total, 0x31);
      if (w == 8) {
        putLE(v, Total - 8, n, 8);
      }
      addCase(cases, name + ": nrItems " + std::to_string(n), v);
    }

    // Two members, the second index entry pointing anywhere but at it.
    bool const object = head >= 0x0b;
    Bytes members = object ? fromHex("41 61 31 41 62 32") : fromHex("31 32");
    ValueLength const first = w == 8 ? 9 : 1 + 2 * w;
    ValueLength const total = first + members.size() + 2 * w + (w == 8 ? 8 : 0);
    for (uint64_t entry : {maxOfWidth(w), Half64 >> (64 - 8 * w), uint64_t{total},
                           uint64_t{total} + 1, uint64_t{0}}) {
      Bytes v{head};
      appendLE(v, total, w);
      if (w < 8) {
        appendLE(v, 2, w);
      }
      v.insert(v.end(), members.begin(), members.end());
      appendLE(v, first, w);
      appendLE(v, entry, w);
      if (w == 8) {
        appendLE(v, 2, 8);
      }
      addCase(cases, name + ": index entry " + std::to_string(entry), v);
    }
  }
}

// Strings, Binary, BCD and Custom values with a length field, and the
// fixed-size scalars one byte short.
void scalarCases(std::vector<LengthCase>& cases) {
  // Long strings: 9 + L above 2^64, exactly 2^64 (wraps to 0), and one past.
  for (uint64_t l : {Max64, Half64, Max64 - 8, Max64 - 7, uint64_t{5}}) {
    Bytes v{0xbf};
    appendLE(v, l, 8);
    v.insert(v.end(), 4, 0x61);
    addCase(cases, "long string of length " + std::to_string(l), v);
  }
  addCase(cases, "long string, length cut off", fromHex("bf 01 00 00"));
  addCase(cases, "short string one past", fromHex("45 61 62 63 64"));

  struct Family {
    char const* name;
    uint8_t first;
    uint8_t last;
  };

  for (Family const& f :
       {Family{"binary", 0xc0, 0xc7}, Family{"bcd", 0xc8, 0xd7}, Family{"custom", 0xf4, 0xff}}) {
    for (unsigned head = f.first; head <= f.last; ++head) {
      unsigned w;
      if (head >= 0xf4) {
        w = head <= 0xf6 ? 1 : head <= 0xf9 ? 2 : head <= 0xfc ? 4 : 8;
      } else if (head <= 0xc7) {
        w = head - 0xbf;
      } else {
        w = head <= 0xcf ? head - 0xc7 : head - 0xcf;
      }
      bool const bcd = std::string(f.name) == "bcd";
      Exception::ExceptionType const code =
          bcd ? Exception::NotImplemented : Exception::ValidatorInvalidLength;
      std::string const name = std::string(f.name) + " head " + std::to_string(head);
      std::vector<uint64_t> lengths{maxOfWidth(w), Half64 >> (64 - 8 * w), 4};
      if (w == 8) {
        lengths.push_back(Max64 - 8); // 1 + 8 + L wraps to exactly 0
      }
      for (uint64_t l : lengths) {
        Bytes v{static_cast<uint8_t>(head)};
        appendLE(v, l, w);
        v.insert(v.end(), 3, 0x61);
        addCase(cases, name + " length " + std::to_string(l), v, code);
      }
      Bytes cut{static_cast<uint8_t>(head)};
      cut.insert(cut.end(), w - 1, 0x01);
      addCase(cases, name + " length cut off", cut, code);
    }
  }

  // Fixed sizes one byte short.
  for (unsigned head : {0x1bU, 0x1cU, 0x1dU, 0x20U, 0x23U, 0x27U, 0x28U, 0x2bU, 0x2fU, 0x41U, 0x7fU,
                        0xbeU, 0xf0U, 0xf1U, 0xf2U, 0xf3U}) {
    uint8_t const h = static_cast<uint8_t>(head);
    Bytes v{h};
    ValueLength const size = Slice(&h).byteSize();
    v.insert(v.end(), size - 2, 0x01);
    addCase(cases, "fixed size head " + std::to_string(head) + " one byte short", v);
  }

  // Tags whose tagged value or tag number is cut off, or whose tagged value
  // claims too much.
  for (char const* hex :
       {"ee", "ee 01", "ef 01 02 03 04 05 06 07", "ef 01 02 03 04 05 06 07 08", "ee 01 ee 01 ee 01",
        "ee 01 bf ff ff ff ff ff ff ff ff 61", "ee 01 13 80 80 80",
        "ee 01 05 ff ff ff ff ff ff ff 7f 18", "ee 01 fd f7 ff ff ff ff ff ff ff 61"}) {
    addCase(cases, std::string("tagged ") + hex, fromHex(hex));
  }
}

// Compact arrays and objects: the forward byte length and the reversed count.
void varintCases(std::vector<LengthCase>& cases) {
  for (uint8_t head : {uint8_t{0x13}, uint8_t{0x14}}) {
    std::string const name = head == 0x13 ? "compact array" : "compact object";
    std::string const h = toHexText(&head, 1);
    for (std::string const& body : {
             std::string("ff ff ff ff ff ff ff ff ff 01 31 31 01"),       // 2^64 - 1
             std::string("80 80 80 80 80 80 80 80 80 01 31 31 01"),       // 2^63
             std::string("ff ff ff ff ff ff ff ff ff 7f 31 31 01"),       // above 2^64
             std::string("ff ff ff ff ff ff ff ff ff ff ff 01 31 31 01"), // 12 groups
             std::string("80 80 80 80 80 80 80 80"),                      // never ends
             std::string("08 41 61 31 01"),                               // one past
             std::string("87 00 41 61 31 01"),                            // padded varint
             std::string("07 80 80 80 80 80"),                            // count into length
             std::string("0f 41 61 31 01 ff ff ff ff ff ff ff ff ff"),    // count 2^64 - 1
             std::string("07 41 61 31 41 03"),                            // count one past
         }) {
      addCase(cases, name + ": " + h + " " + body, fromHex(h + " " + body));
    }
  }
  // A member whose length reaches past its container's end.
  for (char const* hex :
       {"02 0c bf ff ff ff ff ff ff ff 7f 61", "06 07 01 c7 ff ff 03", "13 07 31 c0 05 61 02",
        "14 0e 41 61 fd 05 00 00 00 00 00 00 00 01", "0b 0d 01 bf 02 00 00 00 00 00 00 00 03"}) {
    addCase(cases, std::string("member past its container: ") + hex, fromHex(hex));
  }
}

} // namespace

TEST(HostileTest, LengthFieldsPastTheInputAreRefusedWithoutReadingThere) {
  std::vector<LengthCase> cases;
  compoundCases(cases);
  scalarCases(cases);
  varintCases(cases);
  Options all;
  all.validateUtf8Strings = true;
  for (LengthCase const& c : cases) {
    SCOPED_TRACE(c.what + ": " + toHexText(c.bytes.data(), c.bytes.size()));
    GuardedBytes const input(c.bytes);
    Options const* const optionSets[] = {&Options::Defaults, &all};
    for (Options const* options : optionSets) {
      for (bool isSubPart : {false, true}) {
        Exception const e = thrownBy([&] {
          Validator v(options);
          v.validate(input.data(), input.size(), isSubPart);
        });
        EXPECT_EQ(c.code, e.errorCode()) << e.what();
      }
    }
  }
}

// ---------------------------------------------------------------- large objects

TEST(HostileTest, LargeObjectWhoseIndexNamesOneKeyTwice) {
  constexpr uint64_t N = 200000;
  for (uint8_t head : {uint8_t{0x0d}, uint8_t{0x12}}) {
    unsigned const w = widthOf(head);
    SCOPED_TRACE(toHexText(&head, 1));
    // Keys "k000000" .. "k199999" (sorted), each with the value null.
    Bytes v{head};
    appendLE(v, 0, w); // byte length, set below
    if (w < 8) {
      appendLE(v, N, w);
    }
    std::vector<uint64_t> offsets;
    char key[16];
    for (uint64_t i = 0; i < N; ++i) {
      offsets.push_back(v.size());
      std::snprintf(key, sizeof(key), "k%06u", static_cast<unsigned>(i));
      v.push_back(0x47);
      v.insert(v.end(), key, key + 7);
      v.push_back(0x18);
    }
    std::size_t const table = v.size();
    for (uint64_t off : offsets) {
      appendLE(v, off, w);
    }
    if (w == 8) {
      appendLE(v, N, 8);
    }
    putLE(v, 1, v.size(), w);

    EXPECT_NO_THROW(validate(v));
    EXPECT_TRUE(Slice(v.data()).get("k123456").isNull());

    // Entry 1 names key 0 again; key 1 is named by no entry.
    putLE(v, table + w, offsets[0], w);
    Exception const e = thrownBy([&] { validate(v); });
    EXPECT_EQ(Exception::ValidatorInvalidLength, e.errorCode());
    EXPECT_STREQ("Object has invalid index offset", e.what());
  }
}

// ---------------------------------------------------------------- contents the readers trust

namespace {

// Every reader that a validated value must be safe for: positional access,
// both iterators, lookup of every String key and the JSON writer.
void readEverything(Slice s, int depth = 0) {
  ASSERT_LT(depth, 64);
  s = s.skipTags();
  if (s.isArray()) {
    for (brenmoor::tulvex::ArrayIterator it(s); it.valid(); it.next()) {
      readEverything(it.value(), depth + 1);
    }
    for (ValueLength i = 0; i < s.length(); ++i) {
      readEverything(s.getNth(i), depth + 1);
    }
  } else if (s.isObject()) {
    for (brenmoor::tulvex::ObjectIterator it(s); it.valid(); it.next()) {
      readEverything(it.value(), depth + 1);
    }
    for (ValueLength i = 0; i < s.length(); ++i) {
      Slice const key = s.getNthKey(i, false).skipTags();
      readEverything(s.getNthValue(i), depth + 1);
      if (key.isString()) {
        // Every key is found, none is lost behind a repeated index entry.
        EXPECT_FALSE(s.get(key.stringView()).isNone()) << key.stringView();
      }
    }
  }
  if (depth == 0) {
    try {
      (void)Dumper::toString(s);
    } catch (Exception const&) {
      // types without a JSON form are refused, never read past
    }
  }
}

struct ContentsCase {
  char const* hex;
  int options;                   // 0 defaults, 1 Externals barred, 2 strings checked as UTF-8
  Exception::ExceptionType code; // UnknownError: valid
  char const* text;
};

constexpr auto Valid = Exception::UnknownError;
constexpr auto Len = Exception::ValidatorInvalidLength;
constexpr char const* FitText =
    "given buffer length is unequal to actual length of Slice in buffer";

ContentsCase const contentsCases[] = {
    // values inside tags get the check and the text of the untagged form
    {"ee 01 0b 0b 02 41 61 31 41 62 32 03 f0", 0, Len, "Object has invalid index offset"},
    {"ee 01 0b 0b 02 41 61 31 41 62 32 03 06", 0, Valid, nullptr},
    {"ee 01 13 04 31 7f", 0, Len, "length 0 is invalid for any Tulvex value"},
    {"ee 01 13 04 31 01", 0, Valid, nullptr},
    {"ee 01 06 07 02 31 32 03 f0", 0, Len, "Array index table is wrong"},
    {"ee 01 06 07 02 31 32 03 04", 0, Valid, nullptr},
    {"ee 01 13 05 31 be 02", 0, Len, FitText},
    {"ee 01 02 03 00", 0, Len, "Array structure is invalid"},
    {"ee 01 ee 02 02 03 00", 0, Len, "Array structure is invalid"},
    {"ee 01 02 05 ee 01 41", 0, Len, FitText},
    {"ee 01 02 03 bf", 0, Len, FitText},
    {"ee 01 0b 06 01 41 61 03", 0, Len, "Object value leaking into index table"},
    {"ef 05 00 00 00 00 00 00 00 13 04 c1 01", 0, Len, FitText},
    {"ee 01 1d 41 41 41 41 41 41 00 00", 1, Exception::BuilderExternalsDisallowed,
     "Externals are not allowed in this configuration"},
    {"02 0d ee 01 1d 41 41 41 41 41 41 00 00", 1, Exception::BuilderExternalsDisallowed,
     "Externals are not allowed in this configuration"},
    {"ee 01 41 ff", 2, Exception::InvalidUtf8Sequence, "Invalid UTF-8 sequence"},
    {"ee 01 41 7f", 2, Valid, nullptr},
    {"ee 00 13 8b 80 80 80 80 80 80 80 80 00", 0, Len, "Array length value is out of bounds"},
    {"ee 00 13 8c 80 80 80 80 80 80 80 80 80 00", 0, Len, "Array length value is out of bounds"},
    {"02 08 ee 01 13 04 31 7f", 0, Len, "length 0 is invalid for any Tulvex value"},
    {"02 08 ee 01 13 04 31 01", 0, Valid, nullptr},
    {"14 0b 41 61 ee 01 13 04 31 7f 01", 0, Len, "length 0 is invalid for any Tulvex value"},

    // every key offset named exactly once, in any order
    {"0b 0b 02 41 61 31 41 62 32 03 03", 0, Len, "Object has invalid index offset"},
    {"0b 0b 02 41 61 31 41 62 32 06 06", 0, Len, "Object has invalid index offset"},
    {"0b 0b 02 41 61 31 41 62 32 06 03", 0, Valid, nullptr},
    {"0b 0b 02 41 61 31 41 61 32 03 06", 0, Valid, nullptr}, // equal keys, two offsets
    {"0c 0f 00 02 00 41 61 31 41 62 32 05 00 05 00", 0, Len, "Object has invalid index offset"},
    {"0c 0f 00 02 00 41 61 31 41 62 32 08 00 05 00", 0, Valid, nullptr},

    // compact counts of at most ten bytes, the tenth carrying bit 63 only
    {"13 0d 31 02 80 80 80 80 80 80 80 80 81", 0, Len, "Array length value is out of bounds"},
    {"13 0e 31 01 80 80 80 80 80 80 80 80 80 80", 0, Len, "Array length value is out of bounds"},
    {"13 0d 31 01 80 80 80 80 80 80 80 80 80", 0, Len,
     "length 0 is invalid for any Tulvex value"}, // 2^63 members announced
    {"14 0f 41 61 31 02 80 80 80 80 80 80 80 80 81", 0, Len,
     "Object length value is out of bounds"},
    {"14 07 41 61 31 00 81", 0, Valid, nullptr}, // a longer count form is fine
};

} // namespace

TEST(HostileTest, ValidatedContentsAreSafeToRead) {
  Options options[3];
  options[1].disallowExternals = true;
  options[2].validateUtf8Strings = true;
  for (ContentsCase const& c : contentsCases) {
    SCOPED_TRACE(c.hex);
    GuardedBytes const input(fromHex(c.hex));
    Exception const e = thrownBy([&] {
      Validator v(&options[c.options]);
      v.validate(input.data(), input.size(), false);
    });
    EXPECT_EQ(c.code, e.errorCode()) << e.what();
    if (c.code == Valid) {
      readEverything(Slice(input.data()));
    } else {
      EXPECT_STREQ(c.text, e.what());
    }
  }
}
