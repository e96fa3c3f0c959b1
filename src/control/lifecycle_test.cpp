/*
 * Checks how a controller is built, bound to a session file, runs turns and shuts down. The tests
 * put a Fixture around a controller, where needed with recording fakes in its ControllerOptions,
 * drive it through its own calls and compare what the fakes and the event sink collected. Options
 * are moved into the fixture, so a test keeps its own shared pointer to a fake it reads later.
 * Where work runs on another thread, a latch or a poll bounded by kBound makes sure it is under
 * way before the next step depends on it. An Error converts to true when it is set, so
 * ASSERT_FALSE around a call means that the call succeeded.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent/store/branch_meta.h"
#include "control/admission.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/session_rewinds.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "jobs/manager.h"
#include "mutation/lease.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using testing::kBound;
using testing::CountingHooks;
using testing::Latch;
using namespace std::chrono_literals;

// Stands in for the checkpoint and the goal binding at once, so one object can be given to both
// options and show that a single publication reached both.
struct RecordingBindings : CheckpointBinding, GoalBinding {
  void Rebind(std::string_view journal_dir, std::string_view root, std::string_view path) override {
    std::lock_guard lock(mu);
    // The three arguments are joined into one string so that a test compares them in one go, for
    // example "/s/tab.ckpt|/w|/s/tab.jsonl".
    journals.push_back(std::string(journal_dir) + "|" + std::string(root) + "|" + std::string(path));
  }
  void SetStatePath(std::string_view path) override {
    std::lock_guard lock(mu);
    goal_paths.emplace_back(path);
  }
  void StopActive() override { stops++; }
  std::mutex mu;
  std::vector<std::string> journals, goal_paths;
  std::atomic<int> stops{0};
};

// A reject service that keeps the reasons and paths it is handed and always fails to close, so a
// test can see that the failure does not stop the rest of the shutdown.
struct FakeReject : RejectService {
  explicit FakeReject(std::shared_ptr<mutation::Lease> l) : lease(std::move(l)) {}
  std::shared_ptr<mutation::Lease> MutationLease() const override { return lease; }
  void Rebind(std::string_view path) override { rebinds.emplace_back(path); }
  void Retire(std::string_view reason) override { retired.emplace_back(reason); }
  Error Close() override {
    closes++;
    return Error::New("journal busy");  // logged; closing goes on
  }
  // The lease the controller compares with its own when it is built; a different one makes New
  // fail.
  std::shared_ptr<mutation::Lease> lease;
  std::vector<std::string> rebinds, retired;
  int closes = 0;
};

TEST(ControllerNew, LeaseRules) {
  auto a = mutation::NewLease();
  auto b = mutation::NewLease();
  {  // the executor's lease is the controller's
    Fixture f({}, a);
    EXPECT_EQ(f.ctl->Bound().Lease(), a);
  }
  {
    ControllerOptions opts;
    opts.MutationLease = a;
    Fixture f(std::move(opts), a);
    EXPECT_EQ(f.ctl->Bound().Lease(), a);
  }
  {  // no executor and no lease: a fresh one
    ControllerOptions opts;
    auto built = New(std::move(opts));
    ASSERT_TRUE(built.has_value());
    EXPECT_NE((*built)->Bound().Lease(), nullptr);
    (*built)->Send("nobody runs this");  // no runner: the turn fails, nothing aborts
  }
  // The fixture's executor holds lease a in each row. Row one fails on the options' lease b. Row
  // two agrees on a, so only the reject service is at odds. Row three names no lease in the
  // options, so the reject service's b is measured against the executor's a.
  struct Case {
    std::shared_ptr<mutation::Lease> options_lease;
    std::shared_ptr<mutation::Lease> reject_lease;
    std::string want;
  } cases[] = {
      {b, nullptr, "control: executor and controller mutation leases differ"},
      {a, b, "control: reject service and controller mutation leases differ"},
      {nullptr, b, "control: reject service and controller mutation leases differ"},
  };
  for (const auto& c : cases) {
    // This controller is built without trouble; it is here for its agent, which the second New
    // below takes as executor.
    Fixture f({}, a);
    ControllerOptions opts;
    opts.Executor = f.agent;
    opts.MutationLease = c.options_lease;
    if (c.reject_lease) opts.RejectService = std::make_shared<FakeReject>(c.reject_lease);
    int handler_calls = 0;
    opts.OnCheckpointBindingChanged = [&] { handler_calls++; };
    auto built = New(std::move(opts));
    ASSERT_FALSE(built.has_value()) << c.want;
    EXPECT_EQ(built.error().Text(), c.want);
    EXPECT_EQ(handler_calls, 0);  // nothing was built
  }
}

// A ".jsonl" ending is replaced by each side file's ending, while another extension is kept and
// added to: "/s/tab.log" gives "/s/tab.log.ckpt". An empty session path gives empty side paths,
// not bare endings such as ".ckpt".
TEST(ControllerBinding, SidePathsFollowTheSessionFile) {
  struct Case {
    std::string path, guardian, goal, journal;
  } cases[] = {
      {"", "", "", ""},
      {"/s/tab.jsonl", "/s/tab.guardian.jsonl", "/s/tab.goal-state.json", "/s/tab.ckpt"},
      {"/s/tab.log", "/s/tab.log.guardian.jsonl", "/s/tab.log.goal-state.json", "/s/tab.log.ckpt"},
  };
  for (const auto& c : cases) {
    auto bindings = std::make_shared<RecordingBindings>();
    ControllerOptions opts;
    opts.SessionPath = c.path;
    opts.WorkspaceRoot = "/w";
    opts.Checkpoints = bindings;
    opts.Goals = bindings;
    int handler_calls = 0;
    opts.OnCheckpointBindingChanged = [&] { handler_calls++; };
    Fixture f(std::move(opts));
    // Building the controller publishes the first binding, so the handler has run once even when
    // the session path is empty.
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(f.ctl->Bound().GuardianPath(), c.guardian);
    // Comparing whole vectors also proves that each binding was told exactly once.
    EXPECT_EQ(bindings->goal_paths, std::vector<std::string>{c.goal});
    EXPECT_EQ(bindings->journals, std::vector<std::string>{c.journal + "|/w|" + c.path});
  }
}

TEST(ControllerBinding, PublicationInvalidatesPlans) {
  auto jobs = jobs::NewManager(event::Discard());
  fileutil::testing::TempDir tmp;
  ControllerOptions opts;
  opts.Jobs = jobs;
  int handler_calls = 0;
  opts.OnCheckpointBindingChanged = [&] { handler_calls++; };
  Fixture f(std::move(opts));
  // These plans belong to the first binding; the publication below turns them stale.
  for (int i = 0; i < 100; ++i) f.ctl->Rewinds().AddPlan("plan-" + std::to_string(i));
  ASSERT_FALSE(f.ctl->Publication().Publish(nullptr, tmp.Join("a.jsonl"), false));
  // The second batch brings the total to 130, two more than the stale list keeps.
  for (int i = 100; i < 130; ++i) f.ctl->Rewinds().AddPlan("plan-" + std::to_string(i));
  ASSERT_FALSE(f.ctl->Publication().Publish(nullptr, tmp.Join("b.jsonl"), false));
  // One call comes from construction and one from each of the two publications.
  EXPECT_EQ(handler_calls, 3);
  auto stale = f.ctl->Rewinds().StalePlans();
  // Stale plans pile up across publications, oldest first, and the list holds 128. Of plan-0 to
  // plan-129 the two oldest are dropped, which leaves plan-2 at the front.
  ASSERT_EQ(stale.size(), 128u);
  EXPECT_EQ(stale.front(), "plan-2");
  EXPECT_EQ(stale.back(), "plan-129");
  EXPECT_EQ(f.ctl->SessionPath(), tmp.Join("b.jsonl"));
  EXPECT_EQ(agent::BranchID(f.ctl->Bound().Path()), "b");
  // A binding that brings its transcript hands it to the executor.
  auto loaded = agent::NewSession("loaded");
  // The path is the one already bound; publishing it again still counts as a publication and
  // raises the handler count to four.
  ASSERT_FALSE(f.ctl->Publication().Publish(loaded, tmp.Join("b.jsonl"), true));
  EXPECT_EQ(f.agent->Session(), loaded);

  // Without the lease nothing changes.
  ASSERT_FALSE(
      f.ctl->Bound().Lease()->Block("reject-bind-0123456789abcdef01234567", Error::New("recovering")));
  // The refusal has to come before any state moves: the path stays at b.jsonl and the handler
  // count stays at four.
  Error err = f.ctl->Publication().Publish(nullptr, tmp.Join("c.jsonl"), false);
  EXPECT_TRUE(err.Is(mutation::kErrMutationBlocked)) << err.Text();
  EXPECT_EQ(f.ctl->SessionPath(), tmp.Join("b.jsonl"));
  EXPECT_EQ(handler_calls, 4);
}

// Keeps each autosave open for 5 ms with active raised, so that a shutdown which returns in the
// middle of a save can be caught by reading active.
struct SlowSnapshots : Snapshotter {
  void Autosave(const Context&) override {
    active++;
    saves++;
    std::this_thread::sleep_for(5ms);
    active--;
  }
  Error SnapshotActivity(const Context&) override { return {}; }
  std::atomic<int> active{0}, saves{0};
};

TEST(ControllerClose, QuiesceWaitsForBodyAndAutosave) {
  auto snapshots = std::make_shared<SlowSnapshots>();
  ControllerOptions opts;
  opts.Snapshots = snapshots;
  // The interval is shorter than the 5 ms a save takes, which makes it likely that a save is in
  // progress when quiescing begins.
  opts.AutosaveInterval = 1ms;
  Fixture f(std::move(opts));
  std::atomic<bool> returned{false}, parked_ran{false};
  ASSERT_EQ(f.ctl->Turns().Admit(
                [&](const Context& ctx) {
                  // The body ends only after cancellation and then lingers for 10 ms before it
                  // sets returned. A quiesce that cancelled without waiting for the body would
                  // find returned still false.
                  ctx.Wait();
                  std::this_thread::sleep_for(10ms);
                  returned = true;
                  return ctx.Err();
                },
                false, false, "running"),
            kAccepted);
  ASSERT_EQ(
      f.ctl->Turns().Admit([&](const Context&) { return parked_ran = true, Error{}; }, true, false, "parked"),
      kQueued);
  auto until = std::chrono::steady_clock::now() + kBound;
  while (snapshots->saves.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // Without at least one save having begun, the later check that none is active would prove
  // nothing.
  ASSERT_GT(snapshots->saves.load(), 0);

  f.ctl->Quiescer()->QuiesceForeground();
  // Both values are read straight after the call, with no further waiting, because the call itself
  // promises that the body and the autosave are finished.
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(snapshots->active.load(), 0);
  EXPECT_EQ(f.ctl->Turns().Admit([](const Context&) { return Error{}; }, true, false, "late"), kClosed);
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  ASSERT_TRUE(f.WaitIdle());
  auto done = f.sink->of(event::Kind::kTurnDone);
  // The single event belongs to the running turn; the parked one is dropped without an event of
  // its own.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].run_outcome, "cancelled");
  EXPECT_FALSE(parked_ran.load());
}

// A job of the real job manager running a real process; gives the process id.
pid_t StartSleeper(jobs::Manager& jobs, const std::string& pid_file) {
  jobs.Start("bash", "sleep", [pid_file](const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
    // The shell writes its own process id and then execs sleep, which keeps that id. The number in
    // the file is therefore the sleeping process itself and not a parent shell.
    auto cmd = std::make_shared<proc::Command>(
        ctx, "bash", std::vector<std::string>{"-c", "echo $$ > '" + pid_file + "'; exec sleep 60"});
    cmd->std_out = proc::Stdio::To(out);
    proc::RunOptions options;
    options.track = true;
    return jobs::JobOutcome{"", proc::RunCommand(ctx, cmd, options).err};
  });
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    // The file can exist before echo has written to it; the read then fails and the loop tries
    // again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(1ms);
  }
  // Zero means that no id turned up in time. Callers must check for it, because kill with process
  // id 0 addresses the caller's own process group.
  return 0;
}

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone counts as gone;
// a process that has exited but is not yet reaped still exists, so this also waits for the
// reaping.
bool GoneWithin(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Closing works whatever state the lease is in: only holding it is skipped.
TEST(ControllerClose, EveryCloseOnceWhateverTheLease) {
  enum LeaseState { kFree, kBlocked, kLeaseClosed };
  // Three ways to shut down. The first two end the session and so run its end hook; kRelease frees
  // the same resources but leaves the session open, hence its want_session_end of 0.
  enum Op { kClose, kAfterDestroy, kRelease };
  struct Case {
    Op op;
    LeaseState lease;
    int want_session_end;
  } cases[] = {
      {kClose, kFree, 1},          {kClose, kBlocked, 1},        {kClose, kLeaseClosed, 1},
      {kAfterDestroy, kFree, 1},   {kAfterDestroy, kBlocked, 1}, {kRelease, kBlocked, 0},
      {kRelease, kLeaseClosed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " lease " << c.lease);
    fileutil::testing::TempDir tmp;
    auto lease = mutation::NewLease();
    auto jobs = jobs::NewManager(event::Discard());
    auto hooks = std::make_shared<CountingHooks>();
    auto reject = std::make_shared<FakeReject>(lease);
    int cleanups = 0, handler_calls = 0;
    ControllerOptions opts;
    opts.MutationLease = lease;
    opts.Jobs = jobs;
    opts.Hooks = hooks;
    opts.RejectService = reject;
    opts.Cleanup = [&] { cleanups++; };
    opts.OnCheckpointBindingChanged = [&] { handler_calls++; };
    Fixture f(std::move(opts), lease);
    ASSERT_FALSE(f.ctl->Run(Context::Background(), "hello"));  // the session starts
    EXPECT_EQ(hooks->starts.load(), 1);
    pid_t pid = StartSleeper(*jobs, tmp.Join("pid"));
    ASSERT_GT(pid, 0);
    // The lease is put into its state only now, so the run and the job above started while it was
    // free.
    if (c.lease == kBlocked) {
      ASSERT_FALSE(lease->Block("reject-" + std::string(48, 'a'), Error::New("crashed")));
    }
    if (c.lease == kLeaseClosed) lease->Close();

    // Each operation runs twice; the counts below must come out as if it had run once.
    for (int i = 0; i < 2; ++i) {
      if (c.op == kClose) f.ctl->Close();
      if (c.op == kAfterDestroy) f.ctl->CloseAfterDestroy();
      if (c.op == kRelease) f.ctl->ReleaseResources();
    }
    EXPECT_EQ(hooks->ends.load(), c.want_session_end);
    EXPECT_EQ(reject->retired, std::vector<std::string>{"controller close"});
    // Close reported an error the first time, and the second round still does not try it again.
    EXPECT_EQ(reject->closes, 1);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(handler_calls, 2);  // New, then the close
    EXPECT_EQ(f.ctl->Turns().Admit([](const Context&) { return Error{}; }, false, false, "x"), kClosed);
    // Shutdown has to end the job's real process, not merely forget the job.
    EXPECT_TRUE(GoneWithin(pid));
  }
}

// Tells the two ways of resolving references apart: the open one is counted and yields file
// content, the scoped one keeps the text and yields an empty context with a note.
struct RecordingComposer : InputComposer {
  ResolvedRefs ResolveRefs(const Context&, std::string_view) override {
    open_refs++;
    return {"<file>/etc/hostname</file>", {}};
  }
  ResolvedRefs ResolveScopedRefs(const Context&, std::string_view text) override {
    scoped.emplace_back(text);
    return {"", {"@/etc/hostname — not available here"}};
  }
  std::string Compose(std::string_view text) override { return std::string(text); }
  std::vector<std::string> scoped;
  std::atomic<int> open_refs{0};
};

// Goal loops stop between entered and release, which lets a test act while a turn is certainly
// running. Visible turns are recorded at once as sent, displayed and reference context.
struct BlockingOrchestrator : TurnOrchestrator {
  Error RunVisibleTurn(const Context&, const VisibleTurn& turn) override {
    std::lock_guard lock(mu);
    visible.push_back(turn.sent + "|" + turn.displayed + "|" + turn.refs.context);
    return {};
  }
  Error RunGoalLoop(const Context&, std::string_view text, std::string_view) override {
    entered.Open();
    release.Wait();
    // The lock is taken only after the wait; held across it, it would block RunVisibleTurn and any
    // test reading the records.
    std::lock_guard lock(mu);
    loops.emplace_back(text);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> visible, loops;
  Latch entered, release;
};

// The chat turn runs in the caller's task; turns parked meanwhile wait until its
// caller starts them. Steering text the running turn cannot take becomes a turn of
// its own, whose references are resolved as a restricted front end's.
TEST(ControllerTurns, RunTurnAndSteeringFallback) {
  auto composer = std::make_shared<RecordingComposer>();
  auto orchestrator = std::make_shared<BlockingOrchestrator>();
  ControllerOptions opts;
  opts.Composer = composer;
  opts.Orchestrator = orchestrator;
  Fixture f(std::move(opts));
  // Starts as an error, so the later check passes only if RunTurn really returned success.
  Error chat_err = Error::New("not run");
  // RunTurn does not return until the turn is over, so it needs a thread of its own here.
  std::thread chat([&] { chat_err = f.ctl->RunTurn(Context::Background(), "from chat"); });
  ASSERT_TRUE(orchestrator->entered.Wait());
  // A second chat turn is turned away at once and is not parked.
  EXPECT_TRUE(f.ctl->RunTurn(Context::Background(), "second chat").Is(kErrTurnRunning));
  f.ctl->Steer("see @/etc/hostname");  // no executor turn runs to take it
  orchestrator->release.Open();
  chat.join();
  EXPECT_FALSE(chat_err);
  EXPECT_FALSE(f.ctl->Running());
  EXPECT_TRUE(f.sink->of(event::Kind::kTurnDone).empty());
  // The chat turn's end did not start the steered turn; it waits for this call, and the result
  // shows that there was one to start.
  ASSERT_TRUE(f.ctl->Turns().StartParked());
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(f.sink->of(event::Kind::kTurnDone).size(), 1u);  // the steered turn's, none for the chat turn
  EXPECT_EQ(composer->scoped, std::vector<std::string>{"see @/etc/hostname"});
  EXPECT_EQ(composer->open_refs.load(), 0);
  std::lock_guard lock(orchestrator->mu);
  EXPECT_EQ(orchestrator->loops, std::vector<std::string>{"from chat"});
  // Nothing follows the last bar because the scoped resolver gave no context; the open resolver
  // would have put file content there.
  EXPECT_EQ(orchestrator->visible, std::vector<std::string>{"see @/etc/hostname|see @/etc/hostname|"});
}

// Without an orchestrator a chat turn is one run of the real executor.
TEST(ControllerTurns, RunTurnThroughTheExecutor) {
  Fixture f;
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "hello"));
  auto messages = f.agent->Session()->Snapshot();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().content, "done");
  EXPECT_FALSE(f.ctl->Running());
  EXPECT_TRUE(f.sink->of(event::Kind::kTurnDone).empty());

  // Names are trimmed, matched without regard to case and reduced to codes before they reach the
  // executor: " Chinese " becomes "zh".
  f.ctl->SetResponseLanguage(" Chinese ");
  f.ctl->SetReasoningLanguage("english");
  EXPECT_EQ(f.agent->ResponseLanguage(), "zh");
  EXPECT_EQ(f.agent->ReasoningLanguage(), "en");
}

}  // namespace
}  // namespace kestrune::control

namespace kestrune::control {
namespace {

// With no turn running, Cancel stops the goal and leaves a waiting question alone; a
// view that attaches meanwhile is shown the question again.
TEST(ControllerTurns, CancelWithoutATurnAndReplay) {
  auto bindings = std::make_shared<RecordingBindings>();
  ControllerOptions opts;
  opts.Goals = bindings;
  Fixture f(std::move(opts));
  Latch asked;
  // The hook is set before the asking thread starts, so the first request cannot slip past it.
  f.sink->on_emit = [&](const event::Event& e) {
    if (e.kind == event::Kind::kAskRequest) asked.Open();
  };
  Result<std::vector<event::AskAnswer>> answers = Fail(Error::New("not asked"));
  // Ask blocks until its question is answered, so it runs beside the test.
  std::thread agent([&] { answers = f.ctl->Ask(Context::Background(), {{"q1", "", "Go on?", {}, false}}); });
  ASSERT_TRUE(asked.Wait());
  // The sink stores an event after its hook runs.
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kAskRequest, 1));
  f.ctl->Cancel();
  EXPECT_EQ(bindings->stops.load(), 1);
  // The question outlives the cancel, and the asking thread is still blocked on it.
  EXPECT_TRUE(f.ctl->PendingPrompt());
  f.ctl->ReplayPendingPrompts();
  auto requests = f.sink->of(event::Kind::kAskRequest);
  ASSERT_EQ(requests.size(), 2u);
  // The replay sends the same question under its old id, so an answer to either copy reaches the
  // one waiting Ask.
  EXPECT_EQ(requests[1].ask.id, requests[0].ask.id);
  EXPECT_EQ(requests[1].ask.questions.at(0).prompt, "Go on?");
  EXPECT_TRUE(f.ctl->AnswerQuestion(requests[0].ask.id, {{"q1", {"yes"}}}));
  agent.join();
  ASSERT_TRUE(answers.has_value());
  // The first answer used up the question, so a second one for the same id is refused.
  EXPECT_FALSE(f.ctl->AnswerQuestion(requests[0].ask.id, {}));
}

}  // namespace
}  // namespace kestrune::control
