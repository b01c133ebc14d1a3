#pragma once

// Where a tool's output goes, and a buffered sink that writes through to it.

#include "tulvex/Sink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tulvex_tools {

/// Thrown when output cannot be written; `error` is the errno.
struct WriteError {
  int error;
};

/// Byte destination: standard output (a stream) or a file named by -o.
///
/// A regular file, or a name that does not exist yet, is replaced
/// atomically: the bytes go to a temporary file beside it, which is synced
/// and renamed over the target only by commit(), and removed otherwise, also
/// when the process is ended by SIGINT, SIGTERM, SIGHUP, SIGPIPE or SIGXFSZ.
/// The new file keeps the permission bits of the one it replaces. Symbolic
/// links are followed and their target is replaced that way. Anything else
/// (a character device, a FIFO, a socket) is opened and written directly.
class Output {
public:
  /// Writes to `stream`.
  explicit Output(std::ostream& stream) noexcept : _stream(&stream) {}

  /// Opens `path`; throws WriteError when it cannot be opened. `tool` names
  /// the temporary file (".tool.XXXXXX").
  Output(std::string const& path, char const* tool) { open(path, tool); }

  /// Output(path, tool) for a path, Output(stream) for an empty one (no -o).
  Output(std::ostream& stream, std::string const& path, char const* tool);
  Output(Output const&) = delete;
  Output& operator=(Output const&) = delete;
  /// Removes a temporary file that was never committed.
  ~Output();

  /// Throws WriteError.
  void write(char const* data, std::size_t length);

  /// A new file that write() fills from its start (a regular target, or a
  /// name not taken yet), so that writeAt() can change what was written.
  bool isNewFile() const noexcept { return !_temporary.empty(); }

  /// Overwrites bytes at `offset` of a new file. Throws WriteError.
  void writeAt(uint64_t offset, char const* data, std::size_t length);
  /// Flushes and, for a file, syncs it and puts it in place. Throws WriteError.
  void commit();
  /// Drops a temporary file now (the destructor would as well).
  void abandon() noexcept;

private:
  void open(std::string const& path, char const* tool);

  std::ostream* _stream = nullptr;
  int _fd = -1;
  std::string _target;    // the name the temporary file is renamed to
  std::string _temporary; // empty when written directly
};

/// A Sink that gathers bytes in a buffer of 64 KiB and hands them to an
/// Output in whole buffers. Throws WriteError from any call that writes.
class BufferedSink final : public brenmoor::tulvex::Sink {
public:
  static constexpr std::size_t Capacity = std::size_t{1} << 16;

  explicit BufferedSink(Output& output);

  void push_back(char value) override {
    if (_used == Capacity) [[unlikely]] {
      flush();
    }
    _buffer[_used++] = value;
  }

  void append(std::string const& text) override { append(text.data(), text.size()); }

  void append(char const* text) override;
  void append(char const* data, uint64_t length) override;

  void reserve(uint64_t) override {}

  /// Hands the buffered bytes to the output.
  void flush();

  /// Forgets the buffered bytes (after an error, so that nothing partial
  /// follows what was already written).
  void discard() noexcept { _used = 0; }

private:
  Output& _output;
  std::unique_ptr<char[]> _buffer;
  std::size_t _used = 0;
};

/// Writes text to a stream and flushes; returns 0, or the errno of the
/// failed write (EIO when the stream gave none).
int writeText(std::ostream& stream, std::string const& text);

} // namespace tulvex_tools
