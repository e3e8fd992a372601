#include "os_fork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk {
namespace {

// Written by the handlers; plain ints, since the handlers run in one thread of each process.
int prepared = 0;
int in_child = 0;
int child_saw_prepared = -1;

void on_prepare() { ++prepared; }
void on_child() {
  ++in_child;
  child_saw_prepared = prepared;
}

TEST(OsFork, HandlersRunAroundEveryForkAndOnlyTheChildRunsTheChildHandler) {
  ASSERT_TRUE(os::on_fork(on_prepare, on_child));
  for (int round = 1; round <= 2; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit code 0 only if the child handler ran exactly once, after this fork's prepare.
      ::_exit(in_child == 1 && child_saw_prepared == round ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    EXPECT_EQ(prepared, round);
    EXPECT_EQ(in_child, 0);
  }
  // A null handler is allowed.
  EXPECT_TRUE(os::on_fork(nullptr, nullptr));
}

}  // namespace
}  // namespace vesk
