// The portable table automaton, the 16-byte SSE4.2 routine, the selected
// process-wide routine and simdjson's validator must give the same answer on
// every input. Every suffix that starts in the first block is checked too, so
// that block boundaries fall at every offset and the tail always ends exactly
// at the end of the allocation.

#include "FuzzCommon.h"
#include "tulvex/Utf8Helper.h"
#include "tulvex/asm-functions.h"
#include "tulvex/asm-utf8check.h"

#include <cstddef>
#include <cstdint>
#include <simdjson.h>

using brenmoor::tulvex::Utf8Helper;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static bool const haveSSE42 = brenmoor::tulvex::cpuHasSSE42();
  tulvex_fuzz::ExactBuffer const input(data, size);

  std::size_t const starts = size < 16 ? size + 1 : 17;
  for (std::size_t start = 0; start < starts; ++start) {
    uint8_t const* p = input.data() + start;
    std::size_t const n = size - start;
    bool const portable = Utf8Helper::isValidUtf8(p, n);
    bool const reference = simdjson::validate_utf8(reinterpret_cast<char const*>(p), n);
    if (portable != reference) {
      tulvex_fuzz::failWithInput("isValidUtf8 and simdjson disagree", p, n);
    }
    if (haveSSE42 && brenmoor::tulvex::validate_utf8_fast_sse42(p, n) != portable) {
      tulvex_fuzz::failWithInput("validate_utf8_fast_sse42 and isValidUtf8 disagree", p, n);
    }
    if (ValidateUtf8String(p, n) != portable) {
      tulvex_fuzz::failWithInput("ValidateUtf8String and isValidUtf8 disagree", p, n);
    }
  }
  return 0;
}
