#include "os_fork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "os_fs.h"

namespace vesk::os {
namespace {

// One slot per parent-only descriptor, fd + 1 (0 marks a free slot). A process holds one lock and
// one listener per open engine.
constexpr std::size_t PARENT_ONLY_SLOTS = 64;
std::atomic<int> parent_only[PARENT_ONLY_SLOTS];

}  // namespace

void list_parent_only(int fd) noexcept {
  for (std::atomic<int>& slot : parent_only) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

void close_parent_only(int fd) noexcept {
  for (std::atomic<int>& slot : parent_only) {
    int listed = fd + 1;
    if (slot.compare_exchange_strong(listed, 0)) break;
  }
  ::close(fd);
}

void close_parent_only_in_child() noexcept {
  for (std::atomic<int>& slot : parent_only) {
    const int listed = slot.exchange(0);
    if (listed != 0) ::close(listed - 1);
  }
}

Result<void> on_fork(void (*prepare)(), void (*in_child)()) {
  const int rc = ::pthread_atfork(prepare, nullptr, in_child);
  if (rc != 0) return fail(os_error(rc));
  return {};
}

}  // namespace vesk::os
