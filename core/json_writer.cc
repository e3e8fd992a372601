/*
 * Produces JSON either as text appended to a caller's string, compact or pretty, or as a Value
 * tree built under a root. In the value form each call stores into the innermost open container on
 * stack_. In the text form each call writes separators through before_value or key, appends its
 * text, then lets after_value flush to the sink. The first failure is latched in failed_ and
 * error_ and returned by finish.
 */
#include "json_writer.h"

#include "json_number.h"

namespace vesk::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Bytes needing no escape are copied in stretches: for `a"b`, the quote appends "a", then emits
  // \", and the final append adds "b".
  std::size_t run = 0;  // start of the current stretch copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Result<void> Writer::finish() {
  // A refusal or earlier sink failure is returned again without calling the sink.
  if (failed_) return fail(error_);
  if (sink_ != nullptr && out_ != nullptr && !out_->empty()) {
    auto r = sink_(sink_ctx_, *out_);
    out_->clear();
    if (!r) {
      failed_ = true;
      error_ = r.error();
      return fail(error_);
    }
  }
  return {};
}

void Writer::refuse(EngineError e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

void Writer::indent(std::size_t level) {
  // E.g. base depth 1 and level 2 give six spaces.
  out_->append(2 * (static_cast<std::size_t>(base_depth_) + level), ' ');
}

void Writer::before_value() {
  if (root_ != nullptr) return;
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;  // the document's own value
  // An array element.
  if (has_members_.back() == '1') *out_ += ',';
  // Every element but the first gets a comma; pretty form then puts each on its own line, one
  // indent level per open container.
  if (pretty_) {
    *out_ += '\n';
    indent(has_members_.size());
  }
  has_members_.back() = '1';
}

void Writer::after_value() {
  // Checked only after whole values, so a flush never splits a token; nothing is sent once failed_
  // is set.
  if (sink_ != nullptr && out_ != nullptr && out_->size() >= threshold_ && !failed_) {
    auto r = sink_(sink_ctx_, *out_);
    out_->clear();
    if (!r) {
      failed_ = true;
      error_ = r.error();
    }
  }
}

void Writer::put(Value v) {
  if (stack_.empty()) {
    *root_ = std::move(v);
    return;
  }
  Value* top = stack_.back();
  if (top->is_object()) {
    // Uses the key from the last key() call; a repeated key replaces the earlier member.
    top->set(pending_key_, std::move(v));
  } else {
    top->push_back(std::move(v));
  }
}

void Writer::open(char c) {
  if (root_ != nullptr) {
    Value fresh = c == '{' ? Value::object() : Value::array();
    Value* slot;
    if (stack_.empty()) {
      *root_ = std::move(fresh);
      slot = root_;
    } else if (stack_.back()->is_object()) {
      slot = &stack_.back()->set(pending_key_, std::move(fresh));
    } else {
      slot = &stack_.back()->push_back(std::move(fresh));
    }
    // Only the innermost open container is ever changed, so the pointers kept for its ancestors
    // stay valid.
    stack_.push_back(slot);
    return;
  }
  before_value();
  *out_ += c;
  has_members_.push_back('0');
}

void Writer::close(char c) {
  if (root_ != nullptr) {
    stack_.pop_back();
    return;
  }
  // An empty container closes on the same line, giving [] or {}; otherwise the closing bracket
  // goes on its own line at the parent's indent.
  const bool had = has_members_.back() == '1';
  has_members_.pop_back();
  if (pretty_ && had) {
    *out_ += '\n';
    indent(has_members_.size());
  }
  *out_ += c;
  after_value();
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  if (root_ != nullptr) {
    pending_key_.assign(k);
    return;
  }
  // The key writes the member separator itself; after_key_ then stops before_value from adding
  // another.
  if (has_members_.back() == '1') *out_ += ',';
  if (pretty_) {
    *out_ += '\n';
    indent(has_members_.size());
  }
  has_members_.back() = '1';
  append_escaped(*out_, k);
  *out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  if (root_ != nullptr) return put(Value());
  before_value();
  *out_ += "null";
  after_value();
}

void Writer::boolean(bool b) {
  if (root_ != nullptr) return put(Value(b));
  before_value();
  *out_ += b ? "true" : "false";
  after_value();
}

void Writer::u64(std::uint64_t n) {
  if (root_ != nullptr) return put(Value(n));
  before_value();
  append_u64(*out_, n);
  after_value();
}

void Writer::i64(std::int64_t n) {
  if (root_ != nullptr) return put(Value(n));
  before_value();
  append_i64(*out_, n);
  after_value();
}

void Writer::f64(double d) {
  if (root_ != nullptr) return put(Value(d));
  before_value();
  append_f64(*out_, d);
  after_value();
}

void Writer::string(std::string_view s) {
  if (root_ != nullptr) return put(Value(s));
  before_value();
  append_escaped(*out_, s);
  after_value();
}

void Writer::value(const Value& v) {
  if (root_ != nullptr) return put(v);
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::U64: return u64(v.as_u64());
    case Kind::I64: return i64(v.as_i64());
    case Kind::F64: return f64(v.as_f64());
    case Kind::String: return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Kind::Object:
      begin_object();
      // Members come in map order, so keys are written in byte order.
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
}

}  // namespace vesk::json
