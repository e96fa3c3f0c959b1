// The snapshot operations' records, the public error filter and the coverage check
// of the diagnostics.
#include "desktop/settings/settings_snapshot_operations.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

// An empty domain and a false automatic are left out when encoding, so a plain manual request
// travels with three keys: scope, reason and expectedRevision.
constexpr auto kCreateSettingsSnapshotRequestFields =
    json::Fields(json::Field{"scope", &CreateSettingsSnapshotRequest::scope},
                 json::Field{"reason", &CreateSettingsSnapshotRequest::reason},
                 json::Field{"domain", &CreateSettingsSnapshotRequest::domain, json::Omit::kEmpty},
                 json::Field{"expectedRevision", &CreateSettingsSnapshotRequest::expected_revision},
                 json::Field{"automatic", &CreateSettingsSnapshotRequest::automatic, json::Omit::kZero});

// RestoreSettingsSnapshotRequest is an alias of this request, so a key renamed here changes the
// restore call as well as the delete call.
constexpr auto kDeleteSettingsSnapshotRequestFields =
    json::Fields(json::Field{"scope", &DeleteSettingsSnapshotRequest::scope},
                 json::Field{"id", &DeleteSettingsSnapshotRequest::id},
                 json::Field{"expectedRevision", &DeleteSettingsSnapshotRequest::expected_revision});
KESTRUNE_WIRE_REQUEST(DeleteSettingsSnapshotRequest, kDeleteSettingsSnapshotRequestFields, "SettingsSnapshotRequest");

// An empty field_id drops the key, so a target that means a whole page encodes as {"page":
// "general"} with no fieldId beside it.
constexpr auto kDiagnosticTargetFields =
    json::Fields(json::Field{"page", &SettingsDiagnosticTargetView::page},
                 json::Field{"fieldId", &SettingsDiagnosticTargetView::field_id, json::Omit::kEmpty});

constexpr auto kDiagnosticItemFields = json::Fields(
    json::Field{"code", &SettingsDiagnosticItemView::code}, json::Field{"severity", &SettingsDiagnosticItemView::severity},
    json::Field{"impact", &SettingsDiagnosticItemView::impact}, json::Field{"action", &SettingsDiagnosticItemView::action},
    json::Field{"time", &SettingsDiagnosticItemView::time}, json::Field{"scope", &SettingsDiagnosticItemView::scope},
    json::Field{"target", &SettingsDiagnosticItemView::target});

constexpr auto kDiagnosticsFields = json::Fields(json::Field{"scopeId", &SettingsDiagnosticsView::scope_id},
                                                 json::Field{"generatedAt", &SettingsDiagnosticsView::generated_at},
                                                 json::Field{"items", &SettingsDiagnosticsView::items},
                                                 json::Field{"capacity", &SettingsDiagnosticsView::capacity});

}  // namespace

// The header declares to_json and FromJson for both request types, and these macros supply them.
// The diagnostics views below have a to_json alone, because they travel one way, to the page.
KESTRUNE_JSON_RECORD(CreateSettingsSnapshotRequest, kCreateSettingsSnapshotRequestFields, "CreateSettingsSnapshotRequest")
KESTRUNE_WIRE_REQUEST(CreateSettingsSnapshotRequest, kCreateSettingsSnapshotRequestFields, "CreateSettingsSnapshotRequest");
KESTRUNE_JSON_RECORD(DeleteSettingsSnapshotRequest, kDeleteSettingsSnapshotRequestFields, "DeleteSettingsSnapshotRequest")
void to_json(Json& j, const SettingsDiagnosticTargetView& v) { json::Encode(j, v, kDiagnosticTargetFields); }
void to_json(Json& j, const SettingsDiagnosticItemView& v) { json::Encode(j, v, kDiagnosticItemFields); }
KESTRUNE_WIRE_RECORD(SettingsDiagnosticItemView, kDiagnosticItemFields, "SettingsDiagnosticItemView");
void to_json(Json& j, const SettingsDiagnosticsView& v) { json::Encode(j, v, kDiagnosticsFields); }
KESTRUNE_WIRE_RECORD(SettingsDiagnosticsView, kDiagnosticsFields, "SettingsDiagnosticsView");

// Keeps an error whose chain holds one of the listed refusals and replaces the rest.
// kErrSettingsConfigurationUnavailable is not on the list, although SaidSettingsPageRefusal has
// words for it, so here it would turn into the storage refusal.
Error SnapshotPublicError(const Error& err) {
  if (!err) return {};
  for (const Error& known :
       {kErrSettingsRevisionConflict, kErrSettingsSnapshotCorrupt, kErrInvalidSettingsSnapshotID,
        kErrSettingsSnapshotNotFound, kErrSettingsSnapshotRetentionFull, kErrManualSettingsSnapshotRetentionFull,
        kErrSettingsChangeNotRecoverable, kErrSettingsScopeUnavailable}) {
    // Returns err rather than known, so a refusal wrapped with more detail, such as a corrupt
    // snapshot with its reason, keeps its longer text.
    if (err.Is(known)) return err;
  }
  // The text of err is dropped here, so its details do not travel on. The result has the exact
  // words of the storage refusal and also wraps it, and SaidSettingsPageRefusal needs both to find
  // its row.
  return Error::Wrap(kErrSettingsSnapshotStorageUnavailable.Text(), {kErrSettingsSnapshotStorageUnavailable});
}

// Looks the refusal up in a table and swaps in its translated text. The revision conflict and the
// scope refusal have no row, so they leave as they came in.
Error SaidSettingsPageRefusal(Error err) {
  struct Row {
    const Error* refusal;
    const i18n::Text* words;
    std::string_view kind;
  };
  // The rows hold addresses, so texts and errors are read where they live at the time of the call.
  // An empty kind means the reply gets no kind; the first row is the one that has it.
  static const Row kRows[] = {
      {&kErrSettingsChangeNotRecoverable, &i18n::text::kSettingsChangeNotRecoverable, kSettingsChangeNotRecoverableReply},
      {&kErrSettingsConfigurationUnavailable, &i18n::text::kSettingsConfigurationUnavailable, {}},
      {&kErrInvalidSettingsSnapshotID, &i18n::text::kInvalidSettingsSnapshotID, {}},
      {&kErrSettingsSnapshotNotFound, &i18n::text::kSettingsSnapshotNotFound, {}},
      {&kErrSettingsSnapshotCorrupt, &i18n::text::kSettingsSnapshotCorrupt, {}},
      {&kErrSettingsSnapshotRetentionFull, &i18n::text::kSettingsSnapshotRetentionFull, {}},
      {&kErrManualSettingsSnapshotRetentionFull, &i18n::text::kManualSettingsSnapshotRetentionFull, {}},
      {&kErrSettingsSnapshotStorageUnavailable, &i18n::text::kSettingsSnapshotStorageUnavailable, {}},
  };
  if (!err) return err;
  for (const Row& row : kRows) {
    // Only the refusal in its own English words: one another step wrapped in words
    // of its own (a corrupt snapshot with its reason) keeps them.
    if (err.Text() != row.refusal->Text() || !err.Is(*row.refusal)) continue;
    // The refusal is passed along with the words so that the answer can still be recognised with
    // Is after its text has changed language.
    Error said = i18n::SayKeptKind(*row.words, *row.refusal);
    return row.kind.empty() ? said : shell::WithReplyKind(std::move(said), row.kind);
  }
  return err;
}

// Tries the triples in order and stops at the first refusal. The caller learns that something is
// not covered, but not which field.
bool SettingsAutomaticRecoveryCoverageReady(const config::Config& cfg) {
  // The columns are the snapshot reason, the settings domain and the field id, in the order the
  // validation takes them. Reason and domain must belong together: before-network-change goes with
  // network, not with sandbox.
  static constexpr std::string_view kRisky[][3] = {
      {"before-permissions-change", "permissions", "permissions-mode"},
      {"before-permissions-change", "permissions", "permissions-allow"},
      {"before-permissions-change", "permissions", "permissions-ask"},
      {"before-permissions-change", "permissions", "permissions-deny"},
      {"before-sandbox-change", "sandbox", "sandbox-bash"},
      {"before-sandbox-change", "sandbox", "sandbox-network"},
      {"before-sandbox-change", "sandbox", "sandbox-shell"},
      {"before-network-change", "network", "network-proxy-mode"},
      {"before-network-change", "network", "network-type"},
      {"before-network-change", "network", "network-port"},
  };
  // The validation returns an Error, which tests true when it holds a refusal, so a true condition
  // here means the field is not covered.
  for (const auto& row : kRisky)
    if (ValidateSettingsSnapshotRecoveryCoverage(&cfg, row[0], row[1], row[2])) return false;
  return true;
}

}  // namespace kestrune::desktop
