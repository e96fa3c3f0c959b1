/*
 * Exercises the store's queue operations through real queue and record files, checking results,
 * exact error texts, order and file contents. The fixture starts from one created worker, and its
 * helpers submit prompts, list what waits and run the head to a chosen end. The tests move from
 * submissions and repeats through limits, order and edits to summaries and files that must be
 * refused. Most steps depend on the state left by earlier ones in the same test, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "agent/worker/worker_store.h"
#include "agent/worker/worker_test_util.h"

namespace kestrune::agent {
namespace {

using namespace testing;

// googletest builds a new fixture object for each test, so the constructor creates the worker "w"
// again every time.
class WorkerQueueTest : public WorkerStoreTest {
 protected:
  WorkerQueueTest() { w_ = create("w"); }

  // Uses EXPECT and a default result because ASSERT needs a void function. After a failure the
  // test goes on with an empty submission instead of reading a missing value.
  WorkerSubmission submit(std::string prompt, std::string sid = "") {
    auto s = store_.SubmitIdempotent(kOwner, w_.id, prompt, "", sid);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(WorkerSubmission{});
  }
  // Lists the waiting prompts head first, including a head that is consuming or interrupted.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    auto items = store_.ListQueue(kOwner, w_.id);
    EXPECT_TRUE(items) << items.error().Text();
    for (const auto& item : items.value_or(std::vector<WorkerQueuedAssignment>{})) out.push_back(item.prompt);
    return out;
  }
  // Runs the head to the given end.
  void runHead(std::string_view status) {
    // ASSERT_TRUE returns from this helper only. A failed start marks the test as failed, but the
    // caller carries on.
    auto run = store_.BeginQueuedRun(kOwner, w_.id);
    ASSERT_TRUE(run) << run.error().Text();
    ASSERT_TRUE(store_.FinishQueuedRun(kOwner, w_.id, run->item.id, run->run_token, status, ""));
  }

  // The record as it was at creation; it is not refreshed. Tests take the id from it and ask the
  // store for the current status.
  PersistentWorker w_;
};

TEST_F(WorkerQueueTest, SubmissionReservesAnIdleWorkerAndOtherwiseAppends) {
  WorkerSubmission direct = submit("  first  ");
  EXPECT_FALSE(direct.run_token.empty());
  EXPECT_FALSE(direct.queued || direct.deduplicated);
  EXPECT_EQ(direct.worker.status, kWorkerRunning);
  EXPECT_EQ(direct.worker.active_run_token, direct.run_token);
  // A direct run without a description is labelled "assignment"; BeginQueuedRun uses "queued
  // assignment" instead.
  EXPECT_EQ(direct.worker.last_task_description, "assignment");
  // A direct run bypasses the queue, so no queue file appears.
  EXPECT_FALSE(Exists(queue_path(w_.id)));

  // Read while the direct run is active. The comparison below shows that appending to the queue
  // leaves the worker record unchanged byte for byte.
  std::string record = ReadFileOrDie(record_path(w_.id));
  WorkerSubmission queued = submit("second");
  EXPECT_TRUE(queued.queued);
  EXPECT_TRUE(queued.run_token.empty());
  // Positions are zero-based and count queue items only: the direct run in progress takes no
  // place, so the first waiting item is at 0.
  EXPECT_EQ(queued.queue_position, 0);
  EXPECT_EQ(queued.queue_item.prompt, "second");
  EXPECT_EQ(queued.queue_item.state, kQueuePending);
  EXPECT_EQ(queued.queue_item.attempts, 0);
  EXPECT_EQ(ReadFileOrDie(record_path(w_.id)), record);
  // The file holds prompts, so only its owner may read or write it.
  EXPECT_EQ(fileutil::testing::ModeOf(queue_path(w_.id)), 0600);

  // A failed direct run leaves the queue paused: a new submission only appends.
  ASSERT_TRUE(store_.FinishRun(kOwner, w_.id, direct.run_token, "failed", ""));
  WorkerSubmission third = submit("third");
  EXPECT_TRUE(third.queued);
  // "second" still waits at index 0, so "third" gets 1 and the worker stays failed.
  EXPECT_EQ(third.queue_position, 1);
  EXPECT_EQ(store_.Get(kOwner, w_.id)->status, kWorkerFailed);
  EXPECT_EQ(prompts(), (std::vector<std::string>{"second", "third"}));
}

// A repeat is recognised by its submission id alone, whatever its prompt, during a run, after it
// and while its item is paused.
TEST_F(WorkerQueueTest, RepeatedSubmissionIDs) {
  WorkerSubmission direct = submit("p", "active");
  WorkerSubmission queued = submit("p", "waiting");
  // " active " matches "active", so ids are normalized before they are compared. The repeat of the
  // direct run reports no queue place, the repeat of the waiting item reports its own.
  struct Case {
    std::string sid;
    bool queued;
    int64_t position;
  } while_running[] = {{" active ", false, 0}, {"waiting", true, 0}};
  for (const auto& c : while_running) {
    WorkerSubmission again = submit("other prompt", c.sid);
    EXPECT_TRUE(again.deduplicated) << c.sid;
    EXPECT_EQ(again.queued, c.queued) << c.sid;
    EXPECT_EQ(again.queue_position, c.position) << c.sid;
    EXPECT_TRUE(again.run_token.empty()) << c.sid;
  }
  // Neither repeat was appended: only the item "waiting" is in the queue.
  EXPECT_EQ(prompts().size(), 1u);

  ASSERT_TRUE(store_.FinishRun(kOwner, w_.id, direct.run_token, "done", ""));
  WorkerSubmission ended = submit("p", "active");  // remembered after its run
  EXPECT_TRUE(ended.deduplicated);
  EXPECT_FALSE(ended.queued);

  runHead("failed");  // the head is now interrupted: still a repeat
  WorkerSubmission paused = submit("p", "waiting");
  EXPECT_TRUE(paused.deduplicated && paused.queued);
  EXPECT_EQ(paused.queue_item.state, kQueueInterrupted);

  // An item cancelled before it ever ran is forgotten.
  WorkerSubmission never = submit("p", "never");
  // The interrupted item still holds index 0, so the new one goes to 1.
  EXPECT_EQ(never.queue_position, 1);
  ASSERT_TRUE(store_.CancelQueued(kOwner, w_.id, never.queue_item.id));
  // The same id counts as new after the cancel, and the place at index 1 is free again.
  WorkerSubmission fresh = submit("p", "never");
  EXPECT_FALSE(fresh.deduplicated);
  EXPECT_TRUE(fresh.queued);
  EXPECT_EQ(fresh.queue_position, 1);

  EXPECT_EQ(errText(store_.SubmitIdempotent(kOwner, w_.id, "p", "", "bad\x01")),
            "worker submission id contains control characters");
}

TEST_F(WorkerQueueTest, SubmitAndEnqueueNeverDeduplicate) {
  // Enqueue only appends and leaves an idle worker idle. The waiting item then makes both calls to
  // Submit queue behind it, at 1 and 2, instead of starting a run.
  auto e = store_.Enqueue(kOwner, w_.id, "to an idle worker", "d");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->position, 0);
  EXPECT_EQ(store_.Get(kOwner, w_.id)->status, kWorkerIdle);
  auto s1 = store_.Submit(kOwner, w_.id, "same", "");
  auto s2 = store_.Submit(kOwner, w_.id, "same", "");
  ASSERT_TRUE(s1 && s2);
  EXPECT_FALSE(s1->deduplicated || s2->deduplicated);
  EXPECT_EQ(s2->queue_position, 2);
}

TEST_F(WorkerQueueTest, ItemCountAndPromptLimits) {
  // Fifteen items, then a sixteenth at index 15, fill the queue exactly. The worker is still idle,
  // yet Submit is refused too.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, Sprintf("p%d", i), ""));
  auto fifteenth = store_.Enqueue(kOwner, w_.id, "p15", "");
  ASSERT_TRUE(fifteenth);
  EXPECT_EQ(fifteenth->position, 15);
  EXPECT_EQ(errText(store_.Submit(kOwner, w_.id, "one more", "")),
            Sprintf("worker %q queue is full (maximum 16 assignments)", w_.id));

  PersistentWorker b = create("b");
  std::string big(65536, 'x');
  // 4 times 65536 is 262144, the whole prompt budget, so even a prompt of one byte no longer fits
  // although only 4 of 16 places are taken.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_.Enqueue(kOwner, b.id, big, ""));
  EXPECT_EQ(errText(store_.Enqueue(kOwner, b.id, "y", "")),
            Sprintf("worker %q queue exceeds the private prompt byte limit", b.id));
  // The limits are passed by one byte each: 65537 bytes after the leading space is trimmed, and a
  // description of 513.
  struct Case {
    std::string prompt, description, want;
  } texts[] = {
      {" \n\t ", "", "queued assignment prompt is required"},
      {" " + std::string(65537, 'x'), "", "queued assignment prompt exceeds 65536 bytes"},
      {"p", std::string(513, 'd'), "queued assignment description exceeds 512 bytes"},
  };
  PersistentWorker c = create("c");
  for (const auto& t : texts)
    EXPECT_EQ(errText(store_.Enqueue(kOwner, c.id, t.prompt, t.description)), t.want);
  // Both texts sit exactly on their limits. The two spaces around the prompt are trimmed before it
  // is measured.
  EXPECT_TRUE(store_.Enqueue(kOwner, c.id, " " + big + " ", std::string(512, 'd')));
}

TEST_F(WorkerQueueTest, ConsumedStrictlyFirstInFirstOut) {
  for (std::string p : {"a", "b", "c"}) ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, p, "label " + p));
  std::vector<std::string> ran;
  for (int i = 0; i < 3; ++i) {
    auto run = store_.BeginQueuedRun(kOwner, w_.id);
    ASSERT_TRUE(run) << run.error().Text();
    ran.push_back(run->item.prompt);
    EXPECT_EQ(run->worker.last_task_description, "label " + run->item.prompt);
    // Submissions during the run go behind everything that waits.
    if (i == 0) {
      // During the first run the queue still holds "a" as its consuming head, then "b" and "c", so
      // "d" lands at index 3.
      EXPECT_EQ(submit("d").queue_position, 3);
    }
    ASSERT_TRUE(store_.FinishQueuedRun(kOwner, w_.id, run->item.id, run->run_token, "done", ""));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // Three finished runs removed three items; "d" was never started and is now the head.
  EXPECT_EQ(prompts(), std::vector<std::string>{"d"});
}

TEST_F(WorkerQueueTest, UpdateCancelRetry) {
  ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, "head", "h"));
  auto tail = store_.Enqueue(kOwner, w_.id, "tail", "t");
  ASSERT_TRUE(tail);
  auto run = store_.BeginQueuedRun(kOwner, w_.id);
  ASSERT_TRUE(run);
  std::string head_id = run->item.id;
  // A consuming item is fixed: its run has already been given the prompt, so neither an edit nor a
  // cancel may change it.
  EXPECT_EQ(errText(store_.UpdateQueued(kOwner, w_.id, head_id, "x", "")),
            Sprintf("queued assignment %q is being consumed and can no longer be modified", head_id));
  EXPECT_EQ(errText(store_.CancelQueued(kOwner, w_.id, head_id)),
            Sprintf("queued assignment %q is being consumed and can no longer be cancelled", head_id));
  // Retry applies to interrupted items only; the tail is still pending.
  EXPECT_EQ(errText(store_.RetryQueued(kOwner, w_.id, tail->item.id)),
            Sprintf("queued assignment %q is not interrupted", tail->item.id));
  ASSERT_TRUE(store_.FinishQueuedRun(kOwner, w_.id, head_id, run->run_token, "interrupted", ""));

  // Moves the clock on so that the new updated_at differs from the time of the interruption.
  clock_.Advance(std::chrono::seconds(1));
  auto updated = store_.UpdateQueued(kOwner, w_.id, head_id, " new head ", "");
  ASSERT_TRUE(updated) << updated.error().Text();
  // Editing an interrupted item changes its text and time only: it stays paused and keeps its
  // attempt count.
  EXPECT_EQ(updated->state, kQueueInterrupted);
  EXPECT_EQ(updated->prompt, "new head");
  EXPECT_TRUE(updated->description.empty());
  EXPECT_EQ(updated->attempts, 1);
  EXPECT_EQ(updated->updated_at, clock_.Now());

  // An interrupted head blocks the whole queue, even with a pending tail behind it.
  EXPECT_EQ(errText(store_.BeginQueuedRun(kOwner, w_.id)),
            Sprintf("queued assignment %q is interrupted; retry or cancel it explicitly", head_id));
  auto retried = store_.RetryQueued(kOwner, w_.id, head_id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->state, kQueuePending);
  EXPECT_EQ(store_.Get(kOwner, w_.id)->status, kWorkerInterrupted);  // a retry starts nothing
  auto again = store_.BeginQueuedRun(kOwner, w_.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->item.id, head_id);
  // Retry kept the count of the first start, and this second start raised it from 1 to 2.
  EXPECT_EQ(again->item.attempts, 2);
  ASSERT_TRUE(store_.FinishQueuedRun(kOwner, w_.id, head_id, again->run_token, "done", ""));

  // Three ids that match nothing: one without the prefix, one with the prefix alone and one with
  // another prefix before a real tail. All give the same error, which quotes the id as it was
  // passed.
  for (const std::string& bad : std::vector<std::string>{"tail", "wq_", "wk_" + tail->item.id.substr(3)}) {
    EXPECT_EQ(errText(store_.CancelQueued(kOwner, w_.id, bad)),
              Sprintf("queued assignment %q was not found", bad));
  }
  auto cancelled = store_.CancelQueued(kOwner, w_.id, " " + tail->item.id + " ");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->prompt, "tail");
  // The head was removed when it finished and the tail by the cancel; an empty queue leaves no
  // file behind.
  EXPECT_FALSE(Exists(queue_path(w_.id)));
}

TEST_F(WorkerQueueTest, UpdateKeepsThePromptBudget) {
  std::string big(65536, 'x');
  // One prompt of 5 bytes and three of 65536 leave room for the head to grow to full size.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, i == 0 ? "small" : big, ""));
  std::string head = store_.ListQueue(kOwner, w_.id)->front().id;
  // The total becomes exactly 262144. This passes only if the old 5 bytes are taken off before the
  // new length is added.
  EXPECT_TRUE(store_.UpdateQueued(kOwner, w_.id, head, big, ""));
  ASSERT_TRUE(store_.UpdateQueued(kOwner, w_.id, head, "small", ""));
  // 5 + 3 * 65536 + 65531 is again 262144, so the next edit, one byte longer at 6, must fail.
  ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, std::string(65536 - 5, 'y'), ""));
  EXPECT_EQ(errText(store_.UpdateQueued(kOwner, w_.id, head, "small!", "")),
            Sprintf("worker %q queue exceeds the private prompt byte limit", w_.id));
}

TEST_F(WorkerQueueTest, SummaryCountsByState) {
  auto empty = store_.QueueSummary(kOwner, w_.id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (WorkerQueueSummary{true, 0, 0, 0, 0, "", ""}));
  EXPECT_EQ(MustMarshal(Json(*empty)),
            R"({"available":true,"depth":0,"pending":0,"consuming":0,"interrupted":0})");
  for (std::string p : {"a", "b", "c"}) ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, p, ""));
  auto run = store_.BeginQueuedRun(kOwner, w_.id);
  ASSERT_TRUE(run);
  auto s = store_.QueueSummary(kOwner, w_.id);
  // Depth 3 includes the running head: two pending and one consuming.
  EXPECT_EQ(*s, (WorkerQueueSummary{true, 3, 2, 1, 0, run->item.id, "consuming"}));
}

TEST_F(WorkerQueueTest, QueueFilesThatDoNotLoad) {
  auto first = store_.Enqueue(kOwner, w_.id, "a", "");
  ASSERT_TRUE(first);
  ASSERT_TRUE(store_.Enqueue(kOwner, w_.id, "b", ""));
  // A valid file with two pending items. Each case changes a copy of it in one respect, so the
  // error can be traced to that change.
  Json good = readJson(queue_path(w_.id));
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {"version 2", [](Json& j) { j["version"] = 2; },
       Sprintf("Worker %q queue identity or version is invalid", w_.id)},
      {"other worker", [](Json& j) { j["workerId"] = "wk_other"; },
       Sprintf("Worker %q queue identity or version is invalid", w_.id)},
      {"second consuming",
       [](Json& j) {
         // The position is tested before the token, so the message names the FIFO head.
         j["items"][1]["state"] = "consuming";
         j["items"][1]["runToken"] = "t";
       },
       Sprintf("validate Worker %q queue: consuming assignment %q is not the FIFO head", w_.id,
               good["items"][1]["id"].get<std::string>())},
      {"interrupted with token",
       [](Json& j) {
         // Index 0 is allowed for an interrupted item, so the leftover token is what fails.
         j["items"][0]["state"] = "interrupted";
         j["items"][0]["runToken"] = "t";
       },
       Sprintf("validate Worker %q queue: queued assignment %q has a stale run token", w_.id,
               first->item.id)},
      {"repeated id", [](Json& j) { j["items"][1]["id"] = j["items"][0]["id"]; },
       Sprintf("validate Worker %q queue: invalid or duplicate queued assignment id %q", w_.id,
               first->item.id)},
      {"padded submission", [](Json& j) { j["items"][0]["submissionId"] = " s"; },
       Sprintf("validate Worker %q queue: queued assignment %q has a non-normalized submission id", w_.id,
               first->item.id)},
      {"negative attempts", [](Json& j) { j["items"][0]["attempts"] = -1; },
       Sprintf("validate Worker %q queue: queued assignment %q has invalid attempts", w_.id, first->item.id)},
      {"unknown state", [](Json& j) { j["items"][0]["state"] = "done"; },
       Sprintf("validate Worker %q queue: queued assignment %q has invalid state \"done\"", w_.id,
               first->item.id)},
  };
  for (const auto& c : cases) {
    Json j = good;
    c.change(j);
    writeJson(queue_path(w_.id), j);
    std::string bytes = ReadFileOrDie(queue_path(w_.id));
    // Listing and submitting must fail alike. If Submit went on with an empty queue, it could
    // overwrite the items in the file.
    EXPECT_EQ(errText(store_.ListQueue(kOwner, w_.id)), c.want) << c.name;
    EXPECT_EQ(errText(store_.Submit(kOwner, w_.id, "p", "")), c.want) << c.name;
    EXPECT_EQ(ReadFileOrDie(queue_path(w_.id)), bytes) << c.name;  // left for the user to mend
  }
  // Missing keys keep the values set before decoding, so the version and identity check still
  // passes and the queue is empty.
  WriteFileOrDie(queue_path(w_.id), "{}");
  auto loaded = store_.ListQueue(kOwner, w_.id);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->empty());
  // An array is not a queue object. Only the prefix is compared, as the rest of the text comes
  // from the decoder.
  WriteFileOrDie(queue_path(w_.id), "[1]");
  EXPECT_TRUE(
      errText(store_.ListQueue(kOwner, w_.id)).starts_with(Sprintf("decode Worker %q queue: ", w_.id)));
}

}  // namespace
}  // namespace kestrune::agent
