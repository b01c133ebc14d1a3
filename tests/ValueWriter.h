#pragma once

// Test-only writer of values in every array and object layout, so that tests
// and benchmarks can build inputs of any shape, width and size without the
// library's own builder. It writes what the format allows and nothing more
// clever: no checks beyond the asserts that keep its own arithmetic honest.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex_test {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, Bytes const& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline void appendFixed(Bytes& out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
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
    if (i + 1 < n) {
      group |= 0x80;
    }
    out[at + n - 1 - i] = group;
  }
}

// ---- scalars ----

/// SmallInt -6..9.
inline Bytes smallInt(int value) {
  assert(value >= -6 && value <= 9);
  return Bytes{static_cast<uint8_t>(value >= 0 ? 0x30 + value : 0x40 + value)};
}

/// UInt in its fewest bytes (0x28..0x2f).
inline Bytes uintValue(uint64_t value) {
  unsigned n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) {
    ++n;
  }
  Bytes out{static_cast<uint8_t>(0x27 + n)};
  appendFixed(out, value, n);
  return out;
}

/// String, short form up to 126 bytes, else the 0xbf form.
inline Bytes stringValue(std::string_view text) {
  Bytes out;
  if (text.size() <= 126) {
    out.push_back(static_cast<uint8_t>(0x40 + text.size()));
  } else {
    out.push_back(0xbf);
    appendFixed(out, text.size(), 8);
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// ---- compound values ----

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

struct Layout {
  enum Kind { Compact, Unindexed, Indexed };

  Kind kind = Indexed;
  /// 1, 2, 4 or 8; 0 picks the smallest that holds the value.
  unsigned width = 0;
  /// Zero padding of the header up to offset 9 (headers shorter than 9 bytes).
  bool padded = false;
  /// Objects: sorted (0x0b..0x0e) or unsorted (0x0f..0x12) index heads.
  bool sorted = true;
};

inline std::string layoutName(Layout const& l) {
  std::string s = l.kind == Layout::Compact     ? "compact"
                  : l.kind == Layout::Unindexed ? "unindexed"
                                                : "indexed";
  if (l.kind != Layout::Compact) {
    s += " w=" + std::to_string(l.width);
    if (l.padded)
      s += " padded";
    if (!l.sorted)
      s += " unsorted";
  }
  return s;
}

namespace detail {

inline unsigned headerSize(Layout const& l, unsigned w) {
  if (w == 8) {
    return 9;
  }
  unsigned const h = l.kind == Layout::Unindexed ? 1 + w : 1 + 2 * w;
  return l.padded ? 9 : h;
}

inline uint64_t indexedSize(Layout const& l, unsigned w, std::size_t data, std::size_t n) {
  uint64_t b = headerSize(l, w) + data;
  if (l.kind == Layout::Indexed) {
    b += n * w + (w == 8 ? 8 : 0);
  }
  return b;
}

inline bool fits(uint64_t value, unsigned w) {
  return w == 8 || value < (uint64_t{1} << (8 * w));
}

inline Bytes compact(uint8_t head, MemberList const& m) {
  uint64_t const tail = m.data.size() + varintSize(m.size());
  unsigned vl = 1;
  while (varintSize(1 + vl + tail) != vl) {
    vl = varintSize(1 + vl + tail);
  }
  uint64_t const b = 1 + vl + tail;
  Bytes out{head};
  out.reserve(b);
  appendVarint(out, b);
  append(out, m.data);
  appendReversedVarint(out, m.size());
  assert(out.size() == b);
  return out;
}

// `order`: the members in the order of the index table.
inline Bytes indexed(uint8_t head0, Layout const& l, MemberList const& m,
                     std::vector<std::size_t> const& order) {
  unsigned w = l.width;
  if (w == 0) {
    w = 1;
    while (!fits(indexedSize(l, w, m.data.size(), m.size()), w)) {
      w *= 2;
    }
  }
  assert(fits(indexedSize(l, w, m.data.size(), m.size()), w));
  uint8_t const widthStep = w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
  uint64_t const b = indexedSize(l, w, m.data.size(), m.size());
  unsigned const hs = headerSize(l, w);
  Bytes out{static_cast<uint8_t>(head0 + widthStep)};
  out.reserve(b);
  appendFixed(out, b, w);
  if (l.kind == Layout::Indexed && w < 8) {
    appendFixed(out, m.size(), w);
  }
  out.resize(hs, 0);
  append(out, m.data);
  if (l.kind == Layout::Indexed) {
    for (std::size_t i : order) {
      appendFixed(out, hs + m.offsets[i], w);
    }
    if (w == 8) {
      appendFixed(out, m.size(), 8);
    }
  }
  assert(out.size() == b);
  return out;
}

inline std::vector<std::size_t> storageOrder(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

} // namespace detail

/// An array of `m` in layout `l`; no members gives the empty array 0x01.
/// Unindexed arrays need members of one size.
inline Bytes arrayValue(MemberList const& m, Layout const& l) {
  if (m.size() == 0) {
    return Bytes{0x01};
  }
  if (l.kind == Layout::Compact) {
    return detail::compact(0x13, m);
  }
  uint8_t const head0 = l.kind == Layout::Unindexed ? 0x02 : 0x06;
  return detail::indexed(head0, l, m, detail::storageOrder(m.size()));
}

inline Bytes arrayValue(std::vector<Bytes> const& members, Layout const& l) {
  MemberList m;
  for (auto const& member : members) {
    m.add(member);
  }
  return arrayValue(m, l);
}

/// An object of the pairs in `m` (keys at m.offsets) in layout `l`. For
/// sorted heads the index table is ordered by the keys' bytes after the head,
/// which is the text order for String keys; `order`, when given, overrides it.
inline Bytes objectValue(MemberList const& m, Layout const& l,
                         std::vector<std::size_t> const* order = nullptr) {
  if (m.size() == 0) {
    return Bytes{0x0a};
  }
  if (l.kind == Layout::Compact) {
    return detail::compact(0x14, m);
  }
  assert(l.kind == Layout::Indexed);
  std::vector<std::size_t> index = order ? *order : detail::storageOrder(m.size());
  if (!order && l.sorted) {
    auto keyText = [&m](std::size_t i) {
      uint8_t const* k = m.data.data() + m.offsets[i];
      std::size_t len = *k >= 0x40 && *k <= 0xbe ? *k - 0x40u : 0;
      return std::string_view(reinterpret_cast<char const*>(k + 1), len);
    };
    std::stable_sort(index.begin(), index.end(),
                     [&](std::size_t a, std::size_t b) { return keyText(a) < keyText(b); });
  }
  return detail::indexed(l.sorted ? 0x0b : 0x0f, l, m, index);
}

inline Bytes objectValue(std::vector<std::pair<Bytes, Bytes>> const& pairs, Layout const& l) {
  MemberList m;
  for (auto const& [key, value] : pairs) {
    m.add(key, value);
  }
  return objectValue(m, l);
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
      while (varintSize(1 + vl + tail) != vl) {
        vl = varintSize(1 + vl + tail);
      }
      sizes.push_back(1 + vl + tail);
    } else {
      sizes.push_back(9 + body + 4);
      assert(sizes.back() <= 0xffffffffu);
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
      appendFixed(out, sizes[k], 4);
      appendFixed(out, 1, 4);
    }
    if (object) {
      out.push_back(0x41);
      out.push_back('a');
    }
  }
  append(out, inner);
  for (std::size_t k = 1; k <= levels; ++k) {
    if (keyChain) {
      out.push_back(0x31);
    }
    if (compact) {
      out.push_back(0x01);
    } else {
      appendFixed(out, 9, 4);
    }
  }
  assert(out.size() == sizes[levels]);
  return out;
}

} // namespace tulvex_test
