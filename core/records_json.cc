/*
 * Converts the timer records to and from JSON. Each record has a constant description: its keys or
 * variant tags in declaration order, and the type name that error messages use. json::read_struct
 * and json::read_tagged call back with a field or variant index, and the lambdas here map that
 * index onto a member. The reader templates work with either a TextReader or a BufSource, so each
 * public deserialize overload only picks an instantiation. The writers emit keys in description
 * order, with "kind" first for the tagged enums.
 */
#include "records_json.h"

#include "json_decode.h"

namespace vesk {

namespace {

using json::BufSource;
using json::StructDesc;
using json::TaggedDesc;
using json::TextReader;
using json::VariantBody;

// ---- descriptions: keys and tags in declaration order, and the names messages use

constexpr std::string_view kSpecFields[] = {"id", "schedule", "retry", "timezone", "created_at"};
// Positions here are the field indexes that read_spec's switch receives: 0 is id and 4 is
// created_at. Reordering this array without changing that switch would fill the wrong members.
constexpr StructDesc kSpec{"struct TimerSpec", kSpecFields};

constexpr std::string_view kRetryFields[] = {"max_attempts", "backoff"};
constexpr StructDesc kRetry{"struct RetryPolicy", kRetryFields};

// Tag order must follow the alternative order of Schedule's variant. serialize looks tags up by
// v.index(), and read_schedule_variant switches on the same index.
constexpr std::string_view kScheduleTags[] = {"cron", "every", "at", "after"};
// The last text is what an out-of-range integer tag is reported as expected. For example, "kind":4
// read from a buffered value yields "expected variant index 0 <= i < 4".
constexpr TaggedDesc kSchedule{"internally tagged enum Schedule", "kind", kScheduleTags, "variant index 0 <= i < 4"};
constexpr std::string_view kCronFields[] = {"expr"};
constexpr std::string_view kEveryFields[] = {"seconds"};
constexpr std::string_view kAtFields[] = {"at"};
// Index 0 is seconds and index 1 is registered_at, matching the ternary in the After branch.
constexpr std::string_view kAfterFields[] = {"seconds", "registered_at"};
constexpr StructDesc kCron{"struct variant Schedule::Cron", kCronFields};
constexpr StructDesc kEvery{"struct variant Schedule::Every", kEveryFields};
constexpr StructDesc kAt{"struct variant Schedule::At", kAtFields};
constexpr StructDesc kAfter{"struct variant Schedule::After", kAfterFields};

constexpr std::string_view kBackoffTags[] = {"fixed", "exponential", "linear"};
// Same pairing as kSchedule: tag positions must match BackoffStrategy's alternatives, and 3 is the
// first refused integer tag.
constexpr TaggedDesc kBackoff{"internally tagged enum BackoffStrategy", "kind", kBackoffTags, "variant index 0 <= i < 3"};
constexpr std::string_view kFixedFields[] = {"seconds"};
constexpr std::string_view kExponentialFields[] = {"base_seconds", "max_seconds"};
constexpr std::string_view kLinearFields[] = {"base_seconds", "step_seconds", "max_seconds"};
constexpr StructDesc kFixed{"struct variant BackoffStrategy::Fixed", kFixedFields};
constexpr StructDesc kExponential{"struct variant BackoffStrategy::Exponential", kExponentialFields};
constexpr StructDesc kLinear{"struct variant BackoffStrategy::Linear", kLinearFields};

// deserialize casts the matched position straight to TimerState, so this order must equal the
// enum's value order. Position 4 is "Orphaned".
constexpr std::string_view kStateNames[] = {"Scheduled", "Running", "Retrying", "Dead",
                                            "Orphaned",  "Paused",  "Cancelled"};

// This is the expected text shown when a time field holds a non-string, for example "invalid type:
// integer `5`, expected an RFC 3339 ...".
constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

// ---- decoding, one body for both sources

template <class Src>
bool read_time(Src& src, UtcTime& out) {
  std::string_view text;
  if (!src.read_str(text, kTimeExpected)) return false;
  // parse_time_into returns a null pointer on success or a message on failure. The message is
  // stored as a data error through src.fail, and that call's result is returned.
  if (const char* err = parse_time_into(text, out)) return src.fail(json::Error::data(err));
  return true;
}

// Indexes 0 to 2 have their own cases, and the default takes 3 (After). read_tagged refuses larger
// integer tags with kSchedule's range text before calling here.
bool read_schedule_variant(VariantBody& body, int variant, Schedule& out) {
  switch (variant) {
    case 0: {
      Cron c;
      // Cron has one field, so the field index is ignored.
      if (!json::read_struct(body, kCron, [&](auto& v, int) { return v.read_string(c.expr); })) return false;
      out.v = std::move(c);
      return true;
    }
    case 1: {
      Every e;
      if (!json::read_struct(body, kEvery, [&](auto& v, int) { return v.read_u64(e.seconds); })) return false;
      out.v = e;
      return true;
    }
    case 2: {
      At a;
      if (!json::read_struct(body, kAt, [&](auto& v, int) { return read_time(v, a.at); })) return false;
      out.v = a;
      return true;
    }
    default: {
      After a;
      if (!json::read_struct(body, kAfter, [&](auto& v, int f) {
            // Field 0 is seconds, and any other index is registered_at (field 1 of kAfterFields).
            return f == 0 ? v.read_u64(a.seconds) : read_time(v, a.registered_at);
          }))
        return false;
      out.v = a;
      return true;
    }
  }
}

bool read_backoff_variant(VariantBody& body, int variant, BackoffStrategy& out) {
  switch (variant) {
    case 0: {
      Fixed f;
      if (!json::read_struct(body, kFixed, [&](auto& v, int) { return v.read_u64(f.seconds); })) return false;
      out.v = f;
      return true;
    }
    case 1: {
      Exponential e;
      // Field 0 fills base_seconds, and field 1 fills max_seconds.
      if (!json::read_struct(body, kExponential, [&](auto& v, int i) {
            return v.read_u64(i == 0 ? e.base_seconds : e.max_seconds);
          }))
        return false;
      out.v = e;
      return true;
    }
    default: {
      Linear l;
      if (!json::read_struct(body, kLinear, [&](auto& v, int i) {
            // Indexes 0, 1 and 2 fill base, step and max, following kLinearFields.
            return v.read_u64(i == 0 ? l.base_seconds : i == 1 ? l.step_seconds : l.max_seconds);
          }))
        return false;
      out.v = l;
      return true;
    }
  }
}

template <class Src>
bool read_schedule(Src& src, Schedule& out) {
  // read_tagged resolves the "kind" tag to an index and hands over the remaining body. The tag may
  // come from a string name or, on the buffered path, an integer.
  return json::read_tagged(src, kSchedule, [&](VariantBody& body, int variant) {
    return read_schedule_variant(body, variant, out);
  });
}

template <class Src>
bool read_backoff(Src& src, BackoffStrategy& out) {
  return json::read_tagged(src, kBackoff, [&](VariantBody& body, int variant) {
    return read_backoff_variant(body, variant, out);
  });
}

template <class Src>
bool read_retry(Src& src, RetryPolicy& out) {
  // The lambda takes Src&, so nested values are read through the same source type as the outer
  // record. max_attempts is read as u32, so 4294967296 is refused.
  return json::read_struct(src, kRetry, [&](Src& v, int f) {
    return f == 0 ? v.read_u32(out.max_attempts) : read_backoff(v, out.backoff);
  });
}

template <class Src>
bool read_spec(Src& src, TimerSpec& out) {
  // Cases follow kSpecFields. The default is index 4, created_at.
  return json::read_struct(src, kSpec, [&](Src& v, int f) {
    switch (f) {
      case 0: return v.read_string(out.id);
      case 1: return read_schedule(v, out.schedule);
      case 2: return read_retry(v, out.retry);
      case 3: return v.read_string(out.timezone);
      default: return read_time(v, out.created_at);
    }
  });
}

}  // namespace

// ---- writing

void serialize(json::Writer& w, UtcTime t) {
  char buf[MAX_TIME_TEXT];
  // format_time_into writes into buf and returns the length used. The view is only valid while buf
  // lives.
  const std::string_view text(buf, format_time_into(buf, t));
  // The string is still written after refuse, so the output stays well-formed JSON and the refusal
  // alone marks the result as unusable.
  if (!is_readable_time(t)) w.refuse(EngineError::log_serialization(unreadable_time_message(t)));
  w.string(text);
}

std::string unreadable_time_message(UtcTime t) {
  return "time " + format_time(t) + " lies outside the years -262144 to 262143 that can be read back";
}

void serialize(json::Writer& w, const Schedule& schedule) {
  w.begin_object();
  w.key("kind");
  // This works because the tag table mirrors the variant order. Every is index 1, so "kind" is
  // "every".
  w.string(kScheduleTags[schedule.v.index()]);
  // Exactly one get_if matches, and its member keys follow kCronFields, kEveryFields and so on.
  if (const auto* c = std::get_if<Cron>(&schedule.v)) {
    w.key("expr");
    w.string(c->expr);
  } else if (const auto* e = std::get_if<Every>(&schedule.v)) {
    w.key("seconds");
    w.u64(e->seconds);
  } else if (const auto* a = std::get_if<At>(&schedule.v)) {
    w.key("at");
    serialize(w, a->at);
  } else if (const auto* af = std::get_if<After>(&schedule.v)) {
    w.key("seconds");
    w.u64(af->seconds);
    w.key("registered_at");
    serialize(w, af->registered_at);
  }
  w.end_object();
}

void serialize(json::Writer& w, const BackoffStrategy& backoff) {
  w.begin_object();
  w.key("kind");
  // kBackoffTags is indexed by alternative, so Linear (index 2) writes "linear".
  w.string(kBackoffTags[backoff.v.index()]);
  if (const auto* f = std::get_if<Fixed>(&backoff.v)) {
    w.key("seconds");
    w.u64(f->seconds);
  } else if (const auto* e = std::get_if<Exponential>(&backoff.v)) {
    w.key("base_seconds");
    w.u64(e->base_seconds);
    w.key("max_seconds");
    w.u64(e->max_seconds);
  } else if (const auto* l = std::get_if<Linear>(&backoff.v)) {
    w.key("base_seconds");
    w.u64(l->base_seconds);
    w.key("step_seconds");
    w.u64(l->step_seconds);
    w.key("max_seconds");
    w.u64(l->max_seconds);
  }
  w.end_object();
}

void serialize(json::Writer& w, const RetryPolicy& retry) {
  w.begin_object();
  w.key("max_attempts");
  w.u64(retry.max_attempts);
  w.key("backoff");
  serialize(w, retry.backoff);
  w.end_object();
}

// Keys are written in kSpecFields order, so compact text lists id first and created_at last.
void serialize(json::Writer& w, const TimerSpec& spec) {
  w.begin_object();
  w.key("id");
  w.string(spec.id);
  w.key("schedule");
  serialize(w, spec.schedule);
  w.key("retry");
  serialize(w, spec.retry);
  w.key("timezone");
  w.string(spec.timezone);
  w.key("created_at");
  serialize(w, spec.created_at);
  w.end_object();
}

void serialize(json::Writer& w, TimerState state) { w.string(timer_state_name(state)); }

// The members are set into a json::Value object. Its dump lists keys in sorted order, not in the
// order they are set here.
json::Value serialize(const TimerStatus& s) {
  json::Value v = json::Value::object();
  // An absent time becomes a default Value, which dumps as null. A present one becomes its
  // format_time text.
  auto time_or_null = [](const std::optional<UtcTime>& t) { return t ? json::Value(format_time(*t)) : json::Value(); };
  v.set("id", s.id);
  v.set("state", timer_state_name(s.state));
  // Each optional becomes null when empty, so all eight keys are always present.
  v.set("fn_name", s.fn_name ? json::Value(*s.fn_name) : json::Value());
  v.set("last_run_at", time_or_null(s.last_run_at));
  v.set("last_duration_ms", s.last_duration_ms ? json::Value(*s.last_duration_ms) : json::Value());
  v.set("last_status", s.last_status ? json::Value(*s.last_status) : json::Value());
  v.set("next_run_at", time_or_null(s.next_run_at));
  v.set("retries_last_7d", s.retries_last_7d);
  return v;
}

// ---- reading

bool deserialize(TextReader& src, TimerSpec& out) { return read_spec(src, out); }
// Two overloads per record instantiate the same template for the two source kinds.
bool deserialize(BufSource& src, TimerSpec& out) { return read_spec(src, out); }
bool deserialize(TextReader& src, Schedule& out) { return read_schedule(src, out); }
bool deserialize(BufSource& src, Schedule& out) { return read_schedule(src, out); }
bool deserialize(TextReader& src, RetryPolicy& out) { return read_retry(src, out); }
bool deserialize(BufSource& src, RetryPolicy& out) { return read_retry(src, out); }
bool deserialize(TextReader& src, BackoffStrategy& out) { return read_backoff(src, out); }
bool deserialize(BufSource& src, BackoffStrategy& out) { return read_backoff(src, out); }
bool deserialize(TextReader& src, UtcTime& out) { return read_time(src, out); }
bool deserialize(BufSource& src, UtcTime& out) { return read_time(src, out); }

// Only a TextReader overload exists for TimerState. read_unit_enum reports the matching position
// in kStateNames, for example "Retrying" gives 2.
bool deserialize(TextReader& src, TimerState& out) {
  int index = 0;
  if (!json::read_unit_enum(src, kStateNames, index)) return false;
  // index is only used after a successful match, so it lies within the seven names.
  out = static_cast<TimerState>(index);
  return true;
}

}  // namespace vesk
