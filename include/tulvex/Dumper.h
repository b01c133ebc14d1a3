#pragma once

#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brenmoor::tulvex {

/// Writes one value, with everything nested in it, as JSON text to a Sink.
/// Trusts the structure it is given; validate untrusted bytes first.
/// Arrays and objects nested deeper than MaxNestingDepth, or more than
/// MaxNestingDepth External hops open at once, throw ValidatorInvalidLength
/// with NestingTooDeepMessage, so a chain of Externals that leads back into
/// itself ends with that error. The walk keeps its levels on the heap: any
/// depth up to the bound works on any thread stack.
/// Every public operation may be called by a CustomTypeHandler on the Dumper
/// it is given; the output goes to sink().
class Dumper {
public:
  /// Throws InternalError "Sink cannot be a nullptr" / "Options cannot be a nullptr".
  Dumper(Sink* sink, Options const* options = &Options::Defaults);

  /// Writes one complete document (indentation level 0).
  void dump(Slice const& value);
  static void dump(Slice const& value, Sink* sink, Options const* options = &Options::Defaults);
  static void dump(Slice const* value, Sink* sink, Options const* options = &Options::Defaults);
  /// The JSON text as a new string; nothing partial escapes on an exception.
  static std::string toString(Slice const& value, Options const* options = &Options::Defaults);
  static std::string toString(Slice const* value, Options const* options = &Options::Defaults);

  /// Writes one value; `base` is what a custom type handler is told it is in
  /// (the value itself when null).
  void dumpValue(Slice const* value, Slice const* base = nullptr);
  /// Writes the indentation of the current level (two blanks per level).
  void indent();
  /// Writes "null", the type-name string or throws NoJsonEquivalent.
  void handleUnsupportedType(Slice const* value);

  /// Escaped string content, without quotes. Throws InvalidUtf8Sequence on a
  /// truncated multi-byte sequence, after the bytes before it were written.
  void dumpString(char const* data, uint64_t length);
  /// A quoted, escaped JSON string. Throws as dumpString.
  void appendString(char const* data, uint64_t length);

  void appendString(std::string const& text) { appendString(text.data(), text.size()); }

  /// "\u" and four uppercase hex digits.
  void dumpUnicodeCharacter(uint16_t codeUnit);
  void appendInt(int64_t value);
  void appendUInt(uint64_t value);
  /// An Int, UInt or SmallInt in decimal; nothing for other types.
  void dumpInteger(Slice const* value);
  /// The text of fpconv_dtoa ("NaN", "inf" for non-finite values).
  void appendDouble(double value);

  Sink* sink() const noexcept { return _sink; }

  Options const* options() const noexcept { return _options; }

  /// Current indentation level.
  int32_t indentLevel() const noexcept { return _indentLevel; }

private:
  template <typename Out> friend class DumpWalk;

  /// One open array or object, or one External hop, of the walk in progress.
  /// The walk keeps them on the heap, so nesting depth never touches the
  /// thread's stack.
  struct Level {
    uint8_t const* container; // the array or object; for a hop, the base
    uint8_t const* current;   // member (object: value) last begun; the first while `first`
    uint8_t const* table;     // object index table walked in index order, or null
    uint64_t remaining;       // members after the current one
    uint64_t position;        // next entry of `table`
    uint8_t kind;             // array, object or hop
    uint8_t width;            // entry width of `table`
    bool valueNext;           // object: the current key is written, its value is next
    bool first;               // no member begun yet
  };

  /// Writes `value` through the sink or, for a StringSink, straight into its string.
  void walk(Slice const* value, Slice const* base);

  Options const* _options;
  Sink* _sink;
  int32_t _indentLevel;
  /// Arrays and objects currently open, and External hops currently followed.
  int32_t _nesting;
  int32_t _hops;
  /// The sink is a StringSink.
  bool _stringSink;
  std::vector<Level> _levels;
};

} // namespace brenmoor::tulvex
