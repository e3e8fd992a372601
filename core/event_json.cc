// The JSON forms of Event and LogEntry (declared in event.h).

#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "event.h"
#include "json_decode.h"
#include "json_error.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "records_json.h"

namespace vesk {

namespace {

// ---- Writing -----------------------------------------------------------------------------------

void put_time(json::Writer& w, std::string_view key, UtcTime t) {
  w.key(key);
  vesk::serialize(w, t);
}

void put_text(json::Writer& w, std::string_view key, std::string_view s) {
  w.key(key);
  w.string(s);
}

void put_u64(json::Writer& w, std::string_view key, std::uint64_t n) {
  w.key(key);
  w.u64(n);
}

void write_fields(json::Writer& w, const TimerCreated& e) {
  w.key("spec");
  vesk::serialize(w, e.spec);
}
void write_fields(json::Writer& w, const TimerUpdated& e) {
  w.key("spec");
  vesk::serialize(w, e.spec);
}
template <class T>
  requires std::is_same_v<T, TimerPaused> || std::is_same_v<T, TimerResumed> || std::is_same_v<T, TimerCancelled>
void write_fields(json::Writer& w, const T& e) {
  put_text(w, "timer_id", e.timer_id);
  put_time(w, "at", e.at);
}
void write_fields(json::Writer& w, const RunDue& e) {
  put_text(w, "timer_id", e.timer_id);
  put_text(w, "run_id", e.run_id);
  put_time(w, "scheduled_at", e.scheduled_at);
}
void write_fields(json::Writer& w, const RunStarted& e) {
  put_text(w, "timer_id", e.timer_id);
  put_text(w, "run_id", e.run_id);
  put_time(w, "started_at", e.started_at);
  put_u64(w, "attempt", e.attempt);
}
void write_fields(json::Writer& w, const RunSucceeded& e) {
  put_text(w, "timer_id", e.timer_id);
  put_text(w, "run_id", e.run_id);
  put_time(w, "finished_at", e.finished_at);
  put_u64(w, "duration_ms", e.duration_ms);
}
void write_fields(json::Writer& w, const RunFailed& e) {
  put_text(w, "timer_id", e.timer_id);
  put_text(w, "run_id", e.run_id);
  put_time(w, "finished_at", e.finished_at);
  put_text(w, "error", e.error);
  put_u64(w, "attempt", e.attempt);
}
void write_fields(json::Writer& w, const RunRetrying& e) {
  put_text(w, "timer_id", e.timer_id);
  put_text(w, "run_id", e.run_id);
  put_u64(w, "attempt", e.attempt);
  put_time(w, "next_retry_at", e.next_retry_at);
}
void write_fields(json::Writer& w, const RunDead& e) {
  put_text(w, "timer_id", e.timer_id);
  put_text(w, "run_id", e.run_id);
  put_time(w, "at", e.at);
}

void write_entry(json::Writer& w, const LogEntry& entry) {
  w.begin_object();
  put_u64(w, "v", entry.v);
  put_time(w, "ts", entry.ts);
  w.key("event");
  entry.event.serialize(w);
  w.end_object();
}

// ---- Reading -----------------------------------------------------------------------------------

constexpr std::string_view kTypeNames[] = {
    EVENT_TYPE_NAMES[0], EVENT_TYPE_NAMES[1], EVENT_TYPE_NAMES[2], EVENT_TYPE_NAMES[3],
    EVENT_TYPE_NAMES[4], EVENT_TYPE_NAMES[5], EVENT_TYPE_NAMES[6], EVENT_TYPE_NAMES[7],
    EVENT_TYPE_NAMES[8], EVENT_TYPE_NAMES[9], EVENT_TYPE_NAMES[10],
};
constexpr json::TaggedDesc kEventDesc{"internally tagged enum Event", "type", kTypeNames,
                                      "variant index 0 <= i < 11"};

constexpr std::string_view kSpecFields[] = {"spec"};
constexpr std::string_view kAtFields[] = {"timer_id", "at"};
constexpr std::string_view kDueFields[] = {"timer_id", "run_id", "scheduled_at"};
constexpr std::string_view kStartedFields[] = {"timer_id", "run_id", "started_at", "attempt"};
constexpr std::string_view kSucceededFields[] = {"timer_id", "run_id", "finished_at", "duration_ms"};
constexpr std::string_view kFailedFields[] = {"timer_id", "run_id", "finished_at", "error", "attempt"};
constexpr std::string_view kRetryingFields[] = {"timer_id", "run_id", "attempt", "next_retry_at"};
constexpr std::string_view kDeadFields[] = {"timer_id", "run_id", "at"};

// Indexed like Event::v.
constexpr json::StructDesc kVariantDescs[] = {
    {"struct variant Event::TimerCreated", kSpecFields},
    {"struct variant Event::TimerUpdated", kSpecFields},
    {"struct variant Event::TimerPaused", kAtFields},
    {"struct variant Event::TimerResumed", kAtFields},
    {"struct variant Event::TimerCancelled", kAtFields},
    {"struct variant Event::RunDue", kDueFields},
    {"struct variant Event::RunStarted", kStartedFields},
    {"struct variant Event::RunSucceeded", kSucceededFields},
    {"struct variant Event::RunFailed", kFailedFields},
    {"struct variant Event::RunRetrying", kRetryingFields},
    {"struct variant Event::RunDead", kDeadFields},
};

constexpr std::string_view kEntryFields[] = {"v", "ts", "event"};
constexpr json::StructDesc kEntryDesc{"struct LogEntry", kEntryFields};

// Builds variant T from the buffered rest of the event: `field(src, index, out)` decodes field
// `index` of T.
template <class T, class F>
bool read_variant(json::VariantBody& body, int variant, Event& out, F&& field) {
  T value{};
  if (!json::read_struct(body, kVariantDescs[variant], [&](json::BufSource& src, int f) { return field(src, f, value); })) {
    return false;
  }
  out.v = std::move(value);
  return true;
}

bool read_spec_variant(json::VariantBody& body, int variant, Event& out) {
  auto spec_field = [](json::BufSource& src, int, auto& e) { return vesk::deserialize(src, e.spec); };
  if (variant == 0) return read_variant<TimerCreated>(body, variant, out, spec_field);
  return read_variant<TimerUpdated>(body, variant, out, spec_field);
}

bool read_event_variant(json::VariantBody& body, int variant, Event& out) {
  switch (variant) {
    case 0:
    case 1: return read_spec_variant(body, variant, out);
    case 2:
    case 3:
    case 4: {
      auto at_field = [](json::BufSource& src, int f, auto& e) {
        return f == 0 ? src.read_string(e.timer_id) : vesk::deserialize(src, e.at);
      };
      if (variant == 2) return read_variant<TimerPaused>(body, variant, out, at_field);
      if (variant == 3) return read_variant<TimerResumed>(body, variant, out, at_field);
      return read_variant<TimerCancelled>(body, variant, out, at_field);
    }
    case 5:
      return read_variant<RunDue>(body, variant, out, [](json::BufSource& src, int f, RunDue& e) {
        switch (f) {
          case 0: return src.read_string(e.timer_id);
          case 1: return src.read_string(e.run_id);
          default: return vesk::deserialize(src, e.scheduled_at);
        }
      });
    case 6:
      return read_variant<RunStarted>(body, variant, out, [](json::BufSource& src, int f, RunStarted& e) {
        switch (f) {
          case 0: return src.read_string(e.timer_id);
          case 1: return src.read_string(e.run_id);
          case 2: return vesk::deserialize(src, e.started_at);
          default: return src.read_u32(e.attempt);
        }
      });
    case 7:
      return read_variant<RunSucceeded>(body, variant, out, [](json::BufSource& src, int f, RunSucceeded& e) {
        switch (f) {
          case 0: return src.read_string(e.timer_id);
          case 1: return src.read_string(e.run_id);
          case 2: return vesk::deserialize(src, e.finished_at);
          default: return src.read_u64(e.duration_ms);
        }
      });
    case 8:
      return read_variant<RunFailed>(body, variant, out, [](json::BufSource& src, int f, RunFailed& e) {
        switch (f) {
          case 0: return src.read_string(e.timer_id);
          case 1: return src.read_string(e.run_id);
          case 2: return vesk::deserialize(src, e.finished_at);
          case 3: return src.read_string(e.error);
          default: return src.read_u32(e.attempt);
        }
      });
    case 9:
      return read_variant<RunRetrying>(body, variant, out, [](json::BufSource& src, int f, RunRetrying& e) {
        switch (f) {
          case 0: return src.read_string(e.timer_id);
          case 1: return src.read_string(e.run_id);
          case 2: return src.read_u32(e.attempt);
          default: return vesk::deserialize(src, e.next_retry_at);
        }
      });
    default:
      return read_variant<RunDead>(body, variant, out, [](json::BufSource& src, int f, RunDead& e) {
        switch (f) {
          case 0: return src.read_string(e.timer_id);
          case 1: return src.read_string(e.run_id);
          default: return vesk::deserialize(src, e.at);
        }
      });
  }
}

// ---- The fast path -----------------------------------------------------------------------------
//
// Recovery decodes every line of the log, and nearly all of them are exactly what serialize
// wrote: the keys in declaration order, no white space, plain ASCII texts without escapes, times
// in the writer's form. FastLine reads that one form directly and gives up (returns false) at the
// first byte that differs; the general decoder then reads the line again and is the only source
// of error messages. The fast path accepts only lines that the general decoder decodes to the same
// entry, so the two cannot disagree (the tests compare them).
class FastLine {
 public:
  explicit FastLine(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  // On false, `out` holds some valid but unspecified entry.
  bool entry(LogEntry& out) {
    std::uint64_t v;
    if (!lit("{\"v\":") || !uint(UINT8_MAX, v) || !lit(",\"ts\":") || !time(out.ts) ||
        !lit(",\"event\":{\"type\":")) {
      return false;
    }
    out.v = static_cast<std::uint8_t>(v);
    std::string_view tag;
    if (!plain_str(tag) || !event(tag, out.event)) return false;
    return lit("}}") && p_ == end_;
  }

 private:
  bool event(std::string_view tag, Event& out) {
    // Compare the tag's length first: the texts differ in length except for the TIMER_* pairs.
    switch (tag.size()) {
      case 7:
        if (tag == "RUN_DUE") {
          auto& e = out.v.emplace<RunDue>();
          if (!text("timer_id", e.timer_id) || !text("run_id", e.run_id) || !time("scheduled_at", e.scheduled_at))
            return false;
          return true;
        }
        return false;
      case 8:
        if (tag == "RUN_DEAD") {
          auto& e = out.v.emplace<RunDead>();
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && time("at", e.at);
        }
        return false;
      case 10:
        if (tag == "RUN_FAILED") {
          auto& e = out.v.emplace<RunFailed>();
          if (!text("timer_id", e.timer_id) || !text("run_id", e.run_id) || !time("finished_at", e.finished_at) ||
              !text("error", e.error) || !u32("attempt", e.attempt))
            return false;
          return true;
        }
        return false;
      case 11:
        if (tag == "RUN_STARTED") {
          auto& e = out.v.emplace<RunStarted>();
          if (!text("timer_id", e.timer_id) || !text("run_id", e.run_id) || !time("started_at", e.started_at) ||
              !u32("attempt", e.attempt))
            return false;
          return true;
        }
        return false;
      case 12:
        if (tag == "RUN_RETRYING") {
          auto& e = out.v.emplace<RunRetrying>();
          if (!text("timer_id", e.timer_id) || !text("run_id", e.run_id) || !u32("attempt", e.attempt) ||
              !time("next_retry_at", e.next_retry_at))
            return false;
          return true;
        }
        if (tag == "TIMER_PAUSED") return timer_at<TimerPaused>(out);
        return false;
      case 13:
        if (tag == "RUN_SUCCEEDED") {
          auto& e = out.v.emplace<RunSucceeded>();
          if (!text("timer_id", e.timer_id) || !text("run_id", e.run_id) || !time("finished_at", e.finished_at) ||
              !key("duration_ms") || !uint(UINT64_MAX, e.duration_ms))
            return false;
          return true;
        }
        if (tag == "TIMER_RESUMED") return timer_at<TimerResumed>(out);
        if (tag == "TIMER_CREATED") return key("spec") && spec(out.v.emplace<TimerCreated>().spec);
        if (tag == "TIMER_UPDATED") return key("spec") && spec(out.v.emplace<TimerUpdated>().spec);
        return false;
      case 15:
        if (tag == "TIMER_CANCELLED") return timer_at<TimerCancelled>(out);
        return false;
      default:
        return false;
    }
  }

  // A TimerSpec as the writer puts it: "id", "schedule", "retry" (with "max_attempts" and
  // "backoff"), "timezone", "created_at", each tagged enum with its "kind" first.
  bool spec(TimerSpec& s) {
    std::string_view id;
    std::uint64_t max_attempts;
    if (!lit("{\"id\":") || !plain_str(id) || !key("schedule") || !schedule(s.schedule) || !key("retry") ||
        !lit("{\"max_attempts\":") || !uint(UINT32_MAX, max_attempts) || !key("backoff") ||
        !backoff(s.retry.backoff) || !lit("}") || !text("timezone", s.timezone) ||
        !time("created_at", s.created_at) || !lit("}")) {
      return false;
    }
    s.id.assign(id);
    s.retry.max_attempts = static_cast<std::uint32_t>(max_attempts);
    return true;
  }

  bool schedule(Schedule& out) {
    std::string_view kind;
    if (!lit("{\"kind\":") || !plain_str(kind)) return false;
    bool ok = false;
    if (kind == "cron") {
      ok = text("expr", out.v.emplace<Cron>().expr);
    } else if (kind == "every") {
      ok = u64("seconds", out.v.emplace<Every>().seconds);
    } else if (kind == "at") {
      ok = time("at", out.v.emplace<At>().at);
    } else if (kind == "after") {
      auto& a = out.v.emplace<After>();
      ok = u64("seconds", a.seconds) && time("registered_at", a.registered_at);
    }
    return ok && lit("}");
  }

  bool backoff(BackoffStrategy& out) {
    std::string_view kind;
    if (!lit("{\"kind\":") || !plain_str(kind)) return false;
    bool ok = false;
    if (kind == "exponential") {
      auto& e = out.v.emplace<Exponential>();
      ok = u64("base_seconds", e.base_seconds) && u64("max_seconds", e.max_seconds);
    } else if (kind == "fixed") {
      ok = u64("seconds", out.v.emplace<Fixed>().seconds);
    } else if (kind == "linear") {
      auto& l = out.v.emplace<Linear>();
      ok = u64("base_seconds", l.base_seconds) && u64("step_seconds", l.step_seconds) &&
           u64("max_seconds", l.max_seconds);
    }
    return ok && lit("}");
  }

  template <class T>
  bool timer_at(Event& out) {
    auto& e = out.v.emplace<T>();
    return text("timer_id", e.timer_id) && time("at", e.at);
  }

  // The texts are literals, so that every comparison has a constant length and compiles to a few
  // word compares instead of a call.
  template <std::size_t N>
  bool lit(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }

  // `,"name":`
  template <std::size_t N>
  bool key(const char (&name)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n + 4 || p_[0] != ',' || p_[1] != '"' ||
        std::memcmp(p_ + 2, name, n) != 0 || p_[n + 2] != '"' || p_[n + 3] != ':') {
      return false;
    }
    p_ += n + 4;
    return true;
  }

  // A string of printable ASCII without escapes: exactly its bytes, whichever decoder reads it.
  bool plain_str(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    // Eight bytes at a time: the lowest flagged byte is the first quote, backslash, control byte
    // or non-ASCII byte (flags above a true one may be false, and are never looked at).
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t b = w ^ (kOnes * '\\');
      const std::uint64_t m = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w) & kHigh;
      if (m != 0) {
        p_ += (std::endian::native == std::endian::little ? std::countr_zero(m) : std::countl_zero(m)) / 8;
        break;
      }
      p_ += 8;
    }
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }

  template <std::size_t N>
  bool text(const char (&name)[N], std::string& out) {
    std::string_view s;
    if (!key(name) || !plain_str(s)) return false;
    out.assign(s);
    return true;
  }

  // Digits without a leading zero, up to `max`, followed by something that ends a number.
  bool uint(std::uint64_t max, std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t n = 0;
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, d, &n)) [[unlikely]] return false;
    }
    const std::size_t len = static_cast<std::size_t>(p_ - start);
    if (len == 0 || (len > 1 && *start == '0') || n > max) return false;
    if (p_ == end_ || (*p_ != ',' && *p_ != '}')) return false;  // a fraction or exponent follows
    out = n;
    return true;
  }

  template <std::size_t N>
  bool u64(const char (&name)[N], std::uint64_t& out) {
    return key(name) && uint(UINT64_MAX, out);
  }

  template <std::size_t N>
  bool u32(const char (&name)[N], std::uint32_t& out) {
    std::uint64_t n;
    if (!key(name) || !uint(UINT32_MAX, n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }

  template <std::size_t N>
  bool time(const char (&name)[N], UtcTime& out) {
    return key(name) && time(out);
  }

  // "YYYY-MM-DDTHH:MM:SS" with an optional fraction of 1 to 9 digits, then "Z", in a JSON string:
  // the writer's form, read with the ranges that parse_time applies to it (no leap second here:
  // the general path handles ":60"). Read at fixed positions, without a scan for the quote.
  // The refusals are marked unlikely: g++ 12 otherwise took the block that computes the instant,
  // behind twenty predicted exits, for a cold one and compiled its divisions by constants to
  // hardware divisions, about a fifth of the time of reading a whole run line.
  bool time(UtcTime& out) {
    const char* c = p_ + 1;  // the text, after the opening quote
    if (end_ - p_ < 22 || *p_ != '"') [[unlikely]] return false;
    auto digit = [](char ch, unsigned& v) {
      v = static_cast<unsigned>(static_cast<unsigned char>(ch)) - '0';
      return v <= 9;
    };
    unsigned d[14];
    static constexpr std::uint8_t kAt[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (int i = 0; i < 14; ++i) {
      if (!digit(c[kAt[i]], d[i])) [[unlikely]] return false;
    }
    if (c[4] != '-' || c[7] != '-' || c[10] != 'T' || c[13] != ':' || c[16] != ':') [[unlikely]] return false;
    const unsigned year = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
    const unsigned month = d[4] * 10 + d[5], day = d[6] * 10 + d[7];
    const unsigned hour = d[8] * 10 + d[9], minute = d[10] * 10 + d[11], second = d[12] * 10 + d[13];
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
      [[unlikely]] return false;
    }
    const char* q = c + 19;
    unsigned nanos = 0;
    if (*q == '.') {
      ++q;
      unsigned n = 0, v;
      for (; n < 9 && q < end_ && digit(*q, v); ++n, ++q) nanos = nanos * 10 + v;
      if (n == 0) [[unlikely]] return false;
      for (; n < 9; ++n) nanos *= 10;
    }
    if (end_ - q < 2 || q[0] != 'Z' || q[1] != '"') [[unlikely]] return false;
    p_ = q + 2;
    out.seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    out.nanos = nanos;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

void Event::serialize(json::Writer& w) const {
  w.begin_object();
  put_text(w, "type", type_name());
  std::visit([&](const auto& e) { write_fields(w, e); }, v);
  w.end_object();
}

bool Event::deserialize(json::TextReader& r, Event& out) {
  return json::read_tagged(r, kEventDesc, [&](json::VariantBody& body, int variant) {
    return read_event_variant(body, variant, out);
  });
}

Result<void> LogEntry::serialize(std::string& out) const {
  json::Writer w(out);
  write_entry(w, *this);
  return w.finish();
}

Result<void> LogEntry::serialize(json::Value& out) const {
  out = json::Value();
  json::Writer w(out);
  write_entry(w, *this);
  return w.finish();
}

bool LogEntry::deserialize(std::string_view line, json::TextReader& reader, LogEntry& out) {
  return deserialize_fast(line, out) || deserialize_general(line, reader, out);
}

bool LogEntry::deserialize_fast(std::string_view line, LogEntry& out) { return FastLine(line).entry(out); }

bool LogEntry::deserialize_general(std::string_view line, json::TextReader& reader, LogEntry& out) {
  auto done = json::read_document(reader, line, [&](json::TextReader& r) {
    return json::read_struct(r, kEntryDesc, [&](json::TextReader& field, int f) {
      switch (f) {
        case 0: return field.read_u8(out.v);
        case 1: return vesk::deserialize(field, out.ts);
        default: return Event::deserialize(field, out.event);
      }
    });
  });
  return done.has_value();
}

std::expected<LogEntry, json::Error> LogEntry::deserialize(std::string_view line, json::TextReader& reader) {
  LogEntry entry;
  if (!deserialize(line, reader, entry)) return std::unexpected(reader.error());
  return entry;
}

std::expected<LogEntry, json::Error> LogEntry::deserialize(std::string_view line) {
  json::TextReader reader;
  return deserialize(line, reader);
}

}  // namespace vesk
