// Search documents: which stored objects a search ranks, what text each carries, what
// governance hides (and counts), and which of the rest pass a request's filters.
//
// Only knowledge items and wiki pages become documents. A page is searched through its
// usable claims (the page item, a synthetic knowledge item whose body lists their
// statements), never its stored body; an item that shares a source with a page is not
// searched on its own, the page stands for it. Objects behind the deletion barrier,
// drawn from sources not authorised for reading and indexing or with unreliable PDF
// text, not active, expired or superseded are hidden and counted.
//
//   auto docs = TRY(search::buildCandidateDocuments(service, request, candidates));
//   for (const search::searchCandidate& c : docs.candidates) score(c);
//   search::searchDocument hit = search::searchHitDocument(docs.candidates[best]);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/records.h"
#include "knowledge/search/terms.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::search {

// A prepared text's counts of its distinct tokens (searchDocumentText::counts), read
// where they lie: a search reads them for every candidate, from a view its candidate
// holds, without reaching the text first.
struct searchTokenCounts {
  const char* data = nullptr;
  size_t size = 0;
  uint32_t blocks = 0;
  // The count of the token of an id (searchTokenID); 0 for one the text does not hold.
  uint32_t Count(std::optional<uint32_t> id) const;
};

// The text a document is searched by, prepared once for every search of the same
// text: lower-cased, with its token count and each distinct token's count (token ids
// of searchTokenID).
struct searchDocumentText {
  // Lower-cased; never null. Shared with the held projection where it holds the same
  // text, so that the text is kept once.
  std::shared_ptr<const std::string> search_text;
  int64_t token_count = 0;
  // Whether the tokens of search_text are the tokens of the full text, counts and
  // all: lower-casing first changes no token (true unless the text holds bytes that
  // are not UTF-8 or a code point whose lower case lowers again, or leaves or enters
  // ASCII or Han). Where it holds, a projection's counts of search_text are these.
  bool lowered_keeps_tokens = false;
  // The distinct tokens by ascending id, each as its id's distance from the one before
  // and then its count, both in as few bytes as they need (seven bits a byte): a text
  // holds many distinct tokens and is held for every later search, so they are kept
  // in a third of the room a pair of fixed-width numbers takes. Every kTokensPerBlock
  // tokens a block starts, found by the id before it and its offset in counts. The
  // blocks (a Block's bytes each) come first in counts, so that one read of a text's
  // counts finds its blocks and, for the commonest tokens, their numbers too.
  //
  // A text that is the held projection's own, whose counts that projection's token
  // lists keep, is made without this table (deferred): a search reads those lists,
  // and the table would hold every count a second time for every such text. The
  // first Counts() that asks makes it, from search_text, whose tokens are the full
  // text's (lowered_keeps_tokens holds for every deferred text).
  struct Block {
    uint32_t id_before = 0;  // the id of the last token before the block (0 for the first)
    uint32_t offset = 0;     // from the start of counts
  };
  static constexpr uint32_t kTokensPerBlock = 32;
  bool deferred = false;
  // The table, made now where it was deferred.
  searchTokenCounts Counts() const;
  // The count of the token of an id (searchTokenID); 0 for one the text does not hold.
  // For a deferred text, an id looked up before its table was made may be missing a
  // token of its own: make the table (Counts) before looking up the ids to read in it.
  uint32_t Count(std::optional<uint32_t> id) const { return Counts().Count(id); }
  // Whether the table is there to read without making it.
  bool CountsMade() const { return !deferred || made.test(std::memory_order_acquire); }

  // Set where the text is prepared (and, for a deferred one, once by Counts()).
  mutable std::string counts;
  mutable uint32_t blocks = 0;
  mutable std::once_flag make_once;
  mutable std::atomic_flag made;

  // The distinct width-2 shingles of search_text (pairShingleKeys(search_text, false)),
  // made by the first search that asks: one whose projection holds another text for
  // the document (a redacted one) and so counted no overlap of its own, which every
  // later search would otherwise take from the whole text again.
  std::span<const uint64_t> ShingleKeys() const;
  mutable std::vector<uint64_t> shingle_keys;
  mutable std::once_flag shingles_once;
};

// The id of a token among every token the process has prepared; nullopt for one no
// prepared text holds.
std::optional<uint32_t> searchTokenID(std::string_view token);

struct searchDocument {
  KnowledgeItem item;  // the item, or the page item for a page, unless held_item is set
  // When set, the item as earlier searches read it, shared instead of copied: Item()
  // reads either.
  std::shared_ptr<const KnowledgeItem> held_item;
  const KnowledgeItem& Item() const { return held_item ? *held_item : item; }
  std::string object_id;
  std::string object_type;
  std::optional<WikiPage> wiki_page;
  StoredObject stored;
  // The first usable source and evidence span, in the maps the document was made
  // from (which outlive it); null for none.
  const Source* source = nullptr;
  const EvidenceSpan* evidence = nullptr;
  std::string lineage_id;
  std::string metadata;     // lower-cased
  std::string lowered_title;  // the item's title, lower-cased
  std::shared_ptr<const searchDocumentText> text;
  std::vector<Claim> claims;  // a page's usable claims
  // When set, the item's body, which item then is without: Body() reads either. An
  // item shared with earlier searches is held without its body, which a search reads
  // again only for the hits it returns (readHeldBody).
  std::shared_ptr<const std::string> held_body;
  const std::string& Body() const { return held_body ? *held_body : Item().body; }
  // Whether Body() lacks the body of a held item, to be read with readHeldBody.
  bool body_left_out = false;
  // What the projection the candidates came from holds of the document; null without.
  const SearchCandidates::Overlap* overlap = nullptr;
};

using SourcesByID = std::map<std::string, Source, std::less<>>;
using EvidenceByID = std::map<std::string, EvidenceSpan, std::less<>>;

// Counts one more search for the prepared texts: those no search asked for in the
// last 64 are dropped.
void beginSearchDocumentGeneration();

// The document points into sources and evidence, which must outlive it.
searchDocument makeSearchDocument(std::string_view object_type, const WikiPage* page, std::vector<Claim> claims,
                                  const SourcesByID& sources, const EvidenceByID& evidence,
                                  const std::unordered_set<std::string>& barrier, KnowledgeItem item,
                                  StoredObject stored, std::shared_ptr<const std::string> held_body = nullptr);

// The body of a document: held_body, or, for one whose item was held without it
// (body_left_out), read again from the object of the document's hash, which is the
// payload the search read. Fails as reading and decoding that object does.
Result<std::shared_ptr<const std::string>> readHeldBody(Store& store, const searchDocument& doc);

// Tests: of the items the world held for the store's state holds, how many were
// carried on from the world of the state before (the rest held since), and how many
// that one held; nullopt when no world is held for the store.
struct HeldSearchWorldCounts {
  size_t items = 0;
  size_t carried = 0;
  size_t previous = 0;
};
std::optional<HeldSearchWorldCounts> heldSearchWorldCountsForTesting(Service& service);

// Whether item (or a page item) passes the request's sources, project, tags, kinds and
// update bounds (both inclusive).
bool matchesSearchFilters(const KnowledgeItem& item, const SearchRequest& request);

// The metadata score of a document for terms, with its reasons in step order.
struct MetadataScore {
  std::vector<std::string> reasons;
  double score = 0;
};
MetadataScore scoreMetadata(std::span<const std::string> terms, const SearchRequest& request,
                            const searchDocument& document);
// The same for terms already lower-cased (strings::ToLower), as a search does once for
// all its documents.
MetadataScore scoreMetadataOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                                     const searchDocument& document);
// The same for a document of that lower-cased metadata and item.
MetadataScore scoreMetadataOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                                     std::string_view metadata, const KnowledgeItem& item);
// Its score alone, the same double without the reasons.
double metadataScoreOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                              std::string_view metadata, const KnowledgeItem& item);

// A candidate as a search scores it: what its document holds for the score, the
// order and the grouping, read without building the document, which is built for
// the hits a page of results returns alone (searchHitDocument). The pointers point
// into the CandidateDocuments it is of.
struct searchCandidate {
  const KnowledgeItem* item = nullptr;
  const KnowledgeItem& Item() const { return *item; }
  const searchDocumentText* text = nullptr;
  // What the score reads of text, kept here so that it is read without the text.
  const std::string* search_text = nullptr;
  int64_t token_count = 0;
  // Of text, when its table is made (counts_made); else text->Counts() makes it.
  searchTokenCounts counts;
  bool counts_made = false;
  bool lowered_keeps_tokens = false;  // of text
  std::string_view metadata;  // lower-cased
  std::string_view lowered_title;
  // What the metadata score reads of the item's assertion and support states.
  bool user_confirmed = false;
  bool multi_lineage = false;
  std::string_view object_id;
  std::string_view lineage_id;
  std::span<const std::string> source_ids;  // the item's
  const SearchCandidates::Overlap* overlap = nullptr;
  // The document when it was built (a page, or any document of a full pass); else
  // what the held documents keep of the item.
  const searchDocument* document = nullptr;
  const void* held = nullptr;
};
// metadataScoreOfLowered for a candidate's document, from what the candidate holds.
double metadataScoreOfLowered(std::span<const std::string> lowered_terms, const SearchRequest& request,
                              const searchCandidate& candidate);

// Every document built (pages first, then items, each in id order); the indexes of
// the candidates among them; the number hidden by governance. Without a usable
// projection every built document is visible and goes into the new projection.
struct CandidateDocuments {
  // The sources and evidence spans the documents point into.
  SourcesByID sources;
  EvidenceByID evidence;
  // The documents built: pages, and every document of a full pass.
  std::vector<searchDocument> documents;
  // In the order above.
  std::vector<searchCandidate> candidates;
  int64_t blocked = 0;
  // What the candidates that are not built point into, while the store stays in the
  // state the projection is current for.
  std::shared_ptr<const void> held;
  // Of a full pass: what its documents were made from.
  std::shared_ptr<const ProjectionDependencies> dependencies;
};
Result<CandidateDocuments> buildCandidateDocuments(Service& service, const SearchRequest& request,
                                                   const SearchCandidates& projection);

// The store beyond the objects a partial rebuild reads, as a full pass sees it:
// whether any page lists a source (an item of that source is left to the page), and
// the last item in id order listing it (the item a page of that source stands for).
struct ProjectionWorld {
  std::function<bool(std::string_view source)> listed_by_page;
  std::function<std::string(std::string_view source)> last_item_of;
};
// The documents of the named items and pages (which must exist) exactly as a full
// pass makes them for the projection, judged against world for the rest of the store.
Result<CandidateDocuments> buildProjectionDocuments(Service& service, const SearchCandidates& named,
                                                    const ProjectionWorld& world);

// The document of a candidate, as buildCandidateDocuments would have built it.
searchDocument searchHitDocument(const searchCandidate& candidate);

}  // namespace kestrune::knowledge::search
