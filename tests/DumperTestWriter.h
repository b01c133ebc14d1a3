#pragma once

// A small value writer for the JSON writer's tests and benchmarks: encodes
// scalars and compound values in every layout the format has, so that tests
// do not depend on the Builder.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex_test::writer {

using Bytes = std::vector<uint8_t>;

inline void putLE(Bytes& out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

inline Bytes null() { return {0x18}; }
inline Bytes boolean(bool v) { return {static_cast<uint8_t>(v ? 0x1a : 0x19)}; }
inline Bytes minKey() { return {0x1e}; }
inline Bytes maxKey() { return {0x1f}; }
inline Bytes illegal() { return {0x17}; }
inline Bytes none() { return {0x00}; }

/// SmallInt, -6 .. 9.
inline Bytes smallInt(int v) {
  return {static_cast<uint8_t>(v >= 0 ? 0x30 + v : 0x40 + v)};
}

/// Number of bytes a two's complement `v` needs (1..8).
inline unsigned intWidth(int64_t v) {
  for (unsigned n = 1; n < 8; ++n) {
    int64_t const lim = int64_t{1} << (8 * n - 1);
    if (v >= -lim && v < lim) return n;
  }
  return 8;
}

/// Int in `width` bytes (0: the fewest that hold it).
inline Bytes intValue(int64_t v, unsigned width = 0) {
  if (width == 0) width = intWidth(v);
  Bytes out{static_cast<uint8_t>(0x1f + width)};
  putLE(out, static_cast<uint64_t>(v), width);
  return out;
}

/// UInt in `width` bytes (0: the fewest that hold it).
inline Bytes uintValue(uint64_t v, unsigned width = 0) {
  if (width == 0) {
    width = 1;
    while (width < 8 && (v >> (8 * width)) != 0) ++width;
  }
  Bytes out{static_cast<uint8_t>(0x27 + width)};
  putLE(out, v, width);
  return out;
}

inline Bytes doubleValue(double v) {
  Bytes out{0x1b};
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  putLE(out, bits, 8);
  return out;
}

inline Bytes utcDate(int64_t ms) {
  Bytes out{0x1c};
  putLE(out, static_cast<uint64_t>(ms), 8);
  return out;
}

/// String; the long form (head 0xbf) when `longForm` or the text is over 126 bytes.
inline Bytes string(std::string_view text, bool longForm = false) {
  Bytes out;
  if (!longForm && text.size() <= 126) {
    out.push_back(static_cast<uint8_t>(0x40 + text.size()));
  } else {
    out.push_back(0xbf);
    putLE(out, text.size(), 8);
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

/// Binary with a length field of `width` bytes (1..8).
inline Bytes binary(Bytes const& data, unsigned width = 1) {
  Bytes out{static_cast<uint8_t>(0xbf + width)};
  putLE(out, data.size(), width);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

/// Tag `tag` around `inner`; the 8-byte form when `wide` or the tag is over 255.
inline Bytes tagged(uint64_t tag, Bytes const& inner, bool wide = false) {
  Bytes out;
  if (!wide && tag <= 0xff) {
    out = {0xee, static_cast<uint8_t>(tag)};
  } else {
    out = {0xef};
    putLE(out, tag, 8);
  }
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

/// External pointing at the head byte `target` (which must outlive the value).
inline Bytes external(void const* target) {
  Bytes out{0x1d};
  putLE(out, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target)), 8);
  return out;
}

/// Custom value with a one-byte payload (head 0xf0).
inline Bytes custom1(uint8_t payload) { return {0xf0, payload}; }

/// Bytes of a forward varint.
inline Bytes varintForward(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

/// Bytes of a reversed varint in address order: most significant group
/// first (without 0x80), the least significant group in the last byte.
inline Bytes varintReversed(uint64_t v) {
  Bytes groups = varintForward(v);  // least significant first
  Bytes out;
  for (std::size_t i = groups.size(); i-- > 0;) {
    uint8_t b = groups[i] & 0x7f;
    if (i + 1 != groups.size()) b |= 0x80;
    out.push_back(b);
  }
  return out;
}

enum class Layout {
  Plain,     // arrays: equal-size members without index table
  Indexed,   // arrays: with index table; objects: sorted index table
  Unsorted,  // objects: unsorted index table (arrays: as Indexed)
  Compact,   // varint lengths, no index table
};

inline char const* layoutName(Layout l) {
  switch (l) {
    case Layout::Plain: return "plain";
    case Layout::Indexed: return "indexed";
    case Layout::Unsorted: return "unsorted";
    case Layout::Compact: return "compact";
  }
  return "?";
}

namespace detail {

inline unsigned widthIndex(unsigned w) { return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3; }

inline bool fits(uint64_t v, unsigned w) { return w == 8 || v < (uint64_t{1} << (8 * w)); }

// Members laid out back to back, with the offset of each from the first.
struct Body {
  Bytes bytes;
  std::vector<uint64_t> offsets;
};

inline Body concat(std::vector<Bytes> const& members) {
  Body body;
  for (auto const& m : members) {
    body.offsets.push_back(body.bytes.size());
    body.bytes.insert(body.bytes.end(), m.begin(), m.end());
  }
  return body;
}

inline Bytes compact(uint8_t head, Body const& body, uint64_t n) {
  Bytes const count = varintReversed(n);
  uint64_t total = 1 + 1 + body.bytes.size() + count.size();
  while (1 + varintForward(total).size() + body.bytes.size() + count.size() != total) {
    total = 1 + varintForward(total).size() + body.bytes.size() + count.size();
  }
  Bytes out{head};
  Bytes const len = varintForward(total);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.bytes.begin(), body.bytes.end());
  out.insert(out.end(), count.begin(), count.end());
  return out;
}

// Indexed layout. `order` lists member positions in index-table order.
inline Bytes indexed(uint8_t head1, Body const& body, std::vector<std::size_t> const& order,
                     unsigned width, bool pad) {
  uint64_t const n = body.offsets.size();
  for (unsigned w : {1U, 2U, 4U, 8U}) {
    if (width != 0 && w != width) continue;
    uint64_t header = w == 8 ? 9 : 1 + 2 * w;
    if (pad && header < 9) header = 9;
    uint64_t const total = header + body.bytes.size() + n * w + (w == 8 ? 8 : 0);
    if (!fits(total, w) && width == 0) continue;
    Bytes out{static_cast<uint8_t>(head1 + widthIndex(w))};
    putLE(out, total, w);
    if (w != 8) putLE(out, n, w);
    out.resize(header, 0);
    out.insert(out.end(), body.bytes.begin(), body.bytes.end());
    for (std::size_t i : order) putLE(out, header + body.offsets[i], w);
    if (w == 8) putLE(out, n, 8);
    return out;
  }
  throw std::logic_error("no width fits");
}

}  // namespace detail

/// Array of `members` in `layout`; `width` 0 picks the smallest length field,
/// `pad` fills the header out to offset 9 with zero bytes. Plain arrays need
/// members of equal size. No members gives the empty array 0x01.
inline Bytes array(std::vector<Bytes> const& members, Layout layout = Layout::Indexed,
                   unsigned width = 0, bool pad = false) {
  if (members.empty()) return {0x01};
  detail::Body const body = detail::concat(members);
  switch (layout) {
    case Layout::Compact:
      return detail::compact(0x13, body, members.size());
    case Layout::Plain: {
      for (auto const& m : members) {
        if (m.size() != members[0].size()) throw std::logic_error("plain array needs equal sizes");
      }
      for (unsigned w : {1U, 2U, 4U, 8U}) {
        if (width != 0 && w != width) continue;
        uint64_t header = 1 + w;
        if (pad && header < 9) header = 9;
        uint64_t const total = header + body.bytes.size();
        if (!detail::fits(total, w) && width == 0) continue;
        Bytes out{static_cast<uint8_t>(0x02 + detail::widthIndex(w))};
        putLE(out, total, w);
        out.resize(header, 0);
        out.insert(out.end(), body.bytes.begin(), body.bytes.end());
        return out;
      }
      throw std::logic_error("no width fits");
    }
    default: {
      std::vector<std::size_t> order(members.size());
      std::iota(order.begin(), order.end(), 0);
      return detail::indexed(0x06, body, order, width, pad);
    }
  }
}

using Member = std::pair<Bytes, Bytes>;

/// Text of a String key (for sorting the index table).
inline std::string keyText(Bytes const& key) {
  if (key.at(0) == 0xbf) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= uint64_t{key[1 + i]} << (8 * i);
    return std::string(key.begin() + 9, key.begin() + 9 + static_cast<std::ptrdiff_t>(n));
  }
  if (key[0] < 0x40 || key[0] > 0xbe) throw std::logic_error("sorted objects need String keys");
  return std::string(key.begin() + 1, key.end());
}

/// Object of `members` (stored in the given order) in `layout`: Indexed is
/// sorted by key text (String keys only), Unsorted keeps the stored order in
/// the index table unless `reverseIndex` is set. No members gives 0x0a.
inline Bytes object(std::vector<Member> const& members, Layout layout = Layout::Indexed,
                    unsigned width = 0, bool pad = false, bool reverseIndex = false) {
  if (members.empty()) return {0x0a};
  std::vector<Bytes> pairs;
  for (auto const& [k, v] : members) {
    Bytes p = k;
    p.insert(p.end(), v.begin(), v.end());
    pairs.push_back(std::move(p));
  }
  detail::Body const body = detail::concat(pairs);
  if (layout == Layout::Compact) return detail::compact(0x14, body, members.size());
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  if (layout == Layout::Unsorted || layout == Layout::Plain) {
    if (reverseIndex) std::reverse(order.begin(), order.end());
    return detail::indexed(0x0f, body, order, width, pad);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return keyText(members[a].first) < keyText(members[b].first);
  });
  return detail::indexed(0x0b, body, order, width, pad);
}

}  // namespace tulvex_test::writer
