/*
 * Checks the file layer against real files, each test inside its own TempDir and naming files
 * through dir.file(...). The tests cover append semantics across two descriptors, close-on-exec,
 * renaming and removing a file that is still open, and stat lookups that tell an absent path from
 * a failing one. They also cover positions, truncation, directory creation, the exact LogIo texts,
 * the refusal of NUL paths, replacing writes and the two path helpers. Error texts are compared
 * whole, so a change to os_error's format or an action word breaks them.
 */
#include "os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir_testing.h"

namespace vesk::os {
namespace {

using vesk::test_support::TempDir;

TEST(OsFs, AppendWritesGoToTheEndAndReadBack) {
  TempDir dir;
  bool created = false;
  auto f = open_append(dir.file("a"), &created);
  ASSERT_TRUE(f) << f.error().message();
  // The directory is fresh, so the O_EXCL open succeeds and reports creation.
  EXPECT_TRUE(created);
  ASSERT_TRUE(write_all(*f, "hello\n"));
  ASSERT_TRUE(fsync_file(*f));

  // A second opener of an existing file does not create or truncate it.
  auto g = open_append(dir.file("a"), &created);
  ASSERT_TRUE(g);
  EXPECT_FALSE(created);
  ASSERT_TRUE(write_all(*g, "world\n"));
  // The first descriptor appends after the second's bytes, never over them.
  ASSERT_TRUE(write_all(*f, "again\n"));

  auto all = read_file(dir.file("a"));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello\nworld\nagain\n");
  auto len = file_length(*f);
  ASSERT_TRUE(len);
  // Three six-byte lines: 6 + 6 + 6 = 18.
  EXPECT_EQ(*len, 18u);
}

TEST(OsFs, DescriptorsAreCloseOnExec) {
  TempDir dir;
  auto f = open_append(dir.file("a"));
  ASSERT_TRUE(f);
  // Set by the O_CLOEXEC that raw_open adds to every open.
  EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  auto r = open_read(dir.file("a"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(::fcntl(r->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(OsFs, OpenFileFollowsRenameAndSurvivesRemoval) {
  TempDir dir;
  auto f = open_append(dir.file("log"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(rename_file(dir.file("log"), dir.file("log.old")));
  // The descriptor still refers to the same inode, so this byte appears under the new name.
  ASSERT_TRUE(write_all(*f, "x"));
  auto old = read_file(dir.file("log.old"));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, "x");
  auto removed = remove_file(dir.file("log.old"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Writing to an unlinked file still succeeds through the open descriptor; the second removal
  // then finds nothing and returns false.
  EXPECT_TRUE(write_all(*f, "y"));
  auto again = remove_file(dir.file("log.old"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(OsFs, LengthTellsMissingFromUnreadable) {
  TempDir dir;
  auto missing = file_length(dir.file("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(open_append(dir.file("f")));
  // A path that runs through a regular file is an error, not an absent file.
  auto through_file = file_length(dir.file("f") + "/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, ErrorKind::LogIo);
  EXPECT_EQ(through_file.error().message(), "log I/O error: cannot stat " + dir.file("f") + "/x: Not a directory");
}

TEST(OsFs, FileAtTellsWhetherAPathStillNamesAnOpenFileAndItsLength) {
  TempDir dir;
  auto f = open_append(dir.file("log"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_all(*f, "abc"));
  const auto open_id = identity(*f);
  ASSERT_TRUE(open_id);
  auto at_path = file_at(dir.file("log"));
  ASSERT_TRUE(at_path && *at_path);
  // Equal device and inode numbers mean the path and the descriptor name one file.
  EXPECT_EQ((*at_path)->identity, *open_id);
  EXPECT_EQ((*at_path)->length, 3u);

  // Another file put in its place has another identity; a removed one has none.
  ASSERT_TRUE(rename_file(dir.file("log"), dir.file("log.old")));
  ASSERT_TRUE(open_append(dir.file("log")));
  at_path = file_at(dir.file("log"));
  ASSERT_TRUE(at_path && *at_path);
  // The replacement created by open_append is a new inode of length 0, while log.old keeps the old
  // identity.
  EXPECT_NE((*at_path)->identity, *open_id);
  EXPECT_EQ((*at_path)->length, 0u);
  EXPECT_EQ((*file_at(dir.file("log.old")))->identity, *open_id);
  ASSERT_TRUE(remove_file(dir.file("log")));
  at_path = file_at(dir.file("log"));
  ASSERT_TRUE(at_path);
  EXPECT_FALSE(at_path->has_value());
  // Only "not found" is absent.
  auto through_file = file_at(dir.file("log.old") + "/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().message(), "log I/O error: cannot stat " + dir.file("log.old") + "/x: Not a directory");
}

TEST(OsFs, AnAppendDescriptorsPositionIsTheEndOfItsLastWrite) {
  TempDir dir;
  auto f = open_append(dir.file("log"));
  auto other = open_append(dir.file("log"));
  ASSERT_TRUE(f && other);
  EXPECT_EQ(*position(*f), 0u);
  ASSERT_TRUE(write_all(*f, "abc"));
  ASSERT_TRUE(write_all(*other, "defg"));
  EXPECT_EQ(*position(*f), 3u);
  ASSERT_TRUE(write_all(*f, "hi"));
  // f ends at 3, other's four bytes take the file to 7, and f's "hi" then goes to 7 and ends at 9.
  EXPECT_EQ(*position(*f), 9u);  // written after the other descriptor's bytes
}

TEST(OsFs, TruncateAndPositionedReads) {
  TempDir dir;
  auto f = open_append(dir.file("t"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_all(*f, "0123456789"));
  ASSERT_TRUE(truncate_file(*f, 4));
  // After the cut to "0123", the append goes to the new end, giving "0123ab".
  ASSERT_TRUE(write_all(*f, "ab"));  // appends after the cut, leaving no hole
  auto r = open_read(dir.file("t"));
  ASSERT_TRUE(r);
  char buf[16];
  // From offset 2 of the six-byte file only four bytes remain, so read_at returns 4, fewer than
  // the 16 asked for.
  auto n = read_at(*r, buf, sizeof buf, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "23ab");
  ASSERT_TRUE(seek_to(*r, 5));
  n = read_some(*r, buf, sizeof buf);
  ASSERT_TRUE(n);
  // Offset 5 is the last byte of "0123ab".
  EXPECT_EQ(std::string(buf, *n), "b");
  ASSERT_TRUE(seek_to(*r, 100));  // past the end is no failure; reads find nothing
  n = read_some(*r, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(OsFs, WriteTruncateEmptiesAnExistingFile) {
  TempDir dir;
  {
    auto f = open_append(dir.file("s"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(write_all(*f, "old content"));
  }
  // Starts true so that the check below proves the call cleared it.
  bool created = true;
  auto f = open_write_truncate(dir.file("s"), &created);
  ASSERT_TRUE(f);
  EXPECT_FALSE(created);
  ASSERT_TRUE(write_all(*f, "new"));
  EXPECT_EQ(*read_file(dir.file("s")), "new");
}

TEST(OsFs, CreateDirAllMakesEveryAncestorAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c/");
  // The trailing slash is stripped first; the first mkdir then fails with ENOENT and the recursion
  // creates a, then b, then c.
  ASSERT_TRUE(create_dir_all(deep)) << create_dir_all(deep).error().message();
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The second call meets EEXIST on a directory, which counts as success.
  EXPECT_TRUE(create_dir_all(deep));
  EXPECT_TRUE(fsync_dir(dir.file("a/b")));

  ASSERT_TRUE(open_append(dir.file("plain")));
  // EEXIST on a regular file turns into ENOTDIR.
  auto over_file = create_dir_all(dir.file("plain"));
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().kind, ErrorKind::LogIo);
}

// Each failure is LogIo naming what was being done, to which file, and the OS text.
TEST(OsFs, FailuresNameTheirFileAndCarryTheOsText) {
  TempDir dir;
  const std::string file = dir.file("f"), full_dir = dir.file("d");
  ASSERT_TRUE(open_append(file));
  ASSERT_TRUE(create_dir_all(full_dir + "/x"));
  // A call that wrongly succeeds yields "no error" and so fails the comparison instead of crashing
  // on error().
  auto error_of = [](const auto& r) { return r ? std::string("no error") : r.error().message(); };
  // A directory opens read-only without complaint; the failure comes from read, as EISDIR.
  auto read_of = [](Result<File> f) -> Result<std::size_t> {
    if (!f) return fail(f.error());
    char c;
    return read_some(*f, &c, 1);
  };
  struct Case {
    const char* what;
    std::string error, expected;
  };
  const Case cases[] = {
      {"open_read", error_of(open_read(dir.file("missing"))),
       "cannot open " + dir.file("missing") + ": No such file or directory"},
      {"fsync_dir", error_of(fsync_dir(dir.file("missing"))),
       "cannot open " + dir.file("missing") + ": No such file or directory"},
      {"file_length", error_of(file_length(file + "/x")), "cannot stat " + file + "/x: Not a directory"},
      {"create_dir_all over a file", error_of(create_dir_all(file)), "cannot create directory " + file + ": Not a directory"},
      {"create_dir_all under a file", error_of(create_dir_all(file + "/sub")),
       "cannot create directory " + file + "/sub: Not a directory"},
      {"remove_file", error_of(remove_file(full_dir)), "cannot remove " + full_dir + ": Is a directory"},
      {"rename_file", error_of(rename_file(file, full_dir)), "cannot rename " + file + " to " + full_dir + ": Is a directory"},
      {"read_some", error_of(read_of(open_read(full_dir))), "cannot read " + full_dir + ": Is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, "log I/O error: " + c.expected) << c.what;

  // Only where /dev/full can be opened; it exists already, so open_append falls back from O_EXCL
  // to a plain open, and every write fails with ENOSPC.
  if (auto full = open_append("/dev/full")) {
    EXPECT_EQ(error_of(write_all(*full, "x")), "log I/O error: cannot write /dev/full: No space left on device");
  }
}

// A NUL would cut the path short at the OS: "dir/x\0y" must not act on "dir/x".
TEST(OsFs, PathsHoldingANulAreRefusedWithoutTouchingTheShorterPath) {
  TempDir dir;
  const std::string cut = dir.file("x");
  // Built with an explicit length, since a string literal alone would stop at the NUL.
  const std::string with_nul = cut + std::string("\0y", 2);
  ASSERT_TRUE(open_append(cut));
  auto error_of = [](const auto& r) { return r ? std::string("no error") : r.error().message(); };
  struct Case { const char* what; std::string error; };
  const Case cases[] = {
      {"create_dir_all", error_of(create_dir_all(with_nul + "/sub"))},
      {"open_append", error_of(open_append(with_nul))},
      {"open_read", error_of(open_read(with_nul))},
      {"file_length", error_of(file_length(with_nul))},
      {"file_at", error_of(file_at(with_nul))},
      {"remove_file", error_of(remove_file(with_nul))},
      {"rename_file", error_of(rename_file(cut, with_nul))},
  };
  // Every case carries the bare OS text, because a path holding a NUL is never put into a message.
  for (const auto& c : cases) EXPECT_EQ(c.error, "log I/O error: Invalid argument") << c.what;
  auto len = file_length(cut);
  // The shorter path still exists as a file, so no call acted on it.
  ASSERT_TRUE(len && len->has_value());  // still there, still a file
}

TEST(OsFs, WriteFileReplacingPutsTheWholeFileOrLeavesTheOldOne) {
  TempDir dir;
  const std::string p = dir.file("f");
  ASSERT_TRUE(write_file_replacing(p, "first\n"));
  EXPECT_EQ(*read_file(p), "first\n");
  // A leftover temporary file, even one that is a link elsewhere, is replaced, never written through.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_TRUE(write_file_replacing(p, "second\n"));
  EXPECT_EQ(*read_file(p), "second\n");
  EXPECT_FALSE(file_length(dir.file("elsewhere"))->has_value());
  EXPECT_FALSE(file_length(p + ".tmp")->has_value());

  // A directory in the way: the rename fails and no temporary file stays.
  const std::string d = dir.file("d");
  ASSERT_TRUE(create_dir_all(d));
  auto r = write_file_replacing(d, "x");
  ASSERT_FALSE(r);
  // Renaming a file over a directory fails with EISDIR, after which the temporary file is removed.
  EXPECT_EQ(r.error().message(), "log I/O error: cannot rename " + d + ".tmp to " + d + ": Is a directory");
  EXPECT_FALSE(file_length(d + ".tmp")->has_value());
  EXPECT_FALSE(write_file_replacing(p + std::string("\0y", 2), "x"));
}

TEST(OsFs, AbsolutePathJoinsTheWorkingDirectoryOfTheMoment) {
  const std::string cwd = std::filesystem::current_path();
  struct Case { std::string given, expected; };
  const Case cases[] = {
      {"", cwd},
      {".", cwd},
      {"data", cwd + "/data"},
      {"./a//b/./", cwd + "/a/b"},
      {"../up", cwd + "/../up"},
      {"/abs//as/./given/", "/abs//as/./given/"},
  };
  for (const auto& c : cases) {
    auto r = absolute_path(c.given);
    ASSERT_TRUE(r) << c.given;
    EXPECT_EQ(*r, c.expected) << c.given;
  }
  EXPECT_FALSE(absolute_path(std::string("a\0b", 3)));
}

TEST(OsFs, ParentDir) {
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("a/b/"), "a");
  EXPECT_EQ(parent_dir("/c"), "/");
  EXPECT_EQ(parent_dir("c"), ".");
  // Cutting at the last slash leaves "a/", whose trailing slash is then stripped.
  EXPECT_EQ(parent_dir("a//c"), "a");
  // A lone "/" survives the slash stripping, and its slash at index 0 gives "/".
  EXPECT_EQ(parent_dir("/"), "/");
}

}  // namespace
}  // namespace vesk::os
