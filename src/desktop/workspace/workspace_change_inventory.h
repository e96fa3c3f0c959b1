// The pieces of a tab's change list that the App puts together: the checkpoint
// binding a list is computed under, the ids that tie a snapshot to its root, journal
// and controller, and the points where tests stop or replace a step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/session_api.h"

namespace kestrune::desktop {

inline const Error kErrWorkspaceGitProbeRootMismatch = Error::New("workspace Git probe root identity mismatch");
inline const Error kErrRejectAuthorityIdentifiers =
    Error::New("selective reject authority identifiers are incomplete");
inline const Error kErrRejectSnapshotStaleAfterRootOpen =
    Error::New("selective reject snapshot is stale after root open");

// The controller's own binding when it reads provenance, else the legacy one built
// from its checkpoint list (or, without a controller, an empty "workspace-only" one).
control::CheckpointProvenanceSnapshot WorkspaceCheckpointBinding(const control::SessionAPI* ctrl,
                                                                 const control::ProvenanceReader* reader,
                                                                 std::string_view base, std::string_view identity);
// Both current and of one controller epoch, journal generation and session.
bool SameWorkspaceCheckpointBinding(const control::CheckpointProvenanceSnapshot& a,
                                    const control::CheckpointProvenanceSnapshot& b);

// "workspace-" and 32 hex digits of the root, session, epoch and generation.
std::string WorkspaceSnapshotCacheID(std::string_view root_token, std::string_view session_id, uint64_t epoch,
                                     uint64_t generation);
// "controller-" and 32 hex digits of the controller's type and its object sequence
// (not its address, which a successor can reuse); "" without a controller.
std::string WorkspaceControllerBootID(const control::SessionAPI* ctrl);

}  // namespace kestrune::desktop
