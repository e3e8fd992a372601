#pragma once
// PyCallableHandler: the engine's TimerHandler for a registered Python function.

#include <Python.h>

#include <expected>
#include <mutex>
#include <string>

#include "heap.h"
#include "pyref.h"

namespace vesk::py {

// Shared by reference count (the engine's handler map, and each run while it calls). Dropping the
// last reference on an engine thread releases the callable through the deferred-release list.
class PyCallableHandler final : public TimerHandler {
 public:
  PyCallableHandler(std::string fn_name, PyRef callable)
      : fn_name_(std::move(fn_name)), callable_(std::move(callable)) {}

  // Calls the function on the calling pool thread: with a dict {"timer_id", "run_id"} when it
  // takes a positional parameter (decided anew at every call), else with no arguments. A raised
  // exception becomes "{qualified type name}: {str(exception)}"; a returned coroutine, async
  // generator or other awaitable fails the run too (async_refusal.h).
  std::expected<void, std::string> invoke(const TimerId& timer_id, const RunId& run_id) override;

  std::string name() const override { return fn_name_; }

 private:
  std::expected<void, std::string> invoke_locked(const TimerId& timer_id, const RunId& run_id);
  // The call and its outcome, holding the interpreter lock.
  std::expected<void, std::string> call_function(const TimerId& timer_id, const RunId& run_id);

  const std::string fn_name_;
  // Serialises the calls of this one handler (a timer can have a retry and a scheduled run in
  // flight at once). Taken before the interpreter lock, and never waited for while holding it.
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_: an earlier call ended with an internal error
  PyRef callable_;         // guarded by mutex_
};

// "{qualified type name}: {str(exception)}" for the current Python exception, which is cleared.
// Also used for exceptions that are not a function's own (building the argument dict).
std::string take_error_text();

}  // namespace vesk::py
