// tulvex-to-json: checks one value from a file and writes it as JSON text.

#include "support/Check.h"
#include "support/Cli.h"
#include "support/Input.h"
#include "support/Output.h"
#include "support/Tools.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/Options.h"
#include "tulvex/Pointer.h"
#include "tulvex/Slice.h"

#include <getopt.h>
#include <optional>
#include <string>

namespace tulvex_tools {

namespace {

using brenmoor::tulvex::ArrayIterator;
using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;

// Also passed to Output as the tool name, so with -o the temporary file beside the target is
// called ".tulvex-to-json.XXXXXX".
constexpr char const* Tool = "tulvex-to-json";

// Passed to CommandLine as a function, not as text. The list is kept by hand: a new option needs
// its line here, an enumerator, a row in LongOptions and a case in scanArguments.
std::string usageText(char const* argv0) {
  return std::string("Usage: ") + argv0 + " [OPTIONS] [INFILE|-]\n" +
         "Reads one Tulvex value from INFILE (standard input for - or when no\n"
         "file is named), checks it and writes it as JSON to standard output.\n"
         "Available options are:\n"
         " --hex                     read hex text instead of bytes (as tulvex-validate --hex)\n"
         " --indent                  JSON on several indented lines\n"
         " --spaced                  JSON on one line with a blank after separators\n"
         " --escape-slash            write \"/\" as \"\\/\"\n"
         " --escape-non-ascii        write non-ASCII characters as \\u escapes\n"
         " --storage-order           object members in stored order, not index order\n"
         " --non-finite-as-string    write NaN and infinities as strings\n"
         " --binary-as-hex           write binary values as hex strings\n"
         " --dates-as-integer        write dates as milliseconds since the epoch\n"
         " --tag-numbers             write the tag number before a tagged value\n"
         " --unsupported=MODE        values without a JSON form: null, type-name or fail\n"
         "                           (default fail)\n"
         " --pointer=POINTER         write only the value at a JSON Pointer (\"/a/0\")\n"
         " --lines                   write each member of the top-level array as one line\n"
         " -o, --output=OUTFILE      write to OUTFILE instead; a file appears only when "
         "complete\n" +
         CommandLine::OptionsUsage + "External values are refused.\n";
}

// Numbering starts at CommandLine::FirstOption. These values share one switch with the short
// option 'o', so each has to differ from that letter and from the others.
enum : int {
  OptHex = CommandLine::FirstOption,
  OptIndent,
  OptSpaced,
  OptEscapeSlash,
  OptEscapeNonAscii,
  OptStorageOrder,
  OptNonFinite,
  OptBinaryAsHex,
  OptDatesAsInteger,
  OptTagNumbers,
  OptUnsupported,
  OptPointer,
  OptLines,
};

// With a null flag field, getopt_long returns the last field of the matching row, which is what
// the switch in scanArguments tests. --output yields 'o' and so shares the case of -o. The
// all-zero row marks the end of the table and has to stay last.
option const LongOptions[] = {
    {"hex", no_argument, nullptr, OptHex},
    {"indent", no_argument, nullptr, OptIndent},
    {"spaced", no_argument, nullptr, OptSpaced},
    {"escape-slash", no_argument, nullptr, OptEscapeSlash},
    {"escape-non-ascii", no_argument, nullptr, OptEscapeNonAscii},
    {"storage-order", no_argument, nullptr, OptStorageOrder},
    {"non-finite-as-string", no_argument, nullptr, OptNonFinite},
    {"binary-as-hex", no_argument, nullptr, OptBinaryAsHex},
    {"dates-as-integer", no_argument, nullptr, OptDatesAsInteger},
    {"tag-numbers", no_argument, nullptr, OptTagNumbers},
    {"unsupported", required_argument, nullptr, OptUnsupported},
    {"pointer", required_argument, nullptr, OptPointer},
    {"lines", no_argument, nullptr, OptLines},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, CommandLine::VersionOption},
    {nullptr, 0, nullptr, 0},
};

// What scanArguments gathers. `pointer` is optional because an empty pointer given by the user
// differs from none given, whereas an empty `outfile` means standard output. `writer` only steers
// the JSON text; the check of the input uses its own Options in runToJson.
struct Arguments {
  bool hex = false;
  bool lines = false;
  std::optional<std::string> pointer;
  std::string outfile;
  Options writer;
};

// Options of the writer and of the tool; false when the run is over.
bool scanArguments(CommandLine& line, Arguments& a) {
  // In getopt's notation 'h' stands alone and 'o' takes an argument. Help and version have no case
  // in the switch; whether the run is over is asked of line.ended() after the loop. When an option
  // with an argument is repeated, the last one wins.
  for (int c; line.next(":ho:", LongOptions, c);) {
    switch (c) {
    case OptHex:
      a.hex = true;
      break;
    case OptIndent:
      a.writer.indentedOutput = true;
      break;
    case OptSpaced:
      a.writer.spacedSingleLine = true;
      break;
    case OptEscapeSlash:
      a.writer.escapeSlash = true;
      break;
    case OptEscapeNonAscii:
      a.writer.escapeNonAscii = true;
      break;
    case OptStorageOrder:
      a.writer.membersInIndexOrder = false;
      break;
    case OptNonFinite:
      a.writer.nonFiniteAsString = true;
      break;
    case OptBinaryAsHex:
      a.writer.binaryAsHexString = true;
      break;
    case OptDatesAsInteger:
      a.writer.datesAsInteger = true;
      break;
    case OptTagNumbers:
      a.writer.writeTagNumbers = true;
      break;
    case OptUnsupported: {
      // Copied into a string so that == compares the characters and not the addresses.
      std::string const mode = optarg;
      if (mode == "null") {
        a.writer.unsupportedTypeHandling = Options::WriteNull;
      } else if (mode == "type-name") {
        a.writer.unsupportedTypeHandling = Options::WriteTypeName;
      } else if (mode == "fail") {
        a.writer.unsupportedTypeHandling = Options::Fail;
      } else {
        line.usageError("--unsupported takes null, type-name or fail, not '" + mode + "'");
        return false;
      }
      break;
    }
    case OptPointer:
      a.pointer = optarg;
      break;
    case OptLines:
      a.lines = true;
      break;
    case 'o':
      a.outfile = optarg;
      break;
    }
  }
  // Asked before the checks below, so that a run that is already over gets no further usage error.
  if (line.ended()) {
    return false;
  }
  // Indented JSON spreads one member over several lines, which would break the rule of one line
  // for each member.
  if (a.lines && a.writer.indentedOutput) {
    line.usageError("--lines and --indent exclude each other");
    return false;
  }
  if (a.pointer) {
    // The pointer's own form is checked before any input is read.
    uint8_t const null = 0x18;
    try {
      // Only an exception matters here, the result is dropped: a null value suffices to have the
      // pointer parsed. Whether the pointer leads anywhere in the real input is found out later,
      // in valueToWrite.
      brenmoor::tulvex::getPointer(Slice(&null), *a.pointer);
    } catch (Exception const& ex) {
      line.usageError("--pointer '" + *a.pointer + "': " + ex.what());
      return false;
    }
  }
  return true;
}

// The value to write (the one --pointer names), or nothing with one line
// on `err` when there is none to write.
std::optional<Slice> valueToWrite(std::ostream& err, std::string const& infile, Arguments const& a,
                                  uint8_t const* data) {
  Slice value(data);
  if (a.pointer) {
    value = brenmoor::tulvex::getPointer(value, *a.pointer);
    // A well-formed pointer that leads nowhere gives None instead of an exception, so it needs a
    // message of its own.
    if (value.isNone()) {
      err << "No value at pointer '" << *a.pointer << "' in infile '" << infile << "'" << std::endl;
      return std::nullopt;
    }
  }
  // Tags are skipped for the test, so a tagged array is accepted too. writeJson skips them in the
  // same way before it builds its ArrayIterator, and relies on this check for having an array.
  if (a.lines && !value.skipTags().isArray()) {
    err << "Cannot write lines for infile '" << infile << "': the value is "
        << value.skipTags().typeName() << ", not an array" << std::endl;
    return std::nullopt;
  }
  // Still carries its tags, so that without --lines the dumper sees them and --tag-numbers can
  // take effect on the outermost value.
  return value;
}

// The JSON text through a buffer into `output`; 1 with one line on `err`
// for a value without a JSON form. Throws WriteError.
int writeJson(std::ostream& err, std::string const& infile, Arguments const& a, Slice value,
              Output&& output) {
  // Declared outside the try block because the handler discards its content and the flush at the
  // end still needs it.
  BufferedSink sink(output);
  try {
    // Keeps the addresses of the sink and of the writer options; both outlive it. One dumper
    // serves all lines.
    Dumper dumper(&sink, &a.writer);
    if (a.lines) {
      // An empty array writes no line at all, and the output is then committed empty.
      for (ArrayIterator it(value.skipTags()); it.valid(); it.next()) {
        dumper.dump(it.value());
        sink.push_back('\n');
      }
    } else {
      // The exception handler below takes only Exception. A WriteError thrown by the sink in the
      // middle of the dump passes through to runToJson.
      dumper.dump(value);
      sink.push_back('\n');
    }
  } catch (Exception const& ex) {
    // What is still buffered is dropped, so a short text ends before it
    // began; a file named by -o is left as it was.
    sink.discard();
    err << "Cannot write JSON for infile '" << infile << "': " << ex.what() << std::endl;
    // Returning without commit() is what leaves the target alone: the destructor of `output` then
    // removes the temporary file.
    return 1;
  }
  // Has to come before commit(). Of a text of 70000 bytes, 65536 have gone out as a full buffer
  // and the last 4464 are still in the sink; committing first would put a file in place without
  // them.
  sink.flush();
  output.commit();
  return 0;
}

} // namespace

int runToJson(int argc, char** argv, std::ostream& out, std::ostream& err,
              ToolSettings const& settings) {
  // The value returned by the lambda is the exit status. Exceptions that no inner handler names,
  // such as a failed allocation, leave it for runReportingExceptions.
  return runReportingExceptions(err, [&] {
    CommandLine line(argc, argv, Tool, usageText, out, err);
    Arguments a;
    if (!scanArguments(line, a)) {
      return line.status();
    }
    InputResult input;
    if (!readInfile(err, line.infile(), a.hex, settings.read, input)) {
      return 1;
    }
    // Points into input.bytes, as do the slices made from it, so `input` has to stay unchanged
    // until writeJson has returned.
    auto const* data = reinterpret_cast<uint8_t const*>(input.bytes.data());
    // An External holds a raw address, which a file must never make us
    // follow; and the writer needs well-formed UTF-8 to write JSON text.
    Options check;
    check.disallowExternals = true;
    check.validateUtf8Strings = true;
    try {
      // Has to precede every use of a Slice on the data: a Slice gets only an address and no
      // length, so valueToWrite and the dumper depend on the sizes checked here.
      validateValue(check, data, input.bytes.size(), settings);
    } catch (Exception const& ex) {
      err << "Invalid tulvex in infile '" << line.infile() << "': " << ex.what();
      // Not every exception knows a position, so the byte is named only when there is one.
      if (ex.hasOffset()) {
        err << " (at byte " << ex.offset() << ")";
      }
      err << std::endl;
      return 1;
    }
    std::optional<Slice> const value = valueToWrite(err, line.infile(), a, data);
    if (!value) {
      return 1;
    }
    try {
      // The Output is created only now, after the input has been checked and the value found, so
      // earlier failures never touch the target. As a temporary it lives until writeJson has
      // returned. Its constructor may throw WriteError as well, which the same handler reports.
      return writeJson(err, line.infile(), a, *value, Output(out, a.outfile, Tool));
    } catch (WriteError const& e) {
      reportWriteError(err, a.outfile, e.error);
      return 1;
    }
  });
}

} // namespace tulvex_tools
