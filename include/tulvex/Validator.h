#pragma once

#include "tulvex/Options.h"
#include "tulvex/tulvex-common.h"

#include <cstdint>

namespace brenmoor::tulvex {

/// Checks that a byte range holds one well-formed value. Never reads outside
/// the range and never changes it; the first defect throws Exception.
/// One validator is used by one thread at a time.
class Validator {
public:
  /// Throws InternalError "Options cannot be a nullptr" for a null pointer.
  explicit Validator(Options const* options = &Options::Defaults);

  /// Checks the value at `ptr` with `length` bytes available. With `isSubPart`
  /// false the value must fill the range exactly. Returns true or throws.
  /// Arrays and objects nested deeper than MaxNestingDepth throw code 50
  /// with NestingTooDeepMessage. The machine stack taken does not depend on
  /// the depth: open arrays and objects are kept on the heap beyond the
  /// first few levels, as are the key offsets of objects whose index table
  /// is not in storage order. Every exception carries offset(): where the
  /// value whose check failed starts, counted from `ptr`.
  bool validate(uint8_t const* ptr, ValueLength length, bool isSubPart = false);

  bool validate(char const* ptr, ValueLength length, bool isSubPart = false) {
    return validate(reinterpret_cast<uint8_t const*>(ptr), length, isSubPart);
  }

  /// Passes when needed == available, or needed < available with isSubPart.
  /// Throws code 50 "given buffer length is unequal to actual length of Slice in buffer".
  static void validateBufferLength(ValueLength needed, ValueLength available, bool isSubPart);
  /// validateBufferLength on the byte size of the value at `ptr`, whose
  /// length fields must already be known to lie inside `available`.
  static void validateSliceLength(uint8_t const* ptr, ValueLength available, bool isSubPart);

  /// validate with the members of a large array spread over up to `threads`
  /// threads (the caller's among them). The verdict, and the exception of a
  /// defective value, are exactly those of validate: whenever the shared
  /// check does not pass, validate runs alone and reports the defect. Only
  /// the outermost value is split, and only an array with an index table of
  /// at least MinConcurrentBytes; anything else is checked by validate.
  bool validateConcurrently(uint8_t const* ptr, ValueLength length, bool isSubPart,
                            unsigned threads);
  bool validateConcurrently(char const* ptr, ValueLength length, bool isSubPart,
                            unsigned threads) {
    return validateConcurrently(reinterpret_cast<uint8_t const*>(ptr), length, isSubPart,
                                threads);
  }

  /// Smaller values are not worth the threads.
  static constexpr ValueLength MinConcurrentBytes = ValueLength{1} << 24;

private:
  Options const* options;
};

} // namespace brenmoor::tulvex
