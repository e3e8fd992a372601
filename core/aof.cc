#include "aof.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "json_error.h"
#include "json_reader.h"
#include "os_process.h"
#include "utf8.h"

namespace vesk {

namespace {

// ---- Lines -------------------------------------------------------------------------------------

// One line of the text: its bytes without the line feed and without one carriage return directly
// before it, whether a line feed ended it, and where the next line starts.
struct RawLine {
  std::size_t start = 0;  // offset of the line's first byte in the text
  std::size_t next = 0;   // offset just after its line feed (the text's end for the last line)
  std::string_view text;
  bool ended_by_lf = false;
};

// The line that starts at `start` (which is < text.size()).
RawLine line_at(std::string_view text, std::size_t start) {
  const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
  RawLine line;
  line.start = start;
  if (lf == nullptr) {
    line.text = text.substr(start);
    line.next = text.size();
  } else {
    const std::size_t end = static_cast<const char*>(lf) - text.data();
    line.text = text.substr(start, end - start);
    line.next = end + 1;
    line.ended_by_lf = true;
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  }
  return line;
}

// The last line with something besides white space, searched backwards from the end of `text`
// down to `floor`, which must be the start of a line. Nothing when every line from `floor` on is
// blank.
std::optional<RawLine> last_nonblank_line(std::string_view text, std::size_t floor = 0) {
  std::size_t end = text.size();  // one past the last byte of the candidate line, LF included
  while (end > floor) {
    const std::size_t body_end = text[end - 1] == '\n' ? end - 1 : end;
    std::size_t start = floor;
    if (body_end > floor) {
      const void* lf = ::memrchr(text.data() + floor, '\n', body_end - floor);
      if (lf != nullptr) start = static_cast<const char*>(lf) - text.data() + 1;
    }
    RawLine line = line_at(text, start);
    if (!trim_unicode_whitespace(line.text).empty()) return line;
    end = start;
  }
  return {};
}

// ---- Judging the last non-blank line -----------------------------------------------------------

// What becomes of the last non-blank line: an entry, a torn tail to drop with the warning, a
// corrupt line, or invalid UTF-8 that fails the whole read.
struct LastLine {
  enum Kind { Entry, Torn, Corrupt, InvalidUtf8 } kind = Entry;
  std::optional<LogEntry> entry;
  std::string message;  // the decoder's message for Torn and Corrupt
};

LastLine judge_last_line(const RawLine& raw, json::TextReader& reader) {
  std::string_view text = raw.text;
  LastLine out;

  // A crash can stop the last write inside a multi-byte character. That line was never
  // acknowledged (every acknowledged line ends with a line feed written in the same call), so it
  // is a torn tail like one cut inside its JSON, provided the bytes before the cut are a torn JSON
  // prefix. Invalid UTF-8 anywhere else fails the read.
  bool cut_in_character = false;
  const Utf8Check utf8 = check_utf8(text);
  if (!utf8.ok) {
    if (raw.ended_by_lf || !utf8.truncated_at_end) {
      out.kind = LastLine::InvalidUtf8;
      return out;
    }
    text = text.substr(0, utf8.valid_up_to);
    cut_in_character = true;
  }

  const std::string_view trimmed = trim_unicode_whitespace(text);
  auto decoded = LogEntry::deserialize(trimmed, reader);
  if (decoded) {
    if (cut_in_character) {
      out.kind = LastLine::InvalidUtf8;  // a whole entry followed by a broken character
    } else {
      out.entry = std::move(*decoded);
    }
    return out;
  }
  if (decoded.error().is_eof()) {
    out.kind = LastLine::Torn;
    out.message = decoded.error().message();
    return out;
  }
  if (cut_in_character) {
    out.kind = LastLine::InvalidUtf8;
    return out;
  }

  // Some file systems leave the space of an unfinished last write filled with NUL bytes after a
  // crash. Such a line (no line feed after it) is torn when nothing but NULs follow either nothing
  // or a torn JSON prefix.
  out.kind = LastLine::Corrupt;
  out.message = decoded.error().message();
  if (!raw.ended_by_lf && !trimmed.empty() && trimmed.back() == '\0') {
    std::string_view before_nuls = trimmed;
    while (!before_nuls.empty() && before_nuls.back() == '\0') before_nuls.remove_suffix(1);
    before_nuls = trim_unicode_whitespace(before_nuls);
    if (before_nuls.empty()) {
      out.kind = LastLine::Torn;
    } else if (auto prefix = LogEntry::deserialize(before_nuls, reader); !prefix && prefix.error().is_eof()) {
      out.kind = LastLine::Torn;
      out.message = prefix.error().message();
    }
  }
  return out;
}

EngineError invalid_utf8() { return EngineError::log_io("stream did not contain valid UTF-8"); }

void warn_torn_tail(std::uint64_t line, const std::string& path, const std::string& message) {
  // One fprintf call, so that the line is written whole even if other threads print too.
  std::fprintf(stderr, "[vesk] WARNING: ignoring truncated log tail at line %llu in %s: %s\n",
               static_cast<unsigned long long>(line), path.c_str(), message.c_str());
}

}  // namespace

// ---- Reading -----------------------------------------------------------------------------------

namespace {

// Where decoded entries go: `slot` gives the entry to decode the next line into, `commit` keeps
// it, `discard` drops it after a failed decoding. The list form decodes straight into the list,
// so a log of a million lines moves no entry; the streaming form hands each entry to its caller
// at once.
struct ListSink {
  std::vector<LogEntry>& entries;
  LogEntry& slot() { return entries.emplace_back(); }
  void commit() {}
  void discard() { entries.pop_back(); }
  void keep(LogEntry&& e) { entries.push_back(std::move(e)); }
};

struct FnSink {
  AofEntryFn fn;
  void* ctx;
  LogEntry current;
  // The next line decodes over the last entry, whatever the caller left of it: a decoding that
  // succeeds sets every field, and reuses the memory of what it overwrites.
  LogEntry& slot() { return current; }
  void commit() { fn(ctx, std::move(current)); }
  void discard() {}
  void keep(LogEntry&& e) { fn(ctx, std::move(e)); }
};

// The line rules, applied to one line at a time in file order, so that a file can be read in
// pieces without ever holding all of its text.
//
// Whether a non-blank line is the last one is known only once another non-blank line or the end
// of the text follows, and the last one alone may be a torn tail. So a line that fails to decode
// is held as pending, with both readings taken while its bytes are at hand: the corrupt-line
// error, which it becomes when a non-blank line follows, and its judgement as the last line,
// which `finish` applies otherwise.
//
// Invalid UTF-8 anywhere fails the whole read, ahead of every decoding error; only a character
// cut off by the very end of the text is left to the judgement of the last line. So after the
// first corrupt line the remaining lines are still checked (not decoded) before that error is
// reported, which gives the same outcome as checking everything first.
template <class Sink>
class LineRules {
 public:
  LineRules(const std::string& path, Sink& sink) : path_(path), sink_(sink) {}

  // A line that a line feed ended: its bytes without the line feed and without one carriage
  // return before it.
  Result<void> line(std::string_view text) {
    ++number_;
    // A line as the writer puts it has nothing to trim: an object ends it on both sides.
    const std::string_view trimmed =
        !text.empty() && text.front() == '{' && text.back() == '}' ? text : trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};  // white space only, which is valid UTF-8
    settle_pending();
    if (error_) {
      if (!check_utf8(text).ok) return fail(invalid_utf8());
      return {};
    }
    // A line that the fast path takes is ASCII, and the white space trimmed off it is valid UTF-8,
    // so only the other lines need the check before they are decoded.
    LogEntry& slot = sink_.slot();
    if (LogEntry::deserialize_fast(trimmed, slot)) {
      sink_.commit();
      return {};
    }
    if (!check_utf8(text).ok) return fail(invalid_utf8());
    if (LogEntry::deserialize_general(trimmed, reader_, slot)) {
      sink_.commit();
      return {};
    }
    sink_.discard();
    std::string corrupt = reader_.error().message();
    RawLine raw;
    raw.text = text;
    raw.ended_by_lf = true;
    pending_ = Pending{number_, std::move(corrupt), judge_last_line(raw, reader_)};
    return {};
  }

  // The end of the text, with its last line when no line feed ended it (`rest`, possibly empty).
  Result<void> finish(std::string_view rest) {
    if (!rest.empty()) {
      ++number_;
      RawLine raw;
      raw.text = rest;
      if (!trim_unicode_whitespace(rest).empty()) {
        settle_pending();
        LastLine verdict = judge_last_line(raw, reader_);
        if (verdict.kind == LastLine::InvalidUtf8) return fail(invalid_utf8());
        if (error_) return fail(std::move(*error_));
        return apply_last(number_, verdict);
      }
    }
    if (error_) return fail(std::move(*error_));
    if (pending_) return apply_last(pending_->number, pending_->as_last);
    return {};
  }

 private:
  struct Pending {
    std::uint64_t number;
    std::string corrupt_message;  // its error should a non-blank line follow
    LastLine as_last;             // its judgement should none follow
  };

  // A non-blank line follows the pending one, which is therefore corrupt.
  void settle_pending() {
    if (!pending_) return;
    if (!error_) error_ = EngineError::corrupt_log_line(pending_->number, path_, std::move(pending_->corrupt_message));
    pending_.reset();
  }

  Result<void> apply_last(std::uint64_t number, LastLine& verdict) {
    switch (verdict.kind) {
      case LastLine::Entry: sink_.keep(std::move(*verdict.entry)); break;
      case LastLine::Torn: warn_torn_tail(number, path_, verdict.message); break;
      case LastLine::Corrupt: return fail(EngineError::corrupt_log_line(number, path_, std::move(verdict.message)));
      case LastLine::InvalidUtf8: return fail(invalid_utf8());
    }
    return {};
  }

  const std::string& path_;
  Sink& sink_;
  json::TextReader reader_;  // reused line after line, so that decoding does not allocate per line
  std::uint64_t number_ = 0;
  std::optional<Pending> pending_;
  std::optional<EngineError> error_;  // the first corrupt line, reported once the rest is checked
};

// The line rules over a text held whole.
template <class Sink>
Result<void> parse_lines(std::string_view text, const std::string& path, Sink& sink) {
  LineRules<Sink> rules(path, sink);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const RawLine line = line_at(text, pos);
    if (!line.ended_by_lf) break;
    pos = line.next;
    if (auto r = rules.line(line.text); !r) return r;
  }
  return rules.finish(text.substr(pos));
}

}  // namespace

Result<std::vector<LogEntry>> parse_aof_lines(std::string_view text, const std::string& path) {
  std::vector<LogEntry> entries;
  // A typical line is well over 100 bytes; reserving avoids most regrowth on large logs.
  if (!text.empty()) entries.reserve(text.size() / 192 + 1);
  ListSink sink{entries};
  if (auto r = parse_lines(text, path, sink); !r) return fail(std::move(r.error()));
  return entries;
}

namespace {

// Reads the file from `offset` to the end through one reused buffer of at most
// AOF_READ_CHUNK_BYTES (more only while a single line is longer), handing each line to the line
// rules as soon as it is whole. The text of a large log never exists in memory at once, and the
// buffer stays in the processor's cache between the kernel's copy and the decoding.
// `on_length` learns the file's length (a hint: a writer may be appending meanwhile, and the read
// goes on until the end it finds).
template <class Sink, class OnLength>
Result<void> read_lines(const std::string& path, std::uint64_t offset, Sink& sink, OnLength on_length,
                        std::size_t chunk_bytes = AOF_READ_CHUNK_BYTES) {
  auto file = os::open_read(path);
  if (!file) return fail(file.error());
  auto length = os::file_length(*file);
  if (!length) return fail(length.error());
  // An offset past the end finds no lines, even one too large for the system to seek to.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return {};
  if (offset > 0) {
    if (auto s = os::seek_to(*file, offset); !s) return fail(s.error());
  }
  const std::uint64_t hint = *length > offset ? *length - offset : 0;
  on_length(hint);

  LineRules<Sink> rules(path, sink);
  // A small log gets a buffer of its own size; the buffer is left uninitialised.
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(hint + AOF_READ_BUFFER_BYTES, chunk_bytes));
  std::unique_ptr<char[]> buf(new char[capacity]);
  std::size_t used = 0;    // bytes in the buffer: the start of a line, without its line feed yet
  for (;;) {
    if (used == capacity) {
      // One line fills the buffer: grow it for that line.
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), buf.get(), used);
      buf = std::move(bigger);
      capacity *= 2;
    }
    auto n = os::read_some(*file, buf.get() + used, capacity - used);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Lines whole in the buffer now; the bytes before `used` hold no line feed.
    const char* const data = buf.get();
    std::size_t start = 0;
    std::size_t search = used;
    used += *n;
    while (const void* lf = std::memchr(data + search, '\n', used - search)) {
      const std::size_t end = static_cast<const char*>(lf) - data;
      std::string_view text(data + start, end - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (auto r = rules.line(text); !r) return r;
      start = search = end + 1;
    }
    used -= start;
    if (start > 0 && used > 0) std::memmove(buf.get(), data + start, used);
  }
  return rules.finish(std::string_view(buf.get(), used));
}

Result<std::vector<LogEntry>> read_log(const std::string& path, std::uint64_t offset) {
  std::vector<LogEntry> entries;
  ListSink sink{entries};
  // A typical line is well over 100 bytes; reserving avoids most regrowth on large logs.
  auto reserve = [&](std::uint64_t bytes) {
    if (bytes > 0) entries.reserve(static_cast<std::size_t>(bytes / 192 + 1));
  };
  if (auto r = read_lines(path, offset, sink, reserve); !r) return fail(std::move(r.error()));
  return entries;
}

}  // namespace

Result<std::vector<LogEntry>> read_aof(const std::string& path) { return read_log(path, 0); }

Result<std::vector<LogEntry>> read_aof_from(const std::string& path, std::uint64_t offset) {
  return read_log(path, offset);
}

Result<void> read_aof_each(const std::string& path, std::uint64_t offset, AofEntryFn on_entry, void* ctx,
                           std::size_t chunk_bytes) {
  FnSink sink{on_entry, ctx, {}};
  return read_lines(path, offset, sink, [](std::uint64_t) {}, std::max(chunk_bytes, AOF_READ_BUFFER_BYTES));
}

// ---- Writing -----------------------------------------------------------------------------------

Result<AofWriter> AofWriter::open(const std::string& path) {
  const std::string dir = os::parent_dir(path);
  if (path.find('/') != std::string::npos) {
    if (auto r = os::create_dir_all(dir); !r) return fail(r.error());
  }
  bool created = false;
  auto file = os::open_append(path, &created);
  if (!file) return fail(file.error());
  if (created) {
    // The new entry lives in the directory: without this flush, a crash could lose the whole
    // file, and with it lines that appends had already reported as durable.
    if (auto r = os::fsync_dir(dir); !r) return fail(r.error());
  }
  auto identity = os::identity(*file);
  if (!identity) return fail(identity.error());
  AofWriter writer(path, std::move(*file), *identity, os::process_id());
  writer.line_.reserve(128);
  return writer;
}

std::optional<EngineError> AofWriter::refusal() const {
  // A forked child holds a copy of the writer, descriptor and all. Its lines would interleave
  // with the parent's in one file, each process sure that the file ends where its own last line
  // did: only the opener writes.
  if (os::process_id() != owner_) {
    return EngineError::log_io("the log file " + path_ + " was opened by another process");
  }
  if (disabled_) {
    return EngineError::log_io("log writer disabled after an earlier failure: " + disabled_->detail);
  }
  return std::nullopt;
}

EngineError AofWriter::changed_by_another_process() {
  disabled_ = EngineError::log_io("the log file " + path_ + " was changed by another process");
  return *disabled_;
}

Result<void> AofWriter::repair_tail() {
  auto length = os::file_length(file_);
  if (!length) return fail(length.error());
  const std::uint64_t len = *length;
  length_ = len;
  if (len == 0) return {};

  // Read the file backwards, doubling the window, until the window holds the last non-blank line
  // whole and, should that line be torn, the end of the non-blank line before it.
  std::string window;
  std::uint64_t start = len;
  std::uint64_t chunk = AOF_READ_BUFFER_BYTES;
  std::optional<std::uint64_t> cut;  // where to cut the file, when it must be cut
  json::TextReader reader;
  for (;;) {
    const std::uint64_t from = start > chunk ? start - chunk : 0;
    std::string more(static_cast<std::size_t>(start - from), '\0');
    auto n = os::read_at(file_, more.data(), more.size(), from);
    if (!n) return fail(n.error());
    if (*n != more.size()) return fail(EngineError::log_io("log file shrank while being read"));
    window.insert(0, more);
    start = from;
    chunk *= 2;

    // While the window does not reach the start of the file, its first line may be incomplete and
    // is left out of every judgement.
    const std::size_t floor = start == 0 ? 0 : window.find('\n') + 1;
    if (start > 0 && floor == 0) continue;  // no line feed in the window yet
    const auto last = last_nonblank_line(window, floor);
    if (!last) {
      if (start > 0) continue;
      break;  // blank lines only: nothing to cut
    }
    if (judge_last_line(*last, reader).kind != LastLine::Torn) break;
    // Torn: cut just after the line feed that ends the previous non-blank line, dropping the torn
    // line with any blank lines around it.
    const auto previous = last_nonblank_line(std::string_view(window).substr(0, last->start), floor);
    if (previous) {
      cut = start + previous->next;
      break;
    }
    if (start == 0) {
      cut = 0;
      break;
    }
  }

  if (cut) {
    if (auto r = os::truncate_file(file_, *cut); !r) return r;
    if (auto r = os::fsync_file(file_); !r) {
      disabled_ = r.error();
      return r;
    }
    length_ = *cut;
    return {};
  }
  // The last line is kept (an entry, or a corrupt line that the readers will report and that must
  // not be destroyed). When it lacks its line feed, supply one so that the next line stands apart.
  char last_byte = 0;
  auto n = os::read_at(file_, &last_byte, 1, len - 1);
  if (!n) return fail(n.error());
  if (last_byte != '\n') {
    if (auto r = os::write_all(file_, "\n"); !r) return r;
    if (auto r = os::fsync_file(file_); !r) {
      disabled_ = r.error();
      return r;
    }
    length_ = len + 1;
  }
  return {};
}

Result<void> AofWriter::cut_torn_tail() {
  if (auto refused = refusal()) return fail(std::move(*refused));
  if (tail_checked_) return {};
  if (auto r = repair_tail(); !r) return r;
  tail_checked_ = true;
  return {};
}

Result<void> AofWriter::append(Event event) {
  if (auto refused = refusal()) return fail(std::move(*refused));
  // Encoded before anything touches the file: an entry that could not be read back (a time
  // outside the readable years) is refused with the file as it was.
  const LogEntry entry{LOG_ENTRY_VERSION, UtcTime::now(), std::move(event)};
  line_.clear();
  if (auto r = entry.serialize(line_); !r) return fail(EngineError::log_serialization(r.error().detail));
  line_.push_back('\n');
  if (!tail_checked_) {
    // Done at the first append rather than at open: readers open a writer too (to create a
    // missing file), and cutting there could cut a line that the engine is appending right then.
    // It also learns the length that later appends expect.
    if (auto r = repair_tail(); !r) return r;
    tail_checked_ = true;
  } else if (auto r = check_length_unchanged(); !r) {
    return r;
  }
  return write_line();
}

Result<void> AofWriter::check_length_unchanged() {
  // One fstat. Appending to a file cut inside its last line would glue the new line to the cut
  // one, and the joined line, no longer the last, would fail every later read as corrupt; a line
  // after bytes of another writer would follow lines that this writer never checked.
  auto length = os::file_length(file_);
  if (!length) return fail(length.error());
  if (*length != length_) return fail(changed_by_another_process());
  return {};
}

Result<void> AofWriter::write_line() {
  std::size_t written = 0;
  if (auto w = os::write_all(file_, line_, &written); !w) {
    if (written > 0) {
      // Part of the line reached the file. Left there, the next line would join it, and the
      // joined line would fail every later read as corrupt: cut back to where the line began,
      // which the append descriptor's position (the end of its last write) tells.
      Result<void> cut;
      if (auto end = os::position(file_); !end) {
        cut = fail(end.error());
      } else if (*end < written) {
        cut = fail(EngineError::log_io("log file shrank while a line was being written"));
      } else {
        cut = os::truncate_file(file_, *end - written);
      }
      if (cut) cut = os::fsync_file(file_);
      if (!cut) disabled_ = cut.error();
    }
    return w;
  }
  if (auto f = os::fsync_file(file_); !f) {
    disabled_ = f.error();
    return f;
  }
  length_ += line_.size();
  return check_still_at_path();
}

Result<void> AofWriter::check_still_at_path() {
  // One stat of the path, next to the flush that precedes it. A path that names the open file
  // proves that the file still has a link, so the descriptor needs no second look.
  auto at_path = os::file_at(path_);
  if (!at_path) {
    // Whether the line is where the next open reads cannot be known: refuse it, and every later
    // one, rather than report success for an event that may be lost.
    disabled_ = at_path.error();
    return fail(at_path.error());
  }
  if (!*at_path || (*at_path)->identity != identity_) {
    disabled_ = EngineError::log_io("the log file " + path_ + " was deleted or replaced while it was open");
    return fail(*disabled_);
  }
  if ((*at_path)->length == length_) return {};

  // Another process changed the file between the length check and now. Its change may have cut
  // the line just flushed, so the line cannot be reported durable. When the change came before
  // the write, the line was glued to whatever the file then ended with: unless more bytes
  // followed it, it is cut off again, so that the file ends as the other process left it.
  const std::uint64_t length_now = (*at_path)->length;
  const EngineError changed = changed_by_another_process();
  if (auto end = os::position(file_); end && *end != length_ && *end == length_now && *end >= line_.size()) {
    if (os::truncate_file(file_, *end - line_.size())) (void)os::fsync_file(file_);
  }
  return fail(changed);
}

}  // namespace vesk
