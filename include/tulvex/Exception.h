#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>

namespace brenmoor::tulvex {

/// The library's only error type: a code and a pointer to a static text.
class Exception : public virtual std::exception {
 public:
  enum ExceptionType : uint32_t {
    UnknownError = 0,
    InternalError = 1,
    NotImplemented = 2,

    NoJsonEquivalent = 10,
    ParseError = 11,
    UnexpectedControlCharacter = 12,
    IndexOutOfBounds = 13,
    NumberOutOfRange = 14,
    InvalidUtf8Sequence = 15,
    InvalidAttributePath = 16,
    InvalidValueType = 17,
    DuplicateAttributeName = 18,
    NeedCustomTypeHandler = 19,
    NeedAttributeTranslator = 20,
    CannotTranslateKey = 21,
    KeyNotFound = 22,

    BuilderNotSealed = 30,
    BuilderNeedOpenObject = 31,
    BuilderNeedOpenArray = 32,
    BuilderNeedOpenCompound = 33,
    BuilderUnexpectedType = 34,
    BuilderUnexpectedValue = 35,
    BuilderNeedSubvalue = 36,
    BuilderExternalsDisallowed = 37,
    BuilderKeyAlreadyWritten = 38,
    BuilderKeyMustBeString = 39,
    BuilderCustomDisallowed = 40,
    BuilderTagsDisallowed = 41,
    BuilderBCDDisallowed = 42,

    ValidatorInvalidLength = 50,
    ValidatorInvalidType = 51,
  };

  /// `message` must be a text with static lifetime; it is not copied.
  Exception(ExceptionType type, char const* message) noexcept
      : _type(type), _message(message) {}
  /// Uses the standard text of `type`.
  explicit Exception(ExceptionType type) noexcept
      : Exception(type, message(type)) {}

  char const* what() const noexcept override { return _message; }
  ExceptionType errorCode() const noexcept { return _type; }

  /// Standard text of a code; "Unknown error" for codes without one.
  static char const* message(ExceptionType type) noexcept;

 private:
  ExceptionType _type;
  char const* _message;
};

}  // namespace brenmoor::tulvex

/// Writes "[Exception " + what() + "]".
std::ostream& operator<<(std::ostream& stream,
                         brenmoor::tulvex::Exception const* exception);
std::ostream& operator<<(std::ostream& stream,
                         brenmoor::tulvex::Exception const& exception);
