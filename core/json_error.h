#pragma once
// The JSON reader's and writer's error value, and the texts that data errors are built from.
//
// A syntax error always carries a position. A data error (a record refusing what it found) carries
// one only once a text reader has placed it: errors raised while decoding a buffered value stay
// unplaced (line 0) until the text reader that read the buffered value returns through a frame that
// places them, exactly where the reader then stands.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::json {

// Nesting allowed when reading: entering the 128th array or object fails.
inline constexpr int MAX_JSON_NESTING = 127;

enum class ErrorCode : std::uint8_t {
  Message,  // a data error: the text is in Error::text
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// The fixed text of a syntax error code ("EOF while parsing a list", ...); "" for Message.
std::string_view error_code_text(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::Message;
  std::string text;         // data errors only; syntax errors take their code's text
  std::uint64_t line = 0;   // 0: no position (yet)
  std::uint64_t column = 0;

  // The message without the position suffix.
  std::string_view what() const { return code == ErrorCode::Message ? std::string_view(text) : error_code_text(code); }
  // The full message: what(), then " at line {} column {}" when the line is not 0.
  std::string message() const;
  // True for the four end-of-input errors, which a torn last log line produces.
  bool is_eof() const {
    return code == ErrorCode::EofWhileParsingList || code == ErrorCode::EofWhileParsingObject ||
           code == ErrorCode::EofWhileParsingString || code == ErrorCode::EofWhileParsingValue;
  }
  bool has_position() const { return line != 0; }

  static Error data(std::string text) { return Error{ErrorCode::Message, std::move(text), 0, 0}; }
};

// ---- What was found, as data-error messages render it ("integer `5`", "string \"x\"", "map").
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, Unit } kind;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s{};

  static Unexpected null() { return {Kind::Null}; }
  static Unexpected boolean(bool v) { Unexpected x{Kind::Bool}; x.b = v; return x; }
  static Unexpected unsigned_int(std::uint64_t v) { Unexpected x{Kind::Unsigned}; x.u = v; return x; }
  static Unexpected signed_int(std::int64_t v) { Unexpected x{Kind::Signed}; x.i = v; return x; }
  static Unexpected floating(double v) { Unexpected x{Kind::Float}; x.f = v; return x; }
  static Unexpected str(std::string_view v) { Unexpected x{Kind::Str}; x.s = v; return x; }
  static Unexpected seq() { return {Kind::Seq}; }
  static Unexpected map() { return {Kind::Map}; }
};
void append_unexpected(std::string& out, const Unexpected& u);

// The data-error templates.
Error invalid_type(const Unexpected& found, std::string_view expected);
Error invalid_value(const Unexpected& found, std::string_view expected);
Error invalid_length(std::uint64_t len, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "{n} element in sequence" / "{n} elements in sequence": the expected part of too long an array.
std::string elements_in_sequence(std::uint64_t n);
// "{what} with {n} element(s)": the expected part of too short an array form.
std::string with_elements(std::string_view what, std::uint64_t n);

// Names in backticks: `a`; `a` or `b`; one of `a`, `b`, `c`.
void append_name_list(std::string& out, std::span<const std::string_view> names);

}  // namespace vesk::json
