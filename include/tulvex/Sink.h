#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace brenmoor::tulvex {

/// Byte destination of the JSON writer. Every byte goes through a virtual call.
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
template <typename T>
class StringSinkImpl final : public Sink {
 public:
  explicit StringSinkImpl(T* buffer) noexcept : _buffer(buffer) {}
  ~StringSinkImpl() override = default;

  void push_back(char value) override;
  void append(std::string const& text) override;
  /// Throws std::length_error "basic_string::append" before appending past max_size().
  void append(char const* text) override;
  /// Throws std::length_error "basic_string::append" before appending past max_size().
  void append(char const* data, uint64_t length) override;
  void reserve(uint64_t length) override;

 private:
  T* _buffer;
};

using StringSink = StringSinkImpl<std::string>;

extern template class StringSinkImpl<std::string>;

}  // namespace brenmoor::tulvex
