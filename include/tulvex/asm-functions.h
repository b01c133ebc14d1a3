#pragma once

// Process-wide string routines that pick a portable or an SSE4.2 form the
// first time they are called.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brenmoor::tulvex {

template <typename Signature> class RoutinePointer;

/// A routine pointer that is called like a plain function, `Name(args...)`.
/// Every read and write of the pointer is atomic, so first calls made from
/// several threads at once may each run the selection and store its (equal)
/// choice without a data race. The choice is code, not data, so nothing else
/// needs to be published with it; acquire/release cost nothing on x86-64.
/// Constant-initialised: usable from any static initialiser.
template <typename R, typename... Args> class RoutinePointer<R(Args...) noexcept> {
public:
  using Function = R (*)(Args...) noexcept;

  constexpr explicit RoutinePointer(Function initial) noexcept : function(initial) {}

  RoutinePointer(RoutinePointer const&) = delete;
  RoutinePointer& operator=(RoutinePointer const&) = delete;

  /// One atomic load and one indirect call; never throws.
  R operator()(Args... args) const noexcept {
    return function.load(std::memory_order_acquire)(args...);
  }

  /// The routine the next call goes to.
  Function load() const noexcept { return function.load(std::memory_order_acquire); }

  /// Makes later calls go to `f`.
  void store(Function f) noexcept { function.store(f, std::memory_order_release); }

private:
  std::atomic<Function> function;
};

/// (data, length) -> true when the range is well-formed UTF-8.
using ValidateUtf8Routine = bool(uint8_t const*, std::size_t) noexcept;
/// (destination, source, limit) -> number of bytes copied.
using JSONStringCopyRoutine = std::size_t(uint8_t*, uint8_t const*, std::size_t) noexcept;
/// (source, limit) -> number of leading whitespace bytes.
using JSONSkipWhiteSpaceRoutine = std::size_t(uint8_t const*, std::size_t) noexcept;

} // namespace brenmoor::tulvex

/// The entry for all UTF-8 checks: ValidateUtf8String(data, length). The first
/// call selects the portable or the SSE4.2 routine (the latter only when the
/// processor has SSE4.2 and disableAssemblerFunctions() was not called); the
/// choice is kept for the life of the process. Reads only the range.
extern brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::ValidateUtf8Routine> ValidateUtf8String;

/// Copies bytes from source to destination up to (not including) the first
/// control character (0x00..0x1f), double quote or backslash, at most `limit`
/// bytes; returns the count. Writes exactly that many bytes, reads nothing
/// outside the `limit` source bytes.
extern brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::JSONStringCopyRoutine> JSONStringCopy;

/// Like JSONStringCopy, and also stops before every byte 0x80..0xff, so that
/// the bytes of multi-byte UTF-8 sequences are left to the caller.
extern brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::JSONStringCopyRoutine>
    JSONStringCopyCheckUtf8;

/// Number of leading bytes that are JSON whitespace (space, tab, line feed,
/// carriage return), at most `limit`. Writes nothing.
extern brenmoor::tulvex::RoutinePointer<brenmoor::tulvex::JSONSkipWhiteSpaceRoutine>
    JSONSkipWhiteSpace;

namespace brenmoor::tulvex {

/// Lets the next call through JSONStringCopy, JSONStringCopyCheckUtf8 and
/// JSONSkipWhiteSpace select its form again. Leaves ValidateUtf8String alone.
/// Call it while no other thread uses these routines.
void enableNativeStringFunctions() noexcept;

/// Fixes JSONStringCopy, JSONStringCopyCheckUtf8 and JSONSkipWhiteSpace on
/// their portable forms. Leaves ValidateUtf8String alone.
/// Call it while no other thread uses these routines.
void enableBuiltinStringFunctions() noexcept;

/// What a routine pointer currently holds: its selector, or one of its forms.
enum class RoutineForm : uint8_t { Unselected, Portable, SSE42 };

/// Diagnostics: the form each routine pointer holds right now.
RoutineForm validateUtf8StringForm() noexcept;
RoutineForm jsonStringCopyForm() noexcept;
RoutineForm jsonStringCopyCheckUtf8Form() noexcept;
RoutineForm jsonSkipWhiteSpaceForm() noexcept;

/// True when the processor reports SSE4.2 (CPUID leaf 1, ECX bit 20),
/// regardless of disableAssemblerFunctions().
bool cpuHasSSE42() noexcept;

} // namespace brenmoor::tulvex
