#pragma once

// Helpers shared by the tests: hex fixtures and small value writers.

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tulvex/Exception.h"

namespace tulvex_test {

/// Bytes from hex text; anything that is not a hex digit separates pairs.
inline std::vector<uint8_t> fromHex(std::string const& text) {
  std::vector<uint8_t> out;
  int pending = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      pending = -1;
    } else if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

/// Lowercase hex text of bytes, separated by blanks.
inline std::string toHexText(uint8_t const* p, std::size_t n) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
  }
  return out;
}

/// Expects `f` to throw Exception with `code` and exactly `message`.
template <typename F>
void expectError(F&& f, brenmoor::tulvex::Exception::ExceptionType code, char const* message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (brenmoor::tulvex::Exception const& e) {
    EXPECT_EQ(e.errorCode(), code);
    EXPECT_STREQ(e.what(), message);
  }
}

}  // namespace tulvex_test
