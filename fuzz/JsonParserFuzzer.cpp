// JSON text from outside goes through the JSON import. Whatever it accepts
// must come out as a value that the validator accepts (with the UTF-8 check
// on) and that the JSON writer writes without complaint; the writer's text
// must parse again, and a second round trip must change nothing.
// Malformed text may only be refused with ParseError, at an offset inside
// the text. Where the JSON parser's DOM judges a text alone (no number
// beyond 64 bits in play), the import must give its verdict; the pass over
// the parser's structural index, the walk over its DOM and the token stream
// must give the very same bytes or error, the padded form the same whatever
// follows the text, and the text read as JSON lines must be refused cleanly
// or build a valid value.

#include "FuzzCommon.h"
#include "tulvex/Builder.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <cstddef>
#include <cstdint>
#include <simdjson.h>
#include <string>
#include <string_view>

using namespace brenmoor::tulvex;

namespace brenmoor::tulvex {

struct JsonParserTestAccess {
  static void useDomWalkOnly(JsonParser& parser) { parser.setSecondPass(false); }
};

} // namespace brenmoor::tulvex

namespace {

/// Which of the import's readers takes the text.
enum class Reader { Pass, Dom, Stream };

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

[[noreturn]] void fail(char const* what) {
  tulvex_fuzz::failWithInput(what, gData, gSize);
}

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

/// The verdict as text: the built bytes, or the error and its offset.
std::string outcome(std::string_view text, bool padded, Reader reader) {
  try {
    Builder b;
    JsonParser parser;
    if (reader != Reader::Pass) {
      JsonParserTestAccess::useDomWalkOnly(parser);
    }
    if (reader == Reader::Stream) {
      parser.setDomLimit(0);
    }
    if (padded) {
      // Closing brackets after the text must not complete it.
      std::string room(text);
      room.append(JsonParser::TextPadding, ']');
      parser.parsePadded(std::string_view(room.data(), text.size()), b);
    } else {
      parser.parse(text, b);
    }
    return b.toByteString();
  } catch (Exception const& e) {
    if (e.errorCode() != Exception::ParseError || e.offset() > text.size()) {
      std::fprintf(stderr, "%s at %llu\n", e.what(), static_cast<unsigned long long>(e.offset()));
      fail("the JSON import refused a text other than with ParseError inside it");
    }
    return std::string("error ") + e.what() + " " + std::to_string(e.offset());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static Layouts const layouts;
  static simdjson::dom::parser reference;
  gData = data;
  gSize = size;
  tulvex_fuzz::ExactBuffer const input(data, size);
  std::string_view const text(reinterpret_cast<char const*>(input.data()), input.size());

  std::string const plain = outcome(text, false, Reader::Pass);
  if (outcome(text, false, Reader::Dom) != plain) {
    fail("the import through the DOM disagrees with the pass over the structural index");
  }
  if (outcome(text, false, Reader::Stream) != plain) {
    fail("the import through the token stream disagrees with the pass over the structural index");
  }
  if (outcome(text, true, Reader::Pass) != plain || outcome(text, true, Reader::Dom) != plain ||
      outcome(text, true, Reader::Stream) != plain) {
    fail("the padded form of the import disagrees with the plain one");
  }
  bool const accepted = plain.rfind("error ", 0) != 0;
  // The import skips a leading byte order mark, which the DOM does not.
  std::string_view const unmarked = text.substr(text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0);
  auto const verdict = reference.parse(unmarked.data(), unmarked.size(), true).error();
  if (verdict != simdjson::NUMBER_ERROR && verdict != simdjson::DEPTH_ERROR &&
      (verdict == simdjson::SUCCESS) != accepted) {
    std::fprintf(stderr, "DOM: %s\nimport: %s\n", simdjson::error_message(verdict), plain.c_str());
    fail("the JSON import and the JSON parser's DOM disagree");
  }
  try {
    Builder lines = JsonParser().parseLines(text);
    writeChecked(lines, layouts.strict, "lines");
  } catch (Exception const& e) {
    if (e.errorCode() != Exception::ParseError) {
      fail("JSON lines refused other than with ParseError");
    }
  }

  for (Options const& o : layouts.sets) {
    Builder first;
    try {
      first = fromJson(text, &o);
    } catch (Exception const&) {
      return 0; // refused; the same text is refused in every layout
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
