// Selective reject in a session: the controller keeps at most one reject service,
// bound to the session file it writes and that session's checkpoint journal, and
// builds a new one on every binding change so that an interrupted reject of the new
// session is recovered before anything else can touch its workspace.
//
//   auto reject = std::make_shared<SelectiveReject>(lease, checkpoints, workspace_root);
//   TRY(reject->Configure(resolver, session_path));   // the caller holds the lease
//   TRY(reject->ConfigureBound(resolver, bound));      // or: it takes the bound session's
//   reject->Rebind(new_path);                         // on every binding change
//   auto preview = reject->PreviewRejectHunk(tab, snapshot, hunk);
//
// The reject lock guards only the installed service and the resolver; services are
// built, retired and closed outside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/collaborators.h"
#include "control/provenance_rejector.h"
#include "provenance/reject_service.h"

namespace kestrune::control {

class BoundSession;
class CheckpointManager;

inline const Error kErrSelectiveRejectUnavailable = Error::New("selective reject is unavailable");

// "reject-bind-" and 24 hex digits of the cleaned session path: the block a session
// whose reject service cannot be built leaves on the lease.
std::string RejectBindRecoveryID(std::string_view session_path);

// The hunk operations of a session that was handed its reject service rather than
// binding its own: each is kErrSelectiveRejectUnavailable.
ProvenanceRejector& UnavailableReject();

class SelectiveReject : public RejectService, public ProvenanceRejector {
 public:
  SelectiveReject(std::shared_ptr<mutation::Lease> lease, std::shared_ptr<CheckpointManager> checkpoints,
                  std::string workspace_root);
  ~SelectiveReject() override;

  // The caller holds the writer lifecycle, the lease and the rewind lock. An empty
  // path keeps only the resolver; otherwise the service of path replaces the
  // installed one, or the error of building it leaves everything as it was.
  Error Configure(RejectResolver resolver, std::string_view session_path);
  // Configure for bound's path, taking its writer lifecycle, its lease and its rewind
  // lock in that order; the lease's error when it cannot be had, and an error without
  // a resolver.
  Error ConfigureBound(RejectResolver resolver, BoundSession& bound);

  // RejectService. Rebind builds the service of a new binding (a failure blocks the
  // lease under RejectBindRecoveryID); without a resolver it only turns the previews
  // of the installed service stale.
  std::shared_ptr<mutation::Lease> MutationLease() const override { return lease_; }
  void Rebind(std::string_view session_path) override;
  void Retire(std::string_view reason) override;
  Error Close() override;

  // Before the checkpoint journal moves to another binding: the installed service is
  // retired and every apply of it finishes its transaction with the journal it began
  // with, so the next service never judges an intent that is still being carried out.
  void RetireBeforeRebind();

  // The installed service, or none.
  std::shared_ptr<provenance::Service> rejectServiceSnapshot() const;

  // The desktop's hunk operations (ProvenanceRejector) on the service installed when
  // the call begins: a rebind may retire it meanwhile, and the service then answers
  // for itself. Without one, kErrSelectiveRejectUnavailable.
  Result<provenance::RejectResult> ApplyRejectHunk(std::string_view tab_id, std::string_view preview_id,
                                                   bool force) override;
  Result<provenance::RejectPreview> PreviewRejectHunk(std::string_view tab_id, std::string_view snapshot_id,
                                                      std::string_view hunk_id) override;
  Result<std::optional<provenance::rejectIntent>> LoadRejectIntentForRecovery() override;
  Error ResolveRejectRecovery(std::string_view recovery_id) override;
  // What recovery of an interrupted reject is told about the bound journal.
  Result<provenance::RejectRecoveryAuthority> rejectRecoveryAuthority() const;

  // Adjusts the options of every service built from now on (hooks, intent journal).
  void setServiceOptionsForTest(std::function<void(provenance::ServiceOptions&)> adjust);

 private:
  Result<std::shared_ptr<provenance::Service>> newRejectServiceForSession(
      std::string_view session_path, const provenance::RejectSnapshotResolver& resolver);
  void rebindFailed(std::string_view session_path, const std::shared_ptr<provenance::Service>& old,
                    const Error& err);
  void installRebound(std::shared_ptr<provenance::Service> built,
                      const std::shared_ptr<provenance::Service>& old);

  const std::shared_ptr<mutation::Lease> lease_;
  const std::weak_ptr<CheckpointManager> checkpoints_;
  const std::string workspace_root_;

  mutable std::shared_mutex mu_;  // guards the three below
  std::shared_ptr<provenance::Service> service_;
  provenance::RejectSnapshotResolver resolver_;
  std::function<void(provenance::ServiceOptions&)> adjust_options_;
};

}  // namespace kestrune::control
