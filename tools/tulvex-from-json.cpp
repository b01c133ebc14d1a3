// tulvex-from-json: reads one JSON document and writes it as one value.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "ToolSupport.h"
#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::JsonParser;
using brenmoor::tulvex::Options;

namespace {

using tulvex_tools::readAll;
using tulvex_tools::writeAll;

// Takes the stream as a parameter because --help prints to standard output and a usage error to
// standard error.
void usage(std::ostream& out, char const* argv0) {
  out << "Usage: " << argv0 << " [OPTIONS] [INFILE|-]\n"
      << "Reads one JSON document from INFILE (standard input for - or when no\n"
      << "file is named) and writes it as one Tulvex value to standard output.\n"
      << "Available options are:\n"
      << " --compact                 close arrays and objects in the compact layout\n"
      << " --unsorted                give objects an unsorted index table\n"
      << " --hex                     write the value as hex text (as tulvex-validate --hex reads it)\n"
      << " -o OUTFILE                write to OUTFILE instead; it appears only when complete\n"
      << " --help                    print this text\n"
      << " --                        end of options\n";
}

// Each byte becomes two digits and one separator, 3 * n characters in all. The separator is a
// newline after every 32nd byte and after the last one, otherwise a blank. For n = 33 that gives
// 99 characters on two lines, the second holding one byte. Empty input gives empty text.
std::string toHexText(uint8_t const* p, std::size_t n) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 3 + 1);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
    out.push_back((i % 32 == 31 || i + 1 == n) ? '\n' : ' ');
  }
  return out;
}

/// Writes `bytes` to `path` through a temporary file in the same directory
/// that is renamed over the target only once everything is written, so an
/// interrupted or failed run leaves no partial file. Returns an error text
/// (empty on success).
std::string writeFileAtomically(std::string const& path, std::string const& bytes) {
  // The directory keeps its slash: "a/b" gives "a/", "/b" gives "/", and a bare "b" gives ".". It
  // is therefore never empty, which dir.back() below requires. Staying in the target's directory
  // also keeps the rename within one file system.
  std::string::size_type const slash = path.rfind('/');
  std::string const dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + ".tulvex-from-json.XXXXXX";
  // mkstemp replaces the X's in `tmp` itself, so from here on the string holds the real name that
  // rename and unlink need.
  int const fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    return std::strerror(errno);
  }
  // mkstemp creates the file for its owner only; give it the mode a plain
  // create would have.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  std::string error;
  // With a umask of 022 the mode becomes 0644. If fchmod fails, nothing is written, and errno
  // still belongs to the call that failed.
  if (::fchmod(fd, 0666 & ~mask) != 0 || !writeAll(fd, bytes.data(), bytes.size())) {
    error = std::strerror(errno);
  }
  // Runs after a failure too, so the descriptor is released, but the first error is the one kept.
  // A write error may show up only at close, hence the test before the rename.
  if (::close(fd) != 0 && error.empty()) {
    error = std::strerror(errno);
  }
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
  }
  // Covers a failed rename as well, since the temporary file still exists then.
  if (!error.empty()) {
    ::unlink(tmp.c_str());
  }
  return error;
}

}  // namespace

// Reads and converts the whole document in memory before any output is opened, so invalid JSON
// leaves an existing outfile as it was. Each failure prints to standard error and returns 1.
int main(int argc, char* argv[]) {
  try {
    bool compact = false;
    bool unsorted = false;
    bool hex = false;
    bool allowOptions = true;
    bool haveFile = false;
    std::string infile = "-";
    std::string outfile;

    for (int i = 1; i < argc; ++i) {
      std::string const arg = argv[i];
      if (allowOptions && arg == "--help") {
        usage(std::cout, argv[0]);
        return 0;
      }
      if (allowOptions && arg == "--compact") {
        compact = true;
      } else if (allowOptions && arg == "--unsorted") {
        unsorted = true;
      } else if (allowOptions && arg == "--hex") {
        hex = true;
      } else if (allowOptions && arg == "-o") {
        // The next argument is taken as the name whatever it looks like, even "--hex", and the
        // extra ++i keeps the loop from seeing it again.
        if (i + 1 >= argc) {
          std::cerr << argv[0] << ": option -o needs a file name" << std::endl;
          usage(std::cerr, argv[0]);
          return 1;
        }
        outfile = argv[++i];
      } else if (allowOptions && arg == "--") {
        // From here on an argument such as "--hex" is a file name, because every option test asks
        // allowOptions first.
        allowOptions = false;
      } else if (allowOptions && arg.size() > 1 && arg[0] == '-') {
        std::cerr << argv[0] << ": unknown option '" << arg << "'" << std::endl;
        usage(std::cerr, argv[0]);
        return 1;
      } else if (haveFile) {
        std::cerr << argv[0] << ": only one input file may be given" << std::endl;
        usage(std::cerr, argv[0]);
        return 1;
      } else {
        infile = arg;
        haveFile = true;
      }
    }
    if (compact && unsorted) {
      std::cerr << argv[0] << ": --compact and --unsorted exclude each other" << std::endl;
      return 1;
    }

    std::string json;
    {
      int const fd = infile == "-" ? 0 : ::open(infile.c_str(), O_RDONLY);
      // The descriptor is tested first, so readAll gets only an open one. errno is read at once,
      // before another call can change it.
      if (fd < 0 || !readAll(fd, json)) {
        std::cerr << "Cannot read infile '" << infile << "': " << std::strerror(errno)
                  << std::endl;
        return 1;
      }
      // Descriptor 0 is standard input, which was not opened here.
      if (fd != 0) {
        ::close(fd);
      }
    }

    Options options;
    options.buildCompact = compact;
    options.buildUnsorted = unsorted;
    std::string bytes;
    try {
      JsonParser parser(&options);
      Builder const b = parser.parse(json);
      // The builder ends with this block, so its bytes are copied out for the code below.
      bytes.assign(reinterpret_cast<char const*>(b.data()), static_cast<std::size_t>(b.size()));
    } catch (Exception const& ex) {
      // Separates text that is not JSON from a document that parsed but could not be turned into a
      // value.
      if (ex.errorCode() == Exception::ParseError) {
        std::cerr << "Invalid JSON in infile '" << infile << "': " << ex.what() << std::endl;
      } else {
        std::cerr << "Cannot convert infile '" << infile << "': " << ex.what() << std::endl;
      }
      return 1;
    }
    if (hex) {
      // toHexText builds a new string, so `bytes` is replaced only after it has been read
      // completely. Both kinds of output get the hex text.
      bytes = toHexText(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
    }

    if (outfile.empty()) {
      if (!writeAll(1, bytes.data(), bytes.size())) {
        std::cerr << "Cannot write to standard output: " << std::strerror(errno) << std::endl;
        return 1;
      }
    } else {
      std::string const error = writeFileAtomically(outfile, bytes);
      if (!error.empty()) {
        std::cerr << "Cannot write outfile '" << outfile << "': " << error << std::endl;
        return 1;
      }
    }
  } catch (std::exception const& ex) {
    std::cerr << "caught exception: " << ex.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "caught unknown exception" << std::endl;
    return 1;
  }
  return 0;
}
