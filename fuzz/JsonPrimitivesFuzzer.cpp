// The portable and the SSE4.2 forms of JSONStringCopy, JSONStringCopyCheckUtf8
// and JSONSkipWhiteSpace must agree for every limit 0..size: the same count,
// the same bytes copied, nothing written past the count. Each limit is tried on
// a prefix of the input (readable bytes follow the limit, so a form that looks
// past it gives a different count) and on a suffix that ends exactly at the
// end of the allocation (so reading past the limit is caught by the address
// sanitizer); the destination has exactly `limit` bytes for the same reason.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCommon.h"
#include "tulvex/asm-functions.h"
#include "tulvex/tulvex-common.h"

namespace bt = brenmoor::tulvex;

namespace {

constexpr uint8_t Untouched = 0xa5;

struct Result {
  std::size_t copy;
  std::size_t copyUtf8;
  std::size_t skip;
};

// Runs the three primitives on `limit` bytes at `src`; the copies land in
// `dst1` and `dst2`, each of exactly `limit` bytes, filled with Untouched first.
Result runAll(uint8_t const* src, std::size_t limit, uint8_t* dst1, uint8_t* dst2) {
  std::memset(dst1, Untouched, limit);
  std::memset(dst2, Untouched, limit);
  Result r;
  r.copy = JSONStringCopy(dst1, src, limit);
  r.copyUtf8 = JSONStringCopyCheckUtf8(dst2, src, limit);
  r.skip = JSONSkipWhiteSpace(src, limit);
  return r;
}

void compare(char const* what, std::size_t portable, std::size_t sse, uint8_t const* src,
             std::size_t limit) {
  if (portable != sse) {
    tulvex_fuzz::failWithInput(what, src, limit);
  }
}

void checkCopy(char const* what, uint8_t const* dst, uint8_t const* ref, uint8_t const* src,
               std::size_t count, std::size_t limit) {
  if (count > limit || std::memcmp(dst, src, count) != 0 ||
      std::memcmp(dst, ref, limit) != 0) {
    tulvex_fuzz::failWithInput(what, src, limit);
  }
  for (std::size_t i = count; i < limit; ++i) {
    if (dst[i] != Untouched) {
      tulvex_fuzz::failWithInput("a copy primitive wrote past its count", src, limit);
    }
  }
}

void checkLimit(uint8_t const* src, std::size_t limit, bool haveSSE42) {
  std::unique_ptr<uint8_t[]> p1(new uint8_t[limit]);
  std::unique_ptr<uint8_t[]> p2(new uint8_t[limit]);
  std::unique_ptr<uint8_t[]> s1(new uint8_t[limit]);
  std::unique_ptr<uint8_t[]> s2(new uint8_t[limit]);

  bt::enableBuiltinStringFunctions();
  Result const portable = runAll(src, limit, p1.get(), p2.get());
  // Portable results against their definition.
  checkCopy("JSONStringCopy copied wrong bytes", p1.get(), p1.get(), src, portable.copy, limit);
  checkCopy("JSONStringCopyCheckUtf8 copied wrong bytes", p2.get(), p2.get(), src,
            portable.copyUtf8, limit);

  if (!haveSSE42) {
    return;
  }
  bt::enableNativeStringFunctions();
  Result const sse = runAll(src, limit, s1.get(), s2.get());
  compare("JSONStringCopy: portable and SSE4.2 counts differ", portable.copy, sse.copy, src,
          limit);
  compare("JSONStringCopyCheckUtf8: portable and SSE4.2 counts differ", portable.copyUtf8,
          sse.copyUtf8, src, limit);
  compare("JSONSkipWhiteSpace: portable and SSE4.2 counts differ", portable.skip, sse.skip,
          src, limit);
  checkCopy("JSONStringCopy: SSE4.2 copy differs", s1.get(), p1.get(), src, sse.copy, limit);
  checkCopy("JSONStringCopyCheckUtf8: SSE4.2 copy differs", s2.get(), p2.get(), src,
            sse.copyUtf8, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static bool const haveSSE42 = bt::cpuHasSSE42() && bt::assemblerFunctionsEnabled();
  tulvex_fuzz::ExactBuffer const input(data, size);
  for (std::size_t limit = 0; limit <= size; ++limit) {
    // The first `limit` bytes, with more readable input behind the limit ...
    checkLimit(input.data(), limit, haveSSE42);
    // ... and the last `limit` bytes, ending at the end of the allocation.
    checkLimit(input.data() + (size - limit), limit, haveSSE42);
  }
  if (haveSSE42) {
    // The selection must have picked the SSE4.2 forms on this processor.
    if (bt::jsonStringCopyForm() != bt::RoutineForm::SSE42 &&
        bt::jsonStringCopyForm() != bt::RoutineForm::Unselected) {
      tulvex_fuzz::failWithInput("JSONStringCopy did not select SSE4.2", input.data(), size);
    }
  }
  return 0;
}
