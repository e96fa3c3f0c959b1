// Entering a tab or a detached runtime into the registry, and the tabs' background
// builds and saves with their wait.
#include "desktop/tabs/tab_steps.h"

#include <memory>
#include <string>
#include <utility>

#include "base/task_group.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "desktop/tabs/tab_snapshots.h"

namespace kestrune::desktop {

TabSteps::TabSteps(TabRegistry& registry, TabSnapshots& snapshots, TaskGroup& bot_forward_tasks)
    : registry_(registry),
      snapshots_(snapshots),
      bot_forward_tasks_(bot_forward_tasks),
      tab_tasks_(std::make_unique<TabTasks>()) {}

TabSteps::~TabSteps() = default;

void TabSteps::WaitTabTasks() { tab_tasks_->Wait(); }

void TabSteps::AddTab(std::shared_ptr<WorkspaceTab> tab) {
  if (!tab->shutdown.quiesce_autosave) {
    std::weak_ptr<WorkspaceTab> weak = tab;  // the tab holds the hook: no cycle
    tab->shutdown.quiesce_autosave = [&snapshots = snapshots_, weak] {
      if (auto t = weak.lock()) snapshots.QuiesceTabAutosave(t);
    };
  }
  auto lock = registry_.LockForWriting();
  if (registry_.active_id().empty()) registry_.SetActiveIDLocked(tab->id);
  registry_.AppendToOrderLocked(tab->id);
  const std::string id = tab->id;  // the move below may come first among the arguments
  registry_.PutTabLocked(id, std::move(tab));
}

void TabSteps::AddDetachedSession(std::string key, std::shared_ptr<WorkspaceTab> tab) {
  auto lock = registry_.LockForWriting();
  registry_.PutDetachedLocked(key, std::move(tab));
}

void TabSteps::Go(std::string label, std::function<void()> fn) { tab_tasks_->Go(std::move(label), std::move(fn)); }

}  // namespace kestrune::desktop
