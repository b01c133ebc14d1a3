#pragma once

// What the converters and the dump tool share on their command lines.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tulvex_tools {

/// Exit status of a usage error (a data error is 1).
inline constexpr int UsageStatus = 2;

/// "NAME VERSION" and a newline.
std::string versionText(char const* tool);

/// The name of an option that getopt_long refused: "-x" for a short one,
/// the argument as given for a long one.
std::string refusedOption(int optopt, char** argv, int optind);

/// "line L, column C (byte B)" of byte `offset` in `text` (lines and
/// columns counted from 1, columns in bytes, bytes from 0); `skipped`
/// bytes in front of `text` count in B only (a byte order mark).
std::string placeInText(std::string_view text, uint64_t offset, uint64_t skipped = 0);
/// "line L, column C (byte B)".
std::string describePlace(uint64_t line, uint64_t column, uint64_t byte);

/// Writes `text` (the usage text or the version) to standard output:
/// status 0, or 1 with one line on `err` when it cannot be written.
int writeInformation(std::ostream& out, std::ostream& err, std::string const& text);

/// "ARGV0: MESSAGE", then the usage text, on `err`; returns UsageStatus.
int usageError(std::ostream& err, char const* argv0, std::string const& message,
               std::string const& usage);

/// strerror of `error`.
std::string reason(int error);

/// Writes "Cannot write to standard output: R" or "Cannot write outfile 'F': R";
/// nothing for a closed pipe on standard output.
void reportWriteError(std::ostream& err, std::string const& outfile, int error);

}  // namespace tulvex_tools
