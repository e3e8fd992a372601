#pragma once
// vesk.schedule(): one Python call turned into a TimerRegistration, queued until start or
// registered with the running engine at once (register_timer).

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_error.h"
#include "pyref.h"
#include "records.h"
#include "utc_time.h"

namespace vesk {
class Engine;
}

namespace vesk::py {

// One registration from Python. Owns its texts and its reference to the callable; dropping one
// that was never registered releases the callable under the deferred-release rule, so it may be
// dropped on any thread.
struct TimerRegistration {
  RetryPolicy retry;
  std::string name;
  std::string fn_name;
  std::string timezone;
  Schedule schedule;
  PyRef callable;
  // The moment schedule() was called, against which the engine judges a one-shot's time.
  UtcTime called_at;
};

// The registrations that schedule() queues while the module is not started: at most one per timer
// name, the latest. A registration replaces the whole definition and the function of its timer, so
// registering only the latest of each name at start leaves what registering every call in turn
// would: the same definitions, functions and next runs (the engine has just been opened then, and
// keeps no next run from before). What is left out are the intermediate TIMER_UPDATED lines; a
// queue that ends on the stored definition writes nothing. A name keeps the place of its first
// call, where registering in turn would write its TIMER_CREATED line. Holding one entry per name,
// the queue does not grow with repeated calls, and start appends one line per name at most.
// A call that repeats the queued definition of its name keeps the queued call's moment: registered
// in turn, the first of them would have decided whether a one-shot runs, and the later one, equal
// to it, would have changed nothing.
class PendingRegistrations {
 public:
  // Queues `registration`. A queued registration of the same name is replaced in its place and
  // handed back, for the caller to release once GLOBAL_STATE is let go (its function's finalizer
  // may call the module).
  std::optional<TimerRegistration> queue(TimerRegistration registration);
  // A copy of every queued registration, in queue order, each with a new reference to its
  // function; the queue stays as it is. The caller holds the interpreter lock.
  std::vector<TimerRegistration> copy() const;
  // Takes every queued registration out, in queue order, and leaves the queue empty.
  std::vector<TimerRegistration> take();

 private:
  std::vector<TimerRegistration> entries_;
  std::unordered_map<std::string, std::size_t> slots_;  // name -> its index in entries_
};

// Registers one timer with the engine through a new PyCallableHandler, or gives the engine's
// refusal. Touches no Python object (the callable's reference moves into the handler; one the
// engine drops is released under the deferred-release rule), so it runs without the interpreter
// lock: it waits for the engine mutex and a flushed append.
Result<void> register_timer(Engine& engine, TimerRegistration registration);

// The module function "schedule(name, **kwargs)" (METH_VARARGS | METH_KEYWORDS).
PyObject* schedule(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
