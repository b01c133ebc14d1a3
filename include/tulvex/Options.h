#pragma once

#include <cstdint>

namespace brenmoor::tulvex {

class AttributeTranslator;
class CustomTypeHandler;

/// Settings record, passed by const pointer; operations only read it.
struct Options {
  enum UnsupportedTypeHandling : uint32_t {
    WriteNull = 0,
    WriteTypeName = 1,
    Fail = 2,
  };

  /// What the JSON writer does with a value that has no JSON form.
  UnsupportedTypeHandling unsupportedTypeHandling = Fail;
  /// Turns integer object keys into String keys; always read from Defaults.
  AttributeTranslator* attributeTranslator = nullptr;
  /// Renders Custom values in the JSON writer.
  CustomTypeHandler* customTypeHandler = nullptr;
  bool indentedOutput = false;
  bool spacedSingleLine = false;
  /// The validator checks that string contents are well-formed UTF-8.
  bool validateUtf8Strings = false;
  bool escapeSlash = false;
  bool escapeNonAscii = false;
  bool membersInIndexOrder = true;
  bool nonFiniteAsString = false;
  bool binaryAsHexString = false;
  bool datesAsInteger = false;
  bool disallowExternals = false;
  bool disallowTags = false;
  bool disallowBCD = false;
  bool writeTagNumbers = false;

  // Read by the Builder only.
  /// Close objects and arrays in the compact layout.
  bool buildCompact = false;
  /// Close objects with an unsorted index table.
  bool buildUnsorted = false;
  /// The Builder refuses a key that its object already holds.
  bool checkAttributeUniqueness = false;

  /// Process-wide defaults, built before main runs.
  static Options Defaults;
};

} // namespace brenmoor::tulvex
