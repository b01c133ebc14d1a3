#pragma once

#include <string>

namespace brenmoor::tulvex {

class Dumper;
class Slice;
struct Options;

/// Callback interface that renders Custom values (heads 0xf0..0xff).
/// Applications derive from it; the defaults throw NotImplemented.
class CustomTypeHandler {
public:
  virtual ~CustomTypeHandler();
  /// Writes `value` through `dumper`; `base` is the value it was found in.
  virtual void dump(Slice const& value, Dumper* dumper, Slice const& base);
  /// A text form of `value`.
  virtual std::string toString(Slice const& value, Options const* options, Slice const& base);
};

} // namespace brenmoor::tulvex
