// The settings pages' typed settings change. Every check that needs no lock comes
// first; then, through the App's writer locks, the locks in the one order every
// settings writer keeps (the scope's stripe, the settings write lock, the appearance
// fence, the App read lock, the user file's configuration lock), and under the last
// of them the revision compare, the change, the automatic snapshot of a risky
// domain, the save and the audit entry.
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/render.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "desktop/settings/settings_audit.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

std::string SettingsSnapshotReasonForMutationDomain(std::string_view domain) {
  if (domain == "network") return "before-network-change";
  if (domain == "sandbox") return "before-sandbox-change";
  if (domain == "permissions") return "before-permissions-change";
  return "";
}

std::string SettingsMutationRuntimeStatus(std::string_view domain) {
  return domain == "general" || domain == "updates" ? "in-sync" : "restart-required";
}

}  // namespace

struct SettingsPages::SettingsMutationOutcome {
  config::Config cfg;
  std::string revision, runtime_status, audit_status;
};

Result<SettingsDomainView> SettingsPages::MutateSettings(const SettingsMutationRequest& request) {
  AuthorizedSettingsScope scope = TRY(writes_.AuthorizeSettingsScope(request.scope));
  if (scope.kind != "global") return Fail(SettingsScopeUnavailable());
  std::optional<SettingsDomainID> domain = SettingsDomainForPage(request.page);
  if (!domain) return Fail(kErrInvalidSettingsMutationPayload);
  ValidatedSettingsMutation valid = TRY(ValidateSettingsMutationPayload(*domain, request));
  AuthorizedSettingsLocation location =
      TRY(AuthorizeSettingsMutationLocation(request.page, valid.location_field_id, request.operation, scope));
  if (strings::IsBlank(request.expected_revision)) return Fail(SettingsRevisionConflict());

  SettingsMutationOutcome outcome;
  TRY(writes_.WithSettingsWriterLocks(
      scope, scope.id, kErrSettingsConfigurationUnavailable, [&](const std::string& path) -> Error {
        return MutateSettingsLocked(request, scope, *domain, valid.field_id, path, outcome);
      }));
  // The back end speaks the language the file now holds before the page, which
  // switches on this answer, draws in it: what the page asks next (an organisation's
  // preview, a refusal, a native dialog) comes back in the language it shows, the
  // sessions and the tray with it. Following the system, that is the system's, as the
  // page takes the system's too; the setter the page calls after the save keeps the
  // sessions' answer language beside it.
  if (*domain == "general" && request.general && request.general->language && options_.follow_desktop_language)
    options_.follow_desktop_language(config::DesktopLanguage(outcome.cfg), true);
  SettingsDomainView view =
      BuildSettingsDomainView(*domain, outcome.cfg, outcome.revision, std::nullopt, scope, location);
  view.applied = true;
  view.runtime_status = outcome.runtime_status;
  view.audit_status = outcome.audit_status;
  return view;
}

Error SettingsPages::MutateSettingsLocked(const SettingsMutationRequest& request, const AuthorizedSettingsScope& scope,
                                std::string_view domain, std::string_view field_id, const std::string& path,
                                SettingsMutationOutcome& out) {
  DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
  if (state.revision != request.expected_revision) return SettingsRevisionConflict();
  DesktopUserConfig loaded = TRY(writes_.LoadDesktopUserConfigForMutationLockedAtRoot(scope.workspace_root));
  config::Config& cfg = loaded.config;

  const std::string reason = SettingsSnapshotReasonForMutationDomain(domain);
  std::optional<SettingsSnapshotPayload> captured;
  if (!reason.empty()) {
    if (!SettingsMutationFieldOwnedByDomain(domain, field_id) ||
        ValidateSettingsSnapshotRecoveryCoverage(&cfg, reason, domain, field_id)) {
      return kErrSettingsChangeNotRecoverable;
    }
    captured = CaptureSettingsSnapshotPayload(cfg);
  }
  const std::optional<SettingsSemanticValue> before = SettingsMutationSemanticValue(cfg, domain, field_id);
  const std::string before_text = config::RenderTOMLForScope(&cfg, "user");
  TRY(ApplyTypedSettingsMutation(cfg, domain, field_id, request));
  const bool unchanged = request.operation == "set"
                             ? before == SettingsMutationSemanticValue(cfg, domain, field_id)
                             : before_text == config::RenderTOMLForScope(&cfg, "user");
  if (unchanged) return kErrSettingsMutationNoChange;

  std::optional<SettingsSnapshotCreated> snapshot;
  if (captured) {
    SettingsSnapshotCreateRequest create{state.revision, reason, std::string(domain), true, std::string(field_id),
                                         *captured, true};
    snapshot = TRY(CreateSettingsSnapshotPayloadLocked(scope, create));
  }
  if (Error err = writes_.SaveDesktopUserConfig(cfg, loaded.path)) {
    if (snapshot) (void)RemoveDesktopAppearanceFile(snapshot->path);
    return err;
  }
  // An older snapshot makes room only once the change it protects is saved.
  if (snapshot && !snapshot->victim_path.empty()) (void)RemoveDesktopAppearanceFile(snapshot->victim_path);
  // The revision of the bytes the file holds now: a save into a file edited by hand
  // keeps its comments, so they are not the rendering.
  Result<std::string> saved = ReadDesktopAppearanceConfigFile(loaded.path);
  out.revision = saved ? AppearanceRevision(*saved, true) : AppearanceRevisionOfRendering(cfg);
  out.runtime_status = SettingsMutationRuntimeStatus(domain);
  out.audit_status = "recorded";
  const Time now = options_.audit_now();
  if (Error err = AppendNonAuthoritativeSettingsAudit(scope.id, domain, field_id, request.operation, out.revision,
                                                      now)) {
    out.audit_status = "unavailable";
    log::Warn("desktop: non-authoritative settings audit unavailable",
              {{"file", SettingsAuditPath()}, {"err", err}});
  }
  out.cfg = std::move(cfg);
  return {};
}

}  // namespace kestrune::desktop
