#include "tulvex/Pointer.h"

#include "tulvex/Exception.h"

#include <string>

namespace brenmoor::tulvex {

namespace {

constexpr char const* MalformedPointer = "Malformed JSON Pointer";

// A step's index: digits only, no leading zero unless it is "0", and small
// enough not to wrap. Anything else names no member.
bool parseIndex(std::string_view step, ValueLength& index) {
  if (step.empty() || step.size() > 19 || (step.size() > 1 && step[0] == '0')) {
    return false;
  }
  ValueLength value = 0;
  for (char const c : step) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<ValueLength>(c - '0');
  }
  index = value;
  return true;
}

// Undoes "~1" and "~0" in one step; `scratch` holds the result only when
// the step has an escape, so plain keys are looked up in place.
std::string_view unescape(std::string_view step, std::string& scratch) {
  std::size_t tilde = step.find('~');
  if (tilde == std::string_view::npos) {
    return step;
  }
  scratch.assign(step.substr(0, tilde));
  for (std::size_t i = tilde; i < step.size(); ++i) {
    char const c = step[i];
    if (c != '~') {
      scratch.push_back(c);
      continue;
    }
    if (i + 1 == step.size() || (step[i + 1] != '0' && step[i + 1] != '1')) {
      throw Exception(Exception::InvalidAttributePath, MalformedPointer);
    }
    scratch.push_back(step[i + 1] == '0' ? '~' : '/');
    ++i;
  }
  return scratch;
}

} // namespace

Slice getPointer(Slice root, std::string_view pointer) {
  if (pointer.empty()) {
    return root;
  }
  if (pointer.front() != '/') {
    throw Exception(Exception::InvalidAttributePath, MalformedPointer);
  }
  // The whole pointer is checked for malformed escapes before any lookup,
  // so a bad pointer is refused whatever the value holds.
  std::string scratch;
  for (std::size_t pos = 1; pos <= pointer.size();) {
    std::size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos)
      end = pointer.size();
    unescape(pointer.substr(pos, end - pos), scratch);
    pos = end + 1;
  }
  Slice current = root;
  for (std::size_t pos = 1; pos <= pointer.size();) {
    std::size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos)
      end = pointer.size();
    std::string_view const step = unescape(pointer.substr(pos, end - pos), scratch);
    pos = end + 1;
    current = current.skipTags();
    if (current.isObject()) {
      current = current.get(step);
    } else if (current.isArray()) {
      ValueLength index = 0;
      if (!parseIndex(step, index) || index >= current.length()) {
        return Slice::noneSlice();
      }
      current = current.getNth(index);
    } else {
      return Slice::noneSlice();
    }
    if (current.isNone()) {
      return current;
    }
  }
  return current;
}

} // namespace brenmoor::tulvex
