// Knowledge search: a query over the local knowledge base answered with a ranked page
// of hits (BM25, shingle similarity, metadata and a title boost over the documents
// governance lets through) and a plan that explains what was searched.
//
//   search::SearchRequest request{.query = "海洋资料 排除火箭", .scope = "all_knowledge"};
//   auto response = TRY(search::Search(service, request));
//   next.cursor = response.plan.next_cursor;
//
// A search never commits; its only write is the rewrite of a stale search projection.
// It takes no service lock: it reads the search watermark before and after its work
// and fails with kErrSearchCorpusChanged rather than answer from two states. With a
// current projection a claim, source or evidence span that a candidate names but the
// store lacks fails the search with the store's not-found error (the store allows it
// only while a commit lands, when the watermark check fails the search anyway).
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/search/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

inline const Error kErrSearchCorpusChanged =
    Error::New("knowledge corpus changed while searching; retry against one stable watermark");

inline constexpr int64_t kDefaultSearchLimit = 12;
inline constexpr int64_t kRequestedAllSearchLimit = 240;
inline constexpr int64_t kMaxSearchLimit = 500;
inline constexpr size_t kSearchExcerptRunes = 220;

Result<SearchResponse> Search(Service& service, const SearchRequest& request);

// Search with a callback run between the two watermark reads (tests commit there).
Result<SearchResponse> searchWithHook(Service& service, const SearchRequest& request,
                                      const std::function<void()>& between_watermarks);

// Whether the query concerns the set: some expanded query term and some expanded term
// of the set's name, query and include terms contain one another. Never fails.
bool KnowledgeSetMatchesQuery(Service& service, std::string_view query, const KnowledgeSet& set);

// The claims a hit shows: those whose statement an expanded term is in or close to,
// unless excluded; all of them when none is.
std::vector<Claim> matchingClaimsForSearch(std::span<const Claim> claims, std::span<const std::string> expanded,
                                           std::span<const std::string> excluded);

// Whether the query asks for everything ("所有", "全部", "all", "every" ...).
bool requestsEverything(std::string_view query);

}  // namespace kestrune::knowledge::search
