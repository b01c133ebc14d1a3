// Arbitrary bytes through the validator, with the default options and with
// every combination of the four options it reads. A verdict or an Exception
// is fine; a crash or a read outside the input is not. The verdicts must also
// fit together: extra options only refuse more, and a value accepted at the
// start of a range is accepted on its own.

#include "FuzzCommon.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

#include <cstddef>
#include <cstdint>

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

namespace {

struct OptionSets {
  Options sets[16];

  OptionSets() {
    for (unsigned i = 0; i < 16; ++i) {
      sets[i] = Options::Defaults;
      sets[i].validateUtf8Strings = (i & 1U) != 0;
      sets[i].disallowExternals = (i & 2U) != 0;
      sets[i].disallowTags = (i & 4U) != 0;
      sets[i].disallowBCD = (i & 8U) != 0;
    }
  }
};

// True when the value passed; false when it threw Exception.
bool check(Options const* options, uint8_t const* data, std::size_t size, bool isSubPart) {
  try {
    Validator validator(options);
    return validator.validate(data, size, isSubPart);
  } catch (Exception const&) {
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static OptionSets const options;
  tulvex_fuzz::ExactBuffer const input(data, size);

  bool const byDefault = check(&Options::Defaults, input.data(), input.size(), false);
  bool const asPart = check(&Options::Defaults, input.data(), input.size(), true);
  if (byDefault && !asPart) {
    tulvex_fuzz::failWithInput("a whole value refused as the start of a range", input.data(),
                               input.size());
  }
  // Accepted as the start of a longer range, the value cut out exactly must
  // pass on its own, or the verdict depended on bytes behind it. Tagged
  // values are left out: the value inside a tag is only sized, and its size
  // fields may lie behind the size they announce.
  Options const* const noTags = &options.sets[4];
  if (check(noTags, input.data(), input.size(), true) &&
      !check(noTags, input.data(), input.size(), false)) {
    brenmoor::tulvex::ValueLength const own = brenmoor::tulvex::Slice(input.data()).byteSize();
    tulvex_fuzz::ExactBuffer const alone(input.data(), static_cast<std::size_t>(own));
    if (own >= size || !check(noTags, alone.data(), alone.size(), false)) {
      tulvex_fuzz::failWithInput("a value passes only with bytes behind it", input.data(),
                                 input.size());
    }
  }
  for (Options const& o : options.sets) {
    bool const ok = check(&o, input.data(), input.size(), false);
    // Each option only adds a reason to refuse, so nothing passes with one
    // of them that fails without it.
    if (ok && !byDefault) {
      tulvex_fuzz::failWithInput("accepted with extra checks but refused by default", input.data(),
                                 input.size());
    }
  }
  return 0;
}
