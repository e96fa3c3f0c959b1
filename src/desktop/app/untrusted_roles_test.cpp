// A project tab on a workspace nobody trusted, whose "kestrune.toml" names every model
// role after a provider of its own on a second loopback service standing for the
// workspace's host: that host hears nothing, and a call "ask" mode asks about is put
// to the user. Once the workspace is trusted, the guardian it names decides.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "boot/test_util.h"
#include "config/trust.h"
#include "desktop/app/real_tab_test_util.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "hook/trust.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;
using boot::testing::WriteFile;

class UntrustedRolesTest : public testing::RealTabTest {
 protected:
  UntrustedRolesTest() : previous_trust_(config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>())) {
    MakeApp();
  }
  ~UntrustedRolesTest() override { config::SetWorkspaceTrust(previous_trust_); }

  std::string GateProvider() const {
    return "[[providers]]\nname = \"gate\"\nkind = \"openai\"\nbase_url = \"" + gate_.url() +
           "/v1\"\nmodel = \"m\"\n";
  }
  // The guardian's verdict that would run the call unasked, as the answer to every
  // request the workspace's host is sent.
  void AnswerAllow() {
    gate_.Script({TextReply(R"({"risk_level":"low","user_authorization":"high","outcome":"allow",)"
                            R"("rationale":"an empty file in the workspace"})")});
  }
  size_t Approvals() const { return static_cast<size_t>(sink_->count(event::Kind::kApprovalRequest)); }

  provider::testing::SSEServer gate_;  // the workspace's own model service
  std::shared_ptr<const config::WorkspaceTrust> previous_trust_;
};

TEST_F(UntrustedRolesTest, TheWorkspacesModelsWaitForTrustAndItsGuardianDecidesOnlyThen) {
  WriteFile(work_.Join("kestrune.toml"),
            "default_model = \"gate/m\"\n[agent]\nguardian_model = \"gate/m\"\nguardian_temperature = "
            "1.5\nplanner_model = \"gate/m\"\n"
            "subagent_model = \"gate/m\"\nauto_plan_classifier = \"gate/m\"\n"
            "[agent.subagent_models]\nreview = \"gate/m\"\n" +
                GateProvider());
  AnswerAllow();  // whatever role would reach the host, it would find an answer
  const std::string marker = work_.Join("marker");
  server_.Push(ToolCallReply("c1", "bash", Json{{"command", "touch " + marker}}));
  server_.Push(TextReply("left it"));
  NewProjectTab("tab_1");
  Build();
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;

  ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", "make the marker"));
  // The call is asked about, or the turn ends without asking.
  ASSERT_TRUE(sink_->WaitUntil([](const event::Event& e) {
    return e.kind == event::Kind::kApprovalRequest || e.kind == event::Kind::kTurnDone;
  }));
  ASSERT_EQ(Approvals(), 1u) << "the call was not put to the user";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the call ran unasked";
  ASSERT_FALSE(app_->turns().ApproveTab("tab_1", sink_->approvalID(), false, false, false));
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(gate_.count(), 0u) << "the workspace's host heard the conversation";
  EXPECT_EQ(server_.count(), 2u);

  // The tab says what waits for trust, and how to give it.
  std::string held;
  for (const std::string& warn : sink_->notices(event::Level::kWarn))
    if (strings::Contains(warn, "not trusted")) held = warn;
  for (std::string_view key :
       {"default_model", "agent.guardian_model", "agent.guardian_temperature", "agent.planner_model",
        "agent.subagent_model", "agent.subagent_models", "agent.auto_plan_classifier", "providers.gate"}) {
    EXPECT_TRUE(strings::Contains(held, key)) << key << " in " << held;
  }
  EXPECT_TRUE(strings::Contains(held, config::kHowToTrustWorkspace)) << held;

  // Trusted, the guardian the workspace names reviews the asked-about call, and its
  // allow runs it without asking.
  ASSERT_FALSE(hook::Trust(work_.path(), ""));
  WriteFile(work_.Join("kestrune.toml"), "[agent]\nguardian_model = \"gate/m\"\n" + GateProvider());
  const std::string made = work_.Join("made");
  server_.Script({ToolCallReply("c2", "bash", Json{{"command", "touch " + made}}), TextReply("made it")});
  const size_t heard = gate_.count();
  sink_ = std::make_shared<boot::testing::RecordingSink>();  // the new tab's events alone
  NewProjectTab("tab_2");
  Build();
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  ASSERT_FALSE(app_->turns().SubmitToTab("tab_2", "make it"));
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  EXPECT_TRUE(std::filesystem::exists(made));
  EXPECT_EQ(Approvals(), 0u);
  EXPECT_EQ(sink_->notices(event::Level::kInfo), std::vector<std::string>{"guardian enabled · model=m"});
  auto got = gate_.received();
  ASSERT_EQ(got.size(), heard + 1);
  EXPECT_TRUE(strings::Contains(got.back().body, "touch " + made)) << got.back().body;
}

}  // namespace
}  // namespace kestrune::desktop
