// Keeping the transcript durable in the bound session file: one snapshot transaction
// at a time, and when another writer changed the file or held its lock too long,
// either the newer transcript from disk is adopted or the local one is saved as a
// recovery branch that the binding then follows. Nothing typed is dropped: it stays
// in memory with an error, or it lands in a branch.
//
//   SnapshotPipeline saves(parts);
//   Error err = saves.Save(/*activity=*/true, /*rewrite=*/false, /*shutdown=*/false);
//   saves.TransactionWriterHeld([&] { return saves.SaveLocked(false, true, false); });
//
// Locks, in their places of the session's order: the writer lifecycle and the rewind
// lifecycle (bound_session.h), then the snapshot transaction (session_snapshots.h).
// The owner keeps no state of its own beyond the conversation's hold on it: the
// conversation, the binding and the host's recovery handlers are read from what it
// is handed, at the moment of each save.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/session_abilities.h"

namespace kestrune::agent {
class Session;
struct RecoveryBranchInfo;
}  // namespace kestrune::agent
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class BindingPublication;
class BoundSession;
class GuardianSession;
class HostCallbacks;
class SessionSnapshots;
class TurnAdmission;
struct SessionRecoveryRequest;
struct SummarizeBinding;

class SnapshotPipeline : public ShutdownSnapshotter {
 public:
  using Step = std::function<Error()>;
  // What the owner is handed; every reference must outlive it.
  struct Parts {
    BoundSession* bound = nullptr;
    TurnAdmission* admission = nullptr;
    SessionSnapshots* snapshots = nullptr;
    BindingPublication* publication = nullptr;
    // The recovery handlers, read again at each recovery.
    const HostCallbacks* host = nullptr;
    // The conversation bound now; null (no agent): nothing is ever saved.
    std::function<std::shared_ptr<agent::Session>()> conversation;
    // Whether a summary's captured binding is still the bound one.
    std::function<bool(const SummarizeBinding&)> binding_current;
    // The planner's own conversation starts anew after a newer transcript is adopted.
    std::function<void()> reset_planner;
    std::shared_ptr<GuardianSession> guardian;  // may be null
    std::shared_ptr<event::Sink> sink;
    // Written into the session list's entry, and named in the warnings logged.
    std::string model_ref, label, session_dir;
  };
  explicit SnapshotPipeline(Parts parts);
  SnapshotPipeline(const SnapshotPipeline&) = delete;
  SnapshotPipeline& operator=(const SnapshotPipeline&) = delete;

  // A save of the bound conversation: activity marks the session list's entry as
  // used now, rewrite writes the transcript whole, shutdown answers a lock time-out by
  // a recovery branch rather than an error. Waits for the writer lifecycle.
  Error Save(bool activity, bool rewrite, bool shutdown);
  // The save the host makes as the program ends: a lock time-out is answered by a
  // recovery branch rather than an error.
  Error SnapshotForShutdown() override { return Save(false, false, true); }
  // The same for a caller that holds the writer lifecycle.
  Error SaveWriterHeld(bool activity, bool rewrite, bool shutdown);
  // Runs step in the snapshot transaction, under the rewind lifecycle when the caller
  // holds only the writer lifecycle.
  Error TransactionWriterHeld(const Step& step);
  Error TransactionLifecycleHeld(const Step& step);
  // Inside a snapshot transaction only; with a binding, a rewrite of that binding's
  // transcript, which lands there or not at all.
  Error SaveLocked(bool activity, bool rewrite, bool shutdown, const SummarizeBinding* binding = nullptr);

  struct RecoveryOutcome {
    std::string path;
    bool done = false;
    Error err;
  };
  // After a save of path met another writer's transcript: adopts it when it only
  // extends what is saved, else saves the local one as a recovery branch and follows
  // it. Inside a snapshot transaction only.
  RecoveryOutcome RecoverConflictLifecycleHeld(const std::string& path, const Error& err, bool rewrite);

  // The hold the conversation's own saves (a rewind's cut, a summary) take weakly. It
  // ends at EndConversationHold, before the pipeline itself goes, so that a rewind or
  // a summary then refuses to save rather than reach a pipeline being torn down.
  std::weak_ptr<SnapshotPipeline> ConversationHold() const { return conversation_hold_; }
  void EndConversationHold() { conversation_hold_.reset(); }

 private:
  RecoveryOutcome recoverLockTimeoutLifecycleHeld(const std::string& path, const Error& err);
  RecoveryOutcome commitRecoveryBranchLifecycleHeld(const SessionRecoveryRequest& request,
                                                    const agent::RecoveryBranchInfo& branch,
                                                    std::string_view commit_failure, std::string_view notice);
  bool adoptDiskSessionLifecycleHeld(const std::string& path);
  std::shared_ptr<agent::Session> conversation() const;
  void warn(std::string text);

  const Parts parts_;
  // Points at this pipeline and frees nothing: only its end is watched.
  std::shared_ptr<SnapshotPipeline> conversation_hold_;
};

}  // namespace kestrune::control
