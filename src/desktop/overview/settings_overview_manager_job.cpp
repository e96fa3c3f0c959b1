// Running one job of the overview manager: the persisted shortcut, the scan, the
// second look at the environment, storing the result exactly once, and the events
// the page hears about it.
#include "desktop/overview/manager_job.h"

#include <utility>

#include "base/log.h"
#include "desktop/overview/manager.h"

namespace kestrune::desktop::overview {

namespace {

// The flags tell three cases apart: neither is set while scanning, both are set after success, and
// done alone is set after a failure.
Json ProgressPayload(std::string_view request_key, uint64_t generation, int64_t processed, bool done,
                     bool updated) {
  return Json{{"requestKey", request_key},
              {"generation", generation},
              {"processedRecords", processed},
              {"done", done},
              {"updated", updated}};
}

}  // namespace

// Turns any exception into a completed job with an error, since requests waiting for the job would
// otherwise sleep until they are cancelled or the manager closes.
void SettingsOverviewManager::RunJob(const std::shared_ptr<Job>& job) {
  bool was_current = false;
  try {
    RunJobSteps(job);
    return;
  } catch (...) {
    log::Warn("desktop: settings overview job failed", {{"err", ErrorFromCurrentException()}});
  }
  // Must be read before CompleteJob, which removes the job from its slot and so makes it no longer
  // current.
  was_current = IsCurrentJob(*job);
  Stored s = CompleteJob(job, kErrSettingsOverviewUnavailable, nullptr, false);
  if (was_current && s.ran) EmitFailedJob(*job);
}

void SettingsOverviewManager::RunJobSteps(const std::shared_ptr<Job>& job) {
  if (!job->force) {
    std::optional<SettingsOverviewComputation> candidate = LoadPersistedCandidate(job);
    // Force is tested again because a forcing request may have joined while the file was being
    // read and checked.
    if (candidate && !job->force) {
      Stored s = CompletePersistedJob(job, *candidate);
      if (s.stored) {
        EmitSuccessfulJob(*job, s.view, 0);
        if (s.view.refreshing) StartStaleRefresh(job);
        return;
      }
      // The job was completed without being stored, so its waiters already have the error and a
      // scan would serve nobody.
      if (s.ran) return;
      // Forced meanwhile: the result must come from a fresh scan.
    }
  }

  SettingsOverviewProgress progress = [this, job](int64_t n) { Progress(job, n); };
  Result<SettingsOverviewComputation> scanned =
      deps_.scan_and_aggregate(job->ctx.ctx, job->request, job->environment, progress);
  if (!scanned) {
    Error classified;
    bool current = false;
    {
      // One lock covers both answers, so they describe the same moment. The scan's own error isn't
      // passed on: it becomes closed, superseded or unavailable.
      std::lock_guard lock(mu_);
      classified = ClassifyJobErrorLocked(*job);
      current = IsCurrentJobLocked(*job);
    }
    bool announce = classified.Is(kErrSettingsOverviewUnavailable) && current;
    CompleteJob(job, classified, nullptr, false);
    if (announce) EmitFailedJob(*job);
    return;
  }

  // The date, the zone or the set of session roots may have changed during the scan.
  Result<SettingsOverviewEnvironment> again = deps_.capture_environment(job->ctx.ctx, job->request);
  // A different key means the result belongs to another slot. Reporting it as superseded makes a
  // waiting Get retry with the new environment.
  if (!again || NewSettingsOverviewCacheKey(job->request, *again) != job->key) {
    CompleteJob(job, kErrSettingsOverviewSuperseded, nullptr, false);
    return;
  }
  if (scanned->value.generated_at <= 0) scanned->value.generated_at = deps_.now().UnixMilli();

  Stored s = CompleteJob(job, {}, &*scanned, false);
  if (!s.stored) return;
  EmitSuccessfulJob(*job, s.view, job->processed.load());
  if (s.view.refreshing) {
    StartStaleRefresh(job);
    return;
  }
  // Reached only with a result that was current when stored. The generation and fingerprint let
  // the writer check under the lock that the entry is still this one.
  PersistCurrentEntry(job->generation, job->key, scanned->manifest.fingerprint);
}

void SettingsOverviewManager::Progress(const std::shared_ptr<Job>& job, int64_t n) {
  if (n <= 0) return;
  job->processed = n;
  // The running count is kept for every report, but only multiples of the step are announced.
  if (n % kSettingsOverviewProgressStep != 0) return;
  if (job->progress.exchange(n) >= n) return;
  if (!IsCurrentJob(*job)) return;
  EmitSafely(job->ctx.ctx, kSettingsOverviewProgressEvent,
             ProgressPayload(job->request.request_key, job->generation, n, false, false));
}

Error SettingsOverviewManager::ClassifyJobErrorLocked(const Job& job) const {
  // Tested first because shutdown also moves the generation and cancels the jobs, which would
  // otherwise read as superseded.
  if (closed_) return kErrSettingsOverviewClosed;
  if (job.generation != generation_ || hard_depth_ > 0 || job.ctx.ctx.Done())
    return kErrSettingsOverviewSuperseded;
  return kErrSettingsOverviewUnavailable;
}

SettingsOverviewManager::Stored SettingsOverviewManager::CompleteJob(
    const std::shared_ptr<Job>& job, Error err, const SettingsOverviewComputation* result, bool cache_hit) {
  Stored s;
  {
    std::lock_guard lock(mu_);
    s = CompleteJobLocked(job, std::move(err), result, cache_hit);
  }
  // Only the call that finished the job cancels its context, and it does so after mu_ is released.
  if (s.ran) job->ctx.cancel();
  return s;
}

SettingsOverviewManager::Stored SettingsOverviewManager::CompletePersistedJob(
    const std::shared_ptr<Job>& job, const SettingsOverviewComputation& result) {
  Stored s;
  {
    std::lock_guard lock(mu_);
    // EnsureJobLocked raises force under the same mutex. So a forcing request either is seen here,
    // leaving the job open for a scan, or comes after completion and starts a job of its own.
    if (job->force) return s;
    s = CompleteJobLocked(job, {}, &result, true);
  }
  if (s.ran) job->ctx.cancel();
  return s;
}

// The first call settles the job and later ones return with ran unset. Take a job of generation 5
// when the current one is 6: after a soft invalidation its result is stored as stale, unless the
// slot already has an entry of generation 5 or later. After a hard one it is superseded.
SettingsOverviewManager::Stored SettingsOverviewManager::CompleteJobLocked(
    const std::shared_ptr<Job>& job, Error err, const SettingsOverviewComputation* result, bool cache_hit) {
  Stored s;
  if (job->finished) return s;
  job->finished = true;
  s.ran = true;

  auto slot_it = slots_.find(job->key);
  Slot* slot = slot_it == slots_.end() ? nullptr : &slot_it->second;
  bool owned = false;
  if (slot) {
    auto j = slot->jobs.find(job->generation);
    owned = j != slot->jobs.end() && j->second == job;
  }
  if (err) {
  } else if (closed_) {
    err = kErrSettingsOverviewClosed;
  } else if (owned && hard_depth_ == 0 && job->generation == generation_) {
    slot->entry = Entry{job->generation, false, result->value, result->manifest};
    s.view = SettingsOverviewViewFromCached(job->request.request_key, job->generation, cache_hit, false,
                                            result->value);
    s.stored = true;
  } else if (owned && hard_depth_ == 0 && job->hard_runs == hard_runs_ &&
             (!slot->entry || slot->entry->generation < job->generation)) {
    // Only soft invalidations came since the job began (it was a first computation or
    // forced, so none stopped it): its result is kept, stale, and refreshed.
    slot->entry = Entry{job->generation, true, result->value, result->manifest};
    s.view = SettingsOverviewViewFromCached(job->request.request_key, job->generation, cache_hit, true,
                                            result->value);
    s.stored = true;
  } else {
    err = kErrSettingsOverviewSuperseded;
  }
  if (owned) {
    slot->jobs.erase(job->generation);
    TouchSlotLocked(*slot);
    // A slot with neither an entry nor a job would only take up a place in the table. The slot
    // pointer is invalid after this erase.
    if (!slot->entry && slot->jobs.empty()) slots_.erase(slot_it);
  }
  job->result = s.stored ? s.view : SettingsOverviewView{};
  job->err = std::move(err);
  // Result, error and done change under mu_, so a woken waiter sees all three together. It holds
  // its own reference to the job, which has already left the slot.
  job->done = true;
  changed_.notify_all();
  return s;
}

void SettingsOverviewManager::StartStaleRefresh(const std::shared_ptr<Job>& job) {
  // Uses the manager's context because completion has already cancelled the job's own. The capture
  // runs before mu_ is taken, and if the environment has changed, the new key decides which slot
  // is refreshed, if any.
  Result<SettingsOverviewEnvironment> env = deps_.capture_environment(life_.ctx, job->request);
  if (!env) return;
  SettingsOverviewCacheKey key = NewSettingsOverviewCacheKey(job->request, *env);
  std::lock_guard lock(mu_);
  if (closed_ || hard_depth_ > 0) return;
  auto it = slots_.find(key);
  if (it == slots_.end() || !it->second.entry || !it->second.entry->stale) return;
  NormalizedSettingsOverviewRequest request = job->request;
  // The refresh of a forced job isn't itself forced, so a later soft invalidation can cancel it.
  request.force = false;
  (void)EnsureJobLocked(it->second, false, request, *env);
}

void SettingsOverviewManager::EmitSuccessfulJob(const Job& job, const SettingsOverviewView& view,
                                                int64_t processed) {
  // The closing progress event goes out before the result itself, again on the manager's context,
  // as the job's is cancelled by now.
  EmitSafely(life_.ctx, kSettingsOverviewProgressEvent,
             ProgressPayload(job.request.request_key, job.generation, processed, true, true));
  Json payload;
  to_json(payload, view);
  EmitSafely(life_.ctx, kSettingsOverviewUpdatedEvent, payload);
}

void SettingsOverviewManager::EmitFailedJob(const Job& job) {
  EmitSafely(life_.ctx, kSettingsOverviewProgressEvent,
             ProgressPayload(job.request.request_key, job.generation, job.processed.load(), true, false));
}

void SettingsOverviewManager::EmitSafely(const Context& ctx, std::string_view name, const Json& payload) {
  // IsOpen takes mu_, so callers must not hold it.
  if (!deps_.emit || !IsOpen()) return;
  // An exception from the listener must not reach RunJob, where it would be logged as a failed job
  // and would keep a stored result from being refreshed or persisted.
  try {
    (void)deps_.emit(ctx, name, payload);
  } catch (...) {
  }
}

}  // namespace kestrune::desktop::overview
