#pragma once
// vesk.status / astatus / list / alist, the status dict of one TimerStatus row, and
// engine_error_to_pyerr, the one place where an EngineError becomes a Python exception.

#include <Python.h>

#include "engine_error.h"
#include "records.h"

namespace vesk::py {

PyObject* status(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* astatus(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* list(PyObject* module, PyObject* unused);
PyObject* alist(PyObject* module, PyObject* unused);

// A new status dict (keys "id", "state", "fn_name", "last_run_at", "last_duration_ms",
// "last_status", "next_run_at", "retries_last_7d", in this order), or null with the exception
// raised while building it.
PyObject* status_to_dict(const TimerStatus& row);

// Sets the Python exception for `error` (consumed): ValueError for InvalidCron and
// InvalidTimezone, RuntimeError otherwise; DataDirLocked gets
// "; another writer may be active; socket: {path of vesk.sock beside the lock file}".
// Always returns null, for `return engine_error_to_pyerr(...)`.
PyObject* engine_error_to_pyerr(EngineError error);

}  // namespace vesk::py
