#include "loginpath/cache.h"

#include <utility>

#include "loginpath/probe.h"

namespace kestrune::loginpath {

void LoginPathCache::storeLocked(const std::string& shell, const std::string& path) {
  if (!path.empty() || options_.keep_empty) paths_[shell] = path;
}

Result<std::string> LoginPathCache::Lookup(const Context& ctx, std::string_view work_dir) {
  const std::string shell = loginShell();
  std::unique_lock lock(mu_);
  if (auto it = paths_.find(shell); it != paths_.end()) return it->second;
  if (!options_.probe_under_lock) lock.unlock();
  std::string path = TRY(probe_(ctx, shell, work_dir));
  if (!lock.owns_lock()) lock.lock();
  storeLocked(shell, path);
  return path;
}

ReplaceableLookup::Lookup ReplaceableLookup::Set(Lookup lookup) {
  std::lock_guard lock(mu_);
  return std::exchange(current_, std::move(lookup));
}

Result<std::string> ReplaceableLookup::operator()(const Context& ctx, std::string_view work_dir) const {
  Lookup lookup;
  {
    std::lock_guard lock(mu_);
    lookup = current_;
  }
  return lookup ? lookup(ctx, work_dir) : fallback_(ctx, work_dir);
}

}  // namespace kestrune::loginpath
