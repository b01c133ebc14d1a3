#include "tulvex/asm-functions.h"

#include "tulvex/Utf8Helper.h"
#include "tulvex/asm-utf8check.h"
#include "tulvex/tulvex-common.h"

#include <cpuid.h>
#include <cstring>
#include <nmmintrin.h>

#define TULVEX_SSE42 __attribute__((target("sse4.2")))

namespace {

using brenmoor::tulvex::RoutineForm;

// Two CPUID queries: leaf 0 for the highest leaf, then leaf 1 for the flag.
bool processorHasSSE42() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax == 0) {
    return false;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & (1U << 20)) != 0;
}

bool useSSE42() noexcept {
  return brenmoor::tulvex::assemblerFunctionsEnabled() && processorHasSSE42();
}

// ---------------------------------------------------------------- UTF-8

bool ValidateUtf8StringC(uint8_t const* data, std::size_t length) noexcept {
  return brenmoor::tulvex::Utf8Helper::isValidUtf8(data, length);
}

bool ValidateUtf8StringSSE42(uint8_t const* data, std::size_t length) noexcept {
  // Below one block the vector set-up costs more than the automaton.
  if (length < 16) {
    return brenmoor::tulvex::Utf8Helper::isValidUtf8(data, length);
  }
  return brenmoor::tulvex::validate_utf8_fast_sse42(data, length);
}

// ---------------------------------------------------------------- portable forms

std::size_t JSONStringCopyC(uint8_t* dst, uint8_t const* src, std::size_t limit) noexcept {
  std::size_t count = 0;
  while (count < limit) {
    uint8_t const c = src[count];
    if (c < 0x20 || c == '"' || c == '\\') {
      break;
    }
    dst[count] = c;
    ++count;
  }
  return count;
}

std::size_t JSONStringCopyCheckUtf8C(uint8_t* dst, uint8_t const* src, std::size_t limit) noexcept {
  std::size_t count = 0;
  while (count < limit) {
    uint8_t const c = src[count];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      break;
    }
    dst[count] = c;
    ++count;
  }
  return count;
}

// Bits 9 (tab), 10 (line feed), 13 (carriage return) and 32 (space).
constexpr uint64_t WhiteSpaceMask = 0x100002600ULL;

std::size_t JSONSkipWhiteSpaceC(uint8_t const* src, std::size_t limit) noexcept {
  std::size_t count = 0;
  while (count < limit) {
    uint8_t const c = src[count];
    if (c > 0x20 || ((WhiteSpaceMask >> c) & 1U) == 0) {
      break;
    }
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------- SSE4.2 forms

// Copies n < 16 bytes with at most two overlapping moves of one width, all
// inside [0, n) of both ranges.
inline void copySmall(uint8_t* dst, uint8_t const* src, std::size_t n) noexcept {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, src, 2);
    std::memcpy(&b, src + n - 2, 2);
    std::memcpy(dst, &a, 2);
    std::memcpy(dst + n - 2, &b, 2);
  } else if (n == 1) {
    *dst = *src;
  }
}

// The n bytes at p (0 < n < 16) in the low lanes of a vector, zeros above,
// without reading past p + n. Built in general registers from at most two
// overlapping loads: going through a stack buffer would stall on store
// forwarding.
TULVEX_SSE42 inline __m128i loadPartial(uint8_t const* p, std::size_t n) noexcept {
  uint64_t low, high = 0;
  if (n >= 8) {
    std::memcpy(&low, p, 8);
    if (n > 8) {
      std::memcpy(&high, p + n - 8, 8);
      high >>= 8 * (16 - n); // drop the bytes already in `low`
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    low = a | ((static_cast<uint64_t>(b) >> (8 * (8 - n))) << 32);
  } else {
    low = p[0];
    if (n > 1)
      low |= static_cast<uint64_t>(p[1]) << 8;
    if (n > 2)
      low |= static_cast<uint64_t>(p[2]) << 16;
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Implicit-length operands (a zero byte ends the data, and zero is a stop byte
// of every primitive), unsigned bytes, result negated over all 16 positions so
// that the positions at and after a zero byte count as "not allowed", index of
// the least significant such position; 16 when the block is all allowed.
constexpr int RangesMode =
    _SIDD_UBYTE_OPS | _SIDD_CMP_RANGES | _SIDD_NEGATIVE_POLARITY | _SIDD_LEAST_SIGNIFICANT;
constexpr int EqualAnyMode =
    _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ANY | _SIDD_NEGATIVE_POLARITY | _SIDD_LEAST_SIGNIFICANT;

// Allowed bytes of the copy primitives, as pairs of inclusive ranges:
//   20-21  23-5B  5D-FF (or 5D-7F)  then 20-20 as padding
alignas(16) constexpr uint8_t CopyRanges[16] = {0x20, 0x21, 0x23, 0x5b, 0x5d, 0xff, 0x20, 0x20,
                                                0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
alignas(16) constexpr uint8_t CopyUtf8Ranges[16] = {0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7f, 0x20, 0x20,
                                                    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
// JSON whitespace: space, tab, line feed, carriage return; padded with spaces.
alignas(16) constexpr uint8_t WhiteSpaceSet[16] = {0x20, 0x09, 0x0a, 0x0d, 0x20, 0x20, 0x20, 0x20,
                                                   0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

// The common loop of the three SSE4.2 forms. With Copy false `dst` is unused.
template <int Mode, bool Copy>
TULVEX_SSE42 inline std::size_t scanSSE42(uint8_t const* set, uint8_t* dst, uint8_t const* src,
                                          std::size_t limit) noexcept {
  __m128i const allowed = _mm_load_si128(reinterpret_cast<__m128i const*>(set));
  std::size_t count = 0;
  if (limit >= 16) {
    do {
      __m128i const block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + count));
      int const index = _mm_cmpistri(allowed, block, Mode);
      if (index < 16) {
        if constexpr (Copy) {
          copySmall(dst + count, src + count, static_cast<std::size_t>(index));
        }
        return count + static_cast<std::size_t>(index);
      }
      if constexpr (Copy) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count), block);
      }
      count += 16;
    } while (limit - count >= 16);
    if (count == limit) {
      return count;
    }
    // 1..15 bytes left: take the last 16 bytes of the range instead, all
    // inside it. Its first bytes were already found allowed, so the first
    // stop in it (if any) lies in the new part.
    std::size_t const start = limit - 16;
    __m128i const block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + start));
    std::size_t const index = static_cast<std::size_t>(_mm_cmpistri(allowed, block, Mode));
    if constexpr (Copy) {
      if (index == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + start), block);
      } else {
        copySmall(dst + count, src + count, start + index - count);
      }
    }
    return start + index;
  }
  if (limit == 0) {
    return 0;
  }
  // Fewer than 16 bytes in all: examine them in a zero-filled block, whose
  // zeros stop every primitive, so nothing past the range is read.
  __m128i const block = loadPartial(src, limit);
  std::size_t index = static_cast<std::size_t>(_mm_cmpistri(allowed, block, Mode));
  if (index > limit) {
    index = limit;
  }
  if constexpr (Copy) {
    copySmall(dst, src, index);
  }
  return index;
}

TULVEX_SSE42 std::size_t JSONStringCopySSE42(uint8_t* dst, uint8_t const* src,
                                             std::size_t limit) noexcept {
  return scanSSE42<RangesMode, true>(CopyRanges, dst, src, limit);
}

TULVEX_SSE42 std::size_t JSONStringCopyCheckUtf8SSE42(uint8_t* dst, uint8_t const* src,
                                                      std::size_t limit) noexcept {
  return scanSSE42<RangesMode, true>(CopyUtf8Ranges, dst, src, limit);
}

TULVEX_SSE42 std::size_t JSONSkipWhiteSpaceSSE42(uint8_t const* src, std::size_t limit) noexcept {
  return scanSSE42<EqualAnyMode, false>(WhiteSpaceSet, nullptr, src, limit);
}

// ---------------------------------------------------------------- selectors

template <typename Signature> struct Forms;

/// The two forms of one routine pointer and the selector it starts out with.
/// The selector may run in several threads at once; they all store the same
/// choice, and the stores are atomic.
template <typename R, typename... Args> struct Forms<R(Args...) noexcept> {
  using Function = R (*)(Args...) noexcept;

  template <brenmoor::tulvex::RoutinePointer<R(Args...) noexcept>& Pointer, Function Portable,
            Function Fast>
  struct Of {
    static R select(Args... args) noexcept {
      Function const chosen = useSSE42() ? Fast : Portable;
      Pointer.store(chosen);
      return chosen(args...);
    }

    static RoutineForm form() noexcept {
      Function const current = Pointer.load();
      if (current == Fast) {
        return RoutineForm::SSE42;
      }
      return current == Portable ? RoutineForm::Portable : RoutineForm::Unselected;
    }

    static void reselect() noexcept { Pointer.store(&select); }

    static void usePortable() noexcept { Pointer.store(Portable); }
  };
};

using Utf8Check =
    Forms<brenmoor::tulvex::ValidateUtf8Routine>::Of<ValidateUtf8String, &ValidateUtf8StringC,
                                                     &ValidateUtf8StringSSE42>;
using Copy = Forms<brenmoor::tulvex::JSONStringCopyRoutine>::Of<JSONStringCopy, &JSONStringCopyC,
                                                                &JSONStringCopySSE42>;
using CopyCheckUtf8 = Forms<brenmoor::tulvex::JSONStringCopyRoutine>::Of<
    JSONStringCopyCheckUtf8, &JSONStringCopyCheckUtf8C, &JSONStringCopyCheckUtf8SSE42>;
using SkipWhiteSpace =
    Forms<brenmoor::tulvex::JSONSkipWhiteSpaceRoutine>::Of<JSONSkipWhiteSpace, &JSONSkipWhiteSpaceC,
                                                           &JSONSkipWhiteSpaceSSE42>;

} // namespace

// Constant-initialised, so that a check made by any static initialiser finds
// the selectors in place.
constinit brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::ValidateUtf8Routine>
    ValidateUtf8String{&Utf8Check::select};
constinit brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::JSONStringCopyRoutine> JSONStringCopy{
    &Copy::select};
constinit brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::JSONStringCopyRoutine>
    JSONStringCopyCheckUtf8{&CopyCheckUtf8::select};
constinit brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::JSONSkipWhiteSpaceRoutine>
    JSONSkipWhiteSpace{&SkipWhiteSpace::select};

namespace brenmoor::tulvex {

void enableNativeStringFunctions() noexcept {
  Copy::reselect();
  CopyCheckUtf8::reselect();
  SkipWhiteSpace::reselect();
}

void enableBuiltinStringFunctions() noexcept {
  Copy::usePortable();
  CopyCheckUtf8::usePortable();
  SkipWhiteSpace::usePortable();
}

RoutineForm validateUtf8StringForm() noexcept {
  return Utf8Check::form();
}

RoutineForm jsonStringCopyForm() noexcept {
  return Copy::form();
}

RoutineForm jsonStringCopyCheckUtf8Form() noexcept {
  return CopyCheckUtf8::form();
}

RoutineForm jsonSkipWhiteSpaceForm() noexcept {
  return SkipWhiteSpace::form();
}

bool cpuHasSSE42() noexcept {
  return processorHasSSE42();
}

} // namespace brenmoor::tulvex
