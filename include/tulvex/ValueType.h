#pragma once

#include <cstdint>
#include <iosfwd>

namespace brenmoor::tulvex {

/// The type of a value, decided by its head byte alone.
enum class ValueType : uint8_t {
  None = 0,
  Illegal = 1,
  Null = 2,
  Bool = 3,
  Array = 4,
  Object = 5,
  Double = 6,
  UTCDate = 7,
  External = 8,
  MinKey = 9,
  MaxKey = 10,
  Int = 11,
  UInt = 12,
  SmallInt = 13,
  String = 14,
  Binary = 15,
  BCD = 16,
  Custom = 17,
  Tagged = 18,
};

/// Name text of a type ("unknown" for values outside the enumeration). Never throws.
char const* valueTypeName(ValueType type) noexcept;

/// Int, UInt, SmallInt and Double map to Double; every other type to itself.
ValueType valueTypeGroup(ValueType type) noexcept;

/// Writes the name text.
std::ostream& operator<<(std::ostream& stream, ValueType type);

} // namespace brenmoor::tulvex
