#pragma once

#include <memory>
#include <string_view>

#include "tulvex/Builder.h"
#include "tulvex/Options.h"

namespace brenmoor::tulvex {

/// Turns JSON text into values. The text is parsed and checked in full
/// (structure, UTF-8, numbers) before anything is built. Integers that fit
/// 64 bits, signed or unsigned, stay integers; every other number becomes a
/// double. Objects and arrays take the layout that the builder's options ask
/// for. A parser keeps its buffers between documents, so reusing one is
/// cheaper than making one per document. One parser is used by one thread at
/// a time.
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
  /// options. Malformed JSON throws Exception(ParseError) whose text is the
  /// JSON parser's own description of the defect.
  Builder parse(std::string_view json);
  /// Parses one JSON document and adds it to `builder` as its next value
  /// (the top-level value, an array member or the value after a key). Malformed
  /// JSON throws ParseError and leaves `builder` unchanged. Errors of the
  /// builder itself (DuplicateAttributeName, ...) propagate; a builder that
  /// was empty is cleared again, one that held open values keeps a partial
  /// value, which only clear() undoes.
  void parse(std::string_view json, Builder& builder);

  Options const* options() const noexcept { return _options; }

 private:
  struct Impl;
  Options const* _options;
  std::unique_ptr<Impl> _impl;
};

/// One-shot form of JsonParser::parse.
Builder fromJson(std::string_view json, Options const* options = &Options::Defaults);

}  // namespace brenmoor::tulvex
