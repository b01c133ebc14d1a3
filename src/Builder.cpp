#include "tulvex/Builder.h"

#include "Format.h"
#include "tulvex/AttributeTranslator.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace brenmoor::tulvex {

using namespace format;

namespace {

// With the wide room, compounds of this many member bytes or more pad.
constexpr ValueLength PadInsteadOfMoving = 4096;

/// Bytes needed to hold `v` as an unsigned integer (at least 1).
unsigned unsignedWidth(uint64_t v) noexcept {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) {
    ++n;
  }
  return n;
}

void storeUInt(uint8_t* p, uint64_t v, unsigned width) noexcept {
  // The widths of lengths, counts and table entries as single stores
  // (little-endian host); other widths byte by byte.
  switch (width) {
  case 1:
    p[0] = static_cast<uint8_t>(v);
    return;
  case 2: {
    auto const x = static_cast<uint16_t>(v);
    std::memcpy(p, &x, 2);
    return;
  }
  case 4: {
    auto const x = static_cast<uint32_t>(v);
    std::memcpy(p, &x, 4);
    return;
  }
  case 8:
    std::memcpy(p, &v, 8);
    return;
  default:
    for (unsigned i = 0; i < width; ++i) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}

/// Largest byte length a length field of `width` bytes can hold.
constexpr ValueLength maxForWidth(unsigned width) noexcept {
  return width >= 8 ? ~ValueLength{0} : (ValueLength{1} << (8 * width)) - 1;
}

/// The first 8 bytes of a text as a big-endian number, zero-filled: numbers
/// compare like the texts' first 8 bytes, with a shorter text first unless a
/// zero byte follows in the longer one, so unequal prefixes decide the order.
uint64_t keyPrefix(char const* text, ValueLength length) noexcept {
  uint64_t v = 0;
  if (length >= 8) {
    std::memcpy(&v, text, 8);
  } else if (length != 0) {
    std::memcpy(&v, text, static_cast<std::size_t>(length));
  }
  return __builtin_bswap64(v);
}

/// keyPrefix for a text inside the builder's buffer, which close() has grown
/// by at least 8 bytes past the written end: a fixed 8-byte load is safe.
uint64_t keyPrefixInBuffer(char const* text, ValueLength length) noexcept {
  uint64_t v;
  std::memcpy(&v, text, 8);
  if (length < 8) {
    v &= (uint64_t{1} << (8 * length)) - 1;
  }
  return __builtin_bswap64(v);
}

/// Byte order of the texts, the shorter first when one is a prefix of the
/// other (the order of sorted index tables).
bool keyLess(uint64_t pa, char const* a, ValueLength la, uint64_t pb, char const* b,
             ValueLength lb) noexcept {
  if (pa != pb) {
    return pa < pb;
  }
  ValueLength const n = std::min(la, lb);
  if (n > 8) {
    int const c = std::memcmp(a + 8, b + 8, static_cast<std::size_t>(n - 8));
    if (c != 0) {
      return c < 0;
    }
  }
  return la < lb;
}

/// Equality of two texts of `len` bytes without a library call for short
/// ones; reads nothing outside either text.
bool sameBytes(char const* a, char const* b, ValueLength len) noexcept {
  if (len < 8) {
    for (ValueLength i = 0; i < len; ++i) {
      if (a[i] != b[i]) {
        return false;
      }
    }
    return true;
  }
  if (len > 64) {
    return std::memcmp(a, b, static_cast<std::size_t>(len)) == 0;
  }
  uint64_t x, y;
  for (ValueLength i = 0; i + 8 <= len; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      return false;
    }
  }
  std::memcpy(&x, a + len - 8, 8);
  std::memcpy(&y, b + len - 8, 8);
  return x == y;
}

bool keyEqual(char const* a, ValueLength la, char const* b, ValueLength lb) noexcept {
  return la == lb && (la == 0 || std::memcmp(a, b, static_cast<std::size_t>(la)) == 0);
}

} // namespace

// close() in the header writes these heads as numbers.
static_assert(head::EmptyArray == 0x01 && head::EmptyObject == 0x0a);

Builder::Builder(Options const* options) : _options(options) {
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
}

inline ValueLength Builder::firstMemberOffset(ValueLength header, bool padsLarge,
                                              ValueLength dataLength, bool needsPadding) noexcept {
  if (needsPadding || (padsLarge && dataLength >= PadInsteadOfMoving)) {
    return WideHeaderRoom;
  }
  return header;
}

void Builder::setOptions(Options const* options) {
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
  _options = options;
}

void Builder::clear() noexcept {
  _pos = 0;
  _stack.clear();
  _index.clear();
  _keys.clear();
  _tagsPending = false;
}

void Builder::reserve(ValueLength bytes) {
  ensure(bytes);
}

void Builder::grow(ValueLength more) {
  ValueLength const needed = _pos + more;
  if (needed < _pos) {
    throw Exception(Exception::InternalError, "Builder buffer size overflow");
  }
  ValueLength size = std::max<ValueLength>(_buffer.size() * 2, 64);
  size = std::max(size, needed);
  _buffer.grow(static_cast<std::size_t>(size), static_cast<std::size_t>(_pos));
}

// ---- state ----

Slice Builder::slice() const {
  if (!isSealed()) {
    throw Exception(Exception::BuilderNotSealed);
  }
  return Slice(_buffer.data());
}

uint8_t const* Builder::data() const {
  if (!isSealed()) {
    throw Exception(Exception::BuilderNotSealed);
  }
  return _buffer.data();
}

ValueLength Builder::size() const {
  if (!isSealed()) {
    throw Exception(Exception::BuilderNotSealed);
  }
  return _pos;
}

std::vector<uint8_t> Builder::steal() {
  if (!isSealed()) {
    throw Exception(Exception::BuilderNotSealed);
  }
  std::vector<uint8_t> out(_buffer.data(), _buffer.data() + _pos);
  _buffer.release();
  clear();
  return out;
}

std::string Builder::toByteString() const {
  uint8_t const* p = data();
  return std::string(reinterpret_cast<char const*>(p), static_cast<std::size_t>(_pos));
}

// ---- bookkeeping ----

void Builder::throwError(Exception::ExceptionType code) {
  throw Exception(code);
}

void Builder::beginTopLevelValue() const {
  if (_pos != 0 && !_tagsPending) {
    // A finished top-level value: a second one needs an enclosing compound.
    throw Exception(Exception::BuilderNeedOpenCompound);
  }
}

// ---- keys ----

void Builder::addKey(uint64_t id) {
  checkKeyAllowed();
  ensure(9);
  _index.push_back(_pos - _stack.back().start);
  if (id >= 1 && id <= SmallIntMax) {
    _buffer[_pos++] = static_cast<uint8_t>(head::SmallInt + id);
  } else {
    unsigned const w = unsignedWidth(id);
    _buffer[_pos++] = static_cast<uint8_t>(head::UInt - 1 + w);
    storeUInt(at(_pos), id, w);
    _pos += w;
  }
  _stack.back().keyWritten = true;
}

void Builder::addKey(Slice key) {
  checkKeyAllowed();
  uint8_t const h = key.head();
  if (key.isString()) {
    addKey(key.stringView());
  } else if (key.isUInt()) {
    addKey(key.getUIntUnchecked());
  } else if (inRange(h, head::SmallInt + 1, head::NegativeSmallInt - 1)) {
    addKey(static_cast<uint64_t>(h - head::SmallInt));
  } else {
    throw Exception(Exception::BuilderKeyMustBeString);
  }
}

// ---- scalars ----

void Builder::add(Slice value) {
  ValueLength const len = value.byteSize();
  uint8_t const* src = value.start();
  uint8_t const* base = _buffer.data();
  bool const inside = !_buffer.empty() && src >= base && src < base + _buffer.size();
  ValueLength const srcOffset = inside ? static_cast<ValueLength>(src - base) : 0;
  ensure(len);
  if (inside) {
    src = _buffer.data() + srcOffset;
  }
  beginValue();
  std::memmove(at(_pos), src, static_cast<std::size_t>(len));
  _pos += len;
  endValue();
}

void Builder::addUTCDate(int64_t millisecondsSinceEpoch) {
  ensure(9);
  beginValue();
  _buffer[_pos] = head::UTCDate;
  storeUInt(at(_pos + 1), static_cast<uint64_t>(millisecondsSinceEpoch), 8);
  _pos += 9;
  endValue();
}

void Builder::addBinary(uint8_t const* data, ValueLength length) {
  unsigned const w = unsignedWidth(length);
  ensure(1 + w + length);
  beginValue();
  _buffer[_pos] = static_cast<uint8_t>(head::Binary - 1 + w);
  storeUInt(at(_pos + 1), length, w);
  if (length != 0) {
    std::memmove(at(_pos + 1 + w), data, static_cast<std::size_t>(length));
  }
  _pos += 1 + w + length;
  endValue();
}

void Builder::addMinKey() {
  ensure(1);
  beginValue();
  _buffer[_pos++] = head::MinKey;
  endValue();
}

void Builder::addMaxKey() {
  ensure(1);
  beginValue();
  _buffer[_pos++] = head::MaxKey;
  endValue();
}

void Builder::addExternal(uint8_t const* address) {
  if (_options->disallowExternals) {
    throw Exception(Exception::BuilderExternalsDisallowed);
  }
  ensure(9);
  beginValue();
  _buffer[_pos] = head::External;
  uint64_t const v = reinterpret_cast<uintptr_t>(address);
  storeUInt(at(_pos + 1), v, 8);
  _pos += 9;
  endValue();
}

void Builder::addCustom(uint8_t const* bytes, ValueLength length) {
  if (length == 0 || bytes == nullptr || bytes[0] < head::FixedCustom) {
    throw Exception(Exception::BuilderUnexpectedType);
  }
  uint8_t const h = bytes[0];
  ValueLength expected;
  if (h < head::Custom) {
    expected = SliceStaticData::FixedTypeLengths[h];
  } else {
    ValueLength const w = lengthFieldWidth(h);
    if (length < 1 + w) {
      throw Exception(Exception::BuilderUnexpectedValue);
    }
    ValueLength const payload = readIntegerFixed(bytes + 1, w);
    if (payload == 0 || payload > length) {
      throw Exception(Exception::BuilderUnexpectedValue);
    }
    expected = 1 + w + payload;
  }
  if (expected != length) {
    throw Exception(Exception::BuilderUnexpectedValue);
  }
  ensure(length);
  beginValue();
  std::memmove(at(_pos), bytes, static_cast<std::size_t>(length));
  _pos += length;
  endValue();
}

void Builder::addTag(uint64_t tag) {
  if (_options->disallowTags) {
    throw Exception(Exception::BuilderTagsDisallowed);
  }
  ensure(9);
  if (!_tagsPending) {
    beginValue();
  }
  if (tag < 256) {
    _buffer[_pos] = head::Tag;
    _buffer[_pos + 1] = static_cast<uint8_t>(tag);
    _pos += 2;
  } else {
    _buffer[_pos] = head::Tag8;
    storeUInt(at(_pos + 1), tag, 8);
    _pos += 9;
  }
  _tagsPending = true;
}

// ---- compounds ----

void Builder::openCompound(bool isObject) {
  ensure(WideHeaderRoom);
  if (_stack.size() == _stack.capacity()) {
    // Grow geometrically here so that push_back below cannot fail.
    _stack.reserve(_stack.size() * 2 + 8);
  }
  beginValue();
  uint32_t const context = openContext();
  uint8_t const room = headerRoom(context);
  _stack.push_back(Frame{_pos, _index.size(), isObject, false, room, context});
  _tagsPending = false;
  _pos += room;
}

void Builder::openArray() {
  openCompound(false);
}

void Builder::openObject() {
  openCompound(true);
}

void Builder::openArray(std::string_view key) {
  addKey(key);
  openCompound(false);
}

void Builder::openObject(std::string_view key) {
  addKey(key);
  openCompound(true);
}

void Builder::closeArray() {
  if (_stack.empty()) {
    throw Exception(Exception::BuilderNeedOpenCompound);
  }
  if (_stack.back().isObject) {
    throw Exception(Exception::BuilderNeedOpenArray);
  }
  close();
}

void Builder::closeObject() {
  if (_stack.empty()) {
    throw Exception(Exception::BuilderNeedOpenCompound);
  }
  if (!_stack.back().isObject) {
    throw Exception(Exception::BuilderNeedOpenObject);
  }
  close();
}

namespace {

/// Whether the `n` members at offsets `idx` (ascending, the last ending at
/// `end`) all have one size: an array of them needs no index table.
[[gnu::always_inline]] inline bool sameSizeMembers(ValueLength const* idx, std::size_t n,
                                                   ValueLength end) noexcept {
  ValueLength const itemSize = (n > 1 ? idx[1] : end) - idx[0];
  bool sameSize = end - idx[n - 1] == itemSize;
  for (std::size_t i = 1; sameSize && i < n; ++i) {
    sameSize = idx[i] - idx[i - 1] == itemSize;
  }
  return sameSize;
}

/// Writes an index table of `n` entries of `w` bytes and returns its end:
/// entry i is the offset of member order[i] (of member i when not
/// `Ordered`) plus `shift` (modulo 2^64, so it may move offsets down).
template <bool Ordered>
[[gnu::always_inline]] inline uint8_t* writeTable(uint8_t* table, ValueLength const* idx,
                                                  uint32_t const* order, std::size_t n, unsigned w,
                                                  ValueLength shift) noexcept {
  auto const entry = [&](std::size_t i) {
    if constexpr (Ordered) {
      return idx[order[i]] + shift;
    } else {
      return idx[i] + shift;
    }
  };
  // Each entry is a whole little-endian store (the host's order); the
  // per-byte loop is left for the 8-byte table.
  if (w == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      table[i] = static_cast<uint8_t>(entry(i));
    }
    return table + n;
  }
  if (w == 2) {
    for (std::size_t i = 0; i < n; ++i, table += 2) {
      auto const v = static_cast<uint16_t>(entry(i));
      std::memcpy(table, &v, 2);
    }
    return table;
  }
  if (w == 4) {
    for (std::size_t i = 0; i < n; ++i, table += 4) {
      auto const v = static_cast<uint32_t>(entry(i));
      std::memcpy(table, &v, 4);
    }
    return table;
  }
  for (std::size_t i = 0; i < n; ++i, table += w) {
    storeUInt(table, entry(i), w);
  }
  return table;
}

} // namespace

void Builder::closeMembers() {
  if (_stack.empty()) {
    throw Exception(Exception::BuilderNeedOpenCompound);
  }
  // A reference, not a copy: copying would load the flag bytes just stored
  // as one wide word, which stalls on store forwarding.
  Frame const& f = _stack.back();
  if (_tagsPending || (f.isObject && f.keyWritten)) {
    throw Exception(Exception::BuilderNeedSubvalue);
  }
  layOutAndPop();
  endValue();
}

[[gnu::always_inline]] inline void Builder::layOutAndPop() {
  Frame const& f = _stack.back();
  std::size_t const n = _index.size() - f.indexStart;
  // The largest layout widens the header to 9 bytes and adds an index table
  // of 8-byte entries and an 8-byte count; growing first keeps every later
  // step free of failures (and leaves 8 bytes to read behind every key).
  ensure(static_cast<ValueLength>(n) * 8 + 8 + WideHeaderRoom);
  if (f.isObject) {
    closeObjectLayout(f);
  } else {
    closeArrayLayout(f);
  }
  popUnchecked(f.indexStart); // f dangles from here on
}

// Most compounds of a document are small: a 1-byte length (and count), no
// padding, at most a 1-byte table behind the members, and a room in front
// of the members that was learnt from their siblings and fits the header.
// The unchecked close lays those out itself, without calls, and hands
// everything else on to closeOtherUnchecked() in a tail call.

void Builder::closeMembersUnchecked() {
  Frame const& f = _stack.back();
  std::size_t const n = _index.size() - f.indexStart;
  ValueLength const dataLength = _pos - f.start - f.room;
  // Behind the end: the table, and the 16-byte reads of the keys (from each
  // key's head, up to 15 bytes past the last one's end).
  if (dataLength + n > 0xff - SmallHeaderRoom || _pos + n + 16 > _buffer.size() ||
      _options->buildCompact) {
    closeOtherUnchecked();
    return;
  }
  uint8_t* const p = _buffer.data() + f.start;
  ValueLength* const idx = _index.data() + f.indexStart;
  ValueLength header = SmallHeaderRoom;
  std::size_t entries = n;
  uint8_t headByte;
  if (f.isObject) {
    // The first member is a key, never the padding byte.
    Options const& o = *_options;
    if (f.room != SmallHeaderRoom) {
      closeOtherUnchecked();
      return;
    }
    headByte = o.buildUnsorted ? head::UnsortedObject : head::SortedObject;
    if (n != 1) {
      if (o.checkAttributeUniqueness) {
        closeOtherUnchecked();
        return;
      }
      if (!o.buildUnsorted) {
        // Two short String keys whose first 8 bytes differ, most pairs:
        // one comparison puts them in order.
        uint8_t const h0 = p[idx[0]];
        uint8_t const h1 = p[idx[1]];
        if (n != 2 || !isShortString(h0) || !isShortString(h1)) {
          closeOtherUnchecked();
          return;
        }
        uint64_t const p0 =
            keyPrefixInBuffer(reinterpret_cast<char const*>(p + idx[0] + 1), shortStringLength(h0));
        uint64_t const p1 =
            keyPrefixInBuffer(reinterpret_cast<char const*>(p + idx[1] + 1), shortStringLength(h1));
        if (p0 == p1) {
          closeOtherUnchecked();
          return;
        }
        if (p1 < p0) {
          std::swap(idx[0], idx[1]);
        }
      }
    }
  } else {
    if (p[f.room] == head::None) {
      closeOtherUnchecked(); // padded
      return;
    }
    ValueLength const end = _pos - f.start;
    bool const sameSize = sameSizeMembers(idx, n, end);
    headByte = head::IndexedArray;
    if (sameSize) {
      // Without index table: a head and a 1-byte length.
      header = 2;
      entries = 0;
      headByte = head::UnindexedArray;
    }
    if (f.room != header) {
      closeOtherUnchecked();
      return;
    }
  }
  uint8_t* const table = p + header + dataLength;
  if (entries == 2) {
    table[0] = static_cast<uint8_t>(idx[0]);
    table[1] = static_cast<uint8_t>(idx[1]);
  } else {
    for (std::size_t i = 0; i < entries; ++i) {
      table[i] = static_cast<uint8_t>(idx[i]);
    }
  }
  p[0] = headByte;
  p[1] = static_cast<uint8_t>(header + dataLength + entries);
  if (entries != 0) {
    p[2] = static_cast<uint8_t>(n);
  }
  _pos = f.start + header + dataLength + entries;
  learnRoom(f, header);
  popUnchecked(f.indexStart);
}

namespace {

/// Puts the offsets of `n` (2..4) short String keys at `base` in key order
/// when their first 8 bytes all differ, which then decide the order alone;
/// false, with nothing changed, otherwise. Checking more keys against a
/// remembered order (knownKeyOrder) costs less than sorting them here.
bool sortByPrefixes(uint8_t const* base, ValueLength* idx, std::size_t n) noexcept {
  constexpr std::size_t MaxKeys = 4;
  if (n > MaxKeys) {
    return false;
  }
  uint64_t prefix[MaxKeys];
  ValueLength offset[MaxKeys];
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t const h = base[idx[i]];
    if (!isShortString(h)) {
      return false;
    }
    uint64_t const v =
        keyPrefixInBuffer(reinterpret_cast<char const*>(base + idx[i] + 1), shortStringLength(h));
    std::size_t j = i;
    for (; j > 0 && v < prefix[j - 1]; --j) {
      prefix[j] = prefix[j - 1];
      offset[j] = offset[j - 1];
    }
    if (j > 0 && v == prefix[j - 1]) {
      return false;
    }
    prefix[j] = v;
    offset[j] = idx[i];
  }
  std::memcpy(idx, offset, n * sizeof(ValueLength));
  return true;
}

} // namespace

void Builder::closeOtherUnchecked() {
  // Compounds of fewer than PadInsteadOfMoving bytes of members pad only
  // when their first member starts with the padding byte: otherwise their
  // header is the narrowest that fits, of 1 or 2 bytes per field here.
  Frame const& f = _stack.back();
  std::size_t const n = _index.size() - f.indexStart;
  ValueLength const dataLength = _pos - f.start - f.room;
  Options const& o = *_options;
  uint8_t* const p = _buffer.data() + f.start;
  // Behind the end: a table of 2-byte entries moved up by up to 3 bytes,
  // and the 16-byte reads of the keys.
  if (o.buildCompact || dataLength >= PadInsteadOfMoving || _pos + 2 * n + 16 > _buffer.size() ||
      (f.isObject ? n > 1 && o.checkAttributeUniqueness : p[f.room] == head::None)) {
    layOutAndPop();
    return;
  }
  ValueLength* const idx = _index.data() + f.indexStart;
  uint32_t const* order = nullptr;
  bool indexed = true;
  unsigned k = 0; // the fields' width is 1 << k
  uint8_t headByte;
  if (f.isObject) {
    if (!o.buildUnsorted && n > 1 && !sortByPrefixes(p, idx, n)) {
      order = orderKeys(f, n, true, false);
    }
    k = SmallHeaderRoom + dataLength + n <= 0xff ? 0 : 1;
    headByte =
        static_cast<uint8_t>((o.buildUnsorted ? head::UnsortedObject : head::SortedObject) + k);
  } else {
    ValueLength const end = _pos - f.start;
    bool const sameSize = sameSizeMembers(idx, n, end);
    if (sameSize) {
      indexed = false;
      k = 2 + dataLength <= 0xff ? 0 : 1;
      headByte = static_cast<uint8_t>(head::UnindexedArray + k);
    } else {
      k = SmallHeaderRoom + dataLength + n <= 0xff ? 0 : 1;
      headByte = static_cast<uint8_t>(head::IndexedArray + k);
    }
  }
  unsigned const w = 1U << k;
  ValueLength const header = indexed ? 1 + 2 * w : 1 + w;
  if (f.room != header) {
    moveBytes(p + header, reinterpret_cast<char const*>(p + f.room), dataLength);
  }
  ValueLength const shift = header - f.room; // modulo 2^64
  uint8_t* const table = p + header + dataLength;
  std::size_t const entries = indexed ? n : 0;
  if (order != nullptr) {
    writeTable<true>(table, idx, order, entries, w, shift);
  } else {
    writeTable<false>(table, idx, order, entries, w, shift);
  }
  ValueLength const byteLength = header + dataLength + (entries << k);
  p[0] = headByte;
  storeUInt(p + 1, byteLength, w);
  if (indexed) {
    storeUInt(p + 1 + w, n, w);
  }
  _pos = f.start + byteLength;
  learnRoom(f, header);
  popUnchecked(f.indexStart);
}

bool Builder::closeSmallPair() noexcept {
  Frame const& f = _stack.back();
  Options const& o = *_options;
  if (_tagsPending || f.keyWritten || o.checkAttributeUniqueness) {
    return false;
  }
  uint8_t* const p = _buffer.data() + f.start;
  if (o.buildCompact) {
    // The head and a 1-byte length in front of the members, and the count
    // in the byte behind them, which must be there.
    ValueLength const dataLength = _pos - f.start - CompactSmallRoom;
    if (f.room != CompactSmallRoom || dataLength > 124 || _pos + 1 > _buffer.size()) {
      return false;
    }
    p[0] = head::CompactObject;
    p[1] = static_cast<uint8_t>(dataLength + 3);
    p[CompactSmallRoom + dataLength] = 2;
    _pos = f.start + dataLength + 3;
    learnRoom(f, CompactSmallRoom);
  } else {
    ValueLength const dataLength = _pos - f.start - SmallHeaderRoom;
    // The header and the table of 1-byte entries, which the room and the
    // ensured bytes behind the keys (read 8 at a time) must hold.
    if (f.room != SmallHeaderRoom || dataLength + 2 > 0xff - SmallHeaderRoom ||
        _pos + 8 + 2 > _buffer.size()) {
      return false;
    }
    ValueLength const* const idx = _index.data() + f.indexStart;
    ValueLength a = idx[0];
    ValueLength b = idx[1];
    if (o.buildUnsorted) {
      p[0] = head::UnsortedObject;
    } else {
      uint8_t const ha = p[a];
      uint8_t const hb = p[b];
      if (!isShortString(ha) || !isShortString(hb)) {
        return false;
      }
      ValueLength const la = shortStringLength(ha);
      ValueLength const lb = shortStringLength(hb);
      char const* const ta = reinterpret_cast<char const*>(p + a + 1);
      char const* const tb = reinterpret_cast<char const*>(p + b + 1);
      if (keyLess(keyPrefixInBuffer(tb, lb), tb, lb, keyPrefixInBuffer(ta, la), ta, la)) {
        std::swap(a, b);
      }
      p[0] = head::SortedObject;
    }
    uint8_t* const table = p + SmallHeaderRoom + dataLength;
    table[0] = static_cast<uint8_t>(a);
    table[1] = static_cast<uint8_t>(b);
    p[1] = static_cast<uint8_t>(SmallHeaderRoom + dataLength + 2);
    p[2] = 2;
    _pos = f.start + SmallHeaderRoom + dataLength + 2;
    learnRoom(f, SmallHeaderRoom);
  }
  _index.pop_back();
  _index.pop_back();
  _stack.pop_back(); // f dangles from here on
  endValue();
  return true;
}

// Inlined into closeMembers(), which is all the layout of one close.
[[gnu::always_inline]] inline void Builder::closeArrayLayout(Frame const& f) {
  std::size_t const n = _index.size() - f.indexStart;
  if (n == 0) {
    _buffer[f.start] = head::EmptyArray;
    _pos = f.start + 1;
    return;
  }
  if (_options->buildCompact) {
    closeCompact(f, n);
    return;
  }
  ValueLength const dataLength = _pos - f.start - f.room;
  // A member starting with the None head right after a short header would be
  // read as padding, so such arrays get their first member at offset 9.
  bool const needsPadding = _buffer[f.start + f.room] == head::None;
  ValueLength const* idx = _index.data() + f.indexStart;
  ValueLength const end = f.room + dataLength;
  bool const sameSize = sameSizeMembers(idx, n, end);
  if (sameSize) {
    closeUnindexed(f, dataLength, needsPadding);
  } else {
    closeIndexed(f, n, head::IndexedArray, needsPadding, nullptr);
  }
}

inline Builder::UnindexedLayout Builder::unindexedLayout(ValueLength dataLength, bool padsLarge,
                                                         bool needsPadding) noexcept {
  UnindexedLayout l{0, 0, 0};
  for (l.k = 0; l.k < 4; ++l.k) {
    unsigned const w = 1U << l.k;
    l.first = firstMemberOffset(1 + w, padsLarge, dataLength, needsPadding);
    l.byteLength = l.first + dataLength;
    if (l.byteLength <= maxForWidth(w)) {
      break;
    }
  }
  return l;
}

inline void Builder::writeUnindexedHeader(uint8_t* p, UnindexedLayout const& l) noexcept {
  unsigned const w = 1U << l.k;
  if (l.first > 1 + w) {
    std::memset(p + 1 + w, 0, static_cast<std::size_t>(l.first - 1 - w));
  }
  p[0] = static_cast<uint8_t>(head::UnindexedArray + l.k);
  storeUInt(p + 1, l.byteLength, w);
}

namespace {

/// Bytes of `v` as a varint, without a loop.
inline ValueLength varintBytes(uint64_t v) noexcept {
  // 7 bits per byte: 1 + floor((bit width - 1) / 7), and 1 for 0.
  auto const bits = static_cast<unsigned>(64 - __builtin_clzll(v | 1));
  return (bits + 6) / 7;
}

} // namespace

inline Builder::CompactLayout Builder::compactLayout(ValueLength dataLength,
                                                     std::size_t n) noexcept {
  if (dataLength <= 124 && n < 0x80) {
    // Small compounds, most of them: one byte each for length and count.
    return CompactLayout{1, 1, dataLength + 3};
  }
  ValueLength const countLength = varintBytes(n);
  ValueLength const base = 1 + dataLength + countLength;
  // The byte length counts its own varint; the smallest self-consistent
  // width is the shortest form, which readers rely on to find the members.
  ValueLength v = varintBytes(base + 1);
  while (varintBytes(base + v) != v) {
    ++v;
  }
  return CompactLayout{v, countLength, base + v};
}

inline void Builder::writeCompactHeader(uint8_t* p, uint8_t headByte, CompactLayout const& l,
                                        std::size_t n) noexcept {
  p[0] = headByte;
  uint64_t rest = l.byteLength;
  for (ValueLength i = 1; i < l.lengthBytes; ++i) {
    p[i] = static_cast<uint8_t>((rest & VarintBits) | VarintMore);
    rest >>= 7;
  }
  p[l.lengthBytes] = static_cast<uint8_t>(rest);
  // Count stored backwards: least significant group in the last byte, and
  // the continuation bit on every byte but the lowest one.
  uint8_t* const last = p + l.byteLength - 1;
  if (n < 0x80) {
    *last = static_cast<uint8_t>(n);
    return;
  }
  uint64_t count = n;
  for (ValueLength i = 0; i < l.countBytes; ++i) {
    last[-static_cast<std::ptrdiff_t>(i)] =
        static_cast<uint8_t>((count & VarintBits) | (i + 1 < l.countBytes ? VarintMore : 0U));
    count >>= 7;
  }
}

[[gnu::always_inline]] inline void Builder::closeCompact(Frame const& f, std::size_t n) {
  ValueLength const dataLength = _pos - f.start - f.room;
  CompactLayout const l = compactLayout(dataLength, n);
  uint8_t* const p = at(f.start);
  if (1 + l.lengthBytes != f.room) {
    moveBytes(p + 1 + l.lengthBytes, reinterpret_cast<char const*>(p + f.room), dataLength);
  }
  writeCompactHeader(p, f.isObject ? head::CompactObject : head::CompactArray, l, n);
  _pos = f.start + l.byteLength;
  learnRoom(f, 1 + l.lengthBytes);
}

void Builder::addDoubleArray(uint64_t const* bits, std::size_t n, std::size_t stride) {
  ValueLength const dataLength = static_cast<ValueLength>(n) * 9;
  _tagsPending = false;
  auto writeMembers = [&](uint8_t* p) {
    for (std::size_t i = 0; i < n; ++i, p += 9, bits += stride) {
      p[0] = head::Double;
      std::memcpy(p + 1, bits, 8);
    }
  };
  if (!_options->buildCompact && dataLength <= 0xff - 2) {
    // Short arrays (points, pairs), most of them: a 1-byte length, and too
    // short for padding behind the widest header.
    ensure(2 + dataLength);
    uint8_t* const p = at(_pos);
    p[0] = head::UnindexedArray;
    p[1] = static_cast<uint8_t>(dataLength + 2);
    writeMembers(p + 2);
    _pos += dataLength + 2;
    return;
  }
  // As much as close() would have ensured after the members.
  ensure(WideHeaderRoom + dataLength + static_cast<ValueLength>(n) * 8 + 8 + WideHeaderRoom);
  if (_options->buildCompact) {
    // The compact header is known before the members too.
    CompactLayout const l = compactLayout(dataLength, n);
    uint8_t* const p = at(_pos);
    writeMembers(p + 1 + l.lengthBytes);
    writeCompactHeader(p, head::CompactArray, l, n);
    _pos += l.byteLength;
    return;
  }
  // The first member's head is never the padding byte, and every member has
  // the same size: an array without index table, whose header is known
  // before the members, so they are written where they stay.
  UnindexedLayout const l = unindexedLayout(dataLength, padsWhenLarge(_stack.size()), false);
  uint8_t* const p = at(_pos);
  writeMembers(p + l.first);
  writeUnindexedHeader(p, l);
  _pos += l.byteLength;
}

void Builder::collectKeys(Frame const& f, std::size_t n, bool needTexts) {
  _keys.resize(n);
  KeyEntry* out = _keys.data();
  AttributeTranslator const* translator = Options::Defaults.attributeTranslator;
  ValueLength const* idx = _index.data() + f.indexStart;
  for (std::size_t i = 0; i < n; ++i) {
    ValueLength const offset = idx[i];
    auto const index = static_cast<uint32_t>(i);
    uint8_t const* k = _buffer.data() + f.start + offset;
    uint8_t const h = *k;
    if (isShortString(h)) {
      char const* text = reinterpret_cast<char const*>(k + 1);
      ValueLength const len = shortStringLength(h);
      out[i] = KeyEntry{keyPrefixInBuffer(text, len), text, len, offset, index, false, h};
    } else if (h == head::LongString) {
      char const* text = reinterpret_cast<char const*>(k + LongStringHeaderSize);
      ValueLength const len = readUInt64(k + 1);
      out[i] = KeyEntry{keyPrefix(text, len), text, len, offset, index, false, 0};
    } else {
      // Integer key: written by addKey, so SmallInt 1..9 or a UInt.
      if (translator == nullptr) {
        if (needTexts) {
          throw Exception(Exception::NeedAttributeTranslator);
        }
        // Only compared for equality: the canonical bytes identify the id.
        char const* raw = reinterpret_cast<char const*>(k);
        ValueLength const len = Slice::byteSize(k);
        out[i] = KeyEntry{keyPrefix(raw, len), raw, len, offset, index, true, 0};
        continue;
      }
      uint64_t const id =
          h < head::SmallInt ? readIntegerFixed(k + 1, integerWidth(h)) : h - head::SmallInt;
      uint8_t const* text = translator->translate(id);
      if (text == nullptr || SliceStaticData::TypeMap[*text] != ValueType::String) {
        throw Exception(Exception::CannotTranslateKey);
      }
      Slice const s(text);
      ValueLength len = 0;
      char const* p = s.getString(len);
      out[i] = KeyEntry{keyPrefix(p, len), p, len, offset, index, false, 0};
    }
  }
}

namespace {

// Objects with more keys than this are sorted every time: their key lists
// rarely repeat, and the cache stays small. Objects of two keys are put in
// order by one comparison instead.
constexpr std::size_t MinRememberedKeys = 3;
constexpr std::size_t MaxRememberedKeys = 64;
constexpr ValueLength MaxRememberedKeyBytes = 2048;
constexpr std::size_t SortedOrderSlots = 128;

/// One key's share of the signature of a key sequence: its head and the
/// first 7 bytes of its text, zero-filled, as a little-endian word (which
/// holds the length of a short String), times a factor of the sample's
/// place, which keeps the order significant.
uint64_t keyMix(uint64_t headWord, uint32_t sample) noexcept {
  static constexpr uint64_t Factors[4] = {0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL,
                                          0x165667b19e3779f9ULL, 0xff51afd7ed558ccdULL};
  return headWord * Factors[sample];
}

/// The head word of keyMix for a key in the buffer, from which 8 bytes are
/// readable. Only short String keys can match a remembered order: of any
/// other key the head alone is taken.
uint64_t headWordInBuffer(uint8_t const* key) noexcept {
  uint64_t word;
  std::memcpy(&word, key, 8);           // little-endian host
  unsigned const text = key[0] - 0x40U; // the length of a short String
  unsigned const length = text < 0x7f ? std::min(text, 7U) : 0;
  return word & (~uint64_t{0} >> (56 - 8 * length));
}

/// Positions of the keys that make up the signature of `n` keys: a few
/// samples pick the slot, the full comparison decides.
struct SignatureSamples {
  std::size_t at[4];

  explicit SignatureSamples(std::size_t n) noexcept : at{0, n / 3, 2 * n / 3, n - 1} {}
};

/// The signature from the sum of the sampled keys' mixes and the key count:
/// mixed once more, so that objects of one shape with an optional member
/// more or less, which differ in the count alone, land in distant slots.
uint64_t finishSignature(uint64_t sum, std::size_t n) noexcept {
  uint64_t h = (sum ^ (uint64_t{n} << 56) ^ n) * 0xd6e8feb86659fd93ULL;
  return h ^ (h >> 32);
}

/// Masks of the first `size` bytes (0..16) of two 8-byte words.
struct HeadMasks {
  uint64_t low;
  uint64_t high;
};

constexpr uint64_t lowBytesMask(ValueLength size) noexcept {
  return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}

constexpr auto HeadMaskTable = [] {
  std::array<HeadMasks, 17> t{};
  for (ValueLength size = 0; size <= 16; ++size) {
    t[size] = HeadMasks{lowBytesMask(size), size > 8 ? lowBytesMask(size - 8) : 0};
  }
  return t;
}();

} // namespace

bool Builder::sameKeys(SortedKeyOrder const& o, Frame const& f, std::size_t n) const noexcept {
  // Each key is compared as its head and text together, 16 bytes at a time
  // by two masked words, without a branch on the key's length (which varies
  // from key to key, so that such a branch would often be mispredicted) and
  // without one per key: the differences are gathered and looked at once.
  // The masks come from the remembered keys: a key of another length or
  // kind differs in its head, within the first 16 bytes, so the bytes past
  // them are only read once all heads agree, and then lie within the key
  // or the 15 bytes behind it. Every key in the buffer has 16 readable
  // bytes from its head on (close() grew the buffer by n * 8 + 17 bytes;
  // the unchecked close sees to 16 bytes behind the end).
  if (o.heads.size() != n) {
    return false;
  }
  ValueLength const* const idx = _index.data() + f.indexStart;
  uint8_t const* const base = _buffer.data() + f.start;
  SortedKeyOrder::HeadWords const* h = o.heads.data();
  SortedKeyOrder::WordPair diff = {0, 0};
  SortedKeyOrder::WordPair other = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    // Two keys a step, into two gatherings: half the loop's own work.
    SortedKeyOrder::WordPair bytes, next;
    std::memcpy(&bytes, base + idx[i], 16);
    std::memcpy(&next, base + idx[i + 1], 16);
    diff |= (bytes ^ h[i].bytes) & h[i].mask;
    other |= (next ^ h[i + 1].bytes) & h[i + 1].mask;
  }
  if (i < n) {
    SortedKeyOrder::WordPair bytes;
    std::memcpy(&bytes, base + idx[i], 16);
    diff |= (bytes ^ h[i].bytes) & h[i].mask;
  }
  diff |= other;
  if ((diff[0] | diff[1]) != 0) {
    return false;
  }
  for (SortedKeyOrder::TailWords const& t : o.tails) {
    SortedKeyOrder::WordPair bytes;
    std::memcpy(&bytes, base + idx[t.key] + t.offset, 16);
    diff |= (bytes ^ t.bytes) & t.mask;
  }
  return (diff[0] | diff[1]) == 0;
}

Builder::SortedKeyOrder const* Builder::knownKeyOrder(Frame const& f, std::size_t n,
                                                      bool checkDuplicates) {
  // Reads the keys straight from the buffer: records of one shape mostly
  // hit, and a hit then costs one pass over the keys. Anything but short
  // String keys, or a miss, is left to the full path.
  std::vector<SortedKeyOrder> const* const cache = sortedOrders();
  if (cache == nullptr || cache->empty()) {
    return nullptr;
  }
  std::vector<SortedKeyOrder> const& orders = *cache;
  SortedKeyOrder const* found = nullptr;
  uint8_t& hint = _orderHint[f.context % RoomSlots];
  if (hint != 0 && orders[hint - 1U].valid && sameKeys(orders[hint - 1U], f, n)) {
    // The keys of the last object here: no signature needed.
    found = &orders[hint - 1U];
  } else {
    ValueLength const* const idx = _index.data() + f.indexStart;
    uint8_t const* const base = _buffer.data() + f.start;
    SignatureSamples const samples(n);
    uint64_t sum = 0;
    for (uint32_t s = 0; s < 4; ++s) {
      sum += keyMix(headWordInBuffer(base + idx[samples.at[s]]), s);
    }
    uint64_t const signature = finishSignature(sum, n);
    std::size_t slot = signature % SortedOrderSlots;
    for (int tries = 0; tries < 2; ++tries, slot ^= 1) {
      SortedKeyOrder const& o = orders[slot];
      if (o.valid && o.signature == signature && sameKeys(o, f, n)) {
        found = &o;
        hint = static_cast<uint8_t>(slot + 1);
        break;
      }
    }
    if (found == nullptr) {
      return nullptr;
    }
  }
  if (checkDuplicates && found->hasDuplicates) {
    throw Exception(Exception::DuplicateAttributeName);
  }
  return found;
}

std::vector<Builder::SortedKeyOrder>* Builder::sortedOrders() noexcept {
  // Shared by the builders of one thread: documents built one after another,
  // each by a new builder (as the JSON import hands them out), repeat their
  // records' shapes. Every use compares the keys exactly, so what another
  // builder left here only ever gives a faster path.
  struct Cache {
    std::vector<SortedKeyOrder> orders;
    bool* gone;

    explicit Cache(bool* flag) noexcept : gone(flag) {}

    Cache(Cache const&) = delete;
    Cache& operator=(Cache const&) = delete;

    ~Cache() { *gone = true; }
  };

  // A builder may still close objects while the thread ends (from the
  // destructor of a static object, say), after the cache is destroyed; the
  // flag has no destructor, so it can still be read then.
  thread_local bool gone = false;
  if (gone) {
    return nullptr;
  }
  thread_local Cache cache(&gone);
  return &cache.orders;
}

bool Builder::sortKeys() {
  auto const less = [](KeyEntry const& a, KeyEntry const& b) {
    if (a.isId != b.isId) {
      return b.isId;
    }
    return keyLess(a.prefix, a.text, a.length, b.prefix, b.text, b.length);
  };
  std::size_t const n = _keys.size();
  if (n <= 8) {
    // Insertion sort: few compares for the small objects that dominate.
    for (std::size_t i = 1; i < n; ++i) {
      if (!less(_keys[i], _keys[i - 1])) {
        continue;
      }
      KeyEntry const k = _keys[i];
      std::size_t j = i;
      do {
        _keys[j] = _keys[j - 1];
        --j;
      } while (j > 0 && less(k, _keys[j - 1]));
      _keys[j] = k;
    }
  } else if (!std::is_sorted(_keys.begin(), _keys.end(), less)) {
    std::sort(_keys.begin(), _keys.end(), less);
  }
  for (std::size_t i = 1; i < n; ++i) {
    KeyEntry const& a = _keys[i - 1];
    KeyEntry const& b = _keys[i];
    if (a.isId == b.isId && a.prefix == b.prefix && keyEqual(a.text, a.length, b.text, b.length)) {
      return true;
    }
  }
  return false;
}

Builder::SortedKeyOrder const* Builder::findSortedOrder(uint64_t signature) const noexcept {
  std::vector<SortedKeyOrder> const* const cache = sortedOrders();
  if (cache == nullptr || cache->empty()) {
    return nullptr;
  }
  std::vector<SortedKeyOrder> const& orders = *cache;
  std::size_t const n = _keys.size();
  auto const matches = [&](SortedKeyOrder const& o) {
    if (!o.valid || o.signature != signature || o.lengths.size() != n) {
      return false;
    }
    char const* t = o.texts.data();
    for (std::size_t i = 0; i < n; ++i) {
      KeyEntry const& k = _keys[i];
      if (k.length != o.lengths[i] || __builtin_bswap64(k.prefix) != o.words[i]) {
        return false;
      }
      if (k.length > 8 && !sameBytes(k.text + 8, t + 8, k.length - 8)) {
        return false;
      }
      t += k.length;
    }
    return true;
  };
  std::size_t const slot = signature % SortedOrderSlots;
  for (std::size_t s : {slot, slot ^ 1}) {
    if (matches(orders[s])) {
      return &orders[s];
    }
  }
  return nullptr;
}

std::size_t Builder::rememberSortedOrder(uint64_t signature, bool hasDuplicates) {
  // _keys is in sorted order here; storage order comes from the indexes.
  std::size_t const n = _keys.size();
  std::vector<SortedKeyOrder>* const cache = sortedOrders();
  if (cache == nullptr) {
    return SortedOrderSlots;
  }
  std::vector<SortedKeyOrder>& orders = *cache;
  if (orders.empty()) {
    orders.resize(SortedOrderSlots);
  }
  // Two slots per signature: key sequences that agree in the sampled keys
  // (records with an optional member, say) take one each instead of
  // evicting each other at every object. An empty slot is taken first.
  std::size_t slot = signature % SortedOrderSlots;
  SortedKeyOrder const& first = orders[slot];
  SortedKeyOrder const& second = orders[slot ^ 1];
  if ((first.valid && first.signature == signature) || (first.valid && !second.valid)) {
    slot ^= 1;
  }
  SortedKeyOrder& o = orders[slot];
  o.valid = false;
  o.words.resize(n);
  o.lengths.resize(n);
  o.order.resize(n);
  o.identity = true;
  for (std::size_t i = 0; i < n; ++i) {
    KeyEntry const& k = _keys[i];
    o.words[k.index] = __builtin_bswap64(k.prefix);
    o.lengths[k.index] = k.length;
    o.order[i] = k.index;
    o.identity = o.identity && k.index == i;
  }
  // Texts back to back in storage order.
  std::size_t starts[MaxRememberedKeys];
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    starts[i] = total;
    total += static_cast<std::size_t>(o.lengths[i]);
  }
  o.texts.assign(total + 8, '\0');
  // Head and text of each key, for reorderByKnownOrder; a head of 0 stands
  // for keys other than short Strings, whose head no key in the buffer has.
  std::size_t byteStarts[MaxRememberedKeys];
  for (std::size_t i = 0; i < n; ++i) {
    byteStarts[i] = starts[i] + i;
  }
  o.keyBytes.assign(total + n + 16, 0);
  for (std::size_t i = 0; i < n; ++i) {
    KeyEntry const& k = _keys[i];
    if (k.length != 0) {
      std::memcpy(o.texts.data() + starts[k.index], k.text, static_cast<std::size_t>(k.length));
    }
    uint8_t* const kb = o.keyBytes.data() + byteStarts[k.index];
    kb[0] = k.shortHead;
    if (k.length != 0) {
      std::memcpy(kb + 1, k.text, static_cast<std::size_t>(k.length));
    }
  }
  o.heads.resize(n);
  o.tails.clear();
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t const* const kb = o.keyBytes.data() + byteStarts[i];
    ValueLength const size = o.lengths[i] + 1;
    HeadMasks const& m = HeadMaskTable[size < 16 ? size : 16];
    SortedKeyOrder::HeadWords& h = o.heads[i];
    h.mask = SortedKeyOrder::WordPair{m.low, m.high};
    std::memcpy(&h.bytes, kb, 16);
    h.bytes &= h.mask;
    for (ValueLength at = 16; at < size; at += 16) {
      ValueLength const rest = size - at;
      HeadMasks const& tm = HeadMaskTable[rest < 16 ? rest : 16];
      SortedKeyOrder::TailWords t{};
      t.mask = SortedKeyOrder::WordPair{tm.low, tm.high};
      std::memcpy(&t.bytes, kb + at, 16);
      t.bytes &= t.mask;
      t.key = static_cast<uint32_t>(i);
      t.offset = static_cast<uint32_t>(at);
      o.tails.push_back(t);
    }
  }
  o.signature = signature;
  o.hasDuplicates = hasDuplicates;
  o.valid = true;
  return slot;
}

uint32_t const* Builder::orderKeys(Frame const& f, std::size_t n, bool sorted,
                                   bool checkDuplicates) {
  if (sorted && n >= MinRememberedKeys && n <= MaxRememberedKeys) {
    // Keys in a remembered order, found without collecting them.
    if (SortedKeyOrder const* known = knownKeyOrder(f, n, checkDuplicates)) {
      return known->identity ? nullptr : known->order.data();
    }
  }
  if (sorted && n > 1) {
    collectKeys(f, n, true);
    ValueLength* idx = _index.data() + f.indexStart;
    uint64_t signature = 0;
    bool rememberable = n >= MinRememberedKeys && n <= MaxRememberedKeys;
    if (rememberable) {
      ValueLength textBytes = 0;
      for (KeyEntry const& k : _keys) {
        textBytes += k.length;
      }
      SignatureSamples const samples(n);
      uint64_t sum = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        KeyEntry const& k = _keys[samples.at[i]];
        sum += keyMix(k.shortHead | (__builtin_bswap64(k.prefix) << 8), i);
      }
      signature = finishSignature(sum, n);
      rememberable = textBytes <= MaxRememberedKeyBytes;
    }
    SortedKeyOrder const* known = rememberable ? findSortedOrder(signature) : nullptr;
    if (known != nullptr) {
      if (checkDuplicates && known->hasDuplicates) {
        throw Exception(Exception::DuplicateAttributeName);
      }
      return known->identity ? nullptr : known->order.data();
    }
    {
      bool const duplicates = sortKeys();
      if (checkDuplicates && duplicates) {
        throw Exception(Exception::DuplicateAttributeName);
      }
      if (rememberable) {
        std::size_t const slot = rememberSortedOrder(signature, duplicates);
        if (slot < SortedOrderSlots) {
          _orderHint[f.context % RoomSlots] = static_cast<uint8_t>(slot + 1);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        idx[i] = _keys[i].offset;
      }
    }
  } else if (checkDuplicates) {
    collectKeys(f, n, false);
    if (sortKeys()) {
      throw Exception(Exception::DuplicateAttributeName);
    }
  }
  return nullptr;
}

[[gnu::always_inline]] inline void Builder::closeObjectLayout(Frame const& f) {
  std::size_t const n = _index.size() - f.indexStart;
  if (n == 0) {
    _buffer[f.start] = head::EmptyObject;
    _pos = f.start + 1;
    return;
  }
  bool const compact = _options->buildCompact;
  bool const sorted = !compact && !_options->buildUnsorted;
  bool const checkDuplicates = _options->checkAttributeUniqueness && n > 1;
  ValueLength* const idx2 = _index.data() + f.indexStart;
  uint32_t const* order = nullptr;
  uint8_t const* const k0 = _buffer.data() + f.start + (n == 2 ? idx2[0] : 0);
  uint8_t const* const k1 = _buffer.data() + f.start + (n == 2 ? idx2[1] : 0);
  if (sorted && n == 2 && isShortString(*k0) && isShortString(*k1)) {
    // Two short String keys, the most common object of all: one comparison.
    ValueLength const l0 = shortStringLength(*k0);
    ValueLength const l1 = shortStringLength(*k1);
    char const* const t0 = reinterpret_cast<char const*>(k0 + 1);
    char const* const t1 = reinterpret_cast<char const*>(k1 + 1);
    uint64_t const p0 = keyPrefixInBuffer(t0, l0);
    uint64_t const p1 = keyPrefixInBuffer(t1, l1);
    if (checkDuplicates && p0 == p1 && keyEqual(t0, l0, t1, l1)) {
      throw Exception(Exception::DuplicateAttributeName);
    }
    if (keyLess(p1, t1, l1, p0, t0, l0)) {
      std::swap(idx2[0], idx2[1]);
    }
  } else if (n > 1 && (sorted || checkDuplicates)) {
    order = orderKeys(f, n, sorted, checkDuplicates);
  }
  if (compact) {
    closeCompact(f, n);
  } else {
    closeIndexed(f, n, sorted ? head::SortedObject : head::UnsortedObject, false, order);
  }
}

[[gnu::always_inline]] inline void Builder::closeUnindexed(Frame const& f, ValueLength dataLength,
                                                           bool needsPadding) {
  // The frame is still on the stack: its depth is the stack's size less one.
  UnindexedLayout const l =
      unindexedLayout(dataLength, padsWhenLarge(_stack.size() - 1), needsPadding);
  uint8_t* const p = at(f.start);
  if (l.first != f.room) {
    moveBytes(p + l.first, reinterpret_cast<char const*>(p + f.room), dataLength);
  }
  writeUnindexedHeader(p, l);
  _pos = f.start + l.byteLength;
  learnRoom(f, l.first);
}

[[gnu::always_inline]] inline void Builder::closeIndexed(Frame const& f, std::size_t n,
                                                         uint8_t headBase, bool needsPadding,
                                                         uint32_t const* order) {
  static constexpr unsigned widths[4] = {1, 2, 4, 8};
  ValueLength const dataLength = _pos - f.start - f.room;
  if (f.room == SmallHeaderRoom && !needsPadding && dataLength + n <= 0xff - SmallHeaderRoom) {
    // The small compounds deep down, most of them: the room fits a 1-byte
    // table's header exactly, so nothing moves.
    uint8_t* const p = at(f.start);
    ValueLength const* idx = _index.data() + f.indexStart;
    uint8_t* const table = p + SmallHeaderRoom + dataLength;
    if (order != nullptr) {
      writeTable<true>(table, idx, order, n, 1, 0);
    } else {
      writeTable<false>(table, idx, order, n, 1, 0);
    }
    p[0] = headBase;
    p[1] = static_cast<uint8_t>(SmallHeaderRoom + dataLength + n);
    p[2] = static_cast<uint8_t>(n);
    _pos = f.start + SmallHeaderRoom + dataLength + n;
    learnRoom(f, SmallHeaderRoom);
    return;
  }
  bool const padsLarge = padsWhenLarge(_stack.size() - 1);
  unsigned k = 0;
  ValueLength first = 0;
  ValueLength byteLength = 0;
  for (k = 0; k < 4; ++k) {
    unsigned const w = widths[k];
    if (w < 8) {
      first = firstMemberOffset(1 + 2 * w, padsLarge, dataLength, needsPadding);
      byteLength = first + dataLength + static_cast<ValueLength>(n) * w;
      if (byteLength <= maxForWidth(w)) {
        break;
      }
    } else {
      first = WideHeaderRoom;
      byteLength = first + dataLength + static_cast<ValueLength>(n) * 8 + 8;
      break;
    }
  }
  unsigned const w = widths[k];
  // close() has grown the buffer for the largest table already.
  uint8_t* const p = at(f.start);
  if (first != f.room) {
    moveBytes(p + first, reinterpret_cast<char const*>(p + f.room), dataLength);
  }
  ValueLength const headerEnd = w < 8 ? 1 + 2 * w : WideHeaderRoom;
  if (first > headerEnd) {
    std::memset(p + headerEnd, 0, static_cast<std::size_t>(first - headerEnd));
  }
  ValueLength const* idx = _index.data() + f.indexStart;
  ValueLength const shift = first - f.room;
  uint8_t* table = p + first + dataLength;
  table = order != nullptr ? writeTable<true>(table, idx, order, n, w, shift)
                           : writeTable<false>(table, idx, order, n, w, shift);
  p[0] = static_cast<uint8_t>(headBase + k);
  storeUInt(p + 1, byteLength, w);
  if (w < 8) {
    storeUInt(p + 1 + w, n, w);
  } else {
    storeUInt(table, n, 8);
  }
  _pos = f.start + byteLength;
  learnRoom(f, first);
}

} // namespace brenmoor::tulvex
