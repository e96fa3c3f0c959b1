/*
 * Drives opening, switching and reordering through TabOpening and checks three places: the record
 * returned, the tabs in the registry and what was written to disk. The openings run on session
 * files in the fixture's directories, so reuse, rebinding and clean-up after a failure show in
 * real files. The switching and ordering tests enter bare tabs directly and need no opening.
 * Failures are provoked with an overlong path, a directory in the way of a file, or a session
 * whose snapshot fails, and each is followed by a check that the tabs are as before.
 */
#include "desktop/tabs/tab_open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/store/branch_meta.h"
#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/core/state_files.h"
#include "desktop/tabs/opening_test_util.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpeningTest;
using testing::TabOwners;

// Counts the entries of one directory, without descending. One that cannot be opened gives 0
// instead of an error.
size_t FileCount(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST_F(OpeningTest, ANewTabGetsAnEmptySessionFileWithItsSettingsAndIsReusedAfterwards) {
  std::string root = Project("alpha");
  auto opened = tabs_->tab_runtimes().opening().OpenProjectTab(root, "topic_1");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_TRUE(opened->active);
  EXPECT_EQ(opened->scope, "project");
  // Size 0 shows that the opening made the file but wrote no conversation into it; file_size would
  // throw if the file were missing.
  EXPECT_EQ(fs::file_size(opened->session_path), 0u);
  EXPECT_EQ(filepath::Dir(opened->session_path), CleanDesktopPath(sessions_->DesktopSessionDir(root)));
  // Read back from disk, so this proves that the opening itself stored scope and topic beside the
  // session.
  auto meta = agent::LoadBranchMeta(opened->session_path);
  ASSERT_TRUE(meta && meta->found);
  EXPECT_EQ(meta->meta.scope, "project");
  EXPECT_EQ(meta->meta.topic_id, "topic_1");
  EXPECT_EQ(LoadWorkspace(), root) << "the project is the last used workspace";
  EXPECT_EQ(sessions_->ProjectRoots(), std::vector<std::string>{root});

  // The same topic target, a trailing slash on the root, and the same session under
  // another scope and topic all give the one tab.
  auto again = tabs_->tab_runtimes().opening().OpenProjectTab(root + "/", "topic_1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, opened->id);
  // Moves the active tab away, so that by_session being active below shows a real activation and
  // not one left from the first opening.
  ASSERT_TRUE(tabs_->tab_runtimes().opening().OpenGlobalTab("g").has_value());
  auto by_session =
      tabs_->tab_runtimes().opening().OpenTopicSession("global", "", "elsewhere", opened->session_path);
  ASSERT_TRUE(by_session.has_value()) << by_session.error().Text();
  EXPECT_EQ(by_session->id, opened->id);
  EXPECT_TRUE(by_session->active);
  // The project tab and the global one: neither the repeated topic nor the session opened under
  // another name added a third.
  EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), 2u);
}

TEST_F(OpeningTest, TheSameTopicWithAnotherSessionIsReboundNotDoubled) {
  std::string root = Project("beta");
  auto first = tabs_->tab_runtimes().opening().OpenProjectTab(root, "topic_1");
  ASSERT_TRUE(first.has_value());
  // Placed beside the first session so that it lies in a known session directory;
  // SessionDirForPath would refuse it elsewhere.
  std::string other = filepath::Join(filepath::Dir(first->session_path), "other.jsonl");
  std::ofstream(other).close();  // an empty session: a rebind loads what it binds
  // The blanks around the scope check that it is trimmed before it is compared.
  auto rebound = tabs_->tab_runtimes().opening().OpenTopicSession(" project ", root, "topic_1", other);
  ASSERT_TRUE(rebound.has_value()) << rebound.error().Text();
  EXPECT_EQ(rebound->id, first->id);
  EXPECT_EQ(rebound->session_path, other);
  EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), 1u);
  ASSERT_NE(tabs_->tab_registry().TabByID(first->id)->ctrl, nullptr)
      << tabs_->tab_registry().TabByID(first->id)->build.startup_err;
  // Exactly 1 is the rebound controller's own reference. A count of 2 would mean the old
  // controller still held one.
  EXPECT_EQ(tabs_->tab_runtimes().shared_hosts().SharedHostRefs(root), 1)
      << "the old controller's host reference is given back";

  // A tab in the middle of a turn moves on; its runtime goes on detached.
  class Running : public control::stub::StubSession {
    // Reports a turn as running at all times, which is what makes the rebind detach this runtime.
    control::RuntimeStatus RuntimeStatus() const override {
      control::RuntimeStatus st;
      st.Running = true;
      return st;
    }
  };
  auto busy = std::make_shared<WorkspaceTab>();
  busy->id = "tab_busy";
  busy->place.scope = "project";
  busy->place.workspace_root = root;
  busy->place.topic_id = "topic_2";
  // Only a path: no file is written for it here. It is the key the detached runtime is looked up
  // by afterwards.
  busy->session_path = first->session_path + ".busy.jsonl";
  busy->ctrl = std::make_shared<Running>();
  tabs_->tab_steps().AddTab(busy);
  // Kept aside because the rebind takes the controller away from the tab; the last check compares
  // this very object with the detached one.
  auto busy_runtime = busy->ctrl;
  const std::string third = filepath::Join(filepath::Dir(first->session_path), "third.jsonl");
  std::ofstream(third).close();
  auto moved = tabs_->tab_runtimes().opening().OpenTopicSession("project", root, "topic_2", third);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(moved->id, "tab_busy");
  EXPECT_EQ(busy->session_path, third);
  auto detached = tabs_->tab_registry().DetachedRuntime(first->session_path + ".busy.jsonl");
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->ctrl, busy_runtime);

  auto outside =
      tabs_->tab_runtimes().opening().OpenTopicSession("project", root, "topic_1", dir_.Join("stray.jsonl"));
  ASSERT_FALSE(outside.has_value());
  // Only the start is compared, as the rest of the message is the path in the test's own
  // directory.
  EXPECT_TRUE(outside.error().Text().starts_with("session path outside known session dirs: "));
}

TEST_F(OpeningTest, InactiveFormsKeepTheActiveTab) {
  auto global = tabs_->tab_runtimes().opening().OpenGlobalTab("g");
  ASSERT_TRUE(global.has_value()) << global.error().Text();
  std::string root = Project("gamma");
  auto project = tabs_->tab_runtimes().opening().OpenProjectTabInactive(root, "topic_1");
  ASSERT_TRUE(project.has_value());
  EXPECT_FALSE(project->active);
  EXPECT_EQ(tabs_->tab_registry().ActiveTab()->id, global->id);
  // Opening the global tab records no workspace either, so nothing has written one by this point.
  EXPECT_EQ(LoadWorkspace(), "") << "an inactive opening records no last workspace";
  EXPECT_EQ(sessions_->ProjectRoots(), std::vector<std::string>{root});

  auto existing = tabs_->tab_runtimes().opening().OpenProjectTabInactive(root, "topic_1");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->id, project->id);
  EXPECT_FALSE(existing->active);
  // Inactive means that the opening does not change which tab is active, not that the tab returned
  // is inactive: g was active before and still is.
  auto still_active = tabs_->tab_runtimes().opening().OpenGlobalTabInactive("g");
  ASSERT_TRUE(still_active.has_value());
  EXPECT_TRUE(still_active->active);
  EXPECT_EQ(tabs_->tab_registry().ActiveTab()->id, global->id);
}

TEST_F(OpeningTest, OnlyANewProjectTabAnnouncesTheProjectTree) {
  // A build announces the topic it indexes as well; counted here are the openings'.
  TabSeams seams;
  // With this answer the builds announce nothing, so the counter can be compared with exact
  // numbers.
  seams.index_topic = [](WorkspaceTab&) { return false; };
  MakeTabs(std::move(seams));
  std::string root = Project("delta");
  ASSERT_TRUE(tabs_->tab_runtimes().opening().OpenGlobalTab("g").has_value());
  // The counter goes 0, 1, 1: a global tab announces nothing, a new project tab once, and the same
  // project tab opened again not at all.
  EXPECT_EQ(tree_changes_, 0);
  ASSERT_TRUE(tabs_->tab_runtimes().opening().OpenProjectTab(root, "t").has_value());
  EXPECT_EQ(tree_changes_, 1);
  ASSERT_TRUE(tabs_->tab_runtimes().opening().OpenProjectTab(root, "t").has_value());
  EXPECT_EQ(tree_changes_, 1);
}

TEST_F(OpeningTest, RequiredRootsAndOtherScopes) {
  // The third call gives a root of blanks, which normalises to empty. The root is checked before
  // the session path, so "x.jsonl" is never looked at and all three give the same text.
  for (auto err : {tabs_->tab_runtimes().opening().OpenProjectTab("", "t").error(),
                   tabs_->tab_runtimes().opening().OpenProjectTabInactive("", "t").error(),
                   tabs_->tab_runtimes().opening().OpenTopicSession("project", "  ", "t", "x.jsonl").error()})
    EXPECT_EQ(err.Text(), "workspaceRoot is required");
  EXPECT_TRUE(tabs_->tab_registry().OrderedTabs().empty());

  // Any scope but "project" is global, whatever root comes with it.
  std::string path = filepath::Join(config::SessionDir(), "given.jsonl");
  auto opened = tabs_->tab_runtimes().opening().OpenTopicSession("Project", Project("ignored"), "t", path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->scope, "global");
  EXPECT_EQ(opened->workspace_root, GlobalTabWorkspaceRoot());
  // Projects are recorded only in the "project" branch, so the ignored root leaves no trace in the
  // list.
  EXPECT_TRUE(sessions_->ProjectRoots().empty());
}

// The branch meta is written beside the session ("<path>.meta"); a session path so
// long that only the meta's name is too long lets the session file be made and its
// meta write fail.
std::string DirForSessionPathLength(const std::string& base, size_t session_length) {
  // Only the length of this sample name counts, 39 characters, which stands for the name a new
  // session file will get.
  const size_t name = std::string("20261216-111500.123456789-session.jsonl").size();
  std::string dir = base;
  while (dir.size() + 1 + name < session_length) {
    // What is still missing after the next slash, cut into parts of at most 200 so that no single
    // name hits the usual limit of 255. Missing 500 gives parts of 200, 200 and 97, each with a
    // slash: 201 + 201 + 98 = 500. Missing just 1 leaves room 0 and adds "/d", which ends one over
    // the length asked for.
    size_t room = session_length - (dir.size() + 1 + name) - 1;
    dir += "/" + std::string(std::min<size_t>(room ? room : 1, 200), 'd');
  }
  return dir;
}

TEST_F(OpeningTest, AFailedMetadataWriteRemovesOnlyTheFileMadeForTheTab) {
  // With Linux's path limit of 4096 bytes, the ending zero included, a session path of 4093 fits,
  // and so does 4094 if the helper ends one over. Adding ".meta" gives 4098 or 4099, which does
  // not fit, so just the second write fails.
  std::string long_dir = DirForSessionPathLength(dir_.Join("long"), 4093);
  fs::create_directories(long_dir);
  sessions_->session_dir = long_dir;
  auto made = tabs_->tab_runtimes().opening().OpenProjectTab(Project("eps"), "t");
  ASSERT_FALSE(made.has_value());
  // The prefix shows which step failed: had the session file itself been refused, the error would
  // come from its open and not carry these words.
  EXPECT_TRUE(made.error().Text().starts_with("save initial tab profile: ")) << made.error().Text();
  EXPECT_EQ(FileCount(long_dir), 0u) << "the empty session file is removed";
  EXPECT_TRUE(tabs_->tab_registry().OrderedTabs().empty());
  // The event is sent only after a tab was created, so a failed opening must not announce a
  // project.
  EXPECT_EQ(tree_changes_, 0);

  sessions_->session_dir.clear();
  std::string given = filepath::Join(config::SessionDir(), "given.jsonl");
  fs::create_directories(given + ".meta");  // a directory where the meta goes
  Write(given, "");
  auto kept = tabs_->tab_runtimes().opening().OpenTopicSession("global", "", "t", given);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().Text().starts_with("save initial tab profile: ")) << kept.error().Text();
  EXPECT_TRUE(fs::exists(given)) << "a session the caller gave is never removed";
  EXPECT_TRUE(tabs_->tab_registry().OrderedTabs().empty());
}

// A blank name of a directory counts as none, and a missing one is made with its parents, here
// both a and b.
TEST(CreateEmptySessionFile, NeedsADirectoryAndMakesOne) {
  EXPECT_EQ(CreateEmptySessionFile(" ", "").error().Text(), "session dir is required");
  fileutil::testing::TempDir dir;
  auto path = CreateEmptySessionFile(dir.Join("a/b"), "");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(fs::file_size(*path), 0u);
  // The mode passed to open is cut by the umask. The common 022 takes nothing from 0644, so owner
  // read and write plus read for the others remain.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Counts each snapshot, the failing ones too, and answers with whatever fail holds; a default
// Error means success.
class CountingSession : public control::stub::StubSession {
 public:
  Error Snapshot() override {
    ++snapshots;
    return fail;
  }
  int snapshots = 0;
  Error fail;
};

// Enters a tab without going through an opening, so it gets no session file and no build. A null
// controller is allowed.
std::shared_ptr<WorkspaceTab> AddTab(TabOwners& tabs, const std::string& id,
                                     std::shared_ptr<control::SessionAPI> c) {
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = id;
  tab->ctrl = std::move(c);
  tabs.tab_steps().AddTab(tab);
  return tab;
}

TEST_F(OpeningTest, SwitchingSavesTheTabItLeavesAndAFailedSaveChangesNothing) {
  auto ctrl = std::make_shared<CountingSession>();
  AddTab(*tabs_, "tab_a", ctrl);
  AddTab(*tabs_, "tab_b", nullptr);

  EXPECT_EQ(tabs_->tab_runtimes().opening().SetActiveTab("tab_x").Text(), "tab \"tab_x\" not found");
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab("tab_a"));
  EXPECT_EQ(ctrl->snapshots, 0) << "the active tab is not saved to activate itself";

  ctrl->fail = Error::New("disk full");
  Error err = tabs_->tab_runtimes().opening().SetActiveTab("tab_b");
  EXPECT_EQ(err.Text(), "save current session before switching tabs: disk full");
  EXPECT_EQ(tabs_->tab_registry().ActiveTab()->id, "tab_a");
  // The failed snapshot returns before the tabs file is saved, and activating the tab already
  // active wrote nothing either, so the file does not exist yet.
  EXPECT_FALSE(fs::exists(State("desktop-tabs.json")));

  ctrl->fail = {};
  ASSERT_FALSE(tabs_->tab_runtimes().opening().SetActiveTab("tab_b"));
  EXPECT_EQ(tabs_->tab_registry().ActiveTab()->id, "tab_b");
  // Read from the file, not the registry, to show that the switch was stored as well as made.
  EXPECT_EQ(tabs_->tab_persistence().file().LoadSavedTabs().active_tab, "tab_b");
}

TEST_F(OpeningTest, ReorderingNeedsEveryTabOnce) {
  for (const char* id : {"tab_a", "tab_b", "tab_c"}) AddTab(*tabs_, id, nullptr);
  // Each case stops at a different check: two ids for three tabs fail on length, the repeated
  // tab_a passes length and fails on its second turn, and tab_z fails the lookup.
  struct Case {
    std::vector<std::string> ids;
    std::string err;
  } cases[] = {
      {{"tab_a", "tab_b"}, "tab order length mismatch"},
      {{"tab_a", "tab_b", "tab_a"}, "duplicate tab \"tab_a\""},
      {{"tab_a", "tab_b", "tab_z"}, "tab \"tab_z\" not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(tabs_->tab_runtimes().opening().ReorderTabs(c.ids).Text(), c.err);
  // A refused call returns before the order is set, so the tabs still stand in the order they were
  // added.
  EXPECT_EQ(TabOrderTestPeer::Order(*tabs_), (std::vector<std::string>{"tab_a", "tab_b", "tab_c"}));

  ASSERT_FALSE(tabs_->tab_runtimes().opening().ReorderTabs({"tab_c", "tab_a", "tab_b"}));
  std::vector<std::string> listed;
  // The listing and the saved file are both compared with the new order, since a reorder must
  // reach the page and also last until the next start.
  for (const TabMeta& m : tabs_->tab_runtimes().opening().ListTabs()) listed.push_back(m.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"tab_c", "tab_a", "tab_b"}));
  std::vector<std::string> saved;
  for (const DesktopTabEntry& e : tabs_->tab_persistence().file().LoadSavedTabs().tabs) saved.push_back(e.id);
  EXPECT_EQ(saved, listed);
}

}  // namespace
}  // namespace kestrune::desktop
