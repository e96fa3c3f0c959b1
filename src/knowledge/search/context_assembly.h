// Context assembly: a search of the local knowledge base, beside one search branch
// per ready knowledge set, turned into context blocks within a token budget and
// recorded as a committed context receipt. A dispatch later sends exactly the
// receipt's "assembled" entries.
//
//   search::AssembleContextRequest request{.search = {.query = "kestrels"}, .maxTokens = 800};
//   request.search.scope = "current_project";
//   auto result = TRY(search::AssembleContext(ctx, service, request));
//   // result.blocks: what fitted; result.receipt.id: empty when nothing did.
//
// Each set branch keeps its own sources, exclusions and scope: a set never widens the
// regular search, and the regular search never widens a set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/search/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

inline constexpr int64_t kDefaultContextTokens = 3000;
inline constexpr std::string_view kAIProposalMarking =
    "[AI proposal; not user-confirmed and not a user preference, decision, or fact]";

struct AssembleContextRequest {
  SearchRequest search{};
  std::string knowledge_set_id{};
  std::vector<std::string> knowledge_set_ids{};
  std::string session_path{};
  std::string provider{};
  std::string model{};
  int64_t max_chars = 0;
  int64_t max_tokens = 0;
  std::string destination_project_id{};
  std::string trusted_origin{};
};
void to_json(Json& j, const AssembleContextRequest& v);
Error FromJson(const Json& j, AssembleContextRequest* out);

// One piece of knowledge as the model will see it.
struct ContextBlock {
  std::string knowledge_id;
  std::string object_id;
  std::string object_type;
  std::string title;
  std::string content;
  // The content as a person reads it, when that differs: a claim whose subject or
  // predicate is one the library fixes itself, said in the interface's language.
  // "content" stays what the model receives and what the receipt hashes.
  std::string shown_content;
  std::string source_id;
  std::vector<std::string> source_ids;
  std::string evidence_id;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> speaker_roles;
  std::vector<std::string> reasons;
  int64_t token_count = 0;
};
void to_json(Json& j, const ContextBlock& v);
Error FromJson(const Json& j, ContextBlock* out);

struct AssembleContextResult {
  std::vector<ContextBlock> blocks;
  ContextReceipt receipt;  // every field empty when no block was chosen
  SearchPlan plan;
  std::vector<WikiConflictNotice> conflict_notices;
  int64_t used_tokens = 0;
  int64_t max_tokens = 0;
};
void to_json(Json& j, const AssembleContextResult& v);
Error FromJson(const Json& j, AssembleContextResult* out);

// Runs the searches, chooses the blocks that fit and commits their receipt with a
// "query" event in one commit; commits nothing when no block fits. Any failure of a
// search, a set's readiness, a read of a claim or span a block shows, or the commit ends
// it with that error.
Result<AssembleContextResult> AssembleContext(const Context& ctx, Service& service,
                                              const AssembleContextRequest& request);

// AssembleContext with a callback run between the two watermark reads of each of its
// searches (tests commit there).
Result<AssembleContextResult> assembleContextWithHook(const Context& ctx, Service& service,
                                                      const AssembleContextRequest& request,
                                                      const std::function<void()>& between_watermarks);

// The search of a set's branch: the regular request with the set's own sources, the
// regular and the set's exclusions, and the set's scope and project.
SearchRequest contextBranchSearchRequest(const SearchRequest& regular, const KnowledgeSet& set);

// The response narrowed to the set's materialised objects and claims; a page outside
// the set survives with only its claims that are in the set.
SearchResponse filterSearchResponseToKnowledgeSet(SearchResponse response, const KnowledgeSet& set);

// One response of several: hits of one object merged (the higher score's scores and
// excerpt, the union of claims, evidence and reasons), sorted by score, counts
// recomputed and no next cursor.
SearchResponse mergeContextSearchResponses(std::span<const SearchResponse> responses);

// The page's claims that may be shown: live, current and undisputed claims of the
// page, in the page's order.
std::vector<Claim> searchablePageClaims(const WikiPage& page, const std::map<std::string, Claim, std::less<>>& claims);

}  // namespace kestrune::knowledge::search
