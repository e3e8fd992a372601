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
// A registered function that forks: the child's only thread is then the engine's pool thread, in
// the middle of the call. The child may run as long as it likes; when the call returns there, the
// child ends (see end_forked_child) instead of recording the run in the parent's log.
//
// The child keeps the registrations that the parent had queued and not yet registered, as any
// other data of a never-started module (none once the parent has started, or while its start is
// under way), and whether the exit hook has run.

namespace vesk::py {

// Installs the fork handlers, once per process, at import. False with an exception set.
bool install_fork_handlers();

// How many times this process's line of descent has forked: incremented in each child, never in
// the parent. A value that changes across a Python call means the calling thread now runs in a
// child forked during that call.
unsigned long fork_count() noexcept;

// Ends a child forked by a registered function from inside its call, once the call has returned
// there: the thread belongs to the parent's engine and must not go back into it. The interpreter
// is finalized as at the end of a program: status 0 after a return, the code of a SystemExit, or
// 1 after printing any other exception. The caller holds the interpreter lock; `returned` tells
// whether the call returned (false: its exception is set).
[[noreturn]] void end_forked_child(bool returned);

}  // namespace vesk::py
