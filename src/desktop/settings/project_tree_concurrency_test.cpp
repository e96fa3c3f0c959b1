// The tree's work against the tab owners' as the App composes them (without the
// App): builds racing tab opens and closes, model titles and tree announcements, and
// listings overtaken by an invalidation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/sessions/topic_titles_test_util.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;

// One project with one topic and four sessions of one user turn each, over a local model server
// with a single title reply queued.
class ProjectTreeRace : public boot::testing::BootTest {
 protected:
  ProjectTreeRace() {
    app_ = std::make_unique<testing::TabEndsOwners>();
    boot::testing::WriteFile(home_.Join("config/config.toml"),
                             "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"" +
                                 server_.url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n");
    server_.Push(TextReply("Race title"));
    std::filesystem::create_directories(work_.path());
    EXPECT_FALSE(EnsureTopicIndexed("project", work_.path(), "t_race", "Racing", "auto"));
    // The root is read back from the projects file, so that sessions and tabs carry it exactly as
    // it was recorded.
    root_ = LoadProjectsFile().projects.at(0).root;
    for (int i = 0; i < 4; ++i)
      sessions_.push_back(testing::WriteTitleTestSession(
          config::ProjectSessionDir(root_) + "/s" + std::to_string(i) + ".jsonl",
          testing::TitleTestUserTurns({"question " + std::to_string(i)}),
          {.scope = "project", .root = root_, .topic = "t_race", .updated_ms = 1000 + i}));
  }
  // The owners go first, while the paths, the sessions and the base class's server still exist;
  // left to member order, root_ and sessions_ would be destroyed before them.
  ~ProjectTreeRace() override { app_.reset(); }

  std::unique_ptr<testing::TabEndsOwners> app_;
  std::string root_;
  std::vector<std::string> sessions_;
};

TEST_F(ProjectTreeRace, BuildsRaceTabsTitlesAndAnnouncements) {
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)app_->topics_and_projects().ListProjectTree();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The tab is filled in before AddTab, since the other threads can reach it from then on.
      auto tab = std::make_shared<WorkspaceTab>();
      tab->id = "tab_" + std::to_string(i);
      tab->place.scope = "project";
      tab->place.workspace_root = root_;
      tab->place.topic_id = "t_race";
      // 25 tabs share four sessions, so several tabs name the same one; the tree must still list
      // each session once.
      tab->session_path = sessions_[i % sessions_.size()];
      app_->tab_steps().AddTab(tab);
      (void)app_->events().SetTabActivityStatus(tab->id, i % 2 ? "thinking" : "");
      // Tabs 0, 3, 6 and so on to 24 stay open, nine in all; the other sixteen are removed while
      // builds may be running.
      if (i % 3) app_->tab_ends().removal_steps().MarkTabRemoved(tab);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) app_->events().EmitProjectTreeChanged();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Nothing orders this after the opening of tab_0, so the first calls may name a tab that
      // does not exist yet.
      app_->topics_and_projects().titler().MaybeSummarizeTopicTitle("tab_0", root_, "t_race", sessions_[0]);
      app_->topics_and_projects().titler().UpdateOpenTopicTitle("t_race", "Racing " + std::to_string(i));
    }
  });
  for (auto& t : threads) t.join();
  // The joins end only the callers. Work they left in the background, such as the title request,
  // has to finish before the tree is checked.
  app_->tab_steps().WaitTabTasks();
  auto tree = app_->topics_and_projects().ListProjectTree();
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(tree[0].children.size(), 1u);
  // Four sessions with one question each add up to 4 turns.
  EXPECT_EQ(tree[0].children[0].turns, 4);
  EXPECT_EQ(tree[0].children[0].label, "Race title") << "the model's title landed once the races were over";
  EXPECT_EQ(tree[0].children[0].children.size(), 4u) << "every live session once";
}

// Whether the listing ends before or after the change is announced, what it found
// must not outlive the announcement.
TEST_F(ProjectTreeRace, AListingBegunBeforeAnInvalidationIsNotCached) {
  app_->topics_and_projects().SetProjectTreeTimings({.listing_wait = std::chrono::nanoseconds(0)});
  const std::string dir = config::ProjectSessionDir(root_);
  // Either order of listing and announcement may come up in a round, so several rounds are run and
  // the number of a failing one is printed.
  for (int i = 0; i < 10; ++i) {
    app_->events().EmitProjectTreeChanged();
    (void)app_->topics_and_projects().ListProjectTree();  // starts the listings and stops waiting at once
    app_->events().EmitProjectTreeChanged();
    // Without this wait a listing still running could store its result after the check, and the
    // empty cache would prove nothing.
    app_->tab_steps().WaitTabTasks();
    EXPECT_FALSE(DesktopSessionListCache().Get(dir).has_value()) << i;
  }
}

}  // namespace
}  // namespace kestrune::desktop
