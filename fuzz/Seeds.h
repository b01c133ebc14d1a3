#pragma once

// The seed files of the fuzz harnesses (fuzz/seeds/<harness>.txt): text that
// names every seed by what it covers. One seed per line, in one of two forms:
//
//   hex NAME  0b 0b 02 41 61 31 41 62 32 03 06
//   text NAME the bytes after the one blank that follows NAME, as they stand
//
// An indented line continues the hex of the seed above it. Blank lines and
// lines starting with '#' are comments. NAME is made of letters, digits and
// "-_.", so it can name a file.

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tulvex_fuzz {

struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
};

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

inline void appendHex(std::string const& text, std::vector<uint8_t>& out,
                      std::string const& where) {
  int pending = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (pending >= 0)
        throw std::runtime_error(where + ": odd hex digit");
      continue;
    }
    int const v = hexDigit(c);
    if (v < 0)
      throw std::runtime_error(where + ": not a hex digit: " + std::string(1, c));
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0)
    throw std::runtime_error(where + ": odd hex digit");
}

/// Every seed of a seed file; throws std::runtime_error naming the line of
/// any malformed one, and on a name used twice.
inline std::vector<Seed> readSeeds(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(path + ": cannot be read");
  std::vector<Seed> seeds;
  std::string line;
  bool continuable = false;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string const where = path + ":" + std::to_string(number);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#') {
      continuable = false;
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!continuable)
        throw std::runtime_error(where + ": continuation without a hex seed");
      appendHex(line, seeds.back().bytes, where);
      continue;
    }
    std::size_t const kindEnd = line.find(' ');
    std::string const kind = line.substr(0, kindEnd);
    if (kindEnd == std::string::npos || (kind != "hex" && kind != "text")) {
      throw std::runtime_error(where + ": expected 'hex NAME ...' or 'text NAME ...'");
    }
    std::size_t const nameStart = line.find_first_not_of(' ', kindEnd);
    std::size_t nameEnd = line.find(' ', nameStart);
    if (nameStart == std::string::npos)
      throw std::runtime_error(where + ": no name");
    Seed seed;
    seed.name = line.substr(nameStart,
                            nameEnd == std::string::npos ? std::string::npos : nameEnd - nameStart);
    for (char c : seed.name) {
      bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok)
        throw std::runtime_error(where + ": name with a character other than [A-Za-z0-9._-]");
    }
    for (Seed const& s : seeds) {
      if (s.name == seed.name)
        throw std::runtime_error(where + ": seed name used twice");
    }
    std::string const rest = nameEnd == std::string::npos ? "" : line.substr(nameEnd + 1);
    if (kind == "hex") {
      appendHex(rest, seed.bytes, where);
    } else {
      seed.bytes.assign(rest.begin(), rest.end());
    }
    continuable = kind == "hex";
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

} // namespace tulvex_fuzz
