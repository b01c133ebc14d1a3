#pragma once

#include <cstddef>
#include <cstdint>

namespace brenmoor::tulvex {

/// True when the range is well-formed UTF-8; the same answer as
/// Utf8Helper::isValidUtf8 for every input, checked 16 bytes at a time.
/// Reads only the range. Must only run on a processor with SSE4.2.
bool validate_utf8_fast_sse42(uint8_t const* data, std::size_t length) noexcept;

} // namespace brenmoor::tulvex
