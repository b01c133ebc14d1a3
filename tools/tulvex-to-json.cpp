// tulvex-to-json: checks one value from a file and writes it as JSON text.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ToolSupport.h"
#include "tulvex/Dumper.h"
#include "tulvex/Exception.h"
#include "tulvex/Iterator.h"
#include "tulvex/Options.h"
#include "tulvex/Slice.h"
#include "tulvex/Validator.h"

using brenmoor::tulvex::ArrayIterator;
using brenmoor::tulvex::Dumper;
using brenmoor::tulvex::Exception;
using brenmoor::tulvex::ObjectIterator;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Slice;
using brenmoor::tulvex::Validator;

namespace {

using tulvex_tools::readAll;
using tulvex_tools::decodeHex;
using tulvex_tools::writeAll;

// The caller picks the stream: standard output for --help, standard error after a wrong argument.
void usage(std::ostream& out, char const* argv0) {
  out << "Usage: " << argv0 << " [OPTIONS] [INFILE|-]\n"
      << "Reads one Tulvex value from INFILE (standard input for - or when no\n"
      << "file is named), checks it and writes it as JSON to standard output.\n"
      << "Available options are:\n"
      << " --hex                     read hex text instead of bytes (as tulvex-validate --hex)\n"
      << " --indent                  JSON on several indented lines\n"
      << " --spaced                  JSON on one line with a blank after separators\n"
      << " --escape-slash            write \"/\" as \"\\/\"\n"
      << " --escape-non-ascii        write non-ASCII characters as \\u escapes\n"
      << " --storage-order           object members in stored order, not index order\n"
      << " --non-finite-as-string    write NaN and infinities as strings\n"
      << " --binary-as-hex           write binary values as hex strings\n"
      << " --dates-as-integer        write dates as milliseconds since the epoch\n"
      << " --tag-numbers             write the tag number before a tagged value\n"
      << " --unsupported=MODE        values without a JSON form: null, type-name or fail\n"
      << "                           (default fail)\n"
      << " --help                    print this text\n"
      << " --                        end of options\n"
      << "External values are refused.\n";
}

/// The validator only sizes the value inside a tag. The JSON writer reads
/// it, so every tagged value, at any depth, is checked in full here. The
/// walk trusts what the validator has accepted and keeps its own stack.
void validateTaggedValues(Slice root, Validator& validator) {
  // A heap stack in place of recursion, so deep nesting does not use up the call stack. For [1,
  // tag([tag(2)])] the root is popped and its two members pushed; the tagged one is popped first,
  // its array validated and pushed, then tag(2) found in it and 2 validated. The plain 1 comes
  // last and adds nothing.
  std::vector<Slice> pending{root};
  while (!pending.empty()) {
    Slice const s = pending.back();
    pending.pop_back();
    if (s.isTagged()) {
      Slice const inner = s.skipTags();
      // Validation comes before the push: once `inner` is popped, the iterators below read its
      // members without checks of their own.
      validator.validate(inner.start(), inner.byteSize(), false);
      // Pushed again because an array or object inside a tag may hold further tagged values.
      pending.push_back(inner);
    } else if (s.isArray()) {
      for (ArrayIterator it(s); it.valid(); it.next()) {
        pending.push_back(it.value());
      }
    } else if (s.isObject()) {
      // Only the member values are pushed, not the keys. The order of the visit does not matter,
      // as each value is checked by itself.
      for (ObjectIterator it(s, true); it.valid(); it.next()) {
        pending.push_back(it.value());
      }
    }
  }
}

}  // namespace

// Input, decoded bytes and JSON text are each held whole in memory, and standard output is written
// in one step at the end. A value that fails the check or has no JSON form therefore leaves no
// partial text there.
int main(int argc, char* argv[]) {
  try {
    bool hex = false;
    bool allowOptions = true;
    bool haveFile = false;
    std::string infile = "-";
    // Options for the writer only; the check of the input has a separate set, `check`, which no
    // argument can change.
    Options out;

    for (int i = 1; i < argc; ++i) {
      std::string const arg = argv[i];
      if (allowOptions && arg == "--help") {
        usage(std::cout, argv[0]);
        return 0;
      }
      // Takes file names first: everything after "--", a lone "-", an empty argument, and whatever
      // does not begin with a dash. The test for empty stands before arg[0] is looked at. The
      // branches below can thus rely on a leading dash and on options still being allowed, and do
      // not test for either.
      if (!allowOptions || arg == "-" || arg.empty() || arg[0] != '-') {
        if (haveFile) {
          std::cerr << argv[0] << ": only one input file may be given" << std::endl;
          usage(std::cerr, argv[0]);
          return 1;
        }
        infile = arg;
        haveFile = true;
      } else if (arg == "--") {
        allowOptions = false;
      } else if (arg == "--hex") {
        hex = true;
      } else if (arg == "--indent") {
        out.indentedOutput = true;
      } else if (arg == "--spaced") {
        out.spacedSingleLine = true;
      } else if (arg == "--escape-slash") {
        out.escapeSlash = true;
      } else if (arg == "--escape-non-ascii") {
        out.escapeNonAscii = true;
      } else if (arg == "--storage-order") {
        out.membersInIndexOrder = false;
      } else if (arg == "--non-finite-as-string") {
        out.nonFiniteAsString = true;
      } else if (arg == "--binary-as-hex") {
        out.binaryAsHexString = true;
      } else if (arg == "--dates-as-integer") {
        out.datesAsInteger = true;
      } else if (arg == "--tag-numbers") {
        // The mode is matched as part of the whole argument, so "--unsupported null" in two
        // arguments is not recognised and ends as an unknown option.
        out.writeTagNumbers = true;
      } else if (arg == "--unsupported=null") {
        out.unsupportedTypeHandling = Options::WriteNull;
      } else if (arg == "--unsupported=type-name") {
        out.unsupportedTypeHandling = Options::WriteTypeName;
      } else if (arg == "--unsupported=fail") {
        out.unsupportedTypeHandling = Options::Fail;
      } else {
        std::cerr << argv[0] << ": unknown option '" << arg << "'" << std::endl;
        usage(std::cerr, argv[0]);
        return 1;
      }
    }

    std::string bytes;
    {
      int const fd = infile == "-" ? 0 : ::open(infile.c_str(), O_RDONLY);
      // A failed open stops the test before readAll; in both cases errno gives the reason.
      if (fd < 0 || !readAll(fd, bytes)) {
        std::cerr << "Cannot read infile '" << infile << "': " << std::strerror(errno)
                  << std::endl;
        return 1;
      }
      if (fd != 0) {
        ::close(fd);
      }
    }
    if (hex) {
      // Must happen before `data` is taken below, because the assignment may move the string's
      // storage.
      bytes = decodeHex(bytes);
    }
    auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());

    // An External holds a raw address, which a file must never make us
    // follow; and the writer needs well-formed UTF-8 to write JSON text.
    Options check;
    check.disallowExternals = true;
    check.validateUtf8Strings = true;
    try {
      Validator validator(&check);
      // The order is fixed: the walk in validateTaggedValues uses iterators on the root and needs
      // it accepted first. It shares this validator, so the bans on externals and malformed UTF-8
      // hold inside tags too.
      validator.validate(data, bytes.size(), false);
      validateTaggedValues(Slice(data), validator);
    } catch (Exception const& ex) {
      std::cerr << "Invalid tulvex in infile '" << infile << "': " << ex.what() << std::endl;
      return 1;
    }

    std::string json;
    try {
      // The text is complete before anything is printed, so an exception for a value without a
      // JSON form leaves standard output empty.
      json = Dumper::toString(Slice(data), &out);
    } catch (Exception const& ex) {
      std::cerr << "Cannot write JSON for infile '" << infile << "': " << ex.what()
                << std::endl;
      return 1;
    }
    json.push_back('\n');
    // A failed write is reported like the other errors, with status 1, so that a caller can notice
    // missing output.
    if (!writeAll(1, json.data(), json.size())) {
      std::cerr << "Cannot write to standard output: " << std::strerror(errno) << std::endl;
      return 1;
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
