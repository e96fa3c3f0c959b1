// The settings pages' part of settings snapshots: creating a document with the
// system's clock, ids and private write.
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshots.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<SettingsSnapshotCreated> SettingsPages::CreateSettingsSnapshotPayloadLocked(
    const AuthorizedSettingsScope& scope, const SettingsSnapshotCreateRequest& request) {
  return CreateSettingsSnapshotDocument(scope, request, SettingsSnapshotHooks{});
}

}  // namespace kestrune::desktop
