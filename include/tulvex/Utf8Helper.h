#pragma once

#include <cstddef>
#include <cstdint>

// ValidateUtf8String, the process-wide check that picks its routine at first use.
#include "tulvex/asm-functions.h"

namespace brenmoor::tulvex {

/// Portable UTF-8 checks.
struct Utf8Helper {
  /// True when the range is well-formed UTF-8 (concatenated shortest-form
  /// sequences of code points up to U+10FFFF, no surrogates). Stops at the
  /// first byte that makes the range invalid. Never throws; reads only the range.
  static bool isValidUtf8(uint8_t const* data, std::size_t length) noexcept;
};

}  // namespace brenmoor::tulvex
