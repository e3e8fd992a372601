#include "os_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "os_fs.h"

namespace vesk {
namespace {

// The descriptors of the locks this process holds, each stored as fd + 1 (0 marks a free slot),
// for release_inherited_locks_in_child, which may take no lock. A process holds one lock per open
// engine; past the table's size a lock is simply not listed, and a forked child keeps that one
// copy until it exits or execs.
constexpr std::size_t LOCK_SLOTS = 64;
std::atomic<int> held_locks[LOCK_SLOTS];

void list_lock(int fd) {
  for (std::atomic<int>& slot : held_locks) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

// Unlisted before the close: once closed, the number may name another file at once, which a
// child forked meanwhile must not close.
void close_lock(int fd) {
  for (std::atomic<int>& slot : held_locks) {
    int listed = fd + 1;
    if (slot.compare_exchange_strong(listed, 0)) break;
  }
  ::close(fd);
}

}  // namespace

void release_inherited_locks_in_child() noexcept {
  for (std::atomic<int>& slot : held_locks) {
    const int listed = slot.exchange(0);
    if (listed != 0) ::close(listed - 1);
  }
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  if (os::nul_in_path(path)) return fail(os::os_error(EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os::os_error(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return fail(EngineError::data_dir_locked(path));
  }
  list_lock(fd);
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_lock(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close_lock(fd_);
}

}  // namespace vesk
