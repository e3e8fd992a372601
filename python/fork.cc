#include "fork.h"

#include <Python.h>

#include <atomic>

#include "call_gate.h"
#include "global_state.h"
#include "os_fork.h"
#include "pyref.h"
#include "status.h"

namespace vesk::py {
namespace {

std::atomic<unsigned long> forks{0};

// Runs in the forking thread of the parent. The child handler may neither allocate nor wait (any
// lock of the allocator or of a one-time initialisation may be held by a thread the child lacks),
// so every object it replaces must already exist.
void before_fork() noexcept {
  global_state_before_fork();
  deferred_releases_before_fork();
  call_gate_before_fork();
}

// Runs in the child, alone, before anything else there (CPython's own after-fork work included).
void after_fork_in_child() noexcept {
  forks.fetch_add(1);
  global_state_after_fork_in_child();
  deferred_releases_after_fork_in_child();
  call_gate_after_fork_in_child();
  os::close_parent_only_in_child();
}

}  // namespace

bool install_fork_handlers() {
  static bool installed = false;  // written under the interpreter lock by the module's import
  if (installed) return true;
  auto done = os::on_fork(before_fork, after_fork_in_child);
  if (!done) {
    engine_error_to_pyerr(std::move(done.error()));
    return false;
  }
  installed = true;
  return true;
}

unsigned long fork_count() noexcept { return forks.load(); }

void end_forked_child(bool returned) {
  // PyErr_Print ends the process itself for a SystemExit, with its code, after finalizing.
  if (!returned) PyErr_Print();
  Py_Exit(returned ? 0 : 1);
}

}  // namespace vesk::py
