// The knowledge store: every object of the knowledge base on disk as an append-only
// chain of commits over content-addressed object files. The chain of commit
// directories is the authority; HEAD follows it and is rewritten from it whenever the
// two disagree. Every load verifies the whole chain, so a damaged file makes the store
// read-only (reads serve the verified prefix) instead of silently wrong: Open reads and
// hashes every file; a later reload in the same process reads again only the files
// whose stamp (device, inode, size, mtime, ctime) differs from the one it verified or
// was too recent to be trusted, and falls back to reading everything when any earlier
// file changed. The reload a commit makes compares only the stamps of the files that
// were too recent to be trusted, and the newest manifest, while the commits and objects
// folders are those whose every stamp was compared last; so a file damaged in place
// behind a warm store is found by the next Open, Refresh or VerifyPreconditions, and a
// commit costs the same however many files the store holds.
//
//   auto store = TRY(knowledge::Store::Open(root));
//   knowledge::Mutation m = TRY(knowledge::NewUpsert("source", src.id, src));
//   auto result = TRY(store->Commit(ctx, {.operation_id = op, .mutations = {m}}));
//   knowledge::Source back;
//   TRY(store->Get("source", src.id, &back));
//
// Writes are crash-safe in this order: object files (strict atomic writes), the
// manifest in a staged commit directory published by one rename, HEAD, then the
// in-memory index. A commit has happened exactly when its directory carries its
// sequence name. Commits of all processes on one root are serialised by the file
// lock beside HEAD, and an operation id names at most one commit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/invariants.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

inline const Error kErrStoreCorrupt = Error::New("knowledge store is corrupt");
inline const Error kErrStoreReadOnly = Error::New("knowledge store is read-only");
inline const Error kErrObjectNotFound = Error::New("knowledge object not found");
// A commit whose expected sequence is no longer the head's.
inline const Error kErrCommitStale = Error::New("knowledge commit observation is stale");
// A commit whose precondition on one object no longer holds.
inline const Error kErrPreconditionFailed = Error::New("knowledge object precondition failed");
// The detail of the refusal of an operation id already committed with another
// manifest (another change under the same operation got there first).
struct DifferentManifest {
  std::string operation_id;
};

// The largest object payload and the largest manifest, for reading and for writing.
inline constexpr size_t kMaxObjectBytes = size_t{64} << 20;
inline constexpr size_t kMaxManifestBytes = size_t{64} << 20;

struct CommitResult {
  std::string operation_id;
  uint64_t sequence = 0;
  std::string chain_hash;
  std::string manifest_hash;
  Time committed_at;
  bool duplicate = false;
};

struct StoreStatus {
  std::string root;
  uint64_t sequence = 0;
  std::string chain_hash;
  bool read_only = false;
  std::string issue;
  int64_t object_count = 0;
  int64_t operation_count = 0;
};

// Exactly one condition applies: must_be_absent with an empty hash, or a hash that
// the live object must carry.
struct ObjectPrecondition {
  std::string type;
  std::string id;
  std::string expected_hash;
  bool must_be_absent = false;
};

struct CommitRequest {
  std::string operation_id;  // blank: the commit makes an "op-…" id
  std::string reason;
  std::vector<Mutation> mutations;
  std::vector<ObjectPrecondition> preconditions;
  uint64_t expected_sequence = 0;  // 0: no expectation
};

struct StoredObject {
  std::string type;
  std::string id;
  uint64_t sequence = 0;
  std::string object_hash;
  std::string value;
};

struct ObjectPointer {
  std::string type;
  std::string id;
  uint64_t sequence = 0;
  std::string object_hash;
};

Json ToJson(const CommitResult& v);
Json ToJson(const StoreStatus& v);

// Whether err is, or wraps, kErrObjectNotFound.
bool isNotFound(const Error& err);

// The store root of a state directory: "<dir>/knowledge/v1", cleaned; "" for a blank dir.
std::string RootForStateDir(std::string_view state_dir);

// SHA-256 over the previous chain hash's hex text, one zero byte and the manifest bytes.
std::string chainHash(std::string_view previous, std::string_view manifest_bytes);

// The request hash: hashBytes of the request's compact JSON without its operation id.
std::string commitRequestManifestHash(const CommitRequest& request);

// An upsert of an already encoded payload, checked as NewUpsert checks its value.
Result<Mutation> NewUpsertPayload(std::string_view type, std::string_view id, std::string payload);
template <class T>
Result<Mutation> NewUpsert(std::string_view type, std::string_view id, const T& value) {
  auto payload = EncodePayload(value);
  if (!payload) return Fail(Errorf("knowledge mutation encode %s/%s: %w", type, id, payload.error()));
  return NewUpsertPayload(type, id, std::move(*payload));
}
Result<Mutation> NewPurge(std::string_view type, std::string_view id);

namespace detail {

// Every file operation of the store other than the strict atomic write's own steps,
// replaceable so tests can inject a failure or a crash at each step.
struct KnowledgeStoreFileOps {
  // A whole file through a synced temporary renamed over it. The new name becomes
  // durable with the caller's later sync_dir of its folder, so a commit flushes each
  // folder it wrote once. Dead writers' temporaries are swept when a store opens.
  std::function<Error(const std::string& path, std::string_view data, mode_t perm)> atomic_write;
  // The bytes of a file the store rebuilds from its commits (HEAD), replaced in
  // place and not synced: a torn or stale one is written again by the next load.
  std::function<Error(const std::string& path, std::string_view data, mode_t perm)> rewrite;
  std::function<Error(const std::string& path, mode_t mode)> mkdir;            // one directory, EEXIST kept
  std::function<Error(const std::string& old_path, const std::string& new_path)> rename;
  std::function<Error(const std::string& path)> remove_all;
  std::function<Error(const std::string& dir)> sync_dir;
  std::function<Result<int>(const std::string& path, mode_t mode)> create_exclusive;
  std::function<Error(int fd, std::string_view data)> write;
  std::function<Error(int fd)> fsync;
  std::function<Error(int fd)> close;
};
KnowledgeStoreFileOps defaultKnowledgeStoreFileOps();
// The table the store uses; tests swap it (not while a store works).
KnowledgeStoreFileOps& knowledgeStoreFileOps();
// The manifest bound the write path enforces; tests lower it.
size_t& knowledgeManifestWriteBound();
// How many payload bytes a store keeps of the objects it verified, so that the first
// commit's whole check need not read them again (kept until that check passes); what is
// over it that check reads from the files. None by default: a process that opens the
// store to search it may never commit, and would hold them for its whole life, while
// the first commit reads them again in a fraction of a second (24,000 objects: 0.1 s
// more, once). Tests set it.
size_t& knowledgeVerifiedPayloadBudget();
// How long after its last change a file's stamp is trusted to show the next change
// (longer than any clock granularity that stamps files); tests make it negative.
int64_t& knowledgeStampSettleNanos();

using recordPointer = LiveObject;
struct headRecord {
  int schema_version = 1;
  uint64_t sequence = 0;
  std::string chain_hash;
  Time updated_at;
};
struct manifestMutation {
  std::string action;
  std::string type;
  std::string id;
  std::string object_hash;
};
struct commitManifest {
  int schema_version = 1;
  uint64_t sequence = 0;
  std::string previous_hash;
  std::string operation_id;
  std::string reason;
  std::string request_hash;
  Time committed_at;
  std::vector<manifestMutation> mutations;
};
struct storeState {
  headRecord head;
  LiveIndex objects;
  std::map<std::string, CommitResult, std::less<>> operations;
};

Result<std::string> encodeManifest(const commitManifest& m);
Result<commitManifest> decodeManifest(std::string_view bytes);
// The same as a full JSON parse, for any text; decodeManifest reads the store's own
// form faster and gives the same result.
Result<commitManifest> decodeManifestTree(std::string_view bytes);
std::string manifestMutationHash(std::string_view reason, std::span<const manifestMutation> mutations);
// The same hash through a JSON tree, for any texts.
std::string manifestMutationHashTree(std::string_view reason, std::span<const manifestMutation> mutations);
Error ensurePrivateDir(const std::string& path);
std::optional<uint64_t> parseSequence(std::string_view name);
Error validateManifestMutation(std::string_view action, std::string_view type, std::string_view id,
                               std::string_view object_hash);
Error validateMutation(const Mutation& m);
Error validateObjectPrecondition(const ObjectPrecondition& p);

}  // namespace detail

class Store {
 public:
  // Opens (creating on first use) the store at root and loads its whole chain.
  static Result<std::unique_ptr<Store>> Open(std::string_view root);

  const std::string& Root() const { return root_; }
  StoreStatus Status() const;
  // The recorded result of an operation id (trimmed), if it was committed.
  std::optional<CommitResult> OperationResult(std::string_view operation_id) const;
  // Reloads from disk under both locks, repairing HEAD; unlike the reload of a commit,
  // reads and hashes every file again, trusting no earlier verification.
  Error Refresh();

  // A commit that was published but whose directory flush or HEAD write failed fails
  // with its full result as the error's detail (err.As<CommitResult>()); a retry with
  // the same operation id and request answers with that result, marked duplicate.
  Result<CommitResult> Commit(const Context& ctx, const CommitRequest& request);
  template <class T>
  Result<CommitResult> Save(const Context& ctx, std::string_view operation_id, std::string_view reason,
                            std::string_view type, std::string_view id, const T& value) {
    Mutation m = TRY(NewUpsert(type, id, value));
    CommitRequest request;
    request.operation_id = std::string(operation_id);
    request.reason = std::string(reason);
    request.mutations.push_back(std::move(m));
    return Commit(ctx, request);
  }
  Result<StoreStatus> VerifyPreconditions(const Context& ctx, std::span<const ObjectPrecondition> preconditions);

  // The live object of type/id, its payload verified; kErrObjectNotFound itself when
  // none is live.
  Result<StoredObject> Get(std::string_view type, std::string_view id);
  template <class T>
  Result<StoredObject> Get(std::string_view type, std::string_view id, T* out) {
    StoredObject obj = TRY(Get(type, id));
    if (Error err = DecodePayload(obj.value, out)) return Fail(Errorf("knowledge decode %s/%s: %w", type, id, err));
    return obj;
  }
  // The live objects of one type in ascending id order, payloads verified.
  Result<std::vector<StoredObject>> List(std::string_view type);
  // The live pointer of type/id without reading its file; kErrObjectNotFound itself
  // when none is live. A reader that keeps what it decoded by object hash asks this
  // first and reads the file only for a hash it has not verified.
  Result<ObjectPointer> Pointer(std::string_view type, std::string_view id);
  // Pointers of the given types (all when empty), by type then id; no file is read.
  Result<std::vector<ObjectPointer>> ListPointers(std::span<const std::string> types = {});
  // What a reader that keeps its own index of one type needs to follow the store from
  // the state at (sequence, chain_hash) it last saw: the pointers of the ids whose
  // object changed since and the ids purged since, when the store still holds the
  // changes of the commits after that state; otherwise (whole) every pointer of the
  // type. sequence and chain_hash are the state the answer brings the reader to.
  struct PointerChanges {
    bool whole = true;
    uint64_t sequence = 0;
    std::string chain_hash;
    std::vector<ObjectPointer> changed;
    std::vector<std::string> purged;
  };
  PointerChanges PointersSince(std::string_view type, uint64_t sequence, std::string_view chain_hash) const;

  // Rewrites the history so that only live payloads stay on disk: one commit per former
  // sequence with its operation id and time, the last upserting every live object.
  Error Compact(const Context& ctx, std::string_view operation_id, std::string_view reason);

  // Within the knowledge base.
  // The live objects of types (in that order, ids in byte order) and the status of
  // the same state, read under the read lock; each payload is copied and the buffer
  // read is wiped through observer. A type that is not one of the 26 fails with
  // "knowledge backup requested unsupported object type"; on a read error every copy
  // made is wiped and the error returned unchanged.
  struct BundleReadView {
    StoreStatus status;
    std::vector<StoredObject> objects;
  };
  Result<BundleReadView> bundleReadView(std::span<const std::string_view> types,
                                        const std::function<void(std::string_view)>& observer) const;
  Result<CommitResult> commit(const Context& ctx, bool allow_immutable_rewrite, const CommitRequest& request);
  Result<CommitResult> commitProtectedMigration(const Context& ctx, const CommitRequest& request);
  // trust_verified: a commit's own reload, which compares only the stamps of files not
  // yet settled when they were verified, while the folders are those last compared whole.
  Error refreshLocked(bool repair_head, bool trust_verified = false);
  std::string objectPath(std::string_view hash) const;
  Result<std::string> readObject(std::string_view hash) const;
  // The manifest of the commit with this sequence, read from disk and decoded.
  struct manifestRead {
    std::string bytes;
    detail::commitManifest manifest;
  };
  Result<manifestRead> readManifest(uint64_t sequence) const;
  // Writes an object the store lacks; the folders whose new names still need a flush
  // are added to unflushed.
  Error writeObject(std::string_view hash, std::string_view payload, std::vector<std::string>* unflushed) const;
  Result<detail::headRecord> readHead() const;
  Error writeHead(uint64_t sequence, std::string_view chain_hash, const Time& updated_at) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  // What identifies an object or manifest file as the one read and verified before:
  // a file is read again unless all of these match and its last change was settled
  // (older than the clock's granularity) when it was read.
  struct fileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool settled = false;
    bool matches(const struct stat& st) const;
    // The same file as when stamped, settled or not.
    bool same(const struct stat& st) const;
  };
  struct verifiedObject {
    fileStamp stamp;
    // Kept within the payload budget (set while kept), wiped when dropped: held apart,
    // since most entries keep none and an open makes one entry per object.
    std::unique_ptr<std::string> payload;
    bool kept = false;
    uint64_t seen = 0;  // the load that last verified it
    ~verifiedObject();
  };
  struct verifiedCommit {
    fileStamp stamp;
    std::string chain_hash;
  };
  struct loadScratch;
  // Reloads the chain into state_, issue_ and read_only_ from the commits of these
  // sequences (ascending) in the commits folder; the chain this process has verified is resumed when none
  // of its files changed, so only new files are read.
  Error loadStateLocked(const std::vector<uint64_t>& sequences, bool trust_verified = false);
  // *partial: whether only the unsettled files' stamps were compared.
  bool verifiedPrefixUnchanged(loadScratch& scratch, size_t listed_prefix, bool trust_verified, bool* partial);
  struct objectCheck;
  // Keeps the payload read while kept_bytes stays within budget. shard_fd: the
  // object's shard folder, held open by the caller, or -1 to find the file from the
  // objects folder.
  void checkObject(const loadScratch& scratch, objectCheck& check, std::atomic<size_t>& kept_bytes,
                   size_t budget, int shard_fd = -1) const;
  void checkObjects(loadScratch& scratch, std::vector<objectCheck>& checks);
  // Reads and verifies, on several threads, every live object that the check would
  // read (all but those the decoded records vouch for), for one whole check, and
  // decodes there what the rules decode: the payloads of those that verify, and their
  // records, are lent to the check (the others are left to the check's own read and
  // its error).
  struct liveReadAhead;
  liveReadAhead readLiveObjectsLocked();
  bool readAheadObject(const loadScratch& scratch, const std::string& hash, std::string& out) const;
  // made: the entry already made for it, if any.
  void acceptObject(objectCheck& check, verifiedObject* made = nullptr);
  void rememberCommitted(const detail::commitManifest& manifest, const std::string& chain_hash,
                         std::span<const Mutation> mutations);
  void forgetVerified();
  // The payload bytes still to be kept: none once a whole check has learnt the rules'
  // dependents, since every later check on this state reads only what a commit touches.
  size_t payloadBudget() const;
  void dropKeptPayloads();
  // Moves the commits folder's temporary commits aside and gives the names of its
  // other directories, which the reload then reads without listing them again.
  Result<std::vector<std::string>> quarantineTemporaryCommits() const;
  Error ensureLayout() const;
  static void applyManifestToState(detail::storeState& state, const std::string& chain_hash,
                                   const detail::commitManifest& manifest);
  Result<CommitResult> commitLocked(const std::string& request_hash, const std::string& operation_id,
                                    const std::string& reason, std::span<const Mutation> mutations);
  // Whether the publishing rename took effect, and the error.
  std::pair<bool, Error> writeCommitDir(uint64_t sequence, const std::string& operation_id,
                                        std::string_view manifest_bytes);
  Error validateObjectPreconditionsLocked(std::span<const ObjectPrecondition> preconditions) const;
  Result<std::string> readObjectRetryingAbsence(std::string_view hash) const;
  struct compactionJournal {
    std::string operation_id, new_commits, new_objects, old_commits, old_objects;
    detail::headRecord new_head;
    Time created_at;
  };
  Error recoverCompaction();
  Result<compactionJournal> prepareCompaction(const std::string& operation_id, const std::string& reason);
  Error finishCompactionForward(const compactionJournal& journal);
  void removeStagingLeftovers() const;
  // Removes the object temporaries of writers that died before renaming them, which
  // no later write finds when it never writes the same object again; a temporary a
  // live writer holds locked stays. The root's own go at once; the shards are listed
  // by the next load, on the threads that read its manifests (a pass over every
  // object's name costs as much as hashing them), or else by sweepShards.
  void sweepObjectTemporaries();
  void sweepShards();
  // The object shards still to be swept, under the write lock.
  std::vector<std::string> shards_to_sweep_;
  std::string headPath() const;
  std::string commitsDir() const;

  std::string root_;
  mutable std::shared_mutex mu_;
  detail::storeState state_;
  bool read_only_ = false;
  std::string issue_;
  // What this process verified of the chain, under the write lock: commit i+1 at
  // verified_chain_[i] (state_ is the state after them), and every object file they
  // name by hash.
  std::vector<verifiedCommit> verified_chain_;
  // An object hash as verified_objects_ keys it: its 64 characters inline, so that an
  // entry's key costs no allocation of its own (an open makes one entry per object).
  // Only valid hashes, of 64 characters, are keys; any other text is found in none.
  struct verifiedKey {
    static constexpr size_t kSize = 64;
    std::array<char, kSize> text{};
    explicit verifiedKey(std::string_view hash) {
      std::copy_n(hash.data(), std::min(hash.size(), kSize), text.data());
    }
    std::string_view view() const { return {text.data(), kSize}; }
  };
  struct verifiedKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(const verifiedKey& k) const { return (*this)(k.view()); }
  };
  struct verifiedKeyEqual {
    using is_transparent = void;
    bool operator()(const verifiedKey& a, const verifiedKey& b) const { return a.text == b.text; }
    bool operator()(const verifiedKey& a, std::string_view b) const { return a.view() == b; }
    bool operator()(std::string_view a, const verifiedKey& b) const { return a == b.view(); }
  };
  std::unordered_map<verifiedKey, verifiedObject, verifiedKeyHash, verifiedKeyEqual> verified_objects_;
  size_t kept_payload_bytes_ = 0;
  // The verified files whose stamp was not settled when they were read (object hashes,
  // commit indexes into verified_chain_; stale or repeated entries are skipped), and the
  // commits and objects folders as they were when every stamp was last compared.
  std::vector<std::string> unsettled_objects_;
  std::vector<size_t> unsettled_commits_;
  struct folderIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const folderIdentity&) const = default;
  };
  folderIdentity compared_commits_dir_, compared_objects_dir_;
  bool compared_whole_ = false;
  uint64_t load_generation_ = 0;
  bool reverify_next_load_ = false;
  // The records the invariant checks of this store's commits decoded, under the
  // write lock.
  DecodedRecordCache decoded_;
  // Which objects each live object's rules read, for the state at this sequence and
  // chain hash (a state that kept every rule), so that the next commit on it is checked
  // for what it changes; any other state is checked whole, which fills them again.
  InvariantDependents dependents_;
  uint64_t dependents_sequence_ = 0;
  std::string dependents_chain_;
  bool dependents_current_ = false;
  bool checked_whole_ = false;
  // The changes of the last commits applied to state_ one after another (a commit of
  // this process, or one another process made, read by a reload that resumed), after
  // the state at applied_base_; a reload that read the chain again starts them anew.
  struct appliedCommit {
    uint64_t sequence = 0;
    std::string chain_hash;
    std::vector<detail::manifestMutation> mutations;
  };
  std::deque<appliedCommit> applied_;
  size_t applied_mutations_ = 0;
  detail::headRecord applied_base_;
  void rememberApplied(const detail::commitManifest& manifest, const std::string& chain_hash);
  void restartApplied();
};

// Open of RootForStateDir; "knowledge store: Kestrune state directory is unavailable"
// for a blank state directory.
Result<std::unique_ptr<Store>> OpenForStateDir(std::string_view state_dir);

}  // namespace kestrune::knowledge
