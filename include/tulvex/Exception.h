#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>

namespace brenmoor::tulvex {

/// The library's only error type: a code, a pointer to a static text and,
/// where the thrower knows it, the byte offset at which the defect was found.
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

  /// offset() of an exception that carries no place.
  static constexpr uint64_t NoOffset = ~uint64_t{0};

  /// `message` must be a text with static lifetime; it is not copied.
  Exception(ExceptionType type, char const* message) noexcept : _type(type), _message(message) {}

  /// As above, with the byte offset of the defect from the start of the
  /// input that was being read (validated bytes or JSON text).
  Exception(ExceptionType type, char const* message, uint64_t offset) noexcept
      : _type(type), _message(message), _offset(offset) {}

  /// Uses the standard text of `type`.
  explicit Exception(ExceptionType type) noexcept : Exception(type, message(type)) {}

  char const* what() const noexcept override { return _message; }

  ExceptionType errorCode() const noexcept { return _type; }

  /// Byte offset of the defect, or NoOffset when the thrower did not know it.
  /// For the validator: where the value whose check failed starts, counted
  /// from the pointer given to validate. For JSON import: the position in
  /// the JSON text.
  uint64_t offset() const noexcept { return _offset; }

  bool hasOffset() const noexcept { return _offset != NoOffset; }

  /// Standard text of a code; "Unknown error" for codes without one.
  static char const* message(ExceptionType type) noexcept;

private:
  ExceptionType _type;
  char const* _message;
  uint64_t _offset = NoOffset;
};

} // namespace brenmoor::tulvex

/// Writes "[Exception " + what() + "]".
std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Exception const* exception);
std::ostream& operator<<(std::ostream& stream, brenmoor::tulvex::Exception const& exception);
