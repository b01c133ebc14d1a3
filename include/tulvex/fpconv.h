#pragma once

#include <cstdint>

namespace brenmoor::tulvex {

/// Writes the decimal text of `value` (Grisu2 digits, fixed layout rules) to
/// `dest`, without a terminating zero, and returns the number of characters
/// (at most 25). Never throws.
int fpconv_dtoa(double value, char* dest) noexcept;

/// Bytes from `dest` that fpconv_dtoa_padded may write.
constexpr int FpconvRoom = 48;

/// The same text as fpconv_dtoa, built in place: writes up to FpconvRoom
/// bytes from `dest` (those past the returned length are scratch), which
/// spares the copy from a buffer of its own.
int fpconv_dtoa_padded(double value, char* dest) noexcept;

namespace fpconv_detail {

/// A cached power of ten as f * 2^e, with bit 63 of f set.
struct CachedPower {
  uint64_t f;
  int32_t e;
};

/// powers_ten[i] is 10^(-348 + 8 i) rounded to the nearest 64-bit significand.
/// Visible so that tests can check it against exact arithmetic.
extern CachedPower const powers_ten[87];
/// tens[j] is 10^(19 - j).
extern uint64_t const tens[20];

} // namespace fpconv_detail

} // namespace brenmoor::tulvex
