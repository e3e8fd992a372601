#pragma once
// The cron dialect: a user's cron text parsed into sets of allowed values, and the forward search
// for the first local wall-clock time that those sets allow.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine_error.h"

namespace vesk {

class Zone;

// The text of every refused cron expression, whatever the cause.
inline constexpr std::string_view kInvalidCronText = "Invalid expression: Invalid cron expression.";

// The allowed values of one field: a bit set over lo..hi (at most 192 values).
class ValueSet {
 public:
  constexpr ValueSet(int lo, int hi) : lo_(lo), hi_(hi) {}
  int lo() const { return lo_; }
  int hi() const { return hi_; }
  bool empty() const { return (bits_[0] | bits_[1] | bits_[2]) == 0; }
  void add(int v) {  // v within lo..hi
    const unsigned i = static_cast<unsigned>(v - lo_);
    bits_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  bool contains(int v) const {
    if (v < lo_ || v > hi_) return false;
    const unsigned i = static_cast<unsigned>(v - lo_);
    return (bits_[i / 64] >> (i % 64)) & 1;
  }
  // The smallest allowed value not below v, or -1 when there is none.
  int next(int v) const {
    if (v < lo_) v = lo_;
    if (v > hi_) return -1;
    unsigned i = static_cast<unsigned>(v - lo_);
    for (unsigned w = i / 64; w < bits_.size(); ++w) {
      const std::uint64_t m = w == i / 64 ? bits_[w] >> (i % 64) << (i % 64) : bits_[w];
      if (m != 0) return lo_ + static_cast<int>(w * 64 + std::countr_zero(m));
    }
    return -1;
  }

 private:
  int lo_, hi_;
  std::array<std::uint64_t, 3> bits_{};
};

// A parsed expression: the sets of the seven fields of the evaluated text. Day of week counts
// 1 = Sunday to 7 = Saturday. Built for one evaluation and then dropped.
struct CronSets {
  ValueSet second{0, 59};
  ValueSet minute{0, 59};
  ValueSet hour{0, 23};
  ValueSet day_of_month{1, 31};
  ValueSet month{1, 12};
  ValueSet day_of_week{1, 7};
  ValueSet year{1970, 2100};
};

// Parses a user's cron text: four or five fields (minute, hour, day of month, month[, day of
// week]); the system adds the second (always 0) before them and the year (every year to 2100)
// after them. Every refusal is InvalidCron carrying kInvalidCronText.
Result<CronSets> parse_cron(std::string_view expr);

// The earliest local wall-clock time not before `start_local` (local seconds, see zones.h) whose
// fields are all allowed, zones ignored; nullopt when there is none up to the end of 2100. Walks
// the sets field by field, never through time second by second.
std::optional<std::int64_t> next_local_match(const CronSets& sets, std::int64_t start_local);

// The UTC instant of the earliest local time in `zone`, not before `start_local`, that the sets
// allow and that names exactly one instant (local times in a gap or an overlap are passed over);
// nullopt when there is none up to the end of 2100 in local time.
std::optional<std::int64_t> next_cron_instant(const CronSets& sets, const Zone& zone,
                                              std::int64_t start_local);

}  // namespace vesk
