// The page's methods of the typed settings pages: the summary, the domain views and
// the typed change, the snapshot operations and the diagnostics.
#include "desktop/core/page_bind.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshot_operations.h"
#include "desktop/settings/settings_snapshots.h"
#include "event/event.h"

namespace kestrune::desktop {

// Each handler captures this, so the pages must outlive every call made through m. Each result
// goes through SaidSettingsPageRefusal before it is returned, so a method added here needs the
// same wrapping for its refusals to reach the page in the same form.
void SettingsPages::AddMethods(shell::Methods& m) {
  page::Bind<"SettingsSummary">(m, [this](SettingsScope scope) { return SaidSettingsPageRefusal(SettingsSummary(scope)); });
  // The handler owns the domain string, which keeps the view passed to SettingsDomain valid for
  // the whole call.
  page::Bind<"SettingsDomain">(
      m, [this](SettingsScope scope, std::string domain) { return SaidSettingsPageRefusal(SettingsDomain(scope, domain)); });
  // Decoded strictly, by the request's own decoder.
  page::Bind<"MutateSettings">(m,
                               [this](SettingsMutationRequest request) { return SaidSettingsPageRefusal(MutateSettings(request)); });
  page::Bind<"ListSettingsSnapshots">(m,
                                      [this](SettingsScope scope) { return SaidSettingsPageRefusal(ListSettingsSnapshots(scope)); });
  page::Bind<"CreateSettingsSnapshot">(
      m, [this](CreateSettingsSnapshotRequest request) { return SaidSettingsPageRefusal(CreateSettingsSnapshot(request)); });
  // Answers with an error or nothing, unlike create, which returns the snapshot's view.
  page::Bind<"DeleteSettingsSnapshot">(
      m, [this](DeleteSettingsSnapshotRequest request) { return SaidSettingsPageRefusal(DeleteSettingsSnapshot(request)); });
  // Answers with a fresh summary, whose revision the page needs for its next change.
  page::Bind<"RestoreSettingsSnapshot">(
      m, [this](RestoreSettingsSnapshotRequest request) { return SaidSettingsPageRefusal(RestoreSettingsSnapshot(request)); });
  page::Bind<"SettingsDiagnostics">(m, [this](SettingsScope scope) { return SaidSettingsPageRefusal(SettingsDiagnostics(scope)); });
}

}  // namespace kestrune::desktop
