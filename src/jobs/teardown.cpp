// Tearing down a session's jobs and closing the manager: cancel, wait a grace
// period, report what did not stop, and only then forget state or delete files.
#include "jobs/teardown.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "jobs/artifacts.h"
#include "jobs/manager.h"

namespace kestrune::jobs {
namespace {

// Go's Duration.Round(time.Millisecond) for positive durations.
std::chrono::nanoseconds RoundToMillis(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

}  // namespace

std::vector<DoneSignalPtr> SessionTeardown::DoneChannels() const {
  std::vector<DoneSignalPtr> out;
  out.reserve(targets_.size());
  for (const Target& t : targets_) out.push_back(t.done);
  return out;
}

// First step of a teardown: it marks the session, drops its pending notes and cancels its jobs,
// but does not wait. WaitTeardown and then FinishDestroySession follow.
SessionTeardown Manager::BeginDestroySession(std::string_view session_id) {
  SessionTeardown teardown;
  const std::string sid(strings::TrimSpace(session_id));
  // Without this return an empty id would match every job in MatchingLocked and kill them all.
  if (sid.empty()) return teardown;
  teardown.session_id = sid;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    destroying_.insert(sid);
    std::erase_if(completed_, [&](const Completion& c) { return c.session_id == sid; });
    for (const JobPtr& job : MatchingLocked(sid)) {
      std::lock_guard job_lock(job->mu_);
      if (job->status_ == kStatusRunning && !job->run_returned_) {
        job->status_ = kStatusKilled;
        cancels.push_back(job->cancel_);
      } else if (job->status_ != kStatusKilled && job->status_ != kStatusRunning) {
        continue;
      }
      // A job whose function has returned is finishing; it is waited for too, so
      // nobody deletes the session's files while it still moves its log there.
      teardown.targets_.push_back({{job->id_, job->kind_, job->label_, {}}, job->done_});
    }
  }
  // Run only after both locks are released, so whatever a cancellation wakes or calls can take
  // them.
  for (const CancelFunc& cancel : cancels) cancel();
  return teardown;
}

// Waits for the targets in turn against one shared timer, or for all_finished alone when it is
// given. A negative grace sets no limit, and zero ends the timer at once. If ctx ends the wait
// first, timed_out stays false but pending is still filled.
Manager::WaitOutcome Manager::WaitTargets(const Context& ctx,
                                          const std::vector<SessionTeardown::Target>& targets,
                                          std::chrono::nanoseconds grace, const DoneSignal* all_finished) {
  const Time start = clock_->Now();
  CancelableContext timer;  // Background: no limit
  if (grace >= std::chrono::nanoseconds::zero()) timer = timer_(grace);
  auto finish = [&](bool finished) {
    WaitOutcome out;
    // Read before the timer is stopped: stopping a real timer ends its context too.
    out.timed_out = !finished && timer.ctx.Done();
    if (timer.cancel) timer.cancel();
    if (finished) return out;
    const auto waited = clock_->Since(start);
    for (const auto& t : targets) {
      // A job may settle between the end of the wait and this check, so a timeout can come with an
      // empty pending list.
      if (t.done->Closed()) continue;
      TeardownJob j = t.info;
      j.waited = waited;
      out.pending.push_back(std::move(j));
    }
    return out;
  };
  if (all_finished != nullptr) return finish(all_finished->Wait({ctx, timer.ctx}));
  for (const auto& t : targets) {
    if (!t.done->Wait({ctx, timer.ctx})) return finish(false);
  }
  return finish(true);
}

TeardownResult Manager::WaitTeardown(const Context& ctx, const SessionTeardown& teardown,
                                     std::chrono::nanoseconds grace) {
  WaitOutcome out = WaitTargets(ctx, teardown.targets_, grace, nullptr);
  // Only an expired grace period is reported as a warning; after a cancelled ctx the caller just
  // gets the pending jobs.
  if (out.timed_out) EmitTeardownTimeout("destroy session " + teardown.session_id, out.pending);
  return {std::move(out.pending)};
}

// Joins the jobs into one warning, such as: timed out during close: a kind=bash label="build"; b
// kind=task. Blank labels and zero waits are left out.
void Manager::EmitTeardownTimeout(std::string_view phrase, const std::vector<TeardownJob>& jobs) {
  if (jobs.empty()) return;
  std::string text = Sprintf("background job teardown timed out during %s", strings::TrimSpace(phrase));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const TeardownJob& j = jobs[i];
    text += i == 0 ? ": " : "; ";
    text += Sprintf("%s kind=%s", j.id, j.kind);
    if (!strings::TrimSpace(j.label).empty()) text += Sprintf(" label=%q", j.label);
    if (j.waited > std::chrono::nanoseconds::zero())
      text += " waited=" + FormatDuration(RoundToMillis(j.waited));
  }
  Emit(event::Level::kWarn, std::move(text));
}

// Last step of a teardown. It does not check that the jobs have settled, so the caller must have
// waited first; afterwards they can no longer be found through the manager.
void Manager::FinishDestroySession(std::string_view session_id) {
  const std::string sid(strings::TrimSpace(session_id));
  if (sid.empty()) return;
  std::lock_guard lock(mu_);
  destroying_.erase(sid);
  artifact_dirs_.erase(sid);
  loaded_.erase(sid);
  PurgeSessionLocked(sid);
}

// The caller holds mu_ and passes a session id that is not empty, as an empty one would purge
// every job. The jobs go first, because order_ is then reduced to the keys still in the table.
void Manager::PurgeSessionLocked(const std::string& session_id) {
  std::erase_if(jobs_, [&](const auto& entry) {
    return !entry.second || SessionMatches(session_id, entry.second->session_id_);
  });
  std::erase_if(order_, [&](const std::string& key) { return !jobs_.contains(key); });
}

bool Manager::IsDestroying(std::string_view session_id) {
  const std::string sid(strings::TrimSpace(session_id));
  if (sid.empty()) return false;
  std::lock_guard lock(mu_);
  return destroying_.contains(sid);
}

// Starts the teardown and leaves the waiting to the caller. The session stays marked as destroying
// until FinishDestroySession.
std::vector<DoneSignalPtr> Manager::DestroySession(std::string_view session_id) {
  return BeginDestroySession(session_id).DoneChannels();
}

TeardownResult Manager::CloseWithGrace(std::chrono::nanoseconds grace) {
  cancel_();
  auto all_finished = std::make_shared<DoneSignal>();
  // wg_.Wait() takes no time limit, so a closer turns its end into a signal that can be waited for
  // with one. The signal is shared because after a timeout the closer outlives this call.
  closers_.Go([this, all_finished](const Context&) {
    wg_.Wait();
    all_finished->Close();
  });
  std::vector<SessionTeardown::Target> targets;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const JobPtr& job : MatchingLocked("")) {
      if (job->done_->Closed()) continue;
      std::lock_guard job_lock(job->mu_);
      if (job->status_ == kStatusRunning && !job->run_returned_) job->status_ = kStatusKilled;
      targets.push_back({{job->id_, job->kind_, job->label_, {}}, job->done_});
    }
  }
  // The context never ends, so only the grace period can cut this wait short. Without a timeout,
  // all the work counted by wg_ has ended and the root can be removed directly.
  WaitOutcome out = WaitTargets(Context::Background(), targets, grace, all_finished.get());
  if (out.timed_out) {
    EmitTeardownTimeout("close", out.pending);
    // Jobs that overran the grace period may still use the temporary root, so its removal waits
    // for them in the background.
    closers_.Go([this, all_finished](const Context&) {
      all_finished->Wait();
      RemoveTempRoot();
    });
  } else {
    RemoveTempRoot();
  }
  return {std::move(out.pending)};
}

// Returns without waiting and, unlike CloseWithGrace, neither marks jobs as killed nor reports
// late ones.
void Manager::CloseAsync() {
  cancel_();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  closers_.Go([this](const Context&) {
    wg_.Wait();
    RemoveTempRoot();
  });
}

// The lock is released only after the removal, so it covers the directory for as long as this
// manager may be deleting it. A failed removal is ignored.
void Manager::RemoveTempRoot() {
  if (!temp_root_.empty()) (void)detail::RemoveAll(temp_root_);
  temp_root_lock_.Release();
}

}  // namespace kestrune::jobs
