#include "os_owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "data_files.h"
#include "os_fs.h"

namespace vesk::os {

Result<void> create_owner_only_file_once(const std::string& dir, const std::string& name, std::string_view content) {
  const std::string target = data_file_path(dir, name);
  const std::string temp = target + ".tmp";
  // A temporary file left by a crash holds nothing that counts. It is removed rather than reused,
  // so that neither its mode nor a link planted under its name carries over.
  if (auto r = remove_file(temp); !r) return fail(r.error());
  {
    File f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), temp);
    if (!f.valid()) return fail(os_error(errno, "cannot open", temp));
    auto done = write_all(f, content);
    if (done) done = fsync_file(f);
    if (!done) {
      (void)remove_file(temp);
      return done;
    }
  }
  // link(), unlike rename(), never replaces an entry: a file that appeared meanwhile wins and
  // keeps its content.
  const int linked = ::link(temp.c_str(), target.c_str());
  const int link_error = errno;
  (void)remove_file(temp);
  if (linked != 0) return fail(os_error(link_error, "cannot link", temp + " to " + target));
  return fsync_dir(data_dir_itself(dir));
}

Result<void> make_owner_only(const std::string& path) {
  if (nul_in_path(path)) return fail(os_error(EINVAL));
  // Through one descriptor, so that the mode checked is the mode changed even if the name is
  // replaced in between.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!f.valid()) return fail(os_error(errno, "cannot open", path));
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return fail(os_error(errno, "cannot stat", path));
  // Only a regular file holds a secret. Anything else under the name (a directory above all) is
  // left as it is: the caller's read of it fails and reports why, and changing its mode on the
  // way would be a side effect of a refused start.
  if (!S_ISREG(st.st_mode)) return {};
  const mode_t perms = st.st_mode & 07777;
  if ((perms & 077) == 0) return {};
  if (::fchmod(f.fd(), perms & 0700) != 0) return fail(os_error(errno, "cannot change the mode of", path));
  return {};
}

}  // namespace vesk::os
