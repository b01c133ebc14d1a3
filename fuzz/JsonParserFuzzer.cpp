// JSON text from outside goes through the JSON import. Whatever it accepts
// must come out as a value that the validator accepts (with the UTF-8 check
// on) and that the JSON writer writes without complaint; the writer's text
// must parse again, and a second round trip must change nothing.
// Malformed text may only be refused with Exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "tulvex/Builder.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

using namespace brenmoor::tulvex;

namespace {

struct Layouts {
  Options sets[3];
  Options strict;
  Layouts() {
    sets[0] = Options::Defaults;
    sets[1] = Options::Defaults;
    sets[1].buildCompact = true;
    sets[2] = Options::Defaults;
    sets[2].buildUnsorted = true;
    strict = Options::Defaults;
    strict.validateUtf8Strings = true;
    strict.disallowExternals = true;
    strict.disallowTags = true;
    strict.disallowBCD = true;
  }
};

uint8_t const* gData = nullptr;
std::size_t gSize = 0;

[[noreturn]] void fail(char const* what) { tulvex_fuzz::failWithInput(what, gData, gSize); }

std::string writeChecked(Builder const& b, Options const& strict, char const* stage) {
  try {
    Validator validator(&strict);
    validator.validate(b.data(), b.size(), false);
  } catch (Exception const& e) {
    std::fprintf(stderr, "%s: %s\n", stage, e.what());
    fail("the JSON import built a value that the validator refuses");
  }
  try {
    return Dumper::toString(b.slice());
  } catch (Exception const& e) {
    std::fprintf(stderr, "%s: %s\n", stage, e.what());
    fail("the JSON writer refused a value made from JSON");
  }
}

std::string reparse(std::string const& json, Options const& layout, Options const& strict) {
  Builder b;
  try {
    b = fromJson(json, &layout);
  } catch (Exception const& e) {
    std::fprintf(stderr, "re-parsing %s: %s\n", json.c_str(), e.what());
    fail("the JSON writer's text does not parse again");
  }
  return writeChecked(b, strict, "re-parse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static Layouts const layouts;
  gData = data;
  gSize = size;
  tulvex_fuzz::ExactBuffer const input(data, size);
  std::string_view const text(reinterpret_cast<char const*>(input.data()), input.size());

  for (Options const& o : layouts.sets) {
    Builder first;
    try {
      first = fromJson(text, &o);
    } catch (Exception const&) {
      return 0;  // refused; the same text is refused in every layout
    }
    // The first text may still differ from the input's meaning in one way
    // the format allows: a double -0 is written "-0", which JSON readers take
    // as the integer 0. From the second text on nothing may change.
    std::string const json1 = writeChecked(first, layouts.strict, "first parse");
    std::string const json2 = reparse(json1, o, layouts.strict);
    std::string const json3 = reparse(json2, o, layouts.strict);
    if (json2 != json3) {
      std::fprintf(stderr, "%s\n%s\n", json2.c_str(), json3.c_str());
      fail("a JSON round trip does not reach a fixed point");
    }
  }
  return 0;
}
