#include "fork.h"

#include <Python.h>

#include <atomic>
#include <cstdlib>

#include "call_gate.h"
#include "global_state.h"
#include "os_fork.h"
#include "pyref.h"
#include "status.h"

namespace vesk::py {
namespace {

// How many times this process's line of descent has forked: incremented in each child, never in
// the parent. A count that changed since an engine thread began its work means that the thread
// now runs in a child forked meanwhile.
std::atomic<unsigned long> forks{0};
// Set once end_forked_child begins: the finalization it starts calls into the module again, and
// must finish without ending the child a second time.
std::atomic<bool> ending{false};

// Whether CPython has begun to finalize; it never undoes that. Asked without the lock.
bool runtime_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

// The calling thread's EngineThreadWork, if any: how many are open (they could nest), the fork
// count when the outermost began, and how many RegisteredCall are open inside it.
thread_local int t_work_depth = 0;
thread_local unsigned long t_forks_at_work = 0;
thread_local int t_registered_calls = 0;

// This thread is an engine thread that has forked (or whose process has) since its work began,
// outside a registered call: it runs in a child that must end.
bool in_child_of_engine_work() noexcept {
  return t_work_depth > 0 && t_registered_calls == 0 && forks.load() != t_forks_at_work && !ending.load();
}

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

void end_forked_child(bool returned) {
  ending.store(true);
  if (runtime_finalizing()) std::_Exit(returned ? 0 : 1);
  // PyErr_Print ends the process itself for a SystemExit, with its code, after finalizing.
  if (!returned) PyErr_Print();
  Py_Exit(returned ? 0 : 1);
}

EngineThreadWork::EngineThreadWork() noexcept {
  if (t_work_depth++ == 0) t_forks_at_work = forks.load();
}

EngineThreadWork::~EngineThreadWork() {
  const bool end_child = t_work_depth == 1 && in_child_of_engine_work();
  --t_work_depth;
  if (!end_child) return;
  // Only letting the interpreter lock go can have forked since the last check: a finalizer run
  // while the thread's state was deleted. The child can no longer finalize (its interpreter has no
  // thread state left, and CPython 3.12 cannot make one there), so it ends at once.
  ending.store(true);
  std::_Exit(0);
}

RegisteredCall::RegisteredCall() noexcept { ++t_registered_calls; }

RegisteredCall::~RegisteredCall() { --t_registered_calls; }

void end_child_forked_on_engine_thread(bool returned) {
  if (in_child_of_engine_work()) end_forked_child(returned);
}

}  // namespace vesk::py
