/*
 * Turns error codes and found values into the message texts of the JSON error value. Syntax errors
 * get one fixed text per code. Data errors are built from templates that render what was found
 * (its kind, plus the value itself for scalars and strings) and what was expected. message() adds
 * the position once a reader has set one. Strings found in the input are shown quoted and escaped,
 * so control characters and invisible marks stay visible in a message. Number texts come from the
 * append helpers of the number module.
 */
#include "json_error.h"

#include "json_number.h"

namespace vesk::json {

// Message has no fixed text because a data error keeps its own text in Error::text; the return
// after the switch covers a value outside the enumerators.
std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::Message: return "";
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::ExpectedDoubleQuote: return "expected `\"`";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

std::string Error::message() const {
  std::string out(what());
  if (line != 0) {
    out += " at line ";
    append_u64(out, line);
    out += " column ";
    append_u64(out, column);
  }
  return out;
}

namespace {

// Decodes one UTF-8 character of valid text; returns its length.
int decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte alone picks the length (4 from 0xF0, 3 from 0xE0, otherwise 2) and continuation
  // bytes are not checked, which is why the text must already be valid.
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the view yields U+FFFD and consumes only the lead byte, so
  // the caller still moves forward.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The lead byte keeps 5, 4 or 3 payload bits and each continuation byte adds 6. For E2 80 8B:
  // 0x2, then 0x80, then 0x200B.
  cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Characters that a found string shows as escapes: control characters and the invisible
// separators and marks that would otherwise hide inside a message.
bool shown_escaped(char32_t c) {
  // The ranges are C0 controls, DEL through no-break space, the soft hyphen, combining diacritical
  // marks, zero-width and direction marks, line and paragraph separators with the embedding and
  // override controls, word joiner and invisible operators, and the byte order mark.
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0xFEFF;
}

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // i advances by the decoded length, so a multi-byte character is always copied or escaped whole.
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    switch (ch) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    char32_t cp;
    const int len = decode_utf8(s, i, cp);
    if (shown_escaped(cp)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned d = (cp >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
          out += hex[d];
          started = true;
        }
      }
      out += '}';
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
}

}  // namespace

void append_unexpected(std::string& out, const Unexpected& u) {
  // Scalars show their value in backticks ("integer `5`", "boolean `true`"). A string shows its
  // escaped, quoted form, and containers and null show only their kind. Floats go through
  // append_f64, so a non-finite one reads "floating point `null`".
  switch (u.kind) {
    case Unexpected::Kind::Null: out += "null"; return;
    case Unexpected::Kind::Bool: out += u.b ? "boolean `true`" : "boolean `false`"; return;
    case Unexpected::Kind::Unsigned:
      out += "integer `";
      append_u64(out, u.u);
      out += '`';
      return;
    case Unexpected::Kind::Signed:
      out += "integer `";
      append_i64(out, u.i);
      out += '`';
      return;
    case Unexpected::Kind::Float:
      out += "floating point `";
      append_f64(out, u.f);
      out += '`';
      return;
    case Unexpected::Kind::Str:
      out += "string ";
      append_debug_string(out, u.s);
      return;
    case Unexpected::Kind::Seq: out += "sequence"; return;
    case Unexpected::Kind::Map: out += "map"; return;
    case Unexpected::Kind::Unit: out += "unit value"; return;
  }
}

Error invalid_type(const Unexpected& found, std::string_view expected) {
  std::string t = "invalid type: ";
  append_unexpected(t, found);
  t += ", expected ";
  t += expected;
  return Error::data(std::move(t));
}

// Same shape as invalid_type, but used when the kind fits and the value does not. A u8 given 300
// gives "invalid value: integer `300`, expected ...".
Error invalid_value(const Unexpected& found, std::string_view expected) {
  std::string t = "invalid value: ";
  append_unexpected(t, found);
  t += ", expected ";
  t += expected;
  return Error::data(std::move(t));
}

// Length 3 with expected "2 elements in sequence" gives "invalid length 3, expected 2 elements in
// sequence".
Error invalid_length(std::uint64_t len, std::string_view expected) {
  std::string t = "invalid length ";
  append_u64(t, len);
  t += ", expected ";
  t += expected;
  return Error::data(std::move(t));
}

// The field name goes into the text as given, wrapped in backticks and not escaped.
Error missing_field(std::string_view field) {
  std::string t = "missing field `";
  t += field;
  t += '`';
  return Error::data(std::move(t));
}

Error duplicate_field(std::string_view field) {
  std::string t = "duplicate field `";
  t += field;
  t += '`';
  return Error::data(std::move(t));
}

// With expected names a and b this gives "unknown variant `x`, expected `a` or `b`"; the list
// wording comes from append_name_list.
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string t = "unknown variant `";
  t += variant;
  t += "`, expected ";
  append_name_list(t, expected);
  return Error::data(std::move(t));
}

std::string elements_in_sequence(std::uint64_t n) {
  std::string t;
  append_u64(t, n);
  // Only exactly 1 takes the singular, so 0 reads "0 elements in sequence".
  t += n == 1 ? " element in sequence" : " elements in sequence";
  return t;
}

std::string with_elements(std::string_view what, std::uint64_t n) {
  std::string t(what);
  t += " with ";
  append_u64(t, n);
  t += n == 1 ? " element" : " elements";
  return t;
}

void append_name_list(std::string& out, std::span<const std::string_view> names) {
  // Names are wrapped in backticks but not escaped. An empty span passes both special cases and
  // appends just "one of ".
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
    return;
  }
  if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return;
  }
  // Three or more names read "one of `a`, `b`, `c`".
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
}

}  // namespace vesk::json
