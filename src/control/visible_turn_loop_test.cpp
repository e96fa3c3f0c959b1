// The visible turns' loop on its own: a real turn admission, bound session and
// checkpoint manager, with doubles of the agent, the hooks' completion gate, the goal,
// a host's orchestrator and the session's run of one turn, which records what it was
// asked to run. The gate is asked only when nothing keeps it shut, sends the agent
// back at most three times with its feedback, and says in a notice whatever it could
// not judge.
#include "control/visible_turn_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/session_approvals.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"
#include "mutation/lease.h"
#include "provider/usage.h"

namespace kestrune::control {
namespace {

// The tests drive a VisibleTurnLoop through LoopFixture, which joins the doubles to a real
// admission, bound session and checkpoint manager. Its run_turn records each request in ran and
// then calls during_turn, where a test can inject an error, a cancel or a bypass. The scripted
// hooks keep each payload they are shown, the goal counts continuations and stops, and the sink
// collects notices. A test sets up the fixture, runs a turn and compares these records, so what
// the loop did is read from its effects on the doubles.
class LoopAgentDouble final : public VisibleTurnAgent {
 public:
  std::shared_ptr<const provider::Usage> LastUsage() const override {
    std::lock_guard lock(mu);
    return usage;
  }
  std::string LastAssistantText() const override { return "the answer"; }
  std::pair<std::string, bool> ImageGenerationModel() const override { return {"", image.load()}; }

  mutable std::mutex mu;
  std::shared_ptr<const provider::Usage> usage;
  std::atomic<bool> image{false};
};

// A hook runner whose completion gate answers from a script and keeps what it was shown.
class ScriptedGateHooks final : public SessionHooks, public CompletionGateHooks {
 public:
  bool Configured() const override { return true; }
  std::vector<std::string> SessionStart(const Context&) override { return {}; }
  void SessionEnd(const Context&) override {}
  PromptVerdict PromptSubmit(const Context&, std::string_view, int64_t) override { return {}; }
  void Stop(const Context&, std::string_view, int64_t) override {}
  // The runner is its own gate, so with this double the hooks never keep the gate shut and other
  // conditions decide.
  CompletionGateHooks* CompletionGates() override { return this; }
  bool HasCompletionGate() const override { return true; }
  CompletionVerdict CompletionGate(const Context&, const CompletionGatePayload& payload) override {
    // Recorded before the verdict is chosen, so the size of shown is the number of times the gate
    // was asked.
    shown.push_back(payload);
    // With no script the gate passes, which suits tests that only care about the turn itself.
    if (verdicts.empty()) return {"pass", "", ""};
    CompletionVerdict v = verdicts.front();
    // The last verdict is never popped, so it repeats: a script of a single "incomplete" answers
    // every judgement, which is what drives the loop to its limit.
    if (verdicts.size() > 1) verdicts.pop_front();
    return v;
  }
  std::deque<CompletionVerdict> verdicts;
  std::vector<CompletionGatePayload> shown;
};

// One object fills both roles the loop knows: Continue is reached through the collaborators and
// StopActive through parts.goals, so both counts can be checked in one place.
class CountingGoal final : public GoalContinuation, public GoalBinding {
 public:
  Error Continue(const Context&) override {
    continued++;
    return {};
  }
  void SetStatePath(std::string_view) override {}
  void StopActive() override { stopped++; }
  int continued = 0, stopped = 0;
};

class RecordingOrchestrator final : public TurnOrchestrator {
 public:
  Error RunVisibleTurn(const Context&, const VisibleTurn& turn) override {
    turns.push_back(turn);
    return {};
  }
  Error RunGoalLoop(const Context&, std::string_view text, std::string_view raw) override {
    // Joining the two with a bar makes a swap of text and raw visible in the comparison.
    loops.emplace_back(std::string(text) + "|" + std::string(raw));
    return {};
  }
  std::vector<VisibleTurn> turns;
  std::vector<std::string> loops;
};

class LoopNotices final : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    // Other kinds of event are dropped, so Texts can be compared whole with the expected notices.
    if (e.kind != event::Kind::kNotice) return;
    std::lock_guard lock(mu_);
    texts_.push_back(e.text);
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Filled by position in run_turn, so the member order matters: synthetic comes second here,
// although it is the last argument of the callback. The defaults let the later members be left
// out.
struct RanTurn {
  std::string prompt;
  bool synthetic = false;
  std::string raw{}, display{}, original{};
};

// Member order is part of the setup. The lease and the admission come before the bound session
// built from them, and the loop comes last, so it is destroyed first, while the objects it points
// to and the fixture its callbacks capture still exist.
struct LoopFixture {
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  CheckpointManager checkpoints{lease};
  std::shared_ptr<LoopAgentDouble> agent = std::make_shared<LoopAgentDouble>();
  std::shared_ptr<LoopNotices> sink = std::make_shared<LoopNotices>();
  std::shared_ptr<ScriptedGateHooks> hooks = std::make_shared<ScriptedGateHooks>();
  std::shared_ptr<CountingGoal> goal = std::make_shared<CountingGoal>();
  std::shared_ptr<GateBypassNote> bypass = std::make_shared<GateBypassNote>();
  // Kept writable here, while the loop sees the same flag through a pointer to const.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> question{false};
  std::vector<RanTurn> ran;
  // What a turn does besides being recorded; its error ends the loop.
  std::function<Error(const Context&)> during_turn;
  std::unique_ptr<VisibleTurnLoop> loop;

  explicit LoopFixture(std::shared_ptr<TurnOrchestrator> orchestrator = nullptr) {
    // No job manager and no approvals are set, so running_jobs stays empty and a pending approval
    // can come only from the question flag.
    VisibleTurnLoop::Parts parts;
    parts.agent = agent;
    parts.sink = sink;
    parts.hooks = hooks;
    parts.orchestrator = std::move(orchestrator);
    parts.goals = goal;
    parts.bypass = bypass;
    parts.closing = closing;
    parts.admission = &admission;
    parts.bound = &bound;
    parts.checkpoints = &checkpoints;
    parts.workspace_root = "/work/space";
    parts.question_pending = [this] { return question.load(); };
    parts.run_turn = [this](const Context& ctx, const std::string& prompt, const std::string& raw,
                            const std::string& display, const std::string& original, bool synthetic) {
      // Recorded before during_turn runs, so that callback can tell from ran.size() which turn it
      // is in: 1 for the visible turn, 2 for the first continuation.
      ran.push_back({prompt, synthetic, raw, display, original});
      return during_turn ? during_turn(ctx) : Error{};
    };
    // The number grows with each recorded turn: 10 after the visible turn, 20 after one
    // continuation. A payload showing 10 after several turns therefore proves the number was taken
    // before the continuations.
    parts.turn_number = [this] { return static_cast<int64_t>(ran.size()) * 10; };
    // Given at construction, this goal is also the default that SetOrchestration falls back to.
    parts.orchestration.goal = goal;
    loop = std::make_unique<VisibleTurnLoop>(std::move(parts));
  }
  Error Visible(const Context& ctx = Context::Background()) {
    return loop->Orchestrate(ctx, "do it", "do it", "shown", "");
  }
};

// Only the first sentence of the loop's instruction, so the wording after it can change without
// touching the test; the feedback at the end is checked separately.
constexpr std::string_view kFeedbackPrefix = "Local completion gate reports the visible task is incomplete.";

TEST(VisibleTurnLoopOwner, TheGatesVerdictsSendTheAgentBackAtMostThreeTimesAndSayWhatTheyCouldNotJudge) {
  struct Case {
    std::string name;
    std::vector<CompletionVerdict> verdicts;
    size_t turns;  // the visible turn and the continuations the gate asked for
    std::vector<std::string> notices;
  };
  // The verdict's strings are action, feedback and warning. Always incomplete gives four turns,
  // the visible one and three continuations, and its notice comes from the fourth judgement. The
  // fail-open case with a blank warning expects no notice at all.
  const std::vector<Case> cases = {
      {"pass", {{"pass", "", ""}}, 1, {}},
      {"incomplete then pass", {{"incomplete", "  add the test  ", ""}, {"pass", "", ""}}, 2, {}},
      {"always incomplete", {{"incomplete", "more", ""}}, 4,
       {"completion gate continuation limit reached; accepting the latest answer"}},
      {"fail-open with a warning", {{"fail-open", "", "gate timed out"}}, 1, {"gate timed out"}},
      {"fail-open without one", {{"fail-open", "", "  "}}, 1, {}},
      {"unknown", {{"maybe", "", ""}}, 1,
       {"completion gate returned an unknown verdict; completion gate was skipped"}},
      {"empty feedback", {{"incomplete", " \n ", ""}}, 1,
       {"completion gate returned empty feedback; completion gate was skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.hooks->verdicts.assign(c.verdicts.begin(), c.verdicts.end());
    // An Error converts to true when it holds a failure, so this asserts success: no verdict, not
    // even an unknown one, turns into an error of the turn.
    EXPECT_FALSE(f.Visible());
    ASSERT_EQ(f.ran.size(), c.turns);
    EXPECT_EQ(f.ran[0].prompt, "do it");
    EXPECT_FALSE(f.ran[0].synthetic);
    // Starts at 1 because entry 0 is the user's own turn, checked above as not synthetic.
    for (size_t i = 1; i < f.ran.size(); i++) {
      EXPECT_TRUE(f.ran[i].synthetic);
      EXPECT_TRUE(f.ran[i].prompt.starts_with(kFeedbackPrefix)) << f.ran[i].prompt;
      // Only two scripts lead to continuations. The padded "  add the test  " must arrive trimmed,
      // directly after the blank line that ends the instruction.
      const std::string feedback = c.verdicts[0].feedback == "more" ? "more" : "add the test";
      EXPECT_TRUE(f.ran[i].prompt.ends_with("\n\n" + feedback)) << f.ran[i].prompt;
    }
    // The goal continues after every turn that ran.
    EXPECT_EQ(f.goal->continued, static_cast<int>(c.turns));
    // Compares the full list, so the silent outcomes also prove that nothing was said.
    EXPECT_EQ(f.sink->Texts(), c.notices);
    // Each judgement is shown the number of the visible turn, not of a continuation.
    ASSERT_FALSE(f.hooks->shown.empty());
    for (const auto& payload : f.hooks->shown) {
      EXPECT_EQ(payload.visible_turn, 10);
      EXPECT_EQ(payload.last_assistant_text, "the answer");
      EXPECT_EQ(payload.workspace_root, "/work/space");
      EXPECT_FALSE(payload.pending_approval);
      EXPECT_TRUE(payload.changed_paths.empty());
      EXPECT_TRUE(payload.running_jobs.empty());
    }
  }
}

// Each row shuts the gate in one way, and the turn must still run and succeed. The goal continues
// in all of them but the image session, where the loop returns before reaching it.
TEST(VisibleTurnLoopOwner, NothingAsksTheGateWhileSomethingKeepsItShut) {
  struct Case {
    std::string name;
    std::function<void(LoopFixture&)> shut;
    int continued = 1;
  };
  auto refusal = std::make_shared<provider::Usage>();
  // The spaces and the capital letter check that the finish reason is trimmed and compared without
  // case.
  refusal->finish_reason = " Refusal ";
  const std::vector<Case> cases = {
      {"a bypass marked during the turn",
       [](LoopFixture& f) {
         // The mark has to be made inside the turn: one made before it would be wiped when
         // Orchestrate clears the note.
         f.during_turn = [&f](const Context&) {
           f.loop->MarkBypass("user denied an approval request");
           return Error{};
         };
       }},
      {"closing", [](LoopFixture& f) { f.closing->store(true); }},
      {"a question waits", [](LoopFixture& f) { f.question = true; }},
      {"the model refused",
       [refusal](LoopFixture& f) {
         // Takes the same mutex LastUsage reads under.
         std::lock_guard lock(f.agent->mu);
         f.agent->usage = refusal;
       }},
      {"an image session", [](LoopFixture& f) { f.agent->image = true; }, /*continued=*/0},
      {"admission closed", [](LoopFixture& f) { (void)f.admission.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // An incomplete verdict makes a leak visible twice: if the gate were asked, a payload would be
    // recorded and a second turn would run.
    f.hooks->verdicts = {{"incomplete", "again", ""}};
    c.shut(f);
    EXPECT_FALSE(f.Visible());
    EXPECT_EQ(f.ran.size(), 1u);
    EXPECT_TRUE(f.hooks->shown.empty());
    EXPECT_EQ(f.goal->continued, c.continued);
  }

  // A bypass left from before is forgotten when the next visible turn begins.
  LoopFixture f;
  f.loop->MarkBypass("user question remained unresolved");
  EXPECT_EQ(f.loop->Bypass(), "user question remained unresolved");
  EXPECT_FALSE(f.Visible());
  // The gate was asked once, so the old reason no longer kept it shut; the empty script then
  // passed.
  EXPECT_EQ(f.hooks->shown.size(), 1u);
  EXPECT_EQ(f.loop->Bypass(), "");
  EXPECT_TRUE(f.loop->GateEligible(Context::Background()));
  // The same loop was eligible a moment ago under a live context, so the cancelled context alone
  // accounts for the refusal here.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(f.loop->GateEligible(done));
}

// Covers three failures: one under a live context, one under a context cancelled beforehand, and
// one where the context ends during a continuation. Only the last two may stop the goal.
TEST(VisibleTurnLoopOwner, AFailedTurnStopsTheGoalOnlyWhenItsContextEnded) {
  LoopFixture f;
  f.during_turn = [](const Context&) { return Error::New("model down"); };
  // The error comes back unchanged, and the goal is neither stopped nor continued, because a
  // failed turn returns before the continuation.
  EXPECT_EQ(f.Visible().Text(), "model down");
  EXPECT_EQ(f.goal->stopped, 0);
  EXPECT_EQ(f.goal->continued, 0);

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // Wrapped with %w so that Is still finds the cancellation underneath the added text.
  f.during_turn = [](const Context&) { return Errorf("run: %w", kErrCanceled); };
  EXPECT_TRUE(f.Visible(done).Is(kErrCanceled));
  EXPECT_EQ(f.goal->stopped, 1);

  // A continuation the gate asked for that fails the same way stops it too.
  LoopFixture g;
  // The first turn succeeds, this verdict asks for a second, and the second cancels the context
  // and fails.
  g.hooks->verdicts = {{"incomplete", "again", ""}};
  auto [ending, end] = WithCancel(Context::Background());
  // The init capture copies the cancel function into the callback, which can then end the context
  // from inside the turn. With ran.size() at 1 it returns success; at 2 it cancels.
  g.during_turn = [&g, end = end](const Context&) {
    if (g.ran.size() < 2) return Error{};
    end();
    return Errorf("run: %w", kErrCanceled);
  };
  EXPECT_TRUE(g.loop->Orchestrate(ending, "do it", "do it", "", "").Is(kErrCanceled));
  EXPECT_EQ(g.ran.size(), 2u);
  // Exactly one stop: the failed continuation returns at once, so nothing further in the loop can
  // stop the goal again.
  EXPECT_EQ(g.goal->stopped, 1);
}

// The loop is the session's own orchestrator: a visible turn handed to it is the
// session's orchestrated turn, with its text as its raw text when it names none, the
// goal continuing after it; with a host's orchestrator the host's runs it instead.
TEST(VisibleTurnLoopOwner, TheLoopIsTheSessionsOwnOrchestratorOfAVisibleTurn) {
  struct RawRow {
    std::string sent, raw, want_raw;
  };
  // The first row names no raw text and gets the sent text in its place. The second sends added
  // context and must keep its shorter raw text "sent".
  for (const RawRow& row : std::vector<RawRow>{{"sent", "", "sent"}, {"context\n\nsent", "sent", "sent"}}) {
    SCOPED_TRACE(row.sent);
    LoopFixture f;
    // Called through the base interface, as a caller that knows only a TurnOrchestrator would, so
    // the override itself is exercised.
    TurnOrchestrator& own = *f.loop;
    VisibleTurn turn{row.sent, "shown", {}};
    turn.raw = row.raw;
    turn.original = "before";
    EXPECT_FALSE(own.RunVisibleTurn(Context::Background(), turn));
    ASSERT_EQ(f.ran.size(), 1u);
    EXPECT_EQ(f.ran[0].prompt, row.sent);
    EXPECT_EQ(f.ran[0].raw, row.want_raw);
    EXPECT_EQ(f.ran[0].display, "shown");
    EXPECT_EQ(f.ran[0].original, "before");
    EXPECT_FALSE(f.ran[0].synthetic);
    EXPECT_EQ(f.goal->continued, 1);
  }
  auto host = std::make_shared<RecordingOrchestrator>();
  LoopFixture hosted(host);
  TurnOrchestrator& own = *hosted.loop;
  EXPECT_FALSE(own.RunVisibleTurn(Context::Background(), VisibleTurn{"sent", "shown", {}}));
  ASSERT_EQ(host->turns.size(), 1u);
  EXPECT_EQ(host->turns[0].displayed, "shown");
  // The host's orchestrator takes the turn over completely: the session's own run_turn is never
  // called.
  EXPECT_TRUE(hosted.ran.empty());
}

// First checks what reaches a host's orchestrator through RunVisible and RunGoalLoop, then that
// the same entry point falls back to the session's own turn, and last how replaced collaborators
// are merged.
TEST(VisibleTurnLoopOwner, AHostsOrchestratorRunsTheVisibleTurnsAndTheGoalLoop) {
  auto orchestrator = std::make_shared<RecordingOrchestrator>();
  LoopFixture f(orchestrator);
  EXPECT_FALSE(f.loop->RunVisible(Context::Background(), "sent", "sent", "shown", "before"));
  // Here the raw text differs from what is sent, so it must be passed on; in the call before it
  // the two are equal and the host sees it empty.
  EXPECT_FALSE(f.loop->RunVisible(Context::Background(), "context\n\nsent", "sent", "", ""));
  EXPECT_FALSE(f.loop->RunGoalLoop(Context::Background(), "text", "raw"));
  ASSERT_EQ(orchestrator->turns.size(), 2u);
  EXPECT_EQ(orchestrator->turns[0].sent, "sent");
  EXPECT_EQ(orchestrator->turns[0].raw, "");  // the same as what was sent
  EXPECT_EQ(orchestrator->turns[0].displayed, "shown");
  EXPECT_EQ(orchestrator->turns[0].original, "before");
  EXPECT_EQ(orchestrator->turns[1].raw, "sent");
  EXPECT_EQ(orchestrator->loops, std::vector<std::string>{"text|raw"});
  EXPECT_TRUE(f.ran.empty());

  // Without one, a goal loop is a visible turn of the session's own.
  LoopFixture own;
  // Without a host this goes from RunGoalLoop through RunVisible to Orchestrate, so it also
  // continues the fixture's goal once, which the last count below relies on.
  EXPECT_FALSE(own.loop->RunGoalLoop(Context::Background(), "text", "raw"));
  ASSERT_EQ(own.ran.size(), 1u);
  EXPECT_EQ(own.ran[0].prompt, "text");
  EXPECT_FALSE(own.ran[0].synthetic);

  // A host's collaborators without a goal keep the loop's own goal.
  Orchestration parts;
  parts.research = nullptr;
  // The goal in parts is still null, so the loop fills in the one it was built with.
  own.loop->SetOrchestration(parts);
  EXPECT_EQ(own.loop->Collaborators().goal, own.goal);
  auto other = std::make_shared<CountingGoal>();
  // SetOrchestration takes its argument by value, so filling in the default goal did not change
  // parts, and it can be reused with another goal.
  parts.goal = other;
  own.loop->SetOrchestration(parts);
  // The new goal takes effect from the next turn and receives this continuation instead of the
  // default one.
  EXPECT_FALSE(own.Visible());
  EXPECT_EQ(other->continued, 1);
  EXPECT_EQ(own.goal->continued, 1);  // only the first turn's
}

}  // namespace
}  // namespace kestrune::control
