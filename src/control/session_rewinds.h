// The rewinds of one session: previews registered with everything they rest on,
// their apply (files through the checkpoint store, then the conversation cut in a
// handshake with the journal), the undo of a code-only rewind and the one call of
// "/rewind". It owns the registry of plans and undos and the step run before a
// restore, under a leaf lock of its own, and asks the bound session for the path,
// the lease, the writer lifecycle and rewind admission.
//
//   SessionRewinds rewinds(bound, checkpoints, conversation, sink);
//   auto plan = rewinds.Preview(turn, RewindScope::kBoth);   // registered until applied
//   RewindResult done = rewinds.Apply(plan->id, /*force=*/false);
//   rewinds.Invalidate();                                     // the binding moved
//
// An apply or undo holds the writer lifecycle and the lease, then rewind admission
// (bound_session.h), around all its work; mu_ is taken under those and around no call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkpoint/plans.h"
#include "control/front_door.h"
#include "control/rewind_plans.h"
#include "control/rewind_registry.h"

namespace kestrune::agent {
class Session;
}
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class BoundSession;
class CheckpointManager;

// The conversation a rewind cuts, as the session's agent holds it.
class RewindConversation {
 public:
  virtual ~RewindConversation() = default;
  // The conversation bound now; null when there is none.
  virtual std::shared_ptr<agent::Session> Session() const = 0;
  // Writes the rewritten conversation to the bound session file in a snapshot
  // transaction; the caller holds the rewind. A failure comes back as it is.
  virtual Error SaveRewritten() = 0;
};

class SessionRewinds {
 public:
  // conversation null: the session has no agent, and nothing can be rewound. bound
  // must outlive the owner.
  SessionRewinds(BoundSession& bound, std::shared_ptr<CheckpointManager> checkpoints,
                 std::shared_ptr<RewindConversation> conversation, std::shared_ptr<event::Sink> sink);
  SessionRewinds(const SessionRewinds&) = delete;
  SessionRewinds& operator=(const SessionRewinds&) = delete;

  // A plan that takes the code, the conversation or both back to before turn; it
  // stays registered until it is applied, invalidated or evicted.
  Result<checkpoint::RestorePlan> Preview(int64_t turn, RewindScope scope);
  // Carries out a registered plan; force overwrites the paths in conflict.
  RewindResult Apply(std::string_view plan_id, bool force);
  // Puts back the files a code-only rewind changed, while nothing moved since.
  RewindResult Undo(std::string_view undo_plan_id);
  // Preview and apply without force; a failure is also a warn notice.
  Error Rewind(int64_t turn, RewindScope scope);

  // A plan id with no binding of its own; an apply of it is refused as stale.
  void AddPlan(const std::string& plan_id);
  // Every live plan becomes stale: the binding or the turn boundaries moved.
  void Invalidate();
  std::vector<std::string> StalePlans() const;  // ids, oldest first
  std::vector<std::string> UndoIDs() const;     // oldest first
  // Runs between an apply's checks and its store step (code and both).
  void SetBeforeRestore(std::function<void()> hook);
  // The turns with a checkpoint, in the journal's order.
  std::vector<int64_t> CheckpointTurns() const;

 private:
  // Emits err as a warn notice and returns it.
  Error fail(Error err);
  void notice(bool warn, std::string text);
  RewindTranscriptState transcriptState() const;
  // Null when the plan may still be applied; else why it is stale.
  const i18n::Text* applyRefusal(const RewindPlanBinding& plan, const std::string& session_path) const;
  checkpoint::RestoreResult applyStore(const std::string& plan_id, const RewindPlanBinding& plan, bool force,
                                       Error* err);
  RewindResult truncateConversation(const std::string& plan_id, const RewindPlanBinding& plan,
                                    checkpoint::RestoreResult result);
  void finish(const std::string& plan_id, const RewindPlanBinding& plan,
              const checkpoint::RestoreResult& result);
  void retire(const std::string& plan_id);
  void invalidate();
  void forget(const std::string& plan_id);
  void forgetUndo(const std::string& undo_plan_id);

  BoundSession& bound_;
  const std::shared_ptr<CheckpointManager> checkpoints_;
  const std::shared_ptr<RewindConversation> conversation_;
  const std::shared_ptr<event::Sink> sink_;
  // A leaf: guards the registry and the hook only.
  mutable std::mutex mu_;
  RewindRegistry registry_;
  std::function<void()> before_restore_;
};

}  // namespace kestrune::control
