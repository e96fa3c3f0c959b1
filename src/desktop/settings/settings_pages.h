// The typed settings pages for the page: the summary and domain views, the typed
// change of one setting (or the restore of a field or a whole domain), the snapshot
// operations and the diagnostics, all of the global scope. It owns nothing of the
// settings themselves: the settings scopes and the one write path with its locks
// (the stripe, the settings write lock, the appearance fence, the App read lock, the
// user file's lock) are the settings writes', handed to it, and the App lock is the tab
// registry's mutex.
//
//   SettingsPages& pages = app.settings().pages();
//   SettingsDomainView view = TRY(pages.SettingsDomain(scope, "general"));
//   TRY(pages.MutateSettings(request));  // request.expected_revision = view.revision
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/settings/settings_snapshot_operations.h"
#include "platform/shell/bridge.h"

namespace kestrune::config {
struct Config;
}  // namespace kestrune::config

namespace kestrune::desktop {

struct SettingsCurrentSessionModelView;
struct SettingsDomainView;
struct SettingsMutationRequest;
struct SettingsSummaryView;
class SettingsWrites;
class TabRegistry;

class SettingsPages {
 public:
  struct Options {
    // The diagnostics' time and the audit's, from the settings mutation clock (a test's
    // once set, the system's otherwise).
    std::function<int64_t()> now_millis;
    std::function<Time()> audit_now;
    // Told the desktop language the general page's read found in the file, or one a
    // typed change or a restored snapshot saved there (saved: taken even where the
    // back end speaks it already); may be empty. SettingsSetters::FollowDesktopLanguage.
    std::function<void(std::string_view found, bool saved)> follow_desktop_language;
  };
  // writes gives the settings scopes and the write path; registry's mutex is the App lock.
  SettingsPages(SettingsWrites& writes, TabRegistry& registry, Options options);
  SettingsPages(const SettingsPages&) = delete;
  SettingsPages& operator=(const SettingsPages&) = delete;

  // The settings pages' summary and domain views (settings_pages_domains.cpp), for the
  // global scope only: each reads the user file without a settings lock and answers
  // only when the scope still holds at the end. The current-session model is the
  // active tab's, read under its controller lock (then the App lock inside it).
  Result<SettingsSummaryView> SettingsSummary(const SettingsScope& scope);
  Result<SettingsDomainView> SettingsDomain(const SettingsScope& scope, std::string_view domain);
  Result<SettingsCurrentSessionModelView> SettingsSessionModelSnapshot(const AuthorizedSettingsScope& scope);
  // Stores one settings snapshot document of the global scope (settings_snapshots.h)
  // for a caller holding the user file's configuration lock and the settings write lock.
  Result<SettingsSnapshotCreated> CreateSettingsSnapshotPayloadLocked(const AuthorizedSettingsScope& scope,
                                                                      const SettingsSnapshotCreateRequest& request);
  // The typed change of one setting, or the restore of a field or a whole domain, of
  // the global settings (settings_pages_mutations.cpp): checked against the revision
  // the page read, under the stripe, the settings write lock, the appearance fence,
  // the App read lock and the user file's configuration lock, in that order; a risky
  // domain is snapshotted first. No tab is rebuilt.
  Result<SettingsDomainView> MutateSettings(const SettingsMutationRequest& request);
  // Settings snapshots for the page (settings_pages_snapshot_operations.cpp), global
  // scope only. Listing and diagnostics wait only for the stripe and the file lock;
  // create, delete and restore also hold the settings write lock and pass the
  // appearance fence. A restore first snapshots what it overwrites ("before-bulk-
  // restore") and puts the old bytes back when the new file does not load; it
  // changes no running tab.
  Result<std::vector<SettingsSnapshotView>> ListSettingsSnapshots(const SettingsScope& scope);
  Result<SettingsSnapshotView> CreateSettingsSnapshot(const CreateSettingsSnapshotRequest& request);
  Error DeleteSettingsSnapshot(const DeleteSettingsSnapshotRequest& request);
  Result<SettingsSummaryView> RestoreSettingsSnapshot(const RestoreSettingsSnapshotRequest& request);
  Result<SettingsDiagnosticsView> SettingsDiagnostics(const SettingsScope& scope);

  // Runs just before a settings read confirms its scope for the last time; for tests.
  void SetSettingsReadBeforeRevalidate(std::function<void()> hook) {
    settings_read_before_revalidate_ = std::move(hook);
  }

  // Adds the page's methods to m (settings_pages_domains_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  struct SettingsMutationOutcome;
  Result<AuthorizedSettingsScope> AuthorizeGlobalSettingsSnapshotScope(const SettingsScope& requested);
  Result<SettingsSnapshotView> CreateSettingsSnapshotLocked(const config::Config& cfg, const std::string& revision,
                                                           const std::string& reason, const std::string& domain,
                                                           bool automatic, const AuthorizedSettingsScope& scope,
                                                           const std::string& trigger_field);
  // The locks of a snapshot write around op, which runs under the file lock with the
  // scope revalidated; its error passes SnapshotPublicError.
  Error WithSettingsSnapshotWriteLocks(const AuthorizedSettingsScope& scope,
                                       const std::function<Error(const std::string& path)>& op);
  Error MutateSettingsLocked(const SettingsMutationRequest& request, const AuthorizedSettingsScope& scope,
                             std::string_view domain, std::string_view field_id, const std::string& path,
                             SettingsMutationOutcome& out);
  Error RevalidateSettingsRead(const AuthorizedSettingsScope& scope) const;

  SettingsWrites& writes_;
  TabRegistry& registry_;
  Options options_;
  std::function<void()> settings_read_before_revalidate_;
};

}  // namespace kestrune::desktop
