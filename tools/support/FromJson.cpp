// tulvex-from-json: reads JSON text and writes it as one value.

#include "support/Cli.h"
#include "support/Hex.h"
#include "support/Input.h"
#include "support/Output.h"
#include "support/Tools.h"
#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/JsonParser.h"
#include "tulvex/Options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
         " --hex                     write the value as hex text (as tulvex-validate --hex reads "
         "it)\n"
         " --lines                   read one JSON value per line into one array\n"
         " -o, --output=OUTFILE      write to OUTFILE instead; a file appears only when "
         "complete\n" +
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
        auto const* newline =
            static_cast<char const*>(std::memchr(data + _scanned, '\n', _buffer.size() - _scanned));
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
  std::size_t _begin = 0;   // start of the bytes not yet returned
  std::size_t _scanned = 0; // bytes before this hold no newline after _begin
  uint64_t _base = 0;       // input offset of the buffer's first byte
  uint64_t _lineOffset = 0;
  uint64_t _lineNumber = 0;
  int _error = 0;
  bool _ended = false;
};

/// The array of the values of the lines. Without a new file to write to,
/// each value is parsed straight into the array's open builder. With one,
/// each is parsed on its own and its bytes kept; once they reach
/// `streamFrom` bytes they go to the file as they come and only their
/// offsets stay in memory, and finish() writes the index table after them
/// and the header in the room left for it. The bytes are those the builder
/// would lay out: a large array's first member stands at offset 9 in every
/// layout.
class LinesArray {
public:
  LinesArray(Options const& options, Output* file, std::size_t streamFrom)
      : _file(file), _streamFrom(std::max(streamFrom, MinimumStreamed)),
        _sink(file != nullptr ? std::make_unique<BufferedSink>(*file) : nullptr), _array(&options),
        _member(&options) {
    if (_file == nullptr) {
      _array.openArray();
    }
  }

  /// Where the next line's value is to be parsed. A value parsed on its own
  /// goes into an array of its own too, so that its nesting is bounded as
  /// it would be inside the array made of the lines.
  Builder& target() {
    if (_file == nullptr) {
      return _array;
    }
    _member.clear();
    _member.openArray();
    return _member;
  }

  /// Takes the value just parsed into target(). Throws WriteError.
  void added() {
    if (_file == nullptr) {
      return;
    }
    _member.close();
    brenmoor::tulvex::Slice const value = _member.slice().getNth(0);
    auto const* bytes = reinterpret_cast<char const*>(value.start());
    auto const size = static_cast<std::size_t>(value.byteSize());
    _sameSize = _sameSize && (_offsets.empty() || size == _itemSize);
    _itemSize = size;
    _offsets.push_back(Room + _dataLength);
    _dataLength += size;
    if (_streamed) {
      _sink->append(bytes, size);
      return;
    }
    _pending.append(bytes, size);
    if (_pending.size() >= _streamFrom) {
      char const room[Room] = {};
      _sink->append(room, Room);
      _sink->append(_pending.data(), _pending.size());
      std::string().swap(_pending);
      _streamed = true;
    }
  }

  /// Closes the array. True when it has been written to the file (which
  /// then only needs its commit); otherwise value() holds it. Throws
  /// WriteError.
  bool finish() {
    if (_streamed) {
      writeLayout();
      return true;
    }
    if (_file != nullptr) {
      _array.reserve(Room + _pending.size() + 8 * _offsets.size() + 8);
      _array.openArray();
      for (uint64_t const offset : _offsets) {
        _array.add(brenmoor::tulvex::Slice(
            reinterpret_cast<uint8_t const*>(_pending.data() + (offset - Room))));
      }
    }
    _array.close();
    return false;
  }

  Builder const& value() const noexcept { return _array; }

  /// Room for `bytes` of value, where it is built in memory.
  void reserve(uint64_t bytes) {
    if (_file == nullptr) {
      _array.reserve(bytes);
    }
  }

private:
  // Header room, and the size from which the builder pads rather than moves
  // the members down to a shorter header.
  static constexpr uint64_t Room = 9;
  static constexpr std::size_t MinimumStreamed = 4096;

  static void store(std::string& out, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      out.push_back(static_cast<char>(value >> (8 * i)));
    }
  }

  static uint64_t maxForWidth(unsigned width) {
    return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  }

  // The narrowest width whose header can hold the byte length: members of
  // one size need no index table; otherwise a table of `width` bytes an
  // entry, with the count in the header, or after the table for width 8.
  void writeLayout() {
    uint64_t const n = _offsets.size();
    unsigned width = 1;
    uint64_t byteLength = 0;
    for (;; width *= 2) {
      byteLength = Room + _dataLength + (_sameSize ? 0 : n * width + (width == 8 ? 8 : 0));
      if (width == 8 || byteLength <= maxForWidth(width)) {
        break;
      }
    }
    unsigned const k = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    std::string header(1, static_cast<char>((_sameSize ? 0x02 : 0x06) + k));
    store(header, byteLength, width);
    if (!_sameSize) {
      std::string entry;
      for (uint64_t const offset : _offsets) {
        entry.clear();
        store(entry, offset, width);
        _sink->append(entry.data(), entry.size());
      }
      entry.clear();
      store(width == 8 ? entry : header, n, width);
      _sink->append(entry.data(), entry.size());
    }
    _sink->flush();
    header.resize(Room, '\0'); // zero padding up to the first member
    _file->writeAt(0, header.data(), header.size());
  }

  Output* _file;
  std::size_t _streamFrom;
  std::unique_ptr<BufferedSink> _sink; // into _file
  Builder _array;
  Builder _member;
  std::string _pending;           // members not yet written
  std::vector<uint64_t> _offsets; // of the members, from the array's head
  uint64_t _dataLength = 0;
  std::size_t _itemSize = 0;
  bool _sameSize = true;
  bool _streamed = false;
};

/// One JSON value per line, each parsed on its own into `array`, so that an
/// error names its line; memory holds the longest line and what `array`
/// keeps.
void convertLines(std::ostream& err, std::string const& infile, LinesArray& array) {
  int const fd = infile == "-" ? 0 : ::open(infile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportReadError(err, infile, errno);
    throw ConversionError{};
  }

  struct Closer {
    int fd;

    ~Closer() {
      if (fd > 0)
        ::close(fd);
    }
  } const closer{fd};

  LineReader reader(fd);
  JsonParser parser(array.value().options());
  // The value is rarely larger than its JSON text. Room for the whole file
  // up front spares growing the value by copies, which would hold it twice;
  // room never written to is never made resident.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t const at = ::lseek(fd, 0, SEEK_CUR);
    try {
      if (at >= 0 && at < st.st_size) {
        array.reserve(static_cast<uint64_t>(st.st_size - at) + 64);
      }
    } catch (std::bad_alloc const&) {
      // More than the system would promise: the value grows as it is built.
    }
  }
  std::string_view line;
  while (reader.next(line)) {
    uint64_t const skipped = reader.lineNumber() == 1 ? byteOrderMarkAt(line) : 0;
    line.remove_prefix(skipped);
    if (JsonParser::isBlankLine(line)) {
      continue;
    }
    try {
      parser.parsePadded(line, array.target());
    } catch (Exception const& ex) {
      uint64_t const number = reader.lineNumber();
      std::string const place = ex.hasOffset()
                                    ? describePlace(number, textPosition(line, ex.offset()).column,
                                                    reader.lineOffset() + skipped + ex.offset())
                                    : "";
      reportConversionError(err, infile, ex, place, "line " + std::to_string(number));
      throw ConversionError{};
    }
    array.added();
  }
  if (reader.error() != 0) {
    reportReadError(err, infile, reader.error());
    throw ConversionError{};
  }
}

int runDocument(std::ostream& err, std::string const& infile, Arguments const& a,
                Options const& options, ToolSettings const& settings, std::ostream& out) {
  std::optional<Builder> built;
  try {
    built.emplace(convertDocument(err, infile, options, settings));
  } catch (ConversionError const&) {
    return 1;
  }
  writeValue(*built, a.hex, Output(out, a.outfile, Tool));
  return 0;
}

// The output is opened first: a new file can take the array as it is made.
// Throws WriteError.
int runLines(std::ostream& err, std::string const& infile, Arguments const& a,
             Options const& options, Output&& output, ToolSettings const& settings) {
  bool const streamable = output.isNewFile() && !a.hex && !a.compact;
  LinesArray array(options, streamable ? &output : nullptr, settings.streamedLinesBytes);
  try {
    convertLines(err, infile, array);
  } catch (ConversionError const&) {
    return 1;
  }
  if (array.finish()) {
    output.commit();
  } else {
    writeValue(array.value(), a.hex, std::move(output));
  }
  return 0;
}

} // namespace

int runFromJson(int argc, char** argv, std::ostream& out, std::ostream& err,
                ToolSettings const& settings) {
  return runReportingExceptions(err, [&] {
    CommandLine line(argc, argv, Tool, usageText, out, err);
    Arguments a;
    for (int c; line.next(":ho:", LongOptions, c);) {
      switch (c) {
      case OptCompact:
        a.compact = true;
        break;
      case OptUnsorted:
        a.unsorted = true;
        break;
      case OptHex:
        a.hex = true;
        break;
      case OptLines:
        a.lines = true;
        break;
      case 'o':
        a.outfile = optarg;
        break;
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
    try {
      return a.lines
                 ? runLines(err, line.infile(), a, options, Output(out, a.outfile, Tool), settings)
                 : runDocument(err, line.infile(), a, options, settings, out);
    } catch (WriteError const& e) {
      reportWriteError(err, a.outfile, e.error);
      return 1;
    }
  });
}

} // namespace tulvex_tools
