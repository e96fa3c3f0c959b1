// The assignment queue of a worker: loading and saving its file, submission with
// deduplication, and the item operations.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/store/session_store_files.h"
#include "agent/worker/worker_store_state.h"
#include "base/strings.h"
#include "fileutil/os_error.h"

namespace kestrune::agent {
namespace {

// Shared by enqueueing and updating, so both report the limit with the same text.
Error promptBudget(std::string_view id) {
  return Errorf("worker %q queue exceeds the private prompt byte limit", id);
}

std::string_view trimmed(std::string_view s) {
  return strings::TrimSpace(s);
}

}  // namespace

// Reads and checks the queue file; the caller holds the owner's lock. If copy is given, it
// receives the raw bytes along with whether the file existed, and it is written only on success.
Result<workerQueueFile> WorkerStore::loadQueueLocked(std::string_view owner, std::string_view id,
                                                     FileCopy* copy) const {
  workerQueueFile queue;
  queue.worker_id = id;
  std::string path = queuePath(owner, id);
  auto data = detail::readWholeFile(path);
  if (!data) {
    // A missing file is the normal form of an empty queue, since saveQueueLocked deletes the file
    // once no items are left. Other read errors are reported, so an unreadable queue is not taken
    // for an empty one.
    if (fileutil::IsNotExist(data.error())) {
      if (copy != nullptr) *copy = FileCopy{};
      return queue;
    }
    return Fail(Errorf("load Worker %q queue: %w", id, data.error()));
  }
  auto json = ParseJson(*data);
  // Decoding runs only if parsing succeeded; otherwise the parse error is used, and both end in
  // the same message.
  if (Error err = json ? FromJson(*json, &queue) : json.error()) {
    return Fail(Errorf("decode Worker %q queue: %w", id, err));
  }
  // Decoding may have overwritten the id set above, so this comparison catches a file that belongs
  // to another worker.
  if (queue.version != 1 || queue.worker_id != id) {
    return Fail(Errorf("Worker %q queue identity or version is invalid", id));
  }
  if (Error err = validateWorkerQueue(queue.items))
    return Fail(Errorf("validate Worker %q queue: %w", id, err));
  if (copy != nullptr) *copy = FileCopy{true, std::move(*data)};
  return queue;
}

// Takes the queue by value, so stamping the version and id leaves the caller's object alone, and
// callers can go on using their items after the save.
Error WorkerStore::saveQueueLocked(std::string_view owner, std::string_view id, workerQueueFile queue) const {
  queue.version = 1;
  queue.worker_id = id;
  // Checked before the disk is touched, so an invalid queue leaves the previous file in place.
  if (Error err = validateWorkerQueue(queue.items)) return Errorf("validate Worker %q queue: %w", id, err);
  std::string path = queuePath(owner, id);
  if (queue.items.empty()) {
    // A file that is already gone is the wanted result, so saving an empty queue twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove empty Worker %q queue: %w", id, fileutil::PathError("remove", path, errno));
    }
    return {};
  }
  auto encoded = MarshalIndent(Json(queue), "", "  ");
  if (!encoded) return Errorf("encode Worker %q queue: %w", id, encoded.error());
  *encoded += '\n';
  if (Error err = writeFile(path, *encoded)) return Errorf("save Worker %q queue: %w", id, err);
  return {};
}

// Appends one pending item and saves. The caller holds the owner's lock and passes the queue it
// loaded under that lock. On success the queue includes the new item; on failure it is as it was
// before.
Result<WorkerEnqueued> WorkerStore::enqueueLoadedQueueLocked(std::string_view owner, workerQueueFile& queue,
                                                             const PersistentWorker& worker,
                                                             const QueuedAssignmentText& text,
                                                             std::string_view submission_id) const {
  if (queue.items.size() >= kMaxWorkerQueueItems) {
    return Fail(Errorf("worker %q queue is full (maximum %d assignments)", worker.id, kMaxWorkerQueueItems));
  }
  // Reaching the limit exactly is allowed. If the limit were 100 bytes with 90 queued, a prompt of
  // 10 would fit and one of 11 would be refused.
  if (queuedPromptBytes(queue.items) + text.prompt.size() > kMaxQueuePromptBytes)
    return Fail(promptBudget(worker.id));
  WorkerQueuedAssignment item;
  item.id = newWorkerQueueID(*state_->clock);
  item.submission_id = submission_id;
  item.prompt = text.prompt;
  item.description = text.description;
  item.state = kQueuePending;
  // One clock reading serves both fields, so a new item has equal times.
  item.created_at = item.updated_at = now();
  queue.items.push_back(item);
  if (Error err = saveQueueLocked(owner, worker.id, queue)) {
    // Takes the item out again so that the queue in memory matches the file that was not updated.
    queue.items.pop_back();
    return Fail(err);
  }
  // Positions count from zero: with two items already waiting, the new one gets position 2.
  return WorkerEnqueued{std::move(item), static_cast<int64_t>(queue.items.size() - 1)};
}

// Marks the worker as running and saves it before the caller releases the lock, so the next
// submission sees a busy worker and queues instead of starting a second run.
Result<PersistentWorker> WorkerStore::reserveDirectRunLocked(PersistentWorker worker,
                                                             std::string_view submission_id,
                                                             std::string_view description) const {
  worker.status = kWorkerRunning;
  worker.active_run_token = newWorkerRunToken();
  worker.active_run_owner = CurrentRunOwner();
  // The job id of an earlier run must not stay attached to the new one.
  worker.active_job_id.clear();
  // SubmitIdempotent compares against this to recognise a repeat while the run is active.
  worker.active_submission_id = submission_id;
  worker.last_task_description = description.empty() ? "assignment" : description;
  worker.updated_at = now();
  // If saving fails, the error is returned and the caller never receives the new run token.
  TRY(saveLocked(worker));
  return worker;
}

Result<WorkerSubmission> WorkerStore::Submit(std::string_view owner, std::string_view id,
                                             std::string_view prompt, std::string_view description) const {
  return SubmitIdempotent(owner, id, prompt, description, "");
}

// Ends in one of three ways: a repeat of a known submission, a new queued item, or a direct run.
// Only the direct run fills run_token, so a caller can tell from it that the run is its own to
// start.
Result<WorkerSubmission> WorkerStore::SubmitIdempotent(std::string_view owner, std::string_view id,
                                                       std::string_view prompt, std::string_view description,
                                                       std::string_view submission_id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  // Trimmed before locking and loading, so that stray spaces do not select another owner or
  // worker.
  owner = trimmed(owner);
  id = trimmed(id);
  auto text = TRY(normalizeQueuedAssignmentText(prompt, description));
  auto sid = TRY(normalizeWorkerSubmissionID(submission_id));
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());

  // Held until the return, so the duplicate check, the choice between queue and direct run, and
  // the save act as one step for this owner.
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status == kWorkerArchived) return Fail(Errorf("worker %q is archived", worker.id));
  auto queue = TRY(loadQueueLocked(owner, id));
  WorkerSubmission out;
  if (!sid.empty()) {
    // Set in advance for the three early returns below, and cleared again if none of them matches.
    out.deduplicated = true;
    // The submission is the one running now. The result has neither queued nor run_token set, so
    // the caller has nothing to start.
    if (worker.status == kWorkerRunning && worker.active_submission_id == sid) {
      out.worker = std::move(worker);
      return out;
    }
    auto& items = queue.items;
    auto it =
        std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.submission_id == sid; });
    if (it != items.end()) {
      // Still waiting: the existing item is reported with its current zero-based position, and the
      // prompt sent with the repeat is dropped.
      out.queued = true;
      out.queue_item = *it;
      out.queue_position = it - items.begin();
      out.worker = std::move(worker);
      return out;
    }
    // Ids kept on the worker record catch a repeat that is no longer running or queued.
    const auto& recent = worker.recent_submission_ids;
    if (std::find(recent.begin(), recent.end(), sid) != recent.end()) {
      out.worker = std::move(worker);
      return out;
    }
    out.deduplicated = false;
  }
  // A new assignment never overtakes waiting ones, also while the queue is paused.
  if (worker.status == kWorkerRunning || !queue.items.empty()) {
    // The submission id is stored with the item, so a later repeat is found by the queue search
    // above.
    auto enqueued = TRY(enqueueLoadedQueueLocked(owner, queue, worker, text, sid));
    out.queued = true;
    out.queue_item = std::move(enqueued.item);
    out.queue_position = enqueued.position;
    out.worker = std::move(worker);
    return out;
  }
  // The worker is not running and nothing waits, so the assignment skips the queue. The queue file
  // is not written on this path.
  out.worker = TRY(reserveDirectRunLocked(std::move(worker), sid, text.description));
  out.run_token = out.worker.active_run_token;
  return out;
}

// Unlike Submit, this queues even when the worker is idle and never reserves a run. On an idle
// worker with an empty queue the item gets position 0 and stays pending.
Result<WorkerEnqueued> WorkerStore::Enqueue(std::string_view owner, std::string_view id,
                                            std::string_view prompt, std::string_view description) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  owner = trimmed(owner);
  id = trimmed(id);
  auto text = TRY(normalizeQueuedAssignmentText(prompt, description));
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status == kWorkerArchived) return Fail(Errorf("worker %q is archived", worker.id));
  auto queue = TRY(loadQueueLocked(owner, id));
  return enqueueLoadedQueueLocked(owner, queue, worker, text, "");
}

Result<std::vector<WorkerQueuedAssignment>> WorkerStore::ListQueue(std::string_view owner,
                                                                   std::string_view id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  owner = trimmed(owner);
  id = trimmed(id);
  auto lock = TRY(lockOwner(owner));
  // Loaded only for its check: an unknown worker, or one of another owner, fails here instead of
  // looking like an empty queue.
  TRY(loadOwnedLocked(owner, id));
  auto queue = TRY(loadQueueLocked(owner, id));
  return std::move(queue.items);
}

Result<WorkerQueueSummary> WorkerStore::QueueSummary(std::string_view owner, std::string_view id) const {
  // The lock is released when ListQueue returns, so the summary describes a snapshot that may
  // already be out of date.
  auto items = TRY(ListQueue(owner, id));
  return summarizeWorkerQueue(items);
}

// Common first step of the item operations, which must hold the owner's lock. It returns the
// worker, the whole queue and the item's index, so the caller can change the item and save the
// queue under the same lock.
Result<WorkerStore::LoadedQueue> WorkerStore::loadItemLocked(std::string_view owner, std::string_view id,
                                                             std::string_view item_id) const {
  LoadedQueue loaded;
  loaded.worker = TRY(loadOwnedLocked(owner, id));
  // Uses the owner and id from the loaded record, and the callers save with the same two values,
  // so reading and writing reach the same file.
  loaded.queue = TRY(loadQueueLocked(loaded.worker.owner_session, loaded.worker.id));
  ptrdiff_t index = queuedAssignmentIndex(loaded.queue.items, item_id);
  // Must come before the cast, which would turn a negative index into a huge one.
  if (index < 0) return Fail(Errorf("queued assignment %q was not found", item_id));
  loaded.index = static_cast<size_t>(index);
  return loaded;
}

// Replaces both texts of a waiting item. Its id, place, state, submission id and creation time
// stay, so an interrupted item is still interrupted after an edit.
Result<WorkerQueuedAssignment> WorkerStore::UpdateQueued(std::string_view owner, std::string_view id,
                                                         std::string_view item_id, std::string_view prompt,
                                                         std::string_view description) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  auto text = TRY(normalizeQueuedAssignmentText(prompt, description));
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  auto lock = TRY(lockOwner(owner));
  auto loaded = TRY(loadItemLocked(owner, id, item_id));
  auto& items = loaded.queue.items;
  WorkerQueuedAssignment& item = items[loaded.index];
  if (item.state == kQueueConsuming) {
    return Fail(Errorf("queued assignment %q is being consumed and can no longer be modified", item_id));
  }
  // The old prompt is taken off before the new one is added. With 90 bytes queued, replacing a
  // prompt of 30 by one of 40 gives 100. Subtracting first cannot wrap below zero, as the sum
  // includes the old prompt.
  if (queuedPromptBytes(items) - item.prompt.size() + text.prompt.size() > kMaxQueuePromptBytes) {
    return Fail(promptBudget(loaded.worker.id));
  }
  // The item is a reference into loaded.queue, so these changes are part of what is saved below.
  item.prompt = std::move(text.prompt);
  item.description = std::move(text.description);
  item.updated_at = now();
  TRY(saveQueueLocked(loaded.worker.owner_session, loaded.worker.id, loaded.queue));
  return items[loaded.index];
}

Result<WorkerQueuedAssignment> WorkerStore::CancelQueued(std::string_view owner, std::string_view id,
                                                         std::string_view item_id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  auto lock = TRY(lockOwner(owner));
  auto loaded = TRY(loadItemLocked(owner, id, item_id));
  auto& items = loaded.queue.items;
  // Copied before the erase, which shifts later items into this slot; the copy is what the caller
  // gets back.
  WorkerQueuedAssignment removed = items[loaded.index];
  if (removed.state == kQueueConsuming) {
    return Fail(Errorf("queued assignment %q is being consumed and can no longer be cancelled", item_id));
  }
  items.erase(items.begin() + static_cast<ptrdiff_t>(loaded.index));
  // If this was the last item, the save deletes the queue file.
  TRY(saveQueueLocked(loaded.worker.owner_session, loaded.worker.id, loaded.queue));
  return removed;
}

// Puts an interrupted item back to pending at its old place in the queue. It only changes the
// stored state and starts no run itself.
Result<WorkerQueuedAssignment> WorkerStore::RetryQueued(std::string_view owner, std::string_view id,
                                                        std::string_view item_id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  auto lock = TRY(lockOwner(owner));
  auto loaded = TRY(loadItemLocked(owner, id, item_id));
  WorkerQueuedAssignment& item = loaded.queue.items[loaded.index];
  if (item.state != kQueueInterrupted)
    return Fail(Errorf("queued assignment %q is not interrupted", item_id));
  item.state = kQueuePending;
  // Unties the item from the run that was interrupted, so that it waits like a new one.
  item.run_token.clear();
  item.updated_at = now();
  TRY(saveQueueLocked(loaded.worker.owner_session, loaded.worker.id, loaded.queue));
  return loaded.queue.items[loaded.index];
}

}  // namespace kestrune::agent
