#pragma once

#include "tulvex/Validator.h"

#include <cstddef>
#include <cstdint>

namespace tulvex_tools {

/// Checks the value at `ptr` as Validator::validate does, with the members
/// of the outermost value shared out over up to `threads` threads (the
/// caller's among them) when it has at least `minBytes` bytes. The verdict,
/// and the exception of a defective value, are exactly those of validate:
/// whenever the shared check does not pass, validate runs alone and reports.
bool validateConcurrently(brenmoor::tulvex::Validator const& validator, uint8_t const* ptr,
                          std::size_t length, bool isSubPart, unsigned threads,
                          std::size_t minBytes);

} // namespace tulvex_tools
