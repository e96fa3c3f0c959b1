/*
 * Saves a tab's usage record either after a delay or at once, with persist_mu_ guarding the
 * record, its path, generation, dirty flag and timer state. A change raises the generation and may
 * arm a timer; a flush copies the record under the lock, saves the copy with the lock released,
 * then locks again to judge the result. Methods ending in Locked need the caller to hold
 * persist_mu_. They hand timers and schedules back, so that the caller can stop or install them
 * after unlocking.
 */
#include "desktop/telemetry/flush.h"

#include <limits>

#include "base/log.h"
#include "base/strings.h"

namespace kestrune::desktop::telemetry {
namespace {

inline constexpr uint64_t kMaxGeneration = std::numeric_limits<uint64_t>::max();

void StopTimer(const std::shared_ptr<TelemetryTimer>& timer) {
  if (timer) timer->Stop();
}

// Exceptions end here, so a failing completion hook does not keep the persisted hook from running
// after it.
void CallHook(const TelemetryFlushHook& hook, const std::string& path, uint64_t generation) {
  if (!hook) return;
  try {
    hook(path, generation);
  } catch (...) {
    log::Warn("desktop: telemetry flush hook failed", {{"path", path}, {"err", ErrorFromCurrentException()}});
  }
}

}  // namespace

// after_func and save may stay empty; the defaults are put in at the point of use. The clock is
// kept as a pointer and must outlive the tab.
TabTelemetry::TabTelemetry(Passkey, Options options)
    : clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      after_func_(std::move(options.after_func)),
      save_(std::move(options.save)) {}

TabTelemetry::~TabTelemetry() {
  StopTimer(flush_timer_);
}

std::shared_ptr<TabTelemetry> TabTelemetry::Create() {
  return Create(Options{});
}

std::shared_ptr<TabTelemetry> TabTelemetry::Create(Options options) {
  // Shared ownership is required: timers reach the tab through weak_from_this(), and transactions
  // call shared_from_this().
  return std::make_shared<TabTelemetry>(Passkey{}, std::move(options));
}

int64_t TabTelemetry::NowMs() const {
  return clock_->Now().UnixMilli();
}

TabTelemetrySnapshot TabTelemetry::TelemetrySnapshot() {
  std::lock_guard lock(persist_mu_);
  TabTelemetrySnapshot snapshot = record_.Snapshot(NowMs());
  snapshot.generation = generation_;
  return snapshot;
}

TabTelemetry::Options TabTelemetry::options() const {
  std::lock_guard lock(persist_mu_);
  return {after_func_, save_, clock_};
}

TelemetryFlushHook TabTelemetry::persisted_hook() const {
  std::lock_guard lock(persist_mu_);
  return persisted_hook_;
}

void TabTelemetry::SetSaveHook(TelemetrySaveFunc save) {
  std::lock_guard lock(persist_mu_);
  save_ = std::move(save);
}

void TabTelemetry::SetAfterFunc(TelemetryAfterFunc after_func) {
  std::lock_guard lock(persist_mu_);
  after_func_ = std::move(after_func);
}

void TabTelemetry::SetFlushCompleteHook(TelemetryFlushHook hook) {
  std::lock_guard lock(persist_mu_);
  flush_complete_ = std::move(hook);
}

void TabTelemetry::SetPersistedHook(TelemetryFlushHook hook) {
  std::lock_guard lock(persist_mu_);
  persisted_hook_ = std::move(hook);
}

TabTelemetry::PersistState TabTelemetry::PersistenceState() const {
  std::lock_guard lock(persist_mu_);
  return {dirty_, generation_, persist_path_, flush_scheduled_, in_flight_};
}

// A blank path keeps the current one. A returned schedule has to reach InstallTelemetryFlush,
// because flush_scheduled_ is already set and would block later arming.
std::optional<TabTelemetry::FlushSchedule> TabTelemetry::MarkTelemetryDirtyLocked(
    std::string_view sidecar_path, bool schedule) {
  // The counter stops at its maximum instead of wrapping to 0, which would rank below generations
  // already saved.
  if (generation_ != kMaxGeneration) ++generation_;
  dirty_ = true;
  if (auto path = strings::TrimSpace(sidecar_path); !path.empty()) persist_path_ = std::string(path);
  return schedule ? ArmIfDirtyLocked() : std::nullopt;
}

std::optional<TabTelemetry::FlushSchedule> TabTelemetry::ArmIfDirtyLocked() {
  // One timer covers a burst of changes: later ones find flush_scheduled_ set, so the delay runs
  // from the first change, not the last.
  if (!dirty_ || persist_path_.empty() || flush_scheduled_) return std::nullopt;
  return EnsureTelemetryFlushScheduledLocked();
}

std::optional<TabTelemetry::FlushSchedule> TabTelemetry::EnsureTelemetryFlushScheduledLocked() {
  flush_scheduled_ = true;
  ++flush_token_;
  return FlushSchedule{weak_from_this(), flush_token_, after_func_ ? after_func_ : DefaultTelemetryAfterFunc};
}

// The result can be null even when a flush was scheduled, if its timer is not installed yet.
// Raising the token then makes InstallTelemetryFlush discard that timer when it arrives.
TabTelemetry::Timer TabTelemetry::CancelTelemetryFlushLocked() {
  if (!flush_scheduled_) return nullptr;
  flush_scheduled_ = false;
  ++flush_token_;
  return std::exchange(flush_timer_, nullptr);
}

void TabTelemetry::InstallTelemetryFlush(std::optional<FlushSchedule> schedule) {
  if (!schedule || !schedule->after_func) return;
  std::shared_ptr<TabTelemetry> tab = schedule->tab.lock();
  if (!tab) return;
  const uint64_t token = schedule->token;
  Timer timer;
  try {
    // The callback holds only a weak pointer, so a pending timer does not keep a closed tab alive.
    timer = schedule->after_func(kTelemetryFlushDelay, [weak = schedule->tab, token] {
      if (auto live = weak.lock()) live->RunScheduledTelemetryFlush(token);
    });
  } catch (...) {
    log::Warn("desktop: telemetry flush timer failed", {{"err", ErrorFromCurrentException()}});
  }
  std::unique_lock lock(tab->persist_mu_);
  // The lock was free while the timer was created, so the flush may have been cancelled or have
  // run already. Only a timer whose token still matches is stored; another is stopped below.
  const bool current = tab->flush_scheduled_ && tab->flush_token_ == token;
  if (!timer) {
    // Without a timer the change waits for the next one that arms.
    if (current) {
      tab->flush_scheduled_ = false;
      ++tab->flush_token_;
    }
    return;
  }
  if (current && !tab->flush_timer_) {
    tab->flush_timer_ = std::move(timer);
    return;
  }
  lock.unlock();
  timer->Stop();
}

void TabTelemetry::RunScheduledTelemetryFlush(uint64_t token) {
  std::unique_lock lock(persist_mu_);
  // Rejects a callback that lost a race with a cancel: armed with token 5, cancelled to 6, the
  // late callback still brings 5 and returns.
  if (!flush_scheduled_ || token != flush_token_) return;
  // Cleared before the save, so that a change arriving while the file is written can arm its own
  // timer.
  flush_scheduled_ = false;
  flush_timer_.reset();
  auto [attempt, unused] = PrepareTelemetryFlushLocked(false);
  lock.unlock();
  if (attempt) FinishTelemetryFlush(*attempt, RunSave(*attempt));
}

std::pair<std::optional<TabTelemetry::FlushAttempt>, TabTelemetry::Timer>
TabTelemetry::PrepareTelemetryFlushLocked(bool cancel) {
  Timer timer = cancel ? CancelTelemetryFlushLocked() : nullptr;
  if (!dirty_ || persist_path_.empty()) return {std::nullopt, timer};
  FlushAttempt attempt{persist_path_, generation_, record_.Snapshot(NowMs()),
                       save_ ? save_ : DefaultTelemetrySave};
  attempt.snapshot.generation = generation_;
  // Each attempt counted here must reach FinishTelemetryFlush, which lowers the count; otherwise
  // WaitForTelemetryFlushes would block for good.
  ++in_flight_;
  return {std::move(attempt), timer};
}

// An exception becomes an ordinary failed result, so the caller still goes on to
// FinishTelemetryFlush.
TelemetrySaveResult TabTelemetry::RunSave(const FlushAttempt& attempt) {
  try {
    return attempt.save(attempt.path, attempt.snapshot);
  } catch (...) {
    TelemetrySaveResult failed;
    failed.err = ErrorFromCurrentException();
    return failed;
  }
}

void TabTelemetry::FinishTelemetryFlush(const FlushAttempt& attempt, const TelemetrySaveResult& result) {
  Timer cancelled;
  std::optional<FlushSchedule> arm;
  TelemetryFlushHook complete, persisted;
  {
    std::lock_guard lock(persist_mu_);
    // The record is clean only if nothing changed during the save. If generation 7 was written
    // while a change made it 8, the tab stays dirty and is armed again.
    if (result.err.ok() && result.written && dirty_ && generation_ == attempt.generation &&
        persist_path_ == attempt.path) {
      dirty_ = false;
      cancelled = CancelTelemetryFlushLocked();
      complete = flush_complete_;
      persisted = persisted_hook_;
    } else {
      // A file of the same or a higher generation refused the write: the next
      // attempt must outrank it.
      if (result.err.ok() && !result.written && generation_ == attempt.generation &&
          result.generation >= attempt.generation && result.generation != kMaxGeneration) {
        // With 4 refused by a file at 9, the tab moves to 10. If a change has already raised the
        // generation, this is skipped and the next attempt tries that number.
        generation_ = result.generation + 1;
      }
      arm = ArmIfDirtyLocked();
    }
    if (in_flight_ > 0) --in_flight_;
    flush_cond_.notify_all();
  }
  StopTimer(cancelled);
  InstallTelemetryFlush(std::move(arm));
  CallHook(complete, attempt.path, attempt.generation);
  CallHook(persisted, attempt.path, attempt.generation);
}

Error TabTelemetry::ExecuteTelemetryFlush(std::optional<FlushAttempt> attempt, Timer timer) {
  StopTimer(timer);
  // Only a refused write repeats, with the generation FinishTelemetryFlush may have raised. Each
  // repeat cancels the timer that call armed, since it saves the same changes itself.
  for (int tries = 1; attempt; ++tries) {
    const TelemetrySaveResult result = RunSave(*attempt);
    FinishTelemetryFlush(*attempt, result);
    if (result.err) return result.err;
    if (result.written) return {};
    if (tries == kTelemetryFlushAttempts) break;
    std::unique_lock lock(persist_mu_);
    auto [next, cancelled] = PrepareTelemetryFlushLocked(true);
    lock.unlock();
    StopTimer(cancelled);
    attempt = std::move(next);
  }
  // An empty attempt means nothing is left to save, which is success. Leaving by the break keeps
  // the attempt set and leads to the error below.
  if (!attempt) return {};
  std::unique_lock lock(persist_mu_);
  std::optional<FlushSchedule> arm = ArmIfDirtyLocked();
  lock.unlock();
  InstallTelemetryFlush(std::move(arm));
  return Error::New("telemetry generation could not advance");
}

// Naming a path does not mark the record dirty, so a clean tab returns success without writing.
Error TabTelemetry::FlushTelemetryNow(std::string_view sidecar_path) {
  std::unique_lock lock(persist_mu_);
  if (auto path = strings::TrimSpace(sidecar_path); !path.empty()) persist_path_ = std::string(path);
  auto [attempt, timer] = PrepareTelemetryFlushLocked(true);
  lock.unlock();
  return ExecuteTelemetryFlush(std::move(attempt), std::move(timer));
}

void TabTelemetry::WaitForTelemetryFlushes() {
  std::unique_lock lock(persist_mu_);
  flush_cond_.wait(lock, [&] { return in_flight_ == 0; });
}

void TabTelemetry::RetireTelemetryPersistence() {
  std::unique_lock lock(persist_mu_);
  // The wait returns with the lock held and the fields are cleared under that same hold, so no new
  // save can start in between.
  flush_cond_.wait(lock, [&] { return in_flight_ == 0; });
  Timer timer = CancelTelemetryFlushLocked();
  dirty_ = false;
  persist_path_.clear();
  flush_complete_ = nullptr;
  persisted_hook_ = nullptr;
  lock.unlock();
  StopTimer(timer);
}

}  // namespace kestrune::desktop::telemetry
