// Helper of bench/tool-bench.sh, built by that script against the library:
// reads and validates a file inside one process and times each phase.
//
//   tool-bench-helper read FILE loop|tool [hex]
//       "loop" is the plain way on one thread: 32768-byte reads appended to
//       a std::string reserved to the file size, hex text decoded into a new
//       string, one validate call. "tool" is what tulvex-validate does with a
//       large regular file: the file mapped read-only (or hex text decoded
//       in pieces while it is read into huge-page memory), then the members
//       validated on several threads. Prints the seconds of
//       each phase: "read=S decode=S validate=S bytes=N threads=T".
//
// The inputs are written by tool-bench-input (bench/tool-bench-input.cpp).

#include "support/ConcurrentValidation.h"
#include "support/Hex.h"
#include "support/Input.h"
#include "tulvex/Builder.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using brenmoor::tulvex::Exception;
using brenmoor::tulvex::Options;
using brenmoor::tulvex::Validator;

constexpr std::size_t ChunkSize = 32768;

constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// The tool's decoding today: a new string, one push_back per byte.
std::string decodeHexString(std::string const& text) {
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

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::size_t regularFileSize(char const* path) {
  struct stat st;
  if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    return static_cast<std::size_t>(st.st_size);
  }
  return 0;
}

int readAndValidate(char const* path, std::string_view mode, bool hex) {
  std::ifstream ifs(path, std::ifstream::in | std::ifstream::binary);
  if (!ifs.is_open()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::size_t const fileSize = regularFileSize(path);
  unsigned const threads = mode == "tool" ? std::min(tulvex_tools::usableProcessors(), 8U) : 1U;
  double readS = 0;
  double decodeS = 0;
  double validateS = 0;
  char const* data = nullptr;
  std::size_t size = 0;
  std::string s;
  tulvex_tools::InputBuffer hb;

  auto t0 = std::chrono::steady_clock::now();
  if (mode == "loop") {
    s.reserve(fileSize > 0 ? fileSize : ChunkSize);
    char buffer[ChunkSize];
    while (ifs.good()) {
      ifs.read(&buffer[0], static_cast<std::streamsize>(sizeof(buffer)));
      s.append(buffer, static_cast<std::size_t>(ifs.gcount()));
    }
    readS = secondsSince(t0);
    if (hex) {
      t0 = std::chrono::steady_clock::now();
      s = decodeHexString(s);
      decodeS = secondsSince(t0);
    }
    data = s.data();
    size = s.size();
  } else if (mode == "tool") {
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::size_t decoded = 0;
    bool ok = fd >= 0 && fileSize > 0;
    if (ok && hex) {
      hb.reserve(fileSize + ChunkSize);
      ok = tulvex_tools::decodeHexFileConcurrently(fd, fileSize, threads, hb.data(), decoded,
                                                   std::size_t{1} << 20, true);
    } else if (ok) {
      ok = hb.mapFile(fd, fileSize);
    }
    if (!ok) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    ::close(fd);
    if (hex) {
      hb.setSize(decoded);
    }
    // Hex text is decoded as it is read: one phase, counted as decoding.
    (hex ? decodeS : readS) = secondsSince(t0);
    data = hb.data();
    size = hb.size();
  } else {
    std::fprintf(stderr, "unknown mode\n");
    return 1;
  }

  t0 = std::chrono::steady_clock::now();
  try {
    Validator validator(&Options::Defaults);
    if (mode == "tool") {
      tulvex_tools::validateConcurrently(validator, reinterpret_cast<uint8_t const*>(data), size,
                                         false, threads, std::size_t{1} << 24);
    } else {
      validator.validate(reinterpret_cast<uint8_t const*>(data), size, false);
    }
  } catch (Exception const& ex) {
    std::fprintf(stderr, "invalid: %s\n", ex.what());
    return 1;
  }
  validateS = secondsSince(t0);
  std::printf("read=%.6f decode=%.6f validate=%.6f bytes=%zu threads=%u\n", readS, decodeS,
              validateS, size, threads);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "read") == 0) {
      bool const hex = argc == 5 && std::strcmp(argv[4], "hex") == 0;
      return readAndValidate(argv[2], argv[3], hex);
    }
  } catch (std::exception const& ex) {
    std::fprintf(stderr, "tool-bench-helper: %s\n", ex.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s read FILE loop|tool [hex]\n", argv[0]);
  return 1;
}
