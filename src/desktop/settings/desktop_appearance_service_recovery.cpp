// Recovery of an appearance change no live transition owns: at start-up, before every
// settings write and inside the operations. A change counts only once its journal is
// "terminal": a "pending" one is aborted, a "committing" one undone when its save
// took effect and closed without touching the file otherwise.
#include "base/log.h"
#include "config/lock.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

Error DesktopAppearanceService::RecoverJournalLocked(const Paths& p, DesktopAppearanceJournal j) {
  DesktopAppearanceResult r;
  if (j.state == "terminal") {
    r = FinalizeLocked(p, j, *j.terminal_result);
  } else {
    Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(p.config);
    if (!state) return kErrDesktopAppearanceRecoveryRequired;
    if (j.state == "pending") {
      r = FinalizeLocked(p, j, AppearanceResultFromState(*state, "aborted", "", true, false));
    } else if (state->revision == j.committed_revision) {
      // The commit's save took effect, but it never reached "terminal": undo it.
      if (RestoreConfigLocked(p, j.original_config, j.original_exists)) {
        j.state = "recovery_required";
        (void)WriteJournalLocked(p, j);
        return kErrDesktopAppearanceRecoveryRequired;
      }
      r = FinalizeLocked(p, j, AppearanceOriginalResult(j, "aborted", "", false));
    } else if (state->revision == j.expected_revision) {
      r = FinalizeLocked(p, j, AppearanceResultFromState(*state, "aborted", "", true, false));
    } else {
      // Another writer changed the file meanwhile; its content stays.
      r = FinalizeLocked(p, j, AppearanceResultFromState(*state, "conflict", "conflict", true, false));
    }
  }
  if (r.recovery_required) return kErrDesktopAppearanceRecoveryRequired;
  return {};
}

Error DesktopAppearanceService::RecoverConfigLocked(const Paths& p) {
  std::string reason;
  Result<DesktopAppearanceJournal> j = ReadDesktopAppearanceJournal(p.journal, p.config, &reason);
  if (!j) {
    if (fileutil::IsNotExist(j.error())) return {};
    // Once: the gate before every settings write meets the same journal again.
    if (!journal_failure_logged_) {
      journal_failure_logged_ = true;
      log::Warn("desktop appearance journal cannot be recovered", {{"path", p.journal}, {"reason", reason}});
    }
    return kErrDesktopAppearanceRecoveryRequired;
  }
  if (!active_token_.empty() && active_token_ == j->token && j->expires_at >= NowLocked()) return {};
  return RecoverJournalLocked(p, std::move(*j));
}

Error DesktopAppearanceService::RecoverCompleteLocked(const Paths& p) {
  bool took = false;
  if (!lease_) {
    if (SecureDesktopAppearanceJournalDir(p.journal)) return kErrDesktopAppearanceRecoveryRequired;
    Result<bool> held = TakeLeaseLocked(p);
    if (!held) return kErrDesktopAppearanceRecoveryRequired;
    if (!*held) return kErrDesktopAppearanceTransitionActive;
    took = true;
  }
  Error err;
  {
    LockRankGuard rank(LockRank::kConfigFile);
    err = config::WithFileWriteLock(p.config, [&] { return RecoverConfigLocked(p); });
  }
  if (took) ReleaseLeaseLocked();
  return err;
}

Error DesktopAppearanceService::RecoverLocked(const std::string& user_config_path) {
  std::lock_guard lock(mu_);
  return RecoverCompleteLocked(PathsFor(user_config_path));
}

Error DesktopAppearanceService::EnsureStartupRecovery() {
  std::call_once(startup_once_, [this] {
    const std::string path = ConfigPath();
    std::lock_guard lock(mu_);
    if (path.empty()) {
      startup_err_ = kErrDesktopAppearanceRecoveryRequired;
      return;
    }
    Error err = RecoverCompleteLocked(PathsFor(path));
    if (err && !err.Is(kErrDesktopAppearanceTransitionActive)) {
      log::Warn("desktop appearance recovery failed at start-up", {{"config", path}, {"err", err}});
      startup_err_ = kErrDesktopAppearanceRecoveryRequired;
    }
  });
  std::lock_guard lock(mu_);
  return startup_err_;
}

}  // namespace kestrune::desktop
