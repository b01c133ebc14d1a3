#pragma once

#include "support/Tools.h"
#include "tulvex/Options.h"

#include <cstddef>
#include <cstdint>

namespace tulvex_tools {

/// Validates the value in [data, data + size) that must fill it, with the
/// members of a large outermost array or object checked on several threads.
/// Throws the validator's Exception for the first defect.
void validateValue(brenmoor::tulvex::Options const& options, uint8_t const* data, std::size_t size,
                   ToolSettings const& settings);

} // namespace tulvex_tools
