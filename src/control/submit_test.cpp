/*
 * Drives lines of input through a controller whose front-door collaborators are faked, and checks
 * where each line ended up. The fakes and the controller's notices write to one shared log, and
 * the order of its lines is part of what is checked. A test submits, takes the lines it expects
 * and waits for the controller to be idle before it goes on. A hook inside the faked turn can keep
 * that turn running while more input is sent. The tracked entry points are also judged by the
 * disposition or error they return and by the turn-done events in the sink.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/format.h"
#include "base/strings.h"
#include "control/busy_refusals.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Fixture;
using testing::kBound;
using testing::Latch;

// Every collaborator of the front door writes what it was asked into one log, beside
// the controller's notices, so that one line of the log tells where an input went.
struct Log {
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  // The lines once at least n have arrived (or the bound passed), and a fresh log.
  std::vector<std::string> Take(size_t n) {
    std::unique_lock lock(mu);
    // The result is not looked at: after a timeout the lines so far are returned and the caller's
    // comparison fails with them. With n = 0 it does not wait at all.
    cv.wait_for(lock, kBound, [&] { return lines.size() >= n; });
    // Lines that come later fall to the next Take, so a surplus line shows up there.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// One object plays all the roles, so their calls share one order in the log. It holds the log by
// reference and must not outlive it.
struct Fakes : InputComposer, TurnOrchestrator, MemoryNotes, GoalCommands, SessionCommands, CommandCatalog {
  explicit Fakes(Log& l) : log(l) {}
  Log& log;
  std::function<void(const Context&)> hold;  // runs inside every visible turn

  // Text without an '@' resolves to nothing, and the turn is then sent without a context block.
  // Otherwise the whole text comes back in angle brackets: "@src/main.go" gives "<@src/main.go>".
  ResolvedRefs resolve(std::string_view kind, std::string_view text) {
    log.Add(std::string(kind) + ": " + std::string(text));
    if (text.find('@') == std::string_view::npos) return {};
    return {"<" + std::string(text) + ">", {}};
  }
  ResolvedRefs ResolveRefs(const Context&, std::string_view text) override { return resolve("refs", text); }
  ResolvedRefs ResolveScopedRefs(const Context&, std::string_view text) override {
    return resolve("scoped", text);
  }
  std::string Compose(std::string_view text) override { return std::string(text); }

  // Optional fields are written just when they are set, so an expected line without "raw=" also
  // asserts that raw was empty.
  Error RunVisibleTurn(const Context& ctx, const VisibleTurn& turn) override {
    std::string line = "turn: " + turn.sent;
    if (!turn.raw.empty()) line += " | raw=" + turn.raw;
    if (!turn.displayed.empty()) line += " | shown=" + turn.displayed;
    if (!turn.original.empty()) line += " | edit=" + turn.original;
    log.Add(line);
    if (hold) hold(ctx);
    return {};
  }
  Error RunGoalLoop(const Context&, std::string_view, std::string_view) override { return {}; }

  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override {
    log.Add("quickadd " + std::string(scope) + ": " + std::string(note));
    if (note == "fail") return Fail(Error::New("disk full"));
    return std::string("/ws/AGENTS.md");
  }

  void SetPlanMode(bool on) override { log.Add(on ? "plan on" : "plan off"); }
  // The mode is logged as its number: the table expects 1 for "/goal --strict --deep" and 0 for
  // "/goal off".
  void SetGoalWithResearchMode(std::string_view goal, GoalResearchMode mode) override {
    log.Add(Sprintf("goal %q mode %d", goal, static_cast<int>(mode)));
  }
  void SetGoalStrict(bool strict) override { log.Add(Sprintf("strict %t", strict)); }
  std::string CurrentGoal() const override { return current_goal; }
  // No setter here changes it, so "/goal status" reports no goal even after the table has set one.
  std::string current_goal;

  std::string BranchTreeText() override { return "* main"; }
  Error Branch(std::string_view name) override {
    log.Add("branch " + std::string(name));
    return {};
  }
  // The index counts from 0 while the command counts from 1: "/branch 3" is expected as fork 2,
  // and "/branch 0" gets the usage notice.
  Error ForkNamed(int64_t index, std::string_view name, bool switch_to) override {
    log.Add(Sprintf("fork %d %q %t", index, name, switch_to));
    return {};
  }
  Error SwitchBranch(std::string_view target) override { return Errorf("no branch %q", target); }
  std::vector<int64_t> CheckpointTurns() override { return {1, 2}; }
  Error Rewind(int64_t turn, RewindScope scope) override {
    log.Add(Sprintf("rewind %d %d", turn, static_cast<int>(scope)));
    return {};
  }
  Error NewSession() override { return {}; }
  Error ClearSession() override { return Error::New("turn already running"); }
  Error SnapshotSession() override {
    // After "/compact" this line is expected behind the "compacted" notice, since the snapshot is
    // taken once the compaction has succeeded.
    log.Add("snapshot");
    return {};
  }
  void PlanExec(std::string_view line, std::string_view) override {
    log.Add("plan-exec " + std::string(line));
  }

  // This prefix would also claim "/mcp__srv__greet Ann". The table expects no "manage" line for
  // that input, so the names of MCP prompts must not be offered here.
  bool ManagementNotice(std::string_view line) override {
    if (!line.starts_with("/mcp")) return false;
    log.Add("manage " + std::string(line));
    return true;
  }
  std::optional<std::string> CustomCommand(std::string_view line) override {
    if (!line.starts_with("/deploy")) return std::nullopt;
    // "/deploy" has 7 characters, so "/deploy prod" leaves " prod", which is trimmed to give
    // "Deploy prod".
    return "Deploy " + std::string(strings::TrimSpace(line.substr(7)));
  }
  // Claims "/deploy" as well, so the expected "Deploy prod" shows that a custom command wins over
  // a skill.
  std::optional<std::string> RunSkill(std::string_view line) override {
    if (!line.starts_with("/deploy") && !line.starts_with("/review")) return std::nullopt;
    return std::string("Review skill");
  }
  // Three outcomes: an error, a prompt, or an empty optional for a name it does not know. The 16
  // characters of "/mcp__srv__greet" are cut and the rest is kept with its space, so " Ann" gives
  // "Hello Ann".
  Result<std::optional<std::string>> MCPPrompt(const Context&, std::string_view line) override {
    if (line == "/mcp__srv__broken") return Fail(Error::New("server gone"));
    if (line.starts_with("/mcp__srv__greet"))
      return std::optional<std::string>("Hello" + std::string(line.substr(16)));
    return std::optional<std::string>();
  }
};

// Member order matters: fakes is built from log, and f is destroyed first, while the fakes and the
// log that its callback writes to still exist.
struct FrontDoorFixture {
  Log log;
  TempDir tmp;
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>(log);
  std::unique_ptr<Fixture> f;

  FrontDoorFixture() {
    ::mkdir(tmp.Join("ws").c_str(), 0755);
    ::mkdir(tmp.Join("ws/src").c_str(), 0755);
    // A real file makes "/src/main.go" a path in the workspace; "/usr/nothing/here" has none and
    // goes to the model as plain text.
    WriteFileOrDie(tmp.Join("ws/src/main.go"), "package main\n");
    ControllerOptions opts;
    opts.WorkspaceRoot = tmp.Join("ws");
    opts.Composer = fakes;
    opts.Orchestrator = fakes;
    opts.FrontDoor = {fakes, fakes, fakes, fakes};
    f = std::make_unique<Fixture>(std::move(opts));
    f->sink->on_emit = [this](const event::Event& e) {
      if (e.kind == event::Kind::kNotice) log.Add("notice: " + e.text);
    };
  }
};

enum Entry { kSubmit, kHTTP, kAck };

// One table for the order in which a line is recognised: notes, remember, goal,
// shell, the controller's own commands, path-like lines, management words, custom
// commands and skills, MCP prompts, and the unknown command, through each entry point.
TEST(Submit, ShortcutAndCommandOrder) {
  FrontDoorFixture fx;
  const std::string file = fx.tmp.Join("ws/src/main.go");
  const std::string ctx_main = "Referenced context:\n\n<@src/main.go>\n\n";
  // want is the whole log for the input, in order. A "turn:" line means that text went to the
  // model; notices alone mean the line was handled locally. The entry can change the answer: a "#
  // " line is a note through kSubmit but a model turn through kAck, a bare "!" gets the usage
  // notice through kSubmit but a refusal through kHTTP, and kHTTP resolves references as "scoped".
  struct Case {
    Entry entry;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {kSubmit,
       "  # keep the API stable ",
       {"quickadd project: keep the API stable", "notice: remembered → /ws/AGENTS.md"}},
      {kSubmit, "#\tnote", {"quickadd project: note", "notice: remembered → /ws/AGENTS.md"}},
      {kSubmit, "# fail", {"quickadd project: fail", "notice: memory: disk full"}},
      {kAck, "# keep", {"refs: # keep", "turn: # keep"}},
      {kHTTP, "# from chat", {"quickadd project: from chat", "notice: remembered → /ws/AGENTS.md"}},
      {kSubmit, "#word", {"refs: #word", "turn: #word"}},
      {kSubmit, "# one\n# two", {"refs: # one\n# two", "turn: # one\n# two"}},
      {kSubmit, "/remember", {"notice: nothing to remember"}},
      {kSubmit, "/remember   a note  ", {"quickadd project: a note", "notice: remembered → /ws/AGENTS.md"}},
      {kSubmit,
       "/goal --strict --deep Ship It",
       {"plan off", "goal \"Ship It\" mode 1", "strict true", "notice: goal set → Ship It",
        "turn: Start pursuing the active goal now. | raw=Ship It"}},
      {kSubmit, "/goal status", {"notice: goal: none — set one with /goal <objective>"}},
      {kHTTP, "/goal off", {"goal \"\" mode 0", "notice: goal cleared"}},
      {kSubmit, "!", {"notice: usage: !<command>  (e.g. !ls -la)"}},
      {kSubmit, "!   ", {"notice: usage: !<command>  (e.g. !ls -la)"}},
      {kHTTP, "!ls", {"notice: shell commands are unavailable from this frontend"}},
      {kHTTP, "!", {"notice: shell commands are unavailable from this frontend"}},
      {kSubmit, "// why is this here", {"refs: // why is this here", "turn: // why is this here"}},
      {kSubmit, "/* a block */", {"refs: /* a block */", "turn: /* a block */"}},
      {kSubmit,
       " " + file + " ",
       {"refs: @" + file, "turn: Referenced context:\n\n<@" + file + ">\n\n@" + file + " | raw=@" + file}},
      {kSubmit,
       "/src/main.go:3 fails",
       {"refs: @src/main.go", "turn: " + ctx_main + "/src/main.go:3 fails | raw=/src/main.go:3 fails"}},
      {kHTTP,
       "/src/main.go",
       {"scoped: @src/main.go", "turn: " + ctx_main + "/src/main.go | raw=/src/main.go"}},
      {kSubmit,
       "/usr/nothing/here broke",
       {"refs: /usr/nothing/here broke", "turn: /usr/nothing/here broke"}},
      {kSubmit, "/compact keep the parser", {"notice: compacted", "snapshot"}},
      {kSubmit, "/compactx", {"notice: unknown command: /compactx"}},
      {kSubmit, "/new", {"notice: new session"}},
      {kSubmit, "/clear", {"notice: clear context failed: turn already running"}},
      {kSubmit, "/tree", {"notice: * main"}},
      {kSubmit, "/branch 0", {"notice: usage: /branch [turn] [name]"}},
      {kSubmit, "/branch 3  fix parser ", {"fork 2 \"fix parser\" true"}},
      {kSubmit, "/branch feature x", {"branch feature x"}},
      {kSubmit, "/switch nope", {"notice: no branch \"nope\""}},
      {kSubmit, "/rewind", {"rewind 2 2"}},
      {kSubmit, "/rewind 1 CODE", {"rewind 1 0"}},
      {kSubmit, "/rewind 1 files", {"notice: usage: /rewind [turn] [code|conversation|both]"}},
      {kSubmit, "/rewind one", {"notice: usage: /rewind [turn] [code|conversation|both]"}},
      {kSubmit, "/plan-exec --strict", {"notice: no active plan with todos to execute"}},
      {kSubmit, "/prometheus --strict", {"notice: usage: /prometheus <your task description>"}},
      {kSubmit, "/hooks foo", {"notice: unknown /hooks subcommand foo — try: /hooks, /hooks trust"}},
      {kSubmit, "/mcp__srv__greet Ann", {"turn: Hello Ann"}},
      {kSubmit, "/mcp__srv__other", {"notice: unknown command: /mcp__srv__other"}},
      {kSubmit, "/deploy prod", {"turn: Deploy prod"}},
      {kSubmit, "/review now", {"turn: Review skill"}},
      {kSubmit, "/nosuch thing", {"notice: unknown command: /nosuch thing"}},
      {kAck, "/nosuch", {"notice: unknown command: /nosuch"}},
      {kAck, "!", {"notice: usage: !<command>  (e.g. !ls -la)"}},
  };
  for (const auto& c : cases) {
    Error err;
    switch (c.entry) {
      case kSubmit:
        fx.f->ctl->Submit(c.input);
        break;
      case kHTTP:
        fx.f->ctl->SubmitHTTP(c.input);
        break;
      case kAck:
        err = fx.f->ctl->SubmitDisplayAcknowledged("", c.input);
        break;
    }
    EXPECT_FALSE(err) << c.input << ": " << err.Text();
    auto got = fx.log.Take(c.want.size());
    // The next case needs an idle controller, because a model line sent during a turn is dropped.
    ASSERT_TRUE(fx.f->WaitIdle());
    EXPECT_EQ(got, c.want) << "input " << Quote(c.input) << " entry " << c.entry;
  }
  // A failed MCP prompt lookup fails its turn.
  const size_t done_before = fx.f->sink->of(event::Kind::kTurnDone).size();
  fx.f->ctl->Submit("/mcp__srv__broken");
  // Counted from done_before, since the turns of the table have left events of their own.
  ASSERT_TRUE(fx.f->sink->WaitFor(event::Kind::kTurnDone, done_before + 1));
  auto done = fx.f->sink->of(event::Kind::kTurnDone).back();
  EXPECT_EQ(done.run_outcome, event::kRunFailed);
  EXPECT_TRUE(done.err);
}

// "/prometheus" starts its interview as a goal, and an edited message keeps what it
// replaces and resolves references in full even from a restricted entry point.
TEST(Submit, PrometheusAndEdits) {
  FrontDoorFixture fx;
  fx.f->ctl->SubmitDisplay("shown", "/prometheus --strict  build the parser");
  // No "refs:" line is among the five: the prompt built here is not searched for references.
  auto got = fx.log.Take(5);
  ASSERT_TRUE(fx.f->WaitIdle());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "plan off");
  EXPECT_EQ(got[1], "goal \"plan: build the parser\" mode 0");
  EXPECT_EQ(got[2], "strict true");
  EXPECT_EQ(got[3], "notice: prometheus: starting planning interview");
  EXPECT_TRUE(got[4].starts_with("turn: You are Prometheus, a strategic planner.")) << got[4];
  // Two spaces follow "--strict" in the input. One of them is kept before the request here, while
  // the goal above is trimmed.
  EXPECT_TRUE(
      got[4].ends_with("## User request\n\n build the parser\n\nBegin the interview by asking your first "
                       "clarifying question. | shown=shown"))
      << got[4];

  // The arguments are the shown text, the new input and the message it replaces; the log has them
  // as shown, raw and edit. Only the new input is resolved, as "refs" and not as "scoped".
  fx.f->ctl->SubmitEditedDisplay("fixed", "see @notes.md", "see @old.md");
  EXPECT_EQ(fx.log.Take(2),
            (std::vector<std::string>{"refs: see @notes.md",
                                      "turn: Referenced context:\n\n<see @notes.md>\n\nsee "
                                      "@notes.md | raw=see @notes.md | shown=fixed | edit=see "
                                      "@old.md"}));
  ASSERT_TRUE(fx.f->WaitIdle());
}

// While a turn runs: an untracked model line is dropped without a word, a local line
// through the acknowledged entry point is refused, and a model line there gets
// admission's refusal.
TEST(Submit, WhileATurnRuns) {
  FrontDoorFixture fx;
  Latch entered, release;
  fx.fakes->hold = [&](const Context&) {
    entered.Open();
    release.Wait();
  };
  fx.f->ctl->Submit("first");
  // Once this returns true the turn is inside the orchestrator, so what follows meets a running
  // turn.
  ASSERT_TRUE(entered.Wait());
  fx.f->ctl->Submit("second");
  fx.f->ctl->RunShell("echo lost");
  EXPECT_TRUE(fx.f->ctl->SubmitDisplayAcknowledged("", "/tree").Is(kErrTurnRunning));
  EXPECT_TRUE(fx.f->ctl->SubmitDisplayAcknowledged("", "hello").Is(kErrTurnRunning));
  fx.f->ctl->Submit("/compact");
  release.Open();
  ASSERT_TRUE(fx.f->WaitIdle());
  // Nothing needs waiting for once the controller is idle. "second" is missing even as a "refs:"
  // line, so it was dropped before its references were resolved.
  EXPECT_EQ(fx.log.Take(0), (std::vector<std::string>{"refs: first", "turn: first",
                                                      "notice: compaction failed: turn already running"}));
  EXPECT_TRUE(fx.f->sink->of(event::Kind::kToolDispatch).empty());
}

TEST(TrackedSubmission, RefusalsBeforeAdmission) {
  FrontDoorFixture fx;
  auto& ctl = *fx.f->ctl;
  using Op =
      Result<SubmissionDisposition> (Controller::*)(std::string_view, std::string_view, std::string_view);
  struct Case {
    Op op;
    std::string local_refusal;
  } ops[] = {
      {&Controller::SubmitTrackedDisplay, "tracked model submission does not accept local commands"},
      {&Controller::SubmitTrackedDisplayImmediate, "tracked model submission does not accept local commands"},
      {&Controller::SubmitTrackedExactImmediate, "tracked model submission does not accept local commands"},
      {&Controller::QueueTrackedDisplay, "tracked turn queue does not accept local commands"},
      {&Controller::SteerTrackedDisplay, "tracked guidance does not accept local commands"},
  };
  for (const auto& c : ops) {
    // The input is a local command too, so the expected text shows that the ID is checked first;
    // an ID of spaces counts as missing.
    for (std::string_view id : {"", "  "}) {
      auto r = (ctl.*c.op)(id, "", "/goal ship");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "submission ID is required");
    }
    // A leading space does not hide a command, and "/src/main.go" is refused here although plain
    // Submit makes a model turn of it.
    for (std::string_view input : {" /remember x", "!ls", "/src/main.go"}) {
      auto r = (ctl.*c.op)("s1", "", input);
      ASSERT_FALSE(r) << input;
      EXPECT_EQ(r.error().Text(), c.local_refusal);
    }
  }
  EXPECT_TRUE(fx.log.Take(0).empty());
  EXPECT_TRUE(fx.f->sink->of(event::Kind::kTurnDone).empty());
}

// A local command on a road that takes only the model's turns is refused in the
// interface's language, and keeps the kind that tells the queue's and the guidance's
// refusals (what a command typed during a turn meets) as refusals because a turn runs.
TEST(TrackedSubmission, LocalCommandRefusalsAreSaidInTheInterfacesLanguageWithTheirKind) {
  FrontDoorFixture fx;
  auto& ctl = *fx.f->ctl;
  using Op =
      Result<SubmissionDisposition> (Controller::*)(std::string_view, std::string_view, std::string_view);
  // kind is the error that Is must find whatever the language; busy is what RefusedWhileTurnRuns
  // has to answer for it.
  struct Road {
    Op op;
    const Error* kind;
    bool busy;
    std::string zh, tw;
  } roads[] = {
      {&Controller::SubmitTrackedDisplay, &kErrSubmissionTakesNoLocalCommand, false,
       "发给模型的消息不能是本地命令（以 / 或 ! 开头）", "傳給模型的訊息不能是本機命令（以 / 或 ! 開頭）"},
      {&Controller::SubmitTrackedExactImmediate, &kErrSubmissionTakesNoLocalCommand, false,
       "发给模型的消息不能是本地命令（以 / 或 ! 开头）", "傳給模型的訊息不能是本機命令（以 / 或 ! 開頭）"},
      {&Controller::QueueTrackedDisplay, &kErrQueueTakesNoLocalCommand, true,
       "回合进行中，本地命令（以 / 或 ! 开头）不能排队，请在回合结束后再输入",
       "回合進行中，本機命令（以 / 或 ! 開頭）不能排隊，請在回合結束後再輸入"},
      {&Controller::SteerTrackedDisplay, &kErrGuidanceTakesNoLocalCommand, true,
       "给进行中回合的引导不能是本地命令（以 / 或 ! 开头）", "給進行中回合的引導不能是本機命令（以 / 或 ! 開頭）"},
  };
  for (const auto& road : roads) {
    for (bool traditional : {false, true}) {
      // Set before the call, because the refusal's text is made in the language in force at that
      // moment.
      i18n::testing::ScopedInterface language(traditional ? i18n::TraditionalChinese() : i18n::SimplifiedChinese());
      auto r = (ctl.*road.op)("s1", "", " /help");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), traditional ? road.tw : road.zh);
      EXPECT_TRUE(r.error().Is(*road.kind));
      // No turn runs in this test: the answer hangs on the error's kind, not on the controller's
      // state.
      EXPECT_EQ(RefusedWhileTurnRuns(r.error()), road.busy) << r.error().Text();
    }
  }
  EXPECT_TRUE(fx.log.Take(0).empty());
}

TEST(TrackedSubmission, Dispositions) {
  FrontDoorFixture fx;
  auto& ctl = *fx.f->ctl;
  Latch entered, release;
  // Every turn of this test passes through here. release is opened once and stays open, so only s1
  // is held and the queued turns run through.
  fx.fakes->hold = [&](const Context&) {
    if (fx.f->agent->steerQueueLen() == 0) fx.f->agent->beginSteering();  // as the executor's turn does
    entered.Open();
    release.Wait();
    fx.f->agent->flushSteerQueue();
  };
  // The tracked call sends "# " text to the model, where Submit would have saved it as a note.
  EXPECT_EQ(ctl.SubmitTrackedDisplay("s1", "shown", "# a note, as a model turn").value(),
            kDispositionAccepted);
  ASSERT_TRUE(entered.Wait());
  auto refused = ctl.SubmitTrackedDisplay("s2", "", "more");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrTurnRunning));
  EXPECT_TRUE(ctl.SubmitTrackedDisplayImmediate("s3", "", "now").error().Is(kErrTurnRunning));
  EXPECT_TRUE(ctl.SubmitTrackedExactImmediate("s3", "", "now").error().Is(kErrTurnRunning));
  EXPECT_EQ(ctl.SteerTrackedDisplay("s4", "", "also check tests").value(), kDispositionGuidance);
  EXPECT_EQ(fx.f->agent->steerQueueLen(), 1u);
  // Fills the queue with q0 to q31; the next one, q32, is refused.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(ctl.QueueTrackedDisplay("q" + std::to_string(i), "", "later").value(), kDispositionQueued);
  }
  auto full = ctl.QueueTrackedDisplay("q32", "", "later");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "pending turn queue is full");
  release.Open();
  // s1 and the 32 queued turns make 33; the guidance s4 joined the running turn, and the refused
  // submissions add none.
  ASSERT_TRUE(fx.f->sink->WaitFor(event::Kind::kTurnDone, 33));
  ASSERT_TRUE(fx.f->WaitIdle());
  auto done = fx.f->sink->of(event::Kind::kTurnDone);
  EXPECT_EQ(done.front().submission_id, "s1");
  EXPECT_EQ(done.back().submission_id, "q31");
  // Also empties the log, so that the Take(2) below sees only the lines of "fresh". Index 0 is the
  // "refs:" line of s1.
  auto lines = fx.log.Take(0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "turn: # a note, as a model turn | shown=shown");

  // With no turn running, guidance becomes a queued turn's admission: it starts now.
  EXPECT_EQ(ctl.SteerTrackedDisplay("s5", "", "fresh").value(), kDispositionAccepted);
  ASSERT_TRUE(fx.f->WaitIdle());
  EXPECT_EQ(fx.log.Take(2), (std::vector<std::string>{"refs: fresh", "turn: fresh"}));
}

TEST(TrackedSubmission, RecoveryPrompt) {
  FrontDoorFixture fx;
  // A false Error means success. The outer spaces go, a marker line is put in front, and "/goal"
  // is then plain text and not a command.
  ASSERT_FALSE(fx.f->ctl->ResumeSubmission()->SubmitResumeDisplay("Resume", "  /goal continue the work  "));
  ASSERT_TRUE(fx.f->WaitIdle());
  EXPECT_EQ(fx.log.Take(2), (std::vector<std::string>{"refs: <kestrune-recovery>\n/goal continue the work",
                                                      "turn: <kestrune-recovery>\n/goal continue the work | "
                                                      "shown=Resume"}));
  // Here the spaces stay and nothing is put in front; the leading "!" does not make it a shell
  // line either.
  fx.f->ctl->SubmitUserTurn("  !not a shell command", "");
  ASSERT_TRUE(fx.f->WaitIdle());
  EXPECT_EQ(fx.log.Take(2),
            (std::vector<std::string>{"refs:   !not a shell command", "turn:   !not a shell command"}));
}

}  // namespace
}  // namespace kestrune::control
