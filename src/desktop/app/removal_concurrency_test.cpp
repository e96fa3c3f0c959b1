// The removals racing the other users of the same tabs, with the lock-rank
// check on (debug builds end the process at a broken order), and under
// ThreadSanitizer in the tsan build: every race ends with a consistent registry,
// each tab either still open or closed, and nothing half-moved.
#include <filesystem>
#include <thread>

#include "desktop/app/removals.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

// Each test parks its threads on one atomic flag, so that the competing calls start as close
// together as the scheduler allows, then joins them and waits out the owners' background tasks
// before it looks at anything. The calls whose outcome must be known leave an Error behind; those
// that may rightly win or lose have their result dropped. The registry check comes last, because
// it compares two separate readings that match just when nothing is still opening or closing tabs.
class RemovalConcurrencyTest : public testing::RemovalTest {
 protected:
  // Every registered tab is in the order once, and the active one is registered.
  void ExpectConsistent() {
    auto tabs = app_->tab_registry().OrderedTabs();
    auto metas = app_->tab_runtimes().opening().ListTabs();
    EXPECT_EQ(metas.size(), tabs.size());
    if (!tabs.empty()) {
      EXPECT_NE(app_->tab_registry().ActiveTab(), nullptr);
    }
    for (const auto& t : tabs) EXPECT_FALSE(t->removed) << t->id;
  }
};

TEST_F(RemovalConcurrencyTest, DeleteSessionRacesACloseASubmissionAndATreeBuild) {
  // This tab takes no part in the race, so the check for an active tab still has a tab to look at
  // when the other two are gone.
  auto keep = OpenTab("topic_keep");
  auto closing = OpenTab("topic_close");
  auto tab = OpenTab("topic_race");
  // Read before the threads start, so the later checks do not depend on a controller that the
  // deletion may take down.
  const std::string path = tab->ctrl->SessionPath();
  server_.Script({boot::testing::TextReply("raced")});
  std::atomic<bool> go{false};
  // Each is written by one thread and read after that thread is joined; the join gives the
  // ordering, so they need no lock.
  Error deleted, closed;
  std::thread del([&] {
    while (!go) std::this_thread::yield();
    deleted = app_->tab_ends().removals().DeleteSession(path);
  });
  std::thread close([&] {
    while (!go) std::this_thread::yield();
    closed = app_->tab_ends().closing().CloseTab(closing->id);
  });
  std::thread submit([&] {
    while (!go) std::this_thread::yield();
    (void)app_->turns().SubmitToTab(tab->id, "are you there");
  });
  std::thread tree([&] {
    while (!go) std::this_thread::yield();
    // Five builds in a row make it likelier that one overlaps the deletion or the close.
    for (int i = 0; i < 5; ++i) (void)app_->topics_and_projects().ListProjectTree();
  });
  go = true;
  del.join();
  close.join();
  submit.join();
  tree.join();
  app_->tab_ends().removals().WaitSessionTrashes();
  EXPECT_FALSE(deleted) << deleted.Text();
  EXPECT_FALSE(closed) << closed.Text();
  // A submission that got in first could save its transcript again at the old path, so the file
  // must be gone after all threads and trashes have ended.
  EXPECT_FALSE(fs::exists(path));
  // The whole set is compared: the sessions of the closed tab and of the kept one must not land in
  // the trash either.
  EXPECT_EQ(Trashed(), std::set<std::string>{Base(path)});
  ExpectConsistent();
}

TEST_F(RemovalConcurrencyTest, TrashTopicRacesAnOpeningOfTheSameTopic) {
  auto keep = OpenTab("topic_keep");
  auto topic = app_->topics_and_projects().CreateTopic("project", work_.path(), "Contested");
  ASSERT_TRUE(topic);
  auto tab = OpenTab(topic->id);
  std::atomic<bool> go{false};
  Error trashed;
  std::thread trash([&] {
    while (!go) std::this_thread::yield();
    trashed = app_->tab_ends().removals().TrashTopic(topic->id);
  });
  // The topic already has a tab, so this call can meet it before, during or after its trashing,
  // and either answer is acceptable.
  std::thread open([&] {
    while (!go) std::this_thread::yield();
    (void)app_->tab_runtimes().opening().OpenProjectTab(work_.path(), topic->id);
  });
  go = true;
  trash.join();
  open.join();
  app_->tab_steps().WaitTabTasks();
  app_->tab_ends().removals().WaitSessionTrashes();
  EXPECT_FALSE(trashed) << trashed.Text();
  // This is the tab held from before the race. A late opening may leave another tab for the topic,
  // which then just has to pass the registry check.
  EXPECT_TRUE(tab->removed);
  ExpectConsistent();
}

TEST_F(RemovalConcurrencyTest, RemoveWorkspaceRacesOpeningsAndASubmission) {
  const std::string other = work_.Join("other");
  fs::create_directories(other);
  auto tab = OpenTab("topic_ws");
  auto elsewhere = app_->tab_runtimes().opening().OpenProjectTab(other, "topic_elsewhere");
  ASSERT_TRUE(elsewhere);
  server_.Script({boot::testing::TextReply("raced")});
  std::atomic<bool> go{false};
  Error removed;
  std::thread remove([&] {
    while (!go) std::this_thread::yield();
    removed = app_->tab_ends().removals().RemoveWorkspace(work_.path());
  });
  std::thread open([&] {
    while (!go) std::this_thread::yield();
    (void)app_->tab_runtimes().opening().OpenProjectTab(work_.path(), "topic_late");
  });
  std::thread submit([&] {
    while (!go) std::this_thread::yield();
    (void)app_->turns().SubmitToTab(tab->id, "still here?");
  });
  go = true;
  remove.join();
  open.join();
  submit.join();
  app_->tab_steps().WaitTabTasks();
  // Either it went through, or it was refused because a tab of it was busy or
  // appeared: then nothing of the workspace was closed.
  if (removed) {
    const std::string text = removed.Text();
    EXPECT_TRUE(text == "workspace has running sessions; stop them before removing" ||
                text == "workspace sessions changed while preparing to remove workspace" ||
                text == "workspace sessions changed while saving before removing workspace")
        << text;
    EXPECT_FALSE(tab->removed);
  } else {
    EXPECT_TRUE(tab->removed);
  }
  // After a refusal the submitted turn may still be running. Testing removed first keeps the wait
  // from reaching into a closed tab's controller.
  ASSERT_TRUE(WaitUntil([&] { return tab->removed || !tab->ctrl->Running(); }));
  ExpectConsistent();
}

}  // namespace
}  // namespace kestrune::desktop
