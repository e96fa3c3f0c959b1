// Each question of the history and rewind group passed to the owner that keeps it.
#include "control/conversation_history.h"

#include <utility>

#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "checkpoint/store.h"
#include "control/checkpoint_manager.h"
#include "control/rewind_plans.h"
#include "control/session_checkpoints.h"
#include "control/session_compaction.h"
#include "control/session_rewinds.h"

namespace kestrune::control {

// Every summary and compaction call dereferences compaction_ without a check, so a null pointer
// must not be passed in; being const, it cannot be replaced later.
ConversationHistory::ConversationHistory(SessionCheckpoints& checkpoints, SessionRewinds& rewinds,
                                         std::unique_ptr<SessionCompaction> compaction)
    : checkpoints_(checkpoints), rewinds_(rewinds), compaction_(std::move(compaction)) {}

// Defined here, where SessionCompaction is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
ConversationHistory::~ConversationHistory() = default;

std::vector<checkpoint::Meta> ConversationHistory::Checkpoints() const { return checkpoints_.Manager()->list(); }

// With no store bound there is nothing to recover, so the answer is the empty Error, the same as
// for a healthy store.
Error ConversationHistory::CheckpointsBlocked() const {
  CheckpointStoreBinding binding = checkpoints_.Manager()->restoreBinding();
  return binding.store ? binding.store->RecoveryError() : Error();
}

std::map<int64_t, int64_t> ConversationHistory::CheckpointTurnsByMessageIndex() const {
  return checkpoints_.Manager()->turnsByMessageIndex();
}

bool ConversationHistory::CheckpointHasBoundary(int64_t turn) const { return checkpoints_.HasBoundary(turn); }

// Counts from turn to the end: with turns 0 to 2, turn 1 gives 2, and turn 3 or -1 gives 0.
int64_t ConversationHistory::CheckpointConversationTurns(int64_t turn) const {
  return checkpoints_.ConversationTurns(turn);
}

Result<checkpoint::RestorePlan> ConversationHistory::PreviewRewind(int64_t turn, RewindScope scope) {
  return rewinds_.Preview(turn, scope);
}

// Takes the id of a previewed plan, which works once; the result's undo_plan_id is what UndoRewind
// expects.
RewindResult ConversationHistory::ApplyRewind(std::string_view plan_id, bool force) {
  return rewinds_.Apply(plan_id, force);
}

RewindResult ConversationHistory::UndoRewind(std::string_view undo_plan_id) { return rewinds_.Undo(undo_plan_id); }

Error ConversationHistory::Rewind(int64_t turn, RewindScope scope) { return rewinds_.Rewind(turn, scope); }

// The flag picks the direction. If turn 1 starts at message 3, true replaces messages 3 onwards.
Error ConversationHistory::SummarizeFrom(const Context& ctx, int64_t turn) {
  return compaction_->Summarize(ctx, turn, true);
}

// Here false replaces what precedes message 3, except the system message.
Error ConversationHistory::SummarizeUpTo(const Context& ctx, int64_t turn) {
  return compaction_->Summarize(ctx, turn, false);
}

Error ConversationHistory::Compact(const Context& ctx, std::string_view focus) {
  return compaction_->Compact(ctx, focus);
}

double ConversationHistory::CompactRatio() const {
  return compaction_->CompactRatio();
}

}  // namespace kestrune::control
