#include "tulvex/Validator.h"

#include "Format.h"
#include "tulvex/Exception.h"
#include "tulvex/Slice.h"
#include "tulvex/Utf8Helper.h"
#include "tulvex/asm-functions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace brenmoor::tulvex {

namespace {

using namespace format;

constexpr char const* FitMessage =
    "given buffer length is unequal to actual length of Slice in buffer";

// Every defect is reported with `at`, the offset of the value whose check
// failed from the start of the validated range.
[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void throwFit(uint64_t at) {
  throw Exception(Exception::ValidatorInvalidLength, FitMessage, at);
}

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void reject(uint64_t at, char const* text) {
  throw Exception(Exception::ValidatorInvalidLength, text, at);
}

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void fail(uint64_t at, Exception::ExceptionType type) {
  throw Exception(type, Exception::message(type), at);
}

// The fit check: `needed` bytes must lie inside `available`.
[[gnu::always_inline]] inline void fit(ValueLength needed, ValueLength available, uint64_t at) {
  if (needed > available) [[unlikely]] {
    throwFit(at);
  }
}

// a + b, or the fit-check failure when the sum does not fit in 64 bits.
inline ValueLength checkedAdd(ValueLength a, ValueLength b, uint64_t at) {
  if (b > std::numeric_limits<ValueLength>::max() - a) {
    throwFit(at);
  }
  return a + b;
}

// Byte size of a value that is not Tagged, reading only length fields that
// lie inside `available`. A field outside the range, or a size past 2^64,
// fails the fit check; the size itself may still exceed `available`.
ValueLength checkedUntaggedSize(uint8_t const* ptr, ValueLength available, uint64_t at) {
  uint8_t const h = *ptr;
  ValueLength const fixed = SliceStaticData::FixedTypeLengths[h];
  if (fixed != 0) {
    return fixed;
  }
  switch (SliceStaticData::TypeMap[h]) {
  case ValueType::Array:
  case ValueType::Object: {
    if (isCompact(h)) {
      for (ValueLength i = 1; i < available && i <= MaxVarintBytes; ++i) {
        if ((ptr[i] & VarintMore) == 0) {
          return readVarintForward(ptr + 1);
        }
      }
      throwFit(at);
    }
    ValueLength const w = SliceStaticData::WidthMap[h];
    if (1 + w > available) {
      throwFit(at);
    }
    return readIntegerFixed(ptr + 1, w);
  }
  case ValueType::String:
    if (available < 9) {
      throwFit(at);
    }
    return checkedAdd(9, readUInt64(ptr + 1), at);
  case ValueType::Binary:
  case ValueType::BCD:
  case ValueType::Custom: {
    ValueLength const w = lengthFieldWidth(h);
    if (1 + w > available) {
      throwFit(at);
    }
    return checkedAdd(1 + w, readIntegerFixed(ptr + 1, w), at);
  }
  default:
    throw Exception(Exception::InternalError, "Invalid type for byteSize()", at);
  }
}

// Byte size of any value, tags included, as checkedUntaggedSize.
ValueLength checkedByteSize(uint8_t const* ptr, ValueLength available, uint64_t at) {
  ValueLength prefix = 0;
  while (true) {
    if (prefix >= available) {
      throwFit(at);
    }
    uint8_t const h = ptr[prefix];
    if (!isTag(h)) {
      break;
    }
    prefix += tagSize(h); // cannot wrap: prefix < available before
  }
  return checkedAdd(prefix, checkedUntaggedSize(ptr + prefix, available - prefix, at), at);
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

constexpr uint8_t plainFixedSize(uint8_t h) {
  using namespace head;
  if (h == None || inRange(h, Illegal, True) || h == MinKey || h == MaxKey ||
      inRange(h, SmallInt, ShortString - 1)) {
    return 1;
  }
  if (h == Double || h == UTCDate) {
    return 9;
  }
  if (inRange(h, Int, SmallInt - 1)) {
    return static_cast<uint8_t>(integerSize(h));
  }
  if (inRange(h, FixedCustom, Custom - 1)) {
    return static_cast<uint8_t>(fixedCustomSize(h));
  }
  return 0;
}

constexpr HeadTables makeHeadTables() {
  HeadTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto const h = static_cast<uint8_t>(i);
    bool const shortString = isShortString(h);
    uint8_t const size =
        shortString ? static_cast<uint8_t>(1 + shortStringLength(h)) : plainFixedSize(h);
    // String keys, UInt keys and SmallInt keys of 1 or more.
    bool const keyHead = shortString || inRange(h, head::UInt, head::SmallInt - 1) ||
                         inRange(h, head::SmallInt + 1, head::NegativeSmallInt - 1);
    t.member[i] = size;
    t.memberUtf8[i] = shortString ? 0 : size;
    t.key[i] = keyHead ? size : 0;
    t.keyUtf8[i] = keyHead && !shortString ? size : 0;
  }
  return t;
}

constexpr HeadTables Tables = makeHeadTables();

static_assert(Tables.member[head::EmptyArray] == 0 && Tables.member[head::EmptyObject] == 0 &&
              Tables.member[head::External] == 0);
static_assert(Tables.member[head::UInt - 1] == 9 && Tables.member[head::SmallInt - 1] == 9 &&
              Tables.member[head::ShortStringLast] == 127);
static_assert(Tables.member[head::FixedCustom] == 2 && Tables.member[head::Custom - 1] == 9 &&
              Tables.member[head::Custom] == 0);
static_assert(Tables.key[head::SmallInt] == 0 && Tables.key[head::SmallInt + 1] == 1 &&
              Tables.key[head::NegativeSmallInt] == 0);

// ---- strings checked as UTF-8 ----
//
// Most texts are ASCII, which is always well-formed: such short strings are
// accepted in the member loops without a call. Any other text gets the same
// check as any other string.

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

struct CompactLayout {
  ValueLength first;      // offset of the first member, just after the byte length
  ValueLength countStart; // lowest offset of the member count
  uint64_t count;
  ValueLength size; // the byte length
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
                                                              char const* lengthText, uint64_t at) {
  // Most compact values are small: a one-byte length and a one-byte count
  // pass every check below as they are (shortest form, inside the range,
  // not below the minimum, count not 0 and not reaching the length).
  uint8_t const b1 = ptr[1];
  if (b1 < VarintMore && b1 >= minimum && b1 <= length) {
    uint8_t const c = ptr[b1 - 1];
    if (c < VarintMore && c != 0) {
      return CompactLayout{2, ValueLength{b1} - 1, c, b1};
    }
  }
  uint64_t b = 0;
  unsigned shift = 0;
  bool overflow = false;
  ValueLength i = 1;
  while (true) {
    if (i >= length) {
      reject(at, "Compound value length value is out of bounds");
    }
    uint8_t const c = ptr[i++];
    uint64_t const group = c & VarintBits;
    if (shift < 64) {
      if (shift > 57 && (group >> (64 - shift)) != 0) {
        overflow = true; // bits beyond 2^64
      }
      b |= group << shift;
      shift += 7;
    } else if (group != 0) {
      overflow = true;
    }
    if ((c & VarintMore) == 0) {
      break;
    }
  }
  ValueLength const first = i;
  if (overflow || b > length || b < minimum || varintLength(b) != first - 1) {
    reject(at, lengthText);
  }

  // Reversed varint from offset b - 1 down; it may not reach the byte length.
  // A count needs at most ten bytes, the tenth holding bit 63 only: a
  // longer or fuller one would wrap, and readers would see another count.
  uint64_t n = 0;
  shift = 0;
  ValueLength e = b - 1;
  while (true) {
    if (e < first) {
      reject(at, "Compound value length value is out of bounds");
    }
    uint8_t const c = ptr[e];
    if (shift == 63 ? (c & VarintBits) > 1 : shift > 63) {
      reject(at, lengthText);
    }
    n |= static_cast<uint64_t>(c & VarintBits) << shift;
    shift += 7;
    if ((c & VarintMore) == 0) {
      break;
    }
    --e; // e >= first >= 2 here, so no wrap
  }
  if (n == 0) {
    reject(at, lengthText);
  }
  return CompactLayout{first, e, n, b};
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
  ValueLength size;  // the byte length
};

// Header checks shared by arrays and objects with an index table. On return
// first < table, and table + count * W ends at the end of the index table,
// inside the value and inside the range.
template <ValueLength W>
[[gnu::always_inline]] inline IndexedLayout
readIndexedLayout(uint8_t const* ptr, ValueLength length, IndexedTexts const& texts, uint64_t at) {
  fit(2 * W + 2, length, at);
  ValueLength const b = readIntegerFixed<W>(ptr + 1);
  if (b > length) {
    reject(at, texts.length);
  }
  uint64_t n;
  if constexpr (W == 8) {
    // The count is the last 8 bytes; a byte length below 8 would put it
    // in front of the value.
    if (b < 8) {
      reject(at, texts.nrItems);
    }
    n = readUInt64(ptr + b - 8);
  } else {
    n = readIntegerFixed<W>(ptr + 1 + W); // inside the fitted header
  }
  if (n == 0) {
    reject(at, texts.nrItems);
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
        reject(at, texts.padding);
      }
    }
  }

  // t = room - n * W, where n * W may not be formed when it passes room.
  ValueLength const room = W == 8 ? b - 8 : b;
  if (n > room / W) {
    reject(at, texts.table);
  }
  ValueLength const t = room - n * W;
  if (W == 8 ? t < 8 : t < f) {
    reject(at, texts.table);
  }
  if (t <= f) {
    reject(at, texts.noRoom);
  }
  return IndexedLayout{f, t, n, b};
}

// ---- member fast paths ----
//
// The byte size of a member whose check needs nothing beyond its head (and
// the text of a short string), or 0 when it needs the full check: compounds,
// tags, Externals and values that do not fit. StringFirst tests for a short
// string before reading the table: quicker where most members are strings
// (object values), slower where few are.
//
// The text of a short string is examined only when the table leaves strings
// out (they are checked as UTF-8), and then on a path of its own: the size
// returned never waits for the table, which keeps the walk from member to
// member short.

// A short string's text that is not plain ASCII, checked as UTF-8.
[[gnu::noinline]] void checkShortText(uint8_t const* p, ValueLength size, uint8_t const* base) {
  if (!ValidateUtf8String(p + 1, static_cast<std::size_t>(size - 1))) {
    fail(static_cast<uint64_t>(p - base), Exception::InvalidUtf8Sequence);
  }
}

[[gnu::always_inline]] inline void examineShortText(uint8_t const* p, ValueLength size,
                                                    uint8_t const* heads, uint8_t const* base) {
  if (heads[*p] == 0 && !isAsciiText(p + 1, size - 1)) [[unlikely]] {
    checkShortText(p, size, base);
  }
}

// Byte size of a short string from its head. Worked out in 64 bits from
// the start: the walk waits on this sum from one member to the next, and
// a sum in int would take a sign extension more.
[[gnu::always_inline]] inline ValueLength shortStringSize(uint8_t h) {
  return ValueLength{h} - (head::ShortString - 1);
}

template <bool StringFirst>
[[gnu::always_inline]] inline ValueLength quickMember(uint8_t const* p, ValueLength available,
                                                      uint8_t const* heads, uint8_t const* base) {
  uint8_t const h = *p;
  if constexpr (StringFirst) {
    if (isShortString(h)) {
      ValueLength const size = shortStringSize(h);
      if (size <= available) [[likely]] {
        examineShortText(p, size, heads, base);
        return size;
      }
      return 0;
    }
  }
  ValueLength const size = heads[h];
  if (size != 0 && size <= available) [[likely]] {
    return size;
  }
  if (!StringFirst && isShortString(h)) {
    ValueLength const stringSize = shortStringSize(h);
    if (stringSize <= available) {
      examineShortText(p, stringSize, heads, base);
      return stringSize;
    }
  }
  return 0;
}

// As quickMember for an object key: only heads that pass the key rule.
[[gnu::always_inline]] inline ValueLength quickKey(uint8_t const* p, ValueLength available,
                                                   uint8_t const* keyHeads, uint8_t const* base) {
  uint8_t const h = *p;
  if (isShortString(h)) { // a String key passes the key rule
    ValueLength const size = shortStringSize(h);
    if (size <= available) [[likely]] {
      examineShortText(p, size, keyHeads, base);
      return size;
    }
    return 0;
  }
  ValueLength const size = keyHeads[h];
  return size <= available ? size : 0;
}

// The end of the pair at q when its key and its value both take the quick
// paths above and the value ends at `table` or before it, else nullptr.
// Each step is the one quickKey and quickMember take on the pair, in the
// same order, so a text that fails its check fails here as it would
// there; for any other pair the caller takes the full steps from the key.
// Most pairs are a short string key with a short string or scalar value:
// this is their path, with the string tests first.
[[gnu::always_inline]] inline uint8_t const* quickPair(uint8_t const* q, uint8_t const* table,
                                                       uint8_t const* keyHeads,
                                                       uint8_t const* memberHeads,
                                                       uint8_t const* base) {
  auto const room = static_cast<ValueLength>(table - q);
  uint8_t const k = *q;
  ValueLength keySize;
  if (isShortString(k)) [[likely]] {
    keySize = shortStringSize(k);
    if (keySize >= room) {
      return nullptr;
    }
    examineShortText(q, keySize, keyHeads, base);
  } else {
    keySize = keyHeads[k];
    if (keySize == 0 || keySize >= room) {
      return nullptr;
    }
  }
  uint8_t const* const v = q + keySize;
  ValueLength const valueRoom = room - keySize;
  uint8_t const h = *v;
  ValueLength valueSize;
  if (isShortString(h)) {
    valueSize = shortStringSize(h);
    if (valueSize > valueRoom) {
      return nullptr;
    }
    examineShortText(v, valueSize, memberHeads, base);
  } else {
    valueSize = memberHeads[h];
    if (valueSize == 0 || valueSize > valueRoom) {
      return nullptr;
    }
  }
  return v + valueSize;
}

// String keys, UInt keys of any value and SmallInt keys of 1 or more.
[[gnu::noinline]] void checkKeyRule(uint8_t const* p, uint64_t at) {
  Slice const key(p);
  ValueType const type = key.type();
  bool const accepted = type == ValueType::String || type == ValueType::UInt ||
                        (type == ValueType::SmallInt && key.getSmallInt() >= 1);
  if (!accepted) {
    reject(at, "Invalid object key type");
  }
}

// ---- the explicit stack ----

// A stack that keeps its first N entries inside itself, so that shallow
// values allocate nothing, and moves to the heap beyond them. Entries are
// plain data; a reference to one is invalidated by the next push.
template <typename T, std::size_t N> class SmallStack {
public:
  SmallStack() = default;
  SmallStack(SmallStack const&) = delete;
  SmallStack& operator=(SmallStack const&) = delete;

  std::size_t size() const noexcept { return _size; }

  bool empty() const noexcept { return _size == 0; }

  T* data() noexcept { return _data; }

  T& back() noexcept { return _data[_size - 1]; }

  void pop() noexcept { --_size; }

  void truncate(std::size_t size) noexcept { _size = size; }

  void push(T const& value) {
    if (_size == _capacity) [[unlikely]] {
      grow(_size + 1);
    }
    _data[_size++] = value;
  }

  // Room for `count` more entries, uninitialised, at data() + size().
  T* extend(std::size_t count) {
    if (count > _capacity - _size) {
      grow(_size + count);
    }
    T* const room = _data + _size;
    _size += count;
    return room;
  }

private:
  // The first move to the heap takes room for a few large objects at once:
  // each later move copies all that is open.
  static constexpr std::size_t FirstHeapEntries = 32768 / sizeof(T);

  [[gnu::noinline]] void grow(std::size_t needed) {
    std::size_t capacity = _capacity * 2;
    if (capacity < FirstHeapEntries) {
      capacity = FirstHeapEntries;
    }
    if (capacity < needed) {
      capacity = needed;
    }
    auto bigger = std::make_unique_for_overwrite<T[]>(capacity);
    std::memcpy(bigger.get(), _data, _size * sizeof(T));
    _heap = std::move(bigger);
    _data = _heap.get();
    _capacity = capacity;
  }

  T _inline[N];
  T* _data = _inline;
  std::size_t _size = 0;
  std::size_t _capacity = N;
  std::unique_ptr<T[]> _heap;
};

enum Kind : uint8_t {
  CompactArray,
  CompactObject,
  UnindexedArray, // + log2 of the width
  IndexedArray = UnindexedArray + 4,
  IndexedObject = IndexedArray + 4,
};

constexpr uint8_t widthCode(ValueLength w) {
  return w == 1 ? 0 : (w == 2 ? 1 : (w == 4 ? 2 : 3));
}

// How the index table of an object is checked against its keys.
enum IndexMode : uint8_t {
  InOrder,  // so far each entry names the key of its pair
  Flagged,  // the remaining keys flag their offsets in a byte map, the entries clear them
  Mapped,   // the remaining entries marked in the key map, looked up by the keys
  Recorded, // the remaining keys recorded, matched against the entries at the end
};

// One array or object whose members are being checked. Its member loop
// stops where a member needs a level of its own and takes up again, with
// that member's byte size, once the member has passed.
struct Frame {
  uint8_t const* ptr; // head byte
  ValueLength length; // bytes available from ptr
  ValueLength size;   // byte size, from the header
  ValueLength prefix; // bytes of tags in front of it
  ValueLength p;      // offset of the member (of the key) being checked
  ValueLength end;    // members end before: index table, count, last whole member
  uint64_t i;         // members (pairs) seen
  uint64_t n;         // announced count
  ValueLength aux;    // item size (array without index), offset of the value (objects)
  uint64_t keys;      // objects: where this object's recorded offsets or bit map start
  uint64_t ordered;   // objects: index entries known to name the keys in storage order
  uint8_t kind;
  uint8_t state;  // 0: at the first member (arrays without index), at a key (objects)
  IndexMode mode; // objects: how the index table is checked
  uint64_t found; // objects, Mapped: bit 0 is 0 once a key was not in the key map
};

// Where a pair loop of an object with an index table stopped.
enum PairsEnd : uint8_t { AtTable, Suspended, ModeChanged };

// The pair being checked, kept in locals while the pair loop runs.
struct PairCursor {
  uint8_t const* q;     // its key
  uint8_t const* entry; // its index entry, if there is one
  uint64_t const* map;  // Mapped: the key map of the object
  uint64_t found;       // Mapped: bit 0 is 0 once a key was not in the map
  uint8_t* flags;       // Flagged: the flag map of the object
};

// The open arrays and objects, innermost last: the first few inside the
// stack object, the rest in blocks on the heap that are kept for reuse.
// Frames never move, so a reference to one stays valid while it is open.
class FrameStack {
public:
  FrameStack() = default;
  FrameStack(FrameStack const&) = delete;
  FrameStack& operator=(FrameStack const&) = delete;

  std::size_t size() const noexcept { return _depth; }

  bool empty() const noexcept { return _depth == 0; }

  Frame& back() noexcept { return _top[-1]; }

  // A new frame on top, uninitialised.
  Frame& push() {
    if (_top == _end) [[unlikely]] {
      nextBlock();
    }
    ++_depth;
    return *_top++;
  }

  void pop() noexcept {
    --_depth;
    --_top;
    if (_top == _begin && _block != 0) [[unlikely]] {
      --_block;
      Frame* const b = _block == 0 ? _inline : _blocks[_block - 1].get();
      _begin = b;
      _end = b + (_block == 0 ? InlineFrames : BlockFrames);
      _top = _end;
    }
  }

private:
  static constexpr std::size_t InlineFrames = 8;
  static constexpr std::size_t BlockFrames = 512;

  [[gnu::noinline]] void nextBlock() {
    if (_block == _blocks.size()) {
      _blocks.push_back(std::make_unique_for_overwrite<Frame[]>(BlockFrames));
    }
    _begin = _blocks[_block].get();
    ++_block;
    _end = _begin + BlockFrames;
    _top = _begin;
  }

  Frame _inline[InlineFrames];
  Frame* _begin = _inline;
  Frame* _end = _inline + InlineFrames;
  Frame* _top = _inline;
  std::size_t _depth = 0;
  std::size_t _block = 0; // 0: the inline frames; k: _blocks[k - 1]
  std::vector<std::unique_ptr<Frame[]>> _blocks;
};

// The index entries against the key offsets, one bit per byte offset from
// `low` in the zeroed `bits`: each key sets its bit, each entry must find
// its bit set and clears it.
template <ValueLength W>
[[gnu::always_inline]] inline void matchOffsetBits(uint64_t* bits, uint64_t const* keys,
                                                   std::size_t c, uint8_t const* entries,
                                                   uint64_t low, uint64_t span, uint64_t here) {
  for (std::size_t k = 0; k < c; ++k) {
    uint64_t const d = keys[k] - low;
    bits[d >> 6] |= uint64_t{1} << (d & 63);
  }
  uint64_t missing = 0;
  for (std::size_t j = 0; j < c; ++j) {
    uint64_t const d = readIntegerFixed<W>(entries + j * W) - low; // wraps below low
    if (d >= span) {
      reject(here, "Object has invalid index offset");
    }
    uint64_t const bit = uint64_t{1} << (d & 63);
    missing |= (bits[d >> 6] & bit) ^ bit;
    bits[d >> 6] &= ~bit;
  }
  if (missing != 0) {
    reject(here, "Object has invalid index offset");
  }
}

// Checks one outermost value and everything inside it, without recursion:
// the arrays and objects that are open live on an explicit stack on the
// heap, so any depth up to MaxNestingDepth takes the same machine stack.
class Walker {
public:
  Walker(Options const* options, uint8_t const* base)
      : _options(options), _base(base),
        _memberHeads(options->validateUtf8Strings ? Tables.memberUtf8 : Tables.member),
        _keyHeads(options->validateUtf8Strings ? Tables.keyUtf8 : Tables.key) {}

  // The byte size of the value at q, which has passed with `available`
  // bytes after q (so it fits).
  ValueLength check(uint8_t const* q, ValueLength available) {
    std::size_t const floor = _frames.size();
    ValueLength size = begin(q, available);
    if (size != 0) {
      return size;
    }
    while (true) {
      if (!resume(_frames.back(), size)) {
        size = 0; // a member was opened on top
        continue;
      }
      Frame const& done = _frames.back();
      size = done.prefix + done.size;
      _frames.pop();
      if (_frames.size() == floor) {
        return size;
      }
    }
  }

  std::vector<Validator::MemberRun> plan(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                         std::size_t parts);
  ValueLength checkRun(uint8_t const* ptr, ValueLength length, Validator::MemberRun const& run);
  std::vector<Validator::MemberHops> hop(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                         std::size_t piece, std::size_t count, std::size_t pieces);
  std::vector<Validator::MemberRun> join(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                         std::vector<Validator::MemberHops> const& hops);

private:
  uint64_t at(uint8_t const* p) const noexcept { return static_cast<uint64_t>(p - _base); }

  ValueLength begin(uint8_t const* q, ValueLength available);
  ValueLength compound(uint8_t const* r, ValueLength length, ValueLength prefix);
  ValueLength other(uint8_t const* q, ValueLength available);
  template <ValueLength W> ValueLength flatObject(uint8_t const* r, ValueLength length);
  ValueLength flatArray(uint8_t const* r, ValueLength length);
  ValueLength flatMember(uint8_t const* v, ValueLength room);
  ValueLength flatCompactArray(uint8_t const* r, ValueLength length);
  ValueLength flatCompactObject(uint8_t const* r, ValueLength length);
  void open(uint8_t const* r, ValueLength length, ValueLength prefix);
  bool resume(Frame& f, ValueLength size);
  // Each member loop is a function of its own, so that each is optimised
  // on its own rather than as part of one large dispatcher.
  [[gnu::noinline]] bool compactArray(Frame& f, ValueLength size);
  [[gnu::noinline]] bool compactObject(Frame& f, ValueLength size);
  template <ValueLength W> [[gnu::noinline]] bool unindexedArray(Frame& f, ValueLength size);
  template <ValueLength W> [[gnu::noinline]] bool indexedArray(Frame& f, ValueLength size);
  template <ValueLength W> [[gnu::noinline]] bool indexedObject(Frame& f, ValueLength size);
  template <ValueLength W> void checkIndexTable(Frame const& f);
  template <ValueLength W>
  ValueLength member(Frame& f, PairCursor& c, uint8_t state, uint8_t const* q, ValueLength room);
  template <ValueLength W, IndexMode Mode> PairsEnd walkPairs(Frame& f, PairCursor& c);
  template <ValueLength W, IndexMode Mode>
  bool pairDone(Frame& f, PairCursor& c, uint8_t const* next, uint8_t const* ptr,
                uint8_t const* tableEnd);
  template <ValueLength W> void pairDoneAnyMode(Frame& f, PairCursor& c, uint8_t const* next);
  template <ValueLength W> void startMarking(Frame& f);
  void startFlagging(Frame& f);
  template <ValueLength W> void checkFlags(Frame const& f);
  void clearMap(Frame const& f);
  template <ValueLength W>
  std::vector<Validator::MemberRun> planIndexed(Frame const& f, std::size_t parts);
  template <ValueLength W> ValueLength runIndexed(Frame const& f, Validator::MemberRun const& run);
  template <ValueLength W>
  ValueLength runUnindexed(Frame const& f, Validator::MemberRun const& run);
  template <ValueLength W>
  ValueLength runIndexedObject(Frame const& f, Validator::MemberRun const& run);

  Options const* _options;
  uint8_t const* _base;
  uint8_t const* _memberHeads;
  uint8_t const* _keyHeads;
  FrameStack _frames;
  unsigned _direct = 0;                 // levels opened and checked straight from begin
  SmallStack<uint64_t, 32> _keyOffsets; // of the open objects, innermost last
  SmallStack<uint64_t, 1> _scratch;     // bit map or sorted copy of one index table
  SmallStack<uint64_t, 64> _keyMap;     // bit maps of the open objects' entries, innermost last
  std::size_t _zeroMap = 0;             // words of _keyMap from size() up to here are all 0
  SmallStack<uint8_t, 512> _flagMap;    // flag maps of the open objects, innermost last
  std::size_t _zeroFlags = 0;           // bytes of _flagMap from size() up to here are all 0
  // flatObject<1>'s key flags, one byte per offset of the object: all 0
  // whenever no flat object is being checked.
  uint8_t _flatFlags[256] = {};
};

// The full check of the value at q, tags included. Returns its byte size,
// or 0 when the value is an array or object that was opened on the stack.
[[gnu::noinline]] ValueLength Walker::begin(uint8_t const* q, ValueLength available) {
  // Most members that come here are arrays and objects without tags.
  if (available != 0 && inRange(*q, head::EmptyArray, head::CompactObject)) [[likely]] {
    return compound(q, available, 0);
  }
  return other(q, available);
}

// The largest object that flatObject takes.
constexpr ValueLength FlatObjectBytes = 1024;

// An array or object at r, with `prefix` bytes of tags in front of it.
inline ValueLength Walker::compound(uint8_t const* r, ValueLength length, ValueLength prefix) {
  if (_frames.size() >= static_cast<std::size_t>(MaxNestingDepth)) {
    throw Exception(Exception::ValidatorInvalidLength, NestingTooDeepMessage, at(r));
  }
  uint8_t const h = *r;
  if (isEmptyCompound(h)) {
    return prefix + 1; // the empty array and object: the head alone
  }
  // Small values that hold nothing deeper need no frame.
  ValueLength flat = 0;
  switch (h) {
  case head::UnindexedArray:
    flat = flatArray(r, length);
    break;
  case head::CompactArray:
    flat = flatCompactArray(r, length);
    break;
  case head::CompactObject:
    flat = flatCompactObject(r, length);
    break;
  case head::SortedObject:
  case head::UnsortedObject:
    flat = flatObject<1>(r, length);
    break;
  case head::SortedObject + 1:
  case head::UnsortedObject + 1:
    // Most objects with two-byte fields are too large to be flat: those
    // are told by their byte length before the call.
    if (length >= 3 && readIntegerFixed<2>(r + 1) <= FlatObjectBytes) {
      flat = flatObject<2>(r, length);
    }
    break;
  default:
    break;
  }
  if (flat != 0) {
    return prefix + flat;
  }
  open(r, length, prefix);
  if (_direct < 3) {
    // A few levels are checked straight away, without a round through
    // check(): most compounds hold no deeper ones. Beyond those levels
    // the frame waits for check(), so the machine stack stays bounded.
    ++_direct;
    bool const done = resume(_frames.back(), 0);
    --_direct;
    if (done) {
      Frame const& f = _frames.back();
      ValueLength const size = f.prefix + f.size;
      _frames.pop();
      return size;
    }
  }
  return 0;
}

// An object with one- or two-byte fields and at most FlatObjectBytes bytes
// whose members all take the quick paths (scalars, short strings, empty
// arrays and objects, arrays that hold nothing deeper, see flatMember),
// checked without a frame: most objects of that size hold nothing deeper.
// Returns its byte size, or 0 as soon as anything else
// is met or anything fails; the full path then checks the object from its
// head again and reports as ever. Each step is the one the full path takes
// at that point, so a text that fails its UTF-8 check fails here exactly
// as it would there.
template <ValueLength W>
[[gnu::noinline]] ValueLength Walker::flatObject(uint8_t const* r, ValueLength length) {
  constexpr ValueLength first = 1 + 2 * W;
  if (length < 2 * W + 2) {
    return 0;
  }
  ValueLength const b = readIntegerFixed<W>(r + 1);
  ValueLength const n = readIntegerFixed<W>(r + 1 + W);
  // No padding, the count inside the value and room for a member before
  // the index table: the header checks of the full path pass.
  if (b > length || b > FlatObjectBytes || n == 0 || r[first] == 0 || n > b / W ||
      b - n * W <= first) {
    return 0;
  }
  uint8_t const* const table = r + (b - n * W);
  uint8_t const* const keyHeads = _keyHeads;
  uint8_t const* const memberHeads = _memberHeads;
  // An empty member opens a level below the object's own.
  bool const emptyFits = _frames.size() + 1 < static_cast<std::size_t>(MaxNestingDepth);
  // While the entries name the keys in storage order nothing is marked,
  // as in indexedObject; from the first that does not, the keys are: with
  // one-byte fields each sets its byte in _flatFlags (a store, where a bit
  // would take a load as well), else its bit in a map on the stack.
  constexpr std::size_t Words = W == 1 ? 1 : FlatObjectBytes / 64;
  uint64_t bits[Words];
  uint8_t* const flags = _flatFlags;
  ValueLength ordered = n;
  // Leaves _flatFlags all 0 again when the object is given up.
  auto const giveUp = [&]() -> ValueLength {
    if constexpr (W == 1) {
      if (ordered != n) {
        std::memset(flags, 0, sizeof(_flatFlags));
      }
    }
    return 0;
  };
  uint8_t const* q = r + first;
  ValueLength pairs = 0;
  while (q < table) {
    ValueLength const keySize = quickKey(q, static_cast<ValueLength>(table - q), keyHeads, _base);
    if (keySize == 0) {
      return giveUp();
    }
    uint8_t const* const v = q + keySize;
    if (v >= table) {
      return giveUp();
    }
    ValueLength valueSize =
        quickMember<true>(v, static_cast<ValueLength>(table - v), memberHeads, _base);
    if (valueSize == 0) {
      if (!emptyFits) {
        return giveUp();
      }
      valueSize = flatMember(v, static_cast<ValueLength>(table - v));
      if (valueSize == 0) {
        return giveUp();
      }
    }
    // More pairs than the count: the full check reports it. This also keeps
    // the table reads below inside the object.
    if (pairs == n) {
      return giveUp();
    }
    auto const p = static_cast<ValueLength>(q - r);
    if (ordered == n) {
      if (readIntegerFixed<W>(table + pairs * W) != p) {
        ordered = pairs;
        if constexpr (W != 1) {
          std::memset(bits, 0, sizeof(bits));
        }
      }
    }
    if (ordered != n) {
      if constexpr (W == 1) {
        flags[p] = 1;
      } else {
        bits[p >> 6] |= uint64_t{1} << (p & 63);
      }
    }
    q = v + valueSize;
    ++pairs;
  }
  if (pairs != n) {
    return giveUp();
  }
  if (ordered == n) {
    return b;
  }
  if constexpr (W == 1) {
    // Each entry after those reads and clears its key's flag: when none
    // reads 0, they named each of the flagged keys once, and cleared all.
    uint8_t named = 1;
    for (uint8_t const* e = table + ordered; e != table + n; ++e) {
      named &= flags[*e];
      flags[*e] = 0;
    }
    return named != 0 ? b : giveUp();
  } else {
    // Each entry after those flips its key's bit: the map ends all 0
    // exactly when they name each of the marked keys once.
    for (uint8_t const* e = table + ordered * W; e != table + n * W; e += W) {
      ValueLength const d = readIntegerFixed<W>(e);
      // An entry past the object names no key; the check also keeps the
      // write inside the bit map, which covers the object's bytes only.
      if (d >= b) {
        return 0;
      }
      bits[d >> 6] ^= uint64_t{1} << (d & 63);
    }
    uint64_t left = 0;
    for (uint64_t const word : bits) {
      left |= word;
    }
    return left == 0 ? b : 0;
  }
}

// A value of a flat object, at v with `room` bytes, that is an array or
// object: its byte size when it is empty or itself flat (it holds nothing
// deeper), else 0. The caller has made sure that it may open a level below
// the object's own, as the full path would for it; the steps are those of
// compound from there on.
inline ValueLength Walker::flatMember(uint8_t const* v, ValueLength room) {
  switch (*v) {
  case head::EmptyArray:
  case head::EmptyObject:
    return 1;
  case head::UnindexedArray:
    return flatArray(v, room);
  case head::CompactArray:
    return flatCompactArray(v, room);
  default:
    return 0;
  }
}

// As flatObject for an array without index table with a one-byte length
// whose members need nothing beyond their heads (and the text of the first,
// when it is a short string), in the steps of unindexedArray.
[[gnu::noinline]] ValueLength Walker::flatArray(uint8_t const* r, ValueLength length) {
  if (length < 3) {
    return 0;
  }
  ValueLength const b = r[1];
  if (b > length || b <= 2 || r[2] == 0) {
    return 0;
  }
  uint8_t const* const memberHeads = _memberHeads;
  ValueLength const s = quickMember<false>(r + 2, length - 2, memberHeads, _base);
  if (s == 0 || b - 2 < s) {
    return 0;
  }
  // Members up to the last whole one before b, without a division:
  // p + s <= b holds for each of them and for no member after.
  for (ValueLength p = 2 + s; p + s <= b; p += s) {
    if (memberHeads[r[p]] != s) {
      return 0;
    }
  }
  return b;
}

// The byte length `b` and member count `c` of a compact value of at least
// `minimum` bytes when both take one byte and the value fits `length`;
// anything else is left to the full check.
inline bool oneByteCompactHeader(uint8_t const* r, ValueLength length, ValueLength minimum,
                                 ValueLength& b, uint8_t& c) noexcept {
  if (length < minimum) {
    return false;
  }
  b = r[1];
  if (b >= VarintMore || b < minimum || b > length) {
    return false;
  }
  c = r[b - 1];
  return c < VarintMore && c != 0;
}

// As flatObject for a compact array whose byte length and count take one
// byte each, in the steps of compactArray.
[[gnu::noinline]] ValueLength Walker::flatCompactArray(uint8_t const* r, ValueLength length) {
  ValueLength b = 0;
  uint8_t c = 0;
  if (!oneByteCompactHeader(r, length, 4, b, c)) {
    return 0;
  }
  uint8_t const* const memberHeads = _memberHeads;
  uint8_t const* const stop = r + b - 1;
  uint8_t const* p = r + 2;
  for (unsigned k = 0; k < c; ++k) {
    ValueLength const size =
        quickMember<false>(p, static_cast<ValueLength>(stop - p), memberHeads, _base);
    if (size == 0) {
      return 0;
    }
    p += size;
  }
  return b;
}

// As flatObject for a compact object whose byte length and count take one
// byte each, in the steps of compactObject.
[[gnu::noinline]] ValueLength Walker::flatCompactObject(uint8_t const* r, ValueLength length) {
  ValueLength b = 0;
  uint8_t c = 0;
  if (!oneByteCompactHeader(r, length, 5, b, c)) {
    return 0;
  }
  uint8_t const* const keyHeads = _keyHeads;
  uint8_t const* const memberHeads = _memberHeads;
  bool const emptyFits = _frames.size() + 1 < static_cast<std::size_t>(MaxNestingDepth);
  uint8_t const* const stop = r + b - 1;
  uint8_t const* q = r + 2;
  for (unsigned k = 0; k < c; ++k) {
    ValueLength const keySize = quickKey(q, static_cast<ValueLength>(stop - q), keyHeads, _base);
    if (keySize == 0) {
      return 0;
    }
    uint8_t const* const v = q + keySize;
    if (v >= stop) {
      return 0; // the full path reports the missing value
    }
    ValueLength valueSize =
        quickMember<true>(v, static_cast<ValueLength>(stop - v), memberHeads, _base);
    if (valueSize == 0) {
      if (!emptyFits) {
        return 0;
      }
      valueSize = flatMember(v, static_cast<ValueLength>(stop - v));
      if (valueSize == 0) {
        return 0;
      }
    }
    q = v + valueSize;
  }
  return q == stop ? b : 0;
}

// Everything begin does not take at once: tags, scalars, an empty range.
[[gnu::noinline]] ValueLength Walker::other(uint8_t const* q, ValueLength available) {
  uint64_t const here = at(q);
  if (available == 0) {
    throw Exception(Exception::ValidatorInvalidLength, "length 0 is invalid for any Tulvex value",
                    here);
  }
  uint8_t h = *q;
  ValueLength prefix = 0;
  if (isTag(h)) {
    // The tagged value is checked as any other value; a tag is no level
    // of nesting.
    do {
      if (_options->disallowTags) {
        fail(here, Exception::BuilderTagsDisallowed);
      }
      fit(prefix + tagSize(h) + 1, available, here); // prefix < available: no wrap
      prefix += tagSize(h);
      h = q[prefix];
    } while (isTag(h));
  }
  uint8_t const* const r = q + prefix;
  ValueLength const length = available - prefix;
  uint64_t const rAt = here + prefix;

  switch (SliceStaticData::TypeMap[h]) {
  case ValueType::Array:
  case ValueType::Object:
    return compound(r, length, prefix);
  case ValueType::None:
    if (h != head::None) {
      fail(rAt, Exception::ValidatorInvalidType);
    }
    break;
  case ValueType::External:
    if (_options->disallowExternals) {
      fail(rAt, Exception::BuilderExternalsDisallowed);
    }
    break;
  case ValueType::String: {
    ValueLength textLength;
    ValueLength textStart;
    if (h == head::LongString) {
      fit(9, length, rAt);
      textLength = readUInt64(r + 1);
      textStart = 9;
    } else {
      textLength = shortStringLength(h);
      textStart = 1;
    }
    ValueLength const size = checkedAdd(textStart, textLength, rAt);
    fit(size, length, rAt);
    if (_options->validateUtf8Strings &&
        !ValidateUtf8String(r + textStart, static_cast<std::size_t>(textLength))) {
      fail(rAt, Exception::InvalidUtf8Sequence);
    }
    return prefix + size;
  }
  case ValueType::BCD:
    if (_options->disallowBCD) {
      fail(rAt, Exception::BuilderBCDDisallowed);
    }
    throw Exception(Exception::NotImplemented, "Not implemented", rAt);
  case ValueType::Custom:
    if (h >= head::Custom) {
      ValueLength const w = lengthFieldWidth(h);
      fit(1 + w, length, rAt);
      if (readIntegerFixed(r + 1, w) == 0) {
        reject(rAt, "Invalid size for Custom type");
      }
    }
    break;
  default:
    break;
  }
  ValueLength const size = checkedUntaggedSize(r, length, rAt);
  fit(size, length, rAt);
  return prefix + size;
}

// Checks the header of the array or object at r and puts it on the stack.
// The header of an object with one- or two-byte fields, no padding and
// room for a member before its index table: every check of the general
// path passes on it as it is, so the frame is filled straight away. False
// for any other header, which the general path then reads and reports.
template <ValueLength W>
[[gnu::always_inline]] inline bool quickObjectHeader(Frame& f, uint8_t const* r, ValueLength length,
                                                     uint8_t kind) {
  constexpr ValueLength first = 1 + 2 * W;
  if (length < 2 * W + 2) {
    return false;
  }
  ValueLength const b = readIntegerFixed<W>(r + 1);
  ValueLength const n = readIntegerFixed<W>(r + 1 + W);
  if (b > length || n == 0 || r[first] == 0 || n > b / W || b - n * W <= first) {
    return false;
  }
  f.kind = kind;
  f.size = b;
  f.p = first;
  f.end = b - n * W;
  f.n = n;
  f.ordered = n;
  f.mode = InOrder;
  f.found = 1;
  f.i = 0;
  f.state = 0;
  return true;
}

void Walker::open(uint8_t const* r, ValueLength length, ValueLength prefix) {
  Frame& f = _frames.push();
  f.ptr = r;
  f.length = length;
  f.prefix = prefix;
  uint8_t const h = *r;
  // Most frames are objects with small fields.
  if (inRange(h, head::SortedObject, head::UnsortedObject + 3)) [[likely]] {
    unsigned const code = (h - head::SortedObject) & 3U;
    if (code == 0 ? quickObjectHeader<1>(f, r, length, IndexedObject)
                  : code == 1 && quickObjectHeader<2>(f, r, length, IndexedObject + 1)) {
      return;
    }
  }
  uint64_t const rAt = at(r);
  auto const indexed = [&]<ValueLength W>(IndexedTexts const& texts, uint8_t kind) {
    IndexedLayout const layout = readIndexedLayout<W>(r, length, texts, rAt);
    f.kind = kind;
    f.size = layout.size;
    f.p = layout.first;
    f.end = layout.table;
    f.n = layout.count;
    f.ordered = layout.count;
    f.mode = InOrder;
    f.found = 1;
  };
  auto const unindexed = [&]<ValueLength W>() {
    fit(W + 2, length, rAt);
    ValueLength const b = readIntegerFixed<W>(r + 1);
    if (b > length) {
      reject(rAt, "Array length is out of bounds");
    }
    // From here on every offset below b lies inside the range.
    ValueLength const a = 1 + W;
    ValueLength const m = b < 9 ? b : 9;
    ValueLength first;
    if (a >= m || r[a] != 0) {
      if (b <= a) {
        reject(rAt, "Array structure is invalid");
      }
      first = a;
    } else {
      first = a + 1;
      while (first < m && r[first] == 0) {
        ++first;
      }
      if (b <= first) {
        reject(rAt, "Array structure is invalid");
      }
      if (first != 9) {
        reject(rAt, "Array padding is invalid");
      }
    }
    f.kind = static_cast<uint8_t>(UnindexedArray + widthCode(W));
    f.size = b;
    f.p = first;
  };
  f.i = 0;
  f.state = 0;
  if (isCompact(h)) {
    bool const array = h == head::CompactArray;
    fit(array ? 4 : 5, length, rAt);
    CompactLayout const layout = readCompactLayout(r, length, array ? 4 : 5,
                                                   array ? "Array length value is out of bounds"
                                                         : "Object length value is out of bounds",
                                                   rAt);
    f.kind = array ? CompactArray : CompactObject;
    f.size = layout.size;
    f.p = layout.first;
    f.end = layout.countStart;
    f.n = layout.count;
    return;
  }
  ValueLength const w = compoundWidth(h);
  if (isUnindexedArray(h)) {
    switch (w) {
    case 1:
      return unindexed.operator()<1>();
    case 2:
      return unindexed.operator()<2>();
    case 4:
      return unindexed.operator()<4>();
    default:
      return unindexed.operator()<8>();
    }
  }
  IndexedTexts const& texts = isIndexedArray(h) ? ArrayTexts : ObjectTexts;
  auto const kind =
      static_cast<uint8_t>((isIndexedArray(h) ? IndexedArray : IndexedObject) + widthCode(w));
  switch (w) {
  case 1:
    return indexed.operator()<1>(texts, kind);
  case 2:
    return indexed.operator()<2>(texts, kind);
  case 4:
    return indexed.operator()<4>(texts, kind);
  default:
    return indexed.operator()<8>(texts, kind);
  }
}

// Goes on with the members of f; `size` is 0 when f is new, else the byte
// size of the member that was opened on top of f and has now passed.
// Returns true when f is complete, false when it opened a member on top
// (f must not be used then: the push may have moved it).
bool Walker::resume(Frame& f, ValueLength size) {
  switch (f.kind) {
  case CompactArray:
    return compactArray(f, size);
  case CompactObject:
    return compactObject(f, size);
  case UnindexedArray + 0:
    return unindexedArray<1>(f, size);
  case UnindexedArray + 1:
    return unindexedArray<2>(f, size);
  case UnindexedArray + 2:
    return unindexedArray<4>(f, size);
  case UnindexedArray + 3:
    return unindexedArray<8>(f, size);
  case IndexedArray + 0:
    return indexedArray<1>(f, size);
  case IndexedArray + 1:
    return indexedArray<2>(f, size);
  case IndexedArray + 2:
    return indexedArray<4>(f, size);
  case IndexedArray + 3:
    return indexedArray<8>(f, size);
  case IndexedObject + 0:
    return indexedObject<1>(f, size);
  case IndexedObject + 1:
    return indexedObject<2>(f, size);
  case IndexedObject + 2:
    return indexedObject<4>(f, size);
  default:
    return indexedObject<8>(f, size);
  }
}

// Each member must fit before the count; when the members are used up
// before the count is reached, the next one has 0 bytes and fails.
//
// In the loops below a member that needs a level of its own is opened with
// the frame's state saved first; the loop then returns, and takes up again
// with the member's size: the step after the member comes first, then the
// loop as it was.
bool Walker::compactArray(Frame& f, ValueLength size) {
  uint8_t const* const ptr = f.ptr;
  uint8_t const* const memberHeads = _memberHeads; // kept across the calls
  ValueLength const end = f.end;
  uint64_t const n = f.n;
  ValueLength p = f.p + size;
  uint64_t k = f.i + (size != 0 ? 1 : 0);
  for (; k < n; ++k) {
    size = quickMember<false>(ptr + p, end - p, memberHeads, _base);
    if (size == 0) [[unlikely]] {
      f.p = p;
      f.i = k;
      size = begin(ptr + p, end - p);
      if (size == 0) {
        return false;
      }
    }
    p += size;
  }
  // Bytes between the last member and the count are not examined.
  return true;
}

bool Walker::compactObject(Frame& f, ValueLength size) {
  uint8_t const* const ptr = f.ptr;
  ValueLength p = f.p;
  uint64_t k = f.i;
  if (size != 0) {
    ValueLength v = f.aux;
    if (f.state == 0) {
      checkKeyRule(ptr + p, at(ptr + p));
      v = p + size;
      size = quickMember<true>(ptr + v, f.end - v, _memberHeads, _base);
      if (size == 0) {
        f.aux = v;
        f.state = 1;
        size = begin(ptr + v, f.end - v);
        if (size == 0) {
          return false;
        }
      }
    }
    p = v + size;
    ++k;
  }
  // Pointers and a countdown keep few values alive around the calls of the
  // rare full checks, so the loop needs no stack.
  uint8_t const* q = ptr + p;
  uint8_t const* const stop = ptr + f.end;
  for (uint64_t left = f.n - k; left != 0; --left) {
    size = quickKey(q, static_cast<ValueLength>(stop - q), _keyHeads, _base);
    if (size == 0) [[unlikely]] {
      f.p = static_cast<ValueLength>(q - f.ptr);
      f.i = f.n - left;
      f.state = 0;
      size = begin(q, static_cast<ValueLength>(stop - q));
      if (size == 0) {
        return false;
      }
      checkKeyRule(q, at(q));
    }
    uint8_t const* const v = q + size;
    size = quickMember<true>(v, static_cast<ValueLength>(stop - v), _memberHeads, _base);
    if (size == 0) [[unlikely]] {
      f.p = static_cast<ValueLength>(q - f.ptr);
      f.i = f.n - left;
      f.aux = static_cast<ValueLength>(v - f.ptr);
      f.state = 1;
      size = begin(v, static_cast<ValueLength>(stop - v));
      if (size == 0) {
        return false;
      }
    }
    q = v + size;
  }
  if (q != stop) {
    reject(at(f.ptr), "Object has more members than specified");
  }
  return true;
}

// All members have the size of the first; a tail shorter than a member is
// not examined.
template <ValueLength W> bool Walker::unindexedArray(Frame& f, ValueLength size) {
  uint8_t const* const ptr = f.ptr;
  uint8_t const* const memberHeads = _memberHeads; // kept across the calls
  ValueLength const length = f.length;
  if (f.state == 0) {
    ValueLength const first = f.p;
    if (size == 0) {
      // The first member may use the whole range; its extent is held
      // against the byte length next.
      size = quickMember<false>(ptr + first, length - first, memberHeads, _base);
      if (size == 0) {
        size = begin(ptr + first, length - first);
        if (size == 0) {
          return false;
        }
      }
    }
    if (f.size - first < size) {
      reject(at(ptr), "Array nrItems value is invalid");
    }
    f.state = 1;
    f.aux = size;
    f.end = first + (f.size - first) / size * size;
    f.p = first;
  }
  ValueLength const s = f.aux;
  ValueLength const end = f.end;
  if (size != s) {
    // a member that was opened on top
    reject(at(ptr), "Unexpected Array value length");
  }
  for (ValueLength p = f.p + s; p < end; p += s) {
    if (memberHeads[ptr[p]] == s) [[likely]] {
      continue; // fits: p + s <= end <= b <= length
    }
    f.p = p;
    size = begin(ptr + p, length - p);
    if (size == 0) {
      return false;
    }
    if (size != s) {
      reject(at(ptr), "Unexpected Array value length");
    }
  }
  return true;
}

// The index table must list exactly the members' offsets, in storage order.
template <ValueLength W> bool Walker::indexedArray(Frame& f, ValueLength size) {
  uint8_t const* const ptr = f.ptr;
  uint8_t const* const memberHeads = _memberHeads; // kept across the calls
  ValueLength const t = f.end;
  uint64_t const n = f.n;
  uint8_t const* const index = ptr + t;
  ValueLength p = f.p;
  uint64_t i = f.i;
  auto const entryNames = [&](ValueLength offset) __attribute__((always_inline)) {
    if (readIntegerFixed<W>(index + i * W) != offset) { // i < n: inside the table
      reject(at(ptr), "Array index table is wrong");
    }
  };
  if (size != 0) {
    entryNames(p);
    p += size;
    ++i;
  }
  while (p < t) {
    if (i == n) {
      reject(at(ptr), "Array has more items than in index");
    }
    size = quickMember<false>(ptr + p, t - p, memberHeads, _base);
    if (size == 0) [[unlikely]] {
      f.p = p;
      f.i = i;
      size = begin(ptr + p, t - p);
      if (size == 0) {
        return false;
      }
    }
    entryNames(p);
    p += size;
    ++i;
  }
  if (i != n) {
    reject(at(ptr), "Array has more items than in index");
  }
  return true;
}

// Pairs in storage order, in a loop of their own for each way of checking
// the index table (see IndexMode). While the index entries name the keys
// in storage order nothing is marked. From the first entry that does not,
// the remaining keys are checked against the remaining entries in a map of
// the object's offsets (see startMarking), in which each key does one
// store or one load: the walk waits on one load after another (each
// member's size tells where the next one starts), which leaves room for
// that, and the entries are read in a loop of their own, before the walk
// or after it. Where the remaining keys lie too far apart for a map, their
// offsets go to the key store instead, and the remaining entries are
// matched against them at the end.
template <ValueLength W> bool Walker::indexedObject(Frame& f, ValueLength size) {
  uint8_t const* const ptr = f.ptr;
  uint8_t const* const table = ptr + f.end;
  uint8_t const* const tableEnd = table + f.n * W;
  PairCursor c;
  c.q = ptr + f.p;
  c.entry = table + f.i * W;
  c.map = f.mode == Mapped ? _keyMap.data() + f.keys : nullptr;
  c.found = f.found;
  c.flags = f.mode == Flagged ? _flagMap.data() + f.keys : nullptr;
  if (size != 0) {
    // The member opened on top has passed: the rest of its pair.
    if (f.state == 0) {
      checkKeyRule(c.q, at(c.q));
      uint8_t const* const v = c.q + size;
      if (v >= table) {
        reject(at(ptr), "Object value leaking into index table");
      }
      auto const room = static_cast<ValueLength>(table - v);
      size = quickMember<true>(v, room, _memberHeads, _base);
      if (size == 0) {
        f.aux = static_cast<ValueLength>(v - ptr);
        size = member<W>(f, c, 1, v, room);
        if (size == 0) {
          return false;
        }
      }
      size += static_cast<ValueLength>(v - ptr);
    } else {
      size += f.aux;
    }
    pairDoneAnyMode<W>(f, c, ptr + size);
  }
  while (true) {
    PairsEnd end;
    if (f.mode == InOrder) {
      end = walkPairs<W, InOrder>(f, c);
    } else if (f.mode == Flagged) {
      end = walkPairs<W, Flagged>(f, c);
    } else if (f.mode == Mapped) {
      end = walkPairs<W, Mapped>(f, c);
    } else {
      end = walkPairs<W, Recorded>(f, c);
    }
    if (end == AtTable) {
      break;
    }
    if (end == Suspended) {
      return false;
    }
  }
  if (c.entry != tableEnd) {
    reject(at(ptr), "Object has fewer items than in index");
  }
  if (f.mode == Flagged) {
    checkFlags<W>(f);
  } else if (f.mode == Mapped) {
    if ((c.found & 1) == 0) {
      reject(at(ptr), "Object has invalid index offset");
    }
    clearMap(f);
  } else if (f.mode == Recorded) {
    checkIndexTable<W>(f);
    _keyOffsets.truncate(f.keys);
  }
  return true;
}

// The full check of the key (state 0) or value (state 1) at q of the pair
// at c; 0 when it was opened on top, with f saved to take up again.
template <ValueLength W>
[[gnu::always_inline]] inline ValueLength Walker::member(Frame& f, PairCursor& c, uint8_t state,
                                                         uint8_t const* q, ValueLength room) {
  f.p = static_cast<ValueLength>(c.q - f.ptr);
  f.i = static_cast<uint64_t>(c.entry - (f.ptr + f.end)) / W;
  f.state = state;
  ValueLength const size = begin(q, room);
  if (size == 0) {
    f.found = c.found;
    return 0;
  }
  // A deeper object's map may have moved the store.
  if (f.mode == Flagged) {
    c.flags = _flagMap.data() + f.keys;
  } else if (f.mode == Mapped) {
    c.map = _keyMap.data() + f.keys;
  }
  return size;
}

// The pairs from c on until the index table, for the index check `Mode`;
// ModeChanged when an entry out of order changed f.mode.
template <ValueLength W, IndexMode Mode>
[[gnu::always_inline]] inline PairsEnd Walker::walkPairs(Frame& f, PairCursor& c) {
  // Everything the loop reads besides the members is in locals: a flag
  // is stored through a byte pointer, which the compiler must otherwise
  // assume to change the frame and the walker, and read them again.
  uint8_t const* const ptr = f.ptr;
  uint8_t const* const table = ptr + f.end;
  uint8_t const* const tableEnd = table + f.n * W;
  uint8_t const* const keyHeads = _keyHeads;
  uint8_t const* const memberHeads = _memberHeads;
  uint8_t const* const base = _base;
  if constexpr (Mode == InOrder) {
    // While the entries name the keys in storage order, each pair is read
    // where its entry says, and only then is the entry held against the
    // end of the pair before: the step from pair to pair then waits on no
    // head of the pair before, and the pairs are checked side by side. The
    // reads are those of the right pair once the entry passes, and nothing
    // here throws when texts are not checked (the quick paths then take
    // every short string as it is). The first pair that needs more, or
    // whose entry names another offset, goes on below.
    if (memberHeads == Tables.member) {
      auto const t = static_cast<ValueLength>(table - ptr);
      while (c.entry != tableEnd) {
        ValueLength const e = readIntegerFixed<W>(c.entry);
        if (e >= t) {
          break;
        }
        uint8_t const* const q = ptr + e;
        uint8_t const* const next = quickPair(q, table, keyHeads, memberHeads, base);
        if (q != c.q || next == nullptr) {
          break;
        }
        c.q = next;
        c.entry += W;
      }
    }
  }
  // q < table on entry with a new frame: the layout leaves room for a member.
  while (c.q < table) {
    uint8_t const* next = quickPair(c.q, table, keyHeads, memberHeads, base);
    if (next == nullptr) [[unlikely]] {
      auto room = static_cast<ValueLength>(table - c.q);
      ValueLength size = quickKey(c.q, room, keyHeads, base);
      if (size == 0) {
        size = member<W>(f, c, 0, c.q, room);
        if (size == 0) {
          return Suspended;
        }
        checkKeyRule(c.q, at(c.q));
      }
      uint8_t const* const v = c.q + size;
      if (v >= table) {
        reject(at(ptr), "Object value leaking into index table");
      }
      room = static_cast<ValueLength>(table - v);
      size = quickMember<true>(v, room, memberHeads, base);
      if (size == 0) {
        f.aux = static_cast<ValueLength>(v - ptr);
        size = member<W>(f, c, 1, v, room);
        if (size == 0) {
          return Suspended;
        }
      }
      next = v + size;
    }
    if (pairDone<W, Mode>(f, c, next, ptr, tableEnd)) {
      return ModeChanged;
    }
  }
  return AtTable;
}

// The index check's part of the pair at c, whose value ends at `next`,
// and the step to the next pair. True when it changed f.mode.
template <ValueLength W, IndexMode Mode>
[[gnu::always_inline]] inline bool Walker::pairDone(Frame& f, PairCursor& c, uint8_t const* next,
                                                    uint8_t const* ptr, uint8_t const* tableEnd) {
  if (c.entry == tableEnd) {
    reject(at(ptr), "Object value has more key/value pairs than announced");
  }
  auto const p = static_cast<ValueLength>(c.q - ptr);
  bool changed = false;
  if constexpr (Mode == Flagged) {
    c.flags[p] = 1;
  } else if constexpr (Mode == Mapped) {
    c.found &= c.map[p >> 6] >> (p & 63);
  } else if constexpr (Mode == Recorded) {
    _keyOffsets.push(p);
  } else if (readIntegerFixed<W>(c.entry) != p) [[unlikely]] {
    f.ordered = static_cast<uint64_t>(c.entry - (ptr + f.end)) / W;
    startMarking<W>(f);
    if (f.mode == Flagged) {
      c.flags = _flagMap.data() + f.keys;
      c.flags[p] = 1;
    } else if (f.mode == Mapped) {
      c.map = _keyMap.data() + f.keys;
      c.found = c.map[p >> 6] >> (p & 63);
    } else {
      _keyOffsets.push(p);
    }
    changed = true;
  }
  c.q = next;
  c.entry += W;
  return changed;
}

template <ValueLength W>
void Walker::pairDoneAnyMode(Frame& f, PairCursor& c, uint8_t const* next) {
  uint8_t const* const tableEnd = f.ptr + f.end + f.n * W;
  if (f.mode == InOrder) {
    pairDone<W, InOrder>(f, c, next, f.ptr, tableEnd);
  } else if (f.mode == Flagged) {
    pairDone<W, Flagged>(f, c, next, f.ptr, tableEnd);
  } else if (f.mode == Mapped) {
    pairDone<W, Mapped>(f, c, next, f.ptr, tableEnd);
  } else {
    pairDone<W, Recorded>(f, c, next, f.ptr, tableEnd);
  }
}

// Grows `map` by `count` zeroed elements and returns where they start.
// Elements from the old size up to `zeroed` are known to be 0 already, so
// only those never used, or all of them when the map moved to a new block,
// are cleared; `zeroed` then marks the new end.
template <typename Map> std::size_t extendZeroed(Map& map, std::size_t count, std::size_t& zeroed) {
  std::size_t const at = map.size();
  auto const* const before = map.data();
  map.extend(count);
  std::size_t const zero = map.data() == before ? zeroed : at;
  std::size_t const end = at + count;
  if (zero < end) {
    std::size_t const from = zero > at ? zero : at;
    std::memset(map.data() + from, 0, (end - from) * sizeof(*map.data()));
    zeroed = end;
  }
  return at;
}

// From the first key that its index entry does not name: in objects of
// up to 8 KiB (more by 8 bytes per key left) the remaining keys will flag
// their offsets (see startFlagging). In larger ones the remaining entries
// are marked in a bit map of the object's offsets up to its index table at
// offset t, one bit per offset and bit t for every offset at or past t,
// and each remaining key looks up its bit; or, where the remaining keys lie
// too far apart for that, they will be recorded. A bit map is taken where
// it has at most 64 words more than one per entry left to match, so that
// its memory stays in proportion to the input, as that of a recorded
// offset does.
//
// Why a lookup per key is the whole check of a bit map: each of the c remaining keys
// (at distinct offsets) must find its bit set, that is, be named by one
// of the c remaining entries. So each of those entries names one of those
// keys, and none names another offset or a key twice. The entries before
// them named the keys before, one each, so none of the remaining entries
// may name one of those either: a bit set for one is a bit that no key
// looks up, and leaves a key unfound.
template <ValueLength W> [[gnu::noinline]] void Walker::startMarking(Frame& f) {
  ValueLength const t = f.end;
  uint64_t const c = f.n - f.ordered;
  if (t < 8192 || (t - 8192) / 8 < c) {
    startFlagging(f);
    return;
  }
  auto const words = static_cast<std::size_t>(t / 64 + 1);
  if (words > 64 && words - 64 > c) {
    f.mode = Recorded;
    f.keys = _keyOffsets.size();
    return;
  }
  f.mode = Mapped;
  // A map that passed its check is all 0 again (see clearMap).
  f.keys = extendZeroed(_keyMap, words, _zeroMap);
  uint64_t* const bits = _keyMap.data() + f.keys;
  uint8_t const* const entries = f.ptr + t + f.ordered * W;
  for (uint64_t j = 0; j < c; ++j) {
    uint64_t d = readIntegerFixed<W>(entries + j * W);
    d = d < t ? d : t;
    bits[d >> 6] |= uint64_t{1} << (d & 63);
  }
}

// Keys in an object of less than 8 KiB more than 8 bytes per key left:
// each of the remaining keys sets its byte in a byte map of the object's
// offsets up to its index table, the least a key can do in the walk; after
// the walk each remaining entry reads and clears the byte of the offset it
// names, bytes past the table all standing for the table's own, which is
// never set. When no entry reads 0, each of the c entries named one of the
// c keys, a different one each (the first read clears the byte): each key
// once. The entries before them named the keys before, one each, and
// those keys set no byte, so a remaining entry that names one reads 0.
//
// The map's memory is at most 8 KiB for each open object more than 8
// bytes per key, and objects opened inside one are smaller than it, which
// bounds the sum of all at a few MiB however deep they are.
void Walker::startFlagging(Frame& f) {
  auto const bytes = static_cast<std::size_t>(f.end + 1);
  f.mode = Flagged;
  // A map that passed its check is all 0 again (see checkFlags).
  f.keys = extendZeroed(_flagMap, bytes, _zeroFlags);
}

// The entries against the flags of startFlagging; leaves the map all 0
// again when they pass, and gives its bytes back.
template <ValueLength W> void Walker::checkFlags(Frame const& f) {
  ValueLength const t = f.end;
  uint64_t const c = f.n - f.ordered;
  uint8_t* const flags = _flagMap.data() + f.keys;
  uint8_t const* const entries = f.ptr + t + f.ordered * W;
  // Flags are 0 or 1, so one AND keeps whether every entry found its own;
  // four entries a round, read and cleared in table order (an entry that
  // repeats one of the round must read the 0 the first left).
  auto const entry = [&](uint64_t j) __attribute__((always_inline)) {
    uint64_t const d = readIntegerFixed<W>(entries + j * W);
    return d < t ? d : t;
  };
  uint8_t named = 1;
  uint64_t j = 0;
  for (; j + 4 <= c; j += 4) {
    uint64_t const d0 = entry(j);
    uint64_t const d1 = entry(j + 1);
    uint64_t const d2 = entry(j + 2);
    uint64_t const d3 = entry(j + 3);
    named &= flags[d0];
    flags[d0] = 0;
    named &= flags[d1];
    flags[d1] = 0;
    named &= flags[d2];
    flags[d2] = 0;
    named &= flags[d3];
    flags[d3] = 0;
  }
  for (; j < c; ++j) {
    uint64_t const d = entry(j);
    named &= flags[d];
    flags[d] = 0;
  }
  if (named == 0) {
    reject(at(f.ptr), "Object has invalid index offset");
  }
  _flagMap.truncate(f.keys);
}

// Leaves the map of f all 0 again and gives its words back.
void Walker::clearMap(Frame const& f) {
  std::memset(_keyMap.data() + f.keys, 0,
              static_cast<std::size_t>(f.end / 64 + 1) * sizeof(uint64_t));
  _keyMap.truncate(f.keys);
}

// Entries f.ordered to n - 1 must name the keys recorded for f (ascending,
// as stored) each exactly once: the entries before them named the keys
// before those, one each, so no entry may name any of those again. A
// table naming one key twice would leave another out of every lookup.
template <ValueLength W> void Walker::checkIndexTable(Frame const& f) {
  uint64_t const m = f.ordered;
  auto const c = static_cast<std::size_t>(f.n - m);
  uint64_t const* const keys = _keyOffsets.data() + f.keys;
  uint8_t const* const entries = f.ptr + f.end + m * W;
  uint64_t const here = at(f.ptr);
  uint64_t const low = keys[0];
  uint64_t const span = keys[c - 1] - low + 1;
  if (span <= 256) {
    // Small objects: the bits in four words on the stack.
    uint64_t bits[4] = {0, 0, 0, 0};
    matchOffsetBits<W>(bits, keys, c, entries, low, span, here);
    return;
  }
  if (c <= 16) {
    // Bisection without branches on the data: `base` keeps the last key
    // offset not above the entry within [base, base + len).
    uint32_t taken = 0;
    for (std::size_t j = 0; j < c; ++j) {
      uint64_t const entry = readIntegerFixed<W>(entries + j * W);
      uint64_t const* base = keys;
      std::size_t len = c;
      while (len > 1) {
        std::size_t const half = len / 2;
        base += base[half] <= entry ? half : 0;
        len -= half;
      }
      uint32_t const bit = uint32_t{1} << (base - keys);
      if (*base != entry || (taken & bit) != 0) {
        reject(here, "Object has invalid index offset");
      }
      taken |= bit;
    }
    return;
  }
  if (span / 64 <= 4 * static_cast<uint64_t>(c)) {
    // Keys close enough together for a bit per byte offset between the
    // first and the last.
    auto const words = static_cast<std::size_t>(span / 64 + 1);
    _scratch.truncate(0);
    uint64_t* const bits = _scratch.extend(words);
    std::memset(bits, 0, words * sizeof(uint64_t));
    matchOffsetBits<W>(bits, keys, c, entries, low, span, here);
    return;
  }
  // Keys far apart (large values between them): the sorted entries must
  // equal the keys.
  _scratch.truncate(0);
  uint64_t* const sorted = _scratch.extend(c);
  for (std::size_t j = 0; j < c; ++j) {
    sorted[j] = readIntegerFixed<W>(entries + j * W);
  }
  std::sort(sorted, sorted + c);
  if (!std::equal(sorted, sorted + c, keys)) {
    reject(here, "Object has invalid index offset");
  }
}

// ---- members checked in runs ----
//
// A plan cuts the members of the outermost value into runs; each run is
// checked on its own, possibly on another thread, and must end exactly
// where the next one begins. Why that gives validate's verdict:
//
// validate checks the header of the outermost value (planMemberRuns does
// the same checks and the size check of the whole, and gives up on any
// failure), then walks the members from the first one, each at the offset
// where the one before it ended, each checked with the same available
// bytes, options and depth, followed by its layout's own test (the index
// entry of member i names its offset; every member of an array without
// index table has the size of the first; an object key passes the key
// rule). checkRun repeats exactly these steps for the members first ..
// first + count - 1, starting at `begin`, with the available bytes of the
// walk (they depend on the offset only). Run 0 begins at the first member
// with position 0; when run c ends at `end` = begin of run c + 1 and the
// positions add up, run c + 1 starts at the offset and position at which
// validate's walk reaches it, so by induction every member is checked as
// validate checks it. The walk then ends where the last run ends, after
// all n members: that is the end of the members (index table, the last
// whole member) for which validate stops, and the count it requires; for a
// compact object also the count's first byte, which validate requires.
// What validate checks after the members is then passed too: nothing for
// arrays, the size of the whole value was checked by the plan. Where the
// runs do not pass or do not meet, the caller must ask validate.
//
// An object with an index table: each run checks its pairs as validate
// walks them (key with the key rule, value, both with the bytes up to the
// index table, the value starting before it) and also that index entry i
// names the key of pair i. Runs that pass and meet have then checked n
// pairs from the first one to the index table, with entry i naming pair
// i's key for every i: so validate's walk finds n pairs ending at the
// table (neither more nor fewer than announced) and its index check finds
// every entry naming a distinct key, each key named once, which is what it
// requires whether or not it sees the entries in that order. A valid
// object whose table is in another order fails a run, and validate then
// checks it alone.

std::vector<Validator::MemberRun> Walker::plan(uint8_t const* ptr, ValueLength length,
                                               bool isSubPart, std::size_t parts) {
  std::vector<Validator::MemberRun> runs;
  uint8_t const h = length == 0 ? 0 : *ptr;
  if (parts < 2 ||
      !(isCompact(h) || isUnindexedArray(h) || isIndexedArray(h) || isIndexedObject(h))) {
    return runs;
  }
  try {
    open(ptr, length, 0);
  } catch (Exception const&) {
    return runs; // validate reports the header
  }
  Frame const& f = _frames.back();
  if (!isSubPart && f.size != length) {
    return runs;
  }
  switch (f.kind) {
  case UnindexedArray + 0:
  case UnindexedArray + 1:
  case UnindexedArray + 2:
  case UnindexedArray + 3: {
    // Members at a fixed stride: the size of the first, read from its
    // length fields only (run 0 checks it in full).
    ValueLength s;
    try {
      s = checkedByteSize(ptr + f.p, length - f.p, 0);
    } catch (Exception const&) {
      return runs;
    }
    if (s == 0 || s > f.size - f.p) {
      return runs;
    }
    uint64_t const n = (f.size - f.p) / s;
    uint64_t const count = n < parts ? n : parts;
    for (uint64_t c = 0; c < count && count >= 2; ++c) {
      uint64_t const first = c * (n / count) + (c * (n % count)) / count;
      uint64_t const next = (c + 1) * (n / count) + ((c + 1) * (n % count)) / count;
      runs.push_back({f.p + first * s, f.p + next * s, first, next - first});
    }
    return runs;
  }
  case IndexedArray + 0:
    return planIndexed<1>(f, parts);
  case IndexedArray + 1:
    return planIndexed<2>(f, parts);
  case IndexedArray + 2:
    return planIndexed<4>(f, parts);
  case IndexedArray + 3:
    return planIndexed<8>(f, parts);
  // An object's runs take the index table for a list of its keys in
  // storage order, as is the table of an object whose keys were written in
  // sorted order; the runs then find whether it is one.
  case IndexedObject + 0:
    return planIndexed<1>(f, parts);
  case IndexedObject + 1:
    return planIndexed<2>(f, parts);
  case IndexedObject + 2:
    return planIndexed<4>(f, parts);
  case IndexedObject + 3:
    return planIndexed<8>(f, parts);
  default:
    break;
  }
  // Compact: hop over the members by their length fields, which are read
  // only inside the members' bytes; the runs then check them in full.
  bool const object = f.kind == CompactObject;
  uint64_t const n = f.n;
  uint64_t const count = n < parts ? n : parts;
  if (count < 2) {
    return runs;
  }
  ValueLength p = f.p;
  uint64_t c = 0;
  uint64_t next = 0;
  try {
    for (uint64_t k = 0; k < n; ++k) {
      if (k == next) {
        if (c > 0) {
          runs.back().end = p;
        }
        uint64_t const following = (c + 1) * (n / count) + ((c + 1) * (n % count)) / count;
        runs.push_back({p, 0, k, following - k});
        next = following;
        ++c;
      }
      for (int part = object ? 2 : 1; part > 0; --part) {
        if (p >= f.end) {
          return {};
        }
        ValueLength const size = checkedByteSize(ptr + p, f.end - p, 0);
        if (size > f.end - p) {
          return {};
        }
        p += size;
      }
    }
  } catch (Exception const&) {
    return {};
  }
  if (object && p != f.end) {
    return {};
  }
  runs.back().end = p;
  return runs;
}

// The byte size of the value at `ptr` (available > 0), or 0 where none
// fits in `available`: for hops over members not checked yet, which only
// plan and decide nothing. Small values have theirs in the head table.
inline ValueLength hopSize(uint8_t const* ptr, ValueLength available) noexcept {
  ValueLength size = Tables.member[*ptr];
  if (size == 0) {
    try {
      size = checkedByteSize(ptr, available, 0);
    } catch (Exception const&) {
      return 0;
    }
  }
  return size <= available ? size : 0;
}

// Hopping the members of a large compact value on one thread costs a
// memory access after another, each waiting for the one before. The hop is
// cut into pieces instead: piece c starts at a fixed fraction of the
// members' bytes, where no member need start, goes from value to value
// (an object's keys and values alike) and steps a byte on wherever no
// value fits. From any offset the hop goes on the same way, so
// once the hop of piece c reaches an offset that the hop of piece c - 1
// also reached, both go on alike; join cuts run c there (for an object at
// the next key, counting positions from the first piece). Nothing here
// needs to be right: the runs check every member in full, they must meet,
// count n in all and end at the members' end (see above), else the caller
// plans again on one thread or asks validate.
constexpr std::size_t HopWindow = 4096; // offsets kept at each end of a piece
constexpr uint64_t HopMisses = 4096;    // offsets stepped over before a piece gives up

// Several pieces hopped in turns, a value each, overlap their waits for
// memory: each asks for the line of its next value as soon as it knows
// where that is, and reads it only on its next turn.
std::vector<Validator::MemberHops> Walker::hop(uint8_t const* ptr, ValueLength length,
                                               bool isSubPart, std::size_t piece, std::size_t count,
                                               std::size_t pieces) {
  std::vector<Validator::MemberHops> hops(count);
  if (pieces < 2 || piece >= pieces || count > pieces - piece || length == 0 || !isCompact(*ptr)) {
    return hops;
  }
  try {
    open(ptr, length, 0);
  } catch (Exception const&) {
    return hops;
  }
  Frame const& f = _frames.back();
  if (!isSubPart && f.size != length) {
    return hops;
  }
  ValueLength const end = f.end;
  ValueLength const span = end - f.p;

  struct Chain {
    ValueLength p;
    ValueLength to;
    uint64_t misses;
    bool live;
  };

  std::vector<Chain> chains(count);
  for (std::size_t c = 0; c < count; ++c) {
    std::size_t const k = piece + c;
    chains[c] = {f.p + span / pieces * k, k + 1 == pieces ? end : f.p + span / pieces * (k + 1), 0,
                 true};
  }
  // One step of a chain: a value, or a byte stepped over; false when the
  // chain is done.
  auto const step = [&](Chain& chain, Validator::MemberHops& h) {
    ValueLength const p = chain.p;
    if (p >= end) {
      return false;
    }
    ValueLength const size = hopSize(ptr + p, end - p);
    if (size == 0) {
      if (++chain.misses > HopMisses) {
        h.usable = false;
        chain.live = false; // given up: not usable
        return false;
      }
      chain.p = p + 1;
      return true;
    }
    if (p < chain.to) {
      if (h.head.size() < HopWindow) {
        h.head.push_back(p);
      }
    } else {
      if (h.tail.empty()) {
        h.tailFirst = h.starts;
      }
      if (h.tail.size() == HopWindow) {
        return false;
      }
      h.tail.push_back(p);
    }
    ++h.starts;
    chain.p = p + size;
    __builtin_prefetch(ptr + chain.p);
    return true;
  };
  std::size_t live = count;
  while (live > 0) {
    for (std::size_t c = 0; c < count; ++c) {
      Chain& chain = chains[c];
      if (!chain.live) {
        continue;
      }
      Validator::MemberHops& h = hops[c];
      if (!step(chain, h)) {
        --live;
        if (chain.live) {
          chain.live = false;
          if (h.tail.empty()) {
            h.tailFirst = h.starts;
          }
          h.stop = chain.p;
          h.usable = true;
        }
      }
    }
  }
  return hops;
}

std::vector<Validator::MemberRun> Walker::join(uint8_t const* ptr, ValueLength length,
                                               bool isSubPart,
                                               std::vector<Validator::MemberHops> const& hops) {
  std::vector<Validator::MemberRun> runs;
  if (hops.size() < 2 || length == 0 || !isCompact(*ptr)) {
    return runs;
  }
  for (Validator::MemberHops const& h : hops) {
    if (!h.usable) {
      return runs;
    }
  }
  try {
    open(ptr, length, 0);
  } catch (Exception const&) {
    return runs;
  }
  Frame const& f = _frames.back();
  if (!isSubPart && f.size != length) {
    return runs;
  }
  // The hops go value by value, keys and values alike: an object's runs
  // start at an even position, at a key.
  uint64_t const m = f.kind == CompactObject ? 2 : 1;
  uint64_t const n = f.n * m;
  // Position among all values of the value that piece c found as its k-th
  // is base + k; counted modulo 2^64, only differences matter.
  uint64_t base = 0;
  ValueLength begin = f.p;
  uint64_t first = 0;
  if (hops[0].head.empty() || hops[0].head[0] != f.p) {
    return {}; // the first piece starts at the first member
  }
  for (std::size_t c = 1; c < hops.size(); ++c) {
    Validator::MemberHops const& a = hops[c - 1];
    Validator::MemberHops const& b = hops[c];
    std::size_t const bn = b.head.size() + b.tail.size();
    auto const bAt = [&](std::size_t k) {
      return k < b.head.size() ? b.head[k] : b.tail[k - b.head.size()];
    };
    auto const bOrdinal = [&](std::size_t k) -> uint64_t {
      return k < b.head.size() ? k : b.tailFirst + (k - b.head.size());
    };
    // The first offset in both a's tail and b's offsets (head, then tail).
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.tail.size() && j < bn && a.tail[i] != bAt(j)) {
      if (a.tail[i] < bAt(j)) {
        ++i;
      } else {
        ++j;
      }
    }
    if (i < a.tail.size() && j < bn && (base + a.tailFirst + i - first) % m != 0) {
      ++i; // a value: its pair ends the run, both hops go on alike
      ++j;
    }
    if (i >= a.tail.size() || j >= bn || a.tail[i] != bAt(j)) {
      return {};
    }
    ValueLength const x = a.tail[i];
    uint64_t const position = base + a.tailFirst + i;
    if (x <= begin || position - first == 0 || position - first > n - first) {
      return {};
    }
    runs.push_back({begin, x, first / m, (position - first) / m});
    begin = x;
    first = position;
    base = position - bOrdinal(j);
  }
  Validator::MemberHops const& last = hops.back();
  if (last.stop != f.end || base + last.starts != n || n - first == 0) {
    return {};
  }
  runs.push_back({begin, f.end, first / m, (n - first) / m});
  return runs;
}

template <ValueLength W>
std::vector<Validator::MemberRun> Walker::planIndexed(Frame const& f, std::size_t parts) {
  std::vector<Validator::MemberRun> runs;
  uint64_t const n = f.n;
  uint64_t const count = n < parts ? n : parts;
  if (count < 2) {
    return runs;
  }
  uint8_t const* const index = f.ptr + f.end;
  ValueLength begin = f.p;
  for (uint64_t c = 0; c < count; ++c) {
    uint64_t const first = c * (n / count) + (c * (n % count)) / count;
    uint64_t const next = (c + 1) * (n / count) + ((c + 1) * (n % count)) / count;
    // Where the index table says run c + 1 begins; a table that disagrees
    // with the members fails a run or validate.
    ValueLength const end = c + 1 == count ? f.end : readIntegerFixed<W>(index + next * W);
    if (!(begin < end && end <= f.end)) {
      return {};
    }
    runs.push_back({begin, end, first, next - first});
    begin = end;
  }
  return runs;
}

// A run reads each member's own table or count at its end first and then
// hops from field to field over long strings: reads that the processor
// cannot foresee, each waiting for memory on a large value. So a run asks
// for the lines of the members a few ahead of the one it checks (of a
// large one its start and its end), where the index table, the stride or a
// hop by the length fields says they are. These are only requests: they
// decide nothing, and may name any offset inside the value.
constexpr uint64_t RunAheadValues = 4;      // members (values of a compact one) ahead
constexpr ValueLength RunAheadBytes = 4096; // bytes at the start of a member asked for

// Both always inline: a call to a function that only asks for lines counts
// as a call without effect, and the compiler may drop it.
[[gnu::always_inline]] inline void prefetchValue(uint8_t const* value, ValueLength size) noexcept {
  ValueLength const lines = size < RunAheadBytes ? size : RunAheadBytes;
  for (ValueLength i = 0; i < lines; i += 64) {
    __builtin_prefetch(value + i);
  }
  __builtin_prefetch(value + size - 1);
}

// Asks for member j of an indexed array or object by its index entries.
template <ValueLength W>
[[gnu::always_inline]] inline void prefetchIndexed(Frame const& f, uint8_t const* index,
                                                   uint64_t j) noexcept {
  if (j >= f.n) {
    return;
  }
  ValueLength const b = readIntegerFixed<W>(index + j * W);
  ValueLength const e = j + 1 < f.n ? readIntegerFixed<W>(index + (j + 1) * W) : f.end;
  if (b < e && e <= f.end) {
    prefetchValue(f.ptr + b, e - b);
  }
}

template <ValueLength W>
ValueLength Walker::runIndexed(Frame const& f, Validator::MemberRun const& run) {
  uint8_t const* const ptr = f.ptr;
  ValueLength const t = f.end;
  uint8_t const* const index = ptr + t;
  ValueLength p = run.begin;
  for (uint64_t j = 1; j < RunAheadValues; ++j) {
    prefetchIndexed<W>(f, index, run.first + j);
  }
  for (uint64_t i = run.first; i < run.first + run.count; ++i) {
    prefetchIndexed<W>(f, index, i + RunAheadValues);
    if (p >= t) {
      reject(0, "Array has more items than in index"); // validate stops here
    }
    ValueLength size = quickMember<false>(ptr + p, t - p, _memberHeads, _base);
    if (size == 0) {
      size = check(ptr + p, t - p);
    }
    if (readIntegerFixed<W>(index + i * W) != p) {
      reject(0, "Array index table is wrong");
    }
    p += size;
  }
  return p;
}

template <ValueLength W>
ValueLength Walker::runUnindexed(Frame const& f, Validator::MemberRun const& run) {
  uint8_t const* const ptr = f.ptr;
  ValueLength const length = f.length;
  // The stride, as the plan found it.
  ValueLength const s = checkedByteSize(ptr + f.p, length - f.p, 0);
  ValueLength p = run.begin;
  // Members at a fixed stride: the one RunAheadValues on, while inside.
  ValueLength const lead = s * RunAheadValues;
  for (uint64_t j = 1; j < RunAheadValues && s * (j + 1) <= length - p; ++j) {
    prefetchValue(ptr + p + s * j, s);
  }
  for (uint64_t k = 0; k < run.count; ++k, p += s) {
    if (lead < length - p && s <= length - p - lead) {
      prefetchValue(ptr + p + lead, s);
    }
    ValueLength size = quickMember<false>(ptr + p, length - p, _memberHeads, _base);
    if (size == 0) {
      size = check(ptr + p, length - p);
    }
    if (size != s) {
      reject(0, "Unexpected Array value length");
    }
  }
  return p;
}

template <ValueLength W>
ValueLength Walker::runIndexedObject(Frame const& f, Validator::MemberRun const& run) {
  uint8_t const* const ptr = f.ptr;
  ValueLength const t = f.end;
  uint8_t const* const index = ptr + t;
  ValueLength p = run.begin;
  for (uint64_t j = 1; j < RunAheadValues; ++j) {
    prefetchIndexed<W>(f, index, run.first + j);
  }
  for (uint64_t i = run.first; i < run.first + run.count; ++i) {
    prefetchIndexed<W>(f, index, i + RunAheadValues);
    if (p >= t) {
      reject(0, "Object has fewer items than in index"); // validate stops here
    }
    ValueLength size = quickKey(ptr + p, t - p, _keyHeads, _base);
    if (size == 0) {
      size = check(ptr + p, t - p);
      checkKeyRule(ptr + p, p);
    }
    ValueLength const v = p + size;
    if (v >= t) {
      reject(0, "Object value leaking into index table");
    }
    size = quickMember<true>(ptr + v, t - v, _memberHeads, _base);
    if (size == 0) {
      size = check(ptr + v, t - v);
    }
    if (readIntegerFixed<W>(index + i * W) != p) {
      // Not necessarily a defect: only validate can tell.
      reject(0, "Object index table is not in storage order");
    }
    p = v + size;
  }
  return p;
}

ValueLength Walker::checkRun(uint8_t const* ptr, ValueLength length,
                             Validator::MemberRun const& run) {
  open(ptr, length, 0); // the header again, as the plan checked it
  Frame const& f = _frames.back();
  switch (f.kind) {
  case UnindexedArray + 0:
    return runUnindexed<1>(f, run);
  case UnindexedArray + 1:
    return runUnindexed<2>(f, run);
  case UnindexedArray + 2:
    return runUnindexed<4>(f, run);
  case UnindexedArray + 3:
    return runUnindexed<8>(f, run);
  case IndexedArray + 0:
    return runIndexed<1>(f, run);
  case IndexedArray + 1:
    return runIndexed<2>(f, run);
  case IndexedArray + 2:
    return runIndexed<4>(f, run);
  case IndexedArray + 3:
    return runIndexed<8>(f, run);
  case IndexedObject + 0:
    return runIndexedObject<1>(f, run);
  case IndexedObject + 1:
    return runIndexedObject<2>(f, run);
  case IndexedObject + 2:
    return runIndexedObject<4>(f, run);
  case IndexedObject + 3:
    return runIndexedObject<8>(f, run);
  case CompactArray:
  case CompactObject:
    break;
  default:
    throw Exception(Exception::InternalError, "No member runs for this value", 0);
  }
  ValueLength const end = f.end;
  ValueLength p = run.begin;
  // A second hop by the length fields runs a few values ahead (see
  // RunAheadValues); where it finds no value it stops, the check decides.
  bool const object = f.kind == CompactObject;
  ValueLength ahead = p;
  auto const hopAhead = [&]() noexcept {
    if (ahead >= end) {
      return;
    }
    ValueLength const size = hopSize(ptr + ahead, end - ahead);
    if (size == 0) {
      ahead = end;
      return;
    }
    prefetchValue(ptr + ahead, size);
    ahead += size;
  };
  for (uint64_t i = 0; i < RunAheadValues; ++i) {
    hopAhead();
  }
  for (uint64_t k = 0; k < run.count; ++k) {
    hopAhead();
    if (object) {
      hopAhead(); // a key and its value
      ValueLength size = quickKey(ptr + p, end - p, _keyHeads, _base);
      if (size == 0) {
        size = check(ptr + p, end - p);
        checkKeyRule(ptr + p, p);
      }
      p += size;
    }
    ValueLength size = quickMember<false>(ptr + p, end - p, _memberHeads, _base);
    if (size == 0) {
      size = check(ptr + p, end - p);
    }
    p += size;
  }
  return p;
}

} // namespace

std::vector<Validator::MemberRun> Validator::planMemberRuns(uint8_t const* ptr, ValueLength length,
                                                            bool isSubPart,
                                                            std::size_t parts) const {
  Walker walker(options, ptr);
  return walker.plan(ptr, length, isSubPart, parts);
}

Validator::MemberHops Validator::hopMembers(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                            std::size_t piece, std::size_t pieces) const {
  Walker walker(options, ptr);
  return std::move(walker.hop(ptr, length, isSubPart, piece, 1, pieces)[0]);
}

std::vector<Validator::MemberHops> Validator::hopMemberPieces(uint8_t const* ptr,
                                                              ValueLength length, bool isSubPart,
                                                              std::size_t piece, std::size_t count,
                                                              std::size_t pieces) const {
  Walker walker(options, ptr);
  return walker.hop(ptr, length, isSubPart, piece, count, pieces);
}

std::vector<Validator::MemberRun>
Validator::joinMemberHops(uint8_t const* ptr, ValueLength length, bool isSubPart,
                          std::vector<MemberHops> const& hops) const {
  Walker walker(options, ptr);
  return walker.join(ptr, length, isSubPart, hops);
}

ValueLength Validator::checkMemberRun(uint8_t const* ptr, ValueLength length,
                                      MemberRun const& run) const {
  Walker walker(options, ptr);
  return walker.checkRun(ptr, length, run);
}

Validator::Validator(Options const* opts) : options(opts) {
  if (opts == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
}

void Validator::validateBufferLength(ValueLength needed, ValueLength available, bool isSubPart) {
  if (needed == available || (needed < available && isSubPart)) {
    return;
  }
  throw Exception(Exception::ValidatorInvalidLength, FitMessage);
}

void Validator::validateSliceLength(uint8_t const* ptr, ValueLength available, bool isSubPart) {
  validateBufferLength(checkedByteSize(ptr, available, Exception::NoOffset), available, isSubPart);
}

bool Validator::validate(uint8_t const* ptr, ValueLength length, bool isSubPart) {
  Walker walker(options, ptr);
  ValueLength const size = walker.check(ptr, length);
  if (size != length && !isSubPart) {
    throwFit(0);
  }
  return true;
}

} // namespace brenmoor::tulvex
