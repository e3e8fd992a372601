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
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_buffered.h"
#include "json_error.h"
#include "json_value.h"

namespace vesk::json {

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
  bool parse_str(std::string_view& out);
  bool object_colon();
  // Object member / array element access. `first` tracks the first member.
  bool has_next_key(bool& first, bool& has);    // on true+has the reader stands on the key's quote
  bool has_next_element(bool& first, bool& has);
  // Closing a container after its members: the strict forms record errors; the quiet forms run
  // after a failure, consuming what the strict form would have consumed.
  bool end_map();
  bool end_seq();
  void end_map_quiet();
  void end_seq_quiet();
  // The error for a value of the wrong kind ahead, reading the value to describe it.
  bool peek_invalid_type(std::string_view expected);
  // Appends the next value to `doc` as one subtree.
  bool buffer_into(Buffered& doc);
  // Reader-owned buffered values for tagged enums read from text; released in LIFO order.
  Buffered& acquire_doc();
  void release_doc() { --docs_used_; }

 private:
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

  bool read_str(std::string_view& out, std::string_view expected);
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64") { return read_uint(out, UINT64_MAX, expected); }
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
  bool read_u8(std::uint8_t& out, std::string_view expected = "u8");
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
  const Buffered* doc_;
  std::uint32_t node_;
  ErrorSlot* slot_;
};

// ---- whole documents
// Reads `text` as one generic value with nothing but white space after it.
std::expected<Value, Error> parse_value(std::string_view text);
// Reads `text` as one buffered value with nothing but white space after it.
std::expected<void, Error> parse_buffered(std::string_view text, Buffered& doc);

}  // namespace vesk::json
