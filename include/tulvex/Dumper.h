#pragma once

#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"

#include <cstdint>
#include <string>

namespace brenmoor::tulvex {

/// Writes one value, with everything nested in it, as JSON text to a Sink.
/// Trusts the structure it is given; validate untrusted bytes first.
/// Nesting (arrays, objects and External hops) deeper than MaxNestingDepth
/// throws ValidatorInvalidLength with NestingTooDeepMessage, so a chain of
/// Externals that leads back into itself ends with that error.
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
  // The writing itself is templated over the sink type S: Sink for any sink,
  // StringSink when the sink is one (it is final, so calls through an S*
  // bind directly and its fast paths inline). The sink calls and the text
  // are the same either way.
  template <typename S> S* out() const noexcept { return static_cast<S*>(_sink); }

  template <typename S> void writeValue(Slice const* value, Slice const* base);
  // Kept out of line so that writeValue, which every nesting level runs
  // through, has a small stack frame.
  template <typename S> __attribute__((noinline)) void dumpArray(Slice const* value);
  template <typename S> void closeCompound(bool indented, bool nonEmpty, bool pending, char bracket);
  template <typename S> __attribute__((noinline)) void dumpObject(Slice const* value);
  template <typename S>
  __attribute__((noinline)) void dumpExternal(Slice const* value, Slice const* base);
  template <typename S> __attribute__((noinline)) void dumpTagged(Slice const* value);
  /// Opens one more level of nesting or throws when it would exceed the bound.
  void enterLevel();
  template <typename S> void dumpMember(Slice const* member, Slice const* container);
  /// dumpString without its reserve hint, for callers that gave one.
  template <typename S> void writeEscaped(char const* data, uint64_t length);
  template <typename S> void writeString(char const* data, uint64_t length);
  template <typename S> void writeIndent();
  template <typename S> void writeUnsupported(Slice const* value);
  template <typename S> void writeUnicodeCharacter(uint16_t codeUnit);
  template <typename S> void writeInt(int64_t value);
  template <typename S> void writeUInt(uint64_t value);
  template <typename S> void writeInteger(Slice const* value);
  template <typename S> void writeDouble(double value);
  template <typename S> void dumpDouble(Slice const* value);
  template <typename S> void dumpBinary(Slice const* value);

  Options const* _options;
  Sink* _sink;
  int32_t _indentLevel;
  /// Arrays, objects and External hops currently open.
  int32_t _nesting;
  /// The sink is a StringSink.
  bool _stringSink;
};

} // namespace brenmoor::tulvex
