#pragma once

#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/SliceStaticData.h"
#include "tulvex/StringRef.h"
#include "tulvex/ValueType.h"
#include "tulvex/tulvex-common.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace brenmoor::tulvex {

/// A non-owning view of one value: the address of its head byte. Readers
/// trust the structure they are given; validate untrusted bytes first.
class Slice {
public:
  // One-byte constant values, so that a Slice can point at them.
  static uint8_t const noneSliceData[1];
  static uint8_t const illegalSliceData[1];
  static uint8_t const nullSliceData[1];
  static uint8_t const falseSliceData[1];
  static uint8_t const trueSliceData[1];
  static uint8_t const zeroSliceData[1];
  static uint8_t const emptyStringSliceData[1];
  static uint8_t const emptyArraySliceData[1];
  static uint8_t const emptyObjectSliceData[1];
  static uint8_t const minKeySliceData[1];
  static uint8_t const maxKeySliceData[1];

  /// Default seed of normalizedHash, the one PrecalculatedHashesForDefaultSeed holds.
  static constexpr uint64_t defaultSeed64 = 0xdeadbeefULL;

  /// The None slice.
  constexpr Slice() noexcept : _start(noneSliceData) {}

  constexpr explicit Slice(uint8_t const* start) noexcept : _start(start) {}

  explicit Slice(char const* start) noexcept : _start(reinterpret_cast<uint8_t const*>(start)) {}

  static constexpr Slice noneSlice() noexcept { return Slice(noneSliceData); }

  static constexpr Slice illegalSlice() noexcept { return Slice(illegalSliceData); }

  static constexpr Slice nullSlice() noexcept { return Slice(nullSliceData); }

  static constexpr Slice falseSlice() noexcept { return Slice(falseSliceData); }

  static constexpr Slice trueSlice() noexcept { return Slice(trueSliceData); }

  static constexpr Slice zeroSlice() noexcept { return Slice(zeroSliceData); }

  static constexpr Slice emptyStringSlice() noexcept { return Slice(emptyStringSliceData); }

  static constexpr Slice emptyArraySlice() noexcept { return Slice(emptyArraySliceData); }

  static constexpr Slice emptyObjectSlice() noexcept { return Slice(emptyObjectSliceData); }

  static constexpr Slice minKeySlice() noexcept { return Slice(minKeySliceData); }

  static constexpr Slice maxKeySlice() noexcept { return Slice(maxKeySliceData); }

  constexpr uint8_t const* start() const noexcept { return _start; }

  char const* startAs() const noexcept { return reinterpret_cast<char const*>(_start); }

  constexpr uint8_t head() const noexcept { return *_start; }

  /// Same address (not the same contents).
  constexpr bool operator==(Slice const& other) const noexcept { return _start == other._start; }

  // ---- types ----
  ValueType type() const noexcept { return SliceStaticData::TypeMap[*_start]; }

  char const* typeName() const noexcept { return valueTypeName(type()); }

  bool isType(ValueType t) const noexcept { return type() == t; }

  bool isNone() const noexcept { return isType(ValueType::None); }

  bool isIllegal() const noexcept { return isType(ValueType::Illegal); }

  bool isNull() const noexcept { return isType(ValueType::Null); }

  bool isBool() const noexcept { return isType(ValueType::Bool); }

  bool isTrue() const noexcept;
  bool isFalse() const noexcept;

  bool isArray() const noexcept { return isType(ValueType::Array); }

  bool isObject() const noexcept { return isType(ValueType::Object); }

  bool isDouble() const noexcept { return isType(ValueType::Double); }

  bool isUTCDate() const noexcept { return isType(ValueType::UTCDate); }

  bool isExternal() const noexcept { return isType(ValueType::External); }

  bool isMinKey() const noexcept { return isType(ValueType::MinKey); }

  bool isMaxKey() const noexcept { return isType(ValueType::MaxKey); }

  bool isInt() const noexcept { return isType(ValueType::Int); }

  bool isUInt() const noexcept { return isType(ValueType::UInt); }

  bool isSmallInt() const noexcept { return isType(ValueType::SmallInt); }

  bool isString() const noexcept { return isType(ValueType::String); }

  bool isBinary() const noexcept { return isType(ValueType::Binary); }

  bool isBCD() const noexcept { return isType(ValueType::BCD); }

  bool isCustom() const noexcept { return isType(ValueType::Custom); }

  bool isTagged() const noexcept { return isType(ValueType::Tagged); }

  bool isInteger() const noexcept { return isInt() || isUInt() || isSmallInt(); }

  bool isNumber() const noexcept { return isInteger() || isDouble(); }

  /// A compact array or object (no index table, varint lengths).
  bool isCompact() const noexcept;
  /// An object whose index table is sorted by key.
  bool isSorted() const noexcept;

  // ---- sizes ----
  /// Byte size of this value. Reads only the head and length fields; trusts them.
  ValueLength byteSize() const { return byteSize(_start); }

  /// Byte size of the value whose head byte is at `start`. Throws InternalError
  /// for heads without a size; performs no bounds checks.
  static ValueLength byteSize(uint8_t const* start) {
    // Most values are sized by the head alone; the others out of line.
    ValueLength const fixed = SliceStaticData::FixedTypeLengths[*start];
    return fixed != 0 ? fixed : variableByteSize(start);
  }

  // ---- scalar readers (checked readers throw, ...Unchecked never) ----
  /// Throws InvalidValueType "Expecting type Bool".
  bool getBool() const;
  /// Throws InvalidValueType "Expecting type Double".
  double getDouble() const;
  /// Int, UInt below 2^63, SmallInt. Throws NumberOutOfRange / InvalidValueType.
  int64_t getInt() const;
  /// UInt, non-negative Int and SmallInt. Throws NumberOutOfRange / InvalidValueType.
  uint64_t getUInt() const;
  /// SmallInt, or any Int/UInt as getInt. Throws as getInt / InvalidValueType.
  int64_t getSmallInt() const;
  /// Only T = double (any number as the nearest double). Throws InvalidValueType.
  template <typename T> T getNumber() const;
  /// Milliseconds of a UTCDate. Throws InvalidValueType "Expecting type UTCDate".
  int64_t getUTCDate() const;
  /// Address held by an External. Throws InvalidValueType "Expecting type External".
  uint8_t const* getExternal() const;
  /// Data of a Binary and its length. Throws InvalidValueType "Expecting type Binary".
  uint8_t const* getBinary(ValueLength& length) const;

  uint64_t getUIntUnchecked() const noexcept;
  int64_t getIntUnchecked() const noexcept;
  int64_t getSmallIntUnchecked() const noexcept;

  /// First character and length of a String. Throws InvalidValueType "Expecting type String".
  char const* getString(ValueLength& length) const;
  /// Length of a String's text. Throws as getString.
  ValueLength getStringLength() const;
  /// The text of a String as a view. Throws as getString.
  std::string_view stringView() const;
  /// The text of a String as a new std::string. Throws as getString.
  std::string copyString() const;
  /// memcmp order, then the shorter text first. Throws as getString.
  int compareString(StringRef const& value) const;
  int compareStringUnchecked(StringRef const& value) const noexcept;
  bool isEqualString(StringRef const& value) const;
  bool isEqualStringUnchecked(StringRef const& value) const noexcept;

  // ---- keys ----
  /// UInt/SmallInt key id to its String through Options::Defaults.attributeTranslator.
  Slice translate() const;
  /// As translate(), without tests; the translator must be present.
  Slice translateUnchecked() const;
  /// String keys unchanged, integer keys translated.
  Slice makeKey() const;

  // ---- tags ----
  /// Outermost tag number of a Tagged value (0 for untagged values).
  uint64_t getFirstTag() const noexcept;
  /// The value inside all tags (the slice itself when untagged).
  Slice skipTags() const noexcept;

  // ---- positional access (the caller guarantees an Array or Object) ----
  /// Offset of member `index` (for objects: of key `index`, in index-table order).
  /// Throws IndexOutOfBounds past the last member, InvalidValueType "Expecting
  /// type Array or Object" for other types.
  ValueLength getNthOffset(ValueLength index) const;
  /// getNthOffset for compact arrays and objects.
  ValueLength getNthOffsetFromCompact(ValueLength index) const;
  /// Member `index` (for objects: the key).
  Slice getNth(ValueLength index) const;
  /// Key `index` of an object, through makeKey() when `translate` is set.
  Slice getNthKey(ValueLength index, bool translate) const;
  /// Value of pair `index` of an object.
  Slice getNthValue(ValueLength index) const;
  /// Number of members (pairs for objects). Throws InvalidValueType for other types.
  ValueLength length() const;
  /// Offset of the first member of a non-empty compound value.
  ValueLength dataOffset() const noexcept;

  // ---- key lookup ----
  /// Value of `attribute`, or the None slice. Throws InvalidValueType "Expecting Object".
  Slice get(StringRef const& attribute) const;

  Slice get(std::string_view attribute) const { return get(StringRef(attribute)); }

  Slice get(std::string const& attribute) const { return get(StringRef(attribute)); }

  Slice get(char const* attribute) const { return get(StringRef(attribute)); }

  Slice operator[](std::string_view attribute) const { return get(StringRef(attribute)); }

  bool hasKey(std::string_view attribute) const { return !get(attribute).isNone(); }

  // ---- hashing ----
  /// Hash equal for values that mean the same (numbers by value, objects by
  /// content regardless of order and layout). Trusts its input, but throws
  /// ValidatorInvalidLength NestingTooDeepMessage beyond MaxNestingDepth levels.
  uint64_t normalizedHash(uint64_t seed = defaultSeed64) const;
  uint32_t normalizedHash32(uint32_t seed) const;

  // ---- text forms ----
  /// JSON text through a Dumper with `options`.
  std::string toJson(Options const* options = &Options::Defaults) const;
  /// A String's bytes as they are; anything else as indented JSON.
  std::string toString(Options const* options = &Options::Defaults) const;
  /// Hex dump, 16 values per line.
  std::string toHex() const;
  /// The head byte as "0x" and two lowercase digits.
  std::string hexType() const;

private:
  friend class ArrayIterator;
  friend class ObjectIterator;

  /// byteSize of a value whose head does not give its size.
  static ValueLength variableByteSize(uint8_t const* start);

  Slice getFromCompactObject(StringRef const& attribute) const;
  Slice searchObjectKeyLinear(StringRef const& attribute, ValueLength ieBase, ValueLength width,
                              ValueLength n) const;
  template <ValueLength W>
  Slice searchObjectKeyBinary(StringRef const& attribute, ValueLength ieBase, ValueLength n) const;

  uint8_t const* _start;
};

template <> double Slice::getNumber<double>() const;

} // namespace brenmoor::tulvex

/// "[Slice <type> (0x<head>), byteSize: <size>]", no line break.
std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Slice const* slice);
std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Slice const& slice);
