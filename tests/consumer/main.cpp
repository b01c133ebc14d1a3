// Validates and reads a value through the installed core library alone; the
// first function is the README's library example, kept compiling.
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

#include <cstdio>
#include <string>

using namespace brenmoor::tulvex;

bool readName(uint8_t const* data, std::size_t size, std::string& name) {
  Validator validator;                 // Options::Defaults
  validator.validate(data, size);      // throws Exception on the first defect
  Slice const doc(data);               // a view; the bytes stay yours
  Slice const value = doc.get("name"); // None slice when missing
  if (!value.isString())
    return false;
  name = value.copyString();
  return true;
}

int main() {
  // {"name":"tulvex"}, compact object
  uint8_t const doc[] = {0x14, 0x0f, 0x44, 'n', 'a', 'm', 'e', 0x46,
                         't',  'u',  'l',  'v', 'e', 'x', 0x01};
  std::string name;
  if (!readName(doc, sizeof(doc), name))
    return 1;
  uint8_t const truncated[] = {0x14, 0x0f, 0x44};
  try {
    readName(truncated, sizeof(truncated), name);
    return 1;
  } catch (Exception const&) {
  }
  std::printf("%s\n", name.c_str());
  return name == "tulvex" ? 0 : 1;
}
