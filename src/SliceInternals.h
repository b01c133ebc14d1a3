// Reading helpers shared by the Slice units (readers, positional access,
// key lookup, hashing) that need the Slice and iterator classes; the facts
// of the format itself are in Format.h. Private to the library.
#pragma once

#include "Format.h"
#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/Slice.h"
#include "tulvex/SliceStaticData.h"
#include "tulvex/tulvex-common.h"

namespace brenmoor::tulvex::slice_internals {

using format::Members;

// The value that follows a key.
inline Slice valueAfter(uint8_t const* key) {
  return Slice(key + format::valueByteSize(key));
}

// Any array or object, with the iterators' errors for the others.
inline Members storageMembers(uint8_t const* p) {
  uint8_t const h = *p;
  if (format::inRange(h, format::head::IndexedArray, format::head::CompactObject) &&
      h != format::head::EmptyObject) {
    return format::headerMembers(p);
  }
  if (SliceStaticData::TypeMap[h] == ValueType::Object) {
    ObjectIterator const it(Slice(p), true);
    return {it.size(), it.valid() ? it.key(false).start() : nullptr};
  }
  ArrayIterator const it{Slice(p)};
  return {it.size(), it.valid() ? it.value().start() : nullptr};
}

[[noreturn]] inline void throwNotCompound() {
  throw Exception(Exception::InvalidValueType, "Expecting type Array or Object");
}

[[noreturn]] inline void throwNoTranslator() {
  throw Exception(Exception::NeedAttributeTranslator);
}

} // namespace brenmoor::tulvex::slice_internals
