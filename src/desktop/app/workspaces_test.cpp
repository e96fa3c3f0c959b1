// The workspaces through the ends of tabs composed as the App composes them: the
// legacy list folded into the real projects file, removal of a workspace with real
// tabs and controllers (and the races its checks guard against), switching to folders
// and the folder dialog of the recording window.
#include <filesystem>
#include <fstream>
#include <map>

#include "desktop/app/removals.h"
#include "desktop/app/tab_ends.h"
#include "desktop/core/state_files.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/runtime_removal_steps.h"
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

// Builds on the removal fixture, which supplies the App, its tabs and the home and work folders,
// and adds ways to write the legacy list and to compare files before and after a call.
class WorkspacesTest : public testing::RemovalTest {
 protected:
  std::string State(const std::string& name) const { return home_.Join("state") + "/" + name; }
  // Reads raw bytes so that comparisons catch any rewrite of the content. A file that cannot be
  // opened reads as an empty string.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the legacy list with a plain JSON array of paths, bypassing the functions that
  // normally maintain it.
  void WriteLegacy(const std::vector<std::string>& paths) {
    fs::create_directories(home_.Join("state"));
    std::ofstream(State("desktop-workspaces.json")) << Json(paths).dump();
  }
  // Not a pure read: ListWorkspaces also folds the legacy list into the projects file, and the
  // first test relies on that.
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const WorkspaceMeta& w : app_->topics_and_projects().ListWorkspaces()) out.push_back(w.path);
    return out;
  }
  // Every file below root with its size and modification time.
  static std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Files(const std::string& root) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
    return out;
  }
  // Returns the normalized root, since the tests compare it as text with the paths stored in the
  // projects file.
  std::string Folder(const std::string& name) {
    const std::string p = work_.Join(name);
    fs::create_directories(p);
    return NormalizeProjectRoot(p);
  }
};

TEST_F(WorkspacesTest, TheLegacyListIsFoldedInOnceAndARemovedProjectStaysRemoved) {
  const std::string a = Folder("a"), b = Folder("b");
  ASSERT_FALSE(AddProject(a, ""));
  // The legacy order is b, a, yet the result must be a, b: a is already a project and keeps its
  // place without a duplicate, and b goes to the end.
  WriteLegacy({b, a});
  EXPECT_EQ(Listed(), (std::vector<std::string>{a, b})) << "the missing one is appended";
  const std::string file = ReadAll(ProjectsFilePath());
  EXPECT_EQ(Listed(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(ReadAll(ProjectsFilePath()), file) << "a second listing appends nothing";

  // Removal has to clear both lists. If b stayed in the legacy one, the next listing would fold it
  // in again.
  ASSERT_FALSE(app_->tab_ends().removals().RemoveWorkspace(b));
  EXPECT_EQ(LoadWorkspaces(), std::vector<std::string>{a}) << "gone from the legacy list too";
  EXPECT_EQ(Listed(), std::vector<std::string>{a}) << "and not brought back by it";
}

TEST_F(WorkspacesTest, RemovingABusyWorkspaceIsRefusedAndClosesNothing) {
  auto tab = OpenTab("topic_busy");
  auto other = OpenTab("topic_idle");
  const std::vector<std::string> before = TabIDs();
  // Keeps a turn running in one of the two tabs. That alone must block the removal for the whole
  // workspace, idle tab included.
  StallTurn(tab);
  EXPECT_EQ(app_->tab_ends().removals().RemoveWorkspace(work_.path()).Text(),
            "workspace has running sessions; stop them before removing");
  EXPECT_EQ(TabIDs(), before);
  EXPECT_FALSE(tab->removed || other->removed);
  // Cancelling does not mean the turn has already ended, so the test waits until the controller
  // stops before the fixture is torn down.
  app_->turns().CancelTab(tab->id);
  ASSERT_TRUE(WaitUntil([&] { return !tab->ctrl->Running(); }));
}

// RemoveWorkspace notes the tabs, saves their sessions and checks again after each stage. The
// hooks change the state exactly between a stage and its check, which makes both races repeatable
// without timing.
TEST_F(WorkspacesTest, ATabThatAppearsOrGetsBusyMeanwhileStopsTheRemoval) {
  auto tab = OpenTab("topic_a");
  const std::vector<std::string> before = TabIDs();
  struct Case {
    const char* name;
    bool after_note;  // else after the sessions were saved
    std::string want;
  };
  for (const Case& c :
       {Case{"busy after noting", true, "workspace sessions changed while preparing to remove workspace"},
        Case{"new tab while saving", false,
             "workspace sessions changed while saving before removing workspace"}}) {
    SCOPED_TRACE(c.name);
    Removals::RemovalSteps steps;
    std::shared_ptr<WorkspaceTab> added;
    if (c.after_note) {
      // The tab was idle when noted, so the first busy check has passed and only the later
      // comparison can catch this turn.
      steps.workspace_after_note = [&] { StallTurn(tab); };
    } else {
      steps.workspace_after_snapshot = [&] {
        // Only the registry: the noted tabs' controller locks are held here.
        added = std::make_shared<WorkspaceTab>();
        // A bare tab with no controller is enough, because its scope and root alone make it count
        // as part of the workspace.
        added->id = "tab_late";
        added->place.scope = "project";
        added->place.workspace_root = work_.path();
        app_->tab_steps().AddTab(added);
      };
    }
    app_->tab_ends().removals().SetRemovalSteps(steps);
    EXPECT_EQ(app_->tab_ends().removals().RemoveWorkspace(work_.path()).Text(), c.want);
    // Both refusals must come before any tab is marked removed, otherwise a stopped removal would
    // leave the workspace half closed.
    EXPECT_FALSE(tab->removed);
    EXPECT_FALSE(LoadProjectsFile().projects.empty()) << "the project stays";
    // The hooks capture locals of this loop pass by reference, so they are cleared before those go
    // out of scope.
    app_->tab_ends().removals().SetRemovalSteps({});
    // Undoes the case. The first one must end with an idle tab, or the second would be refused for
    // running sessions instead of for the late tab.
    if (c.after_note) {
      app_->turns().CancelTab(tab->id);
      ASSERT_TRUE(WaitUntil([&] { return !tab->ctrl->Running(); }));
      EXPECT_EQ(TabIDs(), before);
    } else {
      app_->tab_ends().removal_steps().MarkTabRemoved(added);
    }
  }
}

TEST_F(WorkspacesTest, RemovingTheOnlyTabsWorkspaceLeavesAGlobalTabAndNoFileOfItIsTouched) {
  const std::string other = Folder("other");
  ASSERT_FALSE(AddProject(other, ""));
  auto tab = OpenTab("topic_w");
  Converse(tab, "work here");
  boot::testing::WriteFile(work_.Join("notes.txt"), "mine");
  // Marks this workspace as the last used one, so that the removal has a mark to move.
  SaveWorkspace(NormalizeProjectRoot(work_.path()));
  // Taken after the conversation and the note are written, so any later difference in name, size
  // or modification time comes from the removal.
  const auto files = Files(work_.path());
  ASSERT_FALSE(files.empty());
  const std::string session = tab->ctrl->SessionPath();

  ASSERT_FALSE(app_->tab_ends().removals().RemoveWorkspace(work_.path()));
  EXPECT_TRUE(tab->removed);
  auto tabs = app_->tab_registry().OrderedTabs();
  // Closing the last tab must not leave the window without one: a global tab takes its place and
  // becomes active.
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs.front()->place.scope, "global");
  EXPECT_EQ(tabs.front()->place.topic_title, "Global");
  EXPECT_EQ(ActiveID(), tabs.front()->id);
  app_->tab_steps().WaitTabTasks();
  // The replacement tab is built in the background, so its controller is checked only after the
  // build reports ready.
  EXPECT_TRUE(WaitUntil([&] { return tabs.front()->build.ready; }));
  EXPECT_NE(tabs.front()->ctrl, nullptr) << tabs.front()->build.startup_err;
  EXPECT_EQ(Files(work_.path()), files) << "the folder is left as it was";
  EXPECT_TRUE(fs::exists(session)) << "its sessions stay";
  EXPECT_EQ(ProjectRootsFromFile(LoadProjectsFile()), std::vector<std::string>{other});
  EXPECT_EQ(LoadWorkspace(), other) << "the last-used mark moves to the first project left";
  ASSERT_FALSE(app_->tab_ends().removals().RemoveWorkspace(other));
  EXPECT_EQ(LoadWorkspace(), "") << "and is forgotten when none is left";
}

TEST_F(WorkspacesTest, AFolderThatIsNoProjectClosesItsTabsAndWritesNoProjectsFile) {
  auto keep = OpenTab("topic_keep");
  const std::string loose = Folder("loose");
  auto meta = app_->tab_runtimes().opening().OpenProjectTab(loose, "topic_loose");
  ASSERT_TRUE(meta);
  auto tab = app_->tab_registry().TabByID(meta->id);
  // Takes the folder out of the projects file while its tab stays open, giving a workspace known
  // only by that tab and the legacy entry written next.
  ASSERT_FALSE(RemoveProject(loose));
  WriteLegacy({loose});
  const std::string file = ReadAll(ProjectsFilePath());
  // The time is compared as well as the content, because rewriting identical bytes would go
  // unnoticed otherwise.
  const auto written = fs::last_write_time(ProjectsFilePath());

  ASSERT_FALSE(app_->tab_ends().removals().RemoveWorkspace(loose));
  EXPECT_TRUE(tab->removed);
  // The tab of the other workspace has to survive, which shows that tabs are chosen by their root.
  EXPECT_EQ(TabIDs(), std::vector<std::string>{keep->id});
  EXPECT_TRUE(LoadWorkspaces().empty());
  EXPECT_EQ(ReadAll(ProjectsFilePath()), file);
  EXPECT_EQ(fs::last_write_time(ProjectsFilePath()), written);
  EXPECT_EQ(app_->tab_ends().removals().RemoveWorkspace("").Text(), "workspace path is required");
}

TEST_F(WorkspacesTest, SwitchWorkspaceOpensFoldersInNewTopics) {
  const std::string folder = Folder("proj");
  boot::testing::WriteFile(work_.Join("file.txt"), "x");
  EXPECT_EQ(app_->topics_and_projects().SwitchWorkspace(work_.Join("file.txt")).error().Text(),
            work_.Join("file.txt") + " is not a directory");
  auto missing = app_->topics_and_projects().SwitchWorkspace(work_.Join("missing"));
  // A failed switch must name the folder; only the path is checked, as the rest of the message is
  // left open.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(work_.Join("missing")), std::string::npos) << missing.error().Text();

  auto first = app_->topics_and_projects().SwitchWorkspace(folder);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, folder);
  // The second switch to the same folder reuses the project but adds another topic, so one project
  // with two topics is expected.
  auto second = app_->topics_and_projects().SwitchWorkspace(folder);
  ASSERT_TRUE(second);
  DesktopProjectFile f = LoadProjectsFile();
  ASSERT_EQ(f.projects.size(), 1u);
  ASSERT_EQ(f.projects.front().topics.size(), 2u) << "two topics";
  auto active = app_->tab_registry().ActiveTab();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(f.projects.front().topics.front(), active->place.topic_id) << "the newer first, and open";
  EXPECT_EQ(LoadTopicTitles(folder)[active->place.topic_id], "新的会话");
  EXPECT_EQ(LoadWorkspace(), folder);

  // Blank: the home folder.
  auto home = app_->topics_and_projects().SwitchWorkspace("");
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(*home, NormalizeProjectRoot(home_.path()));
}

TEST_F(WorkspacesTest, PickWorkspaceAsksTheWindowsFolderDialog) {
  EXPECT_EQ(*app_->topics_and_projects().PickWorkspace(), "") << "without a window: nothing, and no error";
  app_->Startup(window_);
  const std::string root = Folder("deep/er");
  auto meta = app_->tab_runtimes().opening().OpenProjectTab(root, "topic_pick");
  ASSERT_TRUE(meta);
  // Lets the tab's background work finish before its folder is deleted, so that the two do not run
  // into each other.
  app_->tab_steps().WaitTabTasks();
  fs::remove_all(work_.Join("deep/er"));  // the active root is gone: its nearest ancestor opens

  // Answers left at their defaults stand for a cancelled dialog: an empty path and no error, which
  // must not be treated as the blank path that opens the home folder.
  shell::RecordingWindow::Answers cancel;
  window_.SetAnswers(cancel);
  auto none = app_->topics_and_projects().PickWorkspace();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, "");
  ASSERT_EQ(window_.FolderDialogs().size(), 1u);
  EXPECT_EQ(window_.FolderDialogs().back().title, "Choose working folder");
  // deep/er no longer exists but deep does, so the dialog starts in deep.
  EXPECT_EQ(window_.FolderDialogs().back().default_directory, NormalizeProjectRoot(work_.Join("deep")));

  const std::string chosen = Folder("chosen");
  shell::RecordingWindow::Answers pick;
  pick.folder_path = chosen;
  window_.SetAnswers(pick);
  auto opened = app_->topics_and_projects().PickWorkspace();
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, chosen);
  // Picking also switches: the active tab now belongs to the chosen folder.
  EXPECT_EQ(NormalizeProjectRoot(app_->tab_registry().ActiveTab()->place.workspace_root), chosen);

  shell::RecordingWindow::Answers broken;
  // An error from the dialog reaches the caller with its text unchanged, unlike a cancel, which
  // counts as success.
  broken.folder_error = Error::New("no portal");
  window_.SetAnswers(broken);
  EXPECT_EQ(app_->topics_and_projects().PickWorkspace().error().Text(), "no portal");
}

}  // namespace
}  // namespace kestrune::desktop
