// The worker record operations: create, read, list, and the moves between statuses.
#include "agent/worker/worker_store.h"

#include "agent/subagent/subagent_ref.h"
#include "agent/worker/worker_store_state.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

Error ownerRequired() {
  return Error::New("worker owner session is required");
}

Error activeLimit(std::string_view verb) {
  return Errorf("conversation already has the maximum of %d active Workers; archive one before %s another",
                kMaxActiveWorkers, verb);
}

// The statuses a run may end in. Idle, running and archived are left out because they are set by
// Create, Restore, BeginRun and Archive, not by a finishing run.
bool terminalStatus(std::string_view status) {
  return status == kWorkerDone || status == kWorkerFailed || status == kWorkerInterrupted;
}

// The trimmed reference, or the refusal of one that could name a file elsewhere.
Result<std::string> transcriptRef(std::string_view ref) {
  std::string trimmed(strings::TrimSpace(ref));
  // An empty reference passes as valid; AttachRun and FinishRun take it to mean that the recorded
  // one stays.
  if (!trimmed.empty() && !validSubagentRef(trimmed))
    return Fail(Errorf("invalid subagent reference %q", trimmed));
  return trimmed;
}

}  // namespace

Error WorkerOwnerDestroyed() { return Error::New("worker owner session is being destroyed"); }

Result<PersistentWorker> WorkerStore::Create(const WorkerCreateRequest& request) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  std::string owner(strings::TrimSpace(request.owner_session));
  std::string label(strings::TrimSpace(request.label));
  if (owner.empty()) return Fail(ownerRequired());
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  if (label.empty()) return Fail(Error::New("worker label is required"));
  const WorkerCapabilityProfile& c = request.capability;
  auto capability = TRY(normalizeWorkerCapability(c.access, c.tools, c.max_steps, c.model, c.effort));

  // Held until the new record is saved, so two creations for the same owner cannot both pass the
  // label and limit checks below.
  auto lock = TRY(lockOwner(owner, true));
  auto workers = TRY(listLocked(owner, true));
  size_t active = 0;
  for (const auto& w : workers) {
    // Archived workers neither reserve their label nor count towards the limit; Restore therefore
    // has to repeat both checks. Labels are compared without regard to case, so "Build" collides
    // with "build".
    if (w.status == kWorkerArchived) continue;
    if (strings::EqualFold(w.label, label))
      return Fail(Errorf("worker label %q already exists in this session", label));
    ++active;
  }
  // Counted before the new worker is added: one below the maximum still passes and fills the last
  // place, while a count equal to the maximum is refused.
  if (active >= kMaxActiveWorkers) return Fail(activeLimit("creating"));
  PersistentWorker worker;
  worker.version = 1;
  worker.id = newWorkerID(*state_->clock);
  worker.owner_session = owner;
  worker.label = label;
  worker.role = strings::TrimSpace(request.role);
  worker.workspace_root = strings::TrimSpace(request.workspace_root);
  worker.status = kWorkerIdle;
  worker.capability = std::move(capability);
  worker.created_at = worker.updated_at = now();
  TRY(saveLocked(worker));
  return worker;
}

Result<PersistentWorker> WorkerStore::Get(std::string_view owner, std::string_view id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (strings::TrimSpace(owner).empty()) return Fail(ownerRequired());
  // A malformed id is refused before the lock is taken or a record is looked up.
  if (!validWorkerID(strings::TrimSpace(id)))
    return Fail(Errorf("invalid worker id %q", strings::TrimSpace(id)));
  auto lock = TRY(lockOwner(owner));
  return loadOwnedLocked(owner, id);
}

Result<std::vector<PersistentWorker>> WorkerStore::List(std::string_view owner, bool include_archived) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (strings::TrimSpace(owner).empty()) return Fail(ownerRequired());
  auto lock = TRY(lockOwner(owner));
  return listLocked(owner, include_archived);
}

// Reserves the worker before any job exists. Every status except archived and running may begin a
// run, so a done, failed or interrupted worker can be used again. The token returned is what
// AttachRun and FinishRun demand as proof that they speak for this run.
Result<WorkerRunStart> WorkerStore::BeginRun(std::string_view owner, std::string_view id,
                                             std::string_view description) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status == kWorkerArchived) return Fail(Errorf("worker %q is archived", worker.id));
  if (worker.status == kWorkerRunning) return Fail(Errorf("worker %q is already running", worker.id));
  std::string token = newWorkerRunToken();
  worker.status = kWorkerRunning;
  worker.active_run_token = token;
  // CleanupStaleRunning reads this owner to tell a run left behind by an ended process from one
  // that is still going; only the former is marked interrupted.
  worker.active_run_owner = CurrentRunOwner();
  // The previous run's job id must not survive: an Interrupt that comes before AttachRun then
  // returns an empty id instead of naming an old job.
  worker.active_job_id.clear();
  worker.active_submission_id.clear();
  worker.last_task_description = strings::TrimSpace(description);
  worker.updated_at = now();
  TRY(saveLocked(worker));
  return WorkerRunStart{std::move(worker), std::move(token)};
}

Result<PersistentWorker> WorkerStore::AttachRun(std::string_view owner, std::string_view id,
                                                std::string_view token, std::string_view job_id,
                                                std::string_view transcript_ref) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  // When the conversation is being destroyed there is no record worth updating, so this reports
  // success with an empty worker, where BeginRun refuses.
  if (parentDestroyed(owner)) return PersistentWorker{};
  token = strings::TrimSpace(token);
  job_id = strings::TrimSpace(job_id);
  if (token.empty()) return Fail(Error::New("worker run token is required"));
  if (job_id.empty()) return Fail(Error::New("worker job id is required"));
  auto ref = TRY(transcriptRef(transcript_ref));
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  // A run stopped before its job was attached: nothing left to record.
  if (worker.status != kWorkerRunning && worker.active_run_token.empty()) return worker;
  // Guards against a late starter. Say run A was stopped and run B has begun: A's attachment
  // arrives with A's token, finds B's on the record and is refused, so B's job id is not
  // overwritten.
  if (worker.status != kWorkerRunning || worker.active_run_token != token) {
    return Fail(Errorf("worker %q run token is stale", worker.id));
  }
  worker.active_job_id = job_id;
  if (!ref.empty()) worker.transcript_ref = ref;
  worker.updated_at = now();
  TRY(saveLocked(worker));
  return worker;
}

// Moves a running worker to a terminal status, for the holder of the active token only. Unlike
// AttachRun it treats a run that has already ended as an error, so a second finish cannot replace
// the status recorded by the first.
Result<PersistentWorker> WorkerStore::FinishRun(std::string_view owner, std::string_view id,
                                                std::string_view token, std::string_view status,
                                                std::string_view transcript_ref) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  // Success with an empty record again, so a job that ends while its conversation is being
  // destroyed does not fail over its bookkeeping.
  if (parentDestroyed(owner)) return PersistentWorker{};
  token = strings::TrimSpace(token);
  if (!terminalStatus(status)) return Fail(Errorf("unsupported worker terminal status %q", status));
  if (token.empty()) return Fail(Error::New("worker run token is required"));
  auto ref = TRY(transcriptRef(transcript_ref));
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status != kWorkerRunning || worker.active_run_token != token) {
    return Fail(Errorf("worker %q run token is stale", worker.id));
  }
  worker.status = status;
  if (!ref.empty()) worker.transcript_ref = ref;
  endRun(worker);
  worker.updated_at = now();
  TRY(saveLocked(worker));
  return worker;
}

// Takes no token: it ends whichever run is active. The job itself is not stopped here; its id is
// returned so that the caller can do that.
Result<WorkerInterruption> WorkerStore::Interrupt(std::string_view owner, std::string_view id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status != kWorkerRunning) return Fail(Errorf("worker %q is not running", worker.id));
  // The queue goes first. If this step fails, the record is not saved and still says running, so
  // the stop can be tried again.
  TRY(interruptQueuedRunLocked(worker));
  // Copied before endRun closes the run and before the worker is moved into the result, which
  // would leave nothing to read. It is empty when no job was attached yet.
  std::string job_id = worker.active_job_id;
  worker.status = kWorkerInterrupted;
  endRun(worker);
  worker.updated_at = now();
  TRY(saveLocked(worker));
  return WorkerInterruption{std::move(worker), std::move(job_id)};
}

Result<PersistentWorker> WorkerStore::Archive(std::string_view owner, std::string_view id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status == kWorkerRunning)
    return Fail(Errorf("worker %q is running; stop it before archiving", worker.id));
  auto queue = TRY(loadQueueLocked(worker.owner_session, worker.id));
  // Checked before the early return below, so even a worker that is already archived is refused
  // while its queue holds items.
  if (!queue.items.empty()) {
    return Fail(
        Errorf("worker %q queue is not empty; cancel queued assignments before archiving", worker.id));
  }
  // Archiving twice succeeds and leaves the record alone, including its updated_at.
  if (worker.status == kWorkerArchived) return worker;
  worker.status = kWorkerArchived;
  endRun(worker);
  worker.updated_at = now();
  TRY(saveLocked(worker));
  return worker;
}

Result<PersistentWorker> WorkerStore::Restore(std::string_view owner, std::string_view id) const {
  if (!state_) return Fail(detail::workerStoreUnavailable());
  if (parentDestroyed(owner)) return Fail(WorkerOwnerDestroyed());
  auto lock = TRY(lockOwner(owner));
  auto worker = TRY(loadOwnedLocked(owner, id));
  if (worker.status != kWorkerArchived) return Fail(Errorf("worker %q is not archived", worker.id));
  auto active = TRY(listLocked(worker.owner_session, false));
  // The label may have been taken while this worker was archived, since Create ignores archived
  // ones. The comparison ignores case, as it does there.
  for (const auto& other : active) {
    if (other.id != worker.id && strings::EqualFold(other.label, worker.label)) {
      return Fail(Errorf("worker label %q is already in use by active worker %q", worker.label, other.id));
    }
  }
  // The worker being restored is still archived at this point and not part of the list, so
  // reaching the maximum already means there is no place for it.
  if (active.size() >= kMaxActiveWorkers) return Fail(activeLimit("restoring"));
  // The status from before the archiving is not brought back: a worker that was done or failed
  // returns as idle.
  worker.status = kWorkerIdle;
  endRun(worker);
  worker.updated_at = now();
  TRY(saveLocked(worker));
  return worker;
}

}  // namespace kestrune::agent
