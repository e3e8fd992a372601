/*
 * Runs FileLock against real files in a fresh directory per test under the system temp directory.
 * The tests cover refusal within one process, refusal across a fork, a lock that survives the
 * closing of another descriptor of the same file, the effect of a forked child's inherited
 * descriptor, and the error kind for a path that cannot be opened.
 */
#include "os_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fork_testing.h"
#include "os_fork.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test binaries, and the tests within one, out of
    // each other's directories; remove_all first clears what a crashed earlier run left.
    dir_ = fs::temp_directory_path() / ("vesk_lock_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "vesk.lock").string(); }
  fs::path dir_;
};

TEST_F(FileLockTest, SecondLockInTheSameProcessIsRefusedUntilTheFirstGoes) {
  auto first = FileLock::acquire(path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(fs::exists(path()));
  // Opening with O_CREAT and without O_TRUNC creates the file but writes nothing, so it stays
  // empty.
  EXPECT_EQ(fs::file_size(path()), 0u);

  auto second = FileLock::acquire(path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::DataDirLocked);
  // The error's detail is the path handed to acquire.
  EXPECT_EQ(second.error().detail, path());

  { auto moved = std::move(*first); }  // closing the descriptor releases the lock
  // The move left first's object holding -1, so only the moved-to object's destruction closed the
  // descriptor, and the lock is free again.
  EXPECT_TRUE(FileLock::acquire(path()).has_value());
}

TEST_F(FileLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  auto held = FileLock::acquire(path());
  ASSERT_TRUE(held.has_value());
  // This open makes a new open file description; the flock lock belongs to the FileLock's own
  // description, so closing this one must not release it.
  const int other = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_FALSE(FileLock::acquire(path()).has_value());
}

TEST_F(FileLockTest, AnotherProcessIsRefused) {
  auto held = FileLock::acquire(path());
  ASSERT_TRUE(held.has_value());
  // The child's acquire opens a new description, which the parent's lock refuses; exit status 0
  // means refused with DataDirLocked, and _exit skips the test framework's exit handlers in the
  // child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = FileLock::acquire(path());
    ::_exit(!r.has_value() && r.error().kind == ErrorKind::DataDirLocked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileLockTest, AForkedChildThatReleasesItsCopiesKeepsNoLockOfTheParent) {
  // Without release the child keeps its inherited copy of the parent's description, so the lock
  // outlives the parent's close and re-acquiring fails; with release the parent's close frees it.
  // The expected result therefore equals release.
  for (const bool release : {false, true}) {
    auto held = FileLock::acquire(path());
    ASSERT_TRUE(held.has_value());
    testing::HeldChild child([&] {
      if (release) os::close_parent_only_in_child();
      // The parent's lock is still the parent's.
      return FileLock::acquire(path()).has_value() ? 'a' : 'r';
    });
    // 'r' is expected in both passes: the child's own acquire is refused while the parent still
    // holds the lock.
    EXPECT_EQ(child.answer(), 'r');
    { auto gone = std::move(*held); }
    // With the child's copy still open, the lock outlives the parent's descriptor.
    EXPECT_EQ(FileLock::acquire(path()).has_value(), release) << "release " << release;
    EXPECT_TRUE(child.finish());
  }
}

TEST_F(FileLockTest, UnopenablePathIsLogIo) {
  // O_CREAT creates no missing directory, so open fails, and open_error gives LogIo.
  auto r = FileLock::acquire((dir_ / "missing" / "vesk.lock").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::LogIo);
}

}  // namespace
}  // namespace vesk
