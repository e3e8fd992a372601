#pragma once
// The engine's run time: the `Notify` primitive through which its tasks wake each other, a
// growable pool of threads for blocking work, and `Runtime`, which owns the main-loop thread and
// the pool. Plain std::thread, mutexes and condition variables.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

using SteadyTime = std::chrono::steady_clock::time_point;

// A non-negative span of time as callers outside the core hand it in (whole seconds plus
// nanoseconds), wide enough for any time-out a user can write.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999

  // Whole milliseconds, rounded toward zero; saturates at the largest 64-bit value.
  std::uint64_t whole_millis() const;
  // `now` plus this span, or nothing when the sum cannot be represented (an unlimited wait).
  std::optional<SteadyTime> deadline_from(SteadyTime now) const;
};

// A notification with two ways to signal:
// - notify_one wakes one registered waiter, or, when nobody waits, stores a single permit that the
//   next waiter consumes at once; so a signal sent while the receiver is between two waits is
//   never lost.
// - notify_all wakes exactly the waiters registered at that moment and stores nothing; a waiter
//   must therefore register (construct a Waiter) before it checks the condition it waits for.
// Shared by std::shared_ptr between the engine and its tasks. Thread-safe.
class Notify {
 public:
  class Waiter;

  void notify_one();
  void notify_all();

  // Registers, then waits until notified or until the deadline (none: no limit). True when
  // notified (or a stored permit was taken), false at the deadline.
  bool wait_until(std::optional<SteadyTime> deadline);

 private:
  struct Node {
    bool notified = false;
    bool by_one = false;    // notified by notify_one: must be handed on if never consumed
    bool consumed = false;
  };

  std::mutex mutex_;  // guards the waiter list and the permit; never held while calling out
  std::condition_variable cv_;
  std::list<Node*> waiters_;
  bool permit_ = false;
};

// One registration on a Notify, made at construction. Lives on the waiting thread's stack and
// must not outlive its Notify. Waits for one notification: once notified, every further
// wait_until returns true at once.
class Notify::Waiter {
 public:
  explicit Waiter(Notify& notify);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool wait_until(std::optional<SteadyTime> deadline);

 private:
  Notify& notify_;
  Node node_;
  std::list<Node*>::iterator it_;
};

// Runs `f`, turning an escaping exception into an abnormal end described by a text; the normal
// result is returned as it is. A forced unwind (thread cancellation) is let through: it must
// reach the thread's start to end the thread.
template <class F>
auto run_guarded(F&& f) -> std::expected<std::invoke_result_t<F>, std::string>;

// The outcome of one pool job: its result, or the description of its abnormal end.
template <class R>
class JobHandle {
 public:
  // Blocks until the job has ended.
  std::expected<R, std::string> wait();

 private:
  friend class BlockingPool;
  struct State {
    std::mutex mutex;  // guards outcome; held only to store or read it
    std::condition_variable cv;
    std::optional<std::expected<R, std::string>> outcome;
  };
  std::shared_ptr<State> state_;
};

// A pool of threads for blocking work that grows on demand: a job goes to an idle thread, or to a
// new one while fewer than `max_threads` exist; beyond that it queues. Threads idle for longer
// than `keep_alive` end. Destruction waits until every job submitted has returned, then joins
// every thread. Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. False only when no thread exists and none can be started, the job then being
  // dropped unrun. An exception escaping the job is swallowed; use spawn to learn of it.
  bool submit(std::function<void()> job);

  // Queues `f` and returns the handle through which its outcome is awaited; an exception that
  // escapes `f` is reported as an abnormal end. Empty when the job could not be queued.
  template <class F>
  std::optional<JobHandle<std::invoke_result_t<F>>> spawn(F f);

  // Blocks until no job is queued or running.
  void wait_idle();

  std::size_t thread_count();

 private:
  void worker_main();
  void reap_finished_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;  // guards every field below; never held while a job runs
  std::condition_variable work_cv_;  // a job was queued, or the pool is closing
  std::condition_variable idle_cv_;  // the pool has no job queued or running
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended on their own, not yet joined
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  bool closing_ = false;
};

// The run time that an engine's active side runs on: long-lived threads for loops (the engine's
// main loop) and a BlockingPool for run tasks and the functions they call. Destruction ends the
// loops (cancelled() turns true and each loop's interrupt is called so a waiting loop wakes),
// joins them, and then waits for every pool job, so no run task outlives the run time.
class Runtime {
 public:
  explicit Runtime(std::size_t max_pool_threads = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  BlockingPool& pool() { return pool_; }

  // Starts `body` on a thread of its own. `interrupt` is called (from the destroying thread) once
  // the run time is being destroyed; the body must then end soon, checking cancelled().
  // An error text when the thread cannot be started.
  std::expected<void, std::string> spawn_loop(std::function<void()> body, std::function<void()> interrupt);

  bool cancelled() const;

 private:
  BlockingPool pool_;  // declared first: destroyed last, after the loops are joined
  // Read by loops on every pass, with their own locks held: an atomic, so that checking it takes
  // no lock of the run time's.
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards the fields below; set-up and tear-down only
  std::vector<std::thread> loops_;
  std::vector<std::function<void()>> interrupts_;
};

// ---- templates

namespace runtime_detail {
std::string describe_current_exception();
}

template <class F>
auto run_guarded(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (...) {
    // describe_current_exception rethrows a forced unwind, which must not be swallowed.
    return std::unexpected(runtime_detail::describe_current_exception());
  }
}

template <class R>
std::expected<R, std::string> JobHandle<R>::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->outcome.has_value(); });
  return std::move(*state_->outcome);
}

template <class F>
std::optional<JobHandle<std::invoke_result_t<F>>> BlockingPool::spawn(F f) {
  using R = std::invoke_result_t<F>;
  JobHandle<R> handle;
  handle.state_ = std::make_shared<typename JobHandle<R>::State>();
  auto state = handle.state_;
  // Stores the outcome even when the job's thread is unwound by cancellation, so a waiter never
  // hangs on a job that ended without returning.
  struct Reporter {
    std::shared_ptr<typename JobHandle<R>::State> state;
    std::optional<std::expected<R, std::string>> outcome;
    ~Reporter() {
      {
        std::lock_guard lock(state->mutex);
        state->outcome = outcome ? std::move(*outcome)
                                 : std::expected<R, std::string>(std::unexpect, "the job's thread was cancelled");
      }
      state->cv.notify_all();
    }
  };
  const bool queued = submit([state, f = std::move(f)]() mutable {
    Reporter reporter{state, std::nullopt};
    reporter.outcome = run_guarded(f);
  });
  if (!queued) return std::nullopt;
  return handle;
}

}  // namespace vesk
