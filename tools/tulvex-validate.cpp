// tulvex-validate: checks that a file holds exactly one well-formed value.

#include <sys/mman.h>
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
constexpr std::size_t HugePageSize = std::size_t{2} << 20;

// Growable byte buffer in anonymous memory. Reading a large file into fresh
// memory costs more in first-touch page faults than in copying; asking for
// transparent huge pages makes each fault map 2 MiB instead of 4 KiB. Pages
// never touched are never resident, so a generous reserve costs no memory.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(InputBuffer const&) = delete;
  InputBuffer& operator=(InputBuffer const&) = delete;
  ~InputBuffer() { release(); }

  char* data() const noexcept { return _data; }
  std::size_t size() const noexcept { return _size; }
  void setSize(std::size_t n) noexcept { _size = n; }

  /// Makes room for at least n bytes; keeps the bytes held. Throws std::bad_alloc.
  void reserve(std::size_t n) {
    if (n <= _capacity) {
      return;
    }
    // Growing inputs (pipes) double the capacity, so remapping stays rare.
    std::size_t const want = _data == nullptr ? n : std::max(n, 2 * _capacity);
    std::size_t const cap = (want + HugePageSize - 1) / HugePageSize * HugePageSize;
    void* p = _data == nullptr
                  ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0)
                  : ::mremap(_data, _capacity, cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    // Only a hint: without huge pages the buffer works the same, only slower.
    ::madvise(p, cap, MADV_HUGEPAGE);
    _data = static_cast<char*>(p);
    _capacity = cap;
  }

  void release() noexcept {
    if (_data != nullptr) {
      ::munmap(_data, _capacity);
    }
    _data = nullptr;
    _size = 0;
    _capacity = 0;
  }

  void swap(InputBuffer& other) noexcept {
    std::swap(_data, other._data);
    std::swap(_size, other._size);
    std::swap(_capacity, other._capacity);
  }

 private:
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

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
void decodeHex(InputBuffer const& text, InputBuffer& out) {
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

    InputBuffer s;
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
      InputBuffer decoded;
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
