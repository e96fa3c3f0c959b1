// The App's part of settings snapshots: creating a document with the App's hooks.
#include "desktop/app.h"
#include "desktop/settings_snapshots.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<SettingsSnapshotCreated> App::CreateSettingsSnapshotPayloadLocked(
    const AuthorizedSettingsScope& scope, const SettingsSnapshotCreateRequest& request) {
  return CreateSettingsSnapshotDocument(scope, request, *settings_snapshot_hooks_);
}

void App::SetSettingsSnapshotHooks(SettingsSnapshotHooks hooks) { *settings_snapshot_hooks_ = std::move(hooks); }

}  // namespace kestrune::desktop
