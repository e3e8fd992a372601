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
// The child keeps the registrations that the parent had queued and not yet registered, as any
// other data of a never-started module (none once the parent has started, or while its start is
// under way), and whether the exit hook has run.

namespace vesk::py {

// Installs the fork handlers, once per process, at import. False with an exception set.
bool install_fork_handlers();

}  // namespace vesk::py
