/*
 * Reads JSON text through a cursor (begin_, p_, end_) that a TextReader only moves forward. It
 * offers typed reads of single values, a recursive read into a Value tree, an iterative buffering
 * into a Buffered node list, and an iterative skip. Every failure goes through one error slot that
 * keeps only the first error recorded. Line and column are computed from the text only when an
 * error is stored. The tree and buffered reads bracket containers with enter() and leave(), which
 * bound nesting, while skip() keeps its own stack. BufSource reads typed values back from a
 * buffered node and reports mismatches with the same error texts.
 */
#include "json_reader.h"

#include <charconv>
#include <cstring>

namespace vesk::json {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character, which decode_hex turns into InvalidEscape.
inline int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes a code point as 1 to 4 UTF-8 bytes; U+1F600 gives F0 9F 98 80. parse_escape never passes
// a surrogate here, because it pairs surrogates or refuses them first.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void TextReader::reset(std::string_view text) {
  // The text is held as pointers and not copied, so it must outlive every read. The depth budget
  // starts one above the limit so that enter() fails when it reaches zero. docs_ keeps its objects
  // and only the count in use is reset, so they are reused.
  begin_ = text.data();
  p_ = begin_;
  end_ = begin_ + text.size();
  remaining_depth_ = MAX_JSON_NESTING + 1;
  slot_.failed = false;
  docs_used_ = 0;
  speculating_ = false;
}

void TextReader::set_position(Error& e, std::size_t index) const {
  // Lines and columns are only counted when an error needs them: the hot path never does.
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
}

bool TextReader::peek_error(ErrorCode code) {
  if (slot_.failed) return false;
  Error e{code, {}, 0, 0};
  const std::size_t len = static_cast<std::size_t>(end_ - begin_);
  set_position(e, std::min(len, offset() + 1));
  return slot_.set(std::move(e));
}

// Used once the offending input has been consumed, so the column names its last character.
bool TextReader::error_here(ErrorCode code) {
  if (slot_.failed) return false;
  Error e{code, {}, 0, 0};
  set_position(e, offset());
  return slot_.set(std::move(e));
}

// Places a data error at the current offset. peek_invalid_type reads the whole found value first,
// so its errors point at the value's last character.
bool TextReader::fail(Error e) {
  if (slot_.failed) return false;
  set_position(e, offset());
  return slot_.set(std::move(e));
}

void TextReader::place() {
  if (slot_.failed && slot_.err.line == 0) set_position(slot_.err, offset());
}

bool TextReader::enter() {
  // The 128th open container brings the budget to zero. The decrement is undone so leave() stays
  // balanced, and the error points at the opening bracket, which callers have not yet consumed.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error(ErrorCode::RecursionLimitExceeded);
  }
  return true;
}

Buffered& TextReader::acquire_doc() {
  // Documents are held by unique_ptr, so a returned reference stays valid when docs_ grows for a
  // later call within the same document.
  if (docs_used_ == docs_.size()) docs_.push_back(std::make_unique<Buffered>());
  Buffered& d = *docs_[docs_used_++];
  d.clear();
  d.set_source(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)));
  return d;
}

// ---- strings

bool TextReader::check_utf8() {
  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. A sequence cut off by
  // the end of the input is an unfinished string, not a bad one (a torn log line ends that way).
  const auto c = static_cast<unsigned char>(*p_);
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Bytes below 0xC2 are continuation bytes or would start overlong two-byte forms. The single
  // byte is consumed so that the error names it.
  if (c < 0xC2) {
    ++p_;
    return error_here(ErrorCode::InvalidUnicodeCodePoint);
  } else if (c < 0xE0) {
    need = 1;
  } else if (c < 0xF0) {
    need = 2;
    // After E0 the second byte must be at least A0, since lower values would be overlong. After ED
    // it must be at most 9F, since higher values would encode surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    need = 3;
    // After F0 the second byte must be at least 90 and after F4 at most 8F, which keeps four-byte
    // forms between U+10000 and U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++p_;
    return error_here(ErrorCode::InvalidUnicodeCodePoint);
  }
  // Only the first continuation byte has a narrowed range; later ones must be 80 to BF. On a bad
  // byte the cursor moves past it, so the error column names that byte.
  for (int k = 1; k <= need; ++k) {
    // If the sequence runs past the end of the text, the cursor moves to the end and the string
    // counts as unfinished rather than invalid.
    if (p_ + k >= end_) {
      p_ = end_;
      return error_here(ErrorCode::EofWhileParsingString);
    }
    const auto b = static_cast<unsigned char>(p_[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      p_ += k + 1;
      return error_here(ErrorCode::InvalidUnicodeCodePoint);
    }
  }
  p_ += need + 1;
  return true;
}

bool TextReader::decode_hex(std::uint32_t& out) {
  // Four characters must remain, otherwise the string is unfinished. Each digit is consumed before
  // it is checked, so an InvalidEscape column names the bad digit. "00e9" gives 0xE9.
  if (end_ - p_ < 4) {
    p_ = end_;
    return error_here(ErrorCode::EofWhileParsingString);
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_val(*p_++);
    if (v < 0) return error_here(ErrorCode::InvalidEscape);
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

// Called with the cursor just after the backslash. It appends the decoded character to scratch_,
// after the plain text that the caller has already copied there.
bool TextReader::parse_escape() {
  if (p_ == end_) return error_here(ErrorCode::EofWhileParsingString);
  const char ch = *p_++;
  switch (ch) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return error_here(ErrorCode::InvalidEscape);
  }
  std::uint32_t n;
  if (!decode_hex(n)) return false;
  // A trailing surrogate that is not preceded by a leading one is refused, using this same code.
  if (n >= 0xDC00 && n <= 0xDFFF) return error_here(ErrorCode::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by a \u escape of a trailing one.
  if (p_ == end_) return error_here(ErrorCode::EofWhileParsingString);
  if (*p_++ != '\\') return error_here(ErrorCode::UnexpectedEndOfHexEscape);
  if (p_ == end_) return error_here(ErrorCode::EofWhileParsingString);
  if (*p_++ != 'u') return error_here(ErrorCode::UnexpectedEndOfHexEscape);
  std::uint32_t n2;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here(ErrorCode::LoneLeadingSurrogateInHexEscape);
  push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// start is the first character not yet copied. A string without escapes is returned as a view into
// the input. The first escape switches to scratch_, and each plain run is then appended before the
// next escape and at the closing quote. In that case out views scratch_ and holds only until
// scratch_ changes again.
bool TextReader::parse_str_slow(const char* start, std::string_view& out) {
  bool copied = false;
  for (;;) {
    p_ = detail::skip_plain(p_, end_);
    if (p_ == end_) return error_here(ErrorCode::EofWhileParsingString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (copied) {
        scratch_.append(start, p_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    // Non-ASCII bytes are validated one whole sequence at a time and stay in the run that is later
    // viewed or copied.
    if (c >= 0x80) {
      if (!check_utf8()) return false;
      continue;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, p_);
      ++p_;
      if (!parse_escape()) return false;
      start = p_;
      continue;
    }
    // Any other byte that stopped the scan is reported as a control character, after it has been
    // consumed.
    ++p_;
    return error_here(ErrorCode::ControlCharacterWhileParsingString);
  }
}

// Checks a string after its opening quote with the same rules as parse_str_slow, except for
// surrogate pairing, but stores nothing, so scratch_ is left untouched.
bool TextReader::skip_str() {
  for (;;) {
    p_ = detail::skip_plain(p_, end_);
    if (p_ == end_) return error_here(ErrorCode::EofWhileParsingString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      if (!check_utf8()) return false;
      continue;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return error_here(ErrorCode::EofWhileParsingString);
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          // A skipped value is never turned into text, so its \u escapes are only checked for
          // form, not for surrogate pairing.
          std::uint32_t n;
          if (!decode_hex(n)) return false;
          break;
        }
        default: return error_here(ErrorCode::InvalidEscape);
      }
      continue;
    }
    // A skipped string reports the control character at its own position, where a decoded one
    // (parse_str_slow) reports the position just after it: the columns that the log's readers
    // have always given for the two.
    return error_here(ErrorCode::ControlCharacterWhileParsingString);
  }
}

// ---- literals and numbers

bool TextReader::parse_ident(const char* rest) {
  // rest is the NUL-terminated remainder of a literal whose first character was already bumped,
  // such as "ull". Running out of input gives EofWhileParsingValue and a wrong character gives
  // ExpectedSomeIdent, in both cases after the character has been consumed.
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) return error_here(ErrorCode::EofWhileParsingValue);
    if (*p_++ != *rest) return error_here(ErrorCode::ExpectedSomeIdent);
  }
  return true;
}

bool TextReader::parse_number(bool positive, Number& out) {
  // The reader stands after the sign. Integers that fit are kept exact; everything else goes
  // through from_chars on the whole text of the number, sign included.
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return error_here(ErrorCode::EofWhileParsingValue);
  // Only a non-negative integer tries parse_small_uint, and its result is kept as an exact U64.
  if (positive && parse_small_uint(out.u)) {
    out.kind = Kind::U64;
    return true;
  }
  const char first = *p_++;
  std::uint64_t sig = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by another digit. The error points at that second digit,
    // which is still unconsumed, so "01" fails at column 2.
    if (p_ < end_ && is_digit(*p_)) return peek_error(ErrorCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // The check runs before multiplying. With sig = 1844674407370955161, d = 5 still fits and
        // gives UINT64_MAX, while d = 6 sets overflow. Digits after an overflow are still
        // consumed, and the number is then read as a double.
        if (sig > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    return error_here(ErrorCode::InvalidNumber);
  }
  bool is_float = overflow;
  // nonzero records whether any significand digit is non-zero. It decides between zero and out of
  // range when the exponent overflows.
  bool nonzero = sig != 0 || overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) {
      if (*p_ != '0') nonzero = true;
      ++p_;
    }
    // A point needs at least one digit after it. At the end of input the value is unfinished;
    // otherwise the error names the character after the point.
    if (p_ == digits) return peek_error(p_ < end_ ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    bool positive_exp = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      positive_exp = *p_ == '+';
      ++p_;
    }
    if (p_ == end_) return error_here(ErrorCode::EofWhileParsingValue);
    const char e0 = *p_++;
    if (!is_digit(e0)) return error_here(ErrorCode::InvalidNumber);
    std::int32_t exp = e0 - '0';
    bool exp_overflow = false;
    while (p_ < end_ && is_digit(*p_)) {
      const int d = *p_++ - '0';
      if (exp_overflow) continue;
      // Accumulation stops before exceeding INT32_MAX (2147483647). The remaining exponent digits
      // are still consumed.
      if (exp > INT32_MAX / 10 || (exp == INT32_MAX / 10 && d > INT32_MAX % 10)) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (nonzero && positive_exp) return error_here(ErrorCode::NumberOutOfRange);
        exp_overflow = true;
        continue;
      }
      exp = exp * 10 + d;
    }
    // An exponent past 32 bits that reaches this point is negative or has a zero significand, so
    // the result is a zero carrying the number's sign.
    if (exp_overflow) {
      out.kind = Kind::F64;
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
  }
  if (!is_float) {
    if (positive) {
      out.kind = Kind::U64;
      out.u = sig;
      return true;
    }
    // The negation is done in unsigned arithmetic. sig = 2^63 becomes INT64_MIN and smaller
    // magnitudes become negative. sig = 0 gives 0, and larger magnitudes wrap to non-negative
    // values, which the check sends to F64.
    const auto neg = static_cast<std::int64_t>(0 - sig);
    if (neg >= 0) {  // -0 and magnitudes beyond the signed range are floating point
      out.kind = Kind::F64;
      out.f = -static_cast<double>(sig);
    } else {
      out.kind = Kind::I64;
      out.i = neg;
    }
    return true;
  }
  double d = 0;
  // from_chars reads the number's whole text (sign, digits, fraction and exponent) after the
  // grammar above has accepted it.
  const auto r = std::from_chars(start, p_, d);
  // The decimal magnitude is the count of integer digits from the first non-zero digit, minus each
  // zero right after the point that comes before any non-zero digit, plus the exponent. "1e400"
  // gives 1 + 400 = 401 > 0, which is out of range. "0.001e-400" gives -2 - 400, so the result is
  // a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    const char* q = positive ? start : start + 1;
    std::int64_t mag = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen_nonzero && *q == '0') {
        if (in_fraction) --mag;
        continue;
      }
      seen_nonzero = true;
      if (!in_fraction) ++mag;
    }
    if (q < p_) {
      std::int64_t e = 0;
      const char* eq = q + 1;
      bool eneg = false;
      if (*eq == '+' || *eq == '-') eneg = *eq++ == '-';
      for (; eq < p_; ++eq) e = e * 10 + (*eq - '0');
      mag += eneg ? -e : e;
    }
    if (mag > 0) return error_here(ErrorCode::NumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  }
  out.kind = Kind::F64;
  out.f = d;
  return true;
}

// Checks the same grammar as parse_number, with the cursor after any '-', without computing a
// value. A missing first digit leaves c at 0 and fails as InvalidNumber.
bool TextReader::skip_number() {
  char c = 0;
  if (p_ < end_) c = *p_++;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return peek_error(ErrorCode::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return error_here(ErrorCode::InvalidNumber);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return peek_error(ErrorCode::InvalidNumber);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    c = 0;
    if (p_ < end_) c = *p_++;
    if (!is_digit(c)) return error_here(ErrorCode::InvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// ---- structure

bool TextReader::object_colon_slow() {
  // Whitespace before the colon is allowed. End of input inside an object gives
  // EofWhileParsingObject and any other character gives ExpectedColon; both point at the peeked
  // character.
  const int c = peek_ws();
  if (c == ':') {
    bump();
    return true;
  }
  return peek_error(c < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedColon);
}

// The first call accepts '}' or a string. Later calls accept '}' or a comma followed by a string.
// When has is true the cursor stands on the key's opening quote, unconsumed, and the caller bumps
// it. When has is false the '}' is likewise left for the caller.
bool TextReader::has_next_key_slow(bool& first, bool& has) {
  int c = peek_ws();
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingObject);
  if (c == '}') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    if (c != '"') return peek_error(ErrorCode::KeyMustBeAString);
    has = true;
    return true;
  }
  if (c != ',') return peek_error(ErrorCode::ExpectedObjectCommaOrEnd);
  bump();
  c = peek_ws();
  if (c == '"') {
    has = true;
    return true;
  }
  // {"a":1,} is a trailing comma, and a comma followed by end of input is an unfinished value.
  if (c == '}') return peek_error(ErrorCode::TrailingComma);
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
  return peek_error(ErrorCode::KeyMustBeAString);
}

// Uses the same protocol for arrays. The first element may start with any character other than
// ']', and the value reader checks it.
bool TextReader::has_next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingList);
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return peek_error(ErrorCode::ExpectedListCommaOrEnd);
  bump();
  c = peek_ws();
  if (c == ']') return peek_error(ErrorCode::TrailingComma);
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
  has = true;
  return true;
}

bool TextReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    bump();
    return true;
  }
  // A comma where the object should end is a trailing comma; any other character is
  // TrailingCharacters.
  if (c == ',') return peek_error(ErrorCode::TrailingComma);
  return peek_error(c < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::TrailingCharacters);
}

bool TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    bump();
    return true;
  }
  // The comma is consumed so the next character can tell the cases apart. [1,2,] gives
  // TrailingComma, and [1,2,3] read as two elements gives TrailingCharacters at the 3.
  if (c == ',') {
    bump();
    c = peek_ws();
    return peek_error(c == ']' ? ErrorCode::TrailingComma : ErrorCode::TrailingCharacters);
  }
  return peek_error(c < 0 ? ErrorCode::EofWhileParsingList : ErrorCode::TrailingCharacters);
}

void TextReader::end_map_quiet() {
  // Consumes the closing bracket if it is there, and never reports anything.
  if (peek_ws() == '}') bump();
}

void TextReader::end_seq_quiet() {
  const int c = peek_ws();
  if (c == ']') {
    bump();
  } else if (c == ',') {
    // After a comma, only the whitespace that follows is skipped; the next character is left in
    // place.
    bump();
    peek_ws();
  }
}

bool TextReader::peek_invalid_type(std::string_view expected) {
  // The cursor must stand on the value, with whitespace already skipped. Scalars and strings are
  // read completely so that the message can show them, and a syntax error inside them takes
  // precedence. Arrays and objects are reported by kind without being consumed. End of input reads
  // as 0 and gives ExpectedSomeValue.
  const int c = p_ < end_ ? static_cast<unsigned char>(*p_) : 0;
  switch (c) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      return fail(invalid_type(Unexpected::null(), expected));
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      return fail(invalid_type(Unexpected::boolean(true), expected));
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      return fail(invalid_type(Unexpected::boolean(false), expected));
    case '-': {
      bump();
      Number n;
      if (!parse_number(false, n)) return false;
      return fail(invalid_type(n.unexpected(), expected));
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(true, n)) return false;
      return fail(invalid_type(n.unexpected(), expected));
    }
    case '"': {
      bump();
      std::string_view s;
      if (!parse_str(s)) return false;
      return fail(invalid_type(Unexpected::str(s), expected));
    }
    case '[': return fail(invalid_type(Unexpected::seq(), expected));
    case '{': return fail(invalid_type(Unexpected::map(), expected));
    default: return peek_error(ErrorCode::ExpectedSomeValue);
  }
}

// ---- primitives

bool TextReader::read_str(std::string_view& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
  // A value of the wrong kind is read and reported with its content instead of a plain syntax
  // error.
  if (c != '"') return peek_invalid_type(expected);
  bump();
  return parse_str(out);
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
  std::string_view s;
  if (!read_str(s, expected)) return false;
  // The text is copied into the caller's string, so it survives later reads.
  out.assign(s);
  return true;
}

bool TextReader::read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  // The small-integer path is tried first. Otherwise a full number is read and classified: a U64
  // above max or any negative integer is an invalid value, and a float is an invalid type. read_u8
  // given 300 reports integer `300`, given -1 reports integer `-1`, and given 1.5 reports floating
  // point `1.5`, each at the end of the number.
  const int c = peek_ws();
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
  std::uint64_t small;
  if (parse_small_uint(small)) {
    if (small > max) return fail(invalid_value(Unexpected::unsigned_int(small), expected));
    out = small;
    return true;
  }
  Number n;
  if (c == '-') {
    bump();
    if (!parse_number(false, n)) return false;
  } else if (c >= '0' && c <= '9') {
    if (!parse_number(true, n)) return false;
  } else {
    return peek_invalid_type(expected);
  }
  switch (n.kind) {
    case Kind::U64:
      if (n.u > max) return fail(invalid_value(Unexpected::unsigned_int(n.u), expected));
      out = n.u;
      return true;
    case Kind::I64: return fail(invalid_value(Unexpected::signed_int(n.i), expected));
    default: return fail(invalid_type(Unexpected::floating(n.f), expected));
  }
}

bool TextReader::read_u32(std::uint32_t& out, std::string_view expected) {
  std::uint64_t v;
  if (!read_uint(v, UINT32_MAX, expected)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool TextReader::read_u8(std::uint8_t& out, std::string_view expected) {
  std::uint64_t v;
  if (!read_uint(v, UINT8_MAX, expected)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool TextReader::read_bool(bool& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
  // out is set before the rest of the literal is checked, so it changes even when the read fails.
  if (c == 't') {
    bump();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    bump();
    out = false;
    return parse_ident("alse");
  }
  return peek_invalid_type(expected);
}

bool TextReader::read_option(bool& present) {
  // Only a null is consumed. Any other character, and also end of input, reports presence and
  // leaves the value to the next read.
  if (peek_ws() == 'n') {
    bump();
    present = false;
    return parse_ident("ull");
  }
  present = true;
  return true;
}

bool TextReader::skip() {
  // While speculating_ is set this returns false at once, without recording an error.
  if (speculating_) return false;
  // Iterative, with the open containers kept in skip_stack_: a skipped value may nest as deep as
  // it likes without touching the call stack.
  skip_stack_.clear();
  // enclosing is the innermost open container (0 at top level). It is pushed onto skip_stack_ only
  // when a nested container opens, so outer frames live in the string and the innermost one in
  // this local. For [1,{"a":2}] the stack holds '[' only while the object is open.
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
    char frame = 0;
    switch (c) {
      case 'n': bump(); if (!parse_ident("ull")) return false; break;
      case 't': bump(); if (!parse_ident("rue")) return false; break;
      case 'f': bump(); if (!parse_ident("alse")) return false; break;
      case '-': bump(); if (!skip_number()) return false; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (!skip_number()) return false;
        break;
      case '"': bump(); if (!skip_str()) return false; break;
      case '[':
      case '{':
        // A newly opened container starts with accept_comma false. In that state ']' or '}' closes
        // it as empty, and anything else begins its first element.
        if (enclosing != 0) skip_stack_ += enclosing;
        enclosing = 0;
        bump();
        frame = static_cast<char>(c);
        break;
      default: return peek_error(ErrorCode::ExpectedSomeValue);
    }
    bool accept_comma;
    // After a scalar, the container it sits in expects a comma or its closing bracket. A scalar at
    // top level finishes the skip.
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!skip_stack_.empty()) {
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      c = peek_ws();
      if (c == ',' && accept_comma) {
        bump();
        break;
      }
      // A close pops to the parent, which then expects a comma or its own close. Closing the
      // outermost container finishes the skip.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        bump();
        if (skip_stack_.empty()) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return peek_error(frame == '[' ? ErrorCode::EofWhileParsingList : ErrorCode::EofWhileParsingObject);
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? ErrorCode::ExpectedListCommaOrEnd : ErrorCode::ExpectedObjectCommaOrEnd);
      }
      break;
    }
    // In an object every value is preceded by a key string and a colon, read here so that the top
    // of the loop always starts at a value.
    if (frame == '{') {
      c = peek_ws();
      if (c != '"') return peek_error(c < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::KeyMustBeAString);
      bump();
      if (!skip_str()) return false;
      c = peek_ws();
      if (c != ':') return peek_error(c < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedColon);
      bump();
    }
    enclosing = frame;
  }
}

// Appends one value to doc as nodes in document order. A scalar is one node. A container pushes
// its node first, and doc.close() later receives that node with its element or field count. Object
// keys are string nodes stored before their values, so count is the number of fields, not nodes.
bool TextReader::buffer_into(Buffered& doc) {
  // Iterative, with this call's open containers in a fixed array: the nesting limit bounds it,
  // and a value costs no call of its own.
  struct Frame {
    std::uint32_t node;
    std::uint32_t count;
    bool object;
    bool first;
  };
  // enter() refuses the 128th open container, so at most 127 frames are ever used.
  Frame stack[MAX_JSON_NESTING + 1];
  int depth = 0;
  doc.set_source(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)));
  for (;;) {
    const int c = peek_ws();
    if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
    switch (c) {
      case 'n':
        bump();
        if (!parse_ident("ull")) return false;
        doc.push(Kind::Null);
        break;
      case 't':
      case 'f':
        bump();
        if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
        doc.at(doc.push(Kind::Bool)).b = c == 't';
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        std::uint64_t small;
        // The small-integer path is tried only for numbers that do not start with '-'.
        if (c != '-' && parse_small_uint(small)) {
          doc.at(doc.push(Kind::U64)).num.u = small;
          break;
        }
        const bool positive = c != '-';
        if (!positive) bump();
        Number n;
        if (!parse_number(positive, n)) return false;
        auto& node = doc.at(doc.push(n.kind));
        if (n.kind == Kind::U64) node.num.u = n.u;
        else if (n.kind == Kind::I64) node.num.i = n.i;
        else node.num.f = n.f;
        break;
      }
      case '"': {
        bump();
        std::string_view s;
        if (!parse_str(s)) return false;
        add_string(doc, s);
        break;
      }
      case '[':
      case '{':
        if (!enter()) return false;
        bump();
        stack[depth++] = Frame{doc.push(c == '{' ? Kind::Object : Kind::Array), 0, c == '{', true};
        break;
      default: return peek_error(ErrorCode::ExpectedSomeValue);
    }
    // Find where the next value starts, closing the containers that end here.
    for (;;) {
      if (depth == 0) return true;
      Frame& f = stack[depth - 1];
      bool has;
      if (!(f.object ? has_next_key(f.first, has) : has_next_element(f.first, has))) return false;
      if (!has) {
        // leave() balances the enter() made when this container opened; the closing bracket is
        // still unconsumed until the bump below.
        leave();
        doc.close(f.node, f.count);
        bump();  // the ']' or '}'
        --depth;
        continue;
      }
      ++f.count;
      if (f.object) {
        bump();
        std::string_view key;
        if (!parse_str(key)) return false;
        add_string(doc, key);
        if (!object_colon()) return false;
      }
      break;
    }
  }
}

bool TextReader::buffer(Buffered& doc) {
  // buffer_into adds to whatever doc already holds, so it is cleared here first. Nothing is
  // removed on failure, so a partly read document remains in doc.
  doc.clear();
  return buffer_into(doc);
}

bool TextReader::read_value_at(Value& out) {
  // Recursive: each nested container is one call, bounded by enter(). An array element is pushed
  // as null and then read in place. A field value is read into a local and moved in.
  const int c = peek_ws();
  if (c < 0) return peek_error(ErrorCode::EofWhileParsingValue);
  switch (c) {
    case 'n': bump(); out = Value(); return parse_ident("ull");
    case 't': bump(); out = Value(true); return parse_ident("rue");
    case 'f': bump(); out = Value(false); return parse_ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const bool positive = c != '-';
      if (!positive) bump();
      Number n;
      if (!parse_number(positive, n)) return false;
      out = n.kind == Kind::U64 ? Value(n.u) : n.kind == Kind::I64 ? Value(n.i) : Value(n.f);
      return true;
    }
    case '"': {
      bump();
      std::string_view s;
      if (!parse_str(s)) return false;
      out = Value(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      bump();
      out = Value::array();
      bool first = true;
      for (;;) {
        bool has;
        if (!has_next_element(first, has)) return false;
        if (!has) break;
        Value& e = out.push_back(Value());
        if (!read_value_at(e)) return false;
      }
      leave();
      bump();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      out = Value::object();
      bool first = true;
      std::string key;
      for (;;) {
        bool has;
        if (!has_next_key(first, has)) return false;
        if (!has) break;
        bump();
        std::string_view k;
        if (!parse_str(k)) return false;
        // The key is copied before the value is read, since a key view can point into scratch_,
        // which decoding the value's strings reuses.
        key.assign(k);
        if (!object_colon()) return false;
        Value v;
        if (!read_value_at(v)) return false;
        out.set(key, std::move(v));  // a later duplicate replaces the earlier value
      }
      leave();
      bump();
      return true;
    }
    default: return peek_error(ErrorCode::ExpectedSomeValue);
  }
}

bool TextReader::read_value(Value& out) { return read_value_at(out); }

bool TextReader::end() {
  // After the top-level value only whitespace may remain. The first other character gives
  // TrailingCharacters.
  if (peek_ws() >= 0) return peek_error(ErrorCode::TrailingCharacters);
  return true;
}

// ---- buffered source

bool BufSource::uint_error(std::string_view expected) {
  const auto& n = node();
  // Classifies a buffered node the same way read_uint classifies a text number: an integer is an
  // invalid value and anything else is an invalid type.
  if (n.kind == Kind::U64) return fail(invalid_value(Unexpected::unsigned_int(n.num.u), expected));
  if (n.kind == Kind::I64) return fail(invalid_value(Unexpected::signed_int(n.num.i), expected));
  return fail_invalid_type(expected);
}

bool BufSource::read_bool(bool& out, std::string_view expected) {
  const auto& n = node();
  // Any node that is not a Bool is reported as an invalid type; out is left unchanged.
  if (n.kind != Kind::Bool) return fail_invalid_type(expected);
  out = n.b;
  return true;
}

// ---- documents

std::expected<Value, Error> parse_value(std::string_view text) {
  TextReader r(text);
  Value v;
  // A document is one value followed only by whitespace. On failure the reader's stored error is
  // returned.
  if (!r.read_value(v) || !r.end()) return std::unexpected(r.error());
  return v;
}

std::expected<void, Error> parse_buffered(std::string_view text, Buffered& doc) {
  TextReader r(text);
  // The whole text must be a single value. Its nodes are stored in doc, which buffer() clears
  // first.
  if (!r.buffer(doc) || !r.end()) return std::unexpected(r.error());
  return {};
}

}  // namespace vesk::json
