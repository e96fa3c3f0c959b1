// The island's task projection through HandleEvent with fake tab contexts: the event
// table and the turn-done outcomes as the window reads them in state.json, which task
// is shown, and how long a settled task stays, under a fake clock.
#include <gtest/gtest.h>

#include <future>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/island/island_test_util.h"

namespace kestrune::desktop {
namespace {

using event::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::IslandEvent;
using testing::IslandRig;
using testing::IslandRunning;

// A dispatch with partial set leaves the island's file as it was, and a result with a non-empty
// err turns the activity to adjusting where a clean one gives results. The defaults build the
// whole, successful form.
event::Event IslandToolEvent(Kind kind, std::string name, bool partial = false, std::string err = "") {
  event::Event e = IslandEvent(kind);
  e.tool.name = std::move(name);
  e.tool.partial = partial;
  e.tool.err = std::move(err);
  return e;
}

// The id comes back as pendingId in the snapshot, with approval as its pendingKind.
event::Event IslandApprovalEvent(std::string id) {
  event::Event e = IslandEvent(Kind::kApprovalRequest);
  e.approval.id = std::move(id);
  return e;
}

// Same shape as the approval, but the id sits in the event's ask part and the snapshot reports
// pendingKind ask.
event::Event IslandAskEvent(std::string id) {
  event::Event e = IslandEvent(Kind::kAskRequest);
  e.ask.id = std::move(id);
  return e;
}

// The flags together with the outcome pick the settled form. ("failed", true, true) ends as
// failed_retryable with resume kind retry_task, plain ("failed") as failed_terminal, and
// ("completed", false, false, true) as final_summary_failed with a retained result to continue
// from.
event::Event IslandDoneEvent(std::string outcome, bool err = false, bool can_resume = false,
                             bool summary_failed = false) {
  event::Event e = IslandEvent(Kind::kTurnDone);
  e.run_outcome = std::move(outcome);
  if (err) e.err = Error::New("model failed");
  e.can_resume = can_resume;
  e.final_summary_failed = summary_failed;
  return e;
}

// Each case: the events before, then the one under test on an island put to sleep
// first, and what the snapshot shows afterwards (nothing when the event changes
// nothing and writes nothing).
struct IslandEventCase {
  // Goes into the failure trace, as the cases share one loop body.
  std::string name;
  // Sent while the island may still be awake; these set the lifecycle that the event under test
  // meets, such as waiting after an approval.
  std::vector<event::Event> before;
  event::Event ev;
  // A partial match: keys left out are not checked, and a key whose value is null must be missing
  // from the snapshot.
  Json expect;  // null: nothing written
};

// Each case gets its own rig, so the task under test belongs to run generation 1 and nothing
// carries over from the case before.
TEST(IslandTasks, EachEventMovesTheTaskAsItsRowSays) {
  const Json running_calibrating{{"lifecycle", "running"},    {"state", "calibrating"},
                                 {"activity", "calibrating"}, {"stage", "context"},
                                 {"reachedStage", "context"}, {"awake", true}};
  // Some rows pin rules that are easy to break. While a task waits, a reasoning, message or
  // tool_result event is ignored, but a tool_dispatch or a retry puts it back to running; the
  // retry clears the badge yet keeps pendingKind. A phase event is handled like reasoning, and
  // repeating that state does not wake the island. Tool names match despite case and outer blanks,
  // as " Web_Search " shows. The attention stage does not count as progress, so an approval right
  // after the start leaves reachedStage at context.
  const std::vector<IslandEventCase> cases = {
      {"turn_started", {}, IslandEvent(Kind::kTurnStarted), running_calibrating},
      {"reasoning",
       {IslandEvent(Kind::kTurnStarted)},
       IslandEvent(Kind::kReasoning),
       {{"lifecycle", "running"},
        {"state", "crystallizing"},
        {"activity", "reasoning"},
        {"stage", "reasoning"},
        {"reachedStage", "reasoning"},
        {"awake", true},
        {"canCancel", true}}},
      {"a second reasoning does not wake",
       {IslandEvent(Kind::kTurnStarted), IslandEvent(Kind::kReasoning)},
       IslandEvent(Kind::kPhase),
       {{"state", "crystallizing"}, {"awake", false}}},
      {"compaction",
       {IslandEvent(Kind::kTurnStarted)},
       IslandEvent(Kind::kCompactionStarted),
       {{"state", "crystallizing"}, {"stage", "reasoning"}}},
      {"reasoning while waiting",
       {IslandEvent(Kind::kTurnStarted), IslandApprovalEvent("ap1")},
       IslandEvent(Kind::kReasoning),
       nullptr},
      {"message",
       {IslandEvent(Kind::kTurnStarted)},
       IslandEvent(Kind::kMessage),
       {{"lifecycle", "finalizing"},
        {"state", "flow"},
        {"activity", "finalizing"},
        {"stage", "finalizing"},
        {"reachedStage", "finalizing"},
        {"awake", true}}},
      {"message while waiting",
       {IslandEvent(Kind::kTurnStarted), IslandAskEvent("q1")},
       IslandEvent(Kind::kMessage),
       nullptr},
      {"web search",
       {IslandEvent(Kind::kTurnStarted)},
       IslandToolEvent(Kind::kToolDispatch, " Web_Search "),
       {{"lifecycle", "running"},
        {"state", "flow"},
        {"activity", "search"},
        {"stage", "execution"},
        {"reachedStage", "execution"},
        {"awake", true}}},
      {"exec_command",
       {IslandEvent(Kind::kTurnStarted)},
       IslandToolEvent(Kind::kToolDispatch, "exec_command"),
       {{"activity", "command"}}},
      {"apply_patch",
       {IslandEvent(Kind::kTurnStarted)},
       IslandToolEvent(Kind::kToolDispatch, "apply_patch"),
       {{"activity", "files"}}},
      {"spawn_agent",
       {IslandEvent(Kind::kTurnStarted)},
       IslandToolEvent(Kind::kToolDispatch, "spawn_agent"),
       {{"activity", "collaboration"}}},
      {"read_file",
       {IslandEvent(Kind::kTurnStarted)},
       IslandToolEvent(Kind::kToolDispatch, "read_file"),
       {{"activity", "execution"}}},
      {"a partial dispatch",
       {IslandEvent(Kind::kTurnStarted)},
       IslandToolEvent(Kind::kToolDispatch, "bash", true),
       nullptr},
      {"tool_result while waiting",
       {IslandEvent(Kind::kTurnStarted), IslandApprovalEvent("ap1")},
       IslandToolEvent(Kind::kToolResult, "bash"),
       nullptr},
      {"tool_dispatch while waiting un-waits",
       {IslandEvent(Kind::kTurnStarted), IslandApprovalEvent("ap1")},
       IslandToolEvent(Kind::kToolDispatch, "bash"),
       {{"lifecycle", "running"}, {"state", "flow"}, {"activity", "command"}, {"badge", ""}}},
      {"tool_result",
       {IslandEvent(Kind::kTurnStarted), IslandToolEvent(Kind::kToolDispatch, "bash")},
       IslandToolEvent(Kind::kToolResult, "bash"),
       {{"activity", "results"}, {"stage", "execution"}, {"awake", false}}},
      {"a failed tool_result",
       {IslandEvent(Kind::kTurnStarted), IslandToolEvent(Kind::kToolDispatch, "bash")},
       IslandToolEvent(Kind::kToolResult, "bash", false, "exit 1"),
       {{"activity", "adjusting"}}},
      {"the reached stage never moves back",
       {IslandEvent(Kind::kTurnStarted), IslandEvent(Kind::kMessage)},
       IslandToolEvent(Kind::kToolResult, "bash"),
       {{"stage", "execution"}, {"reachedStage", "finalizing"}}},
      {"approval_request",
       {IslandEvent(Kind::kTurnStarted)},
       IslandApprovalEvent("ap1"),
       {{"lifecycle", "waiting"},
        {"state", "attention"},
        {"activity", "approval"},
        {"stage", "attention"},
        {"reachedStage", "context"},
        {"badge", "!"},
        {"pendingKind", "approval"},
        {"pendingId", "ap1"},
        {"awake", true}}},
      {"ask_request",
       {IslandEvent(Kind::kTurnStarted)},
       IslandAskEvent("q1"),
       {{"lifecycle", "waiting"},
        {"activity", "choice"},
        {"badge", "!"},
        {"pendingKind", "ask"},
        {"pendingId", "q1"}}},
      {"retrying",
       {IslandEvent(Kind::kTurnStarted), IslandApprovalEvent("ap1")},
       IslandEvent(Kind::kRetrying),
       {{"lifecycle", "running"},
        {"state", "flow"},
        {"activity", "recovering"},
        {"stage", "execution"},
        {"badge", ""},
        {"pendingKind", "approval"},
        {"awake", true}}},
      {"cancelled",
       {IslandEvent(Kind::kTurnStarted)},
       IslandDoneEvent("cancelled"),
       {{"lifecycle", "interrupted"},
        {"state", "stopped"},
        {"activity", "cancelled"},
        {"outcome", "cancelled"},
        {"resumeKind", "none"},
        {"hasRetainedResult", false},
        {"badge", ""},
        {"stage", "settled"},
        {"canCancel", false},
        {"canResume", false},
        {"awake", true}}},
      {"final summary failed",
       {IslandEvent(Kind::kTurnStarted)},
       IslandDoneEvent("completed", false, false, true),
       {{"lifecycle", "interrupted"},
        {"state", "result_pending"},
        {"activity", "summary_failed"},
        {"outcome", "final_summary_failed"},
        {"resumeKind", "continue_summary"},
        {"hasRetainedResult", true},
        {"badge", ""},
        {"canResume", true}}},
      {"retryable failure",
       {IslandEvent(Kind::kTurnStarted)},
       IslandDoneEvent("failed", true, true),
       {{"lifecycle", "error"},
        {"state", "error"},
        {"activity", "failed"},
        {"outcome", "failed_retryable"},
        {"resumeKind", "retry_task"},
        {"hasRetainedResult", false},
        {"badge", "×"},
        {"canResume", true}}},
      {"terminal failure",
       {IslandEvent(Kind::kTurnStarted)},
       IslandDoneEvent("failed"),
       {{"lifecycle", "error"},
        {"state", "failed"},
        {"outcome", "failed_terminal"},
        {"resumeKind", "none"},
        {"badge", "×"},
        {"canResume", false}}},
      {"succeeded",
       {IslandEvent(Kind::kTurnStarted), IslandApprovalEvent("ap1")},
       IslandDoneEvent("completed"),
       {{"lifecycle", "completed"},
        {"state", "done"},
        {"activity", "completed"},
        {"outcome", "succeeded"},
        {"resumeKind", "none"},
        {"hasRetainedResult", true},
        {"badge", "✓"},
        {"reachedStage", "finalizing"},
        {"pendingKind", nullptr},
        {"pendingId", nullptr}}},
  };
  for (const IslandEventCase& c : cases) {
    SCOPED_TRACE(c.name);
    IslandRig rig;
    rig.AddTab("t1");
    for (const event::Event& e : c.before) rig.Emit("t1", e);
    // The earlier events have usually woken the island. Putting it to sleep here means that awake
    // being true afterwards can come from the event under test alone.
    rig.island().Update([](DynamicIslandSnapshotView& s) { s.awake = false; }, false);
    // Read after the island is put to sleep, as that change may itself be written to the file.
    const std::string before = fileutil::testing::ReadFileOrDie(rig.paths_.state_path);
    rig.Emit("t1", c.ev);
    // An ignored event is judged by the whole file's text, so a change to a field the table does
    // not mention would fail the case too.
    if (c.expect.is_null()) {
      EXPECT_EQ(fileutil::testing::ReadFileOrDie(rig.paths_.state_path), before);
      continue;
    }
    Json s = rig.State();
    // Tab id, binding id and run generation as the rig's defaults give them: t1, b1 and 1.
    EXPECT_EQ(s["taskId"], "t1:b1:1");
    EXPECT_EQ(s["submissionId"], "s1");
    EXPECT_EQ(s["projectName"], "proj");
    EXPECT_EQ(s["taskTitle"], "Topic t1");
    for (const auto& [key, want] : c.expect.items()) {
      // Indexing a missing key would not tell absent from null, so absence is tested with
      // contains. The succeeded case uses this: its approval ap1 must be gone from the snapshot
      // altogether.
      if (want.is_null())
        EXPECT_FALSE(s.contains(key)) << key;
      else
        EXPECT_EQ(s[key], want) << key;
    }
  }
}

TEST(IslandTasks, EventsOfNoBindingOrAnOutdatedOneAndUnfollowedKindsWriteNothing) {
  IslandRig rig;
  rig.AddTab("t1");
  // An empty status has run generation 0, for which no task id can be formed.
  rig.AddTab("idle", "b9", {});
  // Taken once both tabs exist, so whatever differs later is due to the events below.
  const std::string before = fileutil::testing::ReadFileOrDie(rig.paths_.state_path);
  // Three ways to miss the tab's binding: a blank binding id, b0 where the tab has b1, and a tab
  // the rig does not know, whose context comes back without a binding.
  rig.island().HandleEvent("t1", "", IslandEvent(Kind::kTurnStarted));
  rig.island().HandleEvent("t1", "b0", IslandEvent(Kind::kTurnStarted));
  rig.island().HandleEvent("nobody", "b1", IslandEvent(Kind::kTurnStarted));
  // No run generation: there is no turn to make a task of.
  rig.Emit("idle", Kind::kTurnStarted);
  // A text event makes the task but writes nothing.
  for (Kind k :
       {Kind::kText, Kind::kUsage, Kind::kNotice, Kind::kToolProgress, Kind::kSteer, Kind::kToolPreview})
    rig.Emit("t1", k);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(rig.paths_.state_path), before);
  // The next change projects it: created with an empty lifecycle, shown since it is alone.
  rig.island().InvalidateTabs({"other"});
  // The invalidated tab does not exist, so no task is dropped; the call serves to bring on a
  // projection, which now finds the task that the text event made.
  EXPECT_EQ(rig.State()["taskId"], "t1:b1:1");
  EXPECT_EQ(rig.State()["lifecycle"], "");
}

TEST(IslandTasks, ANewTurnCollapsesTheIslandAndWakesItOnlyWhenTheSettingsLetIt) {
  IslandRig rig;
  rig.AddTab("t1");
  // Opens the island first, as otherwise a collapsed snapshot would prove nothing about the new
  // turn.
  rig.island().Update([](DynamicIslandSnapshotView& s) { s.expanded = true; }, false);
  rig.Emit("t1", Kind::kTurnStarted);
  EXPECT_EQ(rig.State()["expanded"], false);
  EXPECT_EQ(rig.State()["awake"], true);

  IslandRig quiet;
  auto settings = *quiet.island().Settings();
  settings.auto_wake = false;
  // A false result means that no error came back. The test stops here on failure, since the checks
  // below depend on the setting being in force.
  ASSERT_FALSE(quiet.island().SetSettings(settings));
  quiet.AddTab("t1");
  quiet.Emit("t1", Kind::kTurnStarted);
  // The setting holds back the wake alone: the task is still projected and shows as running.
  EXPECT_EQ(quiet.State()["awake"], false);
  EXPECT_EQ(quiet.State()["lifecycle"], "running");
}

TEST(IslandTasks, ANewTurnReplacesTheTabsPreviousTask) {
  IslandRig rig;
  auto ctrl = rig.AddTab("t1");
  rig.Emit("t1", Kind::kTurnStarted);
  rig.Emit("t1", IslandDoneEvent("failed", true, true));  // resumable: it would stay
  // The run generation is part of the task id, so the next event belongs to a new task, t1:b1:2,
  // rather than to the failed one.
  ctrl->SetStatus(IslandRunning(2, "s2"));
  rig.Emit("t1", Kind::kTurnStarted);
  EXPECT_EQ(rig.State()["taskId"], "t1:b1:2");
  EXPECT_EQ(rig.State()["submissionId"], "s2");
  // Only the new task is left: clearing it leaves the island quiet.
  rig.SetBinding("t1", "b2");
  // No event announces the new binding. The timers that run during this second have to find that
  // the task was made under b1 while the tab now has b2.
  rig.AdvanceBy(seconds(1));
  EXPECT_EQ(rig.State()["state"], "quiet");
}

TEST(IslandTasks, TheTaskThatNeedsTheUserMostIsShown) {
  IslandRig rig;
  rig.AddTab("t1");  // the active tab
  rig.AddTab("t2");
  rig.AddTab("t3");
  rig.Emit("t1", Kind::kTurnStarted);
  rig.Emit("t2", Kind::kTurnStarted);
  EXPECT_EQ(rig.State()["tabId"], "t1") << "the active tab's running task (400) beats another tab's (350)";
  rig.Emit("t3", Kind::kTurnStarted);
  // The failed turn can be resumed, which lifts t3 from a running task's 350 to 500, above the
  // active tab's 400.
  rig.Emit("t3", IslandDoneEvent("failed", true, true));
  EXPECT_EQ(rig.State()["tabId"], "t3") << "a resumable task (500) beats running ones";
  rig.Emit("t2", IslandApprovalEvent("ap2"));
  EXPECT_EQ(rig.State()["tabId"], "t2") << "a waiting task (600) beats both";

  // Of equal priorities the later updated wins.
  rig.island().InvalidateTabs({"t2", "t3"});
  // No task belongs to t9, so the active tab's bonus goes to nobody and t1 and t4 both rank 350 as
  // running tasks. The time of their last change then decides.
  rig.SetActive("t9");
  rig.AddTab("t4");
  // The fake clock stands still unless moved. Without this step t4 would get the same update time
  // as t1 and the order would not be tested.
  rig.clock_.Advance(milliseconds(5));
  rig.Emit("t4", Kind::kTurnStarted);
  EXPECT_EQ(rig.State()["tabId"], "t4");
  rig.clock_.Advance(milliseconds(5));
  // Any applied event renews the update time, so t1 is now 5 ms newer than t4 and takes the island
  // back.
  rig.Emit("t1", Kind::kReasoning);
  EXPECT_EQ(rig.State()["tabId"], "t1");

  // The blanks around t1 are deliberate: its task has to go as well, or the island would not turn
  // quiet.
  rig.island().InvalidateTabs({" t1 ", "t4"});
  Json s = rig.State();
  EXPECT_EQ(s["state"], "quiet");
  // With no task left the lifecycle reads idle, unlike the empty one of a task that has been made
  // but not yet started.
  EXPECT_EQ(s["lifecycle"], "idle");
  EXPECT_EQ(s["awake"], false);
  EXPECT_FALSE(s.contains("taskId"));
}

// A settled task leaves after its outcome's delay and not a moment before.
TEST(IslandTasks, SettledTasksLeaveAfterTheirDelay) {
  // The delays equal the defaults of DynamicIslandSettlementDurations. The failed case carries no
  // can_resume, as a resumable failure would not leave by time.
  const struct {
    event::Event done;
    milliseconds delay;
  } cases[] = {{IslandDoneEvent("cancelled"), milliseconds(3000)},
               {IslandDoneEvent("completed"), milliseconds(4000)},
               {IslandDoneEvent("failed"), milliseconds(6000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done.run_outcome);
    IslandRig rig;
    rig.AddTab("t1");
    rig.Emit("t1", Kind::kTurnStarted);
    rig.Emit("t1", c.done);
    // For the cancelled case this moves 2999 ms, eleven steps of 250 and one of 249, and the task
    // must still be there.
    rig.AdvanceBy(c.delay - milliseconds(1));
    EXPECT_EQ(rig.State()["taskId"], "t1:b1:1");
    // The last millisecond brings the clock exactly to the delay, so the limit itself already
    // counts as expired.
    rig.Advance(milliseconds(1));
    EXPECT_FALSE(rig.State().contains("taskId"));
    EXPECT_EQ(rig.State()["state"], "quiet");
  }
}

TEST(IslandTasks, ARetryableFailureStaysResumable) {
  IslandRig rig;
  auto ctrl = rig.AddTab("t1");
  rig.Emit("t1", Kind::kTurnStarted);
  // The controller now reports no running turn and run generation 0, as after a real end; the
  // resumable task must outlive that too.
  ctrl->SetStatus({});
  rig.Emit("t1", IslandDoneEvent("failed", true, true));
  // Two minutes lie far beyond the longest delay of 6 seconds. Steps of one second need 120
  // advances in place of 480 at the default step.
  rig.AdvanceBy(std::chrono::minutes(2), seconds(1));
  EXPECT_EQ(rig.State()["taskId"], "t1:b1:1");
  EXPECT_EQ(rig.State()["canResume"], true);
}

TEST(IslandTasks, ASecondTurnDoneVoidsTheFirstTimer) {
  IslandRig rig;
  rig.AddTab("t1");
  rig.Emit("t1", Kind::kTurnStarted);
  rig.Emit("t1", IslandDoneEvent("completed"));
  rig.AdvanceBy(seconds(2));
  // The stay is counted from the latest turn-done event. The first would end it at 4 s; this one,
  // applied at 2 s, moves the end to 6 s.
  rig.Emit("t1", IslandDoneEvent("completed"));
  rig.AdvanceBy(seconds(2));  // the first timer falls due here
  EXPECT_EQ(rig.State()["taskId"], "t1:b1:1");
  // Now at 6 s, four seconds after the second event, the task leaves, so voiding the first timer
  // has not left it without one.
  rig.AdvanceBy(seconds(2));
  EXPECT_FALSE(rig.State().contains("taskId"));
}

// With the queue held up no timer can run: the projection alone drops the task.
TEST(IslandTasks, AProjectionAfterTheDelayDropsTheTaskWithoutItsTimer) {
  IslandRig rig;
  rig.AddTab("t1");
  rig.Emit("t1", Kind::kTurnStarted);
  rig.Emit("t1", IslandDoneEvent("completed"));
  std::promise<void> running, release;
  // A shared future can be copied along with the callback, whereas a plain one can only be moved.
  auto released = release.get_future().share();
  rig.timers_->After(milliseconds(0), [&running, released] {
    running.set_value();
    released.wait();
  });
  // Waits until the callback is really running. Before that, the queue would still be free to run
  // the task's own timer once the clock moves.
  running.get_future().wait();
  // Moves the clock directly, because the rig's Advance would also settle the queue, which the
  // callback is holding up.
  rig.clock_.Advance(seconds(4));
  rig.island().InvalidateTabs({"t-other"});
  // Read before the queue is let go, so the settle timer cannot be what removed the task.
  Json s = rig.State();
  // Comes ahead of the checks and of the rig's destructor, which settles the queue and needs the
  // callback to have returned.
  release.set_value();
  EXPECT_FALSE(s.contains("taskId"));
  EXPECT_EQ(s["state"], "quiet");
}

}  // namespace
}  // namespace kestrune::desktop
