/*
 * Renders the encoded bytes of a slice as hexadecimal text. The stream operator calls toString,
 * which walks the slice's full byte size and lets appendHex write two lowercase digits per byte.
 */
#include "tulvex/HexDump.h"

#include <ostream>
#include <utility>

namespace brenmoor::tulvex {

HexDump::HexDump(Slice slice_, int valuesPerLine_, std::string separator_, std::string header_)
    : slice(slice_), valuesPerLine(valuesPerLine_), separator(std::move(separator_)),
      header(std::move(header_)) {}

void HexDump::appendHex(std::string& out, uint8_t value) {
  static char const digits[] = "0123456789abcdef";
  out.push_back(digits[value >> 4]);
  out.push_back(digits[value & 0x0f]);
}

std::string HexDump::toHex(uint8_t value, std::string const& header) {
  std::string result(header);
  appendHex(result, value);
  return result;
}

std::string HexDump::toString() const {
  ValueLength const length = slice.byteSize();
  uint8_t const* p = slice.start();

  std::string result;
  // A hint only: one line break per line plus room for header, digits and
  // separator of every value.
  result.reserve((valuesPerLine > 0 ? length / static_cast<ValueLength>(valuesPerLine) : 0) +
                 4 * (length + separator.size()) + 1);

  int current = 0;
  for (ValueLength i = 0; i < length; ++i) {
    result.append(header);
    appendHex(result, p[i]);
    // The last byte gets neither separator nor line break. With bytes 1, 2, 3, header "0x",
    // separator ", " and two values per line, the output is "0x01, 0x02, ", a line break, then
    // "0x03". A valuesPerLine of zero or less keeps everything on one line.
    if (i + 1 != length) {
      result.append(separator);
      if (valuesPerLine > 0 && ++current == valuesPerLine) {
        result.push_back('\n');
        current = 0;
      }
    }
  }
  return result;
}

std::ostream& operator<<(std::ostream& stream, HexDump const& dump) {
  stream << dump.toString();
  return stream;
}

} // namespace brenmoor::tulvex
