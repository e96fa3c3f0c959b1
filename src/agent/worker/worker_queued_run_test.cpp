/*
 * Drives the queue of one persistent worker through the store: Enqueue appends an item,
 * BeginQueuedRun reserves the head and returns a run token, and FinishQueuedRun must bring back
 * that token with the item's id. The early tests compare what each call returns with what Get and
 * ListQueue read afterwards. The later ones make writes of the record or the queue file fail and
 * compare file contents before and after, since a run changes both files and a half-done change
 * has to be undone.
 */
#include <gtest/gtest.h>

#include "agent/worker/worker_store.h"
#include "agent/worker/worker_test_util.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

using namespace testing;

class QueuedRunTest : public WorkerStoreTest {
 protected:
  QueuedRunTest() { w_ = create("w"); }

  // Failure is reported without stopping the test, and the caller then gets an item with empty
  // fields. The message is evaluated only when the check fails, so error() is not called on a
  // success.
  WorkerQueuedAssignment enqueue(std::string prompt, std::string description = "") {
    auto e = store_.Enqueue(kOwner, w_.id, prompt, description);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->item : WorkerQueuedAssignment{};
  }
  WorkerQueuedRunStart begin() {
    auto run = store_.BeginQueuedRun(kOwner, w_.id);
    EXPECT_TRUE(run) << run.error().Text();
    return run.value_or(WorkerQueuedRunStart{});
  }

  PersistentWorker w_;
};

TEST_F(QueuedRunTest, BeginReservesTheHead) {
  // Nothing has been queued yet, and an empty queue is an error, not an empty run.
  EXPECT_EQ(errText(store_.BeginQueuedRun(kOwner, w_.id)), Sprintf("worker %q queue is empty", w_.id));
  WorkerQueuedAssignment head = enqueue("first", "");
  enqueue("second", "two");
  // Moves the clock off the time of the enqueue, so the later check of updated_at can tell a stamp
  // made by the begin from the one the item already had.
  clock_.Advance(std::chrono::seconds(3));
  WorkerQueuedRunStart run = begin();
  EXPECT_EQ(run.run_token.size(), 32u);
  EXPECT_EQ(run.worker.status, kWorkerRunning);
  EXPECT_EQ(run.worker.active_run_token, run.run_token);
  // The head was queued with an empty description, so the record shows this fallback text.
  EXPECT_EQ(run.worker.last_task_description, "queued assignment");
  // Beginning a run only reserves it; a job id arrives later through AttachRun.
  EXPECT_TRUE(run.worker.active_job_id.empty());
  EXPECT_EQ(run.item.id, head.id);
  EXPECT_EQ(run.item.state, kQueueConsuming);
  EXPECT_EQ(run.item.run_token, run.run_token);
  EXPECT_EQ(run.item.attempts, 1);
  EXPECT_EQ(run.item.updated_at, run.worker.updated_at);
  EXPECT_EQ(run.item.updated_at, clock_.Now());
  // The returned worker and item must equal what is stored, so a caller can use them without
  // reading again.
  EXPECT_EQ(*store_.Get(kOwner, w_.id), run.worker);
  EXPECT_EQ(store_.ListQueue(kOwner, w_.id)->front(), run.item);
  EXPECT_EQ(errText(store_.BeginQueuedRun(kOwner, w_.id)), Sprintf("worker %q is already running", w_.id));

  PersistentWorker direct = create("direct");
  // A direct Submit occupies the worker as well: items may still be queued behind it, but none can
  // begin until it ends.
  auto sub = store_.Submit(kOwner, direct.id, "now", "");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(store_.Enqueue(kOwner, direct.id, "later", ""));
  EXPECT_EQ(errText(store_.BeginQueuedRun(kOwner, direct.id)),
            Sprintf("worker %q is already running", direct.id));
  // Stopping the direct run leaves the waiting item alone.
  ASSERT_TRUE(store_.Interrupt(kOwner, direct.id));
  // The direct run never claimed this item, so it stays pending. Interrupting a queued run is
  // different: there the head itself becomes interrupted.
  EXPECT_EQ(store_.ListQueue(kOwner, direct.id)->front().state, kQueuePending);
}

TEST_F(QueuedRunTest, FinishChecksComeBeforeAnyRead) {
  WorkerQueuedAssignment head = enqueue("first");
  WorkerQueuedRunStart run = begin();
  // Each row spoils one argument and keeps the others valid, so the expected text belongs to that
  // argument alone. The blank token counts as absent, not as stale.
  struct Case {
    std::string item, token, status, ref, want;
  } cases[] = {
      {head.id, run.run_token, "idle", "", "unsupported worker terminal status \"idle\""},
      {head.id, " ", "done", "", "worker run token is required"},
      {head.id, run.run_token, "done", "sa_a/b", "invalid subagent reference \"sa_a/b\""},
      {head.id, run.run_token, "done", "sa_a.b", "invalid subagent reference \"sa_a.b\""},
      {head.id, "other", "done", "", Sprintf("worker %q run token is stale", w_.id)},
      {"wq_missing", run.run_token, "done", "", "queued assignment \"wq_missing\" was not found"},
  };
  // The rows share one live run, so a refused finish must leave it untouched. If an earlier row
  // ended the run, the last row would report a stale token instead of the unknown item.
  for (const auto& c : cases) {
    EXPECT_EQ(errText(store_.FinishQueuedRun(kOwner, w_.id, c.item, c.token, c.status, c.ref)), c.want)
        << c.want;
  }
  // Stopped by the user: the head is interrupted, and the job's late finish is stale.
  auto stopped = store_.Interrupt(kOwner, w_.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(store_.ListQueue(kOwner, w_.id)->front().state, kQueueInterrupted);
  EXPECT_EQ(errText(store_.FinishQueuedRun(kOwner, w_.id, head.id, run.run_token, "done", "")),
            Sprintf("worker %q run token is stale", w_.id));
}

// For "done" the head leaves the queue; for "failed" and "interrupted" it stays as an interrupted
// item without a token. Each case uses its own worker, so the head is the only item and the
// existence of the queue file shows whether it was kept.
TEST_F(QueuedRunTest, FinishOutcomes) {
  struct Case {
    std::string status;
    std::string worker_status;
    bool head_kept;
  } cases[] = {{"done", "done", false}, {"failed", "failed", true}, {"interrupted", "interrupted", true}};
  for (const auto& c : cases) {
    PersistentWorker w = create("w-" + c.status);
    ASSERT_TRUE(store_.SubmitIdempotent(kOwner, w.id, "p", "", "direct-" + c.status));  // reserved directly
    auto direct = store_.Get(kOwner, w.id);
    // The worker is still busy with the direct submission, so this one goes to the queue.
    // Finishing the direct run then frees the worker for it.
    ASSERT_TRUE(store_.SubmitIdempotent(kOwner, w.id, "q", "", "sub-" + c.status));
    ASSERT_TRUE(store_.FinishRun(kOwner, w.id, direct->active_run_token, "done", ""));
    auto run = store_.BeginQueuedRun(kOwner, w.id);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->worker.active_submission_id, "sub-" + c.status);
    // The reference is padded on purpose: it is trimmed before being checked and stored, giving
    // "sa_".
    auto end = store_.FinishQueuedRun(kOwner, w.id, run->item.id, run->run_token, c.status, " sa_ ");
    ASSERT_TRUE(end) << end.error().Text();
    EXPECT_EQ(end->worker.status, c.worker_status);
    EXPECT_EQ(end->worker.transcript_ref, "sa_");
    EXPECT_TRUE(end->worker.active_run_token.empty() && end->worker.active_submission_id.empty());
    // Both submissions are remembered, oldest first, although the active id has been cleared.
    EXPECT_EQ(end->worker.recent_submission_ids,
              (std::vector<std::string>{"direct-" + c.status, "sub-" + c.status}));
    EXPECT_EQ(end->item.id, run->item.id);
    EXPECT_EQ(end->item.attempts, 1);
    EXPECT_EQ(Exists(queue_path(w.id)), c.head_kept) << c.status;
    if (c.head_kept) {
      EXPECT_EQ(end->item.state, kQueueInterrupted);
      EXPECT_TRUE(end->item.run_token.empty());
      EXPECT_EQ(store_.ListQueue(kOwner, w.id)->front(), end->item);
    } else {
      // A completed item is returned as it stood while running, because it no longer exists in the
      // queue.
      EXPECT_EQ(end->item.state, kQueueConsuming);
      EXPECT_EQ(end->item.run_token, run->run_token);
    }
    // Finishing cleared the token from the record, so a repeated finish is refused and cannot
    // change the outcome.
    EXPECT_EQ(errText(store_.FinishQueuedRun(kOwner, w.id, run->item.id, run->run_token, c.status, "")),
              Sprintf("worker %q run token is stale", w.id));
  }
}

// Once the checker reports the owner as being destroyed, a finish succeeds with an empty result
// and leaves both files as they were, while a new begin is an error.
TEST_F(QueuedRunTest, FinishWhileTheOwnerIsDestroyedWritesNothing) {
  enqueue("first");
  WorkerQueuedRunStart run = begin();
  store_.WithDestroyedChecker([](std::string_view) { return true; });
  std::string record = ReadFileOrDie(record_path(w_.id));
  std::string queue = ReadFileOrDie(queue_path(w_.id));
  auto end = store_.FinishQueuedRun(kOwner, w_.id, run.item.id, run.run_token, "done", "");
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->worker.id.empty() && end->item.id.empty());
  EXPECT_EQ(ReadFileOrDie(record_path(w_.id)), record);
  EXPECT_EQ(ReadFileOrDie(queue_path(w_.id)), queue);
  EXPECT_EQ(errText(store_.BeginQueuedRun(kOwner, w_.id)), "worker owner session is being destroyed");
}

// The record is written before the queue, so a failed queue write must put the earlier record
// back; otherwise the worker would stay running with no claimed item.
TEST_F(QueuedRunTest, BeginPutsTheRecordBackWhenTheQueueCannotBeWritten) {
  enqueue("first");
  std::string record = ReadFileOrDie(record_path(w_.id));
  blocker_.Block(queue_path(w_.id));
  auto run = store_.BeginQueuedRun(kOwner, w_.id);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Text().starts_with(Sprintf("save Worker %q queue: ", w_.id))) << run.error().Text();
  // A single line means the restore worked; a failed restore adds a second line.
  EXPECT_EQ(run.error().Text().find('\n'), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(record_path(w_.id)), record);
}

TEST_F(QueuedRunTest, BeginJoinsTheErrorOfAFailedRestore) {
  enqueue("first");
  blocker_.Block(queue_path(w_.id));
  blocker_.Block(record_path(w_.id), 1);  // the reservation lands, writing it back fails
  auto run = store_.BeginQueuedRun(kOwner, w_.id);
  ASSERT_FALSE(run);
  // The first line is the cause, the second the failed attempt to put the record back.
  auto lines = strings::Split(run.error().Text(), "\n");
  ASSERT_EQ(lines.size(), 2u) << run.error().Text();
  EXPECT_TRUE(lines[0].starts_with(Sprintf("save Worker %q queue: ", w_.id))) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(Sprintf("save worker %q: ", w_.id))) << lines[1];
}

// Finishing writes in the opposite order to beginning, the queue first and then the record, so
// here the queue is what must be restored. Both statuses are tried because "done" removes the head
// while "failed" rewrites it.
TEST_F(QueuedRunTest, FinishPutsTheQueueBackWhenTheRecordCannotBeWritten) {
  for (std::string status : {"done", "failed"}) {
    PersistentWorker w = create("w-" + status);
    ASSERT_TRUE(store_.Enqueue(kOwner, w.id, "only", ""));
    auto run = store_.BeginQueuedRun(kOwner, w.id);
    ASSERT_TRUE(run);
    // Taken after the begin, so it holds the claimed head with its token.
    std::string queue = ReadFileOrDie(queue_path(w.id));
    blocker_.Block(record_path(w.id));
    auto end = store_.FinishQueuedRun(kOwner, w.id, run->item.id, run->run_token, status, "");
    ASSERT_FALSE(end) << status;
    EXPECT_TRUE(end.error().Text().starts_with(Sprintf("save worker %q: ", w.id))) << end.error().Text();
    // "done" had removed the emptied queue file: it is back, byte for byte.
    EXPECT_EQ(ReadFileOrDie(queue_path(w.id)), queue) << status;
  }
}

// The worker tool attaches a run's job before that job may begin the next head. An
// attach that arrives after the follow-up began carries the old token and must not
// touch the follow-up's record.
TEST_F(QueuedRunTest, AttachOfAnEarlierRunNeverLandsOnTheFollowUp) {
  enqueue("first");
  enqueue("second");
  WorkerQueuedRunStart first = begin();
  ASSERT_TRUE(store_.AttachRun(kOwner, w_.id, first.run_token, "job-1", "sa_one"));
  ASSERT_TRUE(store_.FinishQueuedRun(kOwner, w_.id, first.item.id, first.run_token, "done", "sa_one"));
  WorkerQueuedRunStart second = begin();
  // The transcript reference outlives the first run and is carried into the follow-up.
  EXPECT_EQ(second.worker.transcript_ref, "sa_one");
  std::string record = ReadFileOrDie(record_path(w_.id));
  EXPECT_EQ(errText(store_.AttachRun(kOwner, w_.id, first.run_token, "job-1", "")),
            Sprintf("worker %q run token is stale", w_.id));
  EXPECT_EQ(ReadFileOrDie(record_path(w_.id)), record);
  // The current token is accepted, which shows that the refusal above was due to the old token and
  // not to the state of the worker.
  auto attached = store_.AttachRun(kOwner, w_.id, second.run_token, "job-2", "");
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->active_job_id, "job-2");
}

}  // namespace
}  // namespace kestrune::agent
