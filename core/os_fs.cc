#include "os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk::os {

EngineError os_error(int err) {
  // generic_category().message() is strerror's text, without strerror's shared buffer.
  return EngineError::log_io(std::error_code(err, std::generic_category()).message());
}

EngineError os_error(int err, std::string_view action, std::string_view path) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (path.empty()) return EngineError::log_io(std::move(text));
  std::string detail;
  detail.reserve(action.size() + 1 + path.size() + 2 + text.size());
  detail.append(action).append(" ").append(path).append(": ").append(text);
  return EngineError::log_io(std::move(detail));
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void File::reset() {
  if (fd_ >= 0) {
    // close() is not retried on EINTR: on Linux the descriptor is released whatever it reports,
    // and a retry could close a descriptor that another thread has just been given.
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// The descriptor, or minus the errno value. Interrupted opens (possible on FIFOs and some network
// file systems) are repeated.
int raw_open(const std::string& path, int flags, mode_t mode) {
  if (nul_in_path(path)) return -EINVAL;
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// A path holding a NUL is refused with the OS text alone: shown, the message would end at the NUL.
EngineError open_error(int err, const std::string& path) {
  return err == EINVAL && nul_in_path(path) ? os_error(err) : os_error(err, "cannot open", path);
}

Result<File> open_fd(const std::string& path, int flags, mode_t mode) {
  const int fd = raw_open(path, flags, mode);
  if (fd < 0) return fail(open_error(-fd, path));
  return File(fd, path);
}

// Opens with O_CREAT, telling whether this call created the file. O_EXCL first, so that creation
// is known for certain; if the file exists, open it plainly; if it vanished in between (removed
// or renamed by another opener), go round again.
Result<File> open_create(const std::string& path, int flags, bool* created) {
  for (;;) {
    int fd = raw_open(path, flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      if (created) *created = true;
      return File(fd, path);
    }
    if (fd != -EEXIST) return fail(open_error(-fd, path));
    fd = raw_open(path, flags, 0);
    if (fd >= 0) {
      if (created) *created = false;
      return File(fd, path);
    }
    if (fd != -ENOENT) return fail(open_error(-fd, path));
  }
}

std::string strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

Result<File> open_append(const std::string& path, bool* created) {
  return open_create(path, O_RDWR | O_APPEND, created);
}

Result<File> open_read(const std::string& path) { return open_fd(path, O_RDONLY, 0); }

Result<File> open_write_truncate(const std::string& path, bool* created) {
  auto f = open_create(path, O_WRONLY, created);
  if (!f) return f;
  if (auto t = truncate_file(*f, 0); !t) return fail(t.error());
  return f;
}

Result<void> write_all(const File& f, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  if (written) *written = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(f.fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "cannot write", f.path()));
    }
    if (n == 0) return fail(EngineError::log_io("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
    if (written) *written = done;
  }
  return {};
}

Result<std::size_t> read_some(const File& f, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(f.fd(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(os_error(errno, "cannot read", f.path()));
  }
}

Result<std::size_t> read_at(const File& f, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(f.fd(), buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "cannot read", f.path()));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<void> seek_to(const File& f, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(os_error(EINVAL, "cannot seek in", f.path()));
  if (::lseek(f.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno, "cannot seek in", f.path()));
  return {};
}

Result<void> fsync_file(const File& f) {
  // Not retried on EINTR or any other error: after a failed fsync the kernel may already have
  // dropped the dirty pages, so a second call could report success for data that is gone.
  if (::fsync(f.fd()) != 0) return fail(os_error(errno, "cannot flush", f.path()));
  return {};
}

Result<void> fsync_dir(const std::string& dir) {
  auto d = open_fd(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!d) return fail(d.error());
  return fsync_file(*d);
}

Result<std::uint64_t> file_length(const File& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return fail(os_error(errno, "cannot stat", f.path()));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> position(const File& f) {
  const off_t pos = ::lseek(f.fd(), 0, SEEK_CUR);
  if (pos < 0) return fail(os_error(errno, "cannot seek in", f.path()));
  return static_cast<std::uint64_t>(pos);
}

Result<FileIdentity> identity(const File& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return fail(os_error(errno, "cannot stat", f.path()));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::optional<FileAtPath>> file_at(const std::string& path) {
  if (nul_in_path(path)) return fail(os_error(EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileAtPath>{};
    return fail(os_error(errno, "cannot stat", path));
  }
  return std::optional<FileAtPath>{FileAtPath{
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      static_cast<std::uint64_t>(st.st_size)}};
}

Result<std::optional<std::uint64_t>> file_length(const std::string& path) {
  if (nul_in_path(path)) return fail(os_error(EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return fail(os_error(errno, "cannot stat", path));
  }
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
}

Result<void> truncate_file(const File& f, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return fail(os_error(EINVAL, "cannot truncate", f.path()));
  for (;;) {
    if (::ftruncate(f.fd(), static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return fail(os_error(errno, "cannot truncate", f.path()));
  }
}

Result<std::string> read_file(const std::string& path) {
  auto f = open_read(path);
  if (!f) return fail(f.error());
  std::string out;
  if (auto len = file_length(*f); len) out.reserve(static_cast<std::size_t>(*len));
  char buf[8192];
  for (;;) {
    auto n = read_some(*f, buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (nul_in_path(from) || nul_in_path(to)) return fail(os_error(EINVAL));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno, "cannot rename", from + " to " + to));
  return {};
}

Result<void> write_file_replacing(const std::string& path, std::string_view content) {
  if (nul_in_path(path)) return fail(os_error(EINVAL));
  const std::string temp = path + ".tmp";
  // A temporary file left by an earlier failure holds nothing that counts; starting from a new
  // one keeps its mode, or a link planted under its name, from carrying over.
  if (auto r = remove_file(temp); !r) return fail(r.error());
  const int fd = raw_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(open_error(-fd, temp));
  Result<void> done;
  {
    File f(fd, temp);
    done = write_all(f, content);
  }
  if (done) done = rename_file(temp, path);
  // Whatever failed (a full disk above all), the half-written file goes, so that nothing is left
  // behind.
  if (!done) (void)remove_file(temp);
  return done;
}

Result<bool> remove_file(const std::string& path) {
  if (nul_in_path(path)) return fail(os_error(EINVAL));
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(os_error(errno, "cannot remove", path));
}

Result<std::string> absolute_path(const std::string& path) {
  if (nul_in_path(path)) return fail(os_error(EINVAL));
  if (!path.empty() && path.front() == '/') return path;
  std::string out(256, '\0');
  while (::getcwd(out.data(), out.size()) == nullptr) {
    if (errno != ERANGE) return fail(os_error(errno, "cannot read", "the working directory"));
    out.resize(out.size() * 2);
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string parent_dir(std::string_view path) {
  std::string p = strip_trailing_slashes(path);
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return strip_trailing_slashes(std::string_view(p).substr(0, slash));
}

Result<void> create_dir_all(const std::string& dir) {
  if (nul_in_path(dir)) return fail(os_error(EINVAL));
  const std::string d = strip_trailing_slashes(dir);
  if (d.empty()) return {};
  if (::mkdir(d.c_str(), 0755) == 0) {
    // The new entry lives in the parent, which must reach the disk too.
    return fsync_dir(parent_dir(d));
  }
  const int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(d.c_str(), &st) != 0) return fail(os_error(errno, "cannot stat", d));
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR, "cannot create directory", d));
    return {};
  }
  if (err != ENOENT) return fail(os_error(err, "cannot create directory", d));
  // An ancestor is missing: make it first, then this one. A "/" or "." path cannot be missing,
  // so the recursion ends.
  const std::string parent = parent_dir(d);
  if (parent == d) return fail(os_error(err, "cannot create directory", d));
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(d.c_str(), 0755) != 0) {
    // Another process may have made it meanwhile; that is as good.
    if (errno == EEXIST) return create_dir_all(d);
    return fail(os_error(errno, "cannot create directory", d));
  }
  return fsync_dir(parent);
}

}  // namespace vesk::os
