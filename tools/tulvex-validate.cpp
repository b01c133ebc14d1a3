// tulvex-validate: checks that a file holds exactly one well-formed value.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "ToolSupport.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

namespace {

constexpr std::size_t ChunkSize = 32768;
void usage(char const* argv0) {
  std::cout << "Usage: " << argv0 << " [OPTIONS] INFILE" << std::endl;
  std::cout << "This program reads the Tulvex INFILE into a string and " << std::endl;
  std::cout << "validates it. Will work only for input files up to 2 GB size."
            << std::endl;
  std::cout << "Available options are:" << std::endl;
  std::cout << " --hex                     try to turn hex-encoded input into binary tulvex"
            << std::endl;
}

// The decoded bytes replace the text; `out` is reserved to the text's length.
void decodeHex(tulvex_tools::InputBuffer const& text, tulvex_tools::InputBuffer& out) {
  out.reserve(text.size() > 0 ? text.size() : 1);
  out.setSize(tulvex_tools::decodeHex(reinterpret_cast<unsigned char const*>(text.data()),
                                      text.size(),
                                      reinterpret_cast<unsigned char*>(out.data())));
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    bool hex = false;
    bool allowOptions = true;
    bool haveFile = false;
    std::string infile;

    for (int i = 1; i < argc; ++i) {
      char const* arg = argv[i];
      if (allowOptions && std::strcmp(arg, "--help") == 0) {
        usage(argv[0]);
        return 0;
      }
      if (allowOptions && std::strcmp(arg, "--hex") == 0) {
        hex = true;
      } else if (allowOptions && std::strcmp(arg, "--") == 0) {
        allowOptions = false;
      } else if (haveFile) {
        usage(argv[0]);
        return 1;
      } else {
        infile = arg;
        haveFile = true;
      }
    }
    if (!haveFile) {
      infile = "-";
    }
    if (infile == "-") {
      infile = "/proc/self/fd/0";
    }

    std::ifstream ifs(infile, std::ifstream::in | std::ifstream::binary);
    if (!ifs.is_open()) {
      std::cerr << "Cannot read infile '" << infile << "'" << std::endl;
      return 1;
    }

    tulvex_tools::InputBuffer s;
    // For a regular file reserve its whole size (and one more read) at once,
    // so peak memory stays near the file size; other inputs grow as needed.
    struct stat st;
    if (::stat(infile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      s.reserve(static_cast<std::size_t>(st.st_size) + ChunkSize);
    } else {
      s.reserve(ChunkSize);
    }
    // Each read asks for ChunkSize bytes and lands straight at the end of
    // the bytes held; exactly the bytes it delivered are kept.
    while (ifs.good()) {
      if (s.size() + ChunkSize < s.size()) {
        throw std::bad_alloc();
      }
      s.reserve(s.size() + ChunkSize);
      ifs.read(s.data() + s.size(), static_cast<std::streamsize>(ChunkSize));
      s.setSize(s.size() + static_cast<std::size_t>(ifs.gcount()));
    }
    ifs.close();

    if (hex) {
      tulvex_tools::InputBuffer decoded;
      decodeHex(s, decoded);
      s.swap(decoded);
    }

    try {
      Validator validator(&Options::Defaults);
      validator.validate(reinterpret_cast<uint8_t const*>(s.data()), s.size(), false);
      std::cout << "The tulvex in infile '" << infile << "' is valid" << std::endl;
    } catch (Exception const& ex) {
      std::cerr << "An exception occurred while processing infile '" << infile
                << "': " << ex.what() << std::endl;
      return 1;
    } catch (...) {
      std::cerr << "An unknown exception occurred while processing infile '" << infile
                << "'" << std::endl;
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
