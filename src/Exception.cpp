/*
 * Maps each error type to fixed text and prints exceptions to streams. The lookup is a plain
 * switch over string literals, while both stream operators take their text from what() and wrap it
 * in the same brackets, so a logged exception can be recognised by its "[Exception " prefix.
 */
#include "tulvex/Exception.h"

#include <ostream>

namespace brenmoor::tulvex {

// The returned pointer refers to a string literal, so it stays valid for the whole program and
// must not be freed. Nothing is allocated here, which lets the lookup be noexcept and usable while
// an error is already being handled.
char const* Exception::message(ExceptionType type) noexcept {
  switch (type) {
  case InternalError:
    return "Internal error";
  case NotImplemented:
    return "Not implemented";
  case NoJsonEquivalent:
    return "Type has no equivalent in JSON";
  case ParseError:
    return "Parse error";
  case UnexpectedControlCharacter:
    return "Unexpected control character";
  case IndexOutOfBounds:
    return "Index out of bounds";
  case NumberOutOfRange:
    return "Number out of range";
  case InvalidUtf8Sequence:
    return "Invalid UTF-8 sequence";
  case InvalidAttributePath:
    return "Invalid attribute path";
  case InvalidValueType:
    return "Invalid value type for operation";
  case DuplicateAttributeName:
    return "Duplicate attribute name";
  case NeedCustomTypeHandler:
    return "Cannot execute operation without custom type handler";
  case NeedAttributeTranslator:
    return "Cannot execute operation without attribute translator";
  case CannotTranslateKey:
    return "Cannot translate key";
  case KeyNotFound:
    return "Key not found";
  case BuilderNotSealed:
    return "Builder value not yet sealed";
  case BuilderNeedOpenObject:
    return "Need open Object";
  case BuilderNeedOpenArray:
    return "Need open Array";
  case BuilderNeedOpenCompound:
    return "Need open compound value (Array or Object)";
  case BuilderUnexpectedType:
    return "Unexpected type";
  case BuilderUnexpectedValue:
    return "Unexpected value";
  case BuilderNeedSubvalue:
    return "Need subvalue in current Object or Array";
  case BuilderExternalsDisallowed:
    return "Externals are not allowed in this configuration";
  case BuilderKeyAlreadyWritten:
    return "The key of the next key/value pair is already written";
  case BuilderKeyMustBeString:
    return "The key of the next key/value pair must be a string";
  case BuilderCustomDisallowed:
    return "Custom types are not allowed in this configuration";
  case BuilderTagsDisallowed:
    return "Tagged types are not allowed in this configuration";
  case BuilderBCDDisallowed:
    return "BCD types are not allowed in this configuration";
  case ValidatorInvalidLength:
    return "Invalid length found in binary data";
  case ValidatorInvalidType:
    return "Invalid type found in binary data";
  // Leaves the switch to share the final return, which also catches a value that matches no case.
  case UnknownError:
    break;
  }
  return "Unknown error";
}

} // namespace brenmoor::tulvex

// The pointer is dereferenced without a test, so it must not be null.
std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Exception const* exception) {
  return stream << "[Exception " << exception->what() << "]";
}

// Forwards the address to the pointer overload, so the output format is defined in one place.
std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Exception const& exception) {
  return stream << &exception;
}
