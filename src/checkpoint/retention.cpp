// Retention of finished checkpoints: only the newest kMaxFinalizedCheckpoints stay,
// and the history marks say that turns below the floor are gone. The marks are
// written before any turn file is deleted, so a crash in between leaves files that
// the next open ignores.
#include "checkpoint/store.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {

Error Store::retainFinalizedLocked() {
  if (done_.size() <= kMaxFinalizedCheckpoints) return {};
  size_t drop = done_.size() - kMaxFinalizedCheckpoints;
  int64_t floor = retention_floor_;
  for (size_t i = 0; i < drop; i++) {
    if (done_[i].turn >= floor) floor = done_[i].turn + 1;
  }
  bool old_complete = history_complete_;
  int64_t old_floor = retention_floor_, old_gap = history_gap_through_;
  history_complete_ = false;
  retention_floor_ = floor;
  history_gap_through_ = std::max(history_gap_through_, floor - 1);
  if (Error err = persistJournalMetaLocked()) {
    history_complete_ = old_complete;
    retention_floor_ = old_floor;
    history_gap_through_ = old_gap;
    return err;
  }
  std::vector<Checkpoint> dropped(std::make_move_iterator(done_.begin()),
                                  std::make_move_iterator(done_.begin() + static_cast<ptrdiff_t>(drop)));
  done_.erase(done_.begin(), done_.begin() + static_cast<ptrdiff_t>(drop));
  std::vector<Error> errs;
  for (const auto& cp : dropped) {
    durability_.erase(cp.turn);
    if (dir_.empty()) continue;
    std::string name = canonicalCheckpointName(cp.turn);
    Error err = ops_.remove(path(name));
    if (err && !fileutil::IsNotExist(err))
      errs.push_back(SaidError(i18n::text::kErrRemoveRetainedFmt, name, err));
  }
  return Join(errs);
}

}  // namespace kestrune::checkpoint
