#include "os_fork.h"

#include <pthread.h>

#include "os_fs.h"

namespace vesk::os {

Result<void> on_fork(void (*prepare)(), void (*in_child)()) {
  const int rc = ::pthread_atfork(prepare, nullptr, in_child);
  if (rc != 0) return fail(os_error(rc));
  return {};
}

}  // namespace vesk::os
