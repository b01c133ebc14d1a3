#pragma once

#include "tulvex/ValueType.h"

#include <cstdint>

namespace brenmoor::tulvex {

/// Constant tables indexed by the head byte.
struct SliceStaticData {
  /// Type of each head; heads without a type map to None.
  static ValueType const TypeMap[256];
  /// Byte size of heads whose size follows from the head alone, else 0.
  static uint8_t const FixedTypeLengths[256];
  /// Width of the byte length field of heads 0x00..0x1f (0 where none).
  static uint32_t const WidthMap[32];
  /// Nominal offset of the first member of heads 0x00..0x1f (0: computed).
  static uint32_t const FirstSubMap[32];
  /// XXH64 of each one-byte value under the default seed 0xdeadbeef, else 0.
  static uint64_t const PrecalculatedHashesForDefaultSeed[256];
};

} // namespace brenmoor::tulvex
