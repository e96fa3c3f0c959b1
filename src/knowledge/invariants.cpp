#include "knowledge/invariants.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "knowledge/governance.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"

namespace kestrune::knowledge {

// What a cache holds of one type: every object the last check met, in ascending id
// order, with whether its payload was read (and, for a type the rules decode, decoded)
// without fault, and the record when the rules read one. The next check walks it
// beside the live index, so an object is matched by id and hash without a lookup.
struct DecodedRecordCache::Impl {
  struct Entry {
    std::string id;
    std::string hash;
    std::shared_ptr<const void> record;  // null when the rules read nothing of it
    size_t bytes = 0;                    // the payload's size, counted while record is kept
    bool vouched = false;
    // Of an evidence span: the hash of the snapshot whose text its range and hash were
    // found to match. Both are immutable bytes, so the pair passes again without the
    // snapshot's text being decoded.
    std::string matched_snapshot;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> by_type;
  size_t budget = 0;
  size_t kept_bytes = 0;

  void Drop(Entry& e) {
    kept_bytes -= e.bytes;
    e.bytes = 0;
    e.record.reset();
    e.vouched = false;
    e.matched_snapshot.clear();
  }
  void DropAll(std::vector<Entry>& entries) {
    for (Entry& e : entries) Drop(e);
    entries.clear();
  }
};

DecodedRecordCache::DecodedRecordCache(size_t payload_budget) : impl_(std::make_unique<Impl>()) {
  impl_->budget = payload_budget;
}
DecodedRecordCache::~DecodedRecordCache() = default;
size_t DecodedRecordCache::size() const {
  size_t n = 0;
  for (const auto& [type, entries] : impl_->by_type) {
    n += static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.vouched; }));
  }
  return n;
}
void DecodedRecordCache::clear() {
  impl_->by_type.clear();
  impl_->kept_bytes = 0;
}

// Per live object ("<type>/<id>"), the ids its rules read; per id, the objects whose
// rules read it. Ids are matched whatever their type, as the graph's endpoints are.
struct InvariantDependents::Impl {
  std::unordered_map<std::string, std::vector<std::string>> refs;
  std::unordered_map<std::string, std::unordered_set<std::string>> readers;

  void Remove(const std::string& key) {
    auto it = refs.find(key);
    if (it == refs.end()) return;
    for (const std::string& id : it->second) {
      if (auto r = readers.find(id); r != readers.end()) {
        r->second.erase(key);
        if (r->second.empty()) readers.erase(r);
      }
    }
    refs.erase(it);
  }
  void Add(const std::string& key, std::vector<std::string> ids) {
    Remove(key);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::erase_if(ids, [](const std::string& id) { return id.empty(); });
    if (ids.empty()) return;
    for (const std::string& id : ids) readers[id].insert(key);
    refs[key] = std::move(ids);
  }
};

InvariantDependents::InvariantDependents() : impl_(std::make_unique<Impl>()) {}
InvariantDependents::~InvariantDependents() = default;
InvariantDependents::InvariantDependents(InvariantDependents&&) noexcept = default;
InvariantDependents& InvariantDependents::operator=(InvariantDependents&&) noexcept = default;
size_t InvariantDependents::size() const { return impl_->refs.size(); }

namespace {

// The types whose payloads some rule decodes.
bool InvariantDecodedType(std::string_view type) {
  static constexpr std::string_view kDecoded[] = {
      "source",        "snapshot",      "evidence_span",   "knowledge_item",   "wiki_page",
      "wiki_revision", "claim",         "entity",          "knowledge_schema", "claim_conflict",
      "policy_grant",  "policy_decision", "ai_raw_audit",  "derivation_run",   "compilation_run",
      "wiki_lint_report", "relation",   "knowledge_set",   "context_receipt"};
  return std::find(std::begin(kDecoded), std::end(kDecoded), type) != std::end(kDecoded);
}

// The decoded types whose records the rules read; of sources and schemas they only
// ask that they decode.
bool InvariantKeepsRecord(std::string_view type) {
  return InvariantDecodedType(type) && type != "source" && type != "knowledge_schema";
}

// The texts of items, pages and revisions, which no rule reads. A check decodes every
// record its rules read and keeps them to its end (the cache for the checks after it),
// so a check over an import would hold every body the import brings a second time
// beside the payloads; each is wiped and given back once its record has decoded, the
// verdict on its bytes given.
void InvariantDropText(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  std::string().swap(text);
}
template <class T>
void InvariantDropUnread(T&) {}
void InvariantDropUnread(KnowledgeItem& r) {
  InvariantDropText(r.title);
  InvariantDropText(r.body);
  InvariantDropText(r.summary);
}
void InvariantDropUnread(WikiPage& r) {
  InvariantDropText(r.title);
  InvariantDropText(r.summary);
  InvariantDropText(r.body);
}
// A snapshot's text is read by the evidence-span rule alone, which decodes it from the
// snapshot's bytes while it checks a span: kept in every record, a whole check would
// hold every captured file's text beside the payloads, and the cache after it again.
void InvariantDropUnread(Snapshot& r) { InvariantDropText(r.content); }
void InvariantDropUnread(WikiRevision& r) {
  InvariantDropText(r.title);
  InvariantDropText(r.summary);
  InvariantDropText(r.body);
  InvariantDropText(r.change_summary);
}

// One object of the prospective state. The id, hash and payload are views of the
// view's index, of the mutations, of the store's lent payloads or of the payloads
// read for the check (kept in InvariantState::owned); all of them outlive the check.
struct InvariantObject {
  std::string_view id;
  std::string_view hash;     // empty for a payload a mutation brings
  std::string_view payload;  // when loaded
  bool loaded = false;
  const void* record = nullptr;  // a cached record, when vouched
  bool vouched = false;          // the cache already read (and decoded) these bytes
  DecodedRecordCache::Impl::Entry* slot = nullptr;  // where the cache keeps what is learnt of it
  const PreparedObject* prepared = nullptr;          // what was read and decoded ahead of the check
};

// The objects of one type after the commit's mutations, in ascending id order.
struct InvariantPayloads {
  std::vector<InvariantObject> items;

  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  size_t size() const { return items.size(); }
  const InvariantObject* lookup(std::string_view id) const {
    auto it = std::lower_bound(items.begin(), items.end(), id,
                               [](const InvariantObject& e, std::string_view key) { return e.id < key; });
    if (it == items.end() || it->id != id) return nullptr;
    return &*it;
  }
  bool contains(std::string_view id) const { return lookup(id) != nullptr; }
};

// Decoded records by id in ascending id order, each either the cache's or one of
// this check's own: every record of a type stays alive for the whole check.
template <class T>
class InvariantRecords {
 public:
  using slot = std::pair<std::string_view, const T*>;
  using value_type = std::pair<std::string_view, const T&>;
  class const_iterator {
   public:
    using base = typename std::vector<slot>::const_iterator;
    const_iterator() = default;
    explicit const_iterator(base it) : it_(it) {}
    value_type operator*() const { return {it_->first, *it_->second}; }
    struct arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    arrow operator->() const { return arrow{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    base it_;
  };

  void reserve(size_t n) { items_.reserve(n); }
  // ids arrive in ascending order.
  void append(std::string_view id, const T* record) { items_.emplace_back(id, record); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  // The record of a live object of the type, or null: one of those visited, else (in
  // a check of a change) one of the unchanged objects, decoded on demand.
  const T* get(std::string_view id) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), id,
                               [](const slot& e, std::string_view key) { return e.first < key; });
    if (it != items_.end() && it->first == id) return it->second;
    return fallback ? fallback(id) : nullptr;
  }
  std::function<const T*(std::string_view)> fallback;

 private:
  std::vector<slot> items_;
};

bool InvariantContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The recorded hash of type/id in the view before the mutations, if it is live.
std::optional<std::string_view> InvariantViewHash(const StoreView& view, std::string_view type, std::string_view id) {
  if (view.index != nullptr) {
    auto t = view.index->find(type);
    if (t == view.index->end()) return std::nullopt;
    auto o = t->second.find(id);
    if (o == t->second.end()) return std::nullopt;
    return std::string_view(o->second.object_hash);
  }
  auto t = view.live.find(type);
  if (t == view.live.end()) return std::nullopt;
  auto o = t->second.find(std::string(id));
  if (o == t->second.end()) return std::nullopt;
  return std::string_view(o->second);
}

// The prospective state and the records the rules read.
struct InvariantState {
  std::deque<std::string> owned;  // the live payloads read from the view, wiped at the end
  std::vector<std::shared_ptr<const void>> records;  // decoded records no cache keeps
  std::map<std::string, InvariantPayloads, std::less<>> objects;
  const StoreView* view = nullptr;
  DecodedRecordCache::Impl* cache = nullptr;

  InvariantRecords<Snapshot> snapshots;
  InvariantRecords<EvidenceSpan> spans;
  InvariantRecords<KnowledgeItem> items;
  InvariantRecords<WikiPage> pages;
  InvariantRecords<WikiRevision> revisions;
  InvariantRecords<Claim> claims;
  InvariantRecords<Entity> entities;
  InvariantRecords<ClaimConflict> conflicts;
  InvariantRecords<PolicyGrant> grants;
  InvariantRecords<PolicyDecision> decisions;
  InvariantRecords<AIRawAudit> audits;
  InvariantRecords<DerivationRun> derivations;
  InvariantRecords<KnowledgeCompilationRun> runs;

  const InvariantPayloads& Of(std::string_view type) const {
    static const InvariantPayloads kNone;
    auto it = objects.find(type);
    return it == objects.end() ? kNone : it->second;
  }
  // A check of a change visits only some objects: whether any other is live is asked
  // of the mutations' results and then of the view.
  bool incremental = false;
  std::map<std::string_view, std::map<std::string_view, std::optional<InvariantObject>>, std::less<>> changes;
  const std::optional<InvariantObject>* Changed(std::string_view type, std::string_view id) const {
    auto t = changes.find(type);
    if (t == changes.end()) return nullptr;
    auto o = t->second.find(id);
    return o == t->second.end() ? nullptr : &o->second;
  }
  bool Live(std::string_view type, std::string_view id) const {
    if (!incremental) return Of(type).contains(id);
    if (const auto* changed = Changed(type, id)) return changed->has_value();
    return InvariantViewHash(*view, type, id).has_value();
  }
  // A payload may hold a secret that is still to be moved into the vault.
  ~InvariantState() {
    for (std::string& payload : owned) {
      if (!payload.empty()) explicit_bzero(payload.data(), payload.size());
    }
  }
  bool GraphEndpoint(std::string_view id) const {
    for (std::string_view type : {"knowledge_item", "wiki_page", "wiki_revision", "claim", "entity", "source"}) {
      if (Live(type, id)) return true;
    }
    return false;
  }
  bool ResolvedConflictLinksClaims(std::string_view a, std::string_view b) const {
    for (const auto& [id, c] : conflicts) {
      if (c.state == "resolved" && c.claim_ids && InvariantContains(*c.claim_ids, a) &&
          InvariantContains(*c.claim_ids, b)) {
        return true;
      }
    }
    return false;
  }
  // The payload of o: its own, the store's lent bytes or a verified read.
  Result<std::string_view> Payload(std::string_view type, const InvariantObject& o) {
    if (o.loaded) return o.payload;
    if (view->borrow) {
      if (auto lent = view->borrow(o.hash)) return *lent;
    }
    owned.push_back(TRY(view->read(type, o.id, o.hash)));
    return std::string_view(owned.back());
  }
};

// Whether the view holds a live object of type/id before the mutations.
bool InvariantViewLive(const StoreView& view, std::string_view type, std::string_view id) {
  if (view.index != nullptr) {
    auto it = view.index->find(type);
    return it != view.index->end() && it->second.contains(id);
  }
  auto it = view.live.find(type);
  return it != view.live.end() && it->second.contains(std::string(id));
}

// The mutations in order into s.changes, per type and id: the object after them, or
// none once purged. Each starts from the live object live_of gives.
template <class LiveOf>
Error InvariantApplyMutations(InvariantState& s, std::span<const Mutation> mutations, bool allow_immutable_rewrite,
                              const LiveOf& live_of) {
  for (const Mutation& m : mutations) {
    auto [it, fresh] = s.changes[m.type].try_emplace(m.id);
    if (fresh) it->second = live_of(m.type, m.id);
    if (m.action == kMutationPurge) {
      it->second.reset();
      continue;
    }
    if (it->second && IsImmutableObjectType(m.type) && !allow_immutable_rewrite) {
      // Bytes the check holds are compared; a vouched object by its hash, which names
      // its bytes.
      const InvariantObject& before = *it->second;
      const bool same = before.loaded ? before.payload == m.value : hashBytes(m.value) == before.hash;
      if (!same) return Errorf("immutable %s/%s cannot be rewritten", m.type, m.id);
    }
    InvariantObject after;
    after.id = m.id;
    after.payload = m.value;
    after.loaded = true;
    it->second = after;
  }
  return {};
}

Error InvariantBuild(InvariantState& s, const StoreView& view, std::span<const Mutation> mutations,
                     bool allow_immutable_rewrite) {
  s.view = &view;
  if (view.decoded != nullptr) s.cache = &view.decoded->impl();
  for (std::string_view type : kSupportedObjectTypes.values) {
    InvariantPayloads& payloads = s.objects[std::string(type)];
    const bool decoded = InvariantDecodedType(type);
    // The cache of this type is rebuilt beside the live objects: what it held of an
    // object with the same id and hash is carried over, the rest dropped.
    std::vector<DecodedRecordCache::Impl::Entry>* before = nullptr;
    std::vector<DecodedRecordCache::Impl::Entry> next;
    size_t carried = 0;
    if (s.cache != nullptr) before = &s.cache->by_type[std::string(type)];
    // On a failed read the type's cache is dropped whole: it is only a cache.
    struct Rebuild {
      DecodedRecordCache::Impl* cache;
      std::vector<DecodedRecordCache::Impl::Entry>* before;
      std::vector<DecodedRecordCache::Impl::Entry>* next;
      bool done = false;
      ~Rebuild() {
        if (before == nullptr) return;
        cache->DropAll(*before);
        if (done) {
          before->swap(*next);
        } else {
          cache->DropAll(*next);
        }
      }
    } rebuild{s.cache, before, &next};
    // Every live payload is read up front (its read errors come first), but for those
    // the cache vouches for.
    const PreparedObject* ahead = nullptr;  // the object's own, while add runs
    auto add = [&](std::string_view id, std::string_view hash) -> Error {
      InvariantObject& o = payloads.items.emplace_back();
      o.id = id;
      o.hash = hash;
      if (before != nullptr) {
        for (; carried < before->size() && std::string_view((*before)[carried].id) < id; ++carried) {
          s.cache->Drop((*before)[carried]);
        }
        DecodedRecordCache::Impl::Entry& e = next.emplace_back();
        if (carried < before->size() && (*before)[carried].id == id) {
          DecodedRecordCache::Impl::Entry& old = (*before)[carried++];
          if (old.hash == hash) {
            e = std::move(old);
            old.bytes = 0;
            old.vouched = false;
            old.matched_snapshot.clear();
          }
        }
        if (!e.vouched) {
          s.cache->Drop(e);
          e.id = std::string(id);
          e.hash = std::string(hash);
        }
        o.slot = &e;
        if (e.vouched) {
          o.vouched = true;
          o.record = e.record.get();
        }
      }
      // Read ahead: even of a vouched object, when the cache lacks its record.
      if (ahead != nullptr && ahead->payload.data() != nullptr) {
        o.payload = ahead->payload;
        o.prepared = ahead;
        o.loaded = true;
      }
      if (o.vouched) return {};
      if (!o.loaded) {
        o.payload = TRY(s.Payload(type, o));
        o.loaded = true;
      }
      // A payload no rule decodes is vouched for once it was read.
      if (o.slot != nullptr && !decoded) o.slot->vouched = true;
      return {};
    };
    const std::map<std::string, LiveObject, std::less<>>* indexed = nullptr;
    const std::map<std::string, std::string>* listed = nullptr;
    if (view.index != nullptr) {
      if (auto it = view.index->find(type); it != view.index->end()) indexed = &it->second;
    } else if (auto it = view.live.find(type); it != view.live.end()) {
      listed = &it->second;
    }
    const size_t n = indexed != nullptr ? indexed->size() : listed != nullptr ? listed->size() : 0;
    payloads.items.reserve(n);
    next.reserve(n);  // the slots stay where they are
    if (indexed != nullptr) {
      // What was read ahead lines up with the index, object for object.
      if (view.prepared != nullptr) {
        if (auto it = view.prepared->find(type); it != view.prepared->end() && it->second.size() == n) {
          ahead = it->second.data();
        }
      }
      for (const auto& [id, live] : *indexed) {
        TRY(add(id, live.object_hash));
        if (ahead != nullptr) ++ahead;
      }
    } else if (listed != nullptr) {
      for (const auto& [id, hash] : *listed) TRY(add(id, hash));
    }
    rebuild.done = true;
  }
  TRY(InvariantApplyMutations(s, mutations, allow_immutable_rewrite, [&](std::string_view type, std::string_view id) {
    const InvariantObject* live = s.objects[std::string(type)].lookup(id);
    return live != nullptr ? std::optional<InvariantObject>(*live) : std::nullopt;
  }));
  const auto& changes = s.changes;
  for (const auto& [type, changed] : changes) {
    InvariantPayloads& payloads = s.objects[std::string(type)];
    std::vector<InvariantObject> merged;
    merged.reserve(payloads.items.size() + changed.size());
    // The unchanged runs between the changed ids are copied whole.
    auto base = payloads.items.begin();
    for (const auto& [id, object] : changed) {
      auto at = std::lower_bound(base, payloads.items.end(), id,
                                 [](const InvariantObject& e, std::string_view key) { return e.id < key; });
      merged.insert(merged.end(), base, at);
      base = at;
      if (base != payloads.items.end() && base->id == id) ++base;
      if (object) merged.push_back(*object);
    }
    merged.insert(merged.end(), base, payloads.items.end());
    payloads.items = std::move(merged);
  }
  return {};
}

// The record of o, decoded unless the cache holds it; null when keep is false (only
// whether it decodes matters then). A record decoded here is kept by the cache while
// its budget allows, else by the check.
template <class T>
Result<const T*> InvariantDecodeObject(InvariantState& s, std::string_view type, const InvariantObject& o, bool keep) {
  if (o.vouched && (!keep || o.record != nullptr)) return static_cast<const T*>(o.record);
  std::string_view payload = TRY(s.Payload(type, o));
  std::shared_ptr<const T> record;
  bool decodes = false;
  // Decoded ahead of the check, with the verdict DecodePayload gives here.
  if (const PreparedObject* p = o.prepared; p != nullptr && p->decoded) {
    if (p->decode_error) return Fail(p->decode_error);
    if (p->record_type != nullptr && *p->record_type == typeid(T)) {
      record = std::static_pointer_cast<const T>(p->record);
    }
    decodes = record != nullptr || !keep;
  }
  if (!decodes) {
    auto fresh = std::make_shared<T>();
    TRY(DecodePayload(payload, fresh.get()));
    InvariantDropUnread(*fresh);
    record = std::move(fresh);
  }
  const T* out = keep ? record.get() : nullptr;
  if (o.slot != nullptr) {
    DecodedRecordCache::Impl::Entry& e = *o.slot;
    if (!keep) {
      e.vouched = true;
      return out;
    }
    if (s.cache->kept_bytes + payload.size() <= s.cache->budget) {
      s.cache->kept_bytes += payload.size();
      e.bytes = payload.size();
      e.record = std::move(record);
      e.vouched = true;
      return out;
    }
  }
  if (keep) s.records.push_back(std::move(record));
  return out;
}

template <class T>
Error InvariantDecodeMap(InvariantState& s, std::string_view type, InvariantRecords<T>* out) {
  const InvariantPayloads& payloads = s.Of(type);
  if (out != nullptr) out->reserve(payloads.size());
  for (const InvariantObject& o : payloads) {
    auto record = InvariantDecodeObject<T>(s, type, o, out != nullptr);
    if (!record) return Errorf("decode object/%s: %w", o.id, record.error());
    if (out != nullptr) out->append(o.id, *record);
  }
  return {};
}

Error InvariantDecodeAll(InvariantState& s) {
  // Sources and schemas must decode; no rule reads their records.
  TRY(InvariantDecodeMap<Source>(s, "source", nullptr));
  TRY(InvariantDecodeMap(s, "snapshot", &s.snapshots));
  TRY(InvariantDecodeMap(s, "evidence_span", &s.spans));
  TRY(InvariantDecodeMap(s, "knowledge_item", &s.items));
  TRY(InvariantDecodeMap(s, "wiki_page", &s.pages));
  TRY(InvariantDecodeMap(s, "wiki_revision", &s.revisions));
  TRY(InvariantDecodeMap(s, "claim", &s.claims));
  TRY(InvariantDecodeMap(s, "entity", &s.entities));
  TRY(InvariantDecodeMap<KnowledgeSchema>(s, "knowledge_schema", nullptr));
  TRY(InvariantDecodeMap(s, "claim_conflict", &s.conflicts));
  TRY(InvariantDecodeMap(s, "policy_grant", &s.grants));
  TRY(InvariantDecodeMap(s, "policy_decision", &s.decisions));
  TRY(InvariantDecodeMap(s, "ai_raw_audit", &s.audits));
  TRY(InvariantDecodeMap(s, "derivation_run", &s.derivations));
  TRY(InvariantDecodeMap(s, "compilation_run", &s.runs));
  return {};
}

// The verdict of a record naming one that is gone, in words and as the record's type
// and id.
Error Missing(std::string_view subject, std::string_view id, std::string text) {
  return Error::WithDetail(std::move(text), MissingReference{std::string(subject), std::string(id)});
}

// "<subject>/<id> references missing <type>/<ref>" for the first entry of refs that
// names no live object of type.
Error InvariantRefs(const InvariantState& s, std::string_view subject, std::string_view id, std::string_view type,
                    const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) {
    if (!s.Live(type, ref)) return Missing(subject, id, Sprintf("%s/%s references missing %s/%s", subject, id, type, ref));
  }
  return {};
}

Error InvariantRef(const InvariantState& s, std::string_view subject, std::string_view id, std::string_view type,
                   std::string_view ref) {
  if (!s.Live(type, ref)) return Missing(subject, id, Sprintf("%s/%s references missing %s/%s", subject, id, type, ref));
  return {};
}

Error InvariantOptionalRef(const InvariantState& s, std::string_view subject, std::string_view id,
                           std::string_view type, std::string_view ref) {
  return ref.empty() ? Error() : InvariantRef(s, subject, id, type, ref);
}

const std::vector<std::string>& InvariantList(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> kNone;
  return list ? *list : kNone;
}

const std::vector<ReceiptEntry>& InvariantListOf(const std::optional<std::vector<ReceiptEntry>>& list) {
  static const std::vector<ReceiptEntry> kNone;
  return list ? *list : kNone;
}

// The object of a live snapshot as the check sees it, after the mutations.
std::optional<InvariantObject> InvariantSnapshotObject(const InvariantState& s, std::string_view id) {
  if (const auto* changed = s.Changed("snapshot", id)) return *changed;
  if (const InvariantObject* o = s.Of("snapshot").lookup(id)) return *o;
  auto hash = InvariantViewHash(*s.view, "snapshot", id);
  if (!hash) return std::nullopt;
  InvariantObject o;
  o.id = id;
  o.hash = *hash;
  return o;
}

// What a span's range gives against its snapshot's text.
enum class InvariantSpanVerdict : uint8_t { kUnknown, kMatches, kExceeds, kMismatch };

InvariantSpanVerdict InvariantSpanAgainst(const EvidenceSpan& span, std::string_view content) {
  if (span.start > static_cast<int64_t>(content.size()) || span.end > static_cast<int64_t>(content.size()))
    return InvariantSpanVerdict::kExceeds;
  const size_t start = static_cast<size_t>(std::max<int64_t>(span.start, 0));
  const size_t end = static_cast<size_t>(std::max<int64_t>(span.end, span.start));
  if (hashBytes(content.substr(start, end - start)) != span.span_hash) return InvariantSpanVerdict::kMismatch;
  return InvariantSpanVerdict::kMatches;
}

// The verdict on a span from its snapshot's bytes, whose text is decoded for this span
// alone (the records keep no text) and wiped after.
InvariantSpanVerdict InvariantSpanFromPayload(const EvidenceSpan& span, std::string_view payload, Error* err) {
  Snapshot snap;
  struct Wipe {
    std::string& text;
    ~Wipe() { InvariantDropText(text); }
  } wipe{snap.content};
  if (Error e = DecodePayload(payload, &snap)) {
    *err = std::move(e);
    return InvariantSpanVerdict::kUnknown;
  }
  return InvariantSpanAgainst(span, snap.content);
}

// The span's cache entry, where the snapshot bytes it matched are remembered.
DecodedRecordCache::Impl::Entry* InvariantSpanSlot(const InvariantState& s, std::string_view id) {
  const InvariantObject* own = s.incremental ? nullptr : s.Of("evidence_span").lookup(id);
  return own != nullptr ? own->slot : nullptr;
}

// The span's range and hash against its snapshot's text; known is what was found of it
// ahead, on another thread.
Error InvariantSpanMatches(InvariantState& s, std::string_view id, const EvidenceSpan& span,
                           InvariantSpanVerdict known) {
  DecodedRecordCache::Impl::Entry* slot = InvariantSpanSlot(s, id);
  std::optional<InvariantObject> snapshot = InvariantSnapshotObject(s, span.snapshot_id);
  if (!snapshot)
    return Missing("evidence_span", id, Sprintf("evidence_span/%s references missing snapshot/%s", id, span.snapshot_id));
  InvariantSpanVerdict verdict = known;
  if (verdict == InvariantSpanVerdict::kUnknown) {
    if (slot != nullptr && !snapshot->hash.empty() && slot->matched_snapshot == snapshot->hash) return {};
    std::string_view payload = TRY(s.Payload("snapshot", *snapshot));
    Error err;
    verdict = InvariantSpanFromPayload(span, payload, &err);
    if (err) return err;
  }
  if (verdict == InvariantSpanVerdict::kExceeds) return Errorf("evidence_span/%s range exceeds snapshot content", id);
  if (verdict == InvariantSpanVerdict::kMismatch)
    return Errorf("evidence_span/%s hash does not match snapshot range", id);
  if (slot != nullptr && !snapshot->hash.empty()) slot->matched_snapshot = std::string(snapshot->hash);
  return {};
}

// The verdicts on the spans (in s.spans' order) whose snapshots' bytes the check holds
// and that no earlier check matched against them, found on several threads: decoding
// every captured file's text again on one thread would make the first commit after an
// open take half as long again. The rule reports them in its order.
std::vector<InvariantSpanVerdict> InvariantSpansAhead(const InvariantState& s) {
  std::vector<std::pair<std::string_view, const EvidenceSpan*>> spans;
  for (const auto& [id, span] : s.spans) spans.emplace_back(id, &span);
  std::vector<InvariantSpanVerdict> out(spans.size(), InvariantSpanVerdict::kUnknown);
  ParallelFor(spans.size(), 16, 8, [&](size_t i) {
    const auto [id, span] = spans[i];
    std::optional<InvariantObject> snapshot = InvariantSnapshotObject(s, span->snapshot_id);
    if (!snapshot || !snapshot->loaded) return;
    const DecodedRecordCache::Impl::Entry* slot = InvariantSpanSlot(s, id);
    if (slot != nullptr && !snapshot->hash.empty() && slot->matched_snapshot == snapshot->hash) return;
    Error err;
    out[i] = InvariantSpanFromPayload(*span, snapshot->payload, &err);
  });
  return out;
}

Error InvariantProvenance(InvariantState& s) {
  for (const auto& [id, a] : s.audits) TRY(InvariantRef(s, "ai_raw_audit", id, "policy_decision", a.input_policy_decision_id));
  for (const auto& [id, d] : s.derivations) {
    auto it = d.parameters.find("raw_audit_id");
    const std::string_view audit = it == d.parameters.end() ? std::string_view() : strings::TrimSpace(it->second);
    TRY(InvariantOptionalRef(s, "derivation_run", id, "ai_raw_audit", audit));
  }
  for (const auto& [id, r] : s.runs) {
    TRY(InvariantRefs(s, "compilation_run", id, "source", InvariantList(r.source_ids)));
    for (const CompilationSourceInput& in : r.inputs) {
      TRY(InvariantRef(s, "compilation_run", id, "snapshot", in.snapshot_id));
      TRY(InvariantRefs(s, "compilation_run", id, "evidence_span", InvariantList(in.evidence_ids)));
    }
  }
  for (const auto& [id, snap] : s.snapshots) TRY(InvariantRef(s, "snapshot", id, "source", snap.source_id));
  const std::vector<InvariantSpanVerdict> ahead = InvariantSpansAhead(s);
  size_t i = 0;
  for (const auto& [id, span] : s.spans) {
    TRY(InvariantRef(s, "evidence_span", id, "snapshot", span.snapshot_id));
    TRY(InvariantSpanMatches(s, id, span, ahead[i++]));
  }
  return {};
}

Error InvariantContent(const InvariantState& s) {
  for (const auto& [id, item] : s.items) {
    TRY(InvariantRefs(s, "knowledge_item", id, "source", item.source_ids));
    TRY(InvariantRefs(s, "knowledge_item", id, "evidence_span", item.evidence_ids));
    if (!item.superseded_by.empty() && !s.Live("knowledge_item", item.superseded_by))
      return Missing("knowledge_item", id,
                     Sprintf("knowledge_item/%s references missing superseding item/%s", id, item.superseded_by));
    TRY(InvariantOptionalRef(s, "knowledge_item", id, "derivation_run", item.derivation_id));
  }
  for (const auto& [id, page] : s.pages) {
    TRY(InvariantOptionalRef(s, "wiki_page", id, "knowledge_schema", page.schema_id));
    TRY(InvariantRefs(s, "wiki_page", id, "source", page.source_ids));
    const WikiRevision* rev = s.revisions.get(page.current_revision_id);
    if (rev == nullptr || rev->page_id != id)
      return Errorf("wiki_page/%s references invalid current wiki_revision/%s", id, page.current_revision_id);
    for (const std::string& claim : page.claim_ids) {
      const Claim* c = s.claims.get(claim);
      if (c == nullptr || c->page_id != id)
        return Errorf("wiki_page/%s references invalid claim/%s", id, claim);
    }
    TRY(InvariantRefs(s, "wiki_page", id, "entity", page.entity_ids));
  }
  for (const auto& [id, rev] : s.revisions) {
    TRY(InvariantOptionalRef(s, "wiki_revision", id, "knowledge_schema", rev.schema_id));
    TRY(InvariantRef(s, "wiki_revision", id, "wiki_page", rev.page_id));
    if (!rev.parent_revision_id.empty()) {
      const WikiRevision* parent = s.revisions.get(rev.parent_revision_id);
      if (parent == nullptr || parent->page_id != rev.page_id || parent->revision >= rev.revision) {
        return Errorf("wiki_revision/%s references invalid parent/%s", id, rev.parent_revision_id);
      }
    }
    TRY(InvariantRefs(s, "wiki_revision", id, "source", rev.source_ids));
    TRY(InvariantRefs(s, "wiki_revision", id, "evidence_span", rev.evidence_ids));
    TRY(InvariantOptionalRef(s, "wiki_revision", id, "derivation_run", rev.derivation_id));
  }
  for (const auto& [id, claim] : s.claims) {
    TRY(InvariantRef(s, "claim", id, "wiki_page", claim.page_id));
    TRY(InvariantRefs(s, "claim", id, "source", claim.source_ids));
    TRY(InvariantRefs(s, "claim", id, "evidence_span", claim.evidence_ids));
    TRY(InvariantOptionalRef(s, "claim", id, "derivation_run", claim.derivation_id));
    if (!claim.superseded_by.empty()) {
      const Claim* by = s.claims.get(claim.superseded_by);
      const bool ok =
          by != nullptr && (by->page_id == claim.page_id || s.ResolvedConflictLinksClaims(claim.id, by->id));
      if (!ok) return Errorf("claim/%s references invalid superseding claim/%s", id, claim.superseded_by);
    }
  }
  for (const auto& [id, e] : s.entities) TRY(InvariantRefs(s, "entity", id, "source", e.source_ids));
  for (const auto& [id, c] : s.conflicts) {
    TRY(InvariantRefs(s, "claim_conflict", id, "claim", InvariantList(c.claim_ids)));
    TRY(InvariantRefs(s, "claim_conflict", id, "evidence_span", InvariantList(c.evidence_ids)));
  }
  return {};
}

template <class T>
Result<const T*> InvariantDecodeOne(InvariantState& s, std::string_view type, const InvariantObject& o) {
  auto record = InvariantDecodeObject<T>(s, type, o, true);
  if (!record) return Fail(Errorf("%s/%s: %w", type, o.id, record.error()));
  return *record;
}

Error InvariantGraph(InvariantState& s) {
  for (const InvariantObject& o : s.Of("wiki_lint_report")) {
    const std::string_view id = o.id;
    const WikiLintReport& r = *TRY(InvariantDecodeOne<WikiLintReport>(s, "wiki_lint_report", o));
    TRY(InvariantRef(s, "wiki_lint_report", id, "knowledge_schema", r.schema_id));
  }
  for (const auto& [id, d] : s.derivations) {
    TRY(InvariantRefs(s, "derivation_run", id, "snapshot", InvariantList(d.input_snapshot_ids)));
    TRY(InvariantRefs(s, "derivation_run", id, "evidence_span", InvariantList(d.evidence_ids)));
  }
  for (const InvariantObject& o : s.Of("relation")) {
    const std::string_view id = o.id;
    const Relation& r = *TRY(InvariantDecodeOne<Relation>(s, "relation", o));
    if (!s.GraphEndpoint(r.from_id) || !s.GraphEndpoint(r.to_id))
      return Errorf("relation/%s references a missing endpoint", id);
    TRY(InvariantRefs(s, "relation", id, "evidence_span", r.evidence_ids));
  }
  for (const InvariantObject& o : s.Of("knowledge_set")) {
    const std::string_view id = o.id;
    const KnowledgeSet& k = *TRY(InvariantDecodeOne<KnowledgeSet>(s, "knowledge_set", o));
    TRY(InvariantRefs(s, "knowledge_set", id, "knowledge_item", k.pinned_item_ids));
    TRY(InvariantRefs(s, "knowledge_set", id, "wiki_page", k.pinned_page_ids));
    TRY(InvariantRefs(s, "knowledge_set", id, "source", k.source_ids));
    for (const std::string& object : k.materialized_object_ids) {
      if (!s.GraphEndpoint(object))
        return Missing("knowledge_set", id, Sprintf("knowledge_set/%s materializes missing object/%s", id, object));
    }
  }
  return {};
}

Error InvariantPolicy(const InvariantState& s) {
  for (const auto& [id, d] : s.decisions) {
    TRY(InvariantRefs(s, "policy_decision", id, "source", d.source_ids));
    TRY(InvariantRefs(s, "policy_decision", id, "evidence_span", d.evidence_ids));
    TRY(InvariantRefs(s, "policy_decision", id, "knowledge_set", d.knowledge_set_ids));
    if (!d.allowed) continue;
    TRY(InvariantRefs(s, "policy_decision", id, "policy_grant", d.grant_ids));
    const bool matched = std::any_of(d.grant_ids.begin(), d.grant_ids.end(),
                                     [&](const std::string& g) { return grantAllows(*s.grants.get(g), d); });
    if (!matched) return Errorf("policy_decision/%s has no active matching grant", id);
  }
  return {};
}

Error InvariantReceiptEntries(const InvariantState& s, std::string_view id, const ContextReceipt& r) {
  std::set<std::string_view> sent;
  for (const ReceiptEntry& e : InvariantListOf(r.entries)) {
    if (!s.GraphEndpoint(e.object_id))
      return Missing("context_receipt", id, Sprintf("context_receipt/%s references missing object/%s", id, e.object_id));
    TRY(InvariantOptionalRef(s, "context_receipt", id, "source", e.source_id));
    TRY(InvariantRefs(s, "context_receipt", id, "source", e.source_ids));
    TRY(InvariantOptionalRef(s, "context_receipt", id, "evidence_span", e.evidence_id));
    TRY(InvariantRefs(s, "context_receipt", id, "evidence_span", e.evidence_ids));
    if (e.stage == "sent") sent.insert(e.object_id);
    if (e.stage == "cited" && !sent.contains(e.object_id))
      return Errorf("context_receipt/%s cited object/%s before it was sent", id, e.object_id);
  }
  return {};
}

Error InvariantReceipts(InvariantState& s) {
  for (const InvariantObject& o : s.Of("context_receipt")) {
    const std::string_view id = o.id;
    const ContextReceipt& r = *TRY(InvariantDecodeOne<ContextReceipt>(s, "context_receipt", o));
    if (r.commit_sequence > s.view->head_sequence)
      return Errorf("context_receipt/%s references an uncommitted sequence", id);
    TRY(InvariantReceiptEntries(s, id, r));
    const auto& entries = InvariantListOf(r.entries);
    if (std::none_of(entries.begin(), entries.end(), [](const ReceiptEntry& e) { return e.stage == "sent"; }))
      continue;
    const std::string& decision = r.dispatch_decision_id.empty() ? r.policy_decision_id : r.dispatch_decision_id;
    const PolicyDecision* d = s.decisions.get(decision);
    if (d == nullptr || !d->allowed || d->operation != "send")
      return Errorf("context_receipt/%s sent content without an allow send decision", id);
    if (!InvariantViewLive(*s.view, "policy_decision", decision))
      return Errorf("context_receipt/%s send decision was not committed before dispatch", id);
  }
  return {};
}

// The ids the rules of one record read (one record's own rules, whatever the other
// objects hold).
void InvariantRefsOf(const Snapshot& r, std::vector<std::string>& out) { out.push_back(r.source_id); }
void InvariantRefsOf(const EvidenceSpan& r, std::vector<std::string>& out) { out.push_back(r.snapshot_id); }
void InvariantAppend(std::vector<std::string>& out, const std::vector<std::string>& ids) {
  out.insert(out.end(), ids.begin(), ids.end());
}
void InvariantAppend(std::vector<std::string>& out, const std::optional<std::vector<std::string>>& ids) {
  if (ids) InvariantAppend(out, *ids);
}
void InvariantRefsOf(const AIRawAudit& r, std::vector<std::string>& out) { out.push_back(r.input_policy_decision_id); }
void InvariantRefsOf(const DerivationRun& r, std::vector<std::string>& out) {
  if (auto it = r.parameters.find("raw_audit_id"); it != r.parameters.end()) {
    out.emplace_back(strings::TrimSpace(it->second));
  }
  InvariantAppend(out, r.input_snapshot_ids);
  InvariantAppend(out, r.evidence_ids);
}
void InvariantRefsOf(const KnowledgeCompilationRun& r, std::vector<std::string>& out) {
  InvariantAppend(out, r.source_ids);
  for (const CompilationSourceInput& in : r.inputs) {
    out.push_back(in.snapshot_id);
    InvariantAppend(out, in.evidence_ids);
  }
}
void InvariantRefsOf(const KnowledgeItem& r, std::vector<std::string>& out) {
  InvariantAppend(out, r.source_ids);
  InvariantAppend(out, r.evidence_ids);
  out.push_back(r.superseded_by);
  out.push_back(r.derivation_id);
}
void InvariantRefsOf(const WikiPage& r, std::vector<std::string>& out) {
  out.push_back(r.schema_id);
  InvariantAppend(out, r.source_ids);
  out.push_back(r.current_revision_id);
  InvariantAppend(out, r.claim_ids);
  InvariantAppend(out, r.entity_ids);
}
void InvariantRefsOf(const WikiRevision& r, std::vector<std::string>& out) {
  out.push_back(r.schema_id);
  out.push_back(r.page_id);
  out.push_back(r.parent_revision_id);
  InvariantAppend(out, r.source_ids);
  InvariantAppend(out, r.evidence_ids);
  out.push_back(r.derivation_id);
}
void InvariantRefsOf(const Claim& r, std::vector<std::string>& out) {
  out.push_back(r.page_id);
  InvariantAppend(out, r.source_ids);
  InvariantAppend(out, r.evidence_ids);
  out.push_back(r.derivation_id);
  out.push_back(r.superseded_by);
}
void InvariantRefsOf(const Entity& r, std::vector<std::string>& out) { InvariantAppend(out, r.source_ids); }
void InvariantRefsOf(const ClaimConflict& r, std::vector<std::string>& out) {
  InvariantAppend(out, r.claim_ids);
  InvariantAppend(out, r.evidence_ids);
}
void InvariantRefsOf(const WikiLintReport& r, std::vector<std::string>& out) { out.push_back(r.schema_id); }
void InvariantRefsOf(const Relation& r, std::vector<std::string>& out) {
  out.push_back(r.from_id);
  out.push_back(r.to_id);
  InvariantAppend(out, r.evidence_ids);
}
void InvariantRefsOf(const KnowledgeSet& r, std::vector<std::string>& out) {
  InvariantAppend(out, r.pinned_item_ids);
  InvariantAppend(out, r.pinned_page_ids);
  InvariantAppend(out, r.source_ids);
  InvariantAppend(out, r.materialized_object_ids);
}
void InvariantRefsOf(const PolicyDecision& r, std::vector<std::string>& out) {
  InvariantAppend(out, r.source_ids);
  InvariantAppend(out, r.evidence_ids);
  InvariantAppend(out, r.knowledge_set_ids);
  InvariantAppend(out, r.grant_ids);
}
void InvariantRefsOf(const ContextReceipt& r, std::vector<std::string>& out) {
  for (const ReceiptEntry& e : InvariantListOf(r.entries)) {
    out.push_back(e.object_id);
    out.push_back(e.source_id);
    InvariantAppend(out, e.source_ids);
    out.push_back(e.evidence_id);
    InvariantAppend(out, e.evidence_ids);
  }
  out.push_back(r.dispatch_decision_id);
  out.push_back(r.policy_decision_id);
}

// Calls f with the record type of a type whose rules read other objects; false for
// the others.
template <class F>
bool InvariantWithRefType(std::string_view type, const F& f) {
  if (type == "snapshot") return f(std::type_identity<Snapshot>{}), true;
  if (type == "evidence_span") return f(std::type_identity<EvidenceSpan>{}), true;
  if (type == "ai_raw_audit") return f(std::type_identity<AIRawAudit>{}), true;
  if (type == "derivation_run") return f(std::type_identity<DerivationRun>{}), true;
  if (type == "compilation_run") return f(std::type_identity<KnowledgeCompilationRun>{}), true;
  if (type == "knowledge_item") return f(std::type_identity<KnowledgeItem>{}), true;
  if (type == "wiki_page") return f(std::type_identity<WikiPage>{}), true;
  if (type == "wiki_revision") return f(std::type_identity<WikiRevision>{}), true;
  if (type == "claim") return f(std::type_identity<Claim>{}), true;
  if (type == "entity") return f(std::type_identity<Entity>{}), true;
  if (type == "claim_conflict") return f(std::type_identity<ClaimConflict>{}), true;
  if (type == "wiki_lint_report") return f(std::type_identity<WikiLintReport>{}), true;
  if (type == "relation") return f(std::type_identity<Relation>{}), true;
  if (type == "knowledge_set") return f(std::type_identity<KnowledgeSet>{}), true;
  if (type == "policy_decision") return f(std::type_identity<PolicyDecision>{}), true;
  if (type == "context_receipt") return f(std::type_identity<ContextReceipt>{}), true;
  return false;
}

// InvariantWithRefType for every type whose payloads the rules decode.
template <class F>
bool InvariantWithDecodedType(std::string_view type, const F& f) {
  if (type == "source") return f(std::type_identity<Source>{}), true;
  if (type == "knowledge_schema") return f(std::type_identity<KnowledgeSchema>{}), true;
  if (type == "policy_grant") return f(std::type_identity<PolicyGrant>{}), true;
  return InvariantWithRefType(type, f);
}

std::string InvariantKey(std::string_view type, std::string_view id) {
  std::string key;
  key.reserve(type.size() + 1 + id.size());
  key.append(type).push_back('/');
  key.append(id);
  return key;
}

// The ids the rules of a payload read; nullopt when it does not decode (the rules
// then fail on it).
std::optional<std::vector<std::string>> InvariantPayloadRefs(std::string_view type, std::string_view payload) {
  std::optional<std::vector<std::string>> out;
  InvariantWithRefType(type, [&]<class T>(std::type_identity<T>) {
    T record;
    if (DecodePayload(payload, &record)) return;
    out.emplace();
    InvariantRefsOf(record, *out);
  });
  if (!out && !InvariantDecodedType(type)) out.emplace();
  return out;
}

// The dependents of the whole state s checked.
void InvariantLearn(InvariantState& s, InvariantDependents::Impl& deps) {
  for (const auto& [type, payloads] : s.objects) {
    InvariantWithRefType(type, [&]<class T>(std::type_identity<T>) {
      for (const InvariantObject& o : payloads) {
        auto record = InvariantDecodeObject<T>(s, type, o, true);
        if (!record || *record == nullptr) continue;  // the rules have read every one
        std::vector<std::string> ids;
        InvariantRefsOf(**record, ids);
        deps.Add(InvariantKey(type, o.id), std::move(ids));
      }
    });
  }
}

Error InvariantRules(InvariantState& s) {
  TRY(InvariantDecodeAll(s));
  TRY(InvariantProvenance(s));
  TRY(InvariantContent(s));
  TRY(InvariantGraph(s));
  TRY(InvariantPolicy(s));
  TRY(InvariantReceipts(s));
  return {};
}

// The record of an object a check of a change does not visit: live and unchanged, so
// decoded (or found in the cache) when a rule asks for it.
template <class T>
void InvariantLookupUnchanged(InvariantState& s, std::string_view type, InvariantRecords<T>& records) {
  records.fallback = [&s, type](std::string_view id) -> const T* {
    if (s.Changed(type, id) != nullptr) return nullptr;  // a changed object is visited
    auto hash = InvariantViewHash(*s.view, type, id);
    if (!hash) return nullptr;
    if (s.cache != nullptr) {
      if (auto t = s.cache->by_type.find(type); t != s.cache->by_type.end()) {
        auto it = std::lower_bound(t->second.begin(), t->second.end(), id,
                                   [](const auto& e, std::string_view key) { return e.id < key; });
        if (it != t->second.end() && it->id == id && it->hash == *hash && it->vouched && it->record) {
          return static_cast<const T*>(it->record.get());
        }
      }
    }
    InvariantObject o;
    o.id = id;
    o.hash = *hash;
    auto payload = s.Payload(type, o);
    if (!payload) return nullptr;
    auto record = std::make_shared<T>();
    if (DecodePayload(*payload, record.get())) return nullptr;
    InvariantDropUnread(*record);
    const T* out = record.get();
    s.records.push_back(std::move(record));
    return out;
  };
}

// The cache's word on an object a check of a change visits, when it has one.
void InvariantVouch(InvariantState& s, std::string_view type, InvariantObject& o) {
  if (s.cache == nullptr || o.loaded) return;
  auto t = s.cache->by_type.find(type);
  if (t == s.cache->by_type.end()) return;
  auto it = std::lower_bound(t->second.begin(), t->second.end(), o.id,
                             [](const auto& e, std::string_view key) { return e.id < key; });
  if (it != t->second.end() && it->id == o.id && it->hash == o.hash && it->vouched) {
    o.vouched = true;
    o.record = it->record.get();
  }
}

}  // namespace

Error validateProspectiveState(const StoreView& view, std::span<const Mutation> mutations,
                               bool allow_immutable_rewrite) {
  return validateProspectiveState(view, mutations, allow_immutable_rewrite, nullptr);
}

Error validateProspectiveState(const StoreView& view, std::span<const Mutation> mutations,
                               bool allow_immutable_rewrite, InvariantDependents* learnt) {
  InvariantState s;
  TRY(InvariantBuild(s, view, mutations, allow_immutable_rewrite));
  TRY(InvariantRules(s));
  if (learnt != nullptr) {
    InvariantDependents fresh;
    InvariantLearn(s, fresh.impl());
    *learnt = std::move(fresh);
  }
  return {};
}

Error validateProspectiveChange(const StoreView& view, std::span<const Mutation> mutations,
                                bool allow_immutable_rewrite, InvariantDependents& deps) {
  InvariantDependents::Impl& d = deps.impl();
  InvariantState s;
  s.view = &view;
  s.incremental = true;
  if (view.decoded != nullptr) s.cache = &view.decoded->impl();
  TRY(InvariantApplyMutations(s, mutations, allow_immutable_rewrite,
                              [&](std::string_view type, std::string_view id) -> std::optional<InvariantObject> {
                                auto hash = InvariantViewHash(view, type, id);
                                if (!hash) return std::nullopt;
                                InvariantObject o;
                                o.id = id;
                                o.hash = *hash;
                                return o;
                              }));
  // What the rules must see again: every changed object and every object whose rules
  // read a changed id. A conflict's claims are read by the rule of a claim superseded
  // across it, so the claims a changed conflict named before or names now are visited
  // too, and with every visited claim the conflicts that name it. Objects the rules
  // passed before and that read nothing changed pass again.
  std::map<std::string, std::set<std::string>, std::less<>> visit;
  auto readers_of = [&](const std::string& id, auto&& each) {
    if (auto r = d.readers.find(id); r != d.readers.end()) {
      for (const std::string& key : r->second) {
        const size_t slash = key.find('/');
        each(key.substr(0, slash), key.substr(slash + 1));
      }
    }
  };
  std::map<std::string, std::vector<std::string>> new_refs;  // by "<type>/<id>", of the live changed ones
  for (const auto& [type, changed] : s.changes) {
    for (const auto& [id, object] : changed) {
      visit[std::string(type)].insert(std::string(id));
      readers_of(std::string(id), [&](std::string t, std::string i) { visit[t].insert(std::move(i)); });
      const std::string key = InvariantKey(type, id);
      if (object) {
        if (auto refs = InvariantPayloadRefs(type, object->payload)) new_refs[key] = std::move(*refs);
      }
      if (type == "claim_conflict") {
        if (auto before = d.refs.find(key); before != d.refs.end()) {
          for (const std::string& claim : before->second) visit["claim"].insert(claim);
        }
        if (auto now = new_refs.find(key); now != new_refs.end()) {
          for (const std::string& claim : now->second) visit["claim"].insert(claim);
        }
      }
    }
  }
  if (auto claims = visit.find("claim"); claims != visit.end()) {
    std::vector<std::string> conflicts;
    for (const std::string& claim : claims->second) {
      readers_of(claim, [&](std::string t, std::string i) {
        if (t == "claim_conflict") conflicts.push_back(std::move(i));
      });
    }
    visit["claim_conflict"].insert(conflicts.begin(), conflicts.end());
  }
  for (const auto& [type, ids] : visit) {
    InvariantPayloads& payloads = s.objects[type];
    payloads.items.reserve(ids.size());
    for (const std::string& id : ids) {
      if (const auto* changed = s.Changed(type, id)) {
        if (*changed) {
          InvariantObject o = **changed;
          o.id = id;
          payloads.items.push_back(o);
        }
        continue;
      }
      auto hash = InvariantViewHash(view, type, id);
      if (!hash) continue;
      InvariantObject& o = payloads.items.emplace_back();
      o.id = id;
      o.hash = *hash;
      InvariantVouch(s, type, o);
    }
  }
  InvariantLookupUnchanged(s, "snapshot", s.snapshots);
  InvariantLookupUnchanged(s, "evidence_span", s.spans);
  InvariantLookupUnchanged(s, "knowledge_item", s.items);
  InvariantLookupUnchanged(s, "wiki_page", s.pages);
  InvariantLookupUnchanged(s, "wiki_revision", s.revisions);
  InvariantLookupUnchanged(s, "claim", s.claims);
  InvariantLookupUnchanged(s, "entity", s.entities);
  InvariantLookupUnchanged(s, "claim_conflict", s.conflicts);
  InvariantLookupUnchanged(s, "policy_grant", s.grants);
  InvariantLookupUnchanged(s, "policy_decision", s.decisions);
  InvariantLookupUnchanged(s, "ai_raw_audit", s.audits);
  InvariantLookupUnchanged(s, "derivation_run", s.derivations);
  InvariantLookupUnchanged(s, "compilation_run", s.runs);
  TRY(InvariantRules(s));
  for (const auto& [type, changed] : s.changes) {
    for (const auto& [id, object] : changed) {
      const std::string key = InvariantKey(type, id);
      auto refs = new_refs.find(key);
      if (object && refs != new_refs.end()) {
        d.Add(key, std::move(refs->second));
      } else {
        d.Remove(key);
      }
    }
  }
  return {};
}

bool DecodedRecordCache::Covers(std::string_view type, std::string_view id, std::string_view hash) const {
  auto t = impl_->by_type.find(type);
  if (t == impl_->by_type.end()) return false;
  auto it = std::lower_bound(t->second.begin(), t->second.end(), id,
                             [](const Impl::Entry& e, std::string_view key) { return e.id < key; });
  if (it == t->second.end() || it->id != id || it->hash != hash || !it->vouched) return false;
  return it->record != nullptr || !InvariantKeepsRecord(type);
}

void PrepareInvariantRecord(std::string_view type, PreparedObject& prepared) {
  InvariantWithDecodedType(type, [&]<class T>(std::type_identity<T>) {
    auto record = std::make_shared<T>();
    prepared.decode_error = DecodePayload(prepared.payload, record.get());
    prepared.decoded = true;
    // Of a source or a schema only whether it decodes is asked: its record is dropped
    // here, on the thread that made it.
    if (!prepared.decode_error && InvariantKeepsRecord(type)) {
      InvariantDropUnread(*record);
      prepared.record = std::move(record);
      prepared.record_type = &typeid(T);
    }
  });
}

bool grantAllows(const PolicyGrant& grant, const PolicyDecision& decision) {
  if (!activeAt(grant, decision.decided_at, decision.epoch)) return false;
  if (!grant.operations || !InvariantContains(*grant.operations, decision.operation)) return false;
  if (!grant.provider.empty() && !strings::EqualFold(grant.provider, decision.provider)) return false;
  if (!grant.model.empty() && !strings::EqualFold(grant.model, decision.model)) return false;
  if (!grant.purpose.empty() && grant.purpose != decision.purpose) return false;
  if (!grant.project_ids.empty() && !InvariantContains(grant.project_ids, decision.project_id)) return false;
  for (const std::string& source : decision.source_ids) {
    if (!grant.source_ids.empty() && !InvariantContains(grant.source_ids, source)) return false;
  }
  return true;
}

}  // namespace kestrune::knowledge
