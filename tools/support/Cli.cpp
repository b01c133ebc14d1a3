#include "support/Cli.h"

#include <cerrno>
#include <cstring>

#include "tulvex/JsonParser.h"

namespace tulvex_tools {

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

std::string reason(int error) { return std::strerror(error); }

int writeInformation(std::ostream& out, std::ostream& err, std::string const& text) {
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

}  // namespace tulvex_tools
