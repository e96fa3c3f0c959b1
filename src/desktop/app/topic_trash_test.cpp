// Trashing topics through the ends of tabs composed as the App composes them: their
// tabs close, their sessions in every known directory go to the real trash, at once or
// after their jobs, and the topic is deleted.
#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

class TopicTrashTest : public testing::RemovalTest {};

TEST_F(TopicTrashTest, TheTopicsTabsCloseItsSessionsGoAndAFallbackOpens) {
  auto topic = app_->topics_and_projects().CreateTopic("project", work_.path(), "Doomed");
  ASSERT_TRUE(topic);
  auto tab = OpenTab(topic->id);
  Converse(tab, "first words");
  const std::string shown = tab->ctrl->SessionPath();
  const std::string older = StoredTopicSession("older", topic->id, "kept in older");
  const std::string other = StoredTopicSession("other", "topic_other", "kept in other");

  EXPECT_EQ(app_->tab_ends().removals().TrashTopic("  ").Text(), "topicID is required");
  ASSERT_FALSE(app_->tab_ends().removals().TrashTopic(topic->id));
  EXPECT_TRUE(tab->removed);
  EXPECT_EQ(Trashed(), (std::set<std::string>{Base(shown), Base(older)}));
  EXPECT_TRUE(fs::exists(other)) << "another topic's session stays";
  EXPECT_FALSE(LoadTopicTitles(NormalizeProjectRoot(work_.path())).contains(topic->id));
  auto tabs = app_->tab_registry().OrderedTabs();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs.front()->place.topic_id, "") << "a topic's removal opens a blank tab";
  EXPECT_EQ(tabs.front()->place.scope, "project");
  EXPECT_TRUE(WaitUntil([&] { return tabs.front()->build.ready; }));
  EXPECT_NE(tabs.front()->ctrl, nullptr);
}

// What the removals refuse before touching anything, in the interface's language;
// nothing is removed by a refused call.
TEST_F(TopicTrashTest, TheRemovalsRefusalsAreSaidInTheInterfacesLanguage) {
  auto tab = OpenTab("topic_kept");
  struct Case {
    const i18n::Messages* language;
    std::string topic, workspace;
  };
  const Case cases[] = {
      {&i18n::English(), "topicID is required", "workspace path is required"},
      {&i18n::SimplifiedChinese(), "需要指定话题", "需要指定工作区路径"},
      {&i18n::TraditionalChinese(), "需要指定話題", "需要指定工作區路徑"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(app_->tab_ends().removals().TrashTopic(" \n ").Text(), c.topic);
    EXPECT_EQ(app_->tab_ends().removals().RemoveWorkspace("").Text(), c.workspace);
  }
  EXPECT_FALSE(tab->removed);
  EXPECT_TRUE(Trashed().empty());
}

TEST_F(TopicTrashTest, ASessionStillBeingTornDownIsMarkedAndTrashedInTheBackground) {
  auto keep = OpenTab("topic_keep");
  auto topic = app_->topics_and_projects().CreateTopic("project", work_.path(), "With a job");
  ASSERT_TRUE(topic);
  auto tab = OpenTab(topic->id);
  StartLingeringJob(tab);
  const std::string path = tab->ctrl->SessionPath();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  Removals::RemovalSteps steps;
  steps.teardown_grace = std::chrono::nanoseconds(1);
  steps.trash_mover = [open, trashing = std::this_thread::get_id()](
                          std::string_view dir, std::string_view p, std::string_view key,
                          const std::function<void()>& before) {
    // A move made inside the trash itself fails the checks below rather than waiting
    // for a gate that opens only after the trash returns.
    if (std::this_thread::get_id() != trashing) open.wait();
    return TrashSessionArtifactsBeforeMove(dir, p, key, before);
  };
  app_->tab_ends().removals().SetRemovalSteps(steps);
  ASSERT_FALSE(app_->tab_ends().removals().TrashTopic(topic->id));
  EXPECT_TRUE(agent::IsCleanupPending(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  gate->set_value();
  ReleaseBackgroundJob();
  app_->tab_ends().removals().WaitSessionTrashes();
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(path)});
}

// The prompts of the composer's history, newest first, as the App lists them now.
std::vector<std::string> TopicTrashPrompts(testing::TabEndsOwners& app) {
  std::vector<std::string> out;
  auto page = app.session_pages().prompts().Scan("");
  EXPECT_TRUE(page) << page.error().Text();
  if (page && page->entries)
    for (const auto& e : *page->entries) out.push_back(e.text);
  return out;
}

bool TopicTrashLists(const std::vector<std::string>& prompts, const std::string& text) {
  return std::find(prompts.begin(), prompts.end(), text) != prompts.end();
}

// The prompt history another tab reads from the directory forgets a trashed topic's
// sessions, whether they moved at once or after their jobs ended.
TEST_F(TopicTrashTest, TheTrashedTopicsPromptsLeaveThePromptHistory) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delayed" : "at once");
    auto topic = app_->topics_and_projects().CreateTopic("project", work_.path(), delayed ? "Busy" : "Idle");
    ASSERT_TRUE(topic);
    const std::string words = delayed ? "busy topic words" : "idle topic words";
    std::string doomed_path;
    auto gate = std::make_shared<std::promise<void>>();
    if (delayed) {
      auto doomed = OpenTab(topic->id);
      Converse(doomed, words);
      StartLingeringJob(doomed);
      doomed_path = doomed->ctrl->SessionPath();
      Removals::RemovalSteps steps;
      steps.teardown_grace = std::chrono::nanoseconds(1);
      // The move waits for the test, so the trash is seen to be left to the background;
      // one made inside the trash itself fails the checks instead of waiting.
      steps.trash_mover = [open = gate->get_future().share(), trashing = std::this_thread::get_id()](
                              std::string_view dir, std::string_view p, std::string_view key,
                              const std::function<void()>& before) {
        if (std::this_thread::get_id() != trashing) open.wait();
        return TrashSessionArtifactsBeforeMove(dir, p, key, before);
      };
      app_->tab_ends().removals().SetRemovalSteps(steps);
    } else {
      StoredTopicSession("idle", topic->id, words);
    }
    auto keep = OpenTab(delayed ? "topic_keep_busy" : "topic_keep_idle");
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(keep->id));
    ASSERT_TRUE(TopicTrashLists(TopicTrashPrompts(*app_), words));

    ASSERT_FALSE(app_->tab_ends().removals().TrashTopic(topic->id));
    if (delayed) {
      EXPECT_TRUE(agent::IsCleanupPending(doomed_path));
      gate->set_value();
      ReleaseBackgroundJob();
      app_->tab_ends().removals().WaitSessionTrashes();
    }
    EXPECT_EQ(ActiveID(), keep->id);
    EXPECT_FALSE(TopicTrashLists(TopicTrashPrompts(*app_), words));
    app_->tab_ends().removals().SetRemovalSteps({});
  }
}

TEST_F(TopicTrashTest, ATopicWhoseTitleFileWentIsTrashedWhole) {
  auto keep = OpenTab("topic_keep");
  auto topic = app_->topics_and_projects().CreateTopic("project", work_.path(), "Orphan");
  ASSERT_TRUE(topic);
  const std::string session = StoredTopicSession("orphan", topic->id, "kept in orphan");
  // Another tool removed the project's title file: only the projects file names it.
  ASSERT_TRUE(fs::remove(TopicTitlesPath(NormalizeProjectRoot(work_.path()))));
  ASSERT_FALSE(app_->tab_ends().removals().TrashTopic(topic->id));
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(session)});
  for (const auto& p : LoadProjectsFile().projects) EXPECT_FALSE(ContainsDesktopString(p.topics, topic->id));
  EXPECT_EQ(app_->tab_ends().removals().TrashTopic("topic_never").Text(), "topic \"topic_never\" not found");
  (void)keep;
}

}  // namespace
}  // namespace kestrune::desktop
