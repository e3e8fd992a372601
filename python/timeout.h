#pragma once
// timeout_to_duration: a Python time-out in seconds to the core's Duration.

#include <optional>

#include "runtime.h"

namespace vesk::py {

// NaN, infinities and negative values raise ValueError "timeout must be a non-negative number"
// (negative zero is zero). Otherwise the value is rounded to the nearest nanosecond, ties to even;
// a value of 2^64 seconds or more is clamped to the largest Duration, which every waiter treats as
// no deadline at all.
std::optional<Duration> timeout_to_duration(double seconds);

}  // namespace vesk::py
