// The App's part of settings snapshots: creating a document with the system's clock,
// ids and private write.
#include "desktop/app.h"
#include "desktop/settings_snapshots.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<SettingsSnapshotCreated> App::CreateSettingsSnapshotPayloadLocked(
    const AuthorizedSettingsScope& scope, const SettingsSnapshotCreateRequest& request) {
  return CreateSettingsSnapshotDocument(scope, request, SettingsSnapshotHooks{});
}

}  // namespace kestrune::desktop
