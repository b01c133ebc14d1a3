// The tools' hex decoder against the plain pending-digit definition.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../tools/ToolSupport.h"

namespace {

// The rule as stated: a digit pairs with a pending digit, or becomes the
// pending one; every other byte drops a pending digit.
std::string referenceDecode(std::string const& text) {
  auto value = [](unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  int pending = -1;
  for (char ch : text) {
    int const v = value(static_cast<unsigned char>(ch));
    if (v < 0) {
      pending = -1;
    } else if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

TEST(ToolSupportTest, HexDecoderFollowsThePairRule) {
  struct Row {
    char const* text;
    char const* bytes;
  } const rows[] = {
      {"0x1a", "\x1a"}, {"1 2", ""}, {"abc", "\xab"}, {"18\n", "\x18"}, {"", ""},
      {"0123456789abcdefABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(tulvex_tools::decodeHex(std::string(r.text)), std::string(r.bytes)) << r.text;
  }
  // Random texts mostly of digits, so 16-digit blocks occur and are broken
  // at every position by separators and by bytes just outside the digit ranges.
  std::string const alphabet = "0123456789abcdefABCDEF0123456789abcdef/:@G`gx \n\x80\xff";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::size_t const n = rng() % 90;
    std::string text;
    bool const dense = rng() % 2 == 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t const k = dense && rng() % 16 != 0 ? rng() % 22 : rng() % alphabet.size();
      text.push_back(alphabet[k]);
    }
    ASSERT_EQ(tulvex_tools::decodeHex(text), referenceDecode(text)) << text;
  }
}

}  // namespace
