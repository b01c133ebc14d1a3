#pragma once

// Helpers shared by the tests: hex fixtures, expected errors and the
// real-data corpus.

#include "CorpusFiles.h"
#include "tulvex/Exception.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tulvex_test {

/// Bytes from hex text; anything that is not a hex digit separates pairs.
inline std::vector<uint8_t> fromHex(std::string const& text) {
  std::vector<uint8_t> out;
  int pending = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    if (v < 0) {
      pending = -1;
    } else if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

/// Lowercase hex text of bytes, separated by blanks.
inline std::string toHexText(uint8_t const* p, std::size_t n) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0)
      out.push_back(' ');
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
  }
  return out;
}

/// Expects `f` to throw Exception with `code` and exactly `message`.
template <typename F>
void expectError(F&& f, brenmoor::tulvex::Exception::ExceptionType code, char const* message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (brenmoor::tulvex::Exception const& e) {
    EXPECT_EQ(e.errorCode(), code);
    EXPECT_STREQ(e.what(), message);
  }
}

// Read-only copy of some bytes that ends exactly where an inaccessible page
// begins (another one lies in front), so reading past either end faults
// instead of going unnoticed, and any write faults too.
class GuardedBytes {
public:
  explicit GuardedBytes(std::vector<uint8_t> const& bytes) {
    std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t const dataPages = bytes.empty() ? 1 : (bytes.size() + page - 1) / page;
    _total = (dataPages + 2) * page;
    void* const m =
        ::mmap(nullptr, _total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    _base = static_cast<uint8_t*>(m);
    uint8_t* const end = _base + (dataPages + 1) * page;
    _start = end - bytes.size();
    if (!bytes.empty()) {
      std::memcpy(_start, bytes.data(), bytes.size());
    }
    _size = bytes.size();
    ::mprotect(_base, page, PROT_NONE);
    ::mprotect(_base + page, dataPages * page, PROT_READ);
    ::mprotect(end, page, PROT_NONE);
  }

  ~GuardedBytes() { ::munmap(_base, _total); }

  GuardedBytes(GuardedBytes const&) = delete;
  GuardedBytes& operator=(GuardedBytes const&) = delete;

  uint8_t const* data() const noexcept { return _start; }

  std::size_t size() const noexcept { return _size; }

private:
  uint8_t* _base = nullptr;
  std::size_t _total = 0;
  uint8_t* _start = nullptr;
  std::size_t _size = 0;
};

/// True in CI runs (environment CI=true), which always have the corpus.
inline bool ciRun() {
  char const* const ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

/// A missing corpus file fails the current test in CI; elsewhere the test is
/// skipped, which ctest shows because the corpus tests run as entries of
/// their own (tests/CMakeLists.txt).
inline void reportMissingCorpus(std::string const& what) {
  if (ciRun()) {
    ADD_FAILURE() << what << " is missing (CI runs have the corpus)";
  } else {
    GTEST_SKIP() << what << " is missing";
  }
}

#ifdef TULVEX_CORPUS_DIR
/// The named files of a corpus subdirectory. When one is missing it is
/// reported; in CI the others are still returned, elsewhere none is, so a
/// skipped test has checked nothing.
inline std::vector<std::string> corpusPaths(std::string const& subdirectory,
                                            std::initializer_list<char const*> names) {
  std::vector<std::string> out;
  bool complete = true;
  for (char const* name : names) {
    std::string const path = std::string(TULVEX_CORPUS_DIR) + "/" + subdirectory + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      out.push_back(path);
    } else {
      complete = false;
      reportMissingCorpus("corpus file " + path);
    }
  }
  if (!complete && !ciRun()) {
    out.clear();
  }
  return out;
}

/// Every regular file of a corpus subdirectory, sorted; an absent or empty
/// subdirectory is reported.
inline std::vector<std::filesystem::path> corpusDirectory(std::string const& subdirectory) {
  std::filesystem::path const dir = std::filesystem::path(TULVEX_CORPUS_DIR) / subdirectory;
  std::vector<std::filesystem::path> out = corpusFiles(dir);
  if (out.empty()) {
    reportMissingCorpus("corpus directory " + dir.string());
  }
  return out;
}

/// The JSON documents of the corpus.
inline std::vector<std::string> corpusJsonFiles() {
  return corpusPaths("json", {"twitter.json", "citm_catalog.json", "canada.json"});
}
#endif

} // namespace tulvex_test
