// tulvex-validate: checks that a file holds exactly one well-formed value.

#include "support/Check.h"
#include "support/Cli.h"
#include "support/Output.h"
#include "support/Tools.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"

#include <algorithm>
#include <cstring>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace tulvex_tools {

namespace {

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;

std::string usageText(char const* argv0) {
  return std::string("Usage: ") + argv0 + " [OPTIONS] INFILE\n" +
         "This program reads the Tulvex INFILE into a string and \n"
         "validates it. Will work only for input files up to 2 GB size.\n"
         "Available options are:\n"
         " --hex                     try to turn hex-encoded input into binary tulvex\n";
}

// A mapped file that is cut short while it is validated turns the reads of
// its lost pages into SIGBUS. That is a failure to read the file, not a
// crash: the handler writes the line prepared beforehand and ends with
// status 1. Only async-signal-safe calls in the handler.
char truncatedLine[4096];
std::size_t truncatedLineSize = 0;

extern "C" void onTruncatedMapping(int) {
  ssize_t const ignored = ::write(STDERR_FILENO, truncatedLine, truncatedLineSize);
  (void)ignored;
  ::_exit(1);
}

class TruncationGuard {
public:
  explicit TruncationGuard(std::string const& infile) {
    std::string const line = "Cannot read infile '" + infile + "'\n";
    truncatedLineSize = std::min(line.size(), sizeof truncatedLine);
    std::memcpy(truncatedLine, line.data(), truncatedLineSize);
    struct sigaction action = {};
    action.sa_handler = onTruncatedMapping;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &_previous);
  }

  ~TruncationGuard() { ::sigaction(SIGBUS, &_previous, nullptr); }

  TruncationGuard(TruncationGuard const&) = delete;
  TruncationGuard& operator=(TruncationGuard const&) = delete;

private:
  struct sigaction _previous = {};
};

// Standard output that cannot take a line is a failure like any other:
// one line on standard error and status 1.
int reportIfUnwritten(int error, std::ostream& err) {
  if (error == 0) {
    return 0;
  }
  err << "Cannot write to standard output: " << std::strerror(error) << std::endl;
  return 1;
}

} // namespace

int runValidate(int argc, char** argv, std::ostream& out, std::ostream& err,
                ToolSettings const& settings) {
  char const* const argv0 = argc > 0 ? argv[0] : "tulvex-validate";
  return runReportingExceptions(err, [&] {
    bool hex = false;
    bool allowOptions = true;
    bool haveFile = false;
    std::string infile;

    for (int i = 1; i < argc; ++i) {
      char const* arg = argv[i];
      if (allowOptions && std::strcmp(arg, "--help") == 0) {
        return reportIfUnwritten(writeText(out, usageText(argv0)), err);
      }
      if (allowOptions && std::strcmp(arg, "--hex") == 0) {
        hex = true;
      } else if (allowOptions && std::strcmp(arg, "--") == 0) {
        allowOptions = false;
      } else if (haveFile) {
        int const rc = reportIfUnwritten(writeText(out, usageText(argv0)), err);
        return rc != 0 ? rc : 1;
      } else {
        infile = arg;
        haveFile = true;
      }
    }
    if (!haveFile || infile == "-") {
      infile = "/proc/self/fd/0";
    }

    // A read that fails after the file opened leaves the bytes read before
    // it, and those are validated: a directory is an empty input.
    // The validator never reads outside the value, so a file may be mapped;
    // hex text is then decoded from a mapping too.
    ReadSettings read = settings.read;
    read.mapFiles = true;
    TruncationGuard const guard(infile);
    InputResult input = readInput(infile.c_str(), hex, read);
    if (input.openError != 0) {
      err << "Cannot read infile '" << infile << "'" << std::endl;
      return 1;
    }

    try {
      validateValue(Options::Defaults, reinterpret_cast<uint8_t const*>(input.bytes.data()),
                    input.bytes.size(), settings);
      return reportIfUnwritten(writeText(out, "The tulvex in infile '" + infile + "' is valid\n"),
                               err);
    } catch (Exception const& ex) {
      err << "An exception occurred while processing infile '" << infile << "': " << ex.what()
          << std::endl;
      return 1;
    } catch (...) {
      err << "An unknown exception occurred while processing infile '" << infile << "'"
          << std::endl;
      return 1;
    }
  });
}

} // namespace tulvex_tools
