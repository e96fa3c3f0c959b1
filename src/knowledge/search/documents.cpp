#include "knowledge/search/documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/lineage.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "knowledge/text_quality.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

template <class T>
Result<T> DecodeStoredAs(const StoredObject& stored) {
  T out;
  if (Error err = DecodePayload(stored.value, &out)) {
    return Fail(Errorf("knowledge decode %s/%s: %w", stored.type, stored.id, err));
  }
  return out;
}

template <class T>
Result<std::vector<T>> DecodeAllStored(std::span<const StoredObject> stored) {
  std::vector<T> out;
  out.reserve(stored.size());
  for (const StoredObject& s : stored) out.push_back(TRY(DecodeStoredAs<T>(s)));
  return out;
}

// Values kept across searches by a key that names them surely (an object's hash, a
// text's). A search is a generation: an entry no search asked for in the last
// kGenerations is dropped (what changed or went away).
template <class V>
class GenerationalCache {
 public:
  static constexpr uint64_t kGenerations = 64;

  std::shared_ptr<const V> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    it->second.used = generation_;
    return it->second.value;
  }
  void Put(std::string key, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    by_key_[std::move(key)] = {std::move(value), generation_};
  }
  void BeginGeneration() {
    std::lock_guard lock(mu_);
    ++generation_;
    if (generation_ - swept_ < kGenerations) return;
    std::erase_if(by_key_, [&](const auto& e) { return generation_ - e.second.used > kGenerations; });
    swept_ = generation_;
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_key_;
  uint64_t generation_ = 0;
  uint64_t swept_ = 0;
};

// What searches decoded, by type and object hash. A hash names one payload, verified
// when its file was read, so its decoding serves every later search that reaches the
// same pointer: a search then reads and decodes only the objects that changed since,
// instead of every candidate's file.
GenerationalCache<void>& TheHeldDecoded() {
  static auto* held = new GenerationalCache<void>;
  return *held;
}

template <class T>
struct HeldObject {
  StoredObject stored;  // without its payload: the pointer's type, id, sequence and hash
  std::shared_ptr<const T> value;
};

// The live object of type/id decoded, from what an earlier search decoded of its hash
// when there is one; else read and decoded as Store::Get does, with its errors.
template <class T>
Result<HeldObject<T>> GetHeld(Store& store, std::string_view type, std::string_view id) {
  GenerationalCache<void>& held = TheHeldDecoded();
  ObjectPointer pointer = TRY(store.Pointer(type, id));
  std::string key = std::string(type) + '\0' + pointer.object_hash;
  if (std::shared_ptr<const void> found = held.Find(key))
    return HeldObject<T>{{std::move(pointer.type), std::move(pointer.id), pointer.sequence,
                          std::move(pointer.object_hash), ""},
                         std::static_pointer_cast<const T>(found)};
  auto value = std::make_shared<T>();
  StoredObject stored = TRY(store.Get(type, id, value.get()));
  // The file read may be a later commit's than the pointer asked first.
  key = std::string(type) + '\0' + stored.object_hash;
  std::string().swap(stored.value);
  held.Put(std::move(key), value);
  return HeldObject<T>{std::move(stored), std::move(value)};
}

// The items of the candidates, in id order, each held without its body: the body of
// one decoded now is handed beside it (for its text), one held from an earlier search
// has none (its text is nearly always prepared already, and the hits read theirs).
Error ReadCandidateItems(Store& store, const SearchCandidates& candidates, std::vector<StoredObject>& objects,
                         std::vector<std::shared_ptr<const KnowledgeItem>>& items,
                         std::vector<std::shared_ptr<const std::string>>& bodies,
                         std::vector<const SearchCandidates::Overlap*>& overlaps) {
  const std::vector<std::string_view> ids = candidates.IdsOf("knowledge_item");
  if (auto o = candidates.overlaps.find("knowledge_item"); o != candidates.overlaps.end()) overlaps = o->second;
  GenerationalCache<void>& held = TheHeldDecoded();
  objects.reserve(ids.size());
  items.reserve(ids.size());
  bodies.reserve(ids.size());
  for (std::string_view id : ids) {
    auto pointer = store.Pointer("knowledge_item", id);
    if (!pointer) return pointer.error();
    std::string key = "held_item\n" + pointer->object_hash;
    std::shared_ptr<const KnowledgeItem> value = std::static_pointer_cast<const KnowledgeItem>(held.Find(key));
    StoredObject stored{std::move(pointer->type), std::move(pointer->id), pointer->sequence,
                        std::move(pointer->object_hash), ""};
    std::shared_ptr<const std::string> body;
    if (!value) {
      KnowledgeItem decoded;
      auto got = store.Get("knowledge_item", id, &decoded);
      if (!got) return got.error();
      stored = std::move(*got);
      std::string().swap(stored.value);
      body = std::make_shared<const std::string>(std::move(decoded.body));
      std::string().swap(decoded.body);
      value = std::make_shared<const KnowledgeItem>(std::move(decoded));
      held.Put("held_item\n" + stored.object_hash, value);
    }
    objects.push_back(std::move(stored));
    items.push_back(std::move(value));
    bodies.push_back(std::move(body));
  }
  return {};
}

// Reads each id of type (in id order) into by_id.
template <class T>
Error ReadEachByID(Store& store, std::string_view type, const std::set<std::string>& ids,
                   std::map<std::string, T, std::less<>>& by_id) {
  for (const std::string& id : ids) {
    auto got = GetHeld<T>(store, type, id);
    if (!got) return got.error();
    by_id.emplace(id, *got->value);
  }
  return {};
}

// The candidates of type, in id order, as loadSearchObjects and a decode of each
// would give them (the payloads left out: a document keeps only the pointer).
template <class T>
Error ReadCandidates(Store& store, std::string_view type, const SearchCandidates& candidates,
                     std::vector<StoredObject>& objects, std::vector<T>& values,
                     std::vector<const SearchCandidates::Overlap*>& overlaps) {
  if (auto o = candidates.overlaps.find(type); o != candidates.overlaps.end()) overlaps = o->second;
  for (std::string_view id : candidates.IdsOf(type)) {
    auto got = GetHeld<T>(store, type, id);
    if (!got) return got.error();
    objects.push_back(std::move(got->stored));
    values.push_back(*got->value);
  }
  return {};
}

// What the documents are judged and described by.
struct DocumentWorld {
  std::vector<StoredObject> item_objects;
  // Shared with what earlier searches decoded, or decoded by this one.
  std::vector<std::shared_ptr<const KnowledgeItem>> items;
  // Beside each item, which is held without it: its body when this search decoded the
  // item, else null (a search reads it again only for the hits it returns and for a
  // text not prepared yet).
  std::vector<std::shared_ptr<const std::string>> item_bodies;
  // Beside each item and page read from the projection's candidates, what the
  // projection holds of it (empty after a full pass).
  std::vector<const SearchCandidates::Overlap*> item_overlaps, page_overlaps;
  std::vector<StoredObject> page_objects;
  std::vector<WikiPage> pages;
  ClaimsByID claims;
  SourcesByID sources;
  EvidenceByID evidence;
  std::map<std::string, TextQualityAssessment> unreliable;
  std::unordered_set<std::string> barrier;
  std::optional<KnowledgeSchema> schema;
};

// The claims, sources and evidence the loaded items and pages name, read one by one.
Error ReadNamedObjects(Store& store, DocumentWorld& w) {
  std::set<std::string> source_ids, evidence_ids, claim_ids;
  for (const auto& held : w.items) {
    const KnowledgeItem& item = *held;
    source_ids.insert(item.source_ids.begin(), item.source_ids.end());
    evidence_ids.insert(item.evidence_ids.begin(), item.evidence_ids.end());
  }
  for (const WikiPage& page : w.pages) {
    source_ids.insert(page.source_ids.begin(), page.source_ids.end());
    claim_ids.insert(page.claim_ids.begin(), page.claim_ids.end());
  }
  if (Error err = ReadEachByID(store, "claim", claim_ids, w.claims)) return err;
  for (const auto& [id, claim] : w.claims) {
    source_ids.insert(claim.source_ids.begin(), claim.source_ids.end());
    evidence_ids.insert(claim.evidence_ids.begin(), claim.evidence_ids.end());
  }
  if (Error err = ReadEachByID(store, "source", source_ids, w.sources)) return err;
  return ReadEachByID(store, "evidence_span", evidence_ids, w.evidence);
}

// The newest snapshot of each PDF source among sources, decoded whole: all that
// unreliablePDFSourceIDs reads of the store's snapshots for them, found from the
// snapshot heads instead of decoding every snapshot's text on every search.
Result<std::vector<Snapshot>> NewestPDFSnapshots(Store& store, const SourcesByID& sources) {
  std::unordered_set<std::string_view> pdf;
  for (const auto& [id, source] : sources) {
    if (source.type == "pdf") pdf.insert(id);
  }
  std::vector<Snapshot> out;
  if (pdf.empty()) return out;
  const std::vector<capture::SnapshotHead> heads = TRY(capture::snapshotHeads(store));
  // The same choice as unreliablePDFSourceIDs: the first in id order, replaced by a
  // later one of a higher version, or of the same version observed after it.
  std::unordered_map<std::string_view, const capture::SnapshotHead*> newest;
  for (const capture::SnapshotHead& head : heads) {
    if (!pdf.contains(head.source_id)) continue;
    auto [it, added] = newest.try_emplace(head.source_id, &head);
    if (added) continue;
    const capture::SnapshotHead& kept = *it->second;
    if (head.version > kept.version || (head.version == kept.version && head.observed_at.After(kept.observed_at))) {
      it->second = &head;
    }
  }
  std::vector<std::string_view> chosen;
  for (const auto& [source, head] : newest) chosen.push_back(head->id);
  std::sort(chosen.begin(), chosen.end());
  for (std::string_view id : chosen) {
    Snapshot snap;
    TRY(store.Get("snapshot", id, &snap));
    out.push_back(std::move(snap));
  }
  return out;
}

// Without usable candidates and with defer_items, the items are left to the caller,
// which reads them one at a time.
Result<DocumentWorld> LoadDocumentWorld(Service& service, const SearchCandidates& projection,
                                        bool defer_items = false) {
  DocumentWorld w;
  Store& store = service.store();
  if (projection.usable) {
    if (Error err = ReadCandidateItems(store, projection, w.item_objects, w.items, w.item_bodies, w.item_overlaps)) {
      return Fail(err);
    }
    if (Error err = ReadCandidates(store, "wiki_page", projection, w.page_objects, w.pages, w.page_overlaps)) {
      return Fail(err);
    }
    if (Error err = ReadNamedObjects(store, w)) return Fail(err);
  } else if (!defer_items) {
    w.item_objects = TRY(loadSearchObjects(service, "knowledge_item", projection));
    // A document keeps only the pointer: each payload, as large as the text decoded
    // from it, goes once decoded, and each body beside its item until its text is
    // prepared.
    w.items.reserve(w.item_objects.size());
    w.item_bodies.reserve(w.item_objects.size());
    for (StoredObject& o : w.item_objects) {
      KnowledgeItem item = TRY(DecodeStoredAs<KnowledgeItem>(o));
      std::string().swap(o.value);
      w.item_bodies.push_back(std::make_shared<const std::string>(std::move(item.body)));
      std::string().swap(item.body);
      w.items.push_back(std::make_shared<const KnowledgeItem>(std::move(item)));
    }
  }
  if (!projection.usable) {
    w.page_objects = TRY(loadSearchObjects(service, "wiki_page", projection));
    w.pages = TRY(DecodeAllStored<WikiPage>(w.page_objects));
    for (StoredObject& o : w.page_objects) std::string().swap(o.value);
    std::vector<Claim> claims = TRY(listDecoded<Claim>(store, "claim"));
    w.claims = indexByID<Claim>(claims);
    std::vector<Source> sources = TRY(listDecoded<Source>(store, "source"));
    w.sources = indexByID<Source>(sources);
    std::vector<EvidenceSpan> evidence = TRY(listDecoded<EvidenceSpan>(store, "evidence_span"));
    w.evidence = indexByID<EvidenceSpan>(evidence);
  }
  std::vector<Snapshot> snapshots = TRY(NewestPDFSnapshots(store, w.sources));
  std::vector<Source> all_loaded;
  for (const auto& [id, s] : w.sources) all_loaded.push_back(s);
  w.unreliable = unreliablePDFSourceIDs(all_loaded, snapshots);
  w.barrier = TRY(service.blockedObjectIDs());
  auto schema = service.ActiveKnowledgeSchema();
  if (schema) {
    w.schema = std::move(*schema);
  } else if (!isNotFound(schema.error())) {
    return Fail(schema.error());
  }
  return w;
}

bool Expired(std::string_view validity) { return validity == "expired" || validity == "superseded"; }

// The checks items and page items share, after their own barrier checks.
bool HiddenBySourcesOrState(const KnowledgeItem& item, const SourcesByID& sources,
                            const std::map<std::string, TextQualityAssessment>& unreliable) {
  if (!sourcesAuthorizedForSearch(item.source_ids, sources)) return true;
  if (!sourcesTextQualityEligible(item.source_ids, unreliable)) return true;
  return item.lifecycle_state != "active" || Expired(item.validity_state);
}

KnowledgeItem PageItem(const WikiPage& page, std::span<const Claim> usable, const WikiUsableProjection& view,
                       std::string_view linked_item) {
  KnowledgeItem item;
  item.id = linked_item.empty() ? page.id : std::string(linked_item);
  item.kind = "reference";
  item.capture_mode = "ai_derived";
  item.title = page.title;
  std::vector<std::string> lines;
  std::vector<std::string> sources, evidence;
  for (const Claim& c : usable) {
    lines.push_back(strings::Trimmed(c.subject + " " + c.predicate + " " + c.value));
    sources.insert(sources.end(), c.source_ids.begin(), c.source_ids.end());
    evidence.insert(evidence.end(), c.evidence_ids.begin(), c.evidence_ids.end());
  }
  item.body = strings::Join(lines, "\n");
  item.summary = view.summary;
  item.tags = page.tags;
  item.project_ids = page.project_ids;
  item.source_ids = uniqueStrings(sources);
  item.evidence_ids = uniqueStrings(evidence);
  item.assertion_state = page.assertion_state;
  item.support_state = page.support_state;
  item.conflict_state = page.conflict_state;
  item.validity_state = page.validity_state;
  item.lifecycle_state = page.lifecycle_state;
  item.created_at = page.created_at;
  item.updated_at = page.updated_at;
  return item;
}

// The item a page stands for: the last loaded item listing the first of the page's
// sources that some item lists.
std::string LinkedItemOf(const WikiPage& page, const std::map<std::string, std::string, std::less<>>& item_by_source) {
  for (const std::string& source : page.source_ids) {
    if (auto it = item_by_source.find(source); it != item_by_source.end()) return it->second;
  }
  return "";
}

bool ProjectIn(std::span<const std::string> projects, std::string_view project) {
  return std::find(projects.begin(), projects.end(), project) != projects.end();
}

// The states the metadata score reads of an item.
bool UserConfirmed(const KnowledgeItem& item) {
  return item.assertion_state == "user_confirmed" || item.assertion_state == "user_authored";
}
bool MultiLineage(const KnowledgeItem& item) { return item.support_state == "multi_lineage"; }

}  // namespace

namespace {

// Every token prepared texts hold, by id.
struct TokenDictionary {
  // Looked up by views of the tokens, without a copy of each.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Ids are only ever added, each the next number: a reader finds under a shared
  // lock what a writer added before it.
  std::shared_mutex mu;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids;
};
TokenDictionary& TheTokens() {
  static TokenDictionary* tokens = new TokenDictionary;
  return *tokens;
}

// Prepared texts by the hash of their full text.
GenerationalCache<searchDocumentText>& ThePreparedTexts() {
  static auto* texts = new GenerationalCache<searchDocumentText>;
  return *texts;
}

// Whether tokenize(strings::ToLower(full)) makes the tokens tokenize(full) makes: the
// tokenizer lowers each code point as ToLower does, so they differ only where a code
// point is not valid UTF-8, lowers into ASCII (which the tokenizer reads as ASCII) or
// out of or into the Han blocks, or lowers to one that lowers again.
bool LoweringKeepsTokens(std::string_view full) {
  auto han = [](char32_t r) { return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF); };
  for (size_t i = 0; i < full.size();) {
    if (static_cast<unsigned char>(full[i]) < strings::kRuneSelf) {
      ++i;
      continue;
    }
    const strings::DecodedRune d = strings::DecodeRune(full, i);
    if (d.size <= 1) return false;
    const char32_t lowered = strings::ToLowerRune(d.rune);
    if (lowered < strings::kRuneSelf || han(lowered) != han(d.rune) || (han(d.rune) && lowered != d.rune) ||
        strings::ToLowerRune(lowered) != lowered) {
      return false;
    }
    i += d.size;
  }
  return true;
}

// The distinct tokens of a list with the count of each, in no particular order; views
// into the list.
using TokenTally = std::vector<std::pair<std::string_view, uint32_t>>;
TokenTally TallyTokens(const std::vector<std::string>& tokens) {
  std::unordered_map<std::string_view, uint32_t> counts;
  counts.reserve(tokens.size() / 2 + 8);
  for (const std::string& t : tokens) ++counts[t];
  return TokenTally(counts.begin(), counts.end());
}

constexpr uint32_t kUnknownTokenID = UINT32_MAX;

// The ids the dictionary holds now of each token of tally, in its order
// (kUnknownTokenID for one it lacks): looked up under the shared lock, so that the
// threads preparing texts find most of their tokens' ids beside one another and the
// thread that keeps the texts looks up only the rest.
template <class Tally>
std::vector<uint32_t> KnownTokenIDs(const Tally& tally) {
  std::vector<uint32_t> ids(tally.size(), kUnknownTokenID);
  TokenDictionary& dict = TheTokens();
  std::shared_lock lock(dict.mu);
  for (size_t i = 0; i < tally.size(); ++i) {
    auto it = dict.ids.find(std::string_view(tally[i].first));
    if (it != dict.ids.end()) ids[i] = it->second;
  }
  return ids;
}

// Sets text's table of the counts of its full text's tokens, tallied. Only the
// distinct tokens are looked up in the dictionary, under its lock; known, when given,
// holds the ids found of them before (KnownTokenIDs), and those it lacks are looked up
// and added in tally's order, so that each token gets the id it would have got with
// every one looked up here.
void MakeCountsTable(const searchDocumentText& text, const TokenTally& tally, std::span<const uint32_t> known = {}) {
  std::vector<std::pair<uint32_t, uint32_t>> sorted;
  sorted.reserve(tally.size());
  const bool all_known = !known.empty() && std::find(known.begin(), known.end(), kUnknownTokenID) == known.end();
  if (all_known) {
    for (size_t i = 0; i < tally.size(); ++i) sorted.emplace_back(known[i], tally[i].second);
  } else {
    TokenDictionary& dict = TheTokens();
    std::lock_guard lock(dict.mu);
    for (size_t i = 0; i < tally.size(); ++i) {
      const auto& [t, n] = tally[i];
      if (i < known.size() && known[i] != kUnknownTokenID) {
        sorted.emplace_back(known[i], n);
        continue;
      }
      auto it = dict.ids.find(t);
      if (it == dict.ids.end()) it = dict.ids.emplace(std::string(t), static_cast<uint32_t>(dict.ids.size())).first;
      sorted.emplace_back(it->second, n);
    }
  }
  std::sort(sorted.begin(), sorted.end());
  std::string bytes;
  auto put = [&bytes](uint32_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<char>(v));
  };
  std::vector<searchDocumentText::Block> blocks;
  uint32_t before = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& [id, n] = sorted[i];
    if (i % searchDocumentText::kTokensPerBlock == 0) {
      blocks.push_back({.id_before = before, .offset = static_cast<uint32_t>(bytes.size())});
    }
    put(id - before);
    put(n);
    before = id;
  }
  const size_t table = blocks.size() * sizeof(searchDocumentText::Block);
  text.blocks = static_cast<uint32_t>(blocks.size());
  text.counts.reserve(table + bytes.size());
  for (searchDocumentText::Block& b : blocks) {
    b.offset += static_cast<uint32_t>(table);
    text.counts.append(reinterpret_cast<const char*>(&b), sizeof b);
  }
  text.counts += bytes;
}

// Sets text's table of the counts of tokens, the tokens of its full text.
void MakeCountsTable(const searchDocumentText& text, const std::vector<std::string>& tokens) {
  MakeCountsTable(text, TallyTokens(tokens));
}

// A text this long is lowered and tokenized in pieces of kPieceBytes, on up to
// PieceWorkers() threads: made on the placing thread alone, the texts over a few
// hundred kilobytes (under 1 % of a man-page corpus's texts, nearly half its bytes)
// were much of what a full pass waited for.
constexpr size_t kPieceWorkText = size_t{128} << 10;
constexpr size_t kPieceBytes = size_t{64} << 10;
size_t PieceWorkers() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4); }

// same_text, when given, is kept in place of the lower-cased text when the two are
// equal; listed says that the lists of the projection same_text is of count its
// tokens, so that the table is deferred where same_text is kept and holds the full
// text's tokens.
std::shared_ptr<const searchDocumentText> PrepareText(const std::string& full,
                                                      const std::shared_ptr<const std::string>& same_text,
                                                      bool listed) {
  auto text = std::make_shared<searchDocumentText>();
  // A long text (a few are megabytes) is lowered, tokenized and tallied in pieces on a
  // few threads rather than on this one alone. Both go a code point at a time, and a
  // piece ends where a token cannot go on, so the pieces come to the whole text's.
  const bool in_pieces = full.size() >= kPieceWorkText && strings::ValidUTF8(full);
  std::vector<size_t> ends;
  std::string lowered;
  if (in_pieces) {
    ends = tokenPieceEnds(full, kPieceBytes);
    std::vector<std::string> lowered_of(ends.size());
    std::vector<char> keeps_of(ends.size(), 0);
    ParallelFor(ends.size(), 1, PieceWorkers(), [&](size_t p) {
      const size_t from = p == 0 ? 0 : ends[p - 1];
      const std::string_view piece = std::string_view(full).substr(from, ends[p] - from);
      lowered_of[p] = strings::ToLower(piece);
      keeps_of[p] = LoweringKeepsTokens(piece) ? 1 : 0;
    });
    text->lowered_keeps_tokens = std::all_of(keeps_of.begin(), keeps_of.end(), [](char k) { return k != 0; });
    size_t bytes = 0;
    for (const std::string& piece : lowered_of) bytes += piece.size();
    lowered.reserve(bytes);
    for (std::string& piece : lowered_of) {
      lowered += piece;
      std::string().swap(piece);
    }
  } else {
    text->lowered_keeps_tokens = LoweringKeepsTokens(full);
    lowered = strings::ToLower(full);
  }
  const bool shared = same_text && *same_text == lowered;
  text->search_text = shared ? same_text : std::make_shared<const std::string>(std::move(lowered));
  text->deferred = shared && listed && text->lowered_keeps_tokens;
  if (in_pieces) {
    TalliedTokens tallied = tallyTokens(full, ends, PieceWorkers());
    text->token_count = tallied.token_count;
    if (!text->deferred) {
      TokenTally tally;
      tally.reserve(tallied.distinct.size());
      for (const auto& [t, n] : tallied.distinct) tally.emplace_back(t, n);
      MakeCountsTable(*text, tally);
    }
    return text;
  }
  const std::vector<std::string> tokens = tokenize(full);
  text->token_count = static_cast<int64_t>(tokens.size());
  if (!text->deferred) MakeCountsTable(*text, tokens);
  return text;
}

// Texts are kept by their SHA-256, so that the full texts are not held twice, or by
// a key that names the full text as surely (its object's hash and the rest).
std::shared_ptr<const searchDocumentText> TextOf(const std::string& full, std::string key,
                                                 const std::shared_ptr<const std::string>& same_text, bool listed) {
  GenerationalCache<searchDocumentText>& cache = ThePreparedTexts();
  if (key.empty()) key = hashBytes(full);
  if (auto held = cache.Find(key)) return held;
  std::shared_ptr<const searchDocumentText> text = PrepareText(full, same_text, listed);
  cache.Put(std::move(key), text);
  return text;
}

// The prepared text of a key when one is held, without its full text.
std::shared_ptr<const searchDocumentText> HeldTextOf(const std::string& key) {
  return ThePreparedTexts().Find(key);
}

}  // namespace

searchTokenCounts searchDocumentText::Counts() const {
  if (deferred && !made.test(std::memory_order_acquire)) {
    std::call_once(make_once, [this] {
      MakeCountsTable(*this, tokenize(*search_text));
      made.test_and_set(std::memory_order_release);
    });
  }
  return {counts.data(), counts.size(), blocks};
}

std::span<const uint64_t> searchDocumentText::ShingleKeys() const {
  std::call_once(shingles_once, [this] {
    shingle_keys = pairShingleKeys(*search_text, false);
    shingle_keys.shrink_to_fit();  // made with room for a key a byte
  });
  return shingle_keys;
}

uint32_t searchTokenCounts::Count(std::optional<uint32_t> id) const {
  if (!id || blocks == 0) return 0;
  using Block = searchDocumentText::Block;
  auto block_at = [this](uint32_t i) {
    Block b;
    std::memcpy(&b, data + size_t{i} * sizeof(Block), sizeof b);
    return b;
  };
  // The last block whose first token's id is not above id: every block after the
  // first starts past its id_before.
  uint32_t lo = 1, hi = blocks;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (block_at(mid).id_before < *id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const Block block = block_at(lo - 1);
  const auto* p = reinterpret_cast<const unsigned char*>(data) + block.offset;
  const auto* end = reinterpret_cast<const unsigned char*>(data) + size;
  auto take = [&p]() {
    uint32_t v = 0;
    int shift = 0;
    unsigned char b = 0;
    do {
      b = *p++;
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    return v;
  };
  uint32_t at = block.id_before;
  for (uint32_t n = 0; n < searchDocumentText::kTokensPerBlock && p < end; ++n) {
    at += take();
    const uint32_t count = take();
    if (at == *id) return count;
    if (at > *id) return 0;
  }
  return 0;
}

std::optional<uint32_t> searchTokenID(std::string_view token) {
  TokenDictionary& dict = TheTokens();
  std::shared_lock lock(dict.mu);
  auto it = dict.ids.find(token);
  if (it == dict.ids.end()) return std::nullopt;
  return it->second;
}

void beginSearchDocumentGeneration() { ThePreparedTexts().BeginGeneration(); }

namespace {

// The body of the item of a held object hash, read and decoded again.
// The bodies read are kept like the decoded objects, by hash: the hits of searches
// that ask again are the same few, and only they are kept.
Result<std::shared_ptr<const std::string>> ReadBodyOf(Store& store, const searchDocument& doc) {
  GenerationalCache<void>& held = TheHeldDecoded();
  std::string key = "held_body\n" + doc.stored.object_hash;
  if (std::shared_ptr<const void> found = held.Find(key)) return std::static_pointer_cast<const std::string>(found);
  std::string payload = TRY(store.readObject(doc.stored.object_hash));
  KnowledgeItem decoded;
  if (Error err = DecodePayload(payload, &decoded)) {
    return Fail(Errorf("knowledge decode %s/%s: %w", doc.object_type, doc.object_id, err));
  }
  auto body = std::make_shared<const std::string>(std::move(decoded.body));
  held.Put(std::move(key), body);
  return body;
}

// What a document's text ends with and its metadata score reads (lower-cased): the
// item's tags and projects, and the title, location and type of its first usable source.
std::string MetadataOf(const KnowledgeItem& item, const Source* source) {
  std::string metadata = strings::Join(item.tags, " ") + " " + strings::Join(item.project_ids, " ");
  if (source) metadata += " " + source->title + " " + source->location + " " + source->type;
  return metadata;
}

// The first of item's sources that the store holds and the barrier does not bar: the
// source its document is described and grouped by; null for none.
const Source* FirstUsableSource(const KnowledgeItem& item, const SourcesByID& sources,
                                const std::unordered_set<std::string>& barrier) {
  for (const std::string& id : item.source_ids) {
    auto it = sources.find(id);
    if (it == sources.end() || barrier.contains(id)) continue;
    return &it->second;
  }
  return nullptr;
}

// The key a stored item's prepared text is kept by: its hash fixes its title, summary
// and body, so with the metadata beside it the key names the full text without
// hashing it. Empty for an object without a hash.
std::string ItemTextKey(const StoredObject& stored, const std::string& metadata) {
  if (stored.object_hash.empty()) return {};
  return "item\n" + stored.object_hash + "\n" + metadata;
}

std::string FullTextOf(const KnowledgeItem& item, const std::string& body, const std::string& metadata) {
  return item.title + "\n" + item.summary + "\n" + body + "\n" + metadata;
}

// The text of a stored item's document made ready ahead of it, as FillSearchDocument
// would prepare it with no projection to share it with (PrepareText): the work, done
// by PrepareTextAhead on any thread, as it reads nothing but its arguments and the
// caches; then what is kept of it made by KeepTextAhead on the thread that places the
// items, for the document to find prepared. What a helper allocates, it or that
// thread frees: glibc gives a helper's heap back to the system only from its top,
// and kept texts among the scraps of the work there held a good part of the process
// after a full pass.
struct TextAhead {
  std::string key;  // empty when nothing was made (a text held already, no hash)
  int64_t token_count = 0;
  // The distinct tokens with their counts: the tokens themselves, several times the
  // text's bytes, are let go on the helper, whose heap takes the next text's there.
  std::vector<std::pair<std::string, uint32_t>> tally;
  std::string lowered;
  bool lowered_keeps_tokens = false;
  // The dictionary's ids of the tally's tokens when it was made (KnownTokenIDs).
  std::vector<uint32_t> ids;
};
TextAhead PrepareTextAhead(const KnowledgeItem& item, const StoredObject& stored, const SourcesByID& sources,
                           const std::unordered_set<std::string>& barrier) {
  TextAhead a;
  const std::string metadata = MetadataOf(item, FirstUsableSource(item, sources, barrier));
  std::string key = ItemTextKey(stored, metadata);
  if (key.empty() || HeldTextOf(key)) return a;
  const std::string full = FullTextOf(item, item.body, metadata);
  {
    const std::vector<std::string> tokens = tokenize(full);
    a.token_count = static_cast<int64_t>(tokens.size());
    const TokenTally tally = TallyTokens(tokens);
    a.tally.reserve(tally.size());
    for (const auto& [t, n] : tally) a.tally.emplace_back(std::string(t), n);
  }
  a.ids = KnownTokenIDs(a.tally);
  a.lowered_keeps_tokens = LoweringKeepsTokens(full);
  a.lowered = strings::ToLower(full);
  a.key = std::move(key);
  return a;
}
void KeepTextAhead(TextAhead& a) {
  if (a.key.empty() || HeldTextOf(a.key)) return;
  auto text = std::make_shared<searchDocumentText>();
  text->token_count = a.token_count;
  text->lowered_keeps_tokens = a.lowered_keeps_tokens;
  text->search_text = std::make_shared<const std::string>(a.lowered);
  TokenTally tally;
  tally.reserve(a.tally.size());
  for (const auto& [t, n] : a.tally) tally.emplace_back(t, n);
  MakeCountsTable(*text, tally, a.ids);
  ThePreparedTexts().Put(std::move(a.key), std::move(text));
}

// Everything of a document but its item, which the caller sets (as its own or shared).
// A held item's body, when it is left out, is read from store for a text not prepared
// yet; overlap, if any, is what the projection holds of the document (its text, and
// whether its token lists count that text's tokens).
Error FillSearchDocument(searchDocument& doc, std::string_view object_type, const WikiPage* page,
                         std::vector<Claim> claims, const SourcesByID& sources, const EvidenceByID& evidence,
                         const std::unordered_set<std::string>& barrier, const KnowledgeItem& item,
                         StoredObject stored, std::shared_ptr<const std::string> held_body, Store* store,
                         bool body_left_out, const SearchCandidates::Overlap* overlap) {
  doc.held_body = std::move(held_body);
  doc.body_left_out = body_left_out;
  doc.source = FirstUsableSource(item, sources, barrier);
  if (doc.source) doc.lineage_id = doc.source->lineage_id;
  for (const std::string& id : item.evidence_ids) {
    auto it = evidence.find(id);
    if (it == evidence.end() || barrier.contains(id)) continue;
    doc.evidence = &it->second;
    break;
  }
  const std::string metadata = MetadataOf(item, doc.source);
  // A page's item is made from its claims and keeps the full text's hash.
  std::string key;
  if (page == nullptr) key = ItemTextKey(stored, metadata);
  if (!key.empty()) doc.text = HeldTextOf(key);
  doc.metadata = strings::ToLower(metadata);
  doc.lowered_title = strings::ToLower(item.title);
  doc.object_id = page ? page->id : item.id;
  doc.object_type = std::string(object_type);
  if (page) doc.wiki_page = *page;
  doc.stored = std::move(stored);
  doc.claims = std::move(claims);
  if (!doc.text) {
    std::shared_ptr<const std::string> body = doc.held_body;
    if (doc.body_left_out && store != nullptr) body = TRY(ReadBodyOf(*store, doc));
    const std::string full = FullTextOf(item, body ? *body : item.body, metadata);
    doc.text = TextOf(full, std::move(key), overlap ? *overlap->text : nullptr, overlap && overlap->token_counts);
  }
  return {};
}

}  // namespace

searchDocument makeSearchDocument(std::string_view object_type, const WikiPage* page, std::vector<Claim> claims,
                                  const SourcesByID& sources, const EvidenceByID& evidence,
                                  const std::unordered_set<std::string>& barrier, KnowledgeItem item,
                                  StoredObject stored, std::shared_ptr<const std::string> held_body) {
  searchDocument doc;
  (void)FillSearchDocument(doc, object_type, page, std::move(claims), sources, evidence, barrier, item,
                           std::move(stored), std::move(held_body), nullptr, false, nullptr);
  doc.item = std::move(item);
  return doc;
}

Result<std::shared_ptr<const std::string>> readHeldBody(Store& store, const searchDocument& doc) {
  if (!doc.body_left_out) return doc.held_body;
  return ReadBodyOf(store, doc);
}

bool matchesSearchFilters(const KnowledgeItem& item, const SearchRequest& request) {
  if (!request.source_ids.empty() &&
      std::none_of(request.source_ids.begin(), request.source_ids.end(),
                   [&](const std::string& id) { return ProjectIn(item.source_ids, id); })) {
    return false;
  }
  if (request.scope == kScopeCurrentProject && !ProjectIn(item.project_ids, request.project_id)) return false;
  for (const std::string& tag : request.tags) {
    if (!capture::containsFold(item.tags, tag)) return false;
  }
  if (!request.kinds.empty() && !ProjectIn(request.kinds, item.kind)) return false;
  if (request.updated_after && item.updated_at.Before(*request.updated_after)) return false;
  if (request.updated_before && item.updated_at.After(*request.updated_before)) return false;
  return true;
}

MetadataScore scoreMetadata(std::span<const std::string> terms, const SearchRequest& request,
                            const searchDocument& document) {
  std::vector<std::string> lowered;
  for (const std::string& term : terms) lowered.push_back(strings::ToLower(term));
  return scoreMetadataOfLowered(lowered, request, document);
}

MetadataScore scoreMetadataOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                                     const searchDocument& document) {
  return scoreMetadataOfLowered(lowered_terms, request, document.metadata, document.Item());
}

namespace {

// The metadata score, and its reasons into reasons when given; user_confirmed and
// multi_lineage are what UserConfirmed and MultiLineage say of item.
double ScoreMetadataInto(std::span<const std::string> lowered_terms, const SearchRequest& request,
                         std::string_view metadata, const KnowledgeItem& item, bool user_confirmed, bool multi_lineage,
                         std::vector<std::string>* reasons) {
  auto reason = [&](const i18n::Text& text) {
    if (reasons) reasons->emplace_back(i18n::Say(text));
  };
  double score = 0;
  for (const std::string& term : lowered_terms) {
    if (strings::Contains(metadata, term)) score += 1;
  }
  if (score > 0) reason(i18n::text::kReasonTagOrSource);
  if (!request.project_id.empty() && ProjectIn(item.project_ids, request.project_id)) {
    score += 1.2;
    reason(i18n::text::kReasonCurrentProject);
  }
  if (user_confirmed) {
    score += 0.8;
    reason(i18n::text::kReasonUserConfirmed);
  }
  if (multi_lineage) {
    score += 0.6;
    reason(i18n::text::kReasonManySources);
  }
  return score;
}

}  // namespace

MetadataScore scoreMetadataOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                                     std::string_view metadata, const KnowledgeItem& item) {
  MetadataScore out;
  out.score = ScoreMetadataInto(lowered_terms, request, metadata, item, UserConfirmed(item), MultiLineage(item),
                                &out.reasons);
  return out;
}

double metadataScoreOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                              std::string_view metadata, const KnowledgeItem& item) {
  return ScoreMetadataInto(lowered_terms, request, metadata, item, UserConfirmed(item), MultiLineage(item), nullptr);
}

double metadataScoreOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                              const searchCandidate& candidate) {
  return ScoreMetadataInto(lowered_terms, request, candidate.metadata, candidate.Item(), candidate.user_confirmed,
                           candidate.multi_lineage, nullptr);
}

namespace {

// The candidates of documents built, one for each index of indexes.
std::vector<searchCandidate> CandidatesOf(const std::vector<searchDocument>& documents,
                                          std::span<const size_t> indexes) {
  std::vector<searchCandidate> out;
  out.reserve(indexes.size());
  for (size_t i : indexes) {
    const searchDocument& d = documents[i];
    out.push_back({.item = &d.Item(),
                   .text = d.text.get(),
                   .search_text = d.text->search_text.get(),
                   .token_count = d.text->token_count,
                   .counts = d.text->CountsMade() ? d.text->Counts() : searchTokenCounts{},
                   .counts_made = d.text->CountsMade(),
                   .lowered_keeps_tokens = d.text->lowered_keeps_tokens,
                   .metadata = d.metadata,
                   .lowered_title = d.lowered_title,
                   .user_confirmed = UserConfirmed(d.Item()),
                   .multi_lineage = MultiLineage(d.Item()),
                   .object_id = d.object_id,
                   .lineage_id = d.lineage_id,
                   .source_ids = d.Item().source_ids,
                   .overlap = d.overlap,
                   .document = &d});
  }
  return out;
}

// What a search keeps of an item for the searches after it while the store's
// searchable state stays the one the projection is current for. That state fixes the
// item, the sources and evidence spans it names, the deletion barrier and the schema,
// and so whether governance hides the item and everything its document is scored by:
// a later search finds all of it here instead of reading the item's pointer, its
// sources and its prepared text again, and builds the whole document only for the
// hits it returns.
//
// What every search reads of a candidate comes first, up to the line at kHotBytes, which a
// search fetches ahead of its turn; the rest is read for the hits alone.
struct HeldItemDocument {
  static constexpr size_t kHotBytes = 192;
  std::shared_ptr<const KnowledgeItem> item;  // without its body
  // What a search reads of the item for every candidate, kept here beside the rest
  // rather than read from the item (wherever it lies in memory) on every search.
  std::string id;
  bool conflicted = false;
  bool user_confirmed = false;
  bool multi_lineage = false;
  bool hidden = false;  // by the barrier, its sources or its state
  // The document's part, made the first time a search has the item for a candidate.
  bool filled = false;
  // Of text, which they point into.
  const std::string* search_text = nullptr;
  int64_t token_count = 0;
  searchTokenCounts counts;  // when counts_made; else text->Counts() makes them
  bool counts_made = false;
  bool lowered_keeps_tokens = false;  // of text
  std::string_view lineage_id;  // of source
  std::span<const std::string> source_ids;  // of item
  // A bit of each source id's hash (SourceBits): a search with pages among its
  // candidates tells from it, without reading the ids, the items that share none of
  // the pages' sources, which are nearly all of them.
  uint64_t source_bits = 0;
  std::string metadata;         // lower-cased
  std::string lowered_title;
  const Source* source = nullptr;  // in the world's sources
  std::shared_ptr<const searchDocumentText> text;
  std::string object_hash;
  uint64_t sequence = 0;
  const EvidenceSpan* evidence = nullptr;
};

// One bit for each of ids, by their hashes: two lists share an id only where their
// bits meet.
uint64_t SourceBits(std::span<const std::string> ids) {
  uint64_t bits = 0;
  for (const std::string& id : ids) bits |= uint64_t{1} << (std::hash<std::string_view>{}(id) & 63);
  return bits;
}

// The held documents by id: an open-addressing table of each one's id hash beside it,
// so that finding one reads one slot (which a search can fetch ahead of time, as it
// knows the ids it will look for) and then the document, whose id is compared.
class HeldDocumentsByID {
 public:
  static uint64_t HashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // Asks the memory system for the slot of hash, which a Find of it soon reads.
  void Prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // Asks for the id of the document in the slot of hash (fetched before by Prefetch),
  // which a Find of it then compares.
  void PrefetchDocument(uint64_t hash) const {
    if (slots_.empty()) return;
    const Slot& slot = slots_[hash & (slots_.size() - 1)];
    if (slot.doc != nullptr) __builtin_prefetch(&slot.doc->id);
  }
  HeldItemDocument* Find(std::string_view id, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.doc == nullptr) return nullptr;
      if (slot.hash == hash && DocID(*slot.doc) == id) return slot.doc;
    }
  }
  // doc's id must not be held yet.
  void Add(HeldItemDocument* doc) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    Place({HashOf(DocID(*doc)), doc});
    ++count_;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    HeldItemDocument* doc = nullptr;
  };
  static std::string_view DocID(const HeldItemDocument& doc);
  void Place(Slot s) {
    const size_t mask = slots_.size() - 1;
    size_t at = s.hash & mask;
    while (slots_[at].doc != nullptr) at = (at + 1) & mask;
    slots_[at] = s;
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.doc != nullptr) Place(s);
    }
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

std::string_view HeldDocumentsByID::DocID(const HeldItemDocument& doc) { return doc.id; }

struct HeldSearchWorld {
  std::string signature;
  // The store's state read before anything the world holds: what no commit since
  // changed is held as it is now.
  uint64_t state_sequence = 0;
  std::string state_chain_hash;
  // Set, under mu, by a search that failed holding what it read: the world may then
  // hold a source without its text quality, and nothing of it is carried on.
  std::atomic<bool> dropped = false;
  // Of items, those carried on from the world of the state before, and how many that
  // one held.
  size_t carried = 0;
  size_t previous = 0;
  std::mutex mu;  // over everything below, which only grows
  std::unordered_set<std::string> barrier;
  std::optional<KnowledgeSchema> schema;
  // Shared with what searches decoded: the held documents point into them.
  std::map<std::string, std::shared_ptr<const Source>, std::less<>> sources;
  std::map<std::string, std::shared_ptr<const EvidenceSpan>, std::less<>> evidence;
  std::map<std::string, TextQualityAssessment> unreliable;
  std::deque<HeldItemDocument> items;
  HeldDocumentsByID by_id;
  // The held documents by their place in the projection places_of (held, so that no
  // other projection is mistaken for it), for the candidates picked from it: found
  // there without hashing or comparing their ids.
  std::shared_ptr<const void> places_of;
  std::vector<HeldItemDocument*> by_place;
};

struct HeldSearchWorlds {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<HeldSearchWorld>, std::less<>> by_root;
};
HeldSearchWorlds& TheHeldWorlds() {
  static auto* worlds = new HeldSearchWorlds;
  return *worlds;
}
constexpr size_t kHeldWorldRoots = 4;

// The items and texts of a world the state moved on from, handed back to the caches
// they were found in, so that the searches of the new state find those of the
// documents that did not change instead of reading and preparing them again.
// carried are those of its items the new world holds already.
void HandBack(HeldSearchWorld& old, const std::vector<bool>& carried) {
  std::lock_guard lock(old.mu);
  GenerationalCache<void>& held = TheHeldDecoded();
  GenerationalCache<searchDocumentText>& texts = ThePreparedTexts();
  for (size_t i = 0; i < old.items.size(); ++i) {
    if (i < carried.size() && carried[i]) continue;
    const HeldItemDocument& e = old.items[i];
    held.Put("held_item\n" + e.object_hash, e.item);
    if (e.filled && e.text) texts.Put("item\n" + e.object_hash + "\n" + MetadataOf(*e.item, e.source), e.text);
  }
}

// Carries into w, new and not shared yet, what old holds that the commits since its
// state left as it was, so that a search after a commit makes again only what the
// commit changed: an item whose object, sources and spans are the same and whose ids
// the barrier bars as before, together with those sources and spans (a PDF source's
// text quality only while no snapshot changed, since which source a changed one was
// of is not known without reading it). What an item is judged and made by is all
// that, so a carried item is hidden or shown as one held afresh. Nothing is carried
// when the store cannot tell what changed since old's state, or no longer holds the
// state that status is. Gives which of old's items were carried.
std::vector<bool> CarryUnchanged(Store& store, HeldSearchWorld& old, HeldSearchWorld& w, const StoreStatus& status) {
  std::lock_guard lock(old.mu);
  std::vector<bool> carried(old.items.size(), false);
  w.previous = old.items.size();
  if (old.dropped || old.state_chain_hash.empty()) return carried;
  std::unordered_set<std::string> items, sources, evidence;
  bool snapshots_changed = false;
  for (const auto& [type, ids] : {std::pair<std::string_view, std::unordered_set<std::string>*>{"knowledge_item", &items},
                                  {"source", &sources},
                                  {"evidence_span", &evidence},
                                  {"snapshot", nullptr}}) {
    Store::PointerChanges changes = store.PointersSince(type, old.state_sequence, old.state_chain_hash);
    if (changes.whole || changes.sequence != status.sequence || changes.chain_hash != status.chain_hash) {
      return carried;
    }
    if (ids == nullptr) {
      snapshots_changed = !changes.changed.empty() || !changes.purged.empty();
      continue;
    }
    for (ObjectPointer& p : changes.changed) ids->insert(std::move(p.id));
    for (std::string& id : changes.purged) ids->insert(std::move(id));
  }
  auto barred_alike = [&](const std::string& id) { return old.barrier.contains(id) == w.barrier.contains(id); };
  for (const auto& [id, source] : old.sources) {
    if (sources.contains(id) || (snapshots_changed && source->type == "pdf")) continue;
    w.sources.emplace(id, source);
    if (auto it = old.unreliable.find(id); it != old.unreliable.end()) w.unreliable.emplace(*it);
  }
  for (const auto& [id, span] : old.evidence) {
    if (!evidence.contains(id)) w.evidence.emplace(id, span);
  }
  auto all_carried = [&](std::span<const std::string> ids, const auto& held) {
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return held.contains(id) && barred_alike(id); });
  };
  for (size_t i = 0; i < old.items.size(); ++i) {
    const HeldItemDocument& e = old.items[i];
    if (items.contains(e.id) || !barred_alike(e.id) || !all_carried(e.item->source_ids, w.sources) ||
        !all_carried(e.item->evidence_ids, w.evidence)) {
      continue;
    }
    // Its source and span point into the values carried with it.
    w.by_id.Add(&w.items.emplace_back(e));
    carried[i] = true;
    ++w.carried;
  }
  return carried;
}

// The world held for service's store under signature, or a new one with the barrier
// and the schema read; null when either cannot be read.
std::shared_ptr<HeldSearchWorld> HeldWorldFor(Service& service, const std::string& signature) {
  HeldSearchWorlds& worlds = TheHeldWorlds();
  const std::string& root = service.store().Root();
  std::shared_ptr<HeldSearchWorld> old;
  {
    std::lock_guard lock(worlds.mu);
    if (auto it = worlds.by_root.find(root); it != worlds.by_root.end()) {
      if (it->second->signature == signature) return it->second;
      old = it->second;
    }
  }
  auto w = std::make_shared<HeldSearchWorld>();
  w->signature = signature;
  const StoreStatus status = service.store().Status();
  w->state_sequence = status.sequence;
  w->state_chain_hash = status.chain_hash;
  auto barrier = service.blockedObjectIDs();
  if (!barrier) return nullptr;
  w->barrier = std::move(*barrier);
  auto schema = service.ActiveKnowledgeSchema();
  if (schema) {
    w->schema = std::move(*schema);
  } else if (!isNotFound(schema.error())) {
    return nullptr;
  }
  if (old) HandBack(*old, CarryUnchanged(service.store(), *old, *w, status));
  std::lock_guard lock(worlds.mu);
  if (worlds.by_root.size() >= kHeldWorldRoots && !worlds.by_root.contains(root)) worlds.by_root.clear();
  worlds.by_root[root] = w;
  return w;
}

// Forgets w, which may hold what another state than its signature's gave.
void DropHeldWorld(Service& service, const std::shared_ptr<HeldSearchWorld>& w) {
  HeldSearchWorlds& worlds = TheHeldWorlds();
  std::lock_guard lock(worlds.mu);
  auto it = worlds.by_root.find(service.store().Root());
  if (it != worlds.by_root.end() && it->second == w) worlds.by_root.erase(it);
}

// Holds the sources and evidence spans of ids not held yet, read as ReadNamedObjects
// reads them, and the text quality of the sources among them.
Error HoldNamed(Store& store, HeldSearchWorld& w, std::span<const std::string> source_ids,
                std::span<const std::string> evidence_ids) {
  SourcesByID pdf;
  for (const std::string& id : source_ids) {
    if (w.sources.contains(id)) continue;
    auto got = GetHeld<Source>(store, "source", id);
    if (!got) return got.error();
    auto [it, added] = w.sources.emplace(id, got->value);
    if (it->second->type == "pdf") pdf.emplace(id, *it->second);
  }
  for (const std::string& id : evidence_ids) {
    if (w.evidence.contains(id)) continue;
    auto got = GetHeld<EvidenceSpan>(store, "evidence_span", id);
    if (!got) return got.error();
    w.evidence.emplace(id, got->value);
  }
  if (pdf.empty()) return {};
  // Each source's quality is its own newest snapshot's.
  auto snapshots = NewestPDFSnapshots(store, pdf);
  if (!snapshots) return snapshots.error();
  std::vector<Source> list;
  for (const auto& [id, s] : pdf) list.push_back(s);
  for (auto& [id, assessment] : unreliablePDFSourceIDs(list, *snapshots)) w.unreliable.emplace(id, std::move(assessment));
  return {};
}

// Copies of the held values of ids, as the maps documents are judged and built by.
template <class T>
std::map<std::string, T, std::less<>> HeldCopies(const std::map<std::string, std::shared_ptr<const T>, std::less<>>& held,
                                                 std::span<const std::string> ids) {
  std::map<std::string, T, std::less<>> out;
  for (const std::string& id : ids) {
    if (auto it = held.find(id); it != held.end()) out.emplace(id, *it->second);
  }
  return out;
}

// The held value a document built from copies points to instead of its copy.
template <class T>
const T* HeldOf(const std::map<std::string, std::shared_ptr<const T>, std::less<>>& held,
                const std::map<std::string, T, std::less<>>& copies, const T* copy) {
  for (const auto& [id, value] : copies) {
    if (&value == copy) return held.at(id).get();
  }
  return nullptr;
}

// The held item of id, read (as ReadCandidateItems does) and judged when it is not
// held yet; body is then its body, when it was decoded now.
Error HoldItem(Store& store, HeldSearchWorld& w, std::string_view id, uint64_t id_hash, HeldItemDocument*& out,
               std::shared_ptr<const std::string>& body) {
  if (HeldItemDocument* held = w.by_id.Find(id, id_hash)) {
    out = held;
    return {};
  }
  auto pointer = store.Pointer("knowledge_item", id);
  if (!pointer) return pointer.error();
  GenerationalCache<void>& held = TheHeldDecoded();
  HeldItemDocument e;
  e.item = std::static_pointer_cast<const KnowledgeItem>(held.Find("held_item\n" + pointer->object_hash));
  e.object_hash = std::move(pointer->object_hash);
  e.sequence = pointer->sequence;
  if (!e.item) {
    KnowledgeItem decoded;
    auto got = store.Get("knowledge_item", id, &decoded);
    if (!got) return got.error();
    e.object_hash = std::move(got->object_hash);
    e.sequence = got->sequence;
    body = std::make_shared<const std::string>(std::move(decoded.body));
    std::string().swap(decoded.body);
    e.item = std::make_shared<const KnowledgeItem>(std::move(decoded));
    held.Put("held_item\n" + e.object_hash, e.item);
  }
  const KnowledgeItem& item = *e.item;
  e.id = item.id;
  e.source_ids = item.source_ids;
  e.source_bits = SourceBits(item.source_ids);
  e.conflicted = item.conflict_state == "suspected" || item.conflict_state == "confirmed_conflict";
  e.user_confirmed = UserConfirmed(item);
  e.multi_lineage = MultiLineage(item);
  if (Error err = HoldNamed(store, w, item.source_ids, item.evidence_ids)) return err;
  e.hidden = w.barrier.contains(item.id) || anyDeleted(item.source_ids, w.barrier) ||
             anyDeleted(item.evidence_ids, w.barrier) ||
             HiddenBySourcesOrState(item, HeldCopies(w.sources, item.source_ids), w.unreliable);
  out = &w.items.emplace_back(std::move(e));
  w.by_id.Add(out);
  return {};
}

// Makes the document's part of e as FillSearchDocument makes an item's document.
Error FillHeld(Store& store, HeldSearchWorld& w, HeldItemDocument& e, std::shared_ptr<const std::string> body,
               const SearchCandidates::Overlap* overlap) {
  if (e.filled) return {};
  searchDocument doc;
  const bool left_out = !body;
  const SourcesByID sources = HeldCopies(w.sources, e.item->source_ids);
  const EvidenceByID evidence = HeldCopies(w.evidence, e.item->evidence_ids);
  if (Error err = FillSearchDocument(doc, "knowledge_item", nullptr, {}, sources, evidence, w.barrier, *e.item,
                                     StoredObject{"knowledge_item", e.item->id, e.sequence, e.object_hash, ""},
                                     std::move(body), &store, left_out, overlap)) {
    return err;
  }
  e.text = std::move(doc.text);
  e.search_text = e.text->search_text.get();
  e.token_count = e.text->token_count;
  e.counts_made = e.text->CountsMade();
  if (e.counts_made) e.counts = e.text->Counts();
  e.lowered_keeps_tokens = e.text->lowered_keeps_tokens;
  e.source = HeldOf(w.sources, sources, doc.source);
  if (e.source) e.lineage_id = e.source->lineage_id;
  e.evidence = HeldOf(w.evidence, evidence, doc.evidence);
  e.metadata = std::move(doc.metadata);
  e.lowered_title = std::move(doc.lowered_title);
  e.filled = true;
  return {};
}

searchCandidate CandidateOf(const HeldItemDocument& e, const SearchCandidates::Overlap* overlap) {
  return {.item = e.item.get(),
          .text = e.text.get(),
          .search_text = e.search_text,
          .token_count = e.token_count,
          .counts = e.counts,
          .counts_made = e.counts_made,
          .lowered_keeps_tokens = e.lowered_keeps_tokens,
          .metadata = e.metadata,
          .lowered_title = e.lowered_title,
          .user_confirmed = e.user_confirmed,
          .multi_lineage = e.multi_lineage,
          .object_id = e.id,
          .lineage_id = e.lineage_id,
          .source_ids = e.source_ids,
          .overlap = overlap,
          .held = &e};
}

// What BuildFromWorld gives for usable candidates, from the world held for their
// signature: the pages built as there, the items found held (or read and held now).
// Nullopt on any failure, and when the store's state moved meanwhile, so that
// BuildFromWorld answers instead, with its own errors.
std::optional<CandidateDocuments> BuildFromHeld(Service& service, const SearchRequest& request,
                                                const SearchCandidates& projection) {
  std::shared_ptr<HeldSearchWorld> held = HeldWorldFor(service, projection.signature);
  if (!held) return std::nullopt;
  HeldSearchWorld& w = *held;
  Store& store = service.store();
  CandidateDocuments out;
  auto failed = [&] {
    w.dropped = true;
    DropHeldWorld(service, held);
    return std::nullopt;
  };
  {
    std::lock_guard lock(w.mu);
    static const std::vector<const SearchCandidates::Overlap*> kNoOverlaps;
    const std::vector<std::string_view> ids = projection.IdsOf("knowledge_item");
    auto overlaps_it = projection.overlaps.find("knowledge_item");
    const std::vector<const SearchCandidates::Overlap*>& overlaps =
        overlaps_it == projection.overlaps.end() ? kNoOverlaps : overlaps_it->second;
    // The pages are read first: an item that shares a source with one is no
    // candidate, and that is known before the items are read.
    std::vector<StoredObject> page_objects;
    std::vector<WikiPage> pages;
    std::vector<const SearchCandidates::Overlap*> page_overlaps;
    if (ReadCandidates(store, "wiki_page", projection, page_objects, pages, page_overlaps)) return failed();
    ClaimsByID claims;
    if (!pages.empty()) {
      std::set<std::string> source_ids, claim_ids;
      for (const WikiPage& page : pages) {
        source_ids.insert(page.source_ids.begin(), page.source_ids.end());
        claim_ids.insert(page.claim_ids.begin(), page.claim_ids.end());
      }
      if (ReadEachByID(store, "claim", claim_ids, claims)) return failed();
      std::set<std::string> evidence_ids;
      for (const auto& [id, claim] : claims) {
        source_ids.insert(claim.source_ids.begin(), claim.source_ids.end());
        evidence_ids.insert(claim.evidence_ids.begin(), claim.evidence_ids.end());
      }
      const std::vector<std::string> sources(source_ids.begin(), source_ids.end());
      const std::vector<std::string> evidence(evidence_ids.begin(), evidence_ids.end());
      if (HoldNamed(store, w, sources, evidence)) return failed();
      // The pages' documents point into these, which go with them.
      out.sources = HeldCopies(w.sources, sources);
      out.evidence = HeldCopies(w.evidence, evidence);
    }
    std::unordered_set<std::string_view> page_sources;
    uint64_t page_source_bits = 0;
    for (const WikiPage& page : pages) {
      page_sources.insert(page.source_ids.begin(), page.source_ids.end());
      page_source_bits |= SourceBits(page.source_ids);
    }
    // Of each of the pages' sources, the last item listing it (in id order, hidden
    // ones too), which the pages read alone.
    std::map<std::string, std::string, std::less<>> item_by_source;
    // The items one at a time: a body decoded now serves its item's text and goes
    // before the next item is read, so that a search that holds a new state's items
    // never holds every candidate's body at once.
    // Those held already are found first, each slot fetched a few ids ahead, and
    // then each document so: what a search reads of one lies wherever the document
    // was made, and waiting for each in turn is what a search at scale spends most on.
    constexpr size_t kAhead = 8;
    if (w.places_of != projection.held) {
      w.places_of = projection.held;
      w.by_place.assign(projection.held ? projection.places : 0, nullptr);
    }
    auto place_of = [&](size_t i) -> HeldItemDocument** {
      const SearchCandidates::Overlap* o = i < overlaps.size() ? overlaps[i] : nullptr;
      return o != nullptr && o->place < w.by_place.size() ? &w.by_place[o->place] : nullptr;
    };
    std::vector<HeldItemDocument*> items(ids.size());
    std::vector<uint64_t> id_hashes(ids.size());
    std::vector<size_t> by_id;  // the candidates not found by their place
    for (size_t i = 0; i < ids.size(); ++i) {
      HeldItemDocument** placed = place_of(i);
      if (placed != nullptr && *placed != nullptr) {
        items[i] = *placed;
        continue;
      }
      id_hashes[i] = HeldDocumentsByID::HashOf(ids[i]);
      by_id.push_back(i);
    }
    for (size_t n = 0; n < by_id.size(); ++n) {
      if (n + 2 * kAhead < by_id.size()) w.by_id.Prefetch(id_hashes[by_id[n + 2 * kAhead]]);
      if (n + kAhead < by_id.size()) w.by_id.PrefetchDocument(id_hashes[by_id[n + kAhead]]);
      const size_t i = by_id[n];
      items[i] = w.by_id.Find(ids[i], id_hashes[i]);
      if (HeldItemDocument** placed = place_of(i); placed != nullptr && items[i] != nullptr) *placed = items[i];
    }
    // The items' candidates go after room for the pages', which come first and are
    // known only after the items: the candidates are made once where they stay.
    std::vector<searchCandidate>& item_candidates = out.candidates;
    item_candidates.reserve(pages.size() + ids.size());
    item_candidates.resize(pages.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size() && items[i + kAhead] != nullptr) {
        const char* ahead = reinterpret_cast<const char*>(items[i + kAhead]);
        for (size_t at = 0; at <= HeldItemDocument::kHotBytes; at += 64) __builtin_prefetch(ahead + at);
      }
      std::shared_ptr<const std::string> body;
      if (items[i] == nullptr) {
        if (HoldItem(store, w, ids[i], id_hashes[i], items[i], body)) return failed();
        if (HeldItemDocument** placed = place_of(i)) *placed = items[i];
      }
      HeldItemDocument& e = *items[i];
      // Read from the item only where it may share a page's source.
      bool shares_page_source = false;
      if ((e.source_bits & page_source_bits) != 0) {
        for (const std::string& source : e.source_ids) {
          if (!page_sources.contains(source)) continue;
          shares_page_source = true;
          item_by_source[source] = e.id;
        }
      }
      if (e.hidden) {
        ++out.blocked;
        continue;
      }
      if (shares_page_source) continue;
      const KnowledgeItem& item = *e.item;
      const bool hidden_conflict = e.conflicted && !request.include_conflicted;
      if (hidden_conflict) {
        ++out.blocked;
        continue;
      }
      if (!matchesSearchFilters(item, request)) continue;
      const SearchCandidates::Overlap* overlap = i < overlaps.size() ? overlaps[i] : nullptr;
      if (FillHeld(store, w, e, std::move(body), overlap)) return failed();
      item_candidates.push_back(CandidateOf(e, overlap));
    }
    // The pages' documents, as BuildFromWorld builds them.
    out.documents.reserve(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      const WikiPage& page = pages[i];
      const WikiUsableProjection view = projectUsableWiki(page, claims, {});
      if (view.usable_claim_ids.empty()) {
        ++out.blocked;
        continue;
      }
      std::vector<Claim> usable;
      for (const std::string& id : view.usable_claim_ids) usable.push_back(claims.at(id));
      KnowledgeItem item = PageItem(page, usable, view, LinkedItemOf(page, item_by_source));
      const bool hidden = !w.schema || page.schema_id != w.schema->id || w.barrier.contains(page.id) ||
                          anyDeleted(item.source_ids, w.barrier) ||
                          HiddenBySourcesOrState(item, out.sources, w.unreliable);
      if (hidden) {
        ++out.blocked;
        continue;
      }
      if (!matchesSearchFilters(item, request)) continue;
      out.documents.push_back(makeSearchDocument("wiki_page", &page, std::move(usable), out.sources, out.evidence,
                                                 w.barrier, std::move(item), std::move(page_objects[i])));
      out.documents.back().overlap = i < page_overlaps.size() ? page_overlaps[i] : nullptr;
    }
    // Pages first, then the items, each in id order.
    std::vector<size_t> built(out.documents.size());
    for (size_t i = 0; i < built.size(); ++i) built[i] = i;
    std::vector<searchCandidate> page_candidates = CandidatesOf(out.documents, built);
    std::copy(page_candidates.begin(), page_candidates.end(), out.candidates.begin());
    out.candidates.erase(out.candidates.begin() + static_cast<std::ptrdiff_t>(page_candidates.size()),
                         out.candidates.begin() + static_cast<std::ptrdiff_t>(pages.size()));
  }
  // Everything above was read in the state the candidates were picked in.
  auto now = searchProjectionSignature(service);
  if (!now || *now != projection.signature) return failed();
  out.held = std::move(held);
  return out;
}

// What a full pass's documents were made from, for the projection that keeps them;
// sources are every source of the store (the world's, moved out of it).
std::shared_ptr<const ProjectionDependencies> DependenciesOf(const DocumentWorld& w, const SourcesByID& sources) {
  auto out = std::make_shared<ProjectionDependencies>();
  out->pdf_sources.emplace();
  for (const auto& [id, source] : sources) {
    if (source.type == "pdf") out->pdf_sources->insert(id);
  }
  for (const auto& item : w.items) {
    out->items[item->id] = {.sources = item->source_ids, .evidence = item->evidence_ids, .claims = {}};
  }
  for (const WikiPage& page : w.pages) out->pages[page.id] = {.sources = page.source_ids, .evidence = {}, .claims = page.claim_ids};
  for (const auto& [id, claim] : w.claims) {
    out->claims[id] = {.sources = claim.source_ids, .evidence = claim.evidence_ids, .claims = {}};
  }
  out->barrier = w.barrier;
  return out;
}

// Every document built from the objects the candidates name (or, without usable
// candidates, from every searchable object). world, when given, answers for the
// store beyond the named objects, as a full pass sees it.
//
// A full pass reads the items one at a time, after everything else, and prepares each
// one's text as soon as it is decoded, so that no more than one body is held at once;
// the items' documents follow the pages' as ever. Should the searchable state move
// while they are read, they are read again as one list, as without streaming.
Result<CandidateDocuments> BuildFromWorld(Service& service, const SearchRequest& request,
                                          const SearchCandidates& projection, const ProjectionWorld* world = nullptr,
                                          bool stream_items = true) {
  const bool stream = stream_items && !projection.usable && !world && !projection.signature.empty();
  DocumentWorld w = TRY(LoadDocumentWorld(service, projection, stream));
  Store& store = service.store();
  CandidateDocuments out;
  // A document's move may throw (so the vector would copy every document on growth):
  // room for all of them is made once.
  if (!stream) out.documents.reserve(w.pages.size() + w.items.size());
  // Moved maps keep their elements where they are, so the documents' pointers hold.
  out.sources = std::move(w.sources);
  out.evidence = std::move(w.evidence);
  std::map<std::string, std::string, std::less<>> item_by_source;
  for (const auto& item : w.items) {
    for (const std::string& source : item->source_ids) item_by_source[source] = item->id;
  }
  std::unordered_set<std::string> page_sources;
  for (const WikiPage& page : w.pages) page_sources.insert(page.source_ids.begin(), page.source_ids.end());
  std::vector<size_t> candidates;
  // Whether governance hides an item, and whether a page stands for it.
  auto blocked_item = [&](const KnowledgeItem& item) {
    return w.barrier.contains(item.id) || anyDeleted(item.source_ids, w.barrier) ||
           anyDeleted(item.evidence_ids, w.barrier) || HiddenBySourcesOrState(item, out.sources, w.unreliable);
  };
  auto left_to_page = [&](const KnowledgeItem& item) {
    return std::any_of(item.source_ids.begin(), item.source_ids.end(), [&](const std::string& s) {
      return world ? world->listed_by_page(s) : page_sources.contains(s);
    });
  };
  // The document of item i of w.items, when it has one, added to into (its index to
  // item_candidates when it is a candidate).
  auto add_item = [&](size_t i, std::vector<searchDocument>& into, std::vector<size_t>& item_candidates) -> Error {
    const KnowledgeItem& item = *w.items[i];
    if (blocked_item(item)) {
      ++out.blocked;
      return {};
    }
    if (left_to_page(item)) return {};
    const bool conflicted = item.conflict_state == "suspected" || item.conflict_state == "confirmed_conflict";
    const bool hidden_conflict = conflicted && !request.include_conflicted;
    const bool candidate = !hidden_conflict && matchesSearchFilters(item, request);
    // A conflicted item still goes into the projection, which serves later requests.
    if (!projection.usable || candidate) {
      searchDocument& doc = into.emplace_back();
      std::shared_ptr<const std::string> body = std::move(w.item_bodies[i]);
      const bool left_out = !body;
      doc.overlap = i < w.item_overlaps.size() ? w.item_overlaps[i] : nullptr;
      if (Error err = FillSearchDocument(doc, "knowledge_item", nullptr, {}, out.sources, out.evidence, w.barrier,
                                         item, std::move(w.item_objects[i]), std::move(body), &store, left_out,
                                         doc.overlap)) {
        return err;
      }
      // The text is prepared: the body is read again for the hits alone, so that a
      // search, the full pass above all, never holds every body at once.
      doc.held_body = nullptr;
      doc.body_left_out = true;
      doc.held_item = w.items[i];
      if (candidate) item_candidates.push_back(into.size() - 1);
    }
    if (hidden_conflict) ++out.blocked;
    return {};
  };
  // Streamed, the items' documents are made where they stay, after room for the
  // pages', which are made after them and placed in front; no list of every document
  // is held twice.
  std::vector<size_t> streamed_candidates;
  const size_t page_room = stream ? w.pages.size() : 0;
  size_t pages_placed = 0;
  if (stream) {
    const std::vector<ObjectPointer> pointers = TRY(store.ListPointers(std::vector<std::string>{"knowledge_item"}));
    out.documents.reserve(page_room + pointers.size());
    out.documents.resize(page_room);
    w.items.reserve(pointers.size());
    w.item_objects.reserve(pointers.size());
    w.item_bodies.reserve(pointers.size());
    // Reading, decoding and preparing the text of each item is most of a full pass,
    // and each reads nothing but the item and what the world holds: a batch of items
    // is done on a few threads, each item's body let go as soon as its text is
    // prepared, and then the batch is judged and placed here in id order, exactly as
    // one item after another would be (the first to fail, in that order, fails it).
    // While a batch is read, the one before it is placed.
    struct Fetched {
      StoredObject stored;
      KnowledgeItem item;
      TextAhead text;
      bool long_object = false;  // read, decoded and prepared here
      Error err;
    };
    constexpr size_t kFetchBatch = 32;
    // A long object is read, decoded and prepared here as it is placed, beside the
    // next batch: what that takes for a while (its payload, its body, its tokens:
    // several times its bytes) would otherwise stay with a helper's heap, whose free
    // room at its top glibc gives back to the system only as later frees there find
    // it, not when asked to (GiveBackFreeMemory), and the process would keep it.
    constexpr uint64_t kLongText = uint64_t{256} << 10;
    // At most four helpers, as for reading the projection's file: past that the
    // placing in order is what the rest waits for.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<Fetched> fetched, placing;
    auto place = [&](std::vector<Fetched>& batch, size_t first) -> Error {
      for (size_t j = 0; j < batch.size(); ++j) {
        Fetched& f = batch[j];
        std::shared_ptr<const std::string> body;
        if (f.long_object) {
          auto stored = store.Get("knowledge_item", pointers[first + j].id);
          if (!stored) return stored.error();
          auto item = DecodeStoredAs<KnowledgeItem>(*stored);
          if (!item) return item.error();
          std::string().swap(stored->value);
          f.stored = std::move(*stored);
          f.item = std::move(*item);
          body = std::make_shared<const std::string>(std::move(f.item.body));
          std::string().swap(f.item.body);
        }
        if (f.err) return f.err;
        KeepTextAhead(f.text);
        f.text = {};
        // A body only for a long object; any other's text is prepared (else it is read
        // again where it is made).
        w.item_bodies.push_back(std::move(body));
        for (const std::string& source : f.item.source_ids) item_by_source[source] = f.item.id;
        w.items.push_back(std::make_shared<const KnowledgeItem>(std::move(f.item)));
        w.item_objects.push_back(std::move(f.stored));
        if (Error err = add_item(w.items.size() - 1, out.documents, streamed_candidates)) return err;
        w.item_bodies.back() = nullptr;  // a hidden item's, which no text took
      }
      batch.clear();
      return {};
    };
    size_t placing_from = 0;
    for (size_t from = 0;; from += kFetchBatch) {
      const size_t n = from < pointers.size() ? std::min(kFetchBatch, pointers.size() - from) : 0;
      fetched.clear();
      fetched.resize(n);
      Error placed;
      ParallelFor(n, 1, workers, [&](size_t j) {
        Fetched& f = fetched[j];
        struct stat st {};
        if (::stat(store.objectPath(pointers[from + j].object_hash).c_str(), &st) == 0 &&
            static_cast<uint64_t>(st.st_size) > kLongText) {
          f.long_object = true;
          return;
        }
        auto stored = store.Get("knowledge_item", pointers[from + j].id);
        if (!stored) {
          f.err = stored.error();
          return;
        }
        auto item = DecodeStoredAs<KnowledgeItem>(*stored);
        if (!item) {
          f.err = item.error();
          return;
        }
        std::string().swap(stored->value);
        f.stored = std::move(*stored);
        f.item = std::move(*item);
        if (!blocked_item(f.item) && !left_to_page(f.item)) {
          f.text = PrepareTextAhead(f.item, f.stored, out.sources, w.barrier);
        }
        std::string().swap(f.item.body);
      }, [&] { placed = place(placing, placing_from); });
      if (placed) return Fail(placed);
      if (n == 0) break;
      std::swap(fetched, placing);
      placing_from = from;
    }
    // Read one by one, the items may be of two states: read again as one list then.
    auto now = searchProjectionSignature(service);
    if (!now || *now != projection.signature) return BuildFromWorld(service, request, projection, world, false);
  }
  if (!projection.usable) out.dependencies = DependenciesOf(w, out.sources);
  for (size_t i = 0; i < w.pages.size(); ++i) {
    const WikiPage& page = w.pages[i];
    const WikiUsableProjection view = projectUsableWiki(page, w.claims, {});
    if (view.usable_claim_ids.empty()) {
      ++out.blocked;
      continue;
    }
    std::vector<Claim> usable;
    for (const std::string& id : view.usable_claim_ids) usable.push_back(w.claims.at(id));
    std::string linked;
    if (world) {
      for (const std::string& source : page.source_ids) {
        linked = world->last_item_of(source);
        if (!linked.empty()) break;
      }
    } else {
      linked = LinkedItemOf(page, item_by_source);
    }
    KnowledgeItem item = PageItem(page, usable, view, linked);
    const bool hidden = !w.schema || page.schema_id != w.schema->id || w.barrier.contains(page.id) ||
                        anyDeleted(item.source_ids, w.barrier) || HiddenBySourcesOrState(item, out.sources, w.unreliable);
    if (hidden) {
      ++out.blocked;
      continue;
    }
    const bool candidate = matchesSearchFilters(item, request);
    if (projection.usable && !candidate) continue;
    const size_t at = stream ? pages_placed++ : out.documents.size();
    searchDocument& placed = stream ? out.documents[at] : out.documents.emplace_back();
    placed = makeSearchDocument("wiki_page", &page, std::move(usable), out.sources, out.evidence, w.barrier,
                                std::move(item), std::move(w.page_objects[i]));
    placed.overlap = i < w.page_overlaps.size() ? w.page_overlaps[i] : nullptr;
    if (candidate) candidates.push_back(at);
  }
  if (stream) {
    // The room the hidden pages left goes.
    const size_t gap = page_room - pages_placed;
    out.documents.erase(out.documents.begin() + static_cast<std::ptrdiff_t>(pages_placed),
                        out.documents.begin() + static_cast<std::ptrdiff_t>(page_room));
    for (size_t c : streamed_candidates) candidates.push_back(c - gap);
  } else {
    for (size_t i = 0; i < w.items.size(); ++i) {
      std::vector<size_t> item_candidates;
      if (Error err = add_item(i, out.documents, item_candidates)) return Fail(err);
      candidates.insert(candidates.end(), item_candidates.begin(), item_candidates.end());
    }
  }
  out.candidates = CandidatesOf(out.documents, candidates);
  return out;
}

}  // namespace

searchDocument searchHitDocument(const searchCandidate& candidate) {
  if (candidate.document) return *candidate.document;
  const HeldItemDocument& e = *static_cast<const HeldItemDocument*>(candidate.held);
  searchDocument doc;
  doc.held_item = e.item;
  doc.object_id = e.item->id;
  doc.object_type = "knowledge_item";
  doc.stored = StoredObject{"knowledge_item", e.item->id, e.sequence, e.object_hash, ""};
  doc.source = e.source;
  doc.evidence = e.evidence;
  doc.lineage_id = std::string(candidate.lineage_id);
  doc.metadata = e.metadata;
  doc.text = e.text;
  doc.body_left_out = true;
  doc.overlap = candidate.overlap;
  return doc;
}

Result<CandidateDocuments> buildProjectionDocuments(Service& service, const SearchCandidates& named,
                                                    const ProjectionWorld& world) {
  beginSearchDocumentGeneration();
  TheHeldDecoded().BeginGeneration();
  SearchRequest every;
  every.scope = std::string(kScopeAllKnowledge);
  every.include_conflicted = true;
  return BuildFromWorld(service, every, named, &world);
}

Result<CandidateDocuments> buildCandidateDocuments(Service& service, const SearchRequest& request,
                                                   const SearchCandidates& projection) {
  beginSearchDocumentGeneration();
  TheHeldDecoded().BeginGeneration();
  if (projection.usable) {
    std::optional<CandidateDocuments> held = BuildFromHeld(service, request, projection);
    if (held) return std::move(*held);
  }
  return BuildFromWorld(service, request, projection);
}

std::optional<HeldSearchWorldCounts> heldSearchWorldCountsForTesting(Service& service) {
  std::shared_ptr<HeldSearchWorld> w;
  {
    HeldSearchWorlds& worlds = TheHeldWorlds();
    std::lock_guard lock(worlds.mu);
    auto it = worlds.by_root.find(service.store().Root());
    if (it == worlds.by_root.end()) return std::nullopt;
    w = it->second;
  }
  std::lock_guard lock(w->mu);
  return HeldSearchWorldCounts{.items = w->items.size(), .carried = w->carried, .previous = w->previous};
}

}  // namespace kestrune::knowledge::search
