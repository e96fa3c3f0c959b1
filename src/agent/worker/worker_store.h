// The persistent workers of every conversation saved in one sessions directory, and
// their assignment queues: one folder per owning conversation under "workers"
// ("owner_" and the SHA-256 of its session id), holding "<id>.json" for each worker
// and "<id>.queue.json" while its queue has items. Every operation reads what it
// needs from disk under the store's one lock and a file lock on the owner folder, so
// several store objects over one directory, in one process or in several, see each
// other's changes and never interleave their read-change-write steps.
//
// A run of a worker, as the worker tool drives it:
//
//   auto store = NewWorkerStore(sessions_dir + "/workers").WithDestroyedChecker(is_destroyed);
//   TRY(store.CleanupStaleRunning().err);                   // once per session runtime
//   auto sub = TRY(store.SubmitIdempotent(owner, id, prompt, desc, submission_id));
//   if (!sub.run_token.empty()) {                           // a direct run was reserved
//     TRY(store.AttachRun(owner, id, sub.run_token, job_id, ref));
//     ... run ...
//     TRY(store.FinishRun(owner, id, sub.run_token, "done", ref));
//   }
//   auto next = TRY(store.BeginQueuedRun(owner, id));       // the pending head, if any
//   ... attach, run ...
//   TRY(store.FinishQueuedRun(owner, id, next.item.id, next.run_token, "done", ref));
//
// A default-constructed store is the missing store of a run without a sessions
// directory: every operation answers "persistent worker store is unavailable".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/worker/worker_queue_record.h"
#include "agent/worker/worker_record.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "fileutil/dir_lock.h"

namespace kestrune::agent {

inline constexpr size_t kMaxActiveWorkers = 8;

// How the store writes a whole file; fileutil::AtomicWriteFile unless a test puts
// something in the way first.
using WorkerFileWriter = std::function<Error(const std::string& path, std::string_view data, mode_t perm)>;

struct WorkerStoreOptions {
  const Clock* clock = nullptr;  // the system clock when null
  WorkerFileWriter write_file;   // fileutil::AtomicWriteFile when empty
};

struct WorkerRunStart {
  PersistentWorker worker;
  std::string run_token;
};

struct WorkerInterruption {
  PersistentWorker worker;
  std::string job_id;  // the job that was attached to the stopped run, if any
};

struct WorkerEnqueued {
  WorkerQueuedAssignment item;
  int64_t position = 0;
};

struct WorkerQueuedRunStart {
  PersistentWorker worker;
  std::string run_token;
  WorkerQueuedAssignment item;  // the head, now consuming
};

struct WorkerQueuedRunEnd {
  PersistentWorker worker;
  // For "done" the removed item as it was while consuming; otherwise the item
  // after it was marked interrupted.
  WorkerQueuedAssignment item;
};

// The outcome of the start-up repair: the workers marked interrupted so far and the
// error that stopped it, if any.
struct WorkerRepair {
  int64_t interrupted = 0;
  Error err;
};

class WorkerStore {
 public:
  WorkerStore() = default;

  explicit operator bool() const { return state_ != nullptr; }
  // The cleaned workers directory; empty for the missing store.
  const std::string& dir() const;

  // Sets the test of whether an owner session is being destroyed (asked before the
  // lock is taken); returns this store. No effect on the missing store.
  WorkerStore WithDestroyedChecker(std::function<bool(std::string_view owner)> destroyed) const;

  // Records. Every record returned is the worker as it stands after the operation.
  Result<PersistentWorker> Create(const WorkerCreateRequest& request) const;
  Result<PersistentWorker> Get(std::string_view owner, std::string_view id) const;
  // Oldest first, equal creation times by id.
  Result<std::vector<PersistentWorker>> List(std::string_view owner, bool include_archived) const;
  // A run without the queue.
  Result<WorkerRunStart> BeginRun(std::string_view owner, std::string_view id,
                                  std::string_view description) const;
  // Records the background job (and transcript) of the run that token names. While
  // the owner is being destroyed nothing changes and an empty record comes back.
  Result<PersistentWorker> AttachRun(std::string_view owner, std::string_view id, std::string_view token,
                                     std::string_view job_id, std::string_view transcript_ref) const;
  // Ends a run that is not a queued one with "done", "failed" or "interrupted".
  Result<PersistentWorker> FinishRun(std::string_view owner, std::string_view id, std::string_view token,
                                     std::string_view status, std::string_view transcript_ref) const;
  // Stops the running worker's run (and marks its consuming queue item interrupted).
  Result<WorkerInterruption> Interrupt(std::string_view owner, std::string_view id) const;
  Result<PersistentWorker> Archive(std::string_view owner, std::string_view id) const;
  Result<PersistentWorker> Restore(std::string_view owner, std::string_view id) const;

  // Run when a session runtime is built: moves records of the old flat layout into
  // owner folders, then marks interrupted every run, and the queue head it was
  // consuming, whose process has ended. Runs of live processes (this one included)
  // are left to finish.
  WorkerRepair CleanupStaleRunning() const;

  // The queue. Submit never deduplicates; SubmitIdempotent recognises a repeated
  // submission id; both reserve an idle worker with an empty queue for a direct run
  // and otherwise append. Enqueue always appends.
  Result<WorkerSubmission> Submit(std::string_view owner, std::string_view id, std::string_view prompt,
                                  std::string_view description) const;
  Result<WorkerSubmission> SubmitIdempotent(std::string_view owner, std::string_view id,
                                            std::string_view prompt, std::string_view description,
                                            std::string_view submission_id) const;
  Result<WorkerEnqueued> Enqueue(std::string_view owner, std::string_view id, std::string_view prompt,
                                 std::string_view description) const;
  Result<std::vector<WorkerQueuedAssignment>> ListQueue(std::string_view owner, std::string_view id) const;
  Result<WorkerQueueSummary> QueueSummary(std::string_view owner, std::string_view id) const;
  Result<WorkerQueuedAssignment> UpdateQueued(std::string_view owner, std::string_view id,
                                              std::string_view item_id, std::string_view prompt,
                                              std::string_view description) const;
  Result<WorkerQueuedAssignment> CancelQueued(std::string_view owner, std::string_view id,
                                              std::string_view item_id) const;
  Result<WorkerQueuedAssignment> RetryQueued(std::string_view owner, std::string_view id,
                                             std::string_view item_id) const;

  // Queued runs. Begin writes the record, then the queue; finish writes the queue,
  // then the record; when the second write fails the first file is written back as
  // it was and the errors are joined.
  Result<WorkerQueuedRunStart> BeginQueuedRun(std::string_view owner, std::string_view id) const;
  Result<WorkerQueuedRunEnd> FinishQueuedRun(std::string_view owner, std::string_view id,
                                             std::string_view item_id, std::string_view token,
                                             std::string_view status, std::string_view transcript_ref) const;

 private:
  struct State;
  struct OwnerLock;
  struct FileCopy;
  friend WorkerStore NewWorkerStore(std::string_view directory, WorkerStoreOptions options);
  friend Error DeleteWorkersByParent(std::string_view sessions_dir, std::string_view owner_session);

  Time now() const;
  // Takes the store's lock and the file lock of owner's folder. The folder is made
  // first when make is set; a missing one holds nothing to lock, and the operation
  // then finds no record.
  Result<OwnerLock> lockOwner(std::string_view owner, bool make = false) const;
  // The file lock of an owner folder alone, for a caller that holds the store's lock.
  static Result<fileutil::DirLock> lockFolderLocked(const std::string& owner_dir, bool make);
  bool parentDestroyed(std::string_view owner) const;
  std::string workerPath(std::string_view owner, std::string_view id) const;
  std::string queuePath(std::string_view owner, std::string_view id) const;
  Error writeFile(const std::string& path, std::string_view data) const;

  Result<PersistentWorker> loadPathLocked(const std::string& path, std::string_view expected_id,
                                          FileCopy* copy = nullptr) const;
  Result<PersistentWorker> loadOwnedLocked(std::string_view owner, std::string_view id,
                                           FileCopy* copy = nullptr) const;
  Error saveLocked(const PersistentWorker& worker) const;
  Result<std::vector<PersistentWorker>> listLocked(std::string_view owner, bool include_archived) const;
  // Calls visit with every record of the old flat layout that reads cleanly, and its
  // path; list_failure names a failure to read the directory.
  using LegacyVisitor = std::function<Error(const PersistentWorker&, const std::string& path)>;
  Error forEachLegacyRecordLocked(const char* list_failure, const LegacyVisitor& visit) const;
  Error migrateLegacyLayoutLocked() const;
  // Removes owner_dir, then owner's records of the old flat layout.
  Error deleteOwner(const std::string& owner_dir, std::string_view owner) const;
  Error restoreFileLocked(const std::string& path, const FileCopy& copy) const;
  void endRun(PersistentWorker& worker) const;

  Result<workerQueueFile> loadQueueLocked(std::string_view owner, std::string_view id,
                                          FileCopy* copy = nullptr) const;
  Error saveQueueLocked(std::string_view owner, std::string_view id, workerQueueFile queue) const;
  Result<WorkerEnqueued> enqueueLoadedQueueLocked(std::string_view owner, workerQueueFile& queue,
                                                  const PersistentWorker& worker,
                                                  const QueuedAssignmentText& text,
                                                  std::string_view submission_id) const;
  Error interruptQueuedRunLocked(const PersistentWorker& worker) const;
  Error interruptStaleQueuedRunLocked(const PersistentWorker& worker) const;
  Result<PersistentWorker> reserveDirectRunLocked(PersistentWorker worker, std::string_view submission_id,
                                                  std::string_view description) const;
  // Loads worker and queue for the item operations, after the common checks.
  struct LoadedQueue;
  Result<LoadedQueue> loadItemLocked(std::string_view owner, std::string_view id,
                                     std::string_view item_id) const;

  std::shared_ptr<State> state_;
};

// A store over directory, or the missing store when it is blank after trimming.
WorkerStore NewWorkerStore(std::string_view directory, WorkerStoreOptions options = {});

// The owner folder of a conversation, "<sessions>/workers/owner_<sha256>"; empty when
// either argument is blank after trimming.
std::string WorkerArtifactsDir(std::string_view sessions_dir, std::string_view owner_session);

// Deletes a conversation's owner folder and its records of the old flat layout.
Error DeleteWorkersByParent(std::string_view sessions_dir, std::string_view owner_session);

// "owner_" and the lower-case hex SHA-256 of the trimmed owner session.
std::string workerOwnerDirName(std::string_view owner_session);
bool validWorkerOwnerDirName(std::string_view name);

}  // namespace kestrune::agent
