// The tulvex-validate code path, in process: the input is written to a file
// and the tool's main (compiled into this harness under another name) is run
// on it, once as it is and once with --hex. Its verdict goes to null streams;
// it must end with 0 or 1 and nothing else.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "FuzzCommon.h"

int tulvex_validate_main(int argc, char* argv[]);

namespace {

// Swallows everything; keeps the sanitizers' own reports (written to file
// descriptor 2) visible, which a redirection of the descriptors would not.
class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(char const*, std::streamsize n) override { return n; }
};

std::string gPath;

void removeInputFile() {
  if (!gPath.empty()) {
    ::unlink(gPath.c_str());
  }
}

int runTool(std::string const& option) {
  std::string program = "tulvex-validate";
  std::string opt = option;
  std::string path = gPath;
  char* argv[4];
  int argc = 0;
  argv[argc++] = program.data();
  if (!opt.empty()) {
    argv[argc++] = opt.data();
  }
  argv[argc++] = path.data();
  argv[argc] = nullptr;

  static NullBuffer null;
  std::streambuf* const out = std::cout.rdbuf(&null);
  std::streambuf* const err = std::cerr.rdbuf(&null);
  int const rc = tulvex_validate_main(argc, argv);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char const* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                        "/tulvex-cli-fuzz-XXXXXX";
  int const fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ::close(fd);
  gPath = pattern;
  std::atexit(removeInputFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  std::FILE* f = std::fopen(gPath.c_str(), "wb");
  if (f == nullptr || (size != 0 && std::fwrite(data, 1, size, f) != size) ||
      std::fclose(f) != 0) {
    std::perror("writing the input file");
    std::abort();
  }
  for (char const* option : {"", "--hex"}) {
    int const rc = runTool(option);
    if (rc != 0 && rc != 1) {
      tulvex_fuzz::failWithInput("tulvex-validate ended with a status other than 0 or 1", data,
                                 size);
    }
  }
  return 0;
}
