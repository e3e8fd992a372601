#pragma once
// Whether engine threads may still call into the interpreter. The exit hook closes the gate
// before the interpreter finalizes: a thread that has not yet asked for the interpreter lock is
// refused from then on, and the hook waits until every thread that had passed the gate holds the
// lock, so no engine thread ever asks a finalizing (or finalized) interpreter for its lock.

#include <chrono>

namespace vesk::py {

// Counts the calling thread as on its way to the interpreter lock. False once the gate is closed.
bool python_call_begin() noexcept;
// The thread that passed python_call_begin now holds the interpreter lock (or has given up).
void python_call_entered() noexcept;
// True while some thread is between the two calls above: it waits for the interpreter lock.
bool python_calls_waiting() noexcept;
// Waits, for at most `bound`, until no thread is between the two calls above. The caller must not
// hold the interpreter lock.
void wait_for_python_calls(std::chrono::microseconds bound) noexcept;
// Closes the gate and waits until no thread is between the two calls above. The caller must not
// hold the interpreter lock (the threads it waits for need it). Returns at once when already closed.
void close_python_calls() noexcept;
// True once close_python_calls has begun. Lock-free: asked at every release of a reference.
bool python_calls_closed() noexcept;

// ---- fork (see fork.h)
// Creates the gate if it does not exist yet, so that the child never has to.
void call_gate_before_fork() noexcept;
// In a forked child: an unlocked gate with nobody on the way in, closed only if it was.
void call_gate_after_fork_in_child() noexcept;

}  // namespace vesk::py
