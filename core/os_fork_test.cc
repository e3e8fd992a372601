#include "os_fork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "os_net.h"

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

TEST(OsFork, AForkedChildThatClosesItsCopiesKeepsNoListenerOfTheParentBound) {
  for (const bool close_copies : {false, true}) {
    auto bound = os::bind_tcp_listener("127.0.0.1", 0, 4);
    ASSERT_TRUE(bound.has_value());
    auto address = os::local_address_text(*bound);
    ASSERT_TRUE(address.has_value());
    const auto port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
    std::optional<os::ParentOnlyFile> listener(std::in_place, std::move(*bound));
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (close_copies) os::close_parent_only_in_child();
      char c = 'x';
      (void)!::write(from_child[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);  // lives until the parent has tried to bind again
      ::_exit(0);
    }
    char seen = 0;
    ASSERT_EQ(::read(from_child[0], &seen, 1), 1);
    listener.reset();
    // With the child's copy still open, the port stays bound after the parent closed its own.
    EXPECT_EQ(os::bind_tcp_listener("127.0.0.1", port, 4).has_value(), close_copies) << close_copies;
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace vesk
