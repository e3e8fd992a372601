#pragma once
// The data directory's locks: an exclusive, non-blocking lock on a whole file or on a directory
// itself, held for as long as the returned object lives. The lock belongs to the open file
// description (flock), so a second attempt in the same process is refused as well, and closing
// some other descriptor of the same file never drops it.

#include <optional>
#include <string>

#include "engine_error.h"

namespace vesk {

class FileLock {
 public:
  // Opens `path` for reading and writing (created when missing, never truncated, close-on-exec)
  // and locks it without waiting. LogIo when it cannot be opened; DataDirLocked carrying `path`
  // when the lock is refused for whatever reason (the OS error is not kept).
  static Result<FileLock> acquire(const std::string& path);

  // Locks the directory `dir` itself the same way, through a descriptor opened read-only as a
  // directory (close-on-exec). A lock on the directory outlives the deletion of any file in it,
  // and tmp cleaners that age files skip a directory that is so locked. LogIo when it cannot be
  // opened; DataDirLocked carrying `reported` (the lock file's path, so that a second engine is
  // refused with one text whichever lock stops it) when another holder has it locked. Nothing,
  // and no error, where the file system refuses to lock a directory at all (NFS refuses an
  // exclusive lock through a descriptor not open for writing): the lock file then guards the
  // directory alone, as before.
  static Result<std::optional<FileLock>> acquire_directory(const std::string& dir, const std::string& reported);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the descriptor releases the lock; nothing unlocks it explicitly.
  ~FileLock();

  // The locked file's or directory's path.
  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vesk
