#pragma once
// Benchmarks only: a fresh directory under $VESK_BENCH_DIR (default /var/tmp, a real disk, so that
// the flushes cost what they do), removed with everything in it at the end.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::bench {

class Dir {
 public:
  explicit Dir(const std::string& prefix) {
    const char* base = std::getenv("VESK_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/" + prefix + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vesk::bench
