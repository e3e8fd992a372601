#pragma once
// The JSON writer in its three forms: compact text, pretty text at a depth, and a JSON value.
// Records write themselves once, through this one interface, and get all three forms.
//
//   std::string line;
//   json::Writer w(line);                 // compact, appended to `line`
//   w.begin_object(); w.key("a"); w.u64(1); w.end_object();
//
// Texts are appended to a caller-owned std::string that must outlive the writer. A text writer
// may be given a sink (e.g. a file): it then hands the buffered text over whenever it grows past
// a threshold and at finish(); writing fails only when the sink fails, with the sink's own error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.h"
#include "json_value.h"

namespace vesk::json {

// Appends `s` as a JSON string: quotes, \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx;
// everything else (the slash, 0x7F, non-ASCII) as it is.
void append_escaped(std::string& out, std::string_view s);

class Writer {
 public:
  // Compact text appended to `out`.
  explicit Writer(std::string& out) : out_(&out) {}
  // Pretty text appended to `out`, as if the first value stood at nesting `depth` (two spaces of
  // indent per level).
  static Writer pretty(std::string& out, int depth = 0) {
    Writer w(out);
    w.pretty_ = true;
    w.base_depth_ = depth;
    return w;
  }
  // Builds a JSON value into `root` (which must outlive the writer); objects sort their keys.
  explicit Writer(Value& root) : root_(&root) {}

  // A text writer's destination beyond the string: called with the text so far (which is then
  // cleared) once it exceeds `threshold` bytes, and by finish(). `ctx` is the caller's.
  using SinkFn = Result<void> (*)(void* ctx, std::string_view text);
  void set_sink(SinkFn fn, void* ctx, std::size_t threshold = 64 * 1024) {
    sink_ = fn;
    sink_ctx_ = ctx;
    threshold_ = threshold;
  }
  // Hands the remaining text to the sink, if any; returns the first sink failure.
  Result<void> finish();
  bool failed() const { return failed_; }
  // Marks the text as one that must not be stored: a record found a value that its reader would
  // refuse. The sink gets nothing more and finish() returns the first such error (or sink failure).
  void refuse(EngineError e);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);  // negative values; others may be written with u64
  void f64(double d);
  void string(std::string_view s);
  void value(const Value& v);

  // The form this writer produces, for records that must differ by form (none do today).
  bool is_value() const { return root_ != nullptr; }
  bool is_pretty() const { return pretty_; }

 private:
  void before_value();
  void after_value();
  void open(char c);
  void close(char c);
  void put(Value v);
  void indent(std::size_t level);

  std::string* out_ = nullptr;
  bool pretty_ = false;
  int base_depth_ = 0;
  bool after_key_ = false;
  // Per open container: '1' once it has a member. A string, so the usual shallow nesting needs
  // no allocation.
  std::string has_members_;

  Value* root_ = nullptr;
  std::vector<Value*> stack_;  // open containers of the value form
  std::string pending_key_;

  SinkFn sink_ = nullptr;
  void* sink_ctx_ = nullptr;
  std::size_t threshold_ = 0;
  bool failed_ = false;
  EngineError error_{};
};

}  // namespace vesk::json
