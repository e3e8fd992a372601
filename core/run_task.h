#pragma once
// The engine's active side: the main loop, which takes due entries off the heap and starts one
// run task for each, and the run task, which writes the events of one run, calls the handler and
// decides between success, retry and giving up. Both hold references to the shared state and the
// notifications only, never to the Engine.

#include <memory>

#include "engine_shared.h"
#include "heap.h"
#include "runtime.h"

namespace vesk {

// The body of the main-loop thread. Ends at the first pass that finds a stop requested (or the
// run time being destroyed). Every due entry is counted in `in_flight` before its run task is
// handed to the run time's pool.
void scheduler_loop(std::shared_ptr<EngineShared> shared, std::shared_ptr<Notify> idle, std::shared_ptr<Notify> wake,
                    Runtime& runtime);

// One run of one due entry, on a pool thread: phase 1 (RUN_DUE, RUN_STARTED) under the mutex, the
// handler call without it, phase 3 (outcome, retry or next run) under it again. A run that finds
// a stop requested when its phase 1 comes writes nothing, calls nothing and leaves its timer's
// next run in place. Lowers `in_flight` and signals `idle` when it ends, whatever happened.
void run_due_timer(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<Notify>& idle, HeapEntry entry);

// The latest instant that a retry may be queued for: the end of the year 9999, the last time the
// log's time text can carry and read back. A retry due later gives the run up (RUN_DEAD).
inline constexpr UtcTime MAX_RETRY_TIME{253402300799, 999'999'999};

}  // namespace vesk
