// The persistent search projection: a derived, disposable file beside the store
// ("projections/search-index-v3.json", compact JSON, 0600 in a 0700 directory) that
// holds, for every searchable item and wiki page, its redacted search text and tokens,
// stamped with a signature of the store's searchable state. While the stamp matches,
// a search picks its candidate objects from the file and decodes only those; otherwise
// it decodes everything and writes a fresh file. A missing, damaged, oversized or
// outdated file only costs one full pass; nothing depends on it for correctness. A
// current file is read once (a piece at a time) and held in memory, indexed by token
// and by shingle, for as long as it stays the same file under the same signature, so
// that a search visits the documents that share something with its query rather than
// all of them. A commit this process sees follows it there. The held projection knows
// what each document was made from (the sources and evidence of every item, the
// sources and claims of every page, the sources of every claim, the deletion barrier:
// kept from the full pass, or read from the store's names alone when the file is read),
// and a commit makes again only the documents that name what it changed: an item and
// the pages of its sources, a page and the items of its sources, a claim's pages, a
// source's items and pages, a PDF source's after its newer snapshot, what enters or
// leaves the deletion barrier, and every page after a schema change; a purged
// snapshot, which no longer says its source, makes again the documents of every PDF
// source (only their text quality reads snapshots). A commit that changes none (a new
// source with its snapshot and span, spans, alias rules) carries the projection on as
// it is. The file is then written again with the new head and only those records
// replaced, after the search has its answer (awaitSearchProjectionWrites). A change
// past a quarter of the documents, or a projection whose names could not be read takes
// the full pass. The open begins the read of a file that is there on a task of the
// service's (beginSearchProjectionRead), so that the first search waits only for what
// is left of it; a search that comes while any read of the file is under way waits for
// that one instead of reading it beside it.
//
//   uint64_t w1 = TRY(search::searchProjectionWatermark(service));
//   auto candidates = search::persistentSearchCandidates(service, primary, expanded);
//   auto items = TRY(search::loadSearchObjects(service, "knowledge_item", candidates));
//
// Protected spans (confidence 0.9 and above, screened in windows when a text is longer
// than the classifier reads) are replaced by "[受保护内容]" before anything is written;
// without the service's classify_sensitive_text hook the file is never written. So a
// current projection chooses candidates on the redacted text: a document that matches
// only inside a protected span is found by a full pass and not by a later search that
// uses the file. The file is read below a Root of the store without following links,
// bounded to 256 MiB; it has no lock, and the last rename of two writers wins. A
// projection whose encoding is over that bound is not written but held in memory
// alone, for this process's searches while the signature holds; the commits this
// process sees follow it there as they follow one read from its file, with no file to
// write again, so that a store of that size is not passed over whole after each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "i18n/shown.h"
#include "knowledge/protected.h"
#include "knowledge/search/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::search {

inline constexpr int64_t kSearchProjectionVersion = 3;
inline constexpr std::string_view kSearchProjectionDir = "projections";
inline constexpr std::string_view kSearchProjectionFile = "projections/search-index-v3.json";
inline constexpr int64_t kMaxSearchProjectionBytes = int64_t{256} << 20;
inline constexpr std::string_view kProtectedPlaceholder = i18n::text::kStoredProtectedPlaceholder.zh;

// The nine object types whose changes change the signature and the watermark.
const std::vector<std::string>& searchableObjectTypes();

// The path of the projection file of service's store.
std::string searchProjectionPath(Service& service);

// SHA-256 (hex) over type NUL id NUL hash LF of every searchable pointer.
Result<std::string> searchProjectionSignature(Service& service);
// The highest sequence among the searchable pointers; 0 for none.
Result<uint64_t> searchProjectionWatermark(Service& service);

// The objects a query can match by the projection, by type ("wiki_page",
// "knowledge_item"); usable false (and ids empty) when the file cannot serve.
struct SearchCandidates {
  SearchCandidates() = default;
  // Moved, never copied: overlaps point into overlap_values.
  SearchCandidates(SearchCandidates&&) = default;
  SearchCandidates& operator=(SearchCandidates&&) = default;
  SearchCandidates(const SearchCandidates&) = delete;
  SearchCandidates& operator=(const SearchCandidates&) = delete;
  // The ids of each type, ascending and distinct (left empty by a search that asks
  // for id_views alone).
  std::map<std::string, std::vector<std::string>, std::less<>> ids;
  // The same ids as views into the projection the documents are in (held): what a
  // search reads, without a copy of every candidate's id.
  std::map<std::string, std::vector<std::string_view>, std::less<>> id_views;
  // The ids of type: id_views' when it has them, else those of ids (which a caller
  // that names the objects itself sets alone).
  std::vector<std::string_view> IdsOf(std::string_view type) const;
  bool usable = false;
  std::string signature;
  // Each matched document as the projection holds it: its text and, when the shingle
  // index counted them against the primary query's width-2 shingles, how many of the
  // query's shingles that text has and how many distinct ones of its own. Where the
  // text is the document's own, these give exactly shingleSimilarity(primary, text)
  // without reading the text again.
  struct Overlap {
    const std::shared_ptr<const std::string>* text = nullptr;
    uint32_t common = 0;
    uint32_t shingles = 0;
    bool counted = false;  // common and shingles were counted
    // The document's place in the projection, which EachTokenCount names it by, and
    // whether the counts those lists keep for it are its text's own.
    uint32_t place = 0;
    bool token_counts = false;
    // What text points to, read where the document was picked.
    const std::string* text_data = nullptr;
  };
  // Beside each id of ids (of the same type, at the same place): the overlap of the
  // projection's document of that type and id, or null for an item only a page's
  // link names. They point into overlap_values.
  std::map<std::string, std::vector<const Overlap*>, std::less<>> overlaps;
  std::vector<Overlap> overlap_values;
  size_t query_shingles = 0;
  std::shared_ptr<const void> held;  // the projection the texts are in
  // The overlap of a document whose text is text; null when the projection did not
  // count it or holds another text for it (a redacted one).
  static const Overlap* CountedFor(const Overlap* overlap, std::string_view text);
  // Calls each(place, count) for every document of the projection whose text holds
  // token (a token as tokenize makes it) by the count of it there, so that a search
  // counts its tokens in its candidates without reading each one's own table. For a
  // document whose overlap's token_counts is false the count is not its text's. False
  // (and nothing called) when the projection's lists cannot say for this token.
  bool EachTokenCount(std::string_view token, const std::function<void(uint32_t place, uint32_t count)>& each) const;
  // How many documents the projection holds (every place is below it).
  uint32_t places = 0;
  const Overlap* OverlapOf(std::string_view type, std::string_view id, std::string_view text) const;
};
// with_ids false leaves ids empty (id_views say them).
SearchCandidates persistentSearchCandidates(Service& service, std::string_view primary,
                                            std::span<const std::string> expanded, bool with_ids = true);

// The (type, id) pairs persistentSearchCandidates picks from a projection file's
// bytes, found by testing each document of the file in turn: what the held projection's
// indexes must agree with.
std::set<std::pair<std::string, std::string>> projectionCandidatesByScan(std::string_view projection_json,
                                                                         std::string_view primary,
                                                                         std::span<const std::string> expanded);

// Every stored object of type when the candidates are not usable, else the
// candidates of type read one by one in id order (the first failed read is returned).
Result<std::vector<StoredObject>> loadSearchObjects(Service& service, std::string_view type,
                                                    const SearchCandidates& candidates);

// What the writer reads of one search document.
struct ProjectionInput {
  std::string_view object_id;
  std::string_view object_type;
  std::string_view object_hash;
  std::string_view search_text;  // lower-cased
  std::string_view linked_item_id;
  // Optional: search_text as the caller holds it, kept by the held projection instead
  // of a copy where the file keeps the text unchanged.
  std::shared_ptr<const std::string> held_text;
};

// What the documents of a full pass were made from beyond their own objects, kept
// with the projection it wrote so that a later commit rebuilds only the documents
// whose inputs it changed: every item's sources and evidence, every page's sources
// and claims, every claim's sources (hidden ones too, as they can be shown again),
// and the deletion barrier.
struct ProjectionDependencies {
  struct Names {
    std::vector<std::string> sources;
    std::vector<std::string> evidence;
    std::vector<std::string> claims;
  };
  std::map<std::string, Names, std::less<>> items;
  std::map<std::string, Names, std::less<>> pages;
  std::map<std::string, Names, std::less<>> claims;
  std::unordered_set<std::string> barrier;
  // The store's PDF sources, whose text quality is their newest snapshot's: the
  // documents a purged snapshot (which no longer says its source) can change. Unknown
  // for a projection read from its file until a purged snapshot asks for them.
  std::optional<std::set<std::string>> pdf_sources;
};

// Writes the projection of documents under signature (computed now when blank).
// Nothing is written without the classifier hook, when a text cannot be screened or
// when the signature cannot be had; an encoding over the size limit removes the old
// file instead. Failures are dropped: the search's answer does not depend on them.
// dependencies, when given, are what the documents were made from, held with them.
void persistSearchProjection(Service& service, std::span<const ProjectionInput> documents,
                             std::string_view signature,
                             std::shared_ptr<const ProjectionDependencies> dependencies = nullptr);

// text with every protected span replaced by kProtectedPlaceholder, and whether one
// was; err set (and text empty) when the text could not be screened or replaced.
struct RedactedText {
  std::string text;
  bool redacted = false;
  Error err;
};
RedactedText redactProtectedSearchProjectionObserved(std::string_view text, const SensitiveTextClassifier& classify,
                                                     const ByteClearObserver& observer);

// Tests: the largest encoding the writer puts in the file (kMaxSearchProjectionBytes
// unless set; 0 restores it). A larger one removes the file, and the projection is
// held in memory for the searches of this process while the signature holds and no
// file takes its place.
void setSearchProjectionWriteLimitForTesting(int64_t bytes);

// Tests: of each term (a run of two or more lower-case ASCII letters and digits), the
// token keys of the projection held for service's store that hold it, found through
// the index of the keys' runs as the commits since it was made followed it, and
// through one made now from every key; each ascending. With the followed index's
// layers and the projection's keys; nullopt when no projection is held. The held
// projection is not carried on to later commits.
struct HeldTokenKeysHolding {
  std::vector<std::vector<std::string>> followed;  // of each term
  std::vector<std::vector<std::string>> rebuilt;
  size_t layers = 0;
  size_t keys = 0;
};
std::optional<HeldTokenKeysHolding> heldTokenKeysHoldingForTesting(Service& service,
                                                                   std::span<const std::string> terms);
// Tests: how many keys the indexes of the keys' runs of held projections have taken in,
// made whole or followed, since the process began.
uint64_t heldTokenKeysIndexedForTesting();

// Waits for the rewrites of service's projection file that searches handed off to run
// after their answer (a search that followed commits in its held projection answers
// before the file is written again), and for a read of the file under way (the one the
// open begins). The operations here wait themselves; a caller that reads the file on
// its own calls this first.
void awaitSearchProjectionWrites(Service& service);

// Begins reading service's projection file, when there is one and nothing of it is
// held, on a task of the service's (which the service cancels and waits for when it
// goes): the file prepared as the first search would prepare it, with what its
// documents are made from, and held while it is current for the signature the read
// took. Only the file there is read; nothing is written or made from the store's
// documents. A search that comes meanwhile waits for it, and finds what it held; a
// commit meanwhile leaves it outdated, as it would a projection a search read; a
// read that fails holds nothing, and the search reads the file itself as without it.
void beginSearchProjectionRead(Service& service);

// Tests: hook, when set, is called by the read the open begins after each piece of
// the file it read, with the service's task context (which ends when the service goes).
void setSearchProjectionReadHookForTesting(std::function<void(const Context&)> hook);
// Tests: waits until something waits for a read or rewrite of service's file.
void awaitSearchProjectionWaiterForTesting(Service& service);

// The projection's version, signature, currency and document count (no size limit).
SearchIndexStatus ReadSearchIndexStatus(Service& service);

// Removes the projection file; an absent file is success.
Error purgeManagedSearchProjection(Service& service);

}  // namespace kestrune::knowledge::search
