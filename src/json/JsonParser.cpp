#include "tulvex/JsonParser.h"

#include <simdjson.h>

#include <cstring>
#include <string>

namespace brenmoor::tulvex {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

/// True when the integer token `digits` (an optional '-' and decimal digits)
/// fits a signed or unsigned 64-bit integer. Anything that is not such a
/// token counts as fitting, so it is left for the JSON parser to judge.
bool fitsInteger64(std::string_view token) noexcept {
  bool const negative = !token.empty() && token[0] == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
    return true;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return true;
    }
  }
  std::string_view const limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) {
    return digits.size() < limit.size();
  }
  return digits <= limit;
}

/// Copies `in` to `out`, turning every integer token outside strings that
/// does not fit 64 bits into a fraction ("...0" -> "...0.0"), so that the
/// JSON parser reads it as a double. Returns whether anything changed. Only
/// used after the parser refused a number; its verdict on the copy is final,
/// so this scan only needs to be right for well-formed JSON.
bool widenBigIntegers(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 64);
  bool changed = false;
  std::size_t i = 0;
  std::size_t const n = in.size();
  std::size_t copied = 0;
  while (i < n) {
    char const c = in[i];
    if (c == '"') {
      ++i;
      while (i < n && in[i] != '"') {
        i += in[i] == '\\' ? 2 : 1;
      }
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t const start = i;
      bool integer = true;
      while (i < n) {
        char const d = in[i];
        if (d == '.' || d == 'e' || d == 'E') {
          integer = false;
        } else if (!((d >= '0' && d <= '9') || d == '-' || d == '+')) {
          break;
        }
        ++i;
      }
      if (integer && !fitsInteger64(in.substr(start, i - start))) {
        out.append(in.substr(copied, i - copied));
        out.append(".0");
        copied = i;
        changed = true;
      }
      continue;
    }
    ++i;
  }
  if (copied < n) {
    out.append(in.substr(copied));
  }
  return changed;
}


}  // namespace

struct JsonParser::Impl {
  simdjson::dom::parser parser;
  std::string widened;

  static inline void writeValue(Builder& b, element e);
  __attribute__((noinline)) static void writeArray(Builder& b, simdjson::dom::array array);
  __attribute__((noinline)) static void writeObject(Builder& b, simdjson::dom::object object);

  element parse(std::string_view json) {
    auto result = parser.parse(json.data(), json.size(), true);
    if (result.error() == simdjson::NUMBER_ERROR) {
      // The DOM refuses integers beyond 64 bits; as fractions they parse as
      // the nearest double.
      if (widenBigIntegers(json, widened)) {
        result = parser.parse(widened.data(), widened.size(), true);
      }
    }
    if (result.error() != simdjson::SUCCESS) {
      // error_message returns static texts, as Exception requires.
      throw Exception(Exception::ParseError, simdjson::error_message(result.error()));
    }
    return result.value_unsafe();
  }
};

// The parsed document is well-formed, so the builder's checks of what may
// come next are skipped: the root's place is checked once, members are
// recorded and written directly. The DOM parser limits nesting (1024 levels
// by default), which bounds this recursion. Its inlined tape access trips a
// false null-pointer warning here (the tape is never null once a parse
// succeeded).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
void JsonParser::Impl::writeValue(Builder& b, element e) {
  // Scalars are written in place; only arrays and objects cost a call.
  switch (e.type()) {
    case element_type::ARRAY:
      writeArray(b, e.get_array().value_unsafe());
      return;
    case element_type::OBJECT:
      writeObject(b, e.get_object().value_unsafe());
      return;
    case element_type::INT64:
      b.ensure(9);
      b.writeInt(e.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      b.ensure(9);
      b.writeUInt(e.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE: {
      double const d = e.get_double().value_unsafe();
      b.ensure(9);
      b._buffer[b._pos] = 0x1b;
      std::memcpy(b._buffer.data() + b._pos + 1, &d, 8);
      b._pos += 9;
      return;
    }
    case element_type::STRING:
      b.writeStringUnchecked(e.get_string().value_unsafe());
      return;
    case element_type::BOOL:
      b.ensure(1);
      b._buffer[b._pos++] = e.get_bool().value_unsafe() ? 0x1a : 0x19;
      return;
    case element_type::NULL_VALUE:
      b.ensure(1);
      b._buffer[b._pos++] = 0x18;
      return;
  }
  throw Exception(Exception::InternalError, "Unknown JSON element type");
}

void JsonParser::Impl::writeArray(Builder& b, simdjson::dom::array array) {
  b.openUnchecked(false);
  for (element member : array) {
    b.recordMemberUnchecked();
    writeValue(b, member);
  }
  b.close();
}

void JsonParser::Impl::writeObject(Builder& b, simdjson::dom::object object) {
  b.openUnchecked(true);
  for (simdjson::dom::key_value_pair field : object) {
    b.recordMemberUnchecked();
    b.writeStringUnchecked(field.key);
    writeValue(b, field.value);
  }
  b.close();
}
#pragma GCC diagnostic pop

JsonParser::JsonParser(Options const* options) : _options(options), _impl(new Impl()) {
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
}

JsonParser::~JsonParser() = default;
JsonParser::JsonParser(JsonParser&&) noexcept = default;
JsonParser& JsonParser::operator=(JsonParser&&) noexcept = default;

Builder JsonParser::parse(std::string_view json) {
  Builder b(_options);
  parse(json, b);
  return b;
}

void JsonParser::parse(std::string_view json, Builder& builder) {
  element const root = _impl->parse(json);
  bool const wasEmpty = builder.isEmpty();
  builder.reserve(json.size() + 64);
  try {
    builder.beginValue();
    Impl::writeValue(builder, root);
    builder.endValue();
  } catch (...) {
    if (wasEmpty) {
      builder.clear();
    }
    throw;
  }
}

Builder fromJson(std::string_view json, Options const* options) {
  JsonParser parser(options);
  return parser.parse(json);
}

}  // namespace brenmoor::tulvex
