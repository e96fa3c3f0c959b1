// The persisted overview cache: one private file per cache key under the cache root.
#include "desktop/overview/manager.h"
#include "desktop/overview/manager_job.h"

namespace kestrune::desktop::overview {

// Each operation answers as if nothing were stored: no base folder, no file path and no candidate
// come back, and writing, scheduling a deletion and deleting do nothing. The arguments are unnamed
// because they are not read, and no file is opened, changed or removed from here.
std::optional<std::string> SettingsOverviewManager::CacheBase() { return std::nullopt; }
std::optional<std::string> SettingsOverviewManager::PersistedCachePath(const SettingsOverviewCacheKey&) {
  return std::nullopt;
}
std::optional<SettingsOverviewComputation> SettingsOverviewManager::LoadPersistedCandidate(
    const std::shared_ptr<Job>&) {
  return std::nullopt;
}
void SettingsOverviewManager::PersistCurrentEntry(uint64_t, const SettingsOverviewCacheKey&,
                                                  const SettingsOverviewFingerprint&) {}
void SettingsOverviewManager::SchedulePersistDeleteLocked(const SettingsOverviewCacheKey&) {}
void SettingsOverviewManager::DeletePoisonedPersisted(const std::string&) {}
void SettingsOverviewManager::DeleteAllPersisted() {}

}  // namespace kestrune::desktop::overview
