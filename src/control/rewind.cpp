// Rewind admission, the registries of previewed plans and undoable code rewinds,
// preview, undo and the one-call rewind of "/rewind". A rewind holds
// rewind_lifecycle_mu_ from admission to its end, so turn begins, rebinds and other
// rewinds wait for it rather than interleave; the registries live under mu_ only.
#include <algorithm>

#include "agent/agent.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/strings.h"
#include "checkpoint/errors.h"
#include "checkpoint/store.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/rewind_hold.h"

namespace kestrune::control {

namespace {

// The entry with the smallest sequence number (the first found on a tie).
template <class Map, class SeqOf>
typename Map::iterator Oldest(Map& map, SeqOf seq_of) {
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (seq_of(it->second) < seq_of(oldest->second)) oldest = it;
  }
  return oldest;
}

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
  std::string path;
  {
    std::lock_guard lock(mu_);
    Error refusal = closed_                                ? kErrRewindClosed
                    : running_ || finishing_ || rewinding_ ? kErrRewindRunning
                                                           : Error();
    if (refusal) {
      rewind_lifecycle_mu_.unlock();
      return refusal;
    }
    rewinding_ = true;
    path = session_path_;
  }
  if (hasUnfinishedSessionJobs(path)) {
    endRewindAdmission();
    return kErrRewindBackgroundJobs;
  }
  return {};
}

void Controller::endRewindAdmission() {
  {
    std::lock_guard lock(mu_);
    rewinding_ = false;
  }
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
  std::vector<std::pair<uint64_t, std::string>> by_seq;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : undo_rewinds_) by_seq.emplace_back(entry.seq, id);
  }
  std::sort(by_seq.begin(), by_seq.end());
  std::vector<std::string> out;
  for (auto& [seq, id] : by_seq) out.push_back(std::move(id));
  return out;
}

void Controller::rememberStaleRewindPlanLocked(const std::string& plan_id, uint64_t seq) {
  stale_rewind_plans_[plan_id] = seq;
  while (stale_rewind_plans_.size() > kMaxStaleRewindPlans) {
    stale_rewind_plans_.erase(Oldest(stale_rewind_plans_, [](uint64_t s) { return s; }));
  }
}

void Controller::invalidateRewindPlansLocked() {
  for (const auto& [id, seq] : rewind_plans_) rememberStaleRewindPlanLocked(id, seq);
  rewind_plans_.clear();
  rewind_plan_bindings_.clear();
}

void Controller::rememberUndoRewindLocked(const std::string& undo_plan_id, UndoRewindBinding entry) {
  entry.seq = ++undo_rewind_seq_;
  undo_rewinds_[undo_plan_id] = std::move(entry);
  while (undo_rewinds_.size() > kMaxUndoRewinds) {
    undo_rewinds_.erase(Oldest(undo_rewinds_, [](const UndoRewindBinding& e) { return e.seq; }));
  }
}

void Controller::registerRewindPlanLocked(const std::string& plan_id, RewindPlanBinding binding) {
  // Whatever left rewind_plans_ without passing through here takes its record along.
  std::erase_if(rewind_plan_bindings_,
                [&](const auto& entry) { return !rewind_plans_.contains(entry.first); });
  binding.seq = ++rewind_plan_seq_;
  if (rewind_plans_.size() >= kMaxLiveRewindPlans) {
    auto oldest = Oldest(rewind_plans_, [](uint64_t s) { return s; });
    rememberStaleRewindPlanLocked(oldest->first, oldest->second);
    rewind_plan_bindings_.erase(oldest->first);
    rewind_plans_.erase(oldest);
  }
  rewind_plans_[plan_id] = binding.seq;
  rewind_plan_bindings_[plan_id] = std::move(binding);
}

void Controller::forgetRewindPlanLocked(const std::string& plan_id) {
  rewind_plans_.erase(plan_id);
  rewind_plan_bindings_.erase(plan_id);
}

void Controller::retireRewindPlanLocked(const std::string& plan_id) {
  invalidateRewindPlansLocked();
  stale_rewind_plans_.erase(plan_id);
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
  registerRewindPlanLocked(restore->id, std::move(plan));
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
    auto it = undo_rewinds_.find(id);
    if (id.empty() || it == undo_rewinds_.end()) return {{}, checkpoint::kErrRestorePlanNotFound};
    entry = it->second;
    path = session_path_;
  }
  auto refuse = [&](std::string_view reason) {
    std::lock_guard lock(mu_);
    undo_rewinds_.erase(id);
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
      undo_rewinds_.erase(id);
    }
    return {applied.result, applied.err};
  }
  {
    std::lock_guard lock(mu_);
    undo_rewinds_.erase(id);
    invalidateRewindPlansLocked();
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
      forgetRewindPlanLocked(plan->id);
    }
    return rewindFail(applied.err);
  }
  return {};
}

}  // namespace kestrune::control
