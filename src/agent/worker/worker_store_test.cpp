/*
 * Runs the worker store's operations against real files and checks the records, queue files, modes
 * and error texts they leave. Many tests first plant a state by editing a record's JSON, renaming
 * files or writing raw bytes, then look at how the next operation answers. The fixture's clock
 * stands still unless a test advances it, so times and file contents can be compared exactly.
 * Outcomes are compared as text through errText, which gives "<ok>" for a success, so one table
 * can hold refusals and successes. One test sets two threads against each other over the locks,
 * and the last one needs no fixture because it works on paths and the missing store alone.
 */
#include "agent/worker/worker_store.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/worker/worker_test_util.h"
#include "base/filepath.h"

namespace kestrune::agent {
namespace {

using namespace testing;
using fileutil::testing::ModeOf;
using std::chrono::seconds;

// The padded input shows that the text fields are trimmed before they are stored. The final
// comparison of whole records shows that nothing is lost between memory and disk.
TEST_F(WorkerStoreTest, CreateWritesAPrivateRecordThatReadsBack) {
  WorkerCreateRequest request{
      " session-a ", " reviewer ", " checks diffs ", " /repo ", {"", {"grep", " bash"}, 4, "", ""}};
  auto w = store_.Create(request);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(validWorkerID(w->id));
  EXPECT_EQ(w->owner_session, "session-a");
  EXPECT_EQ(w->label, "reviewer");
  EXPECT_EQ(w->role, "checks diffs");
  EXPECT_EQ(w->workspace_root, "/repo");
  EXPECT_EQ(w->status, kWorkerIdle);
  // The tools come back trimmed and sorted: "grep", " bash" became "bash", "grep".
  EXPECT_EQ(w->capability.tools, (std::vector<std::string>{"bash", "grep"}));
  // The request left the access empty, which means read-only.
  EXPECT_EQ(w->capability.access, kWorkerReadOnly);
  EXPECT_EQ(w->created_at, clock_.Now());

  EXPECT_EQ(ModeOf(record_path(w->id)), 0600);
  EXPECT_EQ(ModeOf(owner_dir()), 0700);
  EXPECT_EQ(ModeOf(workers_dir()), 0700);
  // 70 is the 6 characters of "owner_" plus 64 hex digits.
  EXPECT_EQ(filepath::Base(owner_dir()).size(), 70u);
  EXPECT_TRUE(ReadFileOrDie(record_path(w->id)).ends_with("}\n"));
  // Lookups trim the owner and the id as well.
  auto got = store_.Get(" session-a ", " " + w->id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *w);
}

// Eight workers, w0 to w7, fill the conversation first, so each session-a case runs at the limit.
// The expected texts therefore also fix the order of the checks: a bad access or a taken label is
// reported before the full conversation.
TEST_F(WorkerStoreTest, CreateRefusals) {
  bool destroyed = false;
  // The lambda refers to the local flag, so each case can switch the destruction on or off without
  // setting a new checker.
  store_.WithDestroyedChecker([&](std::string_view owner) { return destroyed && owner == kOwner; });
  for (int i = 0; i < 8; ++i) create(Sprintf("w%d", i));
  struct Case {
    std::string owner, label, access;
    bool destroyed;
    std::string want;
  } cases[] = {
      {" ", "x", "", false, "worker owner session is required"},
      {"session-a", "x", "", true, "worker owner session is being destroyed"},
      {"session-a", " ", "", false, "worker label is required"},
      {"session-a", "x", "admin", false, "unsupported worker access \"admin\""},
      {"session-a", "W3", "", false, "worker label \"W3\" already exists in this session"},
      {"session-a", "w8", "", false,
       "conversation already has the maximum of 8 active Workers; archive one before creating another"},
      {"session-b", "w8", "", false, "<ok>"},
  };
  for (const auto& c : cases) {
    destroyed = c.destroyed;
    WorkerCreateRequest request{c.owner, c.label, "", "", {c.access, {}, 0, "", ""}};
    EXPECT_EQ(errText(store_.Create(request)), c.want) << c.label;
  }
}

// Follows the count of active workers: eight, then seven after the first archiving, and eight
// again with "W0". Both the label and the limit now stand in the way of restoring w0, and the
// label is the one reported.
TEST_F(WorkerStoreTest, ArchivedWorkersFreeTheirLabelAndTheirPlace) {
  std::vector<PersistentWorker> ws;
  for (int i = 0; i < 8; ++i) ws.push_back(create(Sprintf("w%d", i)));
  ASSERT_TRUE(store_.Archive(kOwner, ws[0].id));
  PersistentWorker again = create("W0");  // the label differs only in case, and the place is free
  EXPECT_EQ(errText(store_.Restore(kOwner, ws[0].id)),
            Sprintf("worker label \"w0\" is already in use by active worker %q", again.id));
  ASSERT_TRUE(store_.Archive(kOwner, again.id));
  // Archiving "W0" freed the label but "other" took the place, so this time only the limit refuses
  // the restore.
  PersistentWorker ninth = create("other");
  EXPECT_EQ(errText(store_.Restore(kOwner, ws[0].id)),
            "conversation already has the maximum of 8 active Workers; archive one before restoring another");
  ASSERT_TRUE(store_.Archive(kOwner, ninth.id));
  auto restored = store_.Restore(kOwner, ws[0].id);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->status, kWorkerIdle);
  EXPECT_EQ(errText(store_.Restore(kOwner, ws[0].id)), Sprintf("worker %q is not archived", ws[0].id));
  // Active are w1 to w7 and the restored w0. The full list adds the archived "W0" and "other",
  // which makes ten.
  EXPECT_EQ(store_.List(kOwner, false)->size(), 8u);
  EXPECT_EQ(store_.List(kOwner, true)->size(), 10u);
}

TEST_F(WorkerStoreTest, ListIsOldestFirstThenByID) {
  // No worker has been created yet, so there may be no folder to read; the list is empty and not
  // an error.
  EXPECT_TRUE(store_.List(kOwner, true)->empty());
  PersistentWorker a = create("a");
  PersistentWorker b = create("b");  // same instant: ordered by id
  // The clock goes back ten seconds, so the worker created last has the earliest time. An order by
  // creation call would put it at the end.
  clock_.Advance(seconds(-10));
  PersistentWorker older = create("older");
  auto list = store_.List(kOwner, true);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& w : *list) ids.push_back(w.id);
  // The ids are generated, so the test cannot know which of a and b sorts first and works it out
  // with min and max.
  std::vector<std::string> want{older.id, std::min(a.id, b.id), std::max(a.id, b.id)};
  EXPECT_EQ(ids, want);
}

// Damages one record in several ways, one after another, and checks which step of the reading
// refuses it: decoding, the id or the validation.
TEST_F(WorkerStoreTest, RecordFilesThatDoNotReadCleanly) {
  PersistentWorker w = create("w");
  PersistentWorker other = create("other");
  // No version: read as 1 and written back with it.
  editRecord(w.id, [](Json& j) { j.erase("version"); });
  ASSERT_TRUE(store_.Get(kOwner, w.id));
  // Starting a run saves the record, which is what puts the missing version into the file.
  ASSERT_TRUE(store_.BeginRun(kOwner, w.id, ""));
  EXPECT_EQ(readJson(record_path(w.id))["version"], 1);

  editRecord(w.id, [](Json& j) { j["version"] = 2; });
  std::string want = Sprintf("validate worker %q: unsupported worker metadata version 2", w.id);
  EXPECT_EQ(errText(store_.Get(kOwner, w.id)), want);
  // A damaged record blocks the listing of its conversation, not the others' records.
  EXPECT_EQ(errText(store_.List(kOwner, true)), want);
  EXPECT_TRUE(store_.Get(kOwner, other.id));
  // Creating has to know the conversation's other workers, for the label and the limit, so it
  // fails on the damaged record too.
  EXPECT_EQ(errText(store_.Create({std::string(kOwner), "new", "", "", {}})), want);

  // The planted id is a valid one that belongs to another worker, so only the comparison with the
  // file name can refuse it.
  editRecord(w.id, [&](Json& j) {
    j["version"] = 1;
    j["id"] = other.id;
  });
  EXPECT_EQ(errText(store_.Get(kOwner, w.id)),
            Sprintf("worker metadata %q declares invalid id %q", w.id, other.id));
  WriteFileOrDie(record_path(w.id), "{not json");
  EXPECT_TRUE(errText(store_.Get(kOwner, w.id)).starts_with(Sprintf("decode worker %q: json:", w.id)));

  // Well formed, but no file has this name, so the id check lets it through and opening the file
  // fails. "../x" below is refused without a look at the disk.
  std::string unknown = "wk_20260101_000000_000000000_ffffffffffffffff";
  EXPECT_TRUE(errText(store_.Get(kOwner, unknown)).starts_with(Sprintf("load worker %q: open ", unknown)));
  EXPECT_EQ(errText(store_.Get(kOwner, "../x")), "invalid worker id \"../x\"");
  EXPECT_EQ(errText(store_.Get(" ", other.id)), "worker owner session is required");
}

// A record that is sound in itself but lies in the wrong folder. The owner stored inside it is
// compared with the one asked for, so neither a lookup nor a listing hands it to the other
// conversation.
TEST_F(WorkerStoreTest, RecordInAnotherConversationsFolder) {
  PersistentWorker w = create("w", "session-b");
  // Nothing was created for session-a, so its folder has to be made before the rename.
  std::filesystem::create_directories(owner_dir());
  std::filesystem::rename(record_path(w.id, "session-b"), record_path(w.id));
  EXPECT_EQ(errText(store_.Get(kOwner, w.id)),
            Sprintf("worker %q does not belong to the current session", w.id));
  EXPECT_EQ(errText(store_.List(kOwner, true)),
            Sprintf("worker %q does not belong to the expected conversation", w.id));
}

// Takes one run from start to finish without the queue, trying the refused calls at each stage.
// The run token ties the stages together: it is handed out at the start, asked for by attach and
// finish, and void after the end.
TEST_F(WorkerStoreTest, DirectRunLifecycle) {
  PersistentWorker w = create("w");
  auto run = store_.BeginRun(kOwner, w.id, "  look around ");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->worker.status, kWorkerRunning);
  EXPECT_EQ(run->worker.last_task_description, "look around");
  EXPECT_EQ(run->worker.active_run_owner, CurrentRunOwner());
  EXPECT_EQ(errText(store_.BeginRun(kOwner, w.id, "")), Sprintf("worker %q is already running", w.id));
  EXPECT_EQ(errText(store_.Archive(kOwner, w.id)),
            Sprintf("worker %q is running; stop it before archiving", w.id));

  struct Case {
    std::string token, job, ref, want;
  } attach_cases[] = {
      {" ", "job-1", "", "worker run token is required"},
      {run->run_token, " ", "", "worker job id is required"},
      {run->run_token, "job-1", "sa_a.b", "invalid subagent reference \"sa_a.b\""},
      {"other", "job-1", "", Sprintf("worker %q run token is stale", w.id)},
      {run->run_token, "job-1", " sa_ref1 ", "<ok>"},
  };
  for (const auto& c : attach_cases) {
    EXPECT_EQ(errText(store_.AttachRun(kOwner, w.id, c.token, c.job, c.ref)), c.want)
        << c.token << c.job << c.ref;
  }
  auto attached = store_.Get(kOwner, w.id);
  EXPECT_EQ(attached->active_job_id, "job-1");
  EXPECT_EQ(attached->transcript_ref, "sa_ref1");

  // Here the token is good and the status is not; "idle" is a worker status but not one that a run
  // can end with.
  EXPECT_EQ(errText(store_.FinishRun(kOwner, w.id, run->run_token, "idle", "")),
            "unsupported worker terminal status \"idle\"");
  EXPECT_EQ(errText(store_.FinishRun(kOwner, w.id, "", "done", "")), "worker run token is required");
  auto done = store_.FinishRun(kOwner, w.id, run->run_token, "done", "");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, kWorkerDone);
  // The finish passed an empty reference, which keeps the one recorded by the attach instead of
  // erasing it.
  EXPECT_EQ(done->transcript_ref, "sa_ref1");
  EXPECT_TRUE(done->active_job_id.empty() && done->active_run_token.empty() &&
              done->active_run_owner.empty());
  // The first finish cleared the token in the record, so a second one no longer matches.
  EXPECT_EQ(errText(store_.FinishRun(kOwner, w.id, run->run_token, "done", "")),
            Sprintf("worker %q run token is stale", w.id));
  // The job of a finished run attaching late changes nothing.
  auto late = store_.AttachRun(kOwner, w.id, run->run_token, "job-1", "");
  // A late attach succeeds and returns the finished record, whereas the late finish above is an
  // error. The job can thus start slowly without reporting a failure or reviving the run.
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, *done);
}

TEST_F(WorkerStoreTest, InterruptReturnsTheAttachedJob) {
  PersistentWorker w = create("w");
  EXPECT_EQ(errText(store_.Interrupt(kOwner, w.id)), Sprintf("worker %q is not running", w.id));
  // The worker is idle and its queue empty, so this submission reserves a direct run and its token
  // can be used for the attach below.
  auto sub = store_.SubmitIdempotent(kOwner, w.id, "do it", "", "sub-1");
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(store_.AttachRun(kOwner, w.id, sub->run_token, "job-7", ""));
  auto stopped = store_.Interrupt(kOwner, w.id);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->job_id, "job-7");
  EXPECT_EQ(stopped->worker.status, kWorkerInterrupted);
  // The submission id moves from the active run to the remembered ones, so sending "sub-1" again
  // can still be recognised after the stop.
  EXPECT_EQ(stopped->worker.recent_submission_ids, std::vector<std::string>{"sub-1"});
  // The stopped job may still try to report its end. Its token is void by then, so "done" cannot
  // replace the interrupted status.
  EXPECT_EQ(errText(store_.FinishRun(kOwner, w.id, sub->run_token, "done", "")),
            Sprintf("worker %q run token is stale", w.id));
}

// Archiving is refused while an assignment waits, and cancelling that assignment clears the way.
// Archiving a second time is a success that leaves the file alone.
TEST_F(WorkerStoreTest, ArchiveNeedsAnEmptyQueueAndWritesNothingTwice) {
  PersistentWorker w = create("w");
  auto item = store_.Enqueue(kOwner, w.id, "p", "");
  ASSERT_TRUE(item);
  EXPECT_EQ(errText(store_.Archive(kOwner, w.id)),
            Sprintf("worker %q queue is not empty; cancel queued assignments before archiving", w.id));
  ASSERT_TRUE(store_.CancelQueued(kOwner, w.id, item->item.id));
  auto archived = store_.Archive(kOwner, w.id);
  ASSERT_TRUE(archived);
  std::string bytes = ReadFileOrDie(record_path(w.id));
  // Time moves on so that a record saved again with a new time would differ from the bytes kept
  // above.
  clock_.Advance(seconds(5));
  auto again = store_.Archive(kOwner, w.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *archived);
  EXPECT_EQ(ReadFileOrDie(record_path(w.id)), bytes);
  EXPECT_EQ(errText(store_.BeginRun(kOwner, w.id, "")), Sprintf("worker %q is archived", w.id));
  EXPECT_EQ(errText(store_.Submit(kOwner, w.id, "p", "")), Sprintf("worker %q is archived", w.id));
}

// The run must start before the checker is set, since a new run is refused from then on. Reports
// from a run already under way get a success with an empty record, while reading and interrupting
// go on working.
TEST_F(WorkerStoreTest, WhileTheOwnerIsDestroyed) {
  PersistentWorker w = create("w");
  auto run = store_.BeginRun(kOwner, w.id, "");
  ASSERT_TRUE(run);
  store_.WithDestroyedChecker([](std::string_view owner) { return owner == kOwner; });
  std::string bytes = ReadFileOrDie(record_path(w.id));
  auto attached = store_.AttachRun(kOwner, w.id, run->run_token, "job", "");
  auto finished = store_.FinishRun(kOwner, w.id, run->run_token, "done", "");
  ASSERT_TRUE(attached && finished);
  // The empty id is how a caller tells that nothing was recorded.
  EXPECT_TRUE(attached->id.empty() && finished->id.empty());
  EXPECT_EQ(ReadFileOrDie(record_path(w.id)), bytes);
  EXPECT_EQ(errText(store_.BeginRun(kOwner, w.id, "")), "worker owner session is being destroyed");
  EXPECT_TRUE(store_.Get(kOwner, w.id));
  EXPECT_TRUE(store_.Interrupt(kOwner, w.id));
}

// Five workers cover the cases of the repair: a run of an ended process, one of this process, one
// of another live process, one without an owner, and one already interrupted.
TEST_F(WorkerStoreTest, StartUpRepairInterruptsOnlyRunsOfEndedProcesses) {
  PersistentWorker dead = create("dead");
  PersistentWorker mine = create("mine");
  PersistentWorker other_live = create("other-live");
  PersistentWorker idle = create("idle");
  // Each of the three gets two assignments and starts the first, which leaves a consuming head
  // with a pending item behind it.
  for (const auto& w : {dead, mine, other_live}) {
    ASSERT_TRUE(store_.Enqueue(kOwner, w.id, "first", ""));
    ASSERT_TRUE(store_.Enqueue(kOwner, w.id, "second", ""));
    ASSERT_TRUE(store_.BeginQueuedRun(kOwner, w.id));
  }
  auto sub = store_.SubmitIdempotent(kOwner, idle.id, "p", "", "x");  // idle worker: direct run
  ASSERT_TRUE(sub);
  ASSERT_TRUE(store_.Interrupt(kOwner, idle.id));
  // A record left by a process of an earlier boot, one by a live process other
  // than this one (the test's parent), and a record from before owners were kept.
  editRecord(dead.id, [](Json& j) {
    j["activeRunOwner"]["bootId"] = "an-earlier-boot";
    j["activeSubmissionId"] = "sub-dead";
  });
  // The start time has to be the parent's real one. A pid can be used again, so the pid and the
  // start time together name a process.
  int64_t parent = getppid();
  auto parent_start = detail::processStartTicks(parent);
  ASSERT_TRUE(parent_start);
  editRecord(other_live.id, [&](Json& j) {
    j["activeRunOwner"]["pid"] = parent;
    j["activeRunOwner"]["processStart"] = *parent_start;
  });
  PersistentWorker legacy = create("legacy");
  ASSERT_TRUE(store_.BeginRun(kOwner, legacy.id, ""));
  // A running record that names no process cannot belong to a live one, so the repair treats it as
  // ended.
  editRecord(legacy.id, [](Json& j) { j.erase("activeRunOwner"); });
  std::string mine_queue = ReadFileOrDie(queue_path(mine.id));

  WorkerRepair repair = open().CleanupStaleRunning();  // another runtime over the same directory
  ASSERT_TRUE(repair.err.ok()) << repair.err.Text();
  // Two are counted: "dead" and "legacy". "mine" and "other-live" still run, and "idle" was
  // interrupted before the repair began.
  EXPECT_EQ(repair.interrupted, 2);

  auto d = store_.Get(kOwner, dead.id);
  EXPECT_EQ(d->status, kWorkerInterrupted);
  EXPECT_TRUE(d->active_run_token.empty() && d->active_run_owner.empty());
  EXPECT_EQ(d->recent_submission_ids, std::vector<std::string>{"sub-dead"});
  auto dq = store_.ListQueue(kOwner, dead.id);
  // The head changes state and loses its token, while the item behind it stays pending and can run
  // later.
  EXPECT_EQ((*dq)[0].state, kQueueInterrupted);
  EXPECT_TRUE((*dq)[0].run_token.empty());
  EXPECT_EQ((*dq)[1].state, kQueuePending);
  EXPECT_EQ(store_.Get(kOwner, legacy.id)->status, kWorkerInterrupted);

  EXPECT_EQ(store_.Get(kOwner, mine.id)->status, kWorkerRunning);
  // Compared byte by byte, because the repair must not even rewrite the queue of a run that is
  // still going on.
  EXPECT_EQ(ReadFileOrDie(queue_path(mine.id)), mine_queue);
  EXPECT_EQ(store_.Get(kOwner, other_live.id)->status, kWorkerRunning);
  EXPECT_EQ((*store_.ListQueue(kOwner, other_live.id))[0].state, kQueueConsuming);
  EXPECT_EQ(store_.Get(kOwner, idle.id)->status, kWorkerInterrupted);
}

// The record and the queue are two files, so a process can end between writing one and the other.
// The repair must therefore look at the queue head by itself and not only at workers marked
// running.
TEST_F(WorkerStoreTest, StartUpRepairOfAConsumingHeadWhateverTheWorkersStatus) {
  PersistentWorker w = create("w");
  ASSERT_TRUE(store_.Enqueue(kOwner, w.id, "first", ""));
  auto run = store_.BeginQueuedRun(kOwner, w.id);
  ASSERT_TRUE(run);
  // The process ended between the two writes of a finish: the record says idle
  // (as if hand-mended) while the queue still shows the head consuming.
  editRecord(w.id, [](Json& j) {
    j["status"] = "failed";
    j.erase("activeRunToken");
    j.erase("activeRunOwner");
  });
  WorkerRepair repair = store_.CleanupStaleRunning();
  ASSERT_TRUE(repair.err.ok()) << repair.err.Text();
  // The count is of workers marked interrupted. This one had already failed, so it stays at 0
  // although the queue head is repaired below.
  EXPECT_EQ(repair.interrupted, 0);
  EXPECT_EQ((*store_.ListQueue(kOwner, w.id))[0].state, kQueueInterrupted);
}

// Start-up must not fail over one bad file. A listing reports a damaged record as an error, but
// the repair passes over it and over folders that are not named like an owner's.
TEST_F(WorkerStoreTest, StartUpRepairSkipsWhatItCannotRead) {
  EXPECT_EQ(store_.CleanupStaleRunning().interrupted, 0);  // no directory yet
  PersistentWorker w = create("w");
  WriteFileOrDie(record_path("wk_broken"), "{");
  std::filesystem::create_directories(workers_dir() + "/not-an-owner");
  // The copy is a sound record, so it is the name of its folder and not its content that keeps the
  // repair away.
  WriteFileOrDie(workers_dir() + "/not-an-owner/" + w.id + ".json", ReadFileOrDie(record_path(w.id)));
  WorkerRepair repair = store_.CleanupStaleRunning();
  EXPECT_TRUE(repair.err.ok()) << repair.err.Text();
}

// A record of the flat layout lies directly in the workers directory. The repair moves it into its
// owner's folder unless a file of that name is already there, and leaves what it cannot read.
TEST_F(WorkerStoreTest, LegacyRecordsMoveIntoOwnerFolders) {
  PersistentWorker moved = create("moved");
  PersistentWorker kept = create("kept");
  std::filesystem::rename(record_path(moved.id), workers_dir() + "/" + moved.id + ".json");
  // A legacy copy whose owner-layout file exists stays where it is.
  WriteFileOrDie(workers_dir() + "/" + kept.id + ".json", ReadFileOrDie(record_path(kept.id)));
  // Valid JSON, but an array and not an object, so it gets past the parser and fails as a record.
  WriteFileOrDie(workers_dir() + "/wk_unreadable.json", "[]");

  WorkerRepair repair = store_.CleanupStaleRunning();
  ASSERT_TRUE(repair.err.ok()) << repair.err.Text();
  EXPECT_FALSE(Exists(workers_dir() + "/" + moved.id + ".json"));
  EXPECT_EQ(store_.Get(kOwner, moved.id)->label, "moved");
  EXPECT_EQ(ModeOf(record_path(moved.id)), 0600);
  EXPECT_TRUE(Exists(workers_dir() + "/" + kept.id + ".json"));
  EXPECT_TRUE(Exists(workers_dir() + "/wk_unreadable.json"));
}

// Sets up records of two conversations in both layouts. A flat file's name says nothing about its
// owner, so the deletion has to go by the owner stored inside.
TEST_F(WorkerStoreTest, DeleteWorkersByParentRemovesOnlyThatConversation) {
  PersistentWorker a = create("a");
  PersistentWorker b = create("b", "session-b");
  PersistentWorker legacy_a = create("legacy-a");
  std::filesystem::rename(record_path(legacy_a.id), workers_dir() + "/" + legacy_a.id + ".json");
  WriteFileOrDie(workers_dir() + "/" + b.id + ".json", ReadFileOrDie(record_path(b.id, "session-b")));

  // A blank argument names no conversation. The call succeeds and must delete nothing, which the
  // check of a's record confirms.
  EXPECT_TRUE(DeleteWorkersByParent(" ", kOwner).ok());
  EXPECT_TRUE(DeleteWorkersByParent(sessions_dir(), " ").ok());
  EXPECT_TRUE(Exists(record_path(a.id)));
  // Both arguments are padded here, and the deletion still finds the folder, so it trims them as
  // the store does.
  ASSERT_TRUE(DeleteWorkersByParent(sessions_dir() + " ", " session-a").ok());
  EXPECT_FALSE(Exists(owner_dir()));
  EXPECT_FALSE(Exists(workers_dir() + "/" + legacy_a.id + ".json"));
  EXPECT_TRUE(Exists(workers_dir() + "/" + b.id + ".json"));
  EXPECT_TRUE(Exists(record_path(b.id, "session-b")));
  EXPECT_TRUE(DeleteWorkersByParent(sessions_dir(), kOwner).ok());  // nothing left: no error
}

// Whether thread tid is blocked waiting for a lock, in this process or on a file.
bool WaitingForALock(pid_t tid) {
  // On Linux this file begins with the number of the system call the thread is blocked in, or with
  // the word "running". The word does not read as a number, so a running thread gives false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  // A contended mutex waits in futex, and a file lock waits in flock. Either one shows that the
  // deletion is being held back.
  return static_cast<bool>(in >> current) && (current == SYS_futex || current == SYS_flock);
}

// Stops a writer in the middle of its save, starts a deletion and checks that it waits. If it did
// not, the writer could put its record back into a folder already deleted, and the conversation
// would leave a file behind.
TEST_F(WorkerStoreTest, DeleteWorkersByParentWaitsForAWriterHoldingTheOwnerFolder) {
  PersistentWorker a = create("a");
  // Another store object (another tab or process) is in the middle of writing a record.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, go_on = false, deleted = false;
  // The write function is the place to stop, since an operation calls it while holding the store's
  // lock and the folder lock. It pauses before the real write, so the record is not yet on disk
  // while the deletion waits.
  WorkerStore other = NewWorkerStore(workers_dir(), WorkerStoreOptions{&clock_, [&](const std::string& path,
                                                                                     std::string_view data,
                                                                                     mode_t perm) {
    {
      std::unique_lock lock(mu);
      writing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go_on; });
    }
    return fileutil::AtomicWriteFile(path, data, perm);
  }});
  // Filled in by the writer thread and read only after its join, so it needs no lock of its own.
  Result<PersistentWorker> archived;
  std::thread writer([&] { archived = other.Archive(kOwner, a.id); });
  {
    std::unique_lock lock(mu);
    // The deletion may start only once the writer is known to hold its locks; otherwise it could
    // win the race and the test would show nothing.
    cv.wait(lock, [&] { return writing; });
  }
  // Zero means that the deletion thread has not started yet, and the loop below does not ask about
  // it until then.
  std::atomic<pid_t> deleter_tid{0};
  Error delete_err;
  std::thread deleter([&] {
    deleter_tid = ::gettid();
    delete_err = DeleteWorkersByParent(sessions_dir(), kOwner);
    std::lock_guard lock(mu);
    deleted = true;
    cv.notify_all();
  });
  // Until the deletion waits for a lock or has finished.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends in one of two ways: the deletion has finished, which the checks below report as a
  // failure, or it is seen waiting. The time limit keeps the test from looping for ever if neither
  // happens.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (deleted) break;
    }
    if (deleter_tid != 0 && WaitingForALock(deleter_tid)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(mu);
    // Checked before go_on is set, while the writer is still stopped. After that the deletion is
    // free to finish and the result would mean nothing.
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(Exists(owner_dir())) << "the folder was deleted under a writer holding its lock";
    go_on = true;
    cv.notify_all();
  }
  writer.join();
  deleter.join();
  EXPECT_TRUE(archived) << archived.error().Text();
  EXPECT_FALSE(delete_err) << delete_err.Text();
  // The writer saved its record first and the deletion then ran over the complete folder, so both
  // succeed and nothing remains.
  EXPECT_FALSE(Exists(owner_dir())) << "the record written before the deletion stays behind";
}

// A blank directory gives the missing store. The short ids and tokens name nothing, which does not
// matter, because the store's absence is reported before any of them could be looked up.
TEST(WorkerStore, MissingStoreIsUnavailable) {
  WorkerStore store = NewWorkerStore("  ");
  EXPECT_FALSE(store);
  const std::string want = "persistent worker store is unavailable";
  EXPECT_EQ(errText(store.Create({"s", "l", "", "", {}})), want);
  EXPECT_EQ(errText(store.Get("s", "wk_a")), want);
  EXPECT_EQ(errText(store.List("s", true)), want);
  EXPECT_EQ(errText(store.BeginRun("s", "wk_a", "")), want);
  EXPECT_EQ(errText(store.AttachRun("s", "wk_a", "t", "j", "")), want);
  EXPECT_EQ(errText(store.FinishRun("s", "wk_a", "t", "done", "")), want);
  EXPECT_EQ(errText(store.Interrupt("s", "wk_a")), want);
  EXPECT_EQ(errText(store.Archive("s", "wk_a")), want);
  EXPECT_EQ(errText(store.Restore("s", "wk_a")), want);
  EXPECT_EQ(errText(store.Submit("s", "wk_a", "p", "")), want);
  EXPECT_EQ(errText(store.Enqueue("s", "wk_a", "p", "")), want);
  EXPECT_EQ(errText(store.ListQueue("s", "wk_a")), want);
  EXPECT_EQ(errText(store.QueueSummary("s", "wk_a")), want);
  EXPECT_EQ(errText(store.UpdateQueued("s", "wk_a", "wq_a", "p", "")), want);
  EXPECT_EQ(errText(store.CancelQueued("s", "wk_a", "wq_a")), want);
  EXPECT_EQ(errText(store.RetryQueued("s", "wk_a", "wq_a")), want);
  EXPECT_EQ(errText(store.BeginQueuedRun("s", "wk_a")), want);
  EXPECT_EQ(errText(store.FinishQueuedRun("s", "wk_a", "wq_a", "t", "done", "")), want);
  // The repair is the exception: with no store there is nothing to mend, so it reports no error
  // and a session can start without a sessions directory.
  WorkerRepair repair = store.CleanupStaleRunning();
  EXPECT_EQ(repair.interrupted, 0);
  EXPECT_TRUE(repair.err.ok());
  // Cleaning drops the doubled slash and the ".", and "c/.." cancels out, which leaves "/a/b".
  EXPECT_EQ(NewWorkerStore("/a//b/./c/../").dir(), "/a/b");
  EXPECT_EQ(WorkerArtifactsDir("/s", " "), "");
  EXPECT_TRUE(validWorkerOwnerDirName(workerOwnerDirName("x")));
  // The prefix and the length are right and "A" is a hex digit, so only the rule of lower case
  // refuses this name.
  EXPECT_FALSE(validWorkerOwnerDirName("owner_" + std::string(64, 'A')));
}

}  // namespace
}  // namespace kestrune::agent
