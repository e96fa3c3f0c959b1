/*
 * Runs the private file storage and the lease against a real file system, in a temporary folder
 * made for each test. The storage cases try loose modes, links, pipes and wrong folders, then kill
 * a writer again and again to look for torn content. The lease cases set two attempts against each
 * other within one process, then across a fork. Many refusals are compared by exact text or errno,
 * so rewording an error message breaks tests here.
 */
#include "desktop/settings/settings_appearance_storage_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "base/test_wait.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings_appearance_lease_unix.h"
#include "fileutil/os_error.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ModeOf;
using fileutil::testing::OpenFdCount;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// Gives each test a home_ folder with mode 0700, the mode the storage code demands. It sits one
// level inside dir_, which leaves room beside it for link targets and for folders with other
// modes.
class AppearanceStorageTest : public ::testing::Test {
 protected:
  AppearanceStorageTest() {
    home_ = dir_.Join("home");
    ::mkdir(home_.c_str(), 0700);
  }
  std::string In(const std::string& name) const { return home_ + "/" + name; }
  fileutil::testing::TempDir dir_;
  std::string home_;
};

TEST_F(AppearanceStorageTest, PrivateReadsNeedOwnerOnlyRegularFiles) {
  const std::string loose = In("loose.json");
  WriteFileOrDie(loose, "{}", 0644);
  // The same file is tried through both readers: mode 0644 fails the owner-only one, while the
  // configuration reader ignores the mode and returns the bytes.
  Result<std::string> private_read = ReadDesktopAppearancePrivateFile(loose);
  ASSERT_FALSE(private_read.has_value());
  EXPECT_EQ(private_read.error().Text(), "unsafe appearance file");
  Result<std::string> config_read = ReadDesktopAppearanceConfigFile(loose);
  ASSERT_TRUE(config_read.has_value()) << config_read.error().Text();
  EXPECT_EQ(*config_read, "{}");

  const std::string tight = In("tight.json");
  // Large enough to show that a read returns the whole file and not a first buffer of it.
  WriteFileOrDie(tight, std::string(200000, 'x'), 0600);
  Result<std::string> whole = ReadDesktopAppearancePrivateFile(tight);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 200000u);

  // A link to a valid private file is not followed, for either read.
  const std::string link = In("link.json");
  ASSERT_EQ(::symlink(tight.c_str(), link.c_str()), 0);
  for (bool owner_only : {true, false}) {
    Result<std::string> through = ReadDesktopAppearanceUnixFile(link, owner_only);
    ASSERT_FALSE(through.has_value());
    // O_NOFOLLOW makes the open itself fail, so the error carries ELOOP and not the "unsafe
    // appearance file" text of the later type check.
    EXPECT_EQ(fileutil::ErrnoOf(through.error()), ELOOP) << through.error().Text();
  }
  Result<std::string> missing = ReadDesktopAppearancePrivateFile(In("missing.json"));
  ASSERT_FALSE(missing.has_value());
  // Absence has to stay recognisable, because the configuration loader answers it with defaults.
  EXPECT_TRUE(fileutil::IsNotExist(missing.error()));
  // A directory is no file either.
  Result<std::string> dir = ReadDesktopAppearanceConfigFile(home_);
  ASSERT_FALSE(dir.has_value());
  // A directory can be opened for reading, so it is the type check on the descriptor that refuses
  // it.
  EXPECT_EQ(dir.error().Text(), "unsafe appearance file");
}

// An ordinary open of a pipe for reading waits for a writer. None exists here, so without
// O_NONBLOCK in the reader this test would hang instead of failing.
TEST_F(AppearanceStorageTest, AFifoFailsEveryOperationWithoutBlocking) {
  const std::string fifo = In("pending.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool owner_only : {true, false}) {
    Result<std::string> got = ReadDesktopAppearanceUnixFile(fifo, owner_only);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "unsafe appearance file");
  }
  EXPECT_EQ(WriteDesktopAppearancePrivateFile(fifo, "x").Text(), "unsafe appearance file");
  EXPECT_EQ(RemoveDesktopAppearanceFile(fifo).Text(), "unsafe appearance file");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe stays";
}

TEST_F(AppearanceStorageTest, WritesAndRemovalsNeverGoThroughALink) {
  // The target is itself a regular file with mode 0600, so the link is the sole ground for
  // refusing.
  const std::string target = dir_.Join("target.json");
  WriteFileOrDie(target, "original", 0600);
  const std::string link = In("journal.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(WriteDesktopAppearancePrivateFile(link, "new").Text(), "unsafe appearance file");
  EXPECT_EQ(RemoveDesktopAppearanceFile(link).Text(), "unsafe appearance file");
  char buf[256] = {};
  // readlink adds no terminating NUL; the zeroed buffer and the byte held back provide it for the
  // string built below.
  ASSERT_GT(::readlink(link.c_str(), buf, sizeof buf - 1), 0) << "the link stays";
  EXPECT_EQ(std::string(buf), target);
  EXPECT_EQ(ReadFileOrDie(target), "original");
  EXPECT_EQ(ModeOf(target), 0600);
}

TEST_F(AppearanceStorageTest, TheStorageDirectoryIsOwnerOnly) {
  // A loose folder is tightened before the file is written.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  const std::string path = In("journal.json");
  // Validation just reports and leaves the mode at 0755; the write that follows is what tightens
  // it to 0700.
  EXPECT_EQ(ValidateDesktopAppearanceStorageDirectory(path).Text(), "unsafe appearance storage directory");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means it
  // succeeded.
  ASSERT_FALSE(WriteDesktopAppearancePrivateFile(path, "one"));
  EXPECT_EQ(ModeOf(home_), 0700);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_FALSE(ValidateDesktopAppearanceStorageDirectory(path));
  ASSERT_FALSE(WriteDesktopAppearancePrivateFile(path, "two"));
  EXPECT_EQ(*ReadDesktopAppearancePrivateFile(path), "two");
  ASSERT_FALSE(RemoveDesktopAppearanceFile(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(RemoveDesktopAppearanceFile(path)) << "a missing file is removed already";

  // Missing folders are made owner-only.
  const std::string deep = dir_.Join("a/b/journal.json");
  ASSERT_FALSE(WriteDesktopAppearancePrivateFile(deep, "x"));
  // Both new levels are checked, since a recursive mkdir could give the mode to the last folder
  // alone.
  EXPECT_EQ(ModeOf(dir_.Join("a/b")), 0700);
  EXPECT_EQ(ModeOf(dir_.Join("a")), 0700);

  // A folder reached through a link is refused for everything, and nothing appears.
  const std::string linked = dir_.Join("linked-home");
  // The link leads to a folder that would pass on its own, so these refusals come from the lstat
  // of the link.
  ASSERT_EQ(::symlink(home_.c_str(), linked.c_str()), 0);
  const std::string via = linked + "/via.json";
  const std::string want = "unsafe appearance storage directory";
  EXPECT_EQ(WriteDesktopAppearancePrivateFile(via, "x").Text(), want);
  EXPECT_EQ(RemoveDesktopAppearanceFile(via).Text(), want);
  EXPECT_EQ(ValidateDesktopAppearanceStorageDirectory(via).Text(), want);
  EXPECT_EQ(SecureDesktopAppearanceJournalDir(via).Text(), want);
  // Looks through the real folder: a write that had followed the link would have left its file
  // here.
  EXPECT_FALSE(Exists(In("via.json")));

  // A file where the folder should be.
  const std::string file_parent = dir_.Join("plain");
  WriteFileOrDie(file_parent, "", 0600);
  EXPECT_EQ(WriteDesktopAppearancePrivateFile(file_parent + "/x.json", "x").Text(), want);
}

// A writer killed at any moment leaves the old content or the new one, whole; a
// temporary file it left is never what a read of the path gives.
TEST_F(AppearanceStorageTest, AKilledWriterLeavesAWholeVersion) {
  const std::string path = In("journal.json");
  // Builds content that its number fully determines: version 12 is "v=12", a newline, "12,"
  // repeated up to at least 48 KiB, then an "end" line. A mix of two versions or a cut tail
  // therefore cannot equal version(v).
  auto version = [](uint64_t v) {
    std::string body = "v=" + std::to_string(v) + "\n";
    const std::string unit = std::to_string(v) + ",";
    while (body.size() < 48 * 1024) body += unit;
    return body + "\nend\n";
  };
  ASSERT_FALSE(WriteDesktopAppearancePrivateFile(path, version(0)));
  // The fixed seed repeats the same random draws on every run, though the point a kill reaches in
  // the writer still depends on scheduling.
  std::mt19937 rng(20261217);
  int left_temporary = 0;
  for (int cycle = 0; cycle < 12; ++cycle) {
    fileutil::testing::ChildOutcome out = fileutil::testing::RunAndKillChild(
        [&](int, int report) {
          // The child writes without end and returns just when a write fails. It reports after
          // version 1 is in place, so the parent can know that writing is under way.
          for (uint64_t v = 1;; ++v) {
            if (WriteDesktopAppearancePrivateFile(path, version(v))) return 1;
            if (v == 1) fileutil::testing::Report(report, "written");
          }
        },
        3000, rng);
    // Tells a child that was killed from one that left the loop because a write failed.
    ASSERT_TRUE(out.killed()) << "cycle " << cycle;
    Result<std::string> got = ReadDesktopAppearancePrivateFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_TRUE(got->starts_with("v=")) << "cycle " << cycle;
    // Takes the digits between "v=" and the newline: in "v=17\n" the newline is at 4, so two
    // characters from index 2 give 17.
    const uint64_t v = std::stoull(got->substr(2, got->find('\n') - 2));
    ASSERT_EQ(*got, version(v)) << "torn version " << v << " after cycle " << cycle;
    // More than one name means a temporary file lies beside the journal. That depends on the
    // moment of the kill, so it is counted for the message below and not asserted.
    if (fileutil::testing::ListNames(home_).size() > 1) ++left_temporary;
  }
  // The next write clears what the killed writers left.
  ASSERT_FALSE(WriteDesktopAppearancePrivateFile(path, version(0)));
  EXPECT_EQ(fileutil::testing::ListNames(home_), std::vector<std::string>{"journal.json"})
      << left_temporary << " cycles left a temporary file";
}

TEST_F(AppearanceStorageTest, TheLeaseIsExclusivePerDescriptor) {
  const std::string path = In("pending.json.lease.lock");
  WriteFileOrDie(path, "", 0644);
  Result<DesktopAppearanceLeaseAttempt> first = TryAcquireDesktopAppearanceLease(path);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_NE(first->lease, nullptr);
  EXPECT_FALSE(first->busy);
  EXPECT_EQ(ModeOf(path), 0600) << "a loose lease file is tightened and taken";

  // Counted while the first lease holds its descriptor, so this number stands for one lease held;
  // the later counts are relative to it.
  const int fds = OpenFdCount();
  Result<DesktopAppearanceLeaseAttempt> second = TryAcquireDesktopAppearanceLease(path);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // Being busy is an ordinary answer and not an error: the result has a value, with busy set and
  // no lease. It applies within one process too, as the second attempt opens its own descriptor.
  EXPECT_TRUE(second->busy);
  EXPECT_EQ(second->lease, nullptr);
  EXPECT_EQ(OpenFdCount(), fds) << "a busy answer keeps no descriptor";

  first->lease->Release();
  // A second release must not close again, because the number could by then belong to another open
  // file.
  first->lease->Release();  // once only
  EXPECT_EQ(OpenFdCount(), fds - 1);
  Result<DesktopAppearanceLeaseAttempt> third = TryAcquireDesktopAppearanceLease(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->lease, nullptr);

  // A link at the name, or a pipe, is no lease file.
  const std::string link = In("link.lease.lock");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  Result<DesktopAppearanceLeaseAttempt> through = TryAcquireDesktopAppearanceLease(link);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(fileutil::ErrnoOf(through.error()), ELOOP);
  const std::string fifo = In("fifo.lease.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<DesktopAppearanceLeaseAttempt> pipe_lease = TryAcquireDesktopAppearanceLease(fifo);
  ASSERT_FALSE(pipe_lease.has_value());
  EXPECT_EQ(pipe_lease.error().Text(), "unsafe appearance lease");
  // Equal to fds again and not fds - 1, because third still holds its lease; the two refused
  // attempts added nothing.
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(AppearanceStorageTest, ALeaseHeldByAnotherProcessEndsWithIt) {
  const std::string path = In("pending.json.lease.lock");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    Result<DesktopAppearanceLeaseAttempt> held = TryAcquireDesktopAppearanceLease(path);
    // Sends one byte for the outcome, 'h' for held and 'f' for failed, since a test assertion in
    // the child would not reach the parent's results.
    char c = held.has_value() && held->lease ? 'h' : 'f';
    (void)!::write(report[1], &c, 1);
    // The child must stay alive to keep its lease and must not return into the test runner, so it
    // waits here for the kill.
    for (;;) ::pause();
  }
  ::close(report[1]);
  struct pollfd p = {report[0], POLLIN, 0};
  // The wait is bounded, so a child that never reports fails the test instead of hanging it in
  // read.
  ASSERT_EQ(::poll(&p, 1, kTestEventWaitMs), 1);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  ::close(report[0]);
  ASSERT_EQ(c, 'h');
  Result<DesktopAppearanceLeaseAttempt> busy = TryAcquireDesktopAppearanceLease(path);
  ASSERT_TRUE(busy.has_value()) << busy.error().Text();
  EXPECT_TRUE(busy->busy);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waiting for the child comes before the next attempt: kill returns at once, and the lease may
  // still be held until the process has ended and its descriptors are closed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  Result<DesktopAppearanceLeaseAttempt> free_again = TryAcquireDesktopAppearanceLease(path);
  ASSERT_TRUE(free_again.has_value());
  EXPECT_NE(free_again->lease, nullptr) << "a dead holder holds nothing";
}

#ifndef NDEBUG
// The lease comes before the tab locks and the App lock; taking it under them would
// let two transitions wait for each other.
TEST_F(AppearanceStorageTest, TheLeaseUnderTheAppLockBreaksTheOrder) {
  const std::string path = In("order.lease.lock");
  // EXPECT_DEATH runs the block in a child process, so the abort and the guard's lock rank do not
  // touch the test process. The message is matched against the child's error output.
  EXPECT_DEATH(
      {
        LockRankGuard app(LockRank::kApp);
        (void)TryAcquireDesktopAppearanceLease(path);
      },
      "lock order broken: appearance lease lock taken while holding the App lock");
}
#endif

}  // namespace
}  // namespace kestrune::desktop
