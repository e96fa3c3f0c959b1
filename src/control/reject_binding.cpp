// The controller's side of selective reject: the session's reject service, installed
// by its owner under the bound session's locks, and the desktop's hunk operations.
#include "control/checkpoint_manager.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/selective_reject.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

Error Controller::ConfigureProvenanceReject(RejectResolver resolver) {
  if (selective_reject_) return selective_reject_->ConfigureBound(std::move(resolver), *bound_);
  return Error::New(resolver ? "configure selective reject: the session's reject service was handed over"
                             : "configure selective reject: snapshot resolver is required");
}

// A handed-over reject service keeps its own hunk operations away from the desktop.
Result<provenance::RejectResult> Controller::ApplyRejectHunk(std::string_view tab_id,
                                                             std::string_view preview_id, bool force) {
  if (!selective_reject_) return Fail(kErrSelectiveRejectUnavailable);
  return selective_reject_->ApplyHunk(tab_id, preview_id, force);
}

Result<provenance::RejectPreview> Controller::PreviewRejectHunk(std::string_view tab_id,
                                                                std::string_view snapshot_id,
                                                                std::string_view hunk_id) {
  if (!selective_reject_) return Fail(kErrSelectiveRejectUnavailable);
  return selective_reject_->PreviewHunk(tab_id, snapshot_id, hunk_id);
}

Result<std::optional<provenance::rejectIntent>> Controller::LoadRejectIntentForRecovery() {
  if (!selective_reject_) return Fail(kErrSelectiveRejectUnavailable);
  return selective_reject_->LoadIntentForRecovery();
}

Error Controller::ResolveRejectRecovery(std::string_view recovery_id) {
  if (!selective_reject_) return kErrSelectiveRejectUnavailable;
  return selective_reject_->ResolveRecovery(recovery_id);
}

}  // namespace kestrune::control
