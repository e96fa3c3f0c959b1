// Queued runs: reserving the worker for the head of its queue, recording the end of
// that run, and cutting it off when the worker is stopped. Each changes the record
// and the queue, which must agree, so each writes them in a fixed order and puts the
// first file back when the second write fails.
#include "agent/subagent/subagent_ref.h"
#include "agent/worker/worker_store_state.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// The token must go together with the state change: validateItemState refuses an interrupted item
// that has one, and the queue would not load again. The attempt count stays.
void interruptItem(WorkerQueuedAssignment& item, const Time& now) {
  item.state = kQueueInterrupted;
  item.run_token.clear();
  item.updated_at = now;
}

}  // namespace

// Makes all checks under the owner lock, changes the record and head in memory, then saves the
// record before the queue. A refusal therefore leaves both files as they were.
Result<WorkerQueuedRunStart> WorkerStore::BeginQueuedRun(std::string_view owner, std::string_view id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (parentDestroyed(owner)) return Fail(Error::New("worker owner session is being destroyed"));
  auto lock = TRY(lockOwner(owner));
  // Filled by the load, before any change, so that it holds the content to put back if the queue
  // cannot be saved.
  FileCopy record_copy;
  auto worker = TRY(loadOwnedLocked(owner, id, &record_copy));
  if (worker.status == kWorkerArchived) return Fail(Errorf("worker %q is archived", id));
  if (worker.status == kWorkerRunning) return Fail(Errorf("worker %q is already running", id));
  auto queue = TRY(loadQueueLocked(worker.owner_session, worker.id));
  if (queue.items.empty()) return Fail(Errorf("worker %q queue is empty", id));
  WorkerQueuedAssignment& head = queue.items.front();
  if (head.state == kQueueInterrupted) {
    return Fail(Errorf("queued assignment %q is interrupted; retry or cancel it explicitly", head.id));
  }
  // Reached only when the worker is not running, so record and queue disagree.
  // interruptStaleQueuedRunLocked turns such a head into an interrupted one.
  if (head.state == kQueueConsuming)
    return Fail(Errorf("queued assignment %q is already being consumed", head.id));

  // One token goes into both the record and the item; FinishQueuedRun demands that both match it.
  std::string token = newWorkerRunToken();
  Time at = now();
  worker.status = kWorkerRunning;
  worker.active_run_token = token;
  worker.active_run_owner = CurrentRunOwner();
  worker.active_job_id.clear();
  worker.active_submission_id = head.submission_id;
  worker.last_task_description = head.description.empty() ? "queued assignment" : head.description;
  worker.updated_at = at;
  head.state = kQueueConsuming;
  head.run_token = token;
  // Counts starts, not successes: an item interrupted once and then retried goes from 1 to 2.
  head.attempts++;
  head.updated_at = at;

  TRY(saveLocked(worker));
  // Without the restore the record would show a run that the queue knows nothing of. If the
  // restore fails as well, both errors are reported.
  if (Error err = saveQueueLocked(worker.owner_session, worker.id, queue)) {
    Error restore = restoreFileLocked(workerPath(worker.owner_session, worker.id), record_copy);
    if (restore) restore = Errorf("save worker %q: %w", worker.id, restore);
    return Fail(Join({err, restore}));
  }
  return WorkerQueuedRunStart{std::move(worker), std::move(token), queue.items.front()};
}

// Removes a finished item or pauses a failed one, then ends the worker's run. It saves the queue
// before the record, the reverse of BeginQueuedRun; if the queue save fails, the record still
// shows the run with its token.
Result<WorkerQueuedRunEnd> WorkerStore::FinishQueuedRun(std::string_view owner, std::string_view id,
                                                        std::string_view item_id, std::string_view token,
                                                        std::string_view status,
                                                        std::string_view transcript_ref) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  // Unlike BeginQueuedRun, this returns success with an empty result, so the caller must not take
  // the returned worker for a stored record.
  if (parentDestroyed(owner)) return WorkerQueuedRunEnd{};
  if (status != kWorkerDone && status != kWorkerFailed && status != kWorkerInterrupted) {
    return Fail(Errorf("unsupported worker terminal status %q", status));
  }
  token = strings::TrimSpace(token);
  std::string_view ref = strings::TrimSpace(transcript_ref);
  if (token.empty()) return Fail(Error::New("worker run token is required"));
  if (!ref.empty() && !validSubagentRef(ref)) return Fail(Errorf("invalid subagent reference %q", ref));

  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  // Keeps a late finish from ending a newer run: after a retry and a new start the record holds
  // another token.
  if (worker.status != kWorkerRunning || worker.active_run_token != token) {
    return Fail(Errorf("worker %q run token is stale", id));
  }
  FileCopy queue_copy;
  auto queue = TRY(loadQueueLocked(worker.owner_session, worker.id, &queue_copy));
  ptrdiff_t index = queuedAssignmentIndex(queue.items, item_id);
  if (index < 0) return Fail(Errorf("queued assignment %q was not found", item_id));
  auto item_it = queue.items.begin() + index;
  if (item_it->state != kQueueConsuming || item_it->run_token != token) {
    return Fail(Errorf("queued assignment %q run token is stale", item_id));
  }

  Time at = now();
  // Copied first because erase invalidates item_it. A done item is returned as it was before
  // removal, still consuming and with its token.
  WorkerQueuedAssignment item = *item_it;
  if (status == kWorkerDone) {
    queue.items.erase(item_it);
  } else {
    // A failed run also leaves its item interrupted, not failed; only the worker's status tells
    // the two ends apart.
    interruptItem(*item_it, at);
    item = *item_it;
  }
  worker.status = status;
  // An empty reference keeps the one from an earlier run.
  if (!ref.empty()) worker.transcript_ref = ref;
  endRun(worker);
  worker.updated_at = at;

  TRY(saveQueueLocked(worker.owner_session, worker.id, queue));
  // Puts the old queue back, or a done item would be gone while the record still showed it
  // running.
  if (Error err = saveLocked(worker)) {
    Error restore = restoreFileLocked(queuePath(worker.owner_session, worker.id), queue_copy);
    if (restore) restore = Errorf("save Worker %q queue: %w", worker.id, restore);
    return Fail(Join({err, restore}));
  }
  return WorkerQueuedRunEnd{std::move(worker), std::move(item)};
}

// Takes no lock, so the caller must hold the owner's. It needs the record with its token still
// set, since a cleared token returns at once and leaves the item consuming. Only the queue is
// saved here.
Error WorkerStore::interruptQueuedRunLocked(const PersistentWorker& worker) const {
  if (worker.active_run_token.empty()) return {};
  auto queue = loadQueueLocked(worker.owner_session, worker.id);
  // A queue that cannot be read is left for the user to mend; the stop goes ahead.
  if (!queue) return {};
  for (auto& item : queue->items) {
    if (item.state == kQueueConsuming && item.run_token == worker.active_run_token) {
      interruptItem(item, now());
      return saveQueueLocked(worker.owner_session, worker.id, *queue);
    }
  }
  return {};  // a direct run: its queue waits untouched
}

// Pauses a head left consuming by a run that is over: the worker is not running, runs under
// another token, or its owning process is gone. The caller must hold the owner lock.
Error WorkerStore::interruptStaleQueuedRunLocked(const PersistentWorker& worker) const {
  auto queue = loadQueueLocked(worker.owner_session, worker.id);
  // An unreadable queue counts as success here too, so it does not hold up the caller.
  if (!queue || queue->items.empty()) return {};
  WorkerQueuedAssignment& head = queue->items.front();
  if (head.state != kQueueConsuming) return {};
  // The head of a run whose process still lives is that run's to finish.
  bool live_run = worker.status == kWorkerRunning && head.run_token == worker.active_run_token &&
                  RunOwnerAlive(worker.active_run_owner);
  if (live_run) return {};
  interruptItem(head, now());
  return saveQueueLocked(worker.owner_session, worker.id, *queue);
}

}  // namespace kestrune::agent
