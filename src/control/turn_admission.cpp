#include "control/turn_admission.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "control/admission.h"
#include "event/sink.h"

namespace kestrune::control {

TurnAdmission::TurnAdmission(std::function<int64_t()> now_millis) : now_millis_(std::move(now_millis)) {}

TurnAdmission::Admission TurnAdmission::Admit(TurnBody body, bool may_wait, bool immediate,
                                              std::string submission_id) {
  Admission out;
  std::lock_guard lock(mu_);
  out.result =
      decideAdmission({closed_, rewinding_, running_, finishing_, parked_.size()}, may_wait, immediate);
  if (out.result == kAccepted) {
    out.claimed = claimLocked(std::move(body), submission_id);
  } else if (out.result == kQueued) {
    parked_.push_back(Parked{std::move(body), std::move(submission_id)});
  }
  return out;
}

TurnAdmission::Claimed TurnAdmission::claimLocked(TurnBody body, const std::string& submission_id) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context turn_ctx = event::WithSubmissionID(ctx, submission_id);
  beginLocked(cancel, submission_id);
  autosave_.Add(1);
  return Claimed{std::move(turn_ctx), std::move(cancel), std::move(body)};
}

void TurnAdmission::beginLocked(CancelFunc cancel, std::string_view submission_id) {
  cancel_ = std::move(cancel);
  running_ = true;
  canceling_ = false;
  active_run_generation_ = ++run_generation_;
  active_submission_id_ = std::string(strings::TrimSpace(submission_id));
  active_run_started_at_ = now_millis_();
  foreground_.Add(1);
}

std::optional<TurnAdmission::Claimed> TurnAdmission::claimNextLocked() {
  if (closed_ || parked_.empty()) {
    active_run_generation_ = 0;
    active_submission_id_.clear();
    active_run_started_at_ = 0;
    return std::nullopt;
  }
  Parked next = std::move(parked_.front());
  parked_.pop_front();
  // Claimed in the caller's critical section, so no other admission gets in between.
  return claimLocked(std::move(next.body), next.submission_id);
}

std::optional<TurnAdmission::Claimed> TurnAdmission::StartParked() {
  std::lock_guard lock(mu_);
  if (running_ || finishing_ || rewinding_ || closed_ || parked_.empty()) return std::nullopt;
  return claimNextLocked();
}

size_t TurnAdmission::Drop(const std::vector<std::string>& submission_ids) {
  std::deque<Parked> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (!it->submission_id.empty() && std::ranges::find(submission_ids, it->submission_id) != submission_ids.end()) {
        dropped.push_back(std::move(*it));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their bodies never run; they go outside the lock, as a closed session's do.
  return dropped.size();
}

bool TurnAdmission::BeginSync(CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (running_ || finishing_ || rewinding_ || closed_) return false;
  beginLocked(std::move(cancel), "");
  return true;
}

void TurnAdmission::EndSync() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    canceling_ = false;
    active_run_generation_ = 0;
    active_submission_id_.clear();
    active_run_started_at_ = 0;
  }
  if (cancel) cancel();
  foreground_.Done();
}

bool TurnAdmission::End() {
  bool was_canceling;
  {
    std::lock_guard lock(mu_);
    was_canceling = canceling_;
    running_ = false;
    finishing_ = true;
    cancel_ = nullptr;
    canceling_ = false;
  }
  foreground_.Done();
  return was_canceling;
}

std::optional<TurnAdmission::Claimed> TurnAdmission::EndDelivery() {
  std::lock_guard lock(mu_);
  finishing_ = false;
  return claimNextLocked();
}

void TurnAdmission::AutosaveDone() {
  autosave_.Done();
}

CancelFunc TurnAdmission::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) canceling_ = true;
  return cancel_;
}

CancelFunc TurnAdmission::CancelRun(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == 0 || generation != active_run_generation_ || !(running_ || finishing_) || !cancel_) {
    return nullptr;
  }
  canceling_ = true;
  return cancel_;
}

CancelFunc TurnAdmission::Close() {
  CancelFunc cancel;
  std::deque<Parked> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(parked_);
    cancel = cancel_;
    if (cancel) canceling_ = true;
  }
  dropped.clear();  // their bodies never run
  return cancel;
}

void TurnAdmission::WaitIdle() {
  foreground_.Wait();
  autosave_.Wait();
}

TurnAdmission::Rewind TurnAdmission::BeginRewind() {
  std::lock_guard lock(mu_);
  if (closed_) return Rewind::kClosed;
  if (running_ || finishing_ || rewinding_) return Rewind::kBusy;
  rewinding_ = true;
  return Rewind::kBegun;
}

void TurnAdmission::EndRewind() {
  std::lock_guard lock(mu_);
  rewinding_ = false;
}

bool TurnAdmission::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool TurnAdmission::Busy() const {
  std::lock_guard lock(mu_);
  return running_ || finishing_ || rewinding_;
}

bool TurnAdmission::BodyRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool TurnAdmission::RunningNotFinishing() const {
  std::lock_guard lock(mu_);
  return running_ && !finishing_;
}

bool TurnAdmission::Rewinding() const {
  std::lock_guard lock(mu_);
  return rewinding_;
}

bool TurnAdmission::CancelRequested() const {
  std::lock_guard lock(mu_);
  return canceling_;
}

TurnAdmission::Status TurnAdmission::Current() const {
  std::lock_guard lock(mu_);
  return Status{running_ || finishing_ || rewinding_, canceling_, active_submission_id_, active_run_generation_,
                active_run_started_at_};
}

}  // namespace kestrune::control
