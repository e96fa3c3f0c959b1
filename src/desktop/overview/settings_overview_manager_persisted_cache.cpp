// The persisted overview cache: for each cache key the last result a fresh scan gave,
// in one private file under the cache root, served to the first job of its key only
// while a fresh check of the sources matches it. Every file that fails to read, to
// validate or to match is deleted; a failing folder or write turns the cache off for
// the manager's life, while deletions go on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/manager_job.h"
#include "desktop/overview/persisted_value.h"
#include "fileutil/mkdir.h"
#include "fileutil/strict_write.h"

namespace kestrune::desktop::overview {

namespace {

bool IsCacheFileName(std::string_view name) {
  return name.size() > kSettingsOverviewCacheFilePrefix.size() + kSettingsOverviewCacheFileSuffix.size() &&
         name.starts_with(kSettingsOverviewCacheFilePrefix) &&
         name.ends_with(kSettingsOverviewCacheFileSuffix);
}

// Removes every cache file in base through one descriptor of it, so the folder that
// was checked is the one emptied even if its path is swapped for a link meanwhile.
void RemoveCacheFilesIn(const std::string& base) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return;
  }
  int list_fd = ::dup(fd);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir))
    if (e->d_type == DT_REG && IsCacheFileName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const auto& name : names) (void)::unlinkat(fd, name.c_str(), 0);
  ::close(fd);
}

// Removes one file of the base, through a descriptor of the base checked as above.
void RemoveCacheFileIn(const std::string& base, const std::string& name) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0)
    (void)::unlinkat(fd, name.c_str(), 0);
  ::close(fd);
}

std::string CacheFileName(const SettingsOverviewCacheKey& key) {
  return std::string(kSettingsOverviewCacheFilePrefix) + SettingsOverviewHex(key) +
         std::string(kSettingsOverviewCacheFileSuffix);
}

}  // namespace

bool SettingsOverviewManager::PersistedCacheOn() {
  std::lock_guard lock(persist_mu_);
  return !persist_disabled_;
}

std::optional<std::string> SettingsOverviewManager::CacheBase() {
  if (!deps_.cache_dir) return std::nullopt;
  std::string root;
  try {
    root = deps_.cache_dir();
  } catch (...) {
    return std::nullopt;
  }
  if (strings::TrimSpace(root).empty()) return std::nullopt;
  return filepath::JoinElems({filepath::Clean(root), kSettingsOverviewCacheFolder});
}

std::optional<std::string> SettingsOverviewManager::PersistedCachePath(const SettingsOverviewCacheKey& key) {
  std::optional<std::string> base = CacheBase();
  if (!base) return std::nullopt;
  return filepath::JoinElems({*base, CacheFileName(key)});
}

std::optional<SettingsOverviewComputation> SettingsOverviewManager::LoadPersistedCandidate(
    const std::shared_ptr<Job>& job) {
  if (!job || job->force || !deps_.verify_persisted_manifest) return std::nullopt;
  std::optional<std::string> path = PersistedCachePath(job->key);
  if (!path || !ValidateSettingsOverviewCacheDirectory(filepath::Dir(*path))) return std::nullopt;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return std::nullopt;

  Result<SettingsOverviewPersistedRead> read = Fail(kErrSourceUnreadable);
  {
    std::lock_guard lock(persist_mu_);
    if (persist_disabled_) return std::nullopt;
    read = ReadSettingsOverviewPersistedCache(*path, job->key);
  }
  if (!read) {
    DeletePoisonedPersisted(*path);
    return std::nullopt;
  }
  if (job->force || job->ctx.ctx.Done()) return std::nullopt;
  SettingsOverviewEnvironment env = job->environment;
  if (deps_.verify_persisted_manifest(job->ctx.ctx, env, read->fingerprint)) {
    DeletePoisonedPersisted(*path);
    return std::nullopt;
  }
  if (job->force || job->ctx.ctx.Done()) return std::nullopt;
  // The date, the zone or the roots may have moved on since the job began.
  Result<SettingsOverviewEnvironment> again = deps_.capture_environment(job->ctx.ctx, job->request);
  if (!again || NewSettingsOverviewCacheKey(job->request, *again) != job->key) return std::nullopt;

  SettingsOverviewComputation out;
  out.value = std::move(read->record.value);
  out.manifest.fingerprint = read->fingerprint;
  out.manifest.persistable = true;
  return out;
}

void SettingsOverviewManager::PersistCurrentEntry(uint64_t generation, const SettingsOverviewCacheKey& key,
                                                  const SettingsOverviewFingerprint& fingerprint) {
  std::optional<std::string> path = PersistedCachePath(key);
  if (!path) return;
  const std::string base = filepath::Dir(*path);
  std::lock_guard persist(persist_mu_);
  if (persist_disabled_) return;
  auto disable = [this] { persist_disabled_ = true; };
  if (fileutil::MkdirAllPath(base, 0700)) return disable();
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return disable();
  if (::chmod(base.c_str(), 0700) != 0) return disable();
  if (!ValidateSettingsOverviewCacheDirectory(base)) return disable();

  SettingsOverviewPersistedCache record;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (closed_ || it == slots_.end() || !it->second.entry) return;
    const Entry& entry = *it->second.entry;
    if (entry.stale || entry.generation != generation || entry.manifest.fingerprint != fingerprint ||
        !entry.manifest.persistable)
      return;
    record.value = entry.value;
  }
  if (!ValidateSettingsOverviewCachedValue(record.value)) return;
  record.schema = 1;
  record.key_hash = SettingsOverviewHex(key);
  record.manifest_hash = SettingsOverviewHex(fingerprint);
  Result<std::string> text = MarshalSettingsOverviewPersistedCache(record);
  if (!text || text->size() > static_cast<size_t>(kSettingsOverviewMaxCacheBytes)) return;
  // A temporary file renamed over the old one: a writer killed at any step leaves
  // the old file or the new one.
  if (fileutil::AtomicWriteFileStrict(*path, *text, 0600)) return disable();
  if (::chmod(path->c_str(), 0600) != 0) disable();
}

void SettingsOverviewManager::SchedulePersistDeleteLocked(const SettingsOverviewCacheKey& key) {
  if (closed_ || !deps_.cache_dir) return;
  Go([this, key] {
    std::optional<std::string> base = CacheBase();
    if (!base) return;
    std::lock_guard persist(persist_mu_);
    if (!ValidateSettingsOverviewCacheDirectory(*base)) return;
    {
      std::lock_guard lock(mu_);
      // The key came back meanwhile: its file may be its new entry's. That holds after
      // shutdown too, which keeps the slots, so a deletion still pending then leaves
      // the returned key's file for the next start.
      if (slots_.contains(key)) return;
    }
    RemoveCacheFileIn(*base, CacheFileName(key));
  });
}

void SettingsOverviewManager::DeletePoisonedPersisted(const std::string& path) {
  std::lock_guard persist(persist_mu_);
  const std::string base = filepath::Dir(path);
  if (!ValidateSettingsOverviewCacheDirectory(base)) return;
  RemoveCacheFileIn(base, filepath::Base(path));
}

void SettingsOverviewManager::DeleteAllPersisted() {
  std::optional<std::string> base = CacheBase();
  if (!base) return;
  std::lock_guard persist(persist_mu_);
  RemoveCacheFilesIn(*base);
}

}  // namespace kestrune::desktop::overview
