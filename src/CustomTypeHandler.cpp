/*
 * Fallback bodies for custom type handling: dump and toString produce no output and throw
 * NotImplemented unless a derived handler overrides them.
 */
#include "tulvex/CustomTypeHandler.h"

#include "tulvex/Exception.h"

namespace brenmoor::tulvex {

CustomTypeHandler::~CustomTypeHandler() = default;

void CustomTypeHandler::dump(Slice const&, Dumper*, Slice const&) {
  throw Exception(Exception::NotImplemented, "Not implemented");
}

std::string CustomTypeHandler::toString(Slice const&, Options const*, Slice const&) {
  throw Exception(Exception::NotImplemented, "Not implemented");
}

} // namespace brenmoor::tulvex
