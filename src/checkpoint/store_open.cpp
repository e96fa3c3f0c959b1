// Opening the store: the recovery of interrupted rewinds and truncates, the load of
// the turn files with their history marks, and the persistence of one turn and of
// the journal metadata.
#include <fcntl.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/log.h"
#include "checkpoint/ahead_hash.h"
#include "checkpoint/store.h"
#include "checkpoint/turn_tail.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"

namespace kestrune::checkpoint {

std::unique_ptr<Store> Store::NewWithTranscriptAndLease(std::string dir, std::string root,
                                                        std::string transcript_path,
                                                        std::shared_ptr<mutation::Lease> lease,
                                                        StoreOptions options) {
  return std::unique_ptr<Store>(new Store(std::move(dir), std::move(root), std::move(transcript_path),
                                          std::move(lease), std::move(options)));
}

Store::Store(std::string dir, std::string root, std::string transcript_path,
             std::shared_ptr<mutation::Lease> lease, StoreOptions options)
    : dir_(std::move(dir)),
      root_(std::move(root)),
      session_id_(journalSessionID(dir_, root_)),
      transcript_path_(std::move(transcript_path)),
      lease_(std::move(lease)),
      ops_(std::move(options.ops)),
      random_(std::move(options.random)),
      clock_(options.clock ? options.clock : &SystemClock()) {
  if (auto identity = fileutil::fileidentity::Path(root_)) root_identity_ = *identity;
  if (!dir_.empty()) load();
}

Store::~Store() = default;

void Store::SetPersistenceOpsForTest(PersistenceOps ops) {
  std::lock_guard lock(mu_);
  ops_ = std::move(ops);
}

std::string Store::path(std::string_view name) const {
  return filepath::Join(dir_, name);
}

Time Store::now() const {
  return clock_->Now();
}

void Store::markGapThrough(int64_t turn) {
  history_complete_ = false;
  history_gap_through_ = std::max(history_gap_through_, turn);
}

void Store::load() {
  if (Error err = recoverWorkspaceRestoreIntentsLocked()) {
    recovery_err_ = SaidError(i18n::text::kErrRecoverInterruptedRewindFmt, err);
    log::Warn("checkpoint: recover interrupted workspace rewind failed", {{"dir", dir_}, {"err", err}});
  }
  if (!recovery_err_) {
    if (Error err = recoverTruncateStagesLocked()) {
      recovery_err_ = SaidError(i18n::text::kErrRecoverCheckpointStateFmt, err);
      log::Warn("checkpoint: recover interrupted truncate failed", {{"dir", dir_}, {"err", err}});
    }
  }
  if (!recovery_err_) {
    if (Error err = fileutil::ScavengeStrictDeleteTombstones(dir_)) {
      recovery_err_ = SaidError(i18n::text::kErrScavengeTombstonesFmt, err);
      log::Warn("checkpoint: strict delete tombstone scavenging failed", {{"dir", dir_}, {"err", err}});
    }
  }
  auto entries = ops_.read_dir(dir_);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return;
    if (!recovery_err_) recovery_err_ = SaidError(i18n::text::kErrReadCheckpointDirFmt, entries.error());
    log::Warn("checkpoint: load directory failed", {{"dir", dir_}, {"err", entries.error()}});
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  std::set<int64_t> seen_turns;
  bool valid_meta = false, meta_seen = false, turn_seen = false;
  loadTurnFiles(*entries, &seen_turns, &valid_meta, &meta_seen, &turn_seen);
  if (truncated_at_open_ && valid_meta) {
    lowerMarksLocked(*truncated_at_open_);
    if (!seen_turns.empty()) high_watermark_ = std::max(high_watermark_, *seen_turns.rbegin());
  }

  if (!valid_meta) {
    history_complete_ = !meta_seen && !turn_seen;
    if (turn_seen) history_gap_through_ = high_watermark_;
  }
  if (retention_floor_ > 0) markGapThrough(retention_floor_ - 1);
  if (high_watermark_ >= retention_floor_) {
    int64_t expected = retention_floor_;
    for (int64_t u : seen_turns) {
      if (u < retention_floor_ || u > high_watermark_) continue;
      if (u > expected) markGapThrough(u - 1);
      expected = std::max(expected, u + 1);
    }
    if (high_watermark_ >= expected) markGapThrough(high_watermark_);
  }

  std::sort(done_.begin(), done_.end(),
            [](const Checkpoint& a, const Checkpoint& b) { return a.turn < b.turn; });
  if (!done_.empty()) {
    cur_ = std::move(done_.back());
    done_.pop_back();
    for (const auto& snap : cur_->files) seen_.insert(snap.path);
  }
  if (recovery_err_) return;
  if (Error err = retainFinalizedLocked()) {
    log::Warn("checkpoint: load retention failed", {{"dir", dir_}, {"err", err}});
  }
  if (Error err = persistJournalMetaLocked()) {
    log::Warn("checkpoint: persist loaded journal authority failed", {{"dir", dir_}, {"err", err}});
  }
}

void Store::loadTurnFiles(const std::vector<DirEntry>& entries, std::set<int64_t>* seen_turns,
                          bool* valid_meta, bool* meta_seen, bool* turn_seen) {
  for (const auto& entry : entries) {
    if (entry.is_dir) continue;
    if (entry.name == kJournalMetaName) {
      *meta_seen = true;
      auto bytes = ops_.read_file(path(entry.name));
      JournalMeta meta;
      Result<Json> parsed = bytes ? ParseJson(*bytes) : Result<Json>(Fail(bytes.error()));
      if (!parsed || FromJson(*parsed, &meta)) {
        history_complete_ = false;
        continue;
      }
      history_complete_ = meta.history_complete;
      retention_floor_ = meta.retention_floor;
      if (meta.version == 2) {
        high_watermark_ = meta.high_watermark;
        history_gap_through_ = meta.history_gap_through;
        *valid_meta = true;
      } else {
        history_complete_ = false;
      }
    } else if (auto turn = canonicalCheckpointTurn(entry.name)) {
      seen_turns->insert(*turn);
      high_watermark_ = std::max(high_watermark_, *turn);
      *turn_seen = true;
    }
  }
  if (*turn_seen && !*meta_seen) history_complete_ = false;

  std::set<int64_t> accepted;
  for (const auto& entry : entries) {
    if (entry.is_dir) continue;
    if (isOwnedJournalTemp(entry.name)) {
      if (!recovery_err_) sweepStaleTemp(entry.name);
      continue;
    }
    auto turn = canonicalCheckpointTurn(entry.name);
    if (!turn) continue;
    auto bytes = ops_.read_file(path(entry.name));
    if (!bytes) {
      markGapThrough(*turn);
      log::Warn("checkpoint: load file failed", {{"file", entry.name}, {"err", bytes.error()}});
      continue;
    }
    auto [base, tail] = splitTurnFile(*bytes);
    auto parsed = ParseJson(base);
    bool ok = parsed && parsed->is_object() && parsed->contains("turn") &&
              (*parsed)["turn"].is_number_integer() && (*parsed)["turn"].get<int64_t>() == *turn;
    Checkpoint cp;
    ok = ok && !FromJson(*parsed, &cp) && !applyTurnTail(tail, &cp) && cp.turn == *turn &&
         !accepted.contains(*turn);
    if (!ok) {
      markGapThrough(*turn);
      continue;
    }
    accepted.insert(*turn);
    if (*turn < retention_floor_) continue;
    durability_[*turn] = std::string(kDurabilityDurable);
    done_.push_back(std::move(cp));
  }
}

// Another runtime on the same session may be writing this temporary right now: only
// a file whose writer has let go of its lock is a leftover.
void Store::sweepStaleTemp(const std::string& name) const {
  auto dir = fileutil::File::Open(dir_, O_RDONLY | O_DIRECTORY);
  if (!dir || fileutil::detail::RemoveStaleTemp(dir->fd(), name)) return;
  log::Warn("checkpoint: temp left to its live writer", {{"file", name}});
}

std::string Store::durabilityForTurnLocked(int64_t turn) const {
  auto it = durability_.find(turn);
  return it != durability_.end() && it->second == kDurabilityDurable ? std::string(kDurabilityDurable)
                                                                     : std::string(kDurabilityMemory);
}

// A failed step leaves what is on disk unknown to this store (an append may have
// reached the file, memory may be rolled back): the next write is whole.
std::pair<std::string, Error> Store::persistLocked(const Checkpoint& cp, const TurnChange* change) {
  durability_[cp.turn] = std::string(kDurabilityMemory);
  if (dir_.empty()) return {std::string(kDurabilityMemory), {}};
  if (Error err = writeTurnLocked(cp, change)) {
    turn_on_disk_.reset();
    return {std::string(kDurabilityMemory), err};
  }
  high_watermark_ = std::max(high_watermark_, cp.turn);
  if (Error err = persistJournalMetaLocked()) {
    turn_on_disk_.reset();
    return {std::string(kDurabilityMemory), err};
  }
  durability_[cp.turn] = std::string(kDurabilityDurable);
  return {std::string(kDurabilityDurable), {}};
}

namespace {

constexpr size_t kKeptRecordBuffer = size_t{1} << 20;

// The space an append that grows the turn file reserves past its record: about what
// the file holds already (so a turn grows it a few times only, and no more than
// doubles it), at most 1 MiB. None for the first record after a whole write, so that
// zeros never follow the checkpoint itself before a durable record's newline ends it:
// this reader ends the checkpoint at a NUL too, readers before it do not.
off_t appendReserve(const TurnOnDisk& disk, size_t record) {
  constexpr off_t kMin = 4096, kMax = off_t{1} << 20;
  if (disk.records == 0) return 0;
  off_t end = disk.end + static_cast<off_t>(record);
  if (end <= disk.mark.size) return 0;  // the record fits the space reserved
  return std::clamp(end, kMin, kMax);
}

}  // namespace

// The turn's change since this store last wrote its file is appended when the file
// is still the one it left; anything else rewrites the turn whole. A failed append
// is the write's failure, and the next write is whole, dropping what it may have
// left at the end.
Error Store::writeTurnLocked(const Checkpoint& cp, const TurnChange* change) {
  std::string file = path(canonicalCheckpointName(cp.turn));
  if (turn_on_disk_) {
    auto mark = fileMarkOf(file);
    if (mark && *mark == turn_on_disk_->mark && turnTailRecordInto(record_, *turn_on_disk_, cp, change)) {
      auto appended = ops_.append_synced(file, turn_on_disk_->mark, turn_on_disk_->end, record_,
                                         appendReserve(*turn_on_disk_, record_.size()));
      const auto length = static_cast<off_t>(record_.size());
      // A large record's buffer is not kept for the next one.
      if (record_.capacity() > kKeptRecordBuffer) record_ = std::string();
      if (!appended) {
        turn_on_disk_.reset();
        return SaidError(i18n::text::kErrAppendTurnFmt, cp.turn, appended.error());
      }
      advanceTurnOnDisk(&*turn_on_disk_, cp, change);
      turn_on_disk_->mark = *appended;
      turn_on_disk_->end += length;
      turn_on_disk_->records++;
      return {};
    }
  }
  turn_on_disk_.reset();
  auto bytes = ops_.marshal(cp);
  if (!bytes) return SaidError(i18n::text::kErrMarshalTurnFmt, cp.turn, bytes.error());
  if (Error err = ops_.write_file_strict(file, *bytes, 0600))
    return SaidError(i18n::text::kErrStrictWriteTurnFmt, cp.turn, err);
  if (auto mark = fileMarkOf(file)) {
    turn_on_disk_ = turnOnDiskOf(cp);
    turn_on_disk_->mark = *mark;
    turn_on_disk_->end = static_cast<off_t>(bytes->size());
  }
  return {};
}

// Metadata the store itself wrote last, still in place, is not written again.
Error Store::persistJournalMetaLocked() {
  if (dir_.empty()) return {};
  JournalMeta meta{2, history_complete_, retention_floor_, high_watermark_, history_gap_through_};
  std::string file = path(kJournalMetaName);
  if (meta_on_disk_ && meta_on_disk_->meta == meta) {
    if (auto mark = fileMarkOf(file); mark && *mark == meta_on_disk_->mark) return {};
  }
  auto bytes = Marshal(Json(meta));
  if (!bytes) return SaidError(i18n::text::kErrMarshalJournalMetaFmt, bytes.error());
  meta_on_disk_.reset();
  if (Error err = ops_.write_file_strict(file, *bytes, 0600)) {
    return SaidError(i18n::text::kErrWriteJournalMetaFmt, err);
  }
  if (auto mark = fileMarkOf(file)) meta_on_disk_ = MetaOnDisk{meta, std::move(*bytes), *mark};
  return {};
}

Error Store::recoveryBlockedLocked() const {
  return recovery_err_ ? recoveryBlockedError(recovery_err_) : Error();
}

Error Store::mutationBlockedLocked() const {
  TRY(recoveryBlockedLocked());
  if (active_truncate_) {
    return SaidError(i18n::text::kErrMutationBlockedByTruncateFmt, active_truncate_->id);
  }
  return {};
}

Error Store::truncateMutationBlockedLocked(const TruncatePreparation& prep) const {
  TRY(recoveryBlockedLocked());
  if (active_truncate_ && !(*active_truncate_ == prep)) {
    return SaidError(i18n::text::kErrMutationBlockedByTruncateFmt, active_truncate_->id);
  }
  return {};
}

Error Store::RecoveryError() const {
  std::lock_guard lock(mu_);
  return recoveryBlockedLocked();
}

Error Store::MutationError() const {
  std::lock_guard lock(mu_);
  return mutationBlockedLocked();
}

std::vector<const Checkpoint*> Store::allLocked() const {
  std::vector<const Checkpoint*> all;
  all.reserve(done_.size() + 1);
  for (const auto& cp : done_) all.push_back(&cp);
  if (cur_) all.push_back(&*cur_);
  std::stable_sort(all.begin(), all.end(),
                   [](const Checkpoint* a, const Checkpoint* b) { return a->turn < b->turn; });
  return all;
}

}  // namespace kestrune::checkpoint
