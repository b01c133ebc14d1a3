#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brenmoor::tulvex {

/// Byte sizes, offsets and counts of the format: always unsigned 64-bit.
using ValueLength = uint64_t;

/// Deepest nesting of arrays, objects (and, in the JSON writer, External
/// hops) that the validator, the hasher and the JSON writer descend into.
/// Each level costs a few recursive stack frames; 10000 levels stay well
/// inside an 8 MiB stack even in a sanitizer build, while real documents
/// rarely nest more than a few dozen levels.
inline constexpr int MaxNestingDepth = 10000;

/// The one text used when MaxNestingDepth is exceeded (code 50).
inline constexpr char const* NestingTooDeepMessage =
    "Nesting of arrays and objects exceeds the supported depth";

/// Reads an n-byte little-endian unsigned integer (1 <= n <= 8). Trusts its input.
inline uint64_t readIntegerFixed(uint8_t const* p, ValueLength n) noexcept {
  uint64_t v = 0;
  for (ValueLength i = 0; i < n; ++i) {
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

/// Reads a little-endian unsigned 64-bit integer. Trusts its input.
inline uint64_t readUInt64(uint8_t const* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v; // x86-64 is little-endian
}

/// Reads a W-byte little-endian unsigned integer, W being 1, 2, 4 or 8, with
/// one load. Trusts its input.
template <ValueLength W> inline uint64_t readIntegerFixed(uint8_t const* p) noexcept {
  if constexpr (W == 1) {
    return *p;
  } else if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  } else if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  } else {
    static_assert(W == 8, "fixed-width fields are 1, 2, 4 or 8 bytes wide");
    return readUInt64(p);
  }
}

namespace detail {
/// A varint whose least significant group is the byte at p, its further
/// groups at p + Step, p + 2 * Step, ... Trusts its input.
template <int Step> inline uint64_t readVarint(uint8_t const* p) noexcept {
  uint64_t v = 0;
  unsigned shift = 0;
  while (true) {
    uint8_t const b = *p;
    p += Step;
    if (shift < 64) {
      v |= static_cast<uint64_t>(b & 0x7fU) << shift;
    }
    if ((b & 0x80U) == 0) {
      return v;
    }
    // Groups past 64 bits add nothing; stop counting so the shift never wraps.
    if (shift < 64) {
      shift += 7;
    }
  }
}
} // namespace detail

/// Forward varint at p (least significant group first). Trusts its input.
inline uint64_t readVarintForward(uint8_t const* p) noexcept {
  return detail::readVarint<1>(p);
}

/// Reversed varint whose least significant group is the byte at `last`,
/// read towards lower addresses. Trusts its input.
inline uint64_t readVarintReversed(uint8_t const* last) noexcept {
  return detail::readVarint<-1>(last);
}

/// Number of 7-bit groups needed to write `value` (1 for 0..127).
inline ValueLength varintLength(uint64_t value) noexcept {
  ValueLength n = 1;
  while (value >= 0x80U) {
    value >>= 7;
    ++n;
  }
  return n;
}

/// Bars processor-specific routines from all selections made after the call.
/// Cannot be undone. Call it before other threads use the string routines.
void disableAssemblerFunctions() noexcept;
/// True unless disableAssemblerFunctions() was called.
bool assemblerFunctionsEnabled() noexcept;
/// True once disableAssemblerFunctions() was called.
bool assemblerFunctionsDisabled() noexcept;

/// Current wall-clock time in milliseconds since the Unix epoch (a UTCDate value).
int64_t currentUTCDateValue();

} // namespace brenmoor::tulvex
