#include "TestUtil.h"
#include "Utf8TestSupport.h"
#include "tulvex/asm-functions.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace brenmoor::tulvex;
using tulvex_test::fromHex;

namespace {

bool cpuHasSse42() {
  return __builtin_cpu_supports("sse4.2") != 0;
}

// What each primitive should return, byte by byte.
bool stopsCopy(uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\';
}

bool stopsCopyUtf8(uint8_t c) {
  return stopsCopy(c) || c >= 0x80;
}

bool stopsSkip(uint8_t c) {
  return !(c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

std::size_t expectedCount(bool (*stops)(uint8_t), uint8_t const* p, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && !stops(p[n]))
    ++n;
  return n;
}

enum class Form { Portable, SSE42 };

// Puts the three routine pointers on one form.
void select(Form form) {
  if (form == Form::Portable) {
    enableBuiltinStringFunctions();
  } else {
    enableNativeStringFunctions();
  }
}

class JsonPrimitives : public ::testing::TestWithParam<Form> {
protected:
  void SetUp() override {
    if (GetParam() == Form::SSE42 && !cpuHasSse42()) {
      GTEST_SKIP() << "processor without SSE4.2";
    }
    select(GetParam());
  }

  std::size_t copy(std::vector<uint8_t> const& src, std::size_t limit) {
    out.assign(limit + 16, 0xee);
    return JSONStringCopy(out.data(), src.data(), limit);
  }

  std::size_t copyUtf8(std::vector<uint8_t> const& src, std::size_t limit) {
    out.assign(limit + 16, 0xee);
    return JSONStringCopyCheckUtf8(out.data(), src.data(), limit);
  }

  std::vector<uint8_t> out;
};

TEST_P(JsonPrimitives, RunsTheChosenForm) {
  uint8_t d[1];
  uint8_t const s[1] = {'a'};
  EXPECT_EQ(JSONStringCopy(d, s, 1), 1u);
  EXPECT_EQ(JSONStringCopyCheckUtf8(d, s, 1), 1u);
  EXPECT_EQ(JSONSkipWhiteSpace(s, 1), 0u);
  RoutineForm const want = GetParam() == Form::SSE42 ? RoutineForm::SSE42 : RoutineForm::Portable;
  EXPECT_EQ(jsonStringCopyForm(), want);
  EXPECT_EQ(jsonStringCopyCheckUtf8Form(), want);
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), want);
}

TEST_P(JsonPrimitives, CopyStopsBeforeQuoteBackslashAndControl) {
  struct Row {
    char const* hex;
    std::size_t copied;
  } const rows[] = {
      {"61 62 63 22 64 65 66", 3},
      {"61 62 0a", 2},
      {"61 5c 62", 1},
      {"22", 0},
      {"1f 61", 0},
      {"20 21 23 5b 5d 7e 7f 80 c3 a9 ff 00", 11},
  };

  for (auto const& r : rows) {
    SCOPED_TRACE(r.hex);
    auto const src = fromHex(r.hex);
    EXPECT_EQ(copy(src, src.size()), r.copied);
    EXPECT_EQ(0, std::memcmp(out.data(), src.data(), r.copied));
    EXPECT_EQ(out[r.copied], 0xee); // nothing written past the count
  }
}

TEST_P(JsonPrimitives, CheckUtf8CopyStopsBeforeEveryNonAsciiByte) {
  auto const src = fromHex("61 7f 80");
  EXPECT_EQ(copyUtf8(src, 3), 2u);
  auto const e = fromHex("61 62 c3 a9");
  EXPECT_EQ(copyUtf8(e, 4), 2u);
  EXPECT_EQ(copy(e, 4), 4u);
  EXPECT_EQ(copyUtf8(fromHex("22"), 1), 0u);
  EXPECT_EQ(copyUtf8(fromHex("5c"), 1), 0u);
}

TEST_P(JsonPrimitives, SkipWhiteSpace) {
  auto const ws = fromHex("20 20 09 0d 0a 20 78");
  EXPECT_EQ(JSONSkipWhiteSpace(ws.data(), ws.size()), 6u);
  for (uint8_t stop : {0x0c, 0x0b, 0x00, 0x21, 0x1f, 0x08, 0xa0}) {
    uint8_t const b[2] = {stop, 0x20};
    EXPECT_EQ(JSONSkipWhiteSpace(b, 2), 0u) << int(stop);
  }
}

TEST_P(JsonPrimitives, LimitsAndBlockBoundaries) {
  std::vector<uint8_t> plain(40, 'a');
  EXPECT_EQ(copy(plain, 0), 0u);
  EXPECT_EQ(out[0], 0xee);
  EXPECT_EQ(copyUtf8(plain, 0), 0u);
  EXPECT_EQ(JSONSkipWhiteSpace(plain.data(), 0), 0u);
  EXPECT_EQ(copy(plain, 40), 40u); // two blocks and an 8-byte tail
  EXPECT_EQ(copy(plain, 23), 23u);
  EXPECT_EQ(out[23], 0xee);
  for (std::size_t at : {15, 16, 39}) {
    auto s = plain;
    s[at] = '"';
    EXPECT_EQ(copy(s, 40), at);
    EXPECT_EQ(copyUtf8(s, 40), at);
    EXPECT_EQ(out[at], 0xee);
  }
  std::vector<uint8_t> zero(32, 'a');
  zero[5] = 0;
  EXPECT_EQ(copy(zero, 32), 5u);
  EXPECT_EQ(copyUtf8(zero, 32), 5u);
  std::vector<uint8_t> spaces(32, ' ');
  spaces[5] = 0;
  EXPECT_EQ(JSONSkipWhiteSpace(spaces.data(), 32), 5u);
  EXPECT_EQ(JSONSkipWhiteSpace(spaces.data(), 3), 3u);
}

// Random bytes from each primitive's allowed set with one stop byte (or none)
// at every position 0..48, every limit 0..48, the source flush against a
// guard page and the destination flush against another: the answer, the
// bytes written and the bytes left alone must all be right.
TEST_P(JsonPrimitives, EveryStopPositionAndLimitAgainstGuardPages) {
  tulvex_test::GuardedPages srcPages;
  tulvex_test::GuardedPages dstPages;
  std::mt19937_64 rng(42);
  std::vector<uint8_t> const copyStops = {0x00, 0x01, 0x0a, 0x1f, 0x22, 0x5c};
  std::vector<uint8_t> const utf8Stops = {0x00, 0x1f, 0x22, 0x5c, 0x80, 0xc3, 0xff};
  std::vector<uint8_t> const skipStops = {0x00, 0x0b, 0x0c, 0x21, 0x22, 0x61, 0xff};
  auto randomAllowed = [&](bool (*stops)(uint8_t)) {
    uint8_t c;
    do
      c = static_cast<uint8_t>(rng());
    while (stops(c));
    return c;
  };
  for (int primitive = 0; primitive < 3; ++primitive) {
    auto const stops = primitive == 0 ? stopsCopy : primitive == 1 ? stopsCopyUtf8 : stopsSkip;
    auto const& stopBytes = primitive == 0 ? copyStops : primitive == 1 ? utf8Stops : skipStops;
    for (std::size_t stopAt = 0; stopAt <= 49; ++stopAt) { // 49: no stop byte
      for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> src(48);
        for (auto& c : src) {
          c = primitive == 2 ? " \t\n\r"[rng() % 4] : randomAllowed(stops);
        }
        if (stopAt < src.size()) {
          src[stopAt] = stopBytes[rng() % stopBytes.size()];
        }
        for (std::size_t limit = 0; limit <= 48; ++limit) {
          SCOPED_TRACE(::testing::Message()
                       << "primitive " << primitive << " stop at " << stopAt << " limit " << limit);
          uint8_t const* s = srcPages.placeAtEnd(src.data(), limit);
          std::size_t const want = expectedCount(stops, s, limit);
          if (primitive == 2) {
            ASSERT_EQ(JSONSkipWhiteSpace(s, limit), want);
            continue;
          }
          uint8_t* d = dstPages.end(limit);
          std::memset(dstPages.start(), 0xee, dstPages.size());
          std::size_t const got =
              primitive == 0 ? JSONStringCopy(d, s, limit) : JSONStringCopyCheckUtf8(d, s, limit);
          ASSERT_EQ(got, want);
          ASSERT_EQ(0, std::memcmp(d, s, got));
          for (std::size_t i = got; i < limit; ++i) {
            ASSERT_EQ(d[i], 0xee) << "written past the count at " << i;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, JsonPrimitives, ::testing::Values(Form::Portable, Form::SSE42),
                         [](auto const& testInfo) {
                           return std::string(testInfo.param == Form::SSE42 ? "SSE42" : "Portable");
                         });

// The two forms side by side on random bytes of every kind, zero bytes
// included, for every limit 0..48.
TEST(JsonPrimitivesDifferential, PortableAndSse42Agree) {
  if (!cpuHasSse42()) {
    GTEST_SKIP() << "processor without SSE4.2";
  }
  std::mt19937_64 rng(1234);
  static constexpr uint8_t interesting[] = {0x00, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x21, 0x22,
                                            0x23, 0x5b, 0x5c, 0x5d, 0x7f, 0x80, 0xc3, 0xff};
  for (int round = 0; round < 1000; ++round) {
    std::vector<uint8_t> src(48);
    int const mode = round % 4; // mostly plain, mostly blank, random, interesting
    for (auto& c : src) {
      uint64_t const r = rng();
      if (r % 23 == 0 || mode == 3)
        c = interesting[(r >> 8) % std::size(interesting)];
      else if (mode == 0)
        c = static_cast<uint8_t>(0x23 + (r >> 8) % 0x39);
      else if (mode == 1)
        c = static_cast<uint8_t>(" \t\n\r"[(r >> 8) % 4]);
      else
        c = static_cast<uint8_t>(r >> 8);
    }
    for (std::size_t limit = 0; limit <= 48; ++limit) {
      std::size_t results[2][3];
      std::vector<uint8_t> written[2][2];
      for (int f = 0; f < 2; ++f) {
        select(f == 0 ? Form::Portable : Form::SSE42);
        for (int k = 0; k < 2; ++k) {
          written[f][k].assign(48, 0xee);
        }
        results[f][0] = JSONStringCopy(written[f][0].data(), src.data(), limit);
        results[f][1] = JSONStringCopyCheckUtf8(written[f][1].data(), src.data(), limit);
        results[f][2] = JSONSkipWhiteSpace(src.data(), limit);
      }
      ASSERT_EQ(jsonStringCopyForm(), RoutineForm::SSE42);
      SCOPED_TRACE(tulvex_test::toHexText(src.data(), limit));
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(results[0][k], results[1][k]) << "primitive " << k;
      }
      ASSERT_EQ(written[0][0], written[1][0]);
      ASSERT_EQ(written[0][1], written[1][1]);
    }
  }
}

TEST(StringFunctionSwitches, ResetAndFixThePointers) {
  enableNativeStringFunctions();
  EXPECT_EQ(jsonStringCopyForm(), RoutineForm::Unselected);
  EXPECT_EQ(jsonStringCopyCheckUtf8Form(), RoutineForm::Unselected);
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), RoutineForm::Unselected);
  uint8_t const blanks[3] = {' ', ' ', 'x'};
  EXPECT_EQ(JSONSkipWhiteSpace(blanks, 3), 2u); // selects, then forwards
  RoutineForm const native = cpuHasSse42() ? RoutineForm::SSE42 : RoutineForm::Portable;
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), native);
  EXPECT_EQ(jsonStringCopyForm(), RoutineForm::Unselected); // each selects on its own

  enableBuiltinStringFunctions();
  EXPECT_EQ(jsonStringCopyForm(), RoutineForm::Portable);
  EXPECT_EQ(jsonStringCopyCheckUtf8Form(), RoutineForm::Portable);
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), RoutineForm::Portable);
  EXPECT_EQ(JSONSkipWhiteSpace(blanks, 3), 2u);
  EXPECT_EQ(jsonSkipWhiteSpaceForm(), RoutineForm::Portable);
}

} // namespace
