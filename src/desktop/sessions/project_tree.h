// The sidebar's tree: the global folder, one folder per project, the topics in each
// and, under a topic with more than one, its live sessions. ListProjectTree of the
// App's topics and projects (topics_and_projects.h, project_tree_app.cpp) builds it
// from the projects file, the topic side files, the cached session listings and the
// open tabs; the page fetches it again whenever it hears "project-tree:changed".
//
//   std::vector<ProjectNode> tree = app.topics_and_projects().ListProjectTree();  // never fails
//   Json page = ProjectTreeJson(tree);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrune::desktop {

inline constexpr std::string_view kProjectNodeGlobalFolder = "global_folder";
inline constexpr std::string_view kProjectNodeGlobalTopic = "global_topic";
inline constexpr std::string_view kProjectNodeGlobalSession = "global_session";
inline constexpr std::string_view kProjectNodeProject = "project";
inline constexpr std::string_view kProjectNodeTopic = "topic";
inline constexpr std::string_view kProjectNodeSession = "session";

struct ProjectNode {
  std::string key = {};
  std::string kind = {};
  std::string label = {};
  std::string root = {};
  std::string topic_id = {};
  std::string session_path = {};
  std::string project_color = {};
  int64_t turns = 0;
  int64_t created_at = 0;        // Unix milliseconds
  int64_t last_activity_at = 0;  // Unix milliseconds
  bool open = false;
  bool running = false;
  // An open session whose last save failed: what it holds now is in memory only.
  bool unsaved = false;
  // A project whose folder is no longer on disk (ProjectFolderGone).
  bool gone = false;
  std::string status = {};
  bool pinned = false;
  bool recovered = false;
  std::string recovery_reason = {};
  std::string recovery_digest = {};
  std::string recovery_parent_id = {};
  std::vector<ProjectNode> children = {};
  bool operator==(const ProjectNode&) const = default;
};
// Every key but "key", "kind" and "label" is left out when its value is empty, zero
// or false.
void to_json(Json& j, const ProjectNode& n);
// The list as the page receives it: an array, also when empty.
Json ProjectTreeJson(const std::vector<ProjectNode>& nodes);

// scope + "_session_" + the first 16 hex digits of the SHA-256 of the session's
// runtime key: stable for one session file however its path is spelt.
std::string ProjectSessionNodeKey(std::string_view scope, std::string_view session_path);
// Whether the project's folder was deleted, or replaced by something that is no
// folder, while the program knew it: false for a blank root, and where the disk
// cannot tell (no permission to look), so that only a folder surely gone is shown so.
bool ProjectFolderGone(std::string_view root);
// Whether the trimmed title begins with "<memory-compiler": a compiler block that
// leaked into an automatic title.
bool TopicTitleLooksLeakedMemoryCompiler(std::string_view title);

}  // namespace kestrune::desktop
