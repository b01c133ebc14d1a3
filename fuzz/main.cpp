// Replays inputs through a harness without libFuzzer, so that the normal and
// the sanitizer test builds run every seed (ctest entries FuzzReplay.*):
//
//   <harness>Replay FILE...
//
// A FILE ending in ".txt" is a seed file (see Seeds.h); any other file, such
// as a crash reproducer, is one input as it stands, and a directory is every
// file in it. Exits 0 after the last input; a harness that finds a fault
// aborts on its own.

#include "Seeds.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void runOne(std::string const& label, std::vector<uint8_t> const& bytes) {
  std::fprintf(stderr, "  %s (%zu bytes)\n", label.c_str(), bytes.size());
  // A heap copy of exactly the input's size, as libFuzzer hands it over.
  std::vector<uint8_t> const copy(bytes);
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

std::size_t replay(std::filesystem::path const& path) {
  if (std::filesystem::is_directory(path)) {
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(path)) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::size_t n = 0;
    for (auto const& file : files)
      n += replay(file);
    return n;
  }
  if (path.extension() == ".txt") {
    std::vector<tulvex_fuzz::Seed> const seeds = tulvex_fuzz::readSeeds(path.string());
    std::fprintf(stderr, "%s: %zu seeds\n", path.c_str(), seeds.size());
    for (tulvex_fuzz::Seed const& seed : seeds)
      runOne(seed.name, seed.bytes);
    return seeds.size();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(path.string() + ": cannot be read");
  std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  runOne(path.string(), bytes);
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEEDS.txt|FILE|DIR...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::size_t total = 0;
  try {
    for (int i = 1; i < argc; ++i)
      total += replay(argv[i]);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (total == 0) {
    std::fprintf(stderr, "no inputs replayed\n");
    return 1;
  }
  std::fprintf(stderr, "replayed %zu inputs\n", total);
  return 0;
}
