#include "fork.h"

#include <Python.h>

#include "call_gate.h"
#include "global_state.h"
#include "os_fork.h"
#include "os_lock.h"
#include "pyref.h"
#include "status.h"

namespace vesk::py {
namespace {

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
  global_state_after_fork_in_child();
  deferred_releases_after_fork_in_child();
  call_gate_after_fork_in_child();
  release_inherited_locks_in_child();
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

}  // namespace vesk::py
