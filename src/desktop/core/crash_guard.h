// The crash guard of background work: when a guarded task fails with an exception
// nothing handles (this program's panic), the guard writes one cleaned crash record
// to "crash-pending.json" in the state root and then lets the failure end the
// process. A failure of the guard itself is never reported; the process ends in
// every case.
//
//   desktop::GuardedTasks tasks;                      // joined when it goes
//   tasks.Go("refreshBotRuntime", [&] { bots.Refresh(); });
//   desktop::RecoverToPending("tabBuild", [&] { BuildTab(tab); });  // on this thread
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestrune::desktop {

// "crash-pending.json" in the state root, or "" when the roots cannot be resolved.
std::string PendingCrashPath();

// Writes the record of a panic of the task label: the failure's type name, its text
// and the stack. Failures are ignored.
void WritePendingCrash(std::string_view label, std::string_view error_type, std::string_view error_message,
                       std::string_view stack);

// Runs fn on the calling thread under the guard label.
void RecoverToPending(std::string_view label, const std::function<void()>& fn);

// Guarded tasks owned by an object, each on a thread of its own. A task that throws
// ends the process at the throw, so the record carries the stack of the failure.
class GuardedTasks {
 public:
  GuardedTasks() = default;
  GuardedTasks(const GuardedTasks&) = delete;
  GuardedTasks& operator=(const GuardedTasks&) = delete;
  // Waits for every task.
  ~GuardedTasks();

  void Go(std::string label, std::function<void()> fn);
  // Waits for the tasks started so far.
  void Wait();

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

}  // namespace kestrune::desktop
