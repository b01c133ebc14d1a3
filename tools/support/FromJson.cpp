// tulvex-from-json: reads JSON text and writes it as one value.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/Cli.h"
#include "support/Hex.h"
#include "support/Input.h"
#include "support/Output.h"
#include "support/Tools.h"
#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"

namespace tulvex_tools {

namespace {

using brenmoor::tulvex::Builder;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::JsonParser;
using brenmoor::tulvex::Options;

constexpr char const* Tool = "tulvex-from-json";

std::string usageText(char const* argv0) {
  return std::string("Usage: ") + argv0 + " [OPTIONS] [INFILE|-]\n" +
         "Reads one JSON document from INFILE (standard input for - or when no\n"
         "file is named) and writes it as one Tulvex value to standard output.\n"
         "Available options are:\n"
         " --compact                 close arrays and objects in the compact layout\n"
         " --unsorted                give objects an unsorted index table\n"
         " --hex                     write the value as hex text (as tulvex-validate --hex reads it)\n"
         " --lines                   read one JSON value per line into one array\n"
         " -o, --output=OUTFILE      write to OUTFILE instead; a file appears only when complete\n"
         " -h, --help                print this text\n"
         " --version                 print the version\n"
         " --                        end of options\n";
}

enum : int { OptCompact = 256, OptUnsorted, OptHex, OptLines, OptVersion };

option const LongOptions[] = {
    {"compact", no_argument, nullptr, OptCompact},
    {"unsorted", no_argument, nullptr, OptUnsorted},
    {"hex", no_argument, nullptr, OptHex},
    {"lines", no_argument, nullptr, OptLines},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

struct Arguments {
  bool compact = false;
  bool unsorted = false;
  bool hex = false;
  bool lines = false;
  std::string infile = "-";
  std::string outfile;
};

// A byte order mark says only that the text is UTF-8, which JSON text is.
// The tool skips it itself, so that columns on the first line count from
// the first character of the JSON text; it still counts in byte offsets.
constexpr std::string_view ByteOrderMark = "\xef\xbb\xbf";

uint64_t byteOrderMarkAt(std::string_view text) {
  return text.substr(0, ByteOrderMark.size()) == ByteOrderMark ? ByteOrderMark.size() : 0;
}

/// Why a text could not be turned into a value, said as one line on `err`
/// by convert().
struct ConversionError {};

/// The whole input in one buffer TextPadding bytes longer than the text, so
/// that the parser reads it in place instead of copying it.
Builder convertDocument(std::ostream& err, std::string const& infile, Options const& options,
                        ToolSettings const& settings) {
  InputResult input = readInput(infile == "-" ? nullptr : infile.c_str(), false, settings.read);
  if (input.openError != 0 || input.readError != 0) {
    err << "Cannot read infile '" << infile
        << "': " << reason(input.openError != 0 ? input.openError : input.readError)
        << std::endl;
    throw ConversionError{};
  }
  input.bytes.reserve(input.bytes.size() + JsonParser::TextPadding);
  std::string_view text(input.bytes.data(), input.bytes.size());
  uint64_t const skipped = byteOrderMarkAt(text);
  text.remove_prefix(skipped);
  JsonParser parser(&options);
  Builder built(&options);
  try {
    parser.parsePadded(text, built);
  } catch (Exception const& ex) {
    if (ex.errorCode() == Exception::ParseError) {
      err << "Invalid JSON in infile '" << infile << "'";
      if (ex.hasOffset()) {
        err << " at " << placeInText(text, ex.offset(), skipped);
      }
      err << ": " << ex.what() << std::endl;
    } else {
      err << "Cannot convert infile '" << infile << "': " << ex.what() << std::endl;
    }
    throw ConversionError{};
  }
  return built;
}

/// Reads a file (or standard input) a line at a time, holding only the
/// line being read and what one read brought beyond it. Each line is
/// followed by at least JsonParser::TextPadding readable bytes.
class LineReader {
 public:
  static constexpr std::size_t ReadSize = std::size_t{1} << 20;

  explicit LineReader(int fd) noexcept : _fd(fd) {}

  /// The next line without its '\n' (the last one may lack it); false at
  /// the end of the input or when a read failed (see error()).
  bool next(std::string_view& line) {
    for (;;) {
      char const* const data = _buffer.data();
      if (data != nullptr) {
        auto const* newline = static_cast<char const*>(
            std::memchr(data + _scanned, '\n', _buffer.size() - _scanned));
        if (newline != nullptr) {
          return take(line, static_cast<std::size_t>(newline - data), 1);
        }
        _scanned = _buffer.size();
      }
      if (_ended) {
        // After a failed read the unfinished line is no line of the input.
        return _error == 0 && _begin < _buffer.size() && take(line, _buffer.size(), 0);
      }
      fill();
    }
  }

  /// Byte offset in the input of the line that next() returned last, and
  /// its number counted from 1.
  uint64_t lineOffset() const noexcept { return _lineOffset; }
  uint64_t lineNumber() const noexcept { return _lineNumber; }
  /// 0, or the errno of the read that failed.
  int error() const noexcept { return _error; }

 private:
  bool take(std::string_view& line, std::size_t end, std::size_t ending) {
    line = std::string_view(_buffer.data() + _begin, end - _begin);
    _lineOffset = _base + _begin;
    ++_lineNumber;
    _begin = end + ending;
    _scanned = _begin;
    return true;
  }

  // Moves the unfinished line to the front and reads more after it.
  void fill() {
    if (_begin > 0) {
      std::size_t const rest = _buffer.size() - _begin;
      std::memmove(_buffer.data(), _buffer.data() + _begin, rest);
      _base += _begin;
      _scanned -= _begin;
      _begin = 0;
      _buffer.setSize(rest);
    }
    _buffer.reserve(_buffer.size() + ReadSize + JsonParser::TextPadding);
    for (;;) {
      ssize_t const n = ::read(_fd, _buffer.data() + _buffer.size(), ReadSize);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        _error = errno;
      }
      if (n <= 0) {
        _ended = true;
      } else {
        _buffer.setSize(_buffer.size() + static_cast<std::size_t>(n));
      }
      return;
    }
  }

  int _fd;
  InputBuffer _buffer;
  std::size_t _begin = 0;    // start of the bytes not yet returned
  std::size_t _scanned = 0;  // bytes before this hold no newline after _begin
  uint64_t _base = 0;        // input offset of the buffer's first byte
  uint64_t _lineOffset = 0;
  uint64_t _lineNumber = 0;
  int _error = 0;
  bool _ended = false;
};

/// One JSON value per line, each parsed on its own into one open array, so
/// that an error names its line; memory holds the longest line and the
/// value built.
Builder convertLines(std::ostream& err, std::string const& infile, Options const& options) {
  int const fd = infile == "-" ? 0 : ::open(infile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err << "Cannot read infile '" << infile << "': " << reason(errno) << std::endl;
    throw ConversionError{};
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd > 0) ::close(fd);
    }
  } const closer{fd};

  LineReader reader(fd);
  JsonParser parser(&options);
  Builder built(&options);
  // The value is rarely larger than its JSON text. Room for the whole file
  // up front spares growing the value by copies, which would hold it twice;
  // room never written to is never made resident.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t const at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) {
      built.reserve(static_cast<uint64_t>(st.st_size - at) + 64);
    }
  }
  built.openArray();
  std::string_view line;
  while (reader.next(line)) {
    uint64_t const skipped = reader.lineNumber() == 1 ? byteOrderMarkAt(line) : 0;
    line.remove_prefix(skipped);
    if (JsonParser::isBlankLine(line)) {
      continue;
    }
    try {
      parser.parsePadded(line, built);
    } catch (Exception const& ex) {
      if (ex.errorCode() == Exception::ParseError) {
        err << "Invalid JSON in infile '" << infile << "' at ";
        if (ex.hasOffset()) {
          err << describePlace(reader.lineNumber(),
                               brenmoor::tulvex::textPosition(line, ex.offset()).column,
                               reader.lineOffset() + skipped + ex.offset());
        } else {
          err << "line " << reader.lineNumber();
        }
      } else {
        err << "Cannot convert infile '" << infile << "' at line " << reader.lineNumber();
      }
      err << ": " << ex.what() << std::endl;
      throw ConversionError{};
    }
  }
  if (reader.error() != 0) {
    err << "Cannot read infile '" << infile << "': " << reason(reader.error()) << std::endl;
    throw ConversionError{};
  }
  built.close();
  return built;
}

}  // namespace

int runFromJson(int argc, char** argv, std::ostream& out, std::ostream& err,
                ToolSettings const& settings) {
  char const* const argv0 = argc > 0 ? argv[0] : Tool;
  auto usageError = [&](std::string const& message) {
    return tulvex_tools::usageError(err, argv0, message, usageText(argv0));
  };
  try {
    Arguments a;
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":ho:", LongOptions, nullptr)) != -1;) {
      switch (c) {
        case OptCompact: a.compact = true; break;
        case OptUnsorted: a.unsorted = true; break;
        case OptHex: a.hex = true; break;
        case OptLines: a.lines = true; break;
        case 'o': a.outfile = optarg; break;
        case 'h': return writeInformation(out, err, usageText(argv0));
        case OptVersion: return writeInformation(out, err, versionText(Tool));
        case ':':
          return usageError("option '" + refusedOption(optopt, argv, optind) + "' needs a value");
        default:
          return usageError("unknown option '" + refusedOption(optopt, argv, optind) + "'");
      }
    }
    if (optind < argc) {
      a.infile = argv[optind++];
    }
    if (optind < argc) {
      return usageError("only one input file may be given");
    }
    if (a.compact && a.unsorted) {
      return usageError("--compact and --unsorted exclude each other");
    }

    Options options;
    options.buildCompact = a.compact;
    options.buildUnsorted = a.unsorted;
    std::optional<Builder> built;
    try {
      built.emplace(a.lines ? convertLines(err, a.infile, options)
                            : convertDocument(err, a.infile, options, settings));
    } catch (ConversionError const&) {
      return 1;
    }

    try {
      std::optional<Output> output;
      if (a.outfile.empty()) {
        output.emplace(out);
      } else {
        output.emplace(a.outfile, Tool);
      }
      auto const* bytes = reinterpret_cast<unsigned char const*>(built->data());
      auto const size = static_cast<std::size_t>(built->size());
      if (a.hex) {
        // Hex text is three times the value: it is made a piece at a time.
        constexpr std::size_t Piece = std::size_t{1} << 14;
        std::string hexText;
        hexText.reserve(3 * Piece);
        for (std::size_t at = 0; at < size; at += Piece) {
          hexText.clear();
          appendHexText(bytes + at, std::min(Piece, size - at), at, size, hexText);
          output->write(hexText.data(), hexText.size());
        }
      } else {
        output->write(reinterpret_cast<char const*>(bytes), size);
      }
      output->commit();
    } catch (WriteError const& e) {
      reportWriteError(err, a.outfile, e.error);
      return 1;
    }
    return 0;
  } catch (std::exception const& ex) {
    err << "caught exception: " << ex.what() << std::endl;
    return 1;
  } catch (...) {
    err << "caught unknown exception" << std::endl;
    return 1;
  }
}

}  // namespace tulvex_tools
