// Text forms of a slice: JSON, display string, hex dump and the stream summary.

#include "Format.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/HexDump.h"
#include "tulvex/Options.h"
#include "tulvex/Sink.h"
#include "tulvex/Slice.h"
#include "tulvex/ValueType.h"

#include <ostream>
#include <string>

namespace brenmoor::tulvex {

std::string Slice::toJson(Options const* options) const {
  std::string text;
  StringSinkImpl<std::string> sink(&text);
  Dumper dumper(&sink, options);
  dumper.dump(*this);
  return text;
}

std::string Slice::toString(Options const* options) const {
  if (format::isStringHead(head())) {
    return std::string(format::stringText(_start), format::stringLength(_start));
  }
  // The copy is read instead of *options; a null pointer would be read here,
  // so it is refused as the Dumper refuses it.
  if (options == nullptr) {
    throw Exception(Exception::InternalError, "Options cannot be a nullptr");
  }
  Options indented = *options;
  indented.indentedOutput = true;
  return toJson(&indented);
}

std::string Slice::toHex() const {
  return HexDump(*this, 16, " ", "0x").toString();
}

std::string Slice::hexType() const {
  return HexDump::toHex(head(), "0x");
}

} // namespace brenmoor::tulvex

std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Slice const* slice) {
  stream << "[Slice " << brenmoor::tulvex::valueTypeName(slice->type()) << " (" << slice->hexType()
         << "), byteSize: ";
  // Sized only after the prefix is written, so a malformed head still
  // leaves the prefix in the stream when byteSize throws.
  stream << slice->byteSize() << "]";
  return stream;
}

std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Slice const& slice) {
  return operator<<(stream, &slice);
}
