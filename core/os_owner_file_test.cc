/*
 * Checks both owner-only file operations in a temporary directory: creation with its content and
 * mode 0600, a second creation refused with the link's exact message while the first content stays
 * and no .tmp remains, then a table of modes narrowed by make_owner_only, a missing path, and a
 * directory left unchanged.
 */
#include "os_owner_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir_testing.h"

namespace vesk::os {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::string& p) {
  struct stat st{};
  // 0xFFFF is returned when stat fails; no mode masked with 07777 can equal it, so a missing file
  // fails every comparison.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

TEST(OsOwnerFile, CreatedOnceOwnerOnlyAndNeverReplaced) {
  test_support::TempDir d;
  const std::string target = d.path() + "/secret";
  ASSERT_TRUE(create_owner_only_file_once(d.path(), "secret", "first\n"));
  EXPECT_EQ(slurp(target), "first\n");
  EXPECT_EQ(mode_of(target), 0600u);

  auto again = create_owner_only_file_once(d.path(), "secret", "second\n");
  ASSERT_FALSE(again);
  // link fails with EEXIST, and the message joins "cannot link", both paths and the system's text
  // for that error.
  EXPECT_EQ(again.error().message(), "log I/O error: cannot link " + target + ".tmp to " + target + ": File exists");
  EXPECT_EQ(slurp(target), "first\n");
  // The temporary name is removed even when the link fails.
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(OsOwnerFile, NarrowsOnlyWhatGroupAndOthersHold) {
  test_support::TempDir d;
  const std::string p = d.path() + "/f";
  std::ofstream(p) << "x";
  struct Case {
    unsigned before, after;
  };
  // 0644 becomes 0600 and 0755 becomes 0700, keeping the owner's bits. 0600 and 0400 grant group
  // and others nothing, so no fchmod is made.
  for (const Case c : {Case{0644, 0600}, Case{0666, 0600}, Case{0755, 0700}, Case{0600, 0600}, Case{0400, 0400}}) {
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    ASSERT_TRUE(make_owner_only(p));
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
  }
  // A missing path already fails at open.
  EXPECT_FALSE(make_owner_only(d.path() + "/missing"));
  // Only a regular file is narrowed: a directory under the name keeps its mode.
  const std::string sub = d.path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // mkdir's mode is narrowed by the umask, so chmod sets exactly 0755 before the check.
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  // A directory opens read-only, fstat shows it is not a regular file, and success comes back with
  // nothing changed.
  EXPECT_TRUE(make_owner_only(sub));
  EXPECT_EQ(mode_of(sub), 0755u);
}

}  // namespace
}  // namespace vesk::os
