#pragma once
// Retry delays and run ids: what a run task needs after a failed attempt and before a first one.

#include <cstdint>

#include "records.h"

namespace vesk {

// The delay in whole seconds before the retry that follows failed attempt number `attempt` (1 for
// a run's first attempt). Saturates at 2^64 - 1 instead of wrapping; the caller keeps the sum with
// the current time in range. An attempt of 0 counts as 1 for every strategy. Never fails.
std::uint64_t delay_seconds(const BackoffStrategy& backoff, std::uint32_t attempt) noexcept;

// A fresh run id: "run_" and a ULID (48 bits of Unix milliseconds, 80 secure random bits) in
// lower-case Crockford base 32, 30 characters. Ids from the same millisecond are ordered by their
// random bits, not by creation. Never fails.
RunId new_run_id();

}  // namespace vesk
