#include "tulvex/Slice.h"

#include <algorithm>
#include <ostream>

#include "tulvex/AttributeTranslator.h"

namespace brenmoor::tulvex {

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

namespace {

// Thresholds 2^(8n-1) from which an n-byte Int pattern (n = 1..7) is negative.
constexpr uint64_t maxValues[7] = {
    0x80ULL,         0x8000ULL,         0x800000ULL,          0x80000000ULL,
    0x8000000000ULL, 0x800000000000ULL, 0x80000000000000ULL,
};

// Int heads 0x20..0x27: the stored two's complement value.
int64_t readInt(uint8_t const* start) noexcept {
  uint8_t const h = *start;
  uint64_t const v = readIntegerFixed(start + 1, h - 0x1fU);
  if (h == 0x27) {
    return static_cast<int64_t>(v);
  }
  uint64_t const m = maxValues[h - 0x20];
  if (v >= m) {
    // v - 2m, computed without signed overflow.
    return -static_cast<int64_t>(2 * m - v);
  }
  return static_cast<int64_t>(v);
}

int64_t readSmallInt(uint8_t h) noexcept {
  return h <= 0x39 ? static_cast<int64_t>(h - 0x30) : static_cast<int64_t>(h) - 0x40;
}

}  // namespace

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

template <>
double Slice::getNumber<double>() const {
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

std::string Slice::copyString() const { return std::string(stringView()); }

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
}  // namespace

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

// ---- positional access, iterators, lookup and hashing follow ----

}  // namespace brenmoor::tulvex
