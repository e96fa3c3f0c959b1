/*
 * Turns a search request into a token-limited list of context blocks and, when there are any,
 * stores a receipt of what was chosen. The regular search and one search per knowledge set are
 * merged into a single ranking, which is then walked from the highest score down until the budget
 * is spent. Claims and evidence spans are read from the store during that walk, so a hit has to be
 * loaded before its blocks are built. The receipt and a query event are committed before the
 * result goes back, and a failed commit fails the whole call.
 */
#include "knowledge/search/context_assembly.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json_shape.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/search/search.h"
#include "knowledge/shown_stored.h"
#include "knowledge/store.h"
#include "knowledge/token_budget.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

// A limit of zero is left out of the JSON, which fits AssemblyBudget: it takes zero as no limit
// given.
constexpr auto kAssembleContextRequestFields = json::Fields(
    json::Field{"search", &AssembleContextRequest::search},
    json::Field{"knowledgeSetId", &AssembleContextRequest::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetIds", &AssembleContextRequest::knowledge_set_ids, json::Omit::kEmpty},
    json::Field{"sessionPath", &AssembleContextRequest::session_path, json::Omit::kEmpty},
    json::Field{"provider", &AssembleContextRequest::provider, json::Omit::kEmpty},
    json::Field{"model", &AssembleContextRequest::model, json::Omit::kEmpty},
    json::Field{"maxChars", &AssembleContextRequest::max_chars, json::Omit::kZero},
    json::Field{"maxTokens", &AssembleContextRequest::max_tokens, json::Omit::kZero},
    json::Field{"destinationProjectId", &AssembleContextRequest::destination_project_id, json::Omit::kEmpty},
    json::Field{"trustedOrigin", &AssembleContextRequest::trusted_origin, json::Omit::kEmpty});

// content is the text the budget and the receipt are based on. shownContent is a display wording
// that is present just when it differs, so a reader of the JSON falls back to content when the key
// is missing.
constexpr auto kContextBlockFields = json::Fields(
    json::Field{"knowledgeId", &ContextBlock::knowledge_id}, json::Field{"objectId", &ContextBlock::object_id},
    json::Field{"objectType", &ContextBlock::object_type}, json::Field{"title", &ContextBlock::title},
    json::Field{"content", &ContextBlock::content},
    json::Field{"shownContent", &ContextBlock::shown_content, json::Omit::kEmpty},
    json::Field{"sourceId", &ContextBlock::source_id, json::Omit::kEmpty},
    json::Field{"sourceIds", &ContextBlock::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceId", &ContextBlock::evidence_id, json::Omit::kEmpty},
    json::Field{"evidenceIds", &ContextBlock::evidence_ids, json::Omit::kEmpty},
    json::Field{"speakerRoles", &ContextBlock::speaker_roles, json::Omit::kEmpty},
    json::Field{"reasons", &ContextBlock::reasons}, json::Field{"tokenCount", &ContextBlock::token_count});

// usedTokens and maxTokens have no omit rule, so they are written even when nothing was assembled.
constexpr auto kAssembleContextResultFields = json::Fields(
    json::Field{"blocks", &AssembleContextResult::blocks}, json::Field{"receipt", &AssembleContextResult::receipt},
    json::Field{"plan", &AssembleContextResult::plan},
    json::Field{"conflictNotices", &AssembleContextResult::conflict_notices, json::Omit::kEmpty},
    json::Field{"usedTokens", &AssembleContextResult::used_tokens},
    json::Field{"maxTokens", &AssembleContextResult::max_tokens});

using ClaimMap = std::map<std::string, Claim, std::less<>>;
using SpanMap = std::map<std::string, EvidenceSpan, std::less<>>;

// Picks the token limit: an explicit token count wins over a character count, and the default
// applies when neither is positive. Negative values count as not given.
int64_t AssemblyBudget(const AssembleContextRequest& request) {
  if (request.max_tokens > 0) return request.max_tokens;
  // Four characters are taken as one token: 2000 characters give 500 tokens. The floor of 1
  // matters for tiny limits, since 3 / 4 is 0 in integer division and a zero budget would choose
  // nothing.
  if (request.max_chars > 0) return std::max<int64_t>(1, request.max_chars / 4);
  return kDefaultContextTokens;
}

// The one test for whether a claim may stand in a context. It must belong to the page being shown,
// be active and current, and be free of a suspected or confirmed conflict. Both the claims a hit
// names and the claims taken from a whole page go through it.
bool AssemblyClaimShown(const Claim& claim, std::string_view page_id) {
  return claim.page_id == page_id && claim.lifecycle_state == "active" && claim.validity_state == "current" &&
         claim.conflict_state != "suspected" && claim.conflict_state != "confirmed_conflict";
}

// The regular search followed by one filtered branch per set, merged.
Result<SearchResponse> AssemblySearch(Service& service, const AssembleContextRequest& request,
                                      const std::vector<std::string>& branches, const std::string& destination,
                                      const std::function<void()>& between_watermarks) {
  std::vector<SearchResponse> responses;
  // The regular search has to stay first in the list, because the merge copies its plan from the
  // front response.
  responses.push_back(TRY(searchWithHook(service, request.search, between_watermarks)));
  for (const std::string& id : branches) {
    KnowledgeSet set = TRY(ReadyKnowledgeSet(service, id));
    const std::string set_project(strings::TrimSpace(set.project_id));
    // A set without a project passes for any destination. One mismatching set fails the whole
    // assembly rather than being skipped, so the caller never gets a context that silently lacks a
    // set it asked for.
    if (!set_project.empty() && set_project != destination) {
      return Fail(Error::New("knowledge set does not belong to the requested project"));
    }
    SearchResponse branch =
        TRY(searchWithHook(service, contextBranchSearchRequest(request.search, set), between_watermarks));
    // The branch request narrows by the set's sources and exclusions, which is coarser than the
    // set itself. This filter then cuts the hits down to the objects and claims the set holds.
    responses.push_back(filterSearchResponseToKnowledgeSet(std::move(branch), set));
  }
  SearchResponse merged = mergeContextSearchResponses(responses);
  // The merged plan is a copy of the regular search's plan, so the sets that took part have to be
  // written in afterwards.
  merged.plan.knowledge_set_ids = branches;
  if (!branches.empty()) {
    merged.plan.explanation =
        i18n::SayF(i18n::text::kContextSetsExplanationFmt, static_cast<int64_t>(branches.size()));
  }
  return merged;
}

// Builds a block for a single claim of a page hit. knowledge_id and title come from the page,
// while object_id, sources, evidence and speaker roles come from the claim, so the block cites
// what backs this claim and not the whole page.
ContextBlock AssemblyClaimBlock(const SearchHit& hit, const WikiPage& page, const Claim& claim) {
  ContextBlock b;
  b.knowledge_id = hit.item.id;
  b.object_id = claim.id;
  b.object_type = "claim";
  b.title = page.title;
  // Subject "deploys", predicate "is" and value "at noon" give "deploys is at noon". The outer
  // trim removes the spaces left over when the first or last part is empty.
  b.content = std::string(strings::TrimSpace(claim.subject + " " + claim.predicate + " " + claim.value));
  // The subject and predicate go through the display wording, while the value is used as stored.
  std::string shown(strings::TrimSpace(std::string(ShownStoredText(claim.subject)) + " " +
                                       std::string(ShownStoredText(claim.predicate)) + " " + claim.value));
  // An empty shown_content means that the display text equals content, so the text is not carried
  // twice.
  if (shown != b.content) b.shown_content = std::move(shown);
  b.source_ids = claim.source_ids;
  b.evidence_ids = claim.evidence_ids;
  b.speaker_roles = claim.speaker_roles;
  b.source_id = firstString(b.source_ids);
  b.evidence_id = firstString(b.evidence_ids);
  b.reasons = hit.reasons;
  return b;
}

// Builds a block for a hit that is shown by its own body. Speaker roles are not on the hit, so
// they are gathered from its evidence spans, which must already be in the map.
ContextBlock AssemblyItemBlock(const SearchHit& hit, const SpanMap& spans) {
  ContextBlock b;
  b.knowledge_id = hit.item.id;
  b.object_id = hit.object_id;
  b.object_type = hit.object_type;
  b.title = hit.item.title;
  b.content = hit.Body();
  b.source_ids = uniqueStrings(hit.item.source_ids);
  b.evidence_ids = uniqueStrings(hit.item.evidence_ids);
  b.source_id = firstString(b.source_ids);
  b.evidence_id = firstString(b.evidence_ids);
  std::vector<std::string> roles;
  for (const std::string& id : b.evidence_ids) {
    auto it = spans.find(id);
    // A span the store does not have adds no role, but its id stays in evidence_ids.
    if (it == spans.end()) continue;
    std::string role(strings::TrimSpace(it->second.speaker_role));
    // Blank and "mixed" roles are dropped, as neither names one speaker. AssemblyChoose looks for
    // the exact words "assistant" and "user".
    if (!role.empty() && role != "mixed") roles.push_back(std::move(role));
  }
  b.speaker_roles = uniqueStrings(roles);
  b.reasons = hit.reasons;
  return b;
}

// A page hit becomes one block per claim, and any other hit becomes a single block. A page whose
// claims all fail the check gives an empty list: its body is not used in their place.
std::vector<ContextBlock> AssemblyCandidates(const SearchHit& hit, const ClaimMap& claims, const SpanMap& spans) {
  if (hit.object_type != "wiki_page" || !hit.wiki_page) return {AssemblyItemBlock(hit, spans)};
  const WikiPage& page = *hit.wiki_page;
  std::vector<std::string> ids = hit.claim_ids;
  // No named claims means the hit stands for the page as a whole, so its showable claims are taken
  // in the page's order.
  if (ids.empty()) {
    for (const Claim& c : searchablePageClaims(page, claims)) ids.push_back(c.id);
  }
  std::vector<ContextBlock> out;
  for (const std::string& id : ids) {
    auto it = claims.find(id);
    // Claims named by the hit are checked here too, since being matched by the search does not by
    // itself make a claim showable. An id missing from the map is passed over.
    if (it == claims.end() || !AssemblyClaimShown(it->second, page.id)) continue;
    out.push_back(AssemblyClaimBlock(hit, page, it->second));
  }
  return out;
}

bool AssemblyHas(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The claims and evidence spans the chosen blocks are made of, read as the choice
// reaches each hit: for those ids the same objects a listing of every claim and span
// gives (an id the store lacks is absent), without listing, reading and decoding the
// many that no block shows.
class AssemblyObjects {
 public:
  // The store is borrowed and must outlive this object.
  explicit AssemblyObjects(Store& store) : store_(&store) {}

  // Reads what the blocks of hit may show: a page's claims, or an item's spans.
  Error LoadFor(const SearchHit& hit) {
    // This condition and the choice of ids must match AssemblyCandidates. If fewer claims were
    // loaded here than are looked up there, they would drop out of the context without an error.
    if (hit.object_type == "wiki_page" && hit.wiki_page) {
      for (const std::string& id : hit.claim_ids.empty() ? hit.wiki_page->claim_ids : hit.claim_ids) {
        if (Error err = Read("claim", id, claims_)) return err;
      }
      return {};
    }
    // The item block looks its spans up by the trimmed ids it lists.
    for (const std::string& id : uniqueStrings(hit.item.evidence_ids)) {
      if (Error err = Read("evidence_span", id, spans_)) return err;
    }
    return {};
  }

  // The maps grow over the whole walk, so an object found for one hit is not read again for a
  // later one.
  const ClaimMap& claims() const { return claims_; }
  const SpanMap& spans() const { return spans_; }
  // The stored hash of a claim read for a block.
  const std::string& ClaimHash(const std::string& id) const { return claim_hashes_.at(id); }

 private:
  // Reads one object into its map unless it is already there. Ids that were refused or not found
  // are not remembered, so they are tried again when another hit names them.
  template <class T>
  Error Read(std::string_view type, const std::string& id, std::map<std::string, T, std::less<>>& into) {
    // No stored object has an id the store would refuse: such an id is absent, as an
    // unknown one is.
    if (into.contains(id) || validateIdentifier(id)) return {};
    auto stored = store_->Get(type, id);
    // A missing object is no error, as its block or role is simply left out. Other store errors do
    // stop the assembly.
    if (!stored) return isNotFound(stored.error()) ? Error{} : stored.error();
    T value;
    if (Error err = DecodePayload(stored->value, &value)) return Errorf("knowledge decode %s/%s: %w", type, id, err);
    // The hash is kept in the same step as the claim, so a claim taken from claims() has an entry
    // for ClaimHash, which would throw on an unknown id.
    if constexpr (std::is_same_v<T, Claim>) claim_hashes_[id] = stored->object_hash;
    into.emplace(id, std::move(value));
    return {};
  }

  Store* store_;
  ClaimMap claims_;
  SpanMap spans_;
  // Filled for claims alone; spans need no hash because the receipt does not list them as objects.
  std::map<std::string, std::string, std::less<>> claim_hashes_;
};

// Appends the block's three receipt entries, in stage order.
void AssemblyEntries(const AssemblyObjects& objects, const SearchHit& hit, const ContextBlock& block,
                     std::vector<ReceiptEntry>& out) {
  // A claim block is recorded with the claim's own stored hash. The hit's hash belongs to the page
  // and would not identify the claim.
  const std::string object_hash = block.object_type == "claim" ? objects.ClaimHash(block.object_id) : hit.object_hash;
  ReceiptEntry e;
  e.object_id = block.object_id;
  e.title = block.title;
  e.source_id = block.source_id;
  e.source_ids = block.source_ids;
  e.evidence_id = block.evidence_id;
  e.evidence_ids = block.evidence_ids;
  e.speaker_roles = block.speaker_roles;
  // The three entries differ in stage, reason, hash and content, so the shared fields are set once
  // and copied.
  ReceiptEntry retrieved = e, eligible = e, assembled = e;
  retrieved.stage = "retrieved";
  retrieved.content_hash = object_hash;
  retrieved.reason = strings::Join(hit.reasons, i18n::Say(i18n::text::kReasonListSeparator));
  eligible.stage = "policy_eligible";
  eligible.content_hash = object_hash;
  eligible.reason = std::string(i18n::Say(i18n::text::kReasonStillAllowed));
  assembled.stage = "assembled";
  // The last stage alone carries text, and its hash is taken over that text. The first two hold
  // the stored object's hash, so the values differ by design, for instance when the block was cut
  // to fit.
  assembled.content = block.content;
  assembled.content_hash = hashBytes(block.content);
  assembled.reason = std::string(i18n::Say(i18n::text::kReasonInContext));
  out.push_back(std::move(retrieved));
  out.push_back(std::move(eligible));
  out.push_back(std::move(assembled));
}

// What the walk has picked so far: used is the sum of the blocks' token counts, and entries holds
// three records for each block, in block order.
struct AssemblyChoice {
  std::vector<ContextBlock> blocks;
  std::vector<ReceiptEntry> entries;
  int64_t used = 0;
};

// Fills the budget greedily in ranking order. With a budget of 100 and 70 already used, the next
// block is cut with a limit of 30; if it takes all 30, both loops stop and no further hit is
// loaded.
Result<AssemblyChoice> AssemblyChoose(Service& service, const SearchResponse& merged, int64_t budget) {
  AssemblyObjects objects(service.store());
  AssemblyChoice choice;
  for (const SearchHit& hit : merged.hits) {
    if (choice.used >= budget) break;
    if (Error err = objects.LoadFor(hit)) return Fail(err);
    for (ContextBlock& block : AssemblyCandidates(hit, objects.claims(), objects.spans())) {
      if (choice.used >= budget) break;
      // Text that rests on the assistant's words with no user among the speakers is marked as an
      // AI proposal. The mark goes on before the cut, so its tokens count against the budget. Both
      // wordings get it, so the display does not hide what the sent text says.
      if (AssemblyHas(block.speaker_roles, "assistant") && !AssemblyHas(block.speaker_roles, "user")) {
        block.content = std::string(kAIProposalMarking) + "\n" + block.content;
        if (!block.shown_content.empty())
          block.shown_content = std::string(kAIProposalMarking) + "\n" + block.shown_content;
      }
      // What is shown is cut as far as what is sent.
      if (!block.shown_content.empty())
        block.shown_content = truncateToEstimatedTokens(block.shown_content, budget - choice.used);
      block.content = truncateToEstimatedTokens(block.content, budget - choice.used);
      block.token_count = estimateKnowledgeTokens(block.content);
      // A block with nothing left after the cut is dropped before any receipt entry is made, which
      // keeps the entries in step with the blocks.
      if (block.token_count == 0) continue;
      // The entries copy the final, marked and cut content, so this must come after the cut and
      // before the block is moved away below.
      AssemblyEntries(objects, hit, block, choice.entries);
      choice.used += block.token_count;
      choice.blocks.push_back(std::move(block));
    }
  }
  return choice;
}

// Stores the receipt together with a history event and returns the receipt. It moves the entries
// out of choice but leaves the blocks, which the event and the caller still need.
Result<ContextReceipt> AssemblyRecord(const Context& ctx, Service& service, const AssembleContextRequest& request,
                                      const std::vector<std::string>& branches, const std::string& destination,
                                      AssemblyChoice& choice) {
  // Read before the commit below, so the receipt names the store's state ahead of its own writing.
  const StoreStatus status = service.store().Status();
  const Time now = utcNow(service.clock());
  ContextReceipt receipt;
  // The instant in nanoseconds is part of the id, so repeating the same query in the same session
  // later gets a receipt of its own even if the store has not changed.
  receipt.id = stableID("receipt", {request.session_path, request.search.query, std::to_string(status.sequence),
                                    std::to_string(now.UnixNano())});
  receipt.knowledge_set_id = request.knowledge_set_id;
  receipt.knowledge_set_ids = branches;
  receipt.project_id = destination;
  receipt.retrieval_scope = request.search.scope;
  receipt.trusted_origin = request.trusted_origin;
  receipt.session_path = request.session_path;
  receipt.query = request.search.query;
  receipt.commit_sequence = status.sequence;
  receipt.provider = request.provider;
  receipt.model = request.model;
  receipt.entries = std::move(choice.entries);
  receipt.created_at = now;

  KnowledgeEvent event;
  event.id = stableID("event", {"query", receipt.id});
  event.kind = "query";
  event.summary = i18n::SayF(i18n::text::kContextAssembledFmt, static_cast<int64_t>(choice.blocks.size()));
  std::vector<std::string> objects, sources;
  for (const ContextBlock& b : choice.blocks) {
    objects.push_back(b.object_id);
    sources.push_back(b.source_id);
  }
  // Several blocks can share a source, so both lists are made unique: three claims from one source
  // give three objects and one source.
  event.object_ids = uniqueStrings(objects);
  event.source_ids = uniqueStrings(sources);
  event.receipt_id = receipt.id;
  event.created_at = receipt.created_at;

  CommitRequest commit;
  commit.operation_id = stableID("op", {"assemble", receipt.id});
  commit.reason = "record local context assembly";
  // Receipt and event go into the same commit because the event refers to the receipt by id.
  commit.mutations.push_back(TRY(NewUpsert("context_receipt", receipt.id, receipt)));
  commit.mutations.push_back(TRY(NewUpsert("knowledge_event", event.id, event)));
  TRY(service.store().Commit(ctx, commit));
  return receipt;
}

}  // namespace

// The block and result tables also serve the wire records below, so renaming a key there changes
// both forms at once.
KESTRUNE_JSON_RECORD(AssembleContextRequest, kAssembleContextRequestFields, "AssembleContextRequest")
KESTRUNE_JSON_RECORD(ContextBlock, kContextBlockFields, "ContextBlock")
KESTRUNE_JSON_RECORD(AssembleContextResult, kAssembleContextResultFields, "AssembleContextResult")
KESTRUNE_WIRE_RECORD(ContextBlock, kContextBlockFields, "KnowledgeContextBlock");
KESTRUNE_WIRE_RECORD(AssembleContextResult, kAssembleContextResultFields, "KnowledgeAssembleResult");

// Derives a set's search from the regular one. The query and other settings carry over, the
// sources are replaced by the set's, and the set's exclusions are added to the caller's, so a term
// the user excluded stays excluded in every branch.
SearchRequest contextBranchSearchRequest(const SearchRequest& regular, const KnowledgeSet& set) {
  SearchRequest r = regular;
  r.source_ids = uniqueStrings(set.source_ids);
  r.exclude_terms = uniqueStrings(regular.exclude_terms, set.exclude);
  r.scope = set.retrieval_scope.empty() ? std::string(kScopeCurrentProject) : set.retrieval_scope;
  // Searching all knowledge clears the project, which would otherwise contradict the scope. A set
  // with no scope falls back to the current project and uses the set's own project, not the one in
  // the regular request.
  r.project_id = r.scope == kScopeAllKnowledge ? std::string() : set.project_id;
  return r;
}

// Returns a page's showable claims in the order the page lists them. Ids that are not in the map
// are skipped, so the caller must have loaded the page's claims first.
std::vector<Claim> searchablePageClaims(const WikiPage& page, const ClaimMap& claims) {
  std::vector<Claim> out;
  for (const std::string& id : page.claim_ids) {
    auto it = claims.find(id);
    if (it != claims.end() && AssemblyClaimShown(it->second, page.id)) out.push_back(it->second);
  }
  return out;
}

// Keeps the hits that belong to the set. A hit admitted by its object or item id stays whole; a
// page that is not admitted itself can still stay, reduced to its admitted claims.
SearchResponse filterSearchResponseToKnowledgeSet(SearchResponse response, const KnowledgeSet& set) {
  // The trimmed, non-blank ids of both lists, viewed in the set rather than copied.
  std::unordered_set<std::string_view> admitted;
  admitted.reserve(set.materialized_object_ids.size() + set.materialized_claim_ids.size());
  for (const auto* list : {&set.materialized_object_ids, &set.materialized_claim_ids}) {
    for (const std::string& id : *list) {
      if (std::string_view trimmed = strings::TrimSpace(id); !trimmed.empty()) admitted.insert(trimmed);
    }
  }
  std::vector<SearchHit> kept;
  for (SearchHit& hit : response.hits) {
    const bool in_set = admitted.contains(hit.object_id) || admitted.contains(hit.item.id);
    if (in_set) {
      kept.push_back(std::move(hit));
      continue;
    }
    if (hit.object_type != "wiki_page") continue;
    std::vector<std::string> claims;
    for (const std::string& id : uniqueStrings(hit.claim_ids)) {
      // If a page matched on claims c1 and c2 and the set holds just c2, the hit goes on with c2
      // alone, so c1 does not reach the context through this branch.
      if (admitted.contains(id)) claims.push_back(id);
    }
    // The page must be dropped here. An empty claim list reads as the whole page in
    // AssemblyCandidates, which would let in claims the set does not hold.
    if (claims.empty()) continue;
    hit.claim_ids = std::move(claims);
    kept.push_back(std::move(hit));
  }
  response.hits = std::move(kept);
  response.plan.returned_count = static_cast<int64_t>(response.hits.size());
  // Hits removed by the filter do not count as truncation; a remaining cursor does.
  response.plan.truncated = !response.plan.next_cursor.empty();
  return response;
}

// Joins the responses into one ranking with one hit per object. Work counts are added up, while
// the matched, returned and source counts are taken from the merged hits, so an object found by
// two searches counts once there.
SearchResponse mergeContextSearchResponses(std::span<const SearchResponse> responses) {
  if (responses.empty()) return {};
  SearchResponse out;
  out.plan = responses.front().plan;
  out.plan.candidate_count = out.plan.blocked_count = out.plan.lineage_deduplicated = 0;
  out.plan.matched_count = out.plan.returned_count = out.plan.source_count = 0;
  out.plan.expanded_terms.clear();
  out.plan.truncated = false;
  // A cursor belongs to one search and cannot continue the merged ranking; that more results exist
  // is still told by truncated.
  out.plan.next_cursor.clear();
  std::unordered_set<std::string> notices;
  std::unordered_map<std::string, size_t> at;
  for (const SearchResponse& r : responses) {
    out.plan.candidate_count += r.plan.candidate_count;
    out.plan.blocked_count += r.plan.blocked_count;
    out.plan.lineage_deduplicated += r.plan.lineage_deduplicated;
    out.plan.expanded_terms = uniqueStrings(out.plan.expanded_terms, r.plan.expanded_terms);
    out.plan.truncated = out.plan.truncated || r.plan.truncated;
    for (const WikiConflictNotice& n : r.conflict_notices) {
      if (notices.insert(n.conflict_id).second) out.conflict_notices.push_back(n);
    }
    for (const SearchHit& hit : r.hits) {
      // The NUL between type and id keeps pairs apart that would otherwise join to the same text,
      // such as "ab" with "c" and "a" with "bc".
      std::string key = hit.object_type + '\0' + hit.object_id;
      auto [it, fresh] = at.emplace(std::move(key), out.hits.size());
      if (fresh) {
        out.hits.push_back(hit);
        continue;
      }
      SearchHit& present = out.hits[it->second];
      present.claim_ids = uniqueStrings(present.claim_ids, hit.claim_ids);
      present.evidence_ids = uniqueStrings(present.evidence_ids, hit.evidence_ids);
      present.reasons = uniqueStrings(present.reasons, hit.reasons);
      // The scores and excerpt move together, so they describe the same match. Seen at 0.4 for c1
      // and then at 0.7 for c2, a page stays one hit with score 0.7 and both claims. The item
      // itself stays the one seen first.
      if (hit.score > present.score) {
        present.score = hit.score;
        present.lexical_score = hit.lexical_score;
        present.semantic_score = hit.semantic_score;
        present.metadata_score = hit.metadata_score;
        present.excerpt = hit.excerpt;
      }
    }
  }
  // Branch hits were appended after the regular ones, so the list must be sorted again:
  // AssemblyChoose spends the budget from the front. Equal scores are ordered by object id to keep
  // the result repeatable.
  std::stable_sort(out.hits.begin(), out.hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.object_id < b.object_id;
  });
  std::vector<std::string> sources;
  for (const SearchHit& hit : out.hits) sources.insert(sources.end(), hit.item.source_ids.begin(), hit.item.source_ids.end());
  out.plan.matched_count = out.plan.returned_count = static_cast<int64_t>(out.hits.size());
  out.plan.source_count = static_cast<int64_t>(uniqueStrings(sources).size());
  return out;
}

Result<AssembleContextResult> AssembleContext(const Context& ctx, Service& service,
                                              const AssembleContextRequest& request) {
  return assembleContextWithHook(ctx, service, request, nullptr);
}

// Runs the search, choice and recording in that order. The hook is handed to the regular search
// and to every branch search.
Result<AssembleContextResult> assembleContextWithHook(const Context& ctx, Service& service,
                                                      const AssembleContextRequest& request,
                                                      const std::function<void()>& between_watermarks) {
  // The destination named in the request takes precedence over the search's project. Knowledge
  // sets are checked against it and the receipt records it.
  const std::string destination = coalesce({request.destination_project_id, request.search.project_id});
  // The single set id and the list are joined, so a set named in both is searched once.
  const std::vector<std::string> branches =
      uniqueStrings(request.knowledge_set_ids, compactString(request.knowledge_set_id));
  AssembleContextResult result;
  result.max_tokens = AssemblyBudget(request);
  SearchResponse merged = TRY(AssemblySearch(service, request, branches, destination, between_watermarks));
  AssemblyChoice choice = TRY(AssemblyChoose(service, merged, result.max_tokens));
  result.plan = std::move(merged.plan);
  result.conflict_notices = std::move(merged.conflict_notices);
  // With nothing chosen, no receipt or event is stored. The plan and conflict notices were set
  // before this point, so the caller can still see how the search went.
  if (choice.blocks.empty()) return result;
  result.receipt = TRY(AssemblyRecord(ctx, service, request, branches, destination, choice));
  result.used_tokens = choice.used;
  result.blocks = std::move(choice.blocks);
  return result;
}

}  // namespace kestrune::knowledge::search
