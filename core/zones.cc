#include "zones.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <unordered_map>

#include "os_fs.h"
#include "tz_rule.h"

namespace vesk {

// The library reads the changes that a zone file lists, which end in 2037, and then holds the
// last offset for ever: summer time would stop after 2037. The file's closing POSIX TZ string
// carries the rule for the later years, so from the last listed change on, `rule` answers.
class Zone {
 public:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz() const { return tz_; }

  // Set once while the zone is loaded, before any other thread can see it.
  std::optional<TzRule> rule;
  std::int64_t rule_from = INT64_MAX;  // UTC: the last change that the file lists

 private:
  const date::time_zone* tz_;  // owned by the library's database, which lives as long as the process
};

namespace {

using std::chrono::seconds;

// Keeps the library's arithmetic far from the edges of the 64-bit range: it adds offsets and
// compares with its own limits. Instants this far out (about 140 million years) all share the
// first or last offset of their zone anyway.
constexpr std::int64_t kLibraryLimit = std::int64_t{1} << 52;

std::int64_t clamp_for_library(std::int64_t s) { return std::clamp(s, -kLibraryLimit, kLibraryLimit); }

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Names that the operating system's zoneinfo tree holds but that are no IANA zone or link name:
// the host's own zone, the legacy rules file, the placeholder zone, and the two alternative trees
// (POSIX-only copies and copies with leap seconds).
bool refused_name(std::string_view name) {
  return name == "localtime" || name == "posixrules" || name == "Factory" ||
         name.starts_with("posix/") || name.starts_with("right/") ||
         name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos;
}

// The POSIX TZ string that closes a zone file of format version 2 or later: the text between its
// last two line feeds.
std::optional<std::string> zone_file_rule_text(const std::string& name) {
  Result<std::string> data = os::read_file("/usr/share/zoneinfo/" + name);
  if (!data || data->size() < 6 || data->compare(0, 4, "TZif") != 0 || (*data)[4] < '2' || data->back() != '\n') {
    return std::nullopt;
  }
  const std::size_t start = data->rfind('\n', data->size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return data->substr(start + 1, data->size() - start - 2);
}

// Attaches the zone file's rule when it has daylight saving time and agrees with the file where
// the file's list of changes ends; otherwise the zone keeps the library's answer (its last offset
// holds).
void attach_rule(Zone& zone, const std::string& name) {
  const std::optional<std::string> text = zone_file_rule_text(name);
  if (!text) return;
  std::optional<TzRule> rule = TzRule::parse(*text);
  if (!rule) return;
  const date::time_zone* tz = zone.tz();
  const std::int64_t far = kLibraryLimit / 2;
  const date::sys_info last = tz->get_info(date::sys_seconds{seconds{far}});
  const std::int64_t last_change = last.begin.time_since_epoch().count();
  // The rule governs only the times after the last listed change, and the listed changes before
  // it may depart from it (summer time paused for Ramadan in Asia/Gaza, listed up to 2086), so it
  // is checked where it takes over alone: a rule that gives another offset there is not trusted.
  if (last_change > -kLibraryLimit && rule->offset_at(last_change) != last.offset.count()) return;
  zone.rule = std::move(rule);
  zone.rule_from = last_change;
}

struct Entry {
  explicit Entry(const date::time_zone* tz) : zone(tz) {}
  Zone zone;
  std::once_flag loaded;
  bool usable = false;  // written once under `loaded`, read only after it
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Table = std::unordered_map<std::string, std::unique_ptr<Entry>, NameHash, std::equal_to<>>;

Table* build_table() {
  auto* table = new Table();
  try {
    // Built on the operating system's zoneinfo tree, the library lists every IANA zone and link
    // name as a zone of its own (links are files or symbolic links there).
    const date::tzdb& db = date::get_tzdb();
    for (const date::time_zone& z : db.zones) {
      if (!refused_name(z.name())) table->emplace(z.name(), std::make_unique<Entry>(&z));
    }
  } catch (...) {
    // No readable time-zone database: the table stays empty and every name is refused, which
    // each schedule reports as an invalid zone rather than taking the process down.
    table->clear();
  }
  return table;
}

const Table& zone_table() {
  // Built once, thread-safely, on first use; deliberately never destroyed so that no static
  // destructor can run while another thread still converts times at exit.
  static const Table* table = build_table();
  return *table;
}

}  // namespace

Result<const Zone*> find_zone(std::string_view name) {
  const Table& table = zone_table();
  auto it = table.find(name);
  if (it == table.end()) return fail(EngineError::invalid_timezone(std::string(name)));
  Entry& e = *it->second;
  std::call_once(e.loaded, [&e] {
    // The library reads a zone's file on its first conversion and throws when the file is not
    // valid zone data (a stray file in the zoneinfo tree). Do that first conversion here, once,
    // so that the conversions on hot paths never meet an exception.
    try {
      (void)e.zone.tz()->get_info(date::sys_seconds{seconds{0}});
      attach_rule(e.zone, e.zone.tz()->name());
      e.usable = true;
    } catch (...) {
      e.usable = false;
    }
  });
  if (!e.usable) return fail(EngineError::invalid_timezone(std::string(name)));
  return &e.zone;
}

std::int64_t utc_to_local(const Zone& zone, std::int64_t utc_seconds) noexcept {
  if (zone.rule && utc_seconds >= zone.rule_from && utc_seconds < kLibraryLimit) {
    return utc_seconds + zone.rule->offset_at(utc_seconds);
  }
  const date::sys_seconds t{seconds{clamp_for_library(utc_seconds)}};
  return sat_add(utc_seconds, zone.tz()->get_info(t).offset.count());
}

LocalToUtc local_to_utc(const Zone& zone, std::int64_t local_seconds) noexcept {
  // A day's margin past the last listed change, where both answers still agree, keeps the
  // switch from the library to the rule away from any change of the clocks.
  if (zone.rule && local_seconds >= zone.rule_from + 86400 && local_seconds < kLibraryLimit) {
    return zone.rule->local_to_utc(local_seconds);
  }
  const std::int64_t clamped = clamp_for_library(local_seconds);
  const date::local_info li = zone.tz()->get_info(date::local_seconds{seconds{clamped}});
  const std::int64_t transition = li.first.end.time_since_epoch().count();
  LocalToUtc r;
  switch (li.result) {
    case date::local_info::unique:
      r.count = 1;
      r.earliest = r.latest = sat_add(local_seconds, -li.first.offset.count());
      break;
    case date::local_info::nonexistent:
      // The clocks jumped from `first` to `second` at the transition: the gap ends at the
      // transition read with the new offset.
      r.count = 0;
      r.settled_at = transition + li.second.offset.count();
      break;
    case date::local_info::ambiguous:
      // The clocks went back: the repeated stretch ends at the transition read with the old
      // offset.
      r.count = 2;
      r.earliest = local_seconds - li.first.offset.count();
      r.latest = local_seconds - li.second.offset.count();
      r.settled_at = transition + li.first.offset.count();
      break;
  }
  return r;
}

}  // namespace vesk
