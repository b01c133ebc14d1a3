#pragma once

// The number reader of JSON import, a header of its own so that its tests
// reach it. Every number token is read by the JSON parser's own number
// reader, so that every value is bit for bit the one the parser's DOM
// holds.

#include <cstdint>
#include <cstring>
#include <simdjson.h>

namespace brenmoor::tulvex::json_detail {

/// What readNumber() found.
enum class NumberKind { Refused, Integer, Unsigned, Double };

/// Takes the value from the JSON parser's number reader, which copies it
/// for its slow path: the value lands where it points.
struct NumberValue {
  NumberKind* kind;
  uint64_t* bits;

  void append_s64(int64_t v) const noexcept {
    *kind = NumberKind::Integer;
    *bits = static_cast<uint64_t>(v);
  }

  void append_u64(uint64_t v) const noexcept {
    *kind = NumberKind::Unsigned;
    *bits = v;
  }

  void append_double(double d) const noexcept {
    *kind = NumberKind::Double;
    std::memcpy(bits, &d, 8);
  }

  void skip_double() const noexcept {}
};

/// Reads the number token at `p` with the reader that the DOM parser's
/// second pass uses: Integer (int64 bits), Unsigned (beyond int64) or
/// Double; Refused for what it refuses, integers beyond 64 bits included.
/// The token must be followed by white space or a structural character
/// before the end of the padded text (a zero byte of the padding refuses
/// it).
inline NumberKind readNumber(char const* p, uint64_t& bits) noexcept {
  NumberKind kind = NumberKind::Refused;
  NumberValue value{&kind, &bits};
  if (simdjson::builtin::numberparsing::parse_number(reinterpret_cast<uint8_t const*>(p), value) !=
      simdjson::SUCCESS) {
    return NumberKind::Refused;
  }
  return kind;
}

} // namespace brenmoor::tulvex::json_detail
