/*
 * Reads one encoded value in place through _start, which points at its head byte. Typed getters
 * test the head, throw InvalidValueType on a mismatch and decode the bytes behind it; the
 * Unchecked string functions leave that test to the caller, and the Unchecked integer ones return
 * 0 instead. Positional access goes through getNthOffset, which finds a member by arithmetic,
 * index table or walking, and getNth, getNthKey and getNthValue build on that offset. Stored
 * lengths are taken as they are, so the bytes must be well formed beforehand.
 */
#include "tulvex/Slice.h"

#include "SliceInternals.h"
#include "tulvex/AttributeTranslator.h"
#include "tulvex/Iterator.h"

#include <cstring>
#include <ostream>

namespace brenmoor::tulvex {

using namespace slice_internals;
using namespace format;

// Each of these values is complete in its head byte: SmallInt 0x30 already means 0, and
// ShortString 0x40 means a text of length 0. Static storage keeps slices that point here valid.
uint8_t const Slice::noneSliceData[1] = {head::None};
uint8_t const Slice::illegalSliceData[1] = {head::Illegal};
uint8_t const Slice::nullSliceData[1] = {head::Null};
uint8_t const Slice::falseSliceData[1] = {head::False};
uint8_t const Slice::trueSliceData[1] = {head::True};
uint8_t const Slice::zeroSliceData[1] = {head::SmallInt};
uint8_t const Slice::emptyStringSliceData[1] = {head::ShortString};
uint8_t const Slice::emptyArraySliceData[1] = {head::EmptyArray};
uint8_t const Slice::emptyObjectSliceData[1] = {head::EmptyObject};
uint8_t const Slice::minKeySliceData[1] = {head::MinKey};
uint8_t const Slice::maxKeySliceData[1] = {head::MaxKey};

namespace {
[[noreturn]] void throwOutOfRange() {
  throw Exception(Exception::NumberOutOfRange, "Number out of range");
}
} // namespace

bool Slice::isTrue() const noexcept {
  return *_start == head::True;
}

bool Slice::isFalse() const noexcept {
  return *_start == head::False;
}

bool Slice::isCompact() const noexcept {
  return format::isCompact(*_start);
}

// An empty object has its own head, 0x0a, outside the sorted range 0x0b-0x0e, so it reports false.
bool Slice::isSorted() const noexcept {
  return isSortedObject(*_start);
}

ValueLength Slice::variableByteSize(uint8_t const* start) {
  return valueByteSize(start);
}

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
  // The payload follows the one-byte head and may be unaligned, so it is copied out rather than
  // read through a double pointer.
  std::memcpy(&d, _start + 1, sizeof(d));
  return d;
}

int64_t Slice::getInt() const {
  uint8_t const h = *_start;
  if (format::isInt(h)) {
    return readInt(_start);
  }
  if (format::isUInt(h)) {
    uint64_t const v = readUInt(_start);
    // 2^63 is the first value int64_t cannot hold; 2^63 - 1 still passes.
    if (v >= (1ULL << 63)) {
      throwOutOfRange();
    }
    return static_cast<int64_t>(v);
  }
  if (format::isSmallInt(h)) {
    return readSmallInt(h);
  }
  throw Exception(Exception::InvalidValueType, "Expecting type Int");
}

uint64_t Slice::getUInt() const {
  uint8_t const h = *_start;
  if (format::isUInt(h)) {
    return readUInt(_start);
  }
  if (format::isInt(h)) {
    int64_t const v = readInt(_start);
    if (v < 0) {
      throwOutOfRange();
    }
    return static_cast<uint64_t>(v);
  }
  if (isNonNegativeSmallInt(h)) {
    return h - head::SmallInt;
  }
  // Only -6 to -1 get here, since 0 to 9 returned above. They are numbers of the wrong range, not
  // of the wrong type, hence the different exception.
  if (format::isSmallInt(h)) {
    throwOutOfRange();
  }
  throw Exception(Exception::InvalidValueType, "Expecting type UInt");
}

int64_t Slice::getSmallInt() const {
  uint8_t const h = *_start;
  if (format::isSmallInt(h)) {
    return readSmallInt(h);
  }
  // Wider integers are accepted too, and getInt supplies the range check for a large UInt.
  if (format::isInt(h) || format::isUInt(h)) {
    return getInt();
  }
  throw Exception(Exception::InvalidValueType, "Expecting type SmallInt");
}

template <> double Slice::getNumber<double>() const {
  uint8_t const h = *_start;
  if (format::isInt(h)) {
    return static_cast<double>(readInt(_start));
  }
  if (format::isUInt(h)) {
    return static_cast<double>(readUInt(_start));
  }
  if (format::isSmallInt(h)) {
    return static_cast<double>(readSmallInt(h));
  }
  if (h == head::Double) {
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
  // The payload is the address itself, so the result points to memory outside this value, which
  // must still be alive when the caller uses it.
  std::memcpy(&p, _start + 1, sizeof(p));
  return p;
}

uint8_t const* Slice::getBinary(ValueLength& length) const {
  if (!isBinary()) {
    throw Exception(Exception::InvalidValueType, "Expecting type Binary");
  }
  // The head gives the width of the length field. For 0xc1 the width is 2, so the length is in
  // bytes 1 and 2 and the data starts at offset 3. The result points into the slice and is not a
  // copy.
  ValueLength const w = lengthFieldWidth(*_start);
  length = readIntegerFixed(_start + 1, w);
  return _start + 1 + w;
}

// Unlike getUInt, this does not convert Int heads: a positive Int also yields 0, which cannot be
// told from a stored 0.
uint64_t Slice::getUIntUnchecked() const noexcept {
  uint8_t const h = *_start;
  if (format::isUInt(h)) {
    return readUInt(_start);
  }
  if (isNonNegativeSmallInt(h)) {
    return h - head::SmallInt;
  }
  return 0;
}

int64_t Slice::getIntUnchecked() const noexcept {
  uint8_t const h = *_start;
  if (format::isInt(h)) {
    return readInt(_start);
  }
  return getSmallIntUnchecked();
}

int64_t Slice::getSmallIntUnchecked() const noexcept {
  uint8_t const h = *_start;
  if (format::isSmallInt(h)) {
    return readSmallInt(h);
  }
  if (format::isInt(h)) {
    return readInt(_start);
  }
  if (format::isUInt(h)) {
    // No range check here, in contrast to getInt: a UInt of 2^63 or more does not keep its value.
    return static_cast<int64_t>(readUInt(_start));
  }
  return 0;
}

char const* Slice::getString(ValueLength& length) const {
  uint8_t const h = *_start;
  if (isStringHead(h)) {
    length = stringLength(_start);
    return stringText(_start);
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

int Slice::compareStringUnchecked(StringRef const& value) const noexcept {
  ValueLength const length = stringLength(_start);
  char const* p = stringText(_start);
  // Only the shared prefix is compared bytewise; on a tie the shorter text sorts first, so "ab"
  // against "abc" gives -1. An empty prefix skips memcmp, which requires valid pointers even for
  // zero bytes.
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
  ValueLength const length = stringLength(_start);
  char const* p = stringText(_start);
  // Unequal lengths settle the answer without touching the text, and memcmp below relies on both
  // sides having the same length.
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
  // The translator is used without a null test, so callers must make sure one is set, as
  // translate() does. An id without a translation gives a default-constructed Slice, not an
  // exception.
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
  // Non-string keys need a translator: translate() throws NeedAttributeTranslator without one, and
  // InvalidValueType if the key is neither UInt nor SmallInt.
  return translate();
}

uint64_t Slice::getFirstTag() const noexcept {
  // A result of 0 can mean either no tag or a stored tag number 0. Only the outermost tag is read.
  return isTag(*_start) ? tagNumber(_start) : 0;
}

Slice Slice::skipTags() const noexcept {
  return Slice(format::skipTags(_start));
}

// ---- positional access ----

ValueLength Slice::dataOffset() const noexcept {
  uint8_t const h = *_start;
  if (format::isCompact(h)) {
    return compactDataOffset(_start);
  }
  // These heads may have zero padding after the header, so the real start has to be probed; the
  // table alone gives just the nominal offset.
  if (hasLengthField(h)) {
    return unpaddedDataOffset(_start);
  }
  return h < std::size(SliceStaticData::FirstSubMap) ? SliceStaticData::FirstSubMap[h] : 0;
}

ValueLength Slice::length() const {
  uint8_t const h = *_start;
  if (!isCompound(h)) {
    throwNotCompound();
  }
  if (isEmptyCompound(h)) {
    return 0;
  }
  if (format::isCompact(h)) {
    return compactCount(_start);
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(_start + 1, w);
  if (isUnindexedArray(h)) {
    ValueLength const offset = unpaddedDataOffset(_start);
    // Unindexed arrays store no count, so it is derived from the first member's size. A byte
    // length of 8 with data at offset 2 and 2-byte members gives (8 - 2) / 2 = 3. The zero test
    // guards the division.
    ValueLength const s = valueByteSize(_start + offset);
    if (s == 0) {
      throw Exception(Exception::InternalError, "Invalid data for Array");
    }
    return (byteLength - offset) / s;
  }
  return indexedCount(_start, w, byteLength);
}

ValueLength Slice::getNthOffset(ValueLength index) const {
  uint8_t const h = *_start;
  if (format::isCompact(h)) {
    return getNthOffsetFromCompact(index);
  }
  if (isEmptyCompound(h)) {
    throw Exception(Exception::IndexOutOfBounds);
  }
  if (!hasLengthField(h)) {
    throwNotCompound();
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(_start + 1, w);
  if (isUnindexedArray(h)) {
    // Every member has the size of the first one.
    ValueLength const offset = unpaddedDataOffset(_start);
    ValueLength const s = valueByteSize(_start + offset);
    if (s == 0) {
      throw Exception(Exception::InternalError, "Invalid data for compact object");
    }
    if (index >= (byteLength - offset) / s) {
      throw Exception(Exception::IndexOutOfBounds);
    }
    // With offset 2 and 2-byte members, index 2 lies at 2 + 2 * 2 = 6.
    return offset + index * s;
  }
  ValueLength const n = indexedCount(_start, w, byteLength);
  if (index >= n) {
    throw Exception(Exception::IndexOutOfBounds);
  }
  // The only member starts where the data starts, so no index entry is read.
  if (n == 1) {
    return unpaddedDataOffset(_start);
  }
  // Entries hold offsets relative to _start. With width 1, byte length 14 and 3 members, the table
  // starts at 11 and the entry for index 2 is byte 13. For width 8 the table ends 8 bytes earlier,
  // because the count sits last.
  return readIntegerFixed(_start + indexTableBase(w, byteLength, n) + index * w, w);
}

ValueLength Slice::getNthOffsetFromCompact(ValueLength index) const {
  ValueLength const byteLength = readVarintForward(_start + 1);
  ValueLength const n = readVarintReversed(_start + byteLength - 1);
  if (index >= n) {
    throw Exception(Exception::IndexOutOfBounds);
  }
  ValueLength offset = 1 + varintLength(byteLength);
  bool const isObject = *_start == head::CompactObject;
  // Compact values have no index table, so the cost grows with the index. In an object each step
  // passes a key and its value: index 2 skips four values and lands on the third key.
  for (ValueLength i = 0; i < index; ++i) {
    offset += valueByteSize(_start + offset);
    if (isObject) {
      offset += valueByteSize(_start + offset);
    }
  }
  return offset;
}

Slice Slice::getNth(ValueLength index) const {
  return Slice(_start + getNthOffset(index));
}

Slice Slice::getNthKey(ValueLength index, bool translate) const {
  // For an object the offset leads to the key. The head is not checked to be an object, so on an
  // array this gives the member itself.
  Slice const key(_start + getNthOffset(index));
  return translate ? key.makeKey() : key;
}

Slice Slice::getNthValue(ValueLength index) const {
  return valueAfter(_start + getNthOffset(index));
}

} // namespace brenmoor::tulvex
