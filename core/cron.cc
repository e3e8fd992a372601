#include "cron.h"

#include <cstddef>
#include <string>

#include "utc_time.h"
#include "zones.h"

namespace vesk {

namespace {

constexpr std::uint64_t kLargestNumber = 4294967295;

struct FieldRule {
  int lo, hi;
  bool month_names;
  bool day_names;
  bool question;  // "?" stands for "*" (the two day fields only)
};

// The user's fields in order; the second and the year are not written by users.
constexpr FieldRule kMinute{0, 59, false, false, false};
constexpr FieldRule kHour{0, 23, false, false, false};
constexpr FieldRule kDayOfMonth{1, 31, false, false, true};
constexpr FieldRule kMonth{1, 12, true, false, false};
constexpr FieldRule kDayOfWeek{1, 7, false, true, true};

struct Name {
  std::string_view text;
  int value;
};
constexpr Name kMonthNames[] = {
    {"jan", 1},  {"january", 1},   {"feb", 2},  {"february", 2}, {"mar", 3},  {"march", 3},
    {"apr", 4},  {"april", 4},     {"may", 5},  {"jun", 6},      {"june", 6}, {"jul", 7},
    {"july", 7}, {"aug", 8},       {"august", 8}, {"sep", 9},    {"september", 9},
    {"oct", 10}, {"october", 10},  {"nov", 11}, {"november", 11}, {"dec", 12}, {"december", 12},
};
constexpr Name kDayNames[] = {
    {"sun", 1},   {"sunday", 1},   {"mon", 2},       {"monday", 2},   {"tue", 3},
    {"tues", 3},  {"tuesday", 3},  {"wed", 4},       {"wednesday", 4}, {"thu", 5},
    {"thurs", 5}, {"thursday", 5}, {"fri", 6},       {"friday", 6},   {"sat", 7},
    {"saturday", 7},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A recursive-descent reader of the user's text. White space separates fields, but may also
// stand around a number or a name inside a field ("1 - 5" is one field), so fields are found by
// the grammar, not by splitting on white space.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool parse(CronSets& out) {
    ValueSet* sets[] = {&out.minute, &out.hour, &out.day_of_month, &out.month, &out.day_of_week};
    const FieldRule* rules[] = {&kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
    int fields = 0;
    for (;;) {
      skip_space();
      if (at_end()) break;
      if (fields == 5) return false;  // six or more fields
      if (!field(*sets[fields], *rules[fields])) return false;
      ++fields;
    }
    if (fields < 4) return false;
    if (fields == 4) fill(out.day_of_week);  // four fields: every day of the week
    out.second.add(0);
    fill(out.year);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool skip_space() {
    const std::size_t from = i_;
    while (!at_end() && is_space(s_[i_])) ++i_;
    return i_ != from;
  }
  static void fill(ValueSet& set) {
    for (int v = set.lo(); v <= set.hi(); ++v) set.add(v);
  }

  // Decimal digits at the cursor; false when there are none or the value exceeds 2^32 - 1
  // (leading zeros do not count against that).
  bool number(std::uint64_t& value) {
    if (!is_digit(peek())) return false;
    value = 0;
    while (is_digit(peek())) {
      value = value * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
      if (value > kLargestNumber) return false;
    }
    return true;
  }

  // A number in the field's range or, where the field has them, a name. `named` tells which.
  bool atom(const FieldRule& rule, int& value, bool& named) {
    if (is_digit(peek())) {
      std::uint64_t v;
      if (!number(v) || v < static_cast<std::uint64_t>(rule.lo) || v > static_cast<std::uint64_t>(rule.hi)) {
        return false;
      }
      value = static_cast<int>(v);
      named = false;
      return true;
    }
    if (!is_letter(peek())) return false;
    const std::size_t from = i_;
    while (is_letter(peek())) ++i_;
    const std::string_view word = s_.substr(from, i_ - from);
    if (word.size() > 9) return false;  // longer than any name
    char lower[9];
    for (std::size_t k = 0; k < word.size(); ++k) lower[k] = static_cast<char>(word[k] | 0x20);
    const std::string_view key(lower, word.size());
    named = true;
    if (rule.month_names) {
      for (const Name& n : kMonthNames) {
        if (n.text == key) return value = n.value, true;
      }
    }
    if (rule.day_names) {
      for (const Name& n : kDayNames) {
        if (n.text == key) return value = n.value, true;
      }
    }
    return false;
  }

  // "/" has been read: the step, white space allowed before its digits.
  bool step(std::uint64_t& s) {
    skip_space();
    return number(s) && s >= 1;
  }

  bool field(ValueSet& set, const FieldRule& rule) {
    bool space_before = false;
    for (;;) {
      int first = 0, last = 0;
      std::uint64_t stride = 1;
      bool ends_in_word;  // a number or a name ends the element, so white space may follow
      const char c = peek();
      if (c == '*' || c == '?') {
        // White space may stand only around numbers and names inside a field.
        if (space_before || (c == '?' && !rule.question)) return false;
        ++i_;
        first = rule.lo;
        last = rule.hi;
        ends_in_word = false;
        if (peek() == '/') {
          ++i_;
          if (!step(stride)) return false;
          ends_in_word = true;
        }
      } else {
        bool named;
        if (!atom(rule, first, named)) return false;
        last = first;
        std::size_t after = i_;
        skip_space();
        if (peek() == '-') {
          ++i_;
          skip_space();
          bool last_named;
          if (!atom(rule, last, last_named)) return false;
          if (last_named != named || first > last) return false;  // no mixing, no wrap-around
          after = i_;
          skip_space();
          if (peek() == '/') {
            ++i_;
            if (!step(stride)) return false;
            after = i_;
          }
        } else if (peek() == '/') {
          if (named) return false;  // a single name takes no step
          ++i_;
          if (!step(stride)) return false;
          last = rule.hi;
          after = i_;
        }
        i_ = after;
        ends_in_word = true;
      }
      for (std::uint64_t v = static_cast<std::uint64_t>(first); v <= static_cast<std::uint64_t>(last); v += stride) {
        set.add(static_cast<int>(v));
      }
      // Another element follows only after ","; after "*" or "?" the comma must come at once.
      const std::size_t end = i_;
      if (ends_in_word) skip_space();
      if (peek() != ',') {
        i_ = end;
        return true;
      }
      ++i_;
      space_before = skip_space();
    }
  }
};

int day_of_week(std::int64_t days) { return weekday_from_days(days) + 1; }  // 1 = Sunday .. 7 = Saturday

}  // namespace

Result<CronSets> parse_cron(std::string_view expr) {
  CronSets sets;
  if (!Parser(expr).parse(sets)) return fail(EngineError::invalid_cron(std::string(kInvalidCronText)));
  return sets;
}

std::optional<std::int64_t> next_local_match(const CronSets& sets, std::int64_t start_local) {
  const std::int64_t start_day = floor_div(start_local, 86400);
  const std::int64_t sod = start_local - start_day * 86400;
  const CivilDate c = civil_from_days(start_day);
  std::int64_t y = c.year;
  int mo = static_cast<int>(c.month), d = static_cast<int>(c.day);
  int h = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60), s = static_cast<int>(sod % 60);
  if (y < sets.year.lo()) y = sets.year.lo(), mo = 1, d = 1, h = mi = s = 0;

  // Each step either accepts the current field value or moves it to the next allowed one,
  // resetting every finer field to its lowest value; an exhausted field carries into the coarser
  // one. So the walk visits allowed values only and ends at the first full match.
  for (;;) {
    if (y > sets.year.hi()) return std::nullopt;
    const int ny = sets.year.next(static_cast<int>(y));
    if (ny < 0) return std::nullopt;
    if (ny != y) y = ny, mo = 1, d = 1, h = mi = s = 0;

    const int nmo = sets.month.next(mo);
    if (nmo < 0) { ++y, mo = 1, d = 1, h = mi = s = 0; continue; }
    if (nmo != mo) mo = nmo, d = 1, h = mi = s = 0;

    const int nd = sets.day_of_month.next(d);
    if (nd < 0 || nd > static_cast<int>(days_in_month(y, static_cast<unsigned>(mo)))) {
      ++mo, d = 1, h = mi = s = 0;
      continue;
    }
    if (nd != d) d = nd, h = mi = s = 0;
    const std::int64_t day = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    if (!sets.day_of_week.contains(day_of_week(day))) { ++d, h = mi = s = 0; continue; }

    const int nh = sets.hour.next(h);
    if (nh < 0) { ++d, h = mi = s = 0; continue; }
    if (nh != h) h = nh, mi = s = 0;

    const int nmi = sets.minute.next(mi);
    if (nmi < 0) { ++h, mi = s = 0; continue; }
    if (nmi != mi) mi = nmi, s = 0;

    const int ns = sets.second.next(s);
    if (ns < 0) { ++mi, s = 0; continue; }
    return day * 86400 + h * 3600 + mi * 60 + ns;
  }
}

std::optional<std::int64_t> next_cron_instant(const CronSets& sets, const Zone& zone,
                                              std::int64_t start_local) {
  for (;;) {
    const std::optional<std::int64_t> t = next_local_match(sets, start_local);
    if (!t) return std::nullopt;
    const LocalToUtc m = local_to_utc(zone, *t);
    if (m.count == 1) return m.earliest;
    // A gap or an overlap: none of its local times may run, so resume after the whole stretch.
    start_local = std::max(*t + 1, m.settled_at);
  }
}

}  // namespace vesk
