// What happens to worker files outside a turn: the repair when a session runtime is
// built (migration of the old flat layout, runs left behind by ended processes) and
// the deletion of a conversation's workers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/worker/worker_store_state.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"

namespace kestrune::agent {

Error WorkerStore::forEachLegacyRecordLocked(const char* list_failure, const LegacyVisitor& visit) const {
  auto entries = pathaudit::ReadDir(state_->dir);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return {};
    return Errorf("%s: %w", list_failure, entries.error());
  }
  for (const auto& entry : *entries) {
    std::string id = detail::workerRecordStem(entry);
    if (id.empty()) continue;
    std::string path = filepath::Join(state_->dir, entry.name);
    auto worker = loadPathLocked(path, id);
    if (!worker) continue;  // left where it is for the user to mend
    TRY(visit(*worker, path));
  }
  return {};
}

Error WorkerStore::migrateLegacyLayoutLocked() const {
  return forEachLegacyRecordLocked("list legacy Workers for migration", [&](const PersistentWorker& worker,
                                                                            const std::string& legacy_path) {
    std::string target = workerPath(worker.owner_session, worker.id);
    auto folder = lockFolderLocked(filepath::Dir(target), true);
    if (!folder) return Errorf("migrate legacy Worker %q: %w", worker.id, folder.error());
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return Error();  // never overwrite what the new layout holds
    if (errno != ENOENT) {
      return Errorf("inspect migrated Worker %q: %w", worker.id, fileutil::PathError("lstat", target, errno));
    }
    if (Error err = saveLocked(worker)) return Errorf("migrate legacy Worker %q: %w", worker.id, err);
    if (::unlink(legacy_path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove migrated legacy Worker %q: %w", worker.id,
                    fileutil::PathError("remove", legacy_path, errno));
    }
    return Error();
  });
}

// Each owner folder is repaired under its file lock, so a run another process is
// recording is never repaired half-way through its writes.
WorkerRepair WorkerStore::CleanupStaleRunning() const {
  if (!state_) return {};
  std::lock_guard lock(*state_->mu);
  WorkerRepair repair;
  if (Error err = migrateLegacyLayoutLocked()) return {0, err};
  auto owners = pathaudit::ReadDir(state_->dir);
  if (!owners) {
    if (fileutil::IsNotExist(owners.error())) return {};
    return {0, Errorf("list workers for recovery: %w", owners.error())};
  }
  for (const auto& owner_entry : *owners) {
    if (!owner_entry.IsDir() || !validWorkerOwnerDirName(owner_entry.name)) continue;
    std::string owner_dir = filepath::Join(state_->dir, owner_entry.name);
    auto folder = lockFolderLocked(owner_dir, false);
    if (!folder) return {repair.interrupted, folder.error()};
    auto entries = pathaudit::ReadDir(owner_dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      std::string id = detail::workerRecordStem(entry);
      if (id.empty()) continue;
      auto worker = loadPathLocked(filepath::Join(owner_dir, entry.name), id);
      if (!worker || workerOwnerDirName(worker->owner_session) != owner_entry.name) continue;
      if (Error err = interruptStaleQueuedRunLocked(*worker)) return {repair.interrupted, err};
      // A run whose process is still alive (this one, or another over the same
      // directory) keeps going and records its own outcome.
      if (worker->status != kWorkerRunning || RunOwnerAlive(worker->active_run_owner)) continue;
      worker->status = kWorkerInterrupted;
      endRun(*worker);
      worker->updated_at = now();
      if (Error err = saveLocked(*worker)) return {repair.interrupted, err};
      ++repair.interrupted;
    }
  }
  return repair;
}

Error DeleteWorkersByParent(std::string_view sessions_dir, std::string_view owner_session) {
  std::string owner_dir = WorkerArtifactsDir(sessions_dir, owner_session);
  if (owner_dir.empty()) return {};
  WorkerStore store = NewWorkerStore(filepath::Join(strings::TrimSpace(sessions_dir), "workers"));
  return store.deleteOwner(owner_dir, strings::TrimSpace(owner_session));
}

// Under the same two locks as every writer of the owner folder, so a record being
// written by another store object is finished before the folder goes, and no write
// lands in it half-way through the removal.
Error WorkerStore::deleteOwner(const std::string& owner_dir, std::string_view owner) const {
  std::lock_guard lock(*state_->mu);
  {
    auto folder = lockFolderLocked(owner_dir, false);
    if (!folder) return Errorf("delete Worker artifacts for conversation: %w", folder.error());
    std::error_code ec;
    std::filesystem::remove_all(owner_dir, ec);
    if (ec) {
      return Errorf("delete Worker artifacts for conversation: %w",
                    fileutil::PathError("unlinkat", owner_dir, ec.value()));
    }
  }
  return forEachLegacyRecordLocked("list legacy Worker artifacts for conversation deletion",
                                   [&](const PersistentWorker& worker, const std::string& path) {
                                     if (worker.owner_session != owner) return Error();
                                     if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                                       return Errorf("delete legacy Worker %q for conversation: %w",
                                                     worker.id, fileutil::PathError("remove", path, errno));
                                     }
                                     return Error();
                                   });
}

}  // namespace kestrune::agent
