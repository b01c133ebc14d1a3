// tulvex-validate: checks that a file holds exactly one well-formed value.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "ConcurrentValidation.h"
#include "ToolSupport.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

namespace {

constexpr std::size_t ChunkSize = 32768;
// Threads for reading, decoding and validating large inputs.
constexpr unsigned MaxThreads = 8;
constexpr std::size_t ConcurrentReadBytes = std::size_t{1} << 24;

void usage(char const* argv0) {
  std::cout << "Usage: " << argv0 << " [OPTIONS] INFILE" << std::endl;
  std::cout << "This program reads the Tulvex INFILE into a string and " << std::endl;
  std::cout << "validates it. Will work only for input files up to 2 GB size."
            << std::endl;
  std::cout << "Available options are:" << std::endl;
  std::cout << " --hex                     try to turn hex-encoded input into binary tulvex"
            << std::endl;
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
    bool decoded = false;
    unsigned const threads = std::min(tulvex_tools::usableProcessors(), MaxThreads);
    // For a regular file reserve its whole size (and one more read) at once,
    // so peak memory stays near the file size; other inputs grow as needed.
    struct stat st;
    if (::stat(infile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      auto const size = static_cast<std::size_t>(st.st_size);
      s.reserve(size + ChunkSize);
      // A large file is read in ranges side by side; the loop below then
      // only finds the end (or what was appended since). Large hex text is
      // decoded while it is read, without holding it. When the file changed
      // under the ranges, it is read again from the start.
      if (threads > 1 && size >= ConcurrentReadBytes) {
        int const fd = ::open(infile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          std::size_t decodedLength = 0;
          if (hex && tulvex_tools::decodeHexFileConcurrently(fd, size, threads, s.data(),
                                                              decodedLength)) {
            s.setSize(decodedLength);
            decoded = true;
          } else if (!hex && tulvex_tools::readRangesConcurrently(fd, s.data(), size, threads) &&
                     ifs.seekg(static_cast<std::streamoff>(size))) {
            s.setSize(size);
          } else {
            ifs.clear();
            ifs.seekg(0);
          }
          ::close(fd);
        }
      }
    } else {
      s.reserve(ChunkSize);
    }
    // Each read asks for ChunkSize bytes and lands straight at the end of
    // the bytes held; exactly the bytes it delivered are kept.
    while (!decoded && ifs.good()) {
      if (s.size() + ChunkSize < s.size()) {
        throw std::bad_alloc();
      }
      s.reserve(s.size() + ChunkSize);
      ifs.read(s.data() + s.size(), static_cast<std::streamsize>(ChunkSize));
      s.setSize(s.size() + static_cast<std::size_t>(ifs.gcount()));
    }
    ifs.close();

    if (hex && !decoded) {
      s.setSize(tulvex_tools::decodeHexInPlace(s.data(), s.size(), threads));
    }

    try {
      Validator validator(&Options::Defaults);
      // Smaller values are not worth the threads.
      tulvex_tools::validateConcurrently(validator, reinterpret_cast<uint8_t const*>(s.data()),
                                         s.size(), false, threads, std::size_t{1} << 24);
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
