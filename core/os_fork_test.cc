#include "os_fork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fork_testing.h"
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
    testing::HeldChild child([&] {
      if (close_copies) os::close_parent_only_in_child();
      return 'x';
    });
    listener.reset();
    // With the child's copy still open, the port stays bound after the parent closed its own.
    EXPECT_EQ(os::bind_tcp_listener("127.0.0.1", port, 4).has_value(), close_copies) << close_copies;
    EXPECT_TRUE(child.finish());
  }
}

}  // namespace
}  // namespace vesk
