#pragma once

#include <cstdint>

#include "tulvex/Slice.h"

namespace brenmoor::tulvex {

/// Forward iterator over the members of an Array, in storage order.
/// Borrows the bytes of its slice.
class ArrayIterator {
 public:
  /// Throws InvalidValueType "Expecting Array slice" for other types.
  explicit ArrayIterator(Slice slice);

  ValueLength size() const noexcept { return _size; }
  ValueLength index() const noexcept { return _position; }
  bool valid() const noexcept { return _position < _size; }
  /// The current member; only while valid().
  Slice value() const;
  void next();

 private:
  Slice _slice;
  ValueLength _size;
  ValueLength _position;
  uint8_t const* _current;
};

/// Forward iterator over the key/value pairs of an Object, in storage order
/// (`useSequentialIteration`) or index-table order.
class ObjectIterator {
 public:
  /// Throws InvalidValueType "Expecting Object slice" for other types.
  ObjectIterator(Slice slice, bool useSequentialIteration = false);

  ValueLength size() const noexcept { return _size; }
  ValueLength index() const noexcept { return _position; }
  bool valid() const noexcept { return _position < _size; }
  /// The current key, through makeKey() when `translate` is set.
  Slice key(bool translate = true) const;
  /// The value after the current key.
  Slice value() const;
  void next();

 private:
  Slice _slice;
  ValueLength _size;
  ValueLength _position;
  uint8_t const* _current;
};

}  // namespace brenmoor::tulvex
