// Keeping the transcript durable in the bound session file: one snapshot transaction
// at a time, and when another writer changed the file or held its lock too long,
// either the newer transcript from disk is adopted or the local one is saved as a
// recovery branch that the controller then follows. Nothing typed is dropped: it
// stays in memory with an error, or it lands in a branch.
#include "agent/executor.h"
#include "agent/coordinator.h"
#include "agent/store/branch_meta.h"
#include "agent/store/recovery_branch.h"
#include "agent/store/session_list.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/binding_publication.h"
#include "control/collaborators.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/turn_admission.h"
#include "control/session_compaction.h"
#include "control/session_recovery.h"
#include "control/session_snapshots.h"
#include "control/summary.h"
#include "event/event.h"

namespace kestrune::control {

namespace {

const Error kErrNoSessionPath =
    Error::New("session has content but no session path; conversation cannot be persisted");
const Error kErrNoSystemMessage = Error::New("session has content but no system message; not saved");

// Runs the host's end-of-recovery callback once, after everything else.
struct RecoveryEnd {
  std::function<void()> end;
  ~RecoveryEnd() {
    if (end) end();
  }
};

}  // namespace

Error Controller::Snapshot() {
  return snapshot(false, false, false);
}
Error Controller::SnapshotActivity() {
  return snapshot(true, false, false);
}
Error Controller::SnapshotRewrite() {
  return snapshot(false, true, false);
}
Error Controller::SnapshotForShutdown() {
  return snapshot(false, false, true);
}

void Controller::SetSaveRewrite(std::function<Error(agent::Session&, std::string_view)> save) {
  snapshots_->SetSaveRewrite(std::move(save));
}

Error Controller::snapshot(bool activity, bool rewrite, bool shutdown) {
  // A writer tool editing a file holds the lifecycle, so no half-applied edit is saved.
  auto release = bound_->AcquireWriterLifecycle();
  Error err = snapshotWriterHeld(activity, rewrite, shutdown);
  release();
  return err;
}

Error Controller::snapshotWriterHeld(bool activity, bool rewrite, bool shutdown) {
  return withSnapshotTransactionWriterHeld([&] { return snapshotLocked(activity, rewrite, shutdown); });
}

Error Controller::withSnapshotTransactionWriterHeld(const std::function<Error()>& step) {
  auto rewind = bound_->HoldLifecycle();
  return withSnapshotTransactionLifecycleHeld(step);
}

Error Controller::withSnapshotTransactionLifecycleHeld(const std::function<Error()>& step) {
  return snapshots_->Transaction(step);
}

Error Controller::snapshotLocked(bool activity, bool rewrite, bool shutdown) {
  return snapshotLockedForBinding(activity, rewrite, shutdown, nullptr);
}

Error Controller::snapshotLockedForBinding(bool activity, bool rewrite, bool shutdown,
                                           const SummarizeBinding* binding) {
  std::string path;
  path = bound_->Path();
  const bool rewinding = admission_->Rewinding();
  auto session = executor_ ? executor_->Session() : nullptr;
  if (!session) return {};
  if (binding != nullptr) {
    if (!compaction_->BindingCurrent(*binding)) return kErrSummarizeBindingChanged;
    session = binding->session;
    path = binding->path;
  }
  // A rewind may shorten the transcript to its system message; that must reach disk.
  if (!session->HasContent() && !(rewrite && rewinding && !path.empty())) return {};
  if (!session->HasSystemMessage()) {
    // A rewind commits its cut only once it is on disk: it must hear that nothing was.
    if (rewrite && rewinding) return kErrNoSystemMessage;
    log::Warn("controller: refusing to snapshot session with content but no system message",
              {{"label", label_},
               {"session_dir", session_dir_},
               {"message_count", static_cast<int64_t>(session->StateVersion().messages)}});
    return {};
  }
  if (path.empty()) {
    log::Warn("controller: session has content but no session path; conversation will not be persisted",
              {{"label", label_}, {"session_dir", session_dir_}});
    return kErrNoSessionPath;
  }
  if (Error err = snapshots_->Save(*session, path, rewrite)) {
    const auto* persistence = err.As<agent::SessionPersistenceError>();
    // A summary's rewrite must land at the binding it read, or not at all.
    if ((persistence != nullptr && persistence->transcript_committed) || rewinding || binding != nullptr)
      return err;
    RecoveryOutcome recovered;
    if (shutdown && err.Is(agent::kErrSessionFileLockWait)) {
      recovered = recoverSnapshotLockTimeoutLifecycleHeld(path, err);
      if (recovered.err) return recovered.err;
      if (!recovered.done) return err;
    } else if (!err.Is(agent::kErrSessionSnapshotConflict)) {
      return err;
    } else {
      recovered = recoverSnapshotConflictLifecycleHeld(path, err, rewrite);
      if (recovered.err) return recovered.err;
      if (!recovered.done) return {};
    }
    path = recovered.path;
    session = executor_->Session();
  }
  if (binding != nullptr && !compaction_->BindingCurrent(*binding)) return kErrSummarizeBindingChanged;
  if (guardian_) {
    std::string guardian_path = guardianPath();
    if (!guardian_path.empty()) {
      if (Error err = guardian_->Save(guardian_path))
        log::Warn("controller: guardian snapshot", {{"err", err}});
    }
  }
  // The preview is read in place: a copy of a long transcript would cost more.
  agent::SessionPreviewInfo info;
  session->Read([&](const agent::Messages& messages) { info = agent::SessionPreviewFromMessages(messages); });
  Error err =
      agent::UpdateSessionMeta(path, strings::TrimSpace(model_ref_), info.preview, info.turns, activity);
  // The rewritten transcript itself is on disk; only its description failed.
  if (err && rewrite) return agent::MakeSessionPersistenceError(err, true, true);
  return err;
}

Controller::RecoveryOutcome Controller::recoverSnapshotConflictLifecycleHeld(const std::string& path,
                                                                             const Error& err, bool rewrite) {
  if (!executor_ || strings::TrimSpace(path).empty()) return {"", false, err};
  const auto* conflict = err.As<agent::SessionSnapshotConflictError>();
  if (conflict != nullptr && conflict->kind == agent::kConflictStalePrefix &&
      adoptDiskSessionLifecycleHeld(path)) {
    emitNotice(event::Level::kWarn, "session changed on disk; adopted the newer transcript");
    return {path, true, {}};
  }
  SessionRecoveryRequest request{path, rewrite ? "rewrite conflict" : "snapshot conflict",
                                 rewrite ? "rewrite" : "snapshot"};
  RecoveryEnd end;
  if (auto begin = sessionRecoveryBeginHandler()) end.end = begin(request);
  auto [meta_fn, recovered_fn] = sessionRecoveryHandlers();
  agent::BranchMeta meta = meta_fn ? meta_fn(request) : agent::BranchMeta{};
  auto session = executor_->Session();
  auto branch = agent::SaveRecoveryBranch(*session, {path, "", request.Reason, meta});
  if (branch) {
    return commitRecoveryBranchLifecycleHeld(
        request, *branch, "commit recovered session: %w",
        "session changed on disk; unsaved local transcript was saved as recovery branch %s");
  }
  if (!branch.error().Is(agent::kErrSessionRecoveryNotNeeded)) {
    return {"", false, Errorf("recover stale session snapshot: %w", branch.error())};
  }
  // One history continues the other after all: write once more.
  Error again = snapshots_->Save(*session, path, rewrite);
  if (!again) return {path, true, {}};
  if (!again.Is(agent::kErrSessionSnapshotConflict)) return {"", false, again};
  if (adoptDiskSessionLifecycleHeld(path)) {
    emitNotice(event::Level::kWarn, "session changed on disk; adopted the newer transcript");
    return {path, true, {}};
  }
  return {"", false, {}};
}

Controller::RecoveryOutcome Controller::recoverSnapshotLockTimeoutLifecycleHeld(const std::string& path,
                                                                                const Error& err) {
  if (!executor_ || strings::TrimSpace(path).empty() || !err.Is(agent::kErrSessionFileLockWait)) {
    return {"", false, err};
  }
  SessionRecoveryRequest request{path, "session file lock timeout during shutdown", "shutdown"};
  RecoveryEnd end;
  if (auto begin = sessionRecoveryBeginHandler()) end.end = begin(request);
  auto [meta_fn, recovered_fn] = sessionRecoveryHandlers();
  agent::BranchMeta meta = meta_fn ? meta_fn(request) : agent::BranchMeta{};
  auto branch =
      agent::SaveRecoveryBranchAfterLockTimeout(*executor_->Session(), err, {path, "", request.Reason, meta});
  if (!branch) return {"", false, Errorf("recover shutdown session snapshot: %w", branch.error())};
  return commitRecoveryBranchLifecycleHeld(
      request, *branch, "commit recovered shutdown session: %w",
      "session save lock timed out during shutdown; unsaved transcript was saved as recovery branch %s");
}

Controller::RecoveryOutcome Controller::commitRecoveryBranchLifecycleHeld(
    const SessionRecoveryRequest& request, const agent::RecoveryBranchInfo& branch,
    std::string_view commit_failure, std::string_view notice) {
  if (auto recovered = sessionRecoveryHandlers().second) {
    SessionRecoveryInfo info{request.OriginalPath, branch.path, branch.existing, request.Reason, branch.meta};
    if (Error err = recovered(info)) return {"", false, Errorf(commit_failure, err)};
  }
  // The transcript stays in memory; every side store follows the branch.
  publication_->PublishLocked(nullptr, branch.path, false);
  emitNotice(event::Level::kWarn, Sprintf(notice, agent::BranchID(branch.path)));
  return {branch.path, true, {}};
}

bool Controller::adoptDiskSessionLifecycleHeld(const std::string& path) {
  auto loaded = agent::LoadSession(path);
  if (!loaded || !*loaded) return false;
  publication_->PublishLocked(*loaded, path, true);
  ResetPlannerSession();
  return true;
}

}  // namespace kestrune::control
