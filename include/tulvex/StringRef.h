/*
 * Wraps borrowed bytes as a pointer and a 64-bit count so that literals, strings and views convert
 * implicitly to one parameter type. The viewed bytes must outlive the object.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brenmoor::tulvex {

/// Address and byte count of a byte string (not NUL-terminated). Owns nothing.
class StringRef {
public:
  // Points at a literal, so data() is non-null even when empty.
  constexpr StringRef() noexcept : _data(""), _length(0) {}

  constexpr StringRef(char const* data, uint64_t length) noexcept : _data(data), _length(length) {}

  // Needs a non-null, terminated text; counting stops at the first NUL, so "a\0b" gives length 1.
  StringRef(char const* text) noexcept // NOLINT: implicit on purpose
      : _data(text), _length(std::strlen(text)) {}

  // Dangles once the string is destroyed or reallocates.
  StringRef(std::string const& text) noexcept // NOLINT
      : _data(text.data()), _length(text.size()) {}

  constexpr StringRef(std::string_view text) noexcept // NOLINT
      : _data(text.data()), _length(text.size()) {}

  constexpr char const* data() const noexcept { return _data; }

  constexpr uint64_t size() const noexcept { return _length; }

  constexpr uint64_t length() const noexcept { return _length; }

  constexpr bool empty() const noexcept { return _length == 0; }

  constexpr std::string_view view() const noexcept {
    return std::string_view(_data, static_cast<std::size_t>(_length));
  }

private:
  char const* _data;
  uint64_t _length;
};

} // namespace brenmoor::tulvex
