/*
 * Exercises the path-based atomic write, the rename with retries beneath it, the copy onto a
 * target and the prepared write that is committed separately. The tests work on real files in a
 * temporary directory and compare content, modes and the complete list of names, which catches a
 * temporary file left behind. Pauses between rename attempts go through a function passed in by
 * the test, so the retry tests need no real waiting and can change the files during a pause.
 */
#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::Exists;
using testing::ListNames;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// The expected directory mode follows from the file's: 0600 and 0400 give nothing to group or
// others and lead to 0700, while 0644 and 0640 lead to 0755, so a group bit alone is enough to
// open the directory.
TEST(AtomicWriteFile, ModesOfCreatedDirectoriesAndFile) {
  struct Case {
    mode_t perm;
    int want_dir;
  } cases[] = {{0600, 0700}, {0644, 0755}, {0640, 0755}, {0400, 0700}};
  // A fixed umask keeps the expected modes independent of the environment. 022 removes no bit from
  // any file mode in the table.
  mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp.Join("a/b/file");
    ASSERT_FALSE(AtomicWriteFile(path, "data", c.perm)) << c.perm;
    EXPECT_EQ(ModeOf(tmp.Join("a")), c.want_dir) << std::oct << c.perm;
    EXPECT_EQ(ModeOf(tmp.Join("a/b")), c.want_dir) << std::oct << c.perm;
    EXPECT_EQ(ModeOf(path), static_cast<int>(c.perm));
    EXPECT_EQ(ReadFileOrDie(path), "data");
  }
  ::umask(old_umask);
}

TEST(AtomicWriteFile, ExistingDirectoryAndFileModes) {
  TempDir tmp;
  // The umask may cut the mode given to mkdir, so chmod sets it exactly. 0751 is neither of the
  // modes used for created directories, so any reset would be noticed.
  ASSERT_EQ(::mkdir(tmp.Join("d").c_str(), 0750), 0);
  ::chmod(tmp.Join("d").c_str(), 0751);
  std::string path = tmp.Join("d/f");
  // The old file's mode differs from the 0600 requested below, which shows that this write takes
  // its mode from the argument and not from the file it replaces.
  WriteFileOrDie(path, "old content", 0666);
  ASSERT_FALSE(AtomicWriteFile(path, "new", 0600));
  EXPECT_EQ(ModeOf(tmp.Join("d")), 0751);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ReadFileOrDie(path), "new");
  EXPECT_EQ(ListNames(tmp.Join("d")), std::vector<std::string>{"f"});
}

TEST(AtomicWriteFile, BareNameWritesInCurrentDirectory) {
  TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The result is only kept here and asserted after the return to the old directory, so a failed
  // write does not leave the process inside a directory that is about to be removed.
  Error err = AtomicWriteFile("bare.txt", "x", 0644);
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFileOrDie(tmp.Join("bare.txt")), "x");
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{"bare.txt"});
}

TEST(AtomicWriteFile, TargetIsDirectoryRetriesWithInjectedPauses) {
  TempDir tmp;
  std::string path = tmp.Join("target");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((path + "/inner").c_str(), 0755), 0);  // a non-empty directory cannot be renamed over
  std::vector<int> pauses;
  // The function records each pause and returns at once. The eight pauses grow by 20 ms and would
  // add up to 720 ms if they were slept.
  Error err = detail::atomicWriteFileWith(path, "data", 0644, [&](std::chrono::milliseconds d) {
    pauses.push_back(static_cast<int>(d.count()));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(pauses, (std::vector<int>{20, 40, 60, 80, 100, 120, 140, 160}));
  EXPECT_TRUE(err.Text().starts_with("rename ")) << err.Text();
  EXPECT_NE(ErrnoOf(err), 0);
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{"target"});
}

TEST(ReplaceFile, StopsWhenSourceDisappears) {
  TempDir tmp;
  std::string target = tmp.Join("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((target + "/inner").c_str(), 0755), 0);
  std::string source = tmp.Join("src");
  WriteFileOrDie(source, "s");
  int sleeps = 0;
  // The source is deleted during the first pause. A count of one then proves that the retries end
  // once there is nothing left to rename, although the policy passed in would permit more.
  Error err = detail::replaceFileWithRetryPolicy(source, target, 8, std::chrono::milliseconds(20),
                                                 [&](std::chrono::milliseconds) {
                                                   ++sleeps;
                                                   ::unlink(source.c_str());
                                                 });
  ASSERT_TRUE(err);
  EXPECT_EQ(sleeps, 1);
  EXPECT_TRUE(err.Text().starts_with("rename " + source + " " + target + ": ")) << err.Text();
}

TEST(ReplaceFile, RenamesOverExistingFile) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "new", 0640);
  WriteFileOrDie(tmp.Join("dst"), "old");
  ASSERT_FALSE(ReplaceFile(tmp.Join("src"), tmp.Join("dst")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("dst")), "new");
  EXPECT_FALSE(Exists(tmp.Join("src")));
}

TEST(CopyOnto, CopiesModeAndRemovesSourceButNeverFollowsLinkAtTarget) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "payload", 0640);
  // The old content is longer than the new, 11 bytes against 7, so a copy that did not shorten the
  // file would leave a visible tail. The modes differ too, to show that the source's wins.
  WriteFileOrDie(tmp.Join("dst"), "old old old", 0600);
  ASSERT_FALSE(detail::copyOnto(tmp.Join("src"), tmp.Join("dst")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("dst")), "payload");
  EXPECT_EQ(ModeOf(tmp.Join("dst")), 0640);
  EXPECT_FALSE(Exists(tmp.Join("src")));

  WriteFileOrDie(tmp.Join("src"), "evil", 0644);
  WriteFileOrDie(tmp.Join("outside"), "precious", 0644);
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("link").c_str()), 0);
  Error err = detail::copyOnto(tmp.Join("src"), tmp.Join("link"));
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("outside")), "precious");
  // After a failed copy the source is still the only place holding the data, so it must survive.
  EXPECT_TRUE(Exists(tmp.Join("src")));
}

TEST(AtomicWriteFile, ErrorsNameTargetAndKeepCause) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("file"), "x");
  // A regular file stands where a directory is needed, hence ENOTDIR. The message must name the
  // final target, not the component that failed.
  std::string path = tmp.Join("file/sub/target");
  Error err = AtomicWriteFile(path, "data", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("create dir for " + path + ": ")) << err.Text();
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
}

TEST(PreparedAtomicWrite, StreamedPiecesLandWholeAndAFailedFillKeepsTheOldFile) {
  TempDir tmp;
  const std::string path = tmp.Join("file");
  WriteFileOrDie(path, "old");
  // The pieces cover a small write, one of 1048576 bytes and an empty one in the middle, which
  // must neither end the stream nor fail. Together they make 1048587 bytes.
  const std::vector<std::string> pieces = {"first ", std::string(1 << 20, 'x'), "", " last"};
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  {
    // The enclosing block destroys the prepared write before the directory is listed, so the
    // listing shows the state after both commit and cleanup.
    auto write = PreparedAtomicWrite::PrepareStreamed(path, 0640, [&](const PreparedAtomicWrite::Writer& put) {
      for (const std::string& p : pieces) {
        if (Error err = put(p)) return err;
      }
      return Error();
    });
    ASSERT_TRUE(write) << write.error().Text();
    EXPECT_EQ(ReadFileOrDie(path), "old");  // nothing replaced before the commit
    ASSERT_FALSE(write->Commit());
  }
  EXPECT_EQ(ReadFileOrDie(path), whole);
  EXPECT_EQ(ModeOf(path), 0640);
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{"file"});

  const Error stop = Error::New("the maker gave up");
  // The fill writes something before it gives up, so there is partial content to discard. Its
  // error must come back with its text unchanged, and the earlier committed content must stay.
  auto failed = PreparedAtomicWrite::PrepareStreamed(path, 0600, [&](const PreparedAtomicWrite::Writer& put) {
    if (Error err = put("half of a new file")) return err;
    return stop;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), stop.Text());
  EXPECT_EQ(ReadFileOrDie(path), whole);
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{"file"});  // the temporary file is gone
}

}  // namespace
}  // namespace kestrune::fileutil
