/*
 * Latches a flag under a mutex: Raise frees all current waiters, and a later Wait returns at once.
 */
#include "desktop/knowledge/knowledge_protected_clipboard.h"

#include <mutex>

namespace kestrune::desktop {

void ProtectedOneShot::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

void ProtectedOneShot::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

}  // namespace kestrune::desktop
