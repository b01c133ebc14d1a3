#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/tulvex-common.h"

namespace brenmoor::tulvex {

/// Builds one value into a buffer it owns. Arrays and objects are opened,
/// filled and closed; the layout of each is chosen when it is closed, from
/// the options given at construction (buildCompact, buildUnsorted,
/// checkAttributeUniqueness). Nesting depth is limited only by memory: the
/// builder keeps an explicit stack and never recurses.
///
/// Every method that throws leaves the builder as it was before the call.
/// One builder is used by one thread at a time.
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
  /// Hands the finished value's bytes over and leaves the builder empty.
  /// Throws BuilderNotSealed.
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
  void close();
  /// close(), but BuilderNeedOpenArray unless the innermost open value is an array.
  void closeArray();
  /// close(), but BuilderNeedOpenObject unless the innermost open value is an object.
  void closeObject();

  // ---- keys ----
  /// Writes a String key. Throws BuilderNeedOpenObject outside an object,
  /// BuilderKeyAlreadyWritten when a key waits for its value.
  void addKey(std::string_view key);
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
  void addNull();
  void add(std::nullptr_t) { addNull(); }
  void add(bool value);
  /// SmallInt for -6..9, else the narrowest Int (negative) or UInt.
  void add(int64_t value);
  void add(uint64_t value);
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
  void add(double value);
  void add(float value) { add(static_cast<double>(value)); }
  /// Short form up to 126 bytes, long form above.
  void add(std::string_view value);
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
  template <typename T>
  void add(std::string_view key, T&& value) {
    addKey(key);
    add(std::forward<T>(value));
  }
  void add(char const* key, char const* value) {
    addKey(std::string_view(key));
    add(std::string_view(value));
  }

 private:
  struct Frame {
    ValueLength start;       // offset of the head byte in _buffer
    std::size_t indexStart;  // first entry of this compound in _index
    bool isObject;
    bool keyWritten;  // objects: a key waits for its value
  };
  struct KeyEntry {
    char const* text;
    ValueLength length;
    ValueLength offset;
    bool isId;  // integer key compared by its bytes (no translator needed)
  };

  void ensure(ValueLength more) {
    if (_pos + more > _buffer.size()) {
      grow(more);
    }
  }
  void grow(ValueLength more);
  uint8_t* at(ValueLength offset) noexcept { return _buffer.data() + offset; }
  void appendByte(uint8_t b) {
    ensure(1);
    _buffer[_pos++] = b;
  }
  void appendUInt(uint64_t v, unsigned width);

  /// Checks that a value may be written here and records the member offset.
  void beginValue();
  /// Marks the value just written as complete.
  void endValue() noexcept;
  void openCompound(bool isObject);
  void checkKeyAllowed() const;

  void closeArrayLayout(Frame const& frame);
  void closeObjectLayout(Frame const& frame);
  void closeCompact(Frame const& frame, std::size_t n);
  void closeIndexed(Frame const& frame, std::size_t n, uint8_t headBase, bool needsPadding);
  void closeUnindexed(Frame const& frame, ValueLength dataLength, bool needsPadding);
  void collectKeys(Frame const& frame, std::size_t n, bool needTexts);

  Options const* _options;
  std::vector<uint8_t> _buffer;  // bytes [0, _pos) are written
  ValueLength _pos = 0;
  std::vector<Frame> _stack;
  std::vector<ValueLength> _index;  // member offsets (from the compound's head)
  std::vector<KeyEntry> _keys;      // scratch for sorting and duplicate checks
  bool _tagsPending = false;
};

}  // namespace brenmoor::tulvex
