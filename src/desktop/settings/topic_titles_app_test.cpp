// Automatic titles through the tab owners and the topics as the App composes them
// (without the App): a real controller on the model service on loopback, its events
// through the tab's own sink, the autosave after each turn, and the tree the page
// would fetch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "boot/test_util.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/sessions/topic_titles_test_util.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;

class TitlesThroughTheApp : public boot::testing::BootTest {
 protected:
  TitlesThroughTheApp() {
    app_ = std::make_unique<testing::TabEndsOwners>();
    WriteUserConfig();
    tab_ = std::make_shared<WorkspaceTab>();
    tab_->id = "tab_1";
    tab_->place.scope = "project";
    tab_->place.workspace_root = work_.path();
    tab_->settings.model = "loop/m";
    // As an opened tab is registered: its events through its own sink.
    tab_->sink = TabEventSink::ForTab(tab_.get(), app_.get(), nullptr);
    app_->tab_steps().AddTab(tab_);
    app_->controllers().builds().BuildTabController(tab_);
  }
  ~TitlesThroughTheApp() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }
  static std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sends one turn and waits until its answer is saved and the save's titling done.
  void Turn(const std::string& text) {
    const std::string answer = "answer " + std::to_string(++turns_);
    server_.Script({TextReply(answer)});
    ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", text));
    ASSERT_TRUE(testing::TitleTestEventually([&] {
      std::string path = tab_->ctrl->SessionPath();
      return !tab_->ctrl->Running() && FileText(path).find(answer) != std::string::npos;
    }));
    app_->tab_steps().WaitTabTasks();
  }
  std::string Root() { return LoadProjectsFile().projects.at(0).root; }
  std::string TreeLabel() {
    for (const ProjectNode& project : app_->topics_and_projects().ListProjectTree())
      for (const ProjectNode& topic : project.children)
        if (topic.topic_id == tab_->place.topic_id) return topic.label;
    return "<no topic>";
  }

  std::unique_ptr<testing::TabEndsOwners> app_;
  std::shared_ptr<WorkspaceTab> tab_;
  int turns_ = 0;
};

TEST_F(TitlesThroughTheApp, FirstMessageThenTheThirdTurnThenAManualNameStopsBoth) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Turn("看看登录");
  ASSERT_FALSE(tab_->place.topic_id.empty());
  EXPECT_EQ(TreeLabel(), "看看登录") << "the first message names the new topic";
  EXPECT_EQ(tab_->place.topic_title, "看看登录");
  EXPECT_EQ(LoadTopicAutoTitleMeta(Root())[tab_->place.topic_id].stage, 1);

  Turn("好的");
  EXPECT_EQ(TreeLabel(), "看看登录");
  Turn("请帮我重构登录模块和注册页面");
  EXPECT_EQ(TreeLabel(), "请帮我重构登录模块和注册页面") << "the third turn's save refines it";
  EXPECT_EQ(tab_->place.topic_title, "请帮我重构登录模块和注册页面");
  EXPECT_EQ(LoadTopicAutoTitleMeta(Root())[tab_->place.topic_id].stage, 3);

  // Named by hand: no refinement and no model title any more, though a model for
  // titles is configured from now on.
  provider::testing::SSEServer titles;
  titles.Push(TextReply("Model title"));
  boot::testing::WriteFile(home_.Join("config/config.toml"),
                           "default_model = \"loop/m\"\n" + ProviderTable("loop", "m") +
                               "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"" +
                               titles.url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n");
  ASSERT_FALSE(SetTopicTitleWithSource(Root(), tab_->place.topic_id, "My login work", "manual"));
  Turn("现在换一个完全不同的话题讨论");
  Turn("再来一个更长更具体的问题描述");
  EXPECT_EQ(TreeLabel(), "My login work");
  EXPECT_EQ(titles.count(), 0u);
}

TEST_F(TitlesThroughTheApp, ACommandNamesNothingAndALowSignalFirstMessageDoes) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  tab_->place.topic_id = "topic_cmd";
  ASSERT_FALSE(EnsureTopicIndexed("project", work_.path(), "topic_cmd", "新的会话", "auto"));
  EXPECT_FALSE(app_->topics_and_projects().titler().MaybeAutoTitleTopicFromUserInput(tab_, "  /help me"));
  EXPECT_EQ(TreeLabel(), "新的会话");
  EXPECT_TRUE(app_->topics_and_projects().titler().MaybeAutoTitleTopicFromUserInput(tab_, "好的"));
  EXPECT_EQ(TreeLabel(), "好的");
  EXPECT_EQ(tab_->place.topic_title, "好的");
  EXPECT_FALSE(app_->topics_and_projects().titler().MaybeAutoTitleTopicFromUserInput(tab_, "another first message"))
      << "only the placeholder gives way to a first message";
}

}  // namespace
}  // namespace kestrune::desktop
