// tulvex-to-json: checks one value from a file and writes it as JSON text.

#include <getopt.h>

#include <exception>
#include <optional>
#include <string>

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

namespace tulvex_tools {

namespace {

using brenmoor::tulvex::ArrayIterator;
using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;

constexpr char const* Tool = "tulvex-to-json";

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
         " -o, --output=OUTFILE      write to OUTFILE instead; a file appears only when complete\n"
         " -h, --help                print this text\n"
         " --version                 print the version\n"
         " --                        end of options\n"
         "External values are refused.\n";
}

enum : int {
  OptHex = 256,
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
  OptVersion,
};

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
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int runToJson(int argc, char** argv, std::ostream& out, std::ostream& err,
              ToolSettings const& settings) {
  char const* const argv0 = argc > 0 ? argv[0] : Tool;
  auto usageError = [&](std::string const& message) {
    return tulvex_tools::usageError(err, argv0, message, usageText(argv0));
  };
  try {
    bool hex = false;
    bool lines = false;
    std::optional<std::string> pointer;
    std::string infile = "-";
    std::string outfile;
    Options opts;

    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":ho:", LongOptions, nullptr)) != -1;) {
      switch (c) {
        case OptHex: hex = true; break;
        case OptIndent: opts.indentedOutput = true; break;
        case OptSpaced: opts.spacedSingleLine = true; break;
        case OptEscapeSlash: opts.escapeSlash = true; break;
        case OptEscapeNonAscii: opts.escapeNonAscii = true; break;
        case OptStorageOrder: opts.membersInIndexOrder = false; break;
        case OptNonFinite: opts.nonFiniteAsString = true; break;
        case OptBinaryAsHex: opts.binaryAsHexString = true; break;
        case OptDatesAsInteger: opts.datesAsInteger = true; break;
        case OptTagNumbers: opts.writeTagNumbers = true; break;
        case OptUnsupported: {
          std::string const mode = optarg;
          if (mode == "null") {
            opts.unsupportedTypeHandling = Options::WriteNull;
          } else if (mode == "type-name") {
            opts.unsupportedTypeHandling = Options::WriteTypeName;
          } else if (mode == "fail") {
            opts.unsupportedTypeHandling = Options::Fail;
          } else {
            return usageError("--unsupported takes null, type-name or fail, not '" + mode + "'");
          }
          break;
        }
        case OptPointer: pointer = optarg; break;
        case OptLines: lines = true; break;
        case 'o': outfile = optarg; break;
        case 'h': return writeInformation(out, err, usageText(argv0));
        case OptVersion: return writeInformation(out, err, versionText(Tool));
        case ':':
          return usageError("option '" + refusedOption(optopt, argv, optind) + "' needs a value");
        default:
          return usageError("unknown option '" + refusedOption(optopt, argv, optind) + "'");
      }
    }
    if (optind < argc) {
      infile = argv[optind++];
    }
    if (optind < argc) {
      return usageError("only one input file may be given");
    }
    if (lines && opts.indentedOutput) {
      return usageError("--lines and --indent exclude each other");
    }
    if (pointer) {
      // The pointer's own form is checked before any input is read.
      uint8_t const null = 0x18;
      try {
        brenmoor::tulvex::getPointer(Slice(&null), *pointer);
      } catch (Exception const& ex) {
        return usageError("--pointer '" + *pointer + "': " + ex.what());
      }
    }

    InputResult input = readInput(infile == "-" ? nullptr : infile.c_str(), hex, settings.read);
    if (input.openError != 0 || input.readError != 0) {
      err << "Cannot read infile '" << infile
          << "': " << reason(input.openError != 0 ? input.openError : input.readError)
          << std::endl;
      return 1;
    }
    auto const* data = reinterpret_cast<uint8_t const*>(input.bytes.data());

    // An External holds a raw address, which a file must never make us
    // follow; and the writer needs well-formed UTF-8 to write JSON text.
    Options check;
    check.disallowExternals = true;
    check.validateUtf8Strings = true;
    try {
      validateValue(check, data, input.bytes.size(), settings);
    } catch (Exception const& ex) {
      err << "Invalid tulvex in infile '" << infile << "': " << ex.what();
      if (ex.hasOffset()) {
        err << " (at byte " << ex.offset() << ")";
      }
      err << std::endl;
      return 1;
    }

    Slice value(data);
    if (pointer) {
      value = brenmoor::tulvex::getPointer(value, *pointer);
      if (value.isNone()) {
        err << "No value at pointer '" << *pointer << "' in infile '" << infile << "'"
            << std::endl;
        return 1;
      }
    }
    if (lines && !value.skipTags().isArray()) {
      err << "Cannot write lines for infile '" << infile << "': the value is "
          << value.skipTags().typeName() << ", not an array" << std::endl;
      return 1;
    }

    try {
      std::optional<Output> output;
      if (outfile.empty()) {
        output.emplace(out);
      } else {
        output.emplace(outfile, Tool);
      }
      BufferedSink sink(*output);
      try {
        Dumper dumper(&sink, &opts);
        if (lines) {
          for (ArrayIterator it(value.skipTags()); it.valid(); it.next()) {
            dumper.dump(it.value());
            sink.push_back('\n');
          }
        } else {
          dumper.dump(value);
          sink.push_back('\n');
        }
      } catch (Exception const& ex) {
        // What is still buffered is dropped, so a short text ends before it
        // began; a file named by -o is left as it was.
        sink.discard();
        err << "Cannot write JSON for infile '" << infile << "': " << ex.what() << std::endl;
        return 1;
      }
      sink.flush();
      output->commit();
    } catch (WriteError const& e) {
      reportWriteError(err, outfile, e.error);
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
