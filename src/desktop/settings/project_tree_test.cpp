// The sidebar tree over real projects and topic files, real session directories and
// their listings, and tabs registered in the tab owners composed as the App composes
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/bounded_read.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/settings/topics_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/sessions/topic_titles_test_util.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using testing::TitleTestSession;
using testing::TitleTestUserTurns;
using testing::WriteTitleTestSession;

class ProjectTreeTest : public boot::testing::BootTest {
 protected:
  ProjectTreeTest() {
    app_ = std::make_unique<testing::TopicsOwners>(testing::TopicsOwners::Parts{
        .sessions = NewDesktopSessions({.project_tree_changed = [] { DesktopSessionListCache().Invalidate(); }})});
  }
  ~ProjectTreeTest() override { app_.reset(); }

  // A listed project; its root as the projects file keeps it.
  std::string Project(const std::string& name) {
    std::string root = work_.Join(name);
    std::filesystem::create_directories(root);
    EXPECT_FALSE(AddProject(root, ""));
    for (const DesktopProject& p : LoadProjectsFile().projects)
      if (p.root == NormalizeProjectRoot(root)) return p.root;
    ADD_FAILURE() << "project not listed: " << root;
    return root;
  }
  void Topic(const std::string& scope, const std::string& root, const std::string& id, const std::string& title,
             const std::string& source = "manual") {
    ASSERT_FALSE(EnsureTopicIndexed(scope, root, id, title, source));
  }
  // A session of the topic in the project's (blank root: the global) directory.
  std::string Session(const std::string& root, const std::string& name, const std::string& topic, int64_t at,
                      const std::vector<std::string>& turns = {"a question"}, const std::string& meta_root = "-") {
    std::string dir = root.empty() ? config::SessionDir() : config::ProjectSessionDir(root);
    return WriteTitleTestSession(dir + "/" + name, TitleTestUserTurns(turns),
                                 {.scope = root.empty() ? "global" : "project",
                                  .root = meta_root == "-" ? root : meta_root,
                                  .topic = topic,
                                  .updated_ms = at});
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& root, const std::string& topic,
                                    const std::string& path) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = root.empty() ? "global" : "project";
    tab->place.workspace_root = root;
    tab->place.topic_id = topic;
    tab->session_path = path;
    app_->tab_steps().AddTab(tab);
    return tab;
  }
  static const ProjectNode* Find(const std::vector<ProjectNode>& nodes, const std::string& key) {
    for (const ProjectNode& n : nodes) {
      if (n.key == key) return &n;
      if (const ProjectNode* c = Find(n.children, key)) return c;
    }
    return nullptr;
  }
  static std::vector<std::string> Keys(const std::vector<ProjectNode>& nodes) {
    std::vector<std::string> out;
    for (const ProjectNode& n : nodes) out.push_back(n.key);
    return out;
  }

  std::unique_ptr<testing::TopicsOwners> app_;
};

// A project's folder counts as gone only when the disk says it is no folder any more:
// deleted, replaced by a file, or under a file; a blank root is none.
TEST_F(ProjectTreeTest, AProjectWhoseFolderIsNoLongerOnDiskIsGone) {
  const std::string kept = Project("kept"), deleted = Project("deleted"), replaced = Project("replaced");
  std::filesystem::remove_all(deleted);
  std::filesystem::remove_all(replaced);
  std::ofstream(replaced) << "a file where the folder was\n";
  struct Case {
    std::string root;
    bool gone;
  } cases[] = {{kept, false}, {deleted, true}, {replaced, true}, {replaced + "/inner", true}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(ProjectFolderGone(c.root), c.gone) << c.root;
  const auto nodes = app_->topics_and_projects().ListProjectTree();
  for (const auto& [root, gone] :
       {std::pair{kept, false}, std::pair{deleted, true}, std::pair{replaced, true}}) {
    const ProjectNode* row = Find(nodes, "project_" + root);
    ASSERT_NE(row, nullptr) << root;
    EXPECT_EQ(row->gone, gone) << root;
  }
}

TEST_F(ProjectTreeTest, TheGlobalFolderAppearsAloneOrWithItsTopicsOnly) {
  // No projects and no global titles: the folder alone.
  auto tree = app_->topics_and_projects().ListProjectTree();
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(ProjectTreeJson(tree), Json::parse(R"([{"key":"global_folder","kind":"global_folder","label":"Global",)"
                                               R"("root":)" + Json(GlobalWorkspaceRoot()).dump() + "}]"));
  ASSERT_FALSE(RenameProject("", "  Inbox "));
  EXPECT_EQ(app_->topics_and_projects().ListProjectTree().front().label, "Inbox");

  // A project and global topic ids without titles: no folder.
  std::string alpha = Project("alpha");
  ASSERT_FALSE(UpdateProjectsFile([](DesktopProjectFile& f) -> Result<bool> {
    f.global_topics = {"g_untitled"};
    return true;
  }));
  EXPECT_EQ(Keys(app_->topics_and_projects().ListProjectTree()), std::vector<std::string>{"project_" + alpha});

  // Global titles bring it back; an empty global title is an empty label, an empty
  // project title the placeholder.
  ASSERT_FALSE(SetTopicTitleWithSource("", "g_titled", "Notes", "manual"));
  ASSERT_FALSE(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    f.global_topics = {"g_untitled"};
    f.projects[0].topics = {"p_untitled"};
    return true;
  }));
  tree = app_->topics_and_projects().ListProjectTree();
  EXPECT_EQ(Keys(tree), (std::vector<std::string>{"global_folder", "project_" + alpha}));
  EXPECT_EQ(Keys(tree[0].children), (std::vector<std::string>{"global_topic_g_untitled", "global_topic_g_titled"}));
  EXPECT_EQ(tree[0].children[0].label, "");
  EXPECT_EQ(tree[0].children[1].label, "Notes");
  ASSERT_EQ(tree[1].children.size(), 1u);
  EXPECT_EQ(tree[1].children[0].label, "新的会话");
  EXPECT_EQ(tree[1].label, "alpha");
}

// A global titles file that is there but cannot be read says nothing about which
// topics have titles: the folder stays, so the sidebar never reorders without it.
TEST_F(ProjectTreeTest, AnUnreadableGlobalTitlesFileKeepsTheGlobalFolder) {
  std::string alpha = Project("alpha");
  ASSERT_FALSE(UpdateProjectsFile([](DesktopProjectFile& f) -> Result<bool> {
    f.global_topics = {"g_untitled"};
    return true;
  }));
  EXPECT_EQ(Keys(app_->topics_and_projects().ListProjectTree()), std::vector<std::string>{"project_" + alpha});
  const std::string titles = DesktopConfigPath({"global", std::string(kTopicTitlesFileName)});
  std::filesystem::create_directories(std::filesystem::path(titles).parent_path());
  ASSERT_EQ(::mkfifo(titles.c_str(), 0600), 0);  // a read that never answers
  EXPECT_EQ(Keys(app_->topics_and_projects().ListProjectTree()), (std::vector<std::string>{"global_folder", "project_" + alpha}));
}

TEST_F(ProjectTreeTest, LiveSessionsOfATopic) {
  std::string alpha = Project("alpha");
  Topic("project", alpha, "t1", "Tides");
  std::string older = Session(alpha, "older.jsonl", "t1", 1'000'000, {"one", "two"});
  std::string newer = Session(alpha, "newer.jsonl", "t1", 2'000'000);
  // Recorded under the root with a trailing slash: another root to the tree.
  Session(alpha, "slashed.jsonl", "t1", 3'000'000, {"x", "y", "z"}, alpha + "/");

  // One open tab: the topic carries its flags and has no children.
  Tab("tab_a", alpha, "t1", older);
  ASSERT_TRUE(app_->events().SetTabActivityStatus("tab_a", "thinking"));
  auto tree = app_->topics_and_projects().ListProjectTree();
  const ProjectNode* topic = Find(tree, "topic_t1");
  ASSERT_NE(topic, nullptr);
  EXPECT_TRUE(topic->open);
  EXPECT_TRUE(topic->running);
  EXPECT_EQ(topic->status, "thinking");
  EXPECT_TRUE(topic->children.empty());
  EXPECT_EQ(topic->turns, 3) << "two sessions of the root as recorded, the slashed one not";
  EXPECT_EQ(topic->last_activity_at, 2'000'000);
  EXPECT_EQ(topic->label, "Tides");
  EXPECT_EQ(topic->session_path, "");

  // Two live sessions, one of them held by two tabs: two children, newest first, and
  // no flags on the topic.
  Tab("tab_b", alpha, "t1", newer);
  Tab("tab_c", alpha, "t1", older);
  tree = app_->topics_and_projects().ListProjectTree();
  topic = Find(tree, "topic_t1");
  ASSERT_NE(topic, nullptr);
  EXPECT_FALSE(topic->open);
  EXPECT_FALSE(topic->running);
  EXPECT_EQ(topic->status, "");
  ASSERT_EQ(topic->children.size(), 2u);
  const ProjectNode& first = topic->children[0];
  EXPECT_EQ(first.key, ProjectSessionNodeKey("project", newer));
  EXPECT_EQ(first.kind, "session");
  EXPECT_EQ(first.session_path, SessionRuntimeKey(newer));
  EXPECT_EQ(first.label, "a question") << "the session's preview";
  EXPECT_TRUE(first.open);
  EXPECT_FALSE(first.running);
  const ProjectNode& second = topic->children[1];
  EXPECT_EQ(second.session_path, SessionRuntimeKey(older));
  EXPECT_TRUE(second.running) << "the first tab in tab order gives the session's status";
  EXPECT_EQ(second.status, "thinking");
  EXPECT_EQ(second.turns, 2);
  EXPECT_EQ(second.root, alpha);
  EXPECT_FALSE(ProjectTreeJson(tree).dump().empty());
}

TEST_F(ProjectTreeTest, ALeakedAutomaticTitleIsRepairedAndAManualOneStays) {
  std::string alpha = Project("alpha");
  const std::string leaked = "<memory-compiler>plan the turn</memory-compiler>";
  struct Case {
    std::string topic, source, want;
  } cases[] = {{"t_auto", "auto", "fix the parser"}, {"t_manual", "manual", leaked}};
  for (const auto& c : cases) {
    Topic("project", alpha, c.topic, leaked, c.source);
    Session(alpha, c.topic + ".jsonl", c.topic, 5'000, {"fix the parser"});
  }
  auto tree = app_->topics_and_projects().ListProjectTree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const ProjectNode* topic = Find(tree, "topic_" + c.topic);
    ASSERT_NE(topic, nullptr);
    EXPECT_EQ(topic->label, c.want);
    EXPECT_EQ(LoadTopicTitle(alpha, c.topic), c.want) << "the side file";
    EXPECT_EQ(LoadTopicTitleSources(alpha)[c.topic], c.source);
  }
}

TEST_F(ProjectTreeTest, APinnedProjectComesBeforeTheGlobalFolderTheSidebarPutsFirst) {
  std::string alpha = Project("alpha");
  std::string beta = Project("beta");
  ASSERT_FALSE(SetTopicTitleWithSource("", "g1", "Notes", "manual"));
  ASSERT_FALSE(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    f.sidebar_order = {"__global__", alpha};
    f.pinned_projects = {beta};
    return true;
  }));
  auto tree = app_->topics_and_projects().ListProjectTree();
  EXPECT_EQ(Keys(tree), (std::vector<std::string>{"project_" + beta, "global_folder", "project_" + alpha}));
  EXPECT_TRUE(tree[0].pinned);
  EXPECT_FALSE(tree[2].pinned);
}

// With no wait at all, every listing not yet cached is slower than the wait.
TEST_F(ProjectTreeTest, AListingSlowerThanTheWaitJoinsTheNextTree) {
  app_->topics_and_projects().SetProjectTreeTimings({.listing_wait = std::chrono::nanoseconds(0)});
  ASSERT_FALSE(SetTopicTitleWithSource("", "g1", "Notes", "manual"));
  std::string dir = config::SessionDir();
  Session("", "slow.jsonl", "g1", 7'000);
  app_->events().EmitProjectTreeChanged();

  auto tree = app_->topics_and_projects().ListProjectTree();
  const ProjectNode* topic = Find(tree, "global_topic_g1");
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->turns, 0) << "the directory not listed in time contributes nothing";

  ASSERT_TRUE(testing::TitleTestEventually([&] { return DesktopSessionListCache().Get(dir).has_value(); }))
      << "the late listing still fills the cache";
  tree = app_->topics_and_projects().ListProjectTree();
  topic = Find(tree, "global_topic_g1");
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->turns, 1) << "the next tree has it";
  EXPECT_EQ(topic->last_activity_at, 7'000);
}

// More projects than file reads may wait at once, with more session directories than
// the tree lists at a time: every title and every session still arrives.
TEST_F(ProjectTreeTest, ManyProjectsGetAllTheirTitlesAndSessions) {
  constexpr int kProjects = 40;
  std::vector<std::string> roots;
  for (int p = 0; p < kProjects; ++p) {
    std::string root = Project("many" + std::to_string(p));
    Topic("project", root, "t" + std::to_string(p), "Title " + std::to_string(p));
    if (p % 2 == 0) Session(root, "s.jsonl", "t" + std::to_string(p), 1'000 + p);
    roots.push_back(root);
  }
  app_->events().EmitProjectTreeChanged();
  for (int round = 0; round < 2; ++round) {  // listed, then from the cache
    auto tree = app_->topics_and_projects().ListProjectTree();
    for (int p = 0; p < kProjects; ++p) {
      const ProjectNode* topic = Find(tree, "topic_t" + std::to_string(p));
      ASSERT_NE(topic, nullptr) << round << " " << p;
      EXPECT_EQ(topic->label, "Title " + std::to_string(p)) << round;
      EXPECT_EQ(topic->root, roots[p]);
      EXPECT_EQ(topic->turns, p % 2 == 0 ? 1 : 0) << round << " " << p;
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
