#include "os_process.h"

#include <unistd.h>

namespace vesk::os {

// Asked of the kernel each time rather than cached: a cache kept up to date by a fork handler
// would miss a child made without running the handlers (a raw clone), and the answer is wanted
// exactly when a process was copied.
int process_id() noexcept { return static_cast<int>(::getpid()); }

}  // namespace vesk::os
