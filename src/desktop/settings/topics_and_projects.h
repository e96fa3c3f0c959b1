// The sidebar's topics, projects and workspaces: the tree the sidebar shows,
// creating, renaming, pinning and deleting topics, the projects' titles, colours,
// pins and order, and choosing or opening a folder as a workspace with the older
// workspace list folded into the projects. Every change goes through the side files'
// and the projects file's own locked updates; each success announces the project
// tree, also when nothing had to change. Trashing a topic and removing a workspace
// close runtimes and tabs, so they stay the App's, which reaches the topic's deletion
// through DeleteTopicEntries. It holds the automatic titles (topic_titler.h), which
// rename topics as their conversations go and through which a renamed topic's title
// reaches its tabs and sessions.
//
//   TopicsAndProjects topics(registry, sessions, knowledge,
//                            {.project_tree_changed = ..., .window = ..., .open_project_topic = ..., ...});
//   TopicMeta meta = TRY(topics.CreateTopic("project", "/work/app", ""));
//   (void)topics.SetTopicPinned(meta.id, true);
//   std::vector<ProjectNode> tree = topics.ListProjectTree();
//   (void)topics.titler().MaybeAutoTitleTopic(tab);  // after a saved turn
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/sessions/topic_title_limits.h"
#include "desktop/settings/topic_operations.h"
#include "platform/shell/bridge.h"

namespace kestrune::shell {
class Window;
}

namespace kestrune::desktop {

class KnowledgeBridge;
struct ProjectNode;
class SessionsService;
class TabRegistry;
class TopicTitler;

class TopicsAndProjects {
 public:
  // What the operations need of the App.
  struct Options {
    // Tells the page that the project tree changed (AppEvents::EmitProjectTreeChanged).
    std::function<void()> project_tree_changed;
    // The main window, null before it exists; its folder dialog picks a workspace.
    std::function<shell::Window*()> window;
    // Opens the project topic just made for a workspace as the App opens topics
    // (TabClosing::ActivateTopic or TabOpening::OpenProjectTab) and answers the opened tab's root.
    std::function<Result<std::string>(std::string_view root, std::string_view topic_id)> open_project_topic;
    // Every session directory the desktop knows (SessionBindings::KnownSessionDirs).
    std::function<std::vector<std::string>()> known_session_dirs;
    // Runs fn in the background among the tabs' tasks, which the App waits for
    // before it goes; the tree's directory listings and the model titles run there.
    std::function<void(std::string label, std::function<void()> fn)> go;
  };
  // The titler is made of registry, sessions and knowledge (TopicTitler) and of the
  // options' announcement, session directories and background; it reads its deadline
  // from ProjectTreeTimingsNow. All three must outlive this.
  TopicsAndProjects(TabRegistry& registry, SessionsService& sessions, KnowledgeBridge& knowledge,
                    Options options);
  TopicsAndProjects(const TopicsAndProjects&) = delete;
  TopicsAndProjects& operator=(const TopicsAndProjects&) = delete;
  ~TopicsAndProjects();

  // The automatic titles; the titler also puts a renamed topic's title onto its open
  // tabs and its sessions.
  TopicTitler& titler() { return *titler_; }

  // The whole sidebar tree (topics_and_projects_project_tree.cpp); never fails, what cannot be read
  // contributes nothing.
  std::vector<ProjectNode> ListProjectTree();
  // How long a model title may take and how long a tree waits for directory listings,
  // read when a title is asked for or a tree is built. The titler reads its deadline
  // here too.
  struct ProjectTreeTimings {
    std::chrono::nanoseconds title_deadline = kTitleSummaryTimeout;
    std::chrono::nanoseconds listing_wait = std::chrono::seconds(5);
  };
  void SetProjectTreeTimings(ProjectTreeTimings timings);
  ProjectTreeTimings ProjectTreeTimingsNow();

  // Topics and projects (topics_and_projects_topic_operations.cpp,
  // topics_and_projects_project_operations.cpp).
  Result<TopicMeta> CreateTopic(std::string_view scope, std::string_view root, std::string_view title);
  Error RenameProject(std::string_view root, std::string_view title);
  Error SetProjectColor(std::string_view root, std::string_view color);
  Error SetProjectPinned(std::string_view root, bool pinned);
  // roots names every project once, and "__global__" at most once.
  Error ReorderProjects(const std::vector<std::string>& roots);
  Error RenameTopic(std::string_view topic_id, std::string_view title);
  // The topic's title, source, creation time and list entries go; its sessions stay.
  Error DeleteTopic(std::string_view topic_id);
  Error SetTopicPinned(std::string_view topic_id, bool pinned);
  // An open tab with the topic, else a session of the global session directory that
  // names it; none for a blank id.
  std::optional<TopicLocation> FindTopicLocation(std::string_view topic_id) const;
  // The topic's title, source and creation time out of the first folder whose titles
  // hold it, then its list entries; false when no titles hold it. Announces nothing.
  Result<bool> DeleteTopicEntries(const std::string& id);

  // Workspaces (topics_and_projects_workspaces.cpp). Pick asks the window's folder dialog and opens the
  // choice (empty, and no error, without a window or when the dialog is cancelled);
  // Switch opens a folder (blank: the home folder) in a new topic; List folds the
  // legacy list into the projects and lists them.
  Result<std::string> PickWorkspace();
  Result<std::string> SwitchWorkspace(std::string_view path);
  std::vector<WorkspaceMeta> ListWorkspaces();
  void MigrateLegacyWorkspacesIntoProjects();

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  // First, so that it outlives the rest of this class, which renames topics through it.
  std::unique_ptr<TopicTitler> titler_;
  TabRegistry& registry_;
  Options options_;
  std::mutex project_tree_timings_mu_;
  ProjectTreeTimings project_tree_timings_;  // under project_tree_timings_mu_
};

}  // namespace kestrune::desktop
