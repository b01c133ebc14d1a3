#include "tulvex/Iterator.h"

#include "Format.h"

namespace brenmoor::tulvex {

using namespace format;

namespace {

// Member count and offset of the first member of a non-empty compound value.
struct Layout {
  ValueLength count;
  ValueLength offset;
};

Layout memberLayout(Slice slice, char const* noSizeMessage) {
  uint8_t const* start = slice.start();
  uint8_t const h = *start;
  if (isCompact(h)) {
    return {compactCount(start), compactDataOffset(start)};
  }
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(start + 1, w);
  ValueLength const offset = unpaddedDataOffset(start);
  if (isUnindexedArray(h)) {
    // No count field: all members have the size of the first one.
    ValueLength const s = valueByteSize(start + offset);
    if (s == 0) {
      throw Exception(Exception::InternalError, noSizeMessage);
    }
    return {(byteLength - offset) / s, offset};
  }
  return {indexedCount(start, w, byteLength), offset};
}

} // namespace

ArrayIterator::ArrayIterator(Slice slice)
    : _slice(slice), _size(0), _position(0), _current(nullptr) {
  uint8_t const h = slice.head();
  if (SliceStaticData::TypeMap[h] != ValueType::Array) {
    throw Exception(Exception::InvalidValueType, "Expecting Array slice");
  }
  if (h == head::EmptyArray) {
    return;
  }
  Layout const layout = memberLayout(slice, "Invalid data for Array");
  _size = layout.count;
  if (_size != 0) {
    _current = slice.start() + layout.offset;
  }
}

ObjectIterator::ObjectIterator(Slice slice, bool useSequentialIteration)
    : _slice(slice), _size(0), _position(0), _current(nullptr), _table(nullptr), _width(0) {
  uint8_t const h = slice.head();
  if (SliceStaticData::TypeMap[h] != ValueType::Object) {
    throw Exception(Exception::InvalidValueType, "Expecting Object slice");
  }
  if (h == head::EmptyObject) {
    return;
  }
  // Objects always have a count field, so the size message is never used.
  Layout const layout = memberLayout(slice, "Invalid data for Object");
  _size = layout.count;
  if (_size == 0) {
    return;
  }
  // A single member comes first in either order; compact objects have no
  // index table.
  if (useSequentialIteration || _size == 1 || h == head::CompactObject) {
    _current = slice.start() + layout.offset;
    return;
  }
  uint8_t const* start = slice.start();
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(start + 1, w);
  _table = start + indexTableBase(w, byteLength, _size);
  _width = w;
}

} // namespace brenmoor::tulvex
