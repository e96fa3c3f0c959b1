// The checkpoint store: one session's journal of turns, pre-edit snapshots and write
// receipts, with the code rewind and the two-phase conversation truncate built on
// it. Opening never fails: an interrupted rewind or truncate is finished or undone,
// and what cannot be repaired blocks every later change (MutationError).
//
//   auto store = Store::NewWithTranscriptAndLease(dir, root, transcript, lease);
//   TRY(store->BeginLeaseHeld(turn, prompt, msg_index));      // caller holds the lease
//   TRY(store->SnapshotChecked(change));                       // before the writer runs
//   auto [recorded, err] = store->ResolveWriteReceipt(edit);   // after it ran
//   auto plan = TRY(store->PreviewRestore(turn));              // code rewind
//   auto [result, undo, err] = store->ApplyRestoreWithUndo(plan.id, /*force=*/false);
//
// One lock guards all state and is held for each operation, file I/O included; the
// workspace-mutation lease, where needed, is taken before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "checkpoint/errors.h"
#include "checkpoint/names.h"
#include "checkpoint/persistence_ops.h"
#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "checkpoint/turn_tail.h"
#include "checkpoint/workspace_root.h"
#include "diff/change.h"
#include "fileutil/file.h"
#include "mutation/lease.h"

namespace kestrune::checkpoint {

inline constexpr size_t kMaxFinalizedCheckpoints = 64;
inline constexpr size_t kMaxRestorePlans = 128;

struct StoreOptions {
  PersistenceOps ops = defaultPersistenceOps();
  RandomSource random = defaultRandomSource();
  const Clock* clock = nullptr;  // null: the system clock
};

struct EnsureResult {
  bool opened = false;
  Error err;
};
struct RecordResult {
  bool recorded = false;
  Error err;
};
struct DurableResult {
  bool durable = false;
  Error err;
};
struct LookupResult {
  WriteReceipt receipt;
  bool found = false;
  Error err;
};
struct ResolveResult {
  TruncateAuthority authority;
  Error err;
};
struct ApplyResult {
  RestoreResult result;
  Error err;
};
struct ApplyWithUndoResult {
  RestoreResult result;
  RestorePlan undo;  // no id when none was made
  Error err;
};
struct RestoreCodeResult {
  std::vector<std::string> written;
  std::vector<std::string> deleted;
  Error err;
};

class AheadHasher;
// What a writer is expected to leave, hashed ahead (receipts.cpp).
struct ExpectedAfter;

class Store {
 public:
  static std::unique_ptr<Store> NewWithTranscriptAndLease(std::string dir, std::string root,
                                                          std::string transcript_path,
                                                          std::shared_ptr<mutation::Lease> lease,
                                                          StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The blocked error, or a pending truncate, or success.
  Error MutationError() const;
  // The blocked error alone (the journal could not be recovered when the store
  // opened), said in the interface's language of now; success otherwise.
  Error RecoveryError() const;

  // Turn checkpoints. The Lease-held forms expect the caller to hold the lease.
  Error BeginLeaseHeld(int64_t turn, std::string_view prompt, int64_t msg_index);
  EnsureResult EnsureWriterCheckpointLeaseHeld(int64_t turn, std::string_view prompt, int64_t msg_index);
  // Best effort: takes the lease itself and only logs failures.
  void Begin(int64_t turn, std::string_view prompt, int64_t msg_index);
  int64_t NextTurn() const;
  std::optional<std::string> AssociationID(int64_t turn) const;
  std::map<int64_t, int64_t> Bounds() const;
  std::vector<Meta> List() const;
  JournalView Journal() const;
  Result<int64_t> CurrentReceiptTurn() const;

  // Pre-edit snapshots and write receipts.
  Error SnapshotChecked(const diff::Change& change);
  void Snapshot(const diff::Change& change);
  RecordResult ResolveWriteReceipt(const EditReceipt& edit);
  Error RecordWriteReceipt(const EditReceipt& edit) { return ResolveWriteReceipt(edit).err; }
  DurableResult RecordUserAuthorizedReceipt(WriteReceipt receipt);
  LookupResult LookupReceipt(std::string_view receipt_id) const;

  // Two-phase conversation truncate; the caller holds the lease throughout.
  Result<TruncatePreparation> PrepareTruncate(int64_t from_turn, const TranscriptIdentity& before,
                                              const TranscriptIdentity& after);
  Error MarkTruncateTranscriptCommitted(const TruncatePreparation& prep);
  Error AbortPreparedTruncate(const TruncatePreparation& prep);
  ResolveResult ResolvePreparedTruncate(const TruncatePreparation& prep);
  // A TruncateError whenever it fails.
  Error TruncatePrepared(const TruncatePreparation& prep);
  // The one-sided staged truncate, under the store's own lease.
  Error TruncateFrom(int64_t from_turn);

  // Code rewind: previews keep a plan bound to the journal generation; applies
  // consume it. The caller holds the lease.
  Result<RestorePlan> PreviewRestore(int64_t from_turn);
  Result<RestorePlan> PreviewRestoreAuthority(int64_t from_turn);
  Error ValidateRestore(std::string_view plan_id);
  ApplyResult ApplyRestore(std::string_view plan_id, bool force);
  ApplyWithUndoResult ApplyRestoreWithUndo(std::string_view plan_id, bool force);
  RestoreCodeResult RestoreCode(int64_t from_turn);

  // For tests: the file operations from now on.
  void SetPersistenceOpsForTest(PersistenceOps ops);

 private:
  struct PendingEdit {
    int64_t turn = 0;
    std::string path;
    Fingerprint before;
    bool before_known = false;
    Error err;
    std::string receipt_id;
    int64_t receipt_idx = -1;
    // What the writer is expected to leave, hashed while the snapshot is made
    // durable; the receipt takes that digest only for exactly these bytes.
    std::shared_ptr<ExpectedAfter> expected;
  };
  struct BeginState;
  // The journal files before a turn begin: their bytes, and a second link to each
  // that is held while the transaction runs (begin_files.cpp).
  struct BeginFiles {
    std::map<std::string, std::string> bytes;    // by journal file name
    std::map<std::string, std::string> backups;  // name -> backup path, same file
    std::vector<fileutil::File> holds;
  };
  struct Observation {
    Fingerprint fingerprint;
    std::string bytes;
    int kind = 0;
    uint32_t mode = 0;
  };
  struct RestoreCapture;

  Store(std::string dir, std::string root, std::string transcript_path,
        std::shared_ptr<mutation::Lease> lease, StoreOptions options);

  // Opening and persistence (store_open.cpp).
  void load();
  void loadTurnFiles(const std::vector<DirEntry>& entries, std::set<int64_t>* seen_turns, bool* valid_meta,
                     bool* meta_seen, bool* turn_seen);
  void markGapThrough(int64_t turn);
  void sweepStaleTemp(const std::string& name) const;
  std::string durabilityForTurnLocked(int64_t turn) const;
  // change, when given, says what changed in cp since it was last persisted.
  std::pair<std::string, Error> persistLocked(const Checkpoint& cp, const TurnChange* change = nullptr);
  Error writeTurnLocked(const Checkpoint& cp, const TurnChange* change);
  Error persistJournalMetaLocked();
  Error recoveryBlockedLocked() const;
  Error mutationBlockedLocked() const;
  Error truncateMutationBlockedLocked(const TruncatePreparation& prep) const;
  void advanceGenerationLocked() { generation_++; }
  std::vector<const Checkpoint*> allLocked() const;
  std::string path(std::string_view name) const;
  Time now() const;

  // Retention (retention.cpp).
  Error retainFinalizedLocked();

  // Turns (turns.cpp).
  Error beginTurnLocked(int64_t turn, std::string_view prompt, int64_t msg_index);
  Error beginTransactionLocked(const std::string& recovery_id, int64_t turn, std::string_view prompt,
                               int64_t msg_index);
  // The journal files of a turn-begin transaction (begin_files.cpp).
  Result<BeginFiles> captureBeginDiskLocked();
  Error restoreBeginDiskLocked(const BeginFiles& files);
  static void dropBeginBackups(const BeginFiles& files);
  Result<std::string> newAssociationIDLocked();

  // Rooted workspace reads (workspace_read.cpp).
  Result<Fingerprint> fingerprintPath(std::string_view path) const;
  // Without hash the fingerprint's digest is left empty.
  Result<Observation> observePath(std::string_view path, bool hash = true) const;
  Error readPathInto(std::string_view path, bool hash, RootedRead& out) const;
  std::optional<int> detectEncoding(std::string_view path) const;

  // Truncate (truncate.cpp, truncate_recovery.cpp).
  ResolveResult resolvePreparedTruncateLocked(const TruncatePreparation& prep);
  Error applyPreparedTruncateDecisionLocked(std::string_view authority, const TruncatePreparation& prep);
  void truncateMemoryLocked(int64_t from_turn);
  Error recoverTruncateStagesLocked();
  Error recoverPreparedTruncatesLocked(const std::vector<DirEntry>& entries);
  Error truncateFromLeaseHeld(int64_t from_turn);
  struct TruncateStage {
    std::string canonical;
    std::string staged;
  };
  Error rollbackTruncateStagesLocked(const std::vector<TruncateStage>& stages);
  Error stageTruncateLocked(const std::vector<DirEntry>& entries, int64_t from_turn, const std::string& id,
                            std::vector<TruncateStage>* stages, std::vector<fileutil::File>* holds);
  Error commitTruncateStagesLocked(int64_t from_turn, const std::string& id,
                                   const std::vector<TruncateStage>& stages);
  // The history marks after the turns from from_turn on were dropped.
  void lowerMarksLocked(int64_t from_turn);
  void holdActiveTruncateLocked();

  // Restore plans (restore_plan.cpp).
  Result<std::string> canonicalRestorePath(std::string_view path) const;
  Error validateRestorePathAliases(const std::vector<std::string>& paths) const;
  Result<std::string> restoreTargetBytes(const RestoreItem& item) const;
  void putRestorePlanLocked(const RestorePlan& plan);
  void removeRestorePlanLocked(std::string_view id);
  Result<const RestorePlan*> usablePlanLocked(std::string_view id);

  // Apply and workspace-rewind recovery (restore_apply.cpp, rewind_recovery.cpp).
  ApplyResult applyRestoreLocked(std::string_view plan_id, bool force);
  Result<std::optional<WorkspaceRestoreRecord>> prepareWorkspaceRestoreRecoveryLocked(
      const RestorePlan& plan);
  Error commitWorkspaceRestoreRecoveryLocked(std::optional<WorkspaceRestoreRecord> record);
  Error cleanupWorkspaceRestoreRecoveryLocked(const WorkspaceRestoreRecord& record);
  Error recoverWorkspaceRestoreIntentsLocked();
  Error recoverPreparedWorkspaceRestoreLocked(const WorkspaceRestoreRecord& record);
  Result<WorkspaceRestoreRecord> decodeWorkspaceRestoreRecovery(std::string_view bytes,
                                                                std::string_view id) const;
  Error removeWorkspaceRestoreRecoveryFile(const std::string& file) const;
  Result<uint32_t> recoveryFileMode(std::string_view path, bool exists) const;
  fileutil::RemoveResult removeRootedStrict(std::string_view path) const;
  fileutil::StrictResult writeRooted(std::string_view path, std::string_view data, uint32_t mode) const;
  Result<StagedWrite> stageRooted(std::string_view path, std::string_view data, uint32_t mode) const;
  void sweepRootedTemps(std::string_view path) const;
  Error syncRestoredDirs(const std::vector<std::string>& paths) const;
  Error writeIntentDurably(const std::string& file, std::string_view data, bool* committed);

  const std::string dir_;
  const std::string root_;
  const std::string session_id_;  // journalSessionID(dir_, root_)
  std::string root_identity_;
  const std::string transcript_path_;
  const std::shared_ptr<mutation::Lease> lease_;
  mutable std::mutex mu_;
  std::vector<Checkpoint> done_;
  std::optional<Checkpoint> cur_;
  std::set<std::string> seen_;
  std::map<int64_t, std::string> durability_;
  std::map<std::string, PendingEdit> pending_;
  PersistenceOps ops_;
  RandomSource random_;
  const Clock* clock_;
  Error recovery_err_;
  std::optional<TruncatePreparation> active_truncate_;
  fileutil::File truncate_hold_;              // the intent of active_truncate_, held
  std::optional<int64_t> truncated_at_open_;  // a committed truncate finished by the recovery
  bool history_complete_ = true;
  int64_t retention_floor_ = 0;
  int64_t high_watermark_ = -1;
  int64_t history_gap_through_ = -1;
  uint64_t generation_ = 1;
  std::map<std::string, RestorePlan, std::less<>> restore_plans_;
  std::vector<std::string> restore_plan_order_;
  // The files this store wrote last, to append to or leave alone (turn_tail.h).
  struct MetaOnDisk {
    JournalMeta meta;
    std::string bytes;
    FileMark mark;
  };
  std::optional<TurnOnDisk> turn_on_disk_;
  std::optional<MetaOnDisk> meta_on_disk_;
  // What a receipt reads of its file after the write, only compared and hashed, and
  // the record an append writes: one buffer each for every call, so that each does
  // not take fresh memory.
  RootedRead after_read_;
  std::string record_;
  std::unique_ptr<AheadHasher> hasher_;  // made with the first writer call
};

// The bits a restore writes: those the file had at the rewind point, else those it
// has now, else owner-only.
uint32_t restoreModeFor(const RestoreItem& item, uint32_t current_mode);

// The authority of a truncate intent judged from the transcript's bytes.
ResolveResult preparedTruncateAuthority(std::string_view transcript, const TruncateIntentRecord& record);

}  // namespace kestrune::checkpoint
