// tulvex-from-json: reads JSON text and writes it as one value.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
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
using brenmoor::tulvex::textPosition;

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
         " -o, --output=OUTFILE      write to OUTFILE instead; a file appears only when complete\n" +
         CommandLine::OptionsUsage;
}

enum : int { OptCompact = CommandLine::FirstOption, OptUnsorted, OptHex, OptLines };

option const LongOptions[] = {
    {"compact", no_argument, nullptr, OptCompact},
    {"unsorted", no_argument, nullptr, OptUnsorted},
    {"hex", no_argument, nullptr, OptHex},
    {"lines", no_argument, nullptr, OptLines},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, CommandLine::VersionOption},
    {nullptr, 0, nullptr, 0},
};

struct Arguments {
  bool compact = false;
  bool unsorted = false;
  bool hex = false;
  bool lines = false;
  std::string outfile;
};

// The value's bytes, or their hex text, and the output put in place.
void writeValue(Builder const& built, bool hex, Output&& output) {
  auto const* bytes = reinterpret_cast<unsigned char const*>(built.data());
  auto const size = static_cast<std::size_t>(built.size());
  if (hex) {
    // Hex text is three times the value: it is made a piece at a time.
    constexpr std::size_t Piece = std::size_t{1} << 14;
    std::string hexText;
    hexText.reserve(3 * Piece);
    for (std::size_t at = 0; at < size; at += Piece) {
      hexText.clear();
      appendHexText(bytes + at, std::min(Piece, size - at), at, size, hexText);
      output.write(hexText.data(), hexText.size());
    }
  } else {
    output.write(reinterpret_cast<char const*>(bytes), size);
  }
  output.commit();
}

/// What went wrong in turning JSON into a value: "Invalid JSON in infile
/// 'F' at PLACE: ..." for malformed JSON, where `place` is said only when
/// the parser gave an offset and `line` otherwise; "Cannot convert infile
/// 'F' at LINE: ..." for what the builder refused. An empty place is left out.
void reportConversionError(std::ostream& err, std::string const& infile, Exception const& ex,
                           std::string const& place, std::string const& line) {
  bool const malformed = ex.errorCode() == Exception::ParseError;
  err << (malformed ? "Invalid JSON in infile '" : "Cannot convert infile '") << infile << "'";
  std::string const& at = malformed && ex.hasOffset() ? place : line;
  if (!at.empty()) {
    err << " at " << at;
  }
  err << ": " << ex.what() << std::endl;
}

// A byte order mark says only that the text is UTF-8, which JSON text is.
// The tool skips it itself, so that columns on the first line count from
// the first character of the JSON text; it still counts in byte offsets.
constexpr std::string_view ByteOrderMark = "\xef\xbb\xbf";

uint64_t byteOrderMarkAt(std::string_view text) {
  return text.substr(0, ByteOrderMark.size()) == ByteOrderMark ? ByteOrderMark.size() : 0;
}

/// A text that could not be turned into a value: the reason has been
/// written as one line on standard error already.
struct ConversionError {};

/// The whole input in one buffer TextPadding bytes longer than the text, so
/// that the parser reads it in place instead of copying it.
Builder convertDocument(std::ostream& err, std::string const& infile, Options const& options,
                        ToolSettings const& settings) {
  InputResult input;
  if (!readInfile(err, infile, false, settings.read, input)) {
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
    reportConversionError(err, infile, ex,
                          ex.hasOffset() ? placeInText(text, ex.offset(), skipped) : "", "");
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
    reportReadError(err, infile, errno);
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
    try {
      if (at >= 0 && at < st.st_size) {
        built.reserve(static_cast<uint64_t>(st.st_size - at) + 64);
      }
    } catch (std::bad_alloc const&) {
      // More than the system would promise: the value grows as it is built.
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
      uint64_t const number = reader.lineNumber();
      std::string const place =
          ex.hasOffset() ? describePlace(number, textPosition(line, ex.offset()).column,
                                         reader.lineOffset() + skipped + ex.offset())
                         : "";
      reportConversionError(err, infile, ex, place, "line " + std::to_string(number));
      throw ConversionError{};
    }
  }
  if (reader.error() != 0) {
    reportReadError(err, infile, reader.error());
    throw ConversionError{};
  }
  built.close();
  return built;
}

}  // namespace

int runFromJson(int argc, char** argv, std::ostream& out, std::ostream& err,
                ToolSettings const& settings) {
  return runReportingExceptions(err, [&] {
    CommandLine line(argc, argv, Tool, usageText, out, err);
    Arguments a;
    for (int c; line.next(":ho:", LongOptions, c);) {
      switch (c) {
        case OptCompact: a.compact = true; break;
        case OptUnsorted: a.unsorted = true; break;
        case OptHex: a.hex = true; break;
        case OptLines: a.lines = true; break;
        case 'o': a.outfile = optarg; break;
      }
    }
    if (line.ended()) {
      return line.status();
    }
    if (a.compact && a.unsorted) {
      return line.usageError("--compact and --unsorted exclude each other");
    }
    Options options;
    options.buildCompact = a.compact;
    options.buildUnsorted = a.unsorted;
    std::optional<Builder> built;
    try {
      built.emplace(a.lines ? convertLines(err, line.infile(), options)
                            : convertDocument(err, line.infile(), options, settings));
    } catch (ConversionError const&) {
      return 1;
    }
    try {
      writeValue(*built, a.hex, Output(out, a.outfile, Tool));
    } catch (WriteError const& e) {
      reportWriteError(err, a.outfile, e.error);
      return 1;
    }
    return 0;
  });
}

}  // namespace tulvex_tools
