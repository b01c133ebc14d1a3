#pragma once

#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/tulvex-common.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brenmoor::tulvex {

/// Builds one value into a buffer it owns. Arrays and objects are opened,
/// filled and closed; the layout of each is chosen when it is closed, from
/// the options given at construction (buildCompact, buildUnsorted,
/// checkAttributeUniqueness). Nesting depth is limited only by memory: the
/// builder keeps an explicit stack and never recurses.
///
/// A call that throws leaves the builder as it was before the call, so the
/// caller may go on (a two-step call such as add(key, value) keeps its key
/// when the value is refused); running out of memory aside. One builder is
/// used by one thread at a time.
///
///   Builder b;
///   b.openObject();
///   b.add("a", 1);
///   b.addKey("b");
///   b.openArray();
///   b.add(true);
///   b.close();
///   b.close();
///   Slice s = b.slice();
class Builder {
public:
  /// Throws InternalError "Options cannot be a nullptr" for a null pointer.
  explicit Builder(Options const* options = &Options::Defaults);

  Builder(Builder const&) = default;
  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder const&) = default;
  Builder& operator=(Builder&&) noexcept = default;
  ~Builder() = default;

  Options const* options() const noexcept { return _options; }

  /// The options must outlive the builder. Throws InternalError for null.
  void setOptions(Options const* options);

  // ---- state ----
  /// Forgets everything written; keeps the allocated memory.
  void clear() noexcept;

  /// Nothing written yet.
  bool isEmpty() const noexcept { return _pos == 0; }

  /// No array or object is open.
  bool isClosed() const noexcept { return _stack.empty(); }

  /// One complete value has been written and nothing is open.
  bool isSealed() const noexcept { return _pos != 0 && _stack.empty() && !_tagsPending; }

  /// Number of arrays and objects open.
  std::size_t depth() const noexcept { return _stack.size(); }

  /// Pre-allocates room for `bytes` more bytes of output.
  void reserve(ValueLength bytes);

  /// The finished value. Throws BuilderNotSealed until the value is complete.
  Slice slice() const;
  /// Address of the finished value. Throws BuilderNotSealed.
  uint8_t const* data() const;
  /// Byte size of the finished value. Throws BuilderNotSealed.
  ValueLength size() const;
  /// The finished value's bytes, as a vector of exactly its size; leaves the
  /// builder empty with its memory released. Throws BuilderNotSealed.
  std::vector<uint8_t> steal();
  /// A copy of the finished value's bytes. Throws BuilderNotSealed.
  std::string toByteString() const;

  // ---- compound values ----
  /// Opens an array as the next value.
  void openArray();
  /// Opens an object as the next value.
  void openObject();
  /// addKey(key), then openArray().
  void openArray(std::string_view key);
  /// addKey(key), then openObject().
  void openObject(std::string_view key);

  /// Closes the innermost open array or object and lays it out.
  /// Throws BuilderNeedOpenCompound when nothing is open, BuilderNeedSubvalue
  /// after a key or a tag without its value, DuplicateAttributeName (only with
  /// checkAttributeUniqueness), NeedAttributeTranslator / CannotTranslateKey
  /// when integer keys must be sorted but cannot be turned into text.
  void close() {
    // Empty arrays and objects, common in records, need no layout: a key
    // or a tag waiting for its value would have recorded a member.
    if (!_stack.empty()) {
      Frame const& f = _stack.back();
      std::size_t const n = _index.size() - f.indexStart;
      if (n == 0 && !_tagsPending) {
        _buffer[f.start] = f.isObject ? 0x0a : 0x01;
        _pos = f.start + 1;
        _stack.pop_back();
        endValue();
        return;
      }
      // Objects of two members, the most common compound in records.
      if (n == 2 && f.isObject && closeSmallPair()) {
        return;
      }
    }
    closeMembers();
  }

  /// close(), but BuilderNeedOpenArray unless the innermost open value is an array.
  void closeArray();
  /// close(), but BuilderNeedOpenObject unless the innermost open value is an object.
  void closeObject();

  // ---- keys ----
  /// Writes a String key. Throws BuilderNeedOpenObject outside an object,
  /// BuilderKeyAlreadyWritten when a key waits for its value.
  void addKey(std::string_view key) {
    checkKeyAllowed();
    Frame& f = _stack.back();
    ValueLength const len = key.size();
    char const* src = stableSource(key.data(), 9 + len);
    _index.push_back(_pos - f.start);
    writeString(src, len);
    f.keyWritten = true;
  }

  void addKey(char const* key) { addKey(std::string_view(key)); }

  void addKey(std::string const& key) { addKey(std::string_view(key)); }

  /// Writes an integer key id: SmallInt for 1..9, UInt otherwise.
  void addKey(uint64_t id);
  /// Writes a key given as a value: a String, a UInt or a SmallInt 1..9;
  /// anything else throws BuilderKeyMustBeString.
  void addKey(Slice key);

  // ---- scalar values ----
  // Each writes one value: the top-level value, the next array member or the
  // value of the key just written. Where a key is due they throw
  // BuilderKeyMustBeString; after a finished top-level value BuilderNeedOpenCompound.
  void addNull() {
    ensure(1);
    beginValue();
    _buffer[_pos++] = 0x18;
    endValue();
  }

  void add(std::nullptr_t) { addNull(); }

  void add(bool value) {
    ensure(1);
    beginValue();
    _buffer[_pos++] = value ? 0x1a : 0x19;
    endValue();
  }

  /// SmallInt for -6..9, else the narrowest Int (negative) or UInt.
  void add(int64_t value) {
    ensure(9);
    beginValue();
    writeInt(value);
    endValue();
  }

  void add(uint64_t value) {
    ensure(9);
    beginValue();
    writeUInt(value);
    endValue();
  }

  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && !std::is_same_v<T, int64_t> &&
                                 !std::is_same_v<T, uint64_t>,
                             int> = 0>
  void add(T value) {
    if constexpr (std::is_signed_v<T>) {
      add(static_cast<int64_t>(value));
    } else {
      add(static_cast<uint64_t>(value));
    }
  }

  void add(double value) {
    ensure(9);
    beginValue();
    _buffer[_pos] = 0x1b;
    std::memcpy(_buffer.data() + _pos + 1, &value, 8);
    _pos += 9;
    endValue();
  }

  void add(float value) { add(static_cast<double>(value)); }

  /// Short form up to 126 bytes, long form above.
  void add(std::string_view value) {
    ValueLength const len = value.size();
    char const* src = stableSource(value.data(), 9 + len);
    beginValue();
    writeString(src, len);
    endValue();
  }

  void add(char const* value) { add(std::string_view(value)); }

  void add(std::string const& value) { add(std::string_view(value)); }

  /// Copies an existing value as it is (tags included). Trusts its structure;
  /// validate untrusted bytes first.
  void add(Slice value);
  void addUTCDate(int64_t millisecondsSinceEpoch);
  void addBinary(uint8_t const* data, ValueLength length);
  void addMinKey();
  void addMaxKey();
  /// The value of an External: an address of a value in this process.
  /// Throws BuilderExternalsDisallowed when the options disallow Externals.
  void addExternal(uint8_t const* address);
  /// A Custom value given as its complete bytes, head included. Throws
  /// BuilderUnexpectedType for a head that is not Custom and
  /// BuilderUnexpectedValue when `length` is not the size the head announces
  /// (or a length field holds 0).
  void addCustom(uint8_t const* bytes, ValueLength length);
  /// Puts a tag in front of the next value; several calls nest tags, the
  /// first call being the outermost. Throws BuilderTagsDisallowed when the
  /// options disallow tags.
  void addTag(uint64_t tag);

  /// addKey(key), then add(value).
  template <typename T> void add(std::string_view key, T&& value) {
    addKey(key);
    add(std::forward<T>(value));
  }

  void add(char const* key, char const* value) {
    addKey(std::string_view(key));
    add(std::string_view(value));
  }

private:
  // The JSON import writes well-formed input through the unchecked helpers
  // below.
  friend class JsonParser;

  /// Growable bytes that, unlike std::vector, leave new room uninitialized:
  /// every byte is written before it is read, and zeroing the room first
  /// would cost as much as a small document's whole build.
  class ByteBuffer {
  public:
    ByteBuffer() noexcept = default;

    ByteBuffer(ByteBuffer const& other) : ByteBuffer() { *this = other; }

    ByteBuffer(ByteBuffer&& other) noexcept : _data(std::move(other._data)), _size(other._size) {
      other._size = 0;
    }

    ByteBuffer& operator=(ByteBuffer const& other) {
      if (this != &other) {
        std::unique_ptr<uint8_t[]> copy(other._size == 0 ? nullptr : new uint8_t[other._size]);
        if (other._size != 0) {
          std::memcpy(copy.get(), other._data.get(), other._size);
        }
        _data = std::move(copy);
        _size = other._size;
      }
      return *this;
    }

    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
      _data = std::move(other._data);
      _size = other._size;
      other._size = 0;
      return *this;
    }

    ~ByteBuffer() = default;

    uint8_t* data() noexcept { return _data.get(); }

    uint8_t const* data() const noexcept { return _data.get(); }

    std::size_t size() const noexcept { return _size; }

    bool empty() const noexcept { return _size == 0; }

    uint8_t& operator[](ValueLength i) noexcept { return _data[static_cast<std::size_t>(i)]; }

    /// Grows to `size` bytes, keeping the first `keep`; the rest is uninitialized.
    void grow(std::size_t size, std::size_t keep) {
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
      if (keep != 0) {
        std::memcpy(bigger.get(), _data.get(), keep);
      }
      _data = std::move(bigger);
      _size = size;
    }

    void release() noexcept {
      _data.reset();
      _size = 0;
    }

  private:
    std::unique_ptr<uint8_t[]> _data;
    std::size_t _size = 0;
  };

  struct Frame {
    ValueLength start;      // offset of the head byte in _buffer
    std::size_t indexStart; // first entry of this compound in _index
    bool isObject;
    bool keyWritten;  // objects: a key waits for its value
    uint8_t room;     // bytes left for the header before the first member
    uint32_t context; // see headerRoom()
  };

  struct KeyEntry {
    uint64_t prefix; // first 8 bytes of the text, big-endian, zero-filled
    char const* text;
    ValueLength length;
    ValueLength offset;
    uint32_t index;    // position in storage order
    bool isId;         // integer key compared by its bytes (no translator needed)
    uint8_t shortHead; // the key's head if it is a short String, else 0
  };

  /// The sorted order of one sequence of key texts. Objects of the same
  /// shape (records in an array, say) repeat their keys, so checking that
  /// the keys equal a remembered sequence is cheaper than sorting again.
  struct SortedKeyOrder {
    uint64_t signature = 0;
    std::vector<uint64_t> words; // first 8 bytes, zero-filled, in storage order
    std::vector<ValueLength> lengths;
    std::string texts;             // all texts, back to back, and 8 zero bytes
    std::vector<uint8_t> keyBytes; // head and text of each key, and 16 zero bytes

    /// Two 8-byte words, compared as one (a 16-byte register where the
    /// processor has them).
    using WordPair = uint64_t __attribute__((vector_size(16)));

    /// The first 16 bytes of each key's head and text, in storage order,
    /// with the mask of the bytes that belong to the key.
    struct HeadWords {
      WordPair bytes, mask;
    };

    std::vector<HeadWords> heads;

    /// The bytes past the first 16 of keys whose head and text take more,
    /// 16 at a time, masked like the heads: storage position of the key and
    /// where the 16 bytes start in it.
    struct TailWords {
      WordPair bytes, mask;
      uint32_t key;
      uint32_t offset;
    };

    std::vector<TailWords> tails;
    std::vector<uint32_t> order; // sorted position -> storage position
    bool identity = false;       // the keys are stored in sorted order
    bool hasDuplicates = false;
    bool valid = false;
  };

  void ensure(ValueLength more) {
    if (_pos + more > _buffer.size()) {
      grow(more);
    }
  }

  void grow(ValueLength more);

  uint8_t* at(ValueLength offset) noexcept { return _buffer.data() + offset; }

  /// Checks that a value may be written here and records the member offset.
  void beginValue() {
    if (_stack.empty()) {
      beginTopLevelValue();
      return;
    }
    Frame const& f = _stack.back();
    if (f.isObject) {
      if (!f.keyWritten) {
        throwError(Exception::BuilderKeyMustBeString);
      }
      return;
    }
    if (!_tagsPending) {
      // A tagged member starts at its first tag, which recorded it already.
      _index.push_back(_pos - f.start);
    }
  }

  void beginTopLevelValue() const;

  /// Marks the value just written as complete.
  void endValue() noexcept {
    _tagsPending = false;
    if (!_stack.empty()) {
      _stack.back().keyWritten = false;
    }
  }

  void checkKeyAllowed() const {
    if (_stack.empty() || !_stack.back().isObject) {
      throwError(Exception::BuilderNeedOpenObject);
    }
    if (_stack.back().keyWritten) {
      throwError(Exception::BuilderKeyAlreadyWritten);
    }
  }

  [[noreturn]] static void throwError(Exception::ExceptionType code);
  void openCompound(bool isObject);

  // Room left in front of the members of an open compound for its header,
  // which is only chosen on closing; the members are moved when the header
  // takes more or less room, and what is moved costs time, up to a copy of
  // most of the document for a big compound near the top. The room is
  // therefore a guess, learnt per context: the chain of keys (array members
  // count as one key; see openContext) from the outermost value down,
  // hashed into a small table that remembers the header the last compound
  // of that context needed. Records under one key, rings of points and the
  // like repeat their sizes closely, and a compound seen for the first time
  // gets the widest header, which costs a move only when it turns out small.
  //
  // The guess changes nothing in the bytes written: with index tables, the
  // outermost two levels and those past WideHeaderDepth keep a big compound
  // (PadInsteadOfMoving bytes or more) behind the widest header, padded,
  // and every other compound gets its smallest header. Past WideHeaderDepth
  // the guess is always the widest header, so that a deep chain of big
  // compounds pads at every level instead of moving everything inside it
  // at every level, which would cost time quadratic in the depth.
  static constexpr uint8_t WideHeaderRoom = 9;
  static constexpr uint8_t SmallHeaderRoom = 3;
  static constexpr std::size_t WideHeaderDepth = 32;
  /// Compact compounds cannot pad; their widest usual header is the head
  /// byte and a 3-byte varint (16 KiB to 2 MiB).
  static constexpr uint8_t CompactWideRoom = 4;
  /// The head byte and a 1-byte length: compact compounds of up to 124
  /// bytes of members.
  static constexpr uint8_t CompactSmallRoom = 2;
  static constexpr std::size_t RoomSlots = 512;

  /// Whether a compound at `depth` with index tables keeps a big size
  /// behind the widest header.
  static bool padsWhenLarge(std::size_t depth) noexcept {
    return depth < 2 || depth >= WideHeaderDepth;
  }

  /// Where the first member goes: directly after a header of `header`
  /// bytes, or at offset 9 behind zero padding.
  static ValueLength firstMemberOffset(ValueLength header, bool padsLarge, ValueLength dataLength,
                                       bool needsPadding) noexcept;

  /// The context of a compound opened now: its parent's, and in an object
  /// the size and the last byte of its key. The key was written just now:
  /// one byte of it can be read back from its stores at once, where a wide
  /// load across them would wait for them to finish.
  uint32_t openContext() const noexcept {
    if (_stack.empty()) {
      return 0;
    }
    Frame const& f = _stack.back();
    uint64_t word = 1; // array members share one context
    if (f.isObject) {
      ValueLength const size = _pos - f.start - _index.back();
      word = (size << 8) | _buffer.data()[_pos - 1];
    }
    return static_cast<uint32_t>(((f.context + word) * 0x9e3779b97f4a7c15ULL) >> 32);
  }

  uint8_t headerRoom(uint32_t context) const noexcept {
    if (_stack.size() < WideHeaderDepth) {
      uint8_t const learnt = _roomGuess[context % RoomSlots];
      if (learnt != 0) {
        return learnt;
      }
    }
    return _options->buildCompact ? CompactWideRoom : WideHeaderRoom;
  }

  /// Remembers the header that the compound being closed needed.
  void learnRoom(Frame const& f, ValueLength header) noexcept {
    _roomGuess[f.context % RoomSlots] = static_cast<uint8_t>(header);
  }

  // Unchecked writing, for callers that know the value is well-formed: the
  // next value's place has been checked (beginValue) and, inside a compound
  // opened here, each member is recorded before it is written and objects
  // alternate key and value.
  void openUnchecked(bool isObject) {
    ensure(WideHeaderRoom);
    openReserved(isObject);
  }

  /// openUnchecked() for a caller that has ensured WideHeaderRoom bytes
  /// (and with them, room for what it writes next, in one check).
  void openReserved(bool isObject) {
    uint32_t const context = openContext();
    uint8_t const room = headerRoom(context);
    _stack.push_back(Frame{_pos, _index.size(), isObject, false, room, context});
    _tagsPending = false;
    _pos += room;
  }

  void recordMemberUnchecked() { _index.push_back(_pos - _stack.back().start); }

  /// Writes a whole array of `n` (at least 1) doubles, whose bits are every
  /// `stride`-th word from `bits`, in the bytes that openUnchecked(false),
  /// recording and writing each member and close() would give. Members of
  /// one size need no index table, so neither the member offsets nor a
  /// frame are kept.
  void addDoubleArrayUnchecked(uint64_t const* bits, std::size_t n, std::size_t stride) {
    if (n != 2) {
      addDoubleArray(bits, n, stride);
      return;
    }
    // Pairs (points of coordinates) are the most common by far and small
    // enough that a call costs as much as writing them: 18 bytes of
    // members behind a head and a 1-byte length, and for compact arrays
    // the count at the end (0x13 and 21 bytes) instead of an array without
    // index table (0x02 and 20 bytes).
    ensure(21);
    uint8_t* const p = _buffer.data() + _pos;
    bool const compact = _options->buildCompact;
    p[0] = compact ? 0x13 : 0x02;
    p[1] = compact ? 21 : 20;
    p[2] = 0x1b;
    std::memcpy(p + 3, bits, 8);
    p[11] = 0x1b;
    std::memcpy(p + 12, bits + stride, 8);
    p[20] = 2; // past the end unless compact: overwritten later
    _pos += compact ? 21 : 20;
    _tagsPending = false;
  }

  void addDoubleArray(uint64_t const* bits, std::size_t n, std::size_t stride);

  void writeStringUnchecked(std::string_view text) {
    char const* src = stableSource(text.data(), 9 + text.size());
    writeString(src, text.size());
  }

  /// Grows the buffer by `more` bytes and returns `src`, re-derived when it
  /// pointed into the buffer, which growing moves.
  char const* stableSource(char const* src, ValueLength more) {
    if (_pos + more <= _buffer.size()) {
      return src;
    }
    auto const* p = reinterpret_cast<uint8_t const*>(src);
    uint8_t const* base = _buffer.data();
    bool const inside = !_buffer.empty() && p >= base && p < base + _buffer.size();
    std::size_t const offset = inside ? static_cast<std::size_t>(p - base) : 0;
    grow(more);
    return inside ? reinterpret_cast<char const*>(_buffer.data() + offset) : src;
  }

  /// memmove for short texts without a library call: every load happens
  /// before any store, so overlapping ranges are fine.
  static void moveBytes(uint8_t* dst, char const* src, ValueLength len) noexcept {
    if (len <= 16) {
      if (len >= 8) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + len - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + len - 8, &b, 8);
      } else if (len >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + len - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + len - 4, &b, 4);
      } else if (len != 0) {
        char const a = src[0];
        char const b = src[len / 2];
        char const c = src[len - 1];
        dst[0] = static_cast<uint8_t>(a);
        dst[len / 2] = static_cast<uint8_t>(b);
        dst[len - 1] = static_cast<uint8_t>(c);
      }
    } else if (len <= 32) {
      uint8_t a[16], b[16];
      std::memcpy(a, src, 16);
      std::memcpy(b, src + len - 16, 16);
      std::memcpy(dst, a, 16);
      std::memcpy(dst + len - 16, b, 16);
    } else if (len <= 64) {
      uint8_t a[32], b[32];
      std::memcpy(a, src, 32);
      std::memcpy(b, src + len - 32, 32);
      std::memcpy(dst, a, 32);
      std::memcpy(dst + len - 32, b, 32);
    } else {
      std::memmove(dst, src, static_cast<std::size_t>(len));
    }
  }

  /// Writes a String; room for it has been ensured.
  void writeString(char const* src, ValueLength len) noexcept {
    uint8_t* p = _buffer.data() + _pos;
    if (len <= 126) {
      *p++ = static_cast<uint8_t>(0x40 + len);
    } else {
      *p++ = 0xbf;
      std::memcpy(p, &len, 8); // little-endian host
      p += 8;
    }
    moveBytes(p, src, len);
    _pos = static_cast<ValueLength>(p + len - _buffer.data());
  }

  /// Write a number in its smallest form at `p`, which has 9 bytes of
  /// room, and return the bytes written. They take a pointer and return the
  /// size, rather than moving _pos, because stores through `p` may alias
  /// _pos and would force it back to memory after every byte.
  static ValueLength putUInt(uint8_t* p, uint64_t value) noexcept {
    if (value <= 9) {
      p[0] = static_cast<uint8_t>(0x30 + value);
      return 1;
    }
    // Bytes of the significant bits, without a loop (value > 9 here).
    auto const w = static_cast<unsigned>((71 - __builtin_clzll(value)) / 8);
    p[0] = static_cast<uint8_t>(0x27 + w);
    std::memcpy(p + 1, &value, 8); // little-endian host; the 9 bytes are ours
    return 1 + w;
  }

  static ValueLength putInt(uint8_t* p, int64_t value) noexcept {
    if (value >= 0) {
      return putUInt(p, static_cast<uint64_t>(value));
    }
    if (value >= -6) {
      p[0] = static_cast<uint8_t>(0x40 + value);
      return 1;
    }
    // Bytes of the significant bits and the sign bit: ~value is the
    // magnitude less one, positive here (value < -6).
    auto const w = static_cast<unsigned>((72 - __builtin_clzll(~static_cast<uint64_t>(value))) / 8);
    p[0] = static_cast<uint8_t>(0x1f + w);
    std::memcpy(p + 1, &value, 8); // two's complement, little-endian host
    return 1 + w;
  }

  /// A double from its bits, at `p` with 9 bytes of room.
  static ValueLength putDouble(uint8_t* p, uint64_t bits) noexcept {
    p[0] = 0x1b; // the head of a double
    std::memcpy(p + 1, &bits, 8);
    return 9;
  }

  /// Writes an integer in its smallest form; 9 bytes of room are ensured.
  void writeUInt(uint64_t value) noexcept { _pos += putUInt(_buffer.data() + _pos, value); }

  void writeInt(int64_t value) noexcept { _pos += putInt(_buffer.data() + _pos, value); }

  /// close() for everything but an empty compound.
  void closeMembers();
  /// closeMembers() without its checks, for the JSON import's pass, which
  /// guarantees them: a compound is open, holds at least one recorded
  /// member, and neither a tag nor a key waits for its value. It also ends
  /// the value itself (endValue()) once its outermost compound is closed,
  /// so the enclosing frame's waiting key is left alone here.
  void closeMembersUnchecked();
  /// The layout of the innermost compound, then its frame and offsets are
  /// dropped; the checks of close() have passed.
  void layOutAndPop();
  /// closeMembersUnchecked() for what it does not lay out itself.
  void closeOtherUnchecked();

  /// Drops the innermost frame and its member offsets, from `indexStart` on.
  void popUnchecked(std::size_t indexStart) noexcept {
    // Erased rather than resized: the index only shrinks here, and resize()
    // would bring its growing path (and its registers) along.
    _index.erase(_index.begin() + static_cast<std::ptrdiff_t>(indexStart), _index.end());
    _stack.pop_back();
  }

  /// close() for the innermost open object when it has two members, keys
  /// need no uniqueness check and its small header fits the room in front
  /// of the members exactly (so that nothing moves); sorted tables need
  /// short String keys. False, with nothing changed, otherwise.
  bool closeSmallPair() noexcept;
  void closeArrayLayout(Frame const& frame);
  void closeObjectLayout(Frame const& frame);
  void closeCompact(Frame const& frame, std::size_t n);
  /// Lays out a compound with an index table; the table lists the members
  /// in the order of the offsets recorded, or, given `order`, the offset
  /// of member order[i] at position i.
  void closeIndexed(Frame const& frame, std::size_t n, uint8_t headBase, bool needsPadding,
                    uint32_t const* order);
  void closeUnindexed(Frame const& frame, ValueLength dataLength, bool needsPadding);

  /// Header of an array without index table: width 1 << k of its byte
  /// length, the offset of its first member, its byte length.
  struct UnindexedLayout {
    unsigned k;
    ValueLength first;
    ValueLength byteLength;
  };

  /// Header of a compact array or object: bytes of the byte length's
  /// varint and of the count's, and the byte length.
  struct CompactLayout {
    ValueLength lengthBytes;
    ValueLength countBytes;
    ValueLength byteLength;
  };

  static CompactLayout compactLayout(ValueLength dataLength, std::size_t n) noexcept;
  /// Writes the head, the byte length and the count (at the far end).
  static void writeCompactHeader(uint8_t* head, uint8_t headByte, CompactLayout const& layout,
                                 std::size_t n) noexcept;

  static UnindexedLayout unindexedLayout(ValueLength dataLength, bool padsLarge,
                                         bool needsPadding) noexcept;
  /// Writes the head, the byte length and any padding before the first member.
  static void writeUnindexedHeader(uint8_t* head, UnindexedLayout const& layout) noexcept;
  /// Puts the member offsets of an object of `n` > 1 members into key order
  /// (when `sorted`) and checks for equal keys (when `checkDuplicates`).
  /// Returns the key order to write the table in when the offsets are left
  /// as they are, else null.
  uint32_t const* orderKeys(Frame const& frame, std::size_t n, bool sorted, bool checkDuplicates);
  void collectKeys(Frame const& frame, std::size_t n, bool needTexts);
  /// The remembered sorted order of the keys of an object of `n` short
  /// String keys, when there is one; null otherwise. Throws
  /// DuplicateAttributeName for a remembered order with equal keys when
  /// `checkDuplicates`.
  SortedKeyOrder const* knownKeyOrder(Frame const& f, std::size_t n, bool checkDuplicates);
  /// Whether the `n` keys of the compound of `f` are those of `o`, in its
  /// storage order.
  bool sameKeys(SortedKeyOrder const& o, Frame const& f, std::size_t n) const noexcept;
  /// Sorts _keys; returns whether two keys are equal.
  bool sortKeys();
  /// The remembered key orders of this thread, slot by signature (empty
  /// until the first is remembered); null while the thread ends.
  static std::vector<SortedKeyOrder>* sortedOrders() noexcept;
  /// The remembered order for the keys in _keys, or null.
  SortedKeyOrder const* findSortedOrder(uint64_t signature) const noexcept;
  /// Returns the slot taken.
  std::size_t rememberSortedOrder(uint64_t signature, bool hasDuplicates);

  Options const* _options;
  ByteBuffer _buffer; // bytes [0, _pos) are written
  ValueLength _pos = 0;
  std::vector<Frame> _stack;
  std::vector<ValueLength> _index; // member offsets (from the compound's head)
  std::vector<KeyEntry> _keys;     // scratch for sorting and duplicate checks
  bool _tagsPending = false;
  /// The learnt room by context, see headerRoom(); 0 for none yet.
  std::array<uint8_t, RoomSlots> _roomGuess{};
  /// By context like the room: one more than the slot of the remembered
  /// key order last found for an object there, 0 for none. Records under
  /// one key mostly repeat their keys, so that order is tried first.
  std::array<uint8_t, RoomSlots> _orderHint{};
};

} // namespace brenmoor::tulvex
