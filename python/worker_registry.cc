#include "worker_registry.h"

#include <new>
#include <utility>

#include "class_support.h"

namespace vesk::py {
namespace {

bool raise_poisoned() {
  PyErr_SetString(PyExc_RuntimeError, "worker task lock poisoned");
  return false;
}

}  // namespace

bool TaskRegistry::insert(const std::string& name, PyRef callable) {
  PyRef replaced;  // released after the mutex, since releasing may run Python code
  {
    std::lock_guard lock(mu_);
    if (broken_) return raise_poisoned();
    try {
      auto [it, inserted] = tasks_.try_emplace(name);
      replaced = std::exchange(it->second, std::move(callable));
    } catch (...) {
      // A failed insertion may have left the map half-changed; refuse to trust it again.
      broken_ = true;
      throw;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> TaskRegistry::names() {
  std::lock_guard lock(mu_);
  if (broken_) {
    raise_poisoned();
    return std::nullopt;
  }
  try {
    std::vector<std::string> out;
    out.reserve(tasks_.size());
    for (const auto& entry : tasks_) out.push_back(entry.first);
    return out;
  } catch (...) {
    broken_ = true;
    throw;
  }
}

std::optional<PyRef> TaskRegistry::lookup(const std::string& name) {
  std::lock_guard lock(mu_);
  if (broken_) {
    raise_poisoned();
    return std::nullopt;
  }
  const auto it = tasks_.find(name);
  if (it == tasks_.end()) return PyRef();
  return PyRef::borrow(it->second.get());
}

int TaskRegistry::traverse(visitproc visit, void* arg) {
  // The collector runs on a thread holding the interpreter lock, and every holder of the mutex
  // gives it back before Python code or a Python allocation can run, so it is always free here.
  // Should that ever not hold, visiting nothing is the safe answer: the callables then count as
  // referenced from outside and survive this collection, where waiting could deadlock.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  for (const auto& entry : tasks_) Py_VISIT(entry.second.get());
  return 0;
}

void TaskRegistry::clear() noexcept {
  std::unordered_map<std::string, PyRef> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(tasks_);
  }
  // Released after the mutex: a callable's finalizer may use this registry again. The caller
  // holds the interpreter lock, so each reference goes at once.
  for (auto& entry : taken) Py_XDECREF(entry.second.release());
}

namespace {

struct RegistryObject {
  PyObject_HEAD
  TaskRegistry registry;  // constructed once the object is allocated
};

int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // instances of a heap type hold a reference to it
  return task_registry(self).traverse(visit, arg);
}

int registry_clear(PyObject* self) {
  InterpreterLockHeld held;  // CPython clears holding the interpreter lock
  task_registry(self).clear();
  return 0;
}

void registry_dealloc(PyObject* self) {
  InterpreterLockHeld held;  // CPython deallocates holding the interpreter lock
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  task_registry(self).clear();
  task_registry(self).~TaskRegistry();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot REGISTRY_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
    {0, nullptr},
};

// Made only by new_task_registry: Python code cannot create one.
PyType_Spec REGISTRY_SPEC = {"vesk.TaskRegistry", sizeof(RegistryObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             REGISTRY_SLOTS};

}  // namespace

PyObject* new_task_registry() {
  static PyObject* type_obj = nullptr;
  if (cached_type(&REGISTRY_SPEC, "TaskRegistry", type_obj) == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Nothing between the allocation and here can start a collection, so the collector never sees
  // the registry unconstructed; constructing it cannot fail.
  new (&reinterpret_cast<RegistryObject*>(self)->registry) TaskRegistry();
  return self;
}

TaskRegistry& task_registry(PyObject* registry) {
  return reinterpret_cast<RegistryObject*>(registry)->registry;
}

}  // namespace vesk::py
