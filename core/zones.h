#pragma once
// Time zones by IANA name and the conversions between UTC and local wall-clock time. The only
// part of the core that knows the time-zone library and database; everything else sees a Zone.

#include <cstdint>
#include <string_view>

#include "engine_error.h"

namespace vesk {

// One zone of the installed IANA database. Owned by the process-wide zone table, which is built
// on first use and never destroyed, so a `const Zone*` stays valid for the life of the process and
// may be shared by any number of threads (a Zone is immutable once handed out).
class Zone;

// The zone named exactly `name` (byte for byte, case included): an IANA zone or link name of the
// installed database. "localtime", "posixrules", "Factory", "posix/..." and "right/..." names,
// paths and fixed offsets are not zone names. The first lookup of a name loads its data; later
// lookups find it in the table without loading anything. Never throws.
Result<const Zone*> find_zone(std::string_view name);  // InvalidTimezone carrying `name`

// Times below are whole seconds: UTC seconds since 1970-01-01T00:00:00Z, and "local seconds",
// the local wall-clock date and time counted as if it were UTC (so civil conversions of
// utc_time.h apply to both).

// The local wall-clock time of a UTC instant. Never throws.
std::int64_t utc_to_local(const Zone& zone, std::int64_t utc_seconds) noexcept;

// The instants that a local wall-clock time names: none (it falls in a gap, clocks set forward),
// one, or two (it falls in an overlap, clocks set back).
struct LocalToUtc {
  int count = 0;
  std::int64_t earliest = 0;  // count >= 1: the (first) instant
  std::int64_t latest = 0;    // count == 2: the second instant; count == 1: equal to `earliest`
  // count 0 or 2: the first local time after the gap or the overlap, where every local time
  // names exactly one instant again. Lets a forward search skip the whole ambiguous stretch.
  std::int64_t settled_at = 0;
};
LocalToUtc local_to_utc(const Zone& zone, std::int64_t local_seconds) noexcept;

}  // namespace vesk
