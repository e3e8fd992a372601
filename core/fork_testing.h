#pragma once
// A child process held alive by its parent, for tests of what a forked child keeps of its parent.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vesk::testing {

class HeldChild {
 public:
  // Forks. The child runs `in_child`, sends its answer (one byte) to the parent and lives until
  // `finish`; the parent returns once that answer has arrived. Aborts if a pipe or fork fails.
  template <class F>
  explicit HeldChild(F&& in_child) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      char c = in_child();
      (void)!::write(from_child_[1], &c, 1);
      (void)!::read(to_child_[0], &c, 1);  // lives until the parent is done
      ::_exit(0);
    }
    if (::read(from_child_[0], &answer_, 1) != 1) answer_ = 0;
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() { (void)finish(); }

  char answer() const { return answer_; }

  // Lets the child end and waits for it; true when it exited with status 0. Once only.
  bool finish() {
    if (pid_ <= 0) return false;
    (void)!::write(to_child_[1], "x", 1);
    int status = 0;
    const bool ok = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]}) ::close(fd);
    pid_ = -1;
    return ok;
  }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
  char answer_ = 0;
};

}  // namespace vesk::testing
