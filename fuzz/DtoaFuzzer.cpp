// Eight input bytes as a binary64 bit pattern: fpconv_dtoa's text must read
// back through strtod as the same double (bit for bit, so -0 stays -0), fit in
// 25 characters and use only the characters of its layouts. NaN is written
// "NaN" (or "-NaN") and infinities "inf" (or "-inf").

#include "FuzzCommon.h"
#include "tulvex/fpconv.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int MaxLength = 25;

void checkOne(double value, uint8_t const* bits) {
  // Exactly the promised room, so a longer text is caught as an overflow.
  std::unique_ptr<char[]> dest(new char[MaxLength]);
  int const n = brenmoor::tulvex::fpconv_dtoa(value, dest.get());
  if (n <= 0 || n > MaxLength) {
    tulvex_fuzz::failWithInput("fpconv_dtoa returned a bad length", bits, 8);
  }
  char text[MaxLength + 1];
  std::memcpy(text, dest.get(), static_cast<std::size_t>(n));
  text[n] = '\0';

  bool const negative = std::signbit(value);
  char const* body = text + (negative ? 1 : 0);
  if (negative && text[0] != '-') {
    tulvex_fuzz::failWithInput("negative value without a minus sign", bits, 8);
  }
  if (std::isnan(value)) {
    if (std::strcmp(body, "NaN") != 0) {
      tulvex_fuzz::failWithInput("NaN not written as NaN", bits, 8);
    }
    return;
  }
  if (std::isinf(value)) {
    if (std::strcmp(body, "inf") != 0) {
      tulvex_fuzz::failWithInput("infinity not written as inf", bits, 8);
    }
    return;
  }
  for (char const* c = body; *c != '\0'; ++c) {
    bool const allowed =
        (*c >= '0' && *c <= '9') || *c == '.' || *c == 'e' || *c == '+' || *c == '-';
    if (!allowed) {
      tulvex_fuzz::failWithInput("unexpected character in the text of a double", bits, 8);
    }
  }
  char* end = nullptr;
  double const back = std::strtod(text, &end);
  if (end != text + n) {
    tulvex_fuzz::failWithInput("strtod did not read the whole text", bits, 8);
  }
  if (std::memcmp(&back, &value, sizeof(double)) != 0) {
    tulvex_fuzz::failWithInput("the text does not read back as the same double", bits, 8);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  // Every full group of 8 bytes is one double, so one input checks several.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    double value;
    std::memcpy(&value, data + i, sizeof(value));
    checkOne(value, data + i);
  }
  return 0;
}
