// Applying a previewed rewind: the plan is refused as stale when the session, the
// checkpoint binding, the transcript or the boundary moved since the preview; then
// the store restores the files (keeping an undo plan for a code-only rewind) or only
// validates the plan, and the conversation is cut (rewind_truncate.cpp).
#include "base/format.h"
#include "checkpoint/errors.h"
#include "checkpoint/store.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/session_rewinds.h"
#include "i18n/shown.h"

namespace kestrune::control {

RewindResult SessionRewinds::Apply(std::string_view plan_id, bool force) {
  auto hold = bound_.TakeRewindHold("rewind-apply");
  if (!hold) return {{}, hold.error()};
  if (Error err = bound_.BeginRewind()) return {{}, err};
  BoundSession::RewindEnd end(bound_);
  const std::string id(plan_id);
  RewindPlanBinding plan;
  std::string path;
  std::function<void()> before_restore;
  {
    std::lock_guard lock(mu_);
    bool was_stale = registry_.TakeStale(id);
    if (!registry_.Live(id)) {
      return {{}, was_stale ? SaidPlanRefusal(i18n::text::kErrRestorePlanStale, checkpoint::kErrRestorePlanStale)
                            : SaidPlanRefusal(i18n::text::kErrRestorePlanNotFound, checkpoint::kErrRestorePlanNotFound)};
    }
    if (std::optional<RewindPlanBinding> found = registry_.Binding(id)) plan = std::move(*found);
    before_restore = before_restore_;
  }
  path = bound_.Path();
  if (const i18n::Text* reason = applyRefusal(plan, path)) {
    forget(id);
    return {{}, StalePlan(*reason)};
  }
  if (plan.scope != RewindScope::kConversation && before_restore) before_restore();
  Error err;
  checkpoint::RestoreResult result = applyStore(id, plan, force, &err);
  if (err) {
    // A plan refused for conflicts stays live, so it can be applied again with force;
    // so does one that failed on the disk before any file changed, for a retry. Once
    // files changed, every plan is stale, this one too, and a retry says so.
    const bool touched = !result.written.empty() || !result.deleted.empty();
    if (touched) {
      invalidate();
    } else if (!err.Is(checkpoint::kErrRestoreConflicts) && (err.Is(checkpoint::kErrRestorePlanStale) ||
                                                            err.Is(checkpoint::kErrRestorePlanNotFound))) {
      retire(id);
    }
    return {std::move(result), err};
  }
  if (plan.scope != RewindScope::kCode) return truncateConversation(id, plan, std::move(result));
  finish(id, plan, result);
  return {std::move(result), {}};
}

const i18n::Text* SessionRewinds::applyRefusal(const RewindPlanBinding& plan,
                                               const std::string& session_path) const {
  if (!conversation_ || !plan.store || conversation_->Session() != plan.session ||
      session_path != plan.session_path || !checkpoints_->bindingCurrent({plan.store, plan.manager_epoch})) {
    return &i18n::text::kRewindStaleSessionChanged;
  }
  RewindTranscriptState now = transcriptState();
  if (now != plan.transcript) return &i18n::text::kRewindStaleTranscriptChanged;
  if (plan.scope == RewindScope::kCode) return nullptr;
  CheckpointBoundary b = checkpoints_->boundary(plan.from_turn);
  if (!b.found || !plan.has_boundary || b.index != plan.boundary)
    return &i18n::text::kRewindStaleBoundaryChanged;
  if (b.index > now.messages) return &i18n::text::kRewindStaleCompacted;
  return nullptr;
}

checkpoint::RestoreResult SessionRewinds::applyStore(const std::string& plan_id,
                                                     const RewindPlanBinding& plan, bool force, Error* err) {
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
  UndoRewindBinding undo{
      plan.store, plan.manager_epoch, plan.session, plan.session_path, applied.undo.id, transcriptState(), 0};
  {
    std::lock_guard lock(mu_);
    registry_.RememberUndo(applied.undo.id, std::move(undo));
  }
  applied.result.undo_plan_id = applied.undo.id;
  return std::move(applied.result);
}

void SessionRewinds::finish(const std::string& plan_id, const RewindPlanBinding& plan,
                            const checkpoint::RestoreResult& result) {
  retire(plan_id);
  if (!result.written.empty() || !result.deleted.empty()) {
    notice(false, i18n::SayF(i18n::text::kNoticeRewoundCodeFmt, plan.from_turn, result.written.size(),
                             result.deleted.size()));
  }
  if (plan.scope != RewindScope::kCode) {
    notice(false, i18n::SayF(i18n::text::kNoticeRewoundConversationFmt, plan.from_turn));
  }
}

}  // namespace kestrune::control
