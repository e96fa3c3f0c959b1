// A real controller on the loopback model service behind a real tab sink: a
// planner's work of a turn and the turn's display reach the sidecars, and the
// balance query answers from the controller.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/filepath.h"
#include "boot/options.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/tabs/tab_status_queries.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;

class RealControllerTest : public boot::testing::BootTest {
 protected:
  // The tabs' seams: every plan their models propose is approved.
  static TabSeams Seams() {
    TabSeams seams;
    seams.build_options = [](WorkspaceTab&, boot::Options& o) {
      o.seams.plan_decision = [](provider::ProviderPtr, std::shared_ptr<const provider::Pricing>,
                                 const event::SinkPtr&) { return [](std::string_view) { return true; }; };
    };
    return seams;
  }
  ~RealControllerTest() override {
    app_.tab_steps().WaitTabTasks();
    for (const auto& tab : app_.tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }
  Json Turns(const std::string& dir, const char* file, const std::string& session) {
    std::ifstream in(dir + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().empty()) return nullptr;
    return Json::parse(s.str())[session];
  }

  std::shared_ptr<WorkspaceTab> BuiltTab(const std::string& id) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    app_.tab_steps().AddTab(tab);
    tab->sink = TabEventSink::ForTab(tab.get(), &app_, nullptr);
    app_.controllers().builds().BuildTabController(tab);
    return tab;
  }

  testing::TabOwners app_{{.sessions = NewDesktopSessions(), .seams = Seams()}};
};

TEST_F(RealControllerTest, PlannerWorkOfATurnIsStored) {
  WriteUserConfig(ProviderTable("plan", "p") + "[agent]\nplanner_model = \"plan/p\"\n");
  boot::testing::WriteFile(work_.Join("notes.txt"), "tide tables\n");
  server_.Push(ToolCallReply("p1", "read_file", Json{{"path", "notes.txt"}}));
  server_.Push(TextReply("1. look around"));
  server_.Push(ToolCallReply("e1", "read_file", Json{{"path", "notes.txt"}}));
  server_.Push(TextReply("done"));
  auto tab = BuiltTab("tab_p");
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  tab->ctrl->Submit("tidy up");

  // The session file is named once the turn has begun.
  const std::string dir = tab->ctrl->SessionDir();
  std::string session;
  bool stored = testing::WaitUntil([&] {
    session = filepath::Base(tab->ctrl->SessionPath());
    return !Turns(dir, ".transcript-display.json", session).is_null();
  });
  ASSERT_TRUE(stored) << session;
  Json planner = Turns(dir, ".planner-display.json", session);
  ASSERT_TRUE(planner.is_array()) << planner;
  ASSERT_EQ(planner.size(), 1u) << planner.dump(1);
  // Filed under the turn's last user message: in a planned turn, the executor's
  // hand-off, which carries the task.
  std::string handoff;
  for (const auto& msg : tab->ctrl->History())
    if (msg.role == "user") handoff = msg.content;
  EXPECT_NE(handoff.find("Original task:\ntidy up"), std::string::npos) << handoff;
  EXPECT_EQ(planner[0]["userHash"], MessageDisplayKey(handoff));
  const Json& m = planner[0]["messages"];
  ASSERT_EQ(m.size(), 4u) << m.dump(1);
  EXPECT_EQ(m[0]["role"], "phase");
  EXPECT_EQ(m[1]["toolCalls"][0]["name"], "read_file");
  EXPECT_EQ(m[1]["toolCalls"][0]["subject"], "notes.txt");
  EXPECT_EQ(m[2], Json({{"role", "tool"}, {"content", ""}, {"toolCallId", "p1"}, {"toolName", "read_file"}}));
  EXPECT_EQ(m[3], Json({{"role", "assistant"}, {"content", "1. look around"}}));
  Json transcript = Turns(dir, ".transcript-display.json", session);
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0]["userHash"], planner[0]["userHash"]);
  EXPECT_EQ(transcript[0]["messages"].back()["content"], "done");
}

// The balance of a real controller: a provider without a balance address has none to
// give, and one on plain http is refused before the key is sent.
TEST_F(RealControllerTest, BalanceOfARealController) {
  struct Case {
    std::string extra, status, err;
  };
  for (const Case& c :
       {Case{"", "unsupported", ""},
        Case{"balance_url = \"" + server_.url() + "/user/balance\"\n", "error",
             "balance: refusing to send the account key over \"http\": the balance URL must use https"}}) {
    WriteUserConfig(c.extra);
    auto tab = BuiltTab("tab_" + c.status);
    ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    BalanceInfo got = app_.tab_status().BalanceForTab(tab->id);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.updated_at != 0, c.status == "error");
    EXPECT_EQ(app_.tab_status().MetaForTab(tab->id).ready, true);
  }
  EXPECT_TRUE(server_.received().empty());
}

}  // namespace
}  // namespace kestrune::desktop
