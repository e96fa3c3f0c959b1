// The orchestrated turn against a real executor agent over a scripted model service on
// loopback: the steps around the runner, the completion gate and its continuation
// turns, cancels and failures at each stage, plan approval and "/plan-exec", with the
// hooks, approvals, goal mode and transcript trimming standing in for what is built
// beside the controller.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "agent/gate.h"
#include "agent/prefix_shape.h"
#include "agent/store/branch_meta.h"
#include "checkpoint/records.h"
#include "control/compose_session.h"
#include "control/hook_contexts.h"
#include "control/plan_test_util.h"
#include "control/test_util.h"
#include "control/visible_turn_loop.h"
#include "fileutil/test_util.h"
#include "tool/builtin/complete_step.h"
#include "tool/builtin/text_writers.h"
#include "tool/builtin/todo_write.h"

namespace kestrune::control {
namespace {

using provider::testing::Data;
using provider::testing::Reply;
using testing::Answer;
using testing::CheckingSink;
using testing::kBound;
using testing::ToolCall;

// What the controller puts in front of the gate's feedback when it starts a continuation. The
// tests compare the runner's text with it word for word, so it must change together with the
// controller's text.
constexpr std::string_view kGateIncomplete =
    "Local completion gate reports the visible task is incomplete. Address only this feedback, preserve "
    "prior user intent, and then provide a fresh final answer:\n\n";

Reply Stream(std::string body) {
  Reply r;
  r.pieces = {std::move(body)};
  return r;
}
// Streams a chat completion in two chunks: the text with a null finish reason, then an empty delta
// that carries the finish reason and the usage, closed by the [DONE] mark. It lets a test choose
// the finish reason freely.
Reply AnswerWithFinish(std::string_view text, std::string_view finish) {
  return Stream(Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}},
                                                                    {"finish_reason", nullptr}}})}})) +
                Data(MustMarshal(Json{
                    {"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", finish}}})},
                    {"usage", Json{{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}})) +
                "data: [DONE]\n\n");
}
// complete_step for one step, with evidence the host takes as it is.
Reply SignOff(std::string_view id, std::string_view step) {
  return ToolCall(id, "complete_step",
                  Json{{"step", step},
                       {"result", "done"},
                       {"evidence", Json::array({Json{{"kind", "manual"}, {"summary", "looked at it"}}})}});
}

struct StepLog {
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu);
    return lines;
  }
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    // Walks the copy that Lines() returns and takes no lock itself. Locking mu here as well would
    // deadlock, since the mutex is not recursive.
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// Stands in for the session hooks and the completion gate in one object. What it was called with
// goes to the log or to payloads, and what it answers comes from the fields a test sets before its
// turn.
struct Hooks : SessionHooks, CompletionGateHooks {
  CompletionGateHooks* CompletionGates() override { return this; }
  bool Configured() const override { return true; }
  std::vector<std::string> SessionStart(const Context&) override { return {}; }
  void SessionEnd(const Context&) override {}
  PromptVerdict PromptSubmit(const Context& ctx, std::string_view, int64_t turn) override {
    // The flag prints as 0 or 1, so "checkpoint=1 checkpoints=1" says that the context carries a
    // checkpoint turn and that the controller already lists it when the hook runs.
    log->Add("prompt-submit turn=" + std::to_string(turn) +
             " checkpoint=" + std::to_string(agent::CheckpointTurnFromContext(ctx).present) +
             " checkpoints=" + std::to_string(ctl->Checkpoints().size()));
    if (on_prompt) on_prompt();
    return {block, block ? "blocked" : ""};
  }
  void Stop(const Context&, std::string_view last, int64_t turn) override {
    log->Add("stop turn=" + std::to_string(turn) + " " + std::string(last));
  }
  bool HasCompletionGate() const override { return gate; }
  CompletionVerdict CompletionGate(const Context&, const CompletionGatePayload& payload) override {
    log->Add("gate turn=" + std::to_string(payload.visible_turn));
    payloads.push_back(payload);
    if (on_gate) on_gate();
    // The front verdict is taken off only while another follows. With {incomplete, pass} the first
    // call gets "incomplete" and later ones "pass"; a lone "incomplete" is given again and again,
    // which is how a test reaches the continuation limit. An empty queue passes.
    CompletionVerdict v = verdicts.empty() ? CompletionVerdict{"pass", "", ""} : verdicts.front();
    if (verdicts.size() > 1) verdicts.pop_front();
    return v;
  }
  StepLog* log = nullptr;
  Controller* ctl = nullptr;
  bool block = false, gate = true;
  std::deque<CompletionVerdict> verdicts;  // the last one repeats
  std::vector<CompletionGatePayload> payloads;
  std::function<void()> on_prompt, on_gate;
};

// Approves by default and has nothing pending. The plan mode and auto-approval switches go to the
// log as well, so a test can see on which side of a run they fell.
struct Approvals : PlanApprovals {
  bool HasPending() const override { return pending; }
  Result<bool> RequestApprovalWithReason(const Context&, std::string_view tool, std::string_view subject,
                                         std::string_view args) override {
    log->Add("ask " + std::string(tool) + " subject=" + std::string(subject) + " args=" + std::string(args));
    return approve;
  }
  void PlanModeChanged(bool on) override { log->Add(on ? "plan mode on" : "plan mode off"); }
  void SetPlanAutoApproval(bool on) override { log->Add(on ? "auto-approval on" : "auto-approval off"); }
  StepLog* log = nullptr;
  bool pending = false, approve = true;
};

// One object fills several of the controller's slots, so that their steps share a log. Begin hands
// out "task-1" and "ev-1", and Failed and Done log what they find in the turn they receive, which
// shows that it was passed through unchanged.
struct Parts : GoalContinuation, TurnResearch, AutoPlanCheck, TurnTrimmer, GoalBinding, Snapshotter {
  Error Continue(const Context&) override {
    log->Add("goal continue");
    return {};
  }
  ResearchTurn Begin() override {
    log->Add("research begin");
    return {"task-1", {"ev-1"}};
  }
  void Failed(const ResearchTurn& t, std::string_view err) override {
    log->Add("research failed " + t.task_id + " " + std::string(err));
  }
  void Done(const ResearchTurn& t, std::string_view last) override {
    log->Add("research done " + t.accepted_evidence.at(0) + " " + std::string(last));
  }
  void MaybeAutoPlan(const Context&, std::string_view raw) override {
    log->Add("auto-plan " + std::string(raw));
  }
  void StripTurnMessagesAfter(size_t index) override { log->Add("strip all after " + std::to_string(index)); }
  void StripCancelledVisibleTurnMessagesAfter(size_t index) override {
    log->Add("strip cancelled visible after " + std::to_string(index));
  }
  void SetStatePath(std::string_view) override {}
  void StopActive() override { log->Add("goal stopped"); }
  void Autosave(const Context&) override {}
  Error SnapshotActivity(const Context&) override {
    log->Add("snapshot");
    return {};
  }
  StepLog* log = nullptr;
};

// Composes as the real composer does for visible turns: the queued hook contexts go
// in front of the text.
struct HookComposer : InputComposer {
  ResolvedRefs ResolveRefs(const Context&, std::string_view) override { return {}; }
  ResolvedRefs ResolveScopedRefs(const Context&, std::string_view) override { return {}; }
  std::string Compose(std::string_view text) override {
    std::string out;
    // Draining empties the queue, so a context shows up in the first text composed after it was
    // queued and not again.
    for (const auto& c : ctl->Composer().HookContextQueue()->Drain()) out += "[hook: " + c + "]\n";
    return out + std::string(text);
  }
  Controller* ctl = nullptr;
};

// What the runner was handed, and whether the session file marked the turn in flight.
struct LogRunner : agent::Runner {
  Error Run(const Context& ctx, std::string_view text) override {
    // Taken before the text is added, so the first run is call 0. cancel_at and fail_at count the
    // same way, and their default SIZE_MAX matches no call.
    const size_t call = texts.size();
    texts.emplace_back(text);
    std::string line = "runner checkpoint=" + std::to_string(agent::CheckpointTurnFromContext(ctx).present);
    // Read back from the session's file and not from memory: the mark must already be on disk when
    // the runner starts. It prints as the start index and the preserve flag, for example
    // "in-flight=1/true".
    if (auto meta = agent::LoadBranchMeta(session_path); meta && meta->found && meta->meta.in_flight_turn) {
      line += " in-flight=" + std::to_string(meta->meta.in_flight_turn->start_message_index) + "/" +
              (meta->meta.in_flight_turn->preserve_user ? "true" : "false");
    }
    log->Add(line);
    if (call == cancel_at) {
      // The cancel is requested from inside the run, so the controller has heard of it before the
      // cancelled error comes back.
      ctl->Cancel();
      return kErrCanceled;
    }
    if (call == fail_at) return Error::New("model service broke");
    if (skip_inner) return {};
    Error err = inner->Run(ctx, text);
    // Runs after the agent has answered but before the turn's closing steps, the moment at which
    // tests cancel or mark a bypass.
    if (after_run) after_run();
    return err;
  }
  agent::AgentPtr inner;
  Controller* ctl = nullptr;
  StepLog* log = nullptr;
  std::string session_path;
  std::vector<std::string> texts;
  size_t cancel_at = SIZE_MAX, fail_at = SIZE_MAX;
  bool skip_inner = false;  // a run that adds nothing to the transcript
  std::function<void()> after_run;
};

// A controller over a real executor whose model service answers with the script,
// then "done" to every further request.
struct Orch {
  // The order of the members matters: ws and session_path are made from tmp, which must be
  // declared before them.
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string session_path = tmp.Join("tab.jsonl");
  StepLog log;
  provider::testing::SSEServer server;
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>();
  std::shared_ptr<Parts> parts = std::make_shared<Parts>();
  std::shared_ptr<HookComposer> composer = std::make_shared<HookComposer>();
  std::shared_ptr<LogRunner> runner = std::make_shared<LogRunner>();
  agent::AgentPtr agent;
  std::shared_ptr<Controller> ctl;

  explicit Orch(std::vector<Reply> script = {}, ControllerOptions opts = {}) {
    std::filesystem::create_directories(ws);
    // "@WS@" in a scripted reply stands for the workspace, which is made here.
    for (auto& r : script) {
      for (auto& piece : r.pieces) {
        // Searches from the start again after each replacement, so a piece may hold the marker
        // more than once. 4 is the length of the marker.
        for (size_t at; (at = piece.find("@WS@")) != std::string::npos;) piece.replace(at, 4, ws);
      }
      server.Push(std::move(r));
    }
    server.PushStream({Answer("done")});
    provider::Config c;
    c.name = "p";
    c.base_url = server.url() + "/v1";
    c.model = "m";
    c.api_key = "sk-1";
    auto tools = std::make_shared<tool::Registry>();
    tools->Add(tool::builtin::NewWriteFile({ws, {ws}, {}}));
    tools->Add(tool::builtin::NewTodoWrite());
    tools->Add(tool::builtin::NewCompleteStep());
    agent = agent::New(*provider::openai::NewClient(c), tools, agent::NewSession("sys"), sink, {});
    agent->SetGate(agent::AllowAllGate());
    opts.Runner = runner;
    opts.Executor = agent;
    opts.Sink = sink;
    opts.Hooks = hooks;
    opts.Composer = composer;
    opts.Snapshots = parts;
    opts.Goals = parts;
    // A test that names its own workspace keeps it; the tools above still write under ws.
    if (opts.WorkspaceRoot.empty()) opts.WorkspaceRoot = ws;
    opts.SessionPath = session_path;
    ctl = *New(std::move(opts));
    // Four of the five collaborators are the same Parts object; the third is the approvals, which
    // the controller also hands to its session approvals.
    ctl->SetOrchestration({parts, parts, approvals, parts, parts});
    ctl->SetDisplayRecorder([this](std::string_view sent, std::string_view shown) {
      log.Add("display " + std::string(sent) + " -> " + std::string(shown));
    });
    for (StepLog** l : {&hooks->log, &approvals->log, &parts->log, &runner->log}) *l = &log;
    hooks->ctl = runner->ctl = composer->ctl = ctl.get();
    runner->inner = agent;
    runner->session_path = session_path;
  }
  ~Orch() {
    // Closed before the agent is let go, because a run still under way would use inner.
    ctl->Close();
    runner->inner.reset();
  }
  // Submits text as the user would and waits for its turn to end.
  void Turn(std::string_view text) {
    // Counted before submitting, so the wait is for one more finished turn than before and not for
    // an earlier one.
    const size_t done = sink->of(event::Kind::kTurnDone).size();
    ctl->Submit(text);
    ASSERT_TRUE(sink->WaitFor(event::Kind::kTurnDone, done + 1));
    auto until = std::chrono::steady_clock::now() + kBound;
    // The done event may arrive while Running() is still true. Waiting for it to clear lets a test
    // submit the next turn at once, and kBound keeps a stuck turn from hanging the test.
    while (ctl->Running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : sink->of(event::Kind::kNotice)) out.push_back(e.text);
    return out;
  }
  std::string TurnError() const {
    auto done = sink->of(event::Kind::kTurnDone);
    // Tells about the latest finished turn; empty when it had no error or when no turn has
    // finished.
    return done.empty() || !done.back().err ? "" : done.back().err.Text();
  }
  bool InFlightCleared() const {
    auto meta = agent::LoadBranchMeta(session_path);
    // A session without a metadata record counts as cleared, while metadata that cannot be loaded
    // does not.
    return meta && (!meta->found || !meta->meta.in_flight_turn);
  }
};

TEST(Orchestrator, VisibleTurnStepsInOrder) {
  Orch o;
  // The user sees "shown", the runner gets "write it", and "old words" is what the edited message
  // said before.
  o.ctl->SubmitEditedDisplay("shown", "write it", "old words");
  ASSERT_TRUE(o.sink->WaitFor(event::Kind::kTurnDone, 1));
  // The system message has index 0, so the turn's own messages start at 1, and "true" says that
  // the user's message is to be kept. The display is recorded only after the Stop hook, and the
  // gate comes last, once the snapshot is taken.
  EXPECT_EQ(o.log.Lines(), (std::vector<std::string>{
                               "auto-plan write it",
                               "prompt-submit turn=1 checkpoint=1 checkpoints=1",
                               "research begin",
                               "runner checkpoint=1 in-flight=1/true",
                               "research done ev-1 done",
                               "stop turn=1 done",
                               "display write it -> shown",
                               "snapshot",
                               "goal continue",
                               "gate turn=1",
                           }));
  auto history = o.ctl->History();
  ASSERT_GE(history.size(), 2u);
  // Message 0 is the system prompt, message 1 the user's edited text.
  EXPECT_TRUE(history[1].edited);
  EXPECT_EQ(history[1].original, "old words");
  EXPECT_TRUE(o.InFlightCleared());
  ASSERT_EQ(o.hooks->payloads.size(), 1u);
  EXPECT_EQ(o.hooks->payloads[0].last_assistant_text, "done");
  EXPECT_EQ(o.hooks->payloads[0].workspace_root, o.ws);
  EXPECT_FALSE(o.hooks->payloads[0].pending_approval);
  EXPECT_EQ(o.sink->violations(), 0);
}

// The gate is shown what the turn changed, as the checkpoint journal recorded it.
TEST(Orchestrator, GatePayloadNamesChangedPaths) {
  // b.txt is written before a.txt, yet the payload is expected to list a.txt first: the paths come
  // sorted and not in the order of writing.
  Orch o({ToolCall("w1", "write_file", Json{{"path", "@WS@/b.txt"}, {"content", "x"}}),
          ToolCall("w2", "write_file", Json{{"path", "@WS@/a.txt"}, {"content", "y"}})});
  o.Turn("write two files");
  ASSERT_EQ(o.hooks->payloads.size(), 1u);
  EXPECT_EQ(o.hooks->payloads[0].changed_paths, (std::vector<std::string>{o.ws + "/a.txt", o.ws + "/b.txt"}));
  EXPECT_TRUE(o.hooks->payloads[0].running_jobs.empty());
}

// A continuation is the controller's own turn: no checkpoint, no auto-plan, no route,
// no hook contexts (they wait for the next visible turn), and no interrupted-turn
// candidate; it still runs the hooks around it.
TEST(Orchestrator, SyntheticTurn) {
  ControllerOptions opts;
  opts.Skills = {
      capability::Skill{"report", "writes reports", "project", {"quarterly report"}, {}, "", false, ""}};
  Orch o({}, std::move(opts));
  // The feedback repeats the skill's trigger phrase on purpose. The first text gets a route in
  // front of it, while the continuation must be just the fixed opening and the trimmed feedback.
  o.hooks->verdicts = {{"incomplete", "  finish the quarterly report \n", ""}, {"pass", "", ""}};
  // Runs at each gate call, so the two calls of this turn queue the same context twice.
  o.hooks->on_gate = [&] { o.ctl->Composer().HookContextQueue()->Enqueue({"late context"}); };
  o.Turn("the quarterly report");
  ASSERT_EQ(o.runner->texts.size(), 2u);
  EXPECT_TRUE(o.runner->texts[0].starts_with("<capability-route")) << o.runner->texts[0];
  EXPECT_EQ(o.runner->texts[1], std::string(kGateIncomplete) + "finish the quarterly report");
  auto lines = o.log.Lines();
  ASSERT_GE(lines.size(), 9u);
  // The visible turn logs 9 lines, from "auto-plan" to its "gate turn=1"; no display is recorded,
  // as the text was submitted plainly. The check above keeps this offset within the list.
  std::vector<std::string> continuation(lines.begin() + 9, lines.end());
  // By now the transcript holds the system message, the question and the answer, so the
  // continuation starts at index 3. The hooks see it as turn 2, but the gate is still told turn 1,
  // the visible turn being judged.
  EXPECT_EQ(continuation, (std::vector<std::string>{
                              "prompt-submit turn=2 checkpoint=0 checkpoints=1",
                              "research begin",
                              "runner checkpoint=0 in-flight=3/false",
                              "research done ev-1 done",
                              "stop turn=2 done",
                              "snapshot",
                              "goal continue",
                              "gate turn=1",
                          }));
  EXPECT_EQ(o.log.Count("auto-plan"), 1u);
  EXPECT_EQ(o.ctl->Checkpoints().size(), 1u);

  o.Turn("next");
  // Both contexts waited through the continuation, in whose text they do not appear, and come out
  // in front of the next visible turn's words.
  EXPECT_NE(o.runner->texts.back().find("[hook: late context]\n[hook: late context]\nnext"),
            std::string::npos)
      << o.runner->texts.back();
}

TEST(Orchestrator, BlockedPromptSkipsRunnerAndGate) {
  Orch o;
  o.hooks->block = true;
  // The transcript changed before the hook said no: what ends every turn still runs.
  o.hooks->on_prompt = [&] {
    provider::Message m;
    m.role = provider::kRoleUser;
    m.content = "blocked words";
    o.agent->Session()->Add(std::move(m));
  };
  o.ctl->SubmitDisplay("shown", "blocked words");
  ASSERT_TRUE(o.sink->WaitFor(event::Kind::kTurnDone, 1));
  // Neither research, runner, Stop hook nor gate appears between the refusal and the closing
  // steps, while the display, the snapshot and the goal step still run.
  EXPECT_EQ(o.log.Lines(), (std::vector<std::string>{
                               "auto-plan blocked words",
                               "prompt-submit turn=1 checkpoint=1 checkpoints=1",
                               "display blocked words -> shown",
                               "snapshot",
                               "goal continue",
                           }));
  EXPECT_TRUE(o.runner->texts.empty());
  // The block is kept as a bypass reason and not as an error, so the turn itself ends without one.
  EXPECT_EQ(o.ctl->Loop().Bypass(), "user prompt hook blocked the visible turn");
  EXPECT_EQ(o.TurnError(), "");
}

TEST(Orchestrator, GateLoop) {
  // continuations counts the extra runs after the first. A verdict that never passes is followed
  // up 3 times, and the fourth "incomplete" gives the notice and keeps the answer. Verdict names
  // are matched exactly: "Pass" is unknown, which skips the gate just as blank feedback does.
  struct Case {
    std::string name;
    std::deque<CompletionVerdict> verdicts;
    size_t continuations;
    std::vector<std::string> notices;
  } cases[] = {
      {"pass", {{"pass", "", ""}}, 0, {}},
      {"always incomplete",
       {{"incomplete", "more", ""}},
       3,
       {"completion gate continuation limit reached; accepting the latest answer"}},
      {"incomplete then pass", {{"incomplete", "more", ""}, {"pass", "", ""}}, 1, {}},
      {"empty feedback",
       {{"incomplete", " \n\t", ""}},
       0,
       {"completion gate returned empty feedback; completion gate was skipped"}},
      {"fail-open", {{"fail-open", "", "gate hook timed out"}}, 0, {"gate hook timed out"}},
      {"fail-open without a warning", {{"fail-open", "", "  "}}, 0, {}},
      {"unknown verdict",
       {{"Pass", "", ""}},
       0,
       {"completion gate returned an unknown verdict; completion gate was skipped"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orch o;
    o.hooks->verdicts = c.verdicts;
    o.Turn("do the task");
    EXPECT_EQ(o.runner->texts.size(), 1 + c.continuations);
    // The gate is asked once more than there are continuations: 1 for a plain pass, 2 for
    // incomplete then pass, and 4 at the limit.
    EXPECT_EQ(o.log.Count("gate turn=1"), std::min<size_t>(c.continuations + 1, 4));
    EXPECT_EQ(o.log.Count("goal continue"), 1 + c.continuations);
    EXPECT_EQ(o.Notices(), c.notices);
    // Whatever the gate answers, even a failure of its own, does not become an error of the turn.
    EXPECT_EQ(o.TurnError(), "");
  }
}

TEST(Orchestrator, GateEligibility) {
  struct Case {
    std::string name;
    std::function<void(Orch&)> setup;
    bool runs;
    std::vector<Reply> script{};
  } cases[] = {
      {"eligible", [](Orch&) {}, true},
      {"cancel requested", [](Orch& o) { o.runner->after_run = [&o] { o.ctl->Cancel(); }; }, false},
      {"no gate hook", [](Orch& o) { o.hooks->gate = false; }, false},
      {"pending approval", [](Orch& o) { o.approvals->pending = true; }, false},
      {"bypass reason",
       [](Orch& o) {
         o.runner->after_run = [&o] { o.ctl->Loop().MarkBypass("user denied an approval request"); };
       },
       false},
      {"refusal", [](Orch&) {}, false, {}},
  };
  // Index 5 is the "refusal" row, so a row added above it must move this number too. The finish
  // reason has blanks and mixed case to show that it is still recognised as a refusal.
  cases[5].script.push_back(AnswerWithFinish("I cannot help with that", " ReFusal "));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orch o(std::move(c.script));
    c.setup(o);
    o.Turn("do the task");
    EXPECT_EQ(o.log.Count("gate "), c.runs ? 1u : 0u);
  }

  // A reason lasts one visible turn; the next one is judged again.
  Orch o;
  o.runner->after_run = [&o] { o.ctl->Loop().MarkBypass("approval request remained unresolved"); };
  o.Turn("one");
  o.runner->after_run = nullptr;
  o.Turn("two");
  // The single call is from turn "two": the reason marked in turn "one" was gone when the next
  // visible turn was judged.
  EXPECT_EQ(o.log.Count("gate "), 1u);
  EXPECT_TRUE(o.ctl->Loop().GateEligible(Context::Background()));
  // The same question on the same controller is answered differently once it is closed, even with
  // a context that is still live.
  o.ctl->Close();
  EXPECT_FALSE(o.ctl->Loop().GateEligible(Context::Background()));
  // A context that is already cancelled is enough to refuse the gate, shown on a fresh controller
  // that is open and has no bypass reason.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  Orch fresh;
  EXPECT_FALSE(fresh.ctl->Loop().GateEligible(done));
}

// Whatever stage fails, the in-flight mark goes, the Stop hook runs and only what the
// user cancelled is trimmed: a visible turn keeps what the user must see, the
// controller's own turns go whole.
TEST(Orchestrator, CancelAndErrorAtEachStage) {
  struct Case {
    std::string name;
    // Both are numbers of runner calls counted from 0. Call 0 is the visible or the planning run,
    // and call 1 is the continuation or the execution of the plan. SIZE_MAX means that it does not
    // happen.
    size_t cancel_at, fail_at;
    bool plan;
    std::vector<std::string> want;  // what the trimming and goal stop log said
    std::string err;
  } cases[] = {
      {"runner error", SIZE_MAX, 0, false, {}, "model service broke"},
      {"cancel of the visible turn",
       0,
       SIZE_MAX,
       false,
       {"strip cancelled visible after 1", "goal stopped"},
       ""},
      {"cancel of a continuation", 1, SIZE_MAX, false, {"strip all after 3", "goal stopped"}, ""},
      {"error of a continuation", SIZE_MAX, 1, false, {}, "model service broke"},
      {"cancel of the plan's execution", 1, SIZE_MAX, true, {"strip all after 3", "goal stopped"}, ""},
      {"error of the plan's execution", SIZE_MAX, 1, true, {}, "model service broke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The planning run needs an answer that reads as a plan, or there would be nothing to approve
    // and no second run. The other cases get their second run from the "incomplete" verdict set
    // below.
    Orch o(c.plan ? std::vector<Reply>{Stream(Answer("1. one step"))} : std::vector<Reply>{});
    o.runner->cancel_at = c.cancel_at;
    o.runner->fail_at = c.fail_at;
    if (c.plan) o.ctl->SetPlanMode(true);
    if (!c.plan) o.hooks->verdicts = {{"incomplete", "more", ""}};
    o.Turn("do the task");
    std::vector<std::string> got;
    for (const auto& l : o.log.Lines()) {
      // Keeps just the trimming and goal lines. Index 1 is where the visible turn began and 3
      // where the second run did, so a cancelled second run leaves the first question and answer
      // in place.
      if (l.starts_with("strip") || l == "goal stopped") got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(o.InFlightCleared());
    // A plan is executed within the turn that asked for it, so the Stop hook runs once. A
    // continuation is a turn of its own, which makes 2, unless the first run already failed or was
    // cancelled.
    EXPECT_EQ(o.log.Count("stop turn="), c.fail_at == 0 || c.cancel_at == 0 ? 1u : (c.plan ? 1u : 2u));
    EXPECT_EQ(o.TurnError().empty(), c.err.empty()) << o.TurnError();
    // Auto-approval must be taken back even when the execution is cancelled or breaks; otherwise
    // it would still be in force for later turns.
    EXPECT_EQ(o.log.Count("auto-approval off"), c.plan ? 1u : 0u);
  }
}

std::vector<evidence::TodoItem> Todos(const Orch& o) {
  return o.agent->CanonicalTodoState();
}

std::vector<std::string> SeededResults(const Orch& o) {
  std::vector<std::string> out;
  for (const auto& e : o.sink->of(event::Kind::kToolResult)) {
    // The list made from an approved plan is reported as a tool call with this fixed id, which
    // tells it from calls the model made.
    if (e.tool.id == "plan-seed") out.push_back(e.tool.output);
  }
  return out;
}

TEST(PlanApproval, ApprovedPlanRunsInTheSameTurn) {
  // Two numbered steps and an indented bullet: the bullet becomes an item of its own, one level
  // deeper, and the heading "Plan:" becomes none.
  Orch o({Stream(Answer("Plan:\n1. Add the parser\n2. Test it\n   - edge cases"))});
  o.ctl->SetPlanMode(true);
  // Without the gate hook the log ends with "goal continue", which the comparison of the last
  // lines relies on.
  o.hooks->gate = false;
  o.Turn("plan the parser");
  EXPECT_FALSE(o.ctl->PlanMode());
  auto lines = o.log.Lines();
  // Guards the step back of 8 lines below, which would leave the list if fewer had been logged.
  ASSERT_GE(lines.size(), 8u);
  // The display equals the text, so none is recorded.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end()),
            (std::vector<std::string>{
                "ask exit_plan_mode subject= args=",
                "plan mode off",
                "auto-approval on",
                "runner checkpoint=0 in-flight=3/false",
                "auto-approval off",
                "stop turn=1 done",
                "snapshot",
                "goal continue",
            }));
  ASSERT_EQ(o.runner->texts.size(), 2u);
  // The length pins the whole instruction although just its opening is spelled out, so a changed
  // wording further on is likely to fail here.
  EXPECT_EQ(o.runner->texts[1].size(), 600u);
  EXPECT_TRUE(o.runner->texts[1].starts_with("Plan approved — plan mode is off;"));

  // The first item is in progress and the others are pending. The level is written only for the
  // nested item, since a level of 0 is left out.
  const std::string doc =
      R"({"todos":[{"content":"Add the parser","status":"in_progress"},{"content":"Test it","status":"pending"},)"
      R"({"content":"edge cases","status":"pending","level":1}]})";
  // Without this flag the loop would pass when no seeded call was dispatched at all.
  bool dispatched = false;
  for (const auto& e : o.sink->of(event::Kind::kToolDispatch)) {
    if (e.tool.id != "plan-seed") continue;
    dispatched = true;
    EXPECT_EQ(e.tool.name, "todo_write");
    EXPECT_EQ(e.tool.args, doc);
    EXPECT_TRUE(e.tool.read_only);
    ASSERT_TRUE(e.tool.capability.has_value());
    EXPECT_EQ(e.tool.capability->name, "todo_write");
  }
  EXPECT_TRUE(dispatched);
  // The execution did nothing, so the steps stay as they were.
  EXPECT_EQ(SeededResults(o), std::vector<std::string>{"task list seeded from the approved plan"});
  auto todos = Todos(o);
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0].status, "in_progress");
  EXPECT_EQ(todos[2].level, 1);
}

TEST(PlanApproval, ExecutionOutcome) {
  // A list the model writes itself during the execution. It takes the place of the seeded one, so
  // the closing "approved plan finished" result must not appear and its step keeps the status the
  // model gave it.
  const Json own{{"todos", Json::array({Json{{"content", "my own step"}, {"status", "in_progress"}}})}};
  struct Case {
    std::string name;
    std::vector<Reply> execution;
    std::vector<std::string> results;
    std::vector<std::string> statuses;
  } cases[] = {
      {"progress completes the seeded list",
       {ToolCall("w1", "write_file", Json{{"path", "@WS@/a.txt"}, {"content", "x"}}), SignOff("c1", "first"),
        SignOff("c2", "second")},
       {"task list seeded from the approved plan", "approved plan finished"},
       {"completed", "completed"}},
      {"the model's own list is kept",
       {ToolCall("t1", "todo_write", own)},
       {"task list seeded from the approved plan"},
       {"in_progress"}},
      {"no progress leaves the steps",
       {},
       {"task list seeded from the approved plan"},
       {"in_progress", "pending"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first reply is the plan and the rest feed the execution, since both runs draw on the
    // same scripted service in turn.
    std::vector<Reply> script{Stream(Answer("- first\n- second"))};
    for (auto& r : c.execution) script.push_back(std::move(r));
    Orch o(std::move(script));
    o.ctl->SetPlanMode(true);
    o.Turn("plan it");
    EXPECT_EQ(SeededResults(o), c.results);
    std::vector<std::string> statuses;
    for (const auto& t : Todos(o)) statuses.push_back(t.status);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(o.TurnError(), "");
  }
}

TEST(PlanApproval, NotAskedOrRefused) {
  struct Case {
    std::string name;
    std::string answer;
    bool approve;
    size_t asks;
  } cases[] = {
      {"empty last text", "", true, 0},
      {"refused", "1. a step", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orch o({Stream(Answer(c.answer))});
    o.approvals->approve = c.approve;
    // For the empty case the run adds nothing to the transcript, so there is no last answer to ask
    // about, and the approval must not be requested.
    o.runner->skip_inner = c.answer.empty();
    o.ctl->SetPlanMode(true);
    o.Turn("plan it");
    EXPECT_EQ(o.log.Count("ask "), c.asks);
    // Plan mode ends only with an approval: whether the user was not asked or said no, it stays
    // on, there is no second run and no list is seeded.
    EXPECT_TRUE(o.ctl->PlanMode());
    EXPECT_EQ(o.runner->texts.size(), 1u);
    EXPECT_TRUE(SeededResults(o).empty());
  }
}

struct GoalLog : GoalCommands {
  void SetPlanMode(bool on) override { log.push_back(on ? "plan on" : "plan off"); }
  void SetGoalWithResearchMode(std::string_view goal, GoalResearchMode mode) override {
    // The research mode is logged as the number behind its enum value, so reordering that enum
    // would change the expected "mode 0".
    log.push_back("goal " + std::string(goal) + " mode " + std::to_string(static_cast<int>(mode)));
  }
  void SetGoalStrict(bool strict) override { log.push_back(strict ? "strict" : "not strict"); }
  std::string CurrentGoal() const override { return ""; }
  std::vector<std::string> log;
};

using testing::Touch;

TEST(PlanExec, ConductsTheTaskList) {
  fileutil::testing::TempDir project;
  const std::filesystem::path root = project.Join("repo");
  std::filesystem::create_directories(root / ".git");
  // build/out.o is there to be left out: the notice below names cmd, cmd/tool and src as modules,
  // but not build.
  for (const char* f : {"cmd/main.go", "cmd/tool/main.go", "src/a.cc", "build/out.o"}) Touch(root / f);
  auto goals = std::make_shared<GoalLog>();
  ControllerOptions opts;
  // src is found although it lies outside this workspace, so the search starts from the directory
  // that holds .git and not from the workspace itself.
  opts.WorkspaceRoot = (root / "cmd").string();  // the project lies one level up
  opts.FrontDoor.goals = goals;
  Orch o({}, std::move(opts));
  // Mixes the three statuses and a nested item. The notice counts 4 steps, the completed one
  // included, and the goal is named after "Add the parser", the step in progress.
  o.agent->SeedTodoState({{"Add the parser", "in_progress", "", 0},
                          {"Write the schema", "completed", "", 0},
                          {"Wire the CLI", "pending", "", 0},
                          {"Document it", "pending", "", 1}});
  o.ctl->SetPlanMode(true);
  // The two blanks before the flag are deliberate: the command must still read it as strict.
  o.Turn("/plan-exec  --strict");
  EXPECT_EQ(o.Notices(), (std::vector<std::string>{"plan-exec: detected 3 modules — cmd, cmd/tool, src",
                                                   "plan-exec: dispatching 4 plan steps (strict=true)"}));
  // The log has no "plan off", so plan mode was not ended through these goal commands; the next
  // check shows that it is off on the controller.
  EXPECT_EQ(goals->log, (std::vector<std::string>{"goal execute plan: Add the parser mode 0", "strict"}));
  EXPECT_FALSE(o.ctl->PlanMode());
  ASSERT_EQ(o.runner->texts.size(), 1u);
  // The single run receives the whole prompt at once, compared in full with the stored text, so a
  // change to its wording needs that file updated too.
  EXPECT_EQ(o.runner->texts[0], testing::PlanExecGolden("modules.golden"));
}

}  // namespace
}  // namespace kestrune::control
