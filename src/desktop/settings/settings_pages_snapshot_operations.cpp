// The settings pages' snapshot operations and diagnostics. The locks, outermost first: the
// global scope's stripe, the settings write lock and the appearance fence (writers
// only), the App read lock (held across the locked part, so that no revalidation
// inside takes it a second time: a tab writer queued between the two would
// deadlock a writer-preferring lock), the user file's configuration lock.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/accessors.h"
#include "config/lock.h"
#include "config/roots.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshot_ids.h"
#include "desktop/settings/settings_snapshot_operations.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// The caller passes the revision in, so it must be the one of the file as last loaded. The
// readable domains are worked out from the scope on each call.
SettingsSummaryView SettingsSnapshotSummary(const std::string& revision, const AuthorizedSettingsScope& scope) {
  return SettingsSummaryView{scope.id, revision, scope.student_mode, SettingsReadableDomains(scope)};
}

// Time and scope start as 0 and an empty string. SettingsDiagnostics fills both for the whole list
// once the last item is in, so an item made here is not complete on its own.
SettingsDiagnosticItemView DiagnosticItem(std::string code, std::string severity, std::string impact,
                                          std::string action, std::string page, std::string field) {
  return SettingsDiagnosticItemView{std::move(code), std::move(severity), std::move(impact), std::move(action), 0, "",
                                    SettingsDiagnosticTargetView{std::move(page), std::move(field)}};
}

}  // namespace

// The public operations call this before they take a lock. A scope that is authorized but of
// another kind than global is still refused, since the documents are kept under the global scope's
// id alone.
Result<AuthorizedSettingsScope> SettingsPages::AuthorizeGlobalSettingsSnapshotScope(const SettingsScope& requested) {
  AuthorizedSettingsScope scope = TRY(writes_.AuthorizeSettingsScope(requested));
  if (scope.kind != "global") return Fail(SettingsScopeUnavailable());
  return scope;
}

// Runs op with the writers' locks held and hands it the path to work on. Errors from the locks,
// from the revalidation and from op itself all pass through SnapshotPublicError on the way out.
Error SettingsPages::WithSettingsSnapshotWriteLocks(const AuthorizedSettingsScope& scope,
                                                    const std::function<Error(const std::string& path)>& op) {
  return SnapshotPublicError(writes_.WithSettingsWriterLocks(
      scope, SettingsSnapshotGlobalScopeID(), kErrSettingsSnapshotStorageUnavailable,
      [&](const std::string& path) -> Error {
        // The scope was authorized before the locks were taken and may have changed during the
        // wait, so it is checked again here. If that fails, op does not run and nothing is
        // written.
        TRY(writes_.RevalidateSettingsScopeLocked(scope));
        return op(path);
      }));
}

// Takes no lock itself: the caller must already hold them, as CreateSettingsSnapshot and
// RestoreSettingsSnapshot do through WithSettingsSnapshotWriteLocks. The revision must belong to
// cfg, because the two are stored together as one state.
Result<SettingsSnapshotView> SettingsPages::CreateSettingsSnapshotLocked(const config::Config& cfg,
                                                                        const std::string& revision,
                                                                        const std::string& reason,
                                                                        const std::string& domain, bool automatic,
                                                                        const AuthorizedSettingsScope& scope,
                                                                        const std::string& trigger_field) {
  if (scope.kind != "global" || !ValidSettingsRevision(revision)) return Fail(kErrSettingsSnapshotStorageUnavailable);
  TRY(ValidateSettingsSnapshotRequest(reason, domain, automatic));
  // Only automatic snapshots must pass the recovery coverage check; one asked for by hand skips
  // it.
  if (automatic) TRY(ValidateSettingsSnapshotRecoveryCoverage(&cfg, reason, domain, trigger_field));
  SettingsSnapshotCreateRequest request{revision, reason, domain, automatic, trigger_field,
                                        CaptureSettingsSnapshotPayload(cfg), false};
  return TRY(CreateSettingsSnapshotPayloadLocked(scope, request)).view;
}

// Only reads, yet it takes the file's write lock, so that the current settings and the stored
// documents are read under one hold and the changes shown compare like with like.
Result<std::vector<SettingsSnapshotView>> SettingsPages::ListSettingsSnapshots(const SettingsScope& requested) {
  AuthorizedSettingsScope scope = TRY(AuthorizeGlobalSettingsSnapshotScope(requested));
  const std::string scope_id = SettingsSnapshotGlobalScopeID();
  SettingsScopeWriteHold stripe(scope_id);
  LockRankGuard tabs_rank(LockRank::kApp);
  auto tabs = registry_.LockForReading();
  TRY(writes_.RevalidateSettingsScopeLocked(scope));
  const std::string path = config::UserConfigPath();
  // With no user file path there is nothing to lock or read, so the call fails instead of giving
  // an empty list.
  if (path.empty()) return Fail(kErrSettingsSnapshotStorageUnavailable);
  std::vector<SettingsSnapshotView> views;
  LockRankGuard file_rank(LockRank::kConfigFile);
  TRY(SnapshotPublicError(config::WithFileWriteLock(path, [&]() -> Error {
    // The second check covers the wait for the file lock, which comes after the first one.
    TRY(writes_.RevalidateSettingsScopeLocked(scope));
    SettingsDomainState state = TRY(LoadSettingsDomainState());
    SettingsSnapshotStore store = TRY(ReadSettingsSnapshotDocuments(scope_id, false));
    const SettingsSnapshotPayload current = CaptureSettingsSnapshotPayload(state.cfg);
    // The store's views and documents run in parallel: views[i] describes documents[i]. With two
    // documents, views[0] gets the changes between the current settings and documents[0], views[1]
    // those against documents[1]. Reordering one vector without the other would attach changes to
    // the wrong snapshot.
    for (size_t i = 0; i < store.views.size(); ++i) {
      store.views[i].changes = SettingsSnapshotChanges(current, store.documents[i].settings);
      views.push_back(std::move(store.views[i]));
    }
    return {};
  })));
  return views;
}

Result<SettingsSnapshotView> SettingsPages::CreateSettingsSnapshot(const CreateSettingsSnapshotRequest& request) {
  AuthorizedSettingsScope scope = TRY(AuthorizeGlobalSettingsSnapshotScope(request.scope));
  TRY(ValidateSettingsSnapshotRequest(request.reason, request.domain, request.automatic));
  // A malformed revision gets the same conflict error as an outdated one, and gets it before any
  // lock is taken.
  if (!ValidSettingsRevision(request.expected_revision)) return Fail(SettingsRevisionConflict());
  SettingsSnapshotView view;
  TRY(WithSettingsSnapshotWriteLocks(scope, [&](const std::string& path) -> Error {
    DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
    // The comparison must happen under the locks. If the page read revision A and another writer
    // has since saved B, the call ends in a conflict and no snapshot of settings the page has not
    // seen is stored.
    if (state.revision != request.expected_revision) return SettingsRevisionConflict();
    view = TRY(CreateSettingsSnapshotLocked(state.config, state.revision, request.reason, request.domain,
                                            request.automatic, scope, ""));
    return {};
  }));
  return view;
}

// Deleting leaves the user file alone but still asks for its current revision, so a page showing
// outdated settings must reload first.
Error SettingsPages::DeleteSettingsSnapshot(const DeleteSettingsSnapshotRequest& request) {
  AuthorizedSettingsScope scope = TRY(AuthorizeGlobalSettingsSnapshotScope(request.scope));
  // The id becomes part of a file path further down, so its form is checked first.
  if (!ValidSettingsSnapshotID(request.id)) return kErrInvalidSettingsSnapshotID;
  if (!ValidSettingsRevision(request.expected_revision)) return SettingsRevisionConflict();
  return WithSettingsSnapshotWriteLocks(scope, [&](const std::string& path) -> Error {
    DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
    if (state.revision != request.expected_revision) return SettingsRevisionConflict();
    const std::string scope_id = SettingsSnapshotGlobalScopeID();
    // The document itself is not used. Reading it first makes an id that cannot be read return its
    // own error before anything is removed.
    TRY(ReadSettingsSnapshotDocument(scope_id, request.id));
    if (RemoveDesktopAppearanceFile(SettingsSnapshotPath(scope_id, request.id)))
      return kErrSettingsSnapshotStorageUnavailable;
    return {};
  });
}

// The order matters: check the revision, read the wanted document, store the current settings as
// an automatic snapshot, apply in memory, save, then load the file again. Up to the save, a
// failure leaves the user file as it was.
Result<SettingsSummaryView> SettingsPages::RestoreSettingsSnapshot(const RestoreSettingsSnapshotRequest& request) {
  AuthorizedSettingsScope scope = TRY(AuthorizeGlobalSettingsSnapshotScope(request.scope));
  if (!ValidSettingsSnapshotID(request.id)) return Fail(kErrInvalidSettingsSnapshotID);
  if (!ValidSettingsRevision(request.expected_revision)) return Fail(SettingsRevisionConflict());
  SettingsSummaryView summary;
  std::optional<std::string> restored_language;
  TRY(WithSettingsSnapshotWriteLocks(scope, [&](const std::string& path) -> Error {
    // Cleared at the start of the callback, so that only a language found in this run can reach
    // the call after the locks.
    restored_language.reset();
    DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
    if (state.revision != request.expected_revision) return SettingsRevisionConflict();
    SettingsSnapshotDocument doc = TRY(ReadSettingsSnapshotDocument(SettingsSnapshotGlobalScopeID(), request.id));
    // Two loads serve two purposes: state holds the revision and the raw bytes to put back, while
    // loaded is the configuration that is edited and saved.
    DesktopUserConfig loaded =
        TRY(writes_.LoadDesktopUserConfigForMutationLockedAtRoot(scope.workspace_root));
    // Must come before the payload is applied, while loaded.config still holds the settings about
    // to be replaced. If this snapshot cannot be stored, the restore stops here.
    TRY(CreateSettingsSnapshotLocked(loaded.config, state.revision, "before-bulk-restore", "", true, scope, ""));
    const std::string language_before = config::DesktopLanguage(loaded.config);
    // Changes only the configuration in memory. Whatever goes wrong, the caller is told that the
    // snapshot is corrupt.
    if (Error err = ApplySettingsSnapshotPayload(loaded.config, doc.settings)) {
      return err.Is(kErrSettingsSnapshotCorrupt) ? err : kErrSettingsSnapshotCorrupt;
    }
    // Set only on a real change: "en" before and "zh" after keeps "zh", while "zh" on both sides
    // leaves it empty and the language callback is not called.
    if (std::string language = config::DesktopLanguage(loaded.config); language != language_before)
      restored_language = std::move(language);
    TRY(writes_.SaveDesktopUserConfig(loaded.config, loaded.path));
    Result<DesktopAppearanceConfigState> after = LoadDesktopAppearanceConfigState(path);
    // Putting back depends on what was there: an existing file gets its raw bytes again, and a
    // file that did not exist before is removed. The caller receives the load error.
    if (!after) {
      // The file written does not load: the one from before goes back.
      (void)(state.exists ? WriteDesktopAppearancePrivateFile(path, state.raw) : RemoveDesktopAppearanceFile(path));
      return after.error();
    }
    // The revision comes from the reloaded file, so the page can send it as the expected one in
    // its next request.
    summary = SettingsSnapshotSummary(after->revision, scope);
    return {};
  }));
  // A language restored is spoken at once, as a language saved on the general page
  // is (MutateSettings): what the page asks next comes back in the language it turns
  // to on this answer, the sessions and the tray with it.
  if (restored_language && options_.follow_desktop_language) options_.follow_desktop_language(*restored_language, true);
  return summary;
}

// Unlike ListSettingsSnapshots, an unreadable configuration or snapshot store does not fail the
// call but becomes an item in the report. Errors are left for the scope, the path and the locks.
Result<SettingsDiagnosticsView> SettingsPages::SettingsDiagnostics(const SettingsScope& requested) {
  AuthorizedSettingsScope scope = TRY(AuthorizeGlobalSettingsSnapshotScope(requested));
  const std::string scope_id = SettingsSnapshotGlobalScopeID();
  SettingsScopeWriteHold stripe(scope_id);
  LockRankGuard tabs_rank(LockRank::kApp);
  auto tabs = registry_.LockForReading();
  TRY(writes_.RevalidateSettingsScopeLocked(scope));
  const std::string path = config::UserConfigPath();
  if (path.empty()) return Fail(kErrSettingsSnapshotStorageUnavailable);
  SettingsDiagnosticsView view;
  view.scope_id = scope_id;
  {
    LockRankGuard file_rank(LockRank::kConfigFile);
    TRY(SnapshotPublicError(config::WithFileWriteLock(path, [&]() -> Error {
      TRY(writes_.RevalidateSettingsScopeLocked(scope));
      // Both results are kept without TRY, so that a failure of one still lets the other be
      // reported.
      Result<SettingsDomainState> state = LoadSettingsDomainState();
      Result<SettingsSnapshotStore> store = ReadSettingsSnapshotDocuments(scope_id, false);
      view.generated_at = options_.now_millis();
      view.items.push_back(state ? DiagnosticItem("config_healthy", "info", "configuration", "review-settings",
                                                  "general", "")
                                 : DiagnosticItem("config_unreadable", "error", "configuration", "open-settings",
                                                  "general", ""));
      if (!store) {
        view.items.push_back(DiagnosticItem("snapshot_store_unsafe", "warning", "recovery",
                                            "repair-snapshot-storage", "diagnostics", "settings-snapshots"));
        view.capacity = SettingsSnapshotCapacityView{};
      } else {
        view.items.push_back(store->documents.empty()
                                 ? DiagnosticItem("snapshots_empty", "warning", "recovery", "create-snapshot",
                                                  "diagnostics", "settings-snapshots")
                                 : DiagnosticItem("snapshots_ready", "info", "recovery", "manage-snapshots",
                                                  "diagnostics", "settings-snapshots"));
        view.capacity = SettingsSnapshotCapacity(store->documents);
      }
      // Coverage can be judged only from a loaded configuration, so the report has three items
      // when it loads and two when it does not.
      if (state) {
        // Both halves are needed: settings that are covered but a store whose capacity is not
        // ready for automatic snapshots give "recovery_coverage_limited" with a warning. Capacity
        // has been set by either branch above.
        const bool ready = SettingsAutomaticRecoveryCoverageReady(state->cfg) && view.capacity.automatic_ready;
        view.items.push_back(DiagnosticItem(ready ? "recovery_coverage_ready" : "recovery_coverage_limited",
                                            ready ? "info" : "warning", "recovery", "review-recovery-coverage",
                                            "diagnostics", "settings-snapshots"));
      }
      // Has to follow the last push_back, or a later item would keep its empty time and scope.
      for (auto& item : view.items) {
        item.time = view.generated_at;
        item.scope = scope_id;
      }
      return {};
    })));
  }
  // The file lock is released by now, but the stripe and the tabs' read lock are still held. A
  // scope that no longer holds gets an error instead of the finished report.
  TRY(writes_.RevalidateSettingsScopeLocked(scope));
  return view;
}

}  // namespace kestrune::desktop
