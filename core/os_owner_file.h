#pragma once
// Files that only their owner may read: created once and never seen short, even across a crash,
// and narrowed to owner-only when found wider. The control server keeps its token in one. The
// rest of the file layer is os_fs.h.

#include <string>
#include <string_view>

#include "engine_error.h"

namespace vesk::os {

// Creates `dir`/`name` holding `content`, readable and writable by its owner alone, so that it is
// either absent or complete: the content goes to `name`.tmp in `dir`, which is flushed to stable
// storage and then linked under `name` only if nothing has that name yet, after which the
// directory is flushed. An existing `name` makes this fail with "File exists" and keeps its
// content. A `name`.tmp left by an earlier crash is replaced.
Result<void> create_owner_only_file_once(const std::string& dir, const std::string& name, std::string_view content);

// Takes every permission away from group and others on an existing regular file, keeping the
// owner's. A file that grants them none, and anything that is not a regular file (a directory),
// is left untouched, which is no error.
Result<void> make_owner_only(const std::string& path);

}  // namespace vesk::os
