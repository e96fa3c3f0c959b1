// The files of the worker store: where they lie, and how one record is read,
// checked, written and listed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "agent/store/session_store_files.h"
#include "agent/worker/worker_store_state.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::agent {
namespace {

// Six characters long; the name check below counts on it.
constexpr std::string_view kOwnerDirPrefix = "owner_";
constexpr std::string_view kRecordSuffix = ".json";

bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The lock of a workers directory, one per directory in the process.
std::shared_ptr<std::mutex> directoryLock(const std::string& dir) {
  // The registry holds weak pointers, so a lock lives as long as some store uses it and its entry
  // can be dropped afterwards.
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  // Keyed by the absolute path, so a relative and an absolute spelling of one directory meet at
  // the same mutex.
  std::string key = filepath::Abs(dir).value_or(dir);
  std::lock_guard guard(registry_mu);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  // For a new key locks[key] inserts an empty weak pointer, whose lock() is null, so the branch
  // below serves a new directory as well as a dropped one.
  std::shared_ptr<std::mutex> lock = locks[key].lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    locks[key] = lock;
  }
  return lock;
}

}  // namespace

namespace detail {

Error workerStoreUnavailable() {
  return Error::New("persistent worker store is unavailable");
}

// The worker id a directory entry's name stands for, or "" when the entry is not a
// record file. Queue files never count: a stem ending in ".queue" is no valid id.
std::string workerRecordStem(const pathaudit::DirEntry& entry) {
  if (entry.IsDir() || !entry.name.ends_with(kRecordSuffix)) return "";
  std::string stem = entry.name.substr(0, entry.name.size() - kRecordSuffix.size());
  return validWorkerID(stem) ? stem : "";
}

}  // namespace detail

std::string workerOwnerDirName(std::string_view owner_session) {
  return std::string(kOwnerDirPrefix) + Sha256Hex(strings::TrimSpace(owner_session));
}

// A valid name is 6 + 64 = 70 characters. Upper-case hex is refused, because workerOwnerDirName
// writes lower case and one conversation must have one folder name.
bool validWorkerOwnerDirName(std::string_view name) {
  if (name.size() != kOwnerDirPrefix.size() + 64 || !name.starts_with(kOwnerDirPrefix)) return false;
  // The length test above makes this offset valid even for a short or empty name.
  return std::all_of(name.begin() + kOwnerDirPrefix.size(), name.end(), lowerHex);
}

std::string WorkerArtifactsDir(std::string_view sessions_dir, std::string_view owner_session) {
  std::string_view dir = strings::TrimSpace(sessions_dir);
  if (dir.empty() || strings::TrimSpace(owner_session).empty()) return "";
  return filepath::Join(dir, "workers", workerOwnerDirName(owner_session));
}

WorkerStore NewWorkerStore(std::string_view directory, WorkerStoreOptions options) {
  WorkerStore store;
  if (strings::TrimSpace(directory).empty()) return store;
  store.state_ = std::make_shared<WorkerStore::State>();
  store.state_->dir = filepath::Clean(directory);
  // The mutex comes from the registry and not from the state, so stores made by separate calls
  // over one directory still exclude each other.
  store.state_->mu = directoryLock(store.state_->dir);
  store.state_->clock = options.clock != nullptr ? options.clock : &SystemClock();
  store.state_->write_file = options.write_file ? std::move(options.write_file) : fileutil::AtomicWriteFile;
  return store;
}

const std::string& WorkerStore::dir() const {
  // A static empty string, because the missing store has no state for the returned reference to
  // point into.
  static const std::string kNone;
  return state_ ? state_->dir : kNone;
}

// Although const, this changes the state that copies of the store share, so the checker takes
// effect for those copies as well, and a caller may ignore the returned one.
WorkerStore WorkerStore::WithDestroyedChecker(std::function<bool(std::string_view)> destroyed) const {
  if (state_) {
    std::lock_guard lock(state_->destroyed_mu);
    state_->destroyed = std::move(destroyed);
  }
  return *this;
}

// Reads through state_ without a test, so callers must have ruled out the missing store first; the
// same holds for the helpers below.
Time WorkerStore::now() const {
  return state_->clock->Now().UTC();
}

// Locks the folder itself through a read-only descriptor, so no lock file appears among the
// records.
Result<fileutil::DirLock> WorkerStore::lockFolderLocked(const std::string& dir, bool make) {
  if (make) {
    if (Error err = fileutil::MkdirAllPath(dir, 0700))
      return Fail(Errorf("lock Worker owner folder: %w", err));
  }
  // O_NOFOLLOW refuses a symbolic link in the folder's place, which would otherwise lock a
  // directory elsewhere.
  auto folder = fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // Without make, a missing folder is a success with an empty lock, not an error. The caller's
  // later read then reports what is missing.
  if (!folder && fileutil::IsNotExist(folder.error())) return fileutil::DirLock();
  if (!folder) return Fail(Errorf("lock Worker owner folder: %w", folder.error()));
  auto lock = fileutil::DirLock::Acquire(std::move(*folder));
  if (!lock) return Fail(Errorf("lock Worker owner folder: %w", lock.error()));
  return lock;
}

Result<WorkerStore::OwnerLock> WorkerStore::lockOwner(std::string_view owner, bool make) const {
  // The mutex is taken before the folder lock. If the folder lock fails, leaving the function
  // releases the mutex.
  OwnerLock lock{std::unique_lock(*state_->mu), {}};
  lock.folder = TRY(lockFolderLocked(filepath::Join(state_->dir, workerOwnerDirName(owner)), make));
  return lock;
}

// Copies the checker under its own mutex and calls it after releasing that mutex, so a checker may
// take other locks, or be replaced meanwhile, without a deadlock here. With no checker set, no
// owner counts as destroyed.
bool WorkerStore::parentDestroyed(std::string_view owner) const {
  std::function<bool(std::string_view)> destroyed;
  {
    std::lock_guard lock(state_->destroyed_mu);
    destroyed = state_->destroyed;
  }
  return destroyed && destroyed(strings::TrimSpace(owner));
}

// The owner is hashed and so cannot shape the path, but the id goes in as given. Callers must pass
// one that validWorkerID accepts.
std::string WorkerStore::workerPath(std::string_view owner, std::string_view id) const {
  return filepath::Join(state_->dir, workerOwnerDirName(owner), std::string(id) + ".json");
}

std::string WorkerStore::queuePath(std::string_view owner, std::string_view id) const {
  return filepath::Join(state_->dir, workerOwnerDirName(owner), std::string(id) + ".queue.json");
}

Error WorkerStore::writeFile(const std::string& path, std::string_view data) const {
  return state_->write_file(path, data, 0600);
}

// Reads one record and refuses it unless it decodes, carries the id its file name promises and
// passes validation. It does not check the owner; loadOwnedLocked and listLocked do that.
Result<PersistentWorker> WorkerStore::loadPathLocked(const std::string& path, std::string_view expected_id,
                                                     FileCopy* copy) const {
  auto data = detail::readWholeFile(path);
  if (!data) return Fail(Errorf("load worker %q: %w", expected_id, data.error()));
  PersistentWorker worker;
  auto json = ParseJson(*data);
  if (Error err = json ? FromJson(*json, &worker) : json.error()) {
    return Fail(Errorf("decode worker %q: %w", expected_id, err));
  }
  // A record without a version counts as version 1. This must come before validation, and the next
  // save writes the number out.
  if (worker.version == 0) worker.version = 1;
  if (worker.id != expected_id || !validWorkerID(worker.id)) {
    return Fail(Errorf("worker metadata %q declares invalid id %q", expected_id, worker.id));
  }
  if (Error err = validatePersistentWorker(worker))
    return Fail(Errorf("validate worker %q: %w", expected_id, err));
  // Filled in only once the record is accepted, with the bytes as read and not encoded anew, so
  // that restoreFileLocked can put back exactly what was there.
  if (copy != nullptr) *copy = FileCopy{true, std::move(*data)};
  return worker;
}

Result<PersistentWorker> WorkerStore::loadOwnedLocked(std::string_view owner, std::string_view id,
                                                      FileCopy* copy) const {
  owner = strings::TrimSpace(owner);
  id = strings::TrimSpace(id);
  if (owner.empty()) return Fail(Error::New("worker owner session is required"));
  // Checked before the path is built, so an id such as "../x" never reaches the file system.
  if (!validWorkerID(id)) return Fail(Errorf("invalid worker id %q", id));
  auto worker = TRY(loadPathLocked(workerPath(owner, id), id, copy));
  if (worker.owner_session != owner)
    return Fail(Errorf("worker %q does not belong to the current session", id));
  return worker;
}

Error WorkerStore::saveLocked(const PersistentWorker& worker) const {
  // Validated before anything is written, so a bad record leaves the existing file as it was.
  if (Error err = validatePersistentWorker(worker)) return Errorf("validate worker %q: %w", worker.id, err);
  auto encoded = MarshalIndent(Json(worker), "", "  ");
  if (!encoded) return Errorf("encode worker %q: %w", worker.id, encoded.error());
  *encoded += '\n';
  if (Error err = writeFile(workerPath(worker.owner_session, worker.id), *encoded)) {
    return Errorf("save worker %q: %w", worker.id, err);
  }
  return {};
}

Result<std::vector<PersistentWorker>> WorkerStore::listLocked(std::string_view owner,
                                                              bool include_archived) const {
  owner = strings::TrimSpace(owner);
  std::string owner_dir = filepath::Join(state_->dir, workerOwnerDirName(owner));
  auto entries = pathaudit::ReadDir(owner_dir);
  if (!entries) {
    // A conversation that has no folder has no workers, which is an empty list and not a failure.
    if (fileutil::IsNotExist(entries.error())) return std::vector<PersistentWorker>{};
    return Fail(Errorf("list workers: %w", entries.error()));
  }
  std::vector<PersistentWorker> out;
  for (const auto& entry : *entries) {
    std::string id = detail::workerRecordStem(entry);
    if (id.empty()) continue;
    // One unreadable record fails the whole listing instead of being left out. Since the archived
    // filter comes later, a damaged archived record does so too.
    auto worker = TRY(loadPathLocked(filepath::Join(owner_dir, entry.name), id));
    if (worker.owner_session != owner) {
      return Fail(Errorf("worker %q does not belong to the expected conversation", id));
    }
    if (worker.status == kWorkerArchived && !include_archived) continue;
    out.push_back(std::move(worker));
  }
  std::sort(out.begin(), out.end(), [](const PersistentWorker& a, const PersistentWorker& b) {
    // The id breaks ties, so workers created at the same instant keep a stable order.
    if (int c = a.created_at.Compare(b.created_at); c != 0) return c < 0;
    return a.id < b.id;
  });
  return out;
}

Error WorkerStore::restoreFileLocked(const std::string& path, const FileCopy& copy) const {
  if (copy.exists) return writeFile(path, copy.bytes);
  // A file already gone is the wanted result, so ENOENT is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileutil::PathError("remove", path, errno);
  return {};
}

// Clears what ties the worker to its run, in memory only. Setting the final status and saving the
// record are left to the caller.
void WorkerStore::endRun(PersistentWorker& worker) const {
  worker.active_job_id.clear();
  worker.active_run_token.clear();
  worker.active_run_owner = RunOwner{};
  // Must come before the clear below, or the submission id would be lost and a repeat of it could
  // not be recognised.
  rememberWorkerSubmission(worker, worker.active_submission_id);
  worker.active_submission_id.clear();
}

}  // namespace kestrune::agent
