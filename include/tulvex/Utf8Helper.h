#pragma once

#include <cstddef>
#include <cstdint>

namespace brenmoor::tulvex {

/// Portable UTF-8 checks.
struct Utf8Helper {
  /// True when the range is well-formed UTF-8. Never throws; reads only the range.
  static bool isValidUtf8(uint8_t const* data, std::size_t length) noexcept;
};

}  // namespace brenmoor::tulvex

/// Process-wide UTF-8 check; the first call selects the portable or the SSE4.2
/// routine. Called like a plain function: ValidateUtf8String(data, length).
bool ValidateUtf8String(uint8_t const* data, std::size_t length) noexcept;
