// The modes group on its own: over real approvals, a real auto-planner, a real composer
// and a real management of a private workspace, with doubles of what those are handed:
// a runner that records the settings it is told, the host's plan-mode turns that record
// every switch, and an agent whose memory compiler is a list of what it was switched
// to. Each mode reaches the owner that keeps it, normalised as the settings give it,
// and a session without a runner or a conversation changes only what it keeps itself.
#include "control/session_modes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/collaborators.h"
#include "agent/language.h"
#include "config/load_test_util.h"
#include "control/auto_planner.h"
#include "control/collaborators.h"
#include "control/command_catalog.h"
#include "control/compose_session.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/memory_manager.h"
#include "control/owner_doubles_test_util.h"
#include "control/questions.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "control/test_util.h"
#include "permission/policy.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

using Calls = std::vector<std::string>;

// A runner that records the settings it is told.
class SettingsRunner final : public agent::Runner {
 public:
  Error Run(const Context&, std::string_view) override { return {}; }
  void SetResponseLanguage(std::string_view language) override { note("response " + std::string(language)); }
  void SetReasoningLanguage(std::string_view language) override { note("reasoning " + std::string(language)); }
  void SetPlanMode(bool on) override { note(on ? "plan on" : "plan off"); }
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  Calls calls_;
};

// The host's plan-mode turns: only the switches they are told of count.
class SwitchLog final : public PlanApprovals {
 public:
  bool HasPending() const override { return false; }
  Result<bool> RequestApprovalWithReason(const Context&, std::string_view, std::string_view,
                                         std::string_view) override {
    return false;
  }
  void PlanModeChanged(bool on) override {
    std::lock_guard lock(mu_);
    switches_.push_back(on);
  }
  void SetPlanAutoApproval(bool) override {}
  std::vector<bool> switches() const {
    std::lock_guard lock(mu_);
    return switches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<bool> switches_;
};

struct ModesBed {
  config::testing::LoadHome home;
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<SettingsRunner> runner;
  std::shared_ptr<SessionAgent> agent;
  std::shared_ptr<SessionApprovals> approvals;
  std::shared_ptr<SwitchLog> host_turns = std::make_shared<SwitchLog>();
  std::shared_ptr<AutoPlanner> planner;
  std::shared_ptr<SessionComposer> composer;
  std::shared_ptr<testing::RecordingCompilerAgent> compiler;
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<MCPManager> mcp = std::make_shared<MCPManager>(nullptr, registry, Context::Background());
  std::unique_ptr<ManagementCommands> management;
  std::unique_ptr<SessionModes> modes;

  // with_runner false: a session that runs no turns; converses false: one without a
  // conversation for a memory compiler to see.
  explicit ModesBed(bool with_runner = true, bool converses = true)
      : compiler(std::make_shared<testing::RecordingCompilerAgent>(converses)) {
    SessionAgent::Parts agent_parts;
    if (with_runner) agent_parts.runner = runner = std::make_shared<SettingsRunner>();
    agent = std::make_shared<SessionAgent>(std::move(agent_parts));
    SessionApprovals::Parts approval_parts;
    approval_parts.policy = permission::New("ask", {}, {}, {});
    approval_parts.questions = std::make_shared<Questions>();
    approval_parts.sink = sink;
    approval_parts.agent = agent;
    approval_parts.bypass = std::make_shared<GateBypassNote>();
    approvals = SessionApprovals::New(std::move(approval_parts));
    approvals->setTurnPlanApprovals(host_turns);
    AutoPlanner::Parts plan;
    plan.sink = sink;
    planner = std::make_shared<AutoPlanner>(std::move(plan), "off");
    SessionComposer::Parts compose;
    compose.workspace_root = home.Root();
    compose.response_language = "auto";
    compose.reasoning_language = "auto";
    composer = std::make_shared<SessionComposer>(std::move(compose));
    ManagementCommands::Parts manage;
    manage.workspace_root = home.Root();
    manage.mcp = mcp;
    manage.servers = std::make_unique<MCPServers>(mcp, home.Root());
    manage.catalog = std::make_shared<SlashCatalog>(home.Root(), SessionSkills{}, std::vector<command::Command>{},
                                                    SlashCatalog::Prompts{}, registry);
    manage.memory = std::make_shared<MemoryManager>();
    manage.turn_running = [] { return false; };
    manage.agent = compiler;
    manage.sink = sink;
    management = std::make_unique<ManagementCommands>(std::move(manage));
    modes = std::make_unique<SessionModes>(*approvals, planner, *composer, *agent, *management);
  }

  Calls RunnerCalls() const { return runner ? runner->calls() : Calls{}; }
};

TEST(SessionModesAlone, PlanModeIsTheApprovalsOwnAndTheHostsPlanTurnsHearEverySwitch) {
  ModesBed bed;
  SessionModesAPI& group = *bed.modes;
  EXPECT_FALSE(group.PlanMode());
  group.SetPlanMode(true);
  EXPECT_TRUE(group.PlanMode());
  EXPECT_TRUE(bed.approvals->planMode());
  group.SetPlanMode(true);
  group.SetPlanMode(false);
  EXPECT_FALSE(bed.approvals->planMode());
  EXPECT_EQ(bed.host_turns->switches(), (std::vector<bool>{true, true, false}));
  // A switch the approvals make themselves (auto-plan entering plan mode) is what the
  // group reads, since it keeps no copy of its own.
  bed.approvals->enterPlanMode();
  EXPECT_TRUE(group.PlanMode());
  // Switching plan mode for the turns is not the runner's switch: that is told when a
  // turn enters plan mode, above.
  EXPECT_EQ(bed.RunnerCalls(), Calls{"plan on"});
}

TEST(SessionModesAlone, AutoPlanIsThePlannersSettingNormalisedAndTheGroupHandsOutThatPlanner) {
  ModesBed bed;
  EXPECT_EQ(bed.modes->Planner(), bed.planner);
  struct Row {
    std::string_view value, setting;
  };
  for (const Row& row : std::vector<Row>{{"on", "on"},
                                         {" Ask ", "on"},
                                         {"ON", "on"},
                                         {"off", "off"},
                                         {"auto", "off"},
                                         {"", "off"},
                                         {"on\n; rm -rf /", "off"}}) {
    SCOPED_TRACE(row.value);
    bed.modes->SetAutoPlan("on");
    bed.modes->SetAutoPlan(row.value);
    EXPECT_EQ(bed.planner->Setting(), row.setting);
  }
  EXPECT_TRUE(testing::NoticeTexts(*bed.sink).empty());
}

// Each language is normalised once and the same value reaches the composer, whose
// next prompt carries it, and the runner; reasoning keeps no Traditional form.
TEST(SessionModesAlone, LanguagesReachTheComposerAndTheRunnerNormalised) {
  struct Row {
    std::string_view response, reasoning;
    std::string response_is, reasoning_is;
  };
  const std::vector<Row> rows = {
      {"中文", "English", "zh", "en"},
      {" ZH_Hant ", "zh-TW", "zh-TW", "auto"},
      {"english", "CHINESE", "en", "zh"},
      {"klingon", "", "auto", "auto"},
  };
  for (bool with_runner : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.response) + " / " + std::string(row.reasoning) +
                   (with_runner ? "" : ", no runner"));
      ModesBed bed(with_runner);
      bed.modes->SetResponseLanguage(row.response);
      bed.modes->SetReasoningLanguage(row.reasoning);
      const std::string plain = "Continue with the plan.";
      EXPECT_EQ(bed.composer->ComposeSynthetic(plain),
                agent::WithReasoningLanguageForSource(agent::WithResponseLanguage(plain, row.response_is),
                                                      row.reasoning_is, plain));
      if (with_runner) {
        EXPECT_EQ(bed.RunnerCalls(), (Calls{"response " + row.response_is, "reasoning " + row.reasoning_is}));
      }
    }
  }
}

TEST(SessionModesAlone, TheMemoryCompilerIsSwitchedOnlyWhereThereIsAConversation) {
  {
    ModesBed bed;
    bed.modes->SetMemoryCompilerEnabled(true);
    EXPECT_TRUE(bed.management->MemoryCompilerEnabled());
    bed.modes->SetMemoryCompilerVerbosity("verbose");
    bed.modes->SetMemoryCompilerEnabled(false);
    EXPECT_FALSE(bed.management->MemoryCompilerEnabled());
    EXPECT_EQ(bed.compiler->switched(), (std::vector<bool>{true, false}));
    EXPECT_EQ(bed.compiler->verbosities(), Calls{"verbose"});
  }
  {
    ModesBed bed(/*with_runner=*/true, /*converses=*/false);
    bed.modes->SetMemoryCompilerEnabled(true);
    EXPECT_TRUE(bed.compiler->switched().empty());
    EXPECT_FALSE(bed.management->MemoryCompilerEnabled());
    // Plan mode and the languages are the session's own, with or without a conversation.
    bed.modes->SetPlanMode(true);
    EXPECT_TRUE(bed.modes->PlanMode());
  }
}

}  // namespace
}  // namespace kestrune::control
