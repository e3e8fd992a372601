#pragma once
// The names of the storage files in a data directory, and how a file's path is formed from the
// directory, so that every message shows the same path for the same file.

#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view AOF_FILE_NAME = "vesk.aof";
inline constexpr std::string_view AOF_OLD_FILE_NAME = "vesk.aof.old";
inline constexpr std::string_view SNAPSHOT_FILE_NAME = "vesk.snapshot";
inline constexpr std::string_view SNAPSHOT_TMP_FILE_NAME = "vesk.snapshot.tmp";

// `dir` joined with `name`: one "/" between them unless `dir` ends in one already; `name` alone
// for an empty `dir`.
inline std::string data_file_path(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The data directory itself, for the calls that open it (to flush it after a rename or a new
// entry): an empty path names the current directory, which the system cannot open by that name.
inline std::string data_dir_itself(std::string_view dir) { return dir.empty() ? std::string(".") : std::string(dir); }

}  // namespace vesk
