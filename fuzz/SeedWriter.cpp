// Writes the seeds of a seed file (see Seeds.h) as files named after them,
// the starting corpus of a libFuzzer run:
//
//   fuzz-seed-writer SEEDS.txt DIR

#include "Seeds.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEEDS.txt DIR\n", argv[0]);
    return 2;
  }
  try {
    for (tulvex_fuzz::Seed const& seed : tulvex_fuzz::readSeeds(argv[1])) {
      std::string const path = std::string(argv[2]) + "/" + seed.name;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<char const*>(seed.bytes.data()),
                static_cast<std::streamsize>(seed.bytes.size()));
      if (!out.flush())
        throw std::runtime_error(path + ": cannot be written");
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
