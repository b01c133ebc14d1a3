#include "tulvex/Slice.h"

#include "SliceInternals.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Iterator.h"

#include <cstring>
#include <ostream>

namespace brenmoor::tulvex {

using namespace slice_internals;

uint8_t const Slice::noneSliceData[1] = {0x00};
uint8_t const Slice::illegalSliceData[1] = {0x17};
uint8_t const Slice::nullSliceData[1] = {0x18};
uint8_t const Slice::falseSliceData[1] = {0x19};
uint8_t const Slice::trueSliceData[1] = {0x1a};
uint8_t const Slice::zeroSliceData[1] = {0x30};
uint8_t const Slice::emptyStringSliceData[1] = {0x40};
uint8_t const Slice::emptyArraySliceData[1] = {0x01};
uint8_t const Slice::emptyObjectSliceData[1] = {0x0a};
uint8_t const Slice::minKeySliceData[1] = {0x1e};
uint8_t const Slice::maxKeySliceData[1] = {0x1f};

bool Slice::getBool() const {
  if (!isBool()) {
    throw Exception(Exception::InvalidValueType, "Expecting type Bool");
  }
  return isTrue();
}

double Slice::getDouble() const {
  if (!isDouble()) {
    throw Exception(Exception::InvalidValueType, "Expecting type Double");
  }
  double d;
  std::memcpy(&d, _start + 1, sizeof(d));
  return d;
}

int64_t Slice::getInt() const {
  uint8_t const h = *_start;
  if (h >= 0x20 && h <= 0x27) {
    return readInt(_start);
  }
  if (h >= 0x28 && h <= 0x2f) {
    uint64_t const v = readIntegerFixed(_start + 1, h - 0x27U);
    if (v >= (1ULL << 63)) {
      throw Exception(Exception::NumberOutOfRange, "Number out of range");
    }
    return static_cast<int64_t>(v);
  }
  if (h >= 0x30 && h <= 0x3f) {
    return readSmallInt(h);
  }
  throw Exception(Exception::InvalidValueType, "Expecting type Int");
}

uint64_t Slice::getUInt() const {
  uint8_t const h = *_start;
  if (h >= 0x28 && h <= 0x2f) {
    return readIntegerFixed(_start + 1, h - 0x27U);
  }
  if (h >= 0x20 && h <= 0x27) {
    int64_t const v = readInt(_start);
    if (v < 0) {
      throw Exception(Exception::NumberOutOfRange, "Number out of range");
    }
    return static_cast<uint64_t>(v);
  }
  if (h >= 0x30 && h <= 0x39) {
    return h - 0x30U;
  }
  if (h >= 0x3a && h <= 0x3f) {
    throw Exception(Exception::NumberOutOfRange, "Number out of range");
  }
  throw Exception(Exception::InvalidValueType, "Expecting type UInt");
}

int64_t Slice::getSmallInt() const {
  uint8_t const h = *_start;
  if (h >= 0x30 && h <= 0x3f) {
    return readSmallInt(h);
  }
  if (h >= 0x20 && h <= 0x2f) {
    return getInt();
  }
  throw Exception(Exception::InvalidValueType, "Expecting type SmallInt");
}

template <> double Slice::getNumber<double>() const {
  uint8_t const h = *_start;
  if (h >= 0x20 && h <= 0x27) {
    return static_cast<double>(readInt(_start));
  }
  if (h >= 0x28 && h <= 0x2f) {
    return static_cast<double>(readIntegerFixed(_start + 1, h - 0x27U));
  }
  if (h >= 0x30 && h <= 0x3f) {
    return static_cast<double>(readSmallInt(h));
  }
  if (h == 0x1b) {
    double d;
    std::memcpy(&d, _start + 1, sizeof(d));
    return d;
  }
  throw Exception(Exception::InvalidValueType, "Expecting numeric type");
}

int64_t Slice::getUTCDate() const {
  if (!isUTCDate()) {
    throw Exception(Exception::InvalidValueType, "Expecting type UTCDate");
  }
  return static_cast<int64_t>(readUInt64(_start + 1));
}

uint8_t const* Slice::getExternal() const {
  if (!isExternal()) {
    throw Exception(Exception::InvalidValueType, "Expecting type External");
  }
  uint8_t const* p;
  std::memcpy(&p, _start + 1, sizeof(p));
  return p;
}

uint8_t const* Slice::getBinary(ValueLength& length) const {
  if (!isBinary()) {
    throw Exception(Exception::InvalidValueType, "Expecting type Binary");
  }
  ValueLength const w = *_start - 0xbfU;
  length = readIntegerFixed(_start + 1, w);
  return _start + 1 + w;
}

uint64_t Slice::getUIntUnchecked() const noexcept {
  uint8_t const h = *_start;
  if (h >= 0x28 && h <= 0x2f) {
    return readIntegerFixed(_start + 1, h - 0x27U);
  }
  if (h >= 0x30 && h <= 0x39) {
    return h - 0x30U;
  }
  return 0;
}

int64_t Slice::getIntUnchecked() const noexcept {
  uint8_t const h = *_start;
  if (h >= 0x20 && h <= 0x27) {
    return readInt(_start);
  }
  return getSmallIntUnchecked();
}

int64_t Slice::getSmallIntUnchecked() const noexcept {
  uint8_t const h = *_start;
  if (h >= 0x30 && h <= 0x3f) {
    return readSmallInt(h);
  }
  if (h >= 0x20 && h <= 0x27) {
    return readInt(_start);
  }
  if (h >= 0x28 && h <= 0x2f) {
    return static_cast<int64_t>(readIntegerFixed(_start + 1, h - 0x27U));
  }
  return 0;
}

char const* Slice::getString(ValueLength& length) const {
  uint8_t const h = *_start;
  if (h >= 0x40 && h <= 0xbe) {
    length = h - 0x40U;
    return reinterpret_cast<char const*>(_start + 1);
  }
  if (h == 0xbf) {
    length = readUInt64(_start + 1);
    return reinterpret_cast<char const*>(_start + 9);
  }
  throw Exception(Exception::InvalidValueType, "Expecting type String");
}

ValueLength Slice::getStringLength() const {
  ValueLength length;
  getString(length);
  return length;
}

std::string_view Slice::stringView() const {
  ValueLength length;
  char const* p = getString(length);
  return std::string_view(p, static_cast<std::size_t>(length));
}

std::string Slice::copyString() const {
  return std::string(stringView());
}

namespace {
// Text of a slice already known to be a String.
inline char const* stringData(uint8_t const* start, ValueLength& length) noexcept {
  if (*start == 0xbf) {
    length = readUInt64(start + 1);
    return reinterpret_cast<char const*>(start + 9);
  }
  length = *start - 0x40U;
  return reinterpret_cast<char const*>(start + 1);
}
} // namespace

int Slice::compareStringUnchecked(StringRef const& value) const noexcept {
  ValueLength length;
  char const* p = stringData(_start, length);
  ValueLength const common = std::min(length, value.size());
  int const res = common == 0 ? 0 : std::memcmp(p, value.data(), static_cast<std::size_t>(common));
  if (res != 0) {
    return res;
  }
  return length < value.size() ? -1 : (length > value.size() ? 1 : 0);
}

int Slice::compareString(StringRef const& value) const {
  if (!isString()) {
    throw Exception(Exception::InvalidValueType, "Expecting type String");
  }
  return compareStringUnchecked(value);
}

bool Slice::isEqualStringUnchecked(StringRef const& value) const noexcept {
  ValueLength length;
  char const* p = stringData(_start, length);
  if (length != value.size()) {
    return false;
  }
  return length == 0 || std::memcmp(p, value.data(), static_cast<std::size_t>(length)) == 0;
}

bool Slice::isEqualString(StringRef const& value) const {
  if (!isString()) {
    throw Exception(Exception::InvalidValueType, "Expecting type String");
  }
  return isEqualStringUnchecked(value);
}

Slice Slice::translateUnchecked() const {
  uint8_t const* p = Options::Defaults.attributeTranslator->translate(getUIntUnchecked());
  return p == nullptr ? Slice() : Slice(p);
}

Slice Slice::translate() const {
  ValueType const t = type();
  if (t != ValueType::UInt && t != ValueType::SmallInt) {
    throw Exception(Exception::InvalidValueType, "Cannot translate key of this type");
  }
  if (Options::Defaults.attributeTranslator == nullptr) {
    throw Exception(Exception::NeedAttributeTranslator);
  }
  return translateUnchecked();
}

Slice Slice::makeKey() const {
  if (isString()) {
    return *this;
  }
  return translate();
}

uint64_t Slice::getFirstTag() const noexcept {
  uint8_t const h = *_start;
  if (h == 0xee) {
    return _start[1];
  }
  if (h == 0xef) {
    return readUInt64(_start + 1);
  }
  return 0;
}

Slice Slice::skipTags() const noexcept {
  uint8_t const* p = _start;
  while (true) {
    if (*p == 0xee) {
      p += 2;
    } else if (*p == 0xef) {
      p += 9;
    } else {
      return Slice(p);
    }
  }
}

// ---- positional access ----

ValueLength Slice::dataOffset() const noexcept {
  uint8_t const h = *_start;
  if (h == 0x13 || h == 0x14) {
    return 1 + varintLength(readVarintForward(_start + 1));
  }
  if (h >= 0x02 && h <= 0x12 && h != 0x0a) {
    return unpaddedDataOffset(_start);
  }
  return h < 0x20 ? SliceStaticData::FirstSubMap[h] : 0;
}

ValueLength Slice::length() const {
  uint8_t const h = *_start;
  if (h == 0x00 || h > 0x14) {
    throwNotCompound();
  }
  if (h == 0x01 || h == 0x0a) {
    return 0;
  }
  if (h == 0x13 || h == 0x14) {
    return readVarintReversed(_start + readVarintForward(_start + 1) - 1);
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(_start + 1, w);
  if (h <= 0x05) {
    ValueLength const offset = unpaddedDataOffset(_start);
    ValueLength const s = byteSize(_start + offset);
    if (s == 0) {
      throw Exception(Exception::InternalError, "Invalid data for Array");
    }
    return (byteLength - offset) / s;
  }
  return indexedCount(_start, w, byteLength);
}

ValueLength Slice::getNthOffset(ValueLength index) const {
  uint8_t const h = *_start;
  if (h == 0x13 || h == 0x14) {
    return getNthOffsetFromCompact(index);
  }
  if (h == 0x01 || h == 0x0a) {
    throw Exception(Exception::IndexOutOfBounds);
  }
  if (h == 0x00 || h > 0x12) {
    throwNotCompound();
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(_start + 1, w);
  if (h <= 0x05) {
    // Every member has the size of the first one.
    ValueLength const offset = unpaddedDataOffset(_start);
    ValueLength const s = byteSize(_start + offset);
    if (s == 0) {
      throw Exception(Exception::InternalError, "Invalid data for compact object");
    }
    if (index >= (byteLength - offset) / s) {
      throw Exception(Exception::IndexOutOfBounds);
    }
    return offset + index * s;
  }
  ValueLength const n = indexedCount(_start, w, byteLength);
  if (index >= n) {
    throw Exception(Exception::IndexOutOfBounds);
  }
  if (n == 1) {
    return unpaddedDataOffset(_start);
  }
  return readIntegerFixed(_start + indexTableBase(w, byteLength, n) + index * w, w);
}

ValueLength Slice::getNthOffsetFromCompact(ValueLength index) const {
  ValueLength const byteLength = readVarintForward(_start + 1);
  ValueLength const n = readVarintReversed(_start + byteLength - 1);
  if (index >= n) {
    throw Exception(Exception::IndexOutOfBounds);
  }
  ValueLength offset = 1 + varintLength(byteLength);
  bool const isObject = *_start == 0x14;
  for (ValueLength i = 0; i < index; ++i) {
    offset += byteSize(_start + offset);
    if (isObject) {
      offset += byteSize(_start + offset);
    }
  }
  return offset;
}

Slice Slice::getNth(ValueLength index) const {
  return Slice(_start + getNthOffset(index));
}

Slice Slice::getNthKey(ValueLength index, bool translate) const {
  Slice const key(_start + getNthOffset(index));
  return translate ? key.makeKey() : key;
}

Slice Slice::getNthValue(ValueLength index) const {
  return valueAfter(_start + getNthOffset(index));
}

} // namespace brenmoor::tulvex
