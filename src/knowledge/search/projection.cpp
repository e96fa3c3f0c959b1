#include "knowledge/search/projection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/free_memory.h"
#include "base/json_table.h"
#include "base/json_text.h"
#include "base/json_tokens.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/documents.h"
#include "knowledge/search/terms.h"

namespace kestrune::knowledge::search {

// The file's records, outside the anonymous namespace so that their JSON functions
// (only some of which this file calls) are ordinary external ones.
namespace projection_detail {

struct persistentSearchDocument {
  std::string object_id;
  std::string object_type;
  std::string object_hash;
  std::string search_text;
  std::vector<std::string> tokens;
  std::string linked_item_id;
};

struct persistentSearchIndex {
  int64_t version = 0;
  std::string signature;
  std::vector<persistentSearchDocument> documents;
};

constexpr auto kPersistentSearchDocumentFields = json::Fields(
    json::Field{"objectId", &persistentSearchDocument::object_id},
    json::Field{"objectType", &persistentSearchDocument::object_type},
    json::Field{"objectHash", &persistentSearchDocument::object_hash},
    json::Field{"searchText", &persistentSearchDocument::search_text},
    json::Field{"tokens", &persistentSearchDocument::tokens},
    json::Field{"linkedItemId", &persistentSearchDocument::linked_item_id, json::Omit::kEmpty});

constexpr auto kPersistentSearchIndexFields =
    json::Fields(json::Field{"version", &persistentSearchIndex::version},
                 json::Field{"signature", &persistentSearchIndex::signature},
                 json::Field{"documents", &persistentSearchIndex::documents});

// The index without its documents, which a reader that prepares them one by one
// decodes each on its own.
struct persistentSearchIndexHead {
  int64_t version = 0;
  std::string signature;
};
constexpr auto kPersistentSearchIndexHeadFields =
    json::Fields(json::Field{"version", &persistentSearchIndexHead::version},
                 json::Field{"signature", &persistentSearchIndexHead::signature});

// What an item or claim names, and what a page names, decoded from the object's
// payload without the rest of it: an item's body is passed over, never copied.
struct payloadEvidenceNames {
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
};
struct payloadClaimNames {
  std::vector<std::string> source_ids;
  std::vector<std::string> claim_ids;
};
constexpr auto kPayloadEvidenceNamesFields =
    json::Fields(json::Field{"sourceIds", &payloadEvidenceNames::source_ids, json::Omit::kEmpty},
                 json::Field{"evidenceIds", &payloadEvidenceNames::evidence_ids, json::Omit::kEmpty});
constexpr auto kPayloadClaimNamesFields =
    json::Fields(json::Field{"sourceIds", &payloadClaimNames::source_ids, json::Omit::kEmpty},
                 json::Field{"claimIds", &payloadClaimNames::claim_ids, json::Omit::kEmpty});

KESTRUNE_JSON_RECORD(persistentSearchDocument, kPersistentSearchDocumentFields, "persistentSearchDocument")
KESTRUNE_JSON_RECORD(payloadEvidenceNames, kPayloadEvidenceNamesFields, "payloadEvidenceNames")
KESTRUNE_JSON_RECORD(payloadClaimNames, kPayloadClaimNamesFields, "payloadClaimNames")
KESTRUNE_JSON_RECORD(persistentSearchIndex, kPersistentSearchIndexFields, "persistentSearchIndex")
KESTRUNE_JSON_RECORD(persistentSearchIndexHead, kPersistentSearchIndexHeadFields, "persistentSearchIndexHead")

}  // namespace projection_detail

namespace {

using projection_detail::kPersistentSearchDocumentFields;
using projection_detail::kPersistentSearchIndexFields;
using projection_detail::kPersistentSearchIndexHeadFields;
using projection_detail::persistentSearchIndexHead;
using projection_detail::persistentSearchDocument;
using projection_detail::persistentSearchIndex;

Result<std::vector<ObjectPointer>> SearchablePointers(Service& service) {
  return service.store().ListPointers(searchableObjectTypes());
}

// The file's bytes, read below the store root without following links; an error for
// a missing, linked, non-regular or oversized file.
Result<std::string> ReadProjectionBytes(Service& service) {
  fileutil::Root root = TRY(fileutil::Root::Open(service.store().Root()));
  return fileutil::ReadFileRootStrictReauthorizedBounded(&root, kSearchProjectionFile, kMaxSearchProjectionBytes);
}

Result<persistentSearchIndex> ReadProjection(Service& service) {
  std::string bytes = TRY(ReadProjectionBytes(service));
  persistentSearchIndex index;
  if (Error err = json::DecodeText(bytes, &index, kPersistentSearchIndexFields, "persistentSearchIndex")) {
    return Fail(err);
  }
  return index;
}

struct TokenKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Whether token is its own fold key: lower-case ASCII letters and digits only, as the
// writer's tokens nearly always are.
bool OwnFoldKey(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// What a query asks of each projection document, prepared once per search.
struct ProjectionQuery {
  explicit ProjectionQuery(std::string_view primary_query) : primary(primary_query) {}
  // The fold keys of the trimmed query tokens: a document token matches one exactly
  // when capture::containsFold would find it (the tokens are stored lower-cased, so
  // most of them are their own key).
  std::unordered_set<std::string, TokenKeyHash, std::equal_to<>> token_keys;
  std::vector<std::string> lowered_terms;
  bool any_blank_term = false;
  std::string primary;
};

// The semantic threshold of a projection candidate.
constexpr double kProjectionSimilarity = 0.18;

// The fold key a stored token is matched under.
std::string TokenFoldKey(const std::string& token) {
  return OwnFoldKey(token) ? token : strings::FoldKey(strings::TrimSpace(token));
}

// One document of a projection as searches read it.
struct PreparedDocument {
  std::string object_id;
  std::string object_type;
  std::string linked_item_id;
  // Shared with the prepared text of the same document where the two are the same
  // text, so that it is held once.
  std::shared_ptr<const std::string> search_text;
};

// What picking the candidates reads of every document its postings name, kept beside
// the documents in a list of its own, so that a search reads a few bytes of each
// rather than the document wherever it lies.
struct DocumentMarks {
  uint32_t shingle_count = 0;  // distinct width-2 shingles of search_text
  // Whether each of the document's tokens that is its own fold key is a run of
  // search_text's bytes as they are: true when the text is valid UTF-8 and holds no
  // upper-case ASCII letter and no other code point the tokenizer lowers into ASCII.
  // Such a token holding a term then shows the text holds it.
  bool ascii_tokens_in_text = false;
  // Whether the counts the token lists keep for the document are its text's: the
  // tokens the file lists for it are the distinct tokens its text makes (as a file
  // this program wrote always says).
  bool counted_tokens = false;
  // Replaced or gone since the projection was made: its postings stay, and it is
  // passed over (a later full pass makes the projection compact again).
  bool removed = false;
  enum class Kind : uint8_t { kItem, kPage, kOther };
  Kind kind = Kind::kOther;  // of object_type
};

struct ProjectionFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const ProjectionFileStamp&) const = default;
};

std::optional<ProjectionFileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ProjectionFileStamp{.dev = st.st_dev,
                             .ino = st.st_ino,
                             .size = st.st_size,
                             .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                             .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// The documents of one token or shingle, ascending, each kept as its distance from
// the one before in as few bytes as it needs (seven bits a byte), since most lists
// are read whole and in order: a fraction of four bytes a document. A list of a token
// keeps beside each document (Counted) how many times its text holds that token, as
// the tokenizer makes it, so that a search counts its query's tokens in the documents
// by reading the lists in order rather than each document's own table. Most texts
// hold a token once: the lowest bit of such a list's distance says so, and only a
// count other than one takes bytes of its own.
template <bool Counted>
class BasicPostings {
 public:
  // Adds d, which must not be below the last added; the last one again is not added.
  void Add(uint32_t d, uint32_t count = 0) {
    if (count_ > 0 && d == last_) return;
    const uint32_t delta = count_ > 0 ? d - last_ : d;
    if constexpr (Counted) {
      Put((uint64_t{delta} << 1) | (count != 1 ? 1 : 0));
      if (count != 1) Put(count);
    } else {
      Put(delta);
    }
    last_ = d;
    ++count_;
  }
  size_t size() const { return count_; }
  void Trim() { bytes_.shrink_to_fit(); }
  // Calls each(d) for every document in order.
  template <class F>
  void Each(F each) const {
    EachCounted([&](uint32_t d, uint32_t) { each(d); });
  }
  // Calls each(d, count) for every document in order (count 0 for a list of shingles).
  template <class F>
  void EachCounted(F each) const {
    EachCountedWhile([&](uint32_t d, uint32_t count) {
      each(d, count);
      return true;
    });
  }
  // Calls each(d) for the documents in order until it returns false.
  template <class F>
  void EachWhile(F each) const {
    EachCountedWhile([&](uint32_t d, uint32_t) { return each(d); });
  }
  template <class F>
  void EachCountedWhile(F each) const {
    uint32_t d = 0;
    size_t i = 0;
    for (size_t n = 0; n < count_; ++n) {
      uint64_t got = Take(i);
      uint32_t count = 0;
      if constexpr (Counted) {
        count = (got & 1) != 0 ? static_cast<uint32_t>(Take(i)) : 1;
        got >>= 1;
      }
      const uint32_t delta = static_cast<uint32_t>(got);
      d = n == 0 ? delta : d + delta;
      if (!each(d, count)) return;
    }
  }

 private:
  void Put(uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<char>(v));
  }
  uint64_t Take(size_t& i) const {
    uint64_t v = 0;
    int shift = 0;
    unsigned char b = 0;
    do {
      b = static_cast<unsigned char>(bytes_[i++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    return v;
  }
  std::string bytes_;
  uint32_t last_ = 0;
  uint32_t count_ = 0;
};
using Postings = BasicPostings<false>;
using TokenPostings = BasicPostings<true>;

// The lists of a body by their keys, each at a place (the order its key came in), held
// in pieces that the copy a commit makes of a body shares with the body it was copied
// from: the places of the keys in a few layers, the lists in runs of kChunk. A commit
// touches the lists of the keys its documents hold, a small part of them, and copying
// every list and key for it (and freeing the old body's when it is let go) was most of
// the first search after the commit. A copy's change copies the piece it falls in
// first, so the body copied from, which searches may be reading, stays as it was.
template <class Key, class List, class Hash = std::hash<Key>>
class SharedLists {
 public:
  SharedLists() = default;
  SharedLists(const SharedLists& other)
      : layers_(other.layers_), chunks_(other.chunks_), owned_chunks_(other.chunks_.size(), false), size_(other.size_) {}
  SharedLists& operator=(const SharedLists&) = delete;

  size_t size() const { return size_; }
  // The list of key; null when no document held it.
  template <class K>
  const List* Find(const K& key) const {
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
      auto it = (*layer)->find(key);
      if (it != (*layer)->end()) return &At(it->second);
    }
    return nullptr;
  }
  const List& At(uint32_t place) const { return (*chunks_[place / kChunk])[place % kChunk]; }
  // The list of key to add to, its key's place taken after the others' when it had
  // none (added then set, and key_held to the key as held here, which stays while this
  // holds it).
  template <class K>
  List& Add(const K& key, bool& added, const Key** key_held = nullptr) {
    added = false;
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
      auto it = (*layer)->find(key);
      if (it != (*layer)->end()) return Mutable(it->second);
    }
    if (!own_last_layer_) {
      layers_.push_back(std::make_shared<Places>());
      own_last_layer_ = true;
    }
    const uint32_t place = static_cast<uint32_t>(size_);
    auto [it, fresh] = layers_.back()->emplace(Key(key), place);
    (void)fresh;
    if (key_held != nullptr) *key_held = &it->first;
    if (place % kChunk == 0) {
      auto chunk = std::make_shared<std::vector<List>>();
      chunk->reserve(kChunk);
      chunks_.push_back(std::move(chunk));
      owned_chunks_.push_back(true);
    } else {
      Own(place / kChunk);
    }
    ++size_;
    added = true;
    return chunks_.back()->emplace_back();
  }
  // Calls each(key, place) for every key.
  template <class F>
  void EachKey(F each) const {
    for (const auto& layer : layers_) {
      for (const auto& [key, place] : *layer) each(key, place);
    }
  }
  // The lists this holds alone trimmed to what they hold.
  void Trim() {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (!owned_chunks_[c]) continue;
      for (List& list : *chunks_[c]) list.Trim();
    }
  }
  // The newest layers of places merged while one is not much larger than the next, so
  // that a body followed through many commits looks a key up in a few layers, and a
  // key is copied into a merged layer only a few times over all of them. Keys held
  // (Add's key_held) are moved then.
  void Settle() {
    while (layers_.size() >= 2) {
      const Places& older = *layers_[layers_.size() - 2];
      const Places& newer = *layers_.back();
      if (older.size() > 2 * newer.size()) break;
      auto merged = std::make_shared<Places>();
      merged->reserve(older.size() + newer.size());
      merged->insert(older.begin(), older.end());
      merged->insert(newer.begin(), newer.end());
      layers_.pop_back();
      layers_.back() = std::move(merged);
      own_last_layer_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = 64;
  using Places = std::unordered_map<Key, uint32_t, Hash, std::equal_to<>>;
  void Own(size_t chunk) {
    if (owned_chunks_[chunk]) return;
    chunks_[chunk] = std::make_shared<std::vector<List>>(*chunks_[chunk]);
    chunks_[chunk]->reserve(kChunk);
    owned_chunks_[chunk] = true;
  }
  List& Mutable(uint32_t place) {
    Own(place / kChunk);
    return (*chunks_[place / kChunk])[place % kChunk];
  }
  // Shared with the bodies copied from this one and those copied from it, and changed
  // only where this holds them alone: the newest layer when own_last_layer_, the chunks
  // of owned_chunks_.
  std::vector<std::shared_ptr<Places>> layers_;
  bool own_last_layer_ = false;
  std::vector<std::shared_ptr<std::vector<List>>> chunks_;
  std::vector<bool> owned_chunks_;
  size_t size_ = 0;
};

// A current projection file read once and prepared for many searches: each
// document's shingle count, and the documents of every token and every shingle (in
// document order), so that a search visits the documents that share something with
// its query instead of every document's text.
struct PreparedProjection {
  std::string signature;
  ProjectionFileStamp stamp;
  // Made by this process from an encoding too large for the file, which was never
  // written: it serves while no file stands in its place.
  bool without_file = false;
  // The store's state the signature was computed on, when known, and a key of each
  // source id live then (sorted): what a later commit is compared with to tell whether
  // it changed any document, so that the projection follows it without a full pass.
  bool has_state = false;
  uint64_t state_sequence = 0;
  std::string state_chain_hash;
  std::shared_ptr<const std::vector<uint64_t>> source_keys;
  // What the documents were made from, when a full pass of this process made them
  // (a file read back does not say): what lets a commit rebuild only the documents
  // whose inputs it changed.
  std::shared_ptr<const struct HeldDependencies> dependencies;
  // The documents and their indexes, shared by the projections of later states whose
  // commits changed no document.
  std::shared_ptr<struct ProjectionBody> body;
};

// The fold keys of a body's tokens by the pairs and the runs of three ASCII letters and
// digits they hold, so that a term of those finds the keys holding it without reading
// every key: a term of two letters reads the keys of its pair, a longer one those of
// its rarest three, which common pairs of letters would make most of the keys.
//
// A key keeps its place in the copies a commit makes of a body (keys are never dropped:
// a key no live document holds any more still has its list, whose removed documents a
// search passes over), so the index is made of layers, each of the keys of a range of
// places, shared by every body whose keys begin with them. A commit's copy adds a layer
// of the keys it added, and the newest layers are merged whenever one is not much larger
// than the layer after it, so that a body's layers stay few (about the logarithm of its
// keys) and each key is indexed again only a few times over all the commits that follow.
struct KeyRunLayer {
  // Pairs of [a-z0-9] as codes below kPairs, runs of three as kPairs and above.
  static constexpr size_t kWidth = 36;
  static constexpr size_t kPairs = kWidth * kWidth;
  static constexpr size_t kCodes = kPairs + kWidth * kWidth * kWidth;
  static int Rank(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '0' && c <= '9') return 26 + (c - '0');
    return -1;
  }
  uint32_t first = 0;  // the place of its first key
  // The keys' bytes one after another, so that reading through the keys of a pair
  // reads a few pages rather than each key wherever the table of tokens put it.
  std::string bytes;
  std::vector<uint32_t> ends;  // of each key in bytes
  // Of each code, the places (ascending) of the keys holding it, at
  // places[starts[c]] up to places[starts[c + 1]]: one table for all of them, as most
  // of the runs no key holds.
  std::vector<uint32_t> starts;  // kCodes + 1
  std::vector<uint32_t> places;
  uint32_t count() const { return static_cast<uint32_t>(ends.size()); }
  std::string_view Key(uint32_t place) const {
    const uint32_t i = place - first;
    const uint32_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
  std::span<const uint32_t> Of(size_t code) const {
    return std::span<const uint32_t>(places).subspan(starts[code], starts[code + 1] - starts[code]);
  }
};

// Where the tokens of a long text lie: the text cut into blocks of about kBytes, each
// at a byte the tokenizer ends a word at (so that the text's tokens are its blocks'
// tokens one after another), and for each block the keys of the tokens in it, as a
// hash of the key beside the block's number. A term found in no block with a token
// for it is not read for; one found is read for in those blocks alone, which for the
// few texts of megabytes (a table of every code point's name, a changelog) is a small
// part of the text. A hash two keys share only costs a block read in vain.
struct TextBlocks {
  static constexpr size_t kBytes = size_t{32} << 10;
  // Texts shorter than this are read whole: a block index would save them little.
  static constexpr size_t kLeast = size_t{4} * kBytes;
  std::vector<uint32_t> ends;  // of each block in the text, ascending; the last is its size
  uint32_t block_bits = 1;     // the low bits of an entry that number its block
  // (the high 32 - block_bits bits of a key's hash) << block_bits | block, ascending.
  std::vector<uint32_t> entries;
  uint32_t PrefixOf(uint64_t hash) const { return static_cast<uint32_t>(hash >> (32 + block_bits)); }
  // Calls each(block) for every block holding a token of the key of hash (and for a
  // few more a hash shares), ascending.
  template <class F>
  void EachBlockOf(uint64_t hash, F each) const {
    const uint32_t low = PrefixOf(hash) << block_bits;
    const uint32_t high = low | ((uint32_t{1} << block_bits) - 1);
    for (auto it = std::lower_bound(entries.begin(), entries.end(), low); it != entries.end() && *it <= high; ++it) {
      each(*it & ((uint32_t{1} << block_bits) - 1));
    }
  }
  size_t Start(size_t block) const { return block == 0 ? 0 : ends[block - 1]; }
};
uint64_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

struct TokenKeyRuns {
  std::vector<std::shared_ptr<const KeyRunLayer>> layers;  // in the order of their places
  size_t of_keys = 0;  // the places the layers cover: 0 up to this
};

// The index of a body's keys, made by the first search that needs it, or carried into
// the copy a commit makes of the body and followed there with the keys the commit adds.
struct HeldKeyRuns {
  HeldKeyRuns() = default;
  HeldKeyRuns(const HeldKeyRuns& other) {
    std::lock_guard lock(other.mu);
    runs = other.runs;
  }
  HeldKeyRuns& operator=(const HeldKeyRuns& other) {
    if (this == &other) return *this;
    std::scoped_lock lock(mu, other.mu);
    runs = other.runs;
    return *this;
  }
  mutable std::mutex mu;
  std::shared_ptr<const TokenKeyRuns> runs;
};

struct ProjectionBody {
  std::vector<PreparedDocument> documents;
  std::vector<DocumentMarks> marks;  // of each of documents
  // The documents in the order of their type and then id (then their place), and the
  // place of each in that order: the order the candidates are handed back in, which
  // the file's order is and a commit's documents, added at the end, are not.
  std::vector<uint32_t> order, rank;
  size_t removed = 0;  // of documents
  // Of each token key, the list of the documents holding it at the key's place: a
  // commit's copy of the body keeps every place and adds its new keys after.
  SharedLists<std::string, TokenPostings, TokenKeyHash> token_lists;
  mutable HeldKeyRuns key_runs;
  SharedLists<uint64_t, Postings> by_shingle;
  // Documents whose text is not valid UTF-8: a substring of theirs need not show in
  // their shingles, so the substring test reads them whole.
  std::vector<uint32_t> unaligned;
  // How many documents list tokens that are not their text's own (counted_tokens
  // false): a term's runs are matched against their keys wherever the keys hold them,
  // since where such a token begins or ends says nothing of the text.
  size_t uncounted = 0;
  // The blocks of each long text whose tokens are listed as its own (by place).
  std::unordered_map<uint32_t, std::shared_ptr<const TextBlocks>> blocks;
};

// ProjectionDependencies with, for each source, claim and evidence span, the objects
// that name it: the documents a change of it can change.
//
// What a commit changes is held over the names before it (base), which it shares: the
// names it set, and the lists of the index keys it touched, take the place of base's
// (a name unset: the object gone; an empty list: no object names the key). Copying the
// names of every item for each commit was a large part of the first search after it.
// A commit's names are made over base's base when base has one, so that a lookup goes
// one level down at most, and made whole again once they are more than a small part
// of base's.
struct HeldDependencies {
  using Names = ProjectionDependencies::Names;
  using NamesOf = std::map<std::string, std::optional<Names>, std::less<>>;
  using Index = std::unordered_map<std::string, std::vector<std::string>>;
  std::shared_ptr<const HeldDependencies> base;
  NamesOf items, pages, claims;
  Index items_of_source, pages_of_source, claims_of_source, pages_of_claim, items_of_evidence;
  // Whole here, whatever base holds.
  std::unordered_set<std::string> barrier;
  std::optional<std::set<std::string>> pdf_sources;

  // The names of the object of id (items, pages or claims); null when there is none.
  const Names* NamesIn(NamesOf HeldDependencies::*of, const std::string& id) const {
    const NamesOf& own = this->*of;
    if (auto it = own.find(id); it != own.end()) return it->second ? &*it->second : nullptr;
    return base ? base->NamesIn(of, id) : nullptr;
  }
  const Names* Item(const std::string& id) const { return NamesIn(&HeldDependencies::items, id); }
  const Names* Page(const std::string& id) const { return NamesIn(&HeldDependencies::pages, id); }
  // Calls each(id, names) for every object of of, in id order.
  template <class F>
  void Each(NamesOf HeldDependencies::*of, F each) const {
    const NamesOf& own = this->*of;
    if (!base) {
      for (const auto& [id, names] : own) {
        if (names) each(id, *names);
      }
      return;
    }
    const NamesOf& under = (*base).*of;  // base has no base of its own
    auto o = own.begin();
    for (auto u = under.begin(); u != under.end() || o != own.end();) {
      if (o == own.end() || (u != under.end() && u->first < o->first)) {
        if (u->second) each(u->first, *u->second);
        ++u;
        continue;
      }
      if (u != under.end() && u->first == o->first) ++u;
      if (o->second) each(o->first, *o->second);
      ++o;
    }
  }
  // The ids of the objects that name key in index.
  const std::vector<std::string>& Of(Index HeldDependencies::*index, const std::string& key) const {
    static const std::vector<std::string> kNone;
    const Index& own = this->*index;
    if (auto it = own.find(key); it != own.end()) return it->second;
    return base ? base->Of(index, key) : kNone;
  }
  // How many names and lists this holds of its own.
  size_t OwnEntries() const {
    return items.size() + pages.size() + claims.size() + items_of_source.size() + pages_of_source.size() +
           claims_of_source.size() + pages_of_claim.size() + items_of_evidence.size();
  }

  // Sets (or, with nullopt, removes) what the item, page or claim id names.
  void SetItem(const std::string& id, std::optional<Names> names) {
    if (const Names* old = Item(id)) {
      const Names was = *old;
      Unlink(&HeldDependencies::items_of_source, was.sources, id);
      Unlink(&HeldDependencies::items_of_evidence, was.evidence, id);
    }
    if (names) {
      Link(&HeldDependencies::items_of_source, names->sources, id);
      Link(&HeldDependencies::items_of_evidence, names->evidence, id);
    }
    Put(items, id, std::move(names));
  }
  void SetPage(const std::string& id, std::optional<Names> names) {
    if (const Names* old = Page(id)) {
      const Names was = *old;
      Unlink(&HeldDependencies::pages_of_source, was.sources, id);
      Unlink(&HeldDependencies::pages_of_claim, was.claims, id);
    }
    if (names) {
      Link(&HeldDependencies::pages_of_source, names->sources, id);
      Link(&HeldDependencies::pages_of_claim, names->claims, id);
    }
    Put(pages, id, std::move(names));
  }
  void SetClaim(const std::string& id, std::optional<Names> names) {
    if (const Names* old = NamesIn(&HeldDependencies::claims, id)) {
      const Names was = *old;
      Unlink(&HeldDependencies::claims_of_source, was.sources, id);
    }
    if (names) Link(&HeldDependencies::claims_of_source, names->sources, id);
    Put(claims, id, std::move(names));
  }

 private:
  void Put(NamesOf& of, const std::string& id, std::optional<Names> names) {
    if (!names && !base) {
      of.erase(id);
      return;
    }
    of.insert_or_assign(id, std::move(names));
  }
  // The list of key in index, to change: base's copied here first.
  std::vector<std::string>& OwnList(Index HeldDependencies::*index, const std::string& key) {
    Index& own = this->*index;
    if (auto it = own.find(key); it != own.end()) return it->second;
    std::vector<std::string> from = base ? base->Of(index, key) : std::vector<std::string>{};
    return own.emplace(key, std::move(from)).first->second;
  }
  void Link(Index HeldDependencies::*index, const std::vector<std::string>& keys, const std::string& id) {
    for (const std::string& key : keys) {
      std::vector<std::string>& ids = OwnList(index, key);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  void Unlink(Index HeldDependencies::*index, const std::vector<std::string>& keys, const std::string& id) {
    for (const std::string& key : keys) {
      if (Of(index, key).empty()) continue;
      std::vector<std::string>& ids = OwnList(index, key);
      std::erase(ids, id);
      if (ids.empty() && !base) (this->*index).erase(key);
    }
  }
};

std::shared_ptr<const HeldDependencies> HoldDependencies(const ProjectionDependencies& named) {
  auto out = std::make_shared<HeldDependencies>();
  out->barrier = named.barrier;
  out->pdf_sources = named.pdf_sources;
  for (const auto& [id, names] : named.items) out->SetItem(id, names);
  for (const auto& [id, names] : named.pages) out->SetPage(id, names);
  for (const auto& [id, names] : named.claims) out->SetClaim(id, names);
  return out;
}

// Names to be changed by a commit, over held's (shared, not copied).
std::shared_ptr<HeldDependencies> NamesOver(const std::shared_ptr<const HeldDependencies>& held) {
  if (held->base) return std::make_shared<HeldDependencies>(*held);  // its own part is small
  auto out = std::make_shared<HeldDependencies>();
  out->base = held;
  out->barrier = held->barrier;
  out->pdf_sources = held->pdf_sources;
  return out;
}

// names made whole again once what it holds of its own is more than a small part of
// its base, so that the next commits' lookups and copies stay small.
std::shared_ptr<const HeldDependencies> Settled(std::shared_ptr<HeldDependencies> names) {
  if (!names->base || names->OwnEntries() <= names->base->OwnEntries() / 8 + 64) return names;
  ProjectionDependencies whole;
  whole.barrier = names->barrier;
  whole.pdf_sources = names->pdf_sources;
  auto take = [](std::map<std::string, ProjectionDependencies::Names, std::less<>>& into) {
    return [&into](const std::string& id, const ProjectionDependencies::Names& n) { into.emplace(id, n); };
  };
  names->Each(&HeldDependencies::items, take(whole.items));
  names->Each(&HeldDependencies::pages, take(whole.pages));
  names->Each(&HeldDependencies::claims, take(whole.claims));
  return HoldDependencies(whole);
}

// What the documents of the store's state now are made from, read from every item,
// page and claim (only their names decoded) and the deletion jobs, for a projection
// read from its file, which does not say; null when a read fails or the state moves
// meanwhile, or when ctx (if given) ends first.
std::shared_ptr<const HeldDependencies> DependenciesOfStore(Service& service, uint64_t sequence,
                                                            const std::string& chain_hash,
                                                            const Context* ctx = nullptr) {
  Store& store = service.store();
  ProjectionDependencies named;
  for (const char* type : {"knowledge_item", "wiki_page", "claim"}) {
    auto pointers = store.ListPointers(std::vector<std::string>{type});
    if (!pointers) return nullptr;
    auto& of_type = std::string_view(type) == "knowledge_item" ? named.items
                    : std::string_view(type) == "wiki_page"    ? named.pages
                                                               : named.claims;
    size_t read = 0;
    for (const ObjectPointer& p : *pointers) {
      if (ctx != nullptr && ++read % 256 == 0 && ctx->Done()) return nullptr;
      auto got = store.Get(type, p.id);
      if (!got) return nullptr;
      ProjectionDependencies::Names names;
      if (std::string_view(type) == "wiki_page") {
        projection_detail::payloadClaimNames decoded;
        if (json::DecodeText(got->value, &decoded, projection_detail::kPayloadClaimNamesFields, "WikiPage")) {
          return nullptr;
        }
        names.sources = std::move(decoded.source_ids);
        names.claims = std::move(decoded.claim_ids);
      } else {
        projection_detail::payloadEvidenceNames decoded;
        if (json::DecodeText(got->value, &decoded, projection_detail::kPayloadEvidenceNamesFields, type)) {
          return nullptr;
        }
        names.sources = std::move(decoded.source_ids);
        names.evidence = std::move(decoded.evidence_ids);
      }
      of_type.emplace(p.id, std::move(names));
    }
  }
  auto barrier = service.blockedObjectIDs();
  if (!barrier) return nullptr;
  named.barrier = std::move(*barrier);
  const StoreStatus after = store.Status();
  if (after.sequence != sequence || after.chain_hash != chain_hash) return nullptr;
  return HoldDependencies(named);
}

// The store's PDF sources now; nullopt when one cannot be read.
std::optional<std::set<std::string>> PDFSourcesOfStore(Store& store) {
  auto pointers = store.ListPointers(std::vector<std::string>{"source"});
  if (!pointers) return std::nullopt;
  std::set<std::string> out;
  for (const ObjectPointer& p : *pointers) {
    Source source;
    if (!store.Get("source", p.id, &source)) return std::nullopt;
    if (source.type == "pdf") out.insert(p.id);
  }
  return out;
}

// Defined with the signature's digest below.
void StampState(Service& service, PreparedProjection& p);
std::shared_ptr<const PreparedProjection> AdvanceHeld(Service& service, const std::string& signature);
struct TokenKeyRuns;
// Defined with the index of the token keys below.
std::shared_ptr<const TokenKeyRuns> KeyRunsOf(const ProjectionBody& p);

std::shared_ptr<PreparedProjection> NewPrepared() {
  auto out = std::make_shared<PreparedProjection>();
  out->body = std::make_shared<ProjectionBody>();
  return out;
}

// Whether every token tokenize makes of text that is its own fold key is a run of
// text's bytes: the tokenizer lowers upper-case ASCII letters, and code points like
// the Kelvin sign that lower to an ASCII letter, into the tokens it makes.
bool AsciiTokensInText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < strings::kRuneSelf) {
      if (c >= 'A' && c <= 'Z') return false;
      ++i;
      continue;
    }
    const strings::DecodedRune d = strings::DecodeRune(text, i);
    if (d.size <= 1 || strings::ToLowerRune(d.rune) < strings::kRuneSelf) return false;
    i += d.size;
  }
  return true;
}

// What preparing a document makes of its own record alone, apart from the body it is
// added to, so that the documents of a file are made ready on several threads and then
// added to the body in the file's order.
struct AnalyzedDocument {
  // Beside each token the file lists for the document, in that order: the key of its
  // list and how many times the text holds the token that is that key (0 when the
  // counts are not the text's).
  std::vector<std::pair<std::string, uint32_t>> keyed;
  bool counted = false;
  std::vector<uint64_t> shingles;
  uint32_t shingle_count = 0;  // of shingles, which may be added on another thread
  bool valid = false;
  bool ascii_tokens_in_text = false;
  std::shared_ptr<const TextBlocks> blocks;  // of a long text
};

// The tokens of a text (tokenize's) and, of a long one, its blocks. A long text is
// tokenized a block at a time, which makes its tallied tokens and their blocks at
// once, so that a text is tokenized once for its record's list and its blocks alike.
struct TokenizedText {
  std::vector<std::string> tokens;  // of a text tokenized whole
  // Of a long text instead (tallied): its tokens' count, and each distinct one with
  // its count in the order it first comes, as tokens would give them.
  bool tallied = false;
  TalliedTokens tally;
  std::shared_ptr<const TextBlocks> blocks;
  // Where a long text was cut (the ends of its blocks), for its shingles.
  std::vector<size_t> ends;
};

// A long text's tokens, tallied, and its blocks, made on up to threads threads a few
// blocks at a time; a text without a byte to cut at past its first block is
// tokenized whole, without them.
void TokenizeInBlocks(std::string_view text, TokenizedText& out, size_t threads) {
  out.ends = tokenPieceEnds(text, TextBlocks::kBytes);
  if (out.ends.size() < 2) {
    out.ends.clear();
    out.tokens = tokenize(text);
    return;
  }
  auto blocks = std::make_shared<TextBlocks>();
  blocks->ends.assign(out.ends.begin(), out.ends.end());
  while ((size_t{1} << blocks->block_bits) < blocks->ends.size()) ++blocks->block_bits;
  // Each block's entries are its own, made on the thread that tokenizes it.
  std::vector<std::vector<uint32_t>> of_block(blocks->ends.size());
  out.tally = tallyTokens(text, out.ends, threads, [&](size_t b, std::string_view token) {
    const uint64_t hash = OwnFoldKey(token) ? KeyHash(token) : KeyHash(TokenFoldKey(std::string(token)));
    of_block[b].push_back(blocks->PrefixOf(hash) << blocks->block_bits | static_cast<uint32_t>(b));
  });
  out.tallied = true;
  ParallelFor(of_block.size(), 1, threads, [&](size_t b) {
    std::sort(of_block[b].begin(), of_block[b].end());
    of_block[b].erase(std::unique(of_block[b].begin(), of_block[b].end()), of_block[b].end());
  });
  // All the entries in order: the range of values cut in sixteen by their top bits,
  // each range gathered from every block (whose entries of it lie together, sorted)
  // and sorted on its own, the ranges then one after another.
  constexpr size_t kRanges = 16;
  auto range_of = [](uint32_t v) { return static_cast<size_t>(v >> 28); };
  std::vector<std::vector<uint32_t>> of_range(kRanges);
  ParallelFor(kRanges, 1, threads, [&](size_t r) {
    std::vector<uint32_t>& into = of_range[r];
    for (const std::vector<uint32_t>& entries : of_block) {
      auto from = std::partition_point(entries.begin(), entries.end(), [&](uint32_t v) { return range_of(v) < r; });
      auto to = std::partition_point(from, entries.end(), [&](uint32_t v) { return range_of(v) <= r; });
      into.insert(into.end(), from, to);
    }
    std::sort(into.begin(), into.end());
  });
  std::vector<std::vector<uint32_t>>().swap(of_block);
  size_t total = 0;
  for (const std::vector<uint32_t>& range : of_range) total += range.size();
  blocks->entries.reserve(total);
  for (std::vector<uint32_t>& range : of_range) {
    blocks->entries.insert(blocks->entries.end(), range.begin(), range.end());
    std::vector<uint32_t>().swap(range);
  }
  out.blocks = std::move(blocks);
}

// threads: how many threads a long text's tokens may be made on.
TokenizedText TokenizeText(std::string_view text, size_t threads = 1) {
  TokenizedText out;
  const bool long_text =
      text.size() >= TextBlocks::kLeast && text.size() < (size_t{1} << 31) && strings::ValidUTF8(text);
  if (long_text) {
    TokenizeInBlocks(text, out, threads);
  } else {
    out.tokens = tokenize(text);
  }
  return out;
}

// The record's list of a text's tokens: each distinct one, in the order it first comes.
std::vector<std::string> ListedTokens(const TokenizedText& t) {
  if (!t.tallied) return uniqueStrings(t.tokens);
  std::vector<std::string> distinct;
  distinct.reserve(t.tally.distinct.size());
  for (const auto& [token, n] : t.tally.distinct) distinct.push_back(token);
  // What uniqueStrings keeps of the tokens in order, it keeps of their first occurrences.
  return uniqueStrings(distinct);
}

// Makes ready what doc adds to a body; its tokens are spent. given, when there, is
// TokenizeText of doc's text, made already by the caller. text, when given, is doc's
// text where doc leaves it to its input (EncodingDocument).
AnalyzedDocument AnalyzeDocument(persistentSearchDocument& doc, std::optional<TokenizedText> given = std::nullopt,
                                 size_t threads = 1, std::optional<std::string_view> given_text = std::nullopt) {
  AnalyzedDocument a;
  const std::string_view text = given_text ? *given_text : std::string_view(doc.search_text);
  TokenizedText tokenized = given ? std::move(*given) : TokenizeText(text);
  std::vector<std::string> text_tokens = std::move(tokenized.tokens);
  a.blocks = std::move(tokenized.blocks);
  // Each distinct token of the text with how many times the text holds it; the top
  // bit marks the tokens the file lists, which are to be every one of them.
  constexpr uint32_t kListed = uint32_t{1} << 31;
  std::unordered_map<std::string_view, uint32_t> counts;
  counts.reserve(doc.tokens.size() + doc.tokens.size() / 2 + 8);
  for (const std::string& t : text_tokens) ++counts[t];
  for (const auto& [t, n] : tokenized.tally.distinct) counts[t] += n;
  size_t listed = 0;
  bool counted = true;
  for (const std::string& token : doc.tokens) {
    auto it = counts.find(token);
    if (it == counts.end()) {
      counted = false;
      break;
    }
    if ((it->second & kListed) == 0) ++listed;
    it->second |= kListed;
  }
  counted = counted && listed == counts.size();
  auto count_of = [&](std::string_view token) -> uint32_t {
    if (!counted) return 0;
    auto it = counts.find(token);
    return it == counts.end() ? 0 : it->second & ~kListed;
  };
  a.keyed.reserve(doc.tokens.size());
  for (std::string& token : doc.tokens) {
    // A list keeps the count of the token that is its key: others that fold to the
    // same key are counted under their own.
    if (OwnFoldKey(token)) {
      const uint32_t n = count_of(token);
      a.keyed.emplace_back(std::move(token), n);
      continue;
    }
    std::string key = TokenFoldKey(token);
    const uint32_t n = count_of(key);
    a.keyed.emplace_back(std::move(key), n);
  }
  a.counted = counted;
  // The blocks say where the text's tokens lie, which the keys say of the text only
  // when its tokens are the listed ones.
  if (!counted) a.blocks = nullptr;
  counts.clear();
  std::vector<std::string>().swap(doc.tokens);
  std::vector<std::string>().swap(text_tokens);
  tokenized.tally = {};
  // A long text's shingles are made in the pieces its tokens were (valid UTF-8, cut
  // on code points), on the threads they were.
  a.shingles = tokenized.ends.size() < 2 ? pairShingleKeys(text, false) : pairShingleKeys(text, tokenized.ends, threads);
  a.shingle_count = static_cast<uint32_t>(a.shingles.size());
  a.valid = strings::ValidUTF8(text);
  a.ascii_tokens_in_text = a.valid && AsciiTokensInText(text);
  return a;
}

// Adds the shingles of a, made ready for the document at place at, to out's lists of
// them (and lets them go).
void AddShingles(ProjectionBody& out, AnalyzedDocument& a, uint32_t at) {
  bool added_shingle = false;
  for (uint64_t key : a.shingles) out.by_shingle.Add(key, added_shingle).Add(at);
  std::vector<uint64_t>().swap(a.shingles);
}

// Adds doc, the next in the file's order, made ready as a, to out. shared, when given,
// holds the same text as doc's and is kept instead. added_keys, when given, is given the
// keys the document is the first to hold, as out holds them, in the order of their places.
// Without with_shingles, the caller adds a's shingles (AddShingles), which touch nothing
// else of out, so that they may be added on another thread meanwhile.
void AddAnalyzedDocument(ProjectionBody& out, persistentSearchDocument& doc, AnalyzedDocument& a,
                         std::shared_ptr<const std::string> shared = nullptr,
                         std::vector<std::string_view>* added_keys = nullptr, bool with_shingles = true) {
  const uint32_t at = static_cast<uint32_t>(out.documents.size());
  // A list's key is a copy made here rather than the token's own string moved in: the
  // tokens are dropped together, and keeping some of them would leave the rest's room
  // scattered between them (or in a helper thread's heap).
  for (const auto& [key, n] : a.keyed) {
    bool added = false;
    const std::string* held = nullptr;
    TokenPostings& list = out.token_lists.Add(key, added, &held);
    if (added && added_keys != nullptr) added_keys->push_back(*held);
    list.Add(at, n);
  }
  std::vector<std::pair<std::string, uint32_t>>().swap(a.keyed);
  if (with_shingles) AddShingles(out, a, at);
  if (!a.valid) out.unaligned.push_back(at);
  if (!a.counted) ++out.uncounted;
  if (a.blocks) out.blocks[at] = std::move(a.blocks);
  out.marks.push_back({.shingle_count = a.shingle_count,
                       .ascii_tokens_in_text = a.ascii_tokens_in_text,
                       .counted_tokens = a.counted,
                       .removed = false,
                       .kind = doc.object_type == "knowledge_item" ? DocumentMarks::Kind::kItem
                               : doc.object_type == "wiki_page"    ? DocumentMarks::Kind::kPage
                                                                   : DocumentMarks::Kind::kOther});
  out.documents.push_back({.object_id = std::move(doc.object_id),
                           .object_type = std::move(doc.object_type),
                           .linked_item_id = std::move(doc.linked_item_id),
                           .search_text = shared ? std::move(shared)
                                                 : std::make_shared<const std::string>(std::move(doc.search_text))});
}

// The threads that make documents ready beside the one adding them in order: the
// machine's cores, at most four. Past that the adding in order, which one thread does,
// is what the rest waits for, and each helper's heap keeps the room of its last batch
// until the work ends.
size_t PreparingWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores == 0 ? 1 : cores, 1, 4);
}

// The documents of a file read in order, decoded one after another and made ready a
// batch at a time on a few threads (tokenizing each text again for its counts is most
// of reading a file), then added to the body in the file's order, so that the body is
// the one a reading of one document after another makes. The helpers allocate only
// what they drop before the batch is added, and a batch is bounded in bytes, so that
// what waits to be added stays a small part of what the body holds.
class DocumentBatches {
 public:
  explicit DocumentBatches(ProjectionBody& body) : body_(body) {}
  // Decodes one document's bytes; false when they do not decode as one.
  bool Add(std::string_view bytes) {
    persistentSearchDocument& doc = pending_.emplace_back();
    if (json::DecodeText(bytes, &doc, kPersistentSearchDocumentFields, "persistentSearchIndex")) return false;
    pending_bytes_ += bytes.size();
    if (pending_bytes_ >= kBatchBytes || pending_.size() >= kBatchDocuments) Flush();
    return true;
  }
  // Prepares what is pending into the body.
  void Flush() {
    const size_t n = pending_.size();
    if (n == 0) return;
    analyzed_.resize(n);
    std::atomic<size_t> next{0};
    auto work = [&]() {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) analyzed_[i] = AnalyzeDocument(pending_[i]);
    };
    const size_t threads = std::min<size_t>(PreparingWorkers(), n);
    {
      std::vector<std::jthread> helpers;
      helpers.reserve(threads - 1);
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
    }
    for (size_t i = 0; i < n; ++i) AddAnalyzedDocument(body_, pending_[i], analyzed_[i]);
    pending_.clear();
    analyzed_.clear();
    pending_bytes_ = 0;
  }

 private:
  // Each batch waits for its longest text, a text of megabytes keeping one helper busy
  // long after the others are done: batches of a few megabytes give them the texts
  // around it meanwhile, and what waits to be added is still a small part of a body
  // of that size (at 256 KiB a batch, reading the file of 1,500 real files took about
  // a third longer). A batch of many short texts is bounded by their number as well,
  // as what each makes ready weighs several times its text.
  static constexpr size_t kBatchBytes = size_t{8} << 20;
  static constexpr size_t kBatchDocuments = 256;
  ProjectionBody& body_;
  std::vector<persistentSearchDocument> pending_;
  std::vector<AnalyzedDocument> analyzed_;
  size_t pending_bytes_ = 0;
};

// Places the documents added to p since it was last ranked in its order: those of a
// file come in that order already, a commit's are sorted and merged in.
void RankDocuments(ProjectionBody& p) {
  const size_t ranked = p.order.size();
  const size_t n = p.documents.size();
  if (ranked == n) return;
  auto before = [&](uint32_t a, uint32_t b) {
    const PreparedDocument& x = p.documents[a];
    const PreparedDocument& y = p.documents[b];
    if (x.object_type != y.object_type) return x.object_type < y.object_type;
    if (x.object_id != y.object_id) return x.object_id < y.object_id;
    return a < b;
  };
  std::vector<uint32_t> added(n - ranked);
  for (size_t i = 0; i < added.size(); ++i) added[i] = static_cast<uint32_t>(ranked + i);
  if (!std::is_sorted(added.begin(), added.end(), before)) std::sort(added.begin(), added.end(), before);
  std::vector<uint32_t> order;
  order.reserve(n);
  std::merge(p.order.begin(), p.order.end(), added.begin(), added.end(), std::back_inserter(order), before);
  p.order = std::move(order);
  p.rank.resize(n);
  for (size_t r = 0; r < n; ++r) p.rank[p.order[r]] = static_cast<uint32_t>(r);
}

// The posting lists grew by doubling: trimmed, they hold what they list. The
// documents are ranked then, as every body is before a search reads it.
void TrimPostings(ProjectionBody& p) {
  p.token_lists.Trim();
  p.by_shingle.Trim();
  RankDocuments(p);
}

// The projection of a file's bytes when they decode as a whole index of version and
// signature (as json::DecodeText of persistentSearchIndex would take them), its
// documents decoded and prepared one at a time instead of all decoded first; null
// otherwise.
std::shared_ptr<PreparedProjection> PrepareBytes(std::string_view bytes, const std::string& signature,
                                                 const ProjectionFileStamp& stamp) {
  // The whole text is checked, and its version and signature read, before any
  // document is prepared.
  persistentSearchIndexHead head;
  if (json::DecodeText(bytes, &head, kPersistentSearchIndexHeadFields, "persistentSearchIndex")) return nullptr;
  if (head.version != kSearchProjectionVersion || head.signature != signature) return nullptr;
  auto out = NewPrepared();
  out->signature = std::move(head.signature);
  out->stamp = stamp;
  json::Tokenizer tok(bytes);
  auto first = tok.Next();
  if (!first || first->kind != json::TokenKind::kBeginObject) return nullptr;
  while (tok.More()) {
    auto key = tok.Next();
    if (!key) return nullptr;
    if (key->text != "documents") {
      if (tok.SkipValue(json::kMaxTokenizerDepth)) return nullptr;
      continue;
    }
    // A later member of the same name stands, as in a whole decoding.
    out = NewPrepared();
    out->signature = signature;
    out->stamp = stamp;
    auto list = tok.Next();
    if (!list) return nullptr;
    if (list->kind == json::TokenKind::kNull) continue;
    if (list->kind != json::TokenKind::kBeginArray) return nullptr;
    DocumentBatches batches(*out->body);
    while (tok.More()) {
      // A document's bytes run from the first byte after the separator to where the
      // tokenizer stops past it.
      size_t from = tok.Offset();
      while (from < bytes.size() && (bytes[from] == ' ' || bytes[from] == '\t' || bytes[from] == '\n' ||
                                     bytes[from] == '\r' || bytes[from] == ',')) {
        ++from;
      }
      if (tok.SkipValue(json::kMaxTokenizerDepth)) return nullptr;
      if (!batches.Add(bytes.substr(from, tok.Offset() - from))) return nullptr;
    }
    batches.Flush();
    if (!tok.Next()) return nullptr;  // the closing bracket
  }
  TrimPostings(*out->body);
  return out;
}

// The end of the JSON object that opens at text[at] (one past its closing brace), for
// an object at most two levels deep as a document is (its tokens a list of strings);
// 0 when text ends first, npos for anything else. Only strings, their escapes and the
// brackets are followed: the object found is decoded whole afterwards. Inside a string
// the next quote is looked for with memchr (a document's text is most of its bytes): it
// closes the string unless an odd run of backslashes stands before it, which escapes it.
size_t DocumentEnd(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '{') return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    if (in_string) {
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      if (quote == nullptr) return 0;
      const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
      // The run of backslashes before the quote lies within the string: it began
      // after the opening quote or after an escaped one.
      size_t run = q;
      while (run > i && text[run - 1] == '\\') --run;
      if ((q - run) % 2 == 0) in_string = false;
      i = q;
      continue;
    }
    const char c = text[i];
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > 2) return std::string_view::npos;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return c == '}' ? i + 1 : std::string_view::npos;
    }
  }
  return 0;
}

// Tests: called by the read the open begins after each piece of the file it read.
std::function<void(const Context&)>& TheReadHook() {
  static std::function<void(const Context&)>* hook = new std::function<void(const Context&)>;
  return *hook;
}

// The projection of the file as its writer writes it (its head for signature, its
// documents with one comma between, "]}" at the end), read a piece at a time, so that
// the file's bytes are never held whole beside the documents prepared from them; null
// for a file of any other shape or one that changed while read, which the whole
// reading then judges, and when ctx (given for the read the open begins) ended before
// the file was all read. Every document is decoded whole on its own, and around them
// stand only the writer's bytes, so what is taken is what a whole decoding takes.
std::shared_ptr<PreparedProjection> PrepareStreamed(Service& service, const std::string& signature,
                                                    const ProjectionFileStamp& stamp, const Context* ctx) {
  auto root = fileutil::Root::Open(service.store().Root(), fileutil::RootLinks::kRefuse);
  if (!root) return nullptr;
  auto file = root->OpenFile(kSearchProjectionFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file) return nullptr;
  auto same = [&]() {
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const ProjectionFileStamp now{.dev = st.st_dev,
                                  .ino = st.st_ino,
                                  .size = st.st_size,
                                  .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                  .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    return now == stamp && now.size <= kMaxSearchProjectionBytes;
  };
  if (!same()) return nullptr;
  persistentSearchIndex empty;
  empty.version = kSearchProjectionVersion;
  empty.signature = signature;
  std::string head;
  if (json::Append(head, empty, kPersistentSearchIndexFields) || !head.ends_with("[]}")) return nullptr;
  head.resize(head.size() - 2);
  constexpr size_t kPiece = size_t{1} << 20;
  std::string buffer;
  size_t at = 0;  // the first byte of buffer not yet taken
  int64_t total = 0;
  bool ended = false;
  // Reads another piece onto what is left of the buffer; false at the file's end, and
  // when ctx ended, which fails the read.
  auto more = [&]() -> bool {
    if (ended) return false;
    if (ctx != nullptr) {
      if (const auto& hook = TheReadHook(); hook && total > 0) hook(*ctx);
      if (ctx->Done()) {
        ended = true;
        total = -1;
        return false;
      }
    }
    buffer.erase(0, at);
    at = 0;
    const size_t had = buffer.size();
    buffer.resize(had + kPiece);
    auto n = file->Read(buffer.data() + had, kPiece);
    buffer.resize(had + (n ? *n : 0));
    if (!n || *n == 0) {
      ended = true;
      return false;
    }
    total += static_cast<int64_t>(*n);
    return total <= kMaxSearchProjectionBytes;
  };
  while (buffer.size() - at < head.size() && more()) {
  }
  if (std::string_view(buffer).substr(at, head.size()) != head) return nullptr;
  at += head.size();
  auto out = NewPrepared();
  out->signature = signature;
  out->stamp = stamp;
  bool first = true;
  DocumentBatches batches(*out->body);
  for (;;) {
    while (buffer.size() - at < 2 && more()) {
    }
    if (at < buffer.size() && buffer[at] == ']') break;
    if (!first) {
      if (at >= buffer.size() || buffer[at] != ',') return nullptr;
      ++at;
    }
    first = false;
    size_t end = 0;
    for (;;) {
      end = DocumentEnd(buffer, at);
      if (end != 0) break;
      if (!more()) return nullptr;
    }
    if (end == std::string_view::npos) return nullptr;
    if (!batches.Add(std::string_view(buffer).substr(at, end - at))) return nullptr;
    at = end;
  }
  batches.Flush();
  while (buffer.size() - at < 3 && more()) {
  }
  if (std::string_view(buffer).substr(at) != "]}" || more() || total != stamp.size || !same()) return nullptr;
  TrimPostings(*out->body);
  return out;
}

// The rewrites of a store's file that searches handed off to run after their answer,
// by store root, and the reads of the file under way (the one the open begins, or a
// search's), one at a time for a root. Whatever reads, replaces or removes the file, or
// looks at the projection held for it, waits for them first, and so finds the file and
// the held projection as the search that followed the commits leaves them, and the
// projection read once rather than by each search that comes while it is read.
struct PendingRewrites {
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, size_t, std::less<>> by_root;
  std::set<std::string, std::less<>> reading;
  // Tests: how many wait for a root now.
  std::map<std::string, size_t, std::less<>> waiting;
};
PendingRewrites& ThePendingRewrites() {
  static PendingRewrites* pending = new PendingRewrites;
  return *pending;
}

void AwaitRewrites(std::string_view root) {
  PendingRewrites& pending = ThePendingRewrites();
  std::unique_lock lock(pending.mu);
  auto idle = [&] { return !pending.by_root.contains(root) && !pending.reading.contains(root); };
  if (idle()) return;
  auto waiting = pending.waiting.emplace(std::string(root), 0).first;
  ++waiting->second;
  pending.done.notify_all();
  pending.done.wait(lock, idle);
  if (--waiting->second == 0) pending.waiting.erase(waiting);
}

// The read of root's file, claimed by one reader while no rewrite or other read of it
// is under way: the others wait for it in AwaitRewrites, and find what it held.
class ReadClaim {
 public:
  // Claims the read; nullopt when another read or a rewrite of root is under way.
  static std::optional<ReadClaim> Of(const std::string& root) {
    PendingRewrites& pending = ThePendingRewrites();
    std::lock_guard lock(pending.mu);
    if (pending.by_root.contains(root) || !pending.reading.insert(root).second) return std::nullopt;
    return ReadClaim(root);
  }
  ReadClaim(ReadClaim&& other) noexcept : root_(std::move(other.root_)) { other.root_.reset(); }
  ReadClaim& operator=(ReadClaim&&) = delete;
  ~ReadClaim() {
    if (!root_) return;
    PendingRewrites& pending = ThePendingRewrites();
    {
      std::lock_guard lock(pending.mu);
      pending.reading.erase(*root_);
    }
    pending.done.notify_all();
  }

 private:
  explicit ReadClaim(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> root_;
};

// The prepared projection of each store root this process searched, while its file
// and signature stay as they were when it was read.
constexpr size_t kHeldProjectionRoots = 4;
struct PreparedCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const PreparedProjection>, std::less<>> by_root;
};
PreparedCache& ThePreparedCache() {
  static PreparedCache* cache = new PreparedCache;
  return *cache;
}

// The projection held for root when it is the one of the file at stamp under
// signature; null otherwise.
std::shared_ptr<const PreparedProjection> HeldForStamp(const std::string& root,
                                                       const ProjectionFileStamp& stamp,
                                                       const std::string& signature) {
  PreparedCache& cache = ThePreparedCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.by_root.find(root);
  if (it == cache.by_root.end() || it->second->stamp != stamp || it->second->signature != signature)
    return nullptr;
  return it->second;
}

// The file of service's store at stamp read and prepared for signature, with what its
// documents are made from, and held; null when it cannot serve, or when ctx (given
// for the read the open begins, which also makes the index of the token keys that
// the first search would) ended first. The caller holds the read's claim.
std::shared_ptr<const PreparedProjection> ReadAndHold(Service& service, const std::string& signature,
                                                      const ProjectionFileStamp& before, const Context* ctx) {
  const std::string& root = service.store().Root();
  const std::string path = searchProjectionPath(service);
  auto ended = [&] { return ctx != nullptr && ctx->Done(); };
  std::shared_ptr<PreparedProjection> prepared = PrepareStreamed(service, signature, before, ctx);
  if (!prepared) {
    GiveBackFreeMemory();
    if (ended()) return nullptr;
    auto bytes = ReadProjectionBytes(service);
    if (!bytes) return nullptr;
    prepared = PrepareBytes(*bytes, signature, before);
  }
  if (!prepared) return nullptr;
  // The file's bytes and each document decoded from them are gone: the pages freed go
  // back to the system instead of staying with the process.
  GiveBackFreeMemory();
  if (ended()) return nullptr;
  StampState(service, *prepared);
  if (prepared->has_state) {
    prepared->dependencies =
        DependenciesOfStore(service, prepared->state_sequence, prepared->state_chain_hash, ctx);
  }
  if (ended()) return nullptr;
  if (ctx != nullptr) {
    (void)KeyRunsOf(*prepared->body);
    // What reading the names and making the index freed is in this thread's arena,
    // where the searches, which allocate in their own, would not take it up again.
    GiveBackFreeMemory();
  }
  // Held only when the file read is the one stamped: a writer that replaced it in
  // between leaves it to be read again by the next search.
  if (StampOf(path) == before) {
    PreparedCache& cache = ThePreparedCache();
    std::lock_guard lock(cache.mu);
    // A process searches one store, or a few: the projections of others it searched
    // once are not kept for good.
    if (cache.by_root.size() >= kHeldProjectionRoots && !cache.by_root.contains(root)) cache.by_root.clear();
    cache.by_root[root] = prepared;
  }
  return prepared;
}

// The projection of service's store when its file is current for signature: the one
// held in memory while the file is the one it was read from, else the file read and
// prepared; null when the file cannot serve. A read under way (the one the open
// began, or another search's) is waited for, and what it held is taken.
std::shared_ptr<const PreparedProjection> CurrentProjection(Service& service, const std::string& signature) {
  const std::string& root = service.store().Root();
  const std::string path = searchProjectionPath(service);
  PreparedCache& cache = ThePreparedCache();
  for (;;) {
    AwaitRewrites(root);
    if (std::shared_ptr<const PreparedProjection> advanced = AdvanceHeld(service, signature)) return advanced;
    const std::optional<ProjectionFileStamp> before = StampOf(path);
    if (!before) {
      std::lock_guard lock(cache.mu);
      auto it = cache.by_root.find(root);
      if (it != cache.by_root.end() && it->second->without_file && it->second->signature == signature)
        return it->second;
      return nullptr;
    }
    if (std::shared_ptr<const PreparedProjection> held = HeldForStamp(root, *before, signature)) return held;
    std::optional<ReadClaim> claim = ReadClaim::Of(root);
    if (!claim) continue;  // another came first: waited for, and looked at again
    if (std::shared_ptr<const PreparedProjection> held = HeldForStamp(root, *before, signature)) return held;
    return ReadAndHold(service, signature, *before, nullptr);
  }
}

// The projection held for service's store while its file is the one it was read from
// (or written as) and its signature is signature; null otherwise. The file is not read.
std::shared_ptr<const PreparedProjection> HeldForFile(Service& service, const std::string& signature) {
  AwaitRewrites(service.store().Root());
  const std::optional<ProjectionFileStamp> now = StampOf(searchProjectionPath(service));
  if (!now) return nullptr;
  PreparedCache& cache = ThePreparedCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.by_root.find(service.store().Root());
  if (it == cache.by_root.end() || it->second->without_file || it->second->stamp != *now ||
      it->second->signature != signature) {
    return nullptr;
  }
  return it->second;
}

// The projection held for service's store without a file, as one too large for its
// file is, while no file stands in its place (whatever its signature); null otherwise.
std::shared_ptr<const PreparedProjection> HeldWithoutFile(Service& service) {
  AwaitRewrites(service.store().Root());
  if (StampOf(searchProjectionPath(service))) return nullptr;
  PreparedCache& cache = ThePreparedCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.by_root.find(service.store().Root());
  if (it == cache.by_root.end() || !it->second->without_file) return nullptr;
  return it->second;
}

// Whether text holds term: glibc's memmem, whose two-way search does not stall on a
// term's first byte being common, as the texts of every document sharing the term's
// shingles are read through.
bool TextContains(std::string_view text, std::string_view term) {
  return ::memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
}

int64_t& TheProjectionWriteLimit() {
  static int64_t limit = kMaxSearchProjectionBytes;
  return limit;
}

// Holds prepared, made by this process from the documents it wrote (stamped with the
// file written) or could not write (without a file), as a file read back would give
// it, so that the next searches pick candidates from it rather than reading the file
// again or each making a full pass. Held only when every text is valid UTF-8, which the
// encoding keeps byte for byte; another is left to the file or to full passes.
void HoldPrepared(Service& service, std::shared_ptr<PreparedProjection> prepared) {
  if (!prepared->body->unaligned.empty()) return;
  TrimPostings(*prepared->body);
  StampState(service, *prepared);
  PreparedCache& cache = ThePreparedCache();
  const std::string& root = service.store().Root();
  std::lock_guard lock(cache.mu);
  if (cache.by_root.size() >= kHeldProjectionRoots && !cache.by_root.contains(root)) cache.by_root.clear();
  cache.by_root[root] = std::move(prepared);
}

// The codes of the pairs and runs of three of [a-z0-9] that key holds, distinct and
// ascending, into codes.
void KeyRunCodes(std::string_view key, std::vector<uint32_t>& codes) {
  codes.clear();
  constexpr size_t kWidth = KeyRunLayer::kWidth;
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    const int a = KeyRunLayer::Rank(key[i]);
    const int b = KeyRunLayer::Rank(key[i + 1]);
    if (a < 0 || b < 0) continue;
    const size_t pair = static_cast<size_t>(a) * kWidth + static_cast<size_t>(b);
    codes.push_back(static_cast<uint32_t>(pair));
    if (i + 2 >= key.size()) continue;
    const int c = KeyRunLayer::Rank(key[i + 2]);
    if (c >= 0) codes.push_back(static_cast<uint32_t>(KeyRunLayer::kPairs + pair * kWidth + static_cast<size_t>(c)));
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

std::atomic<uint64_t>& TheKeysIndexed() {
  static std::atomic<uint64_t> indexed{0};
  return indexed;
}

// The layer of keys, keys[i] being the key at place first + i: each code's keys counted
// first and then placed, the keys in their order, so that each code's come ascending.
std::shared_ptr<const KeyRunLayer> MakeKeyRunLayer(uint32_t first, std::span<const std::string_view> keys) {
  auto out = std::make_shared<KeyRunLayer>();
  out->first = first;
  size_t key_bytes = 0;
  for (std::string_view key : keys) key_bytes += key.size();
  out->bytes.reserve(key_bytes);
  out->ends.reserve(keys.size());
  for (std::string_view key : keys) {
    out->bytes.append(key);
    out->ends.push_back(static_cast<uint32_t>(out->bytes.size()));
  }
  std::vector<uint32_t> codes;
  out->starts.assign(KeyRunLayer::kCodes + 1, 0);
  for (std::string_view key : keys) {
    KeyRunCodes(key, codes);
    for (uint32_t c : codes) ++out->starts[c + 1];
  }
  for (size_t c = 0; c < KeyRunLayer::kCodes; ++c) out->starts[c + 1] += out->starts[c];
  out->places.resize(out->starts.back());
  std::vector<uint32_t> next(out->starts.begin(), out->starts.end() - 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyRunCodes(keys[i], codes);
    for (uint32_t c : codes) out->places[next[c]++] = first + static_cast<uint32_t>(i);
  }
  TheKeysIndexed().fetch_add(keys.size(), std::memory_order_relaxed);
  return out;
}

// The index of every key of p, in one layer.
std::shared_ptr<const TokenKeyRuns> WholeKeyRuns(const ProjectionBody& p) {
  std::vector<std::string_view> keys(p.token_lists.size());
  p.token_lists.EachKey([&](const std::string& key, uint32_t place) { keys[place] = key; });
  auto out = std::make_shared<TokenKeyRuns>();
  out->layers.push_back(MakeKeyRunLayer(0, keys));
  out->of_keys = keys.size();
  return out;
}

// runs with the keys added after those it covers (added[i] at place of_keys + i) in a
// layer of their own, and the newest layers merged while one is at most twice the size
// of the one after it: the layers' sizes then fall by more than half from each to the
// next, so there are few of them, and a key is merged again only as often as the keys
// after it come to outnumber it.
std::shared_ptr<const TokenKeyRuns> FollowKeyRuns(const TokenKeyRuns& runs, std::span<const std::string_view> added) {
  auto out = std::make_shared<TokenKeyRuns>(runs);
  out->layers.push_back(MakeKeyRunLayer(static_cast<uint32_t>(runs.of_keys), added));
  out->of_keys = runs.of_keys + added.size();
  while (out->layers.size() >= 2) {
    const KeyRunLayer& older = *out->layers[out->layers.size() - 2];
    const KeyRunLayer& newer = *out->layers.back();
    if (older.count() > 2 * static_cast<size_t>(newer.count())) break;
    std::vector<std::string_view> keys;
    keys.reserve(older.count() + newer.count());
    for (const KeyRunLayer* layer : {&older, &newer}) {
      for (uint32_t place = layer->first; place < layer->first + layer->count(); ++place) {
        keys.push_back(layer->Key(place));
      }
    }
    std::shared_ptr<const KeyRunLayer> merged = MakeKeyRunLayer(older.first, keys);
    out->layers.pop_back();
    out->layers.back() = std::move(merged);
  }
  return out;
}

// The index of p's token keys: carried from the body p was copied from and followed
// with the keys its commit added, else made whole once (and again should p hold keys it
// does not cover, which a body never comes to, but the index does not trust that).
std::shared_ptr<const TokenKeyRuns> KeyRunsOf(const ProjectionBody& p) {
  std::lock_guard lock(p.key_runs.mu);
  if (!p.key_runs.runs || p.key_runs.runs->of_keys != p.token_lists.size()) p.key_runs.runs = WholeKeyRuns(p);
  return p.key_runs.runs;
}

// Calls each(key, list) for every token key of p holding term, a term of two or more
// ASCII letters and digits, found through runs (an index of p's keys), in the order of
// the keys' places: those of its pair for a term of two, else those holding the term's
// rarest run of three, read through. A key holds a term of two or three exactly when
// it is in the term's own list.
template <typename Each>
void EachKeyHolding(const ProjectionBody& p, const TokenKeyRuns& runs, std::string_view term, Each each) {
  if (term.size() < 2) return;
  auto rank = [&](size_t i) { return static_cast<size_t>(KeyRunLayer::Rank(term[i])); };
  constexpr size_t kWidth = KeyRunLayer::kWidth;
  size_t code = rank(0) * kWidth + rank(1);
  if (term.size() > 2) {
    size_t fewest = 0;
    for (size_t i = 0; i + 2 < term.size(); ++i) {
      const size_t c = KeyRunLayer::kPairs + (rank(i) * kWidth + rank(i + 1)) * kWidth + rank(i + 2);
      size_t n = 0;
      for (const auto& layer : runs.layers) n += layer->Of(c).size();
      if (i == 0 || n < fewest) {
        fewest = n;
        code = c;
      }
    }
  }
  const bool exact = term.size() <= 3;
  for (const auto& layer : runs.layers) {
    for (uint32_t place : layer->Of(code)) {
      const std::string_view key = layer->Key(place);
      if (exact || key.find(term) != std::string_view::npos) each(key, p.token_lists.At(place));
    }
  }
}

// Of docs (ascending), those in every one of lists (each ascending), in order. A
// list is read through once and nothing of it is kept, so that a few documents are
// tested against lists of most of them without copying one.
std::vector<uint32_t> KeepInAll(std::vector<uint32_t> docs, std::span<const Postings* const> lists) {
  for (size_t i = 0; i < lists.size() && !docs.empty(); ++i) {
    size_t at = 0, kept = 0;
    lists[i]->EachWhile([&](uint32_t d) {
      while (at < docs.size() && docs[at] < d) ++at;
      if (at < docs.size() && docs[at] == d) docs[kept++] = docs[at++];
      return at < docs.size();
    });
    docs.resize(kept);
  }
  return docs;
}

// Documents of sorted lists that are in all of them.
std::vector<uint32_t> Intersect(std::vector<const Postings*> lists) {
  if (lists.empty()) return {};
  std::sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->size() < b->size(); });
  std::vector<uint32_t> out;
  out.reserve(lists.front()->size());
  lists.front()->Each([&](uint32_t d) { out.push_back(d); });
  return KeepInAll(std::move(out), std::span<const Postings* const>(lists).subspan(1));
}

// The runs of two or more lower-case ASCII letters and digits in term (at most
// kMaxRuns of them): wherever a text holds term, each run lies inside one of the
// text's tokens, which keep such a run whole in the word it is part of.
constexpr size_t kMaxRuns = 16;
std::vector<std::string_view> AsciiRuns(std::string_view term) {
  std::vector<std::string_view> out;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < term.size() && out.size() < kMaxRuns;) {
    if (!alnum(term[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < term.size() && alnum(term[j])) ++j;
    if (j - i >= 2) out.push_back(term.substr(i, j - i));
    i = j;
  }
  return out;
}

bool WordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Whether the code point of term that ends at (before) or starts at (after) byte at
// ends a word where a text holding term holds it: an ASCII byte other than a letter or
// a digit, or a code point of the two large Han blocks, which the tokenizer takes as
// tokens of their own. Any other code point may belong to the word, and says nothing.
bool HanRune(std::string_view text, size_t at, size_t size) {
  const strings::DecodedRune d = strings::DecodeRune(text, at);
  return d.size == size && ((d.rune >= 0x4E00 && d.rune <= 0x9FFF) || (d.rune >= 0x3400 && d.rune <= 0x4DBF));
}
bool WordEndsBefore(std::string_view term, size_t at) {
  if (at == 0) return false;
  const unsigned char c = static_cast<unsigned char>(term[at - 1]);
  if (c < strings::kRuneSelf) return !WordByte(c);
  size_t from = at - 1;
  while (from > 0 && at - from < 4 && (static_cast<unsigned char>(term[from]) & 0xC0) == 0x80) --from;
  return HanRune(term, from, at - from);
}
bool WordEndsAfter(std::string_view term, size_t at) {
  if (at >= term.size()) return false;
  const unsigned char c = static_cast<unsigned char>(term[at]);
  if (c < strings::kRuneSelf) return !WordByte(c);
  return HanRune(term, at, strings::DecodeRune(term, at).size);
}

// Which keys can hold a run of term (one of AsciiRuns) where a text holds term: a run
// that ends a word of term ends a token of the text, whose fold key then ends with
// the run's bytes (ASCII, which folding keeps), and one that starts a word starts one.
// So a text of "xni halany" can hold "ni halan" only with a token ending "ni" and one
// starting "halan", and a text whose tokens end and start so nowhere is not read.
struct RunPlace {
  bool starts_word = false;
  bool ends_word = false;
  bool Admits(std::string_view key, std::string_view run) const {
    if (starts_word && ends_word) return key == run;
    return (!starts_word || key.starts_with(run)) && (!ends_word || key.ends_with(run));
  }
};
RunPlace PlaceOf(std::string_view term, std::string_view run) {
  const size_t at = static_cast<size_t>(run.data() - term.data());
  return {.starts_word = WordEndsBefore(term, at), .ends_word = WordEndsAfter(term, at + run.size())};
}

// What one search's marking keeps for each document of the projection: held by the
// thread between its searches and set back when a search is done with it (however it
// ends) only where that search set it, so that a search neither allocates nor clears
// anything for the documents it does not visit.
struct MarkScratch {
  std::vector<char> by_doc;        // marked
  std::vector<uint64_t> by_rank;   // marked, a bit by rank
  std::vector<uint32_t> common;    // of the primary query's shingles
  std::vector<uint8_t> in_runs;    // of the term's runs, in turn
  std::vector<uint32_t> marked, touched, in_runs_set;
  bool busy = false;
  void Fit(size_t n) {
    if (by_doc.size() < n) by_doc.resize(n, 0);
    if (by_rank.size() < (n + 63) / 64) by_rank.resize((n + 63) / 64, 0);
    if (common.size() < n) common.resize(n, 0);
    if (in_runs.size() < n) in_runs.resize(n, 0);
  }
  void ClearRuns() {
    for (uint32_t d : in_runs_set) in_runs[d] = 0;
    in_runs_set.clear();
  }
  void Clear(const std::vector<uint32_t>& rank) {
    for (uint32_t d : marked) {
      by_doc[d] = 0;
      by_rank[rank[d] / 64] = 0;
    }
    for (uint32_t d : touched) common[d] = 0;
    ClearRuns();
    marked.clear();
    touched.clear();
  }
};

// The thread's scratch while a search holds it (or one of its own, should the thread
// be holding it already), set back when the lease ends.
class MarkScratchLease {
 public:
  explicit MarkScratchLease(const ProjectionBody& p) : rank_(p.rank) {
    thread_local MarkScratch kept;
    scratch_ = kept.busy ? &own_ : &kept;
    scratch_->busy = true;
    scratch_->Fit(p.documents.size());
  }
  ~MarkScratchLease() {
    scratch_->Clear(rank_);
    scratch_->busy = false;
  }
  MarkScratchLease(const MarkScratchLease&) = delete;
  MarkScratchLease& operator=(const MarkScratchLease&) = delete;
  MarkScratch& operator*() const { return *scratch_; }

 private:
  const std::vector<uint32_t>& rank_;
  MarkScratch own_;
  MarkScratch* scratch_ = nullptr;
};

// The documents a query matches: marked by place, and by rank (their place in the
// order of type and id), so that they are read back in that order without a look at
// those that did not match.
class MatchedDocuments {
 public:
  MatchedDocuments(const ProjectionBody& p, MarkScratch& scratch) : rank_(p.rank), s_(scratch) {}
  bool Has(uint32_t d) const { return s_.by_doc[d] != 0; }
  size_t size() const { return s_.marked.size(); }
  void Add(uint32_t d) {
    if (s_.by_doc[d]) return;
    s_.by_doc[d] = 1;
    s_.marked.push_back(d);
    const uint32_t r = rank_[d];
    s_.by_rank[r / 64] |= uint64_t{1} << (r % 64);
  }
  // Calls each(d) for every marked document in rank order: the few marked by their
  // ranks sorted, many by the bits of every rank.
  template <class F>
  void EachByRank(const ProjectionBody& p, F each) const {
    const size_t words = (p.documents.size() + 63) / 64;
    if (s_.marked.size() * 16 < words) {
      std::vector<uint32_t> ranks;
      ranks.reserve(s_.marked.size());
      for (uint32_t d : s_.marked) ranks.push_back(rank_[d]);
      std::sort(ranks.begin(), ranks.end());
      for (uint32_t r : ranks) each(p.order[r]);
      return;
    }
    for (size_t word = 0; word < words; ++word) {
      for (uint64_t bits = s_.by_rank[word]; bits != 0; bits &= bits - 1) {
        each(p.order[word * 64 + static_cast<size_t>(std::countr_zero(bits))]);
      }
    }
  }

 private:
  const std::vector<uint32_t>& rank_;
  MarkScratch& s_;
};

// Whether a text of shingles distinct shingles that has common of the query's
// query_shingles is close to the query: the arithmetic of shingleSimilarity, so the
// threshold falls where it does there.
bool ReachesSimilarity(uint32_t common, size_t query_shingles, uint32_t shingles) {
  const double similarity =
      static_cast<double>(common) /
      std::sqrt(static_cast<double>(query_shingles) * static_cast<double>(shingles));
  return similarity >= kProjectionSimilarity;
}

// The largest count of a text's own shingles at which all of query_shingles in common
// still reach the threshold. The similarity does not grow with that count (each step
// of its arithmetic is rounded correctly, so none turns the order round), and with
// fewer shingles in common it is lower still: a text of more never reaches it.
uint32_t MostShinglesReaching(size_t query_shingles) {
  const auto all = static_cast<uint32_t>(std::min<size_t>(query_shingles, UINT32_MAX));
  uint32_t low = 0, high = UINT32_MAX;  // low reaches it (or is 0); above high none does
  if (ReachesSimilarity(all, query_shingles, high)) return high;
  while (high - low > 1) {
    const uint32_t mid = low + (high - low) / 2;
    if (ReachesSimilarity(all, query_shingles, mid)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

// Marks the documents the query can match, exactly as a test of each document would
// (one of its tokens among the query's, a term in its text, or its text close to the
// primary query), visiting only the documents that share a token or a shingle.
// scratch.common: for each marked document, how many of the primary query's shingles
// its text holds (counted set when they were counted: not when the query has none);
// of the documents not marked it is kept only for those few enough shingles could
// bring close.
void MarkMatches(const ProjectionBody& p, const ProjectionQuery& query, std::string_view primary,
                 MatchedDocuments& matched, MarkScratch& scratch, bool& counted, size_t& query_shingles) {
  counted = false;
  const size_t n = p.documents.size();
  for (const auto& key : query.token_keys) {
    const TokenPostings* list = p.token_lists.Find(std::string_view(key));
    if (list == nullptr) continue;
    list->Each([&](uint32_t d) { matched.Add(d); });
  }
  if (query.any_blank_term) {
    for (uint32_t d = 0; d < n; ++d) matched.Add(d);
    return;
  }
  for (const std::string& term : query.lowered_terms) {
    const std::vector<uint64_t> keys = pairShingleKeys(term, false);
    auto contains = [&](uint32_t d) {
      if (!matched.Has(d) && TextContains(*p.documents[d].search_text, term)) matched.Add(d);
    };
    // The hashes of the keys that hold each run in its place, for the blocks of the
    // long texts; a run of more keys than looking them up is worth is left out.
    constexpr size_t kMostRunKeys = 4096;
    std::vector<std::vector<uint64_t>> run_hashes;
    std::vector<char> run_too_common;
    // contains, for a long text, read in the blocks where each run's tokens lie (in
    // the block an occurrence starts in or the next, as a term shorter than a block
    // reaches no further).
    auto contains_in_blocks = [&](uint32_t d) {
      if (matched.Has(d)) return;
      auto it = run_hashes.empty() || term.size() >= TextBlocks::kBytes ? p.blocks.end() : p.blocks.find(d);
      if (it == p.blocks.end()) return contains(d);
      const TextBlocks& tb = *it->second;
      const std::string& text = *p.documents[d].search_text;
      const size_t nb = tb.ends.size();
      if (tb.ends.back() != text.size()) return contains(d);
      std::vector<char> may_start(nb, 1), has(nb + 1, 0);
      bool any_run = false;
      for (size_t r = 0; r < run_hashes.size(); ++r) {
        if (run_too_common[r] || run_hashes[r].size() > text.size() / 4096) continue;
        any_run = true;
        std::fill(has.begin(), has.end(), 0);
        for (uint64_t hash : run_hashes[r]) tb.EachBlockOf(hash, [&](uint32_t b) { has[std::min<size_t>(b, nb)] = 1; });
        for (size_t b = 0; b < nb; ++b) may_start[b] = may_start[b] && (has[b] || has[b + 1]);
      }
      if (!any_run) return contains(d);
      for (size_t b = 0; b < nb; ++b) {
        if (!may_start[b]) continue;
        const size_t start = tb.Start(b);
        const size_t end = std::min(text.size(), size_t{tb.ends[b]} + term.size() - 1);
        if (TextContains(std::string_view(text).substr(start, end - start), term)) {
          matched.Add(d);
          return;
        }
      }
    };
    // A text can hold a run of two or more ASCII letters and digits only inside one
    // of its tokens, which keep such a run whole (and a token's fold key keeps its
    // ASCII bytes as they are): only the documents with a token whose key holds each
    // run of the term are read through, of those that hold its shingles, which common
    // pairs of letters make most of the documents.
    // A token that is its own key and holds the whole term, of a text whose such
    // tokens are runs of its bytes, shows that text holds the term without reading it.
    // in_runs: for each document, how many of the runs (in turn) it has a token for.
    const std::vector<std::string_view> runs = AsciiRuns(term);
    const bool whole = runs.size() == 1 && runs.front().size() == term.size();
    std::vector<uint8_t>& in_runs = scratch.in_runs;
    scratch.ClearRuns();
    // A key that holds a run but not in its place (RunPlace) counts only for the
    // documents whose tokens are not their text's, if there are any.
    bool every_run_somewhere = runs.empty();
    if (!runs.empty()) {
      const std::shared_ptr<const TokenKeyRuns> key_runs = KeyRunsOf(p);
      if (!p.blocks.empty()) {
        run_hashes.assign(runs.size(), {});
        run_too_common.assign(runs.size(), 0);
      }
      for (size_t r = 0; r < runs.size(); ++r) {
        const RunPlace place = PlaceOf(term, runs[r]);
        EachKeyHolding(p, *key_runs, runs[r], [&](std::string_view key, const TokenPostings& list) {
          const bool own = whole && OwnFoldKey(key);
          const bool placed = place.Admits(key, runs[r]);
          if (placed && !run_hashes.empty() && !run_too_common[r]) {
            if (run_hashes[r].size() < kMostRunKeys) {
              run_hashes[r].push_back(KeyHash(key));
            } else {
              run_too_common[r] = 1;
              std::vector<uint64_t>().swap(run_hashes[r]);
            }
          }
          if (!placed && p.uncounted == 0) return;
          list.Each([&](uint32_t d) {
            if (!placed && p.marks[d].counted_tokens) return;
            if (in_runs[d] == r) {
              if (r == 0) scratch.in_runs_set.push_back(d);
              in_runs[d] = static_cast<uint8_t>(r + 1);
            }
            if (own && p.marks[d].ascii_tokens_in_text) matched.Add(d);
          });
        });
      }
    }
    const uint8_t every_run = static_cast<uint8_t>(runs.size());
    for (uint32_t d : scratch.in_runs_set) every_run_somewhere = every_run_somewhere || in_runs[d] == every_run;
    if (keys.empty() || !strings::ValidUTF8(term)) {
      for (uint32_t d = 0; d < n; ++d) contains(d);
      continue;
    }
    // Text holding the term holds each of its shingles.
    std::vector<const Postings*> lists;
    bool absent = false;
    for (uint64_t key : keys) {
      const Postings* list = p.by_shingle.Find(key);
      if (list == nullptr) {
        absent = true;
        break;
      }
      lists.push_back(list);
    }
    // No document has a token for every run: none holds the term, and its shingles'
    // lists, which common pairs of letters make long, are not read.
    if (!absent && every_run_somewhere) {
      if (runs.empty()) {
        for (uint32_t d : Intersect(std::move(lists))) contains_in_blocks(d);
      } else {
        // Only the documents with a token for every run can hold the term: they are
        // few beside the documents of its shingles, so those lists are walked for
        // them alone rather than copied and intersected whole.
        std::vector<uint32_t> with_runs;
        for (uint32_t d : scratch.in_runs_set) {
          if (in_runs[d] == every_run) with_runs.push_back(d);
        }
        std::sort(with_runs.begin(), with_runs.end());
        for (uint32_t d : KeepInAll(std::move(with_runs), lists)) contains_in_blocks(d);
      }
    }
    // Texts that are not valid UTF-8 are read through whatever their tokens.
    for (uint32_t d : p.unaligned) contains(d);
  }
  const std::vector<uint64_t> q = pairShingleKeys(primary, true);
  query_shingles = q.size();
  if (q.empty()) return;
  counted = true;
  std::vector<uint32_t>& common = scratch.common;
  std::vector<uint32_t>& touched = scratch.touched;
  // A document can come close to the query only with few shingles of its own: with
  // all of the query's in common its similarity falls as its own count grows, and
  // past the largest count that still reaches the threshold none of those it has
  // brings it there. Of the others only the marked ones are counted, whose overlap
  // their scores read.
  const uint32_t most_shingles = MostShinglesReaching(q.size());
  for (uint64_t key : q) {
    const Postings* list = p.by_shingle.Find(key);
    if (list == nullptr) continue;
    list->Each([&](uint32_t d) {
      if (p.marks[d].shingle_count > most_shingles && !matched.Has(d)) return;
      if (common[d]++ == 0) touched.push_back(d);
    });
  }
  for (uint32_t d : touched) {
    if (matched.Has(d)) continue;
    if (ReachesSimilarity(common[d], q.size(), p.marks[d].shingle_count)) matched.Add(d);
  }
}

// Removes the file, as a writer does when its own encoding may not be written.
void DropProjectionFile(Service& service) { (void)purgeManagedSearchProjection(service); }

}  // namespace

const std::vector<std::string>& searchableObjectTypes() {
  static const std::vector<std::string> types = {"source",        "snapshot",         "knowledge_item",
                                                 "wiki_page",     "claim",            "evidence_span",
                                                 "knowledge_schema", "deletion_job", "alias_rule"};
  return types;
}

std::string searchProjectionPath(Service& service) {
  return service.store().Root() + "/" + std::string(kSearchProjectionFile);
}

namespace {

// The signature and watermark of a store's state, kept for the commit chain they were
// computed on: the chain's hash fixes every manifest and so every pointer, and each
// search asks for both (the watermark twice), which would otherwise list and hash
// every searchable pointer of the store.
// The text the signature hashes, a line "type NUL id NUL hash LF" for each searchable
// pointer in the order the store lists them (by type, then id, in byte order), with
// where each line begins and its pointer's sequence: kept with the digest, so that the
// digest of a later state is made from what its commits changed (PointersSince)
// instead of from every pointer listed and written out again. No searchable type's
// name begins another's, so the lines' order is their "type NUL id" keys' byte order.
struct DigestLines {
  std::string text;
  std::vector<size_t> starts;
  std::vector<uint64_t> sequences;
  // False when an id holds the separator, whose line would read as another's key: the
  // next state's lines are then written out whole again.
  bool followable = true;

  size_t size() const { return starts.size(); }
  std::string_view Line(size_t i) const {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    return std::string_view(text).substr(starts[i], end - starts[i]);
  }
  // The line's "type NUL id".
  std::string_view Key(size_t i) const {
    const std::string_view line = Line(i);
    return line.substr(0, line.find('\0', line.find('\0') + 1));
  }
  void Add(std::string_view type, std::string_view id, std::string_view hash, uint64_t sequence) {
    starts.push_back(text.size());
    sequences.push_back(sequence);
    text += type;
    text += '\0';
    text += id;
    text += '\0';
    text += hash;
    text += '\n';
  }
  void AddLine(const DigestLines& from, size_t i) {
    starts.push_back(text.size());
    sequences.push_back(from.sequences[i]);
    text += from.Line(i);
  }
};

// The signature and watermark of a store's state, kept for the commit chain they were
// computed on: the chain's hash fixes every manifest and so every pointer, and each
// search asks for both (the watermark twice), which would otherwise list and hash
// every searchable pointer of the store.
struct SearchableDigest {
  uint64_t sequence = 0;
  std::string chain_hash;
  std::string signature;
  uint64_t watermark = 0;
  std::shared_ptr<const DigestLines> lines;
};
struct DigestCache {
  std::mutex mu;
  std::map<std::string, SearchableDigest, std::less<>> by_root;
};
DigestCache& TheDigests() {
  static DigestCache* cache = new DigestCache;
  return *cache;
}

// The lines of the state of status made from old's, the lines of the state at (sequence,
// chain_hash), and the changes of the commits since; null when the store cannot say
// them for every searchable type, or moved on from status meanwhile. old itself when
// no commit since changed a searchable pointer.
std::shared_ptr<const DigestLines> LinesSince(Store& store, const std::shared_ptr<const DigestLines>& old,
                                              uint64_t sequence, const std::string& chain_hash,
                                              const StoreStatus& status) {
  struct Change {
    std::string key;
    const ObjectPointer* now = nullptr;  // null: purged
  };
  std::vector<Store::PointerChanges> all;
  std::vector<Change> changes;
  for (const std::string& type : searchableObjectTypes()) {
    Store::PointerChanges& c = all.emplace_back(store.PointersSince(type, sequence, chain_hash));
    if (c.whole || c.sequence != status.sequence || c.chain_hash != status.chain_hash) return nullptr;
  }
  for (size_t t = 0; t < all.size(); ++t) {
    const std::string& type = searchableObjectTypes()[t];
    auto key = [&](std::string_view id) { return type + '\0' + std::string(id); };
    for (const ObjectPointer& p : all[t].changed) changes.push_back({key(p.id), &p});
    for (const std::string& id : all[t].purged) changes.push_back({key(id), nullptr});
  }
  if (changes.empty()) return old;
  for (const Change& c : changes) {
    if (std::count(c.key.begin(), c.key.end(), '\0') != 1) return nullptr;  // as DigestLines::followable
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.key < b.key; });
  auto out = std::make_shared<DigestLines>();
  out->text.reserve(old->text.size() + changes.size() * 96);
  out->starts.reserve(old->size() + changes.size());
  out->sequences.reserve(old->size() + changes.size());
  size_t i = 0;
  auto add = [&](const Change& c) {
    if (c.now != nullptr) out->Add(c.now->type, c.now->id, c.now->object_hash, c.now->sequence);
  };
  for (const Change& c : changes) {
    while (i < old->size() && old->Key(i) < c.key) out->AddLine(*old, i++);
    if (i < old->size() && old->Key(i) == c.key) ++i;  // replaced, or gone when purged
    add(c);
  }
  while (i < old->size()) out->AddLine(*old, i++);
  return out;
}

Result<SearchableDigest> DigestOf(Service& service) {
  const StoreStatus status = service.store().Status();
  DigestCache& cache = TheDigests();
  std::optional<SearchableDigest> before;  // of an earlier state of the same store
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.by_root.find(status.root); it != cache.by_root.end()) {
      if (it->second.sequence == status.sequence && it->second.chain_hash == status.chain_hash) return it->second;
      if (it->second.lines && it->second.lines->followable) before = it->second;
    }
  }
  SearchableDigest digest;
  digest.sequence = status.sequence;
  digest.chain_hash = status.chain_hash;
  if (before)
    digest.lines = LinesSince(service.store(), before->lines, before->sequence, before->chain_hash, status);
  if (digest.lines && digest.lines == before->lines) {
    // No searchable pointer changed: the same signature and watermark.
    digest.signature = before->signature;
    digest.watermark = before->watermark;
  } else {
    if (!digest.lines) {
      std::vector<ObjectPointer> pointers = TRY(SearchablePointers(service));
      auto lines = std::make_shared<DigestLines>();
      lines->starts.reserve(pointers.size());
      lines->sequences.reserve(pointers.size());
      for (const ObjectPointer& p : pointers) {
        lines->Add(p.type, p.id, p.object_hash, p.sequence);
        if (p.id.find('\0') != std::string::npos) lines->followable = false;
      }
      digest.lines = std::move(lines);
    }
    for (uint64_t sequence : digest.lines->sequences) digest.watermark = std::max(digest.watermark, sequence);
    digest.signature = hashBytes(digest.lines->text);
  }
  // The state may have moved on while the pointers were listed: kept only when the
  // chain is still the one asked first.
  const StoreStatus after = service.store().Status();
  if (after.sequence == status.sequence && after.chain_hash == status.chain_hash) {
    std::lock_guard lock(cache.mu);
    if (cache.by_root.size() >= kHeldProjectionRoots && !cache.by_root.contains(status.root)) cache.by_root.clear();
    cache.by_root[status.root] = digest;
  }
  return digest;
}

uint64_t SourceKey(std::string_view id) { return std::hash<std::string_view>{}(id); }

void StampState(Service& service, PreparedProjection& p) {
  Store& store = service.store();
  const StoreStatus status = store.Status();
  auto digest = DigestOf(service);
  if (!digest || digest->signature != p.signature || digest->sequence != status.sequence ||
      digest->chain_hash != status.chain_hash) {
    return;
  }
  auto sources = store.ListPointers(std::vector<std::string>{"source"});
  if (!sources) return;
  const StoreStatus after = store.Status();
  if (after.sequence != status.sequence || after.chain_hash != status.chain_hash) return;
  auto keys = std::make_shared<std::vector<uint64_t>>();
  keys->reserve(sources->size());
  for (const ObjectPointer& s : *sources) keys->push_back(SourceKey(s.id));
  std::sort(keys->begin(), keys->end());
  p.has_state = true;
  p.state_sequence = status.sequence;
  p.state_chain_hash = status.chain_hash;
  p.source_keys = std::move(keys);
}

// The file's first bytes as its writer writes them for signature: up to and with the
// bracket that opens its documents.
std::optional<std::string> ProjectionHead(const std::string& signature) {
  persistentSearchIndex empty;
  empty.version = kSearchProjectionVersion;
  empty.signature = signature;
  std::string head;
  if (json::Append(head, empty, kPersistentSearchIndexFields) || !head.ends_with("[]}")) return std::nullopt;
  head.resize(head.size() - 2);
  return head;
}

// The type and id of a document's bytes in the file: read from the writer's first two
// members when they hold no escape, else decoded.
std::optional<std::pair<std::string, std::string>> RecordKey(std::string_view record) {
  constexpr std::string_view kID = "{\"objectId\":\"", kType = "\",\"objectType\":\"";
  if (record.starts_with(kID)) {
    const size_t id_end = record.find('"', kID.size());
    if (id_end != std::string_view::npos && record.substr(id_end).starts_with(kType)) {
      const size_t type_from = id_end + kType.size();
      const size_t type_end = record.find('"', type_from);
      const std::string_view id = record.substr(kID.size(), id_end - kID.size());
      if (type_end != std::string_view::npos && id.find('\\') == std::string_view::npos) {
        const std::string_view type = record.substr(type_from, type_end - type_from);
        if (type.find('\\') == std::string_view::npos) return std::pair{std::string(type), std::string(id)};
      }
    }
  }
  persistentSearchDocument doc;
  if (json::DecodeText(record, &doc, kPersistentSearchDocumentFields, "persistentSearchIndex")) return std::nullopt;
  return std::pair{std::move(doc.object_type), std::move(doc.object_id)};
}

// The documents a commit changed, for the file: those to leave out (by type and id)
// and the encoded ones to put in, in the file's order.
struct FileChanges {
  std::set<std::pair<std::string, std::string>> drop;
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> add;
};

// Writes held's file again under signature: each of its documents' bytes as they are
// (but those changes drops), with the documents changes adds in their places, behind
// the head of the new signature, through a temporary file renamed over it, so that a
// writer killed meanwhile leaves the old file (outdated, so ignored) or the new one.
// The stamp of the file written; nullopt when the file held is not the one there, is
// not as its writer writes it, or the new one would be over the size limit.
std::optional<ProjectionFileStamp> RewriteFile(const std::string& store_root, const std::string& path,
                                               const PreparedProjection& held, const std::string& signature,
                                               const FileChanges& changes) {
  const std::optional<std::string> old_head = ProjectionHead(held.signature);
  const std::optional<std::string> new_head = ProjectionHead(signature);
  if (!old_head || !new_head) return std::nullopt;
  auto root = fileutil::Root::Open(store_root, fileutil::RootLinks::kRefuse);
  if (!root) return std::nullopt;
  auto old = root->OpenFile(kSearchProjectionFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!old) return std::nullopt;
  auto same = [&]() {
    struct stat st {};
    if (::fstat(old->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const ProjectionFileStamp now{.dev = st.st_dev,
                                  .ino = st.st_ino,
                                  .size = st.st_size,
                                  .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                  .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    return now == held.stamp;
  };
  if (!same()) return std::nullopt;
  const Error kNotAsWritten = Error::New("search projection not as its writer writes it");
  auto file = fileutil::PreparedAtomicWrite::PrepareStreamed(
      path, 0600, [&](const fileutil::PreparedAtomicWrite::Writer& write) -> Error {
        constexpr size_t kPiece = size_t{1} << 20;
        const int64_t limit = TheProjectionWriteLimit();
        std::string buffer, out;
        size_t at = 0;
        int64_t read_total = 0, written = 0;
        bool ended = false;
        Error failed;
        auto more = [&]() -> bool {
          if (ended || failed) return false;
          buffer.erase(0, at);
          at = 0;
          const size_t had = buffer.size();
          buffer.resize(had + kPiece);
          auto n = old->Read(buffer.data() + had, kPiece);
          buffer.resize(had + (n ? *n : 0));
          if (!n) failed = n.error();
          if (!n || *n == 0) {
            ended = true;
            return false;
          }
          read_total += static_cast<int64_t>(*n);
          return true;
        };
        auto flush = [&](bool last) -> Error {
          if (!last && out.size() < kPiece) return Error();
          written += static_cast<int64_t>(out.size());
          if (written > limit) return Error::New("search projection over its size limit");
          Error err = write(out);
          out.clear();
          return err;
        };
        bool first_out = true;
        auto put = [&](std::string_view record) -> Error {
          if (!first_out) out += ',';
          first_out = false;
          out += record;
          return flush(false);
        };
        size_t next_add = 0;
        while (buffer.size() - at < old_head->size() && more()) {
        }
        if (std::string_view(buffer).substr(at, old_head->size()) != *old_head) return kNotAsWritten;
        at += old_head->size();
        out = *new_head;
        if (changes.drop.empty() && changes.add.empty()) {
          // No document changed: the rest of the file as it is, checked as a whole
          // when the projection was read or written.
          do {
            out.append(buffer, at, std::string::npos);
            at = buffer.size();
            TRY(flush(false));
          } while (more());
          if (failed || read_total != held.stamp.size || !same()) return failed ? failed : kNotAsWritten;
          return flush(true);
        }
        bool first = true;
        for (;;) {
          while (buffer.size() - at < 2 && more()) {
          }
          if (at < buffer.size() && buffer[at] == ']') break;
          if (!first) {
            if (at >= buffer.size() || buffer[at] != ',') return kNotAsWritten;
            ++at;
          }
          first = false;
          size_t end = 0;
          for (;;) {
            end = DocumentEnd(buffer, at);
            if (end != 0) break;
            if (!more()) return failed ? failed : kNotAsWritten;
          }
          if (end == std::string_view::npos) return kNotAsWritten;
          const std::string_view record = std::string_view(buffer).substr(at, end - at);
          const auto key = RecordKey(record);
          if (!key) return kNotAsWritten;
          for (; next_add < changes.add.size() && changes.add[next_add].first < *key; ++next_add) {
            TRY(put(changes.add[next_add].second));
          }
          if (!changes.drop.contains(*key)) TRY(put(record));
          at = end;
        }
        for (; next_add < changes.add.size(); ++next_add) TRY(put(changes.add[next_add].second));
        while (buffer.size() - at < 3 && more()) {
        }
        if (std::string_view(buffer).substr(at) != "]}" || more() || failed || read_total != held.stamp.size ||
            !same()) {
          return failed ? failed : kNotAsWritten;
        }
        out += "]}";
        return flush(true);
      });
  if (!file || file->Commit()) return std::nullopt;
  return StampOf(path);
}

// A document on its way into the file and the held projection, in three steps: its
// text screened (ScreenDocument), on the writer's thread and in the file's order, as
// the classifier and the byte-clear observer are the service's own and see one text
// at a time as ever; its record encoded and made ready (EncodeScreened), which reads
// nothing but the document and so runs on any thread; and then added to the body
// (AddEncoded), in the file's order, so that the body and the bytes are those one
// document after another gives.
struct EncodingDocument {
  persistentSearchDocument record;
  bool redacted = false;
  bool encoded = false;
  // Where the screening left the text as it was and the held projection keeps the
  // input's own, the record's text is left empty and read from the input: a copy of
  // every text would be made for the file's bytes alone.
  std::optional<std::string_view> input_text;
  std::string bytes;  // the record as the file holds it
  AnalyzedDocument analyzed;
  std::string_view Text() const { return input_text ? *input_text : std::string_view(record.search_text); }
};

// RedactedText of text as redactProtectedSearchProjectionObserved gives it, but for a
// text with nothing redacted when copy_unchanged is false: its text is left empty.
RedactedText RedactObserved(std::string_view text, const SensitiveTextClassifier& classify,
                            const ByteClearObserver& observer, bool copy_unchanged);

// False when the text cannot be screened.
bool ScreenDocument(Service& service, const ProjectionInput& doc, EncodingDocument& out) {
  const SensitiveTextClassifier& classify = service.hooks().classify_sensitive_text;
  // The input's own text serves unless the held projection is to keep a copy.
  const bool input_serves = doc.held_text != nullptr && doc.held_text->data() == doc.search_text.data() &&
                            doc.held_text->size() == doc.search_text.size();
  RedactedText redacted = RedactObserved(doc.search_text, classify, service.byteClearObserver, !input_serves);
  if (redacted.err) return false;
  out.record.object_id = std::string(doc.object_id);
  out.record.object_type = std::string(doc.object_type);
  if (!redacted.redacted) out.record.object_hash = std::string(doc.object_hash);
  out.record.linked_item_id = std::string(doc.linked_item_id);
  out.record.search_text = std::move(redacted.text);
  out.redacted = redacted.redacted;
  if (!redacted.redacted && input_serves) {
    out.input_text = doc.search_text;
    std::string().swap(out.record.search_text);  // a span found but none redacted
  }
  return true;
}

// The record's bytes, encoded with its text left empty, with text put in its place as
// json::Append writes a text: the same bytes as the record holding text would give.
// False when the empty text is not found, which a record as encoded always holds.
bool PutText(std::string& bytes, std::string_view text) {
  // Inside a string of the record a quote is escaped, so a quote after a comma is
  // the one that begins a key.
  constexpr std::string_view kEmptyText = ",\"searchText\":\"\"";
  const size_t at = bytes.find(kEmptyText);
  if (at == std::string::npos) return false;
  const size_t value = at + kEmptyText.size() - 2;
  std::string out;
  out.reserve(bytes.size() + text.size() + text.size() / 8 + 16);
  out.append(bytes, 0, value);
  AppendJsonString(out, text);
  out.append(bytes, value + 2);
  bytes = std::move(out);
  return true;
}

// False when the record cannot be encoded.
// threads: how many threads a long text's work may be shared by.
bool EncodeScreened(EncodingDocument& d, size_t threads = 1) {
  const std::string_view text = d.Text();
  TokenizedText tokenized = TokenizeText(text, threads);
  d.record.tokens = ListedTokens(tokenized);
  if (json::Append(d.bytes, d.record, kPersistentSearchDocumentFields)) return false;
  if (d.input_text && !PutText(d.bytes, text)) return false;
  d.analyzed = AnalyzeDocument(d.record, std::move(tokenized), threads, d.input_text);
  d.encoded = true;
  return true;
}

// added_keys as AddAnalyzedDocument's; doc is the input d was screened from.
void AddEncoded(ProjectionBody& body, EncodingDocument& d, const ProjectionInput& doc,
                std::vector<std::string_view>* added_keys = nullptr, bool with_shingles = true) {
  AddAnalyzedDocument(body, d.record, d.analyzed, d.redacted ? nullptr : doc.held_text, added_keys, with_shingles);
}

// Runs beside() on a thread of its own while run() runs on this one, and returns once
// both are done; on this thread alone when no thread can be started. A throw from
// either is thrown again here once both are done.
template <class B, class R>
void RunBeside(const B& beside, const R& run) {
  std::exception_ptr beside_failed;
  {
    std::optional<std::jthread> side;
    try {
      side.emplace([&] {
        try {
          beside();
        } catch (...) {
          beside_failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      beside();
    }
    run();  // a throw here still joins the side thread first
  }
  if (beside_failed) std::rethrow_exception(beside_failed);
}

// One thread, for the length of a piece of work, that runs the jobs handed to it one
// at a time in the order they are handed: what a job allocates and frees again stays
// in one of glibc's heaps, which the next job takes again, where a thread for each
// job would leave it in several, to be held by the process beside the rest.
class SerialWorker {
 public:
  SerialWorker() {
    try {
      thread_.emplace([this] { Loop(); });
    } catch (const std::system_error&) {
      // Each job runs on the thread that hands it, then.
    }
  }
  ~SerialWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.reset();  // the job handed last is run first
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Runs job on the worker's thread (here when it has none); Wait waits for it.
  void Start(std::function<void()> job) {
    if (!thread_) {
      try {
        job();
      } catch (...) {
        failed_ = std::current_exception();
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      job_ = std::move(job);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits for the job handed last, and throws again what it threw.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_; });
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ || stopping_; });
      if (!pending_) return;
      std::function<void()> job = std::move(job_);
      lock.unlock();
      std::exception_ptr failed;
      try {
        job();
      } catch (...) {
        failed = std::current_exception();
      }
      job = nullptr;
      lock.lock();
      failed_ = failed;
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  bool stopping_ = false;
  std::exception_ptr failed_;
  std::optional<std::jthread> thread_;  // last: stopped before the rest goes
};

// A copy of held's body with the documents of items and pages (by id) marked removed
// and docs, made again for them, prepared in after them, into body; and what the file
// is to drop and add for them, in the file's order: false when a text cannot be
// screened or encoded, or is not valid UTF-8 (held only while every text is, as a
// projection made whole is).
bool ReplaceDocuments(Service& service, const PreparedProjection& held, const std::set<std::string>& items,
                      const std::set<std::string>& pages, const CandidateDocuments& docs,
                      std::shared_ptr<ProjectionBody>& body, FileChanges& file) {
  auto out = std::make_shared<ProjectionBody>(*held.body);
  const size_t keys_before = out->token_lists.size();
  std::vector<std::string_view> added_keys;  // in out's table of tokens
  for (size_t d = 0; d < out->documents.size(); ++d) {
    const PreparedDocument& doc = out->documents[d];
    if (out->marks[d].removed) continue;
    const bool replaced = doc.object_type == "knowledge_item" ? items.contains(doc.object_id)
                          : doc.object_type == "wiki_page"    ? pages.contains(doc.object_id)
                                                              : false;
    if (!replaced) continue;
    out->marks[d].removed = true;
    ++out->removed;
  }
  for (const std::string& id : items) file.drop.emplace("knowledge_item", id);
  for (const std::string& id : pages) file.drop.emplace("wiki_page", id);
  // The documents made again are each tokenized, encoded and made ready on the
  // machine's cores, in batches bounded as the file's read bounds them, and added in
  // order: as a full pass makes each one, which for the documents of a source's
  // many items (a file captured again) was most of the first search after it.
  constexpr size_t kBatchBytes = size_t{8} << 20;
  constexpr size_t kBatchDocuments = 256;
  std::vector<EncodingDocument> batch;
  for (size_t from = 0; from < docs.documents.size();) {
    batch.clear();
    size_t bytes = 0;
    size_t to = from;
    for (; to < docs.documents.size() && batch.size() < kBatchDocuments && bytes < kBatchBytes; ++to) {
      const searchDocument& d = docs.documents[to];
      const ProjectionInput in{.object_id = d.object_id,
                               .object_type = d.object_type,
                               .object_hash = d.stored.object_hash,
                               .search_text = *d.text->search_text,
                               .linked_item_id = d.Item().id,
                               .held_text = d.text->search_text};
      if (!ScreenDocument(service, in, batch.emplace_back())) return false;
      bytes += in.search_text.size();
    }
    std::atomic<size_t> next{0};
    auto work = [&]() {
      for (size_t i = next.fetch_add(1); i < batch.size(); i = next.fetch_add(1)) EncodeScreened(batch[i]);
    };
    // A thread of its own only for a batch worth one.
    constexpr size_t kThreadBytes = size_t{64} << 10;
    const size_t threads = bytes < kThreadBytes ? 1 : std::min(PreparingWorkers(), batch.size());
    {
      std::vector<std::jthread> helpers;
      helpers.reserve(threads - 1);
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      EncodingDocument& e = batch[i];
      if (!e.encoded) return false;
      const searchDocument& d = docs.documents[from + i];
      AddAnalyzedDocument(*out, e.record, e.analyzed, e.redacted ? nullptr : d.text->search_text, &added_keys);
      file.add.push_back({{d.object_type, d.object_id}, std::move(e.bytes)});
    }
    from = to;
  }
  if (!out->unaligned.empty()) return false;
  // The index of the keys' runs carried from held's body follows the keys the new
  // documents added, rather than being made again whole by the next search.
  {
    std::lock_guard lock(out->key_runs.mu);
    std::shared_ptr<const TokenKeyRuns>& runs = out->key_runs.runs;
    if (runs && runs->of_keys == keys_before && keys_before + added_keys.size() == out->token_lists.size()) {
      if (!added_keys.empty()) runs = FollowKeyRuns(*runs, added_keys);
    } else {
      runs = nullptr;
    }
  }
  // added_keys, which point into the newest layer of places, are spent.
  out->token_lists.Settle();
  out->by_shingle.Settle();
  RankDocuments(*out);
  std::sort(file.add.begin(), file.add.end());
  body = std::move(out);
  return true;
}

// The documents of the items a commit changed (changed, still live; purged, gone)
// made again into a copy of held's body, as a full pass would make them, and what
// the file is to drop and add for them: false when that cannot be done exactly. An
// item's document is made from the item, the sources and PDF snapshots it names, the
// barrier and the pages that share its sources; with no page in the store and those
// others unchanged, nothing but the item's own document changes with it.
bool ApplyItems(Service& service, const PreparedProjection& held, std::vector<std::string> changed,
                const std::vector<std::string>& purged, std::shared_ptr<ProjectionBody>& body, FileChanges& file) {
  if (!service.hooks().classify_sensitive_text) return false;
  auto pages = service.store().ListPointers(std::vector<std::string>{"wiki_page"});
  if (!pages || !pages->empty()) return false;
  // Replaced documents stay as removed ones: past a quarter of them, a full pass makes
  // the projection compact again.
  if (held.body->removed + changed.size() + purged.size() > held.body->documents.size() / 4 + 16) return false;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  SearchCandidates named;
  named.usable = true;
  named.ids["knowledge_item"] = changed;
  named.ids["wiki_page"];
  SearchRequest every;
  every.scope = std::string(kScopeAllKnowledge);
  every.include_conflicted = true;
  auto docs = buildCandidateDocuments(service, every, named);
  if (!docs) return false;
  std::set<std::string> gone(changed.begin(), changed.end());
  gone.insert(purged.begin(), purged.end());
  return ReplaceDocuments(service, held, gone, {}, *docs, body, file);
}

// The documents a commit changed, found through what held's documents were made
// from, made again into a copy of held's body as a full pass would make them, with
// what the file is to drop and add and what the next documents are made from: false
// when that cannot be done exactly, or when so many documents change that a full
// pass is as cheap and makes the projection compact again.
//
// A commit changes the documents that name what it changed: an item's own, and the
// pages of its sources (a page stands for the last item of its source); a page's
// own, and the items of its sources (left to the page); a claim's pages; a source's
// items and the pages of claims of it (its authorisation, text quality and metadata);
// a PDF snapshot's source's; the objects entering or leaving the deletion barrier and
// what names them. A schema changes every page, which are rebuilt; an item's or a
// page's document never reads the schema otherwise. A purged snapshot no longer says
// its source: as snapshots matter only to a PDF source's text quality, the documents
// of every PDF source are made again.
bool FollowDependencies(Service& service, const PreparedProjection& held,
                        const std::map<std::string, Store::PointerChanges>& changes,
                        std::shared_ptr<const HeldDependencies>& dependencies_out,
                        std::shared_ptr<ProjectionBody>& body, FileChanges& file) {
  if (!service.hooks().classify_sensitive_text || !held.dependencies) return false;
  Store& store = service.store();
  // What the documents name is copied only when a commit changes it.
  bool names_change = false;
  for (const char* type : {"knowledge_item", "wiki_page", "claim", "deletion_job"}) {
    names_change = names_change || changes.contains(type);
  }
  const auto snapshot_changes = changes.find("snapshot");
  const bool snapshot_purged = snapshot_changes != changes.end() && !snapshot_changes->second.purged.empty();
  // The PDF sources are followed once known, and read from the store when a purged
  // snapshot asks for them before they are.
  names_change = names_change || snapshot_purged || (changes.contains("source") && held.dependencies->pdf_sources);
  std::shared_ptr<HeldDependencies> changed_names = names_change ? NamesOver(held.dependencies) : nullptr;
  const HeldDependencies* next = changed_names ? changed_names.get() : held.dependencies.get();
  std::set<std::string> items, pages;  // the documents to make again
  std::set<std::string> sources, sources_of_pages, sources_of_items, claims, barrier_changed;
  bool every_page = false;
  auto ids_of = [](const Store::PointerChanges& c) {
    std::set<std::string> ids(c.purged.begin(), c.purged.end());
    for (const ObjectPointer& p : c.changed) ids.insert(p.id);
    return ids;
  };
  for (const auto& [type, c] : changes) {
    if (type == "evidence_span" || type == "alias_rule") continue;
    if (type == "source") {
      for (const std::string& id : ids_of(c)) sources.insert(id);
      if (changed_names && changed_names->pdf_sources) {
        std::set<std::string>& pdf = *changed_names->pdf_sources;
        for (const std::string& id : c.purged) pdf.erase(id);
        for (const ObjectPointer& p : c.changed) {
          Source source;
          if (!store.Get("source", p.id, &source)) return false;
          if (source.type == "pdf") {
            pdf.insert(p.id);
          } else {
            pdf.erase(p.id);
          }
        }
      }
    } else if (type == "snapshot") {
      if (!c.purged.empty()) {
        // Read now, they are what the sources changed by this commit (which are made
        // again as such) left.
        if (!changed_names->pdf_sources) {
          changed_names->pdf_sources = PDFSourcesOfStore(store);
          if (!changed_names->pdf_sources) return false;
        }
        sources.insert(changed_names->pdf_sources->begin(), changed_names->pdf_sources->end());
      }
      for (const ObjectPointer& p : c.changed) {
        Snapshot snap;
        Source source;
        if (!store.Get("snapshot", p.id, &snap) || !store.Get("source", snap.source_id, &source)) return false;
        if (source.type == "pdf") sources.insert(snap.source_id);
      }
    } else if (type == "knowledge_item" || type == "wiki_page" || type == "claim") {
      for (const std::string& id : ids_of(c)) {
        std::optional<ProjectionDependencies::Names> names;
        std::vector<std::string> old_sources;
        if (type == "knowledge_item") {
          if (const ProjectionDependencies::Names* old = next->Item(id)) old_sources = old->sources;
          KnowledgeItem item;
          auto got = store.Get(type, id, &item);
          if (got) {
            names = ProjectionDependencies::Names{.sources = item.source_ids, .evidence = item.evidence_ids, .claims = {}};
          } else if (!isNotFound(got.error())) {
            return false;
          }
          items.insert(id);
          sources_of_pages.insert(old_sources.begin(), old_sources.end());
          if (names) sources_of_pages.insert(names->sources.begin(), names->sources.end());
          changed_names->SetItem(id, std::move(names));
        } else if (type == "wiki_page") {
          if (const ProjectionDependencies::Names* old = next->Page(id)) old_sources = old->sources;
          WikiPage page;
          auto got = store.Get(type, id, &page);
          if (got) {
            names = ProjectionDependencies::Names{.sources = page.source_ids, .evidence = {}, .claims = page.claim_ids};
          } else if (!isNotFound(got.error())) {
            return false;
          }
          pages.insert(id);
          sources_of_items.insert(old_sources.begin(), old_sources.end());
          if (names) sources_of_items.insert(names->sources.begin(), names->sources.end());
          changed_names->SetPage(id, std::move(names));
        } else {
          Claim claim;
          auto got = store.Get(type, id, &claim);
          if (got) {
            names = ProjectionDependencies::Names{.sources = claim.source_ids, .evidence = claim.evidence_ids, .claims = {}};
          } else if (!isNotFound(got.error())) {
            return false;
          }
          claims.insert(id);
          changed_names->SetClaim(id, std::move(names));
        }
      }
    } else if (type == "knowledge_schema") {
      every_page = true;
    } else if (type == "deletion_job") {
      auto barrier = service.blockedObjectIDs();
      if (!barrier) return false;
      for (const std::string& id : *barrier) {
        if (!next->barrier.contains(id)) barrier_changed.insert(id);
      }
      for (const std::string& id : next->barrier) {
        if (!barrier->contains(id)) barrier_changed.insert(id);
      }
      changed_names->barrier = std::move(*barrier);
    } else {
      return false;
    }
  }
  // Found through what the documents named before the commit and what they name now.
  for (const HeldDependencies* d : {held.dependencies.get(), next}) {
    auto pages_of_claim = [&](const std::string& claim) {
      for (const std::string& page : d->Of(&HeldDependencies::pages_of_claim, claim)) pages.insert(page);
    };
    auto of_source = [&](const std::string& source) {
      for (const std::string& item : d->Of(&HeldDependencies::items_of_source, source)) items.insert(item);
      for (const std::string& claim : d->Of(&HeldDependencies::claims_of_source, source)) pages_of_claim(claim);
    };
    for (const std::string& source : sources) of_source(source);
    for (const std::string& claim : claims) pages_of_claim(claim);
    for (const std::string& source : sources_of_pages) {
      for (const std::string& page : d->Of(&HeldDependencies::pages_of_source, source)) pages.insert(page);
    }
    for (const std::string& source : sources_of_items) {
      for (const std::string& item : d->Of(&HeldDependencies::items_of_source, source)) items.insert(item);
    }
    for (const std::string& id : barrier_changed) {
      if (d->Item(id)) items.insert(id);
      if (d->Page(id)) pages.insert(id);
      of_source(id);
      for (const std::string& item : d->Of(&HeldDependencies::items_of_evidence, id)) items.insert(item);
    }
    if (every_page) {
      d->Each(&HeldDependencies::pages, [&](const std::string& id, const auto&) { pages.insert(id); });
    }
  }
  // Replaced documents stay as removed ones: past a quarter of them, a full pass makes
  // the projection compact again.
  if (held.body->removed + items.size() + pages.size() > held.body->documents.size() / 4 + 16) return false;
  SearchCandidates named;
  named.usable = true;
  std::vector<std::string>& live_items = named.ids["knowledge_item"];
  std::vector<std::string>& live_pages = named.ids["wiki_page"];
  for (const std::string& id : items) {
    if (next->Item(id)) live_items.push_back(id);
  }
  for (const std::string& id : pages) {
    if (next->Page(id)) live_pages.push_back(id);
  }
  if (items.empty() && pages.empty()) {
    // No document changed: the same documents, and the file rewritten with its head alone.
    if (changed_names) dependencies_out = Settled(std::move(changed_names));
    return true;
  }
  CandidateDocuments docs;
  if (!live_items.empty() || !live_pages.empty()) {
    ProjectionWorld world;
    world.listed_by_page = [&](std::string_view source) {
      return !next->Of(&HeldDependencies::pages_of_source, std::string(source)).empty();
    };
    world.last_item_of = [&](std::string_view source) {
      const std::vector<std::string>& of = next->Of(&HeldDependencies::items_of_source, std::string(source));
      return of.empty() ? std::string() : *std::max_element(of.begin(), of.end());
    };
    auto built = buildProjectionDocuments(service, named, world);
    if (!built) return false;
    docs = std::move(*built);
  }
  if (!ReplaceDocuments(service, held, items, pages, docs, body, file)) return false;
  if (changed_names) dependencies_out = Settled(std::move(changed_names));
  return true;
}

// What a handed-off rewrite of held's file leaves: next held in its place, stamped with
// the file written; or, when nothing was written, neither, so that the next search
// reads the file. Then those waiting for the store's rewrites are let go.
void LandRewrite(const std::string& root, const std::shared_ptr<const PreparedProjection>& held,
                 const std::shared_ptr<PreparedProjection>& next,
                 const std::optional<ProjectionFileStamp>& written) {
  {
    PreparedCache& cache = ThePreparedCache();
    std::lock_guard lock(cache.mu);
    // Unless another search put another projection in held's place meanwhile.
    auto it = cache.by_root.find(root);
    if (it != cache.by_root.end() && it->second == held) {
      if (written) {
        // The search that made next reads its documents, never its stamp, which no
        // one else reads before it is held here (under the lock it is found by). The
        // same projection, not a copy: what searches hold of its documents goes by it.
        next->stamp = *written;
        it->second = next;
      } else {
        cache.by_root.erase(it);
      }
    }
  }
  PendingRewrites& pending = ThePendingRewrites();
  {
    std::lock_guard lock(pending.mu);
    auto it = pending.by_root.find(root);
    if (it != pending.by_root.end() && --it->second == 0) pending.by_root.erase(it);
  }
  pending.done.notify_all();
}

// held carried on to signature, the store's state of status, with body and
// dependencies (held's when null) and the sources added: its file written again so
// (after the search's answer) and the result held in its place. Null when the store
// moved meanwhile.
std::shared_ptr<const PreparedProjection> HoldAdvanced(Service& service, const std::shared_ptr<const PreparedProjection>& held,
                                                       const std::string& signature, const StoreStatus& status,
                                                       std::shared_ptr<ProjectionBody> body,
                                                       std::shared_ptr<const HeldDependencies> dependencies,
                                                       const std::vector<uint64_t>& added_sources,
                                                       const FileChanges& file_changes) {
  const StoreStatus after = service.store().Status();
  if (after.sequence != status.sequence || after.chain_hash != status.chain_hash) return nullptr;
  auto next = std::make_shared<PreparedProjection>(*held);
  next->body = std::move(body);
  if (dependencies) next->dependencies = std::move(dependencies);
  next->signature = signature;
  next->state_sequence = status.sequence;
  next->state_chain_hash = status.chain_hash;
  if (!added_sources.empty()) {
    auto keys = std::make_shared<std::vector<uint64_t>>(*held->source_keys);
    keys->insert(keys->end(), added_sources.begin(), added_sources.end());
    std::sort(keys->begin(), keys->end());
    next->source_keys = std::move(keys);
  }
  PreparedCache& cache = ThePreparedCache();
  const std::string& root = service.store().Root();
  if (held->without_file) {
    std::lock_guard lock(cache.mu);
    // Held unless another search put another projection in its place meanwhile.
    auto it = cache.by_root.find(root);
    if (it != cache.by_root.end() && it->second == held) it->second = next;
    return next;
  }
  // The documents are ready: this search answers from them, and the file (all of it
  // copied again, most of the time the first search after a commit would take) is
  // written after, on a task of the service's, which the service waits for before it
  // goes. The new projection is held once its file is there; until then the old one
  // stays, its file untouched, and the next reader waits for the write. A write that
  // fails lets the old one go too, so that the next search reads the file, finds it
  // outdated and takes the full pass that writes a whole new one, as it would have
  // right away.
  {
    PendingRewrites& pending = ThePendingRewrites();
    std::lock_guard lock(pending.mu);
    ++pending.by_root[root];
  }
  auto rewrite = [root, path = searchProjectionPath(service), held, next, signature,
                  file_changes](const Context&) {
    // Written also when the service is going away (it waits for this): a file left
    // outdated would cost the next process that opens the store a full pass.
    LandRewrite(root, held, next, RewriteFile(root, path, *held, signature, file_changes));
  };
  try {
    service.tasks().Go(rewrite);
  } catch (const std::system_error&) {
    // No thread to hand it to: written here, as before there were any.
    rewrite(Context::Background());
  }
  return next;
}

// The projection held for service's store carried on to signature, when every
// commit since the state it was made for changed no document of it: the same
// documents under the new signature (and its file written again so), without the
// full pass. Null when it is not held, its state is not known, its file is not the
// one there, or a commit since may have changed a document in a way it cannot follow.
//
// A document is made from its item or page, the claims, sources and PDF snapshots
// they name, the deletion barrier and the schema. With what each document names
// known, FollowDependencies makes again those a commit reaches. Without (a names read
// that failed), only what needs no names is followed: the store refuses an object
// that names a missing source, so a source added since is named by no document made
// before; a snapshot matters only to the text quality of a PDF source; an evidence
// span or an alias rule is not in any document's text or visibility; items in a store
// without pages. Any other change takes a full pass.
std::shared_ptr<const PreparedProjection> AdvanceHeld(Service& service, const std::string& signature) {
  PreparedCache& cache = ThePreparedCache();
  const std::string& root = service.store().Root();
  std::shared_ptr<const PreparedProjection> held;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.by_root.find(root);
    if (it == cache.by_root.end()) return nullptr;
    held = it->second;
  }
  if (!held->has_state || held->signature == signature) return nullptr;
  const std::optional<ProjectionFileStamp> file_now = StampOf(searchProjectionPath(service));
  if (held->without_file ? file_now.has_value() : file_now != held->stamp) return nullptr;
  Store& store = service.store();
  const StoreStatus status = store.Status();
  auto digest = DigestOf(service);
  if (!digest || digest->signature != signature || digest->sequence != status.sequence ||
      digest->chain_hash != status.chain_hash) {
    return nullptr;
  }
  std::map<std::string, Store::PointerChanges> all_changes;
  for (const std::string& type : searchableObjectTypes()) {
    Store::PointerChanges changes = store.PointersSince(type, held->state_sequence, held->state_chain_hash);
    if (changes.whole || changes.sequence != status.sequence || changes.chain_hash != status.chain_hash) {
      return nullptr;
    }
    if (changes.changed.empty() && changes.purged.empty()) continue;
    all_changes.emplace(type, std::move(changes));
  }
  if (held->dependencies) {
    // What each document was made from is known: only those whose inputs changed are
    // made again.
    std::shared_ptr<ProjectionBody> body = held->body;
    std::shared_ptr<const HeldDependencies> dependencies = held->dependencies;
    FileChanges file_changes;
    if (!all_changes.empty() &&
        !FollowDependencies(service, *held, all_changes, dependencies, body, file_changes)) {
      return nullptr;
    }
    return HoldAdvanced(service, held, signature, status, std::move(body), std::move(dependencies), {},
                        file_changes);
  }
  std::vector<uint64_t> added_sources;
  std::vector<std::string> changed_items, purged_items;
  auto old_source = [&](std::string_view id) {
    return std::binary_search(held->source_keys->begin(), held->source_keys->end(), SourceKey(id));
  };
  for (const auto& [type, changes] : all_changes) {
    if (type == "evidence_span" || type == "alias_rule") continue;
    if (type == "source") {
      // Only sources that were not there: one whose key was (or collides with one
      // that was) may be named by a document.
      if (!changes.purged.empty()) return nullptr;
      for (const ObjectPointer& p : changes.changed) {
        if (old_source(p.id)) return nullptr;
        added_sources.push_back(SourceKey(p.id));
      }
      continue;
    }
    if (type == "snapshot") {
      if (!changes.purged.empty()) return nullptr;
      for (const ObjectPointer& p : changes.changed) {
        Snapshot snap;
        if (!store.Get("snapshot", p.id, &snap)) return nullptr;
        if (!old_source(snap.source_id)) continue;  // a new source's: named by no document
        Source source;
        if (!store.Get("source", snap.source_id, &source) || source.type == "pdf") return nullptr;
      }
      continue;
    }
    if (type == "knowledge_item") {
      for (const ObjectPointer& p : changes.changed) changed_items.push_back(p.id);
      purged_items.insert(purged_items.end(), changes.purged.begin(), changes.purged.end());
      continue;
    }
    return nullptr;
  }
  std::shared_ptr<ProjectionBody> body = held->body;
  FileChanges file_changes;
  if (!changed_items.empty() || !purged_items.empty()) {
    if (!ApplyItems(service, *held, changed_items, purged_items, body, file_changes)) return nullptr;
  }
  return HoldAdvanced(service, held, signature, status, std::move(body), nullptr, added_sources, file_changes);
}

}  // namespace

Result<std::string> searchProjectionSignature(Service& service) {
  SearchableDigest digest = TRY(DigestOf(service));
  return std::move(digest.signature);
}

Result<uint64_t> searchProjectionWatermark(Service& service) {
  const SearchableDigest digest = TRY(DigestOf(service));
  return digest.watermark;
}

namespace {

ProjectionQuery PrepareProjectionQuery(std::string_view primary, std::span<const std::string> expanded) {
  ProjectionQuery query(primary);
  for (const std::string& token : tokenize(strings::Join(std::vector(expanded.begin(), expanded.end()), " "))) {
    query.token_keys.insert(strings::FoldKey(strings::TrimSpace(token)));
  }
  for (const std::string& term : expanded) {
    std::string lowered = lowerTrimmed(term);
    if (lowered.empty()) query.any_blank_term = true;
    query.lowered_terms.push_back(std::move(lowered));
  }
  return query;
}

}  // namespace

SearchCandidates persistentSearchCandidates(Service& service, std::string_view primary,
                                            std::span<const std::string> expanded, bool with_ids) {
  SearchCandidates out;
  auto signature = searchProjectionSignature(service);
  if (!signature) return out;
  out.signature = *signature;
  std::shared_ptr<const PreparedProjection> projection = CurrentProjection(service, out.signature);
  if (!projection) return out;
  out.ids["wiki_page"];
  out.ids["knowledge_item"];
  out.id_views["wiki_page"];
  out.id_views["knowledge_item"];
  out.overlaps["wiki_page"];
  out.overlaps["knowledge_item"];
  const ProjectionQuery query = PrepareProjectionQuery(primary, expanded);
  const ProjectionBody& body = *projection->body;
  if (body.rank.size() != body.documents.size()) return out;
  const MarkScratchLease scratch(body);
  MatchedDocuments matched(body, *scratch);
  bool counted = false;
  MarkMatches(body, query, primary, matched, *scratch, counted, out.query_shingles);
  const std::vector<uint32_t>& common = (*scratch).common;
  out.held = projection;
  out.places = static_cast<uint32_t>(body.documents.size());
  // The matched documents by type in rank order, which is the order of their ids
  // within a type, each with its overlap's place; and the items that matched pages
  // link to, which are no documents of their own.
  struct Picked {
    const std::string* id;
    int64_t overlap;  // -1: a link's
  };
  std::vector<Picked> items, pages;
  std::map<std::string_view, std::vector<Picked>> others;  // of a type neither of the two
  std::vector<Picked> linked;
  out.overlap_values.reserve(matched.size());
  items.reserve(matched.size());
  matched.EachByRank(body, [&](uint32_t d) {
    const DocumentMarks& marks = body.marks[d];
    if (marks.removed) return;
    const PreparedDocument& doc = body.documents[d];
    std::vector<Picked>& into = marks.kind == DocumentMarks::Kind::kItem   ? items
                                : marks.kind == DocumentMarks::Kind::kPage ? pages
                                                                           : others[doc.object_type];
    into.push_back({&doc.object_id, static_cast<int64_t>(out.overlap_values.size())});
    // Counted only when the query has shingles and no blank term ended the marking early.
    out.overlap_values.push_back({.text = &doc.search_text,
                                  .common = counted ? common[d] : 0,
                                  .shingles = marks.shingle_count,
                                  .counted = counted,
                                  .place = d,
                                  .token_counts = marks.counted_tokens,
                                  .text_data = doc.search_text.get()});
    if (!doc.linked_item_id.empty() && doc.linked_item_id != doc.object_id) linked.push_back({&doc.linked_item_id, -1});
  });
  auto by_id = [](const Picked& a, const Picked& b) { return *a.id < *b.id; };
  if (!linked.empty()) {
    // Each linked item in its place among the items; of one id the document's stays,
    // then the first link's.
    std::stable_sort(linked.begin(), linked.end(), by_id);
    std::vector<Picked> merged;
    merged.reserve(items.size() + linked.size());
    std::merge(items.begin(), items.end(), linked.begin(), linked.end(), std::back_inserter(merged), by_id);
    items = std::move(merged);
  }
  auto hand_back = [&](const std::string& type, std::vector<Picked>& list) {
    list.erase(std::unique(list.begin(), list.end(), [](const Picked& a, const Picked& b) { return *a.id == *b.id; }),
               list.end());
    std::vector<std::string>& ids = out.ids[type];
    std::vector<std::string_view>& views = out.id_views[type];
    std::vector<const SearchCandidates::Overlap*>& overlaps = out.overlaps[type];
    if (with_ids) ids.reserve(list.size());
    views.reserve(list.size());
    overlaps.reserve(list.size());
    for (const Picked& p : list) {
      if (with_ids) ids.push_back(*p.id);
      views.push_back(*p.id);
      overlaps.push_back(p.overlap < 0 ? nullptr : &out.overlap_values[static_cast<size_t>(p.overlap)]);
    }
  };
  hand_back("knowledge_item", items);
  hand_back("wiki_page", pages);
  for (auto& [type, list] : others) hand_back(std::string(type), list);
  out.usable = true;
  return out;
}

const SearchCandidates::Overlap* SearchCandidates::CountedFor(const Overlap* overlap, std::string_view text) {
  if (overlap == nullptr || !overlap->counted) return nullptr;
  // A text shared with the projection is the same text without reading it.
  const std::string& held = **overlap->text;
  const bool same = (held.data() == text.data() && held.size() == text.size()) || held == text;
  return same ? overlap : nullptr;
}

bool SearchCandidates::EachTokenCount(std::string_view token,
                                      const std::function<void(uint32_t place, uint32_t count)>& each) const {
  if (!held || !usable) return false;
  const std::string token_string(token);
  const std::string key = TokenFoldKey(token_string);
  const ProjectionBody& body = *static_cast<const PreparedProjection*>(held.get())->body;
  const TokenPostings* list = body.token_lists.Find(key);
  // Without a list of its key no document holds a token of that key, the token
  // itself among them.
  if (list == nullptr) return true;
  // A list is kept under a fold key and counts the token that is that key: a token
  // of another key is not counted in any list.
  if (key != token) return false;
  list->EachCounted([&](uint32_t d, uint32_t count) { each(d, count); });
  return true;
}

const SearchCandidates::Overlap* SearchCandidates::OverlapOf(std::string_view type, std::string_view id,
                                                             std::string_view text) const {
  auto overlaps_of_type = overlaps.find(type);
  if (overlaps_of_type == overlaps.end()) return nullptr;
  auto at = [&](const auto& list) -> std::optional<size_t> {
    auto it = std::lower_bound(list.begin(), list.end(), id);
    if (it == list.end() || *it != id) return std::nullopt;
    return static_cast<size_t>(it - list.begin());
  };
  std::optional<size_t> place;
  if (auto views = id_views.find(type); views != id_views.end()) {
    place = at(views->second);
  } else if (auto of_type = ids.find(type); of_type != ids.end()) {
    place = at(of_type->second);
  }
  if (!place || *place >= overlaps_of_type->second.size()) return nullptr;
  return CountedFor(overlaps_of_type->second[*place], text);
}

std::vector<std::string_view> SearchCandidates::IdsOf(std::string_view type) const {
  if (auto views = id_views.find(type); views != id_views.end()) return views->second;
  std::vector<std::string_view> out;
  if (auto of_type = ids.find(type); of_type != ids.end()) out.assign(of_type->second.begin(), of_type->second.end());
  return out;
}

std::set<std::pair<std::string, std::string>> projectionCandidatesByScan(std::string_view projection_json,
                                                                         std::string_view primary,
                                                                         std::span<const std::string> expanded) {
  std::set<std::pair<std::string, std::string>> out;
  persistentSearchIndex index;
  if (json::DecodeText(projection_json, &index, kPersistentSearchIndexFields, "persistentSearchIndex")) return out;
  const ProjectionQuery query = PrepareProjectionQuery(primary, expanded);
  const ShingleQuery shingles(primary);
  for (const persistentSearchDocument& doc : index.documents) {
    bool hit = false;
    for (const std::string& token : doc.tokens) hit = hit || query.token_keys.contains(TokenFoldKey(token));
    hit = hit || query.any_blank_term;
    for (const std::string& term : query.lowered_terms) hit = hit || strings::Contains(doc.search_text, term);
    hit = hit || shingles.Similarity(doc.search_text) >= kProjectionSimilarity;
    if (!hit) continue;
    out.emplace(doc.object_type, doc.object_id);
    if (!doc.linked_item_id.empty() && doc.linked_item_id != doc.object_id) {
      out.emplace("knowledge_item", doc.linked_item_id);
    }
  }
  return out;
}

Result<std::vector<StoredObject>> loadSearchObjects(Service& service, std::string_view type,
                                                    const SearchCandidates& candidates) {
  if (!candidates.usable) return service.store().List(type);
  std::vector<StoredObject> out;
  for (std::string_view id : candidates.IdsOf(type)) out.push_back(TRY(service.store().Get(type, id)));
  return out;
}

namespace {
RedactedText RedactObserved(std::string_view text, const SensitiveTextClassifier& classify,
                            const ByteClearObserver& observer, bool copy_unchanged) {
  auto spans = capture::highConfidenceProtectedSpansObserved(text, classify, observer);
  RedactedText out;
  if (!spans) {
    out.err = spans.error();
    return out;
  }
  if (spans->empty()) {
    if (copy_unchanged) out.text = std::string(text);
    return out;
  }
  std::string buffer(text);
  bool replaced = false;
  for (auto span = spans->rbegin(); span != spans->rend(); ++span) {
    if (span->confidence < capture::kProtectedConfidence) continue;
    if (span->start < 0 || span->start >= span->end || span->end > static_cast<int64_t>(buffer.size())) continue;
    auto next = replaceOwnedBytesClearing(buffer, span->start, span->end, kProtectedPlaceholder, observer);
    if (!next) {
      clearOwnedBytes(observer, buffer);
      out.err = next.error();
      return out;
    }
    buffer = std::move(*next);
    replaced = true;
  }
  out.text = ownedBufferToStringClearing(&buffer, observer);
  out.redacted = replaced;
  return out;
}
}  // namespace

RedactedText redactProtectedSearchProjectionObserved(std::string_view text, const SensitiveTextClassifier& classify,
                                                     const ByteClearObserver& observer) {
  return RedactObserved(text, classify, observer, true);
}

void persistSearchProjection(Service& service, std::span<const ProjectionInput> documents,
                             std::string_view signature, std::shared_ptr<const ProjectionDependencies> dependencies) {
  const SensitiveTextClassifier& classify = service.hooks().classify_sensitive_text;
  if (!classify) return;  // unscreened text never reaches a derived file
  // A rewrite handed off by an earlier search renames its file over this one's, and
  // holds its projection in this one's place, unless it is done first.
  AwaitRewrites(service.store().Root());
  persistentSearchIndex index;
  index.version = kSearchProjectionVersion;
  index.signature = std::string(signature);
  if (strings::IsBlank(index.signature)) {
    auto now = searchProjectionSignature(service);
    if (!now) return;
    index.signature = *now;
  }
  // The documents in the file's order (type, then id), each encoded as soon as it is
  // redacted and kept only as the held projection keeps it: its tokens, many small
  // strings, are spent at once instead of held for every document until the end.
  std::vector<size_t> order(documents.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (documents[a].object_type != documents[b].object_type) return documents[a].object_type < documents[b].object_type;
    return documents[a].object_id < documents[b].object_id;
  });
  // The index's own members, then its documents written in turn where the empty list
  // stood: the bytes json::Append writes for the whole index, handed to the file a
  // piece at a time instead of held whole beside the documents.
  std::string encoded;
  if (Error err = json::Append(encoded, index, kPersistentSearchIndexFields)) return;
  constexpr std::string_view kEmptyTail = "[]}";
  if (!encoded.ends_with(kEmptyTail)) return;
  encoded.resize(encoded.size() - 2);
  const std::string head = std::move(encoded);
  std::shared_ptr<PreparedProjection> prepared;
  enum class Outcome { kWritten, kFailed, kOverLimit };
  // Encodes and prepares every document, writing the bytes through write while they
  // stay within the limit (none with a null write).
  auto encode = [&](const fileutil::PreparedAtomicWrite::Writer* write) -> Outcome {
    constexpr size_t kPiece = size_t{1} << 20;
    const int64_t limit = TheProjectionWriteLimit();
    int64_t total = 0;
    bool over = false;
    std::string piece = head;
    Error failed;
    auto flush = [&](bool last) {
      if (!last && piece.size() < kPiece) return;
      total += static_cast<int64_t>(piece.size());
      over = over || total > limit;
      if (!over && write != nullptr && !failed) failed = (*write)(piece);
      piece.clear();
    };
    prepared = NewPrepared();
    prepared->signature = index.signature;
    if (dependencies) prepared->dependencies = HoldDependencies(*dependencies);
    prepared->body->documents.reserve(documents.size());
    // Encoding and making ready each document is most of a full pass's writing: a
    // batch is done on a few threads while the batch before it is added (this one
    // writing its records) and the one after it screened, each in the file's order.
    // Batches are smaller than a file reading's: what a batch makes ready waits in the
    // helpers' heaps, and the room it took there stays with the process.
    constexpr size_t kBatchBytes = size_t{1} << 20;
    constexpr size_t kBatchDocuments = 64;
    constexpr size_t kLongText = size_t{256} << 10;
    std::vector<EncodingDocument> screened, working, adding;
    size_t next = 0;   // in order: the next document to screen
    size_t added = 0;  // the next to add
    auto screen = [&](std::vector<EncodingDocument>& into) -> bool {
      size_t bytes = 0;
      while (next < order.size() && into.size() < kBatchDocuments && bytes < kBatchBytes) {
        EncodingDocument& d = into.emplace_back();
        if (!ScreenDocument(service, documents[order[next]], d)) return false;
        bytes += d.Text().size();
        ++next;
      }
      return true;
    };
    // The body is added to on a thread of the pass's own, one batch after another in
    // the file's order, while this one writes the batch's records and screens the next
    // (adding the token lists was the longest of what this thread did in turn). That
    // thread, and no other, makes the lists' room: in one of glibc's heaps, apart from
    // the texts' and tokens' that come and go.
    SerialWorker adder;
    // Begins adding from, whose records are written here meanwhile; the adding is
    // waited for with adder.Wait(), and from cleared then.
    auto add = [&](std::vector<EncodingDocument>& from) -> bool {
      // A long text, left to this thread, is shared out in pieces.
      for (EncodingDocument& d : from) {
        if (!d.encoded && !EncodeScreened(d, PreparingWorkers())) return false;
      }
      const size_t batch_first = added;
      std::vector<EncodingDocument>* const batch = &from;
      adder.Start([&prepared, &documents, &order, batch, batch_first] {
        std::vector<EncodingDocument>& from = *batch;
        // The shingles' lists and the rest of the body are apart: the batch's shingles
        // are added on a thread beside it, in the same order.
        const uint32_t first = static_cast<uint32_t>(prepared->body->documents.size());
        RunBeside(
            [&] {
              for (size_t i = 0; i < from.size(); ++i) {
                AddShingles(*prepared->body, from[i].analyzed, first + static_cast<uint32_t>(i));
              }
            },
            [&] {
              for (size_t i = 0; i < from.size(); ++i) {
                AddEncoded(*prepared->body, from[i], documents[order[batch_first + i]], nullptr,
                           /*with_shingles=*/false);
              }
            });
      });
      for (EncodingDocument& d : from) {
        if (added > 0) piece += ',';
        piece += d.bytes;
        std::string().swap(d.bytes);
        ++added;
        flush(false);
        if (failed) break;
      }
      return !failed;
    };
    // Waits for the adding of from, and clears it.
    auto added_all = [&](std::vector<EncodingDocument>& from) {
      adder.Wait();
      from.clear();
    };
    if (!screen(working)) return Outcome::kFailed;
    while (!working.empty()) {
      std::atomic<bool> unencoded{false};
      bool beside = true;
      ParallelFor(
          working.size(), 1, PreparingWorkers(),
          [&](size_t j) {
            // A long text is encoded as it is added, here: what encoding it takes for a
            // while (its tokens, several times its bytes) would stay with a helper's
            // heap, whose free room at its top glibc gives back to the system only as
            // later frees there find it, not when asked to (GiveBackFreeMemory).
            if (working[j].Text().size() > kLongText) return;
            if (!EncodeScreened(working[j])) unencoded.store(true);
          },
          [&] {
            bool begun = false;
            try {
              begun = add(adding);
              beside = begun && screen(screened);
            } catch (...) {
              adder.Wait();
              throw;
            }
            added_all(adding);
          });
      if (unencoded.load() || !beside) return Outcome::kFailed;
      std::swap(adding, working);
      std::swap(working, screened);
    }
    const bool last_added = add(adding);
    added_all(adding);
    if (!last_added) return Outcome::kFailed;
    piece += "]}";
    flush(true);
    if (failed) return Outcome::kFailed;
    return over ? Outcome::kOverLimit : Outcome::kWritten;
  };
  const std::string path = searchProjectionPath(service);
  Outcome outcome = Outcome::kFailed;
  bool encoded_all = false;
  auto file = fileutil::PreparedAtomicWrite::PrepareStreamed(
      path, 0600, [&](const fileutil::PreparedAtomicWrite::Writer& write) -> Error {
        outcome = encode(&write);
        encoded_all = true;
        // Any outcome but a whole file leaves the old file as it was.
        return outcome == Outcome::kWritten ? Error() : Error::New("search projection not written");
      });
  // A file that could not even be begun: the documents are still encoded, as the size
  // limit decides whether the old file stays.
  if (!file && !encoded_all) outcome = encode(nullptr) == Outcome::kOverLimit ? Outcome::kOverLimit : Outcome::kFailed;
  if (outcome == Outcome::kOverLimit) {
    // No reader would use it, and every search would otherwise write it again.
    DropProjectionFile(service);
    prepared->without_file = true;
    HoldPrepared(service, std::move(prepared));
    GiveBackFreeMemory();
    return;
  }
  if (!file || outcome != Outcome::kWritten || file->Commit()) return;
  const std::optional<ProjectionFileStamp> written = StampOf(path);
  if (!written) return;
  prepared->stamp = *written;
  HoldPrepared(service, std::move(prepared));
  // The pass read and freed every payload between the texts it keeps: the pages
  // freed go back to the system instead of staying with the process.
  GiveBackFreeMemory();
}

void setSearchProjectionWriteLimitForTesting(int64_t bytes) {
  TheProjectionWriteLimit() = bytes > 0 ? bytes : kMaxSearchProjectionBytes;
}

std::optional<HeldTokenKeysHolding> heldTokenKeysHoldingForTesting(Service& service,
                                                                   std::span<const std::string> terms) {
  AwaitRewrites(service.store().Root());
  std::shared_ptr<const PreparedProjection> held;
  {
    PreparedCache& cache = ThePreparedCache();
    std::lock_guard lock(cache.mu);
    auto it = cache.by_root.find(service.store().Root());
    if (it == cache.by_root.end()) return std::nullopt;
    held = it->second;
  }
  const ProjectionBody& body = *held->body;
  HeldTokenKeysHolding out;
  auto keys_of = [&](const TokenKeyRuns& runs, std::vector<std::vector<std::string>>& of_terms) {
    for (const std::string& term : terms) {
      std::vector<std::string>& keys = of_terms.emplace_back();
      EachKeyHolding(body, runs, term, [&](std::string_view key, const TokenPostings&) { keys.emplace_back(key); });
      std::sort(keys.begin(), keys.end());
    }
  };
  const std::shared_ptr<const TokenKeyRuns> followed = KeyRunsOf(body);
  out.layers = followed->layers.size();
  out.keys = followed->of_keys;
  keys_of(*followed, out.followed);
  keys_of(*WholeKeyRuns(body), out.rebuilt);
  return out;
}

uint64_t heldTokenKeysIndexedForTesting() { return TheKeysIndexed().load(); }

SearchIndexStatus ReadSearchIndexStatus(Service& service) {
  awaitSearchProjectionWrites(service);
  SearchIndexStatus out;
  out.version = kSearchProjectionVersion;
  auto signature = searchProjectionSignature(service);
  if (!signature) return out;
  out.signature = *signature;
  // A projection held for the file as it is now was decoded from it whole (or is what
  // was written to it): its count is the file's, without decoding it all again.
  if (std::shared_ptr<const PreparedProjection> held = HeldForFile(service, *signature)) {
    out.current = true;
    out.document_count = static_cast<int64_t>(held->body->documents.size() - held->body->removed);
    return out;
  }
  // One too large for its file is held in memory alone and serves this process's
  // searches while its signature is the store's: it says what a file would, its
  // documents current or, after a commit no search has followed yet, not.
  if (std::shared_ptr<const PreparedProjection> held = HeldWithoutFile(service)) {
    out.signature = held->signature;
    out.current = held->signature == *signature;
    out.document_count = static_cast<int64_t>(held->body->documents.size() - held->body->removed);
    return out;
  }
  auto index = ReadProjection(service);
  if (!index) return out;
  out.version = index->version;
  out.signature = index->signature;
  out.current = index->version == kSearchProjectionVersion && index->signature == *signature;
  out.document_count = static_cast<int64_t>(index->documents.size());
  return out;
}

void awaitSearchProjectionWrites(Service& service) { AwaitRewrites(service.store().Root()); }

void beginSearchProjectionRead(Service& service) {
  const std::string root = service.store().Root();
  if (!StampOf(searchProjectionPath(service))) return;  // nothing to read
  // Claimed now, so that a search that comes before the task runs waits for it.
  std::optional<ReadClaim> claim = ReadClaim::Of(root);
  if (!claim) return;  // read or written by another already, which a search waits for
  auto read = [&service, claim = std::make_shared<ReadClaim>(std::move(*claim))](const Context& ctx) {
    // Only the file that is there is read: the documents it cannot serve are left to
    // the search, whose full pass makes them and writes the file again.
    if (ctx.Done()) return;
    const std::optional<ProjectionFileStamp> before = StampOf(searchProjectionPath(service));
    if (!before) return;
    auto signature = searchProjectionSignature(service);
    if (!signature || ctx.Done()) return;
    if (HeldForStamp(service.store().Root(), *before, *signature)) return;
    (void)ReadAndHold(service, *signature, *before, &ctx);
  };
  try {
    service.tasks().Go(std::move(read));
  } catch (const std::system_error&) {
    // No thread to read it on: the first search reads it, as it would have.
  }
}

void setSearchProjectionReadHookForTesting(std::function<void(const Context&)> hook) {
  TheReadHook() = std::move(hook);
}

void awaitSearchProjectionWaiterForTesting(Service& service) {
  PendingRewrites& pending = ThePendingRewrites();
  std::unique_lock lock(pending.mu);
  pending.done.wait(lock, [&] { return pending.waiting.contains(service.store().Root()); });
}

Error purgeManagedSearchProjection(Service& service) {
  // A rewrite still to land would put the removed documents' text back.
  awaitSearchProjectionWrites(service);
  const std::string path = searchProjectionPath(service);
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errorf("remove search projection %s: %w", path, fileutil::SystemErrnoError(errno));
}

}  // namespace kestrune::knowledge::search
