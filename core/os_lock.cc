#include "os_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os_fork.h"
#include "os_fs.h"

namespace vesk {

namespace {

// The descriptor, or minus the errno value.
int open_for_lock(const std::string& path, int flags) {
  if (os::nul_in_path(path)) return -EINVAL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd >= 0 ? fd : -errno;
}

// 0 when the exclusive lock is taken, otherwise the errno value.
int lock_now(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

EngineError open_error(int err, const std::string& path) {
  return os::nul_in_path(path) ? os::os_error(err) : os::os_error(err, "cannot open", path);
}

}  // namespace

// The locks' descriptors are parent-only: a forked child that kept its copy would keep the
// directory locked after this process lets go of it.
Result<FileLock> FileLock::acquire(const std::string& path) {
  const int fd = open_for_lock(path, O_RDWR | O_CREAT);
  if (fd < 0) return fail(open_error(-fd, path));
  if (lock_now(fd) != 0) {
    ::close(fd);
    return fail(EngineError::data_dir_locked(path));
  }
  os::list_parent_only(fd);
  return FileLock(fd, path);
}

Result<std::optional<FileLock>> FileLock::acquire_directory(const std::string& dir, const std::string& reported) {
  const int fd = open_for_lock(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(open_error(-fd, dir));
  const int err = lock_now(fd);
  if (err != 0) {
    ::close(fd);
    // Only a lock held by another description means another holder; any other refusal is the
    // file system's, for every directory alike.
    if (err == EWOULDBLOCK) return fail(EngineError::data_dir_locked(reported));
    return std::optional<FileLock>{};
  }
  os::list_parent_only(fd);
  return std::optional<FileLock>{FileLock(fd, dir)};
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
