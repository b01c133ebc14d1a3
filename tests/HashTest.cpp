// Normalized hashing: numbers by value, objects by content, any layout.

#include "TestUtil.h"
#include "ValueWriter.h"
#include "tulvex/Iterator.h"
#include "tulvex/Slice.h"
#include "tulvex/SliceStaticData.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <xxhash.h>

using namespace brenmoor::tulvex;
using namespace tulvex_test;

namespace {

// Bytes must outlive the call, because the Slice just points into them. Leaving out the seed
// selects the one that the precalculated table was built for.
uint64_t h64(Bytes const& b, uint64_t seed = Slice::defaultSeed64) {
  return Slice(b.data()).normalizedHash(seed);
}

uint32_t h32(Bytes const& b, uint32_t seed) {
  return Slice(b.data()).normalizedHash32(seed);
}

// The reference value: plain XXH64 over the listed bytes, without any normalization, so each test
// spells out what should go into the hash.
uint64_t xxh64(std::string const& hex, uint64_t seed) {
  auto b = fromHex(hex);
  return XXH64(b.data(), b.size(), seed);
}

uint32_t xxh32(std::string const& hex, uint32_t seed) {
  auto b = fromHex(hex);
  return XXH32(b.data(), b.size(), seed);
}

// The 32-bit checks use the low half of each seed, so the last one becomes 0x89abcdef there.
uint64_t const seeds[] = {Slice::defaultSeed64, 0, 1, 0x123456789abcdefULL};

} // namespace

TEST(HashTest, PrecalculatedTableMatchesXXH64) {
  int ones = 0;
  for (int h = 0; h < 256; ++h) {
    SCOPED_TRACE(h);
    uint8_t const byte = static_cast<uint8_t>(h);
    // An entry exists just for heads that are a whole value in one byte; the others must hold 0.
    uint64_t const expect =
        SliceStaticData::FixedTypeLengths[h] == 1 ? XXH64(&byte, 1, 0xdeadbeefULL) : 0;
    EXPECT_EQ(SliceStaticData::PrecalculatedHashesForDefaultSeed[h], expect);
    // The comparison adds 1 for each one-byte head. The total guards against a length table that
    // changed together with the hashes.
    ones += SliceStaticData::FixedTypeLengths[h] == 1;
  }
  EXPECT_EQ(ones, 26);
  EXPECT_EQ(SliceStaticData::PrecalculatedHashesForDefaultSeed[0x18], 0x1a6a668fb2aa030aULL);
  EXPECT_EQ(SliceStaticData::PrecalculatedHashesForDefaultSeed[0x00], 0xe2b56fa571b3a544ULL);
}

TEST(HashTest, NumbersHashAsTheDoubleTheyDenote) {
  // The double 1.0 in little endian order. The head byte is left out of the hash, since it differs
  // between the six encodings of 1 listed below.
  std::string const one = "00 00 00 00 00 00 f0 3f";
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    uint64_t const expect = xxh64(one, seed);
    for (char const* hex : {"31", "20 01", "28 01", "2f 01 00 00 00 00 00 00 00",
                            "27 01 00 00 00 00 00 00 00", "1b 00 00 00 00 00 00 f0 3f"}) {
      EXPECT_EQ(h64(fromHex(hex), seed), expect) << hex;
      EXPECT_EQ(h32(fromHex(hex), static_cast<uint32_t>(seed)),
                xxh32(one, static_cast<uint32_t>(seed)))
          << hex;
    }
    // 0 and +0.0 agree, -0.0 does not.
    EXPECT_EQ(h64(smallInt(0), seed), h64(doubleValue(0.0), seed));
    // The two zeros differ in the sign bit and the hash covers the bits, even though 0.0 == -0.0.
    EXPECT_NE(h64(smallInt(0), seed), h64(doubleValue(-0.0), seed));
    // Conversion rounds to nearest, ties to even: 2^53 + 1 -> 2^53.
    EXPECT_EQ(h64(intValue((1LL << 53) + 1, 8), seed), h64(doubleValue(9007199254740992.0), seed));
    EXPECT_EQ(h64(uintValue((1ULL << 53) + 1), seed), h64(doubleValue(9007199254740992.0), seed));
    // The largest UInt hashes as 2^64, not as -1.
    EXPECT_EQ(h64(uintValue(~0ULL), seed), h64(doubleValue(18446744073709551616.0), seed));
    EXPECT_NE(h64(uintValue(~0ULL), seed), h64(smallInt(-1), seed));
    // Both are -1, once in a single byte and once as a three-byte integer; the width must not show
    // in the hash.
    EXPECT_EQ(h64(smallInt(-1), seed), h64(intValue(-1, 3), seed));
    EXPECT_EQ(h64(smallInt(-6), seed), h64(doubleValue(-6.0), seed));
    // NaNs hash by their bit pattern.
    Bytes nan1 = fromHex("1b 01 00 00 00 00 00 f8 7f");
    Bytes nan2 = fromHex("1b 02 00 00 00 00 00 f8 7f");
    // The two NaNs differ in their lowest byte alone, 1 against 2.
    EXPECT_NE(h64(nan1, seed), h64(nan2, seed));
  }
}

TEST(HashTest, OtherValuesHashTheirBytes) {
  char const* const cases[] = {
      "18",
      "19",
      "1a",
      "00",
      "17",
      "1e",
      "1f",
      "40",                                  // one byte: the table at the default seed
      "43 61 62 63",                         // short string
      "bf 03 00 00 00 00 00 00 00 61 62 63", // long string, same text
      "c0 02 aa bb",                         // binary
      "1c 01 02 03 04 05 06 07 08",          // UTCDate
      "1d 01 02 03 04 05 06 07 08",          // External: its address, not the target
      "ee 05 31",                            // tagged number: not normalized
      "ef 01 00 00 00 00 00 00 00 ee 02 18", // tags in a row
      "f0 07",
      "f4 02 aa bb", // custom
      "c8 01 12",    // BCD
  };
  for (char const* hex : cases) {
    SCOPED_TRACE(hex);
    for (uint64_t seed : seeds) {
      // The whole encoding is hashed, head included, so two encodings of the same content give
      // different results unless they are normalized as numbers, arrays or objects.
      EXPECT_EQ(h64(fromHex(hex), seed), xxh64(hex, seed));
      EXPECT_EQ(h32(fromHex(hex), static_cast<uint32_t>(seed)),
                xxh32(hex, static_cast<uint32_t>(seed)));
    }
  }
  EXPECT_EQ(h64(fromHex("18")), 0x1a6a668fb2aa030aULL);
  EXPECT_EQ(h64(fromHex("18"), 7), xxh64("18", 7));
  // "abc" as a short string starts with 43 and as a long one with bf, and strings are not
  // normalized, so the hashes differ.
  EXPECT_NE(h64(stringValue("abc")), h64(stringValue("abc", true)));
  EXPECT_NE(h64(fromHex("ee 05 31")), h64(fromHex("31")));
  // A head without a size.
  expectError([] { h64(fromHex("15")); }, Exception::InternalError, "Invalid type for byteSize()");
  // The size has to be known before the bytes can be hashed, so the error comes from byteSize() in
  // the 32-bit variant too.
  expectError([] { h32(fromHex("d8"), 1); }, Exception::InternalError,
              "Invalid type for byteSize()");
}

TEST(HashTest, CompoundMarkersAndCombination) {
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    uint32_t const seed32 = static_cast<uint32_t>(seed);
    // Empty values hash their marker block, not the table entry of 0x01 / 0x0a.
    EXPECT_EQ(h64(fromHex("01"), seed), xxh64("0d f0 ed 5b ba 00 00 00", seed));
    EXPECT_EQ(h64(fromHex("0a"), seed), xxh64("a5 4b a4 0b f0 00 00 00", seed));
    // In the 32-bit hash the array marker is still fed as eight bytes, while the object marker
    // below is cut to four.
    EXPECT_EQ(h32(fromHex("01"), seed32), xxh32("0d f0 ed 5b ba 00 00 00", seed32));
    EXPECT_EQ(h32(fromHex("0a"), seed32), xxh32("a5 4b a4 0b", seed32));

    // [1, "a"]: each member seeded with the running hash.
    auto arr = fromHex("06 08 02 31 41 61 03 04");
    // The member count is mixed into the lowest marker byte: 0d ^ 2 gives 0f. The result is the
    // starting hash.
    uint64_t h = xxh64("0f f0 ed 5b ba 00 00 00", seed); // 2 ^ marker
    // The running hash serves both as the seed and as the value the result is XORed into. Each
    // step thus depends on all members before it, which makes their order count.
    h ^= xxh64("00 00 00 00 00 00 f0 3f", h);
    h ^= xxh64("41 61", h);
    EXPECT_EQ(h64(arr, seed), h);

    // {"a": 1}: keys seeded with h0, values with the key hash.
    auto obj = objectValue({pair("a", smallInt(1))}, Layout{Kind::Indexed, 1, false, true});
    uint64_t const h0 = xxh64("a4 4b a4 0b f0 00 00 00", seed); // 1 ^ marker
    // Every key starts from the same h0 and not from the running hash, so a pair contributes the
    // same bits wherever it is stored.
    uint64_t const kh = xxh64("41 61", h0);
    // Seeding the value with the hash of its key ties the two together; independent hashes would
    // let values be exchanged between keys unnoticed.
    uint64_t const vh = xxh64("00 00 00 00 00 00 f0 3f", kh);
    // Pairs are joined by XOR, which gives the same result in any order.
    EXPECT_EQ(h64(obj, seed), h0 ^ kh ^ vh);
    uint32_t const h0s = xxh32("a4 4b a4 0b", seed32);
    uint32_t const khs = xxh32("41 61", h0s);
    EXPECT_EQ(h32(obj, seed32), h0s ^ khs ^ xxh32("00 00 00 00 00 00 f0 3f", khs));
  }
  // Pair order does not matter, member order does.
  Layout const compact{Kind::Compact, 0, false, false};
  auto ab = objectValue({pair("a", smallInt(1)), pair("b", smallInt(2))}, compact);
  auto ba = objectValue({pair("b", smallInt(2)), pair("a", smallInt(1))}, compact);
  EXPECT_EQ(h64(ab), h64(ba));
  EXPECT_EQ(h32(ab, 3), h32(ba, 3));
  auto a12 = arrayValue({smallInt(1), smallInt(2)}, compact);
  auto a21 = arrayValue({smallInt(2), smallInt(1)}, compact);
  EXPECT_NE(h64(a12), h64(a21));
  EXPECT_NE(h32(a12, 3), h32(a21, 3));
  // Swapping a key with its value changes the hash.
  auto ax = objectValue({pair("a", stringValue("x"))}, compact);
  auto xa = objectValue({pair("x", stringValue("a"))}, compact);
  // Both objects hold the strings "a" and "x". Only the seeding, key from h0 and value from the
  // key hash, tells them apart.
  EXPECT_NE(h64(ax), h64(xa));
}

TEST(HashTest, IntegerKeysHashLikeTheirText) {
  Layout const sorted{Kind::Indexed, 1, false, true};
  auto stringKey = objectValue({pair("name", smallInt(1))}, sorted);
  // The key is stored as the integer 5, and "name" is the text it stands for.
  auto intKey = objectValue({Pair{smallInt(5), "name", smallInt(1)}}, sorted);
  // The two errors below appear only while no translator is set, so one left behind by another
  // test has to stop this test here.
  ASSERT_EQ(Options::Defaults.attributeTranslator, nullptr);
  expectError([&] { h64(intKey); }, Exception::NeedAttributeTranslator,
              "Cannot execute operation without attribute translator");
  expectError([&] { h32(intKey, 0); }, Exception::NeedAttributeTranslator,
              "Cannot execute operation without attribute translator");
  // An object of six bytes with one pair whose key is null (18) and whose value is 1 (31); the
  // last byte is the index entry, offset 3.
  auto nullKey = fromHex("0b 06 01 18 31 03");
  expectError([&] { h64(nullKey); }, Exception::InvalidValueType,
              "Cannot translate key of this type");
  TranslatorScope scope;
  scope.translator.add("name", 5);
  // With 5 registered as "name", the key is hashed by its text, so the same object hashes alike
  // with either key form.
  EXPECT_EQ(h64(intKey), h64(stringKey));
  EXPECT_EQ(h32(intKey, 9), h32(stringKey, 9));
}

namespace {

Bytes randomLeaf(std::mt19937_64& rng) {
  switch (rng() % 7) {
  case 0:
    // Gives -6 to 9, the range of the small integers.
    return smallInt(static_cast<int>(rng() % 16) - 6);
  case 1:
    // Shifting by a random amount spreads the values over all bit lengths; without it nearly all
    // would need the full eight bytes.
    return uintValue(rng() >> (rng() % 64));
  case 2:
    return intValue(-static_cast<int64_t>(rng() % 1000000) - 1, 1 + rng() % 8);
  case 3:
    return doubleValue(static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 4);
  // Quarters from -250 to 250 are exact as doubles, and every fourth one is a whole number.
  case 4:
    // Up to 129 characters, which goes past the 126 that fit between the empty string's head 40
    // and the long string's head bf.
    return stringValue(std::string(rng() % 130, static_cast<char>('a' + rng() % 26)));
  case 5:
    return boolValue(rng() % 2 == 0);
  default:
    return nullValue();
  }
}

// A logical value, written in a random layout at every level.
struct Node {
  enum { Leaf, Array, Object } kind = Leaf;

  Bytes leaf;
  std::vector<Node> members;
  // Filled for objects only, where keys, ids and members always have the same length and entry i
  // of each belongs to pair i.
  std::vector<std::string> keys;
  std::vector<uint64_t> ids; // 0: String key
};

Node randomNode(std::mt19937_64& rng, int depth, AttributeTranslator& t, uint64_t& nextId) {
  Node node;
  // At depth 0 the choice is forced to a leaf, which ends the recursion. Above that, half of the
  // nodes are leaves and a quarter each are arrays and objects.
  unsigned const pick = depth > 0 ? rng() % 4 : 0;
  if (pick < 2) {
    node.leaf = randomLeaf(rng);
    return node;
  }
  node.kind = pick == 2 ? Node::Array : Node::Object;
  std::size_t const n = rng() % 7;
  std::set<std::string> used;
  for (std::size_t i = 0; i < n; ++i) {
    if (node.kind == Node::Object) {
      std::string key = std::string(rng() % 3, 'k') + std::to_string(rng() % 20);
      // A repeated key is dropped before anything is stored, so keys stay unique, the vectors stay
      // in step and the object may end up with fewer than n pairs.
      if (!used.insert(key).second)
        continue;
      node.keys.push_back(key);
      uint64_t id = 0;
      if (rng() % 3 == 0) {
        // The counter is shared by the whole test and starts at 1, so an id is never reused for
        // another text and 0 stays free to mean a string key.
        id = nextId++;
        t.add(key, id);
      }
      node.ids.push_back(id);
    }
    node.members.push_back(randomNode(rng, depth - 1, t, nextId));
  }
  return node;
}

Bytes write(Node const& node, std::mt19937_64& rng) {
  if (node.kind == Node::Leaf)
    return node.leaf;
  std::vector<Bytes> members;
  // Members are written once, before the loop below, so a retry picks a new layout for this level
  // without writing the levels under it again.
  for (auto const& m : node.members)
    members.push_back(write(m, rng));
  while (true) {
    try {
      if (node.kind == Node::Array) {
        // Layouts without an index need members of equal size, as positions are then computed. An
        // empty array does not count as uniform.
        bool uniform = !members.empty();
        for (auto const& m : members)
          uniform = uniform && m.size() == members[0].size();
        auto layouts = everyArrayLayout(uniform);
        return arrayValue(members, layouts[rng() % layouts.size()]);
      }
      std::vector<Pair> pairs;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // About a third of the keys have an id and are written as integers. The text goes along in
        // both cases.
        Bytes key = node.ids[i] != 0 ? uintValue(node.ids[i]) : stringValue(node.keys[i]);
        pairs.push_back(Pair{key, node.keys[i], members[i]});
      }
      // Storage order is free for objects.
      std::shuffle(pairs.begin(), pairs.end(), rng);
      auto layouts = everyObjectLayout();
      return objectValue(pairs, layouts[rng() % layouts.size()]);
    } catch (std::invalid_argument const&) {
      // The chosen width is too small: pick again.
    }
  }
}

} // namespace

// The same logical value written in random layouts, with random key forms and
// pair orders at every level, always hashes the same.
TEST(HashTest, EveryLayoutHashesTheSame) {
  std::mt19937_64 rng(5);
  TranslatorScope scope;
  uint64_t nextId = 1;
  // No expected hash is known for a random value, so the first writing of each node is the
  // reference and eight more writings must agree with it, with the default seed and with the round
  // number as seed.
  for (int round = 0; round < 300; ++round) {
    Node const node = randomNode(rng, 4, scope.translator, nextId);
    Bytes const first = write(node, rng);
    uint64_t const expect64 = h64(first);
    uint64_t const expect64seeded = h64(first, round);
    uint32_t const expect32 = h32(first, static_cast<uint32_t>(round));
    for (int variant = 0; variant < 8; ++variant) {
      Bytes const other = write(node, rng);
      SCOPED_TRACE(toHexText(other.data(), other.size()));
      // Makes sure that the writer produced one complete value, so a hash mismatch below points to
      // the hashing and not to bad input.
      ASSERT_EQ(Slice(other.data()).byteSize(), other.size());
      ASSERT_EQ(h64(other), expect64);
      ASSERT_EQ(h64(other, round), expect64seeded);
      ASSERT_EQ(h32(other, static_cast<uint32_t>(round)), expect32);
    }
  }
}

TEST(HashTest, EveryLayoutOfOneArrayAndObject) {
  // The three numbers need two bytes each, so all members have the same size and the unindexed
  // layouts can be used as well.
  std::vector<Bytes> members = {uintValue(1000), uintValue(2000), uintValue(3000)};
  std::set<uint64_t> arrayHashes;
  std::set<uint32_t> arrayHashes32;
  for (Layout const& layout : everyArrayLayout(true)) {
    auto b = arrayValue(members, layout);
    arrayHashes.insert(h64(b));
    arrayHashes32.insert(h32(b, 77));
  }
  // A set drops equal entries, so a size of 1 means that all layouts gave the same hash.
  EXPECT_EQ(arrayHashes.size(), 1u);
  EXPECT_EQ(arrayHashes32.size(), 1u);

  std::vector<Pair> pairs = {pair("b", smallInt(2)), pair("a", stringValue("x")),
                             pair("c", nullValue())};
  std::set<uint64_t> objectHashes;
  // The pairs are listed as b, a, c on purpose, so that layouts with a sorted index differ from
  // the storage order.
  for (Layout const& layout : everyObjectLayout())
    objectHashes.insert(h64(objectValue(pairs, layout)));
  EXPECT_EQ(objectHashes.size(), 1u);
}

namespace {

// Nested values alternating arrays (unindexed, width 8) and single-pair
// objects (sorted, width 8, key "k"), `levels` compound values deep in all,
// the innermost an empty array. Written in one pass: sizes inside out, then
// the heads outside in and the object index tails inside out.
Bytes deepValue(int levels) {
  // Built with loops, since a recursive writer would itself need a deep stack, and one that copies
  // each level into the next would take quadratic time.
  std::vector<uint64_t> sizes(static_cast<std::size_t>(levels));
  sizes[0] = 1;
  for (int level = 1; level < levels; ++level) {
    // An array adds its head and eight size bytes. An object adds two more for the key and 16 for
    // index entry and count. Three levels give 1, 28 and 37.
    sizes[level] = sizes[level - 1] + (level % 2 == 0 ? 9 : 9 + 2 + 16);
  }
  Bytes out;
  for (int level = levels - 1; level >= 1; --level) {
    out.push_back(level % 2 == 0 ? 0x05 : 0x0e);
    appendLE(out, sizes[level], 8);
    if (level % 2 != 0) {
      out.push_back(0x41);
      out.push_back('k');
    }
  }
  out.push_back(0x01);
  // An object's index follows its value, so the innermost object closes first. Arrays have no
  // tail.
  for (int level = 1; level < levels; ++level) {
    if (level % 2 != 0) {
      appendLE(out, 9, 8); // the one index entry: the key right after the header
      appendLE(out, 1, 8); // the count
    }
  }
  return out;
}

// Carries input and results across the thread boundary. The value is borrowed and must live until
// the thread has been joined.
struct DeepRun {
  explicit DeepRun(Bytes const* v) : value(v) {}

  Bytes const* value;
  bool threw = false;
  int code = 0;
  std::string message;
  uint64_t hash = 0;
  uint32_t hash32 = 0;
};

// An exception that leaves a thread function would end the process, so its code and text are
// copied into the run for the caller to check. If the first hash throws, the second is not
// computed.
void* runDeep(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  try {
    run->hash = Slice(run->value->data()).normalizedHash();
    run->hash32 = Slice(run->value->data()).normalizedHash32(1);
  } catch (Exception const& e) {
    run->threw = true;
    run->code = e.errorCode();
    run->message = e.what();
  }
  return nullptr;
}

// Hashes on a thread with an 8 MiB stack, the usual main-thread size.
void hashOnSmallStack(DeepRun& run) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 8 << 20 is 8388608 bytes. Setting the size explicitly keeps the test independent of the
  // default for threads.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8u << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, runDeep, &run), 0);
  // Joining before the return is required: the thread writes to `run`, which belongs to the
  // caller, and the results may be read only afterwards.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

} // namespace

TEST(HashTest, DeepNestingIsBounded) {
  // Exactly at the limit, which must still be accepted and must fit on the small stack; one more
  // level has to be refused.
  Bytes const accepted = deepValue(MaxNestingDepth);
  DeepRun ok(&accepted);
  hashOnSmallStack(ok);
  EXPECT_FALSE(ok.threw) << ok.message;
  // The field starts at 0, so this also shows that the thread really stored a result.
  EXPECT_NE(ok.hash, 0u);

  Bytes const tooDeep = deepValue(MaxNestingDepth + 1);
  DeepRun deep(&tooDeep);
  hashOnSmallStack(deep);
  EXPECT_TRUE(deep.threw);
  EXPECT_EQ(deep.code, Exception::ValidatorInvalidLength);
  EXPECT_EQ(deep.message, NestingTooDeepMessage);

  // A bounded depth leaves the hasher usable for the next value.
  // The writer's nesting agrees with the generic one.
  Layout const arr8{Kind::Unindexed, 8, false, false};
  Layout const obj8{Kind::Indexed, 8, false, true};
  // Four levels are object, array, object and empty array from the outside in. Comparing bytes
  // ties the one-pass writer to the general one at a size where both can be used.
  EXPECT_EQ(
      deepValue(4),
      objectValue({pair("k", arrayValue({objectValue({pair("k", fromHex("01"))}, obj8)}, arr8))},
                  obj8));
  EXPECT_EQ(Slice(accepted.data()).byteSize(), accepted.size());
  // The same three levels in compact form: eight bytes in place of 37, with an equal hash.
  EXPECT_EQ(h64(deepValue(3)), h64(fromHex("02 08 14 06 41 6b 01 01")));
}
