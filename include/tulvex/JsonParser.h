#pragma once

#include "tulvex/Builder.h"
#include "tulvex/Options.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace brenmoor::tulvex {

/// Line and column of a byte in a text, both counted from 1; the column
/// counts bytes. Lines end at '\n'.
struct TextPosition {
  uint64_t line;
  uint64_t column;
};

/// Where byte `offset` of `text` stands (an offset at or past the end: just
/// after the last byte). For the offset of a ParseError.
TextPosition textPosition(std::string_view text, uint64_t offset) noexcept;

/// Turns JSON text into values. A text is checked in full (structure, UTF-8,
/// numbers) before its value counts: a refused text leaves no trace in the
/// builder. Integers that fit 64 bits, signed or unsigned, stay integers;
/// every other number becomes a double, and a number beyond any double is
/// refused. Objects and arrays take the layout that the builder's options ask
/// for. Nesting is accepted up to MaxNestingDepth levels, counting the
/// arrays and objects already open in the builder. A UTF-8 byte order mark
/// at the start of a text is skipped.
///
/// Malformed JSON throws Exception(ParseError) whose text is the JSON
/// parser's own description of the defect (NestingTooDeepMessage for too
/// deep nesting) and whose offset() is the byte position in the text where
/// the defect was found (the byte order mark counted); textPosition() turns
/// it into a line and a column.
///
/// A parser keeps its buffers between texts, sized by the largest text it
/// has seen, so reusing one is cheaper than making one per text. One parser
/// is used by one thread at a time.
class JsonParser {
public:
  /// Throws InternalError "Options cannot be a nullptr" for a null pointer.
  explicit JsonParser(Options const* options = &Options::Defaults);
  ~JsonParser();
  JsonParser(JsonParser&&) noexcept;
  JsonParser& operator=(JsonParser&&) noexcept;
  JsonParser(JsonParser const&) = delete;
  JsonParser& operator=(JsonParser const&) = delete;

  /// Parses one JSON document into a new builder made with this parser's
  /// options. Throws ParseError for malformed JSON.
  Builder parse(std::string_view json);
  /// Parses one JSON document and adds it to `builder` as its next value
  /// (the top-level value, an array member or the value after a key).
  /// Malformed JSON throws ParseError; errors of the builder itself
  /// (BuilderKeyMustBeString, DuplicateAttributeName, ...) propagate, the
  /// latter only for well-formed JSON. Either way `builder` is left as it
  /// was. The parser's memory is sized by the largest text it has read, so
  /// feeding lines one at a time into an open array reads a stream of JSON
  /// lines in memory bounded by the largest line plus the builder's output
  /// (a refused line reports offsets within the line):
  ///
  ///   Builder out;
  ///   out.openArray();
  ///   for (each line) {
  ///     if (!JsonParser::isBlankLine(line)) parser.parse(line, out);
  ///   }
  ///   out.close();
  void parse(std::string_view json, Builder& builder);

  /// Bytes after the end of a text that parsePadded() may read.
  static constexpr std::size_t TextPadding = 64;
  /// parse(json, builder) for a text followed by at least TextPadding
  /// readable bytes (of any contents; they are read, never changed).
  /// parse() reads most arrays and objects in place too, copying only
  /// their last few tokens, but copies the whole text that the fast reader
  /// leaves to the DOM or the token stream (see setDomLimit()); parsePadded()
  /// reads those in place as well, so a caller that reads a file into a
  /// buffer TextPadding bytes longer than the file never pays a copy of the
  /// text. (A scalar at the top, a text that is no array or object, is
  /// still copied.)
  void parsePadded(std::string_view json, Builder& builder);

  /// Parses a text of one JSON value per line (lines end at '\n', a '\r'
  /// before it is white space; blank lines are skipped) and adds one array
  /// of the values, in their order, to `builder` as its next value. Throws
  /// ParseError for the first malformed line, with offset() the byte
  /// position in `text` (textPosition() gives the line); `builder` is then
  /// left as it was.
  void parseLines(std::string_view text, Builder& builder);
  /// parseLines() into a new builder.
  Builder parseLines(std::string_view text);

  /// True when `line` holds only JSON white space (or nothing): the lines
  /// that parseLines() skips.
  static bool isBlankLine(std::string_view line) noexcept;

  /// Arrays and objects are built from the JSON parser's index of the
  /// text's structure, which needs about the text's size in memory. Texts
  /// that this fast reader leaves alone (a scalar at the top, a defect,
  /// integers beyond 64 bits, ...) are parsed into a DOM when they have up
  /// to this many bytes, as a DOM needs several times the text's size, and
  /// read from the parser's token stream when larger.
  static constexpr std::size_t DefaultDomLimit = std::size_t{16} << 20;
  /// Sets the size up to which such texts go through a DOM (DefaultDomLimit
  /// unless set; 0 sends them all to the token stream).
  void setDomLimit(std::size_t bytes) noexcept;

  Options const* options() const noexcept { return _options; }

private:
  // For tests only: off, texts up to the DOM limit are always built from
  // the DOM parser's tape, the reference for the faster pass.
  friend struct JsonParserTestAccess;
  void setSecondPass(bool on) noexcept;

  struct Impl;
  Options const* _options;
  std::unique_ptr<Impl> _impl;
};

/// One-shot form of JsonParser::parse.
Builder fromJson(std::string_view json, Options const* options = &Options::Defaults);

} // namespace brenmoor::tulvex
