// Tearing down a session's jobs and closing the manager, with jobs that stop at once
// and jobs that ignore their cancellation for longer than the grace.
#include "jobs/teardown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fileutil/test_util.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"

namespace kestrune::jobs {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::Exists;
using fileutil::testing::TempDir;
using testing::FakeTimers;
using testing::GatedJob;
using ::testing::HasSubstr;
using testing::Notice;
using testing::RecordingSink;
using testing::WaitSettled;

JobFunc Quick() {
  return [](const Context&, const std::shared_ptr<proc::Writer>&) { return JobOutcome{}; };
}

class TeardownTest : public ::testing::Test {
 protected:
  ManagerPtr Make() {
    return NewManager(sink,
                      {WithClock(timers.clock()), WithTimer(timers.Func()), WithTempRootParent(tmp.path())});
  }

  TempDir tmp;
  FakeTimers timers;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DoneSignal> gate = std::make_shared<DoneSignal>();
};

TEST_F(TeardownTest, SessionWithoutJobsHasNothingToWaitFor) {
  auto m = Make();
  EXPECT_EQ(m->TeardownGrace(), 15s);
  auto t = m->BeginDestroySession(" s1 ");
  EXPECT_EQ(t.session_id, "s1");
  EXPECT_FALSE(t.Async());
  EXPECT_TRUE(m->IsDestroying("s1"));
  EXPECT_FALSE(m->WaitTeardown(Context::Background(), t, 15s).HasTimedOut());
  m->FinishDestroySession("s1");
  EXPECT_FALSE(m->IsDestroying("s1"));
  EXPECT_FALSE(m->BeginDestroySession("  ").Async());
  EXPECT_FALSE(m->IsDestroying(""));
}

TEST_F(TeardownTest, TargetsAndNotes) {
  auto m = Make();
  auto done = m->StartForSession("s1", "bash", "", Quick());
  ASSERT_TRUE(WaitSettled(done));
  auto killed = m->StartForSession("s1", "bash", "", GatedJob(gate));
  ASSERT_TRUE(m->KillForSession("s1", "bash-2"));
  ASSERT_TRUE(WaitSettled(killed));
  auto running = m->StartForSession("s1", "task", "t", GatedJob(std::make_shared<DoneSignal>()));
  auto other = m->StartForSession("s2", "bash", "", Quick());
  ASSERT_TRUE(WaitSettled(other));

  auto t = m->BeginDestroySession("s1");
  ASSERT_TRUE(t.Async());
  auto signals = t.DoneChannels();
  ASSERT_EQ(signals.size(), 2u);  // the killed job and the running one, not the done one
  EXPECT_EQ(signals[0], killed->Done());
  EXPECT_EQ(signals[1], running->Done());
  EXPECT_FALSE(m->WaitTeardown(Context::Background(), t, 15s).HasTimedOut());
  EXPECT_EQ(running->CurrentStatus(), kStatusKilled);
  // The session's notes are gone, and its jobs ending meanwhile left none.
  EXPECT_EQ(m->DrainCompletedNoteForSession("s1"), "");
  EXPECT_THAT(m->DrainCompletedNote(), HasSubstr("bash-4 — done"));
  for (const auto& text : sink->Texts()) EXPECT_THAT(text, ::testing::Not(HasSubstr("killed: task-3")));
  EXPECT_EQ(m->SnapshotForSession("s1").size(), 3u);  // still listed until finished
  m->FinishDestroySession("s1");
  EXPECT_TRUE(m->SnapshotForSession("s1").empty());
  EXPECT_EQ(m->SnapshotForSession("").size(), 1u);
}

TEST_F(TeardownTest, JobIgnoringCancellationOutlastsTheGrace) {
  auto m = Make();
  auto job = m->StartForSession("s1", "bash", "sleep \"9\"", GatedJob(gate, "", {}, /*ignore_cancel=*/true));
  auto t = m->BeginDestroySession("s1");
  TeardownResult result;
  std::thread waiter([&] { result = m->WaitTeardown(Context::Background(), t, m->TeardownGrace()); });
  ASSERT_TRUE(timers.WaitArmed(1));
  timers.Advance(15001ms);
  waiter.join();
  ASSERT_EQ(result.timed_out.size(), 1u);
  EXPECT_EQ(result.timed_out[0].id, "bash-1");
  EXPECT_EQ(result.timed_out[0].waited, 15001ms);
  EXPECT_EQ(sink->Notices().back(),
            (Notice{event::Level::kWarn,
                    "background job teardown timed out during destroy session s1: bash-1 kind=bash "
                    "label=\"sleep \\\"9\\\"\" waited=15.001s"}));
  EXPECT_FALSE(job->Settled());
  gate->Close();
  ASSERT_TRUE(t.DoneChannels()[0]->Wait());
  EXPECT_EQ(job->CurrentStatus(), kStatusKilled);

  // A context that ends first gives the pending jobs without a notice.
  auto gate2 = std::make_shared<DoneSignal>();
  auto stubborn = m->StartForSession("s2", "bash", "", GatedJob(gate2, "", {}, true));
  auto t2 = m->BeginDestroySession("s2");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const size_t notices = sink->Notices().size();
  auto r2 = m->WaitTeardown(ctx, t2, 15s);
  ASSERT_EQ(r2.timed_out.size(), 1u);
  EXPECT_EQ(sink->Notices().size(), notices);
  gate2->Close();
  ASSERT_TRUE(WaitSettled(stubborn));
}

TEST_F(TeardownTest, CloseWithZeroGraceKeepsTheTemporaryRootUntilTheJobEnds) {
  auto m = Make();
  const std::string root = m->TempRoot();
  auto job = m->Start("task", "", GatedJob(gate, "x", {}, /*ignore_cancel=*/true));
  auto result = m->CloseWithGrace(0s);
  ASSERT_EQ(result.timed_out.size(), 1u);
  EXPECT_EQ(
      sink->Notices().back(),
      (Notice{event::Level::kWarn, "background job teardown timed out during close: task-1 kind=task"}));
  EXPECT_TRUE(Exists(root + "/default/task-1.log"));
  gate->Close();
  ASSERT_TRUE(WaitSettled(job));
  EXPECT_EQ(job->CurrentStatus(), kStatusKilled);
  m.reset();  // joins the task that deletes the root
  EXPECT_FALSE(Exists(root));
}

TEST_F(TeardownTest, CloseWaitsForJobsThatStop) {
  auto m = Make();
  const std::string root = m->TempRoot();
  auto job = m->Start("bash", "", GatedJob(gate));
  EXPECT_FALSE(m->CloseWithGrace(15s).HasTimedOut());
  EXPECT_EQ(job->CurrentStatus(), kStatusKilled);
  EXPECT_FALSE(Exists(root));
  // Started after closing: the context has already ended.
  auto late = m->Start("bash", "", GatedJob(gate));
  ASSERT_TRUE(WaitSettled(late));
  EXPECT_EQ(late->CurrentStatus(), kStatusKilled);
  EXPECT_FALSE(Exists(root));
}

TEST_F(TeardownTest, CloseAsyncLetsJobsEndKilled) {
  auto m = Make();
  const std::string root = m->TempRoot();
  auto job = m->Start("bash", "", GatedJob(gate));
  m->CloseAsync();
  ASSERT_TRUE(WaitSettled(job));
  EXPECT_EQ(job->CurrentStatus(), kStatusKilled);
  m.reset();
  EXPECT_FALSE(Exists(root));
}

TEST_F(TeardownTest, FinishPurgesASessionNeverTornDown) {
  auto m = Make();
  m->SetActiveSessionPath("s1", tmp.Join("s1.jsonl"));
  ASSERT_TRUE(WaitSettled(m->StartForSession("s1", "bash", "", Quick())));
  ASSERT_TRUE(WaitSettled(m->StartForSession("s2", "bash", "", Quick())));
  m->FinishDestroySession("s1");
  EXPECT_TRUE(m->SnapshotForSession("s1").empty());
  EXPECT_EQ(m->SnapshotForSession("s2").size(), 1u);
  EXPECT_TRUE(Exists(tmp.Join("s1.jobs/bash-1.log")));  // files are the caller's to delete
  // Bound again, the session reads its files back.
  m->SetActiveSessionPath("s1", tmp.Join("s1.jsonl"));
  EXPECT_EQ(m->SnapshotForSession("s1").size(), 1u);
}

}  // namespace
}  // namespace kestrune::jobs
