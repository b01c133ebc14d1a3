/*
 * Keeps a two-way table between attribute keys and integer ids, holding each key already encoded
 * as a String value so that translate() can return bytes that Builder::collectKeys reads as a
 * Slice.
 */
#include "tulvex/AttributeTranslator.h"

#include "Format.h"
#include "tulvex/Exception.h"

namespace brenmoor::tulvex {

namespace {
// The key text as a String value: short form where it fits, else long form.
std::string encodeString(std::string_view key) {
  using namespace format;
  std::string out;
  if (key.size() <= MaxShortStringLength) {
    out.push_back(static_cast<char>(head::ShortString + key.size()));
  } else {
    out.push_back(static_cast<char>(head::LongString));
    uint64_t n = key.size();
    // Least significant byte first: a length of 300 is written as 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) {
      out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
  }
  out.append(key);
  return out;
}
} // namespace

void AttributeTranslator::add(std::string_view key, uint64_t id) {
  auto const it = _byId.find(id);
  std::string encoded = encodeString(key);
  if (it != _byId.end()) {
    // Adding the same pair again changes nothing; only a different key under a taken id throws.
    if (it->second != encoded) {
      throw Exception(Exception::InternalError,
                      "Attribute translator id already names another key");
    }
    return;
  }
  _byId.emplace(id, std::move(encoded));
  // emplace keeps an existing entry, so a key added under a second id still maps back to its
  // first, though both ids translate to it.
  _byKey.emplace(std::string(key), id);
}

uint8_t const* AttributeTranslator::translate(uint64_t id) const noexcept {
  auto const it = _byId.find(id);
  if (it == _byId.end()) {
    return nullptr;
  }
  return reinterpret_cast<uint8_t const*>(it->second.data());
}

uint64_t const* AttributeTranslator::idFor(std::string_view key) const {
  auto const it = _byKey.find(std::string(key));
  if (it == _byKey.end()) {
    return nullptr;
  }
  return &it->second;
}

} // namespace brenmoor::tulvex
