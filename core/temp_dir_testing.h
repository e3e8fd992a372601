#pragma once
// Tests only: a fresh directory under $TMPDIR (or /tmp), removed with its content at the end.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace vesk::test_support {

class TempDir {
 public:
  TempDir() : TempDir(default_base()) {}
  // Under `base` instead: a memory file system such as /dev/shm makes fsync free, for tests that
  // repeat file operations many times and check logic rather than durability.
  explicit TempDir(const std::string& base) {
    std::string tmpl = base + "/vesk_test_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // /dev/shm when it is a usable directory, else the default base.
  static std::string memory_base() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : default_base();
  }

 private:
  static std::string default_base() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }

  std::string path_;
};

}  // namespace vesk::test_support
