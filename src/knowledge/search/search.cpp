#include "knowledge/search/search.h"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/intent.h"
#include "knowledge/helpers.h"
#include "knowledge/search/documents.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/terms.h"
#include "knowledge/search/wiki.h"
#include "knowledge/shown_stored.h"

namespace kestrune::knowledge::search {

namespace {

constexpr double kTitleBoost = 2.4;
constexpr double kLexicalWeight = 0.56;
constexpr double kSemanticWeight = 0.26;
constexpr double kSemanticScale = 4.2;
constexpr double kMetadataWeight = 0.18;
constexpr double kSemanticThreshold = 0.18;
constexpr double kScoreFloor = 0.02;
constexpr double kClaimSimilarity = 0.12;

const re2::RE2& RequestedEverythingPattern() {
  static const re2::RE2 pattern("(?i)(所有|全部|一切|完整|everything|all\\b|every\\b)");
  return pattern;
}

// What a hit's excerpt is cut from: a page's body is the lines of its usable claims,
// drawn again here with their predicates as a person reads them; the body itself,
// which the model is given, stays as stored. Those lines are drawn into drawn; any
// other body is cut from where it lies, since a body can run to megabytes (and the
// hit shares it with its document).
std::string_view ShownBody(const searchDocument& doc, std::string_view body, std::string& drawn) {
  if (doc.claims.empty()) return body;
  std::vector<std::string> stored, shown;
  for (const Claim& c : doc.claims) {
    stored.push_back(strings::Trimmed(c.subject + " " + c.predicate + " " + c.value));
    shown.push_back(strings::Trimmed(std::string(ShownStoredText(c.subject)) + " " +
                                     std::string(ShownStoredText(c.predicate)) + " " + c.value));
  }
  if (strings::Join(stored, "\n") != doc.Item().body) return doc.Item().body;
  drawn = strings::Join(shown, "\n");
  return drawn;
}

std::string_view ScopeExplanation(std::string_view scope) {
  if (scope == kScopeCurrentProject) return i18n::Say(i18n::text::kSearchScopeProject);
  if (scope == kScopeSelectedSources) return i18n::Say(i18n::text::kSearchScopeSelected);
  return i18n::Say(i18n::text::kSearchScopeAll);
}

// The offset a cursor names: a decimal integer of 0 or more, sign allowed, within
// the signed 64-bit range; 0 for a blank cursor.
Result<int64_t> SearchOffset(std::string_view cursor) {
  std::string_view text = strings::TrimSpace(cursor);
  if (text.empty()) return int64_t{0};
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (negative && value != 0)) {
    return Fail(Error::New("knowledge search cursor is invalid"));
  }
  return value;
}

// The request with its scope, limit and exclusions settled (steps 1 to 6).
struct NormalizedSearch {
  SearchRequest request;
  std::string primary;
  bool requested_all = false;
  int64_t offset = 0;
};

Result<NormalizedSearch> NormalizeSearch(const SearchRequest& in) {
  NormalizedSearch n;
  n.request = in;
  SearchRequest& r = n.request;
  r.query = strings::Trimmed(in.query);
  if (r.query.empty()) return Fail(Error::New("knowledge search requires a query"));
  if (r.scope.empty()) r.scope = std::string(kScopeCurrentProject);
  if (r.scope == kScopeCurrentProject && r.project_id.empty()) r.scope = std::string(kScopeAllKnowledge);
  if (r.scope != kScopeCurrentProject && r.scope != kScopeAllKnowledge && r.scope != kScopeSelectedSources) {
    return Fail(Errorf("unsupported knowledge search scope %q", r.scope));
  }
  if (r.scope == kScopeSelectedSources && r.source_ids.empty()) {
    return Fail(Error::New("selected-source search requires sourceIds"));
  }
  n.requested_all = requestsEverything(r.query);
  if (r.limit <= 0) r.limit = n.requested_all ? kRequestedAllSearchLimit : kDefaultSearchLimit;
  r.limit = std::min(r.limit, kMaxSearchLimit);
  n.offset = TRY(SearchOffset(r.cursor));
  capture::NaturalLanguageExclusions split = capture::splitNaturalLanguageExclusions(r.query);
  r.exclude_terms = uniqueStrings(in.exclude_terms, split.terms);
  n.primary = strings::IsBlank(split.remaining) ? r.query : split.remaining;
  return n;
}

// The corpus statistics of the candidates (step 14). BM25 reads the document
// frequency of the query's tokens alone, so only theirs are counted; each
// candidate's count of each of them is kept for its score, read once.
struct CorpusStats {
  int64_t documents = 0;
  std::vector<int64_t> document_frequency;  // beside each of the query's distinct tokens
  double average_length = 1;
  // The count of the query's token k in candidate i at counts[i * tokens + k].
  std::vector<uint32_t> counts;
  size_t tokens = 0;
  std::span<const uint32_t> CountsOf(size_t candidate) const {
    return std::span<const uint32_t>(counts).subspan(candidate * tokens, tokens);
  }
};

// The query's distinct tokens with their ids among the prepared texts' tokens.
struct QueryTokenIDs {
  std::vector<std::pair<std::string, std::optional<uint32_t>>> tokens;
};
QueryTokenIDs QueryTokenIDsOf(std::span<const std::string> query_tokens) {
  QueryTokenIDs out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : query_tokens) {
    if (seen.insert(t).second) out.tokens.emplace_back(t, searchTokenID(t));
  }
  return out;
}

// How many candidates ahead a loop over them asks for what it will read of one: each
// candidate's text and metadata lie wherever they were made, and a search over many
// of them otherwise waits for each in turn.
constexpr size_t kFetchAhead = 8;

// Whether a candidate's counts of tokens are those the projection's token lists keep
// for its document: its prepared text is the projection's own text (shared, so the
// same bytes) and lower-casing its full text changed none of its tokens.
bool CountsInProjection(const searchCandidate& d) {
  return d.overlap != nullptr && d.overlap->token_counts && d.lowered_keeps_tokens &&
         d.overlap->text_data == d.search_text && d.search_text != nullptr;
}

// Each place of a projection's documents to the candidate there, for the counts read
// from its token lists: kept between searches, and set back after each only where a
// search set it, so that a search costs nothing for the documents that are not its
// candidates.
constexpr uint32_t kNoCandidate = ~uint32_t{0};
std::vector<uint32_t>& CandidateOfPlace(size_t places) {
  thread_local std::vector<uint32_t> by_place;
  if (by_place.size() < places) by_place.resize(places, kNoCandidate);
  return by_place;
}

// A candidate's own table of counts, made now where its text deferred it.
searchTokenCounts OwnCounts(const searchCandidate& d) { return d.counts_made ? d.counts : d.text->Counts(); }

// The count of each of tokens (a token and its id) in each candidate, at
// out[i * tokens.size() + k]: read from the projection's lists of the tokens for the
// candidates whose documents it counts, from each one's own table for the rest. A
// text whose counts the lists keep may have no table yet, so a token without an id
// can still be in it: the lists are read for every token, and the ids of those
// without one are looked up again once the tables read here are made.
using TokenIDs = std::vector<std::pair<std::string, std::optional<uint32_t>>>;
std::vector<uint32_t> CountsOfTokens(const CandidateDocuments& docs, const TokenIDs& tokens,
                                     const SearchCandidates& projection) {
  const size_t t = tokens.size();
  std::vector<uint32_t> out(docs.candidates.size() * t, 0);
  if (t == 0) return out;
  std::vector<uint32_t>* by_place = nullptr;
  std::vector<uint32_t> placed;  // the places set in by_place
  std::vector<char> from_lists(docs.candidates.size(), 0);
  if (projection.usable && projection.places > 0) {
    by_place = &CandidateOfPlace(projection.places);
    for (size_t i = 0; i < docs.candidates.size(); ++i) {
      const searchCandidate& d = docs.candidates[i];
      if (!CountsInProjection(d) || d.overlap->place >= projection.places) continue;
      uint32_t& slot = (*by_place)[d.overlap->place];
      if (slot != kNoCandidate) continue;  // one candidate a document, else its own table
      slot = static_cast<uint32_t>(i);
      placed.push_back(d.overlap->place);
      from_lists[i] = 1;
    }
  }
  std::vector<char> listed(t, 0);
  for (size_t k = 0; k < t && !placed.empty(); ++k) {
    listed[k] = projection.EachTokenCount(tokens[k].first, [&](uint32_t place, uint32_t n) {
      if (place >= projection.places) return;
      const uint32_t i = (*by_place)[place];
      if (i != kNoCandidate) out[size_t{i} * t + k] = n;
    });
  }
  for (uint32_t place : placed) (*by_place)[place] = kNoCandidate;
  const bool every_listed = std::all_of(listed.begin(), listed.end(), [](char l) { return l != 0; });
  auto own = [&](size_t i) { return !(from_lists[i] && every_listed); };
  // The tables to read are made first, so that every token of theirs has its id.
  bool made = false;
  for (size_t i = 0; i < docs.candidates.size(); ++i) {
    if (!own(i) || docs.candidates[i].counts_made) continue;
    (void)docs.candidates[i].text->Counts();
    made = true;
  }
  std::vector<std::optional<uint32_t>> ids(t);
  for (size_t k = 0; k < t; ++k) ids[k] = tokens[k].second || !made ? tokens[k].second : searchTokenID(tokens[k].first);
  for (size_t i = 0; i < docs.candidates.size(); ++i) {
    if (!own(i)) continue;
    if (i + kFetchAhead < docs.candidates.size() && own(i + kFetchAhead) &&
        docs.candidates[i + kFetchAhead].counts_made) {
      const searchTokenCounts& ahead = docs.candidates[i + kFetchAhead].counts;
      __builtin_prefetch(ahead.data);
      __builtin_prefetch(ahead.data + 64);
    }
    const searchCandidate& d = docs.candidates[i];
    const searchTokenCounts counts = OwnCounts(d);
    for (size_t k = 0; k < t; ++k) {
      if (from_lists[i] && listed[k]) continue;
      out[i * t + k] = counts.Count(ids[k]);
    }
  }
  return out;
}

CorpusStats StatsOf(const CandidateDocuments& docs, const QueryTokenIDs& query, const SearchCandidates& projection) {
  CorpusStats s;
  s.documents = static_cast<int64_t>(docs.candidates.size());
  s.tokens = query.tokens.size();
  s.document_frequency.assign(s.tokens, 0);
  int64_t total = 0;
  for (const searchCandidate& d : docs.candidates) total += d.token_count;
  if (s.documents > 0) s.average_length = static_cast<double>(total) / static_cast<double>(s.documents);
  s.counts = CountsOfTokens(docs, query.tokens, projection);
  for (size_t i = 0; i < docs.candidates.size(); ++i) {
    for (size_t k = 0; k < s.tokens; ++k) {
      if (s.counts[i * s.tokens + k] > 0) ++s.document_frequency[k];
    }
  }
  return s;
}

// The inverse document frequency of each of the query's tokens, in their order: the
// idf bm25 takes for each, computed once for every candidate.
std::vector<double> InverseFrequencies(const QueryTokenIDs& query, const CorpusStats& stats) {
  std::vector<double> out;
  const double n = static_cast<double>(stats.documents);
  for (size_t k = 0; k < query.tokens.size(); ++k) {
    const double df = static_cast<double>(stats.document_frequency[k]);
    out.push_back(std::log(1 + (n - df + 0.5) / (df + 0.5)));
  }
  return out;
}

// bm25(query_tokens, the text's frequencies, ...) over a prepared text, whose counts
// of the query's tokens are counts: the same terms summed in the same order, so the
// same double comes out, without a map of the frequencies for every candidate.
double BM25Of(const searchCandidate& d, std::span<const uint32_t> counts, std::span<const double> idf,
              const CorpusStats& stats) {
  if (stats.documents == 0 || d.token_count == 0) return 0;
  double score = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    const uint32_t n = counts[k];
    if (n == 0) continue;
    const double tf = static_cast<double>(n);
    score += idf[k] * tf * (kBM25K1 + 1) /
             (tf + kBM25K1 * ((1 - kBM25B) + kBM25B * static_cast<double>(d.token_count) / stats.average_length));
  }
  return score;
}

// Terms as matchesSearchTerms tests them, prepared once: each trimmed and lower-cased,
// whether it is looked for as a substring, and its token's id.
struct PreparedTerms {
  struct Term {
    std::string text;
    bool substring = false;
    std::optional<uint32_t> id;
  };
  std::vector<Term> terms;
  // Of the terms looked for as tokens (those with an id), their tokens, and the count
  // of each in each candidate (CountsOfTokens), filled by CountTerms; a term's place
  // among them is its column.
  TokenIDs tokens;
  std::vector<size_t> column;  // beside terms; for a substring term, unused
  std::vector<uint32_t> counts;
  bool counted = false;
};
// Counts the token terms of terms in the candidates, so that testing a candidate for
// them reads those counts rather than its own table.
void CountTerms(PreparedTerms& terms, const CandidateDocuments& docs, const SearchCandidates& projection) {
  terms.column.assign(terms.terms.size(), 0);
  for (size_t i = 0; i < terms.terms.size(); ++i) {
    if (terms.terms[i].substring) continue;
    terms.column[i] = terms.tokens.size();
    terms.tokens.emplace_back(terms.terms[i].text, terms.terms[i].id);
  }
  terms.counts = CountsOfTokens(docs, terms.tokens, projection);
  terms.counted = true;
}
PreparedTerms PrepareTerms(std::span<const std::string> terms) {
  PreparedTerms out;
  for (const std::string& raw : terms) {
    std::string term = lowerTrimmed(raw);
    if (term.empty()) continue;
    const bool substring = containsHan(term) || term.find_first_of(" \t") != std::string::npos;
    const std::optional<uint32_t> id = substring ? std::nullopt : searchTokenID(term);
    out.terms.push_back({std::move(term), substring, id});
  }
  return out;
}

// The count of term's token in a candidate's own table; a term looked up before that
// table was made is looked up again.
uint32_t OwnCountOf(const searchCandidate& d, const PreparedTerms::Term& term) {
  const searchTokenCounts counts = OwnCounts(d);
  return counts.Count(term.id ? term.id : searchTokenID(term.text));
}

// matchesSearchTerms over a candidate's prepared text, whose tokens are lower-cased
// already; order is the candidate's place among the candidates terms were counted in.
bool TextMatchesTerms(const searchCandidate& d, size_t order, const PreparedTerms& terms) {
  for (size_t i = 0; i < terms.terms.size(); ++i) {
    const PreparedTerms::Term& term = terms.terms[i];
    const bool holds =
        term.substring
            ? ::memmem(d.search_text->data(), d.search_text->size(), term.text.data(), term.text.size()) != nullptr
        : terms.counted ? terms.counts[order * terms.tokens.size() + terms.column[i]] > 0
                        : OwnCountOf(d, term) > 0;
    if (holds) return true;
  }
  return false;
}

struct ScoringInput {
  const NormalizedSearch& search;
  const std::vector<std::string>& expanded;
  const std::vector<std::string>& excluded;
  const std::vector<std::string>& alias_terms;
  const std::vector<std::string>& query_tokens;
  const QueryTokenIDs& query_ids;
  const CorpusStats& stats;
  const ShingleQuery& primary_shingles;
  const SearchCandidates& candidates;
  // Prepared once for every candidate.
  const PreparedTerms& excluded_terms;
  const PreparedTerms& alias_match_terms;
  const std::vector<double>& idf;
  const std::vector<std::string>& lowered_expanded;  // each ToLower'd
  const std::vector<std::string>& trimmed_expanded;  // each lowerTrimmed, the blank ones left out
  const std::string& lowered_primary;
};

// metadataMatchesQuery(expanded, metadata), with the terms lower-cased and trimmed once.
bool MetadataMatchesTrimmed(std::span<const std::string> trimmed_terms, std::string_view metadata) {
  return std::any_of(trimmed_terms.begin(), trimmed_terms.end(),
                     [&](const std::string& t) { return strings::Contains(metadata, t); });
}

// shingleSimilarity(primary, the document's text): from the overlap the projection
// counted when it holds the same text, else from the text itself.
double SemanticOf(const searchCandidate& doc, const ScoringInput& in) {
  // A text the projection shares is its own without comparing the two.
  const SearchCandidates::Overlap* o =
      doc.overlap != nullptr && doc.overlap->counted && doc.overlap->text_data == doc.search_text
          ? doc.overlap
          : SearchCandidates::CountedFor(doc.overlap, *doc.search_text);
  if (o == nullptr) {
    // Of a held document, whose text stays for later searches, its shingles are kept
    // with it; a full pass's documents are each read once.
    if (in.candidates.usable && doc.text != nullptr && doc.text->search_text.get() == doc.search_text) {
      return in.primary_shingles.SimilarityToKeys(doc.text->ShingleKeys());
    }
    return in.primary_shingles.Similarity(*doc.search_text);
  }
  if (in.candidates.query_shingles == 0 || o->shingles == 0 || o->common == 0) return 0;
  // The arithmetic of ShingleQuery::Similarity, so the same double comes out.
  return static_cast<double>(o->common) /
         std::sqrt(static_cast<double>(in.candidates.query_shingles) * static_cast<double>(o->shingles));
}

// A document's score, before its hit is made; its reasons are drawn for the hits
// returned alone, from what made the score.
struct ScoredDocument {
  const searchCandidate* doc = nullptr;
  double score = 0, lexical = 0, semantic = 0, metadata = 0;
  bool titled = false;
  size_t order = 0;  // among the candidates
};

std::optional<ScoredDocument> ScoreDocument(const searchCandidate& doc, size_t order, const ScoringInput& in) {
  if (TextMatchesTerms(doc, order, in.excluded_terms) &&
      !(!in.alias_terms.empty() && TextMatchesTerms(doc, order, in.alias_match_terms))) {
    return std::nullopt;
  }
  const double lexical = BM25Of(doc, in.stats.CountsOf(order), in.idf, in.stats);
  const double semantic = SemanticOf(doc, in);
  const double metadata = metadataScoreOfLowered(in.lowered_expanded, in.search.request, doc);
  const bool titled = strings::Contains(doc.lowered_title, in.lowered_primary);
  const double boost = titled ? kTitleBoost : 0;
  if (lexical == 0 && semantic < kSemanticThreshold && boost == 0 &&
      !MetadataMatchesTrimmed(in.trimmed_expanded, doc.metadata)) {
    return std::nullopt;
  }
  const double score =
      boost + ((kLexicalWeight * lexical + kSemanticWeight * (kSemanticScale * semantic)) + kMetadataWeight * metadata);
  if (!(score > kScoreFloor)) return std::nullopt;
  return ScoredDocument{.doc = &doc,
                        .score = score,
                        .lexical = lexical,
                        .semantic = semantic,
                        .metadata = metadata,
                        .titled = titled,
                        .order = order};
}

// Every candidate of a full pass scored into hits, in the candidates' order. Each is
// scored from its own text (no projection counted its shingles), a pass over every
// text of the store, and a score reads nothing but its candidate and what the search
// prepared once: the candidates are scored on a few threads, the long texts on this
// one beside them, as the shingles of a text of megabytes (eight bytes a character)
// would stay with a helper's heap after the search, which glibc gives back to the
// system only from its top.
void ScoreFullPass(const CandidateDocuments& docs, const ScoringInput& in, std::vector<ScoredDocument>& hits) {
  constexpr size_t kLongText = size_t{256} << 10;
  const size_t n = docs.candidates.size();
  std::vector<std::optional<ScoredDocument>> scored(n);
  std::vector<size_t> long_ones;
  for (size_t i = 0; i < n; ++i) {
    if (docs.candidates[i].search_text->size() > kLongText) long_ones.push_back(i);
  }
  ParallelFor(
      n, 16, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4),
      [&](size_t i) {
        if (docs.candidates[i].search_text->size() > kLongText) return;
        scored[i] = ScoreDocument(docs.candidates[i], i, in);
      },
      [&] {
        for (size_t i : long_ones) scored[i] = ScoreDocument(docs.candidates[i], i, in);
      });
  for (std::optional<ScoredDocument>& s : scored) {
    if (s) hits.push_back(*s);
  }
}

// The reasons of a scored document, in the order of the steps that gave them.
std::vector<std::string> ReasonsOf(const ScoredDocument& scored, const searchDocument& doc, const ScoringInput& in) {
  std::vector<std::string> reasons =
      scoreMetadataOfLowered(in.lowered_expanded, in.search.request, doc.metadata, doc.Item()).reasons;
  if (scored.titled) reasons.emplace_back(i18n::Say(i18n::text::kReasonTitleMatch));
  if (scored.lexical > 0) reasons.emplace_back(i18n::Say(i18n::text::kReasonBodyMatch));
  if (scored.semantic > kSemanticThreshold) reasons.emplace_back(i18n::Say(i18n::text::kReasonTopicClose));
  return reasons;
}

// The hit of a scored document, made only for the hits a page of results returns:
// doc is its document (searchHitDocument), body the document's (readHeldBody).
SearchHit MakeHit(const ScoredDocument& scored, const searchDocument& doc, const ScoringInput& in,
                  const std::shared_ptr<const std::string>& body) {
  SearchHit hit;
  hit.item = doc.Item();
  if (body) {
    hit.item.body.clear();
    hit.held_body = body;
  }
  hit.object_id = doc.object_id;
  hit.object_type = doc.object_type;
  hit.wiki_page = doc.wiki_page;
  if (doc.source) hit.source = *doc.source;
  if (doc.evidence) hit.evidence = *doc.evidence;
  if (doc.evidence) hit.snapshot_id = doc.evidence->snapshot_id;
  hit.object_hash = doc.stored.object_hash;
  hit.lineage_id = doc.lineage_id;
  hit.score = scored.score;
  hit.lexical_score = scored.lexical;
  hit.semantic_score = scored.semantic;
  hit.metadata_score = scored.metadata;
  std::string drawn;
  hit.excerpt = excerptForQuery(ShownBody(doc, hit.Body(), drawn), in.query_tokens, kSearchExcerptRunes);
  hit.reasons = uniqueStrings(ReasonsOf(scored, doc, in));
  if (!doc.claims.empty()) {
    std::vector<std::string> claim_ids, evidence_ids;
    for (const Claim& c : matchingClaimsForSearch(doc.claims, in.expanded, in.excluded)) {
      claim_ids.push_back(c.id);
      evidence_ids.insert(evidence_ids.end(), c.evidence_ids.begin(), c.evidence_ids.end());
    }
    hit.claim_ids = uniqueStrings(claim_ids);
    hit.evidence_ids = uniqueStrings(evidence_ids);
  }
  return hit;
}

// Orders hits by score, then the newest first, then by object id, and hits alike in
// all three as the candidates came; only the first `first` of them need be in order
// (every one when grouping by lineage reads them all).
void SortHits(std::vector<ScoredDocument>& hits, size_t first) {
  auto before = [](const ScoredDocument& a, const ScoredDocument& b) {
    if (a.score != b.score) return a.score > b.score;
    if (!a.doc->Item().updated_at.Equal(b.doc->Item().updated_at)) {
      return a.doc->Item().updated_at.After(b.doc->Item().updated_at);
    }
    if (a.doc->object_id != b.doc->object_id) return a.doc->object_id < b.doc->object_id;
    return a.order < b.order;
  };
  if (first >= hits.size()) {
    std::sort(hits.begin(), hits.end(), before);
    return;
  }
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end(), before);
}

int64_t GroupByLineage(std::vector<ScoredDocument>& hits) {
  std::unordered_set<std::string_view> seen;
  std::vector<ScoredDocument> kept;
  int64_t dropped = 0;
  for (ScoredDocument& hit : hits) {
    const std::string_view key = hit.doc->lineage_id.empty() ? std::string_view(hit.doc->Item().id) : hit.doc->lineage_id;
    if (!seen.insert(key).second) {
      ++dropped;
      continue;
    }
    kept.push_back(std::move(hit));
  }
  hits = std::move(kept);
  return dropped;
}

// What the projection is written from of a full pass's documents, kept without them.
struct OwnedProjectionInput {
  std::string object_id, object_type, object_hash, linked_item_id;
  std::shared_ptr<const std::string> text;
};
std::vector<OwnedProjectionInput> OwnedProjectionInputsOf(const CandidateDocuments& docs) {
  std::vector<OwnedProjectionInput> out;
  out.reserve(docs.documents.size());
  for (const searchDocument& d : docs.documents) {
    out.push_back({.object_id = d.object_id,
                   .object_type = d.object_type,
                   .object_hash = d.stored.object_hash,
                   .linked_item_id = d.Item().id,
                   .text = d.text->search_text});
  }
  return out;
}
std::vector<ProjectionInput> ProjectionInputsOf(const std::vector<OwnedProjectionInput>& owned) {
  std::vector<ProjectionInput> out;
  out.reserve(owned.size());
  for (const OwnedProjectionInput& d : owned) {
    out.push_back({.object_id = d.object_id,
                   .object_type = d.object_type,
                   .object_hash = d.object_hash,
                   .search_text = *d.text,
                   .linked_item_id = d.linked_item_id,
                   .held_text = d.text});
  }
  return out;
}

}  // namespace

bool requestsEverything(std::string_view query) {
  return re2::RE2::PartialMatch(re2::StringPiece(query.data(), query.size()), RequestedEverythingPattern());
}

std::vector<Claim> matchingClaimsForSearch(std::span<const Claim> claims, std::span<const std::string> expanded,
                                           std::span<const std::string> excluded) {
  std::vector<Claim> kept;
  for (const Claim& c : claims) {
    const std::string statement = lowerTrimmed(c.subject + " " + c.predicate + " " + c.value);
    const std::vector<std::string> tokens = tokenize(statement);
    if (matchesSearchTerms(statement, tokens, excluded)) continue;
    const bool matched = std::any_of(expanded.begin(), expanded.end(), [&](const std::string& raw) {
      const std::string term = lowerTrimmed(raw);
      return !term.empty() && (strings::Contains(statement, term) || shingleSimilarity(term, statement) >= kClaimSimilarity);
    });
    if (matched) kept.push_back(c);
  }
  if (!kept.empty()) return kept;
  return std::vector<Claim>(claims.begin(), claims.end());
}

bool KnowledgeSetMatchesQuery(Service& service, std::string_view query, const KnowledgeSet& set) {
  const capture::AliasGroups groups = capture::activeAliases(service);
  const std::vector<std::string> query_terms = expandQuery(strings::TrimSpace(query), groups);
  const std::vector<std::string> own = uniqueStrings(std::vector<std::string>{set.name, set.query}, set.include);
  const std::vector<std::string> set_terms = expandTermGroups(own, groups);
  for (const std::string& q_raw : query_terms) {
    const std::string q = lowerTrimmed(q_raw);
    if (q.empty()) continue;
    for (const std::string& s_raw : set_terms) {
      const std::string s = lowerTrimmed(s_raw);
      if (!s.empty() && (strings::Contains(q, s) || strings::Contains(s, q))) return true;
    }
  }
  return false;
}

Result<SearchResponse> Search(Service& service, const SearchRequest& request) {
  return searchWithHook(service, request, nullptr);
}

Result<SearchResponse> searchWithHook(Service& service, const SearchRequest& request,
                                      const std::function<void()>& between_watermarks) {
  NormalizedSearch n = TRY(NormalizeSearch(request));
  const capture::AliasGroups groups = capture::activeAliases(service);
  std::vector<WikiConflictNotice> notices = TRY(relatedWikiConflictNotices(service, n.request));
  const std::vector<std::string> expanded = expandQuery(n.primary, groups);
  const uint64_t w1 = TRY(searchProjectionWatermark(service));
  const SearchCandidates candidates = persistentSearchCandidates(service, n.primary, expanded, /*with_ids=*/false);
  CandidateDocuments docs = TRY(buildCandidateDocuments(service, n.request, candidates));
  const std::vector<std::string> excluded = expandTermGroups(n.request.exclude_terms, groups);
  const std::vector<std::string> alias_terms = matchedAliasTerms(n.primary, groups);
  const std::vector<std::string> query_tokens = tokenize(strings::Join(expanded, " "));
  const QueryTokenIDs query_ids = QueryTokenIDsOf(query_tokens);
  const CorpusStats stats = StatsOf(docs, query_ids, candidates);

  const ShingleQuery primary_shingles(n.primary);
  PreparedTerms excluded_terms = PrepareTerms(excluded);
  PreparedTerms alias_match_terms = PrepareTerms(alias_terms);
  // Every candidate is tested for the exclusions, and for the alias terms only where
  // there are exclusions.
  if (!excluded_terms.terms.empty()) {
    CountTerms(excluded_terms, docs, candidates);
    if (!alias_terms.empty()) CountTerms(alias_match_terms, docs, candidates);
  }
  const std::vector<double> idf = InverseFrequencies(query_ids, stats);
  std::vector<std::string> lowered_expanded;
  std::vector<std::string> trimmed_expanded;
  for (const std::string& term : expanded) {
    lowered_expanded.push_back(strings::ToLower(term));
    if (std::string t = lowerTrimmed(term); !t.empty()) trimmed_expanded.push_back(std::move(t));
  }
  const std::string lowered_primary = strings::ToLower(n.primary);
  const ScoringInput in{n,           expanded,        excluded,   alias_terms,      query_tokens,
                        query_ids,   stats,           primary_shingles, candidates, excluded_terms,
                        alias_match_terms, idf,       lowered_expanded, trimmed_expanded, lowered_primary};
  std::vector<ScoredDocument> hits;
  if (!candidates.usable) {
    ScoreFullPass(docs, in, hits);
  } else {
    for (size_t i = 0; i < docs.candidates.size(); ++i) {
      if (i + kFetchAhead < docs.candidates.size()) {
      const searchCandidate& ahead = docs.candidates[i + kFetchAhead];
      __builtin_prefetch(ahead.metadata.data());
      __builtin_prefetch(ahead.lowered_title.data());
        if (ahead.overlap != nullptr) __builtin_prefetch(ahead.overlap->text);
      }
      if (std::optional<ScoredDocument> hit = ScoreDocument(docs.candidates[i], i, in)) hits.push_back(*hit);
    }
  }
  const int64_t scored = static_cast<int64_t>(hits.size());
  const size_t in_order =
      n.request.group_by_lineage
          ? hits.size()
          : static_cast<size_t>(std::min(scored, std::min(scored, n.offset) + n.request.limit));
  SortHits(hits, in_order);
  SearchPlan plan;
  if (n.request.group_by_lineage) plan.lineage_deduplicated = GroupByLineage(hits);
  std::unordered_set<std::string_view> sources;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i + kFetchAhead < hits.size()) __builtin_prefetch(hits[i + kFetchAhead].doc->source_ids.data());
    sources.insert(hits[i].doc->source_ids.begin(), hits[i].doc->source_ids.end());
  }
  const int64_t total = static_cast<int64_t>(hits.size());
  const int64_t start = std::min(total, n.offset);
  const int64_t end = std::min(total, start + n.request.limit);
  // The bodies of the hits returned, read while the watermark still holds them.
  std::vector<searchDocument> returned;
  for (int64_t i = start; i < end; ++i) returned.push_back(searchHitDocument(*hits[static_cast<size_t>(i)].doc));
  std::vector<std::shared_ptr<const std::string>> bodies;
  Error body_err;
  for (int64_t i = start; i < end && !body_err; ++i) {
    auto body = readHeldBody(service.store(), returned[static_cast<size_t>(i - start)]);
    if (body) {
      bodies.push_back(std::move(*body));
    } else {
      body_err = body.error();
    }
  }
  const int64_t candidate_count = static_cast<int64_t>(docs.candidates.size());
  if (!candidates.usable) {
    // The full pass writes the projection once its documents are scored and the hits
    // returned are copied out of them: what the projection keeps of each is kept
    // without the rest, which goes before the projection is made beside the texts.
    const std::vector<OwnedProjectionInput> owned = OwnedProjectionInputsOf(docs);
    std::vector<searchCandidate>().swap(docs.candidates);
    std::vector<searchDocument>().swap(docs.documents);
    persistSearchProjection(service, ProjectionInputsOf(owned), candidates.signature, docs.dependencies);
  }
  if (between_watermarks) between_watermarks();
  const uint64_t w2 = TRY(searchProjectionWatermark(service));
  if (w2 != w1) return Fail(kErrSearchCorpusChanged);
  if (body_err) return Fail(body_err);

  SearchResponse out;
  for (int64_t i = start; i < end; ++i) {
    out.hits.push_back(MakeHit(hits[static_cast<size_t>(i)], returned[static_cast<size_t>(i - start)], in,
                               bodies[static_cast<size_t>(i - start)]));
  }
  plan.scope = n.request.scope;
  plan.project_id = n.request.project_id;
  plan.expanded_terms = expanded;
  plan.applied_tags = n.request.tags;
  plan.excluded_terms = n.request.exclude_terms;
  plan.candidate_count = candidate_count;
  plan.blocked_count = docs.blocked;
  plan.intent = n.requested_all ? "all_related" : "most_relevant";
  plan.requested_all = n.requested_all;
  plan.matched_count = total;
  plan.returned_count = end - start;
  plan.truncated = end < total;
  if (plan.truncated) plan.next_cursor = std::to_string(end);
  plan.source_count = static_cast<int64_t>(sources.size());
  plan.watermark_sequence = w1;
  plan.explanation = std::string(ScopeExplanation(plan.scope));
  out.plan = std::move(plan);
  out.conflict_notices = std::move(notices);
  return out;
}

}  // namespace kestrune::knowledge::search
