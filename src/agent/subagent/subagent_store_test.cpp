/*
 * Drives a SubagentStore over a temporary sessions directory and checks what its calls return and
 * what they leave on disk. The usual path is to prepare a run, write an outcome through the store
 * and read the record back from its file. A prepared run keeps its reference locked while it
 * lives, so a test that prepares the same reference again must first release or drop the earlier
 * run, unless the refusal is what it checks. The fake clock moves only when a test advances it,
 * which makes timestamps exact. The repair tests write records and temporaries by hand, since they
 * need owners and leftovers that an ordinary run would not produce.
 */
#include "agent/subagent/subagent_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/subagent/subagent_test_util.h"
#include "base/strings.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::StoreFixture;

// Reads the record from its file, not from a run's own copy, so a test can tell a write from a
// change in memory. A failed load is reported as a test failure and gives a default record, so the
// caller's comparisons still run.
SubagentMeta diskMeta(StoreFixture& f, const std::string& ref) {
  auto meta = f.store().LoadMeta(ref);
  EXPECT_TRUE(meta) << meta.error().Text();
  return meta.value_or(SubagentMeta{});
}

TEST(SubagentStore, MissingStoreAndMissingParent) {
  SubagentStore none = NewSubagentStore("  ");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.PrepareFresh(StoreFixture::Request("a")).error().Text(),
            "subagent transcript store is required");
  EXPECT_EQ(none.PrepareContinue("sa_x", StoreFixture::Request("a")).error().Text(),
            "subagent continuation is not available in this session");
  // The run has a reference, so the missing store is the only reason these saves write nothing. An
  // Error tests true when it holds a failure, so EXPECT_FALSE here expects success.
  SubagentRun run;
  run.ref = "sa_x";
  EXPECT_FALSE(none.MarkRunning(&run));
  EXPECT_FALSE(none.SaveFailed(&run));
  EXPECT_EQ(none.CleanupStaleRunning().changed, 0);

  StoreFixture f;
  using Prepare = Result<SubagentRun> (SubagentStore::*)(std::string_view, const SubagentRequest&) const;
  // Both entry points have the same signature, so a member pointer covers them in one loop. No
  // "sa_x" exists, yet the error names the parent session: a blank parent is refused ahead of the
  // unknown reference.
  for (Prepare prepare : {&SubagentStore::PrepareContinue, &SubagentStore::PrepareLegacyForkFrom}) {
    EXPECT_EQ((f.store().*prepare)("sa_x", StoreFixture::Request(" ")).error().Text(),
              "subagent transcript parent session is required");
  }
  EXPECT_EQ(f.store().PrepareFresh(StoreFixture::Request("")).error().Text(),
            "subagent transcript parent session is required");
}

TEST(SubagentStore, FreshRunIsInMemoryUntilItsFirstWrite) {
  StoreFixture f;
  SubagentRequest request = StoreFixture::Request("conv");
  auto run = f.store().PrepareFresh(request);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_TRUE(validSubagentRef(run->ref));
  EXPECT_EQ(run->meta.status, "running");
  EXPECT_EQ(run->meta.created_at, f.clock().Now());
  ASSERT_EQ(run->session->Snapshot().size(), 1u);
  EXPECT_EQ(run->session->Snapshot()[0].role, "system");
  // Releasing gives back only the lock; it records no outcome, so the folder still does not exist
  // afterwards.
  run->Release();
  EXPECT_FALSE(Exists(f.store().Dir()));

  request.system_prompt = "";
  // An empty system prompt adds no message at all, rather than a system message with empty text.
  // The temporary run lives until the end of the statement, so its session can be read here.
  EXPECT_EQ(f.store().PrepareFresh(request)->session->Snapshot().size(), 0u);
  EXPECT_FALSE(Exists(f.store().Dir()));
}

TEST(SubagentStore, OutcomeWritesFilesAndModes) {
  StoreFixture f;
  auto run = f.store().PrepareFresh(StoreFixture::Request("conv"));
  ASSERT_TRUE(run);
  // Without this step the creation and update times would be equal on disk too, and the check that
  // MarkRunning leaves the run's own record alone would show nothing.
  f.clock().Advance(std::chrono::seconds(1));
  ASSERT_FALSE(f.store().MarkRunning(&*run));
  SubagentMeta marked = diskMeta(f, run->ref);
  EXPECT_EQ(marked.status, "running");
  EXPECT_EQ(marked.updated_at, f.clock().Now());
  EXPECT_EQ(marked.owner, CurrentRunOwner());
  EXPECT_EQ(run->meta.updated_at, run->meta.created_at);  // the run's own record is unchanged
  EXPECT_EQ(ModeOf(f.store().Dir()), 0700);
  EXPECT_EQ(ModeOf(f.store().MetaPath(run->ref)), 0600);

  f.clock().Advance(std::chrono::seconds(1));
  ASSERT_FALSE(f.store().SaveCompleted(&*run));
  EXPECT_EQ(run->meta.status, "completed");
  EXPECT_EQ(diskMeta(f, run->ref).status, "completed");
  EXPECT_EQ(ModeOf(f.store().TranscriptPath(run->ref)), 0600);
  auto loaded = LoadSession(f.store().TranscriptPath(run->ref));
  ASSERT_TRUE(loaded);
  // Nothing was added to the session, so the one saved message is the system prompt.
  EXPECT_EQ((*loaded)->Snapshot().size(), 1u);
  // The metadata file carries every record key in order and ends with one line feed.
  std::string bytes = ReadFileOrDie(f.store().MetaPath(run->ref));
  // The clock has moved two seconds since the run was prepared, but createdAt still shows the time
  // of preparation: later outcome writes do not reset it.
  EXPECT_TRUE(
      bytes.starts_with("{\n  \"ref\": \"" + run->ref + "\",\n  \"createdAt\": \"2026-01-01T00:00:00Z\",\n"));
  EXPECT_TRUE(bytes.ends_with("}\n") && !bytes.ends_with("}\n\n"));
}

TEST(SubagentStore, FailedTranscriptSaves) {
  StoreFixture f;
  std::string ref = f.Completed("conv");
  // A directory where the transcript belongs makes every transcript save fail.
  auto run = f.store().PrepareContinue(ref, StoreFixture::Request("conv"));
  ASSERT_TRUE(run) << run.error().Text();
  std::string transcript = f.store().TranscriptPath(ref);
  // The transcript is replaced only after PrepareContinue has returned, so the run already has its
  // session and just the saves meet the directory.
  ASSERT_EQ(::remove(transcript.c_str()), 0);
  ASSERT_EQ(::mkdir(transcript.c_str(), 0700), 0);

  EXPECT_TRUE(f.store().SaveCompleted(&*run));
  EXPECT_EQ(diskMeta(f, ref).status, "completed");
  // A failed save must also take its temporary file away again.
  for (const std::string& name : ListNames(f.store().Dir()))
    EXPECT_FALSE(strings::Contains(name, ".tmp")) << name;

  // Unlike SaveCompleted, this goes on to write the record after the transcript save has failed.
  // The call therefore returns an error and still changes the status on disk.
  Error err = f.store().SaveFailed(&*run);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Causes().size(), 1u) << err.Text();  // only the transcript step failed
  EXPECT_EQ(diskMeta(f, ref).status, "failed");

  // Both steps failing: the texts come transcript first, one per line.
  ASSERT_EQ(::remove(f.store().MetaPath(ref).c_str()), 0);
  ASSERT_EQ(::mkdir(f.store().MetaPath(ref).c_str(), 0700), 0);
  err = f.store().SaveInterrupted(&*run);
  ASSERT_EQ(err.Causes().size(), 2u) << err.Text();
  EXPECT_EQ(err.Text(), err.Causes()[0].Text() + "\n" + err.Causes()[1].Text());
  EXPECT_TRUE(strings::Contains(err.Causes()[0].Text(), "transcript")) << err.Text();
}

TEST(SubagentStore, RunWithoutSessionOrRefAndDestroyedParent) {
  StoreFixture f;
  auto run = f.store().PrepareFresh(StoreFixture::Request("conv"));
  // With no session there is no transcript to save, so SaveFailed writes the metadata file alone.
  run->session = nullptr;
  ASSERT_FALSE(f.store().SaveFailed(&*run));
  EXPECT_EQ(ListNames(f.store().Dir()), std::vector<std::string>{run->ref + ".meta.json"});

  SubagentRun ephemeral = EphemeralSubagentRun("prompt");
  EXPECT_EQ(ephemeral.session->Snapshot().size(), 1u);
  EXPECT_FALSE(f.store().SaveCompleted(&ephemeral));
  EXPECT_FALSE(f.store().SaveCompleted(nullptr));

  StoreFixture g;
  std::string seen;
  g.store().WithDestroyedChecker([&](std::string_view parent) {
    seen = parent;
    return parent == "dying";
  });
  // The blanks around the parent are trimmed before the checker is asked, which is why it sees
  // "dying" and its exact comparison matches.
  auto dying = g.store().PrepareFresh(StoreFixture::Request(" dying "));
  EXPECT_FALSE(g.store().MarkRunning(&*dying));
  EXPECT_FALSE(g.store().SaveCompleted(&*dying));
  EXPECT_FALSE(g.store().SaveFailed(&*dying));
  EXPECT_EQ(seen, "dying");
  EXPECT_FALSE(Exists(g.store().Dir()));
}

TEST(SubagentStore, ReferenceLock) {
  StoreFixture f;
  std::string ref = f.Completed("conv");
  SubagentRequest request = StoreFixture::Request("conv");
  auto first = f.store().PrepareContinue(ref, request);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(f.store().PrepareContinue(ref, request).error().Text(),
            "subagent reference \"" + ref + "\" is already running; retry after it finishes");
  // A copy of the handle shares the lock set; another store over the same folder
  // (another session runtime) does not.
  SubagentStore copy = f.store();
  EXPECT_FALSE(copy.PrepareContinue(ref, request));
  // This store has a lock set of its own, so it can prepare the reference while the first run
  // still holds it in the fixture's store.
  SubagentStore other = NewSubagentStore(f.store().Dir());
  EXPECT_TRUE(other.PrepareContinue(ref, request));

  // The move takes the release function along, leaving the old run with nothing to give back. The
  // second Release below does nothing, so it cannot free a lock that a later run has taken.
  SubagentRun moved = std::move(*first);
  moved.Release();
  moved.Release();
  auto third = f.store().PrepareContinue(ref, request);
  EXPECT_TRUE(third);
  // A failed prepare gives its lock back.
  third->Release();
  // The fixture's transcript was made with effort "medium", so a request with "low" does not fit
  // it and is refused. If that refusal kept the lock, the "medium" request below would fail as
  // already running.
  request.effort = "low";
  EXPECT_FALSE(f.store().PrepareContinue(ref, request));
  request.effort = "medium";
  EXPECT_TRUE(f.store().PrepareContinue(ref, request));  // destroyed at once: released
  EXPECT_TRUE(f.store().PrepareContinue(ref, request));
}

TEST(SubagentStore, OneRunPerReferenceAcrossThreads) {
  StoreFixture f;
  std::string ref = f.Completed("conv");
  SubagentRequest request = StoreFixture::Request("conv");
  std::atomic<int> active{0}, max_active{0}, wins{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto run = f.store().PrepareContinue(ref, request);
        if (!run) {
          // Only lock refusals are counted. Any other error would leave the final sum below 8 * 30
          // = 240 and fail the test.
          if (strings::Contains(run.error().Text(), "already running")) ++refusals;
          continue;
        }
        int now = ++active;
        int seen = max_active.load();
        // Raises the maximum to this thread's count unless a larger one is already stored. A
        // failed exchange reloads seen, so the loop ends once the stored value is at least now;
        // with now 2 and seen 1 it stores 2.
        while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // The count drops before the run is destroyed at the end of the iteration, while the lock
        // is still held. In the other order the next holder could raise the count first and look
        // like an overlap.
        --active;
        ++wins;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_active.load(), 1);
  EXPECT_GT(wins.load(), 0);
  EXPECT_EQ(wins + refusals, 8 * 30);
}

TEST(SubagentStore, LoadMetaErrors) {
  StoreFixture f;
  EXPECT_EQ(f.store().LoadMeta("sa_../x").error().Text(), "invalid subagent reference \"sa_../x\"");
  EXPECT_TRUE(
      f.store().LoadMeta("sa_missing").error().Text().starts_with("load subagent metadata \"sa_missing\": "));
  ASSERT_EQ(::mkdir(f.store().Dir().c_str(), 0700), 0);
  WriteFileOrDie(f.store().Dir() + "/sa_bad.meta.json", "{oops");
  EXPECT_TRUE(
      f.store().LoadMeta("sa_bad").error().Text().starts_with("decode subagent metadata \"sa_bad\": "));
}

// ---- start-up repair ----

// The owner of a process that has ended: a child that exits once its start time is read.
RunOwner endedProcess() {
  // The pipe keeps the child alive until its start time has been read, as that cannot be looked up
  // once the process is gone.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child must close its own copy of the write end, or its read would never see end of file
    // and waitpid would wait forever.
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    _exit(0);
  }
  // Starting from this process's owner keeps the other fields, the boot id among them, so only the
  // pid and start time tell the two apart.
  RunOwner owner = CurrentRunOwner();
  owner.pid = pid;
  owner.process_start = detail::processStartTicks(pid).value_or(-1);
  close(fds[1]);
  close(fds[0]);
  // Reaping the child matters: until then it stays a zombie that still occupies its pid.
  waitpid(pid, nullptr, 0);
  return owner;
}

RunOwner liveOtherProcess() {
  RunOwner owner = CurrentRunOwner();
  owner.pid = getppid();
  owner.process_start = detail::processStartTicks(owner.pid).value_or(-1);
  return owner;
}

TEST(SubagentStore, RepairTouchesOnlyRunsOfEndedProcesses) {
  StoreFixture f;
  RunOwner reused_pid = CurrentRunOwner();
  // The pid is that of a live process, but the start time differs by one, as when a pid has been
  // handed to a newer process.
  reused_pid.process_start += 1;
  RunOwner other_boot = CurrentRunOwner();
  other_boot.boot_id = "another boot";
  struct Case {
    std::string name;
    std::string status;
    RunOwner owner;
    std::string want;
  } cases[] = {
      {"no owner", "running", {}, "interrupted"},
      {"ended process", "running", endedProcess(), "interrupted"},
      {"pid reused since", "running", reused_pid, "interrupted"},
      {"before a reboot", "running", other_boot, "interrupted"},
      {"live other process", "running", liveOtherProcess(), "running"},
      {"this process", "running", CurrentRunOwner(), "running"},
      {"completed", "completed", {}, "completed"},
  };
  std::vector<std::string> refs;
  ASSERT_EQ(::mkdir(f.store().Dir().c_str(), 0700), 0);
  for (const auto& c : cases) {
    SubagentMeta m = metaFromRequest(newRef(), c.status, Time::Unix(100), StoreFixture::Request("conv"));
    m.owner = c.owner;
    WriteFileOrDie(f.store().MetaPath(m.ref), MarshalSubagentMeta(m));
    refs.push_back(m.ref);
  }
  // A run of this store, marked running, is live as well.
  auto live = f.store().PrepareFresh(StoreFixture::Request("conv"));
  ASSERT_FALSE(f.store().MarkRunning(&*live));

  f.clock().Advance(std::chrono::hours(1));
  // A new store shares no locks with the fixture's, so the live run is protected only by the owner
  // in its record.
  SubagentStore restarted = NewSubagentStore(f.store().Dir());
  restarted.WithClock(f.clock());
  StaleRunCleanup cleaned = restarted.CleanupStaleRunning();
  EXPECT_FALSE(cleaned.err) << cleaned.err.Text();
  EXPECT_EQ(cleaned.changed, 4);
  for (size_t i = 0; i < refs.size(); ++i) {
    SubagentMeta m = diskMeta(f, refs[i]);
    EXPECT_EQ(m.status, cases[i].want) << cases[i].name;
    // The update time must stay at 100 exactly where the status stays. For "no owner" the status
    // goes from "running" to "interrupted", so both sides are false; for "completed" both are
    // true.
    EXPECT_EQ(m.updated_at.Equal(Time::Unix(100)), cases[i].want == cases[i].status) << cases[i].name;
  }
  EXPECT_EQ(diskMeta(f, live->ref).status, "running");
}

TEST(SubagentStore, RepairStopsAtABrokenRecord) {
  StoreFixture f;
  EXPECT_EQ(f.store().CleanupStaleRunning().changed, 0);  // no folder yet
  ASSERT_EQ(::mkdir(f.store().Dir().c_str(), 0700), 0);
  SubagentMeta m = metaFromRequest("sa_1", "running", Time::Unix(1), StoreFixture::Request("conv"));
  WriteFileOrDie(f.store().MetaPath("sa_1"), MarshalSubagentMeta(m));
  WriteFileOrDie(f.store().MetaPath("sa_2"), "{broken");
  m.ref = "sa_3";
  WriteFileOrDie(f.store().MetaPath("sa_3"), MarshalSubagentMeta(m));
  WriteFileOrDie(f.store().Dir() + "/notes.meta.json", "{broken");  // not a reference: ignored
  StaleRunCleanup cleaned = f.store().CleanupStaleRunning();
  EXPECT_TRUE(cleaned.err.Text().starts_with("decode subagent metadata \"sa_2\": ")) << cleaned.err.Text();
  // Records are repaired in reference order: sa_1 is changed and counted, sa_2 stops the repair,
  // and sa_3 is not reached.
  EXPECT_EQ(cleaned.changed, 1);
  EXPECT_EQ(diskMeta(f, "sa_3").status, "running");
}

// A writer killed inside a durable write leaves its temporary file, unlocked; one
// killed before the target's first write leaves one that no later write of that
// target finds. The repair at start-up removes them and leaves live writers alone.
TEST(SubagentStore, RepairSweepsTemporariesOfKilledWriters) {
  namespace fd = fileutil::detail;
  StoreFixture f;
  const std::string dir = f.store().Dir();
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string meta_temp = fd::AtomicTempNames("sa_1.meta.json").Slot(0);
  const std::string transcript_temp = fd::StrictTempNames("sa_1.jsonl").Slot(0);
  std::mt19937 rng(1);
  auto killed = fileutil::testing::RunAndKillChild(
      [&](int, int out) -> int {
        int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        auto meta = fd::CreateLockedTemp(dirfd, dir, fd::AtomicTempNames("sa_1.meta.json"), 0600);
        auto transcript = fd::CreateLockedTemp(dirfd, dir, fd::StrictTempNames("sa_1.jsonl"), 0600);
        // Returning ends the child by itself, so the killed() check below also catches a temporary
        // that could not be created.
        if (meta.err || transcript.err) return 1;
        fileutil::testing::Report(out, "writing");
        for (;;) ::pause();
      },
      0, rng);
  ASSERT_TRUE(killed.killed());
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // This process holds the temporary's lock for as long as live is in scope, which makes it the
  // file of a writer still at work.
  auto live = fd::CreateLockedTemp(dirfd, dir, fd::AtomicTempNames("sa_2.meta.json"), 0600);
  ::close(dirfd);
  ASSERT_FALSE(live.err);
  WriteFileOrDie(dir + "/notes.tmp", "not ours");
  ASSERT_EQ(ListNames(dir),
            (std::vector<std::string>{meta_temp, live.temp.name(), "notes.tmp", transcript_temp}));

  EXPECT_FALSE(f.store().CleanupStaleRunning().err);
  // The file notes.tmp survives because the ".tmp" ending alone does not mark a file as the
  // store's own.
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{live.temp.name(), "notes.tmp"}));
}

// ---- listing and deletion by parent ----

TEST(SubagentStore, ListAndDeleteByParent) {
  StoreFixture f;
  std::string mine = f.Completed("conv");
  std::string theirs = f.Completed("other");
  std::string dir = f.store().Dir();
  SubagentMeta ownerless =
      metaFromRequest("sa_ownerless", "completed", Time::Unix(1), StoreFixture::Request(""));
  WriteFileOrDie(dir + "/sa_ownerless.meta.json", MarshalSubagentMeta(ownerless));
  // This record names the right parent, but "xx_1" is not a reference of the store, so it is
  // neither listed nor deleted.
  SubagentMeta foreign = metaFromRequest("xx_1", "completed", Time::Unix(1), StoreFixture::Request("conv"));
  WriteFileOrDie(dir + "/xx_1.meta.json", MarshalSubagentMeta(foreign));
  ASSERT_EQ(::mkdir((dir + "/sa_dir.meta.json").c_str(), 0700), 0);
  // The listing skips a record it cannot decode, whereas the start-up repair stops at one.
  WriteFileOrDie(dir + "/sa_broken.meta.json", "{");

  auto listed = ListSubagentsByParent(f.SessionDir(), " conv ");
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ref, mine);
  EXPECT_EQ((*listed)[0].session_path, dir + "/" + mine + ".jsonl");
  EXPECT_EQ((*listed)[0].meta_path, dir + "/" + mine + ".meta.json");
  EXPECT_EQ((*listed)[0].meta.parent_session, "conv");
  EXPECT_FALSE((*listed)[0].side_paths.empty());  // the session store's revision sidecar
  EXPECT_TRUE(ListSubagentsByParent(f.SessionDir(), " ")->empty());
  EXPECT_TRUE(ListSubagentsByParent(" ", "conv")->empty());
  EXPECT_TRUE(ListSubagentsByParent(f.Join("nowhere"), "conv")->empty());

  ASSERT_FALSE(DeleteSubagentsByParent(f.SessionDir(), "conv"));
  std::vector<std::string> left = ListNames(dir);
  // Matching on the prefix covers the side files as well as the transcript and the metadata file.
  for (const std::string& name : left) EXPECT_FALSE(name.starts_with(mine)) << name;
  EXPECT_TRUE(Exists(dir + "/" + theirs + ".jsonl"));
  EXPECT_TRUE(Exists(dir + "/" + theirs + ".meta.json"));
  EXPECT_TRUE(Exists(dir + "/xx_1.meta.json"));
  EXPECT_TRUE(DeleteSubagentsByParent(f.SessionDir(), "conv").ok());  // nothing left to do
}

TEST(SubagentStore, UnreadableRecordFailsTheListing) {
  StoreFixture f;
  f.Completed("conv");
  // A FIFO named like a record cannot be read as one (and must not hang the reader).
  std::string fifo = f.store().Dir() + "/sa_fifo.meta.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ListSubagentsByParent(f.SessionDir(), "conv"));
  // The two checks look opposite but both expect failure: a Result is false on error, an Error is
  // true. The deletion works from the listing, so it fails with it.
  EXPECT_TRUE(DeleteSubagentsByParent(f.SessionDir(), "conv"));
}

}  // namespace
}  // namespace kestrune::agent
