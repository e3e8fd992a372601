#pragma once
// The thin file layer of the core: open, read, write, flush, truncate, rename, remove and create
// directories. Every descriptor is created close-on-exec, so that a child process started by a
// registered function never holds the log open. Every failure comes back as LogIo carrying the
// operating system's own text, after what was being done and to which file, for instance
// "cannot write /d/vesk.snapshot.tmp: No space left on device" (os_error).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine_error.h"

namespace vesk::os {

// LogIo whose detail is the operating system's text for `err` (an errno value).
EngineError os_error(int err);
// The same after `action` and `path`: "{action} {path}: {text}". An empty path gives the text
// alone.
EngineError os_error(int err, std::string_view action, std::string_view path);

// A path holding a NUL byte would reach the OS as the shorter path before it, so every call that
// takes a path refuses one with EINVAL instead of acting on another file.
inline bool nul_in_path(const std::string& path) { return path.find('\0') != std::string::npos; }

// An owned file descriptor, closed when the object is destroyed or reset. Move-only. Closing
// flushes nothing: callers that need durability call fsync_file first. It keeps the path it was
// opened by, for the messages of the operations on it.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path given when the file was opened (empty when unknown).
  const std::string& path() const { return path_; }
  void reset();  // closes the descriptor now
  // Gives the descriptor up without closing it: the caller now owns it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens `path` for appending (every write goes to the end of the file) and for positioned reads
// (so that a writer can look at the file's own tail), creating it with mode 0644 (less the umask)
// when it is missing; never truncates. `created` is set to whether this call
// made the file, so that the caller can make the new directory entry durable. POSIX lets others
// read, write, rename and delete the file while it is open; the descriptor keeps following the
// renamed file.
Result<File> open_append(const std::string& path, bool* created = nullptr);

// Opens an existing file for reading only. A missing file is an error like any other.
Result<File> open_read(const std::string& path);

// Opens `path` for writing, creating it with mode 0644 (less the umask) or emptying it when it
// exists. `created` as for open_append.
Result<File> open_write_truncate(const std::string& path, bool* created = nullptr);

// Writes all of `data` at the descriptor's position (the end, for an append descriptor). A write
// interrupted by a signal is repeated; a write that makes no progress is LogIo
// "failed to write whole buffer". On failure some leading part of `data` may have been written;
// `written` (when given) receives how much.
Result<void> write_all(const File& f, std::string_view data, std::size_t* written = nullptr);

// Reads up to `n` bytes at the current position; 0 means the end of the file. Interrupted reads
// are repeated.
Result<std::size_t> read_some(const File& f, char* buf, std::size_t n);

// Reads up to `n` bytes at byte `offset` without moving the position; interrupted reads are
// repeated. Returns fewer bytes only at the end of the file.
Result<std::size_t> read_at(const File& f, char* buf, std::size_t n, std::uint64_t offset);

// Moves the read/write position to `offset` bytes from the start. An offset past the end is fine.
Result<void> seek_to(const File& f, std::uint64_t offset);

// Flushes the file's data and metadata to stable storage.
Result<void> fsync_file(const File& f);

// Flushes a directory's entries to stable storage, so that files created, renamed or removed in
// it survive a crash.
Result<void> fsync_dir(const std::string& dir);

// The current length of an open file.
Result<std::uint64_t> file_length(const File& f);

// The read/write position of a descriptor. For an append descriptor it is the end of its last
// write, which tells where a partly written line began without asking the file for its length.
Result<std::uint64_t> position(const File& f);

// Which file a descriptor or a path refers to: its device and inode numbers. A path and an open
// descriptor with the same identity name the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file.
Result<FileIdentity> identity(const File& f);

// What a path names now: which file, and how long it is.
struct FileAtPath {
  FileIdentity identity;
  std::uint64_t length = 0;
};

// The file that `path` names now (one stat); nothing when no file is there. Only "no such file"
// counts as absent; any other failure is an error, as for file_length.
Result<std::optional<FileAtPath>> file_at(const std::string& path);

// The length of the file at `path`; nothing when it does not exist. Only "no such file" counts as
// absent: any other failure (permissions, I/O, a non-directory in the path) is an error, so that a
// caller never mistakes an unreadable file for a missing one.
Result<std::optional<std::uint64_t>> file_length(const std::string& path);

// Cuts the file to `length` bytes (or extends it with zeros).
Result<void> truncate_file(const File& f, std::uint64_t length);

// Reads the whole file at `path` from its start.
Result<std::string> read_file(const std::string& path);

// Renames `from` over `to` (atomically replacing it). The caller flushes the directory.
Result<void> rename_file(const std::string& from, const std::string& to);

// Puts a file holding `content` at `path` so that a reader finds the old entry, or none, or the
// whole new file, never a part of it: the content goes to `path`.tmp (mode 0644 less the umask),
// which is then renamed over `path`. Nothing is flushed to stable storage. On failure the
// temporary file is removed again and `path` is as it was.
Result<void> write_file_replacing(const std::string& path, std::string_view content);

// Removes the file at `path`. Returns false when it did not exist.
Result<bool> remove_file(const std::string& path);

// Creates `dir` and every missing ancestor (mode 0755 less the umask). A directory that exists
// already is fine. After each directory it creates, the directory holding it is flushed, so that
// files made inside cannot vanish with an unsynced entry.
Result<void> create_dir_all(const std::string& dir);

// `path` made absolute against the current working directory as it is now, so that it names the
// same entry after the process changes directory: an absolute path is returned unchanged; a
// relative one (an empty one is the current directory itself) is appended to the working
// directory, leaving out its "." and empty components. ".." is kept: the working directory has
// no symbolic links, so the result resolves exactly as the relative path did at this moment.
// Fails (LogIo) when the working directory has been removed or cannot be read.
Result<std::string> absolute_path(const std::string& path);

// The directory part of `path`: "a/b" for "a/b/c", "/" for "/c", "." for "c".
std::string parent_dir(std::string_view path);

}  // namespace vesk::os
