#pragma once
// vesk.start / astart / shutdown / ashutdown, the runtime thread that carries the engine's run
// time, and the exit hook that stops a still-running engine before the interpreter finalizes.

#include <Python.h>

namespace vesk::py {

PyObject* start(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* astart(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* shutdown(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Registers the exit hook with atexit, once per process, at import: a start at any later time is
// then either stopped by the hook or, once it has run, refused. False with an exception set.
bool register_exit_hook();

PyObject* ashutdown(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesk::py
