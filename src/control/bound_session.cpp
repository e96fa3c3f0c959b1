/*
 * Two mutexes carry the work: lifecycle_mu_ stays locked for a whole rewind or rebind, while
 * path_mu_ is held just long enough to copy or replace the paths. A rewind spans calls, since
 * BeginRewind returns with the lifecycle locked and admission taken, and EndRewind gives both
 * back. TakeRewindHold covers the writer and the lease, which come earlier in the lock order, so
 * it is called before BeginRewind.
 */
#include "control/bound_session.h"

#include <utility>

#include "agent/store/branch_meta.h"
#include "base/context.h"
#include "base/log.h"
#include "control/rewind_plans.h"
#include "control/turn_admission.h"
#include "i18n/shown.h"
#include "mutation/refusal.h"

namespace kestrune::control {

std::string SessionSidePath(std::string_view session_path, std::string_view suffix) {
  if (session_path.empty()) return "";
  std::string_view base = session_path;
  if (base.ends_with(".jsonl")) base.remove_suffix(6);
  return std::string(base) + std::string(suffix);
}

BoundSession::BoundSession(std::shared_ptr<mutation::Lease> lease, AcquireWriterFunc acquire_writer,
                           TurnAdmission& admission, JobsUnfinishedFunc jobs_unfinished)
    : lease_(std::move(lease)),
      acquire_writer_(std::move(acquire_writer)),
      admission_(admission),
      jobs_unfinished_(std::move(jobs_unfinished)) {}

std::function<void()> BoundSession::AcquireWriterLifecycle() const {
  // An empty release instead of a null one lets callers run the result without testing it.
  if (!acquire_writer_) return [] {};
  return acquire_writer_();
}

std::string BoundSession::Path() const {
  std::lock_guard lock(path_mu_);
  return path_;
}

std::string BoundSession::GuardianPath() const {
  std::lock_guard lock(path_mu_);
  return guardian_path_;
}

// Both paths change under one lock, but Path and GuardianPath each lock anew, so a reader needing
// a matching pair must hold the lifecycle across the two calls.
void BoundSession::SetPathLifecycleHeld(std::string_view path) {
  std::lock_guard lock(path_mu_);
  path_ = std::string(path);
  guardian_path_ = SessionSidePath(path, ".guardian.jsonl");
}

std::unique_lock<std::mutex> BoundSession::HoldLifecycle() {
  return std::unique_lock(lifecycle_mu_);
}

Error BoundSession::BeginRewind() {
  // Locked by hand because success leaves it locked past the return; EndRewind must then run on
  // this same thread, as std::mutex requires.
  lifecycle_mu_.lock();
  auto begun = admission_.BeginRewind();
  if (begun != TurnAdmission::Rewind::kBegun) {
    // Admission refused, so just the lock is undone: EndRewind here could end a rewind that
    // someone else began.
    lifecycle_mu_.unlock();
    return begun == TurnAdmission::Rewind::kClosed
               ? Error::Wrap(std::string(i18n::Say(i18n::text::kErrRewindClosedSession)), {kErrRewindClosed})
               : Error::Wrap(std::string(i18n::Say(i18n::text::kErrRewindWhileTurnRuns)), {kErrRewindRunning});
  }
  // A binding change holds the lifecycle too, so the path stays this one.
  if (jobs_unfinished_ && jobs_unfinished_(Path())) {
    // By now admission has begun too, so both are undone.
    EndRewind();
    return Error::Wrap(std::string(i18n::Say(i18n::text::kErrRewindWhileJobsRun)), {kErrRewindBackgroundJobs});
  }
  return {};
}

void BoundSession::EndRewind() {
  // Admission reopens before the unlock; otherwise the next rewind waiting on the lock could still
  // find this one in admission and be refused.
  admission_.EndRewind();
  lifecycle_mu_.unlock();
}

Result<std::unique_ptr<BoundSession::Hold>> BoundSession::TakeRewindHold(std::string_view owner) {
  auto hold = std::make_unique<Hold>();
  // Stored in hold before the lease is tried, so a failed Acquire releases the writer through
  // Hold's destructor.
  hold->release_lifecycle = AcquireWriterLifecycle();
  auto lease = lease_->Acquire(Context::Background(), owner);
  // A rewind refused, which the person who asked for it reads.
  if (!lease) return Fail(mutation::SaidRefusal(lease.error()));
  hold->lease = std::move(*lease);
  return hold;
}

void BoundSession::MarkInFlightTurn(size_t start_message_index, bool preserve_user) const {
  // Works on a copy, so path_mu_ is not held during the sidecar update.
  std::string path = Path();
  if (path.empty()) return;
  if (Error err =
          agent::MarkSessionInFlightTurn(path, static_cast<int64_t>(start_message_index), preserve_user)) {
    log::Warn("controller: mark in-flight turn", {{"err", err}});
  }
}

void BoundSession::ClearInFlightTurn() const {
  std::string path = Path();
  if (path.empty()) return;
  if (Error err = agent::ClearSessionInFlightTurn(path))
    log::Warn("controller: clear in-flight turn", {{"err", err}});
}

// The English entries are the refusals' own texts, which the desktop's tests read.
static_assert(i18n::text::kErrRewindClosedSession.en == "cannot rewind a closed session");
static_assert(i18n::text::kErrRewindWhileJobsRun.en == "cannot rewind while background tasks are still running or stopping");

}  // namespace kestrune::control
