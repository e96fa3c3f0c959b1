// Applying a previewed rewind: the plan is refused as stale when the session, the
// checkpoint binding, the transcript or the boundary moved since the preview; then
// the store restores the files (keeping an undo plan for a code-only rewind) or only
// validates the plan, and the conversation is cut (rewind_truncate.cpp).
#include "agent/executor.h"
#include "base/format.h"
#include "checkpoint/errors.h"
#include "checkpoint/store.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/rewind_hold.h"
#include "control/rewind_registry.h"
#include "event/event.h"

namespace kestrune::control {

RewindResult Controller::ApplyRewind(std::string_view plan_id, bool force) {
  auto hold = TakeRewindHold(*this, "rewind-apply");
  if (!hold) return {{}, hold.error()};
  if (Error err = beginRewindAdmission()) return {{}, err};
  RewindAdmissionEnd end(this);
  const std::string id(plan_id);
  RewindPlanBinding plan;
  std::string path;
  std::function<void()> before_restore;
  {
    std::lock_guard lock(mu_);
    bool was_stale = rewinds_->TakeStale(id);
    if (!rewinds_->Live(id)) {
      return {{}, was_stale ? checkpoint::kErrRestorePlanStale : checkpoint::kErrRestorePlanNotFound};
    }
    if (std::optional<RewindPlanBinding> found = rewinds_->Binding(id)) plan = std::move(*found);
    path = session_path_;
    before_restore = apply_rewind_before_restore_;
  }
  if (std::string reason = rewindApplyRefusal(plan, path); !reason.empty()) {
    std::lock_guard lock(mu_);
    rewinds_->Forget(id);
    return {{}, Errorf("%w: %s", checkpoint::kErrRestorePlanStale, reason)};
  }
  if (plan.scope != RewindScope::kConversation && before_restore) before_restore();
  Error err;
  checkpoint::RestoreResult result = applyRewindStore(id, plan, force, &err);
  if (err) {
    // A plan refused for conflicts stays live, so it can be applied again with force.
    if (!err.Is(checkpoint::kErrRestoreConflicts)) {
      std::lock_guard lock(mu_);
      rewinds_->Retire(id);
    }
    return {std::move(result), err};
  }
  if (plan.scope != RewindScope::kCode) return truncateRewoundConversation(id, plan, std::move(result));
  finishRewind(id, plan, result);
  return {std::move(result), {}};
}

std::string Controller::rewindApplyRefusal(const RewindPlanBinding& plan,
                                           const std::string& session_path) const {
  if (!executor_ || !plan.store || executor_->Session() != plan.session ||
      session_path != plan.session_path ||
      !checkpoint_manager_->bindingCurrent({plan.store, plan.manager_epoch})) {
    return "session or checkpoint store changed";
  }
  RewindTranscriptState now = rewindTranscriptState();
  if (now != plan.transcript) return "transcript changed after preview";
  if (plan.scope == RewindScope::kCode) return "";
  CheckpointBoundary b = checkpoint_manager_->boundary(plan.from_turn);
  if (!b.found || !plan.has_boundary || b.index != plan.boundary)
    return "conversation boundary changed after preview";
  if (b.index > now.messages) return "conversation compacted past the rewind boundary";
  return "";
}

checkpoint::RestoreResult Controller::applyRewindStore(const std::string& plan_id,
                                                       const RewindPlanBinding& plan, bool force,
                                                       Error* err) {
  checkpoint::Store& store = *plan.store;
  if (plan.scope == RewindScope::kConversation) {
    *err = store.ValidateRestore(plan_id);
    return {};
  }
  if (plan.scope == RewindScope::kBoth) {
    checkpoint::ApplyResult applied = store.ApplyRestore(plan_id, force);
    *err = applied.err;
    return std::move(applied.result);
  }
  checkpoint::ApplyWithUndoResult applied = store.ApplyRestoreWithUndo(plan_id, force);
  *err = applied.err;
  if (applied.err || applied.undo.id.empty()) return std::move(applied.result);
  UndoRewindBinding undo{plan.store,
                         plan.manager_epoch,
                         plan.session,
                         plan.session_path,
                         applied.undo.id,
                         rewindTranscriptState(),
                         0};
  {
    std::lock_guard lock(mu_);
    rewinds_->RememberUndo(applied.undo.id, std::move(undo));
  }
  applied.result.undo_plan_id = applied.undo.id;
  return std::move(applied.result);
}

void Controller::finishRewind(const std::string& plan_id, const RewindPlanBinding& plan,
                              const checkpoint::RestoreResult& result) {
  {
    std::lock_guard lock(mu_);
    rewinds_->Retire(plan_id);
  }
  if (!result.written.empty() || !result.deleted.empty()) {
    emitNotice(event::Level::kInfo, Sprintf("rewound code to turn %d \u2014 %d file(s) restored, %d removed",
                                            plan.from_turn, result.written.size(), result.deleted.size()));
  }
  if (plan.scope != RewindScope::kCode) {
    emitNotice(event::Level::kInfo, Sprintf("rewound conversation to turn %d", plan.from_turn));
  }
}

}  // namespace kestrune::control
