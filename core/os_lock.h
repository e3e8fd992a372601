#pragma once
// The directory lock: an exclusive, non-blocking lock on a whole file, held for as long as the
// returned object lives. The lock belongs to the open file description (flock), so a second
// attempt in the same process is refused as well, and closing some other descriptor of the same
// file never drops it.

#include <string>

#include "engine_error.h"

namespace vesk {

class FileLock {
 public:
  // Opens `path` for reading and writing (created when missing, never truncated, close-on-exec)
  // and locks it without waiting. LogIo when it cannot be opened; DataDirLocked carrying `path`
  // when the lock is refused for whatever reason (the OS error is not kept).
  static Result<FileLock> acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the descriptor releases the lock; nothing unlocks it explicitly.
  ~FileLock();

  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vesk
