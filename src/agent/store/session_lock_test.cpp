/*
 * Checks writer ids, canonical paths, file locks, save locks and leases against real files in
 * temporary directories. Contention comes from a second open in the same process, a second thread,
 * or a helper child that holds the lock or lease. Time-outs run under FastLockWait, whose sleep
 * count shows how often the wait polled.
 */
#include "agent/store/session_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/store/lease.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::TempDir;
using testing::FastLockWait;
using testing::Helper;
using testing::Msg;

TEST(SessionWriterID, HostPidAndRandomPart) {
  const std::string& id = sessionWriterID();
  // Equal addresses show that one stored string is returned, not an equal copy.
  EXPECT_EQ(&id, &sessionWriterID());
  std::string pid_part = Sprintf("-%d-", static_cast<int64_t>(getpid()));
  // Searched from the end because the host name may itself contain dashes and digits.
  auto at = id.rfind(pid_part);
  ASSERT_NE(at, std::string::npos) << id;
  EXPECT_EQ(id.size() - at - pid_part.size(), 16u) << id;
  // Host and pid are the same here, so the random part alone makes the two differ.
  EXPECT_NE(newSessionWriterID(), id);
}

TEST(CanonicalSessionSavePath, TrimsCleansAndMakesAbsolute) {
  // The blanks go, "//" shrinks to "/", "./" is dropped and "c/.." cancels out.
  EXPECT_EQ(canonicalSessionSavePath("  /a//b/./c/../s.jsonl "), "/a/b/s.jsonl");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(canonicalSessionSavePath("x/s.jsonl"), (std::filesystem::path(cwd) / "x/s.jsonl").string());
}

TEST(SessionFileLock, ChildHoldingTheLockMakesASaveTimeOutWithItsText) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  Helper child({"hold-lock", path});
  ASSERT_FALSE(child.start_error()) << child.start_error().Text();
  // Waits until the child reports that it is ready; a save started earlier could win the lock and
  // never time out.
  ASSERT_EQ(child.ReadLine(), "ready");

  FastLockWait fast;
  auto session = NewSession("");
  session->Add(Msg("user", "hi"));
  Error err = SaveSnapshot(*session, path);
  // The save adds "lock session file: "; the rest is the text of MakeSessionFileLockTimeoutError.
  EXPECT_EQ(err.Text(), "lock session file: session file lock wait timed out after 5s: " + path);
  EXPECT_TRUE(err.Is(kErrSessionFileLockWait));
  const auto* timeout = err.As<SessionFileLockTimeoutError>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->timeout, std::chrono::seconds(5));
  // Polled every 25 ms over the 5 s, and nothing was written.
  EXPECT_EQ(fast.sleeps(), 200);
  // The lock file is "s.jsonl.lock", so waiting for it does not create the transcript.
  EXPECT_FALSE(fileutil::testing::Exists(path));

  EXPECT_FALSE(child.Finish());
  // With the child gone its flock is gone too, and the same save now succeeds.
  EXPECT_FALSE(SaveSnapshot(*session, path));
}

TEST(SessionFileLock, ZeroTimeoutMeansFiveSecondsAndOtherErrorsReturnAtOnce) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  auto held = tryLockSessionFile(path);
  ASSERT_TRUE(held);
  {
    // flock is per open file: a second open in this process is refused too.
    FastLockWait fast;
    auto second = lockSessionFileWithTimeout(path, std::chrono::nanoseconds(0));
    ASSERT_FALSE(second);
    // The error carries the 5 s that replaced the zero, not the value passed in.
    EXPECT_EQ(second.error().As<SessionFileLockTimeoutError>()->timeout, std::chrono::seconds(5));
  }
  held->Unlock();
  // The lock returned here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(tryLockSessionFile(path));
  // O_CREAT makes the lock file but not its parent directories, so the open fails before flock is
  // tried.
  auto missing_dir = tryLockSessionFile(dir.Join("no/such/s.jsonl"));
  ASSERT_FALSE(missing_dir);
  EXPECT_FALSE(missing_dir.error().Is(kErrSessionFileLockHeld));
}

TEST(SessionSaveLock, ThreadsOfOneProcessQueueOnTheMutex) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  auto first = lockSessionSavePath(path);
  std::atomic<bool> entered = false;
  std::thread other([&] {
    // Another spelling of the same file: "/./" is cleaned away, so both threads meet at one mutex.
    // Keyed by the raw text, this would get a mutex of its own and enter at once.
    auto second = lockSessionSavePath(dir.path() + "/./s.jsonl");
    entered = true;
  });
  // Gives the other thread time to reach the mutex and block there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  // Has to come before the join, which would otherwise wait for a thread that is itself waiting
  // for this lock.
  first.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(SessionLease, SecondFormOfTheSamePathFailsAtOnce) {
  TempDir dir;
  auto lease = TryAcquireSessionLease(dir.Join("s.jsonl"));
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ((*lease)->Path(), dir.Join("s.jsonl"));
  auto info = LoadSessionLeaseInfo(dir.Join("s.jsonl"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->writer_id, sessionWriterID());
  EXPECT_EQ(info->pid, getpid());

  // No directory "sub" exists; the path is cleaned as text, so it still names the leased session.
  auto again = TryAcquireSessionLease(dir.path() + "/sub/../s.jsonl");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrSessionLeaseHeld));
  EXPECT_TRUE(again.error().Text().ends_with(" is held by " + sessionWriterID())) << again.error().Text();
  EXPECT_TRUE(fileutil::testing::Exists(dir.Join("s.jsonl.lease.json")));  // untouched

  (*lease)->Release();
  EXPECT_FALSE(fileutil::testing::Exists(dir.Join("s.jsonl.lease.json")));
  // From here the record on disk belongs to next, so a repeated release of the first lease must
  // not delete it.
  auto next = TryAcquireSessionLease(dir.Join("s.jsonl"));
  ASSERT_TRUE(next);
  (*lease)->Release();  // the old lease again: nothing happens
  EXPECT_TRUE(fileutil::testing::Exists(dir.Join("s.jsonl.lease.json")));
}

TEST(SessionLease, HeldByAnotherProcessThenStaleAfterItWasKilled) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  Helper child({"hold-lease", path});
  ASSERT_FALSE(child.start_error());
  // The child's first line is its writer id, which the refusal below has to name.
  std::string child_id = child.ReadLine();
  ASSERT_FALSE(child_id.empty());

  auto refused = TryAcquireSessionLease(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "session lease held by another runtime: " + path + " is held by " + child_id);
  ASSERT_NE(refused.error().As<SessionLeaseError>(), nullptr);
  EXPECT_EQ(refused.error().As<SessionLeaseError>()->info->pid, child.command().Pid());

  // Killed without releasing: its record stays, but the lock went with it.
  int64_t child_pid = child.command().Pid();
  child.Kill();
  // The record still names the dead child, so the acquire that follows shows that the lock
  // decides, not the record.
  ASSERT_EQ(LoadSessionLeaseInfo(path)->pid, child_pid);
  auto lease = TryAcquireSessionLease(path);
  ASSERT_TRUE(lease) << lease.error().Text();
  // Taking over the stale lease replaced the child's record with this process's own.
  EXPECT_EQ(LoadSessionLeaseInfo(path)->writer_id, sessionWriterID());
}

TEST(SessionLease, BlankPath) {
  // Blanks alone trim to nothing and are refused, rather than resolved to the working directory.
  auto lease = TryAcquireSessionLease("  ");
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Text(), "empty session path");
}

}  // namespace
}  // namespace kestrune::agent
