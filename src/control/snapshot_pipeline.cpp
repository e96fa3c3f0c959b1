/*
 * Saves the conversation's transcript to its session file, then the guardian's state and the
 * session's description. Save takes the writer lifecycle, then the session lifecycle, then the
 * snapshot transaction, and SaveLocked does its work inside all three; the other entry points
 * start further in, for callers that already hold the outer ones. When the file conflicts with the
 * transcript in memory, or its lock times out at shutdown, a recovery either adopts the transcript
 * on disk or writes a recovery branch. Both outcomes are published as the new binding before the
 * save goes on with it.
 */
#include "control/snapshot_pipeline.h"

#include <utility>

#include "agent/store/branch_meta.h"
#include "agent/store/recovery_branch.h"
#include "agent/store/session_list.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/host_callbacks.h"
#include "control/session_recovery.h"
#include "control/session_snapshots.h"
#include "control/summary.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {

namespace {

const Error kErrNoSessionPath =
    Error::New("session has content but no session path; conversation cannot be persisted");
const Error kErrNoSystemMessage = Error::New("session has content but no system message; not saved");

// Runs the host's end-of-recovery callback once, after everything else.
struct RecoveryEnd {
  std::function<void()> end;
  // Running this in the destructor covers the early returns of a recovery as well. The callback
  // may be empty, when the host gave none.
  ~RecoveryEnd() {
    if (end) end();
  }
};

}  // namespace

// The hold points at this object with a deleter that does nothing, so letting go of it never
// destroys the pipeline.
SnapshotPipeline::SnapshotPipeline(Parts parts)
    : parts_(std::move(parts)), conversation_hold_(this, [](SnapshotPipeline*) {}) {}

// Null when no callback was given or it has no session; SaveLocked treats that as nothing to save.
std::shared_ptr<agent::Session> SnapshotPipeline::conversation() const {
  return parts_.conversation ? parts_.conversation() : nullptr;
}

// Without a sink the notice is dropped, so no save depends on its being seen.
void SnapshotPipeline::warn(std::string text) {
  if (!parts_.sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kWarn;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

Error SnapshotPipeline::Save(bool activity, bool rewrite, bool shutdown) {
  // A writer tool editing a file holds the lifecycle, so no half-applied edit is saved.
  auto release = parts_.bound->AcquireWriterLifecycle();
  Error err = SaveWriterHeld(activity, rewrite, shutdown);
  release();
  return err;
}

// For a caller that already holds the writer lifecycle; the two inner levels are still taken here.
Error SnapshotPipeline::SaveWriterHeld(bool activity, bool rewrite, bool shutdown) {
  return TransactionWriterHeld([&] { return SaveLocked(activity, rewrite, shutdown); });
}

Error SnapshotPipeline::TransactionWriterHeld(const Step& step) {
  // Held in a named variable so that it lasts until the step has returned.
  auto rewind = parts_.bound->HoldLifecycle();
  return TransactionLifecycleHeld(step);
}

// Takes the transaction alone: the caller must already hold the lifecycle.
Error SnapshotPipeline::TransactionLifecycleHeld(const Step& step) { return parts_.snapshots->Transaction(step); }

// An ordinary save passes no binding and uses the session and path bound now. A summary passes the
// binding it read, and the save ends with an error once that is no longer current.
Error SnapshotPipeline::SaveLocked(bool activity, bool rewrite, bool shutdown, const SummarizeBinding* binding) {
  std::string path;
  path = parts_.bound->Path();
  // Read once, so the decisions below agree on whether a rewind is under way.
  const bool rewinding = parts_.admission->Rewinding();
  auto session = conversation();
  if (!session) return {};
  if (binding != nullptr) {
    if (!parts_.binding_current(*binding)) return kErrSummarizeBindingChanged;
    session = binding->session;
    path = binding->path;
  }
  // A rewind may shorten the transcript to its system message; that must reach disk.
  if (!session->HasContent() && !(rewrite && rewinding && !path.empty())) return {};
  // Outside a rewind this case is logged and counts as no error, so a routine save does not fail
  // over a transcript that cannot be written yet.
  if (!session->HasSystemMessage()) {
    // A rewind commits its cut only once it is on disk: it must hear that nothing was.
    if (rewrite && rewinding) return kErrNoSystemMessage;
    log::Warn("controller: refusing to snapshot session with content but no system message",
              {{"label", parts_.label},
               {"session_dir", parts_.session_dir},
               {"message_count", static_cast<int64_t>(session->StateVersion().messages)}});
    return {};
  }
  if (path.empty()) {
    log::Warn("controller: session has content but no session path; conversation will not be persisted",
              {{"label", parts_.label}, {"session_dir", parts_.session_dir}});
    // Unlike a missing system message, this is returned to the caller: there is content and
    // nowhere to put it.
    return kErrNoSessionPath;
  }
  if (Error err = parts_.snapshots->Save(*session, path, rewrite)) {
    // Tells a failure before the transcript was written from one after it. Once it is committed
    // there is nothing left to recover, and a branch would only duplicate it.
    const auto* persistence = err.As<agent::SessionPersistenceError>();
    // A summary's rewrite must land at the binding it read, or not at all.
    if ((persistence != nullptr && persistence->transcript_committed) || rewinding || binding != nullptr)
      return err;
    RecoveryOutcome recovered;
    // A lock timeout is recovered during shutdown alone; at other times the error goes back to the
    // caller unchanged.
    if (shutdown && err.Is(agent::kErrSessionFileLockWait)) {
      recovered = recoverLockTimeoutLifecycleHeld(path, err);
      if (recovered.err) return recovered.err;
      if (!recovered.done) return err;
    } else if (!err.Is(agent::kErrSessionSnapshotConflict)) {
      return err;
    } else {
      recovered = RecoverConflictLifecycleHeld(path, err, rewrite);
      if (recovered.err) return recovered.err;
      if (!recovered.done) return {};
    }
    // The recovery may have moved the binding to a branch or replaced the session. With the old
    // values the description below would go to the wrong file.
    path = recovered.path;
    session = conversation();
  }
  // Asked again after the write, so that the description is not updated for a binding that has
  // changed meanwhile.
  if (binding != nullptr && !parts_.binding_current(*binding)) return kErrSummarizeBindingChanged;
  if (parts_.guardian) {
    // Read after any recovery, so it is the path that belongs to the binding now in force. A
    // failure here is logged and does not fail the save.
    std::string guardian_path = parts_.bound->GuardianPath();
    if (!guardian_path.empty()) {
      if (Error err = parts_.guardian->Save(guardian_path))
        log::Warn("controller: guardian snapshot", {{"err", err}});
    }
  }
  // The preview is read in place: a copy of a long transcript would cost more.
  agent::SessionPreviewInfo info;
  session->Read([&](const agent::Messages& messages) { info = agent::SessionPreviewFromMessages(messages); });
  // The activity flag is handed on, so the caller decides whether this save counts as activity of
  // the session.
  Error err = agent::UpdateSessionMeta(path, strings::TrimSpace(parts_.model_ref), info.preview, info.turns,
                                       activity);
  // The rewritten transcript itself is on disk; only its description failed.
  if (err && rewrite) return agent::MakeSessionPersistenceError(err, true, true);
  return err;
}

// Tries the mildest way first: adopt the disk's transcript for a stale prefix, else write a
// branch, and if no branch is needed save again.
SnapshotPipeline::RecoveryOutcome SnapshotPipeline::RecoverConflictLifecycleHeld(const std::string& path,
                                                                                 const Error& err, bool rewrite) {
  if (!parts_.conversation || strings::TrimSpace(path).empty()) return {"", false, err};
  const auto* conflict = err.As<agent::SessionSnapshotConflictError>();
  // If the disk's transcript cannot be loaded, the condition fails and the branch below still
  // keeps the local one.
  if (conflict != nullptr && conflict->kind == agent::kConflictStalePrefix &&
      adoptDiskSessionLifecycleHeld(path)) {
    warn("session changed on disk; adopted the newer transcript");
    return {path, true, {}};
  }
  SessionRecoveryRequest request{path, rewrite ? "rewrite conflict" : "snapshot conflict",
                                 rewrite ? "rewrite" : "snapshot"};
  // Declared before the other locals of the recovery, so it is destroyed after them, and the host
  // hears of the end once the branch is committed.
  RecoveryEnd end;
  if (auto begin = parts_.host->recovery().begin) end.end = begin(request);
  // Fetched again after the begin callback has run, so that a change the callback made to the
  // host's recovery settings counts.
  auto recovery = parts_.host->recovery();
  agent::BranchMeta meta = recovery.meta ? recovery.meta(request) : agent::BranchMeta{};
  auto session = conversation();
  auto branch = agent::SaveRecoveryBranch(*session, {path, "", request.Reason, meta});
  if (branch) {
    return commitRecoveryBranchLifecycleHeld(
        request, *branch, "commit recovered session: %w",
        "session changed on disk; unsaved local transcript was saved as recovery branch %s");
  }
  // This one error means that no branch is called for, and it leads on to another save. Any other
  // means the branch was not written, and is returned.
  if (!branch.error().Is(agent::kErrSessionRecoveryNotNeeded)) {
    return {"", false, Errorf("recover stale session snapshot: %w", branch.error())};
  }
  // One history continues the other after all: write once more.
  Error again = parts_.snapshots->Save(*session, path, rewrite);
  if (!again) return {path, true, {}};
  if (!again.Is(agent::kErrSessionSnapshotConflict)) return {"", false, again};
  if (adoptDiskSessionLifecycleHeld(path)) {
    warn("session changed on disk; adopted the newer transcript");
    return {path, true, {}};
  }
  return {"", false, {}};
}

// Does not try to adopt the disk's transcript, unlike the conflict recovery: the unsaved one goes
// straight to a branch.
SnapshotPipeline::RecoveryOutcome SnapshotPipeline::recoverLockTimeoutLifecycleHeld(const std::string& path,
                                                                                    const Error& err) {
  if (!parts_.conversation || strings::TrimSpace(path).empty() || !err.Is(agent::kErrSessionFileLockWait)) {
    return {"", false, err};
  }
  SessionRecoveryRequest request{path, "session file lock timeout during shutdown", "shutdown"};
  RecoveryEnd end;
  if (auto begin = parts_.host->recovery().begin) end.end = begin(request);
  auto recovery = parts_.host->recovery();
  agent::BranchMeta meta = recovery.meta ? recovery.meta(request) : agent::BranchMeta{};
  // The pointer from conversation() is a temporary that lasts to the end of this statement, so the
  // session stays held during the call.
  auto branch =
      agent::SaveRecoveryBranchAfterLockTimeout(*conversation(), err, {path, "", request.Reason, meta});
  if (!branch) return {"", false, Errorf("recover shutdown session snapshot: %w", branch.error())};
  return commitRecoveryBranchLifecycleHeld(
      request, *branch, "commit recovered shutdown session: %w",
      "session save lock timed out during shutdown; unsaved transcript was saved as recovery branch %s");
}

// Shared by both recoveries, which differ in their texts: commit_failure must take an error and
// notice the branch's name.
SnapshotPipeline::RecoveryOutcome SnapshotPipeline::commitRecoveryBranchLifecycleHeld(
    const SessionRecoveryRequest& request, const agent::RecoveryBranchInfo& branch,
    std::string_view commit_failure, std::string_view notice) {
  // The host is told before anything is published. If it refuses, the session stays bound to its
  // old path, while the branch file is already on disk.
  if (auto recovered = parts_.host->recovery().recovered) {
    SessionRecoveryInfo info{request.OriginalPath, branch.path, branch.existing, request.Reason, branch.meta};
    if (Error err = recovered(info)) return {"", false, Errorf(commit_failure, err)};
  }
  // The transcript stays in memory; every side store follows the branch.
  parts_.publication->PublishLocked(nullptr, branch.path, false);
  warn(Sprintf(notice, agent::BranchID(branch.path)));
  return {branch.path, true, {}};
}

// Gives false, with nothing changed, when the file cannot be loaded, so the caller can go on to
// another way.
bool SnapshotPipeline::adoptDiskSessionLifecycleHeld(const std::string& path) {
  auto loaded = agent::LoadSession(path);
  if (!loaded || !*loaded) return false;
  // Here the loaded session replaces the one in memory, whereas a branch commit passes null and
  // keeps it.
  parts_.publication->PublishLocked(*loaded, path, true);
  // Reset after the new transcript is published, since the conversation the planner was working
  // with has been replaced.
  if (parts_.reset_planner) parts_.reset_planner();
  return true;
}

}  // namespace kestrune::control
