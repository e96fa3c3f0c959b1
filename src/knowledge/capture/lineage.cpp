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

// The heads read so far, per store root and object hash, with the call that last saw
// each (the others are dropped: their snapshots were purged or compacted away).
struct SnapshotHeadCache {
  struct Entry {
    SnapshotHead head;
    uint64_t seen = 0;
  };
  std::mutex mu;
  std::map<std::string, std::unordered_map<std::string, Entry>, std::less<>> by_root;
  uint64_t calls = 0;
};
SnapshotHeadCache& TheSnapshotHeads() {
  static SnapshotHeadCache* cache = new SnapshotHeadCache;
  return *cache;
}

// One pass over every snapshot: the sources holding content_hash (when asked) and
// the version of snapshot_id among source_id's snapshots.
Result<SnapshotPlacement> PlaceAmongSnapshots(Service& service, std::string_view content_hash,
                                              std::string_view source_id, std::string_view snapshot_id) {
  const std::vector<SnapshotHead> snapshots = TRY(snapshotHeads(service.store()));
  std::vector<std::string> matching;
  int64_t highest = 0;
  int64_t same = 0;
  for (const SnapshotHead& snap : snapshots) {
    if (!content_hash.empty() && snap.content_hash == content_hash) matching.push_back(snap.source_id);
    if (source_id.empty() || snap.source_id != source_id) continue;
    if (snap.id == snapshot_id && same == 0) same = snap.version;
    highest = std::max(highest, snap.version);
  }
  SnapshotPlacement out;
  out.version = same != 0 ? same : highest + 1;
  out.lineage = TRY(LineageOfMatches(service, matching));
  return out;
}

}  // namespace

Result<std::vector<SnapshotHead>> snapshotHeads(Store& store) {
  const std::vector<std::string> types = {"snapshot"};
  const std::vector<ObjectPointer> pointers = TRY(store.ListPointers(types));
  SnapshotHeadCache& cache = TheSnapshotHeads();
  std::lock_guard lock(cache.mu);
  const uint64_t call = ++cache.calls;
  // The heads of stores this process no longer works on are not kept for good.
  if (cache.by_root.size() >= 8 && !cache.by_root.contains(store.Root())) cache.by_root.clear();
  auto& known = cache.by_root[store.Root()];
  std::vector<SnapshotHead> out;
  out.reserve(pointers.size());
  for (const ObjectPointer& p : pointers) {
    auto it = known.find(p.object_hash);
    if (it == known.end()) {
      Snapshot snap;
      auto got = store.Get("snapshot", p.id, &snap);
      // Snapshot texts may hold captured material; nothing of them is kept.
      clearBytes(snap.content);
      if (!got) return Fail(got.error());
      it = known.emplace(p.object_hash, SnapshotHeadCache::Entry{.head = {.id = snap.id,
                                                                           .source_id = snap.source_id,
                                                                           .content_hash = snap.content_hash,
                                                                           .version = snap.version,
                                                                           .observed_at = snap.observed_at}})
               .first;
    }
    it->second.seen = call;
    out.push_back(it->second.head);
    // The head is the stored object's; an id is the pointer's.
    out.back().id = p.id;
  }
  if (known.size() > pointers.size()) std::erase_if(known, [&](const auto& e) { return e.second.seen != call; });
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
