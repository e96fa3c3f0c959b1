/*
 * Verdicts here follow one pattern: read the records with their hashes, change the copies in
 * memory, then commit the copies on condition that the store still holds what was read. Lifecycle
 * changes and conflict resolutions run that cycle inside VerdictRetry, which starts over from a
 * fresh read when an item changed in between. A candidate gets one attempt, and when its commit
 * fails the code looks whether another resolution got there first. No lock guards the gap between
 * read and commit; the preconditions in the CommitRequest do that work, so a new write added to a
 * verdict needs a matching condition.
 */
#include "knowledge/govern/lifecycle.h"

#include <array>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/govern/candidates.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/rewrite.h"

namespace kestrune::knowledge::govern {

// The four fields marked kEmpty are left out of the encoded request when empty, so a keep_both
// request carries just itemIds and resolution.
constexpr auto kResolveConflictRequestFields = json::Fields(
    json::Field{"itemIds", &ResolveConflictRequest::item_ids},
    json::Field{"resolution", &ResolveConflictRequest::resolution},
    json::Field{"selectedId", &ResolveConflictRequest::selected_id, json::Omit::kEmpty},
    json::Field{"mergedTitle", &ResolveConflictRequest::merged_title, json::Omit::kEmpty},
    json::Field{"mergedBody", &ResolveConflictRequest::merged_body, json::Omit::kEmpty},
    json::Field{"mergedTags", &ResolveConflictRequest::merged_tags, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(ResolveConflictRequest, kResolveConflictRequestFields, "ResolveConflictRequest")
KESTRUNE_WIRE_REQUEST(ResolveConflictRequest, kResolveConflictRequestFields, "ResolveConflictRequest");

namespace {

// An item as a verdict read it: the commit holds only while the item still carries
// this hash.
struct VerdictItem {
  KnowledgeItem item;
  // Describes the item as stored. Callers edit the item in place afterwards and must not recompute
  // this from the edited copy, or the precondition would never match.
  std::string hash;
};

// The stored item and its hash, then the guarded read (barrier, authorisation, text
// quality). When the two reads disagree the item changed in between, and the
// verdict reads again as if its commit had been refused.
Result<VerdictItem> VerdictReadItem(Service& service, std::string_view id) {
  VerdictItem v;
  // Two reads are needed because Get supplies the hash but not the guards, while GetKnowledgeItem
  // applies the guards and returns no hash.
  StoredObject stored = TRY(service.store().Get("knowledge_item", id, &v.item));
  v.hash = stored.object_hash;
  KnowledgeItem guarded = TRY(service.GetKnowledgeItem(id));
  // Uses the store's own wording for a stale commit, so VerdictRetry handles both alike.
  if (!(guarded == v.item)) return Fail(Error::New("knowledge object precondition failed"));
  return v;
}

// Called after the commit is fully built and just before it is sent, which lets a hook write to
// the store inside the gap that the preconditions cover. An unset hook is skipped.
void VerdictBeforeCommit(Service& service) {
  if (service.verdictBeforeCommitHook) service.verdictBeforeCommitHook();
}

// Runs one read-decide-commit attempt until it is not refused for an item that
// changed after its read, at most kRewriteAttempts times.
template <class Attempt>
auto VerdictRetry(Attempt&& attempt) -> decltype(attempt()) {
  // The loop has no condition of its own; the return below is its exit. Counting from 1 makes n
  // the number of attempts made, so the last permitted attempt hands back its stale error instead
  // of looping again. The callable must build its reads and its commit anew on each call.
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r || !isStalePrecondition(r.error()) || n == kRewriteAttempts) return r;
  }
}

// The match is exact and case-sensitive: "Archived" and the empty string are both refused.
bool LifecycleSupported(std::string_view lifecycle) {
  return lifecycle == "active" || lifecycle == "archived" || lifecycle == "trashed";
}

// The id comes from the source ids in request order plus the body's hash. Merging the same items
// into the same body again therefore yields the same id and overwrites the earlier merged item,
// even under another title. Swapping the ids gives a different joined string, "b:a" instead of
// "a:b", and so a different item.
KnowledgeItem ConflictMergedItem(const ResolveConflictRequest& request, std::span<const std::string> ids,
                                 std::span<const KnowledgeItem> items, const Time& now) {
  // Trimmed before hashing, so blanks around the text change neither the stored body nor the id.
  const std::string body(strings::TrimSpace(request.merged_body));
  KnowledgeItem merged;
  merged.id = stableID("knowledge", {"merged", strings::Join(std::vector<std::string>(ids.begin(), ids.end()), ":"),
                                     hashBytes(body)});
  merged.kind = "note";
  merged.capture_mode = "user_authored";
  merged.title = coalesce({request.merged_title, i18n::text::kStoredMergedTitle.zh});
  merged.body = body;
  // The builders keep first-seen order without duplicates. Request tags go in first and lead the
  // list, followed by those of each item in request order.
  detail::UniqueStringsBuilder tags, projects, sources, evidence;
  tags.Add(request.merged_tags);
  for (const KnowledgeItem& item : items) {
    tags.Add(item.tags);
    projects.Add(item.project_ids);
    sources.Add(item.source_ids);
    evidence.Add(item.evidence_ids);
  }
  merged.tags = tags.Take();
  merged.project_ids = projects.Take();
  merged.source_ids = sources.Take();
  merged.evidence_ids = evidence.Take();
  // The states are set outright and not inherited, since the items read may be archived,
  // superseded or still in conflict.
  merged.assertion_state = "user_authored";
  merged.support_state = "multi_lineage";
  merged.conflict_state = "resolved";
  merged.validity_state = "current";
  merged.lifecycle_state = "active";
  merged.created_at = now;
  merged.updated_at = now;
  return merged;
}

// Applies the verdict to the items as read; the merged item, when there is one, is
// appended.
Error ConflictApply(const ResolveConflictRequest& request, std::span<const std::string> ids,
                    std::vector<KnowledgeItem>& items, const Time& now) {
  std::string winner;
  if (request.resolution == "merge") {
    // A body of nothing but whitespace counts as missing; the check comes before the list is
    // touched.
    if (strings::TrimSpace(request.merged_body).empty()) {
      return Error::New("merged conflict resolution requires mergedBody");
    }
    // The merged item is complete before push_back runs, so the span over items is no longer in
    // use when the vector reallocates.
    items.push_back(ConflictMergedItem(request, ids, items, now));
    winner = items.back().id;
    // Stops one short of the end to leave out the merged item just appended: with two ids the list
    // holds three entries and i takes 0 and 1.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      items[i].validity_state = "superseded";
      items[i].superseded_by = winner;
    }
  } else if (request.resolution == "keep_selected") {
    // Membership is tested before anything is superseded, as an outside id would otherwise leave
    // every item pointing at one that is not in the conflict. The comparison is exact, and
    // selected_id is not trimmed although the ids are.
    bool found = false;
    for (const std::string& id : ids) found = found || id == request.selected_id;
    if (!found) return Error::New("selected knowledge item is not part of the conflict");
    for (KnowledgeItem& item : items) {
      if (item.id == request.selected_id) continue;
      item.validity_state = "superseded";
      item.superseded_by = request.selected_id;
    }
  } else if (request.resolution != "keep_both") {
    // keep_both has no branch because the loop below is all it needs; any other word ends here.
    return Errorf("unsupported conflict resolution %q", request.resolution);
  }
  // Bounded by ids, not items: the originals sit at the front in the same order, and a merged item
  // behind them already has its state and time.
  for (size_t i = 0; i < ids.size(); ++i) {
    items[i].conflict_state = "resolved";
    items[i].updated_at = now;
  }
  return {};
}

// Both the item list and the commit are local, so a repeated attempt starts without the hashes and
// edits of the refused one.
Result<std::vector<KnowledgeItem>> ConflictAttempt(const Context& ctx, Service& service,
                                                   const ResolveConflictRequest& request,
                                                   std::span<const std::string> ids) {
  std::vector<KnowledgeItem> items;
  CommitRequest commit;
  for (const std::string& id : ids) {
    VerdictItem v = TRY(VerdictReadItem(service, id));
    // Each item read gets its own condition, so a change to a single one refuses the whole commit.
    // The merged item gets none and is written whether or not its id already exists.
    commit.preconditions.push_back(expectHash("knowledge_item", id, v.hash));
    items.push_back(std::move(v.item));
  }
  const Time now = utcNow(service.clock());
  TRY(ConflictApply(request, ids, items, now));
  for (const KnowledgeItem& item : items) {
    commit.mutations.push_back(TRY(NewUpsert("knowledge_item", item.id, item)));
  }
  // The time in nanoseconds is part of the id, so the same verdict given later counts as a new
  // operation.
  commit.operation_id = stableID("op", {"resolve-conflict", strings::Join(std::vector<std::string>(ids.begin(), ids.end()), ":"),
                                        request.resolution, Sprintf("%d", now.UnixNano())});
  commit.reason = "resolve knowledge conflict";
  VerdictBeforeCommit(service);
  TRY(service.store().Commit(ctx, commit));
  return items;
}

// What accepting a plain candidate may write: content only. A grant, a source, a
// deletion job, a decision, a schema or an alias rule accepted from a proposal (an
// imported bundle's, say) would change what only the user's own controls may change.
constexpr std::array<std::string_view, 4> kAcceptableCandidateTypes = {"knowledge_item", "claim", "entity",
                                                                       "relation"};

// Anything not listed is refused, so a new record type stays unacceptable until someone adds it to
// the array.
bool CandidateAcceptable(std::string_view type) {
  for (std::string_view t : kAcceptableCandidateTypes) {
    if (t == type) return true;
  }
  return false;
}

// The "id" member of the proposed object; empty when it does not decode.
std::string CandidateProposedID(const Candidate& candidate) {
  auto parsed = ParseJson(candidate.proposed_object.bytes);
  if (!parsed || !parsed->is_object()) return "";
  std::string id;
  // GetString returns an Error, so a true value means failure here, the reverse of the Result
  // tested above.
  if (GetString(*parsed, "id", &id)) return "";
  return id;
}

// The upsert of the accepted object and the condition that its id is as it was read.
Error CandidateAddProposal(Service& service, const Candidate& candidate, CommitRequest& commit) {
  if (!CandidateAcceptable(candidate.proposed_type)) {
    return Errorf("candidate proposed type %q cannot be reviewed", candidate.proposed_type);
  }
  const std::string id = CandidateProposedID(candidate);
  // Trimming serves the blank test only; the id is used further on exactly as proposed.
  if (strings::TrimSpace(id).empty()) return Error::New("candidate proposed object has no id");
  TRY(service.ensureObjectReadable(id));
  TRY(ensureProposalReadable(service, {}, candidate.proposed_object.bytes));
  // An existing target is pinned to the version read, and a missing one must still be missing at
  // commit. Any other read error ends the acceptance, because it does not show that the object is
  // absent.
  auto existing = service.store().Get(candidate.proposed_type, id);
  if (existing) {
    commit.preconditions.push_back(expectStored(*existing));
  } else if (isNotFound(existing.error())) {
    commit.preconditions.push_back({.type = candidate.proposed_type, .id = id, .expected_hash = "", .must_be_absent = true});
  } else {
    return existing.error();
  }
  // The proposed bytes are passed on as they are, without decoding and encoding again, and must
  // pass validation before they join the commit.
  Mutation m = TRY(NewUpsertPayload(candidate.proposed_type, id, candidate.proposed_object.bytes));
  TRY(detail::validateMutation(m));
  commit.mutations.push_back(std::move(m));
  return {};
}

// Another resolution of the same candidate won the race: its result stands.
std::optional<Candidate> CandidateResolvedMeanwhile(Service& service, std::string_view id) {
  // A failed read and a still unresolved candidate both give nullopt, so the caller reports its
  // original commit error.
  Candidate now;
  if (!service.store().Get("candidate", id, &now) || !now.resolved_at) return std::nullopt;
  return now;
}

Result<Candidate> CandidateViaSynthesis(const Context& ctx, Service& service, std::string_view id, bool accept) {
  if (!service.hooks().resolve_ai_wiki_synthesis) {
    return Fail(Error::New("AI Wiki synthesis resolution is unavailable"));
  }
  std::optional<Candidate> resolved = TRY(service.hooks().resolve_ai_wiki_synthesis(ctx, service, id, accept));
  if (!resolved) return Fail(Error::New("AI Wiki synthesis resolution did not return its candidate"));
  return *resolved;
}

}  // namespace

Result<KnowledgeItem> SetKnowledgeLifecycle(const Context& ctx, Service& service, std::string_view item_id,
                                            std::string_view lifecycle) {
  // Checked outside the retry, so an unsupported word is refused before the store is read.
  if (!LifecycleSupported(lifecycle)) return Fail(Errorf("unsupported knowledge lifecycle %q", lifecycle));
  return VerdictRetry([&]() -> Result<KnowledgeItem> {
    VerdictItem v = TRY(VerdictReadItem(service, item_id));
    v.item.lifecycle_state = std::string(lifecycle);
    v.item.updated_at = utcNow(service.clock());
    CommitRequest commit;
    commit.operation_id =
        stableID("op", {"lifecycle", item_id, lifecycle, FormatRFC3339Nano(v.item.updated_at)});
    commit.reason = "update knowledge lifecycle";
    commit.mutations.push_back(TRY(NewUpsert("knowledge_item", v.item.id, v.item)));
    commit.preconditions.push_back(expectHash("knowledge_item", v.item.id, v.hash));
    VerdictBeforeCommit(service);
    TRY(service.store().Commit(ctx, commit));
    return v.item;
  });
}

Result<std::vector<KnowledgeItem>> ResolveConflict(const Context& ctx, Service& service,
                                                   const ResolveConflictRequest& request) {
  // Surrounding blanks, empty entries and repeats are dropped here, so {"item-a", " item-a ", ""}
  // leaves one id and fails the next check.
  const std::vector<std::string> ids = uniqueStrings(request.item_ids);
  if (ids.size() < 2) return Fail(Error::New("conflict resolution requires at least two knowledge items"));
  return VerdictRetry([&] { return ConflictAttempt(ctx, service, request, ids); });
}

Result<Candidate> ResolveCandidate(const Context& ctx, Service& service, std::string_view candidate_id,
                                   bool accept) {
  TRY(service.ensureObjectReadable(candidate_id));
  Candidate candidate;
  StoredObject stored = TRY(service.store().Get("candidate", candidate_id, &candidate));
  // Comes before the resolved check, so a synthesis goes to the hook even when it already has a
  // resolution.
  if (candidate.workflow == "ai_wiki_synthesis") return CandidateViaSynthesis(ctx, service, candidate_id, accept);
  if (candidate.resolved_at) return candidate;
  // The evidence must be readable for a rejection as well as for an acceptance; a candidate
  // without an evidence list passes.
  for (const std::string& id : candidate.evidence_ids.value_or(std::vector<std::string>{})) {
    TRY(service.ensureObjectReadable(id));
  }
  candidate.resolved_at = utcNow(service.clock());
  candidate.resolution = accept ? "accepted" : "rejected";
  CommitRequest commit;
  // No time goes in, unlike the item verdicts: the same answer to the same candidate gives the
  // same operation id.
  commit.operation_id = stableID("op", {"resolve-candidate", candidate_id, accept ? "true" : "false"});
  commit.reason = "resolve knowledge candidate";
  commit.mutations.push_back(TRY(NewUpsert("candidate", candidate.id, candidate)));
  commit.preconditions.push_back(expectStored(stored));
  // The proposal joins the commit that marks the candidate, so neither can be stored without the
  // other.
  if (accept) TRY(CandidateAddProposal(service, candidate, commit));
  VerdictBeforeCommit(service);
  auto committed = service.store().Commit(ctx, commit);
  if (committed) return candidate;
  // The loser returns the winner's record, even if the winner gave the opposite answer.
  if (auto won = CandidateResolvedMeanwhile(service, candidate.id)) return *won;
  return Fail(committed.error());
}

}  // namespace kestrune::knowledge::govern
