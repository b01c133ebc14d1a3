#include "tulvex/Iterator.h"

namespace brenmoor::tulvex {

namespace {

// Member count and first member of a non-empty, non-compact compound value
// (heads 0x02..0x12 except 0x0a).
struct Layout {
  ValueLength count;
  ValueLength offset;
};

Layout indexedLayout(Slice slice, char const* noSizeMessage) {
  uint8_t const* start = slice.start();
  uint8_t const h = *start;
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(start + 1, w);
  ValueLength const offset = slice.dataOffset();
  if (h <= 0x05) {
    // No count field: all members have the size of the first one.
    ValueLength const s = Slice::byteSize(start + offset);
    if (s == 0) {
      throw Exception(Exception::InternalError, noSizeMessage);
    }
    return {(byteLength - offset) / s, offset};
  }
  ValueLength const n =
      w < 8 ? readIntegerFixed(start + 1 + w, w) : readUInt64(start + byteLength - 8);
  return {n, offset};
}

// Member count of a compact value, stored backwards at its end.
ValueLength compactCount(uint8_t const* start) noexcept {
  return readVarintReversed(start + readVarintForward(start + 1) - 1);
}

} // namespace

ArrayIterator::ArrayIterator(Slice slice)
    : _slice(slice), _size(0), _position(0), _current(nullptr) {
  uint8_t const h = slice.head();
  if (SliceStaticData::TypeMap[h] != ValueType::Array) {
    throw Exception(Exception::InvalidValueType, "Expecting Array slice");
  }
  if (h == 0x01) {
    return;
  }
  if (h == 0x13) {
    _size = compactCount(slice.start());
    if (_size != 0) {
      _current = slice.start() + slice.dataOffset();
    }
    return;
  }
  Layout const layout = indexedLayout(slice, "Invalid data for Array");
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
  if (h == 0x0a) {
    return;
  }
  if (h == 0x14) {
    _size = compactCount(slice.start());
    if (_size != 0) {
      _current = slice.start() + slice.dataOffset();
    }
    return;
  }
  // Objects always have a count field, so the size message is never used.
  Layout const layout = indexedLayout(slice, "Invalid data for Object");
  _size = layout.count;
  if (_size == 0) {
    return;
  }
  // A single member comes first in either order.
  if (useSequentialIteration || _size == 1) {
    _current = slice.start() + layout.offset;
    return;
  }
  uint8_t const* start = slice.start();
  ValueLength const w = SliceStaticData::WidthMap[h];
  ValueLength const byteLength = readIntegerFixed(start + 1, w);
  _table = start + byteLength - _size * w - (w == 8 ? 8 : 0);
  _width = w;
}

} // namespace brenmoor::tulvex
