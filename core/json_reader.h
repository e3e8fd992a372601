#pragma once
// The JSON reader: a text reader that decodes while it reads, and a source over a buffered value.
//
// Both sources offer the same decoding primitives (read_str, read_string, read_u64, read_u32,
// read_u8, read_bool, read_option, skip, fail), so a record decoder is written once as a template
// over the source type and serves both paths; the struct / tagged-enum / map / sequence helpers of
// json_decode.h do the rest. Every primitive returns false after recording the first error; a
// decoder returns false at once when a call does.
//
// Positions. A syntax error is placed where it is found. A data error found by the text reader is
// placed where the reader stands when it is raised; one raised while decoding a buffered value is
// left unplaced and gets the position of the text frame it returns through (see json_decode.h), so
// errors of a buffered object point at or just after its end.

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_buffered.h"
#include "json_error.h"
#include "json_value.h"

namespace vesk::json {

namespace detail {
// Advances `p` to the first byte that ends a plain run inside a string: a quote, a backslash, a
// control character or a non-ASCII byte. Sixteen bytes at a time while sixteen remain (never
// reading past `end`), then eight, then one.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80..0xFF are negative, so "< 0x20" also flags non-ASCII bytes.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmplt_epi8(x, space));
    const int m = _mm_movemask_epi8(hit);
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  while (end - p >= 8) {
    // The lowest flagged byte of a word is exact: a borrow only ever spills into higher bytes.
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    const std::uint64_t m = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & high;
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

}  // namespace detail

// Where a decode records its first error; later errors are dropped.
struct ErrorSlot {
  Error err;
  bool failed = false;
  bool set(Error e) {
    if (!failed) {
      err = std::move(e);
      failed = true;
    }
    return false;
  }
};

// A number as read: unsigned, negative signed, or floating point.
struct Number {
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const {
    return kind == Kind::U64 ? Unexpected::unsigned_int(u)
           : kind == Kind::I64 ? Unexpected::signed_int(i)
                               : Unexpected::floating(f);
  }
};

class TextReader {
 public:
  // `text` must outlive the reader (views into it are handed out).
  explicit TextReader(std::string_view text = {}) { reset(text); }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Starts over on a new text, keeping the buffers (so a reader reused line after line does not
  // allocate once warm).
  void reset(std::string_view text);

  bool failed() const { return slot_.failed; }
  const Error& error() const { return slot_.err; }
  ErrorSlot& slot() { return slot_; }

  // ---- decoding primitives (also on BufSource)
  // A string; `out` views the text or the reader's scratch and is valid until the next read.
  bool read_str(std::string_view& out, std::string_view expected);
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64") { return read_uint(out, UINT64_MAX, expected); }
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
  bool read_u8(std::uint8_t& out, std::string_view expected = "u8");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // Consumes a null and sets present = false; otherwise leaves the value for the caller.
  bool read_option(bool& present);
  // Reads past one well-formed value that nobody wants.
  bool skip();
  // Records a data error at the current position; returns false.
  bool fail(Error e);

  // The next value as a generic value (for a duplicate key the last value wins).
  bool read_value(Value& out);
  // The next value into `doc` (cleared first).
  bool buffer(Buffered& doc);
  // Only white space may follow.
  bool end();

  // ---- lower level, for the helpers of json_decode.h
  // Skips white space; the next byte, or -1 at the end.
  int peek_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  void bump() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Syntax errors: at the byte ahead (counted), or at what has been consumed.
  bool peek_error(ErrorCode code);
  bool error_here(ErrorCode code);
  // A data error to be placed later by the frame it returns through.
  bool fail_unplaced(Error e) { return slot_.set(std::move(e)); }
  // Gives an unplaced error the current position.
  void place();
  // One more level of arrays/objects (false: recursion limit, recorded); leave() undoes it.
  bool enter();
  void leave() { ++remaining_depth_; }
  // After the opening quote: the string's text (valid until the next read).
  bool parse_str(std::string_view& out) {
    const char* start = p_;
    p_ = detail::skip_plain(p_, end_);
    if (p_ < end_ && *p_ == '"') {  // no escape, nothing to check: a view of the text
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    return parse_str_slow(start, out);
  }
  bool object_colon() {
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return object_colon_slow();
  }
  // Object member / array element access. `first` tracks the first member.
  bool has_next_key(bool& first, bool& has) {  // on true+has the reader stands on the key's quote
    if (end_ - p_ >= 2 && !first && p_[0] == ',' && p_[1] == '"') {
      ++p_;
      has = true;
      return true;
    }
    if (p_ < end_ && *p_ == '}') {
      has = false;
      return true;
    }
    return has_next_key_slow(first, has);
  }
  bool has_next_element(bool& first, bool& has);
  // Closing a container after its members: the strict forms record errors; the quiet forms run
  // after a failure, consuming what the strict form would have consumed.
  bool end_map();
  bool end_seq();
  void end_map_quiet();
  void end_seq_quiet();
  // The error for a value of the wrong kind ahead, reading the value to describe it.
  bool peek_invalid_type(std::string_view expected);
  // A string into `doc`: by reference when it is an unchanged stretch of the text.
  void add_string(Buffered& doc, std::string_view s) {
    const std::uint32_t i = doc.push(Kind::String);
    if (s.data() >= begin_ && s.data() < end_) {
      doc.set_source_string(i, static_cast<std::size_t>(s.data() - begin_), s.size());
    } else {
      doc.set_string(i, s);
    }
  }
  // Appends the next value to `doc` as one subtree.
  bool buffer_into(Buffered& doc);
  // Reader-owned buffered values for tagged enums read from text; released in LIFO order.
  Buffered& acquire_doc();
  void release_doc() { --docs_used_; }

  // Speculative reading (json_decode.h, read_tagged): a tagged enum whose tag comes first is
  // decoded straight from the text; anything unusual abandons the attempt, and the reader is
  // rewound to its mark and reads the value the exact, buffered way. While speculating, skip()
  // refuses (an unknown member is left to the exact reading, which checks it more strictly).
  struct Mark {
    const char* p;
    int remaining_depth;
    std::size_t docs_used;
  };
  Mark mark() const { return Mark{p_, remaining_depth_, docs_used_}; }
  void rewind(const Mark& m) {
    p_ = m.p;
    remaining_depth_ = m.remaining_depth;
    docs_used_ = m.docs_used;
    slot_.failed = false;
  }
  bool speculating() const { return speculating_; }
  void set_speculating(bool on) { speculating_ = on; }
  // Whether tagged enums may be read speculatively at all (on by default; tests compare both).
  bool speculation_allowed() const { return speculation_allowed_; }
  void allow_speculation(bool on) { speculation_allowed_ = on; }
  // True when the reader stands (after white space) on an object whose first key is `key`,
  // written without escapes.
  bool object_starts_with_key(std::string_view key) {
    if (peek_ws() != '{') return false;
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    return left >= key.size() + 3 && p_[1] == '"' && std::memcmp(p_ + 2, key.data(), key.size()) == 0 &&
           p_[2 + key.size()] == '"';
  }

 private:
  bool parse_str_slow(const char* start, std::string_view& out);
  bool object_colon_slow();
  bool has_next_key_slow(bool& first, bool& has);
  // The common number: 1 to 19 digits, no leading zero, no fraction or exponent. Returns false
  // (consuming nothing) for anything else, which the full parse then reads.
  bool parse_small_uint(std::uint64_t& out) {
    const char* q = p_;
    if (q == end_ || *q < '1' || *q > '9') return false;
    std::uint64_t v = 0;
    const char* limit = end_ - q > 19 ? q + 19 : end_;
    while (q < limit && static_cast<unsigned>(*q - '0') <= 9) v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    if (q < end_ && (static_cast<unsigned>(*q - '0') <= 9 || *q == '.' || *q == 'e' || *q == 'E')) return false;
    p_ = q;
    out = v;
    return true;
  }
  bool parse_number(bool positive, Number& out);
  bool parse_ident(const char* rest);
  bool parse_escape();
  bool decode_hex(std::uint32_t& out);
  bool check_utf8();
  bool skip_str();
  bool skip_number();
  bool read_value_at(Value& out);
  void set_position(Error& e, std::size_t index) const;

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int remaining_depth_ = MAX_JSON_NESTING + 1;
  ErrorSlot slot_;
  std::string scratch_;
  std::string skip_stack_;
  std::vector<std::unique_ptr<Buffered>> docs_;
  std::size_t docs_used_ = 0;
  bool speculating_ = false;
  bool speculation_allowed_ = true;
};

// A position in a buffered value, with the slot its errors go to (errors stay unplaced).
class BufSource {
 public:
  BufSource(const Buffered& doc, std::uint32_t node, ErrorSlot& slot) : doc_(&doc), node_(node), slot_(&slot) {}

  const Buffered& doc() const { return *doc_; }
  std::uint32_t index() const { return node_; }
  const Buffered::Node& node() const { return doc_->node(node_); }
  Kind kind() const { return node().kind; }
  BufSource at(std::uint32_t node) const { return BufSource(*doc_, node, *slot_); }
  ErrorSlot& slot() const { return *slot_; }

  bool read_str(std::string_view& out, std::string_view expected) {
    const auto& n = node();
    if (n.kind != Kind::String) return fail_invalid_type(expected);
    out = doc_->str(n);
    return true;
  }
  bool read_string(std::string& out, std::string_view expected = "a string") {
    std::string_view s;
    if (!read_str(s, expected)) return false;
    out.assign(s);
    return true;
  }
  bool read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    const auto& n = node();
    if (n.kind == Kind::U64 && n.num.u <= max) {
      out = n.num.u;
      return true;
    }
    return uint_error(expected);
  }
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64") { return read_uint(out, UINT64_MAX, expected); }
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32") {
    std::uint64_t v = 0;
    if (!read_uint(v, UINT32_MAX, expected)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool read_u8(std::uint8_t& out, std::string_view expected = "u8") {
    std::uint64_t v = 0;
    if (!read_uint(v, UINT8_MAX, expected)) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
  }
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_option(bool& present) {
    present = kind() != Kind::Null;
    return true;
  }
  bool skip() { return true; }
  bool fail(Error e) { return slot_->set(std::move(e)); }
  bool fail_invalid_type(std::string_view expected) { return fail(invalid_type(doc_->unexpected(node_), expected)); }
  bool read_value(Value& out) {
    out = doc_->to_value(node_);
    return true;
  }

 private:
  // The message for a node that is no unsigned integer within range.
  bool uint_error(std::string_view expected);

  const Buffered* doc_;
  std::uint32_t node_;
  ErrorSlot* slot_;
};

// ---- whole documents
// Reads `text` as one generic value with nothing but white space after it.
std::expected<Value, Error> parse_value(std::string_view text);
// Reads `text` as one buffered value with nothing but white space after it. The buffered value
// refers to `text` for strings without escapes: `text` must outlive its use.
std::expected<void, Error> parse_buffered(std::string_view text, Buffered& doc);

}  // namespace vesk::json
