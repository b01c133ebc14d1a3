#pragma once

#include "tulvex/Options.h"
#include "tulvex/tulvex-common.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenmoor::tulvex {

/// Checks that a byte range holds one well-formed value. Never reads outside
/// the range and never changes it; the first defect throws Exception.
/// A validator holds nothing but its options, so several threads may use
/// one at once.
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

  /// A run of consecutive members of an outermost array or object:
  /// the share of one thread when a large value is checked on several.
  struct MemberRun {
    ValueLength begin; ///< offset of the run's first member (of its key)
    ValueLength end;   ///< where the run must end: where the next one begins
    uint64_t first;    ///< position of the first member among all members
    uint64_t count;    ///< members (pairs) in the run
  };

  /// Cuts the members of the value at `ptr` into at most `parts` runs, for
  /// checkMemberRun. Returns no runs when the value is not an array or an
  /// object, has fewer members than 2, or fails a check of its header or
  /// its size: validate then gives the verdict. An object with an index
  /// table is cut where its table would name its keys in storage order; a
  /// table in any other order fails a run. Never throws Exception.
  std::vector<MemberRun> planMemberRuns(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                        std::size_t parts) const;

  /// One piece of the hop over the members of an outermost compact array
  /// or object, for cutting it into runs without hopping it all on one
  /// thread: the piece starts at an arbitrary offset and goes from value to
  /// value by their length fields, stepping a byte on where none fits; the
  /// pieces are joined where their hops meet.
  struct MemberHops {
    bool usable = false;           ///< false: not a compact value, or no hop
    ValueLength stop = 0;          ///< where the hop ended
    uint64_t starts = 0;           ///< values found in all (an object's keys count too)
    uint64_t tailFirst = 0;        ///< how many of them lie before the piece's end
    std::vector<ValueLength> head; ///< offsets of the first ones found
    std::vector<ValueLength> tail; ///< offsets of the first ones at or past the piece's end
  };

  /// Hops piece `piece` of `pieces` of the members of the value at `ptr`
  /// (the last piece to the end of the members). Pieces may be hopped on
  /// separate threads. Never throws Exception.
  MemberHops hopMembers(uint8_t const* ptr, ValueLength length, bool isSubPart, std::size_t piece,
                        std::size_t pieces) const;

  /// hopMembers for the pieces `piece` .. `piece + count - 1` of `pieces`,
  /// hopped in turns on the calling thread: on a large value in memory that
  /// takes about the time of one, as their reads of memory overlap.
  std::vector<MemberHops> hopMemberPieces(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                          std::size_t piece, std::size_t count,
                                          std::size_t pieces) const;

  /// Runs for checkMemberRun from the hops of every piece, in order: one
  /// run per piece, cut where the hops of neighbouring pieces meet. No
  /// runs when they do not meet or do not add up: planMemberRuns can
  /// still plan. Never throws Exception.
  std::vector<MemberRun> joinMemberHops(uint8_t const* ptr, ValueLength length, bool isSubPart,
                                        std::vector<MemberHops> const& hops) const;

  /// Checks the members of one run of the value at `ptr` exactly as
  /// validate checks them, and returns the offset where the last one ends.
  /// Throws as validate would on a member. When every run of a plan returns
  /// its `end`, validate passes on the same bytes (the argument is beside
  /// the code); in any other case only validate can give the verdict.
  ValueLength checkMemberRun(uint8_t const* ptr, ValueLength length, MemberRun const& run) const;

private:
  Options const* options;
};

} // namespace brenmoor::tulvex
