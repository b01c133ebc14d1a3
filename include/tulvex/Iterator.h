#pragma once

#include "tulvex/Slice.h"

#include <cstdint>

namespace brenmoor::tulvex {

/// Forward iterator over the members of an Array, in storage order.
/// Borrows the bytes of its slice; trusts their structure.
class ArrayIterator {
public:
  /// Throws InvalidValueType "Expecting Array slice" for other types, and
  /// InternalError "Invalid data for Array" when the members of an array
  /// without index table have no size.
  explicit ArrayIterator(Slice slice);

  ValueLength size() const noexcept { return _size; }

  ValueLength index() const noexcept { return _position; }

  bool valid() const noexcept { return _position < _size; }

  /// The current member; only while valid().
  Slice value() const { return _current != nullptr ? Slice(_current) : _slice.getNth(_position); }

  /// Steps to the next member; only while valid().
  void next() {
    ++_position;
    if (_position < _size && _current != nullptr) {
      _current += Slice::byteSize(_current);
    }
  }

private:
  Slice _slice;
  ValueLength _size;
  ValueLength _position;
  // Current member while walking storage order, else null.
  uint8_t const* _current;
};

/// Forward iterator over the key/value pairs of an Object, in storage order
/// (`useSequentialIteration`) or index-table order. Compact objects have no
/// index table and are always walked in storage order. Borrows the bytes of
/// its slice; trusts their structure.
class ObjectIterator {
public:
  /// Throws InvalidValueType "Expecting Object slice" for other types.
  ObjectIterator(Slice slice, bool useSequentialIteration = false);

  ValueLength size() const noexcept { return _size; }

  ValueLength index() const noexcept { return _position; }

  bool valid() const noexcept { return _position < _size; }

  /// The current key, through makeKey() when `translate` is set (and then
  /// throwing as makeKey does); only while valid().
  Slice key(bool translate = true) const {
    Slice const k = rawKey();
    return translate ? k.makeKey() : k;
  }

  /// The value after the current key; only while valid().
  Slice value() const {
    uint8_t const* k = rawKey().start();
    return Slice(k + Slice::byteSize(k));
  }

  /// Steps to the next pair; only while valid().
  void next() {
    ++_position;
    if (_position < _size && _current != nullptr) {
      _current += Slice::byteSize(_current);
      _current += Slice::byteSize(_current);
    }
  }

private:
  Slice rawKey() const {
    if (_current != nullptr) {
      return Slice(_current);
    }
    // One read of the index table, whose place and width are known.
    uint8_t const* entry = _table + _position * _width;
    ValueLength offset;
    switch (_width) {
    case 1:
      offset = *entry;
      break;
    case 2:
      offset = readIntegerFixed(entry, 2);
      break;
    case 4:
      offset = readIntegerFixed(entry, 4);
      break;
    default:
      offset = readIntegerFixed(entry, 8);
      break;
    }
    return Slice(_slice.start() + offset);
  }

  Slice _slice;
  ValueLength _size;
  ValueLength _position;
  // Current key while walking storage order, else null.
  uint8_t const* _current;
  // Index table and its entry width, when walking in index-table order.
  uint8_t const* _table;
  ValueLength _width;
};

} // namespace brenmoor::tulvex
