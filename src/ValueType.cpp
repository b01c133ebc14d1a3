/*
 * Turns a value type into a fixed lower-case name, which the stream operator prints, and folds the
 * numeric types into one group.
 */
#include "tulvex/ValueType.h"

#include <ostream>

namespace brenmoor::tulvex {

// The result points to a string literal, so it is never null and the caller must not free it.
char const* valueTypeName(ValueType type) noexcept {
  switch (type) {
  case ValueType::None:
    return "none";
  case ValueType::Illegal:
    return "illegal";
  case ValueType::Null:
    return "null";
  case ValueType::Bool:
    return "bool";
  case ValueType::Array:
    return "array";
  case ValueType::Object:
    return "object";
  case ValueType::Double:
    return "double";
  case ValueType::UTCDate:
    return "utc-date";
  case ValueType::External:
    return "external";
  case ValueType::MinKey:
    return "min-key";
  case ValueType::MaxKey:
    return "max-key";
  case ValueType::Int:
    return "int";
  case ValueType::UInt:
    return "uint";
  case ValueType::SmallInt:
    return "smallint";
  case ValueType::String:
    return "string";
  case ValueType::Binary:
    return "binary";
  case ValueType::BCD:
    return "bcd";
  case ValueType::Custom:
    return "custom";
  case ValueType::Tagged:
    return "tagged";
  }
  // Reached when the value matches no case, for example an out-of-range number cast to the enum.
  return "unknown";
}

// Two types belong together when their results are equal: SmallInt and UInt both give Double.
ValueType valueTypeGroup(ValueType type) noexcept {
  switch (type) {
  case ValueType::Int:
  case ValueType::UInt:
  case ValueType::SmallInt:
  case ValueType::Double:
    return ValueType::Double;
  // BCD and UTCDate also land here, so neither groups with Double.
  default:
    return type;
  }
}

std::ostream& operator<<(std::ostream& stream, ValueType type) {
  return stream << valueTypeName(type);
}

} // namespace brenmoor::tulvex
