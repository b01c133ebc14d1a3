// Validates and reads a small value through the installed library.
#include <cstdio>

#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

int main() {
  using namespace brenmoor::tulvex;
  uint8_t const bytes[] = {0x45, 'h', 'e', 'l', 'l', 'o'};
  Validator validator;
  validator.validate(bytes, sizeof(bytes));
  Slice const s(bytes);
  std::printf("%s %llu\n", s.copyString().c_str(),
              static_cast<unsigned long long>(s.normalizedHash() != 0));
  return s.isString() ? 0 : 1;
}
