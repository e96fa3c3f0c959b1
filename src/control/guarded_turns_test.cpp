// The guarded turns on their own: a real admission, task group and snapshots' autosave,
// with a double of the agent whose answers the test sets and a sink that records
// every event. Each admitted turn ends with one turn-done event, the next parked turn
// starts only once that event is delivered, and the outcome says what the turn's body
// and the agent's last run left.
#include "control/guarded_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/readiness_error.h"
#include "base/task_group.h"
#include "base/test_wait.h"
#include "control/admission.h"
#include "control/collaborators.h"
#include "control/session_snapshots.h"
#include "control/test_sinks.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/messages.h"
#include "provider/message.h"

namespace kestrune::control {
namespace {

// Answers from what the test sets. The two flags are atomic because a turn's task reads them;
// image, takes_steering and steered are guarded by mu, which a test must hold to touch them while
// a turn may be running.
class GuardedAgentDouble final : public GuardedTurnAgent {
 public:
  bool LastRunRecoveryAttempted() const override { return recovered.load(); }
  bool LastRunCompletedTodoPlan() const override { return completed_plan.load(); }
  std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const override {
    std::lock_guard lock(mu);
    return image;
  }
  bool Steer(std::string text) override {
    std::lock_guard lock(mu);
    // Refused text is not kept, so steered lists only what the run took.
    if (!takes_steering) return false;
    steered.push_back(std::move(text));
    return true;
  }

  std::atomic<bool> recovered{false};
  std::atomic<bool> completed_plan{false};
  mutable std::mutex mu;
  std::optional<provider::ImageGenerationRequest> image;
  bool takes_steering = true;
  std::vector<std::string> steered;
};

// Records every event; a hook runs first, in the emitting task.
// Until the admission is free again: a turn's turn-done event is emitted before its
// delivery ends, and only then may the next turn start without waiting.
bool AdmissionFreed(const TurnAdmission& admission) {
  // A deadline on the steady clock, so a turn that never finishes gives false after kTestEventWait
  // and fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  while (admission.Busy()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The guarded turns with every collaborator of theirs filled in. The callbacks write to this
// fixture from the turns' tasks, so its destructor has to see them all finished before any member
// goes.
struct AdmittedTurnsFixture {
  std::shared_ptr<GuardedAgentDouble> agent = std::make_shared<GuardedAgentDouble>();
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  std::atomic<int> autosaves{0};
  testing::Latch saved_twice;
  // A pause of one millisecond between autosaves, so that a body can wait for two of them without
  // slowing the test.
  SessionSnapshots snapshots{nullptr, std::chrono::milliseconds(1)};
  std::unique_ptr<GuardedTurns> turns;
  // What a cancel and the status were told, in order.
  std::mutex seen_mu;
  std::vector<std::string> seen;
  std::atomic<bool> prompt_waits{false};
  // Notes the stop of the goal in the same list as the dropped prompts, so a test can compare
  // their order.
  class StoppedGoal final : public GoalBinding {
   public:
    explicit StoppedGoal(AdmittedTurnsFixture& f) : f_(f) {}
    void SetStatePath(std::string_view) override {}
    void StopActive() override { f_.See("goal stopped"); }

   private:
    AdmittedTurnsFixture& f_;
  };
  void See(std::string what) {
    std::lock_guard lock(seen_mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(seen_mu);
    return seen;
  }

  AdmittedTurnsFixture() {
    GuardedTurns::Parts parts;
    // The clock always reads 7, the start time the status test expects.
    parts.admission = std::make_unique<TurnAdmission>([] { return int64_t{7}; });
    parts.tasks = tasks;
    parts.sink = sink;
    parts.agent = agent;
    parts.snapshots = &snapshots;
    parts.autosave = [this] {
      // fetch_add gives the count before the save, so the first save makes 0 + 1 = 1 and the
      // second 1 + 1 = 2; only the second opens the latch.
      if (autosaves.fetch_add(1) + 1 == 2) saved_twice.Open();
      return Error{};
    };
    parts.drop_prompts = [this] { See("prompts dropped"); };
    parts.goals = std::make_shared<StoppedGoal>(*this);
    parts.pending_prompt = [this] { return prompt_waits.load(); };
    parts.background_jobs = [] { return int64_t{2}; };
    turns = std::make_unique<GuardedTurns>(std::move(parts));
  }
  ~AdmittedTurnsFixture() {
    (void)turns->Admission().Close();
    // The order matters: closing comes first so that no new turn is let in, then the turns end,
    // then their tasks are joined. Joining is still needed after the wait, since a task may have a
    // few last steps left.
    turns->Admission().WaitIdle();
    tasks->Wait();
  }
  // Runs one body to its turn-done event and gives the event.
  event::Event RunOne(TurnBody body, std::string id = "sub") {
    // The sink keeps the events of earlier turns, so this waits for one more than it already
    // holds: after three turns, for the fourth.
    size_t before = sink->of(event::Kind::kTurnDone).size();
    EXPECT_EQ(turns->Admit(std::move(body), false, false, std::move(id)), kAccepted);
    EXPECT_TRUE(sink->WaitFor(event::Kind::kTurnDone, before + 1));
    // Without this wait the next RunOne, whose turn may not be parked, could be refused with
    // kRunning while this one is still being delivered.
    EXPECT_TRUE(AdmissionFreed(turns->Admission()));
    auto done = sink->of(event::Kind::kTurnDone);
    // An empty event when none came, so a failed wait shows as failed expectations and not as a
    // read past the end.
    return done.empty() ? event::Event{} : done.back();
  }
};

TEST(GuardedTurnsOwner, EachTurnEndsWithOneEventThatSaysWhatItsBodyAndTheRunLeft) {
  AdmittedTurnsFixture f;
  // One row: how the agent is set, what the body does and what the event must then say. A null
  // agent hook leaves the agent as reset, and an empty err means that the event carries no error.
  struct Case {
    std::string name;
    std::function<void(GuardedAgentDouble&)> agent;
    TurnBody body;
    std::string outcome;
    std::string err{};
    std::string failure_code{};
    bool recovery = false, can_resume = false, final_summary_failed = false, image = false;
    std::string text{};
  };
  // Passes in an empty error and gets it back, so the turn completes while its context carries the
  // recovery.
  auto recorded = [&f](const Context& ctx) { return f.turns->RecordRunnerRecovery(ctx, {}); };
  std::vector<Case> cases = {
      {"completed", nullptr, [](const Context&) { return Error{}; }, "completed", "", ""},
      {"recovered", [](GuardedAgentDouble& a) { a.recovered = true; }, recorded, "completed", "", "",
       /*recovery=*/true},
      // The recovery counts only when the turn's own context carried it.
      {"recovered beside the turn", [](GuardedAgentDouble& a) { a.recovered = true; },
       [&f](const Context&) { return f.turns->RecordRunnerRecovery(Context::Background(), {}); },
       "completed", "", ""},
      {"cancelled hides the recovery", [](GuardedAgentDouble& a) { a.recovered = true; },
       [&f](const Context& ctx) {
         (void)f.turns->RecordRunnerRecovery(ctx, {});
         // Nothing calls Cancel here: the outcome comes from the error alone, whose kind is found
         // through the wrapping text.
         return Errorf("run: %w", kErrCanceled);
       },
       "cancelled", "", ""},
      {"silent", nullptr, [](const Context&) { return SilentRunOutcome{"failed"}.ToError(); }, "failed", "",
       "unknown"},
      {"thrown", nullptr, [](const Context&) -> Error { throw std::runtime_error("boom"); }, "failed",
       "unknown", "unknown"},
      {"readiness",  nullptr,
       [](const Context&) {
         // The two step names come back as the event's text, joined by a line break, and a fixed
         // sentence stands in for the error's own words.
         return agent::FinalReadinessError{1, 0, 2, "open", {"Write it", "Test it"}}.ToError();
       },
       "failed", "Some task steps remain incomplete.", "readiness_incomplete", false, /*can_resume=*/true,
       false, false, "Write it\nTest it"},
      // A run that finished its plan and failed after it may be resumed for its summary.
      {"failed after the plan", [](GuardedAgentDouble& a) { a.completed_plan = true; },
       [](const Context&) { return Error::New("disk full"); }, "failed",
       "unknown", "unknown", false, /*can_resume=*/true,
       /*final_summary_failed=*/true},
      {"image", [](GuardedAgentDouble& a) { a.image = provider::ImageGenerationRequest{}; },
       [](const Context&) { return Error{}; }, "completed", "", "", false, false, false, /*image=*/true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One agent serves all the rows, so what a row set must be cleared: a completed_plan left
    // standing would make any later failure resumable.
    f.agent->recovered = false;
    f.agent->completed_plan = false;
    {
      // The block lets go of mu before RunOne. The end of the turn takes the same mutex to read
      // the image, so holding it on would keep the turn-done event from ever coming.
      std::lock_guard lock(f.agent->mu);
      f.agent->image.reset();
    }
    if (c.agent) c.agent(*f.agent);
    event::Event e = f.RunOne(c.body, "sub-" + c.name);
    EXPECT_EQ(e.run_outcome, c.outcome);
    if (c.err.empty()) {
      EXPECT_FALSE(e.err) << e.err.Text();
    } else {
      // "unknown": the words a person is given for a failure no one explained.
      EXPECT_EQ(e.err.Text(), c.err == "unknown" ? i18n::English().ProviderErrUnknown : c.err);
    }
    EXPECT_EQ(e.failure_code, c.failure_code);
    EXPECT_EQ(e.recovery_attempted, c.recovery);
    EXPECT_EQ(e.can_resume, c.can_resume);
    EXPECT_EQ(e.final_summary_failed, c.final_summary_failed);
    EXPECT_EQ(e.image_generation.has_value(), c.image);
    EXPECT_EQ(e.text, c.text);
    // The id comes back through the turn's own context, so this also shows that the event belongs
    // to the body just run.
    EXPECT_EQ(e.submission_id, "sub-" + c.name);
  }
  // RunOne looks only at the newest event, so the total is what shows that no turn ended twice.
  EXPECT_EQ(f.sink->of(event::Kind::kTurnDone).size(), cases.size());
}

TEST(GuardedTurnsOwner, AParkedTurnStartsOnlyOnceTheTurnBeforeIsDelivered) {
  AdmittedTurnsFixture f;
  testing::Latch release;
  std::mutex mu;
  std::vector<std::string> order;
  // Called from the turns' tasks, so the list has a lock of its own.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  // Set before any turn is admitted. It runs while the event is being emitted, that is before the
  // delivery ends, so "done first" is in the list before the second turn can start.
  f.sink->on_emit = [&](const event::Event& e) {
    if (e.kind == event::Kind::kTurnDone) note("done " + e.submission_id);
  };
  // The first turn also waits for its autosave task to have saved twice.
  ASSERT_EQ(f.turns->Admit(
                [&](const Context&) {
                  note("run first");
                  // Keeps the turn running while the lines below park, refuse and drop others.
                  EXPECT_TRUE(release.Wait());
                  EXPECT_TRUE(f.saved_twice.Wait());
                  return Error{};
                },
                false, false, "first"),
            kAccepted);
  for (std::string id : {"second", "third"}) {
    ASSERT_EQ(f.turns->Admit(
                  [&, id](const Context&) {
                    note("run " + id);
                    return Error{};
                  },
                  true, false, id),
              kQueued);
  }
  // The queue has room, but this caller may not wait, so the answer is kRunning and not kQueued.
  EXPECT_EQ(f.turns->Admit([](const Context&) { return Error{}; }, false, false, "refused"), kRunning);
  // A dropped turn never runs and gives no turn-done event, which is why only two are awaited
  // below.
  EXPECT_EQ(f.turns->DropQueued({"third"}), 1u);
  EXPECT_FALSE(f.turns->StartParked());  // one runs
  release.Open();
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 2));
  f.turns->Admission().WaitIdle();
  EXPECT_GE(f.autosaves.load(), 2);
  std::lock_guard lock(mu);
  // The middle pair is what counts: if the next turn were released before the event was emitted,
  // "run second" could come ahead of "done first".
  EXPECT_EQ(order, (std::vector<std::string>{"run first", "done first", "run second", "done second"}));
}

TEST(GuardedTurnsOwner, AFullQueueIsSaidOnlyToACallerThatTracksNoSubmission) {
  AdmittedTurnsFixture f;
  testing::Latch release;
  // Holds the one running place until release opens, so that everything admitted after it has to
  // be parked.
  ASSERT_EQ(f.turns->Admit([&](const Context&) { return release.Wait() ? Error{} : Error::New("stuck"); },
                           false, false, "running"),
            kAccepted);
  // The running turn takes no place in the queue, so exactly kMaxParkedTurns more are taken and
  // the next one is refused.
  for (size_t i = 0; i < kMaxParkedTurns; i++) {
    ASSERT_EQ(f.turns->Admit([](const Context&) { return Error{}; }, true, false, "q" + std::to_string(i)),
              kQueued);
  }
  // This caller gave an id and learns of the refusal from the result, so no notice may appear.
  EXPECT_EQ(f.turns->Admit([](const Context&) { return Error{}; }, true, false, "tracked"), kQueueFull);
  EXPECT_TRUE(f.sink->of(event::Kind::kNotice).empty());
  // A blank id is trimmed to nothing and counts as untracked: the same refusal now gives a notice
  // as well.
  EXPECT_EQ(f.turns->Admit([](const Context&) { return Error{}; }, true, false, " "), kQueueFull);
  auto notices = f.sink->of(event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].level, event::Level::kWarn);
  EXPECT_NE(notices[0].text.find("pending turn queue is full"), std::string::npos);
  EXPECT_EQ(f.turns->DropQueued({}), 0u);
  release.Open();
  // One event for the running turn and one for each parked turn; the two refused ones never ran
  // and add none.
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1 + kMaxParkedTurns));
}

TEST(GuardedTurnsOwner, ASynchronousTurnAndSteeringKeepToTheOneTurnRunning) {
  AdmittedTurnsFixture f;
  EXPECT_FALSE(f.turns->SteerRunning("nothing runs"));
  bool ran = false;
  // The body runs in this very task, so ran needs no lock, and the call returns only when the body
  // has.
  EXPECT_FALSE(f.turns->RunSync(Context::Background(), [&](const Context& ctx) {
    ran = true;
    // While it runs, a guarded turn that may not wait is refused, and steering reaches
    // its run.
    EXPECT_EQ(f.turns->Admit([](const Context&) { return Error{}; }, false, false, "now"), kRunning);
    // A synchronous turn counts as a running body too, so steering reaches it just as it does a
    // guarded one.
    EXPECT_TRUE(f.turns->SteerRunning("into the sync turn"));
    EXPECT_FALSE(ctx.Done());
    return Error{};
  }));
  EXPECT_TRUE(ran);

  testing::Latch release, inside;
  ASSERT_EQ(f.turns->Admit(
                [&](const Context&) {
                  inside.Open();
                  return release.Wait() ? Error{} : Error::New("stuck");
                },
                false, false, "guarded"),
            kAccepted);
  // An accepted turn may not have begun yet, and steering is taken only while a body runs, so the
  // test waits until it is inside.
  ASSERT_TRUE(inside.Wait());
  ran = false;
  Error refused = f.turns->RunSync(Context::Background(), [&](const Context&) {
    ran = true;
    return Error{};
  });
  // The refusal is worded for the user but still matches by kind.
  EXPECT_TRUE(refused.Is(kErrTurnRunning));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(f.turns->SteerRunning("go on"));
  {
    // Let go at the end of the block, because Steer locks the same mutex in this task.
    std::lock_guard lock(f.agent->mu);
    f.agent->takes_steering = false;
  }
  EXPECT_FALSE(f.turns->SteerRunning("too late"));
  release.Open();
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  std::lock_guard lock(f.agent->mu);
  // The text sent with nothing running never reached the agent and "too late" was turned down by
  // it, so neither is here.
  EXPECT_EQ(f.agent->steered, (std::vector<std::string>{"into the sync turn", "go on"}));
}

TEST(GuardedTurnsOwner, ACancelDropsThePromptsFirstAndTheStatusSaysWhatRunsAndWaits) {
  AdmittedTurnsFixture f;
  // No turn: a cancel stops the goal, and the status shows only the jobs.
  f.turns->Cancel();
  // No turn carries any generation yet, so this is false; it leaves the goal alone too, and the
  // list keeps the single entry from Cancel.
  EXPECT_FALSE(f.turns->CancelRun(1));
  EXPECT_EQ(f.Seen(), std::vector<std::string>{"goal stopped"});
  RuntimeStatus idle = f.turns->Status();
  EXPECT_FALSE(idle.Running);
  EXPECT_FALSE(idle.Cancellable);
  EXPECT_EQ(idle.BackgroundJobs, 2);
  f.prompt_waits = true;
  EXPECT_TRUE(f.turns->Status().Cancellable);  // a waiting prompt can be cancelled
  // Put back so that Cancellable below can only come from the running turn.
  f.prompt_waits = false;

  testing::Latch inside;
  ASSERT_EQ(f.turns->Admit(
                [&](const Context& ctx) {
                  inside.Open();
                  // Ends when the cancel reaches it; the prompts were dropped before.
                  if (!ctx.WaitFor(kTestEventWait)) return Error::New("never cancelled");
                  // Noted from the turn's task after the context ended, which places it after the
                  // dropped prompts in the shared list.
                  f.See("turn saw the cancel");
                  return ctx.Err();
                },
                false, false, " run-1 "),
            kAccepted);
  ASSERT_TRUE(inside.Wait());
  // Read once the body is inside, since the generation taken here is what the cancels below aim
  // at.
  RuntimeStatus running = f.turns->Status();
  EXPECT_TRUE(running.Running);
  EXPECT_TRUE(running.Cancellable);
  EXPECT_FALSE(running.CancelRequested);
  // Admitted as " run-1 " and shown without the blanks.
  EXPECT_EQ(running.SubmissionID, "run-1");
  EXPECT_EQ(running.TurnStartedAt, 7);
  // A wrong generation must not touch the turn; had it done so, "prompts dropped" would stand
  // twice in the list below.
  EXPECT_FALSE(f.turns->CancelRun(running.RunGeneration + 1));  // another turn's
  EXPECT_TRUE(f.turns->CancelRun(running.RunGeneration));
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  f.turns->Admission().WaitIdle();
  // The whole order in one list: the goal was stopped only by the cancel that found no turn, and
  // the later cancel dropped the prompts before the body saw it.
  EXPECT_EQ(f.Seen(), (std::vector<std::string>{"goal stopped", "prompts dropped", "turn saw the cancel"}));
  EXPECT_EQ(f.sink->of(event::Kind::kTurnDone)[0].run_outcome, "cancelled");
}

}  // namespace
}  // namespace kestrune::control
