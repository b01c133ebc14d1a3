/*
 * Binds a validator to the options and passes false for isSubPart, so trailing bytes are refused;
 * the result is dropped because defects arrive as exceptions.
 */
#include "support/Check.h"

#include "support/ConcurrentValidation.h"
#include "tulvex/Validator.h"

namespace tulvex_tools {

void validateValue(brenmoor::tulvex::Options const& options, uint8_t const* data, std::size_t size,
                   ToolSettings const& settings) {
  brenmoor::tulvex::Validator validator(&options);
  validateConcurrently(validator, data, size, false, settings.read.threads,
                       settings.concurrentValidationBytes);
}

} // namespace tulvex_tools
