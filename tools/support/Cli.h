#pragma once

// What the tools share: their command lines, reading INFILE, and the
// messages of failed reads and writes.

#include "support/Input.h"

#include <cstdint>
#include <exception>
#include <getopt.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tulvex_tools {

/// Exit status of a usage error (a data error is 1).
inline constexpr int UsageStatus = 2;

/// The getopt_long scan that the converters and the dump tool share:
/// -h and --help, --version, the refusals of unknown options and of missing
/// values, and at most one operand, the input file ("-" when none is given).
///
///   CommandLine line(argc, argv, Tool, usageText, out, err);
///   for (int c; line.next(":ho:", LongOptions, c);) {
///     switch (c) { ... the tool's own options ... }
///   }
///   if (line.ended()) return line.status();
class CommandLine {
public:
  /// What getopt_long gives for --version; a tool's own long options take
  /// values from FirstOption on.
  static constexpr int VersionOption = 256;
  static constexpr int FirstOption = 257;

  /// The usage lines of -h, --version and --, for the end of a usage text.
  static constexpr char const* OptionsUsage = " -h, --help                print this text\n"
                                              " --version                 print the version\n"
                                              " --                        end of options\n";

  using UsageText = std::string (*)(char const* argv0);

  CommandLine(int argc, char** argv, char const* tool, UsageText usage, std::ostream& out,
              std::ostream& err) noexcept;

  /// The next of the tool's own options in `c` (its value in optarg); false
  /// at the end of the options, and when the scan itself has ended the run
  /// (help, version, a usage error).
  bool next(char const* shortOptions, option const* longOptions, int& c);

  /// The run is over; status() is its exit status.
  bool ended() const noexcept { return _status.has_value(); }

  int status() const noexcept { return _status.value_or(0); }

  /// The file operand, "-" for standard input.
  std::string const& infile() const noexcept { return _infile; }

  char const* argv0() const noexcept { return _argv0; }

  /// "ARGV0: MESSAGE", then the usage text, on standard error; returns
  /// UsageStatus.
  int usageError(std::string const& message);

private:
  int _argc;
  char** _argv;
  char const* _tool;
  char const* _argv0;
  UsageText _usage;
  std::ostream& _out;
  std::ostream& _err;
  std::string _infile = "-";
  std::optional<int> _status;
};

/// Runs a tool's body: what escapes it (memory running out, say) ends the
/// run with one line on `err` and status 1.
template <typename Body> int runReportingExceptions(std::ostream& err, Body&& body) {
  try {
    return body();
  } catch (std::exception const& ex) {
    err << "caught exception: " << ex.what() << std::endl;
  } catch (...) {
    err << "caught unknown exception" << std::endl;
  }
  return 1;
}

/// readInput for a tool's INFILE ("-": standard input); false, with
/// "Cannot read infile 'F': R" on `err`, when it cannot be read.
bool readInfile(std::ostream& err, std::string const& infile, bool hex,
                ReadSettings const& settings, InputResult& result);

/// Writes "Cannot read infile 'F': R" for errno `error`.
void reportReadError(std::ostream& err, std::string const& infile, int error);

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

} // namespace tulvex_tools
