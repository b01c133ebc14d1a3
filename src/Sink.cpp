#include "tulvex/Sink.h"

#include <stdexcept>

namespace brenmoor::tulvex {

namespace {

// Checked before touching the string, so that a failed call leaves it as it was.
template <typename T> inline void checkRoom(T const& buffer, uint64_t length) {
  if (length > static_cast<uint64_t>(buffer.max_size() - buffer.size())) {
    throw std::length_error("basic_string::append");
  }
}

} // namespace

template <typename T> void StringSinkImpl<T>::growAndPushBack(char value) {
  _buffer->push_back(value);
}

template <typename T> void StringSinkImpl<T>::append(std::string const& text) {
  _buffer->append(text);
}

template <typename T> void StringSinkImpl<T>::append(char const* text) {
  auto const length = std::strlen(text);
  checkRoom(*_buffer, length);
  _buffer->append(text, length);
}

template <typename T> void StringSinkImpl<T>::growAndAppend(char const* data, uint64_t length) {
  checkRoom(*_buffer, length);
  _buffer->append(data, static_cast<typename T::size_type>(length));
}

template <typename T> void StringSinkImpl<T>::grow(uint64_t length) {
  // A sum past 2^64 saturates, so that std::string::reserve reports it as
  // too long instead of being handed a small wrapped count.
  auto const size = static_cast<uint64_t>(_buffer->size());
  uint64_t target = size + length;
  if (target < size) {
    target = UINT64_MAX;
  }
  _buffer->reserve(static_cast<typename T::size_type>(target));
}

template class StringSinkImpl<std::string>;

} // namespace brenmoor::tulvex
