#include "tulvex/Builder.h"

#include <algorithm>
#include <cstring>

#include "tulvex/AttributeTranslator.h"

namespace brenmoor::tulvex {

namespace {

// Room reserved in front of the members of an open compound: the largest
// header (head byte plus an 8-byte length) is 9 bytes. On closing, the
// members are moved down when the chosen header is shorter.
constexpr ValueLength ReservedHeader = 9;

// Above this many member bytes, zero padding up to offset 9 is cheaper than
// moving the members down; it also keeps deep nesting from costing a move of
// everything inside at every level.
constexpr ValueLength PadInsteadOfMoving = 4096;

/// Bytes needed to hold `v` as an unsigned integer (at least 1).
unsigned unsignedWidth(uint64_t v) noexcept {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) {
    ++n;
  }
  return n;
}

/// Bytes needed to hold `v` in two's complement (at least 1).
unsigned signedWidth(int64_t v) noexcept {
  unsigned n = 1;
  while (n < 8) {
    int64_t const lo = -(int64_t{1} << (8 * n - 1));
    int64_t const hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) {
      break;
    }
    ++n;
  }
  return n;
}

void storeUInt(uint8_t* p, uint64_t v, unsigned width) noexcept {
  for (unsigned i = 0; i < width; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

/// Largest byte length a length field of `width` bytes can hold.
constexpr ValueLength maxForWidth(unsigned width) noexcept {
  return width >= 8 ? ~ValueLength{0} : (ValueLength{1} << (8 * width)) - 1;
}

bool keyLess(char const* a, ValueLength la, char const* b, ValueLength lb) noexcept {
  ValueLength const n = std::min(la, lb);
  int const c = n == 0 ? 0 : std::memcmp(a, b, static_cast<std::size_t>(n));
  if (c != 0) {
    return c < 0;
  }
  return la < lb;
}

bool keyEqual(char const* a, ValueLength la, char const* b, ValueLength lb) noexcept {
  return la == lb && (la == 0 || std::memcmp(a, b, static_cast<std::size_t>(la)) == 0);
}

}  // namespace

Builder::Builder(Options const* options) : _options(options) {
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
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

void Builder::reserve(ValueLength bytes) { ensure(bytes); }

void Builder::grow(ValueLength more) {
  ValueLength const needed = _pos + more;
  if (needed < _pos) {
    throw Exception(Exception::InternalError, "Builder buffer size overflow");
  }
  ValueLength size = std::max<ValueLength>(_buffer.size() * 2, 64);
  size = std::max(size, needed);
  _buffer.resize(static_cast<std::size_t>(size));
}

void Builder::appendUInt(uint64_t v, unsigned width) {
  ensure(width);
  storeUInt(at(_pos), v, width);
  _pos += width;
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
  _buffer.resize(static_cast<std::size_t>(_pos));
  std::vector<uint8_t> out = std::move(_buffer);
  _buffer = std::vector<uint8_t>();
  clear();
  return out;
}

std::string Builder::toByteString() const {
  uint8_t const* p = data();
  return std::string(reinterpret_cast<char const*>(p), static_cast<std::size_t>(_pos));
}

// ---- bookkeeping ----

void Builder::beginValue() {
  if (_stack.empty()) {
    if (_pos != 0 && !_tagsPending) {
      // A finished top-level value: a second one needs an enclosing compound.
      throw Exception(Exception::BuilderNeedOpenCompound);
    }
    return;
  }
  Frame const& f = _stack.back();
  if (f.isObject) {
    if (!f.keyWritten) {
      throw Exception(Exception::BuilderKeyMustBeString);
    }
    return;
  }
  if (!_tagsPending) {
    // A tagged member starts at its first tag, which recorded it already.
    _index.push_back(_pos - f.start);
  }
}

void Builder::endValue() noexcept {
  _tagsPending = false;
  if (!_stack.empty()) {
    Frame& f = _stack.back();
    if (f.isObject) {
      f.keyWritten = false;
    }
  }
}

void Builder::checkKeyAllowed() const {
  if (_stack.empty() || !_stack.back().isObject) {
    throw Exception(Exception::BuilderNeedOpenObject);
  }
  if (_stack.back().keyWritten) {
    throw Exception(Exception::BuilderKeyAlreadyWritten);
  }
}

// ---- keys ----

void Builder::addKey(std::string_view key) {
  checkKeyAllowed();
  ValueLength const len = key.size();
  char const* src = key.data();
  // The text may live in our own buffer; re-derive it after growing.
  uint8_t const* base = _buffer.data();
  bool const inside = !_buffer.empty() && reinterpret_cast<uint8_t const*>(src) >= base &&
                      reinterpret_cast<uint8_t const*>(src) < base + _buffer.size();
  ValueLength const srcOffset =
      inside ? static_cast<ValueLength>(reinterpret_cast<uint8_t const*>(src) - base) : 0;
  ensure(9 + len);
  if (inside) {
    src = reinterpret_cast<char const*>(_buffer.data() + srcOffset);
  }
  _index.push_back(_pos - _stack.back().start);
  uint8_t* p = at(_pos);
  if (len <= 126) {
    *p++ = static_cast<uint8_t>(0x40 + len);
  } else {
    *p++ = 0xbf;
    storeUInt(p, len, 8);
    p += 8;
  }
  if (len != 0) {
    std::memmove(p, src, static_cast<std::size_t>(len));
  }
  _pos = static_cast<ValueLength>(p + len - _buffer.data());
  _stack.back().keyWritten = true;
}

void Builder::addKey(uint64_t id) {
  checkKeyAllowed();
  ensure(9);
  _index.push_back(_pos - _stack.back().start);
  if (id >= 1 && id <= 9) {
    _buffer[_pos++] = static_cast<uint8_t>(0x30 + id);
  } else {
    unsigned const w = unsignedWidth(id);
    _buffer[_pos++] = static_cast<uint8_t>(0x27 + w);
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
  } else if (h >= 0x31 && h <= 0x39) {
    addKey(static_cast<uint64_t>(h - 0x30));
  } else {
    throw Exception(Exception::BuilderKeyMustBeString);
  }
}

// ---- scalars ----

void Builder::addNull() {
  ensure(1);
  beginValue();
  _buffer[_pos++] = 0x18;
  endValue();
}

void Builder::add(bool value) {
  ensure(1);
  beginValue();
  _buffer[_pos++] = value ? 0x1a : 0x19;
  endValue();
}

void Builder::add(int64_t value) {
  if (value >= 0) {
    add(static_cast<uint64_t>(value));
    return;
  }
  ensure(9);
  beginValue();
  if (value >= -6) {
    _buffer[_pos++] = static_cast<uint8_t>(0x40 + value);
  } else {
    unsigned const w = signedWidth(value);
    _buffer[_pos++] = static_cast<uint8_t>(0x1f + w);
    storeUInt(at(_pos), static_cast<uint64_t>(value), w);
    _pos += w;
  }
  endValue();
}

void Builder::add(uint64_t value) {
  ensure(9);
  beginValue();
  if (value <= 9) {
    _buffer[_pos++] = static_cast<uint8_t>(0x30 + value);
  } else {
    unsigned const w = unsignedWidth(value);
    _buffer[_pos++] = static_cast<uint8_t>(0x27 + w);
    storeUInt(at(_pos), value, w);
    _pos += w;
  }
  endValue();
}

void Builder::add(double value) {
  ensure(9);
  beginValue();
  _buffer[_pos] = 0x1b;
  std::memcpy(at(_pos + 1), &value, 8);
  _pos += 9;
  endValue();
}

void Builder::add(std::string_view value) {
  ValueLength const len = value.size();
  char const* src = value.data();
  // Text inside our own buffer would move when it grows.
  uint8_t const* base = _buffer.data();
  bool const inside = !_buffer.empty() && reinterpret_cast<uint8_t const*>(src) >= base &&
                      reinterpret_cast<uint8_t const*>(src) < base + _buffer.size();
  ValueLength const srcOffset =
      inside ? static_cast<ValueLength>(reinterpret_cast<uint8_t const*>(src) - base) : 0;
  ensure(9 + len);
  if (inside) {
    src = reinterpret_cast<char const*>(_buffer.data() + srcOffset);
  }
  beginValue();
  uint8_t* p = at(_pos);
  if (len <= 126) {
    *p++ = static_cast<uint8_t>(0x40 + len);
  } else {
    *p++ = 0xbf;
    storeUInt(p, len, 8);
    p += 8;
  }
  if (len != 0) {
    std::memmove(p, src, static_cast<std::size_t>(len));
  }
  _pos = static_cast<ValueLength>(p + len - _buffer.data());
  endValue();
}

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
  _buffer[_pos] = 0x1c;
  storeUInt(at(_pos + 1), static_cast<uint64_t>(millisecondsSinceEpoch), 8);
  _pos += 9;
  endValue();
}

void Builder::addBinary(uint8_t const* data, ValueLength length) {
  unsigned const w = unsignedWidth(length);
  ensure(1 + w + length);
  beginValue();
  _buffer[_pos] = static_cast<uint8_t>(0xbf + w);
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
  _buffer[_pos++] = 0x1e;
  endValue();
}

void Builder::addMaxKey() {
  ensure(1);
  beginValue();
  _buffer[_pos++] = 0x1f;
  endValue();
}

void Builder::addExternal(uint8_t const* address) {
  if (_options->disallowExternals) {
    throw Exception(Exception::BuilderExternalsDisallowed);
  }
  ensure(9);
  beginValue();
  _buffer[_pos] = 0x1d;
  uint64_t const v = reinterpret_cast<uintptr_t>(address);
  storeUInt(at(_pos + 1), v, 8);
  _pos += 9;
  endValue();
}

void Builder::addCustom(uint8_t const* bytes, ValueLength length) {
  if (length == 0 || bytes == nullptr || bytes[0] < 0xf0) {
    throw Exception(Exception::BuilderUnexpectedType);
  }
  uint8_t const h = bytes[0];
  ValueLength expected;
  if (h <= 0xf3) {
    expected = SliceStaticData::FixedTypeLengths[h];
  } else {
    unsigned const w = h <= 0xf6 ? 1 : h <= 0xf9 ? 2 : h <= 0xfc ? 4 : 8;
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
    _buffer[_pos] = 0xee;
    _buffer[_pos + 1] = static_cast<uint8_t>(tag);
    _pos += 2;
  } else {
    _buffer[_pos] = 0xef;
    storeUInt(at(_pos + 1), tag, 8);
    _pos += 9;
  }
  _tagsPending = true;
}

// ---- compounds ----

void Builder::openCompound(bool isObject) {
  ensure(ReservedHeader);
  if (_stack.size() == _stack.capacity()) {
    // Grow geometrically here so that push_back below cannot fail.
    _stack.reserve(_stack.size() * 2 + 8);
  }
  beginValue();
  _stack.push_back(Frame{_pos, _index.size(), isObject, false});
  _tagsPending = false;
  _pos += ReservedHeader;
}

void Builder::openArray() { openCompound(false); }

void Builder::openObject() { openCompound(true); }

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

void Builder::close() {
  if (_stack.empty()) {
    throw Exception(Exception::BuilderNeedOpenCompound);
  }
  Frame const f = _stack.back();
  if (_tagsPending || (f.isObject && f.keyWritten)) {
    throw Exception(Exception::BuilderNeedSubvalue);
  }
  std::size_t const n = _index.size() - f.indexStart;
  // The largest layout adds an index table of 8-byte entries and an 8-byte
  // count; growing first keeps every later step free of failures.
  ensure(static_cast<ValueLength>(n) * 8 + 8);
  if (f.isObject) {
    closeObjectLayout(f);
  } else {
    closeArrayLayout(f);
  }
  _index.resize(f.indexStart);
  _stack.pop_back();
  endValue();
}

void Builder::closeArrayLayout(Frame const& f) {
  std::size_t const n = _index.size() - f.indexStart;
  if (n == 0) {
    _buffer[f.start] = 0x01;
    _pos = f.start + 1;
    return;
  }
  if (_options->buildCompact) {
    closeCompact(f, n);
    return;
  }
  ValueLength const dataLength = _pos - f.start - ReservedHeader;
  // A member starting with the None head right after a short header would be
  // read as padding, so such arrays get their first member at offset 9.
  bool const needsPadding = _buffer[f.start + ReservedHeader] == 0x00;
  ValueLength const* idx = _index.data() + f.indexStart;
  ValueLength const end = ReservedHeader + dataLength;
  ValueLength const itemSize = (n > 1 ? idx[1] : end) - idx[0];
  bool sameSize = end - idx[n - 1] == itemSize;
  for (std::size_t i = 1; sameSize && i < n; ++i) {
    sameSize = idx[i] - idx[i - 1] == itemSize;
  }
  if (sameSize) {
    closeUnindexed(f, dataLength, needsPadding);
  } else {
    closeIndexed(f, n, 0x06, needsPadding);
  }
}

void Builder::collectKeys(Frame const& f, std::size_t n, bool needTexts) {
  _keys.clear();
  _keys.reserve(n);
  AttributeTranslator const* translator = Options::Defaults.attributeTranslator;
  ValueLength const* idx = _index.data() + f.indexStart;
  for (std::size_t i = 0; i < n; ++i) {
    ValueLength const offset = idx[i];
    uint8_t const* k = _buffer.data() + f.start + offset;
    uint8_t const h = *k;
    if (h >= 0x40 && h <= 0xbe) {
      _keys.push_back(KeyEntry{reinterpret_cast<char const*>(k + 1), h - 0x40U, offset, false});
    } else if (h == 0xbf) {
      _keys.push_back(
          KeyEntry{reinterpret_cast<char const*>(k + 9), readUInt64(k + 1), offset, false});
    } else {
      // Integer key: written by addKey, so SmallInt 1..9 or a UInt.
      if (translator == nullptr) {
        if (needTexts) {
          throw Exception(Exception::NeedAttributeTranslator);
        }
        // Only compared for equality: the canonical bytes identify the id.
        _keys.push_back(KeyEntry{reinterpret_cast<char const*>(k), Slice::byteSize(k), offset,
                                 true});
        continue;
      }
      uint64_t const id = h <= 0x2f ? readIntegerFixed(k + 1, h - 0x27U) : h - 0x30U;
      uint8_t const* text = translator->translate(id);
      if (text == nullptr || SliceStaticData::TypeMap[*text] != ValueType::String) {
        throw Exception(Exception::CannotTranslateKey);
      }
      Slice const s(text);
      ValueLength len = 0;
      char const* p = s.getString(len);
      _keys.push_back(KeyEntry{p, len, offset, false});
    }
  }
}

void Builder::closeObjectLayout(Frame const& f) {
  std::size_t const n = _index.size() - f.indexStart;
  if (n == 0) {
    _buffer[f.start] = 0x0a;
    _pos = f.start + 1;
    return;
  }
  bool const compact = _options->buildCompact;
  bool const sorted = !compact && !_options->buildUnsorted;
  bool const sortKeys = sorted && n > 1;
  bool const checkDuplicates = _options->checkAttributeUniqueness && n > 1;
  if (sortKeys || checkDuplicates) {
    collectKeys(f, n, sortKeys);
    std::sort(_keys.begin(), _keys.end(), [](KeyEntry const& a, KeyEntry const& b) {
      if (a.isId != b.isId) {
        return b.isId;
      }
      return keyLess(a.text, a.length, b.text, b.length);
    });
    if (checkDuplicates) {
      for (std::size_t i = 1; i < n; ++i) {
        KeyEntry const& a = _keys[i - 1];
        KeyEntry const& b = _keys[i];
        if (a.isId == b.isId && keyEqual(a.text, a.length, b.text, b.length)) {
          throw Exception(Exception::DuplicateAttributeName);
        }
      }
    }
    if (sortKeys) {
      ValueLength* idx = _index.data() + f.indexStart;
      for (std::size_t i = 0; i < n; ++i) {
        idx[i] = _keys[i].offset;
      }
    }
  }
  if (compact) {
    closeCompact(f, n);
  } else {
    closeIndexed(f, n, sorted ? 0x0b : 0x0f, false);
  }
}

void Builder::closeCompact(Frame const& f, std::size_t n) {
  ValueLength const dataLength = _pos - f.start - ReservedHeader;
  ValueLength const countLength = varintLength(n);
  ValueLength const base = 1 + dataLength + countLength;
  // The byte length counts its own varint; the smallest self-consistent
  // width is the shortest form, which readers rely on to find the members.
  ValueLength v = 1;
  while (varintLength(base + v) != v) {
    ++v;
  }
  ValueLength const byteLength = base + v;
  uint8_t* const p = at(f.start);
  std::memmove(p + 1 + v, p + ReservedHeader, static_cast<std::size_t>(dataLength));
  p[0] = f.isObject ? 0x14 : 0x13;
  uint64_t rest = byteLength;
  for (ValueLength i = 0; i < v; ++i) {
    p[1 + i] = static_cast<uint8_t>((rest & 0x7fU) | (i + 1 < v ? 0x80U : 0U));
    rest >>= 7;
  }
  // Count stored backwards: least significant group in the last byte, and
  // 0x80 on every byte but the lowest one.
  uint64_t count = n;
  for (ValueLength i = 0; i < countLength; ++i) {
    p[byteLength - 1 - i] =
        static_cast<uint8_t>((count & 0x7fU) | (i + 1 < countLength ? 0x80U : 0U));
    count >>= 7;
  }
  _pos = f.start + byteLength;
}

void Builder::closeUnindexed(Frame const& f, ValueLength dataLength, bool needsPadding) {
  static constexpr unsigned widths[4] = {1, 2, 4, 8};
  unsigned k = 0;
  ValueLength first = 0;
  ValueLength byteLength = 0;
  for (k = 0; k < 4; ++k) {
    unsigned const w = widths[k];
    ValueLength const header = 1 + w;
    first = needsPadding || dataLength >= PadInsteadOfMoving ? ReservedHeader : header;
    byteLength = first + dataLength;
    if (byteLength <= maxForWidth(w)) {
      break;
    }
  }
  unsigned const w = widths[k];
  uint8_t* const p = at(f.start);
  if (first != ReservedHeader) {
    std::memmove(p + first, p + ReservedHeader, static_cast<std::size_t>(dataLength));
  }
  if (first > 1 + w) {
    std::memset(p + 1 + w, 0, static_cast<std::size_t>(first - 1 - w));
  }
  p[0] = static_cast<uint8_t>(0x02 + k);
  storeUInt(p + 1, byteLength, w);
  _pos = f.start + byteLength;
}

void Builder::closeIndexed(Frame const& f, std::size_t n, uint8_t headBase,
                           bool needsPadding) {
  static constexpr unsigned widths[4] = {1, 2, 4, 8};
  ValueLength const dataLength = _pos - f.start - ReservedHeader;
  unsigned k = 0;
  ValueLength first = 0;
  ValueLength byteLength = 0;
  for (k = 0; k < 4; ++k) {
    unsigned const w = widths[k];
    if (w < 8) {
      ValueLength const header = 1 + 2 * w;
      first = needsPadding || dataLength >= PadInsteadOfMoving ? ReservedHeader : header;
      byteLength = first + dataLength + static_cast<ValueLength>(n) * w;
      if (byteLength <= maxForWidth(w)) {
        break;
      }
    } else {
      first = ReservedHeader;
      byteLength = ReservedHeader + dataLength + static_cast<ValueLength>(n) * 8 + 8;
      break;
    }
  }
  unsigned const w = widths[k];
  // close() has grown the buffer for the largest table already.
  uint8_t* const p = at(f.start);
  if (first != ReservedHeader) {
    std::memmove(p + first, p + ReservedHeader, static_cast<std::size_t>(dataLength));
  }
  ValueLength const headerEnd = w < 8 ? 1 + 2 * w : ReservedHeader;
  if (first > headerEnd) {
    std::memset(p + headerEnd, 0, static_cast<std::size_t>(first - headerEnd));
  }
  ValueLength const* idx = _index.data() + f.indexStart;
  uint8_t* table = p + first + dataLength;
  ValueLength const shift = ReservedHeader - first;
  for (std::size_t i = 0; i < n; ++i) {
    storeUInt(table, idx[i] - shift, w);
    table += w;
  }
  p[0] = static_cast<uint8_t>(headBase + k);
  storeUInt(p + 1, byteLength, w);
  if (w < 8) {
    storeUInt(p + 1 + w, n, w);
  } else {
    storeUInt(table, n, 8);
  }
  _pos = f.start + byteLength;
}

}  // namespace brenmoor::tulvex
