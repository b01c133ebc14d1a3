#include "tulvex/Utf8Helper.h"

#include "TestUtil.h"
#include "Utf8TestSupport.h"
#include "tulvex/asm-functions.h"
#include "tulvex/asm-utf8check.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <simdjson.h>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;
using tulvex_test::fromHex;
using tulvex_test::toHexText;

namespace {

bool cpuHasSse42() {
  return __builtin_cpu_supports("sse4.2") != 0;
}

std::string hexOf(std::vector<uint8_t> const& b) {
  std::size_t const shown = b.size() < 200 ? b.size() : 200;
  return toHexText(b.data(), shown) + (shown < b.size() ? " ..." : "");
}

struct Utf8Case {
  char const* hex;
  bool valid;
};

// Hex text; "a*N" prefixes are spelled out by expand() below.
Utf8Case const utf8Cases[] = {
    {"", true},
    {"00", true},
    {"61 62 63", true},
    {"c2 80 df bf", true},
    {"e0 a0 80 e1 80 80 ec bf bf ed 80 80 ed 9f bf ee 80 80 ef bf bf", true},
    {"f0 90 80 80 f1 80 80 80 f3 bf bf bf f4 80 80 80 f4 8f bf bf", true},
    {"ef bf be", true}, // U+FFFE, a noncharacter, is well-formed
    {"e2 82 ac", true},
    {"c0 80", false}, // overlong NUL
    {"c1 bf", false},
    {"e0 80 80", false},
    {"e0 9f bf", false},
    {"f0 80 80 80", false},
    {"f0 8f bf bf", false},
    {"ed a0 80", false}, // surrogate
    {"ed bf bf", false},
    {"f4 90 80 80", false}, // above U+10FFFF
    {"f5 80 80 80", false},
    {"ff", false},
    {"80", false},
    {"bf", false},
    {"c2", false},
    {"e2 82", false}, // cut off by the end
    {"f0 90 80", false},
    {"c2 41", false},
    {"e2 41 ac", false},
    {"e2 82 c2 80", false},
    {"c2 80 80", false},
    {"f4 8f bf bf bf", false},
    // 15 bytes (automaton when selected) and 16 bytes (block method)
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 e2 82", false},
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 e2 82 ac", true},
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 c3", false},      // final carry
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 c3", false},   // zero-filled tail
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 e2 82 ac", true}, // straddles
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 ed a0 80", false},
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 f0 9f 98 80", true},
    {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 f4 90 80 80", false},
};

using Utf8Fn = bool (*)(uint8_t const*, std::size_t) noexcept;

struct Variant {
  char const* name;
  Utf8Fn fn;
  bool needsSse42;
};

void PrintTo(Variant const& v, std::ostream* os) {
  *os << v.name;
}

class Utf8Variants : public ::testing::TestWithParam<Variant> {
protected:
  void SetUp() override {
    if (GetParam().needsSse42 && !cpuHasSse42()) {
      GTEST_SKIP() << "processor without SSE4.2";
    }
  }

  bool check(std::vector<uint8_t> const& b) const { return GetParam().fn(b.data(), b.size()); }
};

TEST_P(Utf8Variants, EdgeCases) {
  for (auto const& c : utf8Cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(check(fromHex(c.hex)), c.valid);
  }
}

// Every case after 0..40 ASCII bytes (each alignment to the 16-byte blocks)
// and followed by nothing or by ASCII, flush against a guard page at either
// end so that any read outside the range faults.
TEST_P(Utf8Variants, EdgeCasesAtEveryAlignmentAgainstGuardPages) {
  tulvex_test::GuardedPages pages;
  for (auto const& c : utf8Cases) {
    auto const core = fromHex(c.hex);
    for (std::size_t prefix = 0; prefix <= 40; ++prefix) {
      for (std::size_t suffix : {0, 1, 17}) {
        std::vector<uint8_t> b(prefix, 'x');
        b.insert(b.end(), core.begin(), core.end());
        b.insert(b.end(), suffix, 'y');
        SCOPED_TRACE(hexOf(b));
        EXPECT_EQ(GetParam().fn(pages.placeAtEnd(b.data(), b.size()), b.size()), c.valid);
        EXPECT_EQ(GetParam().fn(pages.placeAtStart(b.data(), b.size()), b.size()), c.valid);
      }
    }
  }
}

TEST_P(Utf8Variants, RangeEndsBeforeTheBytesThatFollowIt) {
  // The bytes after the range would complete the sequence; they must not count.
  auto const b = fromHex("61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 e2 82 ac");
  for (std::size_t n = 18; n <= 19; ++n) {
    EXPECT_FALSE(GetParam().fn(b.data(), n)) << n;
  }
  EXPECT_TRUE(GetParam().fn(b.data(), b.size()));
}

INSTANTIATE_TEST_SUITE_P(Forms, Utf8Variants,
                         ::testing::Values(Variant{"Portable", &Utf8Helper::isValidUtf8, false},
                                           Variant{"SSE42", &validate_utf8_fast_sse42, true}),
                         [](auto const& testInfo) { return std::string(testInfo.param.name); });

// ---------------------------------------------------------------- differential

// Portable, block method (when available), simdjson and the reference must agree.
::testing::AssertionResult allAgree(uint8_t const* p, std::size_t n) {
  bool const expected = tulvex_test::referenceIsValidUtf8(p, n);
  bool const portable = Utf8Helper::isValidUtf8(p, n);
  bool const blocks = cpuHasSse42() ? validate_utf8_fast_sse42(p, n) : expected;
  bool const independent = simdjson::validate_utf8(reinterpret_cast<char const*>(p), n);
  if (portable == expected && blocks == expected && independent == expected) {
    return ::testing::AssertionSuccess();
  }
  std::vector<uint8_t> const b(p, p + n);
  return ::testing::AssertionFailure()
         << "reference " << expected << " portable " << portable << " sse42 " << blocks
         << " simdjson " << independent << " on " << n << " bytes: " << hexOf(b);
}

::testing::AssertionResult allAgree(std::vector<uint8_t> const& b) {
  return allAgree(b.data(), b.size());
}

// All pairs of byte values, alone and inside ASCII across the boundaries of
// 16-byte blocks and of 64-byte groups (which are followed by all-ASCII
// groups), also as the last bytes of the range, and late in a long run of
// ASCII, where the second half of a skipped 128 bytes holds them.
TEST(Utf8Differential, AllBytePairsAtBlockBoundaries) {
  std::vector<uint8_t> b(280, 'a');
  for (unsigned x = 0; x < 256; ++x) {
    for (unsigned y = 0; y < 256; ++y) {
      uint8_t const pair[2] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y)};
      ASSERT_TRUE(allAgree(pair, 2));
      for (std::size_t at : {14, 15, 16, 62, 63, 64, 78, 191, 255}) {
        b[at] = pair[0];
        b[at + 1] = pair[1];
        ASSERT_TRUE(allAgree(b));
        ASSERT_TRUE(allAgree(b.data(), at + 2));
        b[at] = b[at + 1] = 'a';
      }
    }
  }
}

// Every sequence of up to four bytes over one representative of each class
// and each edge of the well-formed table, straddling a block boundary at every
// split, and at the end of a 16-byte range.
TEST(Utf8Differential, RepresentativeSequencesOfFourBytes) {
  static constexpr uint8_t alphabet[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                         0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                         0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  constexpr std::size_t k = std::size(alphabet);
  std::vector<uint8_t> b(36, 'a');
  for (std::size_t code = 0; code < k * k * k * k; ++code) {
    uint8_t seq[4];
    std::size_t c = code;
    for (auto& s : seq) {
      s = alphabet[c % k];
      c /= k;
    }
    ASSERT_TRUE(allAgree(seq, 4));
    for (std::size_t at : {12, 13, 14, 15, 16}) { // 16-byte blocks only
      std::memcpy(b.data() + at, seq, 4);
      ASSERT_TRUE(allAgree(b));
      ASSERT_TRUE(allAgree(b.data(), at + 4)); // ends with the sequence
      std::memset(b.data() + at, 'a', 4);
    }
  }
}

// Random well-formed text of every length 0..80 and its mutations, flush
// against a guard page.
TEST(Utf8Differential, RandomTextAndMutationsOfEveryLength) {
  std::mt19937_64 rng(20261222);
  tulvex_test::GuardedPages pages;
  for (std::size_t n = 0; n <= 80; ++n) {
    for (int round = 0; round < 300; ++round) {
      auto b = tulvex_test::randomUtf8(rng, n);
      ASSERT_TRUE(tulvex_test::referenceIsValidUtf8(b.data(), b.size()));
      int const edits = round % 4;
      for (int e = 0; e < edits; ++e) {
        tulvex_test::mutateOnce(rng, b);
      }
      ASSERT_TRUE(allAgree(pages.placeAtEnd(b.data(), b.size()), b.size()));
    }
  }
}

// Long random text with a few edits: errors deep inside, far from the ends.
TEST(Utf8Differential, LongRandomTextWithEdits) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto b = tulvex_test::randomUtf8(rng, 100 + rng() % 2000);
    ASSERT_TRUE(allAgree(b));
    for (int e = 0; e < 1 + round % 3; ++e) {
      tulvex_test::mutateOnce(rng, b);
    }
    ASSERT_TRUE(allAgree(b));
  }
}

TEST(Utf8Differential, CorpusTextsAndTheirMutations) {
  auto const files = tulvex_test::corpusDirectory("utf8");
  std::mt19937_64 rng(99);
  for (auto const& file : files) {
    SCOPED_TRACE(file.string());
    auto const text = tulvex_test::readFileBytes(file);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(Utf8Helper::isValidUtf8(text.data(), text.size()));
    ASSERT_TRUE(allAgree(text));
    for (int round = 0; round < 40; ++round) {
      auto b = text;
      for (int e = 0; e < 1 + round % 2; ++e) {
        tulvex_test::mutateOnce(rng, b);
      }
      ASSERT_TRUE(allAgree(b));
      // A short window around a random place: cut sequences at both ends.
      std::size_t const from = static_cast<std::size_t>(rng() % b.size());
      std::size_t const len = std::min<std::size_t>(b.size() - from, rng() % 100);
      ASSERT_TRUE(allAgree(b.data() + from, len));
    }
  }
}

// ---------------------------------------------------------------- dispatch

TEST(ValidateUtf8String, SelectsByProcessorAndAnswersLikeTheAutomaton) {
  // Nothing in this process has called disableAssemblerFunctions().
  std::vector<uint8_t> b(40, 'a');
  b[15] = 0xe2;
  b[16] = 0x82;
  b[17] = 0xac;
  EXPECT_TRUE(ValidateUtf8String(b.data(), b.size()));
  EXPECT_EQ(validateUtf8StringForm(), cpuHasSse42() ? RoutineForm::SSE42 : RoutineForm::Portable);
  EXPECT_EQ(cpuHasSSE42(), cpuHasSse42());
  for (auto const& c : utf8Cases) {
    SCOPED_TRACE(c.hex);
    auto const v = fromHex(c.hex);
    EXPECT_EQ(ValidateUtf8String(v.data(), v.size()), c.valid);
  }
  // Switching the JSON primitives leaves this pointer alone.
  auto const before = validateUtf8StringForm();
  enableBuiltinStringFunctions();
  enableNativeStringFunctions();
  EXPECT_EQ(validateUtf8StringForm(), before);
}

} // namespace
