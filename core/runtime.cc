#include "runtime.h"

#include <cxxabi.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace vesk {

// ---- Duration

std::uint64_t Duration::whole_millis() const {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t from_nanos = nanos / 1'000'000;
  if (seconds > (max - from_nanos) / 1000) return max;
  return seconds * 1000 + from_nanos;
}

std::optional<SteadyTime> Duration::deadline_from(SteadyTime now) const {
  using Rep = SteadyTime::duration::rep;
  using Period = SteadyTime::duration::period;
  static_assert(std::is_same_v<Period, std::nano>, "steady_clock counts nanoseconds here");
  constexpr Rep max = std::numeric_limits<Rep>::max();
  const Rep base = now.time_since_epoch().count();
  if (seconds > static_cast<std::uint64_t>(max / 1'000'000'000)) return std::nullopt;
  const Rep span = static_cast<Rep>(seconds) * 1'000'000'000;
  if (span > max - static_cast<Rep>(nanos)) return std::nullopt;
  const Rep total = span + static_cast<Rep>(nanos);
  if (base > 0 && total > max - base) return std::nullopt;
  return SteadyTime(SteadyTime::duration(base + total));
}

// ---- Notify

void Notify::notify_one() {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [](Node* n) { return !n->notified; });
    if (it == waiters_.end()) {
      permit_ = true;  // nobody waits: keep the signal for the next waiter
      return;
    }
    (*it)->notified = true;
    (*it)->by_one = true;
  }
  cv_.notify_all();
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mutex_);
    for (Node* n : waiters_) n->notified = true;
  }
  cv_.notify_all();
}

bool Notify::wait_until(std::optional<SteadyTime> deadline) {
  Waiter w(*this);
  return w.wait_until(deadline);
}

Notify::Waiter::Waiter(Notify& notify) : notify_(notify) {
  std::lock_guard lock(notify_.mutex_);
  it_ = notify_.waiters_.insert(notify_.waiters_.end(), &node_);
}

Notify::Waiter::~Waiter() {
  bool forwarded = false;
  {
    std::lock_guard lock(notify_.mutex_);
    notify_.waiters_.erase(it_);
    // A notify_one meant for this waiter that it never took must not vanish with it: hand it to
    // the next waiter, or keep it as the permit.
    if (node_.notified && node_.by_one && !node_.consumed) {
      const auto next = std::find_if(notify_.waiters_.begin(), notify_.waiters_.end(),
                                     [](Node* n) { return !n->notified; });
      if (next == notify_.waiters_.end()) {
        notify_.permit_ = true;
      } else {
        (*next)->notified = true;
        (*next)->by_one = true;
        forwarded = true;
      }
    }
  }
  if (forwarded) notify_.cv_.notify_all();
}

bool Notify::Waiter::wait_until(std::optional<SteadyTime> deadline) {
  std::unique_lock lock(notify_.mutex_);
  for (;;) {
    if (node_.notified) {
      node_.consumed = true;
      return true;
    }
    if (notify_.permit_) {
      notify_.permit_ = false;
      node_.notified = node_.consumed = true;
      return true;
    }
    if (!deadline) {
      notify_.cv_.wait(lock);
    } else if (notify_.cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      // A notification that raced with the deadline still counts: look once more.
      if (node_.notified) {
        node_.consumed = true;
        return true;
      }
      return false;
    }
  }
}

// ---- run_guarded

namespace runtime_detail {

std::string describe_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind to the thread's start
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace runtime_detail

// ---- BlockingPool

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(mutex_);
    // Every job submitted runs to its end: a job may be a run task that must write its events.
    idle_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    closing_ = true;
    to_join = std::move(threads_);
    threads_.clear();
  }
  work_cv_.notify_all();
  for (auto& t : to_join) t.join();
}

bool BlockingPool::submit(std::function<void()> job) {
  std::vector<std::thread> reaped;
  bool ok = true;
  {
    std::lock_guard lock(mutex_);
    reap_finished_locked(reaped);
    queue_.push_back(std::move(job));
    // Grow when every idle thread is already claimed by a queued job.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { worker_main(); });
      } catch (const std::system_error&) {
        // Out of threads: the queued job waits for a thread that exists; with none, drop it.
        if (threads_.empty()) {
          queue_.pop_back();
          ok = false;
        }
      }
    }
  }
  if (ok) work_cv_.notify_one();
  for (auto& t : reaped) t.join();
  return ok;
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::reap_finished_locked(std::vector<std::thread>& out) {
  for (const auto id : finished_) {
    const auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void BlockingPool::worker_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      const bool woke = work_cv_.wait_for(lock, keep_alive_, [&] { return closing_ || !queue_.empty(); });
      --idle_;
      if (!woke) {
        // Idle too long: leave, and let the next submit (or the destructor) join this thread.
        // Announced under the lock, so a submit that sees this thread gone starts another.
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    // Counts the job as done on every way out, a cancelled thread's unwinding included, so the
    // destructor's wait for every job cannot hang on it.
    struct Done {
      BlockingPool& pool;
      std::unique_lock<std::mutex>& lock;
      ~Done() {
        if (!lock.owns_lock()) lock.lock();
        --pool.busy_;
        if (pool.queue_.empty() && pool.busy_ == 0) pool.idle_cv_.notify_all();
      }
    } done{*this, lock};
    try {
      job();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Swallowed: a job that needs its failure reported goes through spawn.
    }
    job = nullptr;  // release what the job captured before the pool counts it as done
  }
}

// ---- Runtime

Runtime::Runtime(std::size_t max_pool_threads) : pool_(max_pool_threads) {}

Runtime::~Runtime() {
  std::vector<std::thread> loops;
  std::vector<std::function<void()>> interrupts;
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    loops = std::move(loops_);
    interrupts = std::move(interrupts_);
  }
  for (auto& interrupt : interrupts) {
    if (interrupt) interrupt();
  }
  for (auto& t : loops) t.join();
  // pool_'s destructor then waits for every job still running.
}

std::expected<void, std::string> Runtime::spawn_loop(std::function<void()> body, std::function<void()> interrupt) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return std::unexpected(std::string("the run time is shutting down"));
  try {
    loops_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  interrupts_.push_back(std::move(interrupt));
  return {};
}

bool Runtime::cancelled() const { return cancelled_.load(std::memory_order_acquire); }

}  // namespace vesk
