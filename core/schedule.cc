#include "schedule.h"

#include <string>
#include <variant>

#include "cron.h"
#include "utf8.h"
#include "zones.h"

namespace vesk {

namespace {

// Whole seconds of `t` plus `seconds`, or nullopt when that falls after LATEST_SCHEDULED_TIME: a
// run so far off is no run at all (far enough beyond, its time could not even be read back).
std::optional<UtcTime> add_interval(UtcTime t, std::uint64_t seconds) {
  if (t > LATEST_SCHEDULED_TIME) return std::nullopt;
  // Unsigned, because the difference from a very early `t` exceeds the signed range; it is below
  // 2^64 all the same, and a sum within the room stays a valid time.
  const std::uint64_t room =
      static_cast<std::uint64_t>(LATEST_SCHEDULED_TIME.seconds) - static_cast<std::uint64_t>(t.seconds);
  if (seconds > room) return std::nullopt;
  return UtcTime{static_cast<std::int64_t>(static_cast<std::uint64_t>(t.seconds) + seconds), t.nanos};
}

Result<std::optional<UtcTime>> next_cron(const Cron& cron, UtcTime reference, const Zone& zone) {
  Result<CronSets> sets = parse_cron(cron.expr);
  if (!sets) return fail(std::move(sets.error()));
  // The search starts one second after the reference with the fraction dropped, so its result
  // is always strictly later than the reference. A reference past 2100 has nothing left to find
  // (and stays clear of overflow); one before 1970 starts the search at 1970 anyway.
  constexpr std::int64_t kAfter2100 = 4'133'980'800;  // 2101-01-01T00:00:00Z
  constexpr std::int64_t kBefore1970 = -86'400 * 2;   // local time is still before 1970 here
  if (reference.seconds >= kAfter2100 + 86'400) return std::optional<UtcTime>{};
  const std::int64_t start_utc = std::max(reference.seconds, kBefore1970) + 1;
  const std::optional<std::int64_t> t = next_cron_instant(*sets, zone, utc_to_local(zone, start_utc));
  if (!t) return std::optional<UtcTime>{};
  return std::optional<UtcTime>{UtcTime{*t, 0}};
}

}  // namespace

Result<std::optional<UtcTime>> next_run_after(const Schedule& schedule, UtcTime reference,
                                              std::string_view timezone) {
  Result<const Zone*> zone = find_zone(timezone);
  if (!zone) return fail(std::move(zone.error()));
  return std::visit(
      [&](const auto& s) -> Result<std::optional<UtcTime>> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Every>) {
          return add_interval(reference, s.seconds);
        } else if constexpr (std::is_same_v<T, At>) {
          if (s.at > LATEST_SCHEDULED_TIME) return std::optional<UtcTime>{};
          return s.at > reference ? std::optional<UtcTime>{s.at} : std::nullopt;
        } else if constexpr (std::is_same_v<T, After>) {
          const std::optional<UtcTime> due = add_interval(s.registered_at, s.seconds);
          return due && *due > reference ? due : std::nullopt;
        } else {
          return next_cron(s, reference, **zone);
        }
      },
      schedule.v);
}

Result<std::uint64_t> parse_duration(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  std::uint64_t factor = 0;
  if (!t.empty()) {
    switch (t.back()) {
      case 's': factor = 1; break;
      case 'm': factor = 60; break;
      case 'h': factor = 3600; break;
      case 'd': factor = 86400; break;
      default: break;
    }
  }
  if (factor == 0) return fail(EngineError::invalid_cron("duration must end with s/m/h/d: " + std::string(t)));
  auto invalid = [&] { return fail(EngineError::invalid_cron("invalid duration: " + std::string(t))); };

  std::string_view digits = t.substr(0, t.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return invalid();
    }
  }
  std::uint64_t seconds;
  if (__builtin_mul_overflow(n, factor, &seconds)) return invalid();
  return seconds;
}

}  // namespace vesk
