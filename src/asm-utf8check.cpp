#include "tulvex/asm-utf8check.h"

#include <cstring>
#include <nmmintrin.h>
#include <tmmintrin.h>

// Every function here that uses vector instructions carries this target, so
// the rest of the library runs on any x86-64 processor.
#define TULVEX_SSE42 __attribute__((target("sse4.2")))

namespace brenmoor::tulvex {

namespace {

// Each byte is judged together with the byte before it: three table lookups,
// by the high and low nibble of the byte before and by the high nibble of the
// byte itself, each give the set of faults that nibble allows; a fault is
// present exactly when all three allow it. Each fault is a product of three
// such conditions:
//
//   fault        byte before      byte
//   tooShort     C0..FF           00..7F or C0..FF   (a lead not followed)
//   tooLong      00..7F           80..BF             (a stray follower)
//   overlong2    C0, C1           80..BF
//   overlong3    E0               80..9F
//   surrogate    ED               A0..BF
//   overlong4    F0               80..8F             (shares its bit with
//   tooLarge1000 F5..FF           80..8F              the next line)
//   tooLarge     F4..FF           90..BF
//   twoFollowers 80..BF           80..BF
//
// Two followers in a row are right only as the third or fourth byte of a
// sequence, that is exactly when the byte two before is E0 or above or the
// byte three before F0 or above: that test is XORed into the twoFollowers bit.
constexpr uint8_t TooShort = 1 << 0;
constexpr uint8_t TooLong = 1 << 1;
constexpr uint8_t Overlong3 = 1 << 2;
constexpr uint8_t TooLarge = 1 << 3;
constexpr uint8_t Surrogate = 1 << 4;
constexpr uint8_t Overlong2 = 1 << 5;
constexpr uint8_t TooLarge1000 = 1 << 6;
constexpr uint8_t Overlong4 = 1 << 6;
constexpr uint8_t TwoFollowers = 1 << 7;
constexpr uint8_t AnyLow = TooShort | TooLong | TwoFollowers;

TULVEX_SSE42 inline __m128i bytes16(uint8_t const (&t)[16]) noexcept {
  return _mm_loadu_si128(reinterpret_cast<__m128i const*>(t));
}

// clang-format off
alignas(16) constexpr uint8_t ByHighBefore[16] = {
    TooLong, TooLong, TooLong, TooLong, TooLong, TooLong, TooLong, TooLong,
    TwoFollowers, TwoFollowers, TwoFollowers, TwoFollowers,
    TooShort | Overlong2,
    TooShort,
    TooShort | Overlong3 | Surrogate,
    TooShort | TooLarge | TooLarge1000 | Overlong4};

alignas(16) constexpr uint8_t ByLowBefore[16] = {
    AnyLow | Overlong3 | Overlong2 | Overlong4,
    AnyLow | Overlong2,
    AnyLow,
    AnyLow,
    AnyLow | TooLarge,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000 | Surrogate,
    AnyLow | TooLarge | TooLarge1000,
    AnyLow | TooLarge | TooLarge1000};

constexpr uint8_t FollowerAny = TooLong | Overlong2 | TwoFollowers;
alignas(16) constexpr uint8_t ByHighOwn[16] = {
    TooShort, TooShort, TooShort, TooShort, TooShort, TooShort, TooShort, TooShort,
    FollowerAny | Overlong3 | TooLarge1000 | Overlong4,
    FollowerAny | Overlong3 | TooLarge,
    FollowerAny | Surrogate | TooLarge,
    FollowerAny | Surrogate | TooLarge,
    TooShort, TooShort, TooShort, TooShort};

// clang-format on

struct Tables {
  __m128i highBefore;
  __m128i lowBefore;
  __m128i highOwn;
};

// The faults of the 16 bytes of `current`, `previous` being the 16 bytes
// before them (zeros, which are ASCII, before the first block); not zero
// when a byte is wrong, including a sequence left open by `previous`.
TULVEX_SSE42 inline __m128i blockFaults(Tables const& t, __m128i current,
                                        __m128i previous) noexcept {
  __m128i const lowNibbles = _mm_set1_epi8(0x0f);
  __m128i const before1 = _mm_alignr_epi8(current, previous, 16 - 1);
  __m128i const highBefore =
      _mm_shuffle_epi8(t.highBefore, _mm_and_si128(_mm_srli_epi16(before1, 4), lowNibbles));
  __m128i const lowBefore = _mm_shuffle_epi8(t.lowBefore, _mm_and_si128(before1, lowNibbles));
  __m128i const highOwn =
      _mm_shuffle_epi8(t.highOwn, _mm_and_si128(_mm_srli_epi16(current, 4), lowNibbles));
  __m128i const pairFaults = _mm_and_si128(_mm_and_si128(highBefore, lowBefore), highOwn);
  // 0x80 where the byte two before is E0..FF or the byte three before F0..FF.
  __m128i const before2 = _mm_alignr_epi8(current, previous, 16 - 2);
  __m128i const before3 = _mm_alignr_epi8(current, previous, 16 - 3);
  __m128i const third = _mm_subs_epu8(before2, _mm_set1_epi8(static_cast<char>(0xe0 - 0x80)));
  __m128i const fourth = _mm_subs_epu8(before3, _mm_set1_epi8(static_cast<char>(0xf0 - 0x80)));
  __m128i const mustFollow =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(pairFaults, mustFollow);
}

// Not zero when the block ends inside a sequence: a lead of four bytes in one
// of its last three lanes, of three in its last two, of two in its last.
TULVEX_SSE42 inline __m128i openAtEnd(__m128i block) noexcept {
  __m128i const limits =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                    static_cast<char>(0xdf), static_cast<char>(0xbf));
  return _mm_subs_epu8(block, limits);
}

TULVEX_SSE42 inline __m128i load(uint8_t const* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
}

} // namespace

TULVEX_SSE42 bool validate_utf8_fast_sse42(uint8_t const* data, std::size_t length) noexcept {
  Tables const t{bytes16(ByHighBefore), bytes16(ByLowBefore), bytes16(ByHighOwn)};
  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  std::size_t i = 0;

  // 64 bytes at a time. A run of all-ASCII groups is only skipped, 128 bytes
  // at a time once it has begun: within it nothing can be wrong, except that
  // the group before it may have left a sequence open, and after it the bytes
  // before count as ASCII (zeros).
  while (i + 64 <= length) {
    __m128i const b0 = load(data + i);
    __m128i const b1 = load(data + i + 16);
    __m128i const b2 = load(data + i + 32);
    __m128i const b3 = load(data + i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3))) == 0) {
      error = _mm_or_si128(error, openAtEnd(previous));
      previous = _mm_setzero_si128();
      for (i += 64; i + 128 <= length; i += 128) {
        __m128i const any =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(load(data + i), load(data + i + 16)),
                                      _mm_or_si128(load(data + i + 32), load(data + i + 48))),
                         _mm_or_si128(_mm_or_si128(load(data + i + 64), load(data + i + 80)),
                                      _mm_or_si128(load(data + i + 96), load(data + i + 112))));
        if (_mm_movemask_epi8(any) != 0) {
          break;
        }
      }
      continue;
    }
    error = _mm_or_si128(error, blockFaults(t, b0, previous));
    error = _mm_or_si128(error, blockFaults(t, b1, b0));
    error = _mm_or_si128(error, blockFaults(t, b2, b1));
    error = _mm_or_si128(error, blockFaults(t, b3, b2));
    previous = b3;
    i += 64;
  }
  for (; i + 16 <= length; i += 16) {
    __m128i const b = load(data + i);
    error = _mm_or_si128(error, blockFaults(t, b, previous));
    previous = b;
  }

  if (i < length) {
    // The last 1..15 bytes, followed by zeros: the zeros count as ASCII, so a
    // sequence cut off by the end meets an ASCII byte and is caught.
    std::size_t const left = length - i;
    __m128i tail;
    if (length >= 16) {
      // Shift the range's last 16 bytes down by 16 - left lanes, filling with
      // zeros (shuffle index 0x80), instead of a round trip through memory.
      alignas(16) static constexpr uint8_t shiftDown[32] = {
          0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
          11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
          0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
      __m128i const last = load(data + length - 16);
      __m128i const mask = load(shiftDown + 16 - left);
      tail = _mm_shuffle_epi8(last, mask);
    } else {
      alignas(16) uint8_t buffer[16] = {};
      std::memcpy(buffer, data + i, left);
      tail = _mm_load_si128(reinterpret_cast<__m128i const*>(buffer));
    }
    error = _mm_or_si128(error, blockFaults(t, tail, previous));
  } else {
    // The range ended on a block boundary: its last bytes must not expect more.
    error = _mm_or_si128(error, openAtEnd(previous));
  }
  return _mm_testz_si128(error, error) != 0;
}

} // namespace brenmoor::tulvex
