/*
 * Checks the directory-handle form of the atomic write against a real temporary directory. Each
 * test opens a directory first, writes through that handle, then looks at the result by path:
 * content, permission bits and the full list of names, so that a stray temporary file would show.
 */
#include "fileutil/atomic_write_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::ListNames;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

TEST(AtomicWriteFileAt, WritesIntoTheOpenDirectoryWhateverItsNameNowLeadsTo) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("elsewhere").c_str(), 0755), 0);
  WriteFileOrDie(tmp.Join("a/f"), "old", 0640);
  WriteFileOrDie(tmp.Join("elsewhere/f"), "other", 0600);
  File dir = *File::Open(tmp.Join("a"), O_RDONLY | O_DIRECTORY);
  struct stat old {};
  // Taken before the names are swapped, so old carries the 0640 of the file really being replaced.
  ASSERT_EQ(::fstatat(dir.fd(), "f", &old, 0), 0);
  // The folder's name is moved and a link to another folder takes its place.
  ASSERT_EQ(::rename(tmp.Join("a").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", tmp.Join("a").c_str()), 0);

  ASSERT_FALSE(AtomicWriteFileAt(dir, "f", "new", &old));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("moved/f")), "new");
  // 0640 can come only from old: the file in elsewhere has 0600 and the default creation mode is
  // 0644.
  EXPECT_EQ(ModeOf(tmp.Join("moved/f")), 0640);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("elsewhere/f")), "other");
  EXPECT_EQ(ListNames(tmp.Join("moved")), std::vector<std::string>{"f"});
}

TEST(AtomicWriteFileAt, ANewFileGetsTheCreationModeLessTheUmask) {
  TempDir tmp;
  File dir = *File::Open(tmp.path(), O_RDONLY | O_DIRECTORY);
  // 0644 less 027 is 0640. The umask belongs to the whole process, so it is put back before the
  // result is asserted.
  mode_t old_umask = ::umask(027);
  Error err = AtomicWriteFileAt(dir, "n", "x", nullptr);
  ::umask(old_umask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ModeOf(tmp.Join("n")), 0640);
}

TEST(AtomicWriteFileAt, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("d").c_str(), 0755), 0);
  WriteFileOrDie(tmp.Join("d/keep"), "k");
  File dir = *File::Open(tmp.path(), O_RDONLY | O_DIRECTORY);
  // A non-empty directory at the name cannot be replaced by a file.
  Error err = AtomicWriteFileAt(dir, "d", "x", nullptr);
  ASSERT_TRUE(err);
  // The temporary file would be created beside d, so a listing with d alone shows it was removed.
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{"d"});
  EXPECT_EQ(ReadFileOrDie(tmp.Join("d/keep")), "k");
}

}  // namespace
}  // namespace kestrune::fileutil
