// tulvex-from-json: reads JSON text and writes it as one value.

#include <getopt.h>

#include <algorithm>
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

uint64_t lineOf(std::string_view text, uint64_t offset) {
  auto const end = text.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, text.size()));
  return 1 + static_cast<uint64_t>(std::count(text.begin(), end, '\n'));
}

bool isBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

/// A JSON error of the text that starts at byte `base` of the input; with
/// `lines`, the text is one line, which the message names even when the
/// parser gave no offset.
void reportJsonError(std::ostream& err, std::string const& infile, std::string_view input,
                     uint64_t skipped, uint64_t base, bool lines, Exception const& ex) {
  err << "Invalid JSON in infile '" << infile << "'";
  if (ex.hasOffset()) {
    err << " at " << placeInText(input, base + ex.offset(), skipped);
  } else if (lines) {
    err << " at line " << lineOf(input, base);
  }
  err << ": " << ex.what() << std::endl;
}

// One JSON value per line, each parsed on its own into one open array, so
// that an error names its line.
void parseLines(JsonParser& parser, std::string_view text, Builder& builder,
                uint64_t& lineStart) {
  builder.openArray();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view const line = text.substr(pos, end - pos);
    lineStart = pos;
    if (!isBlank(line)) {
      parser.parse(line, builder);
    }
    pos = end + 1;
  }
  builder.close();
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

    InputResult input = readInput(a.infile == "-" ? nullptr : a.infile.c_str(), false, settings.read);
    if (input.openError != 0 || input.readError != 0) {
      err << "Cannot read infile '" << a.infile
          << "': " << reason(input.openError != 0 ? input.openError : input.readError)
          << std::endl;
      return 1;
    }
    std::string_view text(input.bytes.data(), input.bytes.size());
    // A byte order mark says only that the text is UTF-8, which JSON text is.
    constexpr std::string_view ByteOrderMark = "\xef\xbb\xbf";
    uint64_t const skipped = text.substr(0, 3) == ByteOrderMark ? 3 : 0;
    text.remove_prefix(skipped);

    Options options;
    options.buildCompact = a.compact;
    options.buildUnsorted = a.unsorted;
    JsonParser parser(&options);
    std::optional<Builder> built;
    uint64_t base = 0;
    try {
      if (a.lines) {
        built.emplace(&options);
        parseLines(parser, text, *built, base);
      } else {
        built.emplace(parser.parse(text));
      }
    } catch (Exception const& ex) {
      if (ex.errorCode() == Exception::ParseError) {
        reportJsonError(err, a.infile, text, skipped, base, a.lines, ex);
      } else if (a.lines) {
        err << "Cannot convert infile '" << a.infile << "' at line " << lineOf(text, base)
            << ": " << ex.what() << std::endl;
      } else {
        err << "Cannot convert infile '" << a.infile << "': " << ex.what() << std::endl;
      }
      return 1;
    }
    input.bytes.release();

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
