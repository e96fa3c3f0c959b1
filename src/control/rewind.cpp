// The session's rewinds: the registries of previewed plans and undoable code
// rewinds, preview, undo and the one-call rewind of "/rewind". A rewind holds the
// rewind lifecycle from admission to its end (bound_session.h), so turn begins,
// rebinds and other rewinds wait for it rather than interleave; the registries live
// under the owner's own leaf lock.
#include <algorithm>
#include <utility>

#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/strings.h"
#include "checkpoint/errors.h"
#include "checkpoint/store.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/rewind_plans.h"
#include "control/session_rewinds.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/shown.h"

namespace kestrune::control {

namespace {

// Counts the user messages from index to the end, under the session's own Read. A negative index
// counts from the start, and one at or past the end gives 0.
int64_t UserMessagesFrom(const agent::Session& session, int64_t index) {
  int64_t n = 0;
  session.Read([&](const agent::Messages& messages) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(index, 0)); i < messages.size(); ++i) {
      n += messages[i].role == provider::kRoleUser;
    }
  });
  return n;
}

}  // namespace

// A null sink becomes a discarding one, so notice() can emit without a check.
SessionRewinds::SessionRewinds(BoundSession& bound, std::shared_ptr<CheckpointManager> checkpoints,
                               std::shared_ptr<RewindConversation> conversation,
                               std::shared_ptr<event::Sink> sink)
    : bound_(bound),
      checkpoints_(std::move(checkpoints)),
      conversation_(std::move(conversation)),
      sink_(sink ? std::move(sink) : event::Discard()) {}

// Shows the error as a warning and hands it back, so a caller can report and return in one step.
Error SessionRewinds::fail(Error err) {
  notice(true, err.Text());
  return err;
}

void SessionRewinds::notice(bool warn, std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = warn ? event::Level::kWarn : event::Level::kInfo;
  e.text = std::move(text);
  sink_->Emit(e);
}

void SessionRewinds::SetBeforeRestore(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_restore_ = std::move(hook);
}

void SessionRewinds::AddPlan(const std::string& plan_id) {
  std::lock_guard lock(mu_);
  registry_.Add(plan_id);
}

void SessionRewinds::Invalidate() {
  std::lock_guard lock(mu_);
  registry_.Invalidate();
}

std::vector<std::string> SessionRewinds::StalePlans() const {
  std::lock_guard lock(mu_);
  return registry_.Stale();
}

std::vector<std::string> SessionRewinds::UndoIDs() const {
  std::lock_guard lock(mu_);
  return registry_.UndoIDs();
}

void SessionRewinds::retire(const std::string& plan_id) {
  std::lock_guard lock(mu_);
  registry_.Retire(plan_id);
}

void SessionRewinds::invalidate() {
  std::lock_guard lock(mu_);
  registry_.Invalidate();
}

void SessionRewinds::forget(const std::string& plan_id) {
  std::lock_guard lock(mu_);
  registry_.Forget(plan_id);
}

// This and the other small registry methods take mu_ themselves. Code that already holds the lock,
// such as the last block of Undo, must call registry_ directly instead.
void SessionRewinds::forgetUndo(const std::string& undo_plan_id) {
  std::lock_guard lock(mu_);
  registry_.ForgetUndo(undo_plan_id);
}

// The fingerprint that Preview stores in a plan and Undo compares with its entry: message count,
// version and rewrite version. Without a conversation or session it is the default value.
RewindTranscriptState SessionRewinds::transcriptState() const {
  agent::SessionPtr session = conversation_ ? conversation_->Session() : nullptr;
  if (!session) return {};
  agent::Session::State s = session->StateVersion();
  return {static_cast<int64_t>(s.messages), s.version, s.rewrite_version};
}

std::vector<int64_t> SessionRewinds::CheckpointTurns() const {
  std::vector<int64_t> turns;
  for (const auto& meta : checkpoints_->list()) turns.push_back(meta.turn);
  return turns;
}

// Checks the request, enters the rewind lifecycle, then binds the plan to the session, transcript,
// store and epoch it was computed from. Files are not restored here; the plan is only registered
// under the id the store gave it, for a later apply.
Result<checkpoint::RestorePlan> SessionRewinds::Preview(int64_t turn, RewindScope scope) {
  if (!checkpoints_->enabled() || !conversation_)
    return Fail(Error::Wrap(std::string(i18n::Say(i18n::text::kErrCheckpointsUnavailable)), {kErrCheckpointsUnavailable}));
  if (!validRewindScope(scope))
    return Fail(i18n::SayError(i18n::text::kErrInvalidRewindScopeFmt, static_cast<int>(scope)));
  TRY(bound_.BeginRewind());
  // Built only after BeginRewind succeeds, so a refused admission does not end a rewind that
  // another caller holds. From here on, every return path ends this one.
  BoundSession::RewindEnd end(bound_);
  if (!checkpoints_->hasTurn(turn)) {
    // A journal that could not be read when the session opened lists no turn at all:
    // its cause is the answer, not a turn that seems never to have been.
    CheckpointStoreBinding binding = checkpoints_->restoreBinding();
    if (binding.store) TRY(binding.store->MutationError());
    return Fail(i18n::SayError(i18n::text::kErrCheckpointTurnNotFoundFmt, turn));
  }
  agent::SessionPtr session = conversation_->Session();
  RewindPlanBinding plan;
  plan.session = session;
  plan.from_turn = turn;
  plan.scope = scope;
  plan.transcript = transcriptState();
  // A code-only rewind leaves the conversation alone, so it needs no boundary and works even for a
  // turn that has none.
  if (scope != RewindScope::kCode) {
    CheckpointBoundary b = checkpoints_->boundary(turn);
    if (!b.found) return Fail(i18n::SayError(i18n::text::kErrConversationRewindResumedFmt, turn));
    // The boundary may equal the message count, which cuts nothing: with 10 messages, 10 passes
    // and 11 is refused because the transcript is now shorter than when the turn was recorded.
    if (b.index < 0 || b.index > plan.transcript.messages) {
      return Fail(i18n::SayError(i18n::text::kErrConversationRewindCompactedFmt, turn));
    }
    plan.boundary = b.index;
    plan.has_boundary = true;
  }
  CheckpointStoreBinding binding = checkpoints_->restoreBinding();
  if (!binding.store) return Fail(kErrCheckpointsUnavailable);
  plan.store = binding.store;
  plan.manager_epoch = binding.epoch;
  auto restore = scope == RewindScope::kConversation ? binding.store->PreviewRestoreAuthority(turn)
                                                     : binding.store->PreviewRestore(turn);
  if (!restore) return Fail(restore.error());
  // Adds the user messages the cut would drop. With 10 messages and boundary 6, those at indexes 6
  // to 9 are looked at.
  if (scope != RewindScope::kCode && session)
    restore->conversation_turns += UserMessagesFrom(*session, plan.boundary);
  plan.session_path = bound_.Path();
  // Taken only now, so mu_ is not held during the store's preview. Registering comes last, so a
  // preview that failed leaves no plan behind.
  std::lock_guard lock(mu_);
  registry_.Register(restore->id, std::move(plan));
  return restore;
}

// Takes the hold, then the lifecycle, finds the undo entry, checks that nothing it was bound to
// has changed, and only then lets the store write. Locals are destroyed in reverse, so the
// lifecycle ends before the hold is released.
RewindResult SessionRewinds::Undo(std::string_view undo_plan_id) {
  auto hold = bound_.TakeRewindHold("rewind-undo");
  if (!hold) return {{}, hold.error()};
  if (Error err = bound_.BeginRewind()) return {{}, err};
  BoundSession::RewindEnd end(bound_);
  const std::string id(strings::TrimSpace(undo_plan_id));
  UndoRewindBinding entry;
  std::string path;
  {
    // The entry is moved to a local so that mu_ is free before the checks and the restore;
    // refuse() takes the lock again through forgetUndo. An id that is blank after trimming is
    // answered as not found.
    std::lock_guard lock(mu_);
    std::optional<UndoRewindBinding> found = id.empty() ? std::nullopt : registry_.Undo(id);
    if (!found) return {{}, SaidPlanRefusal(i18n::text::kErrRestorePlanNotFound, checkpoint::kErrRestorePlanNotFound)};
    entry = std::move(*found);
  }
  path = bound_.Path();
  // A stale entry is dropped as well as refused, since its binding no longer matches the session.
  auto refuse = [&](const i18n::Text& reason) {
    forgetUndo(id);
    return RewindResult{{}, StalePlan(reason)};
  };
  // Session object, path, store and epoch must all still match. The null check on conversation_
  // comes first because the next test dereferences it.
  if (!conversation_ || conversation_->Session() != entry.session || path != entry.session_path ||
      !checkpoints_->bindingCurrent({entry.store, entry.manager_epoch})) {
    return refuse(i18n::text::kRewindStaleSessionChanged);
  }
  // The same session may have gained or rewritten messages since the entry was made, which the
  // identity checks above would not notice.
  if (transcriptState() != entry.transcript) return refuse(i18n::text::kRewindStaleConversationChanged);
  checkpoint::ApplyResult applied = entry.store->ApplyRestore(entry.restore_plan_id, false);
  const checkpoint::RestoreResult& r = applied.result;
  if (applied.err) {
    // Conflicts that touched nothing leave the entry for another try.
    if (applied.err.Is(checkpoint::kErrRestorePlanStale) ||
        applied.err.Is(checkpoint::kErrRestorePlanNotFound) || !r.written.empty() || !r.deleted.empty()) {
      forgetUndo(id);
    }
    // The result goes back with the error, so the caller can see which files were written or
    // deleted before the failure.
    return {applied.result, applied.err};
  }
  {
    // One lock covers both steps, so no other thread sees the undo spent while the plans previewed
    // before it still stand.
    std::lock_guard lock(mu_);
    registry_.ForgetUndo(id);
    registry_.Invalidate();
  }
  notice(false, i18n::SayF(i18n::text::kNoticeUndidCodeRewindFmt, r.written.size(), r.deleted.size()));
  return {applied.result, {}};
}

// Preview has left the lifecycle by the time it returns, so the registered plan id is what links
// the two steps. A failed preview registered nothing; a failed apply has its plan forgotten, as
// this caller never hands the id out for a retry.
Error SessionRewinds::Rewind(int64_t turn, RewindScope scope) {
  auto plan = Preview(turn, scope);
  if (!plan) return fail(plan.error());
  RewindResult applied = Apply(plan->id, false);
  if (applied.err) {
    forget(plan->id);
    return fail(applied.err);
  }
  return {};
}

// Pins the English wording at compile time: changing the text breaks the build here.
static_assert(i18n::text::kErrRewindWhileTurnRuns.en == "cannot rewind while a turn is running");

}  // namespace kestrune::control
