// The appearance transition's records, the journal's validation and its files.
#include "desktop/settings/appearance_journal.h"

#include "base/filepath.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "config/load.h"
#include "config/save.h"
#include "config/setters.h"
#include "desktop/settings/settings_appearance_storage_unix.h"

namespace kestrune::desktop {

namespace {

// JSON strings must be valid text, but the original file has to come back byte for byte, so it
// travels as Base64: "a=1" with a newline becomes "YT0xCg==".
Json AppearanceJournalWriteBase64(const std::string& bytes) {
  return Json(Base64StdEncode(bytes));
}

// A missing or null key succeeds and leaves *out as it was, which is needed because the writer
// omits an empty original. A value that is not a string, or not Base64, is an error and also
// leaves *out unchanged.
Error AppearanceJournalReadBase64(const Json& object, std::string_view key, std::string* out) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("json: %s is not a string", key);
  Result<std::string> bytes = Base64StdDecode(it->get<std::string>());
  if (!bytes) return bytes.error();
  *out = std::move(*bytes);
  return {};
}

// This shape is also nested in the journal's terminalResult and in each receipt, so renaming a key
// changes the files on disk as well as the reply to the page.
constexpr auto kDesktopAppearanceResultFields = json::Fields(
    json::Field{"status", &DesktopAppearanceResult::status},
    json::Field{"revision", &DesktopAppearanceResult::revision},
    json::Field{"persisted", &DesktopAppearanceResult::persisted},
    json::Field{"runtime", &DesktopAppearanceResult::runtime},
    json::Field{"webviewShouldRevert", &DesktopAppearanceResult::webview_should_revert},
    json::Field{"recoveryRequired", &DesktopAppearanceResult::recovery_required},
    json::Field{"restartRequired", &DesktopAppearanceResult::restart_required},
    json::Field{"errorCode", &DesktopAppearanceResult::error_code, json::Omit::kEmpty});

constexpr auto kDesktopAppearanceTransitionFields =
    json::Fields(json::Field{"token", &DesktopAppearanceTransition::token, json::Omit::kEmpty},
                 json::Field{"status", &DesktopAppearanceTransition::status},
                 json::Field{"revision", &DesktopAppearanceTransition::revision},
                 json::Field{"runtime", &DesktopAppearanceTransition::runtime},
                 json::Field{"expiresAt", &DesktopAppearanceTransition::expires_at, json::Omit::kZero},
                 json::Field{"errorCode", &DesktopAppearanceTransition::error_code, json::Omit::kEmpty});

constexpr auto kBeginDesktopAppearanceRequestFields =
    json::Fields(json::Field{"scope", &BeginDesktopAppearanceRequest::scope},
                 json::Field{"expectedRevision", &BeginDesktopAppearanceRequest::expected_revision},
                 json::Field{"appearance", &BeginDesktopAppearanceRequest::appearance});

// The committed revision is left out while it is empty and the terminal result while it is unset,
// so the journal of a fresh transition has neither key.
constexpr auto kDesktopAppearanceJournalFields = json::Fields(
    json::Field{"version", &DesktopAppearanceJournal::version},
    json::Field{"state", &DesktopAppearanceJournal::state},
    json::Field{"token", &DesktopAppearanceJournal::token},
    json::Field{"scopeKey", &DesktopAppearanceJournal::scope_key},
    json::Field{"expectedRevision", &DesktopAppearanceJournal::expected_revision},
    json::Field{"committedRevision", &DesktopAppearanceJournal::committed_revision, json::Omit::kEmpty},
    json::Field{"createdAt", &DesktopAppearanceJournal::created_at},
    json::Field{"expiresAt", &DesktopAppearanceJournal::expires_at},
    json::Field{"originalExists", &DesktopAppearanceJournal::original_exists},
    json::Field{"originalConfig", &DesktopAppearanceJournal::original_config, json::Omit::kEmpty,
                &AppearanceJournalWriteBase64, &AppearanceJournalReadBase64},
    json::Field{"originalPersisted", &DesktopAppearanceJournal::original_persisted},
    json::Field{"originalRuntime", &DesktopAppearanceJournal::original_runtime},
    json::Field{"targetPersisted", &DesktopAppearanceJournal::target_persisted},
    json::Field{"targetRuntime", &DesktopAppearanceJournal::target_runtime},
    json::Field{"clientApplied", &DesktopAppearanceJournal::client_applied},
    json::Field{"terminalResult", &DesktopAppearanceJournal::terminal_result, json::Omit::kAbsent});

// A receipt identifies its transition by the token's digest, so the receipts file does not contain
// the token itself.
constexpr auto kDesktopAppearanceReceiptFields =
    json::Fields(json::Field{"tokenDigest", &DesktopAppearanceReceipt::token_digest},
                 json::Field{"expiresAt", &DesktopAppearanceReceipt::expires_at},
                 json::Field{"result", &DesktopAppearanceReceipt::result});

constexpr auto kDesktopAppearanceReceiptStoreFields =
    json::Fields(json::Field{"version", &DesktopAppearanceReceiptStore::version},
                 json::Field{"receipts", &DesktopAppearanceReceiptStore::receipts});

bool AppearanceJournalStateKnown(std::string_view state) {
  return state == "pending" || state == "committing" || state == "recovery_required" || state == "terminal";
}

// Which rule the journal breaks, or "" when it keeps them all. The reason stays in
// the program: a caller sees kErrInvalidAppearanceJournal alone.
std::string AppearanceJournalBrokenRule(const DesktopAppearanceJournal& j, const std::string& config_path) {
  // Expiry may equal creation but not precede it: created at 1000, an expiry of 1000 passes and
  // 999 breaks the rule.
  if (j.version != 1 || j.token.empty() || j.scope_key != "global" || j.expected_revision.empty() ||
      j.created_at <= 0 || j.expires_at < j.created_at)
    return "header";
  if (!AppearanceJournalStateKnown(j.state)) return "state";
  // This holds in both directions: a terminal journal must carry its result, and a journal in any
  // other state must not.
  if (j.terminal_result.has_value() != (j.state == "terminal")) return "terminal result";
  // These two states need the revision a commit aims at. The others may lack it, but one that is
  // present is still checked at the end.
  if ((j.state == "committing" || j.state == "recovery_required") && j.committed_revision.empty())
    return "committed revision";
  // A file that did not exist cannot have had bytes. The reverse is allowed: an existing but empty
  // file has original_exists set and no bytes.
  if (!j.original_exists && !j.original_config.empty()) return "original presence";
  // Ties the saved bytes to the revision the transition started from, so altered bytes are refused
  // before anything could restore them.
  if (AppearanceRevision(j.original_config, j.original_exists) != j.expected_revision) return "expected revision";
  // Without an original file the defaults stand in for it, and the snapshots below must then be
  // those of the defaults.
  Result<config::Config> original = j.original_exists
                                        ? config::DecodeForEditStrictWithoutCredentials(j.original_config)
                                        : Result<config::Config>(config::Default());
  if (!original) return "original configuration";
  // Both snapshots are recomputed from the original bytes, the persisted one with false and the
  // runtime one with true. This has to come before the target is applied, because that step
  // changes *original.
  if (SnapshotFromConfig(*original, false) != j.original_persisted ||
      SnapshotFromConfig(*original, true) != j.original_runtime)
    return "original snapshots";
  // The stored target must already be normalised: normalising it again may change nothing and must
  // yield the stored runtime side.
  auto target = NormalizeDesktopAppearanceSnapshot(j.target_persisted);
  if (!target || target->persisted != j.target_persisted || target->runtime != j.target_runtime) return "target";
  if (!j.committed_revision.empty()) {
    // Replays the commit in memory, putting the target's preferences into the decoded original; an
    // Error that tests true means they were refused.
    if (config::SetDesktopAppearancePreferences(*original, ConfigPreferences(j.target_persisted)))
      return "committed target";
    // The revision is worked out from the journal's original bytes plus the target, and must equal
    // the one recorded for the commit.
    Result<std::string> committed =
        AppearanceCommittedRevision(*original, j.original_config, j.original_exists, config_path);
    if (!committed || *committed != j.committed_revision) return "committed revision";
  }
  return "";
}

}  // namespace

// The macros tie the types to the field tables above, so a new member reaches JSON only once it is
// listed in its table.
KESTRUNE_JSON_RECORD(DesktopAppearanceResult, kDesktopAppearanceResultFields, "DesktopAppearanceResult")
KESTRUNE_WIRE_RECORD(DesktopAppearanceResult, kDesktopAppearanceResultFields, "DesktopAppearanceResult");
KESTRUNE_JSON_RECORD(DesktopAppearanceTransition, kDesktopAppearanceTransitionFields, "DesktopAppearanceTransition")
KESTRUNE_WIRE_RECORD(DesktopAppearanceTransition, kDesktopAppearanceTransitionFields, "DesktopAppearanceTransition");
KESTRUNE_JSON_RECORD(BeginDesktopAppearanceRequest, kBeginDesktopAppearanceRequestFields,
                     "BeginDesktopAppearanceRequest")
KESTRUNE_WIRE_REQUEST(BeginDesktopAppearanceRequest, kBeginDesktopAppearanceRequestFields, "BeginDesktopAppearanceRequest");
// The journal and the receipts get the JSON form alone, without a wire record, as they are shapes
// of files and not messages to the page.
KESTRUNE_JSON_RECORD(DesktopAppearanceJournal, kDesktopAppearanceJournalFields, "DesktopAppearanceJournal")
KESTRUNE_JSON_RECORD(DesktopAppearanceReceipt, kDesktopAppearanceReceiptFields, "DesktopAppearanceReceipt")
KESTRUNE_JSON_RECORD(DesktopAppearanceReceiptStore, kDesktopAppearanceReceiptStoreFields,
                     "DesktopAppearanceReceiptStore")

std::string AppearanceJournalPath(const std::string& config_path) {
  // All three paths derive from the settings file's directory: "/c/config.toml" gives
  // "/c/.kestrune-desktop-appearance.pending.json".
  return filepath::Join(filepath::Dir(config_path), ".kestrune-desktop-appearance.pending.json");
}

std::string AppearanceReceiptPath(const std::string& config_path) {
  return filepath::Join(filepath::Dir(config_path), ".kestrune-desktop-appearance.receipts.json");
}

std::string AppearanceLeasePath(const std::string& config_path) {
  // The lease has a file of its own because the journal is removed when a transition ends.
  return AppearanceJournalPath(config_path) + ".lease.lock";
}

std::string AppearanceTokenDigest(std::string_view token) {
  return Sha256Hex(token);
}

Result<std::string> AppearanceCommittedRevision(const config::Config& cfg, std::string_view raw, bool exists,
                                                const std::string& config_path) {
  // The save edits the changed keys into a file the user laid out by hand, so the
  // bytes it leaves are the edited text, not the plain rendering; the revision has to
  // be that of the same bytes or every commit of such a file would read back wrong.
  std::string text = TRY(config::UserFileSaveText(cfg, exists ? raw : std::string_view(), config_path));
  // The flag is true even when no file existed before, since after the save there is one. With
  // exists false, raw is ignored and the text is built from an empty file.
  return AppearanceRevision(text, true);
}

Error ValidateDesktopAppearanceJournal(const DesktopAppearanceJournal& journal, const std::string& config_path) {
  if (!AppearanceJournalBrokenRule(journal, config_path).empty()) return kErrInvalidAppearanceJournal;
  return {};
}

Result<DesktopAppearanceJournal> ReadDesktopAppearanceJournal(const std::string& journal_path,
                                                              const std::string& config_path, std::string* reason) {
  std::string why;
  // Pointing at a local string lets every path below write its reason without testing for null.
  if (reason == nullptr) reason = &why;
  Result<std::string> raw = ReadDesktopAppearancePrivateFile(journal_path);
  if (!raw) {
    *reason = raw.error().Text();
    return Fail(raw.error());
  }
  Result<Json> doc = ParseJson(*raw);
  DesktopAppearanceJournal j;
  if (!doc) {
    *reason = "not JSON";
    return Fail(doc.error());
  }
  if (Error err = FromJson(*doc, &j)) {
    *reason = "a field of the wrong type";
    return Fail(err);
  }
  *reason = AppearanceJournalBrokenRule(j, config_path);
  // An empty reason is the sign of success, so a caller's string is also cleared when the journal
  // is valid, whatever it held before.
  if (!reason->empty()) return Fail(kErrInvalidAppearanceJournal);
  return j;
}

}  // namespace kestrune::desktop
