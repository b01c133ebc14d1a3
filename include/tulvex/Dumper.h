#pragma once

#include <cstdint>
#include <string>

#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"

namespace brenmoor::tulvex {

/// Writes one value, with everything nested in it, as JSON text to a Sink.
/// Trusts the structure it is given; validate untrusted bytes first.
class Dumper {
 public:
  /// Throws InternalError "Sink cannot be a nullptr" / "Options cannot be a nullptr".
  Dumper(Sink* sink, Options const* options = &Options::Defaults);

  /// Writes one complete document.
  void dump(Slice const& value);
  static void dump(Slice const& value, Sink* sink, Options const* options = &Options::Defaults);
  static void dump(Slice const* value, Sink* sink, Options const* options = &Options::Defaults);
  /// The JSON text as a new string; nothing partial escapes on an exception.
  static std::string toString(Slice const& value, Options const* options = &Options::Defaults);
  static std::string toString(Slice const* value, Options const* options = &Options::Defaults);

  /// Writes one value; `base` is what a custom type handler is told it is in
  /// (the value itself when null).
  void dumpValue(Slice const* value, Slice const* base = nullptr);
  /// Writes the indentation of the current level.
  void indent();
  /// Writes "null", the type-name string or throws NoJsonEquivalent.
  void handleUnsupportedType(Slice const* value);

  /// Escaped string content, without quotes.
  void dumpString(char const* data, uint64_t length);
  /// A quoted, escaped JSON string.
  void appendString(char const* data, uint64_t length);
  void appendString(std::string const& text) { appendString(text.data(), text.size()); }
  /// "\u" and four uppercase hex digits.
  void dumpUnicodeCharacter(uint16_t codeUnit);
  void appendInt(int64_t value);
  void appendUInt(uint64_t value);
  /// An Int, UInt or SmallInt in decimal; nothing for other types.
  void dumpInteger(Slice const* value);
  void appendDouble(double value);

  Sink* sink() const noexcept { return _sink; }
  Options const* options() const noexcept { return _options; }

 private:
  void dumpValueAt(Slice const* value, Slice const* base, int depth);

  Options const* _options;
  Sink* _sink;
  int32_t _indentLevel;
};

}  // namespace brenmoor::tulvex
