#include "knowledge/capture/lineage.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::capture {

namespace {

struct lineageCandidate {
  Time created;
  std::string id;
};

bool sameItemScope(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.empty() && b.empty()) return true;
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

}  // namespace

namespace {

// The lineage that the snapshots of content_hash (already picked out) belong to.
Result<std::string> LineageOfMatches(Service& service, std::span<const std::string> source_ids) {
  if (source_ids.empty()) return std::string();
  std::vector<Source> sources = TRY(listDecoded<Source>(service.store(), "source"));
  const auto by_id = indexByID<Source>(sources);
  std::vector<lineageCandidate> candidates;
  for (const std::string& id : source_ids) {
    auto it = by_id.find(id);
    if (it == by_id.end() || strings::TrimSpace(it->second.lineage_id).empty()) continue;
    candidates.push_back({it->second.created_at, it->second.lineage_id});
  }
  if (candidates.empty()) return std::string();
  std::sort(candidates.begin(), candidates.end(), [](const lineageCandidate& a, const lineageCandidate& b) {
    if (!a.created.Equal(b.created)) return a.created.Before(b.created);
    return a.id < b.id;
  });
  return candidates.front().id;
}

// The heads of one store's live snapshots, kept per store root and followed through
// the store's changes since the state they were read at, with the snapshots of each
// source and of each text, so that a capture looks up its own instead of walking them.
struct SnapshotIndex {
  struct Entry {
    std::string object_hash;
    SnapshotHead head;
  };
  uint64_t sequence = 0;
  std::string chain_hash;
  bool read = false;
  std::map<std::string, Entry, std::less<>> by_id;
  std::unordered_map<std::string, std::vector<std::string>> by_source;
  std::unordered_map<std::string, std::vector<std::string>> by_content;

  void Unlist(const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    for (auto* index : {&by_source, &by_content}) {
      const std::string& key = index == &by_source ? it->second.head.source_id : it->second.head.content_hash;
      auto at = index->find(key);
      if (at == index->end()) continue;
      std::erase(at->second, id);
      if (at->second.empty()) index->erase(at);
    }
    by_id.erase(it);
  }
  void List(Entry entry) {
    const std::string id = entry.head.id;
    Unlist(id);
    by_source[entry.head.source_id].push_back(id);
    by_content[entry.head.content_hash].push_back(id);
    by_id.emplace(id, std::move(entry));
  }
};
struct SnapshotIndexes {
  std::mutex mu;
  std::map<std::string, SnapshotIndex, std::less<>> by_root;
};
SnapshotIndexes& TheSnapshotIndexes() {
  static SnapshotIndexes* indexes = new SnapshotIndexes;
  return *indexes;
}

// The index of store brought up to its current state, under the lock of indexes. A
// snapshot never changes, so a whole listing keeps the heads of the hashes it held and
// reads only the others; texts are wiped once read.
Result<SnapshotIndex*> CurrentSnapshotIndex(Store& store, SnapshotIndexes& indexes) {
  // The heads of stores this process no longer works on are not kept for good.
  if (indexes.by_root.size() >= 8 && !indexes.by_root.contains(store.Root())) indexes.by_root.clear();
  SnapshotIndex& index = indexes.by_root[store.Root()];
  // No chain hash is empty at a sequence above 0: an index not read yet gets every pointer.
  Store::PointerChanges changes = index.read ? store.PointersSince("snapshot", index.sequence, index.chain_hash)
                                             : store.PointersSince("snapshot", UINT64_MAX, "");
  // An entry is made again only for an object it does not hold yet.
  std::map<std::string, SnapshotIndex::Entry, std::less<>> kept;
  if (changes.whole) kept.swap(index.by_id);
  if (changes.whole) {
    index.by_source.clear();
    index.by_content.clear();
  }
  index.read = false;  // until every change is in
  for (const std::string& id : changes.purged) index.Unlist(id);
  for (const ObjectPointer& p : changes.changed) {
    const auto& held = changes.whole ? kept : index.by_id;
    if (auto it = held.find(p.id); it != held.end() && it->second.object_hash == p.object_hash) {
      if (changes.whole) index.List(std::move(kept.find(p.id)->second));
      continue;
    }
    Snapshot snap;
    auto got = store.Get("snapshot", p.id, &snap);
    // Snapshot texts may hold captured material; nothing of them is kept.
    clearBytes(snap.content);
    if (!got) return Fail(got.error());
    // The head is the stored object's; an id is the pointer's.
    index.List(SnapshotIndex::Entry{.object_hash = p.object_hash,
                                    .head = {.id = p.id,
                                             .source_id = snap.source_id,
                                             .content_hash = snap.content_hash,
                                             .version = snap.version,
                                             .observed_at = snap.observed_at}});
  }
  index.sequence = changes.sequence;
  index.chain_hash = std::move(changes.chain_hash);
  index.read = true;
  return &index;
}

// The sources holding content_hash (when asked) and the version of snapshot_id among
// source_id's snapshots, from the index.
Result<SnapshotPlacement> PlaceAmongSnapshots(Service& service, std::string_view content_hash,
                                              std::string_view source_id, std::string_view snapshot_id) {
  std::vector<std::string> matching;
  int64_t highest = 0;
  int64_t same = 0;
  {
    SnapshotIndexes& indexes = TheSnapshotIndexes();
    std::lock_guard lock(indexes.mu);
    SnapshotIndex* index = TRY(CurrentSnapshotIndex(service.store(), indexes));
    if (!content_hash.empty()) {
      if (auto it = index->by_content.find(std::string(content_hash)); it != index->by_content.end()) {
        for (const std::string& id : it->second) matching.push_back(index->by_id.find(id)->second.head.source_id);
      }
    }
    if (!source_id.empty()) {
      if (auto it = index->by_source.find(std::string(source_id)); it != index->by_source.end()) {
        for (const std::string& id : it->second) {
          const SnapshotHead& snap = index->by_id.find(id)->second.head;
          if (snap.id == snapshot_id && same == 0) same = snap.version;
          highest = std::max(highest, snap.version);
        }
      }
    }
  }
  SnapshotPlacement out;
  out.version = same != 0 ? same : highest + 1;
  out.lineage = TRY(LineageOfMatches(service, matching));
  return out;
}

}  // namespace

Result<std::vector<SnapshotHead>> snapshotHeads(Store& store) {
  SnapshotIndexes& indexes = TheSnapshotIndexes();
  std::lock_guard lock(indexes.mu);
  SnapshotIndex* index = TRY(CurrentSnapshotIndex(store, indexes));
  std::vector<SnapshotHead> out;
  out.reserve(index->by_id.size());
  for (const auto& [id, entry] : index->by_id) out.push_back(entry.head);
  return out;
}

Result<std::string> lineageForExactContent(Service& service, std::string_view content_hash) {
  SnapshotPlacement placed = TRY(PlaceAmongSnapshots(service, content_hash, "", ""));
  return placed.lineage;
}

Result<int64_t> nextSnapshotVersion(Service& service, std::string_view source_id,
                                    std::string_view snapshot_id) {
  SnapshotPlacement placed = TRY(PlaceAmongSnapshots(service, "", source_id, snapshot_id));
  return placed.version;
}

Result<SnapshotPlacement> placeSnapshot(Service& service, std::string_view content_hash,
                                        std::string_view source_id, std::string_view snapshot_id) {
  return PlaceAmongSnapshots(service, content_hash, source_id, snapshot_id);
}

Result<ItemConflicts> detectConflicts(Service& service, const KnowledgeItem& item) {
  std::vector<KnowledgeItem> items = TRY(listDecoded<KnowledgeItem>(service.store(), "knowledge_item"));
  const std::string title = normalizeText(item.title);
  const std::string body = normalizeText(item.body);
  ItemConflicts out;
  for (KnowledgeItem& existing : items) {
    if (existing.id == item.id || existing.lifecycle_state != "active" ||
        existing.validity_state == "superseded") {
      continue;
    }
    if (normalizeText(existing.title) != title || normalizeText(existing.body) == body) continue;
    if (!sameItemScope(existing.project_ids, item.project_ids)) continue;
    ++out.count;
    if (existing.conflict_state != "clear" && existing.conflict_state != "resolved") continue;
    existing.conflict_state = "suspected";
    existing.updated_at = item.updated_at;
    out.mutations.push_back(TRY(NewUpsert("knowledge_item", existing.id, existing)));
  }
  return out;
}

Result<CommitResult> SetConversationSync(const Context& ctx, Service& service, std::string_view source_id,
                                         bool enabled) {
  std::lock_guard lock(service.mu());
  Source source;
  if (auto got = service.store().Get("source", source_id, &source); !got) return Fail(got.error());
  if (source.type != "conversation") return Fail(Errorf("source/%s is not a conversation", source_id));
  if (enabled && !(containsOperation(source.authorized_ops, "read") &&
                   containsOperation(source.authorized_ops, "index"))) {
    return Fail(Errorf("source/%s is stopped; re-enable it before enabling continuous sync", source_id));
  }
  source.continuous_sync = enabled;
  source.updated_at = utcNow();
  CommitRequest request;
  request.mutations.push_back(TRY(NewUpsert("source", source.id, source)));
  request.operation_id = stableID("op", {"conversation-sync", source.id, enabled ? "true" : "false",
                                         FormatRFC3339Nano(source.updated_at)});
  request.reason = "update conversation knowledge sync";
  return service.store().Commit(ctx, request);
}

}  // namespace kestrune::knowledge::capture
