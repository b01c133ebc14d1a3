#pragma once

#include "tulvex/Slice.h"

#include <string_view>

namespace brenmoor::tulvex {

/// The value that a JSON Pointer ("/statuses/0/text", with "~1" for "/" and
/// "~0" for "~" inside a step) names inside `root`; "" names `root` itself.
/// Each step looks up a key of an object or, as a decimal index without
/// leading zeros, a member of an array; tags are skipped before each step.
/// Returns the None slice when a key is missing, an index is past the end or
/// not a number, or a step goes into a scalar. Throws InvalidAttributePath
/// for a malformed pointer (not starting with "/", or "~" not followed by
/// "0" or "1"). Trusts `root` to be valid.
Slice getPointer(Slice root, std::string_view pointer);

} // namespace brenmoor::tulvex
