#pragma once

// Helpers shared by the fuzz harnesses.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tulvex_fuzz {

/// A heap copy of the input of exactly its size, so that the address
/// sanitizer reports any read past its end (libFuzzer's own buffer may be
/// followed by readable bytes).
class ExactBuffer {
public:
  ExactBuffer(uint8_t const* data, std::size_t size) : _bytes(new uint8_t[size]), _size(size) {
    if (size != 0) {
      std::memcpy(_bytes.get(), data, size);
    }
  }

  uint8_t const* data() const noexcept { return _bytes.get(); }

  uint8_t* mutableData() noexcept { return _bytes.get(); }

  std::size_t size() const noexcept { return _size; }

private:
  std::unique_ptr<uint8_t[]> _bytes;
  std::size_t _size;
};

/// Prints the bytes as hex on standard error and aborts: a disagreement the
/// sanitizers cannot see on their own.
[[noreturn]] inline void failWithInput(char const* what, uint8_t const* data, std::size_t size) {
  std::fprintf(stderr, "\n%s\ninput (%zu bytes):", what, size);
  for (std::size_t i = 0; i < size; ++i) {
    std::fprintf(stderr, "%s%02x", (i % 32 == 0) ? "\n  " : " ", data[i]);
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

} // namespace tulvex_fuzz
