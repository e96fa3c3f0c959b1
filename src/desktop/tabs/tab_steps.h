// The steps the tabs' owners share: entering a tab or a detached runtime into the
// registry, the tabs' background builds and saves with their wait, and the tasks
// that forward a scheduled run's events to the user's chats. It holds the tabs' task
// group; the forwarders' group is the App's, which outlives the App's own tasks; the
// App lock is the registry's mutex, and an entered tab's autosave is the snapshots'.
//
//   TabSteps& steps = app.tab_steps();
//   steps.AddTab(tab);                                 // the first tab becomes active
//   steps.Go("buildTabController", [tab] { ... });     // among the tabs' tasks
//   steps.WaitTabTasks();                              // the builds and saves so far
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrune {
class TaskGroup;
}  // namespace kestrune

namespace kestrune::desktop {

class TabRegistry;
class TabSnapshots;
class TabTasks;
struct WorkspaceTab;

class TabSteps {
 public:
  // How an owner starts a task among the tabs' builds and saves.
  using GoFn = std::function<void(std::string label, std::function<void()> fn)>;

  // All three must outlive it.
  TabSteps(TabRegistry& registry, TabSnapshots& snapshots, TaskGroup& bot_forward_tasks);
  TabSteps(const TabSteps&) = delete;
  TabSteps& operator=(const TabSteps&) = delete;
  // The tabs' tasks end here.
  ~TabSteps();

  // The tab registry (the tab subsystem fills it). A tab added without an autosave
  // quiesce hook gets TabSnapshots::QuiesceTabAutosave.
  void AddTab(std::shared_ptr<WorkspaceTab> tab);
  void AddDetachedSession(std::string key, std::shared_ptr<WorkspaceTab> tab);

  // Runs fn among the tabs' builds and saves, which the App waits for before its
  // state goes.
  void Go(std::string label, std::function<void()> fn);
  // Waits for the tabs' background builds and saves started so far.
  void WaitTabTasks();
  // The tasks that send a scheduled run's events to the user's chats; they end before
  // the chat-bot runtime they send through stops.
  TaskGroup& BotForwardTasks() { return bot_forward_tasks_; }

 private:
  TabRegistry& registry_;
  TabSnapshots& snapshots_;
  TaskGroup& bot_forward_tasks_;
  // Last, so that the tabs' builds and saves end first.
  std::unique_ptr<TabTasks> tab_tasks_;
};

}  // namespace kestrune::desktop
