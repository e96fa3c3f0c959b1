// The appearance service's closing steps: receipts, finalising and compensating, the
// restore of the original settings file, and its clock, tokens and lease.
#include <chrono>

#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

// The original result: the journal's original side, for the window to go back to.
DesktopAppearanceResult AppearanceResultFromJournal(const DesktopAppearanceJournal& j, std::string status,
                                                    std::string code, bool recovery) {
  // The revision is the one the file had when the transition began; only status, code and the
  // recovery flag tell what happened since.
  DesktopAppearanceResult r;
  r.status = std::move(status);
  r.revision = j.expected_revision;
  r.persisted = j.original_persisted;
  r.runtime = j.original_runtime;
  r.webview_should_revert = true;
  r.recovery_required = recovery;
  r.error_code = std::move(code);
  return r;
}

}  // namespace

// Describes the file as loaded, not the transition. The flag of SnapshotFromConfig picks the
// runtime form, and without it the persisted one.
DesktopAppearanceResult AppearanceResultFromState(const DesktopAppearanceConfigState& state, std::string status,
                                                  std::string code, bool revert, bool recovery) {
  DesktopAppearanceResult r;
  r.status = std::move(status);
  r.revision = state.revision;
  r.persisted = SnapshotFromConfig(state.config, false);
  r.runtime = SnapshotFromConfig(state.config, true);
  r.webview_should_revert = revert;
  r.recovery_required = recovery;
  r.error_code = std::move(code);
  return r;
}

DesktopAppearanceResult AppearanceOriginalResult(const DesktopAppearanceJournal& j, std::string status,
                                                 std::string code, bool recovery) {
  return AppearanceResultFromJournal(j, std::move(status), std::move(code), recovery);
}

DesktopAppearanceService::DesktopAppearanceService(std::function<std::string()> config_path)
    : config_path_(std::move(config_path)) {}

DesktopAppearanceService::~DesktopAppearanceService() = default;

// Takes mu_ because the operations read the hooks while they hold it; a hook therefore runs under
// that lock.
void DesktopAppearanceService::SetHooks(DesktopAppearanceHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

std::string DesktopAppearanceService::ConfigPath() const {
  return config_path_ ? config_path_() : config::UserConfigPath();
}

// Expiry is not looked at: the token counts as active until a step clears it. Takes mu_ itself, so
// it is meant for callers that do not hold it.
bool DesktopAppearanceService::HasActiveTransition() const {
  std::lock_guard lock(mu_);
  return !active_token_.empty();
}

DesktopAppearanceService::Paths DesktopAppearanceService::PathsFor(const std::string& config_path) const {
  return Paths{config_path, AppearanceJournalPath(config_path), AppearanceReceiptPath(config_path),
               AppearanceLeasePath(config_path)};
}

int64_t DesktopAppearanceService::NowLocked() const {
  if (hooks_.now_millis) return hooks_.now_millis();
  return SystemClock().Now().UnixMilli();
}

// Without a hook, 24 random bytes give a token of 48 hex digits.
Result<std::string> DesktopAppearanceService::NewTokenLocked() const {
  if (hooks_.token) return hooks_.token();
  return HexEncode(RandomBytes(24));
}

Error DesktopAppearanceService::WriteJournalLocked(const Paths& p, const DesktopAppearanceJournal& j) {
  Result<std::string> data = Marshal(Json(j));
  if (!data) return data.error();
  TRY(SecureDesktopAppearanceJournalDir(p.journal));
  if (hooks_.write_journal) return hooks_.write_journal(p.journal, *data);
  return WriteDesktopAppearancePrivateFile(p.journal, *data);
}

Error DesktopAppearanceService::RemoveJournalLocked(const Paths& p) {
  if (hooks_.remove_journal) return hooks_.remove_journal(p.journal);
  return RemoveDesktopAppearanceFile(p.journal);
}

// When exists is false there was no settings file before the transition, so undoing it removes the
// file rather than leaving an empty one.
Error DesktopAppearanceService::RestoreConfigLocked(const Paths& p, const std::string& bytes, bool exists) {
  if (hooks_.restore_config) return hooks_.restore_config(p.config, bytes, exists);
  if (exists) return WriteDesktopAppearancePrivateFile(p.config, bytes);
  return RemoveDesktopAppearanceFile(p.config);
}

Result<std::optional<DesktopAppearanceResult>> DesktopAppearanceService::Receipt(const std::string& config_path,
                                                                                 std::string_view token) {
  std::lock_guard lock(mu_);
  return ReceiptLocked(PathsFor(config_path), token);
}

// No value means there is no usable receipt, an error that the store could not be read or
// understood. Commit and abort keep the two apart: the first lets them answer from the current
// file, the second makes them ask for recovery.
Result<std::optional<DesktopAppearanceResult>> DesktopAppearanceService::ReceiptLocked(const Paths& p,
                                                                                       std::string_view token) {
  if (strings::TrimSpace(token).empty()) return std::optional<DesktopAppearanceResult>();
  Result<std::string> raw = ReadDesktopAppearancePrivateFile(p.receipts);
  if (!raw) {
    if (fileutil::IsNotExist(raw.error())) return std::optional<DesktopAppearanceResult>();
    return Fail(raw.error());
  }
  Result<Json> doc = ParseJson(*raw);
  DesktopAppearanceReceiptStore store;
  if (!doc || FromJson(*doc, &store) || store.version != 1) return Fail(kErrInvalidAppearanceReceiptStore);
  const std::string digest = AppearanceTokenDigest(token);
  const int64_t now = NowLocked();
  // The last millisecond counts: a receipt with expires_at 1000 is found at 1000 and no longer at
  // 1001.
  for (const DesktopAppearanceReceipt& r : store.receipts)
    if (r.token_digest == digest && r.expires_at >= now) return std::optional<DesktopAppearanceResult>(r.result);
  return std::optional<DesktopAppearanceResult>();
}

// Closes a transition in an order that can be resumed: the outcome goes into the journal, then
// into the receipts, and only then is the journal removed and the lease let go. If a later step
// fails, the journal stays "terminal", and a repeated commit or abort runs this again with the
// stored result. j is a copy because r may refer to the caller's own terminal_result.
DesktopAppearanceResult DesktopAppearanceService::FinalizeLocked(const Paths& p, DesktopAppearanceJournal j,
                                                                 const DesktopAppearanceResult& r) {
  const DesktopAppearanceResult unresolved = AppearanceResultFromJournal(j, "recovery_required", "recovery", true);
  j.state = "terminal";
  j.terminal_result = r;
  // The outcome could not be recorded, so the answer is recovery with the original side. The lease
  // stays held.
  if (WriteJournalLocked(p, j)) {
    active_token_.clear();
    return unresolved;
  }
  active_token_.clear();

  DesktopAppearanceReceiptStore store{1, {}};
  Result<std::string> raw = ReadDesktopAppearancePrivateFile(p.receipts);
  if (raw) {
    Result<Json> doc = ParseJson(*raw);
    // A store that cannot be understood is left as it is instead of being overwritten.
    if (!doc || FromJson(*doc, &store) || store.version != 1) return unresolved;
  } else if (!fileutil::IsNotExist(raw.error())) {
    return unresolved;
  }
  const int64_t now = NowLocked();
  const std::string digest = AppearanceTokenDigest(j.token);
  DesktopAppearanceReceiptStore next{1, {}};
  // Drops expired receipts and an earlier one for this token, so a repeated finalise leaves one
  // receipt for the transition and old ones do not pile up.
  for (DesktopAppearanceReceipt& kept : store.receipts)
    if (kept.expires_at >= now && kept.token_digest != digest) next.receipts.push_back(std::move(kept));
  next.receipts.push_back(DesktopAppearanceReceipt{digest, now + kDesktopAppearanceReceiptMillis, r});
  Result<std::string> data = Marshal(Json(next));
  if (!data || WriteDesktopAppearancePrivateFile(p.receipts, *data)) return unresolved;

  if (RemoveJournalLocked(p)) return unresolved;  // stays "terminal"; the next recovery removes it
  active_token_.clear();
  ReleaseLeaseLocked();
  return r;
}

// Undoes a save that failed or cannot be confirmed. With the original file back the transition
// ends as "failed" with cause as its code; otherwise the journal keeps the original bytes and
// waits for recovery.
DesktopAppearanceResult DesktopAppearanceService::CompensateLocked(const Paths& p, const std::string& cause,
                                                                   DesktopAppearanceJournal j) {
  if (!RestoreConfigLocked(p, j.original_config, j.original_exists))
    return FinalizeLocked(p, j, AppearanceResultFromJournal(j, "failed", cause, false));
  j.state = "recovery_required";
  j.terminal_result.reset();
  std::string code = "recovery";
  // The code "compensation" says that the journal took the new state, "recovery" that this write
  // failed as well.
  if (!WriteJournalLocked(p, j)) {
    active_token_.clear();
    code = "compensation";
  }
  return AppearanceResultFromJournal(j, "recovery_required", code, true);
}

// Answers even when the file cannot be loaded: status, code and flags are set, while revision and
// snapshots keep their defaults.
DesktopAppearanceResult DesktopAppearanceService::CurrentResultLocked(const Paths& p, const std::string& status,
                                                                      const std::string& code, bool revert,
                                                                      bool recovery) {
  Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(p.config);
  if (state) return AppearanceResultFromState(*state, status, code, revert, recovery);
  DesktopAppearanceResult r;
  r.status = status;
  r.error_code = code;
  r.webview_should_revert = revert;
  r.recovery_required = recovery;
  return r;
}

// True means the lease is held, also when an earlier call took it; false means another holder has
// it; an error means the attempt itself failed.
Result<bool> DesktopAppearanceService::TakeLeaseLocked(const Paths& p) {
  if (lease_) return true;
  DesktopAppearanceLeaseAttempt got = TRY(TryAcquireDesktopAppearanceLease(p.lease));
  if (got.busy) return false;
  lease_ = std::move(got.lease);
  return true;
}

void DesktopAppearanceService::ReleaseLeaseLocked() {
  lease_.reset();
}

}  // namespace kestrune::desktop
