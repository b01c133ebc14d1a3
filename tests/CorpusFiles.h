#pragma once

// The regular files of a corpus folder in name order; none when the folder
// is missing. Free of GoogleTest, so the benchmarks use it too.

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tulvex_test {

inline std::vector<std::filesystem::path> corpusFiles(std::filesystem::path const& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file())
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace tulvex_test
