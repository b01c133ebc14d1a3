// Key lookup: binary search in sorted tables, scans, compact objects, integer keys.

#include "TestUtil.h"
#include "ValueWriter.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Builder.h"
#include "tulvex/Iterator.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Slice.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;
using namespace tulvex_test;

namespace {

Layout const sorted1{Kind::Indexed, 1, false, true};
Layout const unsorted1{Kind::Indexed, 1, false, false};
Layout const compact{Kind::Compact, 0, false, false};

std::vector<Pair> lettersToInts(std::string const& letters) {
  std::vector<Pair> pairs;
  int v = 1;
  for (char c : letters)
    pairs.push_back(pair(std::string(1, c), uintValue(v++)));
  return pairs;
}

// The value of `key` found by walking every pair: what any lookup must return.
Slice scan(Slice object, std::string const& key) {
  for (ObjectIterator it(object, true); it.valid(); it.next()) {
    if (it.key().isEqualString(key))
      return it.value();
  }
  return Slice();
}

} // namespace

TEST(LookupTest, TypeAndEmpty) {
  auto arr = fromHex("02 04 31 32");
  expectError([&] { Slice(arr.data()).get("a"); }, Exception::InvalidValueType, "Expecting Object");
  expectError([] { Slice::nullSlice().get("a"); }, Exception::InvalidValueType, "Expecting Object");
  EXPECT_EQ(Slice::emptyObjectSlice().get("a").head(), 0x00);
  EXPECT_EQ(Slice::emptyObjectSlice().get("").head(), 0x00);
  auto emptyCompact = fromHex("14 03 00");
  EXPECT_TRUE(Slice(emptyCompact.data()).get("a").isNone());
}

TEST(LookupTest, SortedUnsortedAndCompactSmallObjects) {
  // 4 keys: binary search; 3 keys: scan; in each layout.
  for (std::string letters : {"abcd", "abc", "dcab", "a", "ab"}) {
    for (Layout const& layout : everyObjectLayout()) {
      SCOPED_TRACE(letters + " " + layoutName(layout));
      auto pairs = lettersToInts(letters);
      auto b = objectValue(pairs, layout);
      Slice s(b.data());
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Slice v = s.get(pairs[i].text);
        ASSERT_EQ(v.start(), scan(s, pairs[i].text).start());
        EXPECT_EQ(v.getInt(), static_cast<int64_t>(i + 1));
      }
      for (char const* missing : {"e", "0", "", "aa", "`"}) {
        EXPECT_TRUE(s.get(missing).isNone()) << missing;
      }
    }
  }
  // The convenience overloads all lead to get(StringRef).
  auto b = objectValue(lettersToInts("abcd"), sorted1);
  Slice s(b.data());
  std::string const c("c");
  EXPECT_EQ(s.get(c).getInt(), 3);
  EXPECT_EQ(s.get(std::string_view("c")).getInt(), 3);
  EXPECT_EQ(s.get("c").getInt(), 3);
  EXPECT_EQ(s["c"].getInt(), 3);
  EXPECT_TRUE(s.hasKey("d"));
  EXPECT_FALSE(s.hasKey("e"));
}

TEST(LookupTest, PrefixKeysInSortedTables) {
  // "ab" < "abc" < "b": a lookup of "abc" must not stop at "ab".
  std::vector<Pair> pairs = {pair("b", smallInt(3)), pair("abc", smallInt(2)),
                             pair("ab", smallInt(1)), pair("", smallInt(0)),
                             pair("abcd", smallInt(4))};
  auto b = objectValue(pairs, sorted1);
  Slice s(b.data());
  EXPECT_EQ(s.getNthKey(0, false).stringView(), "");
  EXPECT_EQ(s.getNthKey(1, false).stringView(), "ab");
  EXPECT_EQ(s.getNthKey(2, false).stringView(), "abc");
  for (auto const& p : pairs)
    EXPECT_EQ(s.get(p.text).getInt(), p.value[0] - 0x30) << p.text;
  EXPECT_TRUE(s.get("a").isNone());
  EXPECT_TRUE(s.get("abcde").isNone());
}

TEST(LookupTest, NonStringKeysEndAScan) {
  // A single pair whose key is Null: not found, no error.
  auto single = fromHex("0b 06 01 18 31 03");
  EXPECT_TRUE(Slice(single.data()).get("a").isNone());
  // Null key in entry 0 stops the scan even though entry 1 holds "a".
  auto two = fromHex("0f 0a 02 18 31 41 61 32 03 05");
  EXPECT_TRUE(Slice(two.data()).get("a").isNone());
  // In the other index order "a" is reached first.
  auto swapped = fromHex("0f 0a 02 18 31 41 61 32 05 03");
  EXPECT_EQ(Slice(swapped.data()).get("a").getInt(), 2);
  // A compact object with a Null key throws, as key translation does.
  auto compactNull = fromHex("14 05 18 31 01");
  expectError([&] { Slice(compactNull.data()).get("a"); }, Exception::InvalidValueType,
              "Cannot translate key of this type");
}

TEST(LookupTest, CompactObjectsWalkEveryPair) {
  auto b = objectValue({pair("x", smallInt(1)), pair("y", stringValue("why"))}, compact);
  Slice s(b.data());
  EXPECT_EQ(s.get("y").stringView(), "why");
  EXPECT_EQ(s.get("x").getInt(), 1);
  EXPECT_TRUE(s.get("z").isNone());
  // Duplicate keys: compact and linear lookups find the first.
  auto dup = objectValue({pair("k", smallInt(1)), pair("k", smallInt(2))}, compact);
  EXPECT_EQ(Slice(dup.data()).get("k").getInt(), 1);
  auto dupIndexed = objectValue({pair("k", smallInt(1)), pair("k", smallInt(2))}, unsorted1);
  EXPECT_EQ(Slice(dupIndexed.data()).get("k").getInt(), 1);
}

TEST(LookupTest, UnsortedTablesAreScannedInIndexOrder) {
  auto pairs = lettersToInts("jihgfedcba");
  std::vector<std::size_t> order = {9, 0, 8, 1, 7, 2, 6, 3, 5, 4};
  auto b = objectValue(pairs, unsorted1, &order);
  ASSERT_EQ(b[0], 0x0f);
  Slice s(b.data());
  for (auto const& p : pairs)
    EXPECT_EQ(s.get(p.text).start(), scan(s, p.text).start());
  EXPECT_TRUE(s.get("k").isNone());
}

TEST(LookupTest, SortedHeadWithWrongOrderMissesKeys) {
  // The index claims to be sorted but is not: binary search trusts the claim.
  auto pairs = lettersToInts("abcde");
  std::vector<std::size_t> reversed = {4, 3, 2, 1, 0};
  auto b = objectValue(pairs, unsorted1, &reversed);
  b[0] = 0x0b;
  EXPECT_TRUE(Slice(b.data()).get("a").isNone());
  EXPECT_EQ(Slice(b.data()).get("c").getInt(), 3); // the middle is still probed

  // Three entries are scanned, so the wrong order goes unnoticed.
  auto three = lettersToInts("abc");
  std::vector<std::size_t> reversed3 = {2, 1, 0};
  auto t = objectValue(three, unsorted1, &reversed3);
  t[0] = 0x0b;
  for (auto const& p : three) {
    EXPECT_FALSE(Slice(t.data()).get(p.text).isNone()) << p.text;
  }
}

TEST(LookupTest, IntegerKeys) {
  // Keys 1 -> "a", 2 -> "b", ...: in a sorted table by their translated text.
  std::vector<Pair> pairs;
  for (int i = 1; i <= 6; ++i) {
    pairs.push_back(Pair{smallInt(i), std::string(1, static_cast<char>('a' + i - 1)), smallInt(i)});
  }
  for (Layout const& layout : {sorted1, unsorted1, compact}) {
    SCOPED_TRACE(layoutName(layout));
    auto b = objectValue(pairs, layout);
    Slice s(b.data());
    ASSERT_EQ(Options::Defaults.attributeTranslator, nullptr);
    expectError([&] { s.get("a"); }, Exception::NeedAttributeTranslator,
                "Cannot execute operation without attribute translator");
    {
      TranslatorScope scope;
      for (auto const& p : pairs)
        scope.translator.add(p.text, p.key[0] - 0x30U);
      for (auto const& p : pairs)
        EXPECT_EQ(s.get(p.text).getInt(), p.value[0] - 0x30);
      EXPECT_TRUE(s.get("z").isNone());
    }
    {
      // A translator that does not know the ids the search meets.
      TranslatorScope scope;
      scope.translator.add("zz", 99);
      expectError([&] { s.get("a"); }, Exception::InvalidValueType, "Expecting type String");
    }
  }
  // A single integer key.
  auto single = objectValue({Pair{uintValue(300), "name", smallInt(5)}}, sorted1);
  expectError([&] { Slice(single.data()).get("name"); }, Exception::NeedAttributeTranslator,
              "Cannot execute operation without attribute translator");
  TranslatorScope scope;
  scope.translator.add("name", 300);
  EXPECT_EQ(Slice(single.data()).get("name").getInt(), 5);
  EXPECT_TRUE(Slice(single.data()).get("nam").isNone());
}

TEST(LookupTest, BinarySearchProbesFewKeys) {
  // 300 integer keys in a 2-byte sorted table. For each target a translator
  // knows only the ids on the midpoint path to it (at most 9 = floor(log2 300)
  // + 1); a probe of any other key would meet an unknown id and throw.
  std::vector<Pair> pairs;
  for (int i = 0; i < 300; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "k%03d", i);
    pairs.push_back(
        Pair{uintValue(1000 + static_cast<uint64_t>(i)), buf, uintValue(static_cast<uint64_t>(i))});
  }
  auto b = objectValue(pairs, Layout{Kind::Indexed, 2, false, true});
  ASSERT_EQ(b[0], 0x0c);
  Slice s(b.data());
  for (int target = 0; target < 300; ++target) {
    TranslatorScope scope;
    int64_t l = 0, r = 299, probes = 0;
    while (r >= l) {
      int64_t const m = l + (r - l) / 2;
      ++probes;
      scope.translator.add(pairs[static_cast<std::size_t>(m)].text,
                           1000 + static_cast<uint64_t>(m));
      if (m == target)
        break;
      if (m > target)
        r = m - 1;
      else
        l = m + 1;
    }
    ASSERT_LE(probes, 9);
    EXPECT_EQ(s.get(pairs[static_cast<std::size_t>(target)].text).getUInt(),
              static_cast<uint64_t>(target));
  }
}

// Lookups in sorted tables agree with a scan, for a thousand random key sets.
TEST(LookupTest, SortedLookupsAgreeWithAScan) {
  std::mt19937_64 rng(7);
  char const alphabet[] = {'a', 'b', '\x80', '\xc3', '\xff', '\0', 'z'};
  // Shared stems put the first difference anywhere in the first 40 bytes.
  std::string const stem = "ab\x80\xc3z\xff\0abab\x80\x80zzzzab\xffqqqqqqqqqqqqqqqqqqqq";
  auto randomKey = [&] {
    std::string k = rng() % 3 == 0 ? stem.substr(0, rng() % stem.size()) : std::string();
    std::size_t const len = rng() % 6;
    for (std::size_t i = 0; i < len; ++i)
      k.push_back(alphabet[rng() % sizeof(alphabet)]);
    if (rng() % 20 == 0)
      k.append(200, 'q'); // long form
    return k;
  };
  Layout const layouts[] = {sorted1,
                            {Kind::Indexed, 2, false, true},
                            {Kind::Indexed, 4, true, false},
                            {Kind::Indexed, 4, false, true},
                            {Kind::Indexed, 8, false, true},
                            unsorted1,
                            compact};
  for (int round = 0; round < 1000; ++round) {
    std::set<std::string> keys;
    std::size_t const n = 1 + rng() % (round % 50 == 0 ? 600 : 20);
    while (keys.size() < n)
      keys.insert(randomKey());
    std::vector<Pair> pairs;
    for (auto const& k : keys) {
      bool const longForm = k.size() <= 126 && rng() % 8 == 0;
      pairs.push_back(Pair{stringValue(k, longForm), k, uintValue(rng() % 100000)});
    }
    std::shuffle(pairs.begin(), pairs.end(), rng);
    // Probe every key, its prefixes and extensions, and random texts.
    std::vector<std::string> probes;
    for (auto const& k : keys) {
      probes.push_back(k);
      if (!k.empty())
        probes.push_back(k.substr(0, k.size() - 1));
      probes.push_back(k + "a");
      probes.push_back(k + '\0');
    }
    for (int i = 0; i < 10; ++i)
      probes.push_back(randomKey());
    std::vector<Bytes> stored;
    for (Layout const& layout : layouts) {
      try {
        stored.push_back(objectValue(pairs, layout));
      } catch (std::invalid_argument const&) {
      }
    }
    for (auto const& probe : probes) {
      Slice const expect = scan(Slice(stored[0].data()), probe);
      std::string const expectBytes =
          expect.isNone() ? "" : std::string(expect.startAs(), expect.byteSize());
      for (auto const& b : stored) {
        Slice const got = Slice(b.data()).get(probe);
        std::string const gotBytes = got.isNone() ? "" : std::string(got.startAs(), got.byteSize());
        ASSERT_EQ(gotBytes, expectBytes)
            << "round " << round << " head " << std::hex << int{b[0]} << " probe "
            << toHexText(reinterpret_cast<uint8_t const*>(probe.data()), probe.size());
        if (!got.isNone()) {
          ASSERT_GT(got.start(), b.data());
          ASSERT_LT(got.start(), b.data() + b.size());
        }
      }
    }
  }
}

// Integer keys and String keys of the same texts give the same lookups in
// every layout.
TEST(LookupTest, IntegerAndStringKeysAgreeInEveryLayout) {
  std::mt19937_64 rng(8);
  TranslatorScope scope;
  for (int round = 0; round < 100; ++round) {
    std::size_t const n = 1 + rng() % 40;
    std::vector<Pair> strings, mixed;
    std::set<std::string> used;
    while (strings.size() < n) {
      std::string k = "key" + std::to_string(rng() % 1000);
      if (!used.insert(k).second)
        continue;
      Bytes v = uintValue(rng() % 1000);
      strings.push_back(Pair{stringValue(k), k, v});
      uint64_t const id = 100000 * static_cast<uint64_t>(round) + strings.size();
      scope.translator.add(k, id);
      mixed.push_back(rng() % 2 ? Pair{uintValue(id), k, v} : Pair{stringValue(k), k, v});
    }
    for (Layout const& layout : everyObjectLayout()) {
      SCOPED_TRACE(layoutName(layout));
      Bytes a, b;
      try {
        a = objectValue(strings, layout);
        b = objectValue(mixed, layout);
      } catch (std::invalid_argument const&) {
        continue; // does not fit the width
      }
      for (auto const& p : strings) {
        ASSERT_EQ(Slice(a.data()).get(p.text).getUInt(), Slice(b.data()).get(p.text).getUInt());
      }
      ASSERT_TRUE(Slice(b.data()).get("nokey").isNone());
    }
  }
}

namespace {

struct WalkCounts {
  std::size_t objects = 0;
  std::size_t lookups = 0;
};

// Every key of every object, found by get() as a storage-order scan finds it;
// sorted tables list their keys in ascending order.
void checkLookups(Slice v, WalkCounts& counts) {
  if (v.isArray()) {
    for (ArrayIterator it(v); it.valid(); it.next())
      checkLookups(it.value(), counts);
    return;
  }
  if (!v.isObject())
    return;
  ++counts.objects;
  if (v.isSorted()) {
    for (ValueLength i = 1; i < v.length(); ++i) {
      ASSERT_LE(v.getNthKey(i - 1, true).compareString(v.getNthKey(i, true).stringView()), 0);
    }
  }
  for (ObjectIterator it(v, true); it.valid(); it.next()) {
    std::string const key = it.key().copyString();
    ASSERT_EQ(v.get(key).start(), scan(v, key).start()) << key;
    ASSERT_TRUE(v.get(key + '\x01').isNone() || !scan(v, key + '\x01').isNone());
    ++counts.lookups;
    checkLookups(it.value(), counts);
  }
}

} // namespace

// Real documents, imported with sorted, unsorted and compact layouts.
TEST(LookupTest, CorpusDocumentsInEveryLayout) {
  for (std::string const& path : tulvex_test::corpusJsonFiles()) {
    std::ifstream in(path, std::ios::binary);
    SCOPED_TRACE(path);
    std::string json;
    in.seekg(0, std::ios::end);
    json.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(json.data(), static_cast<std::streamsize>(json.size()));
    std::set<uint64_t> hashes;
    std::set<uint32_t> hashes32;
    for (int layout = 0; layout < 3; ++layout) {
      Options options;
      options.buildUnsorted = layout == 1;
      options.buildCompact = layout == 2;
      Builder const b = fromJson(json, &options);
      WalkCounts counts;
      checkLookups(b.slice(), counts);
      EXPECT_GT(counts.lookups, 0u);
      hashes.insert(b.slice().normalizedHash());
      hashes32.insert(b.slice().normalizedHash32(0));
    }
    EXPECT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes32.size(), 1u);
  }
}
