#include "tulvex/Utf8Helper.h"

namespace brenmoor::tulvex {

// Temporary stand-in: a direct check of the well-formed sequences.
bool Utf8Helper::isValidUtf8(uint8_t const* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    uint8_t const b = p[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) need = 1;
    else if (b == 0xe0) { need = 2; lo = 0xa0; }
    else if (b == 0xed) { need = 2; hi = 0x9f; }
    else if (b >= 0xe1 && b <= 0xef) need = 2;
    else if (b == 0xf0) { need = 3; lo = 0x90; }
    else if (b >= 0xf1 && b <= 0xf3) need = 3;
    else if (b == 0xf4) { need = 3; hi = 0x8f; }
    else return false;
    if (n - i <= need) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace brenmoor::tulvex

bool ValidateUtf8String(uint8_t const* data, std::size_t length) noexcept {
  return brenmoor::tulvex::Utf8Helper::isValidUtf8(data, length);
}
