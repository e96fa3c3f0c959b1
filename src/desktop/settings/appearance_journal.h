// Appearance changes that survive a crash. A change of the desktop's appearance is a
// two-phase transaction with the page: begin records it in a journal beside the user
// settings file, the page shows it and acknowledges, commit saves config.toml. Every
// path ends in finalising (outcome recorded in the journal, a receipt kept for 600
// seconds under the token's digest, the journal removed, the lease released) or in
// compensating (the original config.toml put back first). A journal left behind by a
// crash or a page that went away is closed by recovery: at start-up, before every
// settings write and inside the operations themselves; a change counts only once its
// journal reached "terminal".
//
//   DesktopAppearanceTransition t = TRY(service.Begin(request));   // "pending", token
//   TRY(service.Acknowledge(t.token));                              // the page shows it
//   DesktopAppearanceResult r = TRY(service.Commit(t.token));      // "applied", or why not
//
// The journal, the receipts and the lease file are private files
// (settings_appearance_storage_unix.h) in the configuration home. The journal holds
// config.toml whole, as that file itself does, and none of the three is ever logged.
//
// Locks, outermost first: the App's settings write lock (held by every caller but the
// start-up gate), the service's own lock, the appearance lease, the configuration
// file lock. No method takes the App lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/core/services.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings_appearance_lease_unix.h"

namespace kestrune::desktop {

// A transition is open, in another process (its lease is busy) or in this App (the
// settings-write gate); recognised by identity.
inline const Error kErrDesktopAppearanceTransitionActive = Error::New("desktop appearance transition is active");
inline const Error kErrDesktopAppearanceRecoveryRequired = Error::New("desktop appearance recovery is required");
// The page's name for that refusal (the error reply's kind): it says what the person
// does to recover, without reading the words.
inline constexpr std::string_view kDesktopAppearanceRecoveryRequiredReply = "recovery-required";
inline const Error kErrInvalidAppearanceJournal = Error::New("invalid appearance journal");
inline const Error kErrInvalidAppearanceReceiptStore = Error::New("invalid appearance receipt store");

inline constexpr int64_t kDesktopAppearanceTransitionMillis = 120000;
inline constexpr int64_t kDesktopAppearanceReceiptMillis = 600000;

// The outcome of a commit or an abort, as the page receives it.
struct DesktopAppearanceResult {
  std::string status;  // "applied", "conflict", "validation", "expired", "failed", "aborted", "recovery_required"
  std::string revision;
  DesktopAppearanceSnapshot persisted;
  DesktopAppearanceSnapshot runtime;
  bool webview_should_revert = false;
  bool recovery_required = false;
  bool restart_required = false;
  std::string error_code;  // omitted when empty
  bool operator==(const DesktopAppearanceResult&) const = default;
};
void to_json(Json& j, const DesktopAppearanceResult& v);
Error FromJson(const Json& j, DesktopAppearanceResult* out);

// The answer to a begin.
struct DesktopAppearanceTransition {
  std::string token;   // omitted when empty
  std::string status;  // "pending", "busy", "conflict", "validation", "failed", "recovery_required"
  std::string revision;
  DesktopAppearanceSnapshot runtime;
  int64_t expires_at = 0;  // Unix milliseconds, omitted when 0
  std::string error_code;  // omitted when empty
};
void to_json(Json& j, const DesktopAppearanceTransition& v);
Error FromJson(const Json& j, DesktopAppearanceTransition* out);

struct BeginDesktopAppearanceRequest {
  SettingsScope scope;
  std::string expected_revision;
  DesktopAppearanceSnapshot appearance;
};
void to_json(Json& j, const BeginDesktopAppearanceRequest& v);
Error FromJson(const Json& j, BeginDesktopAppearanceRequest* out);

// The journal of one transition; times are Unix milliseconds.
struct DesktopAppearanceJournal {
  int64_t version = 0;
  std::string state;  // "pending", "committing", "recovery_required", "terminal"
  std::string token;
  std::string scope_key;
  std::string expected_revision;
  std::string committed_revision;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  bool original_exists = false;
  std::string original_config;  // the exact bytes; Base64 in the file
  DesktopAppearanceSnapshot original_persisted;
  DesktopAppearanceSnapshot original_runtime;
  DesktopAppearanceSnapshot target_persisted;
  DesktopAppearanceSnapshot target_runtime;
  bool client_applied = false;
  std::optional<DesktopAppearanceResult> terminal_result;
};
void to_json(Json& j, const DesktopAppearanceJournal& v);
Error FromJson(const Json& j, DesktopAppearanceJournal* out);

struct DesktopAppearanceReceipt {
  std::string token_digest;
  int64_t expires_at = 0;
  DesktopAppearanceResult result;
};
struct DesktopAppearanceReceiptStore {
  int64_t version = 0;
  std::vector<DesktopAppearanceReceipt> receipts;
};
void to_json(Json& j, const DesktopAppearanceReceipt& v);
Error FromJson(const Json& j, DesktopAppearanceReceipt* out);
void to_json(Json& j, const DesktopAppearanceReceiptStore& v);
Error FromJson(const Json& j, DesktopAppearanceReceiptStore* out);

// The three files beside the user settings file at config_path.
std::string AppearanceJournalPath(const std::string& config_path);
std::string AppearanceReceiptPath(const std::string& config_path);
std::string AppearanceLeasePath(const std::string& config_path);

// SHA-256 of the token's text, 64 lower-case hex digits.
std::string AppearanceTokenDigest(std::string_view token);

// The revision config.toml has once a commit saved cfg over the file that held raw
// (exists false: no file): the revision of exactly the bytes that save writes.
Result<std::string> AppearanceCommittedRevision(const config::Config& cfg, std::string_view raw, bool exists,
                                                const std::string& config_path);

// Whether the journal agrees with itself: its original bytes, their revision and
// snapshots, its normalised target and the revision committing it gives; else
// kErrInvalidAppearanceJournal.
Error ValidateDesktopAppearanceJournal(const DesktopAppearanceJournal& journal, const std::string& config_path);
// The private-file read, the decoding and the validation; a missing file is the
// read's own error (fileutil::IsNotExist). With reason set, a failure also says in
// words what was wrong (never the journal's content), for the log.
Result<DesktopAppearanceJournal> ReadDesktopAppearanceJournal(const std::string& journal_path,
                                                              const std::string& config_path,
                                                              std::string* reason = nullptr);

// The result shapes: a configuration state's (its revision and snapshots), and the
// original one (the journal's original side, "webviewShouldRevert" set).
DesktopAppearanceResult AppearanceResultFromState(const DesktopAppearanceConfigState& state, std::string status,
                                                  std::string code, bool revert, bool recovery);
DesktopAppearanceResult AppearanceOriginalResult(const DesktopAppearanceJournal& j, std::string status,
                                                 std::string code, bool recovery);

// The replaceable steps of the service: each unset in the program. They are where
// tests put the clock, the token source and the faults between the steps.
struct DesktopAppearanceHooks {
  std::function<int64_t()> now_millis;
  std::function<Result<std::string>()> token;
  std::function<Error(const config::Config&, const std::string& path)> save_config;
  std::function<Error(const std::string& path, std::string bytes, bool exists)> restore_config;
  std::function<Error(const std::string& path, std::string_view data)> write_journal;
  std::function<Error(const std::string& path)> remove_journal;
  std::function<Error()> before_config_cas;
  std::function<Error()> before_config_save;
  std::function<Error()> after_config_save;
};

// The program's appearance service: the start-up gate, the settings-write recovery
// and the five operations of the page, over the user settings file config_path()
// names ("" when there is no configuration home).
class DesktopAppearanceService final : public AppearanceRecovery {
 public:
  explicit DesktopAppearanceService(std::function<std::string()> config_path = nullptr);
  ~DesktopAppearanceService() override;

  void SetHooks(DesktopAppearanceHooks hooks);
  DesktopAppearanceService* Operations() override { return this; }

  // Once per service: the complete recovery; a failure (anything but a busy lease)
  // closes the gate with kErrDesktopAppearanceRecoveryRequired for its whole life.
  Error EnsureStartupRecovery() override;
  // The complete recovery under the lease and the file lock of path: nil,
  // kErrDesktopAppearanceTransitionActive (another process holds the lease),
  // kErrDesktopAppearanceRecoveryRequired, or the file lock's error.
  Error RecoverLocked(const std::string& user_config_path) override;
  bool HasActiveTransition() const override;

  Result<DesktopAppearanceView> View(const SettingsScope& scope);
  Result<DesktopAppearanceTransition> Begin(const BeginDesktopAppearanceRequest& request);
  Error Acknowledge(std::string_view token);
  Result<DesktopAppearanceResult> Commit(std::string_view token);
  Result<DesktopAppearanceResult> Abort(std::string_view token);

  // The receipt of a recent transition (nullopt: none), or the store's error.
  Result<std::optional<DesktopAppearanceResult>> Receipt(const std::string& config_path, std::string_view token);

 private:
  struct Paths {
    std::string config, journal, receipts, lease;
  };
  Paths PathsFor(const std::string& config_path) const;
  int64_t NowLocked() const;
  Result<std::string> NewTokenLocked() const;
  Error WriteJournalLocked(const Paths& p, const DesktopAppearanceJournal& j);
  Error RemoveJournalLocked(const Paths& p);
  Error RestoreConfigLocked(const Paths& p, const std::string& bytes, bool exists);
  Result<std::optional<DesktopAppearanceResult>> ReceiptLocked(const Paths& p, std::string_view token);
  DesktopAppearanceResult FinalizeLocked(const Paths& p, DesktopAppearanceJournal j, const DesktopAppearanceResult& r);
  DesktopAppearanceResult CompensateLocked(const Paths& p, const std::string& cause, DesktopAppearanceJournal j);
  DesktopAppearanceResult CurrentResultLocked(const Paths& p, const std::string& status, const std::string& code,
                                              bool revert, bool recovery);
  // Takes the lease into lease_ when none is held: true when held afterwards, false
  // when busy.
  Result<bool> TakeLeaseLocked(const Paths& p);
  void ReleaseLeaseLocked();
  Error RecoverJournalLocked(const Paths& p, DesktopAppearanceJournal j);
  Error RecoverConfigLocked(const Paths& p);
  Error RecoverCompleteLocked(const Paths& p);
  Result<DesktopAppearanceTransition> BeginConfigLocked(const Paths& p, const SettingsScope& scope,
                                                        const BeginDesktopAppearanceRequest& request);
  Error AcknowledgeConfigLocked(const Paths& p, std::string_view token);
  Result<DesktopAppearanceResult> CommitConfigLocked(const Paths& p, std::string_view token);
  Result<DesktopAppearanceResult> CommitPendingLocked(const Paths& p, DesktopAppearanceJournal j);
  Result<DesktopAppearanceResult> AbortConfigLocked(const Paths& p, std::string_view token);
  std::string ConfigPath() const;

  std::function<std::string()> config_path_;
  mutable std::mutex mu_;  // every field below
  DesktopAppearanceHooks hooks_;
  std::string active_token_;
  std::unique_ptr<DesktopAppearanceLease> lease_;
  std::once_flag startup_once_;
  Error startup_err_;
  bool journal_failure_logged_ = false;
};

}  // namespace kestrune::desktop
