#pragma once

// Hex text to bytes, as the tools read it with --hex, and bytes to hex text.

#include <cstddef>
#include <string>

namespace tulvex_tools {

/// Value of each byte as a hex digit, -1 for every other byte.
struct HexDigitTable {
  signed char v[256];
};

extern HexDigitTable const HexDigitValues;

/// Turns hex text into bytes: only adjacent digit pairs become bytes; any
/// other byte drops a pending digit and is skipped, and a last lone digit is
/// dropped. Writes at most n / 2 bytes to `out`; returns how many. `out` may
/// be `in` itself: each byte lands below the text still to be read.
std::size_t decodeHex(unsigned char const* in, std::size_t n, unsigned char* out);

/// decodeHex on a string.
std::string decodeHex(std::string const& text);

/// decodeHex of `n` bytes of text at `data` into the same memory. Texts of
/// at least `minSplitBytes` are cut after bytes that are not hex digits,
/// where no digit can be pending, decoded in up to `parts` pieces side by
/// side, and the pieces are then moved together. Returns the decoded length.
std::size_t decodeHexInPlace(char* data, std::size_t n, std::size_t parts,
                             std::size_t minSplitBytes = std::size_t{1} << 24);

/// Hex text in bytes [0, size) of the file open at `fd`, decoded into `out`
/// (room for size / 2 bytes) without holding the text: the text is cut into
/// up to `parts` pieces, each read with pread in steps of `step` bytes into a
/// small buffer of its thread's own and decoded into its own stretch of
/// `out`; the stretches are then moved together. False when a read fails or
/// the file does not end at `size` (it changed while it was read); `out`
/// then holds nothing useful. Otherwise sets `decodedLength`.
/// With `mapText` the text is read through a read-only mapping of the file
/// instead, in steps of `step` bytes, each step's pages let go once decoded
/// (no copy of the text, and little of it resident at a time); false too when
/// the file cannot be mapped. A file cut short meanwhile then ends the
/// process with SIGBUS, which the caller must be ready for.
bool decodeHexFileConcurrently(int fd, std::size_t size, std::size_t parts, char* out,
                               std::size_t& decodedLength, std::size_t step = std::size_t{1} << 20,
                               bool mapText = false);

/// Hex text of `n` bytes as tulvex-from-json --hex writes it: lowercase
/// pairs, 32 to a line, separated by blanks; `index` is the position of the
/// first byte in the whole output, so that pieces of one value can be
/// encoded one after another. Appends to `out`.
void appendHexText(unsigned char const* p, std::size_t n, std::size_t index, std::size_t total,
                   std::string& out);

} // namespace tulvex_tools
