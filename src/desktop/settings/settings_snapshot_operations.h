// What the settings pages ask of settings snapshots: list, create, delete and
// restore, and the diagnostics page's view of the store and of how well automatic
// snapshots protect the risky settings. Only the global scope is served; the page's
// last revision is checked under the user file's configuration lock; and only the
// store's own errors reach the page, every other failure reads "settings snapshot
// storage is unavailable".
//
//   SettingsSummaryView after = TRY(app.settings().pages().RestoreSettingsSnapshot({scope, id, revision}));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_snapshots.h"

namespace kestrune::desktop {

struct CreateSettingsSnapshotRequest {
  SettingsScope scope;            // "scope"
  std::string reason;             // "reason"
  std::string domain;             // "domain", may be left out
  std::string expected_revision;  // "expectedRevision"
  bool automatic = false;         // "automatic", may be left out
};
struct DeleteSettingsSnapshotRequest {
  SettingsScope scope;
  std::string id, expected_revision;
};
using RestoreSettingsSnapshotRequest = DeleteSettingsSnapshotRequest;

struct SettingsDiagnosticTargetView {
  std::string page, field_id;  // "page", "fieldId" (omitted when empty)
};
struct SettingsDiagnosticItemView {
  std::string code, severity, impact, action;
  int64_t time = 0;
  std::string scope;
  SettingsDiagnosticTargetView target;
};
struct SettingsDiagnosticsView {
  std::string scope_id;
  int64_t generated_at = 0;
  std::vector<SettingsDiagnosticItemView> items;
  SettingsSnapshotCapacityView capacity;
};

void to_json(Json& j, const CreateSettingsSnapshotRequest& v);
Error FromJson(const Json& j, CreateSettingsSnapshotRequest* out);
void to_json(Json& j, const DeleteSettingsSnapshotRequest& v);
Error FromJson(const Json& j, DeleteSettingsSnapshotRequest* out);
void to_json(Json& j, const SettingsDiagnosticTargetView& v);
void to_json(Json& j, const SettingsDiagnosticItemView& v);
void to_json(Json& j, const SettingsDiagnosticsView& v);

// The store's own errors and the revision and scope refusals as they are; any other
// error becomes one that reads exactly "settings snapshot storage is unavailable".
Error SnapshotPublicError(const Error& err);

// A settings page's refusal as the page receives it: the settings' and the snapshots'
// own refusals in the interface's language, kept so a notice turns with the language,
// and the one the page acts on of its kind. A refusal another step already said, or
// put in words of its own, comes as it was.
Error SaidSettingsPageRefusal(Error err);
template <class T>
Result<T> SaidSettingsPageRefusal(Result<T> r) {
  if (!r) return Fail(SaidSettingsPageRefusal(std::move(r.error())));
  return r;
}

// The ten reason, domain and field triples of the risky settings all pass the
// recovery coverage of cfg.
bool SettingsAutomaticRecoveryCoverageReady(const config::Config& cfg);

}  // namespace kestrune::desktop
