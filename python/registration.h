#pragma once
// vesk.schedule(): one Python call turned into a TimerRegistration, queued until start or
// registered with the running engine at once (register_timer).

#include <Python.h>

#include <string>

#include "engine_error.h"
#include "pyref.h"
#include "records.h"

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
};

// Registers one timer with the engine through a new PyCallableHandler, or gives the engine's
// refusal. Touches no Python object (the callable's reference moves into the handler; one the
// engine drops is released under the deferred-release rule), so it runs without the interpreter
// lock: it waits for the engine mutex and a flushed append.
Result<void> register_timer(Engine& engine, TimerRegistration registration);

// The module function "schedule(name, **kwargs)" (METH_VARARGS | METH_KEYWORDS).
PyObject* schedule(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
