// The turns group on its own: the face over the real owners that keep each turn's
// state (guarded turns and the visible turns' loop from guarded_loop_bed_test_util.h,
// the submission, the local commands, the turn's run, and the lifecycle over a real
// session file with its publication and saves), with a double of the agent whose runs
// add to a real transcript and can be held, and the user's shell commands run by the
// real shell. Nothing here is the controller: what the face answers is what the owners
// it is handed keep.
#include "control/session_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/task_group.h"
#include "control/binding_publication.h"
#include "control/collaborators.h"
#include "control/compose_session.h"
#include "control/guarded_loop_bed_test_util.h"
#include "control/hook_contexts.h"
#include "control/interrupted_turns.h"
#include "control/host_callbacks.h"
#include "control/local_commands.h"
#include "control/service_records.h"
#include "control/session_checkpoints.h"
#include "control/session_lifecycle.h"
#include "control/snapshot_pipeline.h"
#include "control/test_sinks.h"
#include "control/turn_run.h"
#include "control/turn_submission.h"
#include "fileutil/test_util.h"
#include "provider/message.h"

namespace kestrune::control {
namespace {

using testing::kBound;

// Puts the face over real owners wired together in TurnsBed, and checks that each call ends at the
// owner that keeps the answer. A model turn passes from the face through its owner to the turn's
// run and on to the agent double, which adds the prompt and the answer to the transcript that
// History, the saves and the lifecycle also read. A case can hold the double to keep a turn
// running while it looks at the state. It then releases the double and waits for the turn-done
// event and for the face to be idle before it reads the results.
provider::Message TurnsMessage(std::string_view role, std::string content) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

// Roles are left out, so a comparison with this covers the texts and their order.
std::vector<std::string> TurnsContents(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

// Every face of the agent the owners read, over one transcript that the lifecycle's
// publication replaces. A run adds the composed prompt and the answer; while the test
// holds the runs, each waits after adding the prompt until it is released.
class TurnsAgentDouble final : public TurnRunAgent,
                               public CheckpointAgent,
                               public GuardedTurnAgent,
                               public VisibleTurnAgent,
                               public TurnsConversation {
 public:
  bool Runs() const override { return true; }
  // The context is not looked at, so a cancelled run still waits for its release, adds its answer
  // and returns no error.
  Error Run(const Context&, std::string_view composed) override {
    // Taken once, so the prompt and the answer land in the same transcript even if the session is
    // replaced while the run is held.
    std::shared_ptr<agent::Session> s = Session();
    s->Add(TurnsMessage(provider::kRoleUser, std::string(composed)));
    {
      // The lock covers just the record and the wait, and the wait gives it up meanwhile. Hold,
      // Release, Steer and the readers can therefore get in while a run is held.
      std::unique_lock lock(mu_);
      // Recorded and announced before the wait, so that WaitRuns returns while this run is still
      // held.
      composed_.emplace_back(composed);
      cv_.notify_all();
      // The time limit keeps a forgotten release from blocking for good: after kBound the run goes
      // on as if it had been released.
      cv_.wait_for(lock, kBound, [&] { return !held_; });
    }
    s->Add(TurnsMessage(provider::kRoleAssistant, "done"));
    return {};
  }
  // Gives out shared ownership, so a caller's transcript stays alive after SetSession has put
  // another in its place.
  std::shared_ptr<agent::Session> Session() const override {
    std::lock_guard lock(mu_);
    return session_;
  }
  void SetSession(std::shared_ptr<agent::Session> session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
  }
  // The lock is held inside Session() and is free again before the snapshot is taken.
  std::vector<provider::Message> History() const override { return Session()->Snapshot(); }
  // Returns a copy made under the lock; an id without a result set gives nullopt.
  std::optional<ToolResultData> ToolResult(std::string_view call_id) const override {
    std::lock_guard lock(mu_);
    auto it = results_.find(std::string(call_id));
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }
  // Set by the test itself and not by Steer, so steering and having consumed it can be checked one
  // after the other.
  bool SteerConsumed() const override { return consumed_.load(); }
  // Returning true reports the text as taken, which keeps it with the running turn.
  bool Steer(std::string text) override {
    std::lock_guard lock(mu_);
    steered_.push_back(std::move(text));
    return true;
  }
  std::string LastAssistantText() const override { return "done"; }
  std::pair<std::string, bool> ImageGenerationModel() const override { return {"", false}; }
  void SetEditHooks(agent::BeforeEditHook, agent::AfterEditHook) override {}
  bool LastRunRecoveryAttempted() const override { return false; }
  bool LastRunCompletedTodoPlan() const override { return false; }
  std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const override { return std::nullopt; }
  std::shared_ptr<const provider::Usage> LastUsage() const override { return nullptr; }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // Both a held run and a test in WaitRuns wait on this one condition variable, each for a
    // different condition, so all of them are woken.
    cv_.notify_all();
  }
  // Waits until n runs have begun; false when they did not in time.
  bool WaitRuns(size_t n) {
    std::unique_lock lock(mu_);
    // Counts each run since the double was made, finished ones too. With n = 1 it returns at once
    // if a run has already begun.
    return cv_.wait_for(lock, kBound, [&] { return composed_.size() >= n; });
  }
  std::vector<std::string> Composed() const {
    std::lock_guard lock(mu_);
    return composed_;
  }
  std::vector<std::string> Steered() const {
    std::lock_guard lock(mu_);
    return steered_;
  }
  void SetResult(std::string call_id, ToolResultData data) {
    std::lock_guard lock(mu_);
    results_[std::move(call_id)] = std::move(data);
  }
  // Atomic because the test sets it without the lock while a turn may be running on another
  // thread.
  std::atomic<bool> consumed_{false};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // One system message to begin with, so a single chat turn makes three: this prompt, the user's
  // and the answer.
  std::shared_ptr<agent::Session> session_ = agent::NewSessionWithMessages({TurnsMessage("system", "old prompt")});
  std::vector<std::string> composed_;
  std::vector<std::string> steered_;
  std::map<std::string, ToolResultData> results_;
  bool held_ = false;
};

// Hooks that are configured, so that the turn's run numbers each visible turn.
class TurnsHooksDouble final : public SessionHooks {
 public:
  bool Configured() const override { return true; }
  std::vector<std::string> SessionStart(const Context&) override { return {}; }
  void SessionEnd(const Context&) override {}
  // The empty verdict lets the prompt go on to the agent.
  PromptVerdict PromptSubmit(const Context&, std::string_view, int64_t) override { return {}; }
  void Stop(const Context&, std::string_view, int64_t) override {}
};

// The base supplies the guarded turns, the loop, the bound session and the tasks. The face is the
// last member and so the first destroyed, before the owners it points to.
struct TurnsBed : testing::GuardedLoopBed {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("20260101-000000.000000000-s.jsonl");
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<TurnsAgentDouble> agent = std::make_shared<TurnsAgentDouble>();
  std::shared_ptr<TurnsHooksDouble> hooks = std::make_shared<TurnsHooksDouble>();
  std::shared_ptr<HookContexts> hook_contexts = std::make_shared<HookContexts>();
  std::unique_ptr<SessionCheckpoints> session_checkpoints;
  std::shared_ptr<SessionComposer> composition;
  HostCallbacks host;
  std::unique_ptr<TurnRun> run;
  std::unique_ptr<TurnSubmission> submission;
  std::unique_ptr<BindingPublication> publication;
  std::unique_ptr<SnapshotPipeline> saves;
  std::unique_ptr<SessionLifecycle> life;
  std::atomic<int> closes{0};
  std::unique_ptr<SessionTurns> face;

  TurnsBed() {
    // The loop is wired before run exists. The callback reads the member when a turn runs, so no
    // turn may start before the constructor has filled it.
    WireGuardedLoop(sink, agent,
                    [this](const Context& ctx, const std::string& prompt, const std::string& raw,
                           const std::string& display, const std::string& original, bool synthetic) {
                      return run->RunOrchestrated(ctx, prompt, raw, display, original, synthetic);
                    },
                    path);
    session_checkpoints = std::make_unique<SessionCheckpoints>(*bound, agent, nullptr, dir.path());
    {
      // RebindLifecycleHeld expects the caller to hold the lifecycle; the block gives it back
      // before the rest is wired.
      auto hold = bound->HoldLifecycle();
      session_checkpoints->RebindLifecycleHeld(path);
    }
    SessionComposer::Parts c;
    c.workspace_root = dir.path();
    c.hook_contexts = hook_contexts;
    composition = std::make_shared<SessionComposer>(std::move(c));

    TurnRun::Parts r;
    r.agent = agent;
    r.bound = bound.get();
    r.checkpoints = session_checkpoints.get();
    r.hooks = hooks;
    r.hook_contexts = hook_contexts;
    // One composer fills both this part and the next, so the run works with a single object for
    // both.
    r.composer = composition;
    r.composition = composition;
    r.turns = turns.get();
    r.loop = loop.get();
    r.bypass = bypass;
    // Plan mode reads as off, and setting it has no effect.
    r.plan_mode = [] { return false; };
    r.set_plan_mode = [](bool) {};
    r.snapshots = &snapshots;
    r.save_activity = [] { return Error{}; };
    r.host = &host;
    run = std::make_unique<TurnRun>(std::move(r));

    TurnSubmission::Parts s;
    s.turns = turns.get();
    s.loop = loop.get();
    s.composer = composition;
    s.sink = sink;
    s.run = [this](const Context& ctx, const std::string& prompt) { return run->Run(ctx, prompt); };
    // The same bound the waits use, so a stuck shell command does not outlast the test by much.
    s.shell_timeout = kBound;
    s.workspace_root = dir.path();
    submission = std::make_unique<TurnSubmission>(std::move(s));

    // Filled here but moved into the face at the end, which then owns the local commands. They
    // hold a raw pointer to the submission, so that is built first.
    LocalCommands::Parts l;
    l.workspace_root = dir.path();
    l.turns = submission.get();
    l.runs = true;
    l.tasks = tasks;
    l.sink = sink;

    BindingPublication::Followers follow;
    // This keeps the transcript and the binding together: when the publication installs another
    // session the double gets it too, and History reads the new one. The init capture copies the
    // shared pointer, since a member cannot be captured by its name alone.
    follow.conversation = [agent = agent](std::shared_ptr<agent::Session> session) {
      agent->SetSession(std::move(session));
    };
    publication = std::make_unique<BindingPublication>(*bound, std::move(follow), sink);
    SnapshotPipeline::Parts p;
    p.bound = bound.get();
    p.admission = &turns->Admission();
    p.snapshots = &snapshots;
    p.publication = publication.get();
    p.host = &host;
    // Asked for at the time of a save, so the pipeline writes the session the agent has then and
    // not the one it had at wiring.
    p.conversation = [agent = agent] { return agent->Session(); };
    // Each binding counts as current, so no save is turned away on that ground.
    p.binding_current = [](const SummarizeBinding&) { return true; };
    p.sink = sink;
    p.label = "s";
    p.session_dir = dir.path();
    saves = std::make_unique<SnapshotPipeline>(std::move(p));

    SessionLifecycle::Parts lp;
    lp.label = "s";
    // Different from the double's "old prompt", so a test can tell a fresh transcript from the
    // first one.
    lp.system_prompt = "new prompt";
    lp.session_dir = dir.path();
    lp.workspace_root = dir.path();
    lp.converses = true;
    lp.bound = bound.get();
    lp.publication = publication.get();
    lp.saves = saves.get();
    lp.admission = &turns->Admission();
    lp.hooks = hooks;
    // A restart goes to the same run the face asks for its turn count.
    lp.restart_session = [this] { run->RestartSession(Context::Background()); };
    lp.tasks = tasks;
    lp.sink = sink;
    life = std::make_unique<SessionLifecycle>(std::move(lp));

    SessionTurns::Parts t;
    t.turns = turns.get();
    t.submission = submission.get();
    t.local = std::make_unique<LocalCommands>(std::move(l));
    t.run = run.get();
    t.life = life.get();
    // The double the turns run with is also the conversation the face reads, so what a run adds
    // shows up in History.
    t.conversation = agent;
    // Only counts. The real shutting down of the turns is done by the bed's destructor.
    t.close = [this] { closes++; };
    face = std::make_unique<SessionTurns>(std::move(t));
  }
  // The order matters. A held run is released first, or the wait for idle would last until its
  // time limit. Closing the admission then keeps new turns out, and the waits make sure no task
  // still uses the members when they are destroyed.
  ~TurnsBed() {
    agent->Release();
    (void)turns->Admission().Close();
    turns->Admission().WaitIdle();
    tasks->Wait();
  }
  // Waits until no turn runs or finishes, as a host reads it: the turn-done event goes
  // out while the turn is still finishing.
  bool WaitIdle() const {
    auto until = std::chrono::steady_clock::now() + kBound;
    // Polls and yields, since the face offers a reading and no signal. A turn that does not end
    // within kBound gives false instead of a hang.
    while (face->Running()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Looks for a part of the prompt, because the composer may put more around the words, and
  // searches the prompts of all runs so far.
  bool ComposedHas(std::string_view text) const {
    for (const auto& c : agent->Composed()) {
      if (c.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(SessionTurnsAlone, ARunningTurnIsTheGuardedTurnsOwnAndHoldsTheSessionFileStill) {
  TurnsBed bed;
  SessionTurnsAPI& turns = *bed.face;
  // Held before the turn is sent; otherwise the run could be over before the state is read.
  bed.agent->Hold();
  auto accepted = turns.SubmitTrackedDisplay("sub-1", "shown", "first words");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(*accepted, kDispositionAccepted);
  // From here the run has begun and is stopped inside the agent, so the readings below do not race
  // with its start or its end.
  ASSERT_TRUE(bed.agent->WaitRuns(1));

  EXPECT_TRUE(turns.Running());
  EXPECT_EQ(turns.Running(), bed.turns->Admission().Busy());
  const RuntimeStatus status = turns.RuntimeStatus();
  EXPECT_TRUE(status.Running);
  EXPECT_EQ(status.SubmissionID, "sub-1");
  EXPECT_FALSE(turns.CancelRequested());
  EXPECT_EQ(turns.Turn(), 1);
  // Refused, parked and taken out of the queue by the same admission.
  EXPECT_FALSE(turns.SubmitTrackedDisplay("sub-x", "refused", "refused words").has_value());
  auto queued = turns.QueueTrackedDisplay("sub-2", "dropped", "dropped words");
  ASSERT_TRUE(queued.has_value()) << queued.error().Text();
  EXPECT_EQ(*queued, kDispositionQueued);
  auto kept = turns.QueueTrackedDisplay("sub-3", "kept", "kept words");
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, kDispositionQueued);
  // Two ids are given but one names a parked turn, so the count is 1. The unknown id is passed
  // over without an error.
  EXPECT_EQ(turns.DropQueued({"sub-2", "no-such-submission"}), 1u);
  // Steering goes into the running turn, through the agent the turn runs with.
  turns.Steer("steered words");
  EXPECT_EQ(bed.agent->Steered(), std::vector<std::string>{"steered words"});
  auto guidance = turns.SteerTrackedDisplay("sub-4", "guidance", "more guidance");
  ASSERT_TRUE(guidance.has_value()) << guidance.error().Text();
  EXPECT_EQ(*guidance, kDispositionGuidance);
  EXPECT_FALSE(turns.SteerConsumed());
  // Stands in for the agent taking the steered text; the face must report the change without a
  // call in between.
  bed.agent->consumed_ = true;
  EXPECT_TRUE(turns.SteerConsumed());
  // The lifecycle sees the same running turn: the session file does not move under it.
  const std::string path = turns.SessionPath();
  EXPECT_EQ(path, bed.path);
  // A true Error is a refusal: both calls fail while the turn runs, and the path read afterwards
  // is the one from before.
  EXPECT_TRUE(turns.NewSession());
  EXPECT_TRUE(turns.ClearSession());
  EXPECT_EQ(turns.SessionPath(), path);

  turns.Cancel();
  // Still to be seen because the double ignores its context: the cancelled turn stays in its run
  // until it is released.
  EXPECT_TRUE(turns.CancelRequested());
  bed.agent->Release();
  // Two events: the cancelled turn's own and that of the parked sub-3, which starts once the first
  // is over. Cancelling the running turn did not empty the queue.
  ASSERT_TRUE(bed.sink->WaitFor(event::Kind::kTurnDone, 2));
  // The last event goes out before the turn has finished, so the count and the cancel flag are
  // read after this wait.
  ASSERT_TRUE(bed.WaitIdle());
  std::vector<std::string> done;
  for (const auto& e : bed.sink->of(event::Kind::kTurnDone)) done.push_back(e.submission_id);
  EXPECT_EQ(done, (std::vector<std::string>{"sub-1", "sub-3"}));
  EXPECT_TRUE(bed.ComposedHas("kept words"));
  EXPECT_FALSE(bed.ComposedHas("dropped words"));
  EXPECT_FALSE(bed.ComposedHas("refused words"));
  // The turn count is the turn's run's: one for each visible turn that ran.
  EXPECT_EQ(turns.Turn(), 2);
  // The request belonged to the first turn and does not outlast it.
  EXPECT_FALSE(turns.CancelRequested());
}

TEST(SessionTurnsAlone, TheSessionFileIsTheLifecyclesAndItsConversationTheAgents) {
  TurnsBed bed;
  SessionTurnsAPI& turns = *bed.face;
  EXPECT_EQ(turns.Label(), "s");
  EXPECT_EQ(turns.WorkspaceRoot(), bed.dir.path());
  EXPECT_EQ(turns.SessionDir(), bed.dir.path());
  EXPECT_EQ(turns.SessionPath(), bed.path);

  // RunTurn works in the caller's task, so the transcript can be read as soon as it returns. A
  // false Error is success.
  ASSERT_FALSE(turns.RunTurn(Context::Background(), "a chat turn"));
  EXPECT_TRUE(bed.ComposedHas("a chat turn"));
  const auto history = turns.History();
  EXPECT_EQ(TurnsContents(history), TurnsContents(bed.agent->History()));
  // The system prompt, the composed user message and the answer.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history.back().content, "done");
  bed.agent->SetResult("call-1", ToolResultData{.Args = "{\"x\":1}", .Output = "poked"});
  auto result = turns.ToolResult("call-1");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Args, "{\"x\":1}");
  EXPECT_EQ(result->Output, "poked");
  EXPECT_FALSE(turns.ToolResult("call-2").has_value());

  // A new session is a fresh file with the lifecycle's prompt; the old one was saved
  // with the chat turn in it, and the conversation the face reads is the new one.
  ASSERT_FALSE(turns.NewSession());
  const std::string fresh = turns.SessionPath();
  EXPECT_NE(fresh, bed.path);
  EXPECT_EQ(std::filesystem::path(fresh).parent_path(), bed.dir.path());
  // The face and the bound session must name the same file, or turns and saves would go to
  // different places.
  EXPECT_EQ(bed.bound->Path(), fresh);
  // Just the lifecycle's prompt: neither the chat turn nor the old prompt came along.
  EXPECT_EQ(TurnsContents(turns.History()), std::vector<std::string>{"new prompt"});
  // Read back from the disk, which shows that NewSession wrote the three messages to the old file
  // before it moved on.
  auto saved = agent::LoadSession(bed.path);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(TurnsContents((*saved)->Snapshot()).size(), 3u);

  // A resumed conversation is bound where it was saved.
  turns.Resume(*saved, bed.path);
  EXPECT_EQ(turns.SessionPath(), bed.path);
  EXPECT_EQ(TurnsContents(turns.History()), TurnsContents((*saved)->Snapshot()));
  const std::string elsewhere = bed.dir.Join("20260101-000001.000000000-s.jsonl");
  // Rebinds the path by itself, to a file in the same directory that nothing has been saved to
  // yet.
  turns.SetSessionPath(elsewhere);
  EXPECT_EQ(turns.SessionPath(), elsewhere);
  EXPECT_EQ(bed.bound->Path(), elsewhere);

  // Making, resuming and rebinding sessions must not close anything; the one call below accounts
  // for the whole count.
  EXPECT_EQ(bed.closes.load(), 0);
  turns.Close();
  EXPECT_EQ(bed.closes.load(), 1);
}

// Each way of sending reaches the owner that takes it: a model turn reaches the agent
// with its words, a shell line runs in the workspace with the real shell, and a shell
// line from a front end that may not run one is refused with a notice.
TEST(SessionTurnsAlone, EachWayOfSendingReachesTheOwnerThatTakesIt) {
  enum class Outcome { kModelTurn, kShellRan, kRefused };
  // One way of sending: the call to make, handed a shell command it may use, and what must come of
  // it.
  struct Case {
    std::string name;
    std::function<Error(SessionTurnsAPI&, const std::string& touch)> send;
    Outcome outcome;
    bool waits;  // the turn runs in the caller's task and no turn-done event follows
  };
  // Brings the tracked calls, which return a disposition, to the plain Error the table works with.
  // The cases capture it by reference, which holds because both live in this test.
  auto disposition = [](const Result<SubmissionDisposition>& r) {
    return r.has_value() ? Error{} : r.error();
  };
  const std::vector<Case> cases = {
      {"Send",
       [](SessionTurnsAPI& t, const std::string&) {
         // The same words are used in each model-turn case, so one check at the end serves for all
         // of them.
         t.Send("model words");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"SendWithRaw",
       [](SessionTurnsAPI& t, const std::string&) {
         t.SendWithRaw("model words", "raw words");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"Submit",
       [](SessionTurnsAPI& t, const std::string&) {
         t.Submit("model words");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"SubmitDisplay",
       [](SessionTurnsAPI& t, const std::string&) {
         t.SubmitDisplay("shown", "model words");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"SubmitEditedDisplay",
       [](SessionTurnsAPI& t, const std::string&) {
         t.SubmitEditedDisplay("shown", "model words", "before");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"SubmitHTTP",
       [](SessionTurnsAPI& t, const std::string&) {
         t.SubmitHTTP("model words");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"SubmitUserTurn",
       [](SessionTurnsAPI& t, const std::string&) {
         t.SubmitUserTurn("model words", "shown");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"SubmitDisplayAcknowledged",
       [](SessionTurnsAPI& t, const std::string&) { return t.SubmitDisplayAcknowledged("shown", "model words"); },
       Outcome::kModelTurn, false},
      {"SubmitTrackedDisplayImmediate",
       [&](SessionTurnsAPI& t, const std::string&) {
         return disposition(t.SubmitTrackedDisplayImmediate("sub-1", "shown", "model words"));
       },
       Outcome::kModelTurn, false},
      {"SubmitTrackedExactImmediate",
       [&](SessionTurnsAPI& t, const std::string&) {
         return disposition(t.SubmitTrackedExactImmediate("sub-1", "shown", "model words"));
       },
       Outcome::kModelTurn, false},
      {"SteerTrackedDisplay with no turn running",
       [&](SessionTurnsAPI& t, const std::string&) {
         // With no turn to steer, the words become a turn of their own instead of being refused.
         return disposition(t.SteerTrackedDisplay("sub-1", "shown", "model words"));
       },
       Outcome::kModelTurn, false},
      {"Steer with no turn running",
       [](SessionTurnsAPI& t, const std::string&) {
         t.Steer("model words");
         return Error{};
       },
       Outcome::kModelTurn, false},
      {"Run", [](SessionTurnsAPI& t, const std::string&) { return t.Run(Context::Background(), "model words"); },
       Outcome::kModelTurn, true},
      {"RunTurn",
       [](SessionTurnsAPI& t, const std::string&) { return t.RunTurn(Context::Background(), "model words"); },
       Outcome::kModelTurn, true},
      {"RunShell",
       [](SessionTurnsAPI& t, const std::string& touch) {
         // Handed over without a "!": this call takes a command, while the submitted lines below
         // need the mark to be read as one.
         t.RunShell(touch);
         return Error{};
       },
       Outcome::kShellRan, false},
      {"Submit of a shell line",
       [](SessionTurnsAPI& t, const std::string& touch) {
         t.Submit("!" + touch);
         return Error{};
       },
       Outcome::kShellRan, false},
      {"SubmitDisplayAcknowledged of a shell line",
       [](SessionTurnsAPI& t, const std::string& touch) { return t.SubmitDisplayAcknowledged("shown", "!" + touch); },
       Outcome::kShellRan, false},
      {"SubmitHTTP of a shell line",
       [](SessionTurnsAPI& t, const std::string& touch) {
         // The same line that Submit runs must leave no file when it comes in this way.
         t.SubmitHTTP("!" + touch);
         return Error{};
       },
       Outcome::kRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bed for each case, so the events, the prompts and the file of one case cannot satisfy
    // the next, and the id "sub-1" can be used again.
    TurnsBed bed;
    // Inside the bed's own directory. The file does not exist yet, so finding it afterwards means
    // the shell ran the command.
    const std::string ran = bed.dir.Join("ran");
    // The quotes keep a path with spaces in it as one argument to touch.
    Error err = c.send(*bed.face, "touch '" + ran + "'");
    EXPECT_FALSE(err) << err.Text();
    if (!c.waits) {
      // Needed for the calls that return before their turn is over; an idle check alone could pass
      // before the turn has begun.
      ASSERT_TRUE(bed.sink->WaitFor(event::Kind::kTurnDone, 1));
    }
    ASSERT_TRUE(bed.WaitIdle());
    // All three checks apply to each outcome. A shell line that ran, for example, must leave the
    // file, no model words and no notice.
    EXPECT_EQ(bed.ComposedHas("model words"), c.outcome == Outcome::kModelTurn);
    EXPECT_EQ(std::filesystem::exists(ran), c.outcome == Outcome::kShellRan);
    // Reads the other way round: the notices must be empty unless the outcome is a refusal.
    EXPECT_EQ(bed.sink->of(event::Kind::kNotice).empty(), c.outcome != Outcome::kRefused);
  }
}

}  // namespace
}  // namespace kestrune::control
