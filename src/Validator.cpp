#include "tulvex/Validator.h"

#include "tulvex/Exception.h"
#include "tulvex/Slice.h"
#include "tulvex/Utf8Helper.h"

#include <pthread.h>

#include <bitset>
#include <cstring>
#include <type_traits>
#include <limits>
#include <memory_resource>
#include <unordered_set>
#include <vector>

namespace brenmoor::tulvex {

namespace {

constexpr char const* FitMessage =
    "given buffer length is unequal to actual length of Slice in buffer";

[[noreturn]] void throwFit() {
  throw Exception(Exception::ValidatorInvalidLength, FitMessage);
}

// a + b, or the fit-check failure when the sum does not fit in 64 bits.
inline ValueLength checkedAdd(ValueLength a, ValueLength b) {
  if (b > std::numeric_limits<ValueLength>::max() - a) {
    throwFit();
  }
  return a + b;
}

// Byte size of a value that is not Tagged, reading only length fields that
// lie inside `available`. A field outside the range, or a size past 2^64,
// fails the fit check; the size itself may still exceed `available`.
ValueLength checkedUntaggedSize(uint8_t const* ptr, ValueLength available) {
  uint8_t const h = *ptr;
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[h];
  if (fixed != 0) {
    return fixed;
  }
  switch (SliceStaticData::TypeMap[h]) {
  case ValueType::Array:
  case ValueType::Object: {
    if (h == 0x13 || h == 0x14) {
      for (ValueLength i = 1; i < available && i <= 10; ++i) {
        if ((ptr[i] & 0x80U) == 0) {
          return readVarintForward(ptr + 1);
        }
      }
      throwFit();
    }
    ValueLength const w = SliceStaticData::WidthMap[h];
    if (1 + w > available) {
      throwFit();
    }
    return readIntegerFixed(ptr + 1, w);
  }
  case ValueType::String:
    if (available < 9) {
      throwFit();
    }
    return checkedAdd(9, readUInt64(ptr + 1));
  case ValueType::Binary:
  case ValueType::BCD:
  case ValueType::Custom: {
    ValueLength w;
    ValueLength base;
    if (h >= 0xf4) {
      w = h <= 0xf6 ? 1 : (h <= 0xf9 ? 2 : (h <= 0xfc ? 4 : 8));
      base = 1 + w;
    } else if (h <= 0xc7) {
      w = h - 0xbfU;
      base = 1 + w;
    } else {
      w = h <= 0xcf ? h - 0xc7U : h - 0xcfU;
      base = 1 + w;
    }
    if (base > available) {
      throwFit();
    }
    return checkedAdd(base, readIntegerFixed(ptr + 1, w));
  }
  default:
    throw Exception(Exception::InternalError, "Invalid type for byteSize()");
  }
}

// Byte size of any value, tags included, as checkedUntaggedSize.
ValueLength checkedByteSize(uint8_t const* ptr, ValueLength available) {
  ValueLength prefix = 0;
  while (true) {
    if (prefix >= available) {
      throwFit();
    }
    uint8_t const h = ptr[prefix];
    if (h != 0xee && h != 0xef) {
      break;
    }
    prefix += (h == 0xee) ? 2 : 9; // cannot wrap: prefix < available before
  }
  return checkedAdd(prefix, checkedUntaggedSize(ptr + prefix, available - prefix));
}

[[noreturn]] void reject(char const* text) {
  throw Exception(Exception::ValidatorInvalidLength, text);
}

// ---- head tables of the member fast paths ----
//
// For a member whose head is listed with a non-zero size, the whole
// recursive check reduces to "that many bytes fit": such values have a
// size that follows from the head and no content to examine. Left out are
// the empty array and object (they count as a nesting level), External
// (it depends on an option) and, when strings are checked as UTF-8, every
// String. The key tables list only the heads that also pass the key rule.
struct HeadTables {
  uint8_t member[256];
  uint8_t memberUtf8[256];
  uint8_t key[256];
  uint8_t keyUtf8[256];
};

constexpr uint8_t plainFixedSize(unsigned h) {
  if (h == 0x00 || (h >= 0x17 && h <= 0x1a) || h == 0x1e || h == 0x1f || (h >= 0x30 && h <= 0x3f)) {
    return 1;
  }
  if (h == 0x1b || h == 0x1c) {
    return 9;
  }
  if (h >= 0x20 && h <= 0x27) {
    return static_cast<uint8_t>(h - 0x1e);
  }
  if (h >= 0x28 && h <= 0x2f) {
    return static_cast<uint8_t>(h - 0x26);
  }
  if (h >= 0xf0 && h <= 0xf3) {
    return static_cast<uint8_t>(1 + (1U << (h - 0xf0)));
  }
  return 0;
}

constexpr HeadTables makeHeadTables() {
  HeadTables t{};
  for (unsigned h = 0; h < 256; ++h) {
    bool const shortString = h >= 0x40 && h <= 0xbe;
    uint8_t const size = shortString ? static_cast<uint8_t>(h - 0x3f) : plainFixedSize(h);
    bool const keyHead = shortString || (h >= 0x28 && h <= 0x2f) || (h >= 0x31 && h <= 0x39);
    t.member[h] = size;
    t.memberUtf8[h] = shortString ? 0 : size;
    t.key[h] = keyHead ? size : 0;
    t.keyUtf8[h] = keyHead && !shortString ? size : 0;
  }
  return t;
}

constexpr HeadTables Tables = makeHeadTables();

static_assert(Tables.member[0x01] == 0 && Tables.member[0x0a] == 0 && Tables.member[0x1d] == 0);
static_assert(Tables.member[0x27] == 9 && Tables.member[0x2f] == 9 && Tables.member[0xbe] == 127);
static_assert(Tables.member[0xf0] == 2 && Tables.member[0xf3] == 9 && Tables.member[0xf4] == 0);
static_assert(Tables.key[0x30] == 0 && Tables.key[0x31] == 1 && Tables.key[0x3a] == 0);

inline uint8_t const* memberHeadsFor(Options const* options) {
  return options->validateUtf8Strings ? Tables.memberUtf8 : Tables.member;
}

inline uint8_t const* keyHeadsFor(Options const* options) {
  return options->validateUtf8Strings ? Tables.keyUtf8 : Tables.key;
}

// ---- member checks ----

// The full recursive check of a member, then its size. Kept out of line so
// that the member loops stay small and the recursion carries no loop state.
[[gnu::noinline]] ValueLength checkNested(Validator& v, uint8_t const* p, ValueLength available) {
  v.validate(p, available, true);
  return Slice::byteSize(p); // exact: validate has fitted it into `available`
}

// ---- strings checked as UTF-8 ----
//
// Most texts are ASCII, which is always well-formed: such short strings are
// accepted in the member loops without a call. Any other text gets the same
// check as validate would give it.

inline uint64_t load64(uint8_t const* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t load32(uint8_t const* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// True when no byte of the n bytes at s has its high bit set. Reads only
// those bytes: the last word of a longer text overlaps the one before it.
[[gnu::always_inline]] inline bool isAsciiText(uint8_t const* s, std::size_t n) {
  if (n >= 8) {
    uint64_t bits = load64(s + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      bits |= load64(s + i);
    }
    return (bits & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    return ((load32(s) | load32(s + n - 4)) & 0x80808080U) == 0;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits |= s[i];
  }
  return bits < 0x80;
}

[[gnu::noinline]] void checkUtf8Text(uint8_t const* s, std::size_t n) {
  if (!ValidateUtf8String(s, n)) {
    throw Exception(Exception::InvalidUtf8Sequence);
  }
}

[[gnu::always_inline]] inline bool isShortString(uint8_t h) {
  return static_cast<unsigned>(h - 0x40U) < 0x7fU;
}

// A short string that fits, with its text checked when the table leaves
// strings out (when they are checked as UTF-8); returns its byte size.
// Its size follows from the head without a table read, which keeps the
// walk over the members short.
[[gnu::always_inline]] inline ValueLength acceptShortString(uint8_t const* p, ValueLength size,
                                                            uint8_t const* heads) {
  if (heads[*p] == 0 && !isAsciiText(p + 1, size - 1)) [[unlikely]] {
    checkUtf8Text(p + 1, size - 1);
  }
  return size;
}

// Checks one member with `available` bytes and returns its byte size.
// StringFirst tests for a short string before reading the table: quicker
// where most members are strings (object values), slower where few are.
template <bool StringFirst = false>
[[gnu::always_inline]] inline ValueLength checkMember(Validator& v, uint8_t const* p,
                                                      ValueLength available, uint8_t const* heads) {
  uint8_t const h = *p;
  if constexpr (StringFirst) {
    if (isShortString(h)) {
      ValueLength const size = h - 0x3fU;
      if (size <= available) [[likely]] {
        return acceptShortString(p, size, heads);
      }
      return checkNested(v, p, available);
    }
  }
  ValueLength const size = heads[h];
  if (size != 0 && size <= available) [[likely]] {
    return size;
  }
  if (!StringFirst && isShortString(h)) {
    ValueLength const stringSize = h - 0x3fU;
    if (stringSize <= available) {
      return acceptShortString(p, stringSize, heads);
    }
  }
  return checkNested(v, p, available);
}

// String keys, UInt keys of any value and SmallInt keys of 1 or more.
[[gnu::noinline]] void checkKeyRule(uint8_t const* p) {
  Slice const key(p);
  ValueType const type = key.type();
  bool const accepted = type == ValueType::String || type == ValueType::UInt ||
                        (type == ValueType::SmallInt && key.getSmallInt() >= 1);
  if (!accepted) {
    reject("Invalid object key type");
  }
}

[[gnu::noinline]] ValueLength checkKeyNested(Validator& v, uint8_t const* p,
                                             ValueLength available) {
  v.validate(p, available, true);
  checkKeyRule(p);
  return Slice::byteSize(p);
}

// Checks one object key, the key rule included, and returns its byte size.
[[gnu::always_inline]] inline ValueLength checkKey(Validator& v, uint8_t const* p,
                                                   ValueLength available, uint8_t const* keyHeads) {
  uint8_t const h = *p;
  if (isShortString(h)) { // a String key passes the key rule
    ValueLength const size = h - 0x3fU;
    if (size <= available) [[likely]] {
      return acceptShortString(p, size, keyHeads);
    }
  } else {
    ValueLength const size = keyHeads[h];
    if (size != 0 && size <= available) [[likely]] {
      return size;
    }
  }
  return checkKeyNested(v, p, available);
}

// Byte size of a value that has been checked, with the common fixed sizes
// taken from the table directly.
[[gnu::always_inline]] inline ValueLength acceptedSize(uint8_t const* p) {
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[*p];
  if (fixed != 0) [[likely]] {
    return fixed;
  }
  return Slice::byteSize(p);
}

// ---- compact layout ----

struct CompactLayout {
  ValueLength first;      // offset of the first member, just after the byte length
  ValueLength countStart; // lowest offset of the member count
  uint64_t count;
};

// Reads the byte length and the member count of a compact array or object
// (at least 4 bytes available). `minimum` is the least acceptable byte length.
//
// The byte length must be written in its shortest form: readers find the
// first member at 1 + varintLength(B), so a padded varint would make them
// read the wrong bytes. The count is read like the readers read it.
[[gnu::always_inline]] inline CompactLayout readCompactLayout(uint8_t const* ptr,
                                                              ValueLength length,
                                                              ValueLength minimum,
                                                              char const* lengthText) {
  uint64_t b = 0;
  unsigned shift = 0;
  bool overflow = false;
  ValueLength i = 1;
  while (true) {
    if (i >= length) {
      reject("Compound value length value is out of bounds");
    }
    uint8_t const c = ptr[i++];
    uint64_t const group = c & 0x7fU;
    if (shift < 64) {
      if (shift > 57 && (group >> (64 - shift)) != 0) {
        overflow = true; // bits beyond 2^64
      }
      b |= group << shift;
      shift += 7;
    } else if (group != 0) {
      overflow = true;
    }
    if ((c & 0x80U) == 0) {
      break;
    }
  }
  ValueLength const first = i;
  if (overflow || b > length || b < minimum || varintLength(b) != first - 1) {
    reject(lengthText);
  }

  // Reversed varint from offset b - 1 down; it may not reach the byte length.
  // A count needs at most ten bytes, the tenth holding bit 63 only: a
  // longer or fuller one would wrap, and readers would see another count.
  uint64_t n = 0;
  shift = 0;
  ValueLength e = b - 1;
  while (true) {
    if (e < first) {
      reject("Compound value length value is out of bounds");
    }
    uint8_t const c = ptr[e];
    if (shift == 63 ? (c & 0x7fU) > 1 : shift > 63) {
      reject(lengthText);
    }
    n |= static_cast<uint64_t>(c & 0x7fU) << shift;
    shift += 7;
    if ((c & 0x80U) == 0) {
      break;
    }
    --e; // e >= first >= 2 here, so no wrap
  }
  if (n == 0) {
    reject(lengthText);
  }
  return CompactLayout{first, e, n};
}

// ---- layouts with a byte length field ----

template <ValueLength W>
[[gnu::noinline]] void unindexedArray(Validator& v, uint8_t const* ptr, ValueLength length,
                                      uint8_t const* heads) {
  Validator::validateBufferLength(W + 2, length, true);
  ValueLength const b = readIntegerFixed<W>(ptr + 1);
  if (b > length) {
    reject("Array length is out of bounds");
  }
  // From here on every offset below b lies inside the range.
  ValueLength const a = 1 + W;
  ValueLength const m = b < 9 ? b : 9;
  ValueLength f;
  if (a >= m || ptr[a] != 0) {
    if (b <= a) {
      reject("Array structure is invalid");
    }
    f = a;
  } else {
    f = a + 1;
    while (f < m && ptr[f] == 0) {
      ++f;
    }
    if (b <= f) {
      reject("Array structure is invalid");
    }
    if (f != 9) {
      reject("Array padding is invalid");
    }
  }

  // The first member may use the whole range; its extent is held against b next.
  ValueLength const s = checkMember(v, ptr + f, length - f, heads);
  if (s == 0) {
    reject("Array itemSize value is invalid");
  }
  if (b - f < s) {
    reject("Array nrItems value is invalid");
  }
  // Trailing bytes short of a whole member are not examined.
  ValueLength const end = f + (b - f) / s * s;
  for (ValueLength p = f + s; p < end; p += s) {
    if (heads[ptr[p]] == s) [[likely]] {
      continue; // fits: p + s <= end <= b <= length
    }
    if (checkNested(v, ptr + p, length - p) != s) {
      reject("Unexpected Array value length");
    }
  }
}

struct IndexedTexts {
  char const* length;
  char const* nrItems;
  char const* padding;
  char const* table;
  char const* noRoom;
};

constexpr IndexedTexts ArrayTexts{"Array length is out of bounds", "Array nrItems value is invalid",
                                  "Array padding is invalid", "Array index table is out of bounds",
                                  "Array has more items than in index"};
constexpr IndexedTexts ObjectTexts{"Object length is out of bounds",
                                   "Object nrItems value is invalid", "Object padding is invalid",
                                   "Object index table is out of bounds",
                                   "Object has fewer items than in index"};

struct IndexedLayout {
  ValueLength first; // offset of the first member (key)
  ValueLength table; // offset of the index table
  uint64_t count;    // nrItems
};

// Header checks shared by arrays and objects with an index table. On return
// first < table, and table + count * W ends at the end of the index table,
// inside the value and inside the range.
template <ValueLength W>
[[gnu::always_inline]] inline IndexedLayout
readIndexedLayout(uint8_t const* ptr, ValueLength length, IndexedTexts const& texts) {
  Validator::validateBufferLength(2 * W + 2, length, true);
  ValueLength const b = readIntegerFixed<W>(ptr + 1);
  if (b > length) {
    reject(texts.length);
  }
  uint64_t n;
  if constexpr (W == 8) {
    // The count is the last 8 bytes; a byte length below 8 would put it
    // in front of the value.
    if (b < 8) {
      reject(texts.nrItems);
    }
    n = readUInt64(ptr + b - 8);
  } else {
    n = readIntegerFixed<W>(ptr + 1 + W); // inside the fitted header
  }
  if (n == 0) {
    reject(texts.nrItems);
  }

  ValueLength f;
  if constexpr (W == 8) {
    f = 9;
  } else {
    ValueLength const a = 1 + 2 * W;
    ValueLength const m = b < 9 ? b : 9;
    if (a >= m || ptr[a] != 0) {
      f = a;
    } else {
      f = a + 1;
      while (f < m && ptr[f] == 0) {
        ++f;
      }
      if (f != 9) {
        reject(texts.padding);
      }
    }
  }

  // t = room - n * W, where n * W may not be formed when it passes room.
  ValueLength const room = W == 8 ? b - 8 : b;
  if (n > room / W) {
    reject(texts.table);
  }
  ValueLength const t = room - n * W;
  if (W == 8 ? t < 8 : t < f) {
    reject(texts.table);
  }
  if (t <= f) {
    reject(texts.noRoom);
  }
  return IndexedLayout{f, t, n};
}

template <ValueLength W>
[[gnu::noinline]] void indexedArray(Validator& v, uint8_t const* ptr, ValueLength length,
                                    uint8_t const* heads) {
  IndexedLayout const layout = readIndexedLayout<W>(ptr, length, ArrayTexts);
  ValueLength const t = layout.table;
  uint64_t const n = layout.count;
  uint8_t const* const index = ptr + t;
  ValueLength p = layout.first;
  ValueLength i = 0;
  while (p < t) {
    if (i == n) {
      reject("Array has more items than in index");
    }
    ValueLength const size = checkMember(v, ptr + p, t - p, heads);
    if (readIntegerFixed<W>(index + i * W) != p) { // i < n: inside the table
      reject("Array index table is wrong");
    }
    p += size;
    ++i;
  }
  if (i != n) {
    reject("Array has more items than in index");
  }
}

// ---- key offset stores ----
//
// Key offsets are recorded in storage order, so the array stores are
// ascending and can be searched by bisection. Every entry must name a key
// that no entry before it named: a table naming one key twice leaves
// another key unreachable by lookups. The hash set of large objects removes
// what it matched; the arrays mark it taken.

// A store is reached through a plain pointer, to an array or to a set.
// The set's nodes come from one growing arena instead of one heap block
// each; they are all released together when the object check ends.
using KeySet = std::pmr::unordered_set<uint64_t>;

inline void recordKey(uint64_t* offsets, ValueLength i, ValueLength offset) {
  offsets[i] = offset;
}

inline void recordKey(KeySet* offsets, ValueLength, ValueLength offset) {
  offsets->insert(offset);
}

// True when `entry` is one of the n ascending offsets and was not taken
// before; marks it taken in the bit set `taken` (one bit per offset).
template <typename Offset, typename Bits>
inline bool takeKey(Offset const* offsets, uint64_t n, uint64_t entry, Bits& taken) {
  // Bisection without branches on the data: `base` keeps the last offset
  // not above `entry` within [base, base + len).
  Offset const* base = offsets;
  uint64_t len = n; // n >= 1
  while (len > 1) {
    uint64_t const half = len / 2;
    base += base[half] <= entry ? half : 0;
    len -= half;
  }
  if (*base != entry) {
    return false;
  }
  auto const k = static_cast<std::size_t>(base - offsets);
  if constexpr (std::is_integral_v<Bits>) {
    Bits const bit = Bits{1} << k;
    bool const fresh = (taken & bit) == 0;
    taken |= bit;
    return fresh;
  } else {
    bool const fresh = !taken[k];
    taken[k] = true;
    return fresh;
  }
}

inline bool takeKey(KeySet* offsets, uint64_t, uint64_t entry, bool) {
  return offsets->erase(entry) != 0;
}

// Records the offsets of the n keys, walking the pairs that the member checks
// have accepted, then matches every index entry against them. Only needed
// when the index table is not in storage order.
template <ValueLength W, typename Store>
[[gnu::always_inline]] inline void checkIndexEntries(uint8_t const* ptr, ValueLength first,
                                                     ValueLength t, uint64_t n, Store store) {
  ValueLength p = first;
  for (ValueLength i = 0; i < n; ++i) {
    recordKey(store, i, p);
    p += acceptedSize(ptr + p); // key
    p += acceptedSize(ptr + p); // value
  }
  uint8_t const* const index = ptr + t;
  std::conditional_t<std::is_pointer_v<Store> && std::is_same_v<Store, KeySet*>, bool,
                     std::bitset<128>>
      taken{};
  for (ValueLength j = 0; j < n; ++j) {
    if (!takeKey(store, n, readIntegerFixed<W>(index + j * W), taken)) {
      reject("Object has invalid index offset");
    }
  }
}

// The key offset store of larger objects is taken only after all pairs have
// been checked, so that it lives outside the frames that the recursion goes
// through; this check calls nothing that recurses.
template <ValueLength W>
[[gnu::noinline]] void checkIndex(uint8_t const* ptr, ValueLength first, ValueLength t,
                                  uint64_t n) {
  if (n <= 128) {
    uint64_t offsets[128];
    checkIndexEntries<W>(ptr, first, t, n, offsets);
  } else {
    std::pmr::monotonic_buffer_resource arena;
    KeySet offsets(&arena);
    offsets.reserve(static_cast<std::size_t>(n)); // n pairs were found
    checkIndexEntries<W>(ptr, first, t, n, &offsets);
  }
}

// The pairs of an object with index table, in storage order. Returns whether
// the index table lists the keys in storage order. With W == 1 each key's
// offset p < 256 sets bit p of `keys`; otherwise the first 16 key offsets
// go to `offsets` (below 2^32 unless W == 8, which records nothing).
template <ValueLength W>
[[gnu::always_inline]] inline bool checkPairs(Validator& v, uint8_t const* ptr, ValueLength first,
                                              ValueLength t, uint64_t n,
                                              uint8_t const* memberHeads, uint8_t const* keyHeads,
                                              uint64_t* keys, uint32_t* offsets) {
  uint8_t const* const index = ptr + t;
  ValueLength p = first;
  ValueLength i = 0;
  bool inOrder = true;
  do {
    ValueLength const value = p + checkKey(v, ptr + p, t - p, keyHeads);
    if (value >= t) {
      reject("Object value leaking into index table");
    }
    ValueLength const valueSize = checkMember<true>(v, ptr + value, t - value, memberHeads);
    if (i == n) {
      reject("Object value has more key/value pairs than announced");
    }
    if constexpr (W == 1) {
      keys[p >> 6] |= uint64_t{1} << (p & 63);
    } else {
      if constexpr (W != 8) {
        offsets[i & 15] = static_cast<uint32_t>(p);
      }
      inOrder &= readIntegerFixed<W>(index + i * W) == p; // i < n: inside the table
    }
    p = value + valueSize;
    ++i;
  } while (p < t);
  if (i < n) {
    reject("Object has fewer items than in index");
  }
  return inOrder;
}

// Objects of up to 255 bytes keep one bit per offset in a 32-byte map and
// test each index entry against it: the same answer as the ascending store,
// without a second walk. Larger ones with up to 16 pairs keep their key
// offsets in 64 bytes. Either is small enough for the recursive frame.
template <ValueLength W>
[[gnu::noinline]] void indexedObject(Validator& v, uint8_t const* ptr, ValueLength length,
                                     uint8_t const* memberHeads, uint8_t const* keyHeads) {
  IndexedLayout const layout = readIndexedLayout<W>(ptr, length, ObjectTexts);
  ValueLength const t = layout.table;
  uint64_t const n = layout.count;
  uint8_t const* const index = ptr + t;
  if constexpr (W == 1) {
    uint64_t keys[4] = {0, 0, 0, 0};
    checkPairs<W>(v, ptr, layout.first, t, n, memberHeads, keyHeads, keys, nullptr);
    // Each entry takes its key's bit: n entries that all find a bit have
    // named each of the n keys once.
    uint64_t found = 1;
    for (ValueLength j = 0; j < n; ++j) {
      unsigned const entry = index[j];
      uint64_t const bit = uint64_t{1} << (entry & 63);
      found &= (keys[entry >> 6] & bit) != 0 ? 1 : 0;
      keys[entry >> 6] &= ~bit;
    }
    if ((found & 1) == 0) {
      reject("Object has invalid index offset");
    }
  } else {
    uint32_t offsets[W == 8 ? 1 : 16];
    // An index table that lists the keys in storage order names every key
    // exactly once, which passes every store's test without building one.
    if (checkPairs<W>(v, ptr, layout.first, t, n, memberHeads, keyHeads, nullptr, offsets)) {
      return;
    }
    if (W != 8 && n <= 16) {
      uint32_t taken = 0;
      for (ValueLength j = 0; j < n; ++j) {
        if (!takeKey(offsets, n, readIntegerFixed<W>(index + j * W), taken)) {
          reject("Object has invalid index offset");
        }
      }
    } else {
      checkIndex<W>(ptr, layout.first, t, n);
    }
  }
}

} // namespace

Validator::Validator(Options const* opts) : options(opts), nesting(0) {
  if (opts == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
}

void Validator::validateBufferLength(ValueLength needed, ValueLength available, bool isSubPart) {
  if (needed == available || (needed < available && isSubPart)) {
    return;
  }
  throwFit();
}

void Validator::validateSliceLength(uint8_t const* ptr, ValueLength available, bool isSubPart) {
  validateBufferLength(checkedByteSize(ptr, available), available, isSubPart);
}

// The dispatchers are expanded into validate, so that a level of nesting
// costs only validate's frame and the frame of the layout check.

[[gnu::always_inline]] inline void Validator::validateCompound(uint8_t const* ptr,
                                                               ValueLength length) {
  if (SliceStaticData::TypeMap[*ptr] == ValueType::Array) {
    validateArray(ptr, length);
  } else {
    validateObject(ptr, length);
  }
}

[[gnu::always_inline]] inline void Validator::validateArray(uint8_t const* ptr,
                                                            ValueLength length) {
  uint8_t const h = *ptr;
  if (h == 0x13) {
    validateCompactArray(ptr, length);
  } else if (h >= 0x06) {
    validateIndexedArray(ptr, length);
  } else if (h >= 0x02) {
    validateUnindexedArray(ptr, length);
  }
  // 0x01: the empty array is its head byte alone.
}

[[gnu::always_inline]] inline void Validator::validateObject(uint8_t const* ptr,
                                                             ValueLength length) {
  uint8_t const h = *ptr;
  if (h == 0x14) {
    validateCompactObject(ptr, length);
  } else if (h != 0x0a) {
    validateIndexedObject(ptr, length);
  }
  // 0x0a: the empty object is its head byte alone.
}

[[gnu::always_inline]] inline void Validator::validateUnindexedArray(uint8_t const* ptr,
                                                                     ValueLength length) {
  uint8_t const* const heads = memberHeadsFor(options);
  switch (*ptr) {
  case 0x02:
    unindexedArray<1>(*this, ptr, length, heads);
    break;
  case 0x03:
    unindexedArray<2>(*this, ptr, length, heads);
    break;
  case 0x04:
    unindexedArray<4>(*this, ptr, length, heads);
    break;
  default:
    unindexedArray<8>(*this, ptr, length, heads);
    break;
  }
}

[[gnu::always_inline]] inline void Validator::validateIndexedArray(uint8_t const* ptr,
                                                                   ValueLength length) {
  uint8_t const* const heads = memberHeadsFor(options);
  switch (*ptr) {
  case 0x06:
    indexedArray<1>(*this, ptr, length, heads);
    break;
  case 0x07:
    indexedArray<2>(*this, ptr, length, heads);
    break;
  case 0x08:
    indexedArray<4>(*this, ptr, length, heads);
    break;
  default:
    indexedArray<8>(*this, ptr, length, heads);
    break;
  }
}

[[gnu::always_inline]] inline void Validator::validateIndexedObject(uint8_t const* ptr,
                                                                    ValueLength length) {
  uint8_t const* const member = memberHeadsFor(options);
  uint8_t const* const key = keyHeadsFor(options);
  switch (SliceStaticData::WidthMap[*ptr]) {
  case 1:
    indexedObject<1>(*this, ptr, length, member, key);
    break;
  case 2:
    indexedObject<2>(*this, ptr, length, member, key);
    break;
  case 4:
    indexedObject<4>(*this, ptr, length, member, key);
    break;
  default:
    indexedObject<8>(*this, ptr, length, member, key);
    break;
  }
}

bool Validator::validate(uint8_t const* ptr, ValueLength length, bool isSubPart) {
  if (length == 0) {
    throw Exception(Exception::ValidatorInvalidLength, "length 0 is invalid for any Tulvex value");
  }
  uint8_t const h = *ptr;
  ValueType const t = SliceStaticData::TypeMap[h];
  if (t == ValueType::None && h != 0x00) {
    throw Exception(Exception::ValidatorInvalidType);
  }

  switch (t) {
  case ValueType::Array:
  case ValueType::Object: {
    if (nesting >= MaxNestingDepth) {
      throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage);
    }
    if (nesting == 0) {
      validateOutermost(ptr, length);
    } else {
      // Nothing on the stack for the level: an exception unwinds to the
      // outermost call, which resets the counter.
      ++nesting;
      validateCompound(ptr, length);
      --nesting;
    }
    break;
  }
  case ValueType::External:
    if (options->disallowExternals) {
      throw Exception(Exception::BuilderExternalsDisallowed);
    }
    validateBufferLength(9, length, true);
    break;
  case ValueType::String: {
    ValueLength textLength;
    uint8_t const* text;
    if (h == 0xbf) {
      validateBufferLength(9, length, true);
      textLength = readUInt64(ptr + 1);
      validateBufferLength(checkedAdd(9, textLength), length, true);
      text = ptr + 9;
    } else {
      textLength = h - 0x40U;
      validateBufferLength(1 + textLength, length, true);
      text = ptr + 1;
    }
    if (options->validateUtf8Strings &&
        !ValidateUtf8String(text, static_cast<std::size_t>(textLength))) {
      throw Exception(Exception::InvalidUtf8Sequence);
    }
    break;
  }
  case ValueType::BCD:
    if (options->disallowBCD) {
      throw Exception(Exception::BuilderBCDDisallowed);
    }
    throw Exception(Exception::NotImplemented, "Not implemented");
  case ValueType::Custom:
    if (h >= 0xf4) {
      ValueLength const w = h <= 0xf6 ? 1 : (h <= 0xf9 ? 2 : (h <= 0xfc ? 4 : 8));
      validateBufferLength(1 + w, length, true);
      if (readIntegerFixed(ptr + 1, w) == 0) {
        throw Exception(Exception::ValidatorInvalidLength, "Invalid size for Custom type");
      }
    }
    break;
  case ValueType::Tagged: {
    // The tagged value is checked as any other value; a tag is no level of
    // nesting. Then the whole run of tags and the value is sized below.
    ValueLength prefix = 0;
    uint8_t tag = h;
    do {
      if (options->disallowTags) {
        throw Exception(Exception::BuilderTagsDisallowed);
      }
      ValueLength const tagSize = tag == 0xee ? 2 : 9;
      validateBufferLength(prefix + tagSize + 1, length, true);
      prefix += tagSize;
      tag = ptr[prefix];
    } while (tag == 0xee || tag == 0xef);
    validate(ptr + prefix, length - prefix, true);
    break;
  }
  default:
    break;
  }

  validateSliceLength(ptr, length, isSubPart);
  return true;
}

// Keeps the try block out of the recursive frames.
void Validator::validateOutermost(uint8_t const* ptr, ValueLength length) {
  nesting = 1;
  try {
    validateCompound(ptr, length);
  } catch (...) {
    nesting = 0; // a validator that threw can be used again
    throw;
  }
  nesting = 0;
}

void Validator::validateCompactArray(uint8_t const* ptr, ValueLength length) {
  validateBufferLength(4, length, true);
  CompactLayout const layout =
      readCompactLayout(ptr, length, 4, "Array length value is out of bounds");
  uint8_t const* const heads = memberHeadsFor(options);
  ValueLength const end = layout.countStart;
  ValueLength p = layout.first;
  // Every member is at least one byte, so a count larger than the members
  // ends in a member check with 0 bytes available.
  for (uint64_t k = 0; k < layout.count; ++k) {
    p += checkMember(*this, ptr + p, end - p, heads);
  }
}

void Validator::validateCompactObject(uint8_t const* ptr, ValueLength length) {
  validateBufferLength(5, length, true);
  CompactLayout const layout =
      readCompactLayout(ptr, length, 5, "Object length value is out of bounds");
  uint8_t const* const member = memberHeadsFor(options);
  uint8_t const* const key = keyHeadsFor(options);
  ValueLength const end = layout.countStart;
  ValueLength p = layout.first;
  for (uint64_t k = 0; k < layout.count; ++k) {
    ValueLength const value = p + checkKey(*this, ptr + p, end - p, key);
    p = value + checkMember<true>(*this, ptr + value, end - value, member);
  }
  if (p != end) {
    reject("Object has more members than specified");
  }
}

// The members of an outermost array with index table, split into runs that
// are checked side by side. Run c starts at member i_c, whose offset the
// index table claims to be s_c, and must end exactly where run c + 1 starts.
// When every run does, the single walk of indexedArray would have passed
// through the same offsets with the same checks (each member is checked with
// the bytes up to the index table available, as there), so it accepts too.
// Any other outcome returns false and leaves the verdict to validate.
template <ValueLength W>
bool Validator::sharedIndexedArray(uint8_t const* ptr, ValueLength length, unsigned threads) {
  IndexedLayout const layout = readIndexedLayout<W>(ptr, length, ArrayTexts);
  ValueLength const t = layout.table;
  uint64_t const n = layout.count;
  uint8_t const* const index = ptr + t;
  uint64_t const runs = n < threads ? n : threads;
  if (runs < 2) {
    return false;
  }
  std::vector<uint64_t> firstItem(runs + 1);
  std::vector<ValueLength> start(runs + 1);
  for (uint64_t c = 0; c <= runs; ++c) {
    firstItem[c] = c * (n / runs) + (c * (n % runs)) / runs;
    start[c] = c == 0 ? layout.first
                      : (c == runs ? t : readIntegerFixed<W>(index + firstItem[c] * W));
    if (c > 0 && !(start[c - 1] < start[c] && start[c] <= t)) {
      return false; // not a plausible split: let the single walk find out
    }
  }
  uint8_t const* const heads = memberHeadsFor(options);
  Options const* const opts = options;
  // Everything a run reads is copied into it: a run that reached the
  // caller's locals through references would read cache lines next to the
  // stack the caller's own run keeps writing to.
  auto const walk = [ptr, t, index, heads, opts](ValueLength p, ValueLength stop, uint64_t i,
                                                 uint64_t last) noexcept -> bool {
    try {
      Validator v(opts);
      v.nesting = 1; // members of the outermost array, as in validateOutermost
      while (p < stop) {
        if (i == last) {
          return false;
        }
        ValueLength const size = checkMember(v, ptr + p, t - p, heads);
        if (readIntegerFixed<W>(index + i * W) != p) {
          return false;
        }
        p += size;
        ++i;
      }
      return p == stop && i == last;
    } catch (...) {
      return false;
    }
  };
  // Each run on a thread of its own, with a stack of at least the 8 MiB on
  // which MaxNestingDepth levels are known to fit: the default for new
  // threads may be smaller (2 MiB when the stack limit is unlimited).
  struct alignas(64) Run {
    decltype(walk) check;
    ValueLength p;
    ValueLength stop;
    uint64_t i;
    uint64_t last;
    bool passed = false;
    bool started = false;
    pthread_t thread{};
  };
  std::vector<Run> work;
  work.reserve(runs);
  for (uint64_t c = 0; c < runs; ++c) {
    work.push_back(Run{walk, start[c], start[c + 1], firstItem[c], firstItem[c + 1]});
  }
  pthread_attr_t attr;
  bool const haveAttr = pthread_attr_init(&attr) == 0;
  std::size_t stack = 0;
  if (haveAttr && pthread_attr_getstacksize(&attr, &stack) == 0 && stack < (std::size_t{8} << 20)) {
    pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  }
  bool allStarted = haveAttr;
  for (uint64_t c = 1; c < runs && allStarted; ++c) {
    auto const body = +[](void* arg) -> void* {
      Run& r = *static_cast<Run*>(arg);
      r.passed = r.check(r.p, r.stop, r.i, r.last);
      return nullptr;
    };
    work[c].started = pthread_create(&work[c].thread, &attr, body, &work[c]) == 0;
    allStarted = work[c].started;
  }
  if (haveAttr) {
    pthread_attr_destroy(&attr);
  }
  // Without every thread the runs are not all checked: validate decides.
  work[0].passed = allStarted && work[0].check(work[0].p, work[0].stop, work[0].i, work[0].last);
  bool all = allStarted && work[0].passed;
  for (uint64_t c = 1; c < runs; ++c) {
    if (work[c].started) {
      pthread_join(work[c].thread, nullptr);
      all = all && work[c].passed;
    }
  }
  return all;
}

bool Validator::validateConcurrently(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                     unsigned threads) {
  if (threads < 2 || length < MinConcurrentBytes || nesting != 0 || *ptr < 0x06 ||
      *ptr > 0x09) {
    return validate(ptr, length, isSubPart);
  }
  bool shared = false;
  try {
    switch (*ptr) {
    case 0x06:
      shared = sharedIndexedArray<1>(ptr, length, threads);
      break;
    case 0x07:
      shared = sharedIndexedArray<2>(ptr, length, threads);
      break;
    case 0x08:
      shared = sharedIndexedArray<4>(ptr, length, threads);
      break;
    default:
      shared = sharedIndexedArray<8>(ptr, length, threads);
      break;
    }
  } catch (...) {
    shared = false;
  }
  if (!shared) {
    return validate(ptr, length, isSubPart);
  }
  // What validate checks after the array's own layout.
  validateSliceLength(ptr, length, isSubPart);
  return true;
}

} // namespace brenmoor::tulvex
