// Compaction of the knowledge store: the history is rebuilt in staging directories,
// announced by the journal "COMPACTION.json" and published by renames. Once the
// journal is durable an interrupted compaction is only ever finished forward, by the
// next reload or Open, each under the HEAD file lock.
#include <sys/stat.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/lock.h"
#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"

namespace kestrune::knowledge {

namespace {

// A "new" directory holds the staged rewrite and an "old" one the history set aside for it. All
// compaction directories carry one of these prefixes, followed by a suffix made from the operation
// id.
constexpr std::string_view kCompactionPrefixes[] = {"commits.new-", "objects.new-", "commits.old-", "objects.old-"};

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool CompactionPathExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Accepts only a single path component with a known prefix. The names are joined to the store root
// and then renamed or deleted, so "commits.new-x/../../etc" is refused although its prefix is
// right.
Error validateCompactionName(std::string_view name) {
  bool prefixed = std::any_of(std::begin(kCompactionPrefixes), std::end(kCompactionPrefixes),
                              [&](std::string_view p) { return name.starts_with(p); });
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || !prefixed) {
    return Errorf("unsafe knowledge compaction path %q", name);
  }
  return {};
}

// Creates the directory if needed but does not flush it; callers do that with sync_dir once
// everything in it is written.
Error CompactionWriteAt(const std::string& dir, const std::string& name, std::string_view data) {
  TRY(detail::ensurePrivateDir(dir));
  TRY(detail::knowledgeStoreFileOps().atomic_write(filepath::Join(dir, name), data, 0600));
  return {};
}

// recoverCompaction reads these same keys back and insists on version 1 in both the journal and
// its newHead, so the two must change together.
Json CompactionJournalJson(const std::string& op, const std::string& nc, const std::string& no,
                           const std::string& oc, const std::string& oo, const detail::headRecord& head,
                           const Time& created) {
  Json h = Json::object();
  h["schemaVersion"] = 1;
  h["sequence"] = head.sequence;
  h["chainHash"] = head.chain_hash;
  h["updatedAt"] = head.updated_at;
  Json j = Json::object();
  j["schemaVersion"] = 1;
  j["operationId"] = op;
  j["newCommits"] = nc;
  j["newObjects"] = no;
  j["oldCommits"] = oc;
  j["oldObjects"] = oo;
  j["newHead"] = std::move(h);
  j["createdAt"] = created;
  return j;
}

}  // namespace

// May run only when no journal is pending: until a journaled compaction is finished, these
// directories hold the history to be published. The "old" directories are left alone here because
// finishCompactionForward deals with them. Names are collected first and removed afterwards, so
// the directory is not changed while it is being listed.
void Store::removeStagingLeftovers() const {
  std::error_code ec;
  std::vector<std::string> leftovers;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("commits.new-") || name.starts_with("objects.new-")) leftovers.push_back(name);
  }
  // A leftover that cannot be removed now is refused by the next compaction of its id.
  for (const auto& name : leftovers) detail::knowledgeStoreFileOps().remove_all(filepath::Join(root_, name));
}

// Sweeps the root at once but only queues the object shards; sweepShards does the longer work on
// them later.
void Store::sweepObjectTemporaries() {
  // Objects are written as "objects/<2 hex>/<hash>.json" through a locked temporary of
  // the durable write beside it; the shards hold nothing else of anyone's.
  // The root's own files (HEAD when it cannot be rewritten in place, a compaction's
  // journal) are written the same way.
  fileutil::detail::SweepStaleTempsByName(root_);
  const std::string objects = filepath::Join(root_, "objects");
  shards_to_sweep_.clear();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a linked directory has to be ruled out separately to keep the
    // sweep inside the store.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    shards_to_sweep_.push_back(it->path().string());
  }
}

void Store::sweepShards() {
  // Taking the list empties the member, so a second call does nothing until sweepObjectTemporaries
  // fills it again.
  const std::vector<std::string> shards = std::exchange(shards_to_sweep_, {});
  // Nearly always the load swept them: the count of CPUs is not asked of the system then.
  if (shards.empty()) return;
  // Listing every shard is a pass over every object's name: spread over a few threads,
  // as the open's verification of the objects is, so that it does not add to it a
  // serial pass as long.
  const size_t workers = std::min<size_t>(shards.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  // Each thread claims the next index from the shared counter, so no shard is swept twice and a
  // slow one does not hold up the others.
  auto sweep = [&] {
    for (size_t i = next++; i < shards.size(); i = next++) fileutil::detail::SweepStaleTempsByName(shards[i]);
  };
  // Starts at 1 because the calling thread is a worker too: 3 shards on a machine with 16 CPUs
  // give 3 workers and so 2 extra threads. An unknown CPU count of 0 is raised to 1, and no more
  // than 8 workers are used.
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(sweep);
    } catch (const std::system_error&) {
      break;  // fewer threads, or this one alone, sweep the rest
    }
  }
  sweep();
  for (std::thread& t : threads) t.join();
}

// Takes the store mutex first and the HEAD file lock second, and holds both to the end. A failure
// in prepareCompaction comes before the point of no return; one in finishCompactionForward leaves
// the journal for a later reload to finish. A store without commits succeeds without writing
// anything.
Error Store::Compact(const Context& ctx, std::string_view operation_id, std::string_view reason) {
  TRY(ctx.Err());
  if (Error err = validateIdentifier(operation_id)) return Errorf("knowledge compaction operation: %w", err);
  std::unique_lock lock(mu_);
  return config::WithFileWriteLock(headPath(), [&]() -> Error {
    // Reloads under the file lock, so that the rewrite starts from what is on disk now. The reload
    // can also discover damage, which is why read_only_ is looked at only afterwards.
    TRY(refreshLocked(true));
    if (read_only_) return Errorf("%w: %s", kErrStoreReadOnly, issue_);
    if (state_.head.sequence == 0) return {};
    // The last look at the context: past this point a cancellation no longer stops the compaction.
    TRY(ctx.Err());
    compactionJournal journal =
        TRY(prepareCompaction(std::string(operation_id), std::string(strings::TrimSpace(reason))));
    if (Error err = finishCompactionForward(journal)) return Errorf("knowledge publish compaction: %w", err);
    // The state in memory still describes the replaced history, so it is loaded again before the
    // locks are released.
    return refreshLocked(false);
  });
}

// Builds the complete new history beside the live one and writes the journal last. Until then the
// live directories and HEAD are only read, so giving up means deleting the staging directories.
Result<Store::compactionJournal> Store::prepareCompaction(const std::string& operation_id,
                                                          const std::string& reason) {
  auto& ops = detail::knowledgeStoreFileOps();
  compactionJournal journal;
  std::string suffix = operation_id;
  // The suffix becomes part of a directory name: "op:compact" gives "commits.new-op-compact". The
  // journal keeps the id as it was given.
  std::replace(suffix.begin(), suffix.end(), ':', '-');
  journal.operation_id = operation_id;
  journal.new_commits = "commits.new-" + suffix;
  journal.new_objects = "objects.new-" + suffix;
  journal.old_commits = "commits.old-" + suffix;
  journal.old_objects = "objects.old-" + suffix;
  journal.created_at = utcNow();
  const std::string* names[] = {&journal.new_commits, &journal.new_objects, &journal.old_commits,
                                &journal.old_objects};
  for (const std::string* name : names) TRY(validateCompactionName(*name));
  // All four must be absent, because finishCompactionForward judges its progress by which of them
  // exist. An "old" directory left from elsewhere would make it skip setting the live one aside.
  for (const std::string* name : names) {
    std::string path = filepath::Join(root_, *name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return Fail(Errorf("knowledge compaction path already exists: %s", *name));
    // Any other error leaves it unknown whether the path exists, so the preparation stops.
    if (errno != ENOENT) return Fail(Errorf("lstat %s: %w", path, fileutil::SystemErrnoError(errno)));
  }
  const std::string new_commits = filepath::Join(root_, journal.new_commits);
  const std::string new_objects = filepath::Join(root_, journal.new_objects);
  TRY(detail::ensurePrivateDir(new_commits));
  TRY(detail::ensurePrivateDir(new_objects));
  // For use only while no journal exists: once one is durable, these directories are needed to
  // finish.
  auto abandon = [&](Error err) -> Result<compactionJournal> {
    ops.remove_all(new_commits);
    ops.remove_all(new_objects);
    return Fail(std::move(err));
  };

  struct liveObject {
    std::string type, id, hash, payload;
  };
  // The payloads copied for the rewrite are wiped on every way out.
  struct liveObjects {
    std::vector<liveObject> items;
    ~liveObjects() {
      for (liveObject& obj : items) {
        if (!obj.payload.empty()) explicit_bzero(obj.payload.data(), obj.payload.size());
      }
    }
  } live_objects;
  std::vector<liveObject>& live = live_objects.items;
  // Walks the current pointers only. Superseded and purged objects have no pointer any more, so
  // they are not copied, and this is how compaction drops them.
  for (const auto& [type, objects] : state_.objects) {
    for (const auto& [id, ptr] : objects) {
      // The reload just verified the file; a payload it kept is not read again.
      if (auto kept = verified_objects_.find(ptr.object_hash); kept != verified_objects_.end() && kept->second.kept) {
        live.push_back(liveObject{type, id, ptr.object_hash, *kept->second.payload});
        continue;
      }
      auto payload = readObject(ptr.object_hash);
      if (!payload) return abandon(payload.error());
      live.push_back(liveObject{type, id, ptr.object_hash, std::move(*payload)});
    }
  }
  // Ordering by type and then id makes the mutation list of the head manifest independent of the
  // order in the maps.
  std::sort(live.begin(), live.end(), [](const liveObject& a, const liveObject& b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });
  std::set<std::string> shards;  // each flushed once its objects are written
  for (const auto& obj : live) {
    // The hash is checked for form first because it becomes the file path below. The payload is
    // hashed again because the copy written here will replace the original.
    if (!validHash(obj.hash) || hashBytes(obj.payload) != obj.hash) {
      return abandon(Error::New("knowledge compaction object failed verification"));
    }
    std::string shard = filepath::Join(new_objects, obj.hash.substr(0, 2));
    if (Error err = CompactionWriteAt(shard, obj.hash + ".json", obj.payload)) return abandon(err);
    shards.insert(std::move(shard));
  }
  for (const std::string& shard : shards) {
    if (Error err = ops.sync_dir(shard)) return abandon(err);
  }
  std::map<uint64_t, const CommitResult*> by_sequence;
  // The map points into state_.operations, which stays unchanged while the manifests are built.
  for (const auto& [id, result] : state_.operations) by_sequence[result.sequence] = &result;
  const uint64_t head = state_.head.sequence;
  std::string previous;
  // Writes a manifest for every sequence so that the numbering has no gaps and old operation ids
  // can still be looked up. With head 4, manifests 1 to 3 carry no mutations and manifest 4
  // upserts every live object.
  for (uint64_t n = 1; n <= head; ++n) {
    detail::commitManifest m;
    m.sequence = n;
    m.previous_hash = previous;
    auto rec = by_sequence.find(n);
    // A sequence without a recorded operation id gets a made-up one, such as
    // "compacted-sequence-3".
    m.operation_id = rec != by_sequence.end() && !rec->second->operation_id.empty()
                         ? rec->second->operation_id
                         : Sprintf("compacted-sequence-%d", n);
    m.committed_at = rec != by_sequence.end() ? rec->second->committed_at : Time();
    if (m.committed_at == Time()) m.committed_at = journal.created_at;
    if (n == head) {
      m.reason = reason;
      for (const auto& obj : live) m.mutations.push_back({std::string(kMutationUpsert), obj.type, obj.id, obj.hash});
    }
    auto bytes = detail::encodeManifest(m);
    if (!bytes) return abandon(bytes.error());
    // The head manifest names every live object, so its size grows with the store and can reach
    // the bound even when each single commit was small.
    if (bytes->size() > detail::knowledgeManifestWriteBound()) {
      return abandon(Errorf("knowledge compaction manifest exceeds %d bytes", detail::knowledgeManifestWriteBound()));
    }
    std::string dir = filepath::Join(new_commits, Sprintf("%020d", n));
    if (Error err = CompactionWriteAt(dir, "manifest.json", *bytes)) return abandon(err);
    if (Error err = ops.sync_dir(dir)) return abandon(err);
    // Each manifest contains the chain hash of the one before it, so they can only be built in
    // ascending order. The first has an empty previous hash.
    previous = chainHash(previous, *bytes);
  }
  // The sequence stays the same while the chain hash is new, because the manifests' bytes have
  // changed.
  journal.new_head = detail::headRecord{1, head, previous, journal.created_at};
  // Both staging trees are flushed before the journal is written. Otherwise a power loss could
  // keep a journal that announces directories with missing entries.
  if (Error err = ops.sync_dir(new_commits)) return abandon(err);
  if (Error err = ops.sync_dir(new_objects)) return abandon(err);
  const std::string journal_path = filepath::Join(root_, "COMPACTION.json");
  auto bytes = MarshalIndent(CompactionJournalJson(journal.operation_id, journal.new_commits, journal.new_objects,
                                                   journal.old_commits, journal.old_objects, journal.new_head,
                                                   journal.created_at),
                             "", "  ");
  if (!bytes) return abandon(bytes.error());
  if (Error err = ops.atomic_write(journal_path, *bytes, 0600)) {
    return abandon(Errorf("knowledge write compaction journal: %w", err));
  }
  // This flush is the point of no return: once it succeeds, the compaction can only be finished,
  // not abandoned.
  if (Error err = ops.sync_dir(root_)) {
    // Not durably prepared: no stale journal may outlive its staging directories.
    ops.remove_all(journal_path);
    return abandon(err);
  }
  return journal;
}

// Can be run again after a stop at any step, since each step first looks at which directories
// exist. The order is: set both live directories aside, move both staged ones in, write HEAD,
// delete the old directories, delete the journal.
Error Store::finishCompactionForward(const compactionJournal& j) {
  auto& ops = detail::knowledgeStoreFileOps();
  auto at = [&](const std::string& name) { return filepath::Join(root_, name); };
  const std::string commits = at("commits"), objects = at("objects");
  // The staged directory must still be there. If a previous run already moved it into place,
  // "commits" is the new history and must not be set aside.
  if (CompactionPathExists(at(j.new_commits)) && !CompactionPathExists(at(j.old_commits)) &&
      CompactionPathExists(commits)) {
    TRY(ops.rename(commits, at(j.old_commits)));
    TRY(ops.sync_dir(root_));
  }
  if (CompactionPathExists(at(j.new_objects)) && !CompactionPathExists(at(j.old_objects)) &&
      CompactionPathExists(objects)) {
    TRY(ops.rename(objects, at(j.old_objects)));
    TRY(ops.sync_dir(root_));
  }
  // A missing live directory means that it was set aside, so the staged one takes its place. If
  // that is gone too, there is nothing to publish and the journal stays.
  if (!CompactionPathExists(commits)) {
    if (!CompactionPathExists(at(j.new_commits))) return Error::New("compaction has neither current nor prepared commits");
    TRY(ops.rename(at(j.new_commits), commits));
  }
  if (!CompactionPathExists(objects)) {
    if (!CompactionPathExists(at(j.new_objects))) return Error::New("compaction has neither current nor prepared objects");
    TRY(ops.rename(at(j.new_objects), objects));
  }
  // A staged directory can remain only if the live and old ones both existed as well. That is no
  // state this sequence produces, so it stops before HEAD is changed or anything is deleted.
  if (CompactionPathExists(at(j.new_commits)) || CompactionPathExists(at(j.new_objects))) {
    return Error::New("compaction staging directories remain after publish");
  }
  // HEAD follows both renames because its chain hash fits only the new manifests. Writing it again
  // in a repeated run gives the same values.
  TRY(writeHead(j.new_head.sequence, j.new_head.chain_hash, j.new_head.updated_at));
  // Flushed before the deletions, so that a power loss cannot keep the removal of the old history
  // while losing the publication of the new one.
  TRY(ops.sync_dir(root_));
  if (CompactionPathExists(at(j.old_commits))) TRY(ops.remove_all(at(j.old_commits)));
  if (CompactionPathExists(at(j.old_objects))) TRY(ops.remove_all(at(j.old_objects)));
  // The journal goes last: while it exists, a stop during the deletions is picked up by the next
  // run.
  TRY(ops.remove_all(at("COMPACTION.json")));
  return ops.sync_dir(root_);
}

Error Store::recoverCompaction() {
  const std::string path = filepath::Join(root_, "COMPACTION.json");
  struct stat st{};
  // Only a missing journal means that there is nothing to do. Other lstat errors fall through to
  // fopen, which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::error_code ec;
  std::string bytes;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
      return Errorf("knowledge read compaction journal: %w", fileutil::SystemErrnoError(errno));
    // Reading stops once 1 MiB has been collected, which bounds the memory that a damaged journal
    // can take.
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (size_t{1} << 20)) bytes.append(buf, n);
    std::fclose(f);
  }
  auto parsed = ParseJson(bytes);
  if (!parsed) return Errorf("knowledge compaction journal is corrupt: %w", parsed.error());
  const Json& j = *parsed;
  compactionJournal journal;
  // Both start at 0, so a journal whose newHead is missing or not an object fails the version
  // check below instead of publishing an empty head.
  int version = 0, head_version = 0;
  Error decode = [&]() -> Error {
    TRY(ExpectType(j, Json::value_t::object, "journal"));
    TRY(GetInt(j, "schemaVersion", &version));
    TRY(GetString(j, "operationId", &journal.operation_id));
    TRY(GetString(j, "newCommits", &journal.new_commits));
    TRY(GetString(j, "newObjects", &journal.new_objects));
    TRY(GetString(j, "oldCommits", &journal.old_commits));
    TRY(GetString(j, "oldObjects", &journal.old_objects));
    TRY(GetTime(j, "createdAt", &journal.created_at));
    const Json* head = FindKeyFold(j, "newHead");
    if (head != nullptr && head->is_object()) {
      TRY(GetInt(*head, "schemaVersion", &head_version));
      TRY(GetUint(*head, "sequence", &journal.new_head.sequence));
      TRY(GetString(*head, "chainHash", &journal.new_head.chain_hash));
      TRY(GetTime(*head, "updatedAt", &journal.new_head.updated_at));
    }
    return {};
  }();
  if (decode) return Errorf("knowledge compaction journal is corrupt: %w", decode);
  if (version != 1 || journal.operation_id.empty() || head_version != 1) {
    return Error::New("knowledge compaction journal is invalid");
  }
  // The names now come from a file rather than from prepareCompaction, so they are checked again
  // before being used in renames and deletions.
  for (const std::string* name : {&journal.new_commits, &journal.new_objects, &journal.old_commits,
                                  &journal.old_objects}) {
    TRY(validateCompactionName(*name));
  }
  return finishCompactionForward(journal);
}

}  // namespace kestrune::knowledge
