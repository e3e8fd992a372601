#pragma once
// When a timer runs next, and the duration texts of the interval keywords.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine_error.h"
#include "records.h"
#include "utc_time.h"

namespace vesk {

// The next run of `schedule` after `reference`, evaluated in the zone named `timezone`:
// - the zone is looked up first, for every kind (InvalidTimezone carrying the name as given);
// - Every: reference + seconds (0 seconds gives the reference itself);
// - At / After: the instant when it is strictly later than the reference, else nullopt;
// - Cron: the first allowed local time strictly later whose local time names one instant,
//   up to the end of 2100 in local time (InvalidCron for a refused text).
// nullopt means "no next run", never a failure. A result after LATEST_SCHEDULED_TIME (the end of
// the year 9999) is no next run either, for every kind, and arithmetic never wraps: the log, the
// snapshot and the status rows carry every time up to there. Pure, reentrant and fast enough to
// run with the engine's lock held (a few microseconds for a cron text).
Result<std::optional<UtcTime>> next_run_after(const Schedule& schedule, UtcTime reference,
                                              std::string_view timezone);

// A duration text ("90s", " +5m ", "2h", "1d") in seconds. White space around it is dropped; the
// number is decimal digits with an optional leading "+"; units are lower-case s, m, h, d. Fails
// with InvalidCron carrying "duration must end with s/m/h/d: {}" or "invalid duration: {}"
// (the trimmed text), also when the seconds exceed 2^64 - 1.
Result<std::uint64_t> parse_duration(std::string_view text);

}  // namespace vesk
