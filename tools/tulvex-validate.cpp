// tulvex-validate: checks that a file holds exactly one well-formed value.

#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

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

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only adjacent digit pairs become bytes; any other byte drops a pending digit.
std::string decodeHex(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  int pending = -1;
  for (char ch : text) {
    int const v = hexValue(static_cast<unsigned char>(ch));
    if (v < 0) {
      pending = -1;
    } else if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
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

    std::string s;
    // For a regular file reserve its whole size at once, so peak memory stays
    // near the file size instead of the doubling growth of appends.
    struct stat st;
    if (::stat(infile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      s.reserve(static_cast<std::size_t>(st.st_size));
    } else {
      s.reserve(ChunkSize);
    }
    char buffer[ChunkSize];
    while (ifs.good()) {
      ifs.read(&buffer[0], static_cast<std::streamsize>(sizeof(buffer)));
      s.append(buffer, static_cast<std::size_t>(ifs.gcount()));
    }
    ifs.close();

    if (hex) {
      s = decodeHex(s);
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
