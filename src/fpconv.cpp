#include "tulvex/fpconv.h"

#include <cstdint>
#include <cstring>

namespace brenmoor::tulvex {

namespace fpconv_detail {

// Entry i is 10^(-348 + 8 i) rounded to the nearest 64-bit significand
// (top bit set), with its binary exponent. The test suite recomputes every
// entry with exact integer arithmetic.
// constexpr, so that the index table below can be computed from it.
constexpr CachedPower powers_ten[87] = {
    {0xfa8fd5a0081c0288, -1220}, {0xbaaee17fa23ebf76, -1193}, {0x8b16fb203055ac76, -1166},
    {0xcf42894a5dce35ea, -1140}, {0x9a6bb0aa55653b2d, -1113}, {0xe61acf033d1a45df, -1087},
    {0xab70fe17c79ac6ca, -1060}, {0xff77b1fcbebcdc4f, -1034}, {0xbe5691ef416bd60c, -1007},
    {0x8dd01fad907ffc3c, -980},  {0xd3515c2831559a83, -954},  {0x9d71ac8fada6c9b5, -927},
    {0xea9c227723ee8bcb, -901},  {0xaecc49914078536d, -874},  {0x823c12795db6ce57, -847},
    {0xc21094364dfb5637, -821},  {0x9096ea6f3848984f, -794},  {0xd77485cb25823ac7, -768},
    {0xa086cfcd97bf97f4, -741},  {0xef340a98172aace5, -715},  {0xb23867fb2a35b28e, -688},
    {0x84c8d4dfd2c63f3b, -661},  {0xc5dd44271ad3cdba, -635},  {0x936b9fcebb25c996, -608},
    {0xdbac6c247d62a584, -582},  {0xa3ab66580d5fdaf6, -555},  {0xf3e2f893dec3f126, -529},
    {0xb5b5ada8aaff80b8, -502},  {0x87625f056c7c4a8b, -475},  {0xc9bcff6034c13053, -449},
    {0x964e858c91ba2655, -422},  {0xdff9772470297ebd, -396},  {0xa6dfbd9fb8e5b88f, -369},
    {0xf8a95fcf88747d94, -343},  {0xb94470938fa89bcf, -316},  {0x8a08f0f8bf0f156b, -289},
    {0xcdb02555653131b6, -263},  {0x993fe2c6d07b7fac, -236},  {0xe45c10c42a2b3b06, -210},
    {0xaa242499697392d3, -183},  {0xfd87b5f28300ca0e, -157},  {0xbce5086492111aeb, -130},
    {0x8cbccc096f5088cc, -103},  {0xd1b71758e219652c, -77},   {0x9c40000000000000, -50},
    {0xe8d4a51000000000, -24},   {0xad78ebc5ac620000, 3},     {0x813f3978f8940984, 30},
    {0xc097ce7bc90715b3, 56},    {0x8f7e32ce7bea5c70, 83},    {0xd5d238a4abe98068, 109},
    {0x9f4f2726179a2245, 136},   {0xed63a231d4c4fb27, 162},   {0xb0de65388cc8ada8, 189},
    {0x83c7088e1aab65db, 216},   {0xc45d1df942711d9a, 242},   {0x924d692ca61be758, 269},
    {0xda01ee641a708dea, 295},   {0xa26da3999aef774a, 322},   {0xf209787bb47d6b85, 348},
    {0xb454e4a179dd1877, 375},   {0x865b86925b9bc5c2, 402},   {0xc83553c5c8965d3d, 428},
    {0x952ab45cfa97a0b3, 455},   {0xde469fbd99a05fe3, 481},   {0xa59bc234db398c25, 508},
    {0xf6c69a72a3989f5c, 534},   {0xb7dcbf5354e9bece, 561},   {0x88fcf317f22241e2, 588},
    {0xcc20ce9bd35c78a5, 614},   {0x98165af37b2153df, 641},   {0xe2a0b5dc971f303a, 667},
    {0xa8d9d1535ce3b396, 694},   {0xfb9b7cd9a4a7443c, 720},   {0xbb764c4ca7a44410, 747},
    {0x8bab8eefb6409c1a, 774},   {0xd01fef10a657842c, 800},   {0x9b10a4e5e9913129, 827},
    {0xe7109bfba19c0c9d, 853},   {0xac2820d9623bf429, 880},   {0x80444b5e7aa7cf85, 907},
    {0xbf21e44003acdd2d, 933},   {0x8e679c2f5e44ff8f, 960},   {0xd433179d9c8cb841, 986},
    {0x9e19db92b4e31ba9, 1013},  {0xeb96bf6ebadf77d9, 1039},  {0xaf87023b9bf0ee6b, 1066},
};

// tens[j] == 10^(19 - j).
constexpr uint64_t tens[20] = {10000000000000000000ULL,
                               1000000000000000000ULL,
                               100000000000000000ULL,
                               10000000000000000ULL,
                               1000000000000000ULL,
                               100000000000000ULL,
                               10000000000000ULL,
                               1000000000000ULL,
                               100000000000ULL,
                               10000000000ULL,
                               1000000000ULL,
                               100000000ULL,
                               10000000ULL,
                               1000000ULL,
                               100000ULL,
                               10000ULL,
                               1000ULL,
                               100ULL,
                               10ULL,
                               1ULL};

} // namespace fpconv_detail

namespace {

using fpconv_detail::powers_ten;
using fpconv_detail::tens;

__extension__ typedef unsigned __int128 uint128;

// A working value: significand times two to the power of exponent.
struct ExtFloat {
  uint64_t f;
  int e;
};

constexpr int firstPowerExp = -348; // decimal exponent of powers_ten[0]
constexpr int powerStep = 8;        // decimal orders between two entries
constexpr int powerCount = 87;

constexpr uint64_t signMask = 0x8000000000000000ULL;
constexpr uint64_t expMask = 0x7ff0000000000000ULL;
constexpr uint64_t fracMask = 0x000fffffffffffffULL;
constexpr uint64_t hiddenBit = 0x0010000000000000ULL;

// Window for the binary exponent of the scaled values: the integral part of
// the upper boundary then fits in 32 bits and the fraction in 60.
constexpr int minScaledExp = -60;
constexpr int maxScaledExp = -32;

// Binary exponents of the normalised upper boundary: -1137 for the smallest
// subnormal up to 960 for the largest double.
constexpr int minUpperExp = -1137;
constexpr int maxUpperExp = 960;

// The cached power for an upper-boundary exponent: estimate the decimal
// exponent with one double multiplication, then step through the table
// until the scaled exponent lies in the window. Where two entries would fit,
// the starting estimate decides, so the search is kept as it is and run
// once per exponent at compile time.
constexpr int searchPowerIndex(int exp) {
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
      return index;
    }
  }
}

struct PowerIndexTable {
  uint8_t index[maxUpperExp - minUpperExp + 1];
};

constexpr PowerIndexTable makePowerIndexTable() {
  PowerIndexTable table{};
  for (int exp = minUpperExp; exp <= maxUpperExp; ++exp) {
    table.index[exp - minUpperExp] = static_cast<uint8_t>(searchPowerIndex(exp));
  }
  return table;
}

constexpr PowerIndexTable powerIndex = makePowerIndexTable();

inline uint64_t bitsOf(double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

inline int leadingZeros(uint64_t v) noexcept {
  return __builtin_clzll(v);
}

// Product rounded half up to the top 64 bits. This equals summing the four
// 32x32 partial products with 2^31 added below the cut, since the dropped
// low 32 bits of al*bl can never carry into bit 64.
inline ExtFloat multiply(ExtFloat a, ExtFloat b) noexcept {
  uint128 const p = static_cast<uint128>(a.f) * b.f + (uint128{1} << 63);
  return {static_cast<uint64_t>(p >> 64), a.e + b.e + 64};
}

// Moves the last digit down while that brings it closer to the value and
// stays inside the interval. Mostly nothing moves; the test is evaluated
// without short-circuit branches (every term is plain unsigned arithmetic),
// since its outcome is hard to predict.
inline bool closerBelow(uint64_t delta, uint64_t rem, uint64_t step, uint64_t frac) noexcept {
  return (rem < frac) & (delta - rem >= step) &
         ((rem + step < frac) | (frac - rem > rem + step - frac));
}

inline void roundDigit(char* digits, int ndigits, uint64_t delta, uint64_t rem, uint64_t step,
                       uint64_t frac) noexcept {
  while (closerBelow(delta, rem, step, frac)) {
    digits[ndigits - 1]--;
    rem += step;
  }
}

// Number of decimal digits of v > 0.
inline int decimalLength(uint32_t v) noexcept {
  // bits * 1233 / 4096 approximates bits * log10(2) from below.
  int const bits = 32 - __builtin_clz(v);
  int const guess = (bits * 1233) >> 12;
  return guess + (v >= tens[19 - guess] ? 1 : 0);
}

char const digitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the last n (1 <= n <= 10) of the ten decimal digits of v, most
// significant first. Straight-line code: the count varies from value to
// value, and a loop over it would mispredict its exit on almost every call.
inline void writeDigits(char* out, uint32_t v, int n) noexcept {
  char ten[32];
  uint32_t const high = v / 100000000; // at most 42
  uint32_t const low = v % 100000000;
  uint32_t const a = low / 10000;
  uint32_t const b = low % 10000;
  std::memcpy(ten, digitPairs + 2 * high, 2);
  std::memcpy(ten + 2, digitPairs + 2 * (a / 100), 2);
  std::memcpy(ten + 4, digitPairs + 2 * (a % 100), 2);
  std::memcpy(ten + 6, digitPairs + 2 * (b / 100), 2);
  std::memcpy(ten + 8, digitPairs + 2 * (b % 100), 2);
  // out has room for the 16 bytes; only the first n count.
  std::memcpy(out, ten + 10 - n, 16);
}

// Writes the digits of the upper boundary until they identify the value
// within [lower, upper]; returns their count and adds their scale to K.
inline int generateDigits(ExtFloat w, ExtFloat upper, ExtFloat lower, char* digits,
                          int& K) noexcept {
  uint64_t const wfrac = upper.f - w.f;
  uint64_t delta = upper.f - lower.f;

  int const shift = -upper.e;
  uint64_t const one = 1ULL << shift;
  // The window keeps shift >= 32, so the integral part fits in 32 bits, and
  // it is not zero since upper.f >= 2^62 and shift <= 60.
  uint32_t part1 = static_cast<uint32_t>(upper.f >> shift);
  uint64_t part2 = upper.f & (one - 1);

  // Leading zero positions are neither written nor can they end the digits
  // (the remainder there is all of upper > delta), so start at the first
  // non-zero digit: kappa counts the integral positions still to come.
  int kappa = decimalLength(part1);
  int idx = 0;

  if (part2 > delta) {
    // Every remainder of the integral part is at least part2, so none ends
    // the digits: write them all at once.
    writeDigits(digits, part1, kappa);
    idx = kappa;
    kappa = 0;
  } else {
    while (kappa > 0) {
      uint32_t const div = static_cast<uint32_t>(tens[20 - kappa]);
      uint32_t const digit = part1 / div;
      digits[idx++] = static_cast<char>('0' + digit);
      part1 -= digit * div;
      kappa--;

      uint64_t const rem = (uint64_t{part1} << shift) + part2;
      if (rem <= delta) {
        K += kappa;
        roundDigit(digits, idx, delta, rem, uint64_t{div} << shift, wfrac);
        return idx;
      }
    }
  }

  // Fraction digits; `unit` tracks the scale of wfrac as delta is multiplied.
  uint64_t const* unit = tens + 18;
  while (true) {
    part2 *= 10;
    delta *= 10;
    kappa--;

    digits[idx++] = static_cast<char>('0' + (part2 >> shift));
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
  uint64_t const fraction = bits & fracMask;
  int const biased = static_cast<int>((bits & expMask) >> 52);
  ExtFloat w =
      biased != 0 ? ExtFloat{fraction + hiddenBit, biased - 1075} : ExtFloat{fraction, -1074};

  // Upper boundary (2f + 1) / 2 shifted up to bit 63, and the lower one at
  // the same exponent; the gap below a power of two is half as wide.
  int const upperShift = leadingZeros((w.f << 1) + 1);
  ExtFloat const upper{((w.f << 1) + 1) << upperShift, w.e - 1 - upperShift};
  ExtFloat lower =
      w.f == hiddenBit ? ExtFloat{(w.f << 2) - 1, w.e - 2} : ExtFloat{(w.f << 1) - 1, w.e - 1};
  lower.f <<= lower.e - upper.e;
  lower.e = upper.e;

  int const wShift = leadingZeros(w.f);
  w.f <<= wShift;
  w.e -= wShift;

  int const index = powerIndex.index[upper.e - minUpperExp];
  ExtFloat const cp{powers_ten[index].f, powers_ten[index].e};
  K = -(firstPowerExp + index * powerStep);

  ExtFloat const ws = multiply(w, cp);
  ExtFloat lows = multiply(lower, cp);
  ExtFloat ups = multiply(upper, cp);
  // Narrow by one unit each side for the error of the products.
  lows.f++;
  ups.f--;
  return generateDigits(ws, ups, lows, digits, K);
}

// Copies n <= 32 bytes with at most two overlapping fixed-size moves, so
// that no library call is made and nothing past dst[n - 1] is written.
inline void copyShort(char* dst, char const* src, int n) noexcept {
  auto const m = static_cast<size_t>(n);
  if (n >= 16) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + m - 16, src + m - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + m - 8, src + m - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + m - 4, src + m - 4, 4);
  } else if (n >= 2) {
    std::memcpy(dst, src, 2);
    std::memcpy(dst + m - 2, src + m - 2, 2);
  } else if (n == 1) {
    dst[0] = src[0];
  }
}

// Decimal texts of the exponents 0 ... 399 (the largest needed is 324), left
// aligned in four bytes, and their lengths.
struct ExponentTable {
  char text[400][4];
  uint8_t length[400];
};

constexpr ExponentTable makeExponentTable() {
  ExponentTable table{};
  for (int x = 0; x < 400; ++x) {
    int n = 0;
    if (x > 99)
      table.text[x][n++] = static_cast<char>('0' + x / 100);
    if (x > 9)
      table.text[x][n++] = static_cast<char>('0' + x / 10 % 10);
    table.text[x][n++] = static_cast<char>('0' + x % 10);
    table.length[x] = static_cast<uint8_t>(n);
  }
  return table;
}

constexpr ExponentTable exponentText = makeExponentTable();

// Room for the digits (at most 18) plus the fixed-size copies below, which
// move more bytes than there are digits.
constexpr int digitRoom = 40;

// Lays out digits * 10^K as a plain integer, a decimal fraction or in
// exponent form into `out`, which may receive bytes past the returned length.
inline int layoutDigits(char const* digits, int ndigits, char* out, int K, bool neg) noexcept {
  int const decExp = K + ndigits - 1;
  int const absExp = decExp < 0 ? -decExp : decExp;

  if (K >= 0 && absExp < ndigits + 7) {
    // Here K <= 7: x = K + n - 1 < n + 7.
    std::memcpy(out, digits, 24);
    std::memcpy(out + ndigits, "00000000", 8);
    return ndigits + K;
  }

  if (K < 0 && (K > -7 || absExp < 4)) {
    int const offset = ndigits + K;
    if (offset <= 0) {
      // At most five zeros follow the point: K > -7 or K + n - 1 >= -3.
      std::memcpy(out, "0.000000", 8);
      std::memcpy(out + 2 - offset, digits, 18);
      return ndigits + 2 - offset;
    }
    // 1 <= offset < n <= 18, so both moves stay inside the buffers.
    std::memcpy(out, digits, 18);
    out[offset] = '.';
    std::memcpy(out + offset + 1, digits + offset, 18);
    return ndigits + 1;
  }

  int const maxDigits = neg ? 17 : 18;
  if (ndigits > maxDigits) {
    ndigits = maxDigits;
  }
  out[0] = digits[0];
  int idx = 1;
  if (ndigits > 1) {
    out[1] = '.';
    std::memcpy(out + 2, digits + 1, 18);
    idx = ndigits + 1;
  }
  out[idx++] = 'e';
  out[idx++] = decExp < 0 ? '-' : '+';

  // The exponent without padding: one, two or three digits, taken from a
  // table so that the varying width costs no branch.
  std::memcpy(out + idx, exponentText.text[absExp], 4);
  idx += exponentText.length[absExp];
  return idx;
}

// The text of `value` at `dest`. Padded, the layout is built in place and
// may write up to FpconvRoom bytes from `dest`; otherwise it is built aside
// and only the text is copied.
template <bool Padded> inline int dtoa(double value, char* dest) noexcept {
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

  char digits[digitRoom];
  int K = 0;
  int const ndigits = grisu2(bits, digits, K);
  if constexpr (Padded) {
    return len + layoutDigits(digits, ndigits, dest + len, K, neg);
  } else {
    char out[2 * digitRoom];
    int const n = layoutDigits(digits, ndigits, out, K, neg);
    copyShort(dest + len, out, n);
    return len + n;
  }
}

} // namespace

int fpconv_dtoa(double value, char* dest) noexcept {
  return dtoa<false>(value, dest);
}

int fpconv_dtoa_padded(double value, char* dest) noexcept {
  return dtoa<true>(value, dest);
}

} // namespace brenmoor::tulvex
