// Rewind admission, the registries of previewed plans and undoable code rewinds,
// preview, undo and the one-call rewind of "/rewind". A rewind holds
// rewind_lifecycle_mu_ from admission to its end, so turn begins, rebinds and other
// rewinds wait for it rather than interleave; the registries live under mu_ only.
#include <algorithm>

#include "agent/executor.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/strings.h"
#include "checkpoint/errors.h"
#include "checkpoint/store.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/rewind_hold.h"
#include "control/rewind_registry.h"
#include "control/turn_admission.h"
#include "event/event.h"

namespace kestrune::control {

namespace {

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

Error Controller::beginRewindAdmission() {
  rewind_lifecycle_mu_.lock();
  auto begun = admission_->BeginRewind();
  if (begun != TurnAdmission::Rewind::kBegun) {
    rewind_lifecycle_mu_.unlock();
    return begun == TurnAdmission::Rewind::kClosed ? kErrRewindClosed : kErrRewindRunning;
  }
  // A binding change holds rewind_lifecycle_mu_ too, so the path stays this one.
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = session_path_;
  }
  if (hasUnfinishedSessionJobs(path)) {
    endRewindAdmission();
    return kErrRewindBackgroundJobs;
  }
  return {};
}

void Controller::endRewindAdmission() {
  admission_->EndRewind();
  rewind_lifecycle_mu_.unlock();
}

Error Controller::rewindFail(Error err) {
  emitNotice(event::Level::kWarn, err.Text());
  return err;
}

void Controller::SetApplyRewindBeforeRestore(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  apply_rewind_before_restore_ = std::move(hook);
}

std::vector<std::string> Controller::undoRewindIDs() const {
  std::lock_guard lock(mu_);
  return rewinds_->UndoIDs();
}

RewindTranscriptState Controller::rewindTranscriptState() const {
  agent::SessionPtr session = executor_ ? executor_->Session() : nullptr;
  if (!session) return {};
  agent::Session::State s = session->StateVersion();
  return {static_cast<int64_t>(s.messages), s.version, s.rewrite_version};
}

std::vector<int64_t> Controller::checkpointTurns() const {
  std::vector<int64_t> turns;
  for (const auto& meta : checkpoint_manager_->list()) turns.push_back(meta.turn);
  return turns;
}

Result<checkpoint::RestorePlan> Controller::PreviewRewind(int64_t turn, RewindScope scope) {
  if (!checkpoint_manager_->enabled() || !executor_) return Fail(kErrCheckpointsUnavailable);
  if (!validRewindScope(scope)) return Fail(Errorf("invalid rewind scope %d", static_cast<int>(scope)));
  TRY(beginRewindAdmission());
  RewindAdmissionEnd end(this);
  if (!checkpoint_manager_->hasTurn(turn)) return Fail(Errorf("checkpoint turn %d not found", turn));
  agent::SessionPtr session = executor_->Session();
  RewindPlanBinding plan;
  plan.session = session;
  plan.from_turn = turn;
  plan.scope = scope;
  plan.transcript = rewindTranscriptState();
  if (scope != RewindScope::kCode) {
    CheckpointBoundary b = checkpoint_manager_->boundary(turn);
    if (!b.found) return Fail(Errorf("conversation rewind unavailable for turn %d (resumed session)", turn));
    if (b.index < 0 || b.index > plan.transcript.messages) {
      return Fail(Errorf(
          "conversation rewind unavailable for turn %d: the conversation was compacted past this point",
          turn));
    }
    plan.boundary = b.index;
    plan.has_boundary = true;
  }
  CheckpointStoreBinding binding = checkpoint_manager_->restoreBinding();
  if (!binding.store) return Fail(kErrCheckpointsUnavailable);
  plan.store = binding.store;
  plan.manager_epoch = binding.epoch;
  auto restore = scope == RewindScope::kConversation ? binding.store->PreviewRestoreAuthority(turn)
                                                     : binding.store->PreviewRestore(turn);
  if (!restore) return Fail(restore.error());
  if (scope != RewindScope::kCode && session)
    restore->conversation_turns += UserMessagesFrom(*session, plan.boundary);
  std::lock_guard lock(mu_);
  plan.session_path = session_path_;
  rewinds_->Register(restore->id, std::move(plan));
  return restore;
}

RewindResult Controller::UndoRewind(std::string_view undo_plan_id) {
  auto hold = TakeRewindHold(*this, "rewind-undo");
  if (!hold) return {{}, hold.error()};
  if (Error err = beginRewindAdmission()) return {{}, err};
  RewindAdmissionEnd end(this);
  const std::string id(strings::TrimSpace(undo_plan_id));
  UndoRewindBinding entry;
  std::string path;
  {
    std::lock_guard lock(mu_);
    std::optional<UndoRewindBinding> found = id.empty() ? std::nullopt : rewinds_->Undo(id);
    if (!found) return {{}, checkpoint::kErrRestorePlanNotFound};
    entry = std::move(*found);
    path = session_path_;
  }
  auto refuse = [&](std::string_view reason) {
    std::lock_guard lock(mu_);
    rewinds_->ForgetUndo(id);
    return RewindResult{{}, Errorf("%w: %s", checkpoint::kErrRestorePlanStale, reason)};
  };
  if (!executor_ || executor_->Session() != entry.session || path != entry.session_path ||
      !checkpoint_manager_->bindingCurrent({entry.store, entry.manager_epoch})) {
    return refuse("session or checkpoint store changed");
  }
  if (rewindTranscriptState() != entry.transcript) return refuse("conversation changed after rewind");
  checkpoint::ApplyResult applied = entry.store->ApplyRestore(entry.restore_plan_id, false);
  const checkpoint::RestoreResult& r = applied.result;
  if (applied.err) {
    // Conflicts that touched nothing leave the entry for another try.
    if (applied.err.Is(checkpoint::kErrRestorePlanStale) ||
        applied.err.Is(checkpoint::kErrRestorePlanNotFound) || !r.written.empty() || !r.deleted.empty()) {
      std::lock_guard lock(mu_);
      rewinds_->ForgetUndo(id);
    }
    return {applied.result, applied.err};
  }
  {
    std::lock_guard lock(mu_);
    rewinds_->ForgetUndo(id);
    rewinds_->Invalidate();
  }
  emitNotice(event::Level::kInfo, Sprintf("undid code rewind \u2014 %d file(s) restored, %d removed",
                                          r.written.size(), r.deleted.size()));
  return {applied.result, {}};
}

Error Controller::Rewind(int64_t turn, RewindScope scope) {
  auto plan = PreviewRewind(turn, scope);
  if (!plan) return rewindFail(plan.error());
  RewindResult applied = ApplyRewind(plan->id, false);
  if (applied.err) {
    {
      std::lock_guard lock(mu_);
      rewinds_->Forget(plan->id);
    }
    return rewindFail(applied.err);
  }
  return {};
}

}  // namespace kestrune::control
