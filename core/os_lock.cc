#include "os_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os_fork.h"
#include "os_fs.h"

namespace vesk {

// The lock's descriptor is parent-only: a forked child that kept its copy would keep the
// directory locked after this process lets go of it.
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
  os::list_parent_only(fd);
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) os::close_parent_only(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) os::close_parent_only(fd_);
}

}  // namespace vesk
