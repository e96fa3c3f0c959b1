#include "control/memory_manager.h"

#include <utility>

namespace kestrune::control {

void MemoryManager::replace(std::shared_ptr<const memory::Set> set) {
  std::lock_guard lock(mu_);
  set_ = std::move(set);
}

std::shared_ptr<const memory::Set> MemoryManager::current() const {
  std::lock_guard lock(mu_);
  return set_;
}

void MemoryManager::queue(std::string note) {
  std::lock_guard write(write_mu_);
  auto set = current();
  if (set) {
    applyWrite(*set, std::move(note));
    return;
  }
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(note));
}

std::vector<std::string> MemoryManager::drainPending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

void MemoryManager::applyWrite(const memory::Set& set, std::string note) {
  auto fresh = std::make_shared<const memory::Set>(memory::Load(set.cwd, set.user_dir));
  std::lock_guard lock(mu_);
  if (!note.empty()) pending_.push_back(std::move(note));
  set_ = std::move(fresh);
}

}  // namespace kestrune::control
