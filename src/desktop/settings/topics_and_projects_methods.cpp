// The bound methods of the topics, projects and workspaces (topics_and_projects.h).
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::StringArg;
using methods::StringListArg;

// Exposes the topic, project and workspace operations to the page by adding one named handler for
// each to m. The handlers hold no state beyond the captured this, so the object must still exist
// whenever one of them runs. Operations that answer a structure have it turned into JSON here,
// while the others hand back their own result or error as it is.
void TopicsAndProjects::AddMethods(shell::Methods& m) {
  page::Bind<"ListProjectTree">(m, [this]() -> Result<Json> { return ProjectTreeJson(ListProjectTree()); });
  // All three arguments are strings, so swapping two of them would still compile; the order here
  // must stay that of CreateTopic.
  page::Bind<"CreateTopic">(
      m, [this](std::string scope, std::string workspace_root, std::string title) -> Result<Json> {
        // A failed creation returns its error here, before anything is turned into JSON.
        TopicMeta meta = TRY(CreateTopic(scope, workspace_root, title));
        return Json(meta);
      });
  page::Bind<"RenameProject">(m, [this](std::string workspace_root, std::string title) {
    return RenameProject(workspace_root, title);
  });
  page::Bind<"SetProjectColor">(m, [this](std::string workspace_root, std::string color) {
    return SetProjectColor(workspace_root, color);
  });
  page::Bind<"SetProjectPinned">(m, [this](std::string workspace_root, bool pinned) {
    return SetProjectPinned(workspace_root, pinned);
  });
  page::Bind<"ReorderProjects">(m, [this](std::vector<std::string> roots) { return ReorderProjects(roots); });
  page::Bind<"RenameTopic">(
      m, [this](std::string topic_id, std::string title) { return RenameTopic(topic_id, title); });
  page::Bind<"DeleteTopic">(m, [this](std::string topic_id) { return DeleteTopic(topic_id); });
  page::Bind<"SetTopicPinned">(
      m, [this](std::string topic_id, bool pinned) { return SetTopicPinned(topic_id, pinned); });
  page::Bind<"PickWorkspace">(m, [this]() { return PickWorkspace(); });
  page::Bind<"SwitchWorkspace">(m, [this](std::string path) { return SwitchWorkspace(path); });
  page::Bind<"ListWorkspaces">(m, [this]() -> Result<Json> {
    // Starting from an array makes an empty list reach the page as [] and not as null.
    Json out = Json::array();
    for (const WorkspaceMeta& w : ListWorkspaces()) out.push_back(w);
    return out;
  });
}

}  // namespace kestrune::desktop
