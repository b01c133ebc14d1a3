#include "tulvex/Slice.h"

#include "tulvex/AttributeTranslator.h"
#include "tulvex/Iterator.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

// The hash functions are expanded here, so that hashing the many 8-byte
// numbers and short keys of a document costs no library call each.
#define XXH_INLINE_ALL
#include <xxhash.h>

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
    0x80ULL,         0x8000ULL,         0x800000ULL,         0x80000000ULL,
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

} // namespace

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

// ---- positional access, iterators, lookup and hashing follow ----

namespace {

// First member of heads 0x02..0x12. Zero padding, when present, fills the
// header out to offset 9, so only the header ends 2, 3 and 5 are worth a test.
inline ValueLength unpaddedDataOffset(uint8_t const* start) noexcept {
  uint32_t const nominal = SliceStaticData::FirstSubMap[*start];
  if (nominal <= 2 && start[2] != 0x00) {
    return 2;
  }
  if (nominal <= 3 && start[3] != 0x00) {
    return 3;
  }
  if (nominal <= 5 && start[5] != 0x00) {
    return 5;
  }
  return 9;
}

// Member count of heads 0x06..0x12: after the byte length for widths below 8,
// in the last 8 bytes for width 8.
inline ValueLength indexedCount(uint8_t const* start, ValueLength width,
                                ValueLength byteLength) noexcept {
  return width < 8 ? readIntegerFixed(start + 1 + width, width)
                   : readUInt64(start + byteLength - 8);
}

// Offset of index entry 0 of a table of n entries of `width` bytes.
inline ValueLength indexTableBase(ValueLength width, ValueLength byteLength,
                                  ValueLength n) noexcept {
  return byteLength - n * width - (width == 8 ? 8 : 0);
}

// memcmp order of n bytes. Keys are mostly short and differ early, where a
// call to memcmp costs more than the comparison itself.
inline int compareKeyBytes(char const* a, char const* b, ValueLength n) noexcept {
  if (n > 32) {
    return std::memcmp(a, b, static_cast<std::size_t>(n));
  }
  while (n >= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    if (x != y) {
      // Byte-swapped, the first differing byte is the most significant.
      return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    a += 8;
    b += 8;
    n -= 8;
  }
  for (; n != 0; ++a, ++b, --n) {
    if (*a != *b) {
      return static_cast<int>(static_cast<uint8_t>(*a)) -
             static_cast<int>(static_cast<uint8_t>(*b));
    }
  }
  return 0;
}

// The value that follows a key.
inline Slice valueAfter(uint8_t const* key) {
  return Slice(key + Slice::byteSize(key));
}

[[noreturn]] void throwNotCompound() {
  throw Exception(Exception::InvalidValueType, "Expecting type Array or Object");
}

[[noreturn]] void throwNoTranslator() {
  throw Exception(Exception::NeedAttributeTranslator);
}

} // namespace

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

Slice Slice::get(StringRef const& attribute) const {
  uint8_t const h = *_start;
  if (SliceStaticData::TypeMap[h] != ValueType::Object) {
    throw Exception(Exception::InvalidValueType, "Expecting Object");
  }
  if (h == 0x0a) {
    return Slice();
  }
  if (h == 0x14) {
    return getFromCompactObject(attribute);
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(_start + 1, w);
  ValueLength const n = indexedCount(_start, w, byteLength);

  if (n == 1) {
    // A single pair has no useful index table: look at the key directly.
    Slice const key(_start + unpaddedDataOffset(_start));
    if (key.isString()) {
      return key.isEqualStringUnchecked(attribute) ? valueAfter(key._start) : Slice();
    }
    if (key.isUInt() || key.isSmallInt()) {
      if (Options::Defaults.attributeTranslator == nullptr) {
        throwNoTranslator();
      }
      return key.translateUnchecked().isEqualString(attribute) ? valueAfter(key._start) : Slice();
    }
    return Slice();
  }

  ValueLength const ieBase = indexTableBase(w, byteLength, n);
  if (n >= 4 && h <= 0x0e) {
    switch (w) {
    case 1:
      return searchObjectKeyBinary<1>(attribute, ieBase, n);
    case 2:
      return searchObjectKeyBinary<2>(attribute, ieBase, n);
    case 4:
      return searchObjectKeyBinary<4>(attribute, ieBase, n);
    default:
      return searchObjectKeyBinary<8>(attribute, ieBase, n);
    }
  }
  return searchObjectKeyLinear(attribute, ieBase, w, n);
}

namespace {

// isEqualStringUnchecked for a head already known to be a String, with the
// length test before any call: scans mostly meet keys of another length.
inline bool stringKeyEquals(uint8_t const* key, StringRef const& attribute) noexcept {
  uint8_t const h = *key;
  ValueLength const length = h != 0xbf ? h - 0x40U : readUInt64(key + 1);
  if (length != attribute.size()) {
    return false;
  }
  char const* text = reinterpret_cast<char const*>(key + (h != 0xbf ? 1 : 9));
  return length == 0 || std::memcmp(text, attribute.data(), static_cast<std::size_t>(length)) == 0;
}

inline bool isStringHead(uint8_t h) noexcept {
  return h >= 0x40 && h <= 0xbf;
}

template <ValueLength W>
Slice scanIndexTable(uint8_t const* start, StringRef const& attribute, ValueLength ieBase,
                     ValueLength n) {
  bool const haveTranslator = Options::Defaults.attributeTranslator != nullptr;
  uint8_t const* const table = start + ieBase;
  for (ValueLength i = 0; i < n; ++i) {
    uint8_t const* const key = start + readIntegerFixed<W>(table + i * W);
    ValueType const t = SliceStaticData::TypeMap[*key];
    if (t == ValueType::String) {
      if (stringKeyEquals(key, attribute)) {
        return valueAfter(key);
      }
    } else if (t == ValueType::UInt || t == ValueType::SmallInt) {
      if (!haveTranslator) {
        throwNoTranslator();
      }
      if (Slice(key).translateUnchecked().isEqualString(attribute)) {
        return valueAfter(key);
      }
    } else {
      // Not a key at all: the object is not what it claims to be.
      return Slice();
    }
  }
  return Slice();
}

} // namespace

Slice Slice::getFromCompactObject(StringRef const& attribute) const {
  for (ObjectIterator it(*this, false); it.valid(); it.next()) {
    Slice const key = it.key(false);
    bool const match = isStringHead(key.head()) ? stringKeyEquals(key.start(), attribute)
                                                : key.makeKey().isEqualString(attribute);
    if (match) {
      return it.value();
    }
  }
  return Slice();
}

Slice Slice::searchObjectKeyLinear(StringRef const& attribute, ValueLength ieBase,
                                   ValueLength width, ValueLength n) const {
  switch (width) {
  case 1:
    return scanIndexTable<1>(_start, attribute, ieBase, n);
  case 2:
    return scanIndexTable<2>(_start, attribute, ieBase, n);
  case 4:
    return scanIndexTable<4>(_start, attribute, ieBase, n);
  default:
    return scanIndexTable<8>(_start, attribute, ieBase, n);
  }
}

template <ValueLength W>
Slice Slice::searchObjectKeyBinary(StringRef const& attribute, ValueLength ieBase,
                                   ValueLength n) const {
  bool const haveTranslator = Options::Defaults.attributeTranslator != nullptr;
  uint8_t const* const base = _start;
  uint8_t const* const table = base + ieBase;
  char const* const wanted = attribute.data();
  ValueLength const wantedLength = attribute.size();
  int64_t l = 0;
  int64_t r = static_cast<int64_t>(n) - 1;
  int64_t i = r / 2;
  do {
    uint8_t const* const key = base + readIntegerFixed<W>(table + static_cast<ValueLength>(i) * W);
    // Large tables miss the cache: fetch both possible next entries while
    // this key is compared.
    __builtin_prefetch(table + static_cast<ValueLength>(l + (i - 1 - l) / 2) * W);
    __builtin_prefetch(table + static_cast<ValueLength>(i + 1 + (r - i - 1) / 2) * W);
    uint8_t const kh = *key;
    int res;
    if (kh >= 0x40 && kh <= 0xbf) {
      // compareStringUnchecked, spelled out: this is the hot loop of lookups.
      ValueLength length;
      char const* text;
      if (kh != 0xbf) {
        length = kh - 0x40U;
        text = reinterpret_cast<char const*>(key + 1);
      } else {
        length = readUInt64(key + 1);
        text = reinterpret_cast<char const*>(key + 9);
      }
      ValueLength const common = length < wantedLength ? length : wantedLength;
      res = compareKeyBytes(text, wanted, common);
      if (res == 0) {
        res = length < wantedLength ? -1 : (length > wantedLength ? 1 : 0);
      }
    } else {
      if (!haveTranslator) {
        throwNoTranslator();
      }
      res = Slice(key).translateUnchecked().compareString(attribute);
    }
    if (res == 0) {
      return valueAfter(key);
    }
    if (res > 0) {
      r = i - 1;
    } else {
      l = i + 1;
    }
    i = l + (r - l) / 2;
  } while (r >= l);
  return Slice();
}

template Slice Slice::searchObjectKeyBinary<1>(StringRef const&, ValueLength, ValueLength) const;
template Slice Slice::searchObjectKeyBinary<2>(StringRef const&, ValueLength, ValueLength) const;
template Slice Slice::searchObjectKeyBinary<4>(StringRef const&, ValueLength, ValueLength) const;
template Slice Slice::searchObjectKeyBinary<8>(StringRef const&, ValueLength, ValueLength) const;

namespace {

// The two hash widths differ in the hash function, the object marker block
// and the one-byte shortcut; the combination of members is the same.
template <typename H> struct HashWidth;

template <> struct HashWidth<uint64_t> {
  using ObjectBlock = uint64_t;
  static constexpr ObjectBlock objectMarker = 0xf00ba44ba5ULL;

  static uint64_t raw(void const* p, std::size_t n, uint64_t seed) noexcept {
    return XXH64(p, n, seed);
  }
};

template <> struct HashWidth<uint32_t> {
  using ObjectBlock = uint32_t;
  static constexpr ObjectBlock objectMarker = 0x0ba44ba5U;

  static uint32_t raw(void const* p, std::size_t n, uint32_t seed) noexcept {
    return XXH32(p, n, seed);
  }
};

constexpr uint64_t ArrayMarker = 0xba5bedf00dULL;

template <typename H> inline H hashDouble(double d, H seed) noexcept {
  // x86-64 stores the binary64 pattern least significant byte first, as hashed.
  return HashWidth<H>::raw(&d, sizeof(d), seed);
}

// Byte size with the one-load case kept out of the call.
inline ValueLength sizeAt(uint8_t const* p) {
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[*p];
  if (fixed != 0) {
    return fixed;
  }
  // Long strings are what string-heavy documents are made of.
  return *p == 0xbf ? 9 + readUInt64(p + 1) : Slice::byteSize(p);
}

// Numbers by value, everything else by its bytes.
template <typename H> inline H hashScalar(uint8_t const* p, H seed) {
  uint8_t const h = *p;
  switch (SliceStaticData::TypeMap[h]) {
  // What getIntUnchecked and getUIntUnchecked read, without the calls.
  case ValueType::Int:
    return hashDouble<H>(static_cast<double>(readInt(p)), seed);
  case ValueType::SmallInt:
    return hashDouble<H>(static_cast<double>(readSmallInt(h)), seed);
  case ValueType::UInt:
    return hashDouble<H>(static_cast<double>(readIntegerFixed(p + 1, h - 0x27U)), seed);
  case ValueType::Double:
    return HashWidth<H>::raw(p + 1, 8, seed);
  default: {
    ValueLength const size = sizeAt(p);
    if constexpr (sizeof(H) == 8) {
      if (size == 1 && seed == Slice::defaultSeed64) {
        return SliceStaticData::PrecalculatedHashesForDefaultSeed[h];
      }
    }
    return HashWidth<H>::raw(p, static_cast<std::size_t>(size), seed);
  }
  }
}

// An object key, turned into its String first.
template <typename H> inline H hashKey(uint8_t const* key, H seed) {
  bool const isString = *key >= 0x40 && *key <= 0xbf;
  return hashScalar<H>(isString ? key : Slice(key).makeKey().start(), seed);
}

template <typename H> inline H hashArrayCount(uint64_t count, H seed) noexcept {
  uint64_t const block = count ^ ArrayMarker;
  return HashWidth<H>::raw(&block, sizeof(block), seed);
}

template <typename H> inline H hashObjectCount(uint64_t count, H seed) noexcept {
  using Block = typename HashWidth<H>::ObjectBlock;
  Block const block = static_cast<Block>(count) ^ HashWidth<H>::objectMarker;
  return HashWidth<H>::raw(&block, sizeof(block), seed);
}

// Member count and first member in storage order, as the iterators find them
// (and with their errors).
struct Members {
  ValueLength count;
  uint8_t const* first;
};

inline Members arrayMembers(uint8_t const* p) {
  ArrayIterator const it{Slice(p)};
  return {it.size(), it.valid() ? it.value().start() : nullptr};
}

inline Members objectMembers(uint8_t const* p) {
  ObjectIterator const it(Slice(p), true);
  return {it.size(), it.valid() ? it.key(false).start() : nullptr};
}

[[noreturn]] void throwTooDeep() {
  throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage);
}

// One array or object being hashed.
template <typename H> struct HashLevel {
  uint8_t const* next; // next member (array) or key (object), in storage order
  ValueLength remaining;
  H h;  // running hash
  H h0; // object: the seed of every key
  H kh; // object: hash of the key whose value is being hashed
  bool object;
};

// The levels of a walk: on the thread's stack for the depths documents
// have, on the heap beyond, so that nesting never costs stack.
template <typename H> class HashLevels {
public:
  static constexpr std::size_t Inline = 32;

  HashLevels() noexcept = default;
  HashLevels(HashLevels const&) = delete;
  HashLevels& operator=(HashLevels const&) = delete;

  bool empty() const noexcept { return _size == 0; }

  HashLevel<H>& top() noexcept { return _levels[_size - 1]; }

  void push(HashLevel<H> const& level) {
    if (_size == _capacity) {
      spill();
    }
    _levels[_size++] = level;
  }

  void pop() noexcept { --_size; }

  std::size_t size() const noexcept { return _size; }

private:
  __attribute__((noinline)) void spill() {
    if (static_cast<int>(_size) >= MaxNestingDepth) {
      throwTooDeep();
    }
    bool const first = _levels == _inline;
    _heap.resize(std::min<std::size_t>(2 * _capacity, MaxNestingDepth));
    if (first) {
      std::copy(_inline, _inline + _size, _heap.data());
    }
    _levels = _heap.data();
    _capacity = _heap.size();
  }

  HashLevel<H> _inline[Inline];
  std::vector<HashLevel<H>> _heap;
  HashLevel<H>* _levels = _inline;
  std::size_t _size = 0;
  std::size_t _capacity = Inline;
};

inline bool isCompoundHead(uint8_t head) noexcept {
  // Heads 0x01..0x14 are all arrays and objects.
  return head != 0x00 && head <= 0x14;
}

// Opens an array or object: its count block hashed with `seed`.
template <typename H> void openLevel(HashLevels<H>& levels, uint8_t const* p, H seed) {
  // As deep as the validator allows, and no deeper.
  if (static_cast<int>(levels.size()) >= MaxNestingDepth) {
    throwTooDeep();
  }
  if (SliceStaticData::TypeMap[*p] == ValueType::Array) {
    Members const m = arrayMembers(p);
    levels.push({m.first, m.count, hashArrayCount<H>(m.count, seed), 0, 0, false});
  } else {
    Members const m = objectMembers(p);
    H const h0 = hashObjectCount<H>(m.count, seed);
    levels.push({m.first, m.count, h0, h0, 0, true});
  }
}

// Arrays seed each member with the running hash, so member order counts;
// objects seed every key with h0 and combine pairs by XOR, so pair order
// does not. The walk keeps its levels in HashLevels, never recursing.
template <typename H> H hashValue(uint8_t const* p, H seed) {
  if (!isCompoundHead(*p)) {
    return hashScalar<H>(p, seed);
  }
  HashLevels<H> levels;
  openLevel<H>(levels, p, seed);
  while (true) {
    HashLevel<H>* l = &levels.top();
    bool descended = false;
    if (!l->object) {
      while (l->remaining != 0) {
        uint8_t const* const member = l->next;
        if (--l->remaining != 0) {
          l->next = member + sizeAt(member);
        }
        if (isCompoundHead(*member)) {
          openLevel<H>(levels, member, l->h);
          descended = true;
          break;
        }
        l->h ^= hashScalar<H>(member, l->h);
      }
    } else {
      while (l->remaining != 0) {
        uint8_t const* const key = l->next;
        uint8_t const* const value = key + sizeAt(key);
        if (--l->remaining != 0) {
          l->next = value + sizeAt(value);
        }
        H const kh = hashKey<H>(key, l->h0);
        if (isCompoundHead(*value)) {
          l->kh = kh;
          openLevel<H>(levels, value, kh);
          descended = true;
          break;
        }
        l->h ^= kh ^ hashScalar<H>(value, kh);
      }
    }
    if (descended) {
      continue;
    }
    // The level is complete: fold its hash into the one that holds it.
    H const result = l->h;
    levels.pop();
    if (levels.empty()) {
      return result;
    }
    HashLevel<H>& parent = levels.top();
    parent.h ^= parent.object ? parent.kh ^ result : result;
  }
}

} // namespace

uint64_t Slice::normalizedHash(uint64_t seed) const {
  return hashValue<uint64_t>(_start, seed);
}

uint32_t Slice::normalizedHash32(uint32_t seed) const {
  return hashValue<uint32_t>(_start, seed);
}

} // namespace brenmoor::tulvex
