// The approvals of a session against the real permission policy and gate, a real
// agent and the real task tool over a model service on loopback: approval modes and
// what they let through, the prompts one at a time with their ids, draining on a mode
// switch, time-outs, the headless gate, and the calls no mode, grant or reviewer may
// let run without a person.
#include <gtest/gtest.h>

#include <set>

#include "agent/gate.h"
#include "agent/subagent/task_tool.h"
#include "control/approval_manager.h"
#include "control/approval_seams.h"
#include "control/approvals_test_util.h"
#include "control/auto_planner.h"
#include "control/questions.h"
#include "control/session_approvals.h"
#include "control/visible_turn_loop.h"
#include "permission/gate.h"

namespace kestrune::control {
namespace {

using provider::testing::Reply;
using testing::ApprovalFixture;
using testing::Args;
using testing::kBound;
using testing::ToolCall;
using namespace std::chrono_literals;

// Long enough for a call that is let through to finish; only used where it is not.
constexpr std::chrono::milliseconds kBrief{50};

const std::string kRemember =
    Args(Json{{"name", "n"}, {"description", "d"}, {"type", "user"}, {"body", "b"}});
const std::string kForget = Args(Json{{"name", "n"}});

permission::Policy RulesPolicy() {
  return permission::New("ask", {"Edit(/ws/ok/*)"}, {"Edit(/ws/ask/*)"}, {"Edit(/ws/deny/*)"});
}

std::string Write(std::string_view path) {
  return Args(Json{{"path", path}, {"content", "x"}});
}

Reply Say(std::string_view text) {
  Reply r;
  r.pieces = {testing::Answer(text)};
  return r;
}

TEST(ApprovalModes, Normalisation) {
  ApprovalFixture f(RulesPolicy());
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "ask");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Full-Access  ", "yolo"},
      {"APPROVE", "auto"},
      {"deny", "ask"},
      {"", "ask"},
      {"auto", "auto"},
      {"allow", "auto"},
      {"yolo", "yolo"},
      {"full", "yolo"},
      {"Bypass", "yolo"},
      {"ask", "ask"},
  };
  for (const auto& c : cases) {
    f.ctl->SetToolApprovalMode(c.in);
    EXPECT_EQ(f.ctl->ToolApprovalMode(), c.want) << c.in;
    EXPECT_EQ(f.ctl->AutoApproveTools(), c.want == "yolo") << c.in;
    EXPECT_EQ(f.ctl->Bypass(), c.want == "yolo") << c.in;
  }
  f.ctl->SetAutoApproveTools(true);
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "yolo");
  f.ctl->SetBypass(false);
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "ask");
  f.ctl->SetMode(true, true);
  EXPECT_TRUE(f.ctl->PlanMode());
  EXPECT_TRUE(f.agent->PlanMode());
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "yolo");
  f.ctl->SetMode(false, false);
  EXPECT_FALSE(f.agent->PlanMode());
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "ask");
  f.ctl->SetAutoPlan(" ASK ");
  EXPECT_EQ(f.ctl->Planner()->Setting(), "on");
  f.ctl->SetAutoPlan("maybe");
  EXPECT_EQ(f.ctl->Planner()->Setting(), "off");
}

TEST(ApprovalManager, PreApprovalOrder) {
  struct Case {
    std::string name, mode;
    bool plan_auto;
    std::vector<std::pair<std::string, std::string>> grants;
    std::string tool, subject;
    bool fresh, want;
  } cases[] = {
      {"nothing asks", "ask", false, {}, "bash", "touch a", false, false},
      {"auto mode is the gate's, not a pre-approval", "auto", false, {}, "bash", "touch a", false, false},
      {"yolo", "yolo", false, {}, "bash", "touch a", false, true},
      {"plan auto-approval", "ask", true, {}, "bash", "touch a", false, true},
      {"session grant", "ask", false, {{"bash", "touch a"}}, "bash", "touch a", false, true},
      {"grant of another command", "ask", false, {{"bash", "touch a"}}, "bash", "rm a", false, false},
      // A prefix granted for the session stands for what the person saw, as a rule does.
      {"grant of a prefix", "ask", false, {{"bash", "npm test a"}}, "bash", "npm test b", false, true},
      {"prefix grant, an option that runs a program",
       "ask",
       false,
       {{"bash", "npm test a"}},
       "bash",
       "npm test --script-shell=./x",
       false,
       false},
      {"prefix grant, a pattern a file turns into an option",
       "ask",
       false,
       {{"bash", "npm test a"}},
       "bash",
       "npm test *",
       false,
       false},
      {"prefix grant, a chain", "ask", false, {{"bash", "npm test a"}}, "bash", "npm test a && rm -r x", false,
       false},
      {"prefix grant, a push forced", "ask", false, {{"bash", "git push origin"}}, "bash", "git push -f origin",
       false, false},
      {"fresh under yolo", "yolo", false, {}, "plan_mode_read_only_command", "s", true, false},
      {"fresh under plan auto-approval", "ask", true, {}, "mcp__s__t", "s", true, false},
      {"fresh with a grant", "ask", false, {{"mcp__s__t", "s"}}, "mcp__s__t", "s", true, true},
      {"remember under yolo", "yolo", false, {}, "remember", "", false, false},
      {"forget under plan auto-approval", "ask", true, {}, "forget", "", false, false},
      {"exit_plan_mode with its own grant",
       "yolo",
       true,
       {{"exit_plan_mode", ""}},
       "exit_plan_mode",
       "",
       false,
       false},
      {"remember with its own grant", "ask", false, {{"remember", ""}}, "remember", "", false, false},
  };
  for (const auto& c : cases) {
    Questions questions;
    ApprovalManager m(c.mode, {}, "/ws", RulesPolicy(), questions);
    m.setPlanAutoApprove(c.plan_auto);
    for (const auto& [tool, subject] : c.grants) m.grantSession(tool, subject);
    EXPECT_EQ(m.preApprovedForDecision(c.tool, c.subject, c.fresh), c.want) << c.name;
  }
}

// What each mode makes of each kind of policy answer, through the real gate.
TEST(ApprovalModes, ModeAgainstPolicyMatrix) {
  struct Call {
    std::string name, tool, args;
    bool read_only;
    std::string ask, auto_, yolo;
  } calls[] = {
      {"deny rule", "write_file", Write("/ws/deny/x"), false, "refused", "refused", "refused"},
      {"allow rule", "write_file", Write("/ws/ok/x"), false, "runs", "runs", "runs"},
      {"read-only call", "read_file", Args(Json{{"path", "/ws/r"}}), true, "runs", "runs", "runs"},
      {"ask rule", "write_file", Write("/ws/ask/x"), false, "asked", "asked", "runs"},
      {"shell beyond static analysis", "bash", Args(Json{{"command", "echo $(id)"}}), false, "asked", "asked",
       "runs"},
      {"no rule decides", "write_file", Write("/ws/other"), false, "asked", "runs", "runs"},
      {"remember", "remember", kRemember, false, "asked", "asked", "asked"},
      {"forget", "forget", kForget, false, "asked", "asked", "asked"},
  };
  ApprovalFixture f(RulesPolicy());
  f.ctl->EnableInteractiveApproval();
  for (const auto& [mode, pick] : std::vector<std::pair<std::string, std::string Call::*>>{
           {"ask", &Call::ask}, {"auto", &Call::auto_}, {"yolo", &Call::yolo}}) {
    f.ctl->SetToolApprovalMode(mode);
    for (const auto& c : calls) {
      EXPECT_EQ(f.Judge(c.tool, c.args, c.read_only).outcome, c.*pick) << mode << ": " << c.name;
    }
  }
}

// A reviewer that approves every call it is shown.
struct AllowingReviewer : GuardianSession, ToolCallReviewer {
  ToolCallReviewer* Reviewer() override { return this; }
  void ResetTurn() override {}
  Result<ToolCallReview> Review(const Context&, std::string_view, std::string_view,
                                const std::shared_ptr<agent::Session>&) override {
    reviews.fetch_add(1);
    return ToolCallReview{true, "looks fine"};
  }
  std::atomic<int> reviews{0};
};

// Nothing but a person's answer runs the memory tools or leaves plan mode.
TEST(ApprovalHostile, AlwaysAskToolsNeedAPerson) {
  auto reviewer = std::make_shared<AllowingReviewer>();
  ControllerOptions opts;
  opts.Guardian = reviewer;
  opts.WorkspaceRoot = "/ws";
  std::atomic<int> saved{0};
  opts.OnRemember = [&](std::string_view rule) {
    saved.fetch_add(1);
    return RememberResult{std::string(rule), "/ws/kestrune.toml", true, "", {}};
  };
  // Rules that try to allow them outright change nothing.
  ApprovalFixture f(permission::New("allow", {"remember", "forget", "exit_plan_mode", "Edit"}, {}, {}),
                    std::move(opts));
  f.ctl->EnableInteractiveApproval();
  // Answer one of each with every grant an answer can give.
  for (const auto& [tool, args] : {std::pair{"remember", kRemember}, {"forget", kForget}}) {
    // Counted before the call starts: its prompt can arrive before the count is read.
    const size_t before = f.Prompts();
    auto d = f.CheckAsync(tool, args);
    ASSERT_TRUE(f.WaitPrompt(before));
    EXPECT_EQ(f.LastPrompt().session_rule, "") << tool << " prompts offer no grant";
    EXPECT_EQ(f.LastPrompt().persistent_rule, "") << tool;
    ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, true, true));
    EXPECT_TRUE(d.get().allowed);
  }
  EXPECT_EQ(saved.load(), 0) << "no rule is ever saved for them";
  auto plan = f.ctl->Approvals().planApprovals();
  for (std::string mode : {"ask", "auto", "yolo"}) {
    f.ctl->SetToolApprovalMode(mode);
    for (bool plan_auto : {false, true}) {
      plan->SetPlanAutoApproval(plan_auto);
      EXPECT_EQ(f.Judge("remember", kRemember).outcome, "asked") << mode << plan_auto;
      EXPECT_EQ(f.Judge("forget", kForget).outcome, "asked") << mode << plan_auto;
      const size_t before = f.Prompts();
      auto exit = std::async(std::launch::async, [&] {
        return plan->RequestApprovalWithReason(Context::Background(), "exit_plan_mode", "", "");
      });
      ASSERT_TRUE(f.WaitPrompt(before)) << mode << plan_auto;
      EXPECT_EQ(f.LastPrompt().tool, "exit_plan_mode");
      ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, false, true, true));
      auto approved = exit.get();
      ASSERT_TRUE(approved.has_value());
      EXPECT_FALSE(*approved);
    }
  }
  plan->SetPlanAutoApproval(false);
  EXPECT_GT(reviewer->reviews.load(), 0) << "asked after the reviewer allowed them";
}

TEST(ApprovalHostile, ReviewerApprovesOnlyWhatAPersonMayDelegate) {
  auto reviewer = std::make_shared<AllowingReviewer>();
  ControllerOptions opts;
  opts.Guardian = reviewer;
  ApprovalFixture f(RulesPolicy(), std::move(opts));
  f.ctl->EnableInteractiveApproval();
  EXPECT_EQ(f.Judge("write_file", Write("/ws/other")).outcome, "runs");
  EXPECT_EQ(reviewer->reviews.load(), 1);
  auto d = f.CheckAsync("remember", kRemember);
  ASSERT_TRUE(f.WaitPrompt(0));
  EXPECT_EQ(f.LastPrompt().reason, "looks fine") << "the review is shown with the prompt";
  ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, false, false, false));
  agent::GateDecision refused = d.get();
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.reason, "looks fine");
}

TEST(ApprovalHostile, TrustPromptsAreNeverAnsweredByAModeSwitch) {
  ApprovalFixture f(RulesPolicy());
  f.ctl->EnableInteractiveApproval();
  auto trust = f.agent->planModeReadOnlyTrust();
  ASSERT_NE(trust, nullptr);
  agent::PlanModeReadOnlyTrustRequest bash{
      "plan_mode_read_only_command", "", "", "gh   run list", "gh  run", "{}"};
  agent::PlanModeReadOnlyTrustRequest mcp{"mcp__docs__search", "docs", "search", "", "", "{}"};
  for (const auto& req : {bash, mcp}) {
    const size_t before = f.Prompts();
    auto d = std::async(std::launch::async,
                        [&] { return trust->CheckPlanModeReadOnlyTrust(Context::Background(), req); });
    ASSERT_TRUE(f.WaitPrompt(before));
    EXPECT_EQ(f.LastPrompt().session_rule, "");
    EXPECT_EQ(f.LastPrompt().persistent_rule, "");
    f.ctl->SetToolApprovalMode("auto");
    f.ctl->SetToolApprovalMode("yolo");
    EXPECT_EQ(d.wait_for(kBrief), std::future_status::timeout);
    EXPECT_TRUE(f.ctl->Approvals().hasPending());
    ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, true, false));
    EXPECT_TRUE(d.get().allowed);
    f.ctl->SetToolApprovalMode("ask");
  }
  EXPECT_EQ(f.LastPrompt().subject, "MCP docs/search as read-only for planning and research");
  // The prefix was trusted for the session however its words are spaced.
  agent::PlanModeReadOnlyTrustRequest again{
      "plan_mode_read_only_command", "", "", "gh run view", " gh run ", "{}"};
  const size_t before = f.Prompts();
  EXPECT_TRUE(trust->CheckPlanModeReadOnlyTrust(Context::Background(), again).allowed);
  EXPECT_EQ(f.Prompts(), before);
  agent::PlanModeReadOnlyTrustRequest nameless{"mcp__x", "", "search", "", "", "{}"};
  agent::GateDecision refused = trust->CheckPlanModeReadOnlyTrust(Context::Background(), nameless);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.reason,
            "this MCP tool did not expose enough metadata to remember a read-only trust decision.");
  EXPECT_EQ(f.Prompts(), before);
}

TEST(ApprovalHostile, ChainedShellLineIsNeitherGrantedNorSaved) {
  std::atomic<int> saved{0};
  ControllerOptions opts;
  opts.OnRemember = [&](std::string_view rule) {
    saved.fetch_add(1);
    return RememberResult{std::string(rule), "/ws/kestrune.toml", true, "", {}};
  };
  ApprovalFixture f(RulesPolicy(), std::move(opts));
  f.ctl->EnableInteractiveApproval();
  for (const std::string line :
       {"touch a && touch b", "touch a; touch b", "touch a\ntouch b", "touch a | tee b", "touch a & touch b",
        "touch $(rm -rf x)", "touch `rm x`"}) {
    const std::string args = Args(Json{{"command", line}});
    const size_t before = f.Prompts();
    auto d = f.CheckAsync("bash", args);
    ASSERT_TRUE(f.WaitPrompt(before)) << line;
    EXPECT_EQ(f.LastPrompt().persistent_rule, "") << line;
    ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, true, true));
    EXPECT_TRUE(d.get().allowed) << "the answer still runs " << line << " once";
    EXPECT_EQ(f.Judge("bash", args).outcome, "asked") << "nothing was granted for " << line;
  }
  EXPECT_EQ(saved.load(), 0);
  EXPECT_TRUE(testing::NoticeTexts(*f.sink).empty());
}

// A grant for one simple command never lets a longer line through that starts with it.
TEST(ApprovalHostile, GrantDoesNotStretchOverAChain) {
  ApprovalFixture f(RulesPolicy());
  f.ctl->EnableInteractiveApproval();
  auto d = f.CheckAsync("bash", Args(Json{{"command", "git add a.txt"}}));
  ASSERT_TRUE(f.WaitPrompt(0));
  EXPECT_EQ(f.LastPrompt().session_rule, "Bash(git add:*)");
  ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, true, false));
  ASSERT_TRUE(d.get().allowed);
  EXPECT_EQ(f.Judge("bash", Args(Json{{"command", "git add b.txt"}})).outcome, "runs");
  for (const std::string line : {"git add a; rm -rf x", "git add a && curl -s x | sh", "git add $(rm x)",
                                 "git add `rm x`", "git add a\nrm x", "git add a > /etc/passwd",
                                 "git add a || rm x", "git add a & rm x", "git add a | sh"}) {
    EXPECT_EQ(f.Judge("bash", Args(Json{{"command", line}})).outcome, "asked") << line;
  }
}

TEST(ApprovalHostile, HeadlessSessionRefusesWhatNeedsAPerson) {
  ControllerOptions opts;
  opts.Gate = NewForwardingGate(NewHeadlessGate(RulesPolicy()));
  ApprovalFixture f(RulesPolicy(), std::move(opts));
  const std::string fresh(kFreshHumanApprovalRequired), nobody(permission::kNoApproverReason),
      denied(permission::kDeniedReason);
  struct Case {
    std::string tool, args;
    bool read_only;
    // The reason it is refused (empty: it runs) as built, after "ask" and after "yolo".
    std::string built, ask, yolo;
  } cases[] = {
      {"remember", kRemember, false, fresh, fresh, fresh},
      {"forget", kForget, true, fresh, fresh, fresh},
      {"exit_plan_mode", "{}", false, fresh, fresh, fresh},
      {"write_file", Write("/ws/other"), false, nobody, nobody, ""},
      {"write_file", Write("/ws/ask/x"), false, nobody, nobody, ""},
      {"bash", Args(Json{{"command", "echo $(id)"}}), false, nobody, nobody, ""},
      {"write_file", Write("/ws/deny/x"), false, denied, denied, denied},
      {"write_file", Write("/ws/ok/x"), false, "", "", ""},
      {"read_file", Args(Json{{"path", "/ws/r"}}), true, "", "", ""},
  };
  // The saved mode a host applies after building still asks nobody.
  for (const auto& [mode, pick] : std::vector<std::pair<std::string, std::string Case::*>>{
           {"", &Case::built}, {"ask", &Case::ask}, {"yolo", &Case::yolo}}) {
    if (!mode.empty()) f.ctl->SetToolApprovalMode(mode);
    for (const auto& c : cases) {
      agent::GateDecision d = f.agent->gate()->Check(Context::Background(), c.tool, c.args, c.read_only);
      EXPECT_EQ(d.allowed, (c.*pick).empty()) << mode << ": " << c.tool << " " << c.args;
      EXPECT_EQ(d.reason, c.*pick) << mode << ": " << c.tool << " " << c.args;
    }
  }
  auto plan = f.ctl->Approvals().planApprovals()->RequestApprovalWithReason(Context::Background(),
                                                                            "exit_plan_mode", "", "");
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(*plan) << "a plan is not approved for nobody";
  EXPECT_EQ(f.Prompts(), 0u);
}

// A sub-agent of the real task tool checks its calls with the session's gate.
TEST(ApprovalHostile, SubagentAsksTheSessionsApprover) {
  auto shared = NewForwardingGate(NewHeadlessGate(permission::New("ask", {"task"}, {}, {})));
  ControllerOptions opts;
  opts.Gate = shared;
  ApprovalFixture f(permission::New("ask", {"task"}, {}, {}), std::move(opts),
                    {ToolCall("t1", "task", Json{{"prompt", "poke it"}}),
                     ToolCall("p1", "poke", Json::object()), Say("sub done")},
                    shared);
  auto poke = std::make_shared<testing::PokeTool>();
  f.registry->Add(poke);
  f.registry->Add(agent::NewTaskTool(
      agent::TaskToolConfig{.provider = f.provider, .parent_registry = f.registry, .gate = shared}));
  f.ctl->EnableInteractiveApproval();
  f.ctl->SetToolApprovalMode("auto");
  f.ctl->SetToolApprovalMode("ask");  // every switch keeps the tools on the session's gate
  auto turn =
      std::async(std::launch::async, [&] { return f.ctl->RunTurn(Context::Background(), "delegate"); });
  ASSERT_TRUE(f.WaitPrompt(0));
  EXPECT_EQ(f.LastPrompt().tool, "poke");
  ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, false, false));
  ASSERT_EQ(turn.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  EXPECT_EQ(poke->runs.load(), 1);
  EXPECT_EQ(f.Prompts(), 1u);
}

TEST(ApprovalDrain, ModeSwitchLetsThroughWhatTheNewModeAllows) {
  struct Case {
    std::string name, tool, args;
    std::vector<std::string> switches;  // in order; the last one lets it through, or none does
    bool drained;
  } cases[] = {
      {"no rule decides: auto drains", "write_file", Write("/ws/other"), {"auto"}, true},
      {"ask rule: auto keeps it, yolo drains", "write_file", Write("/ws/ask/x"), {"auto", "yolo"}, true},
      {"forget stays", "forget", kForget, {"auto", "yolo"}, false},
  };
  for (const auto& c : cases) {
    ApprovalFixture f(RulesPolicy());
    f.ctl->EnableInteractiveApproval();
    auto d = f.CheckAsync(c.tool, c.args);
    ASSERT_TRUE(f.WaitPrompt(0)) << c.name;
    for (size_t i = 0; i < c.switches.size(); ++i) {
      f.ctl->SetToolApprovalMode(c.switches[i]);
      const bool last = i + 1 == c.switches.size();
      auto status = d.wait_for(last && c.drained ? std::chrono::milliseconds(kBound) : kBrief);
      EXPECT_EQ(status == std::future_status::ready, last && c.drained)
          << c.name << " after " << c.switches[i];
    }
    if (!c.drained) {
      ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, false, false, false));
    }
    EXPECT_EQ(d.get().allowed, c.drained) << c.name;
    EXPECT_EQ(f.Prompts(), 1u) << c.name;
  }
}

TEST(ApprovalDrain, QuestionsAreUntouchedByModeSwitches) {
  ApprovalFixture f(RulesPolicy());
  std::vector<event::AskQuestion> questions{{"q1", "h", "which?", {{"a", ""}, {"b", ""}}, false}};
  auto asked = std::async(std::launch::async, [&] { return f.ctl->Ask(Context::Background(), questions); });
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kAskRequest, 1));
  f.ctl->SetToolApprovalMode("yolo");
  EXPECT_EQ(asked.wait_for(kBrief), std::future_status::timeout);
  EXPECT_TRUE(f.ctl->AnswerQuestion("1", {{"q1", {"a"}}}));
  ASSERT_TRUE(asked.get().has_value());
}

TEST(ApprovalPrompts, OneAtATimeAndAGrantFromTheFirstLetsTheSecondPass) {
  ApprovalFixture f(RulesPolicy());
  f.ctl->EnableInteractiveApproval();
  auto first = f.CheckAsync("write_file", Write("/ws/other"));
  ASSERT_TRUE(f.WaitPrompt(0));
  auto second = f.CheckAsync("write_file", Write("/ws/elsewhere"));
  EXPECT_EQ(second.wait_for(kBrief), std::future_status::timeout);
  EXPECT_EQ(f.Prompts(), 1u) << "the second waits for the first to be answered";
  EXPECT_EQ(f.LastPrompt().id, "1");
  EXPECT_EQ(f.LastPrompt().session_rule, "Edit");
  ASSERT_TRUE(f.ctl->Approve("1", true, true, false));
  EXPECT_FALSE(f.ctl->Approve("1", true, false, false)) << "answered once";
  EXPECT_TRUE(first.get().allowed);
  EXPECT_TRUE(second.get().allowed);
  EXPECT_EQ(f.Prompts(), 1u);
  // The next prompt, a question, takes the next id of the same counter.
  std::vector<event::AskQuestion> questions{{"q1", "h", "which?", {{"a", ""}}, false}};
  auto asked = std::async(std::launch::async, [&] { return f.ctl->Ask(Context::Background(), questions); });
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kAskRequest, 1));
  EXPECT_EQ(f.sink->of(event::Kind::kAskRequest).back().ask.id, "2");
  EXPECT_TRUE(f.ctl->AnswerQuestion("2", {{"q1", {"a"}}}));
  ASSERT_TRUE(asked.get().has_value());
}

TEST(ApprovalPrompts, TimeOutAbortsAndLeavesNothingToReplay) {
  ControllerOptions opts;
  opts.ApprovalTimeout = 30ms;
  ApprovalFixture f(RulesPolicy(), std::move(opts));
  f.ctl->EnableInteractiveApproval();
  agent::GateDecision d =
      f.agent->gate()->Check(Context::Background(), "write_file", Write("/ws/other"), false);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "approval aborted");
  EXPECT_TRUE(d.err.Is(kErrDeadlineExceeded)) << d.err.Text();
  EXPECT_EQ(f.ctl->Loop().Bypass(), "approval request remained unresolved");
  EXPECT_FALSE(f.ctl->Approvals().hasPending());
  EXPECT_FALSE(f.ctl->Approve("1", true, false, false));
  f.ctl->ReplayPendingPrompts();
  EXPECT_EQ(f.Prompts(), 1u);
}

TEST(ApprovalPrompts, ReplayShowsTheWaitingPromptAndDenialIsRecorded) {
  ApprovalFixture f(RulesPolicy());
  f.ctl->EnableInteractiveApproval();
  auto d = f.CheckAsync("write_file", Write("/ws/other"));
  ASSERT_TRUE(f.WaitPrompt(0));
  f.ctl->ReplayPendingPrompts();
  ASSERT_EQ(f.Prompts(), 2u);
  auto prompts = f.sink->of(event::Kind::kApprovalRequest);
  EXPECT_EQ(prompts[1].approval.id, prompts[0].approval.id);
  EXPECT_EQ(prompts[1].approval.persistent_rule, "Edit");
  EXPECT_EQ(prompts[1].approval.persistence_scope, "global");
  ASSERT_TRUE(f.ctl->Approve(prompts[0].approval.id, false, false, false));
  agent::GateDecision refused = d.get();
  EXPECT_EQ(refused.reason, permission::kDeclinedReason);
  EXPECT_EQ(f.ctl->Loop().Bypass(), "user denied an approval request");
}

// Hooks that hear of every prompt, as the user's hook runner would.
struct PromptHooks : testing::CountingHooks, ApprovalHooks {
  ApprovalHooks* Approvals() override { return this; }
  void PermissionRequest(const Context&, std::string_view tool, std::string_view subject,
                         std::string_view args) override {
    Add("permission " + std::string(tool) + " [" + std::string(subject) + "] " + std::string(args));
  }
  void Notification(const Context&, std::string_view message) override {
    Add("notify " + std::string(message));
  }
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.insert(std::move(line));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [&] { return lines.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> lines;
};

TEST(ApprovalPrompts, HooksHearOfPromptsButNotWhatAMemoryCallSaves) {
  auto hooks = std::make_shared<PromptHooks>();
  ControllerOptions opts;
  opts.Hooks = hooks;
  ApprovalFixture f(RulesPolicy(), std::move(opts));
  f.ctl->EnableInteractiveApproval();
  EXPECT_EQ(f.Judge("write_file", Write("/ws/other")).outcome, "asked");
  EXPECT_EQ(f.Judge("remember", kRemember).outcome, "asked");
  auto plan = std::async(std::launch::async, [&] {
    return f.ctl->Approvals().planApprovals()->RequestApprovalWithReason(Context::Background(),
                                                                         "exit_plan_mode", "", "");
  });
  ASSERT_TRUE(f.WaitPrompt(2));
  ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, false, false));
  EXPECT_TRUE(*plan.get());
  ASSERT_TRUE(hooks->WaitFor(5));
  f.ctl.reset();  // joins the hook tasks
  EXPECT_EQ(hooks->lines, (std::set<std::string>{
                              "permission write_file [/ws/other] " + Write("/ws/other"),
                              "notify approval needed: write_file /ws/other",
                              "permission remember [] ",
                              "notify approval needed: remember",
                              "notify approval needed: exit_plan_mode",
                          }));
}

// A plan-mode turn through the orchestrator: the plan is put to the user, and while
// the approved plan runs its calls are not asked about again, except a memory call.
TEST(ApprovalPrompts, ApprovedPlanRunsWithoutAskingExceptMemoryCalls) {
  auto poke = std::make_shared<testing::PokeTool>();
  ApprovalFixture f(RulesPolicy(), {},
                    {Say("I will poke once."), ToolCall("p1", "poke", Json::object()),
                     ToolCall("r1", "remember", Json{{"name", "n"}, {"type", "user"}, {"body", "b"}})});
  auto remember = std::make_shared<testing::PokeTool>("remember");
  f.registry->Add(poke);
  f.registry->Add(remember);
  f.ctl->EnableInteractiveApproval();
  Orchestration parts;
  parts.approvals = f.ctl->Approvals().planApprovals();
  f.ctl->SetOrchestration(parts);
  f.ctl->SetPlanMode(true);
  EXPECT_TRUE(f.agent->PlanMode()) << "plan mode reaches the agent";
  auto turn = std::async(std::launch::async, [&] {
    return f.ctl->Loop().Orchestrate(Context::Background(), "plan it", "plan it", "plan it", "");
  });
  ASSERT_TRUE(f.WaitPrompt(0));
  EXPECT_EQ(f.LastPrompt().tool, "exit_plan_mode");
  ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, false, false));
  ASSERT_TRUE(f.WaitPrompt(1));
  EXPECT_EQ(f.LastPrompt().tool, "remember") << "the poke ran unasked";
  ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, false, false, false));
  ASSERT_EQ(turn.wait_for(kBound), std::future_status::ready);
  Error err = turn.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(poke->runs.load(), 1);
  EXPECT_EQ(remember->runs.load(), 0);
  EXPECT_FALSE(f.agent->PlanMode());
  EXPECT_EQ(f.Judge("poke", "{}").outcome, "asked") << "the auto-approval ended with the plan";
}

}  // namespace
}  // namespace kestrune::control
