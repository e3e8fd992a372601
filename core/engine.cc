#include "engine.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "data_files.h"
#include "engine_shared.h"
#include "os_fs.h"
#include "run_task.h"
#include "schedule.h"
#include "storage.h"

namespace vesk {

namespace {

bool is_one_shot(const Schedule& schedule) {
  return std::holds_alternative<At>(schedule.v) || std::holds_alternative<After>(schedule.v);
}

// Whether the record of a timer whose stored definition is a one-shot due at `due` shows that its
// run has happened: a run under way, or an outcome (success, failure or death, the last two also
// when a retry is pending) recorded at or after `due`. A one-shot's run never begins before its
// due time, so an older outcome belongs to an earlier definition. The record survives a restart
// save for a run that was under way, which open makes Orphaned.
bool one_shot_ran(const EngineState& state, const TimerId& id, UtcTime due) {
  if (const auto s = state.states.find(id); s != state.states.end() && s->second == TimerState::Running) return true;
  const auto last = state.last_runs.find(id);
  return last != state.last_runs.end() && last->second.finished_at >= due;
}

}  // namespace

Engine::Engine(std::string data_dir, std::string lock_path, std::optional<FileLock> dir_lock, FileLock lock,
               std::shared_ptr<EngineShared> shared, std::shared_ptr<Notify> wake, std::shared_ptr<Notify> idle)
    : dir_lock_(std::move(dir_lock)),
      lock_file_(std::move(lock)),
      data_dir_(std::move(data_dir)),
      lock_path_(std::move(lock_path)),
      shared_(std::move(shared)),
      wake_(std::move(wake)),
      idle_(std::move(idle)) {}

Engine::~Engine() = default;

Result<std::shared_ptr<Engine>> Engine::open(const std::string& given_dir) {
  // Resolved once, here: every file of the engine, its compactions and its control server is
  // named from this path, so that a process that changes its working directory later (a daemon
  // does) goes on working in the directory it opened.
  auto resolved = os::absolute_path(given_dir);
  if (!resolved) return fail(resolved.error());
  const std::string& data_dir = *resolved;
  if (auto made = os::create_dir_all(data_dir); !made) return fail(made.error());
  std::string lock_path = data_file_path(data_dir, "vesk.lock");
  // The locks come before the log is opened or read: only their holder may touch the files. The
  // directory's own lock holds however long the engine runs, also when "vesk.lock" is deleted
  // under it (a tmp cleaner ages out a file that is never read or written); "vesk.lock" is kept
  // for the peers and people who know it.
  auto dir_lock = FileLock::acquire_directory(data_dir, lock_path);
  if (!dir_lock) return fail(dir_lock.error());
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return fail(lock.error());

  auto writer = AofWriter::open(data_file_path(data_dir, AOF_FILE_NAME));
  if (!writer) return fail(writer.error());

  auto recovered = recover_storage(data_dir);
  if (!recovered) return fail(recovered.error());
  EngineState* state = &recovered->state;

  // A compaction that a crash interrupted leaves a snapshot whose offset counts bytes of
  // "vesk.aof.old" while "vesk.aof" is a new log. It is finished before the first append, or
  // appends would one day make the new log long enough for a later open to resume it at an offset
  // that counts another file.
  if (recovered->compaction_interrupted) {
    if (auto settled = settle_interrupted_compaction(data_dir, *state); !settled) return fail(settled.error());
  }

  state->mark_orphaned_at_open();

  auto wake = std::make_shared<Notify>();
  auto idle = std::make_shared<Notify>();
  auto shared = std::make_shared<EngineShared>(std::move(*writer), std::move(*state), wake);
  return std::shared_ptr<Engine>(
      new Engine(data_dir, std::move(lock_path), std::move(*dir_lock), std::move(*lock), std::move(shared),
                 std::move(wake), std::move(idle)));
}

Result<void> Engine::register_timer(const TimerId& id, Schedule schedule, std::optional<RetryPolicy> retry,
                                    std::optional<std::string> timezone, std::shared_ptr<TimerHandler> handler,
                                    UtcTime called_at) {
  // Asked before the mutex: the handler may take locks of its own (the interpreter lock).
  std::string fn_name = handler->name();
  std::string zone = timezone ? std::move(*timezone) : std::string(DEFAULT_TIMEZONE);
  // The handler this registration replaces. Released here, after the locked step, which may run on
  // another thread: the last reference to a handler may run code that takes other locks (a Python
  // function's finalizer) or even calls this engine.
  std::shared_ptr<TimerHandler> replaced;
  return call_locked(*shared_, [&]() -> Result<void> {
    return register_locked(id, std::move(schedule), std::move(retry), std::move(zone), std::move(fn_name), handler, replaced,
                           called_at);
  });
}

Result<void> Engine::register_locked(const TimerId& id, Schedule schedule, std::optional<RetryPolicy> retry,
                                     std::string zone, std::string fn_name, std::shared_ptr<TimerHandler>& handler,
                                     std::shared_ptr<TimerHandler>& replaced, UtcTime called_at) {
  if (shared_->stop_requested || shared_->stopped) return fail(EngineError::already_shut_down());

  // One instant stands for "now" throughout this registration, read before the log is written:
  // reading the clock again after the flush would drop a one-shot whose instant fell inside the
  // flush, and the call would report success for a timer that can never fire.
  const UtcTime now = UtcTime::now();
  EngineState& state = shared_->state;
  const auto stored = state.specs.find(id);
  TimerSpec spec{id, std::move(schedule), retry ? std::move(*retry) : RetryPolicy{}, std::move(zone),
                 stored != state.specs.end() ? stored->second.created_at : now};

  const bool unchanged = stored != state.specs.end() && stored->second == spec;
  if (stored != state.specs.end()) {
    if (!unchanged) {
      // A failed append here is the caller's to handle; unlike a run's, it does not stop the engine.
      Event event{TimerUpdated{spec}};
      if (auto appended = shared_->log.append(event); !appended) return appended;
      state.apply(std::move(event));
      // The queued runs were computed from the old definition. The pending retry stays recorded.
      shared_->heap.remove_timer(id);
      state.next_runs.erase(id);
    }
  } else {
    Event event{TimerCreated{spec}};
    if (auto appended = shared_->log.append(event); !appended) return appended;
    state.apply(std::move(event));
  }

  replaced = std::exchange(shared_->handlers[id], std::move(handler));
  state.register_function(id, std::move(fn_name));

  if (!state.next_runs.contains(id)) {
    const TimerSpec& current = state.specs.at(id);
    // A one-shot is judged at the caller's moment: its time may have passed only while the call
    // waited for this step, and the call must not then report success for a run that never comes.
    const bool one_shot = is_one_shot(current.schedule);
    const UtcTime reference = one_shot ? std::min(called_at, now) : now;
    auto next = next_run_after(current.schedule, reference, current.timezone);
    // The same one-shot registered again may find its run gone by already: its time passed while
    // this call waited, and the run the first registration queued has begun or ended since.
    if (one_shot && unchanged && next && next->has_value() && **next <= now && one_shot_ran(state, id, **next)) {
      next = std::optional<UtcTime>{};
    }
    // A schedule that cannot be evaluated is accepted and simply never fires.
    if (next && next->has_value()) {
      state.next_runs.insert_or_assign(id, **next);
      // The main loop sleeps until the earliest due time: only a new earliest one must wake it.
      if (shared_->heap.push(HeapEntry{id, std::nullopt, **next, 1})) shared_->wake->notify_one();
    }
  }
  return {};
}

std::vector<TimerStatus> Engine::list() const {
  return call_locked(*shared_, [&] { return shared_->state.all_statuses(); });
}

std::optional<TimerStatus> Engine::status(std::string_view id) const {
  return call_locked(*shared_, [&] { return shared_->state.status(id); });
}

Result<void> Engine::compact() {
  // One locked step to the end: no event may be appended between the snapshot and the rotation.
  return call_locked(*shared_, [&] { return compact_locked(); });
}

Result<void> Engine::compact_locked() {
  // A stopped engine writes nothing. After a failed append above all: a compaction would set the
  // log that failed aside and start a clean one, and the next open would no longer meet what the
  // failure left (a log changed by another process opens as if nothing had happened).
  if (shared_->log_failure) {
    EngineError why = *shared_->log_failure;
    why.detail = "engine stopped after durable log append failed: " + why.detail;
    return fail(std::move(why));
  }
  // After a shutdown, as registration is refused: the files stay as the stop left them.
  if (shared_->stop_requested || shared_->stopped) return fail(EngineError::already_shut_down());
  auto outcome = compact_storage(data_dir_, shared_->state);
  if (!outcome.log_set_aside) {
    // The log was not renamed: the writer still appends to "vesk.aof", and whatever snapshot is in
    // place counts bytes of that very file. Nothing to mend.
    return outcome.result;
  }
  // The writer now feeds "vesk.aof.old". Move to the new "vesk.aof"; after a failure the storage
  // is first settled so that the snapshot's offset counts bytes of the file appended to.
  auto reopened = reopen_log_after_compaction(data_dir_, shared_->state, outcome.result.has_value());
  if (!reopened) {
    // No file is known to be read back by the next open: append nothing more, exactly as after a
    // failed append. The next open settles the storage.
    shared_->stop_after_log_failure(reopened.error());
    return outcome.result ? fail(reopened.error()) : outcome.result;
  }
  shared_->log = std::move(*reopened);
  return outcome.result;
}

Result<void> Engine::start(Runtime& runtime) {
  auto marked = call_locked(*shared_, [&]() -> Result<void> {
    if (shared_->stopped) return fail(EngineError::already_shut_down());
    if (shared_->started) return fail(EngineError::already_started());
    shared_->started = true;
    return {};
  });
  if (!marked) return marked;
  Runtime* rt = &runtime;
  auto spawned = runtime.spawn_loop(
      [shared = shared_, idle = idle_, wake = wake_, rt]() mutable { scheduler_loop(std::move(shared), std::move(idle), std::move(wake), *rt); },
      // The run time is going away: a loop waiting for a far due time must look at once.
      [wake = wake_] { wake->notify_one(); });
  if (!spawned) {
    // No loop runs: the engine is as it was before start.
    call_locked(*shared_, [&] { shared_->started = false; });
    return fail(EngineError::log_io("cannot start the main loop: " + spawned.error()));
  }
  return {};
}

Result<void> Engine::shutdown(Duration timeout) {
  const bool waits = call_locked(*shared_, [&] {
    if (shared_->stopped) return false;
    if (!shared_->started) {
      shared_->stopped = true;  // nothing was ever run
      return false;
    }
    shared_->stop_requested = true;
    return true;
  });
  if (!waits) return {};
  wake_->notify_all();

  const std::optional<SteadyTime> deadline = timeout.deadline_from(std::chrono::steady_clock::now());
  for (;;) {
    // Registered before the count is read: a run that ends after the read still wakes this wait.
    Notify::Waiter waiter(*idle_);
    const bool idle = call_locked(*shared_, [&] {
      if (shared_->in_flight != 0) return false;
      shared_->stopped = true;
      return true;
    });
    if (idle) return {};
    if (!waiter.wait_until(deadline)) return fail(EngineError::shutdown_timed_out(timeout.whole_millis()));
  }
}

}  // namespace vesk
