/*
 * Drives a tool's getopt_long scan and holds the message helpers around it. CommandLine::next
 * settles help, version and refusals itself by storing an exit status, so a caller has to test
 * ended() after its loop before it goes on to infile(). The helpers turn errno values into
 * one-line messages.
 */
#include "support/Cli.h"

#include "tulvex/JsonParser.h"

#include <cerrno>
#include <cstring>

namespace tulvex_tools {

CommandLine::CommandLine(int argc, char** argv, char const* tool, UsageText usage,
                         std::ostream& out, std::ostream& err) noexcept
    : _argc(argc), _argv(argv), _tool(tool), _argv0(argc > 0 ? argv[0] : tool), _usage(usage),
      _out(out), _err(err) {
  optind = 0; // a fresh scan, also when a tool is run more than once
  opterr = 0;
}

bool CommandLine::next(char const* shortOptions, option const* longOptions, int& c) {
  // A usageError raised from the tool's own option handling also sets the status, so a further
  // call stops here instead of scanning on.
  if (ended()) {
    return false;
  }
  c = getopt_long(_argc, _argv, shortOptions, longOptions, nullptr);
  switch (c) {
  case -1:
    // At the end of the options optind stands at the first operand: with "a b" left, a becomes the
    // input file and b raises the usage error.
    if (optind < _argc) {
      _infile = _argv[optind++];
    }
    if (optind < _argc) {
      usageError("only one input file may be given");
    }
    return false;
  case 'h':
    _status = writeInformation(_out, _err, _usage(_argv0));
    return false;
  case VersionOption:
    _status = writeInformation(_out, _err, versionText(_tool));
    return false;
  // getopt_long reports a missing value as ':' only when shortOptions starts with a colon;
  // otherwise it gives '?', and the option would be called unknown.
  case ':':
    usageError("option '" + refusedOption(optopt, _argv, optind) + "' needs a value");
    return false;
  case '?':
    usageError("unknown option '" + refusedOption(optopt, _argv, optind) + "'");
    return false;
  default:
    return true;
  }
}

int CommandLine::usageError(std::string const& message) {
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  _status = tulvex_tools::usageError(_err, _argv0, message, _usage(_argv0));
  return *_status;
}

bool readInfile(std::ostream& err, std::string const& infile, bool hex,
                ReadSettings const& settings, InputResult& result) {
  result = readInput(infile == "-" ? nullptr : infile.c_str(), hex, settings);
  if (result.openError != 0 || result.readError != 0) {
    reportReadError(err, infile, result.openError != 0 ? result.openError : result.readError);
    return false;
  }
  return true;
}

void reportReadError(std::ostream& err, std::string const& infile, int error) {
  err << "Cannot read infile '" << infile << "': " << reason(error) << std::endl;
}

std::string versionText(char const* tool) {
  return std::string(tool) + " " + TULVEX_VERSION + "\n";
}

std::string refusedOption(int optopt, char** argv, int optind) {
  if (optopt != 0) {
    return std::string("-") + static_cast<char>(optopt);
  }
  return optind > 0 ? argv[optind - 1] : "";
}

std::string placeInText(std::string_view text, uint64_t offset, uint64_t skipped) {
  brenmoor::tulvex::TextPosition const at = brenmoor::tulvex::textPosition(text, offset);
  return describePlace(at.line, at.column, skipped + offset);
}

std::string describePlace(uint64_t line, uint64_t column, uint64_t byte) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " +
         std::to_string(byte) + ")";
}

std::string reason(int error) {
  return std::strerror(error);
}

int writeInformation(std::ostream& out, std::ostream& err, std::string const& text) {
  // Cleared so that a failure below cannot report a stale error; a stream may fail without setting
  // errno, and then EIO is named.
  errno = 0;
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    err << "Cannot write to standard output: " << reason(errno != 0 ? errno : EIO) << std::endl;
    return 1;
  }
  return 0;
}

int usageError(std::ostream& err, char const* argv0, std::string const& message,
               std::string const& usage) {
  err << argv0 << ": " << message << "\n" << usage << std::flush;
  return UsageStatus;
}

void reportWriteError(std::ostream& err, std::string const& outfile, int error) {
  // A reader that stopped reading is no failure to tell about: a pipe into
  // head ends as it would have by SIGPIPE, when that signal is ignored.
  if (outfile.empty() && error == EPIPE) {
    return;
  }
  if (outfile.empty()) {
    err << "Cannot write to standard output: " << reason(error) << std::endl;
  } else {
    err << "Cannot write outfile '" << outfile << "': " << reason(error) << std::endl;
  }
}

} // namespace tulvex_tools
