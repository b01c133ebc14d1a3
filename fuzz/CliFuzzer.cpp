// The tulvex-validate code path, in process: the input is written to a file
// and runValidate is called on it, once as it is and once with --hex. Its
// status and the line it writes must be what the library's Validator says
// of the same bytes (decoded first for --hex). Small thresholds make inputs
// of a few KB take the paths of large files: ranges read with pread on
// several threads, hex decoded while read, and decoded in pieces.

#include "FuzzCommon.h"
#include "support/Hex.h"
#include "support/Tools.h"
#include "tulvex/Exception.h"
#include "tulvex/Options.h"
#include "tulvex/Validator.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string gPath;

void removeInputFile() {
  if (!gPath.empty()) {
    ::unlink(gPath.c_str());
  }
}

// What the tool must write for these bytes: the verdict line on standard
// output, or the validator's message on standard error.
void expected(std::string const& bytes, std::string& out, std::string& err, int& status) {
  try {
    brenmoor::tulvex::Validator validator(&brenmoor::tulvex::Options::Defaults);
    validator.validate(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), false);
    out = "The tulvex in infile '" + gPath + "' is valid\n";
    status = 0;
  } catch (brenmoor::tulvex::Exception const& ex) {
    err = "An exception occurred while processing infile '" + gPath + "': " + ex.what() + "\n";
    status = 1;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char const* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tulvex-cli-fuzz-XXXXXX";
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
  if (f == nullptr || (size != 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror("writing the input file");
    std::abort();
  }
  std::string const raw(reinterpret_cast<char const*>(data), size);
  tulvex_tools::ToolSettings settings;
  settings.read.threads = 3;
  settings.read.concurrentBytes = 64;
  settings.read.readStep = 16;
  settings.read.concurrentHexBytes = 64;
  for (bool hex : {false, true}) {
    std::string program = "tulvex-validate";
    std::string option = "--hex";
    std::string path = gPath;
    char* argv[] = {program.data(), hex ? option.data() : path.data(), path.data(), nullptr};
    std::ostringstream out;
    std::ostringstream err;
    int const status = tulvex_tools::runValidate(hex ? 3 : 2, argv, out, err, settings);
    std::string wantOut;
    std::string wantErr;
    int wantStatus = -1;
    expected(hex ? tulvex_tools::decodeHex(raw) : raw, wantOut, wantErr, wantStatus);
    if (status != wantStatus || out.str() != wantOut || err.str() != wantErr) {
      tulvex_fuzz::failWithInput(hex ? "tulvex-validate --hex disagrees with the validator"
                                     : "tulvex-validate disagrees with the validator",
                                 data, size);
    }
  }
  return 0;
}
