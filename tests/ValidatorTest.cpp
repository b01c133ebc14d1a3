#include "tulvex/Validator.h"

#include "TestUtil.h"
#include "ValueWriter.h"
#include "support/ConcurrentValidation.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::MaxNestingDepth;
using brenmoor::tulvex::NestingTooDeepMessage;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;
using namespace tulvex_test;

namespace {

constexpr char const* Fit = "given buffer length is unequal to actual length of Slice in buffer";
constexpr char const* Compound = "Compound value length value is out of bounds";

enum class Opt { Defaults, Utf8, NoExternals, NoTags, NoBCD };

Options const* optionsFor(Opt o) {
  static Options const utf8 = [] {
    Options x;
    x.validateUtf8Strings = true;
    return x;
  }();
  static Options const noExternals = [] {
    Options x;
    x.disallowExternals = true;
    return x;
  }();
  static Options const noTags = [] {
    Options x;
    x.disallowTags = true;
    return x;
  }();
  static Options const noBCD = [] {
    Options x;
    x.disallowBCD = true;
    return x;
  }();
  switch (o) {
  case Opt::Utf8:
    return &utf8;
  case Opt::NoExternals:
    return &noExternals;
  case Opt::NoTags:
    return &noTags;
  case Opt::NoBCD:
    return &noBCD;
  default:
    return &Options::Defaults;
  }
}

// The bytes in a heap block of exactly their size, so that the address
// sanitizer sees any read before or after them.
struct ExactCopy {
  std::unique_ptr<uint8_t[]> data;
  std::size_t size;

  explicit ExactCopy(Bytes const& b) : data(new uint8_t[b.size()]), size(b.size()) {
    if (!b.empty()) {
      std::memcpy(data.get(), b.data(), b.size());
    }
  }
};

void expectValid(Bytes const& bytes, bool isSubPart = false, Opt opt = Opt::Defaults) {
  ExactCopy c(bytes);
  Validator v(optionsFor(opt));
  try {
    EXPECT_TRUE(v.validate(c.data.get(), c.size, isSubPart));
  } catch (Exception const& e) {
    ADD_FAILURE() << "rejected with code " << e.errorCode() << ": " << e.what();
  }
}

void expectError(Bytes const& bytes, Exception::ExceptionType code, std::string const& text,
                 bool isSubPart = false, Opt opt = Opt::Defaults) {
  ExactCopy c(bytes);
  Validator v(optionsFor(opt));
  try {
    v.validate(c.data.get(), c.size, isSubPart);
    ADD_FAILURE() << "accepted, expected: " << text;
  } catch (Exception const& e) {
    EXPECT_EQ(code, e.errorCode());
    EXPECT_EQ(text, e.what());
  }
}

struct ValidRow {
  char const* hex;
  bool isSubPart;
  Opt opt;
};

struct ErrorRow {
  char const* hex;
  bool isSubPart;
  Opt opt;
  Exception::ExceptionType code;
  char const* text;
};

constexpr auto L = Exception::ValidatorInvalidLength;

ValidRow const validRows[] = {
    // scalars
    {"00", false, Opt::Defaults},
    {"17", false, Opt::Defaults},
    {"18", false, Opt::Defaults},
    {"19", false, Opt::Defaults},
    {"1a", false, Opt::Defaults},
    {"1e", false, Opt::Defaults},
    {"1f", false, Opt::Defaults},
    {"30", false, Opt::Defaults},
    {"3f", false, Opt::Defaults},
    {"18 18", true, Opt::Defaults},
    {"bf 00 00 00 00 00 00 00 00", false, Opt::Defaults},
    {"1b 00 00 00 00 00 00 f0 3f", false, Opt::Defaults},
    {"f4 01 7f", false, Opt::Defaults},
    {"f0 7f", false, Opt::Defaults},
    {"ee 01 18", false, Opt::Defaults},
    {"41 ff", false, Opt::Defaults},
    {"42 c3 a4", false, Opt::Utf8},
    // arrays
    {"01", false, Opt::Defaults},
    {"02 03 31", false, Opt::Defaults},
    {"02 05 31 32 33", false, Opt::Defaults},
    {"02 05 41 61 00", false, Opt::Defaults}, // a short tail is not examined
    {"02 0a 00 00 00 00 00 00 00 31", false, Opt::Defaults},
    {"06 05 01 31 03", false, Opt::Defaults},
    {"06 0b 01 00 00 00 00 00 00 31 09", false, Opt::Defaults},
    {"13 04 31 01", false, Opt::Defaults},
    {"13 05 31 32 02", false, Opt::Defaults},
    {"13 05 31 00 01", false, Opt::Defaults},    // bytes before the count are not examined
    {"13 06 31 32 00 82", false, Opt::Defaults}, // a longer count form is read as the readers do
    {"02 04 01 01", false, Opt::Defaults},       // empty arrays as members
    // objects
    {"0a", false, Opt::Defaults},
    {"0b 07 01 41 61 31 03", false, Opt::Defaults},
    {"0f 07 01 41 61 31 03", false, Opt::Defaults},
    {"0b 06 01 31 31 03", false, Opt::Defaults},
    {"0b 07 01 28 00 31 03", false, Opt::Defaults},
    {"0b 06 01 39 0a 03", false, Opt::Defaults},
    {"0b 0b 02 41 61 31 41 62 32 06 03", false, Opt::Defaults}, // order not checked
    {"0b 0b 02 41 61 31 41 61 32 03 06", false, Opt::Defaults}, // equal keys not checked
    {"0e 1c 00 00 00 00 00 00 00 41 61 31 09 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00", false,
     Opt::Defaults},
    {"14 06 41 61 31 01", false, Opt::Defaults},
    {"14 05 31 31 01", false, Opt::Defaults},
    {"14 09 41 61 13 04 31 01 01", false, Opt::Defaults},
    {"0b 08 01 42 c3 a4 31 03", false, Opt::Utf8},
};

TEST(ValidatorTest, AcceptsWholeValues) {
  for (auto const& row : validRows) {
    SCOPED_TRACE(row.hex);
    expectValid(fromHex(row.hex), row.isSubPart, row.opt);
  }
}

ErrorRow const errorRows[] = {
    // entry and scalars
    {"", false, Opt::Defaults, L, "length 0 is invalid for any Tulvex value"},
    {"15", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"16", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"d8", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"ed", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"18 18", false, Opt::Defaults, L, Fit},
    {"42 61", false, Opt::Defaults, L, Fit},
    {"bf 00 00 00 00", false, Opt::Defaults, L, Fit},
    {"bf ff ff ff ff ff ff ff ff", false, Opt::Defaults, L, Fit},
    {"bf f7 ff ff ff ff ff ff ff", false, Opt::Defaults, L, Fit}, // 9 + L is exactly 2^64
    {"c0 ff ff", false, Opt::Defaults, L, Fit},
    {"c7 f8 ff ff ff ff ff ff ff 00", false, Opt::Defaults, L, Fit},
    {"1b 00 00 00 00 00 00 f0", false, Opt::Defaults, L, Fit},
    {"1d 00 00 00", false, Opt::Defaults, L, Fit},
    {"1d 00 00 00 00 00 00 00 00", false, Opt::NoExternals, Exception::BuilderExternalsDisallowed,
     "Externals are not allowed in this configuration"},
    {"41 ff", false, Opt::Utf8, Exception::InvalidUtf8Sequence, "Invalid UTF-8 sequence"},
    {"bf 01 00 00 00 00 00 00 00 c3", false, Opt::Utf8, Exception::InvalidUtf8Sequence,
     "Invalid UTF-8 sequence"},
    {"c8 01 00", false, Opt::Defaults, Exception::NotImplemented, "Not implemented"},
    {"c8 01 00", false, Opt::NoBCD, Exception::BuilderBCDDisallowed,
     "BCD types are not allowed in this configuration"},
    {"f4 00", false, Opt::Defaults, L, "Invalid size for Custom type"},
    {"fd 00 00 00 00 00 00 00 00", false, Opt::Defaults, L, "Invalid size for Custom type"},
    {"f7 01", false, Opt::Defaults, L, Fit},
    {"fd f7 ff ff ff ff ff ff ff", false, Opt::Defaults, L, Fit},
    {"ee 01 18", false, Opt::NoTags, Exception::BuilderTagsDisallowed,
     "Tagged types are not allowed in this configuration"},
    {"ee 01", false, Opt::Defaults, L, Fit},
    {"ef 01 00 00 00 00 00 00 00", false, Opt::Defaults, L, Fit},
    {"ee 01 15", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"ee 01 ee 02", false, Opt::Defaults, L, Fit},

    // compact arrays
    {"13 04 31", false, Opt::Defaults, L, Fit},
    {"13 80 80 80", false, Opt::Defaults, L, Compound},
    {"13 04 81 81", false, Opt::Defaults, L, Compound}, // count runs into the byte length
    {"13 04 31 00", false, Opt::Defaults, L, "Array length value is out of bounds"},
    {"13 03 31 01", false, Opt::Defaults, L, "Array length value is out of bounds"},
    {"13 05 31 01", false, Opt::Defaults, L, "Array length value is out of bounds"},
    {"13 85 00 31 01", false, Opt::Defaults, L, "Array length value is out of bounds"},
    {"13 ff ff ff ff ff ff ff ff ff 7f 01", false, Opt::Defaults, L,
     "Array length value is out of bounds"}, // past 2^64
    {"13 05 31 31 03", false, Opt::Defaults, L, "length 0 is invalid for any Tulvex value"},
    {"13 05 42 62 01", false, Opt::Defaults, L, Fit}, // a member crossing into the count
    {"13 04 15 01", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"13 04 31 01 18", false, Opt::Defaults, L, Fit}, // whole size check after the members

    // arrays without index table
    {"02 03", false, Opt::Defaults, L, Fit},
    {"05 0a 00 00 00 00 00 00 00", false, Opt::Defaults, L, Fit},
    {"02 09 31", false, Opt::Defaults, L, "Array length is out of bounds"},
    {"05 ff ff ff ff ff ff ff ff 31", false, Opt::Defaults, L, "Array length is out of bounds"},
    {"02 02 31", true, Opt::Defaults, L, "Array structure is invalid"},
    {"02 03 00", false, Opt::Defaults, L, "Array structure is invalid"},
    {"04 05 00 00 00 00 00", true, Opt::Defaults, L, "Array structure is invalid"},
    {"02 05 00 31 31", false, Opt::Defaults, L, "Array padding is invalid"},
    {"03 06 00 00 31 31", false, Opt::Defaults, L, "Array padding is invalid"},
    {"02 04 42 61 62", false, Opt::Defaults, L, "Array nrItems value is invalid"},
    {"02 05 31 41 61", false, Opt::Defaults, L, "Unexpected Array value length"},
    {"02 08 41 61 41 61 31 31", false, Opt::Defaults, L, "Unexpected Array value length"},
    {"02 03 15", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"02 06 41 61 41 ff", false, Opt::Utf8, Exception::InvalidUtf8Sequence,
     "Invalid UTF-8 sequence"},
    {"02 05 31 31 31 31", false, Opt::Defaults, L, Fit},

    // arrays with index table
    {"06 05 01", false, Opt::Defaults, L, Fit},
    {"09 1a 00 00 00 00 00 00 00 31 09 00 00 00 00 00 00", false, Opt::Defaults, L, Fit},
    {"06 06 01 31 03", false, Opt::Defaults, L, "Array length is out of bounds"},
    {"06 05 00 31 03", false, Opt::Defaults, L, "Array nrItems value is invalid"},
    {"09 1a 00 00 00 00 00 00 00 31 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false,
     Opt::Defaults, L, "Array nrItems value is invalid"},
    // byte length 7: the count would lie in front of the value
    {"09 07 00 00 00 00 00 00 00 31 09 00 00 00 00 00 00 00", true, Opt::Defaults, L,
     "Array nrItems value is invalid"},
    {"06 06 01 00 31 04", false, Opt::Defaults, L, "Array padding is invalid"},
    {"06 05 05 31 03", false, Opt::Defaults, L, "Array index table is out of bounds"},
    {"08 0e 00 00 00 ff ff ff ff 31 09 00 00 00", false, Opt::Defaults, L,
     "Array index table is out of bounds"},
    {"09 1a 00 00 00 00 00 00 00 31 09 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00", false,
     Opt::Defaults, L, "Array index table is out of bounds"},
    // nrItems 2^61: nrItems * 8 wraps to 0 in 64 bits
    {"09 1a 00 00 00 00 00 00 00 31 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20", false,
     Opt::Defaults, L, "Array index table is out of bounds"},
    {"09 11 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00", true, Opt::Defaults, L,
     "Array index table is out of bounds"},
    {"06 05 01 31 04", false, Opt::Defaults, L, "Array index table is wrong"},
    {"06 06 02 31 32 04", false, Opt::Defaults, L, "Array index table is wrong"},
    {"06 05 02 31 03", false, Opt::Defaults, L, "Array has more items than in index"},
    {"06 06 01 31 32 03", false, Opt::Defaults, L, "Array has more items than in index"},
    {"06 07 02 41 61 03 03", false, Opt::Defaults, L, "Array has more items than in index"},
    {"09 19 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00", false,
     Opt::Defaults, L, "Array has more items than in index"}, // table right after the header
    {"06 05 01 41 03", false, Opt::Defaults, L, Fit},         // member into the index table
    {"06 05 01 15 03", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},

    // compact objects
    {"14 06 41 61", false, Opt::Defaults, L, Fit},
    {"14 80 80 80 80", false, Opt::Defaults, L, Compound},
    {"14 05 81 81 81", false, Opt::Defaults, L, Compound},
    {"14 04 41 61 01", false, Opt::Defaults, L, "Object length value is out of bounds"},
    {"14 06 41 61 31 00", false, Opt::Defaults, L, "Object length value is out of bounds"},
    {"14 07 41 61 31 01", false, Opt::Defaults, L, "Object length value is out of bounds"},
    {"14 87 00 41 61 31 01", false, Opt::Defaults, L, "Object length value is out of bounds"},
    {"14 06 18 31 31 01", false, Opt::Defaults, L, "Invalid object key type"},
    {"14 05 41 61 01", false, Opt::Defaults, L, "length 0 is invalid for any Tulvex value"},
    {"14 07 41 61 31 00 01", false, Opt::Defaults, L, "Object has more members than specified"},
    {"14 06 41 ff 31 01", false, Opt::Utf8, Exception::InvalidUtf8Sequence,
     "Invalid UTF-8 sequence"},

    // objects with index table
    {"0b 07 01", false, Opt::Defaults, L, Fit},
    {"0b 09 01 41 61 31 03", false, Opt::Defaults, L, "Object length is out of bounds"},
    {"0b 07 00 41 61 31 03", false, Opt::Defaults, L, "Object nrItems value is invalid"},
    {"0e 07 00 00 00 00 00 00 00 41 61 31 09 00 00 00 00 00 00 00", true, Opt::Defaults, L,
     "Object nrItems value is invalid"},
    {"12 00 00 00 00 00 00 00 00 41 61 31 09 00 00 00 00 00 00 00", true, Opt::Defaults, L,
     "Object nrItems value is invalid"},
    {"0b 08 01 00 41 61 31 04", false, Opt::Defaults, L, "Object padding is invalid"},
    {"0b 07 05 41 61 31 03", false, Opt::Defaults, L, "Object index table is out of bounds"},
    {"0e 1c 00 00 00 00 00 00 00 41 61 31 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20", false,
     Opt::Defaults, L, "Object index table is out of bounds"},
    {"12 1c 00 00 00 00 00 00 00 41 61 31 09 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00", false,
     Opt::Defaults, L, "Object index table is out of bounds"},
    {"0b 04 01 03", false, Opt::Defaults, L, "Object has fewer items than in index"},
    {"0b 08 02 41 61 31 03 03", false, Opt::Defaults, L, "Object has fewer items than in index"},
    {"0b 06 01 30 31 03", false, Opt::Defaults, L, "Invalid object key type"},
    {"0b 06 01 3f 31 03", false, Opt::Defaults, L, "Invalid object key type"},
    {"0b 06 01 18 31 03", false, Opt::Defaults, L, "Invalid object key type"},
    {"0b 08 01 ee 01 31 31 03", false, Opt::Defaults, L, "Invalid object key type"},
    {"0b 07 01 20 01 31 03", false, Opt::Defaults, L, "Invalid object key type"},
    {"0b 06 01 15 31 03", false, Opt::Defaults, Exception::ValidatorInvalidType,
     "Invalid type found in binary data"},
    {"0b 07 01 41 ff 31 03", false, Opt::Utf8, Exception::InvalidUtf8Sequence,
     "Invalid UTF-8 sequence"},
    {"0b 06 01 41 61 03", false, Opt::Defaults, L, "Object value leaking into index table"},
    {"0b 06 01 31 41 03", false, Opt::Defaults, L, Fit}, // value into the index table
    {"0b 0a 01 41 61 31 41 62 32 03", false, Opt::Defaults, L,
     "Object value has more key/value pairs than announced"},
    {"0b 07 01 41 61 31 04", false, Opt::Defaults, L, "Object has invalid index offset"},
    {"0f 0b 02 41 61 31 41 62 32 03 05", false, Opt::Defaults, L,
     "Object has invalid index offset"},
};

TEST(ValidatorTest, RejectsWithCodeAndText) {
  for (auto const& row : errorRows) {
    SCOPED_TRACE(row.hex);
    expectError(fromHex(row.hex), row.code, row.text, row.isSubPart, row.opt);
  }
}

TEST(ValidatorTest, NullOptions) {
  try {
    Validator v(nullptr);
    ADD_FAILURE() << "accepted a null options pointer";
  } catch (Exception const& e) {
    EXPECT_EQ(Exception::InternalError, e.errorCode());
    EXPECT_STREQ("Options cannot be a nullptr", e.what());
  }
}

TEST(ValidatorTest, ValidatorIsReusableAfterAnError) {
  Validator v;
  Bytes const bad = fromHex("02 05 31 41 61");
  Bytes const good = fromHex("13 0b 02 03 31 06 05 01 32 03 02");
  EXPECT_THROW(v.validate(bad.data(), bad.size()), Exception);
  EXPECT_TRUE(v.validate(good.data(), good.size()));
}

// ---- generated values of every layout ----

std::vector<Layout> arrayLayouts() {
  std::vector<Layout> out{{Layout::Compact, 0, false, true}};
  for (Layout::Kind kind : {Layout::Unindexed, Layout::Indexed}) {
    for (unsigned w : {1u, 2u, 4u, 8u}) {
      out.push_back({kind, w, false, true});
      bool const canPad = kind == Layout::Unindexed ? w < 8 : w < 4;
      if (canPad) {
        out.push_back({kind, w, true, true});
      }
    }
  }
  return out;
}

std::vector<Layout> objectLayouts() {
  std::vector<Layout> out{{Layout::Compact, 0, false, true}};
  for (bool sorted : {true, false}) {
    for (unsigned w : {1u, 2u, 4u, 8u}) {
      out.push_back({Layout::Indexed, w, false, sorted});
      if (w < 4) {
        out.push_back({Layout::Indexed, w, true, sorted});
      }
    }
  }
  return out;
}

Bytes key(std::size_t i) {
  return stringValue("k" + std::to_string(i));
}

MemberList pairs(std::size_t n) {
  MemberList m;
  for (std::size_t i = 0; i < n; ++i) {
    m.add(key(i), i % 2 ? uintValue(i) : smallInt(static_cast<int>(i % 10)));
  }
  return m;
}

// Every proper prefix of a value must be rejected, and validating it as a
// sub part must not read past it (the exact copies catch that).
void expectPrefixesHandled(Bytes const& value) {
  Validator v;
  for (std::size_t n = 0; n < value.size(); ++n) {
    ExactCopy c(Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_THROW(v.validate(c.data.get(), c.size, false), Exception) << "prefix " << n;
    try {
      v.validate(c.data.get(), c.size, true);
    } catch (Exception const&) {
    }
  }
}

TEST(ValidatorTest, ArraysOfEveryLayout) {
  std::vector<Bytes> const uniform{smallInt(1), smallInt(-2), smallInt(9)};
  std::vector<Bytes> const mixed{smallInt(1),
                                 stringValue("abc"),
                                 uintValue(300),
                                 fromHex("13 04 31 01"),
                                 fromHex("0b 07 01 41 61 31 03"),
                                 fromHex("01"),
                                 fromHex("0a"),
                                 fromHex("ee 05 18")};
  for (Layout const& l : arrayLayouts()) {
    SCOPED_TRACE(layoutName(l));
    Bytes const a = arrayValue(uniform, l);
    expectValid(a);
    expectPrefixesHandled(a);
    if (l.kind != Layout::Unindexed) {
      Bytes const b = arrayValue(mixed, l);
      expectValid(b);
      expectPrefixesHandled(b);
    }
    // A nested array of this layout inside another of the same layout.
    Bytes const nested = arrayValue(std::vector<Bytes>{a, a}, l);
    expectValid(nested);
    expectValid(arrayValue(std::vector<Bytes>{arrayValue(uniform, l)}, l));
  }
}

TEST(ValidatorTest, ObjectsOfEveryLayout) {
  for (Layout const& l : objectLayouts()) {
    SCOPED_TRACE(layoutName(l));
    for (std::size_t n : {1u, 2u, 5u}) {
      Bytes const o = objectValue(pairs(n), l);
      expectValid(o);
      expectPrefixesHandled(o);
      MemberList inner;
      inner.add(stringValue("x"), o);
      inner.add(uintValue(0), arrayValue(std::vector<Bytes>{o}, Layout{Layout::Compact}));
      inner.add(smallInt(7), o);
      expectValid(objectValue(inner, l));
    }
  }
}

// Each single-byte change of a valid value, whole and cut short within nine
// bytes after the change, is either accepted or rejected with an Exception,
// without a read outside the input: the input ends at an inaccessible page,
// so a stray read faults in every build, and what is accepted as a whole
// value is exactly as long as the input.
TEST(ValidatorTest, MutationsNeverEscape) {
  std::vector<Bytes> values;
  for (Layout const& l : arrayLayouts()) {
    values.push_back(arrayValue(std::vector<Bytes>{smallInt(1), smallInt(2)}, l));
  }
  for (Layout const& l : objectLayouts()) {
    values.push_back(objectValue(pairs(3), l));
  }
  values.push_back(objectValue(pairs(20), Layout{Layout::Indexed, 2}));
  values.push_back(objectValue(pairs(130), Layout{Layout::Indexed, 2}));
  uint8_t const replacements[] = {0x00, 0x01, 0x02, 0x06, 0x09, 0x0b, 0x0e, 0x13,
                                  0x14, 0x30, 0x7f, 0x80, 0xbf, 0xee, 0xef, 0xff};
  Validator v;
  for (Bytes const& value : values) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      for (uint8_t r : replacements) {
        Bytes changed = value;
        changed[i] = r;
        for (std::size_t end = i + 1; end <= value.size(); ++end) {
          if (end > i + 10 && end < value.size()) {
            end = value.size();
          }
          GuardedBytes const c(Bytes(changed.begin(), changed.begin() + static_cast<long>(end)));
          for (bool sub : {false, true}) {
            try {
              v.validate(c.data(), c.size(), sub);
              auto const size = brenmoor::tulvex::Slice(c.data()).byteSize();
              EXPECT_TRUE(sub ? size <= c.size() : size == c.size())
                  << toHexText(c.data(), c.size()) << (sub ? " as a part" : "");
            } catch (Exception const&) {
            }
          }
        }
      }
    }
  }
}

TEST(ValidatorTest, KeyOffsetStoresAtTheirThresholds) {
  for (std::size_t n : {16u, 17u, 128u, 129u}) {
    for (Layout const& l :
         {Layout{Layout::Indexed, 1, false, true}, Layout{Layout::Indexed, 2, false, true},
          Layout{Layout::Indexed, 4, false, false}, Layout{Layout::Indexed, 8, false, false}}) {
      if (l.width == 1 && n > 16) {
        continue; // more pairs than one-byte offsets can reach
      }
      SCOPED_TRACE(std::to_string(n) + " pairs, " + layoutName(l));
      MemberList const m = pairs(n);
      std::size_t const header = l.width == 8 ? 9 : 1 + 2 * l.width;
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) {
        order[i] = n - 1 - i; // a permutation other than storage order
      }
      expectValid(objectValue(m, l));
      expectValid(objectValue(m, l, &order));

      // The last entry names no key: an offset inside the first pair.
      Bytes bad = objectValue(m, l);
      std::size_t const tableEnd = bad.size() - (l.width == 8 ? 8 : 0);
      std::size_t const last = tableEnd - l.width;
      bad[last] = static_cast<uint8_t>(header + 1);
      for (unsigned k = 1; k < l.width; ++k) {
        bad[last + k] = 0;
      }
      expectError(bad, L, "Object has invalid index offset");

      // The first key named twice (so another by no entry), whatever the store.
      std::vector<std::size_t> twice = order;
      twice[1] = twice[0];
      expectError(objectValue(m, l, &twice), L, "Object has invalid index offset");
    }
  }
}

// Objects that hold deeper values are checked on their frame. Their table
// may leave storage order at any entry, and the entries from there on are
// checked in one of several ways by the number of keys left and how far
// apart they lie (few keys, many keys, keys with long values between them):
// each must accept every permutation and refuse every table that names a
// key twice or an offset that is no key.
TEST(ValidatorTest, IndexTablesLeavingStorageOrderAtAnyEntry) {
  struct Shape {
    std::size_t pairs;
    std::size_t text; // bytes of each string value
  };

  for (unsigned const width : {2u, 4u}) {
    for (Shape const s :
         {Shape{3, 1}, Shape{20, 1}, Shape{63, 1}, Shape{64, 1}, Shape{100, 60}, Shape{40, 300}}) {
      for (std::size_t const from : {std::size_t{0}, s.pairs / 2}) {
        SCOPED_TRACE(std::to_string(s.pairs) + " pairs with " + std::to_string(s.text) +
                     "-byte values, width " + std::to_string(width) + ", in order up to " +
                     std::to_string(from));
        // The first and the last value nest deep enough to be taken up again
        // after the levels inside them.
        Bytes deep = arrayValue({smallInt(1)});
        for (int level = 0; level < 5; ++level) {
          deep = arrayValue({deep});
        }
        MemberList m;
        for (std::size_t i = 0; i < s.pairs; ++i) {
          m.add(key(i), i == 0 || i + 1 == s.pairs ? deep : stringValue(std::string(s.text, 'x')));
        }
        Layout const l{Layout::Indexed, width, false, false};
        std::vector<std::size_t> order(s.pairs);
        for (std::size_t j = 0; j < s.pairs; ++j) {
          order[j] = j < from ? j : s.pairs - 1 - (j - from); // the rest reversed
        }
        expectValid(objectValue(m, l, &order));

        std::vector<std::size_t> twice = order;
        twice[s.pairs - 1] = twice[from]; // the first one out of order, named again
        expectError(objectValue(m, l, &twice), L, "Object has invalid index offset");
        if (from > 0) {
          twice = order;
          twice[s.pairs - 1] = 0; // a key of the part in order, named again
          expectError(objectValue(m, l, &twice), L, "Object has invalid index offset");
        }

        // The last entry names no key: the offset of the first pair's key text.
        Bytes bad = objectValue(m, l, &order);
        std::size_t const last = bad.size() - width;
        std::size_t const keyText = 1 + 2 * width + 1;
        for (unsigned k = 0; k < width; ++k) {
          bad[last + k] = static_cast<uint8_t>(keyText >> (8 * k));
        }
        expectError(bad, L, "Object has invalid index offset");
        // ... or an offset past the index table.
        for (unsigned k = 0; k < width; ++k) {
          bad[last + k] = 0xff;
        }
        expectError(bad, L, "Object has invalid index offset");
      }
    }
  }
}

// Entries in storage order lead the walk from pair to pair; each must still
// name the end of the pair before, wherever in the run it breaks off.
TEST(ValidatorTest, EntriesInStorageOrderHeldAgainstEveryPair) {
  constexpr std::size_t Pairs = 60;
  MemberList m;
  for (std::size_t i = 0; i < Pairs; ++i) {
    // A nested value in the middle takes the walk off its quick path.
    m.add(key(i),
          i == 30 ? arrayValue({arrayValue({smallInt(1)})}) : stringValue(std::string(20, 'x')));
  }
  Layout const l{Layout::Indexed, 2, false, false};
  std::vector<std::size_t> const inOrder = storageOrder(Pairs);
  Bytes const good = objectValue(m, l, &inOrder);
  expectValid(good);
  std::size_t const table = good.size() - 2 * Pairs;

  for (std::size_t const j : {std::size_t{1}, std::size_t{29}, std::size_t{31}, Pairs - 1}) {
    SCOPED_TRACE("entry " + std::to_string(j));
    std::vector<std::size_t> order = inOrder;
    std::swap(order[j - 1], order[j]); // still each key once
    expectValid(objectValue(m, l, &order));

    order = inOrder;
    order[j] = j + 1 < Pairs ? j + 1 : 0; // a key two entries name
    expectError(objectValue(m, l, &order), L, "Object has invalid index offset");

    auto const entryNaming = [&](uint64_t offset) {
      Bytes b = good;
      b[table + 2 * j] = static_cast<uint8_t>(offset);
      b[table + 2 * j + 1] = static_cast<uint8_t>(offset >> 8);
      return b;
    };
    uint64_t const keyAt = good[table + 2 * j] + 256 * uint64_t{good[table + 2 * j + 1]};
    expectError(entryNaming(keyAt + 1), L, "Object has invalid index offset"); // its text
    expectError(entryNaming(table), L, "Object has invalid index offset");
    expectError(entryNaming(0xffff), L, "Object has invalid index offset");
  }
}

TEST(ValidatorTest, LargeObjectsInEveryWidth) {
  MemberList const m = pairs(1000);
  for (Layout const& l :
       {Layout{Layout::Compact}, Layout{Layout::Indexed, 2, false, true},
        Layout{Layout::Indexed, 4, false, true}, Layout{Layout::Indexed, 8, false, false}}) {
    SCOPED_TRACE(layoutName(l));
    expectValid(objectValue(m, l));
  }
}

TEST(ValidatorTest, LargeArraysInEveryWidth) {
  MemberList m;
  for (int i = 0; i < 70000; ++i) {
    m.add(smallInt(i % 10));
  }
  MemberList wide;
  for (int i = 0; i < 300; ++i) {
    wide.add(stringValue(std::string(static_cast<std::size_t>(i % 200), 'x')));
  }
  for (Layout const& l :
       {Layout{Layout::Compact}, Layout{Layout::Unindexed, 4}, Layout{Layout::Unindexed, 8},
        Layout{Layout::Indexed, 4}, Layout{Layout::Indexed, 8}}) {
    SCOPED_TRACE(layoutName(l));
    expectValid(arrayValue(m, l));
    if (l.kind != Layout::Unindexed) {
      expectValid(arrayValue(wide, l));
    }
  }
  // The last member differs in size from the others.
  MemberList odd = m;
  odd.data.back() = 0x41;
  odd.data.push_back(0x61);
  expectError(arrayValue(odd, Layout{Layout::Unindexed, 4}), L, "Unexpected Array value length");
}

// ---- where a defect is ----

// offset() names where the value whose check failed starts.
TEST(ValidatorTest, ExceptionsCarryTheOffsetOfTheFailedValue) {
  struct Row {
    char const* hex;
    Opt opt;
    uint64_t offset;
    char const* text;
  };

  Row const rows[] = {
      {"18 18", Opt::Defaults, 0, Fit},
      {"02 05 31 41 61", Opt::Defaults, 0, "Unexpected Array value length"},
      {"02 05 02 03 15", Opt::Defaults, 4, "Invalid type found in binary data"},
      {"13 06 31 41 ff 02", Opt::Utf8, 3, "Invalid UTF-8 sequence"},
      {"13 05 31 31 03", Opt::Defaults, 4, "length 0 is invalid for any Tulvex value"},
      {"02 04 f4 00", Opt::Defaults, 2, "Invalid size for Custom type"},
      {"02 0b 1d 00 00 00 00 00 00 00 00", Opt::NoExternals, 2,
       "Externals are not allowed in this configuration"},
      {"ee 01 02 03 00", Opt::Defaults, 2, "Array structure is invalid"},
      {"02 05 ee 01 18", Opt::NoTags, 2, "Tagged types are not allowed in this configuration"},
      {"14 06 18 31 31 01", Opt::Defaults, 2, "Invalid object key type"},
      {"02 0d 0b 0b 02 41 61 31 41 62 32 03 03", Opt::Defaults, 2,
       "Object has invalid index offset"},
      {"06 0a 01 0b 06 01 41 61 03 03", Opt::Defaults, 3, "Object value leaking into index table"},
      {"14 07 41 61 42 62 01", Opt::Defaults, 4, Fit},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.hex);
    ExactCopy c(fromHex(r.hex));
    try {
      Validator(optionsFor(r.opt)).validate(c.data.get(), c.size, false);
      ADD_FAILURE() << "accepted";
    } catch (Exception const& e) {
      EXPECT_STREQ(r.text, e.what());
      EXPECT_EQ(r.offset, e.offset());
    }
  }
}

// ---- validation shared between threads ----

// "valid", or the code, text and offset of the exception; `threads` 0 asks
// validate alone, any other number shares the members out from 0 bytes on.
std::string verdict(Bytes const& bytes, unsigned threads) {
  ExactCopy c(bytes);
  Validator v;
  try {
    bool const ok = threads == 0 ? v.validate(c.data.get(), c.size, false)
                                 : tulvex_tools::validateConcurrently(v, c.data.get(), c.size,
                                                                      false, threads, 0);
    return ok ? "valid" : "false";
  } catch (Exception const& e) {
    return std::to_string(e.errorCode()) + " " + e.what() + " @" + std::to_string(e.offset());
  }
}

void writeFixed(Bytes& b, std::size_t at, uint64_t value, unsigned w) {
  for (unsigned i = 0; i < w; ++i) {
    b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

TEST(ValidatorTest, SharedValidationGivesTheSameVerdict) {
  // Strings, integers and small compounds: a few KB.
  MemberList m;
  for (int i = 0; i < 240; ++i) {
    switch (i % 4) {
    case 0:
      m.add(stringValue(std::string(static_cast<std::size_t>(6 + i % 17), 'a')));
      break;
    case 1:
      m.add(uintValue(static_cast<uint64_t>(i) * 977));
      break;
    case 2:
      m.add(objectValue({{stringValue("id"), smallInt(i % 10)},
                         {stringValue("tag"), stringValue(std::string(10, 't'))}},
                        Layout{Layout::Indexed}));
      break;
    default:
      m.add(arrayValue({stringValue(std::string(12, 'x')), smallInt(3)}, Layout{Layout::Compact}));
      break;
    }
  }
  std::size_t const n = m.size();
  constexpr std::size_t Header = 9; // both widths below
  // Member indices where runs start when shared by 3 threads, and the ones
  // just before them.
  std::size_t const split = n / 3;
  std::size_t const lastOfFirstRun = split - 1;

  for (unsigned w : {4U, 8U}) {
    SCOPED_TRACE("width " + std::to_string(w));
    Bytes const good = arrayValue(m, Layout{Layout::Indexed, w});
    std::size_t const table = good.size() - n * w - (w == 8 ? 8 : 0);
    for (unsigned threads : {1U, 2U, 3U, 8U}) {
      EXPECT_EQ("valid", verdict(good, threads)) << threads << " threads";
    }

    struct Defect {
      char const* what;
      std::function<void(Bytes&)> apply;
    };

    std::vector<Defect> const defects = {
        {"a string of the first run runs into the next member",
         [&](Bytes& b) { b[Header + m.offsets[4]] = 0xbe; }},
        {"the member before a split point is cut short",
         [&](Bytes& b) {
           // A string whose head claims one byte less; the next member's
           // offset then no longer matches the index.
           std::size_t i = lastOfFirstRun;
           while (i % 4 != 0)
             --i;
           b[Header + m.offsets[i]] -= 1;
         }},
        {"the index entry of a split member is off by one",
         [&](Bytes& b) { writeFixed(b, table + split * w, Header + m.offsets[split] + 1, w); }},
        {"the index entry of a split member points past the value",
         [&](Bytes& b) { writeFixed(b, table + split * w, b.size() + 100, w); }},
        {"the index entry of a split member points at the header",
         [&](Bytes& b) { writeFixed(b, table + split * w, 1, w); }},
        {"the index entry of a split member points at the previous member",
         [&](Bytes& b) { writeFixed(b, table + split * w, Header + m.offsets[split - 1], w); }},
        {"the last index entry is wrong",
         [&](Bytes& b) { writeFixed(b, table + (n - 1) * w, Header + m.offsets[n - 2], w); }},
        {"an invalid key in a nested object of the last run",
         [&](Bytes& b) {
           std::size_t i = n - 1;
           while (i % 4 != 2)
             --i;
           // The first key of the object: head, byte length, count, then "id".
           b[Header + m.offsets[i] + 3] = 0x30;
         }},
        {"an illegal head in the middle run",
         [&](Bytes& b) { b[Header + m.offsets[split + 5]] = 0x17; }},
        {"the count is one too small",
         [&](Bytes& b) {
           if (w == 8) {
             writeFixed(b, b.size() - 8, n - 1, 8);
           } else {
             writeFixed(b, 1 + w, n - 1, w);
           }
         }},
        {"the byte length is one too small", [&](Bytes& b) { writeFixed(b, 1, b.size() - 1, w); }},
        {"an extra index entry just before where the first run ends",
         [&](Bytes& b) {
           // Every entry after it names the member before its own, so the
           // runs that follow it agree with each other; only the entry
           // itself is wrong, and no run compares it with a member.
           std::size_t const k = (n + 1) / 3 - 1;
           Bytes entry(w);
           writeFixed(entry, 0, Header + m.offsets[k] + 1, w);
           b.insert(b.begin() + static_cast<std::ptrdiff_t>(table + k * w), entry.begin(),
                    entry.end());
           writeFixed(b, 1, b.size(), w);
           if (w == 8) {
             writeFixed(b, b.size() - 8, n + 1, 8);
           } else {
             writeFixed(b, 1 + w, n + 1, w);
           }
         }},
    };
    for (Defect const& d : defects) {
      SCOPED_TRACE(d.what);
      Bytes bad = good;
      d.apply(bad);
      std::string const expected = verdict(bad, 0);
      EXPECT_NE("valid", expected);
      EXPECT_EQ(expected, verdict(bad, 3));
      if (w == 4) {
        EXPECT_EQ(expected, verdict(bad, 2));
      }
    }
  }
}

// The members of the other layouts, cut at the runs' seams.
TEST(ValidatorTest, SharedValidationOfEveryLayout) {
  MemberList same; // equal sizes, for the array without index table
  MemberList mixed;
  MemberList pairsList;
  MemberList keyed; // keys whose text order is their storage order
  for (int i = 0; i < 90; ++i) {
    keyed.add(stringValue("k" + std::to_string(100 + i)),
              i % 2 == 0
                  ? uintValue(static_cast<uint64_t>(i))
                  : arrayValue(std::vector<Bytes>{smallInt(i % 10)}, Layout{Layout::Compact}));
    same.add(stringValue("member" + std::to_string(100 + i)));
    mixed.add(i % 3 == 0
                  ? stringValue(std::string(static_cast<std::size_t>(i % 11), 'm'))
                  : arrayValue(std::vector<Bytes>{smallInt(i % 10)}, Layout{Layout::Compact}));
    pairsList.add(stringValue("k" + std::to_string(i)),
                  i % 2 == 0
                      ? uintValue(static_cast<uint64_t>(i))
                      : objectValue({{stringValue("x"), smallInt(1)}}, Layout{Layout::Compact}));
  }

  struct Case {
    std::string what;
    Bytes bytes;
    bool byRuns; // a valid value that the runs pass without validate
    bool byHops; // and, when compact, with runs from hops in pieces
  };

  std::vector<Case> cases;
  auto const add = [&](std::string const& what, Bytes b, bool byRuns = true, bool byHops = true) {
    cases.push_back({what, std::move(b), byRuns, byHops});
  };
  for (unsigned w : {1U, 2U, 4U, 8U}) {
    if (w == 1) {
      continue; // 90 strings do not fit one-byte lengths
    }
    Bytes const a = arrayValue(same, Layout{Layout::Unindexed, w});
    std::size_t const f = a.size() - same.data.size();
    std::size_t const s = same.offsets[1];
    add("unindexed w" + std::to_string(w), a);
    Bytes b = a;
    b[f + 30 * s + s - 1] = 0xff; // last byte of the member before a seam
    add("unindexed, bad byte before the seam, valid", b);
    b = a;
    b[f + 30 * s] = 0x4e; // the member at the seam claims one byte more
    add("unindexed, member at the seam longer", b);
    b = a;
    b[f + 89 * s] = 0x15;
    add("unindexed, last member without type", b);
    b = a;
    b.push_back(0x18);
    writeFixed(b, 1, b.size(), w);
    add("unindexed, a tail shorter than a member", b);
  }
  Bytes const ca = arrayValue(mixed, Layout{Layout::Compact});
  std::size_t const cf = ca.size() - mixed.data.size() - 1; // one count byte (90)
  add("compact array", ca);
  Bytes b = ca;
  b[cf + mixed.offsets[30]] = 0x15;
  add("compact array, member at the seam without type", b);
  b = ca;
  b[cf + mixed.offsets[29] + 1] = 0x03; // the compact array before the seam gets longer
  add("compact array, member before the seam longer", b);
  b = ca;
  b.back() = 91;
  add("compact array, one member more announced", b);
  b = ca;
  b.back() = 89;
  // Valid: the bytes after the members announced are not examined. Pieces
  // hopped to the end find one member more.
  add("compact array, one member fewer announced", b, true, false);

  for (unsigned w : {2U, 4U, 8U}) {
    std::string const name = "indexed object w" + std::to_string(w);
    Bytes const o = objectValue(keyed, Layout{Layout::Indexed, w});
    std::size_t const n = keyed.size();
    std::size_t const table = o.size() - n * w - (w == 8 ? 8 : 0);
    std::size_t const f = table - keyed.data.size(); // the first key
    std::size_t const seam = n / 3;                  // where run 1 of 3 starts
    add(name, o);
    add(name + ", unsorted head", objectValue(keyed, Layout{Layout::Unsorted, w}));
    // Valid, but the table is not in storage order: validate decides.
    std::vector<Member> pairs;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t const end = i + 1 < n ? keyed.offsets[i + 1] : keyed.data.size();
      std::size_t const v = keyed.offsets[i] + 5; // keys "k1xx" are 5 bytes
      pairs.push_back({Bytes(keyed.data.begin() + keyed.offsets[i], keyed.data.begin() + v),
                       Bytes(keyed.data.begin() + v, keyed.data.begin() + end)});
    }
    add(name + ", table in reverse order", objectValueReversed(pairs, Layout{Layout::Unsorted, w}),
        false);
    Bytes d = o;
    std::swap_ranges(d.begin() + table + (seam - 1) * w, d.begin() + table + seam * w,
                     d.begin() + table + seam * w);
    add(name + ", entries at the seam swapped", d, false);
    d = o;
    writeFixed(d, table + seam * w, f + keyed.offsets[seam - 1], w);
    add(name + ", entry at the seam names the key before", d);
    d = o;
    writeFixed(d, table + (seam + 1) * w, f + keyed.offsets[seam], w);
    add(name + ", entry after the seam names the key at it", d);
    d = o;
    d[f + keyed.offsets[seam]] = 0x18;
    add(name + ", key at the seam is null", d);
    d = o;
    d[f + keyed.offsets[seam] - 1] = 0x17;
    add(name + ", value before the seam changed", d);
    d = o;
    d[f + keyed.offsets[seam] - 3] = 0x05; // the compact array before the seam claims a byte more
    add(name + ", value before the seam longer", d);
    d = o;
    writeFixed(d, w == 8 ? d.size() - 8 : 1 + w, n - 1, w);
    add(name + ", one pair fewer announced", d);
  }

  Bytes const co = objectValue(pairsList, Layout{Layout::Compact});
  std::size_t const of = co.size() - pairsList.data.size() - 1;
  add("compact object", co);
  b = co;
  b[of + pairsList.offsets[30]] = 0x18;
  add("compact object, key at the seam is null", b);
  b = co;
  b[of + pairsList.offsets[31] - 1] = 0x17; // value before the seam
  add("compact object, value before the seam changed", b);
  b = co;
  b.back() = 89;
  add("compact object, one pair fewer announced", b);

  Validator const v;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const expected = verdict(c.bytes, 0);
    for (unsigned threads : {2U, 3U, 7U, 200U}) {
      EXPECT_EQ(expected, verdict(c.bytes, threads)) << threads << " threads";
    }
    if (expected == "valid" && c.byRuns) {
      // Passed by the runs, not by falling back to validate.
      auto const runs = v.planMemberRuns(c.bytes.data(), c.bytes.size(), false, 3);
      ASSERT_EQ(3u, runs.size());
      for (Validator::MemberRun const& r : runs) {
        EXPECT_EQ(r.end, v.checkMemberRun(c.bytes.data(), c.bytes.size(), r));
      }
      if (c.byHops && (c.bytes[0] == 0x13 || c.bytes[0] == 0x14)) {
        // Hopped in pieces (from offsets inside members) and joined alike.
        std::vector<Validator::MemberHops> hops;
        for (std::size_t piece = 0; piece < 3; ++piece) {
          hops.push_back(v.hopMembers(c.bytes.data(), c.bytes.size(), false, piece, 3));
        }
        auto const joined = v.joinMemberHops(c.bytes.data(), c.bytes.size(), false, hops);
        ASSERT_EQ(3u, joined.size());
        uint64_t members = 0;
        for (Validator::MemberRun const& r : joined) {
          EXPECT_EQ(members, r.first);
          EXPECT_EQ(r.end, v.checkMemberRun(c.bytes.data(), c.bytes.size(), r));
          members += r.count;
        }
        EXPECT_EQ(joined.front().begin, runs.front().begin);
        EXPECT_EQ(joined.back().end, runs.back().end);
        EXPECT_EQ(90u, members);
        // Pieces hopped in turns on one thread find what each finds alone.
        for (std::size_t first : {0U, 1U}) {
          auto const together =
              v.hopMemberPieces(c.bytes.data(), c.bytes.size(), false, first, 3 - first, 3);
          ASSERT_EQ(3 - first, together.size());
          for (std::size_t k = 0; k < together.size(); ++k) {
            Validator::MemberHops const& a = together[k];
            Validator::MemberHops const& e = hops[first + k];
            EXPECT_EQ(e.usable, a.usable);
            EXPECT_EQ(e.stop, a.stop);
            EXPECT_EQ(e.starts, a.starts);
            EXPECT_EQ(e.tailFirst, a.tailFirst);
            EXPECT_EQ(e.head, a.head);
            EXPECT_EQ(e.tail, a.tail);
          }
        }
      }
    }
  }
}

// A member in the last run counts the outermost value as one level.
TEST(ValidatorTest, SharedValidationCountsTheOutermostLevel) {
  MemberList m;
  for (int i = 0; i < 50; ++i) {
    m.add(stringValue("s"));
  }
  MemberList deep = m;
  deep.add(nestedValue(MaxNestingDepth - 1, Nest::IndexedObject));
  MemberList tooDeep = m;
  tooDeep.add(nestedValue(MaxNestingDepth, Nest::IndexedObject));
  for (Layout const& l : {Layout{Layout::Indexed, 4}, Layout{Layout::Compact}}) {
    SCOPED_TRACE(layoutName(l));
    EXPECT_EQ("valid", verdict(arrayValue(deep, l), 2));
    Bytes const bad = arrayValue(tooDeep, l);
    EXPECT_EQ(verdict(bad, 0), verdict(bad, 2));
    EXPECT_NE(std::string::npos, verdict(bad, 2).find(NestingTooDeepMessage));
  }
}

// ---- nesting depth ----

struct DeepResult {
  bool passed = false;
  Exception::ExceptionType code = Exception::UnknownError;
  std::string text;
};

// Runs `job` on a thread with an 8 MiB stack, the common default, whatever
// the stack limit of the test process.
void runOnDefaultStack(std::function<void()> const& job) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, std::size_t{8} << 20));
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()> const*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&job)));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

DeepResult validateDeep(Validator& v, Bytes const& value) {
  DeepResult r;
  try {
    r.passed = v.validate(value.data(), value.size(), false);
  } catch (Exception const& e) {
    r.code = e.errorCode();
    r.text = e.what();
  }
  return r;
}

DeepResult validateOnDefaultStack(Bytes const& value) {
  DeepResult r;
  runOnDefaultStack([&] {
    Validator v;
    r = validateDeep(v, value);
  });
  return r;
}

TEST(ValidatorTest, NestingUpToTheBound) {
  for (Nest kind :
       {Nest::CompactArray, Nest::IndexedArray, Nest::CompactObject, Nest::IndexedObject}) {
    SCOPED_TRACE(static_cast<int>(kind));
    DeepResult const ok = validateOnDefaultStack(nestedValue(MaxNestingDepth, kind));
    EXPECT_TRUE(ok.passed) << ok.text;

    DeepResult const over = validateOnDefaultStack(nestedValue(MaxNestingDepth + 1, kind));
    EXPECT_FALSE(over.passed);
    EXPECT_EQ(L, over.code);
    EXPECT_EQ(NestingTooDeepMessage, over.text);

    // An empty array counts as a level of its own.
    DeepResult const emptyInner =
        validateOnDefaultStack(nestedValue(MaxNestingDepth, kind, Bytes{0x01}));
    EXPECT_EQ(NestingTooDeepMessage, emptyInner.text);
    EXPECT_TRUE(validateOnDefaultStack(nestedValue(MaxNestingDepth - 1, kind, Bytes{0x0a})).passed);
  }
}

// Keys are checked in full before the key rule refuses a compound key, so
// nesting through keys is bounded the same way.
TEST(ValidatorTest, NestingThroughKeys) {
  DeepResult const atBound = validateOnDefaultStack(nestedValue(MaxNestingDepth, Nest::KeyChain));
  EXPECT_EQ(L, atBound.code);
  EXPECT_EQ("Invalid object key type", atBound.text);
  DeepResult const over = validateOnDefaultStack(nestedValue(MaxNestingDepth + 1, Nest::KeyChain));
  EXPECT_EQ(NestingTooDeepMessage, over.text);
  expectValid(nestedValue(1, Nest::KeyChain));
}

TEST(ValidatorTest, MillionLevelsEndInAnError) {
  for (Nest kind : {Nest::CompactArray, Nest::IndexedArray, Nest::CompactObject,
                    Nest::IndexedObject, Nest::KeyChain}) {
    SCOPED_TRACE(static_cast<int>(kind));
    DeepResult const r = validateOnDefaultStack(nestedValue(1000000, kind));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(L, r.code);
    EXPECT_EQ(NestingTooDeepMessage, r.text);
  }
}

TEST(ValidatorTest, DepthCounterRecoversAfterErrors) {
  Bytes const over = nestedValue(MaxNestingDepth + 1, Nest::CompactArray);
  Bytes const atBound = nestedValue(MaxNestingDepth, Nest::IndexedObject);
  Bytes const broken = fromHex("13 06 13 04 31 00 01"); // inner count 0
  std::vector<DeepResult> results;
  runOnDefaultStack([&] {
    Validator v;
    for (int i = 0; i < 3; ++i) {
      results.push_back(validateDeep(v, over));
      results.push_back(validateDeep(v, broken));
    }
    results.push_back(validateDeep(v, atBound));
  });
  ASSERT_EQ(7u, results.size());
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(results[i].passed);
  }
  EXPECT_TRUE(results[6].passed) << results[6].text;
}

// ---- small values checked without a frame ----

namespace frameless {

enum class Entries { Storage, Reversed, Duplicate, NamesValue };

// An unsorted object with `w`-byte fields of exactly `size` bytes: keys
// "a", "b", ... with short-string values, the longest pairs first so that
// the last key lies as close to the index table as it can. `entries` says
// what the table lists: the key offsets in storage order, reversed, with
// the last entry naming the first key again, or naming the last value.
Bytes sizedObject(unsigned w, std::size_t size, Entries entries) {
  std::size_t const header = 1 + 2 * w;
  std::size_t n = 1;
  while (size - header - n * w > 129 * n) {
    ++n;
  }
  std::size_t const body = size - header - n * w;
  std::vector<std::size_t> texts(n, 126);
  auto rest = static_cast<long>(body) - 129 * static_cast<long>(n - 1) - 3;
  if (rest < 0) {
    texts[0] = static_cast<std::size_t>(126 + rest);
    rest = 0;
  }
  texts[n - 1] = static_cast<std::size_t>(rest);
  Bytes out{static_cast<uint8_t>(w == 1 ? 0x0f : 0x10)};
  appendLE(out, size, w);
  appendLE(out, n, w);
  std::vector<uint64_t> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(out.size());
    out.push_back(0x41);
    out.push_back(static_cast<uint8_t>('a' + i));
    out.push_back(static_cast<uint8_t>(0x40 + texts[i]));
    out.insert(out.end(), texts[i], 'x');
  }
  std::vector<uint64_t> table = keys;
  if (entries == Entries::Reversed) {
    std::reverse(table.begin(), table.end());
  } else if (entries == Entries::Duplicate) {
    table.back() = table.front();
  } else if (entries == Entries::NamesValue) {
    table.back() += 2;
  }
  for (uint64_t e : table) {
    appendLE(out, e, w);
  }
  EXPECT_EQ(size, out.size());
  return out;
}

// A compact array or object of `members` (keys and values alike), with
// the byte length and the count in their shortest forms.
Bytes compactOf(bool object, Bytes const& members, uint64_t count) {
  std::size_t const tail = members.size() + varintSize(count);
  unsigned vl = 1;
  while (varintSize(1 + vl + tail) != vl) {
    vl = varintSize(1 + vl + tail);
  }
  Bytes out{static_cast<uint8_t>(object ? 0x14 : 0x13)};
  appendVarint(out, 1 + vl + tail);
  append(out, members);
  appendReversedVarint(out, count);
  return out;
}

// `k` times the byte `b`, then `last`.
Bytes run(std::size_t k, uint8_t b, Bytes const& last = {}) {
  Bytes out(k, b);
  append(out, last);
  return out;
}

// An array without index table with a one-byte (0x02) or two-byte (0x03)
// length: `members` after the header.
Bytes unindexed(bool wide, Bytes const& members) {
  Bytes out{static_cast<uint8_t>(wide ? 0x03 : 0x02)};
  appendLE(out, members.size() + (wide ? 3 : 2), wide ? 2 : 1);
  append(out, members);
  return out;
}

// `inner` as the only member at depth `levels` + 1 of compact arrays, and
// the offset of byte `at` of `inner` in the result.
struct Nested {
  Bytes bytes;
  uint64_t offset;
};

Nested nestedAt(std::size_t levels, Bytes const& inner, uint64_t at) {
  Bytes b = nestedValue(levels, Nest::CompactArray, inner);
  uint64_t const start = b.size() - levels - inner.size(); // one count byte per level
  return {std::move(b), start + at};
}

} // namespace frameless

// The frameless paths hand anything unusual to the full check, which must
// then report what it always reports; a path that accepts too much shows
// as an invalid row that passes, one that misreads as a valid row that fails.
TEST(ValidatorTest, FramelessPathsAgreeWithTheFullCheck) {
  using namespace frameless;
  constexpr auto T = Exception::ValidatorInvalidType;
  constexpr auto U = Exception::InvalidUtf8Sequence;
  constexpr char const* Utf8Text = "Invalid UTF-8 sequence";
  constexpr char const* BadEntry = "Object has invalid index offset";
  constexpr char const* BadType = "Invalid type found in binary data";
  constexpr char const* Zero = "length 0 is invalid for any Tulvex value";

  struct Row {
    char const* what;
    Bytes bytes;
    Opt opt;
    char const* text; // nullptr: valid
    Exception::ExceptionType code;
    uint64_t offset;
  };

  Nested const emptyInObject1 = nestedAt(MaxNestingDepth - 1, fromHex("0f 07 01 41 61 01 03"), 5);
  Nested const emptyInObject2 =
      nestedAt(MaxNestingDepth - 1, fromHex("10 0a 00 01 00 41 61 0a 05 00"), 7);
  Nested const emptyInCompact = nestedAt(MaxNestingDepth - 1, fromHex("14 06 41 61 01 01"), 4);
  Nested const emptyInArray = nestedAt(MaxNestingDepth - 1, fromHex("02 04 01 01"), 2);
  Nested const emptyInCompactArray = nestedAt(MaxNestingDepth - 1, fromHex("13 05 01 01 02"), 2);
  Row const rows[] = {
      // objects with one-byte fields: the index table in every order
      {"storage order", fromHex("0f 0b 02 41 61 31 41 62 32 03 06"), Opt::Defaults, nullptr, L, 0},
      {"reversed", fromHex("0f 0b 02 41 61 31 41 62 32 06 03"), Opt::Defaults, nullptr, L, 0},
      {"rotated", fromHex("0f 0f 03 41 61 31 41 62 32 41 63 33 06 09 03"), Opt::Defaults, nullptr,
       L, 0},
      {"duplicate, first two", fromHex("0f 0b 02 41 61 31 41 62 32 03 03"), Opt::Defaults, BadEntry,
       L, 0},
      {"duplicate of an entry in order", fromHex("0f 0f 03 41 61 31 41 62 32 41 63 33 03 06 03"),
       Opt::Defaults, BadEntry, L, 0},
      {"duplicate after the first mismatch",
       fromHex("0f 0f 03 41 61 31 41 62 32 41 63 33 03 09 09"), Opt::Defaults, BadEntry, L, 0},
      {"entry names a value", fromHex("0f 0b 02 41 61 31 41 62 32 03 08"), Opt::Defaults, BadEntry,
       L, 0},
      // the first object is given up after its first key was marked, at its
      // nested value; the second one's last entry names that key's offset
      {"marks of an object given up",
       fromHex("13 23 0f 11 02 41 61 31 41 62 0b 07 01 41 61 31 03 06 03"
               "   0f 0f 03 41 61 31 41 62 32 41 63 33 03 06 03 02"),
       Opt::Defaults, BadEntry, L, 19},
      {"entry names a value, reversed", fromHex("0f 0b 02 41 61 31 41 62 32 08 03"), Opt::Defaults,
       BadEntry, L, 0},
      {"entry past the members", fromHex("0f 0b 02 41 61 31 41 62 32 03 ff"), Opt::Defaults,
       BadEntry, L, 0},
      {"more pairs than entries", fromHex("0f 0a 01 41 61 31 41 62 32 03"), Opt::Defaults,
       "Object value has more key/value pairs than announced", L, 0},
      {"value runs into the table", fromHex("0f 0a 02 41 61 31 41 62 03 06"), Opt::Defaults,
       "Object value leaking into index table", L, 0},
      {"no room for a member", fromHex("0f 05 02 03 03"), Opt::Defaults,
       "Object has fewer items than in index", L, 0},
      {"count 0", fromHex("0f 07 00 41 61 31 03"), Opt::Defaults, "Object nrItems value is invalid",
       L, 0},
      {"key 0", fromHex("0f 06 01 30 31 03"), Opt::Defaults, "Invalid object key type", L, 3},
      {"null key", fromHex("0f 06 01 18 31 03"), Opt::Defaults, "Invalid object key type", L, 3},
      {"value of a bad type", fromHex("0f 07 01 41 61 15 03"), Opt::Defaults, BadType, T, 5},
      // two-byte fields
      {"wide, storage order", fromHex("10 0f 00 02 00 41 61 31 41 62 32 05 00 08 00"),
       Opt::Defaults, nullptr, L, 0},
      {"wide, reversed", fromHex("10 0f 00 02 00 41 61 31 41 62 32 08 00 05 00"), Opt::Defaults,
       nullptr, L, 0},
      {"wide, duplicate", fromHex("10 0f 00 02 00 41 61 31 41 62 32 08 00 08 00"), Opt::Defaults,
       BadEntry, L, 0},
      {"wide, entry names a value", fromHex("10 0f 00 02 00 41 61 31 41 62 32 07 00 05 00"),
       Opt::Defaults, BadEntry, L, 0},
      {"wide, entry at 1 KiB", fromHex("10 0f 00 02 00 41 61 31 41 62 32 00 04 05 00"),
       Opt::Defaults, BadEntry, L, 0},
      {"wide, entry far out", fromHex("10 0f 00 02 00 41 61 31 41 62 32 05 00 ff ff"),
       Opt::Defaults, BadEntry, L, 0},
      // at the size limits: just inside and just outside 1 KiB, and a full one-byte length
      {"1 KiB, reversed", sizedObject(2, 1024, Entries::Reversed), Opt::Defaults, nullptr, L, 0},
      {"1 KiB, duplicate", sizedObject(2, 1024, Entries::Duplicate), Opt::Defaults, BadEntry, L, 0},
      {"1 KiB, names a value", sizedObject(2, 1024, Entries::NamesValue), Opt::Defaults, BadEntry,
       L, 0},
      {"1 KiB + 1, reversed", sizedObject(2, 1025, Entries::Reversed), Opt::Defaults, nullptr, L,
       0},
      {"1 KiB + 1, duplicate", sizedObject(2, 1025, Entries::Duplicate), Opt::Defaults, BadEntry, L,
       0},
      {"1 KiB + 1, names a value", sizedObject(2, 1025, Entries::NamesValue), Opt::Defaults,
       BadEntry, L, 0},
      {"255 bytes, storage order", sizedObject(1, 255, Entries::Storage), Opt::Defaults, nullptr, L,
       0},
      {"255 bytes, reversed", sizedObject(1, 255, Entries::Reversed), Opt::Defaults, nullptr, L, 0},
      {"255 bytes, duplicate", sizedObject(1, 255, Entries::Duplicate), Opt::Defaults, BadEntry, L,
       0},
      {"255 bytes, names a value", sizedObject(1, 255, Entries::NamesValue), Opt::Defaults,
       BadEntry, L, 0},
      // arrays without index table: one-byte length at 255, two-byte just past it
      {"255 bytes of SmallInts", unindexed(false, run(253, 0x31)), Opt::Defaults, nullptr, L, 0},
      {"255 bytes, bad last member", unindexed(false, run(252, 0x31, {0x15})), Opt::Defaults,
       BadType, T, 254},
      {"255 bytes, short last member", unindexed(false, run(251, 0x31, {0x41, 0x61})),
       Opt::Defaults, "Unexpected Array value length", L, 0},
      {"256 bytes, bad last member", unindexed(true, run(252, 0x31, {0x15})), Opt::Defaults,
       BadType, T, 255},
      {"first member too long", fromHex("02 04 42 61 62"), Opt::Defaults,
       "Array nrItems value is invalid", L, 0},
      {"length past the range", fromHex("02 05 31 32"), Opt::Defaults,
       "Array length is out of bounds", L, 0},
      // compact values: one-byte length up to 127, two bytes from 128
      {"compact array of 127 bytes", compactOf(false, run(124, 0x31), 124), Opt::Defaults, nullptr,
       L, 0},
      {"compact array of 127 bytes, count one too high", compactOf(false, run(124, 0x31), 125),
       Opt::Defaults, Zero, L, 126},
      {"compact array, count one too high and read as a member",
       compactOf(false, run(48, 0x31), 49), Opt::Defaults, Zero, L, 50},
      {"compact array of 127 bytes, bad last member", compactOf(false, run(123, 0x31, {0x15}), 124),
       Opt::Defaults, BadType, T, 125},
      {"compact array of 129 bytes, bad last member", compactOf(false, run(124, 0x31, {0x15}), 125),
       Opt::Defaults, BadType, T, 127},
      {"compact array of 129 bytes", compactOf(false, run(125, 0x31), 125), Opt::Defaults, nullptr,
       L, 0},
      {"compact object of 127 bytes", compactOf(true, cat({fromHex("41 61 b9"), run(121, 'x')}), 1),
       Opt::Defaults, nullptr, L, 0},
      {"compact object of 127 bytes, bad last text",
       compactOf(true, cat({fromHex("41 61 b9"), run(120, 'x', {0xff})}), 1), Opt::Utf8, Utf8Text,
       U, 4},
      {"compact object of 129 bytes, bad last text",
       compactOf(true, cat({fromHex("41 61 ba"), run(121, 'x', {0xff})}), 1), Opt::Utf8, Utf8Text,
       U, 5},
      {"compact object, pairs left over", fromHex("14 09 41 61 31 41 62 32 01"), Opt::Defaults,
       "Object has more members than specified", L, 0},
      {"compact object, key 0", fromHex("14 05 30 31 01"), Opt::Defaults, "Invalid object key type",
       L, 2},
      {"compact object, value missing", fromHex("14 05 41 61 01"), Opt::Defaults, Zero, L, 4},
      // short strings checked as UTF-8 in every frameless layout
      {"object key", fromHex("0f 08 01 42 c3 28 31 03"), Opt::Utf8, Utf8Text, U, 3},
      {"object value", fromHex("0f 08 01 41 61 41 80 03"), Opt::Utf8, Utf8Text, U, 5},
      {"wide object value", fromHex("10 0c 00 01 00 41 61 42 e2 82 05 00"), Opt::Utf8, Utf8Text, U,
       7},
      {"array, first member", fromHex("02 08 42 ff 61 42 61 62"), Opt::Utf8, Utf8Text, U, 2},
      {"array, later member", fromHex("02 08 42 61 62 42 ff 61"), Opt::Utf8, Utf8Text, U, 5},
      {"compact array member", fromHex("13 07 31 42 c0 af 02"), Opt::Utf8, Utf8Text, U, 3},
      {"compact object key", fromHex("14 07 42 c3 28 31 01"), Opt::Utf8, Utf8Text, U, 2},
      {"compact object value", fromHex("14 07 41 61 41 ed 01"), Opt::Utf8, Utf8Text, U, 4},
      {"valid texts", fromHex("0f 0c 01 42 c3 a4 44 e2 82 ac 61 03"), Opt::Utf8, nullptr, U, 0},
      {"invalid texts without the option", fromHex("14 08 42 c3 28 41 ff 01"), Opt::Defaults,
       nullptr, U, 0},
      // empty members count as a level: one below the limit, and at it
      {"empty array in an object at the limit", emptyInObject1.bytes, Opt::Defaults,
       NestingTooDeepMessage, L, emptyInObject1.offset},
      {"empty object in a wide object at the limit", emptyInObject2.bytes, Opt::Defaults,
       NestingTooDeepMessage, L, emptyInObject2.offset},
      {"empty array in a compact object at the limit", emptyInCompact.bytes, Opt::Defaults,
       NestingTooDeepMessage, L, emptyInCompact.offset},
      {"empty array in an array at the limit", emptyInArray.bytes, Opt::Defaults,
       NestingTooDeepMessage, L, emptyInArray.offset},
      {"empty array in a compact array at the limit", emptyInCompactArray.bytes, Opt::Defaults,
       NestingTooDeepMessage, L, emptyInCompactArray.offset},
      {"empty array in an object below the limit",
       nestedValue(MaxNestingDepth - 2, Nest::CompactArray, fromHex("0f 07 01 41 61 01 03")),
       Opt::Defaults, nullptr, L, 0},
      {"empty object in a compact object below the limit",
       nestedValue(MaxNestingDepth - 2, Nest::CompactArray, fromHex("14 06 41 61 0a 01")),
       Opt::Defaults, nullptr, L, 0},
      {"object of scalars at the limit",
       nestedValue(MaxNestingDepth - 1, Nest::CompactArray, fromHex("0f 07 01 41 61 31 03")),
       Opt::Defaults, nullptr, L, 0},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.what);
    ExactCopy c(r.bytes);
    Validator v(optionsFor(r.opt));
    if (r.text == nullptr) {
      try {
        EXPECT_TRUE(v.validate(c.data.get(), c.size));
      } catch (Exception const& e) {
        ADD_FAILURE() << "rejected: " << e.what() << " @" << e.offset();
      }
      continue;
    }
    uint64_t offset = Exception::NoOffset;
    tulvex_test::expectError(
        [&] {
          try {
            v.validate(c.data.get(), c.size);
          } catch (Exception const& e) {
            offset = e.offset();
            throw;
          }
        },
        r.code, r.text);
    EXPECT_EQ(r.offset, offset);
  }

  // Key bit maps are reused rather than cleared: whatever a failed check
  // leaves behind must not decide the next object, with the same Validator,
  // nor within one walk, where a passed check leaves its map clear.
  // Keys at 3 and 6; the second entry of the failing one names a value,
  // which leaves marks at offsets the valid one has no key at.
  Bytes const failing = fromHex("0f 0b 02 41 61 31 41 62 32 06 05");
  Bytes const valid = fromHex("0f 0b 02 41 61 31 41 62 32 06 03");
  Bytes const wideFailing = sizedObject(2, 1025, Entries::NamesValue);
  Bytes const wideValid = sizedObject(2, 1025, Entries::Reversed);
  Bytes const smallFailing = sizedObject(2, 200, Entries::NamesValue);
  Bytes const smallValid = sizedObject(2, 200, Entries::Reversed);
  Validator v;
  for (auto const& [bad, good] : {std::pair{&failing, &valid}, std::pair{&wideFailing, &wideValid},
                                  std::pair{&smallFailing, &smallValid}}) {
    for (int round = 0; round < 2; ++round) {
      EXPECT_THROW(v.validate(bad->data(), bad->size()), Exception);
      EXPECT_TRUE(v.validate(good->data(), good->size()));
    }
    EXPECT_THROW(v.validate(bad->data(), bad->size()), Exception);
  }
  // In one walk: objects with reversed tables one after another, then one
  // whose table names a value, last. The first has marked keys at 3 and 7
  // before its nested value sends it to the full check; the next has a
  // value at 7.
  Bytes const leftMarks = fromHex("0f 0e 02 41 61 41 78 41 62 02 03 31 07 03");
  Bytes const members = cat({leftMarks, valid, wideValid, smallValid, wideValid, valid, wideValid});
  Bytes const all = compactOf(false, members, 7);
  EXPECT_TRUE(v.validate(all.data(), all.size()));
  Bytes const endsBad = compactOf(false, cat({members, wideFailing}), 8);
  expectError(endsBad, L, "Object has invalid index offset", false, Opt::Defaults);
}

} // namespace
