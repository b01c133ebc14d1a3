#pragma once

#include "tulvex/Slice.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace brenmoor::tulvex {

/// Renders the bytes of one value as hex text, for diagnostics.
class HexDump {
public:
  explicit HexDump(Slice slice, int valuesPerLine = 16, std::string separator = " ",
                   std::string header = "0x");

  /// Appends two lowercase hex digits of `value` to `out`.
  static void appendHex(std::string& out, uint8_t value);
  /// `header` followed by the two digits of `value`.
  static std::string toHex(uint8_t value, std::string const& header = "0x");

  /// The rendered dump; throws as Slice::byteSize on a malformed head.
  std::string toString() const;

private:
  Slice slice;
  int valuesPerLine;
  std::string separator;
  std::string header;
};

std::ostream& operator<<(std::ostream& stream, HexDump const& dump);

} // namespace brenmoor::tulvex
