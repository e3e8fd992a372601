#pragma once
// Engine: the handle of one open data directory. It holds the directory lock, the shared inner
// state behind the engine mutex (engine_shared.h) and the two notifications through which the
// engine's tasks wake each other. Every operation returns its result or an EngineError; nothing is
// thrown. Every operation may be called from any thread. Each takes the engine mutex as a call
// (call_locked, engine_shared.h): it waits for the locked step in progress and the calls queued
// before it, never for the run tasks' backlog, and its locked part may run on the thread that
// serves the queue.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.h"
#include "heap.h"
#include "os_lock.h"
#include "records.h"
#include "runtime.h"
#include "utc_time.h"

namespace vesk {

struct EngineShared;

class Engine {
 public:
  // Makes the data directory's path absolute against the current working directory (an empty
  // path means the current directory itself), creates the directory, takes the exclusive locks on
  // the directory itself and on "vesk.lock" in it (DataDirLocked, naming "vesk.lock", while
  // another Engine on the directory lives, in this process or another, whether or not
  // "vesk.lock" was deleted meanwhile), opens "vesk.aof", rebuilds the state from the snapshot and
  // the log, finishes a compaction that a crash interrupted, and marks every timer read back
  // Orphaned. Writes no event.
  // The Engine is shared by reference count (the Python module, the runtime thread, the control
  // server); the directory lock is released when the last reference goes.
  static Result<std::shared_ptr<Engine>> open(const std::string& data_dir);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers (or re-registers) a timer: writes TIMER_CREATED for a new id, TIMER_UPDATED when the
  // stored definition differs, nothing when it is equal; stores the handler and the function's
  // name; queues the next run when the timer has none. No zone means "UTC", no retry policy the
  // default one. A schedule that cannot be evaluated (bad cron text, unknown zone) is stored and
  // reported as success, and never fires. AlreadyShutDown once a stop was requested; a failed
  // append is returned and changes nothing (the engine goes on).
  // `called_at` is the moment the caller asked for the registration, which may lie well before the
  // moment this call takes the engine mutex (a queue before start, a busy log). A one-shot (At,
  // After) is judged against it: a time still ahead then is queued, and runs at once if it has
  // passed meanwhile, unless the timer's record shows that this very definition already ran (the
  // same one-shot registered again). A time already past at `called_at` gives no run. Cron and
  // Every count from the moment the registration is taken, as missed runs are never caught up.
  // A `called_at` later than that moment counts as that moment.
  // (`register` itself is a reserved word in C++.)
  Result<void> register_timer(const TimerId& id, Schedule schedule, std::optional<RetryPolicy> retry,
                              std::optional<std::string> timezone, std::shared_ptr<TimerHandler> handler,
                              UtcTime called_at = UtcTime::now());

  // Status rows of every timer with a spec, in no particular order. Works in every phase.
  std::vector<TimerStatus> list() const;
  // The status row of one timer; empty when the id has no state. Works in every phase.
  std::optional<TimerStatus> status(std::string_view id) const;

  // Writes a snapshot, rotates the log to "vesk.aof.old" and continues on a fresh "vesk.aof",
  // all under the engine mutex. Works before start and while running; once a stop was requested
  // it writes nothing and fails with the reason: AlreadyShutDown after a shutdown, the failure
  // that stopped the engine after a failed append. After a failure the engine still appends
  // where the next open reads, or, when it cannot make sure of that, stops as after a failed append.
  Result<void> compact();

  // Starts the main loop on `runtime` (a thread of its own; runs go to its blocking pool).
  // AlreadyShutDown once stopped, AlreadyStarted once started. The run time must outlive the
  // loop: destroying it ends the loop and waits for every run in progress.
  Result<void> start(Runtime& runtime);

  // Takes no new work, wakes the main loop and waits, for at most `timeout`, until no run is in
  // flight. Success at once before start or when already stopped. ShutdownTimedOut carries the
  // time-out in whole milliseconds; the runs in flight go on and a later shutdown may succeed.
  // Blocks the calling thread; never holds the engine mutex while it waits.
  Result<void> shutdown(Duration timeout);

  // The path given to open, made absolute at open (os::absolute_path); an absolute path is kept
  // as given. Every file of the directory is named from it.
  const std::string& data_dir() const { return data_dir_; }
  // data_dir joined with "vesk.lock".
  const std::string& lock_path() const { return lock_path_; }

 private:
  Engine(std::string data_dir, std::string lock_path, std::optional<FileLock> dir_lock, FileLock lock,
         std::shared_ptr<EngineShared> shared, std::shared_ptr<Notify> wake, std::shared_ptr<Notify> idle);

  // The bodies of register_timer and compact, run with the engine mutex held (possibly on the
  // thread that serves the queue of locked steps). The handler a registration replaces is moved
  // into `replaced`, for the caller to release without the mutex.
  Result<void> register_locked(const TimerId& id, Schedule schedule, std::optional<RetryPolicy> retry, std::string zone,
                               std::string fn_name, std::shared_ptr<TimerHandler>& handler,
                               std::shared_ptr<TimerHandler>& replaced, UtcTime called_at);
  Result<void> compact_locked();

  // Declared first so that they are released last, after this handle's reference to the state.
  // The lock on the directory itself (none where the file system cannot lock one) holds when
  // "vesk.lock" is deleted under the engine.
  std::optional<FileLock> dir_lock_;
  FileLock lock_file_;
  std::string data_dir_;
  std::string lock_path_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<Notify> wake_;
  std::shared_ptr<Notify> idle_;
};

}  // namespace vesk
