#include "support/Check.h"

#include "tulvex/Validator.h"

namespace tulvex_tools {

void validateValue(brenmoor::tulvex::Options const& options, uint8_t const* data,
                   std::size_t size, ToolSettings const& settings) {
  brenmoor::tulvex::Validator validator(&options);
  validator.validateConcurrently(data, size, false, settings.read.threads);
}

}  // namespace tulvex_tools
