#include "desktop/tabs/tab_registry_tasks.h"

#include "desktop/core/crash_guard.h"

namespace kestrune::desktop {

TabTasks::~TabTasks() {
  Wait();
}

void TabTasks::JoinFinishedLocked() {
  for (std::thread& t : finished_)
    if (t.joinable()) t.join();
  finished_.clear();
}

void TabTasks::Go(std::string label, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  auto it = running_.emplace(running_.end());
  // The thread moves its own handle to the finished list as its last step; the
  // lock keeps it from doing so before the handle is stored.
  *it = std::thread([this, it, label = std::move(label), fn = std::move(fn)] {
    RecoverToPending(label, fn);
    std::lock_guard done(mu_);
    finished_.splice(finished_.end(), running_, it);
    idle_.notify_all();
  });
}

void TabTasks::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_.empty(); });
  JoinFinishedLocked();
}

namespace {

// Scopes may nest: an event delivered while another is.
thread_local int controller_thread_scopes = 0;

}  // namespace

ControllerThreadScope::ControllerThreadScope() {
  ++controller_thread_scopes;
}

ControllerThreadScope::~ControllerThreadScope() {
  --controller_thread_scopes;
}

bool ControllerThreadScope::Active() {
  return controller_thread_scopes > 0;
}

void Reaper::Release(std::function<void()> drop) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    drop();
    return;
  }
  // Started under the lock, so that Close either waits for it or sees it refused.
  tasks_.Go("release", std::move(drop));
}

void Reaper::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  tasks_.Wait();
}

}  // namespace kestrune::desktop
