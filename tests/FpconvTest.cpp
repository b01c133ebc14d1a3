/*
 * Checks the conversion of doubles to text in three ways. Fixed values are compared with literal
 * texts, the table of cached powers of ten is recomputed with exact big integer arithmetic, and
 * large sets of random and corpus numbers are printed, read back with strtod and compared bit by
 * bit. The round trips also count how many digits the output has beyond the shortest form from
 * std::to_chars; extra digits are reported, not failed. Random seeds are fixed, so a failing value
 * comes up again on the next run.
 */
#include "tulvex/fpconv.h"

#include "TestUtil.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using brenmoor::tulvex::fpconv_dtoa;
using brenmoor::tulvex::fpconv_dtoa_padded;
using brenmoor::tulvex::FpconvRoom;
namespace detail = brenmoor::tulvex::fpconv_detail;

namespace {

std::string dtoa(double value) {
  char buffer[40];
  // The converter writes no terminator, so the returned length is the one way to know where the
  // text ends.
  int const n = fpconv_dtoa(value, buffer);
  return std::string(buffer, static_cast<size_t>(n));
}

double fromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

// Comparing bits instead of values keeps 0.0 and -0.0 apart, which == would treat as equal.
uint64_t toBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  return bits;
}

struct TextCase {
  double value;
  char const* text;
};

// Sign, layout and digit choice are all covered. For instance 1e23 has no exact double; the
// nearest one lies just below and prints as sixteen nines plus seven zeros, while 1e21 prints in
// exponent form because its single digit would need 21 zeros.
TextCase const textCases[] = {
    // Zeros, NaNs and infinities keep their sign.
    {0.0, "0"},
    {-0.0, "-0"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {-std::numeric_limits<double>::quiet_NaN(), "-NaN"},
    {fromBits(0x7ff0000000000001ULL), "NaN"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    // Plain integers up to seven zeros after the digits.
    {1.0, "1"},
    {100.0, "100"},
    {10000000.0, "10000000"},
    {100000000.0, "1e+8"},
    {123456789.0, "123456789"},
    {15000000000.0, "1.5e+10"},
    {9223372036854775808.0, "9223372036854776000"},
    {1e21, "1e+21"},
    {1e23, "99999999999999990000000"},
    {-2.3241454309062284e23, "-232414543090622840000000"},
    {-1234.5678, "-1234.5678"},
    // Decimal fractions.
    {0.1, "0.1"},
    {0.000001, "0.000001"},
    {0.0000001, "1e-7"},
    {0.000000123, "1.23e-7"},
    {0.000095, "0.000095"},
    {123.456789012, "123.456789012"},
    {0.30000000000000004, "0.30000000000000004"},
    // Exponent form, one to three exponent digits, never padded.
    {1e100, "1e+100"},
    {1e-100, "1e-100"},
    {1e105, "1e+105"},
    {-1.5e-205, "-1.5e-205"},
    {5e-324, "5e-324"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"}, // smallest normal
    {2.225073858507201e-308, "2.225073858507201e-308"},   // largest subnormal
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    // Grisu2 is not always shortest: one digit more than needed.
    {3.570533188559288e17, "357053318855928830"},
    {-1.224812623201524e-119, "-1.2248126232015241e-119"},
};

TEST(FpconvTest, WritesTheFixedTexts) {
  for (auto const& c : textCases) {
    SCOPED_TRACE(c.text);
    char buffer[40];
    // The filler makes a stray write visible: whatever follows the text must still be '#'.
    std::memset(buffer, '#', sizeof(buffer));
    int const n = fpconv_dtoa(c.value, buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.text);
    EXPECT_EQ(buffer[n], '#') << "no terminator is written";
    // Built in place: the same text, and nothing past FpconvRoom bytes.
    char padded[FpconvRoom + 8];
    std::memset(padded, '#', sizeof(padded));
    int const m = fpconv_dtoa_padded(c.value, padded);
    EXPECT_EQ(std::string(padded, static_cast<size_t>(m)), c.text);
    EXPECT_EQ(std::string(padded + FpconvRoom, 8), "########");
  }
  // The longest text: a sign, 17 digits and 7 zeros make 25 characters, the limit that
  // RoundTrip::check() enforces.
  EXPECT_EQ(dtoa(-2.3241454309062284e23).size(), 25u);
}

// ---- exact check of the cached powers ----

// Unsigned big integer, 32-bit limbs, least significant first.
struct BigUint {
  std::vector<uint32_t> limbs;

  explicit BigUint(uint32_t v) : limbs{v} {}

  void mulSmall(uint32_t m) {
    uint64_t carry = 0;
    for (auto& limb : limbs) {
      // Cannot overflow: the largest product plus the largest carry is (2^32 - 1) * 2^32, which is
      // below 2^64.
      uint64_t const t = uint64_t{limb} * m + carry;
      limb = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0)
      limbs.push_back(static_cast<uint32_t>(carry));
  }

  int bitLength() const {
    // Subtraction can leave zero limbs at the top, so they are skipped. The lowest limb is kept,
    // and a value of zero has length 0.
    int top = static_cast<int>(limbs.size()) - 1;
    while (top > 0 && limbs[static_cast<size_t>(top)] == 0)
      --top;
    uint32_t v = limbs[static_cast<size_t>(top)];
    int bits = 0;
    while (v != 0) {
      ++bits;
      v >>= 1;
    }
    return top * 32 + bits;
  }

  bool bit(int i) const {
    auto const limb = static_cast<size_t>(i / 32);
    // Positions past the top limb read as zero; negative positions are not allowed, so callers
    // test for them first.
    return limb < limbs.size() && ((limbs[limb] >> (i % 32)) & 1) != 0;
  }

  // Tells whether a dropped tail is more than exactly one half once its top bit is known to be
  // set.
  bool anyBitBelow(int i) const {
    for (int j = 0; j < i; ++j) {
      if (bit(j))
        return true;
    }
    return false;
  }

  void shiftLeftOneAdd(bool low) {
    // Appends one binary digit at the low end, as long division does when it brings down the next
    // digit of the dividend.
    uint32_t carry = low ? 1 : 0;
    for (auto& limb : limbs) {
      uint32_t const next = limb >> 31;
      limb = (limb << 1) | carry;
      carry = next;
    }
    if (carry != 0)
      limbs.push_back(carry);
  }

  int compare(BigUint const& o) const {
    // The shorter number is padded with zero limbs, so leftover zero limbs at the top do not
    // affect the result.
    size_t const n = std::max(limbs.size(), o.limbs.size());
    for (size_t i = n; i-- > 0;) {
      uint32_t const a = i < limbs.size() ? limbs[i] : 0;
      uint32_t const b = i < o.limbs.size() ? o.limbs[i] : 0;
      if (a != b)
        return a < b ? -1 : 1;
    }
    return 0;
  }

  void subtract(BigUint const& o) { // requires *this >= o
    int64_t borrow = 0;
    for (size_t i = 0; i < limbs.size(); ++i) {
      int64_t t = int64_t{limbs[i]} - borrow - (i < o.limbs.size() ? int64_t{o.limbs[i]} : 0);
      borrow = t < 0 ? 1 : 0;
      // A negative difference borrows 2^32 from the next limb: 0 - 1 becomes 0xffffffff with
      // borrow 1. With *this >= o no borrow is left after the top limb.
      if (t < 0)
        t += int64_t{1} << 32;
      limbs[i] = static_cast<uint32_t>(t);
    }
  }
};

BigUint powerOfTen(int n) {
  BigUint p(1);
  for (int i = 0; i < n; ++i)
    p.mulSmall(10);
  return p;
}

// 10^k as f * 2^e, f rounded to nearest in [2^63, 2^64).
detail::CachedPower exactPower(int k) {
  uint64_t f = 0;
  int e = 0;
  bool roundUp = false;
  if (k >= 0) {
    BigUint const p = powerOfTen(k);
    int const length = p.bitLength();
    // Places the top bit of p at bit 63 of f. For k = 4, 10000 has 14 bits, so e = -50 and f =
    // 10000 * 2^50, with the missing low bits filled by zeros.
    e = length - 64;
    for (int i = 63; i >= 0; --i) {
      int const src = i + e;
      f = (f << 1) | ((src >= 0 && p.bit(src)) ? 1 : 0);
    }
    // With e <= 0 every bit of p fits into f and nothing is rounded. Otherwise bit e - 1 is the
    // first one dropped.
    if (e > 0 && p.bit(e - 1)) {
      // Half-way goes to even.
      roundUp = p.anyBitBelow(e - 1) || (f & 1) != 0;
    }
  } else {
    // 2^(L + 63) / 10^-k lies in (2^63, 2^64) when 10^-k has L bits.
    BigUint const d = powerOfTen(-k);
    int const length = d.bitLength();
    e = -(length + 63);
    BigUint r(0);
    // Binary long division of 2^(length + 63), whose only set bit is brought down first. The
    // remainder stays below d, so after one shift it is below 2d and a single subtraction is
    // enough. For k = -4, d = 10000 has 14 bits, and f is 2^77 / 10000 with e = -77.
    for (int i = length + 63; i >= 0; --i) {
      r.shiftLeftOneAdd(i == length + 63);
      bool const q = r.compare(d) >= 0;
      if (q)
        r.subtract(d);
      // Higher quotient bits are zero because the quotient is below 2^64, so 64 steps fill f.
      if (i < 64)
        f = (f << 1) | (q ? 1 : 0);
    }
    // Round up when the remainder is at least half the divisor.
    r.shiftLeftOneAdd(false);
    // The remainder was just doubled, so comparing it with d compares the remainder with half of d
    // without a division.
    int const c = r.compare(d);
    roundUp = c > 0 || (c == 0 && (f & 1) != 0);
  }
  // If f was all ones, adding one wraps it to 0. The true value 2^64 * 2^e is then written as 2^63
  // * 2^(e + 1) to keep the top bit set.
  if (roundUp && ++f == 0) {
    f = 1ULL << 63;
    ++e;
  }
  return {f, e};
}

TEST(FpconvTest, CachedPowersAreTheRoundedPowersOfTen) {
  for (int i = 0; i < 87; ++i) {
    // The table steps by 8 decimal exponents, from -348 at index 0 to 340 at index 86.
    int const k = -348 + 8 * i;
    SCOPED_TRACE(k);
    auto const expected = exactPower(k);
    EXPECT_EQ(detail::powers_ten[i].f, expected.f);
    EXPECT_EQ(detail::powers_ten[i].e, expected.e);
  }
  EXPECT_EQ(detail::powers_ten[0].f, 0xfa8fd5a0081c0288ULL);
  EXPECT_EQ(detail::powers_ten[0].e, -1220);
  EXPECT_EQ(detail::powers_ten[86].f, 0xaf87023b9bf0ee6bULL);
  EXPECT_EQ(detail::powers_ten[86].e, 1066);

  uint64_t ten = 1;
  // tens runs downwards: index 19 holds 1 and index 0 holds 10^19, which still fits into 64 bits.
  // The last multiplication wraps, but its result is not used.
  for (int j = 19; j >= 0; --j) {
    EXPECT_EQ(detail::tens[j], ten);
    ten *= 10;
  }
}

// ---- round trip against a correctly rounding reader ----

// Significant digits of a text: the mantissa without sign, point and the
// zeros at either end.
int significantDigits(char const* text, size_t n) {
  // Layout must not influence the count: "1.5e+10" and "15000" both give 2, "0.0001" gives 1 and
  // any zero gives 0.
  std::string digits;
  for (size_t i = 0; i < n && text[i] != 'e'; ++i) {
    if (text[i] >= '0' && text[i] <= '9')
      digits.push_back(text[i]);
  }
  auto const first = digits.find_first_not_of('0');
  if (first == std::string::npos)
    return 0;
  auto const last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

class RoundTrip {
public:
  // Takes finite values only, since a NaN need not keep its bits through text. A failed ASSERT
  // leaves just this function, so callers must ask HasFatalFailure() before going on.
  void check(double value) {
    char buffer[40];
    std::memset(buffer, '#', sizeof(buffer));
    int const n = fpconv_dtoa(value, buffer);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 25);
    ASSERT_EQ(buffer[n], '#');
    // strtod needs a terminated string; the byte is overwritten after the check that the converter
    // left it alone.
    buffer[n] = '\0';

    char* end = nullptr;
    double const back = std::strtod(buffer, &end);
    ASSERT_EQ(end, buffer + n) << buffer;
    ASSERT_EQ(toBits(back), toBits(value)) << buffer;
    char padded[FpconvRoom];
    int const m = fpconv_dtoa_padded(value, padded);
    ASSERT_EQ(std::string(padded, static_cast<size_t>(m)), buffer) << "built in place";

    char shortest[40];
    // Scientific form: the plain form would spell out large integers exactly.
    auto const r =
        std::to_chars(shortest, shortest + sizeof(shortest), value, std::chars_format::scientific);
    int const ours = significantDigits(buffer, static_cast<size_t>(n));
    int const best = significantDigits(shortest, static_cast<size_t>(r.ptr - shortest));
    ASSERT_GE(ours, best) << buffer;
    // Keyed by the number of extra digits. Reached only when all checks above have passed, so
    // failed values are not counted.
    ++extra_[ours - best];
    ++total_;
  }

  void report(char const* what) const {
    std::ostringstream line;
    line << what << ": " << total_ << " values";
    for (auto const& [more, count] : extra_) {
      if (more == 0)
        continue;
      line << ", " << count << " with " << more << " digit(s) more than shortest ("
           << 100.0 * static_cast<double>(count) / static_cast<double>(total_) << "%)";
    }
    std::printf("%s\n", line.str().c_str());
    ::testing::Test::RecordProperty(what, line.str());
  }

private:
  std::map<int, uint64_t> extra_;
  uint64_t total_ = 0;
};

#ifdef TULVEX_SANITIZED
constexpr int randomCount = 200000;
#else
constexpr int randomCount = 10000000;
#endif

TEST(FpconvTest, RandomBitPatternsRoundTrip) {
  std::mt19937_64 random(0x5eed1234abcdULL);
  RoundTrip trip;
  for (int i = 0; i < randomCount; ++i) {
    uint64_t const bits = random();
    // An exponent field of all ones marks NaN and infinity, which check() cannot take.
    if ((bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL) {
      continue; // NaN or infinity
    }
    trip.check(fromBits(bits));
    if (::testing::Test::HasFatalFailure())
      return;
  }
  trip.report("random bit patterns");
}

TEST(FpconvTest, ShortDecimalsRoundTrip) {
  // Values with few digits and moderate exponents, where every layout is
  // used: a random integer of 1 to 17 digits scaled by 10^-30 ... 10^30.
  // Texts that fall exactly on a rounding boundary (7e22) read back as a
  // double whose shortest text is that boundary; the narrowed interval
  // excludes it, so many digits more than shortest are expected there.
  std::mt19937_64 random(42);
  RoundTrip trip;
  for (int i = 0; i < randomCount / 10; ++i) {
    int const digits = 1 + static_cast<int>(random() % 17);
    // Picks from 0 up to 10^digits - 1: for 3 digits the index is 16 and the limit 1000. Smaller
    // numbers are possible too, including zero, which with a minus sign tests -0.0.
    uint64_t const mantissa = random() % detail::tens[19 - digits];
    int const exponent = static_cast<int>(random() % 61) - 30;
    char text[48];
    std::snprintf(text, sizeof(text), "%s%" PRIu64 "e%d", (random() & 1) != 0 ? "-" : "", mantissa,
                  exponent);
    trip.check(std::strtod(text, nullptr));
    if (::testing::Test::HasFatalFailure())
      return;
  }
  trip.report("short decimals");
}

TEST(FpconvTest, CorpusNumbersRoundTrip) {
  auto const files = tulvex_test::corpusPaths("json", {"canada.json"});
  if (files.empty())
    return; // reported by the lookup
  std::ifstream in(files[0], std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string const text = content.str();

  // The numbers are the runs of number characters that start a token.
  RoundTrip trip;
  auto isNumberChar = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  size_t i = 0;
  while (i < text.size()) {
    char const c = text[i];
    // A number starts at a digit or minus sign that neither continues a run of number characters
    // nor directly follows a quote, which keeps out strings that begin with a digit.
    bool const starts = (c == '-' || (c >= '0' && c <= '9')) &&
                        (i == 0 || !isNumberChar(text[i - 1])) && (i == 0 || text[i - 1] != '"');
    if (!starts) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && isNumberChar(text[j]))
      ++j;
    std::string const number = text.substr(i, j - i);
    trip.check(std::strtod(number.c_str(), nullptr));
    if (::testing::Test::HasFatalFailure())
      return;
    // Always moves forward, since the character at i is itself a number character and j is at
    // least i + 1.
    i = j;
  }
  trip.report("canada.json numbers");
}

} // namespace
