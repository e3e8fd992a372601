#pragma once
// TaskRegistry: the task functions of one worker, shared by the worker and every decorator it
// made, so that a decorator keeps registering into it after the worker is gone.

#include <Python.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pyref.h"

namespace vesk::py {

// Every member is called with the interpreter lock held. The registry's mutex is taken after the
// interpreter lock and released before any Python code runs (a released callable may run a
// finalizer), so the two locks are always taken in that one order. If an insertion or a copy
// fails while the mutex is held, the registry is marked broken: every later access raises
// RuntimeError "worker task lock poisoned" and changes nothing.
class TaskRegistry {
 public:
  // Puts `callable` under `name`, replacing an earlier one. False with an exception set.
  bool insert(const std::string& name, PyRef callable);

  // The registered names, in the map's order. Nothing with an exception set.
  std::optional<std::vector<std::string>> names();

  // A new reference to the callable of `name`: an empty PyRef when the name is not registered.
  // Nothing with an exception set.
  std::optional<PyRef> lookup(const std::string& name);

  // For the cyclic garbage collector: visits every callable.
  int traverse(visitproc visit, void* arg);

  // For the cyclic garbage collector, and when the registry goes: takes every callable out and
  // releases it.
  void clear() noexcept;

 private:
  std::mutex mu_;      // guards broken_ and tasks_
  bool broken_ = false;
  std::unordered_map<std::string, PyRef> tasks_;  // owns one reference per callable
};

// The registry as the Python object that a worker and its decorators hold: reference counting
// keeps it alive while any of them does, and the garbage collector reaches the callables through
// it, so that a task referring back to its worker or decorator (a closure, a bound method) forms
// a cycle that can be collected. Clearing it empties the map, which breaks every such cycle: the
// worker and its decorators hold nothing else.

// A new, empty registry object. Null with an exception set.
PyObject* new_task_registry();

// The registry inside an object made by new_task_registry.
TaskRegistry& task_registry(PyObject* registry);

}  // namespace vesk::py
