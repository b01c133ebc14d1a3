// Key lookup in objects: binary search of sorted index tables, scans of the
// others and of compact objects.

#include "SliceInternals.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Iterator.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"

#include <cstring>

namespace brenmoor::tulvex {

using namespace slice_internals;
using namespace format;

namespace {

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

} // namespace

Slice Slice::get(StringRef const& attribute) const {
  uint8_t const h = *_start;
  if (SliceStaticData::TypeMap[h] != ValueType::Object) {
    throw Exception(Exception::InvalidValueType, "Expecting Object");
  }
  if (h == head::EmptyObject) {
    return Slice();
  }
  if (h == head::CompactObject) {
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
  if (n >= 4 && isSortedObject(h)) {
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
  ValueLength const length = stringLength(key);
  if (length != attribute.size()) {
    return false;
  }
  char const* text = stringText(key);
  return length == 0 || std::memcmp(text, attribute.data(), static_cast<std::size_t>(length)) == 0;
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
    if (isStringHead(kh)) {
      // compareStringUnchecked, spelled out: this is the hot loop of lookups.
      ValueLength const length = stringLength(key);
      char const* const text = stringText(key);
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

} // namespace brenmoor::tulvex
