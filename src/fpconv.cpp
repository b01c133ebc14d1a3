#include "tulvex/fpconv.h"

#include <cstdint>
#include <cstring>

namespace brenmoor::tulvex {

namespace fpconv_detail {

// Entry i is 10^(-348 + 8 i) rounded to the nearest 64-bit significand
// (top bit set), with its binary exponent. The test suite recomputes every
// entry with exact integer arithmetic.
CachedPower const powers_ten[87] = {
    {0xfa8fd5a0081c0288, -1220}, {0xbaaee17fa23ebf76, -1193},
    {0x8b16fb203055ac76, -1166}, {0xcf42894a5dce35ea, -1140},
    {0x9a6bb0aa55653b2d, -1113}, {0xe61acf033d1a45df, -1087},
    {0xab70fe17c79ac6ca, -1060}, {0xff77b1fcbebcdc4f, -1034},
    {0xbe5691ef416bd60c, -1007}, {0x8dd01fad907ffc3c, -980},
    {0xd3515c2831559a83, -954}, {0x9d71ac8fada6c9b5, -927},
    {0xea9c227723ee8bcb, -901}, {0xaecc49914078536d, -874},
    {0x823c12795db6ce57, -847}, {0xc21094364dfb5637, -821},
    {0x9096ea6f3848984f, -794}, {0xd77485cb25823ac7, -768},
    {0xa086cfcd97bf97f4, -741}, {0xef340a98172aace5, -715},
    {0xb23867fb2a35b28e, -688}, {0x84c8d4dfd2c63f3b, -661},
    {0xc5dd44271ad3cdba, -635}, {0x936b9fcebb25c996, -608},
    {0xdbac6c247d62a584, -582}, {0xa3ab66580d5fdaf6, -555},
    {0xf3e2f893dec3f126, -529}, {0xb5b5ada8aaff80b8, -502},
    {0x87625f056c7c4a8b, -475}, {0xc9bcff6034c13053, -449},
    {0x964e858c91ba2655, -422}, {0xdff9772470297ebd, -396},
    {0xa6dfbd9fb8e5b88f, -369}, {0xf8a95fcf88747d94, -343},
    {0xb94470938fa89bcf, -316}, {0x8a08f0f8bf0f156b, -289},
    {0xcdb02555653131b6, -263}, {0x993fe2c6d07b7fac, -236},
    {0xe45c10c42a2b3b06, -210}, {0xaa242499697392d3, -183},
    {0xfd87b5f28300ca0e, -157}, {0xbce5086492111aeb, -130},
    {0x8cbccc096f5088cc, -103}, {0xd1b71758e219652c, -77},
    {0x9c40000000000000, -50}, {0xe8d4a51000000000, -24},
    {0xad78ebc5ac620000, 3}, {0x813f3978f8940984, 30},
    {0xc097ce7bc90715b3, 56}, {0x8f7e32ce7bea5c70, 83},
    {0xd5d238a4abe98068, 109}, {0x9f4f2726179a2245, 136},
    {0xed63a231d4c4fb27, 162}, {0xb0de65388cc8ada8, 189},
    {0x83c7088e1aab65db, 216}, {0xc45d1df942711d9a, 242},
    {0x924d692ca61be758, 269}, {0xda01ee641a708dea, 295},
    {0xa26da3999aef774a, 322}, {0xf209787bb47d6b85, 348},
    {0xb454e4a179dd1877, 375}, {0x865b86925b9bc5c2, 402},
    {0xc83553c5c8965d3d, 428}, {0x952ab45cfa97a0b3, 455},
    {0xde469fbd99a05fe3, 481}, {0xa59bc234db398c25, 508},
    {0xf6c69a72a3989f5c, 534}, {0xb7dcbf5354e9bece, 561},
    {0x88fcf317f22241e2, 588}, {0xcc20ce9bd35c78a5, 614},
    {0x98165af37b2153df, 641}, {0xe2a0b5dc971f303a, 667},
    {0xa8d9d1535ce3b396, 694}, {0xfb9b7cd9a4a7443c, 720},
    {0xbb764c4ca7a44410, 747}, {0x8bab8eefb6409c1a, 774},
    {0xd01fef10a657842c, 800}, {0x9b10a4e5e9913129, 827},
    {0xe7109bfba19c0c9d, 853}, {0xac2820d9623bf429, 880},
    {0x80444b5e7aa7cf85, 907}, {0xbf21e44003acdd2d, 933},
    {0x8e679c2f5e44ff8f, 960}, {0xd433179d9c8cb841, 986},
    {0x9e19db92b4e31ba9, 1013}, {0xeb96bf6ebadf77d9, 1039},
    {0xaf87023b9bf0ee6b, 1066},
};

// tens[j] == 10^(19 - j).
uint64_t const tens[20] = {
    10000000000000000000ULL, 1000000000000000000ULL, 100000000000000000ULL,
    10000000000000000ULL,    1000000000000000ULL,    100000000000000ULL,
    10000000000000ULL,       1000000000000ULL,       100000000000ULL,
    10000000000ULL,          1000000000ULL,          100000000ULL,
    10000000ULL,             1000000ULL,             100000ULL,
    10000ULL,                1000ULL,                100ULL,
    10ULL,                   1ULL};

}  // namespace fpconv_detail

namespace {

// A working value: significand times two to the power of exponent.
struct ExtFloat {
  uint64_t f;
  int e;
};

using fpconv_detail::powers_ten;
using fpconv_detail::tens;

constexpr int firstPowerExp = -348;  // decimal exponent of powers_ten[0]
constexpr int powerStep = 8;         // decimal orders between two entries
constexpr int powerCount = 87;

constexpr uint64_t signMask = 0x8000000000000000ULL;
constexpr uint64_t expMask = 0x7ff0000000000000ULL;
constexpr uint64_t fracMask = 0x000fffffffffffffULL;
constexpr uint64_t hiddenBit = 0x0010000000000000ULL;

// Window for the binary exponent of the scaled values: the integral part of
// the upper boundary then fits in 32 bits and the fraction in 60.
constexpr int minScaledExp = -60;
constexpr int maxScaledExp = -32;

inline uint64_t bitsOf(double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

inline ExtFloat decompose(uint64_t bits) noexcept {
  uint64_t const fraction = bits & fracMask;
  int const biased = static_cast<int>((bits & expMask) >> 52);
  if (biased != 0) {
    return {fraction + hiddenBit, biased - 1075};
  }
  return {fraction, -1074};
}

// Shift left until bit 52 is set, then by 11 more, so that bit 63 is set.
inline ExtFloat normalize(ExtFloat v) noexcept {
  while ((v.f & hiddenBit) == 0) {
    v.f <<= 1;
    v.e--;
  }
  v.f <<= 11;
  v.e -= 11;
  return v;
}

// The boundaries half-way to the neighbouring doubles, normalised so that the
// upper one has bit 63 set and the lower one shares its exponent.
inline void boundaries(ExtFloat w, ExtFloat& lower, ExtFloat& upper) noexcept {
  upper.f = (w.f << 1) + 1;
  upper.e = w.e - 1;
  while ((upper.f & (hiddenBit << 1)) == 0) {
    upper.f <<= 1;
    upper.e--;
  }
  upper.f <<= 10;
  upper.e -= 10;

  // The gap below a power of two is half as wide as the gap above it.
  if (w.f == hiddenBit) {
    lower.f = (w.f << 2) - 1;
    lower.e = w.e - 2;
  } else {
    lower.f = (w.f << 1) - 1;
    lower.e = w.e - 1;
  }
  lower.f <<= lower.e - upper.e;
  lower.e = upper.e;
}

// Product rounded to 64 bits, from four 32x32 partial products.
inline ExtFloat multiply(ExtFloat a, ExtFloat b) noexcept {
  constexpr uint64_t lomask = 0x00000000ffffffffULL;
  uint64_t const ah = a.f >> 32;
  uint64_t const al = a.f & lomask;
  uint64_t const bh = b.f >> 32;
  uint64_t const bl = b.f & lomask;

  uint64_t const hh = ah * bh;
  uint64_t const hl = ah * bl;
  uint64_t const lh = al * bh;
  uint64_t const ll = al * bl;

  uint64_t const mid = (hl & lomask) + (lh & lomask) + (ll >> 32) + (1ULL << 31);
  return {hh + (hl >> 32) + (lh >> 32) + (mid >> 32), a.e + b.e + 64};
}

// Picks the cached power that brings an exponent of `exp` into the window;
// `k` receives its decimal exponent.
inline ExtFloat cachedPower(int exp, int& k) noexcept {
  constexpr double log10of2 = 0.30102999566398114;
  int const approx = static_cast<int>(-(exp + powerCount) * log10of2);
  int index = (approx - firstPowerExp) / powerStep;
  while (true) {
    int const scaled = exp + powers_ten[index].e + 64;
    if (scaled < minScaledExp) {
      index++;
    } else if (scaled > maxScaledExp) {
      index--;
    } else {
      break;
    }
  }
  k = firstPowerExp + index * powerStep;
  return {powers_ten[index].f, powers_ten[index].e};
}

// Moves the last digit down while that brings it closer to the value and
// stays inside the interval.
inline void roundDigit(char* digits, int ndigits, uint64_t delta, uint64_t rem, uint64_t step,
                       uint64_t frac) noexcept {
  while (rem < frac && delta - rem >= step &&
         (rem + step < frac || frac - rem > rem + step - frac)) {
    digits[ndigits - 1]--;
    rem += step;
  }
}

// Writes the digits of the upper boundary until they identify the value
// within [lower, upper]; returns their count and adds their scale to K.
inline int generateDigits(ExtFloat w, ExtFloat upper, ExtFloat lower, char* digits,
                          int& K) noexcept {
  uint64_t const wfrac = upper.f - w.f;
  uint64_t delta = upper.f - lower.f;

  int const shift = -upper.e;
  uint64_t const one = 1ULL << shift;
  uint64_t part1 = upper.f >> shift;
  uint64_t part2 = upper.f & (one - 1);

  int idx = 0;
  int kappa = 10;
  // part1 < 2^32, so ten decimal places cover it.
  for (uint64_t const* divp = tens + 10; kappa > 0; divp++) {
    uint64_t const div = *divp;
    uint64_t const digit = part1 / div;
    if (digit != 0 || idx != 0) {
      digits[idx++] = static_cast<char>('0' + digit);
    }
    part1 -= digit * div;
    kappa--;

    uint64_t const rem = (part1 << shift) + part2;
    if (rem <= delta) {
      K += kappa;
      roundDigit(digits, idx, delta, rem, div << shift, wfrac);
      return idx;
    }
  }

  // Fraction digits; `unit` tracks the scale of wfrac as delta is multiplied.
  uint64_t const* unit = tens + 18;
  while (true) {
    part2 *= 10;
    delta *= 10;
    kappa--;

    uint64_t const digit = part2 >> shift;
    if (digit != 0 || idx != 0) {
      digits[idx++] = static_cast<char>('0' + digit);
    }
    part2 &= one - 1;
    if (part2 < delta) {
      K += kappa;
      roundDigit(digits, idx, delta, part2, one, wfrac * *unit);
      return idx;
    }
    unit--;
  }
}

inline int grisu2(uint64_t bits, char* digits, int& K) noexcept {
  ExtFloat const w = decompose(bits);
  ExtFloat lower;
  ExtFloat upper;
  boundaries(w, lower, upper);
  ExtFloat const wn = normalize(w);

  int k;
  ExtFloat const cp = cachedPower(upper.e, k);

  ExtFloat const ws = multiply(wn, cp);
  ExtFloat lows = multiply(lower, cp);
  ExtFloat ups = multiply(upper, cp);

  lows.f++;
  ups.f--;

  K = -k;
  return generateDigits(ws, ups, lows, digits, K);
}

// Lays out digits * 10^K as a plain integer, a decimal fraction or in
// exponent form.
inline int emitDigits(char const* digits, int ndigits, char* dest, int K, bool neg) noexcept {
  int const decExp = K + ndigits - 1;
  int const absExp = decExp < 0 ? -decExp : decExp;

  if (K >= 0 && absExp < ndigits + 7) {
    std::memcpy(dest, digits, static_cast<size_t>(ndigits));
    std::memset(dest + ndigits, '0', static_cast<size_t>(K));
    return ndigits + K;
  }

  if (K < 0 && (K > -7 || absExp < 4)) {
    int offset = ndigits + K;
    if (offset <= 0) {
      offset = -offset;
      dest[0] = '0';
      dest[1] = '.';
      std::memset(dest + 2, '0', static_cast<size_t>(offset));
      std::memcpy(dest + 2 + offset, digits, static_cast<size_t>(ndigits));
      return ndigits + 2 + offset;
    }
    std::memcpy(dest, digits, static_cast<size_t>(offset));
    dest[offset] = '.';
    std::memcpy(dest + offset + 1, digits + offset, static_cast<size_t>(ndigits - offset));
    return ndigits + 1;
  }

  int const maxDigits = neg ? 17 : 18;
  if (ndigits > maxDigits) {
    ndigits = maxDigits;
  }
  int idx = 0;
  dest[idx++] = digits[0];
  if (ndigits > 1) {
    dest[idx++] = '.';
    std::memcpy(dest + idx, digits + 1, static_cast<size_t>(ndigits - 1));
    idx += ndigits - 1;
  }
  dest[idx++] = 'e';
  dest[idx++] = decExp < 0 ? '-' : '+';

  int x = absExp;
  if (x > 99) {
    dest[idx++] = static_cast<char>('0' + x / 100);
    x %= 100;
    dest[idx++] = static_cast<char>('0' + x / 10);
    dest[idx++] = static_cast<char>('0' + x % 10);
  } else if (x > 9) {
    dest[idx++] = static_cast<char>('0' + x / 10);
    dest[idx++] = static_cast<char>('0' + x % 10);
  } else {
    dest[idx++] = static_cast<char>('0' + x);
  }
  return idx;
}

}  // namespace

int fpconv_dtoa(double value, char* dest) noexcept {
  uint64_t const bits = bitsOf(value);
  int len = 0;
  bool const neg = (bits & signMask) != 0;
  if (neg) {
    dest[len++] = '-';
  }

  if ((bits & ~signMask) == 0) {
    dest[len++] = '0';
    return len;
  }
  if ((bits & expMask) == expMask) {
    if ((bits & fracMask) != 0) {
      std::memcpy(dest + len, "NaN", 3);
    } else {
      std::memcpy(dest + len, "inf", 3);
    }
    return len + 3;
  }

  char digits[18];
  int K = 0;
  int const ndigits = grisu2(bits, digits, K);
  return len + emitDigits(digits, ndigits, dest + len, K, neg);
}

}  // namespace brenmoor::tulvex
