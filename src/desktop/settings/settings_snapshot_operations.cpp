// The snapshot operations' records, the public error filter and the coverage check
// of the diagnostics.
#include "desktop/settings/settings_snapshot_operations.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "desktop/settings/settings_mutation_payload.h"

namespace kestrune::desktop {

namespace {

constexpr auto kCreateSettingsSnapshotRequestFields =
    json::Fields(json::Field{"scope", &CreateSettingsSnapshotRequest::scope},
                 json::Field{"reason", &CreateSettingsSnapshotRequest::reason},
                 json::Field{"domain", &CreateSettingsSnapshotRequest::domain, json::Omit::kEmpty},
                 json::Field{"expectedRevision", &CreateSettingsSnapshotRequest::expected_revision},
                 json::Field{"automatic", &CreateSettingsSnapshotRequest::automatic, json::Omit::kZero});

constexpr auto kDeleteSettingsSnapshotRequestFields =
    json::Fields(json::Field{"scope", &DeleteSettingsSnapshotRequest::scope},
                 json::Field{"id", &DeleteSettingsSnapshotRequest::id},
                 json::Field{"expectedRevision", &DeleteSettingsSnapshotRequest::expected_revision});
KESTRUNE_WIRE_REQUEST(DeleteSettingsSnapshotRequest, kDeleteSettingsSnapshotRequestFields, "SettingsSnapshotRequest");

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

KESTRUNE_JSON_RECORD(CreateSettingsSnapshotRequest, kCreateSettingsSnapshotRequestFields, "CreateSettingsSnapshotRequest")
KESTRUNE_WIRE_REQUEST(CreateSettingsSnapshotRequest, kCreateSettingsSnapshotRequestFields, "CreateSettingsSnapshotRequest");
KESTRUNE_JSON_RECORD(DeleteSettingsSnapshotRequest, kDeleteSettingsSnapshotRequestFields, "DeleteSettingsSnapshotRequest")
void to_json(Json& j, const SettingsDiagnosticTargetView& v) { json::Encode(j, v, kDiagnosticTargetFields); }
void to_json(Json& j, const SettingsDiagnosticItemView& v) { json::Encode(j, v, kDiagnosticItemFields); }
KESTRUNE_WIRE_RECORD(SettingsDiagnosticItemView, kDiagnosticItemFields, "SettingsDiagnosticItemView");
void to_json(Json& j, const SettingsDiagnosticsView& v) { json::Encode(j, v, kDiagnosticsFields); }
KESTRUNE_WIRE_RECORD(SettingsDiagnosticsView, kDiagnosticsFields, "SettingsDiagnosticsView");

Error SnapshotPublicError(const Error& err) {
  if (!err) return {};
  for (const Error& known :
       {kErrSettingsRevisionConflict, kErrSettingsSnapshotCorrupt, kErrInvalidSettingsSnapshotID,
        kErrSettingsSnapshotNotFound, kErrSettingsSnapshotRetentionFull, kErrManualSettingsSnapshotRetentionFull,
        kErrSettingsChangeNotRecoverable, kErrSettingsScopeUnavailable}) {
    if (err.Is(known)) return err;
  }
  return Error::Wrap(kErrSettingsSnapshotStorageUnavailable.Text(), {kErrSettingsSnapshotStorageUnavailable});
}

bool SettingsAutomaticRecoveryCoverageReady(const config::Config& cfg) {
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
  for (const auto& row : kRisky)
    if (ValidateSettingsSnapshotRecoveryCoverage(&cfg, row[0], row[1], row[2])) return false;
  return true;
}

}  // namespace kestrune::desktop
