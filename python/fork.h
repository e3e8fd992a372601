#pragma once
// What a process forked from a program that uses vesk keeps of the module.
//
// A child made by fork() holds only the thread that forked. The engine, its control server and
// runtime thread, and every lock that one of the parent's threads may have held at that instant
// (GLOBAL_STATE, the deferred-release list, the call gate, the engine mutex) are the parent's:
// the child never uses, stops or destroys them, and never touches the parent's files. Right after
// the fork the child replaces the module's process-wide state with fresh, unlocked state and
// leaves the old objects behind unreleased, so the module counts as never started there: list()
// gives [], shutdown() does nothing, schedule() queues, start() opens an engine of the child's own
// (the parent's directory stays locked by the parent), and the exit hook stops only that one.
// The child also closes its copies of the parent's directory-lock descriptors: shared with the
// parent, they would keep the parent's directory locked after the parent's shutdown for as long
// as the child lives.
//
// A fork on an engine thread: the child's only thread is then the engine's pool thread, which
// belongs to the parent's engine and must never go back into it. A registered function that forks
// gets a child in the middle of the call; the child may run as long as it likes, and when the call
// returns there, the child ends (see end_forked_child) instead of recording the run in the
// parent's log. A fork elsewhere on that thread (a finalizer of what the function returned or of a
// reference released before the call, the text of the exception it raised, a signature read
// through program code) gives a child that ends at the first point where the thread comes back
// into the module from Python code: see EngineThreadWork.
//
// The child keeps the registrations that the parent had queued and not yet registered, as any
// other data of a never-started module (none once the parent has started, or while its start is
// under way), and whether the exit hook has run.

namespace vesk::py {

// Installs the fork handlers, once per process, at import. False with an exception set.
bool install_fork_handlers();

// Ends a child forked on an engine thread, at the point where that thread came back into the
// module: the thread belongs to the parent's engine and must not go back into it. The interpreter
// is finalized as at the end of a program: status 0 after a return, the code of a SystemExit, or
// 1 after printing any other exception. The caller holds the interpreter lock; `returned` tells
// whether the Python code it came back from returned (false: its exception is set). Should the
// interpreter be finalizing already, the process ends at once with that status instead, without
// calling into it.
[[noreturn]] void end_forked_child(bool returned);

// The span in which an engine thread works in the interpreter for the module: begun before the
// thread asks for the interpreter lock, and ended after it has let the lock go. A child forked on
// the thread within the span ends at the next check (end_child_forked_on_engine_thread), or at the
// latest at the span's end: letting the lock go may itself run finalizers (those of what the
// thread's state still held), and a child forked there has no thread state left to finalize with,
// so it ends at once, with status 0 and without finalizing. Engine threads only: a thread of the
// program that forks keeps its child, as Python does.
class EngineThreadWork {
 public:
  EngineThreadWork() noexcept;
  ~EngineThreadWork();
  EngineThreadWork(const EngineThreadWork&) = delete;
  EngineThreadWork& operator=(const EngineThreadWork&) = delete;
};

// Within an EngineThreadWork, the call of the registered function itself: a child forked inside
// the call runs on until the call returns, so the checks that the module's functions make when
// the function calls them leave it alone.
class RegisteredCall {
 public:
  RegisteredCall() noexcept;
  ~RegisteredCall();
  RegisteredCall(const RegisteredCall&) = delete;
  RegisteredCall& operator=(const RegisteredCall&) = delete;
};

// A point where the calling thread has come back into the module from Python code. In a child
// forked on this engine thread since its EngineThreadWork began (and not inside a RegisteredCall
// still under way), ends the child (end_forked_child with `returned`). Does nothing anywhere else:
// in the parent, on any other thread, and once the child is ending. The caller holds the
// interpreter lock; when `returned` is false, the exception of the code it came back from is set.
void end_child_forked_on_engine_thread(bool returned = true);

}  // namespace vesk::py
