#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace brenmoor::tulvex {

/// Byte destination of the JSON writer. A custom sink receives every byte
/// through these calls (runs of any length may come in one append); the
/// writer fills a StringSink's string directly, with the same text.
class Sink {
public:
  virtual ~Sink() = default;
  virtual void push_back(char value) = 0;
  virtual void append(std::string const& text) = 0;
  virtual void append(char const* text) = 0;
  virtual void append(char const* data, uint64_t length) = 0;
  /// Hint that about `length` more bytes follow.
  virtual void reserve(uint64_t length) = 0;
};

/// Appends to a caller-owned string, which must outlive the sink.
template <typename T> class StringSinkImpl final : public Sink {
public:
  explicit StringSinkImpl(T* buffer) noexcept : _buffer(buffer) {}

  ~StringSinkImpl() override = default;

  void push_back(char value) override {
    // The common case writes in place; growing is kept out of line, so that
    // this path needs no saved registers and can be inlined where the sink's
    // type is known.
    if (_buffer->size() < _buffer->capacity()) [[likely]] {
      _buffer->push_back(value);
    } else {
      growAndPushBack(value);
    }
  }

  void append(std::string const& text) override;
  /// Throws std::length_error "basic_string::append" before appending past max_size().
  void append(char const* text) override;

  /// Throws std::length_error "basic_string::append" before appending past max_size().
  void append(char const* data, uint64_t length) override {
    // What fits the capacity is within max_size() too, so it needs no
    // length check and never grows.
    if (length <= static_cast<uint64_t>(_buffer->capacity() - _buffer->size())) [[likely]] {
      _buffer->append(data, static_cast<typename T::size_type>(length));
    } else {
      growAndAppend(data, length);
    }
  }

  void reserve(uint64_t length) override {
    // `length` counts bytes still to come; grow only when they would not fit.
    if (length > static_cast<uint64_t>(_buffer->capacity() - _buffer->size())) [[unlikely]] {
      grow(length);
    }
  }

  /// The target string. Whoever writes to it directly must leave its size at
  /// the end of the text, as the sink's own calls do.
  T* buffer() const noexcept { return _buffer; }

private:
  __attribute__((noinline, cold)) void growAndPushBack(char value);
  __attribute__((noinline)) void growAndAppend(char const* data, uint64_t length);
  __attribute__((noinline)) void grow(uint64_t length);

  T* _buffer;
};

using StringSink = StringSinkImpl<std::string>;

extern template class StringSinkImpl<std::string>;

} // namespace brenmoor::tulvex
