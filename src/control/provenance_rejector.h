// What the desktop reaches of selective reject in a session: previews and applies of
// the rejection of one agent hunk, and the interrupted reject that blocks the
// workspace with the way to lift the block once the user accepts the file as it is.
// A session object offers it when it also derives from this interface.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kestrune::provenance {
struct RejectPreview;
struct RejectResult;
struct RejectSnapshotAuthority;
struct rejectIntent;
}  // namespace kestrune::provenance

namespace kestrune::control {

// The host's snapshot of a tab's hunk, fresh for every preview and apply.
using RejectResolver = std::function<Result<provenance::RejectSnapshotAuthority>(
    std::string_view tab_id, std::string_view snapshot_id, std::string_view hunk_id)>;

class ProvenanceRejector {
 public:
  virtual ~ProvenanceRejector() = default;
  virtual Result<provenance::RejectResult> ApplyRejectHunk(std::string_view tab_id,
                                                           std::string_view preview_id, bool force) = 0;
  virtual Result<provenance::RejectPreview> PreviewRejectHunk(std::string_view tab_id,
                                                              std::string_view snapshot_id,
                                                              std::string_view hunk_id) = 0;
  // The intent of an interrupted reject of the bound session, or none.
  virtual Result<std::optional<provenance::rejectIntent>> LoadRejectIntentForRecovery() = 0;
  // Forgets that intent and lifts the block it set; only under the blocking id.
  virtual Error ResolveRejectRecovery(std::string_view recovery_id) = 0;
};

}  // namespace kestrune::control
