// The sink transaction and the moves of a record between sessions.
#include "base/log.h"
#include "base/strings.h"
#include "desktop/telemetry/flush.h"
#include "desktop/telemetry/record_rules.h"

namespace kestrune::desktop::telemetry {

// Returns with persist_mu_ held by the transaction, so the caller can pick the tab and change its
// record as one step. The tab view is stored by address only; keepalive lets the caller hold on to
// its owner for as long as the transaction lives.
TelemetryTransaction TabTelemetry::LockTelemetryTransaction(const TabView& tab,
                                                            std::shared_ptr<const void> keepalive) {
  TelemetryTransaction t;
  t.lock_ = std::unique_lock(persist_mu_);
  t.telemetry_ = shared_from_this();
  t.tab_ = &tab;
  t.keepalive_ = std::move(keepalive);
  // The path already being saved to wins. The controller's path is used only when there is none,
  // as after ResetTelemetry or Restore.
  t.session_path_ = TelemetrySessionPath(persist_path_);
  if (t.session_path_.empty()) t.session_path_ = std::string(strings::TrimSpace(tab.ControllerSessionPath()));
  return t;
}

void TabTelemetry::MutateAndPersistTelemetry(TelemetryTransaction transaction, const TelemetryChange& change,
                                             bool immediate) {
  if (!transaction) return;
  TabTelemetry& self = *transaction.telemetry_;
  // A change that returns false leaves the generation and dirty flag alone and causes no save,
  // even if it touched the record.
  if (!change(self.record_, *transaction.tab_, self.NowMs())) return;
  std::optional<FlushSchedule> schedule =
      self.MarkTelemetryDirtyLocked(TelemetrySidecarPath(transaction.session_path_), !immediate);
  if (!immediate) {
    // InstallTelemetryFlush locks persist_mu_ itself, so the transaction has to let go first.
    transaction.lock_.unlock();
    InstallTelemetryFlush(std::move(schedule));
    return;
  }
  // Any pending timer is cancelled, because this snapshot already contains the changes it was
  // waiting to save.
  auto [attempt, timer] = self.PrepareTelemetryFlushLocked(true);
  transaction.lock_.unlock();
  // A failed write has armed its own retry; the producer of the event is not told.
  (void)self.ExecuteTelemetryFlush(std::move(attempt), std::move(timer));
}

// Forgets the record and its path without writing. generation_ is kept, so later changes go on
// counting upward.
void TabTelemetry::ResetTelemetry() {
  std::unique_lock lock(persist_mu_);
  Timer timer = CancelTelemetryFlushLocked();
  dirty_ = false;
  persist_path_.clear();
  record_.Clear();
  lock.unlock();
  if (timer) timer->Stop();
}

Error TabTelemetry::ResetTelemetryForPath(std::string_view session_path) {
  const std::string sidecar = TelemetrySidecarPath(session_path);
  if (sidecar.empty()) {
    ResetTelemetry();
    return {};
  }
  // Clearing, marking and copying happen under one lock hold, so no event can slip into the
  // emptied record before its first save. Marking also raises the generation.
  std::unique_lock lock(persist_mu_);
  Timer timer = CancelTelemetryFlushLocked();
  record_.Clear();
  MarkTelemetryDirtyLocked(sidecar, false);
  auto [attempt, unused] = PrepareTelemetryFlushLocked(false);
  lock.unlock();
  return ExecuteTelemetryFlush(std::move(attempt), std::move(timer));
}

// Unlike a reset, this keeps the totals and writes them to the new path. Marking the record dirty
// forces that write even if everything was already saved.
Error TabTelemetry::RetargetTelemetryForPath(std::string_view session_path) {
  const std::string sidecar = TelemetrySidecarPath(session_path);
  if (sidecar.empty()) return Error::New("telemetry session path is required");
  std::unique_lock lock(persist_mu_);
  Timer timer = CancelTelemetryFlushLocked();
  MarkTelemetryDirtyLocked(sidecar, false);
  auto [attempt, unused] = PrepareTelemetryFlushLocked(false);
  lock.unlock();
  return ExecuteTelemetryFlush(std::move(attempt), std::move(timer));
}

void TabTelemetry::Restore(TabTelemetrySnapshot snapshot) {
  // Versions 1 to 3 are flagged as having unknown history; a version 4 snapshot keeps the flag it
  // came with.
  if (snapshot.version >= 1 && snapshot.version <= 3) snapshot.history_unknown = true;
  NormalizeTelemetrySnapshot(&snapshot);
  std::unique_lock lock(persist_mu_);
  Timer timer = CancelTelemetryFlushLocked();
  // The next change takes its path from the tab's controller.
  dirty_ = false;
  persist_path_.clear();
  record_.Restore(snapshot);
  // Counting continues from the restored file: after generation 12 the next change is 13, which
  // outranks it.
  generation_ = snapshot.generation;
  lock.unlock();
  if (timer) timer->Stop();
}

bool RestoreTabTelemetry(TabTelemetry* tab, TabTelemetrySnapshot snapshot) {
  if (tab == nullptr) return false;
  tab->Restore(std::move(snapshot));
  return true;
}

// Without a usable original path there is nowhere to write the record back to, so it is cleared
// and the result is success.
Error RollbackRecoveryTelemetry(TabTelemetry* tab, std::string_view original_session_path) {
  if (tab == nullptr) return {};
  if (!TelemetrySidecarPath(original_session_path).empty())
    return tab->RetargetTelemetryForPath(original_session_path);
  tab->ResetTelemetry();
  return {};
}

Error RecoveryOwnershipError(const Error& err, const Error& rollback_err) {
  Error wrapped;
  // If the rollback succeeded, wrapped stays a default Error and only err carries a failure into
  // the join.
  if (rollback_err) wrapped = Errorf("restore original telemetry ownership: %w", rollback_err);
  return Join({err, wrapped});
}

void BeginTabTelemetry(TabTelemetry& telemetry, std::string_view session_path, bool session_existed,
                       std::string_view tab_id) {
  const std::string sidecar = TelemetrySidecarPath(session_path);
  LoadedTelemetry loaded;
  if (!sidecar.empty()) loaded = LoadTelemetryWithStatus(sidecar);
  // A session that existed before is restored even when its file could not be read, so it is not
  // given a fresh empty file as if it were new. Only a new session without a readable record goes
  // on to the reset below.
  if (loaded.status == LoadStatus::kRead || session_existed) {
    telemetry.Restore(std::move(loaded.snapshot));
    return;
  }
  if (telemetry.ResetTelemetryForPath(session_path)) {
    log::Warn("desktop: initialize telemetry lineage", {{"tab", tab_id}, {"reason", "write_failed"}});
  }
}

void ShutdownTabTelemetry(TabTelemetry& telemetry, std::string_view tab_id) {
  // The flush must come before retiring, which clears the path and the dirty flag. The empty
  // argument keeps the current path, and a failed flush is logged but does not stop the
  // retirement.
  if (Error err = telemetry.FlushTelemetryNow("")) {
    log::Warn("desktop: shutdown telemetry flush failed", {{"tab", tab_id}, {"err", err}});
  }
  telemetry.RetireTelemetryPersistence();
}

// Chooses a change by event kind and takes the lock last, so events that record nothing return
// without locking. The lambdas may capture ev by reference because the change runs before this
// function returns.
void RecordEventTelemetry(const event::Event& ev,
                          const std::function<TelemetryTransaction()>& lock_transaction) {
  TelemetryChange change;
  bool immediate = false;
  switch (ev.kind) {
    case event::Kind::kTurnStarted:
      change = [](Record& r, const TabView& tab, int64_t now) {
        r.RecordTurnStarted(now, tab.TelemetryModel(), tab.TelemetryProfile());
        return true;
      };
      break;
    case event::Kind::kToolDispatch:
      change = [&ev](Record& r, const TabView& tab, int64_t now) {
        return r.RecordCapabilityDispatch(now, ev, tab.TelemetryProfile());
      };
      break;
    case event::Kind::kToolResult:
      change = [&ev](Record& r, const TabView&, int64_t now) {
        // The live read-file list is never written, so a read alone asks no save.
        r.RecordReadFile(now, ev);
        return r.RecordCapabilityResult(ev);
      };
      break;
    case event::Kind::kUsage:
      if (!ev.usage) return;
      change = [&ev](Record& r, const TabView&, int64_t) {
        r.RecordUsage(ev);
        return true;
      };
      break;
    case event::Kind::kTurnDone:
      change = [&ev](Record& r, const TabView&, int64_t now) {
        r.RecordTurnDoneEvent(now, ev);
        return true;
      };
      // A finished turn is saved on the calling thread before this returns, while the other kinds
      // wait for the timer.
      immediate = true;
      break;
    default:
      return;
  }
  TabTelemetry::MutateAndPersistTelemetry(lock_transaction(), change, immediate);
}

}  // namespace kestrune::desktop::telemetry
