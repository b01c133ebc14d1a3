#include "tulvex/Utf8Helper.h"

#include <cstring>

namespace brenmoor::tulvex {

namespace {

// A byte-class automaton for well-formed UTF-8. Bytes 0..255 give the class
// (0..11) of each byte value; then 9 rows of 16 entries, one per state, give
// the next state by class (columns 12..15 are never used and hold 1).
// Next state after byte b in state s: states[256 + 16 * s + states[b]].
//   state 0  accept (between sequences)      state 5  after ED: 80..9F, then 1 more
//   state 1  reject (never left)             state 6  after F0: 90..BF, then 2 more
//   state 2  one byte 80..BF missing         state 7  after F1..F3: 80..BF, then 2 more
//   state 3  two bytes 80..BF missing        state 8  after F4: 80..8F, then 2 more
//   state 4  after E0: A0..BF, then 1 more
constexpr uint8_t states[400] = {
    // byte classes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 00..0F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 10..1F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 20..2F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 30..3F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 40..4F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 50..5F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 60..6F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 70..7F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 80..8F
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  // 90..9F
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  // A0..AF
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  // B0..BF
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0..CF
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // D0..DF
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, // E0..EF
    11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, // F0..FF
    // transitions; class: 0  1  2  3  4  5  6  7  8  9 10 11 (unused)
    0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1, // state 0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // state 1
    1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, // state 2
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, // state 3
    1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, // state 4
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, // state 5
    1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1, // state 6
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1, // state 7
    1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // state 8
};

constexpr unsigned Accept = 0;
constexpr unsigned Reject = 1;

// High bit of every byte of a 64-bit word: zero after masking means 8 ASCII bytes.
constexpr uint64_t HighBits = 0x8080808080808080ULL;

} // namespace

bool Utf8Helper::isValidUtf8(uint8_t const* p, std::size_t length) noexcept {
  uint8_t const* const end = p + length;
  while (true) {
    // Between sequences: ASCII bytes leave the automaton in the accepting
    // state, so whole words of them are skipped without stepping it.
    while (end - p >= 16) {
      uint64_t first, second;
      std::memcpy(&first, p, sizeof(first));
      std::memcpy(&second, p + 8, sizeof(second));
      if (((first | second) & HighBits) != 0) {
        break;
      }
      p += 16;
    }
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof(word));
      if ((word & HighBits) != 0) {
        break;
      }
      p += 8;
    }
    if (p == end) {
      return true;
    }
    unsigned state = Accept;
    do {
      state = states[256 + 16 * state + states[*p++]];
      if (state == Reject) {
        return false;
      }
    } while (p != end && (state != Accept || *p >= 0x80));
    if (state != Accept) {
      return false; // the range ends inside a sequence
    }
  }
}

} // namespace brenmoor::tulvex
