// The pieces of a runtime's move between holders that need no App: the id a
// detached copy carries, the copy itself, and giving a tab its usage record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/tabs/tab.h"

namespace kestrune::desktop {

// "detached_" and the first 8 bytes of the SHA-256 of the path, in lower-case hex:
// the same for one path always, so a detached copy's events route under it.
std::string DetachedRuntimeTabID(std::string_view session_path);

// A new holder of the tab's runtime for session_path: the same controller, sink and
// lease object, the tab's identity, settings and identities, a copy of its usage
// record; never read-only, with no build, autosave or lock state. The caller holds
// the App lock for writing.
std::shared_ptr<WorkspaceTab> CloneDetachedRuntimeTab(WorkspaceTab& tab, const std::string& session_path);

// Writes the tab's usage record now to that session's sidecar (nothing without one).
Error FlushTabRecord(WorkspaceTab& tab, std::string_view session_path);


// Makes record the tab's usage record, with the hooks through which lifecycle writes
// and shutdown reach it; returns the one it replaces. The caller holds the App lock.
std::shared_ptr<telemetry::TabTelemetry> InstallTabTelemetry(WorkspaceTab& tab,
                                                             std::shared_ptr<telemetry::TabTelemetry> record);

}  // namespace kestrune::desktop
