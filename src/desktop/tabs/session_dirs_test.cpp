// The session-directory resolvers of the tab owners against real tabs, session files
// and the projects file, and the sidebar's organisation surviving a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop {
namespace {

// A controller that says where it keeps its session.
class PlacedSession : public testing::StubSession {
 public:
  // The values go into fields inherited from the stub. Nothing is created on disk, so a test can
  // name a session file that does not exist.
  PlacedSession(std::string dir, std::string path) {
    dir_ = std::move(dir);
    session_path_ = std::move(path);
  }
};

class SessionDirsTest : public testing::PrivateRootsTest {
 protected:
  // The tab is only built here: it has no controller and is unknown to the registry until the test
  // passes it to AddTab.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& scope, const std::string& root,
                                    const std::string& session_path = "") {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = scope;
    tab->place.workspace_root = root;
    tab->session_path = session_path;
    return tab;
  }
  // A project listed in the projects file, with its session directory made.
  std::string Project(const std::string& name) {
    std::string root = dir_.Join(name);
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(config::ProjectSessionDir(root));
    app_.sessions().AddProject(root);
    return root;
  }
  // The file is left empty, which is enough for tests that look at where a session lies and not at
  // its content.
  static std::string Session(const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    Write(path, "");
    return path;
  }

  testing::TabOwners app_{{.sessions = NewDesktopSessions()}};
};

TEST_F(SessionDirsTest, APathBelongsToTheFirstKnownDirectoryThatHoldsIt) {
  std::string global = config::SessionDir();
  std::string project = Project("alpha");
  std::string project_dir = config::ProjectSessionDir(project);
  // Listed but without a session directory on disk: not known.
  std::string bare = dir_.Join("bare");
  app_.sessions().AddProject(bare);
  // A tab whose controller keeps sessions in the state home, which holds the global
  // session directory too.
  auto outer = Tab("tab_outer", "global", "");
  // The empty second argument means that the controller has a directory but no current session, so
  // this tab adds a known directory without adding a session.
  outer->ctrl = std::make_shared<PlacedSession>(State(""), "");
  app_.tab_steps().AddTab(outer);

  std::vector<std::string> known = app_.tab_runtimes().bindings().KnownSessionDirs();
  ASSERT_GE(known.size(), 3u);
  EXPECT_EQ(known[0], global);
  EXPECT_NE(std::find(known.begin(), known.end(), project_dir), known.end());
  EXPECT_EQ(std::find(known.begin(), known.end(), config::ProjectSessionDir(bare)), known.end());
  // The controller's directory comes last. This order decides the cases below: a file in the
  // global directory must resolve to that directory, although the state home contains it too.
  EXPECT_EQ(known.back(), filepath::Clean(State("")));

  struct Case {
    std::string path;
    std::string dir, abs;  // dir empty: the error
  } cases[] = {
      {"s.jsonl", global, global + "/s.jsonl"},
      {global + "/s.jsonl", global, global + "/s.jsonl"},
      {project_dir + "/p.jsonl", project_dir, project_dir + "/p.jsonl"},
      {State("other.jsonl"), filepath::Clean(State("")), State("other.jsonl")},
      {"/elsewhere/x.jsonl", "", "session path outside known session dirs: /elsewhere/x.jsonl"},
  };
  for (const Case& c : cases) {
    auto found = app_.tab_runtimes().bindings().SessionDirForPath(c.path);
    if (c.dir.empty()) {
      ASSERT_FALSE(found.has_value()) << c.path;
      EXPECT_EQ(found.error().Text(), c.abs);
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.path << ": " << found.error().Text();
    EXPECT_EQ(found->dir, c.dir) << c.path;
    EXPECT_EQ(found->path, c.abs) << c.path;
  }

  // In the trash a session sits in a folder bearing its own file name, here
  // .trash/A.jsonl/A.jsonl. The same name directly in the project's directory is refused below,
  // although that directory is a known one.
  auto trashed = app_.tab_runtimes().bindings().TrashedSessionDir(project_dir + "/.trash/A.jsonl/A.jsonl");
  ASSERT_TRUE(trashed.has_value()) << trashed.error().Text();
  EXPECT_EQ(trashed->dir, project_dir);
  auto not_trashed = app_.tab_runtimes().bindings().TrashedSessionDir(project_dir + "/A.jsonl");
  ASSERT_FALSE(not_trashed.has_value());
  EXPECT_EQ(not_trashed.error().Text(), "trashed session path outside known session dirs: " + project_dir + "/A.jsonl");
}

// The steps build on each other: every added tab stays registered, and each SetActiveTab turns the
// same question to another kind of tab.
TEST_F(SessionDirsTest, TheActiveSessionDirectoryFollowsTheActiveTab) {
  auto cwd = filepath::Abs(".");
  ASSERT_TRUE(cwd.has_value());
  // Without an active tab the working directory is treated as a project root, and its session
  // directory is the answer.
  EXPECT_EQ(app_.tab_runtimes().bindings().ActiveSessionDir(), config::ProjectSessionDir(*cwd)) << "no tab";

  // A tab whose controller keeps its session in a directory of its own.
  std::string own = dir_.Join("own-sessions");
  auto runtime = Tab("tab_runtime", "project", Project("beta"));
  runtime->ctrl = std::make_shared<PlacedSession>(own, Session(own, "r.jsonl"));
  app_.tab_steps().AddTab(runtime);
  // SetActiveTab returns an Error, which tests true on failure, so ASSERT_FALSE here means that
  // the switch worked. The other calls returning an Error are checked the same way.
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_runtime"));
  // The tab's root is project beta, whose session directory exists, yet the directory where the
  // controller keeps its session wins.
  EXPECT_EQ(app_.tab_runtimes().bindings().ActiveSessionDir(), own);
  EXPECT_EQ(app_.tab_runtimes().bindings().ActiveSessionPath(own), own + "/r.jsonl");
  // The active session lies in another directory than the one asked about, which gives an empty
  // string and not an error.
  EXPECT_EQ(app_.tab_runtimes().bindings().ActiveSessionPath(config::SessionDir()), "");

  // A tab pinned to a session of another project is moved onto it.
  std::string gamma = Project("gamma");
  std::string gamma_dir = config::ProjectSessionDir(gamma);
  std::string pinned = Session(gamma_dir, "g.jsonl");
  // The session's meta names gamma as its workspace. The tab below starts as a global one with
  // this file as its saved path, so the two disagree until the tab is reconciled.
  ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(pinned, [&](agent::BranchMeta& m) {
    m.scope = "project";
    m.workspace_root = gamma;
    m.topic_id = "topic_g";
  }));
  auto moved = Tab("tab_moved", "global", GlobalWorkspaceRoot(), pinned);
  app_.tab_steps().AddTab(moved);
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_moved"));
  EXPECT_EQ(app_.tab_runtimes().bindings().ActiveSessionDir(), gamma_dir);
  // ActiveSessionDir is not a plain read: it reconciles the tab with its pinned session and may
  // move it, so the tab's root is checked after that call.
  EXPECT_EQ(app_.tab_registry().TabByID("tab_moved")->place.workspace_root, gamma);

  // A tab without a controller works in its workspace's directory.
  auto plain = Tab("tab_plain", "project", gamma);
  app_.tab_steps().AddTab(plain);
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_plain"));
  EXPECT_EQ(app_.tab_runtimes().bindings().ActiveSessionDir(), gamma_dir);
}

TEST_F(SessionDirsTest, OpenSessionsAreThoseOfTabsAndDetachedRuntimes) {
  std::string dir = config::SessionDir();
  // Each tab covers one source of a current session: a has only a saved path, b only its
  // controller's path, with no file written for it, c a path outside dir, and d none at all. Only
  // a and b may be reported.
  auto a = Tab("tab_a", "global", "", Session(dir, "a.jsonl"));
  auto b = Tab("tab_b", "global", "");
  b->ctrl = std::make_shared<PlacedSession>(dir, dir + "/b.jsonl");
  auto elsewhere = Tab("tab_c", "global", "", dir_.Join("elsewhere/c.jsonl"));
  auto blank = Tab("tab_d", "global", "");
  for (const auto& tab : {a, b, elsewhere, blank}) app_.tab_steps().AddTab(tab);
  // A detached runtime is registered under its session's path and not as an open tab, but its
  // session still counts as open.
  app_.tab_steps().AddDetachedSession(dir + "/d.jsonl", Tab("detached_d", "global", "", dir + "/d.jsonl"));
  EXPECT_EQ(app_.tab_runtimes().bindings().OpenSessionPaths(dir),
            (std::set<std::string>{dir + "/a.jsonl", dir + "/b.jsonl", dir + "/d.jsonl"}));
  // The same runtimes are asked about a directory that holds none of their sessions, so every path
  // is dropped.
  EXPECT_TRUE(app_.tab_runtimes().bindings().OpenSessionPaths(dir_.Join("none")).empty());
}

// What the user organised is on disk, so new owners on the same state root show it
// as it was left.
TEST_F(SessionDirsTest, ProjectsTopicsAndPinsSurviveARestart) {
  std::string alpha = dir_.Join("alpha"), beta = dir_.Join("beta");
  std::filesystem::create_directories(alpha);
  std::filesystem::create_directories(beta);
  {
    // The first owners live only in this block. They are destroyed before the second ones are
    // made, so what the checks below find cannot come from their memory.
    testing::TabOwners first{{.sessions = NewDesktopSessions()}};
    SessionsService& s = first.sessions();
    s.AddProject(alpha);
    s.AddProject(beta);
    ASSERT_FALSE(s.EnsureTopicIndexed("project", alpha, "t1", "First", "manual"));
    ASSERT_FALSE(s.EnsureTopicIndexed("project", alpha, "t2", "Second", "auto"));
    ASSERT_FALSE(s.EnsureTopicIndexed("global", "", "g1", "Inbox chat", "manual"));
    ASSERT_FALSE(SetProjectColor(alpha, "Teal"));
    // An empty root stands for the global project, so this name comes back below as
    // GlobalProjectTitle.
    ASSERT_FALSE(RenameProject("", "Home"));
    ASSERT_FALSE(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
      f.pinned_projects = {beta};
      // Index 0 is alpha, because it was added before beta; the order of ProjectRoots below
      // confirms it.
      f.projects[0].pinned_topics = {"t1"};
      return true;
    }));
  }
  testing::TabOwners second{{.sessions = NewDesktopSessions()}};
  SessionsService& s = second.sessions();
  EXPECT_EQ(s.ProjectRoots(), (std::vector<std::string>{alpha, beta}));
  // The colour was set as "Teal" and comes back in lower case.
  EXPECT_EQ(s.ProjectColor(alpha), "teal");
  EXPECT_EQ(s.GlobalProjectTitle(), "Home");
  EXPECT_EQ(s.TopicTitleForTab("project", alpha, "t1"), "First");
  EXPECT_EQ(s.TopicTitleForTab("project", alpha, "t2"), "Second");
  EXPECT_EQ(s.TopicTitleSource(alpha, "t2"), "auto");
  EXPECT_EQ(s.TopicTitleForTab("global", "", "g1"), "Inbox chat");
  // The topic indexed later comes first: t1 was added before t2, and the order is t2, t1. Pinning
  // t1 does not move it ahead in this list.
  EXPECT_EQ(s.OrderedTopicIDs("project", alpha), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(s.OrderedTopicIDs("global", ""), (std::vector<std::string>{"g1"}));
  // The pins are read straight from the projects file, since they were also written there directly
  // and not through the service.
  DesktopProjectFile f = LoadProjectsFile();
  EXPECT_EQ(f.pinned_projects, (std::vector<std::string>{beta}));
  EXPECT_EQ(f.projects[0].pinned_topics, (std::vector<std::string>{"t1"}));
}

}  // namespace
}  // namespace kestrune::desktop
