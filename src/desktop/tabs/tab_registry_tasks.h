// Background tasks of the tabs (controller builds, session saves): each on a thread
// of its own under the crash guard, so builds of different tabs never wait for each
// other. A finished task's thread is joined at the next start, so a long session
// does not pile up ended threads; the destructor waits for the rest.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace kestrune::desktop {

class TabTasks {
 public:
  TabTasks() = default;
  TabTasks(const TabTasks&) = delete;
  TabTasks& operator=(const TabTasks&) = delete;
  ~TabTasks();

  void Go(std::string label, std::function<void()> fn);
  // Waits for every task started so far.
  void Wait();

 private:
  void JoinFinishedLocked();

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;
};

// Marks code that runs on a controller's own thread on the App's behalf (the
// delivery of its events, its recovery callbacks): a controller let go there must
// not be destroyed there, since its destructor waits for that very thread.
class ControllerThreadScope {
 public:
  ControllerThreadScope();
  ~ControllerThreadScope();
  ControllerThreadScope(const ControllerThreadScope&) = delete;
  ControllerThreadScope& operator=(const ControllerThreadScope&) = delete;
  // Whether this thread is inside such a scope.
  static bool Active();
};

// Lets go of what must not be destroyed on the thread that drops it: a controller
// whose last holder is one of its own threads would wait there for that very thread.
// Shared by the holders that hand their drops over, which may outlive its owner;
// once closed, a drop runs in place.
class Reaper {
 public:
  // Runs drop on a thread of its own; in place once closed.
  void Release(std::function<void()> drop);
  // Waits for the drops handed over so far; later ones run in place.
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;  // under mu_
  TabTasks tasks_;
};

}  // namespace kestrune::desktop
