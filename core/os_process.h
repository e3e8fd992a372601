#pragma once
// Which process the caller runs in.

namespace vesk::os {

// The id of the calling process. A child made by fork() has an id of its own, so an object that
// noted the id when it was made can tell when it is being used in a copy of its process. One
// system call (about 0.1 us): cheap next to a flush to disk.
int process_id() noexcept;

}  // namespace vesk::os
