// The review of agent turns end to end: a tab whose controller comes from the
// production build, a model service on loopback whose turns create and edit files
// in a real repository, and the review read through its bound method, over the
// review page composed as the App composes it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "boot/test_util.h"
#include "control/controller.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/workspace/review_owners_test_util.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;

class ReviewRealTurns : public testing::RealTabTestOver<testing::ReviewOwners> {
 protected:
  ReviewRealTurns() {
    std::filesystem::create_directories(home_.Join("githome"));
    Git({"init", "-q"});
    boot::testing::WriteFile(work_.Join("a.txt"), "one\ntwo\n");
    boot::testing::WriteFile(work_.Join("m.txt"), "moved\n");
    Git({"add", "."});
    Git({"commit", "-qm", "first"});
    app_ = std::make_unique<testing::ReviewOwners>(testing::ReviewOwners::Parts{.seams = ToSink({})});
    WriteUserConfig();
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    WriteUserConfig(ProviderTable("other", "m"));
    NewProjectTab("tab_1");
    Build();
    if (auto* c = dynamic_cast<control::Controller*>(tab_->ctrl.get())) c->SetAutoApproveTools(true);
  }
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"});
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = work_.path();
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.Join("githome"), "GIT_CONFIG_NOSYSTEM=1"};
    auto r = cmd.CombinedOutput();
    ASSERT_FALSE(r.err) << r.output;
  }
  // The replies of every turn, in order: one for each tool call, then the answer.
  // The service repeats its last reply, so all are queued before the first turn.
  void Script(const std::vector<std::vector<std::pair<std::string, Json>>>& turns) {
    for (const auto& calls : turns) {
      for (const auto& [name, args] : calls) server_.Push(ToolCallReply(Sprintf("c%d", calls_++), name, args));
      server_.Push(TextReply("done"));
    }
  }
  void Turn(const std::string& prompt) {
    const size_t before = TurnsDone();
    ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", prompt));
    ASSERT_TRUE(testing::WaitUntil([&] { return TurnsDone() > before && !tab_->ctrl->Running(); })) << prompt;
  }
  Json Review(const std::string& scope, int64_t turn) {
    shell::Methods m = app_->Methods();
    return m.at("WorkspaceReview")(Context::Background(), Json::array({"tab_1", scope, turn})).value();
  }
  static Json FileOf(const Json& v, const std::string& path) {
    for (const Json& f : v["files"])
      if (f["path"] == path) return f;
    return nullptr;
  }
  int calls_ = 0;
};

TEST_F(ReviewRealTurns, TurnsCreateAndEdit) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{{"write_file", Json{{"path", "c.txt"}, {"content", "new\nfile\n"}}},
           {"edit_file", Json{{"path", "a.txt"}, {"old_string", "two"}, {"new_string", "TWO"}}}},
          {{"edit_file", Json{{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "ONE"}}}}});
  Turn("create and edit");
  Turn("edit again");

  // The first turn is number 0, which the view leaves out.
  Json first = Review("turn", 0);
  ASSERT_EQ(first["stale"], false) << first;
  EXPECT_FALSE(first.contains("turn"));
  EXPECT_EQ(first["prompt"], "create and edit");
  Json c = FileOf(first, "c.txt");
  EXPECT_EQ(c["status"], "A") << first;
  EXPECT_EQ(c["additions"], 2);
  EXPECT_EQ(c["exact"], true);
  // The second turn snapshotted a.txt again: that snapshot, not the disk (which has
  // "ONE" by now), is the first turn's after state.
  Json a = FileOf(first, "a.txt");
  EXPECT_EQ(a["status"], "M") << first;
  ASSERT_EQ(a["hunks"].size(), 1u) << a;
  EXPECT_EQ(a["hunks"][0]["lines"], Json::array({" one", "-two", "+TWO"}));

  Json latest = Review("", -1);
  EXPECT_EQ(latest["turn"], -1);
  EXPECT_EQ(latest["prompt"], "edit again");
  EXPECT_EQ(FileOf(latest, "a.txt")["hunks"][0]["lines"], Json::array({"-one", "+ONE", " TWO"})) << latest;
  EXPECT_EQ(Review("turn", 9)["error"], "review turn was not found");

  // Edited by the user after the last turn: no longer that turn's doing.
  boot::testing::WriteFile(work_.Join("a.txt"), "ONE\nTWO\nmine\n");
  Json edited = Review("turn", 1);
  EXPECT_EQ(FileOf(edited, "a.txt")["unavailableReason"], "turn-after-state-unavailable") << edited;
  EXPECT_EQ(FileOf(edited, "a.txt")["hunks"], Json::array());

  // The session's files are the agent's; the workspace scope lists them too.
  EXPECT_FALSE(FileOf(Review("session", 0), "c.txt").is_null());
  EXPECT_FALSE(FileOf(Review("workspace", 0), "c.txt").is_null());
}

}  // namespace
}  // namespace kestrune::desktop
