// The records of a removal of runtimes: a tab or detached runtime taken out of the
// App because its session (or its topic) is being removed, with what it needs to be
// closed or put back where it was, and the tab to open when the removal left none.
// The removal blocks (runtime_removal_steps.h, session_removal_*.cpp) work on these;
// DeleteSession, TrashTopic and the clearing of a session are made of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

struct WorkspaceTab;
class TabEventSink;

struct RemovedSessionRuntime {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;  // at removal; may be null
  std::shared_ptr<TabEventSink> sink;         // at removal; may be null
  std::string session_dir;                    // the directory the removal was made for
  std::string session_path;                   // the path it was made for
  std::string scope, workspace_root, topic_id;
  bool read_only = false;
  bool visible = false;  // an open tab, else a detached runtime
  int order_index = -1;  // position in the normalised tab order; -1 when detached
  bool was_active = false;
  std::string detached_key;  // empty for an open tab
};
using RemovedSessionRuntimes = std::vector<RemovedSessionRuntime>;

// What to open when a removal leaves no tab: needed when something was removed
// and no tab is left; scope, root and topic of the first runtime removed (no topic
// for a topic's removal).
struct RemovalFallbackTarget {
  bool needed = false;
  std::string scope, workspace_root, topic_id;
};

struct RemovedRuntimeBindings {
  RemovedSessionRuntimes removed;
  RemovalFallbackTarget fallback;
};

// The telemetry owner key of the session path, NUL, the tab id, NUL, the detached
// key: the order in which removed runtimes are prepared.
std::string RemovedSessionRuntimeOrderKey(const RemovedSessionRuntime& r);

}  // namespace kestrune::desktop
