/*
 * Keeps at most one provenance service installed for the bound session and hands the hunk preview,
 * apply and recovery calls to it. Configure stores the resolver and installs the first service;
 * Rebind uses that stored resolver to build another when the session path changes. Both retire the
 * service they are replacing before the new one becomes visible, then swap the pointer under mu_.
 * That mutex guards service_, resolver_ and adjust_options_, and calls into a service are made
 * with it released, on a shared_ptr copied beforehand. A rebind that cannot build its service
 * leaves none installed and blocks the mutation lease.
 */
#include "control/selective_reject.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "checkpoint/store.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "i18n/shown.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

// Said to the person in the interface's language (the changes panel shows it), and
// still kErrSelectiveRejectUnavailable by its cause for the callers that ask.
Error SelectiveRejectUnavailable() {
  const std::string said(i18n::Say(i18n::text::kSelectiveRejectUnavailable));
  // Where the language's words equal the constant's own, the constant goes back unwrapped.
  if (said == kErrSelectiveRejectUnavailable.Text()) return kErrSelectiveRejectUnavailable;
  return Error::Wrap(said, {kErrSelectiveRejectUnavailable});
}

using provenance::Service;

// The session's checkpoint directory, where its reject intent lives.
std::string checkpointDirOf(std::string_view session_path) {
  // "/w/tab.jsonl" gives "/w/tab.ckpt", and so does "/w/tab", which has no suffix to drop. An
  // empty path stays empty so that the caller can refuse it instead of getting a bare ".ckpt".
  if (session_path.empty()) return "";
  std::string_view base = session_path;
  if (base.ends_with(".jsonl")) base.remove_suffix(6);
  return std::string(base) + ".ckpt";
}

// Reads the manager's state afresh on each call, so the answer follows the checkpoint binding of
// that moment and not the one a service was built under. A missing manager, a binding that is not
// current, a blank identity or another root each fail with their own error; no partial authority
// is returned.
Result<provenance::RejectRecoveryAuthority> recoveryAuthorityOf(const std::weak_ptr<CheckpointManager>& weak,
                                                                std::string_view workspace_root) {
  auto checkpoints = weak.lock();
  if (!checkpoints) return Fail(Error::New("selective reject recovery controller is unavailable"));
  CheckpointProvenanceSnapshot snap = checkpoints->provenanceSnapshot();
  if (!snap.Current) return Fail(Error::New("selective reject recovery checkpoint binding changed"));
  const std::string root(strings::TrimSpace(workspace_root));
  const checkpoint::JournalView& journal = snap.Journal;
  if (root.empty() || strings::TrimSpace(journal.root_identity).empty() ||
      strings::TrimSpace(journal.session_id).empty()) {
    return Fail(Error::New("selective reject recovery checkpoint authority is incomplete"));
  }
  // Both sides are cleaned for the comparison only; the authority below carries the root as
  // configured, trimmed but not cleaned.
  if (filepath::Clean(journal.root) != filepath::Clean(root)) {
    return Fail(Error::New("selective reject recovery workspace binding changed"));
  }
  return provenance::RejectRecoveryAuthority{root, provenance::RejectRootToken(journal.root_identity),
                                             journal.root_identity, journal.session_id};
}

// The checkpoint manager's receipt operations, as the service's receipt store. A
// manager that is gone has no store either.
std::shared_ptr<CheckpointManager> managerOrNone(const std::weak_ptr<CheckpointManager>& weak) {
  return weak.lock();
}

// By the time this is called the service is no longer the installed one, so a failed close cannot
// undo the swap and ends as a warning.
void closeLogged(const std::shared_ptr<Service>& service, std::string_view message) {
  if (Error err = service->Close()) log::Warn(message, {{"err", err}});
}

}  // namespace

// The same cleaned path gives the same id, so repeated failures for one session name one recovery.
// The first 12 bytes of the digest become 24 hex digits after the prefix.
std::string RejectBindRecoveryID(std::string_view session_path) {
  return "reject-bind-" + HexEncode(Sha256(filepath::Clean(session_path)).substr(0, 12));
}

SelectiveReject::SelectiveReject(std::shared_ptr<mutation::Lease> lease,
                                 std::shared_ptr<CheckpointManager> checkpoints, std::string workspace_root)
    : lease_(std::move(lease)), checkpoints_(checkpoints), workspace_root_(std::move(workspace_root)) {}

SelectiveReject::~SelectiveReject() = default;

// The copy keeps the service alive for the whole of the caller's operation even if a rebind swaps
// it out meanwhile. It takes mu_ itself, so call it with the mutex released.
std::shared_ptr<Service> SelectiveReject::rejectServiceSnapshot() const {
  std::shared_lock lock(mu_);
  return service_;
}

Result<provenance::RejectResult> SelectiveReject::ApplyRejectHunk(std::string_view tab_id,
                                                                  std::string_view preview_id, bool force) {
  auto service = rejectServiceSnapshot();
  if (!service) return Fail(SelectiveRejectUnavailable());
  // Runs without mu_, so a long apply does not hold up a swap of service_; Rebind waits for the
  // old service's transactions instead.
  return service->ApplyReject(tab_id, preview_id, force);
}

Result<provenance::RejectPreview> SelectiveReject::PreviewRejectHunk(std::string_view tab_id,
                                                                     std::string_view snapshot_id,
                                                                     std::string_view hunk_id) {
  auto service = rejectServiceSnapshot();
  if (!service) return Fail(SelectiveRejectUnavailable());
  return service->PreviewReject(tab_id, snapshot_id, hunk_id);
}

Result<std::optional<provenance::rejectIntent>> SelectiveReject::LoadRejectIntentForRecovery() {
  auto service = rejectServiceSnapshot();
  if (!service) return Fail(SelectiveRejectUnavailable());
  return service->LoadRejectIntentForRecovery();
}

Error SelectiveReject::ResolveRejectRecovery(std::string_view recovery_id) {
  auto service = rejectServiceSnapshot();
  if (!service) return SelectiveRejectUnavailable();
  return service->ResolveRejectRecovery(recovery_id);
}

namespace {

// The hunk operations of a session whose reject service was handed over: that service
// keeps its own away from the desktop.
class HandedOverReject final : public ProvenanceRejector {
 public:
  Result<provenance::RejectResult> ApplyRejectHunk(std::string_view, std::string_view, bool) override {
    return Fail(SelectiveRejectUnavailable());
  }
  Result<provenance::RejectPreview> PreviewRejectHunk(std::string_view, std::string_view,
                                                      std::string_view) override {
    return Fail(SelectiveRejectUnavailable());
  }
  Result<std::optional<provenance::rejectIntent>> LoadRejectIntentForRecovery() override {
    return Fail(SelectiveRejectUnavailable());
  }
  Error ResolveRejectRecovery(std::string_view) override { return SelectiveRejectUnavailable(); }
};

}  // namespace

ProvenanceRejector& UnavailableReject() {
  // It keeps no state, so every session shares the one.
  static HandedOverReject unavailable;
  return unavailable;
}

// Uses the same function as the authority callback given to each service, so the two apply the
// same checks, and it works with no service installed.
Result<provenance::RejectRecoveryAuthority> SelectiveReject::rejectRecoveryAuthority() const {
  return recoveryAuthorityOf(checkpoints_, workspace_root_);
}

// Affects services built from now on; one already installed keeps the options it was made with.
void SelectiveReject::setServiceOptionsForTest(std::function<void(provenance::ServiceOptions&)> adjust) {
  std::unique_lock lock(mu_);
  adjust_options_ = std::move(adjust);
}

// Only builds: service_ and resolver_ are left alone, so a failure here changes nothing and the
// caller decides what becomes of the old service. The caller must not hold mu_, which is locked
// below.
Result<std::shared_ptr<Service>> SelectiveReject::newRejectServiceForSession(
    std::string_view session_path, const provenance::RejectSnapshotResolver& resolver) {
  const std::string dir = checkpointDirOf(session_path);
  if (strings::TrimSpace(dir).empty()) {
    return Fail(Error::New("configure selective reject: current session path is unavailable"));
  }
  provenance::ServiceOptions options;
  {
    std::shared_lock lock(mu_);
    // Runs under the shared lock, so the adjuster must not call back into anything here that takes
    // mu_.
    if (adjust_options_) adjust_options_(options);
  }
  // The callbacks capture this weak pointer and a copy of the root, never this object. A service
  // therefore does not keep the manager alive, and each callback locks it just for its own call.
  const std::weak_ptr<CheckpointManager> weak = checkpoints_;
  auto record = [weak](const checkpoint::WriteReceipt& receipt) -> Result<bool> {
    auto m = managerOrNone(weak);
    if (!m) return Fail(i18n::SayError(i18n::text::kErrReceiptRecordNoStore));
    checkpoint::DurableResult d = m->recordUserAuthorizedReceipt(receipt);
    if (d.err) return Fail(d.err);
    // Without an error the flag passes through as it is, so false is an answer and not a failure.
    return d.durable;
  };
  auto turn = [weak]() -> Result<int64_t> {
    auto m = managerOrNone(weak);
    if (!m) return Fail(i18n::SayError(i18n::text::kErrReceiptTurnNoStore));
    return m->currentReceiptTurn();
  };
  auto lookup = [weak](std::string_view id) -> Result<std::optional<checkpoint::WriteReceipt>> {
    auto m = managerOrNone(weak);
    if (!m) return Fail(i18n::SayError(i18n::text::kErrReceiptLookupNoStore));
    checkpoint::LookupResult l = m->lookupReceipt(id);
    // The error comes before found, or a failed lookup would read as a receipt that does not
    // exist.
    if (l.err) return Fail(l.err);
    if (!l.found) return std::nullopt;
    return l.receipt;
  };
  auto authority = [weak, root = workspace_root_] { return recoveryAuthorityOf(weak, root); };
  auto built =
      provenance::NewService(lease_, dir, resolver, record, turn, lookup, authority, std::move(options));
  if (!built) return Fail(built.error());
  return std::shared_ptr<Service>(std::move(*built));
}

// Takes the writer lifecycle, then the lease, then the lifecycle hold, and lets go in the reverse
// order. The releases of the first two are explicit calls, so an added early return has to make
// those it owes.
Error SelectiveReject::ConfigureBound(RejectResolver resolver, BoundSession& bound) {
  if (!resolver) return Error::New("configure selective reject: snapshot resolver is required");
  auto release_lifecycle = bound.AcquireWriterLifecycle();
  auto lease = bound.Lease()->Acquire(Context::Background(), "controller-configure-reject");
  if (!lease) {
    release_lifecycle();
    return lease.error();
  }
  Error err;
  {
    // The path is read inside this hold, which lasts until the service for it is installed. The
    // inner block ends it before the lease is released.
    auto rewind = bound.HoldLifecycle();
    err = Configure(std::move(resolver), bound.Path());
  }
  (*lease)();
  release_lifecycle();
  return err;
}

Error SelectiveReject::Configure(RejectResolver resolver, std::string_view session_path) {
  if (!resolver) return Error::New("configure selective reject: snapshot resolver is required");
  if (strings::TrimSpace(session_path).empty()) {
    std::shared_ptr<Service> old;
    {
      std::unique_lock lock(mu_);
      // The resolver is kept even with no session, so that a later Rebind with a path can build
      // the service.
      resolver_ = std::move(resolver);
      old = std::exchange(service_, nullptr);
    }
    if (old) {
      old->RetireLeaseHeld("selective reject waiting for session binding");
      old->Close();  // a session that is no longer bound has nothing left to lose
    }
    return {};
  }
  // A failure returns here before anything is changed: the old resolver and service stay in place.
  std::shared_ptr<Service> built = TRY(newRejectServiceForSession(session_path, resolver));
  std::shared_ptr<Service> installed = rejectServiceSnapshot();
  if (installed && installed != built) installed->RetireLeaseHeld("selective reject service replaced");
  std::shared_ptr<Service> replaced;
  {
    std::unique_lock lock(mu_);
    resolver_ = std::move(resolver);
    replaced = std::exchange(service_, built);
  }
  if (replaced && replaced != built)
    closeLogged(replaced, "controller: close replaced selective reject service");
  return {};
}

void SelectiveReject::RetireBeforeRebind() {
  std::shared_ptr<Service> installed;
  {
    std::shared_lock lock(mu_);
    // The service stays installed after this, retired, until Rebind replaces it; no lock is held
    // during the wait.
    if (!resolver_) return;  // a service handed over without a resolver stays
    installed = service_;
  }
  if (!installed) return;
  installed->RetireLeaseHeld("session authority changed");
  installed->AwaitTransactions();
}

void SelectiveReject::Rebind(std::string_view session_path) {
  provenance::RejectSnapshotResolver resolver;
  std::shared_ptr<Service> old;
  {
    // Both are read under one lock. From here old also serves as the expected value: the later
    // swaps go ahead only if service_ still equals it.
    std::shared_lock lock(mu_);
    resolver = resolver_;
    old = service_;
  }
  if (!resolver) {
    // Without a resolver no successor can be built, so the service stays installed and is told
    // that its authority is gone.
    if (old) old->InvalidateAuthority("session authority changed");
    return;
  }
  if (strings::TrimSpace(session_path).empty()) {
    bool removed = false;
    {
      std::unique_lock lock(mu_);
      // If both are null the exchange yields null and removed stays false, which keeps old from
      // being dereferenced below.
      if (service_ == old) removed = std::exchange(service_, nullptr) != nullptr;
    }
    if (removed) {
      old->RetireLeaseHeld("selective reject waiting for session binding");
      closeLogged(old, "controller: close unbound selective reject service");
    }
    return;
  }
  // A binding change that does not hold the lease may meet an apply of the old
  // service inside its transaction; the new service recovers only after it ended.
  if (old) {
    old->RetireLeaseHeld("session authority changed");
    old->AwaitTransactions();
  }
  auto built = newRejectServiceForSession(session_path, resolver);
  if (!built) return rebindFailed(session_path, old, built.error());
  installRebound(std::move(*built), old);
}

// Leaves the session without a service, so hunk calls answer unavailable, but keeps resolver_ so
// that a later Rebind can try again.
void SelectiveReject::rebindFailed(std::string_view session_path, const std::shared_ptr<Service>& old,
                                   const Error& err) {
  {
    std::unique_lock lock(mu_);
    // The caller's reference in old keeps this reset from destroying the service under mu_.
    if (service_ == old) service_.reset();
  }
  if (old) {
    old->RetireLeaseHeld("selective reject session rebind failed");
    old->Close();  // the block below is what the user sees
  }
  const std::string id = RejectBindRecoveryID(session_path);
  if (Error block_err = mutation::Block(lease_.get(), id, err)) {
    // Both errors are joined because the rebind failure would otherwise be lost: the block that
    // should have carried it did not take.
    log::Error("controller: block failed selective reject rebind",
               {{"recovery_id", id}, {"err", Join({err, block_err})}});
  }
}

// Installs only if nothing changed since Rebind read old. Say Rebind saw A and built B: if
// service_ is still A, B goes in and A is closed; if a Configure put C there meanwhile, C stays
// and both B and A are closed.
void SelectiveReject::installRebound(std::shared_ptr<Service> built, const std::shared_ptr<Service>& old) {
  if (old && old != built) old->RetireLeaseHeld("session authority changed");
  bool installed = false;
  {
    std::unique_lock lock(mu_);
    if (service_ == old) {
      service_ = built;
      installed = true;
    }
  }
  // Someone else changed the service meanwhile: theirs stays, this one goes.
  if (!installed) built->Close();
  if (old && (!installed || old != built))
    closeLogged(old, "controller: close rebound selective reject service");
}

// The service stays installed, unlike in Close, so later calls still reach it.
void SelectiveReject::Retire(std::string_view reason) {
  if (auto installed = rejectServiceSnapshot()) installed->RetireLeaseHeld(reason);
}

Error SelectiveReject::Close() {
  std::shared_ptr<Service> installed;
  {
    std::unique_lock lock(mu_);
    installed = std::exchange(service_, nullptr);
    // With the resolver gone too, a later Rebind finds nothing to build from and returns; only
    // Configure starts again. A second Close finds no service and succeeds.
    resolver_ = nullptr;
  }
  if (!installed) return {};
  return installed->Close();
}

}  // namespace kestrune::control
