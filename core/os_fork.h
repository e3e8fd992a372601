#pragma once
// Process creation by fork(): the one hook the module needs into it, and the descriptors that a
// forked child must not keep.

#include <utility>

#include "engine_error.h"
#include "os_fs.h"

namespace vesk::os {

// Registers handlers that every later fork() of this process runs, whoever calls it: `prepare` in
// the forking thread just before the fork, `in_child` in the new process just after it, when that
// process holds only the thread that forked. Handlers cannot be removed, so register each once per
// process. `in_child` may do no more than what is safe there: no lock that another thread of the
// parent may have held, no allocation, no waiting. Either handler may be null. Fails with LogIo
// carrying the OS text (out of memory).
Result<void> on_fork(void (*prepare)(), void (*in_child)());

// Descriptors that belong to this process alone: a directory lock, a listening socket. A child
// made by fork() shares their open file descriptions, so its copies would keep the parent's lock
// held, or its port bound, after the parent lets go of them, for as long as the child lives.
// Such descriptors are listed here (as fd + 1 in a fixed table of atomics, since the child may take
// no lock); past the table's size a descriptor is simply not listed, and a child keeps that copy
// until it exits or execs.
void list_parent_only(int fd) noexcept;
// Unlists `fd`, then closes it. Unlisted first: once closed, the number may name another file at
// once, which a child forked meanwhile must not close.
void close_parent_only(int fd) noexcept;
// In a child made by fork(), before it does anything else: closes its copies of every listed
// descriptor. The parent's own descriptors are unaffected, and the child never destroys the
// inherited objects that hold them. Takes no lock and does not allocate.
void close_parent_only_in_child() noexcept;

// An owned descriptor listed as parent-only for its lifetime. Move-only.
class ParentOnlyFile {
 public:
  explicit ParentOnlyFile(File file) noexcept : file_(std::move(file)) {
    if (file_.valid()) list_parent_only(file_.fd());
  }
  ParentOnlyFile(ParentOnlyFile&& other) noexcept = default;  // the moved-from File holds no fd
  ParentOnlyFile& operator=(ParentOnlyFile&&) = delete;
  ParentOnlyFile(const ParentOnlyFile&) = delete;
  ParentOnlyFile& operator=(const ParentOnlyFile&) = delete;
  ~ParentOnlyFile() {
    if (file_.valid()) close_parent_only(file_.release());
  }

  const File& file() const noexcept { return file_; }

 private:
  File file_;
};

}  // namespace vesk::os
