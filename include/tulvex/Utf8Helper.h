#pragma once

#include <cstddef>
#include <cstdint>

namespace brenmoor::tulvex {

/// Portable UTF-8 checks. The process-wide check that picks the fastest form
/// at first use, ValidateUtf8String, is declared in tulvex/asm-functions.h.
struct Utf8Helper {
  /// True when the range is well-formed UTF-8 (concatenated shortest-form
  /// sequences of code points up to U+10FFFF, no surrogates). Stops at the
  /// first byte that makes the range invalid. Never throws; reads only the range.
  static bool isValidUtf8(uint8_t const* data, std::size_t length) noexcept;
};

} // namespace brenmoor::tulvex
