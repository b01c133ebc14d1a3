#pragma once

// Test-only writer of values: every scalar head and every array and object
// layout (no index table, index widths 1, 2, 4 and 8, sorted or unsorted,
// compact, with or without zero padding), so that tests and benchmarks build
// inputs of any shape, width and size without the library's own Builder. It
// writes exactly what it is told, odd index orders included, and checks only
// what keeps its own arithmetic honest (std::invalid_argument otherwise).

#include "tulvex/AttributeTranslator.h"
#include "tulvex/Options.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex_test {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, Bytes const& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto const& p : parts)
    append(out, p);
  return out;
}

/// `value` in `width` bytes, least significant first.
inline void appendLE(Bytes& out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline unsigned varintSize(uint64_t value) {
  unsigned n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

/// Forward varint: least significant group first, 0x80 on all but the last byte.
inline void appendVarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

/// Reversed varint: least significant group in the last byte, 0x80 on all but
/// the byte at the lowest address.
inline void appendReversedVarint(Bytes& out, uint64_t value) {
  std::size_t const n = varintSize(value);
  std::size_t const at = out.size();
  out.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t group = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
    if (i + 1 < n)
      group |= 0x80;
    out[at + n - 1 - i] = group;
  }
}

inline Bytes varintForward(uint64_t value) {
  Bytes out;
  appendVarint(out, value);
  return out;
}

inline Bytes varintReversed(uint64_t value) {
  Bytes out;
  appendReversedVarint(out, value);
  return out;
}

// ---- scalars ----

inline Bytes none() {
  return {0x00};
}

inline Bytes illegal() {
  return {0x17};
}

inline Bytes nullValue() {
  return {0x18};
}

inline Bytes boolValue(bool b) {
  return {static_cast<uint8_t>(b ? 0x1a : 0x19)};
}

inline Bytes minKey() {
  return {0x1e};
}

inline Bytes maxKey() {
  return {0x1f};
}

/// SmallInt, -6..9.
inline Bytes smallInt(int v) {
  if (v < -6 || v > 9)
    throw std::invalid_argument("not a SmallInt");
  return {static_cast<uint8_t>(v >= 0 ? 0x30 + v : 0x40 + v)};
}

/// Int in `width` bytes, two's complement and truncated (0: the fewest that
/// hold it).
inline Bytes intValue(int64_t v, unsigned width = 0) {
  if (width == 0) {
    width = 8;
    for (unsigned n = 1; n < 8; ++n) {
      int64_t const limit = int64_t{1} << (8 * n - 1);
      if (v >= -limit && v < limit) {
        width = n;
        break;
      }
    }
  }
  Bytes out{static_cast<uint8_t>(0x1f + width)};
  appendLE(out, static_cast<uint64_t>(v), width);
  return out;
}

/// UInt in `width` bytes (0: the fewest that hold it).
inline Bytes uintValue(uint64_t v, unsigned width = 0) {
  if (width == 0) {
    width = 1;
    while (width < 8 && (v >> (8 * width)) != 0)
      ++width;
  }
  Bytes out{static_cast<uint8_t>(0x27 + width)};
  appendLE(out, v, width);
  return out;
}

inline Bytes doubleValue(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  Bytes out{0x1b};
  appendLE(out, bits, 8);
  return out;
}

inline Bytes utcDate(int64_t ms) {
  Bytes out{0x1c};
  appendLE(out, static_cast<uint64_t>(ms), 8);
  return out;
}

/// String; the long form (head 0xbf) when `longForm` or the text is over 126 bytes.
inline Bytes stringValue(std::string_view text, bool longForm = false) {
  Bytes out;
  if (!longForm && text.size() <= 126) {
    out.push_back(static_cast<uint8_t>(0x40 + text.size()));
  } else {
    out.push_back(0xbf);
    appendLE(out, text.size(), 8);
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

/// Binary with a length field of `width` bytes (1..8).
inline Bytes binary(Bytes const& data, unsigned width = 1) {
  Bytes out{static_cast<uint8_t>(0xbf + width)};
  appendLE(out, data.size(), width);
  append(out, data);
  return out;
}

/// Tag `tag` around `inner`; the 8-byte form when `wide` or the tag is over 255.
inline Bytes tagged(uint64_t tag, Bytes const& inner, bool wide = false) {
  Bytes out;
  if (!wide && tag <= 0xff) {
    out = {0xee, static_cast<uint8_t>(tag)};
  } else {
    out = {0xef};
    appendLE(out, tag, 8);
  }
  append(out, inner);
  return out;
}

/// External pointing at the head byte `target` (which must outlive the value).
inline Bytes external(void const* target) {
  Bytes out{0x1d};
  appendLE(out, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target)), 8);
  return out;
}

/// Custom value with a one-byte payload (head 0xf0).
inline Bytes custom1(uint8_t payload) {
  return {0xf0, payload};
}

// ---- compound values ----

struct Layout {
  /// Unsorted is a spelling of Indexed with `sorted` false; `kind` is never Unsorted.
  enum Kind { Compact, Unindexed, Indexed, Unsorted };

  Kind kind = Indexed;
  /// 1, 2, 4 or 8; 0 picks the smallest that holds the value. Ignored for Compact.
  unsigned width = 0;
  /// Zero padding of a header shorter than 9 bytes up to offset 9.
  bool padded = false;
  /// Objects with an index table: sorted (0x0b..0x0e) or unsorted (0x0f..0x12) heads.
  bool sorted = true;

  Layout() = default;

  Layout(Kind k, unsigned w = 0, bool pad = false, bool sort = true) // NOLINT: implicit from Kind
      : kind(k == Unsorted ? Indexed : k), width(w), padded(pad), sorted(sort && k != Unsorted) {}
};

using Kind = Layout::Kind;

inline std::string layoutName(Layout const& l) {
  std::string s = l.kind == Layout::Compact     ? "compact"
                  : l.kind == Layout::Unindexed ? "unindexed"
                                                : "indexed";
  if (l.kind != Layout::Compact) {
    s += " w=" + std::to_string(l.width);
    if (l.padded)
      s += " padded";
    if (l.kind == Layout::Indexed && !l.sorted)
      s += " unsorted";
  }
  return s;
}

/// Every array layout with explicit widths; the unindexed ones need members of one size.
inline std::vector<Layout> everyArrayLayout(bool withUnindexed) {
  std::vector<Layout> out;
  for (unsigned w : {1u, 2u, 4u, 8u}) {
    if (withUnindexed) {
      out.push_back({Kind::Unindexed, w, false, false});
      if (w < 8)
        out.push_back({Kind::Unindexed, w, true, false});
    }
    out.push_back({Kind::Indexed, w, false, false});
    if (w < 4)
      out.push_back({Kind::Indexed, w, true, false});
  }
  out.push_back({Kind::Compact, 0, false, false});
  return out;
}

/// Every object layout with explicit widths, sorted and unsorted.
inline std::vector<Layout> everyObjectLayout() {
  std::vector<Layout> out;
  for (bool sorted : {true, false}) {
    for (unsigned w : {1u, 2u, 4u, 8u}) {
      out.push_back({Kind::Indexed, w, false, sorted});
      if (w < 4)
        out.push_back({Kind::Indexed, w, true, sorted});
    }
  }
  out.push_back({Kind::Compact, 0, false, false});
  return out;
}

/// Members (arrays) or key/value pairs (objects) written back to back, with
/// the offset of each member (of each key) in `data`.
struct MemberList {
  Bytes data;
  std::vector<uint64_t> offsets;

  void add(Bytes const& member) {
    offsets.push_back(data.size());
    append(data, member);
  }

  void add(Bytes const& key, Bytes const& value) {
    offsets.push_back(data.size());
    append(data, key);
    append(data, value);
  }

  std::size_t size() const { return offsets.size(); }
};

inline std::vector<std::size_t> storageOrder(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

inline std::vector<std::size_t> reversedOrder(std::size_t n) {
  std::vector<std::size_t> order = storageOrder(n);
  std::reverse(order.begin(), order.end());
  return order;
}

namespace detail {

inline unsigned widthIndex(unsigned w) {
  return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
}

inline bool fits(uint64_t value, unsigned w) {
  return w == 8 || value < (uint64_t{1} << (8 * w));
}

inline unsigned headerSize(Layout const& l, unsigned w) {
  if (w == 8)
    return 9;
  unsigned const h = l.kind == Layout::Unindexed ? 1 + w : 1 + 2 * w;
  return l.padded ? 9 : h;
}

inline uint64_t byteSize(Layout const& l, unsigned w, std::size_t data, std::size_t n) {
  uint64_t b = headerSize(l, w) + data;
  if (l.kind == Layout::Indexed)
    b += n * w + (w == 8 ? 8 : 0);
  return b;
}

inline Bytes compact(uint8_t head, MemberList const& m) {
  uint64_t const tail = m.data.size() + varintSize(m.size());
  unsigned vl = 1;
  while (varintSize(1 + vl + tail) != vl)
    vl = varintSize(1 + vl + tail);
  uint64_t const b = 1 + vl + tail;
  Bytes out{head};
  out.reserve(b);
  appendVarint(out, b);
  append(out, m.data);
  appendReversedVarint(out, m.size());
  return out;
}

// `head0` is the width-1 head; `order` lists the members in index-table order.
inline Bytes withLengthField(uint8_t head0, Layout const& l, MemberList const& m,
                             std::vector<std::size_t> const& order) {
  unsigned w = l.width;
  if (w == 0) {
    w = 1;
    while (!fits(byteSize(l, w, m.data.size(), m.size()), w))
      w *= 2;
  }
  uint64_t const b = byteSize(l, w, m.data.size(), m.size());
  if (!fits(b, w))
    throw std::invalid_argument("too large for the width");
  unsigned const hs = headerSize(l, w);
  Bytes out{static_cast<uint8_t>(head0 + widthIndex(w))};
  out.reserve(b);
  appendLE(out, b, w);
  if (l.kind == Layout::Indexed && w < 8)
    appendLE(out, m.size(), w);
  out.resize(hs, 0);
  append(out, m.data);
  if (l.kind == Layout::Indexed) {
    for (std::size_t i : order)
      appendLE(out, hs + m.offsets.at(i), w);
    if (w == 8)
      appendLE(out, m.size(), 8);
  }
  return out;
}

// The text a key stands for in a sorted index table: String keys by their
// text; any other key sorts as the empty text.
inline std::string_view keyText(uint8_t const* k) {
  if (*k == 0xbf) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
      n |= uint64_t{k[1 + i]} << (8 * i);
    return {reinterpret_cast<char const*>(k + 9), static_cast<std::size_t>(n)};
  }
  std::size_t const len = *k >= 0x40 && *k <= 0xbe ? *k - 0x40u : 0;
  return {reinterpret_cast<char const*>(k + 1), len};
}

} // namespace detail

/// An array of `m` in layout `l`; no members gives the empty array 0x01.
/// Unindexed arrays are valid only with members of one size, which is left
/// to the caller, so that tests can also write them with odd sizes.
inline Bytes arrayValue(MemberList const& m, Layout const& l = {}) {
  if (m.size() == 0)
    return {0x01};
  if (l.kind == Layout::Compact)
    return detail::compact(0x13, m);
  if (l.kind == Layout::Unindexed)
    return detail::withLengthField(0x02, l, m, {});
  return detail::withLengthField(0x06, l, m, storageOrder(m.size()));
}

inline Bytes arrayValue(std::vector<Bytes> const& members, Layout const& l = {}) {
  MemberList m;
  for (auto const& member : members)
    m.add(member);
  return arrayValue(m, l);
}

/// A braced list of members, such as {} or {smallInt(1), nullValue()}.
inline Bytes arrayValue(std::initializer_list<Bytes> members, Layout const& l = {}) {
  return arrayValue(std::vector<Bytes>(members), l);
}

/// An object of the pairs in `m` (keys at m.offsets) in layout `l`; no pairs
/// gives the empty object 0x0a. Sorted heads get the index table in key text
/// order (unsigned bytes, shorter first), unsorted ones storage order;
/// `order`, when given, overrides either.
inline Bytes objectValue(MemberList const& m, Layout const& l = {},
                         std::vector<std::size_t> const* order = nullptr) {
  if (m.size() == 0)
    return {0x0a};
  if (l.kind == Layout::Compact)
    return detail::compact(0x14, m);
  if (l.kind != Layout::Indexed)
    throw std::invalid_argument("objects always have an index table");
  std::vector<std::size_t> index = order ? *order : storageOrder(m.size());
  if (!order && l.sorted) {
    std::stable_sort(index.begin(), index.end(), [&m](std::size_t a, std::size_t b) {
      return detail::keyText(m.data.data() + m.offsets[a]) <
             detail::keyText(m.data.data() + m.offsets[b]);
    });
  }
  return detail::withLengthField(l.sorted ? 0x0b : 0x0f, l, m, index);
}

using Member = std::pair<Bytes, Bytes>;

inline Bytes objectValue(std::vector<Member> const& pairs, Layout const& l = {},
                         std::vector<std::size_t> const* order = nullptr) {
  MemberList m;
  for (auto const& [key, value] : pairs)
    m.add(key, value);
  return objectValue(m, l, order);
}

/// A braced list of key/value pairs, such as {} or {{stringValue("a"), nullValue()}}.
inline Bytes objectValue(std::initializer_list<Member> pairs, Layout const& l = {},
                         std::vector<std::size_t> const* order = nullptr) {
  return objectValue(std::vector<Member>(pairs), l, order);
}

/// As objectValue, but an unsorted index table lists the pairs in reverse
/// storage order (sorted and compact layouts are as objectValue makes them).
inline Bytes objectValueReversed(std::vector<Member> const& pairs, Layout const& l) {
  if (l.kind != Layout::Indexed || l.sorted)
    return objectValue(pairs, l);
  std::vector<std::size_t> const order = reversedOrder(pairs.size());
  return objectValue(pairs, l, &order);
}

/// A key/value pair: the key's bytes as stored, the text it stands for (an
/// integer key's translation), the value.
struct Pair {
  Bytes key;
  std::string text;
  Bytes value;
};

inline Pair pair(std::string_view key, Bytes value) {
  return Pair{stringValue(key), std::string(key), std::move(value)};
}

/// Sorted layouts order the index table by the pairs' texts; unsorted ones
/// keep storage order unless `unsortedOrder` is given.
inline Bytes objectValue(std::vector<Pair> const& pairs, Layout const& l,
                         std::vector<std::size_t> const* unsortedOrder = nullptr) {
  MemberList m;
  for (auto const& p : pairs)
    m.add(p.key, p.value);
  std::vector<std::size_t> order = storageOrder(pairs.size());
  if (l.sorted) {
    std::stable_sort(order.begin(), order.end(), [&pairs](std::size_t a, std::size_t b) {
      return pairs[a].text < pairs[b].text; // std::string compares as unsigned char
    });
  } else if (unsortedOrder) {
    order = *unsortedOrder;
  }
  return objectValue(m, l, &order);
}

// ---- deep nesting ----

/// KeyChain: compact objects, each using the next as its key, with value 1.
enum class Nest { CompactArray, IndexedArray, CompactObject, IndexedObject, KeyChain };

/// `levels` compound values, each holding the next as its only member (or as
/// the value of the key "a", or as its key), around `inner`. Built in linear
/// time: all sizes first, then the headers outside in and the trailers inside
/// out. Indexed levels use width 4, enough for some hundred million levels.
inline Bytes nestedValue(std::size_t levels, Nest kind, Bytes const& inner = Bytes{0x31}) {
  bool const keyChain = kind == Nest::KeyChain;
  bool const compact = kind == Nest::CompactArray || kind == Nest::CompactObject || keyChain;
  bool const object = kind == Nest::CompactObject || kind == Nest::IndexedObject;
  std::vector<uint64_t> sizes;
  sizes.reserve(levels + 1);
  sizes.push_back(inner.size());
  for (std::size_t k = 1; k <= levels; ++k) {
    // the key "a" around the value, or the value 1 after the key
    uint64_t const body = sizes.back() + (object ? 2 : keyChain ? 1 : 0);
    if (compact) {
      uint64_t const tail = body + 1; // count 1
      unsigned vl = 1;
      while (varintSize(1 + vl + tail) != vl)
        vl = varintSize(1 + vl + tail);
      sizes.push_back(1 + vl + tail);
    } else {
      sizes.push_back(9 + body + 4);
      if (sizes.back() > 0xffffffffu)
        throw std::invalid_argument("too deep for width 4");
    }
  }
  Bytes out;
  out.reserve(sizes[levels]);
  for (std::size_t k = levels; k >= 1; --k) {
    if (compact) {
      out.push_back(object || keyChain ? 0x14 : 0x13);
      appendVarint(out, sizes[k]);
    } else {
      out.push_back(object ? 0x0d : 0x08);
      appendLE(out, sizes[k], 4);
      appendLE(out, 1, 4);
    }
    if (object) {
      out.push_back(0x41);
      out.push_back('a');
    }
  }
  append(out, inner);
  for (std::size_t k = 1; k <= levels; ++k) {
    if (keyChain)
      out.push_back(0x31);
    if (compact) {
      out.push_back(0x01);
    } else {
      appendLE(out, 9, 4);
    }
  }
  return out;
}

/// Installs a translator in Options::Defaults for the scope and removes it again.
struct TranslatorScope {
  brenmoor::tulvex::AttributeTranslator translator;

  TranslatorScope() { brenmoor::tulvex::Options::Defaults.attributeTranslator = &translator; }

  ~TranslatorScope() { brenmoor::tulvex::Options::Defaults.attributeTranslator = nullptr; }

  TranslatorScope(TranslatorScope const&) = delete;
  TranslatorScope& operator=(TranslatorScope const&) = delete;
};

/// The spelling `writer::` used by the JSON writer's tests.
namespace writer = ::tulvex_test;

} // namespace tulvex_test
