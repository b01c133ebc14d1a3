#include "tulvex/asm-utf8check.h"

#include <cstring>
#include <nmmintrin.h>
#include <tmmintrin.h>

// Every function here that uses vector instructions carries this target, so
// the rest of the library runs on any x86-64 processor.
#define TULVEX_SSE42 __attribute__((target("sse4.2")))

namespace brenmoor::tulvex {

namespace {

// The method tracks, per lane, the "carried length": how many bytes of the
// current sequence remain from this byte on (a lead of an n-byte sequence
// carries n, its followers n-1, ..., 1). A lead byte gets its length from the
// high nibble; continuation bytes get 0 there and inherit from the left.
//
//   high nibble    0..7  8..B  C  D  E  F
//   length          1     0    2  2  3  4
//
// A lane is wrong when "carried > length" (a sequence is still open) does not
// differ from "length > 0" (the byte starts something): an open sequence met
// by a lead or an ASCII byte, or a follower that nobody expects.
// Values compared as signed bytes: every carried length is below 16.
struct Utf8Blocks {
  __m128i previous;      // bytes of the block before
  __m128i previousHigh;  // their high nibbles
  __m128i previousCarry; // their carried lengths
  __m128i error;         // OR of all error masks; zero means valid so far
};

TULVEX_SSE42 inline void checkBlock(Utf8Blocks& s, __m128i current) noexcept {
  __m128i const lowNibbleMask = _mm_set1_epi8(0x0f);
  __m128i const upperLimit = _mm_set1_epi8(static_cast<char>(0xf4));
  __m128i const lengthByNibble = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4);
  __m128i const one = _mm_set1_epi8(1);
  __m128i const two = _mm_set1_epi8(2);
  // Smallest lead (first) and smallest follower + 1 (second), by the lead's
  // high nibble: a lead below the first minimum followed by a byte below the
  // second one is an overlong form (C0, C1; E0 80..9F; F0 80..8F).
  __m128i const firstMinimum = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128,
                                             -128, -128, -128, static_cast<char>(0xc2), -128,
                                             static_cast<char>(0xe1), static_cast<char>(0xf1));
  __m128i const secondMinimum =
      _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0x7f,
                    0x7f, static_cast<char>(0xa0), static_cast<char>(0x90));
  __m128i const edFollowerLimit = _mm_set1_epi8(static_cast<char>(0x9f));
  __m128i const edMarker = _mm_set1_epi8(static_cast<char>(0xed));
  __m128i const f4FollowerLimit = _mm_set1_epi8(static_cast<char>(0x8f));
  __m128i const f4Marker = upperLimit;

  // 1. F5..FF never occur.
  s.error = _mm_or_si128(s.error, _mm_subs_epu8(current, upperLimit));

  // 2. Lengths by high nibble.
  __m128i const high = _mm_and_si128(_mm_srli_epi16(current, 4), lowNibbleMask);
  __m128i const lengths = _mm_shuffle_epi8(lengthByNibble, high);

  // 3. Carried lengths: each lane inherits what its left neighbours still need.
  __m128i const right1 = _mm_subs_epu8(_mm_alignr_epi8(lengths, s.previousCarry, 16 - 1), one);
  __m128i const sum = _mm_add_epi8(lengths, right1);
  __m128i const right2 = _mm_subs_epu8(_mm_alignr_epi8(sum, s.previousCarry, 16 - 2), two);
  __m128i const carry = _mm_add_epi8(sum, right2);

  // 4. Overlap or underlap of sequences.
  s.error = _mm_or_si128(s.error, _mm_cmpeq_epi8(_mm_cmpgt_epi8(carry, lengths),
                                                 _mm_cmpgt_epi8(lengths, _mm_setzero_si128())));

  // 5. Surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF).
  __m128i const before = _mm_alignr_epi8(current, s.previous, 16 - 1);
  __m128i const badEd =
      _mm_and_si128(_mm_cmpeq_epi8(before, edMarker), _mm_cmpgt_epi8(current, edFollowerLimit));
  __m128i const badF4 =
      _mm_and_si128(_mm_cmpeq_epi8(before, f4Marker), _mm_cmpgt_epi8(current, f4FollowerLimit));
  s.error = _mm_or_si128(s.error, _mm_or_si128(badEd, badF4));

  // 6. Overlong forms.
  __m128i const beforeHigh = _mm_alignr_epi8(high, s.previousHigh, 16 - 1);
  __m128i const m1 = _mm_shuffle_epi8(firstMinimum, beforeHigh);
  __m128i const m2 = _mm_shuffle_epi8(secondMinimum, beforeHigh);
  s.error =
      _mm_or_si128(s.error, _mm_and_si128(_mm_cmpgt_epi8(m1, before), _mm_cmpgt_epi8(m2, current)));

  // 7. Carry over.
  s.previous = current;
  s.previousHigh = high;
  s.previousCarry = carry;
}

// A block of ASCII bytes: the full method would find an error only in its
// first lanes, exactly when the block before left a sequence open (its last
// lane carries 2 or more, or its last but one carries 3 or more). Lanes 0..13
// can never exceed 0x7f. After an ASCII block the last two carried lanes are
// 1 whatever came before, which is all the next block reads from them; and
// after two ASCII blocks in a row every carried lane is exactly 1.
TULVEX_SSE42 inline void checkAsciiBlocks(Utf8Blocks& s, __m128i last) noexcept {
  __m128i const openLimits = _mm_setr_epi8(0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
                                           0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 2, 1);
  s.error = _mm_or_si128(s.error, _mm_cmpgt_epi8(s.previousCarry, openLimits));
  s.previous = last;
  s.previousHigh = _mm_and_si128(_mm_srli_epi16(last, 4), _mm_set1_epi8(0x0f));
  s.previousCarry = _mm_set1_epi8(1);
}

} // namespace

TULVEX_SSE42 bool validate_utf8_fast_sse42(uint8_t const* data, std::size_t length) noexcept {
  Utf8Blocks s{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t i = 0;

  // Four blocks at a time; when all 64 bytes are ASCII only the open-sequence
  // test of the first block can fail, and the state after them is known.
  for (; i + 64 <= length; i += 64) {
    __m128i const b0 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i));
    __m128i const b1 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i + 16));
    __m128i const b2 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i + 32));
    __m128i const b3 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i + 48));
    __m128i const any = _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3));
    if (_mm_movemask_epi8(any) == 0) {
      checkAsciiBlocks(s, b3);
    } else {
      // One block after the other: interleaving four blocks runs out of
      // registers and spills.
#pragma GCC unroll 1
      for (std::size_t j = i; j < i + 64; j += 16) {
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + j));
        if (_mm_movemask_epi8(b) == 0) {
          checkAsciiBlocks(s, b);
        } else {
          checkBlock(s, b);
        }
      }
    }
  }
  for (; i + 16 <= length; i += 16) {
    checkBlock(s, _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i)));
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
      __m128i const last = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + length - 16));
      __m128i const mask = _mm_loadu_si128(reinterpret_cast<__m128i const*>(shiftDown + 16 - left));
      tail = _mm_shuffle_epi8(last, mask);
    } else {
      alignas(16) uint8_t buffer[16] = {};
      std::memcpy(buffer, data + i, left);
      tail = _mm_load_si128(reinterpret_cast<__m128i const*>(buffer));
    }
    checkBlock(s, tail);
  } else {
    // The range ended on a block boundary: its last byte must not expect more.
    __m128i const finalCarryLimits = _mm_setr_epi8(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1);
    s.error = _mm_or_si128(s.error, _mm_cmpgt_epi8(s.previousCarry, finalCarryLimits));
  }
  return _mm_testz_si128(s.error, s.error) != 0;
}

} // namespace brenmoor::tulvex
