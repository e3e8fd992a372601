#pragma once
// The events of one run as the benchmarks' logs hold them.

#include <cstddef>
#include <string>

#include "event.h"

namespace vesk::bench {

// Hands the events of run number `run` of timer `id`, due at `at`, to `add` in log order: due,
// started, succeeded; every tenth run fails instead and is set to retry.
template <class Add>
void add_run_events(std::size_t run, const std::string& id, UtcTime at, Add&& add) {
  const std::string run_id = "run_01j2k3m4n5p6q7r8s9" + std::to_string(1'000'000'000 + run);
  add(Event{RunDue{id, run_id, at}});
  add(Event{RunStarted{id, run_id, at, 1}});
  if (run % 10 == 9) {
    add(Event{RunFailed{id, run_id, at, "upstream unavailable", 1}});
    add(Event{RunRetrying{id, run_id, 2, UtcTime{at.seconds + 30, 0}}});
  } else {
    add(Event{RunSucceeded{id, run_id, UtcTime{at.seconds, 250'000'000}, 250}});
  }
}

}  // namespace vesk::bench
