#pragma once

namespace brenmoor::tulvex {

/// Writes the decimal text of `value` (Grisu2 digits, fixed layout rules) to
/// `dest`, without a terminating zero, and returns the number of characters
/// (at most 25). Never throws.
int fpconv_dtoa(double value, char* dest) noexcept;

}  // namespace brenmoor::tulvex
