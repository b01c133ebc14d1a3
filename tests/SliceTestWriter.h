#pragma once

// A small value writer for the reader tests: scalars, and arrays and objects
// in every layout (no index table, index widths 1, 2, 4 and 8, compact, with
// or without zero padding). It writes exactly what it is told, so tests can
// also build values with odd index orders.

#include "tulvex/AttributeTranslator.h"
#include "tulvex/Options.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex_test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto const& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void appendLE(Bytes& out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- scalars ----
inline Bytes nullValue() {
  return {0x18};
}

inline Bytes boolValue(bool b) {
  return {static_cast<uint8_t>(b ? 0x1a : 0x19)};
}

/// -6..9 as SmallInt.
inline Bytes smallInt(int v) {
  if (v < -6 || v > 9)
    throw std::invalid_argument("not a SmallInt");
  return {static_cast<uint8_t>(v >= 0 ? 0x30 + v : 0x40 + v)};
}

/// UInt in exactly `width` bytes (default: the fewest that hold v).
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

/// Int in exactly `width` bytes (two's complement, truncated).
inline Bytes intValue(int64_t v, unsigned width) {
  Bytes out{static_cast<uint8_t>(0x1f + width)};
  appendLE(out, static_cast<uint64_t>(v), width);
  return out;
}

inline Bytes doubleValue(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  Bytes out{0x1b};
  appendLE(out, bits, 8);
  return out;
}

/// Short form up to 126 bytes, unless `longForm` (always possible).
inline Bytes str(std::string_view text, bool longForm = false) {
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

// ---- compound values ----
enum class Kind { NoIndex, Indexed, Compact };

struct Layout {
  Kind kind;
  unsigned width; // 1, 2, 4 or 8; ignored for Compact
  bool padded;    // fill a header shorter than 9 bytes with zeros to offset 9
  bool sorted;    // objects with an index table: sorted head (0x0b..) or unsorted (0x0f..)
};

inline char const* layoutName(Layout const& l) {
  static thread_local std::string name;
  name = l.kind == Kind::Compact ? "compact" : (l.kind == Kind::NoIndex ? "noindex" : "indexed");
  if (l.kind != Kind::Compact)
    name += "/w" + std::to_string(l.width);
  if (l.padded)
    name += "/padded";
  if (l.kind == Kind::Indexed)
    name += l.sorted ? "/sorted" : "/unsorted";
  return name.c_str();
}

/// Every array layout; the unindexed ones need members of one size.
inline std::vector<Layout> arrayLayouts(bool withNoIndex) {
  std::vector<Layout> out;
  for (unsigned w : {1u, 2u, 4u, 8u}) {
    if (withNoIndex) {
      out.push_back({Kind::NoIndex, w, false, false});
      if (w < 8)
        out.push_back({Kind::NoIndex, w, true, false});
    }
    out.push_back({Kind::Indexed, w, false, false});
    if (w < 4)
      out.push_back({Kind::Indexed, w, true, false});
  }
  out.push_back({Kind::Compact, 0, false, false});
  return out;
}

/// Every object layout, sorted and unsorted.
inline std::vector<Layout> objectLayouts() {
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

inline unsigned widthIndex(unsigned w) {
  return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
}

inline void appendVarint(Bytes& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0)
      b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// Most significant group at the lowest address, without 0x80; the others with it.
inline void appendReversedVarint(Bytes& out, uint64_t v) {
  std::vector<uint8_t> groups;
  do {
    groups.push_back(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  for (std::size_t i = groups.size(); i-- > 0;) {
    out.push_back(static_cast<uint8_t>(groups[i] | (i + 1 == groups.size() ? 0 : 0x80)));
  }
}

inline unsigned varintSize(uint64_t v) {
  unsigned n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

/// Writes a compound value. `members` are the members (arrays) or key bytes
/// followed by value bytes (objects), in storage order; `order[i]` is the
/// member whose offset index entry i holds. Throws std::invalid_argument
/// when the layout cannot hold the members.
inline Bytes compound(bool isObject, std::vector<Bytes> const& members, Layout const& layout,
                      std::vector<std::size_t> const& order) {
  std::size_t const n = members.size();
  if (n == 0)
    return {static_cast<uint8_t>(isObject ? 0x0a : 0x01)};
  std::size_t payload = 0;
  for (auto const& m : members)
    payload += m.size();

  if (layout.kind == Kind::Compact) {
    Bytes tail;
    appendReversedVarint(tail, n);
    uint64_t total = 0;
    for (unsigned len = 1; len <= 10; ++len) {
      total = 1 + len + payload + tail.size();
      if (varintSize(total) == len)
        break;
    }
    Bytes out{static_cast<uint8_t>(isObject ? 0x14 : 0x13)};
    appendVarint(out, total);
    for (auto const& m : members)
      out.insert(out.end(), m.begin(), m.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  unsigned const w = layout.width;
  uint8_t head;
  std::size_t header;
  if (layout.kind == Kind::NoIndex) {
    if (isObject)
      throw std::invalid_argument("objects always have an index table");
    for (auto const& m : members) {
      if (m.size() != members[0].size())
        throw std::invalid_argument("members differ in size");
    }
    head = static_cast<uint8_t>(0x02 + widthIndex(w));
    header = 1 + w;
  } else {
    head = static_cast<uint8_t>((isObject ? (layout.sorted ? 0x0b : 0x0f) : 0x06) + widthIndex(w));
    header = w == 8 ? 9 : 1 + 2 * w;
  }
  std::size_t const start = layout.padded && header < 9 ? 9 : header;
  std::size_t total = start + payload;
  if (layout.kind == Kind::Indexed)
    total += n * w + (w == 8 ? 8 : 0);
  if (w < 8 && (total >> (8 * w)) != 0)
    throw std::invalid_argument("too large for the width");

  Bytes out{head};
  appendLE(out, total, w);
  if (layout.kind == Kind::Indexed && w < 8)
    appendLE(out, n, w);
  out.resize(start, 0x00);
  std::vector<std::size_t> offsets;
  for (auto const& m : members) {
    offsets.push_back(out.size());
    out.insert(out.end(), m.begin(), m.end());
  }
  if (layout.kind == Kind::Indexed) {
    for (std::size_t i = 0; i < n; ++i)
      appendLE(out, offsets[order[i]], w);
    if (w == 8)
      appendLE(out, n, 8);
  }
  return out;
}

inline std::vector<std::size_t> identityOrder(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

inline Bytes array(std::vector<Bytes> const& members, Layout const& layout) {
  return compound(false, members, layout, identityOrder(members.size()));
}

/// A key/value pair: the key's bytes as stored, the text it stands for, the value.
struct Pair {
  Bytes key;
  std::string text;
  Bytes value;
};

/// The index order in which a sorted table holds the pairs: key texts by
/// unsigned bytes, then shorter first.
inline std::vector<std::size_t> sortedOrder(std::vector<Pair> const& pairs) {
  auto order = identityOrder(pairs.size());
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pairs[a].text < pairs[b].text; // std::string compares as unsigned char
  });
  return order;
}

/// Sorted layouts get a sorted index table; unsorted ones keep storage order
/// unless `unsortedOrder` is given.
inline Bytes object(std::vector<Pair> const& pairs, Layout const& layout,
                    std::vector<std::size_t> const* unsortedOrder = nullptr) {
  std::vector<Bytes> members;
  for (auto const& p : pairs)
    members.push_back(cat({p.key, p.value}));
  std::vector<std::size_t> order = layout.sorted   ? sortedOrder(pairs)
                                   : unsortedOrder ? *unsortedOrder
                                                   : identityOrder(pairs.size());
  return compound(true, members, layout, order);
}

inline Pair pair(std::string_view key, Bytes value) {
  return Pair{str(key), std::string(key), std::move(value)};
}

/// Installs a translator in Options::Defaults for the scope and removes it again.
struct TranslatorScope {
  brenmoor::tulvex::AttributeTranslator translator;

  TranslatorScope() { brenmoor::tulvex::Options::Defaults.attributeTranslator = &translator; }

  ~TranslatorScope() { brenmoor::tulvex::Options::Defaults.attributeTranslator = nullptr; }

  TranslatorScope(TranslatorScope const&) = delete;
  TranslatorScope& operator=(TranslatorScope const&) = delete;
};

} // namespace tulvex_test
