#include "call_gate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace vesk::py {
namespace {

struct Gate {
  std::mutex mutex;  // guards the fields below; held only to count
  std::condition_variable cv;
  std::atomic<bool> closed{false};  // written under `mutex`, read also without it
  int entering = 0;
};

// Never destroyed: engine threads may still consult it while the process exits.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

}  // namespace

bool python_call_begin() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closed) return false;
  ++g.entering;
  return true;
}

void python_call_entered() noexcept {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    --g.entering;
  }
  g.cv.notify_all();
}

bool python_calls_waiting() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.entering > 0;
}

void wait_for_python_calls(std::chrono::microseconds bound) noexcept {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.cv.wait_for(lock, bound, [&] { return g.entering == 0; });
}

void close_python_calls() noexcept {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.closed.store(true);
  g.cv.wait(lock, [&] { return g.entering == 0; });
}

bool python_calls_closed() noexcept { return gate().closed.load(); }

void call_gate_before_fork() noexcept { (void)gate(); }

void call_gate_after_fork_in_child() noexcept {
  // The threads counted as on their way in are the parent's and do not exist here, and one of
  // them may have held the mutex at the fork: a fresh gate replaces the old one (its storage is
  // reused without destroying it), keeping only whether the exit hook has closed it.
  Gate& g = gate();
  const bool closed = g.closed.load();
  new (&g) Gate();
  g.closed.store(closed);
}

}  // namespace vesk::py
