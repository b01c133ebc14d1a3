#pragma once

// Reading a tool's whole input into memory.

#include <cstddef>
#include <string>

namespace tulvex_tools {

/// Growable byte buffer in anonymous memory, or a private mapping of a whole
/// regular file. Reading a large file into fresh memory costs more in
/// first-touch page faults than in copying; asking for transparent huge
/// pages makes each fault map 2 MiB instead of 4 KiB. Pages never touched
/// are never resident, so a generous reserve costs no memory.
class InputBuffer {
public:
  InputBuffer() = default;
  InputBuffer(InputBuffer const&) = delete;
  InputBuffer& operator=(InputBuffer const&) = delete;
  InputBuffer(InputBuffer&& other) noexcept;
  InputBuffer& operator=(InputBuffer&& other) noexcept;

  ~InputBuffer() { release(); }

  char* data() const noexcept { return _data; }

  std::size_t size() const noexcept { return _size; }

  void setSize(std::size_t n) noexcept { _size = n; }

  /// Makes room for at least n bytes; keeps the bytes held. Throws std::bad_alloc.
  /// A mapped file is copied into anonymous memory first.
  void reserve(std::size_t n);
  void release() noexcept;

  /// Holds the first `size` bytes of the regular file open at `fd` as a
  /// read-only mapping: the bytes must not be written.
  /// False, holding nothing, when the file cannot be mapped or its size is
  /// no longer `size` once mapped.
  bool mapFile(int fd, std::size_t size);

  bool mapped() const noexcept { return _mapped; }

private:
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
  bool _mapped = false;
};

/// Processors this process may run on (at least 1).
unsigned usableProcessors();

/// Reads bytes [0, size) of the file open at `fd` into `out` in `parts`
/// ranges side by side, each with pread in steps of `step` bytes (the file
/// offset stays where it is). False when a read fails or the file ends
/// early, that is when the file changed while it was read.
bool readRangesConcurrently(int fd, char* out, std::size_t size, std::size_t parts,
                            std::size_t step = std::size_t{1} << 20);

/// How a tool reads: the sizes from which threads are worth it, and how many.
struct ReadSettings {
  /// Threads for reading, decoding and validating large inputs.
  unsigned threads = 1;
  /// Regular files of at least this size are read (or hex-decoded while read)
  /// in ranges side by side.
  std::size_t concurrentBytes = std::size_t{1} << 24;
  /// Bytes asked of one pread of such a range.
  std::size_t readStep = std::size_t{1} << 20;
  /// Hex text held in memory of at least this size is decoded in pieces.
  std::size_t concurrentHexBytes = std::size_t{1} << 24;
  /// Regular files are mapped read-only instead of copied (large hex text
  /// is decoded straight from such a mapping, a step at a time, into fresh
  /// memory). Mapping is much the faster on a file in the page cache, but
  /// the bytes must not be written, the bytes past the end are not there to
  /// read, and a file cut short while mapped ends the process (SIGBUS), also
  /// while hex text is decoded: only for readers that stay inside the range
  /// and tolerate that.
  bool mapFiles = false;
};

/// Settings for this machine: up to 8 threads and the default sizes.
ReadSettings defaultReadSettings();

/// What readInput found.
struct InputResult {
  InputBuffer bytes;
  /// 0, or the errno of the open (nothing read) or of a read that failed;
  /// the bytes read before a failed read are kept.
  int openError = 0;
  int readError = 0;
};

/// Reads the whole of `path` (or of standard input when `path` is null),
/// and with `hex` turns the text into bytes. A regular file gets its whole
/// size reserved at once (or is mapped, see ReadSettings::mapFiles), so
/// peak memory stays near the file size. Throws std::bad_alloc when memory
/// runs out.
InputResult readInput(char const* path, bool hex, ReadSettings const& settings);

} // namespace tulvex_tools
