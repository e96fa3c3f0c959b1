// Turn checkpoints: opening a turn (which finalizes the previous one) as a
// transaction that puts memory and the journal files back when any step fails, and
// blocks the store and the lease when even that fails; plus the read operations.
#include <time.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "checkpoint/store.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {

// Moves the store from one turn to the next and answers questions about the turns it holds.
// BeginLeaseHeld and EnsureWriterCheckpointLeaseHeld go through beginTransactionLocked, which
// captures the journal files, copies the in-memory fields into a BeginState, runs beginTurnLocked
// and, on an error, puts both back. Begin acquires the lease itself and runs beginTurnLocked
// directly. The public methods here take mu_, and the helpers ending in Locked rely on it being
// held. The read operations return copies, so their results stay valid after the lock is gone.
struct Store::BeginState {
  std::vector<Checkpoint> done;
  std::optional<Checkpoint> cur;
  std::set<std::string> seen;
  std::map<std::string, PendingEdit> pending;
  std::map<int64_t, std::string> durability;
  uint64_t generation = 0;
  bool history_complete = true;
  int64_t retention_floor = 0, high_watermark = -1, history_gap_through = -1;
};

namespace {

// The offset is looked up for the instant t, not for today, so daylight saving is that of the
// checkpoint's own time. tm_gmtoff counts seconds east of UTC: two hours ahead gives 7200.
Time LocalTime(const Time& t) {
  time_t seconds = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&seconds, &local);
  return t.In(static_cast<int>(local.tm_gmtoff));
}

}  // namespace

Result<std::string> Store::newAssociationIDLocked() {
  auto random = newRestorePlanID(random_);
  if (!random) return Fail(SaidError(i18n::text::kErrCreateAssociationIDFmt, random.error()));
  return session_id_ + ":" + *random;
}

// Stops at the first step that fails and leaves the earlier steps in place; undoing them is left
// to beginTransactionLocked. The association id is drawn first, so a failure there returns before
// the generation or any turn has changed.
Error Store::beginTurnLocked(int64_t turn, std::string_view prompt, int64_t msg_index) {
  std::string association = TRY(newAssociationIDLocked());
  advanceGenerationLocked();
  if (cur_) {
    // A turn already recorded as durable is not written again; any other state gets one more
    // write, and the turn stays current if that fails.
    if (durabilityForTurnLocked(cur_->turn) != kDurabilityDurable) {
      if (Error err = persistLocked(*cur_).second)
        return SaidError(i18n::text::kErrFinalizeTurnFmt, cur_->turn, err);
    }
    done_.push_back(std::move(*cur_));
    // Moving out of the optional leaves it engaged with an emptied checkpoint, so it has to be
    // reset explicitly.
    cur_.reset();
    // Turns need not be finalized in number order: with 0 and 3 done, finalizing 2 gives 0, 2, 3.
    // Equal numbers keep the order in which they were finalized.
    std::stable_sort(done_.begin(), done_.end(),
                     [](const Checkpoint& a, const Checkpoint& b) { return a.turn < b.turn; });
    if (Error err = retainFinalizedLocked()) return SaidError(i18n::text::kErrRetainFinalizedFmt, err);
  }
  Checkpoint next;
  next.turn = turn;
  next.association_id = std::move(association);
  next.time = LocalTime(now());
  next.prompt = std::string(prompt);
  next.msg_index = msg_index;
  cur_ = std::move(next);
  seen_.clear();
  pending_.clear();
  if (Error err = persistLocked(*cur_).second) return SaidError(i18n::text::kErrPersistTurnFmt, turn, err);
  return {};
}

Error Store::beginTransactionLocked(const std::string& recovery_id, int64_t turn, std::string_view prompt,
                                    int64_t msg_index) {
  // Captured before memory is touched, so a failure here can return with nothing to undo.
  auto files = captureBeginDiskLocked();
  if (!files) return files.error();
  // The old files stay linked until the new ones are committed.
  struct Drop {
    // Refers to the local declared before it, which is destroyed after drop, so the reference
    // still holds when the destructor runs.
    const BeginFiles& files;
    bool keep = false;  // a failed rollback leaves them for whoever looks by hand
    ~Drop() {
      if (!keep) dropBeginBackups(files);
    }
  } drop{*files};
  // Filled by position, so this list must follow the field order of BeginState; swapping two of
  // the trailing int64_t values would still compile. These are copies, because beginTurnLocked
  // moves and clears the originals.
  BeginState saved{done_,
                   cur_,
                   seen_,
                   pending_,
                   durability_,
                   generation_,
                   history_complete_,
                   retention_floor_,
                   high_watermark_,
                   history_gap_through_};
  Error step = beginTurnLocked(turn, prompt, msg_index);
  if (!step) return {};
  done_ = std::move(saved.done);
  cur_ = std::move(saved.cur);
  seen_ = std::move(saved.seen);
  pending_ = std::move(saved.pending);
  durability_ = std::move(saved.durability);
  generation_ = saved.generation;
  history_complete_ = saved.history_complete;
  retention_floor_ = saved.retention_floor;
  high_watermark_ = saved.high_watermark;
  history_gap_through_ = saved.history_gap_through;
  // Emptied instead of restored: the files are about to be put back, so what was remembered about
  // them during the failed step can't be relied on.
  turn_on_disk_.reset();
  meta_on_disk_.reset();
  Error restore = restoreBeginDiskLocked(*files);
  if (!restore) return step;
  // From here memory holds the old turn while the disk may not, so the backups survive and the
  // error is kept in recovery_err_ and passed to the lease, if there is one. The caller gets the
  // first failure, the rollback failure and any failure to block, joined.
  drop.keep = true;
  Error rollback = SaidError(i18n::text::kErrTransitionRollbackFmt, restore);
  recovery_err_ = rollback;
  Error block;
  if (lease_) block = lease_->Block(recovery_id, rollback);
  return Join({step, rollback, block});
}

Error Store::BeginLeaseHeld(int64_t turn, std::string_view prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  TRY(mutationBlockedLocked());
  return beginTransactionLocked(Sprintf("checkpoint-begin-rollback-%d", turn), turn, prompt, msg_index);
}

// The first member of the result is true only when this call opened the turn. A turn already open
// is success with false, and its number is not compared with the one asked for.
EnsureResult Store::EnsureWriterCheckpointLeaseHeld(int64_t turn, std::string_view prompt,
                                                    int64_t msg_index) {
  std::lock_guard lock(mu_);
  if (Error err = mutationBlockedLocked()) return {false, err};
  if (cur_) return {false, {}};
  if (Error err =
          beginTransactionLocked(Sprintf("checkpoint-writer-rollback-%d", turn), turn, prompt, msg_index)) {
    return {false, SaidError(i18n::text::kErrOpenWriterCheckpointFmt, err)};
  }
  return {true, {}};
}

void Store::Begin(int64_t turn, std::string_view prompt, int64_t msg_index) {
  auto release = mutation::Acquire(lease_.get(), Context::Background(), "checkpoint-begin");
  if (!release) return;
  Error err;
  {
    // The lease is acquired before mu_, and this scope drops mu_ before the logging and the
    // release.
    std::lock_guard lock(mu_);
    err = mutationBlockedLocked();
    if (!err) err = beginTurnLocked(turn, prompt, msg_index);
  }
  if (err) log::Warn("checkpoint: begin failed", {{"turn", turn}, {"err", err}});
  (*release)();
}

int64_t Store::NextTurn() const {
  std::lock_guard lock(mu_);
  int64_t next = 0;
  // One past the highest number, with gaps left alone: turns 0 and 4 give 5, and no turns give 0.
  for (const auto* cp : allLocked()) next = std::max(next, cp->turn + 1);
  return next;
}

std::optional<std::string> Store::AssociationID(int64_t turn) const {
  std::lock_guard lock(mu_);
  for (const auto* cp : allLocked()) {
    // A blank id counts as none, so the search goes on past it.
    if (cp->turn == turn && !strings::TrimSpace(cp->association_id).empty()) return cp->association_id;
  }
  return std::nullopt;
}

std::map<int64_t, int64_t> Store::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> bounds;
  for (const auto& cp : done_) bounds[cp.turn] = cp.msg_index;
  // Written last, so the current turn wins over a finalized one with the same number.
  if (cur_) bounds[cur_->turn] = cur_->msg_index;
  return bounds;
}

std::vector<Meta> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> list;
  for (const auto* cp : allLocked()) {
    Meta meta{cp->turn, cp->association_id, cp->time, cp->prompt, {}, durabilityForTurnLocked(cp->turn)};
    for (const auto& snap : cp->files) meta.paths.push_back(snap.path);
    list.push_back(std::move(meta));
  }
  return list;
}

JournalView Store::Journal() const {
  std::lock_guard lock(mu_);
  JournalView view;
  view.generation = generation_;
  view.session_id = session_id_;
  view.root = root_;
  view.root_identity = root_identity_;
  view.history_complete = history_complete_;
  view.retention_floor = retention_floor_;
  view.high_watermark = high_watermark_;
  view.history_gap_through = history_gap_through_;
  for (const auto* cp : allLocked()) {
    view.turns.push_back(*cp);
    // Receipts are also gathered into one flat list, in the same order as the turns they belong
    // to.
    view.receipts.insert(view.receipts.end(), cp->receipts.begin(), cp->receipts.end());
  }
  return view;
}

Result<int64_t> Store::CurrentReceiptTurn() const {
  std::lock_guard lock(mu_);
  // Checked before cur_, so a recovery error is reported ahead of a missing checkpoint.
  TRY(recoveryBlockedLocked());
  if (!cur_) return Fail(SaidError(i18n::text::kErrReceiptTurnNoCheckpoint));
  return cur_->turn;
}

}  // namespace kestrune::checkpoint
