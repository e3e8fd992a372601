#pragma once
// Process creation by fork(): the one hook the module needs into it.

#include "engine_error.h"

namespace vesk::os {

// Registers handlers that every later fork() of this process runs, whoever calls it: `prepare` in
// the forking thread just before the fork, `in_child` in the new process just after it, when that
// process holds only the thread that forked. Handlers cannot be removed, so register each once per
// process. `in_child` may do no more than what is safe there: no lock that another thread of the
// parent may have held, no allocation, no waiting. Either handler may be null. Fails with LogIo
// carrying the OS text (out of memory).
Result<void> on_fork(void (*prepare)(), void (*in_child)());

}  // namespace vesk::os
