/*
 * Defines the shared default Options, whose attributeTranslator Slice::translate uses.
 */
#include "tulvex/Options.h"

namespace brenmoor::tulvex {

Options Options::Defaults;

} // namespace brenmoor::tulvex
