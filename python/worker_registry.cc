#include "worker_registry.h"

#include <utility>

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

}  // namespace vesk::py
