// The JSON forms of Event and LogEntry (declared in event.h).

#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "digit_words.h"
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
//
// The fixed texts between the values are compared as whole words against literals, and times and
// short numbers are read eight bytes at a time, so that a line costs no call per text and no
// branch per digit: those were the largest costs of reading a timer definition.

// Whether the n bytes at `p` are those of `s` (n >= 2). The loads cover them in at most two
// overlapping pieces per 8 bytes; with `s` a literal, the compiler folds its side to constants.
template <std::size_t n>
bool same_bytes(const char* p, const char* s) {
  static_assert(n >= 2);
  auto diff = [&]<class W>(W, std::size_t at) {
    W a, b;
    std::memcpy(&a, p + at, sizeof(W));
    std::memcpy(&b, s + at, sizeof(W));
    return a ^ b;
  };
  if constexpr (n < 4) {
    return (diff(std::uint16_t{}, 0) | diff(std::uint16_t{}, n - 2)) == 0;
  } else if constexpr (n < 8) {
    return (diff(std::uint32_t{}, 0) | diff(std::uint32_t{}, n - 4)) == 0;
  } else {
    std::uint64_t d = diff(std::uint64_t{}, n - 8);
    for (std::size_t at = 0; at + 8 < n; at += 8) d |= diff(std::uint64_t{}, at);
    return d == 0;
  }
}

// Whether `s` is the literal `lit`.
template <std::size_t N>
bool equals(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && same_bytes<N - 1>(s.data(), lit);
}

// The value of "HH" style digit pairs: byte i of the result is 10 * byte i + byte i+1 of `w`,
// whose bytes are digit values 0 to 9 (or 0 in place of a separator).
constexpr std::uint64_t digit_pairs(std::uint64_t w) { return w * 10 + (w >> 8); }

// The bytes of `w` (digits '0'-'9' where `digits` has 0xFF, the separator bytes of `pattern`
// elsewhere) as digit values with 0 at the separators, or ~0 when a byte does not fit.
constexpr std::uint64_t digit_values(std::uint64_t w, std::uint64_t pattern, std::uint64_t digits) {
  const std::uint64_t v = w ^ pattern;  // a digit's value, 0 for a matching separator
  // A separator byte fits when it is 0, and then passes the digit check too.
  const std::uint64_t bad = non_digit_bytes(v) | (v & ~digits);
  return bad == 0 ? v : ~std::uint64_t{0};
}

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
  // The alternative T of `v`, the one it holds reused: emplace would value-initialise a new one,
  // which zeroes every byte of it before its members are built. Every reader below assigns each
  // field of what this returns.
  template <class T, class V>
  static T& hold(V& v) {
    if (T* held = std::get_if<T>(&v)) return *held;
    return v.template emplace<T>();
  }

  bool event(std::string_view tag, Event& out) {
    // Compare the tag's length first: the texts differ in length except for the TIMER_* pairs.
    switch (tag.size()) {
      case 7:
        if (equals(tag, "RUN_DUE")) {
          auto& e = hold<RunDue>(out.v);
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && time("scheduled_at", e.scheduled_at);
        }
        return false;
      case 8:
        if (equals(tag, "RUN_DEAD")) {
          auto& e = hold<RunDead>(out.v);
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && time("at", e.at);
        }
        return false;
      case 10:
        if (equals(tag, "RUN_FAILED")) {
          auto& e = hold<RunFailed>(out.v);
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && time("finished_at", e.finished_at) &&
                 text("error", e.error) && u32("attempt", e.attempt);
        }
        return false;
      case 11:
        if (equals(tag, "RUN_STARTED")) {
          auto& e = hold<RunStarted>(out.v);
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && time("started_at", e.started_at) &&
                 u32("attempt", e.attempt);
        }
        return false;
      case 12:
        if (equals(tag, "RUN_RETRYING")) {
          auto& e = hold<RunRetrying>(out.v);
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && u32("attempt", e.attempt) &&
                 time("next_retry_at", e.next_retry_at);
        }
        if (equals(tag, "TIMER_PAUSED")) return timer_at<TimerPaused>(out);
        return false;
      case 13:
        if (equals(tag, "RUN_SUCCEEDED")) {
          auto& e = hold<RunSucceeded>(out.v);
          return text("timer_id", e.timer_id) && text("run_id", e.run_id) && time("finished_at", e.finished_at) &&
                 u64("duration_ms", e.duration_ms);
        }
        if (equals(tag, "TIMER_RESUMED")) return timer_at<TimerResumed>(out);
        if (equals(tag, "TIMER_CREATED")) return spec(hold<TimerCreated>(out.v).spec);
        if (equals(tag, "TIMER_UPDATED")) return spec(hold<TimerUpdated>(out.v).spec);
        return false;
      case 15:
        if (equals(tag, "TIMER_CANCELLED")) return timer_at<TimerCancelled>(out);
        return false;
      default:
        return false;
    }
  }

  // The "spec" member: a TimerSpec as the writer puts it, "id", "schedule", "retry" (with
  // "max_attempts" and "backoff"), "timezone", "created_at", each tagged enum with its "kind"
  // first.
  bool spec(TimerSpec& s) {
    std::uint64_t max_attempts;
    if (!lit(",\"spec\":{\"id\":") || !string(s.id) || !lit(",\"schedule\":{\"kind\":\"") || !schedule(s.schedule) ||
        !lit("},\"retry\":{\"max_attempts\":") || !uint(UINT32_MAX, max_attempts) ||
        !lit(",\"backoff\":{\"kind\":\"") || !backoff(s.retry.backoff) || !lit("}}") || !text("timezone", s.timezone) ||
        !time("created_at", s.created_at) || !lit("}")) {
      return false;
    }
    s.retry.max_attempts = static_cast<std::uint32_t>(max_attempts);
    return true;
  }

  // A schedule's kind after its opening quote, then its fields.
  bool schedule(Schedule& out) {
    if (lit("cron\",\"expr\":")) return string(hold<Cron>(out.v).expr);
    if (lit("every\",\"seconds\":")) return uint(UINT64_MAX, hold<Every>(out.v).seconds);
    if (lit("at\",\"at\":")) return time(hold<At>(out.v).at);
    if (lit("after\",\"seconds\":")) {
      auto& a = hold<After>(out.v);
      return uint(UINT64_MAX, a.seconds) && time("registered_at", a.registered_at);
    }
    return false;
  }

  // A back-off's kind after its opening quote, then its fields.
  bool backoff(BackoffStrategy& out) {
    if (lit("exponential\",\"base_seconds\":")) {
      auto& e = hold<Exponential>(out.v);
      return uint(UINT64_MAX, e.base_seconds) && u64("max_seconds", e.max_seconds);
    }
    if (lit("fixed\",\"seconds\":")) return uint(UINT64_MAX, hold<Fixed>(out.v).seconds);
    if (lit("linear\",\"base_seconds\":")) {
      auto& l = hold<Linear>(out.v);
      return uint(UINT64_MAX, l.base_seconds) && u64("step_seconds", l.step_seconds) &&
             u64("max_seconds", l.max_seconds);
    }
    return false;
  }

  template <class T>
  bool timer_at(Event& out) {
    auto& e = hold<T>(out.v);
    return text("timer_id", e.timer_id) && time("at", e.at);
  }

  // The texts are literals, so that every comparison has a constant length and compiles to a few
  // word compares instead of a call.
  template <std::size_t N>
  bool lit(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if constexpr (n == 1) {
      if (p_ == end_ || *p_ != s[0]) return false;
    } else {
      if (static_cast<std::size_t>(end_ - p_) < n || !same_bytes<n>(p_, s)) return false;
    }
    p_ += n;
    return true;
  }

  // `,"name":`
  template <std::size_t N>
  bool key(const char (&name)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n + 4 ||
        !(same_bytes<2>(p_, ",\"") & same_bytes<n>(p_ + 2, name) & same_bytes<2>(p_ + n + 2, "\":"))) {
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
      const std::uint64_t w = load_le64(p_);
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t b = w ^ (kOnes * '\\');
      const std::uint64_t m = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w) & kHigh;
      if (m != 0) {
        p_ += std::countr_zero(m) / 8;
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

  bool string(std::string& out) {
    std::string_view s;
    if (!plain_str(s)) return false;
    out.assign(s);
    return true;
  }

  template <std::size_t N>
  bool text(const char (&name)[N], std::string& out) {
    return key(name) && string(out);
  }

  // Digits without a leading zero, up to `max`, followed by something that ends a number. A
  // number of up to seven digits (every count of attempts, nearly every count of seconds) is read
  // from one word; longer ones, and the last few bytes of a line, digit by digit.
  bool uint(std::uint64_t max, std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t n = 0;
    const std::uint64_t v = end_ - p_ >= 8 ? load_le64(p_) ^ 0x3030303030303030ull : 0;
    const std::uint64_t others = non_digit_bytes(v);
    if (const unsigned digits = others != 0 ? std::countr_zero(others) / 8 : 0; digits > 0) {
      // The digits moved to the top bytes, behind zeros, make an eight-digit number.
      n = eight_digit_number(v << (64 - 8 * digits));
      p_ += digits;
    } else {
      for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, d, &n)) [[unlikely]] return false;
      }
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
  // the general path handles ":60"). Read at fixed positions, without a scan for the quote: the
  // date and time as three overlapping words ("YYYY-MM-", "DDTHH:MM", "HH:MM:SS"), a fraction of
  // nine digits (the usual one) as a word and a digit. The refusals are marked unlikely: without
  // that, g++ 12 took the computation of the instant for the cold path and compiled its divisions
  // by constants to hardware divisions.
  bool time(UtcTime& out) {
    if (end_ - p_ < 22 || *p_ != '"') [[unlikely]] return false;
    const char* const c = p_ + 1;  // the text, after the opening quote
    constexpr std::uint64_t kRefused = ~std::uint64_t{0};
    const std::uint64_t date = digit_values(load_le64(c), 0x2D30302D30303030ull /* "0000-00-" */, 0x00FFFF00FFFFFFFFull);
    const std::uint64_t day_hm = digit_values(load_le64(c + 8), 0x30303A3030543030ull /* "00T00:00" */, 0xFFFF00FFFF00FFFFull);
    const std::uint64_t hms = digit_values(load_le64(c + 11), 0x30303A30303A3030ull /* "00:00:00" */, 0xFFFF00FFFF00FFFFull);
    if (date == kRefused || day_hm == kRefused || hms == kRefused) [[unlikely]] return false;
    const std::uint64_t p0 = digit_pairs(date), p1 = digit_pairs(day_hm), p2 = digit_pairs(hms);
    const unsigned year = static_cast<unsigned>(p0 & 0xFF) * 100 + static_cast<unsigned>((p0 >> 16) & 0xFF);
    const unsigned month = static_cast<unsigned>((p0 >> 40) & 0xFF), day = static_cast<unsigned>(p1 & 0xFF);
    const unsigned hour = static_cast<unsigned>((p1 >> 24) & 0xFF), minute = static_cast<unsigned>((p1 >> 48) & 0xFF);
    const unsigned second = static_cast<unsigned>((p2 >> 48) & 0xFF);
    if (month - 1 > 11 || day == 0 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
      [[unlikely]] return false;
    }

    const char* q = c + 19;
    unsigned nanos = 0;
    if (*q == '.') {
      ++q;
      std::int64_t first8;
      unsigned v;
      if (end_ - q >= 11 && (first8 = eight_digits(q)) >= 0 && digit(q[8], v)) {
        nanos = static_cast<unsigned>(first8) * 10 + v;
        q += 9;
      } else {
        unsigned n = 0;
        for (; n < 9 && q < end_ && digit(*q, v); ++n, ++q) nanos = nanos * 10 + v;
        if (n == 0) [[unlikely]] return false;
        for (; n < 9; ++n) nanos *= 10;
      }
    }
    if (end_ - q < 2 || q[0] != 'Z' || q[1] != '"') [[unlikely]] return false;
    p_ = q + 2;
    out.seconds = days_from_civil_0_9999(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    out.nanos = nanos;
    return true;
  }

  static bool digit(char ch, unsigned& v) {
    v = static_cast<unsigned>(static_cast<unsigned char>(ch)) - '0';
    return v <= 9;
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
