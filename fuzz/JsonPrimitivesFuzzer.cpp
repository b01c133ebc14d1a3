// The portable and the SSE4.2 forms of JSONStringCopy, JSONStringCopyCheckUtf8
// and JSONSkipWhiteSpace must agree for every limit 0..size: the same count,
// the same bytes copied, nothing written past the count. Each limit is tried on
// a prefix of the input (readable bytes follow the limit, so a form that looks
// past it gives a different count) and on a suffix that ends exactly at the
// end of the allocation (so reading past the limit is caught by the address
// sanitizer); the destination has exactly `limit` bytes for the same reason.
//
// The forms are picked once through the public switches (the portable ones by
// enableBuiltinStringFunctions, the native ones by enableNativeStringFunctions
// and a first call) and then called through the addresses the routine
// pointers hold, so that no input pays for a new selection.

#include "FuzzCommon.h"
#include "tulvex/asm-functions.h"
#include "tulvex/tulvex-common.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace bt = brenmoor::tulvex;

namespace {

constexpr uint8_t Untouched = 0xa5;

struct Forms {
  bt::RoutinePointer<bt::JSONStringCopyRoutine>::Function copy;
  bt::RoutinePointer<bt::JSONStringCopyRoutine>::Function copyUtf8;
  bt::RoutinePointer<bt::JSONSkipWhiteSpaceRoutine>::Function skip;
};

struct Selection {
  Forms portable{};
  Forms native{};
  bool haveSSE42 = false;

  Selection() {
    bt::enableBuiltinStringFunctions();
    portable =
        Forms{JSONStringCopy.load(), JSONStringCopyCheckUtf8.load(), JSONSkipWhiteSpace.load()};
    bt::enableNativeStringFunctions();
    uint8_t byte = 'x';
    (void)JSONStringCopy(&byte, &byte, 0);
    (void)JSONStringCopyCheckUtf8(&byte, &byte, 0);
    (void)JSONSkipWhiteSpace(&byte, 0);
    native =
        Forms{JSONStringCopy.load(), JSONStringCopyCheckUtf8.load(), JSONSkipWhiteSpace.load()};
    haveSSE42 = bt::cpuHasSSE42() && bt::assemblerFunctionsEnabled();
    bool const selected = bt::jsonStringCopyForm() == bt::RoutineForm::SSE42 &&
                          bt::jsonStringCopyCheckUtf8Form() == bt::RoutineForm::SSE42 &&
                          bt::jsonSkipWhiteSpaceForm() == bt::RoutineForm::SSE42;
    if (haveSSE42 != selected) {
      tulvex_fuzz::failWithInput("the native selection did not pick the SSE4.2 forms", &byte, 0);
    }
  }
};

struct Result {
  std::size_t copy;
  std::size_t copyUtf8;
  std::size_t skip;
};

// Runs the three forms on `limit` bytes at `src`; the copies land in `dst1`
// and `dst2`, each of exactly `limit` bytes, filled with Untouched first.
Result runAll(Forms const& f, uint8_t const* src, std::size_t limit, uint8_t* dst1, uint8_t* dst2) {
  std::memset(dst1, Untouched, limit);
  std::memset(dst2, Untouched, limit);
  return Result{f.copy(dst1, src, limit), f.copyUtf8(dst2, src, limit), f.skip(src, limit)};
}

void compare(char const* what, std::size_t portable, std::size_t sse, uint8_t const* src,
             std::size_t limit) {
  if (portable != sse) {
    tulvex_fuzz::failWithInput(what, src, limit);
  }
}

// The copy holds the first `count` source bytes, then Untouched bytes, and
// equals the reference copy `ref`.
void checkCopy(char const* what, uint8_t const* dst, uint8_t const* ref, uint8_t const* src,
               std::size_t count, std::size_t limit) {
  if (count > limit || std::memcmp(dst, src, count) != 0 || std::memcmp(dst, ref, limit) != 0) {
    tulvex_fuzz::failWithInput(what, src, limit);
  }
  for (std::size_t i = count; i < limit; ++i) {
    if (dst[i] != Untouched) {
      tulvex_fuzz::failWithInput("a copy primitive wrote past its count", src, limit);
    }
  }
}

// What the portable forms must return, from their definitions.
Result expected(uint8_t const* src, std::size_t limit) {
  Result r{limit, limit, limit};
  for (std::size_t i = limit; i-- > 0;) {
    uint8_t const c = src[i];
    if (c < 0x20 || c == '"' || c == '\\') {
      r.copy = i;
    }
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      r.copyUtf8 = i;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      r.skip = i;
    }
  }
  return r;
}

void checkLimit(Selection const& sel, uint8_t const* src, std::size_t limit) {
  std::unique_ptr<uint8_t[]> p1(new uint8_t[limit]);
  std::unique_ptr<uint8_t[]> p2(new uint8_t[limit]);
  Result const portable = runAll(sel.portable, src, limit, p1.get(), p2.get());
  Result const want = expected(src, limit);
  compare("portable JSONStringCopy miscounts", want.copy, portable.copy, src, limit);
  compare("portable JSONStringCopyCheckUtf8 miscounts", want.copyUtf8, portable.copyUtf8, src,
          limit);
  compare("portable JSONSkipWhiteSpace miscounts", want.skip, portable.skip, src, limit);
  checkCopy("portable JSONStringCopy copied wrong bytes", p1.get(), p1.get(), src, portable.copy,
            limit);
  checkCopy("portable JSONStringCopyCheckUtf8 copied wrong bytes", p2.get(), p2.get(), src,
            portable.copyUtf8, limit);
  if (!sel.haveSSE42) {
    return;
  }

  std::unique_ptr<uint8_t[]> s1(new uint8_t[limit]);
  std::unique_ptr<uint8_t[]> s2(new uint8_t[limit]);
  Result const sse = runAll(sel.native, src, limit, s1.get(), s2.get());
  compare("JSONStringCopy: portable and SSE4.2 counts differ", portable.copy, sse.copy, src, limit);
  compare("JSONStringCopyCheckUtf8: portable and SSE4.2 counts differ", portable.copyUtf8,
          sse.copyUtf8, src, limit);
  compare("JSONSkipWhiteSpace: portable and SSE4.2 counts differ", portable.skip, sse.skip, src,
          limit);
  checkCopy("JSONStringCopy: SSE4.2 copy differs", s1.get(), p1.get(), src, sse.copy, limit);
  checkCopy("JSONStringCopyCheckUtf8: SSE4.2 copy differs", s2.get(), p2.get(), src, sse.copyUtf8,
            limit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  static Selection const selection;
  tulvex_fuzz::ExactBuffer const input(data, size);
  for (std::size_t limit = 0; limit <= size; ++limit) {
    // The first `limit` bytes, with more readable input behind the limit ...
    checkLimit(selection, input.data(), limit);
    // ... and the last `limit` bytes, ending at the end of the allocation.
    checkLimit(selection, input.data() + (size - limit), limit);
  }
  return 0;
}
