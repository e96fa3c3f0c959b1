// The page's five appearance operations: the view, and begin, acknowledge, commit and
// abort of a transition. Outcomes the page can act on are statuses in the answer;
// an error means no answer is reliable.
#include "base/strings.h"
#include "config/lock.h"
#include "config/save.h"
#include "config/setters.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

const Error kErrAppearanceGlobalOnly = Error::New("desktop appearance supports only global settings");
const Error kErrAppearanceConfigUnavailable = Error::New("desktop appearance config is unavailable");
const Error kErrAppearanceConfigInvalid = Error::New("desktop appearance config is invalid");
const Error kErrAppearanceTransitionUnavailable = Error::New("desktop appearance transition is unavailable");
const Error kErrAppearanceTransitionExpired = Error::New("desktop appearance transition expired");
const Error kErrAppearanceAckFailed = Error::New("desktop appearance acknowledgement failed");

Result<SettingsScope> AppearanceGlobalScope(const SettingsScope& scope) {
  Result<SettingsScope> s = NormalizeSettingsScope(scope.kind, scope.workspace_root, scope.skill_profile);
  if (!s || s->kind != "global") return Fail(kErrAppearanceGlobalOnly);
  return s;
}

// Runs fn under the configuration file lock of path; its error, else the lock's.
template <class T, class F>
Result<T> AppearanceUnderFileLock(const std::string& path, F&& fn) {
  // Stays empty if the lock is not obtained, so the lock's error must be looked at before out is
  // read.
  std::optional<Result<T>> out;
  Error err;
  {
    LockRankGuard rank(LockRank::kConfigFile);
    err = config::WithFileWriteLock(path, [&]() -> Error {
      // The callback reports success even when fn failed: fn's error travels inside out, and err
      // then speaks for the lock alone.
      out.emplace(fn());
      return {};
    });
  }
  if (err) return Fail(err);
  return std::move(*out);
}

DesktopAppearanceTransition AppearanceBusyTransition() {
  DesktopAppearanceTransition t;
  t.status = "busy";
  t.error_code = "busy";
  return t;
}

}  // namespace

Result<DesktopAppearanceView> DesktopAppearanceService::View(const SettingsScope& requested) {
  SettingsScope scope = TRY(AppearanceGlobalScope(requested));
  std::lock_guard lock(mu_);
  const std::string path = ConfigPath();
  if (path.empty()) return Fail(kErrAppearanceConfigUnavailable);
  const Paths p = PathsFor(path);
  // An open transition does not stop the view, which then shows the file as it stands; other
  // recovery errors do.
  if (Error err = RecoverCompleteLocked(p); err && !err.Is(kErrDesktopAppearanceTransitionActive)) return Fail(err);
  Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(path);
  if (!state) return Fail(kErrAppearanceConfigInvalid);
  return BuildDesktopAppearanceView(scope, *state);
}

Result<DesktopAppearanceTransition> DesktopAppearanceService::Begin(const BeginDesktopAppearanceRequest& request) {
  SettingsScope scope = TRY(AppearanceGlobalScope(request.scope));
  std::lock_guard lock(mu_);
  const std::string path = ConfigPath();
  if (path.empty()) return Fail(kErrAppearanceConfigUnavailable);
  const Paths p = PathsFor(path);
  if (SecureDesktopAppearanceJournalDir(p.journal)) return Fail(kErrAppearanceTransitionUnavailable);
  Result<bool> held = TakeLeaseLocked(p);
  if (!held) return Fail(kErrAppearanceTransitionUnavailable);
  if (!*held) return AppearanceBusyTransition();
  Result<DesktopAppearanceTransition> out = AppearanceUnderFileLock<DesktopAppearanceTransition>(
      path, [&] { return BeginConfigLocked(p, scope, request); });
  // The lease belongs to a pending transition. If this attempt opened none, it is given back,
  // except when an earlier transition is still active: a second Begin then answers "busy" and must
  // not take the lease from the first.
  if ((!out || out->status != "pending") && active_token_.empty()) ReleaseLeaseLocked();
  return out;
}

// Settles a journal left on disk first, then checks the request against the file, and last writes
// the new journal. The requested values reach the settings file only at commit.
Result<DesktopAppearanceTransition> DesktopAppearanceService::BeginConfigLocked(
    const Paths& p, const SettingsScope& scope, const BeginDesktopAppearanceRequest& request) {
  Result<DesktopAppearanceJournal> open = ReadDesktopAppearanceJournal(p.journal, p.config);
  // A missing journal is the normal case; one that cannot be read might still hold the original
  // settings, so no new one may replace it.
  if (!open && !fileutil::IsNotExist(open.error())) return Fail(kErrDesktopAppearanceRecoveryRequired);
  if (open) {
    // Our own transition, still in time: the answer carries its target, so the page knows which
    // look is being tried. An expired journal or one with another token goes to recovery instead.
    if (!active_token_.empty() && open->token == active_token_ && open->expires_at >= NowLocked()) {
      DesktopAppearanceTransition t = AppearanceBusyTransition();
      t.revision = open->expected_revision;
      t.runtime = open->target_runtime;
      return t;
    }
    if (RecoverJournalLocked(p, *open)) {
      DesktopAppearanceTransition t;
      t.status = "recovery_required";
      t.revision = open->expected_revision;
      t.runtime = open->original_runtime;
      t.error_code = "recovery";
      return t;
    }
    // If recovery gave up the lease along with the old transition, it is needed again before a new
    // one opens; a lease still held makes this change nothing.
    Result<bool> held = TakeLeaseLocked(p);
    if (!held) return Fail(kErrAppearanceTransitionUnavailable);
    if (!*held) return AppearanceBusyTransition();
  }
  Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(p.config);
  if (!state) return Fail(kErrAppearanceConfigInvalid);
  const DesktopAppearanceSnapshot present_runtime = SnapshotFromConfig(state->config, true);
  // The page must have seen the file as it is now. If it sends revision "a" and the file is at
  // "b", it gets "conflict" with "b" and the present look, and can begin again from there.
  if (strings::TrimSpace(request.expected_revision) != state->revision) {
    return DesktopAppearanceTransition{"", "conflict", state->revision, present_runtime, 0, "conflict"};
  }
  auto target = NormalizeDesktopAppearanceSnapshot(request.appearance);
  if (!target) {
    return DesktopAppearanceTransition{"", "validation", state->revision, present_runtime, 0, target.error().code};
  }
  Result<std::string> token = NewTokenLocked();
  // An empty token is refused because an empty active_token_ means that no transition is open.
  if (!token || token->empty()) return Fail(kErrAppearanceTransitionUnavailable);
  const int64_t now = NowLocked();
  DesktopAppearanceJournal j;
  j.version = 1;
  j.state = "pending";
  j.token = *token;
  j.scope_key = scope.CanonicalKey();
  j.expected_revision = state->revision;
  j.created_at = now;
  j.expires_at = now + kDesktopAppearanceTransitionMillis;
  j.original_exists = state->exists;
  // The raw text is kept beside the snapshots so that a failed commit can put the file back byte
  // for byte.
  j.original_config = state->raw;
  j.original_persisted = SnapshotFromConfig(state->config, false);
  j.original_runtime = present_runtime;
  j.target_persisted = target->persisted;
  j.target_runtime = target->runtime;
  if (WriteJournalLocked(p, j)) {
    return DesktopAppearanceTransition{"", "failed", state->revision, present_runtime, 0, "persistence"};
  }
  // Set only once the journal is on disk, so a failed write leaves no new transition behind in
  // memory.
  active_token_ = j.token;
  return DesktopAppearanceTransition{j.token, "pending", state->revision, j.target_runtime, j.expires_at, ""};
}

Error DesktopAppearanceService::Acknowledge(std::string_view token) {
  std::lock_guard lock(mu_);
  const std::string path = ConfigPath();
  if (path.empty()) return kErrAppearanceConfigUnavailable;
  const Paths p = PathsFor(path);
  Error acknowledged;
  Result<bool> locked = AppearanceUnderFileLock<bool>(path, [&]() -> Result<bool> {
    acknowledged = AcknowledgeConfigLocked(p, token);
    return true;
  });
  if (!locked) return locked.error();
  return acknowledged;
}

Error DesktopAppearanceService::AcknowledgeConfigLocked(const Paths& p, std::string_view token) {
  Result<DesktopAppearanceJournal> j = ReadDesktopAppearanceJournal(p.journal, p.config);
  if (!j) return kErrAppearanceTransitionUnavailable;
  const std::string_view given = strings::TrimSpace(token);
  if (given.empty() || given != j->token || j->state != "pending") return kErrAppearanceTransitionUnavailable;
  // The last millisecond counts: with expires_at 5000 an acknowledgement at 5000 is taken, at 5001
  // it is refused.
  if (j->expires_at < NowLocked()) return kErrAppearanceTransitionExpired;
  // Commit reads this flag back from the journal, so an acknowledgement that could not be written
  // does not count; a repeated one sets the same flag again.
  j->client_applied = true;
  if (WriteJournalLocked(p, *j)) return kErrAppearanceAckFailed;
  return {};
}

Result<DesktopAppearanceResult> DesktopAppearanceService::Commit(std::string_view token) {
  std::lock_guard lock(mu_);
  const std::string path = ConfigPath();
  if (path.empty()) return Fail(kErrAppearanceConfigUnavailable);
  const Paths p = PathsFor(path);
  return AppearanceUnderFileLock<DesktopAppearanceResult>(path, [&] { return CommitConfigLocked(p, token); });
}

Result<DesktopAppearanceResult> DesktopAppearanceService::CommitConfigLocked(const Paths& p, std::string_view token) {
  Result<DesktopAppearanceJournal> j = ReadDesktopAppearanceJournal(p.journal, p.config);
  // No journal means no transition is open. A receipt lets a repeated commit get the first answer
  // again; without one the token is unknown or too old, which is a conflict.
  if (!j) {
    if (!fileutil::IsNotExist(j.error())) return Fail(kErrDesktopAppearanceRecoveryRequired);
    Result<std::optional<DesktopAppearanceResult>> receipt = ReceiptLocked(p, token);
    if (!receipt) return Fail(kErrDesktopAppearanceRecoveryRequired);
    if (*receipt) return **receipt;
    return CurrentResultLocked(p, "conflict", "conflict", true, false);
  }
  const std::string_view given = strings::TrimSpace(token);
  if (given.empty() || given != j->token) return CurrentResultLocked(p, "conflict", "conflict", true, false);
  // An earlier finalise stopped midway; this runs its steps again with the recorded result instead
  // of saving the settings once more.
  if (j->state == "terminal") return FinalizeLocked(p, *j, *j->terminal_result);
  // A journal at "committing" or "recovery_required" is left for recovery; commit does not save a
  // second time.
  if (j->state != "pending") return AppearanceOriginalResult(*j, "recovery_required", "recovery", true);
  return CommitPendingLocked(p, std::move(*j));
}

Result<DesktopAppearanceResult> DesktopAppearanceService::CommitPendingLocked(const Paths& p,
                                                                              DesktopAppearanceJournal j) {
  if (j.expires_at < NowLocked()) return FinalizeLocked(p, j, AppearanceOriginalResult(j, "expired", "expired", false));
  // The transition stays open here: the page can acknowledge and commit once more with the same
  // token until it expires.
  if (!j.client_applied) return AppearanceOriginalResult(j, "validation", "client_ack_required", false);

  // The file must still be the one the transition began from, looked at again after
  // every point where another writer could have come in; a changed one closes the
  // transition as a conflict, whose result is the answer.
  std::optional<DesktopAppearanceResult> closed;
  // Reports a changed file through closed and still returns the state, so closed has to be checked
  // after each call.
  auto load_unchanged = [&]() -> Result<DesktopAppearanceConfigState> {
    Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(p.config);
    if (!state) return Fail(kErrAppearanceConfigInvalid);
    if (state->revision != j.expected_revision)
      closed = FinalizeLocked(p, j, AppearanceResultFromState(*state, "conflict", "conflict", true, false));
    return state;
  };

  DesktopAppearanceConfigState state = TRY(load_unchanged());
  if (closed) return *closed;
  if (hooks_.before_config_cas) (void)hooks_.before_config_cas();
  state = TRY(load_unchanged());
  if (closed) return *closed;

  // Changes the loaded config in memory and gives the revision the file will have once saved. No
  // value means the target could not be set or its revision not worked out, and the transition
  // ends as "validation".
  auto apply_target = [&](DesktopAppearanceConfigState& s) -> Result<std::optional<std::string>> {
    if (config::SetDesktopAppearancePreferences(s.config, ConfigPreferences(j.target_persisted)))
      return std::optional<std::string>();
    Result<std::string> rev = AppearanceCommittedRevision(s.config, s.raw, s.exists, p.config);
    if (!rev) return std::optional<std::string>();
    return std::optional<std::string>(*rev);
  };
  std::optional<std::string> committed = TRY(apply_target(state));
  if (!committed)
    return FinalizeLocked(p, j, AppearanceResultFromState(state, "validation", "validation", true, false));

  // Written before the save, so that a stop between the two leaves a journal that names the
  // revision to expect and still holds the original file.
  j.state = "committing";
  j.committed_revision = *committed;
  if (WriteJournalLocked(p, j)) {
    active_token_.clear();
    // The journal on disk is still "pending"; recovery closes it.
    return AppearanceOriginalResult(j, "recovery_required", "recovery", true);
  }

  if (hooks_.before_config_save) (void)hooks_.before_config_save();
  state = TRY(load_unchanged());
  if (closed) return *closed;
  std::optional<std::string> again = TRY(apply_target(state));
  if (!again) return FinalizeLocked(p, j, AppearanceResultFromState(state, "validation", "validation", true, false));
  // The same file and target should give the revision already journalled. If they do not, nothing
  // is saved and the journal stays "committing".
  if (*again != j.committed_revision) return Fail(kErrDesktopAppearanceRecoveryRequired);

  // SaveToLocked fits here because Commit already holds the file lock around this call.
  Error saved =
      hooks_.save_config ? hooks_.save_config(state.config, p.config) : config::SaveToLocked(state.config, p.config);
  if (saved) return CompensateLocked(p, "persistence", j);
  if (hooks_.after_config_save) {
    if (hooks_.after_config_save()) {
      active_token_.clear();
      return AppearanceOriginalResult(j, "recovery_required", "recovery", true);
    }
  }
  // The save counts only when the file reads back at the revision worked out beforehand; otherwise
  // the original is restored.
  Result<DesktopAppearanceConfigState> after = LoadDesktopAppearanceConfigState(p.config);
  if (!after || after->revision != j.committed_revision) return CompensateLocked(p, "persistence", j);
  return FinalizeLocked(p, j, AppearanceResultFromState(*after, "applied", "", false, false));
}

Result<DesktopAppearanceResult> DesktopAppearanceService::Abort(std::string_view token) {
  std::lock_guard lock(mu_);
  const std::string path = ConfigPath();
  if (path.empty()) return Fail(kErrAppearanceConfigUnavailable);
  const Paths p = PathsFor(path);
  return AppearanceUnderFileLock<DesktopAppearanceResult>(path, [&] { return AbortConfigLocked(p, token); });
}

Result<DesktopAppearanceResult> DesktopAppearanceService::AbortConfigLocked(const Paths& p, std::string_view token) {
  // Without a journal the recorded outcome wins: an abort that comes after a finished commit
  // answers "applied" while its receipt lasts. With no receipt there is nothing to undo, and the
  // answer is "aborted" with the current look.
  auto from_receipt = [&]() -> Result<DesktopAppearanceResult> {
    Result<std::optional<DesktopAppearanceResult>> receipt = ReceiptLocked(p, token);
    if (!receipt) return Fail(kErrDesktopAppearanceRecoveryRequired);
    if (*receipt) return **receipt;
    return CurrentResultLocked(p, "aborted", "", true, false);
  };
  Result<DesktopAppearanceJournal> j = ReadDesktopAppearanceJournal(p.journal, p.config);
  if (!j) {
    if (!fileutil::IsNotExist(j.error())) return Fail(kErrDesktopAppearanceRecoveryRequired);
    return from_receipt();
  }
  const std::string_view given = strings::TrimSpace(token);
  if (given.empty() || given != j->token) return CurrentResultLocked(p, "conflict", "conflict", true, false);
  // The outcome was already decided, so abort finishes it and does not change it; it may well be
  // "applied".
  if (j->state == "terminal") return FinalizeLocked(p, *j, *j->terminal_result);
  // Recovery is tried at once. If it succeeds, a receipt for this token is the answer, else
  // "aborted" with the current file.
  if (j->state == "recovery_required") {
    if (RecoverJournalLocked(p, *j)) return AppearanceOriginalResult(*j, "recovery_required", "recovery", true);
    return from_receipt();
  }
  // "pending" or "committing": closed with whatever the file holds now.
  return FinalizeLocked(p, *j, CurrentResultLocked(p, "aborted", "", true, false));
}

}  // namespace kestrune::desktop
