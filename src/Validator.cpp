#include "tulvex/Validator.h"

#include <limits>

#include "tulvex/Exception.h"
#include "tulvex/Slice.h"
#include "tulvex/Utf8Helper.h"

namespace brenmoor::tulvex {

namespace {

constexpr char const* FitMessage =
    "given buffer length is unequal to actual length of Slice in buffer";

[[noreturn]] void throwFit() {
  throw Exception(Exception::ValidatorInvalidLength, FitMessage);
}

// a + b, or the fit-check failure when the sum does not fit in 64 bits.
inline ValueLength checkedAdd(ValueLength a, ValueLength b) {
  if (b > std::numeric_limits<ValueLength>::max() - a) {
    throwFit();
  }
  return a + b;
}

// Byte size of a value that is not Tagged, reading only length fields that
// lie inside `available`. A field outside the range, or a size past 2^64,
// fails the fit check; the size itself may still exceed `available`.
ValueLength checkedUntaggedSize(uint8_t const* ptr, ValueLength available) {
  uint8_t const h = *ptr;
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[h];
  if (fixed != 0) {
    return fixed;
  }
  switch (SliceStaticData::TypeMap[h]) {
    case ValueType::Array:
    case ValueType::Object: {
      if (h == 0x13 || h == 0x14) {
        for (ValueLength i = 1; i < available && i <= 10; ++i) {
          if ((ptr[i] & 0x80U) == 0) {
            return readVarintForward(ptr + 1);
          }
        }
        throwFit();
      }
      ValueLength const w = SliceStaticData::WidthMap[h];
      if (1 + w > available) {
        throwFit();
      }
      return readIntegerFixed(ptr + 1, w);
    }
    case ValueType::String:
      if (available < 9) {
        throwFit();
      }
      return checkedAdd(9, readUInt64(ptr + 1));
    case ValueType::Binary:
    case ValueType::BCD:
    case ValueType::Custom: {
      ValueLength w;
      ValueLength base;
      if (h >= 0xf4) {
        w = h <= 0xf6 ? 1 : (h <= 0xf9 ? 2 : (h <= 0xfc ? 4 : 8));
        base = 1 + w;
      } else if (h <= 0xc7) {
        w = h - 0xbfU;
        base = 1 + w;
      } else {
        w = h <= 0xcf ? h - 0xc7U : h - 0xcfU;
        base = 1 + w;
      }
      if (base > available) {
        throwFit();
      }
      return checkedAdd(base, readIntegerFixed(ptr + 1, w));
    }
    default:
      throw Exception(Exception::InternalError, "Invalid type for byteSize()");
  }
}

// Byte size of any value, tags included, as checkedUntaggedSize.
ValueLength checkedByteSize(uint8_t const* ptr, ValueLength available) {
  ValueLength prefix = 0;
  while (true) {
    if (prefix >= available) {
      throwFit();
    }
    uint8_t const h = ptr[prefix];
    if (h != 0xee && h != 0xef) {
      break;
    }
    prefix += (h == 0xee) ? 2 : 9;  // cannot wrap: prefix < available before
  }
  return checkedAdd(prefix, checkedUntaggedSize(ptr + prefix, available - prefix));
}

}  // namespace

Validator::Validator(Options const* opts) : options(opts), nesting(0) {
  if (opts == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
}

void Validator::validateBufferLength(ValueLength needed, ValueLength available,
                                     bool isSubPart) {
  if (needed == available || (needed < available && isSubPart)) {
    return;
  }
  throwFit();
}

void Validator::validateSliceLength(uint8_t const* ptr, ValueLength available,
                                    bool isSubPart) {
  validateBufferLength(checkedByteSize(ptr, available), available, isSubPart);
}

bool Validator::validate(uint8_t const* ptr, ValueLength length, bool isSubPart) {
  if (length == 0) {
    throw Exception(Exception::ValidatorInvalidLength,
                    "length 0 is invalid for any Tulvex value");
  }
  uint8_t const h = *ptr;
  ValueType const t = SliceStaticData::TypeMap[h];
  if (t == ValueType::None && h != 0x00) {
    throw Exception(Exception::ValidatorInvalidType);
  }

  switch (t) {
    case ValueType::Array:
    case ValueType::Object: {
      if (nesting >= MaxNestingDepth) {
        throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage);
      }
      // Restores the depth on every exit, so a validator that threw can be reused.
      struct Level {
        int32_t& n;
        explicit Level(int32_t& c) : n(c) { ++n; }
        ~Level() { --n; }
      } level(nesting);
      if (t == ValueType::Array) {
        validateArray(ptr, length);
      } else {
        validateObject(ptr, length);
      }
      break;
    }
    case ValueType::External:
      if (options->disallowExternals) {
        throw Exception(Exception::BuilderExternalsDisallowed);
      }
      validateBufferLength(9, length, true);
      break;
    case ValueType::String: {
      ValueLength textLength;
      uint8_t const* text;
      if (h == 0xbf) {
        validateBufferLength(9, length, true);
        textLength = readUInt64(ptr + 1);
        validateBufferLength(checkedAdd(9, textLength), length, true);
        text = ptr + 9;
      } else {
        textLength = h - 0x40U;
        validateBufferLength(1 + textLength, length, true);
        text = ptr + 1;
      }
      if (options->validateUtf8Strings &&
          !ValidateUtf8String(text, static_cast<std::size_t>(textLength))) {
        throw Exception(Exception::InvalidUtf8Sequence);
      }
      break;
    }
    case ValueType::BCD:
      if (options->disallowBCD) {
        throw Exception(Exception::BuilderBCDDisallowed);
      }
      throw Exception(Exception::NotImplemented, "Not implemented");
    case ValueType::Custom:
      if (h >= 0xf4) {
        ValueLength const w = h <= 0xf6 ? 1 : (h <= 0xf9 ? 2 : (h <= 0xfc ? 4 : 8));
        validateBufferLength(1 + w, length, true);
        if (readIntegerFixed(ptr + 1, w) == 0) {
          throw Exception(Exception::ValidatorInvalidLength, "Invalid size for Custom type");
        }
      }
      break;
    case ValueType::Tagged:
      if (options->disallowTags) {
        throw Exception(Exception::BuilderTagsDisallowed);
      }
      // Only the tagged value's size is checked; its contents are not examined.
      if (h == 0xee) {
        validateBufferLength(3, length, true);
        ptr += 2;
        length -= 2;
      } else {
        validateBufferLength(10, length, true);
        ptr += 9;
        length -= 9;
      }
      break;
    default:
      break;
  }

  validateSliceLength(ptr, length, isSubPart);
  return true;
}

// Arrays and objects: placeholders that never pass until their checks exist.
void Validator::validateArray(uint8_t const* ptr, ValueLength) {
  if (*ptr == 0x01) {
    return;
  }
  throw Exception(Exception::NotImplemented, "Array validation is not available yet");
}

void Validator::validateObject(uint8_t const* ptr, ValueLength) {
  if (*ptr == 0x0a) {
    return;
  }
  throw Exception(Exception::NotImplemented, "Object validation is not available yet");
}

void Validator::validateCompactArray(uint8_t const*, ValueLength) {}
void Validator::validateUnindexedArray(uint8_t const*, ValueLength) {}
void Validator::validateIndexedArray(uint8_t const*, ValueLength) {}
void Validator::validateCompactObject(uint8_t const*, ValueLength) {}
void Validator::validateIndexedObject(uint8_t const*, ValueLength) {}

}  // namespace brenmoor::tulvex
