// Positional access and iterators over every compound layout.

#include "tulvex/Iterator.h"

#include "TestUtil.h"
#include "ValueWriter.h"
#include "tulvex/Slice.h"

#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace brenmoor::tulvex;
using namespace tulvex_test;

namespace {

void expectOutOfBounds(Slice s, ValueLength index) {
  expectError([&] { s.getNthOffset(index); }, Exception::IndexOutOfBounds, "Index out of bounds");
  expectError([&] { s.getNth(index); }, Exception::IndexOutOfBounds, "Index out of bounds");
}

// Copies the whole encoding, head included, with an explicit length because it may hold zero
// bytes. Comparing these strings shows that two values are encoded alike even when they lie in
// different buffers.
std::string bytesOf(Slice s) {
  return std::string(s.startAs(), static_cast<std::size_t>(s.byteSize()));
}

} // namespace

// Hand-written fixtures: offsets and counts of each layout.
TEST(IteratorTest, FixturesOfEachLayout) {
  struct Case {
    char const* hex;
    std::vector<ValueLength> offsets;
  };

  // Heads 02 to 05 store no member count, so it has to follow from the sizes: 02 04 31 32 has 4 -
  // 2 = 2 data bytes and one-byte members, hence two. With an index table the count is stored: 06
  // 07 02 31 32 03 04 is head, byte length 7, count 2, the members at 3 and 4, and their two
  // offsets.
  Case const cases[] = {
      {"02 04 31 32", {2, 3}},
      {"02 0b 00 00 00 00 00 00 00 31 32", {9, 10}},       // zero padding to offset 9
      {"02 0b 00 00 77 00 00 00 00 31 32", {9, 10}},       // offset 4 is never tested
      {"03 05 00 31 32", {3, 4}},                          // w = 2
      {"04 07 00 00 00 31 32", {5, 6}},                    // w = 4
      {"05 0b 00 00 00 00 00 00 00 31 32", {9, 10}},       // w = 8
      {"06 07 02 31 32 03 04", {3, 4}},                    // index table w = 1
      {"06 09 03 31 32 33 03 05 04", {3, 5, 4}},           // out-of-order index
      {"06 0d 02 00 00 00 00 00 00 31 32 09 0a", {9, 10}}, // padded, with table
      {"07 0b 00 02 00 31 32 05 00 06 00", {5, 6}},        // w = 2
      {"13 06 31 32 33 03", {2, 3, 4}},                    // compact
      {"06 05 01 31 03", {3}},                             // one member
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hex);
    auto b = fromHex(c.hex);
    Slice s(b.data());
    ASSERT_EQ(s.length(), c.offsets.size());
    for (ValueLength i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(s.getNthOffset(i), c.offsets[i]);
      EXPECT_EQ(s.getNth(i).start(), b.data() + c.offsets[i]);
    }
    EXPECT_EQ(s.dataOffset(), *std::min_element(c.offsets.begin(), c.offsets.end()));
    expectOutOfBounds(s, c.offsets.size());
    // The largest index catches a bounds check that adds to the index first, because ~0 + 1 wraps
    // to 0.
    expectOutOfBounds(s, ~0ULL);
    // The iterator walks storage order, whatever the index table says.
    ArrayIterator it(s);
    EXPECT_EQ(it.size(), c.offsets.size());
    // The expected offset grows by the size of each member passed. For the out-of-order fixture
    // this gives 3, 4, 5, while access by position gives 3, 5, 4.
    ValueLength expectOffset = s.dataOffset();
    for (ValueLength i = 0; i < c.offsets.size(); ++i, it.next()) {
      ASSERT_TRUE(it.valid());
      EXPECT_EQ(it.index(), i);
      EXPECT_EQ(it.value().start(), b.data() + expectOffset);
      expectOffset += it.value().byteSize();
    }
    EXPECT_FALSE(it.valid());
    EXPECT_EQ(it.index(), c.offsets.size());
  }
  auto one = fromHex("06 05 01 31 03");
  EXPECT_EQ(Slice(one.data()).getNth(0).getInt(), 1);
  auto two = fromHex("02 04 31 32");
  EXPECT_EQ(Slice(two.data()).getNth(1).getInt(), 2);
}

TEST(IteratorTest, WidthEightKeepsTheCountLast) {
  // Three members, table at byteLength - 8 - 24, count in the last 8 bytes.
  auto b = arrayValue({smallInt(1), stringValue("ab"), smallInt(3)},
                      Layout{Kind::Indexed, 8, false, false});
  // The members take 1, 3 and 1 bytes after a 9-byte header, so they start at 9, 10 and 13 and end
  // at 14. The table needs 3 * 8 = 24 bytes and the count 8 more, 46 in all, which puts the table
  // at 46 - 8 - 24 = 14.
  ASSERT_EQ(b[0], 0x09);
  ValueLength const byteLength = b.size();
  EXPECT_EQ(readUInt64(b.data() + byteLength - 8), 3u);
  EXPECT_EQ(readUInt64(b.data() + byteLength - 8 - 24), 9u);
  Slice s(b.data());
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(s.getNthOffset(0), 9u);
  EXPECT_EQ(s.getNthOffset(1), 10u);
  EXPECT_EQ(s.getNthOffset(2), 13u);
  expectOutOfBounds(s, 3);
}

TEST(IteratorTest, CompactLengthsOfSeveralGroups) {
  // A byte length of 128 or more takes two groups, so members start at 3.
  std::vector<Bytes> members(200, smallInt(7));
  members[199] = smallInt(-1);
  auto b = arrayValue(members, Layout{Kind::Compact, 0, false, false});
  // Head, two length groups, 200 one-byte members and two count groups make 205 bytes. A group
  // holds seven bits, so neither 205 nor 200 fits in one.
  ASSERT_GE(b.size(), 128u);
  Slice s(b.data());
  EXPECT_EQ(s.dataOffset(), 3u);
  EXPECT_EQ(s.getNthOffset(0), 3u);
  EXPECT_EQ(s.length(), 200u); // the count takes two groups as well
  EXPECT_EQ(s.getNth(199).getInt(), -1);
  expectOutOfBounds(s, 200);
  EXPECT_EQ(s.getNthOffsetFromCompact(5), 8u);

  // A byte length of exactly 127 still takes one group.
  std::vector<Bytes> fill(124, smallInt(1));
  // 124 members plus head, length byte and count byte are 127, the largest number seven bits can
  // hold.
  auto edge = arrayValue(fill, Layout{Kind::Compact, 0, false, false});
  ASSERT_EQ(edge.size(), 127u);
  EXPECT_EQ(Slice(edge.data()).dataOffset(), 2u);

  // Compact objects step over key and value.
  auto obj = objectValue({pair("x", stringValue("long value")), pair("y", smallInt(2))},
                         Layout{Kind::Compact, 0, false, false});
  Slice o(obj.data());
  // The first pair takes 2 + 11 bytes from offset 2, so the second key is at 15. Stepping over
  // keys alone would stop at the value of x, at offset 4.
  EXPECT_EQ(o.getNthKey(1, false).stringView(), "y");
  EXPECT_EQ(o.getNthValue(1).getInt(), 2);
  EXPECT_EQ(o.getNthValue(0).stringView(), "long value");
}

TEST(IteratorTest, EmptyValues) {
  for (Slice s : {Slice::emptyArraySlice(), Slice::emptyObjectSlice()}) {
    EXPECT_EQ(s.length(), 0u);
    expectOutOfBounds(s, 0);
  }
  ArrayIterator a(Slice::emptyArraySlice());
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.size(), 0u);
  for (bool sequential : {false, true}) {
    ObjectIterator o(Slice::emptyObjectSlice(), sequential);
    EXPECT_FALSE(o.valid());
    EXPECT_EQ(o.size(), 0u);
  }
  // Compact values with no members.
  auto ca = fromHex("13 03 00");
  // The bytes are head, byte length 3 and count 0. The count stands where a first member would
  // start, so the iterator has to look at the count before it reads a value.
  EXPECT_EQ(Slice(ca.data()).length(), 0u);
  EXPECT_FALSE(ArrayIterator(Slice(ca.data())).valid());
  expectOutOfBounds(Slice(ca.data()), 0);
}

TEST(IteratorTest, Errors) {
  auto nullValue = fromHex("18");
  auto arr = fromHex("02 04 31 32");
  auto obj = objectValue({pair("a", smallInt(1))}, Layout{Kind::Indexed, 1, false, true});
  expectError([&] { ArrayIterator it(Slice(nullValue.data())); }, Exception::InvalidValueType,
              "Expecting Array slice");
  expectError([&] { ArrayIterator it(Slice(obj.data())); }, Exception::InvalidValueType,
              "Expecting Array slice");
  expectError([&] { ObjectIterator it(Slice(arr.data())); }, Exception::InvalidValueType,
              "Expecting Object slice");
  expectError([&] { ObjectIterator it(Slice(nullValue.data()), true); },
              Exception::InvalidValueType, "Expecting Object slice");
  expectError([&] { Slice(nullValue.data()).length(); }, Exception::InvalidValueType,
              "Expecting type Array or Object");
  expectError([&] { Slice(nullValue.data()).getNthOffset(0); }, Exception::InvalidValueType,
              "Expecting type Array or Object");

  // A member whose size computes to 0 (an array claiming a byte length of 0).
  auto zeroSized = fromHex("02 04 02 00");
  // The member 02 00 claims a size of 0. No count can be derived from members of that size, and a
  // walk over them would never advance, so even position 0 is refused.
  expectError([&] { Slice(zeroSized.data()).getNthOffset(0); }, Exception::InternalError,
              "Invalid data for compact object");
  expectError([&] { ArrayIterator it(Slice(zeroSized.data())); }, Exception::InternalError,
              "Invalid data for Array");
  // A member without a defined size.
  auto noSize = fromHex("13 05 15 31 02");
  ArrayIterator it(Slice(noSize.data()));
  // The compact array stores its count, 2, at the end, so construction succeeds. The size of the
  // member 15 is needed only to step over it, which is why next() is the call that throws.
  expectError([&] { it.next(); }, Exception::InternalError, "Invalid type for byteSize()");
  // Position 2 is compared with the count before any member is sized, so this reports the index
  // and not the bad member.
  expectError([&] { Slice(noSize.data()).getNthOffset(2); }, Exception::IndexOutOfBounds,
              "Index out of bounds");
  auto noSizeFirst = fromHex("02 04 15 15");
  // Here no count is stored, so the iterator needs the size of the first member at once and fails
  // on construction.
  expectError([&] { ArrayIterator bad(Slice(noSizeFirst.data())); }, Exception::InternalError,
              "Invalid type for byteSize()");

  // getNthKey with translation throws as makeKey does.
  auto intKeys = fromHex("0b 07 01 31 18 03 03");
  ASSERT_EQ(Options::Defaults.attributeTranslator, nullptr);
  expectError([&] { Slice(intKeys.data()).getNthKey(0, true); }, Exception::NeedAttributeTranslator,
              "Cannot execute operation without attribute translator");
  EXPECT_EQ(Slice(intKeys.data()).getNthKey(0, false).getInt(), 1);
  auto nullKeys = fromHex("0b 07 01 18 18 03 03");
  // A null key is refused for its type although no translator is installed either, so the type
  // decides first.
  expectError([&] { Slice(nullKeys.data()).getNthKey(0, true); }, Exception::InvalidValueType,
              "Cannot translate key of this type");
}

TEST(IteratorTest, ObjectOrders) {
  // Stored as b, a; a sorted table lists a first.
  auto b = objectValue({pair("b", smallInt(2)), pair("a", smallInt(1))},
                       Layout{Kind::Indexed, 1, false, true});
  ASSERT_EQ(b[0], 0x0b);
  Slice s(b.data());
  EXPECT_EQ(s.getNthKey(0, false).stringView(), "a");
  EXPECT_EQ(s.getNthValue(0).getInt(), 1);
  EXPECT_EQ(s.getNth(1).stringView(), "b");

  std::string indexOrder, storageOrder;
  for (ObjectIterator it(s, false); it.valid(); it.next()) {
    indexOrder += it.key().copyString() + std::to_string(it.value().getInt());
  }
  for (ObjectIterator it(s, true); it.valid(); it.next()) {
    storageOrder += it.key().copyString() + std::to_string(it.value().getInt());
  }
  EXPECT_EQ(indexOrder, "a1b2");
  EXPECT_EQ(storageOrder, "b2a1");

  // A single pair never reads its index table (here deliberately wrong).
  auto single = fromHex("0b 07 01 41 61 31 ff");
  // The entry ff would mean offset 255 in a value of 7 bytes. With one pair the offset can only be
  // where the data begins, 3, so access by position and the iterator do without the table.
  EXPECT_EQ(Slice(single.data()).getNthOffset(0), 3u);
  EXPECT_EQ(Slice(single.data()).getNthValue(0).getInt(), 1);
  ObjectIterator one(Slice(single.data()), false);
  EXPECT_EQ(one.key().stringView(), "a");
}

TEST(IteratorTest, IteratorsAreValuesAndTranslateKeys) {
  auto b = objectValue({pair("x", smallInt(1)), pair("y", smallInt(2)), pair("z", smallInt(3))},
                       Layout{Kind::Indexed, 2, false, true});
  ObjectIterator it(Slice(b.data()), false);
  it.next();
  ObjectIterator copy = it;
  it.next();
  EXPECT_EQ(copy.index(), 1u);
  EXPECT_EQ(copy.key().stringView(), "y");
  EXPECT_EQ(it.key().stringView(), "z");

  TranslatorScope scope;
  scope.translator.add("first", 1);
  scope.translator.add("second", 2);
  auto intKeys = objectValue(
      {Pair{smallInt(2), "second", smallInt(5)}, Pair{uintValue(1), "first", smallInt(6)}},
      Layout{Kind::Indexed, 1, false, true});
  std::string seen;
  for (ObjectIterator o(Slice(intKeys.data()), true); o.valid(); o.next()) {
    seen += o.key().copyString() + "=" + std::to_string(o.value().getInt()) + " ";
    EXPECT_TRUE(o.key(false).isInteger());
  }
  EXPECT_EQ(seen, "second=5 first=6 ");
  EXPECT_EQ(Slice(intKeys.data()).getNthKey(0, true).stringView(), "first");
}

namespace {

// Random members that never start with 0x00 (that would read as padding).
Bytes randomScalar(std::mt19937_64& rng) {
  switch (rng() % 6) {
  case 0:
    return smallInt(static_cast<int>(rng() % 16) - 6);
  case 1:
    return uintValue(rng() >> (rng() % 64));
  case 2:
    return intValue(-static_cast<int64_t>(rng() % 100000) - 1, 4);
  case 3:
    return doubleValue(static_cast<double>(rng() % 1000) / 8);
  case 4:
    // Lengths run from 0 to 139 and so fall on both sides of 126, the longest short string.
    return stringValue(std::string(rng() % 140, static_cast<char>('a' + rng() % 26)),
                       rng() % 5 == 0);
  default:
    return nullValue();
  }
}

// Nesting ends when depth reaches 0: a call with depth 2 gives at most two arrays inside each
// other. Each level nests with a chance of one in five and takes zero to three members.
Bytes randomMember(std::mt19937_64& rng, int depth) {
  if (depth > 0 && rng() % 5 == 0) {
    std::vector<Bytes> inner;
    std::size_t const n = rng() % 4;
    for (std::size_t i = 0; i < n; ++i)
      inner.push_back(randomMember(rng, depth - 1));
    auto layouts = everyArrayLayout(false);
    try {
      return arrayValue(inner, layouts[rng() % layouts.size()]);
    } catch (std::invalid_argument const&) {
      // A layout that cannot hold these members throws. Compact stores its lengths in as many
      // groups as they need, so it has no width to outgrow.
      return arrayValue(inner, Layout{Kind::Compact, 0, false, false});
    }
  }
  return randomScalar(rng);
}

} // namespace

// The same logical array in every layout gives the same members.
TEST(IteratorTest, EveryArrayLayoutAgrees) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Every tenth round may have up to 300 members, enough to outgrow one-byte lengths and
    // offsets; the others stay at 12 or fewer. There is always at least one.
    std::size_t const n = 1 + rng() % (round % 10 == 0 ? 300 : 12);
    bool const uniform = rng() % 2 == 0;
    std::vector<Bytes> members;
    // A uniform round repeats one member, which makes all sizes equal and lets the layouts that
    // store neither count nor table take part.
    Bytes const first = uniform ? randomScalar(rng) : Bytes{};
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(uniform ? first : randomMember(rng, 2));
    }
    // The sets gather one hash per layout that could be built. A final size of 1 means that all of
    // them agree, and also that at least one was built, as an empty set would fail.
    std::set<uint64_t> hashes;
    std::set<uint32_t> hashes32;
    for (Layout const& layout : everyArrayLayout(uniform)) {
      SCOPED_TRACE(std::string(layoutName(layout)) + " round " + std::to_string(round));
      Bytes b;
      try {
        b = arrayValue(members, layout);
      } catch (std::invalid_argument const&) {
        continue; // does not fit the width
      }
      Slice s(b.data());
      ASSERT_EQ(s.byteSize(), b.size());
      ASSERT_EQ(s.length(), n);
      ArrayIterator it(s);
      ASSERT_EQ(it.size(), n);
      for (std::size_t i = 0; i < n; ++i, it.next()) {
        ASSERT_TRUE(it.valid());
        std::string const expect(members[i].begin(), members[i].end());
        ASSERT_EQ(bytesOf(s.getNth(i)), expect);
        ASSERT_EQ(bytesOf(it.value()), expect);
      }
      EXPECT_FALSE(it.valid());
      hashes.insert(s.normalizedHash());
      hashes32.insert(s.normalizedHash32(static_cast<uint32_t>(round)));
    }
    EXPECT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes32.size(), 1u);
  }
}

// The same logical object in every layout gives the same pairs, by position
// and in both iteration orders; sorted tables list keys in ascending order.
TEST(IteratorTest, EveryObjectLayoutAgrees) {
  std::mt19937_64 rng(12);
  TranslatorScope scope;
  for (int round = 0; round < 200; ++round) {
    std::size_t const n = 1 + rng() % (round % 10 == 0 ? 400 : 12);
    std::vector<Pair> pairs;
    std::set<std::string> used;
    // Keys have up to four bytes from five characters, 1 + 5 + 25 + 125 + 625 = 781 different
    // ones, so the loop can find the 400 distinct keys the largest round may ask for. With n above
    // 781 it would never end.
    while (pairs.size() < n) {
      std::string key;
      std::size_t const len = rng() % 5;
      for (std::size_t i = 0; i < len; ++i)
        key.push_back(static_cast<char>("ab\x80\xff\0"[rng() % 5]));
      if (!used.insert(key).second)
        continue;
      Bytes value = randomMember(rng, 2);
      if (rng() % 3 == 0) {
        // pairs.size() stays below 400, far less than the 10000 between rounds, so ids never
        // repeat: the fifth pair of round 3 gets 1000 + 4 + 30000 = 31004.
        uint64_t const id = 1000 + pairs.size() + 10000 * static_cast<uint64_t>(round);
        scope.translator.add(key, id);
        pairs.push_back(Pair{uintValue(id), key, value});
      } else {
        pairs.push_back(Pair{stringValue(key), key, value});
      }
    }
    // Each pair becomes its text, '=' and the value bytes. Integer keys count by their text, and a
    // multiset ignores order, so one expectation serves all layouts and both iteration orders.
    std::multiset<std::string> expected;
    for (auto const& p : pairs) {
      expected.insert(p.text + '=' + std::string(p.value.begin(), p.value.end()));
    }
    std::set<uint64_t> hashes;
    std::set<uint32_t> hashes32;
    for (Layout const& layout : everyObjectLayout()) {
      SCOPED_TRACE(std::string(layoutName(layout)) + " round " + std::to_string(round));
      Bytes b;
      try {
        b = objectValue(pairs, layout);
      } catch (std::invalid_argument const&) {
        continue;
      }
      Slice s(b.data());
      ASSERT_EQ(s.byteSize(), b.size());
      ASSERT_EQ(s.length(), n);
      std::multiset<std::string> byIndex, byIndexIterator, byStorage;
      std::vector<std::string> storageKeys;
      for (std::size_t i = 0; i < n; ++i) {
        Slice const key = s.getNthKey(i, true);
        // getNth leaves the key untranslated, so it is compared with the raw key; a translated one
        // need not lie in this buffer.
        ASSERT_EQ(s.getNth(i).start(), s.getNthKey(i, false).start());
        byIndex.insert(key.copyString() + '=' + bytesOf(s.getNthValue(i)));
        if (layout.sorted && i > 0) {
          ASSERT_LT(s.getNthKey(i - 1, true).compareString(key.stringView()), 0);
        }
      }
      ObjectIterator indexed(s, false);
      for (std::size_t i = 0; i < n; ++i, indexed.next()) {
        ASSERT_TRUE(indexed.valid());
        ASSERT_EQ(indexed.key().start(), s.getNthKey(i, true).start());
        byIndexIterator.insert(indexed.key().copyString() + '=' + bytesOf(indexed.value()));
      }
      EXPECT_FALSE(indexed.valid());
      std::size_t count = 0;
      for (ObjectIterator it(s, true); it.valid(); it.next(), ++count) {
        // The pairs are stored in the order given, even when the table is sorted, so pairs[count]
        // is the expected key.
        ASSERT_EQ(it.key().copyString(), pairs[count].text); // storage order
        byStorage.insert(it.key().copyString() + '=' + bytesOf(it.value()));
      }
      EXPECT_EQ(count, n);
      EXPECT_EQ(byIndex, expected);
      EXPECT_EQ(byIndexIterator, expected);
      EXPECT_EQ(byStorage, expected);
      // Every lookup finds its own value; texts next to the keys find nothing.
      for (auto const& p : pairs) {
        ASSERT_EQ(bytesOf(s.get(p.text)), std::string(p.value.begin(), p.value.end()));
        // The longer text is skipped if it is itself a key: with keys b and ba, asking for ba is a
        // hit.
        if (used.count(p.text + "a") == 0) {
          ASSERT_TRUE(s.get(p.text + "a").isNone());
        }
      }
      // And the value hashes alike in every layout.
      hashes.insert(s.normalizedHash());
      hashes32.insert(s.normalizedHash32(static_cast<uint32_t>(round)));
    }
    EXPECT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes32.size(), 1u);
  }
}
