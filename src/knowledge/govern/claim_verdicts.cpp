/*
 * Settles a conflict between claims by the user's verdict and writes all that follows from it in
 * one commit. ResolveClaimConflict holds the operation lock and runs ClaimVerdictAttempt, starting
 * over from a new read when the store reports stale state. An attempt fills one ClaimVerdict in a
 * fixed order: check the request, read and amend the claims, mark them, close the conflict, update
 * the pages, add an event, commit. The order matters, because marking the claims also collects
 * their pages, and the pages are rebuilt from the claims as marked.
 */
#include "knowledge/govern/claim_verdicts.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/capture/claim_conflicts.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/compile/lineage.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/rewrite.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::govern {

constexpr auto kClaimScopeAmendmentFields = json::Fields(
    json::Field{"projectIds", &ClaimScopeAmendment::project_ids, json::Omit::kEmpty},
    json::Field{"qualifiers", &ClaimScopeAmendment::qualifiers, json::Omit::kEmpty},
    json::Field{"validFrom", &ClaimScopeAmendment::valid_from, json::Omit::kAbsent},
    json::Field{"validTo", &ClaimScopeAmendment::valid_to, json::Omit::kAbsent});
KESTRUNE_JSON_RECORD(ClaimScopeAmendment, kClaimScopeAmendmentFields, "ClaimScopeAmendment")
KESTRUNE_WIRE_RECORD(ClaimScopeAmendment, kClaimScopeAmendmentFields, "ClaimScopeAmendment");

// The member "scopeAmendments": the amendments by claim id, one that is not an
// amendment named by its claim. Found by the table's decoder beside the record.
static Error FromJson(const Json& j, std::map<std::string, ClaimScopeAmendment>* out) {
  for (const auto& [id, value] : j.items()) {
    ClaimScopeAmendment amendment;
    // Stops at the first amendment that fails, with earlier ones already in out, so out counts
    // only when no error comes back.
    if (Error err = FromJson(value, &amendment)) return Errorf("scopeAmendments %q: %w", id, err);
    (*out)[id] = std::move(amendment);
  }
  return {};
}

// Written through its Json, an object of the amendments in claim id order.
static_assert(std::is_constructible_v<Json, const std::map<std::string, ClaimScopeAmendment>&>);

namespace {

constexpr auto kResolveClaimConflictRequestFields = json::Fields(
    json::Field{"conflictId", &ResolveClaimConflictRequest::conflict_id},
    json::Field{"resolution", &ResolveClaimConflictRequest::resolution},
    json::Field{"selectedClaimId", &ResolveClaimConflictRequest::selected_claim_id, json::Omit::kEmpty},
    json::Field{"scopeAmendments", &ResolveClaimConflictRequest::scope_amendments, json::Omit::kEmpty});

}  // namespace

KESTRUNE_WIRE_REQUEST(ResolveClaimConflictRequest, kResolveClaimConflictRequestFields,
                      "ResolveClaimConflictRequest");

void to_json(Json& j, const ResolveClaimConflictRequest& v) {
  j = Json::object();
  json::Encode(j, v, kResolveClaimConflictRequestFields);
}

Error FromJson(const Json& j, ResolveClaimConflictRequest* out) {
  return json::Decode(j, out, kResolveClaimConflictRequestFields, "ResolveClaimConflictRequest");
}

// Drops a qualifier whose name or value is blank once trimmed: {" env ": " prod ", "region": " "}
// becomes {"env": "prod"}. Names that trim to the same text share one entry, and the last in map
// order wins; " env" sorts before "env", so the value under "env" stands.
std::map<std::string, std::string> cleanClaimQualifiers(const std::map<std::string, std::string>& qualifiers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : qualifiers) {
    std::string n = strings::Trimmed(name), v = strings::Trimmed(value);
    if (!n.empty() && !v.empty()) out[std::move(n)] = std::move(v);
  }
  return out;
}

// Gives the conflict state a page is left with once conflict_id is settled. That conflict is
// skipped by id because the store still holds it as open while its verdict is being built. If
// another open conflict in state "suspected" names a claim of the page, the answer is "suspected";
// with no such conflict it is "resolved". When several match, the first one listed decides.
Result<std::string> aggregatePageConflict(Service& service, std::string_view page_id,
                                          std::string_view conflict_id) {
  std::vector<ClaimConflict> conflicts = TRY(service.ListClaimConflicts(false));
  std::vector<Claim> claims = TRY(listDecoded<Claim>(service.store(), "claim"));
  const std::unordered_set<std::string> hidden = TRY(service.blockedObjectIDs());
  std::unordered_set<std::string> on_page;
  for (const Claim& c : claims) {
    // Hidden claims are left out, so a conflict that touches the page through a hidden claim alone
    // does not mark it.
    if (c.page_id == page_id && !hidden.contains(c.id)) on_page.insert(c.id);
  }
  for (const ClaimConflict& other : conflicts) {
    if (other.id == conflict_id || other.state == "resolved") continue;
    for (const std::string& id : other.claim_ids.value_or(std::vector<std::string>{})) {
      if (on_page.contains(id)) return other.state;
    }
  }
  return std::string("resolved");
}

namespace {

// One verdict as it is being built from one store state.
struct ClaimVerdict {
  ResolveClaimConflictRequest request;  // trimmed, the resolution in its stored form
  ClaimConflict conflict;
  std::vector<Claim> claims;  // the conflict's, in its order, as the verdict leaves them
  // Each page once, however many of the claims name it; edited here as copies and encoded at the
  // end.
  std::vector<WikiPage> pages;
  // One instant for all records of the verdict, so their times agree.
  Time now;
  // Changes gather here and reach the store together in Commit, so an error at an earlier step
  // leaves nothing half written.
  CommitRequest commit;
};

bool ClaimVerdictNames(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Expects the resolution in its stored form: by now "defer" has returned and "keep_both" has
// become "keep_both_scoped", so either one here would be refused as unsupported.
Error ClaimVerdictCheckRequest(const ClaimVerdict& v) {
  const std::string& r = v.request.resolution;
  if (r != "keep_both_scoped" && r != "keep_selected" && r != "supersede") {
    return Errorf("unsupported claim conflict resolution %q", r);
  }
  const std::vector<std::string> ids = v.conflict.claim_ids.value_or(std::vector<std::string>{});
  // A winner is needed only where the other claims give way to it; keeping both needs no
  // selection.
  if (r != "keep_both_scoped" && !ClaimVerdictNames(ids, v.request.selected_claim_id)) {
    return Error::New("selected claim is not part of the conflict");
  }
  // ClaimVerdictReadClaims looks amendments up by the conflict's own claim ids, so without this
  // check one for another claim would be dropped without a word.
  for (const auto& [id, amendment] : v.request.scope_amendments) {
    if (!ClaimVerdictNames(ids, id)) return Error::New("scope amendment targets a claim outside the conflict");
  }
  return {};
}

// Replaces the whole scope and merges nothing: an amendment that gives only validFrom also clears
// the claim's projects, qualifiers and validTo.
Error ClaimVerdictAmend(Claim& claim, const ClaimScopeAmendment& amendment) {
  claim.project_ids = uniqueStrings(amendment.project_ids);
  claim.qualifiers = cleanClaimQualifiers(amendment.qualifiers);
  claim.valid_from = amendment.valid_from;
  claim.valid_to = amendment.valid_to;
  // A missing bound leaves the range open on that side, and equal bounds pass; only a validTo
  // strictly before validFrom is refused.
  if (claim.valid_from && claim.valid_to && claim.valid_to->Before(*claim.valid_from)) {
    return Error::New("claim scope amendment has validTo before validFrom");
  }
  return {};
}

// Reads the conflict's claims (behind no barrier), amends their scopes and checks
// that kept claims no longer overlap.
Error ClaimVerdictReadClaims(Service& service, ClaimVerdict& v) {
  for (const std::string& id : v.conflict.claim_ids.value_or(std::vector<std::string>{})) {
    // One hidden claim refuses the whole verdict, since a verdict on the remaining claims would
    // settle the conflict only in part.
    TRY(service.ensureObjectReadable(id));
    Claim claim;
    TRY(service.store().Get("claim", id, &claim));
    if (auto a = v.request.scope_amendments.find(id); a != v.request.scope_amendments.end()) {
      TRY(ClaimVerdictAmend(claim, a->second));
    }
    v.claims.push_back(std::move(claim));
  }
  // The other two resolutions leave one claim standing, so overlapping scopes do no harm there.
  if (v.request.resolution != "keep_both_scoped") return {};
  // Compares each pair once: three claims give (0,1), (0,2) and (1,2). A pair clashes only if both
  // its scopes and its validity times overlap, so parting the claims in one of the two is enough.
  // The amendments were applied above, so it is the amended scopes that are compared.
  for (size_t i = 0; i < v.claims.size(); ++i) {
    for (size_t k = i + 1; k < v.claims.size(); ++k) {
      if (capture::claimScopesOverlap(v.claims[i], v.claims[k]) &&
          capture::claimValidityOverlaps(v.claims[i], v.claims[k])) {
        return Error::New("both claims require explicit non-overlapping project, qualifier, or time scopes");
      }
    }
  }
  return {};
}

// Marks the claims, encodes them, and reads each page they name once. A page behind
// a barrier refuses the verdict; one that cannot be read otherwise is left alone.
Error ClaimVerdictMarkClaims(Service& service, ClaimVerdict& v) {
  // "keep_selected" and "supersede" mark the claims alike; they differ in the word stored with the
  // conflict and in the ids derived from it.
  const bool supersede = v.request.resolution != "keep_both_scoped";
  std::unordered_set<std::string> seen;
  for (Claim& claim : v.claims) {
    claim.conflict_state = "resolved";
    claim.updated_at = v.now;
    if (supersede && claim.id != v.request.selected_claim_id) {
      claim.validity_state = "superseded";
      claim.superseded_by = v.request.selected_claim_id;
    }
    // The claim is encoded at this point, so a change made to it further on would not reach the
    // commit.
    v.commit.mutations.push_back(TRY(NewUpsert("claim", claim.id, claim)));
    const std::string page_id = strings::Trimmed(claim.page_id);
    // Two claims of one page must not queue it twice, or it would be rebuilt and written twice in
    // the same commit.
    if (page_id.empty() || !seen.insert(page_id).second) continue;
    TRY(service.ensureObjectReadable(page_id));
    WikiPage page;
    if (service.store().Get("wiki_page", page_id, &page)) v.pages.push_back(std::move(page));
  }
  return {};
}

// Picks the claims a rebuilt page may state. When "noon" is kept over "midnight", noon is now
// "resolved" and still "current", so it goes in, while midnight is "superseded" and falls out. A
// claim still caught in another conflict stays out too.
bool ClaimVerdictUsable(const Claim& c, std::string_view page_id) {
  return c.page_id == page_id && c.lifecycle_state == "active" && c.validity_state == "current" &&
         c.conflict_state != "suspected" && c.conflict_state != "confirmed_conflict";
}

Relation ClaimVerdictRelation(std::string id, std::string from, std::string type, std::string to, const Time& now) {
  Relation r;
  r.id = std::move(id);
  r.from_id = std::move(from);
  r.type = std::move(type);
  r.to_id = std::move(to);
  r.confidence = 1;
  r.state = "confirmed";
  r.created_at = now;
  return r;
}

// Rebuilds a compiler-managed page from its usable claims under a new revision.
Error ClaimVerdictRecompile(Service& service, ClaimVerdict& v, std::span<const Claim> all, WikiPage& page) {
  std::vector<const Claim*> usable;
  for (const Claim& c : all) {
    if (ClaimVerdictUsable(c, page.id)) usable.push_back(&c);
  }
  // With no usable claim the page keeps its text and its current revision; the caller still writes
  // its new conflict state and time.
  if (usable.empty()) return {};
  // Ordering by id makes the page text independent of the order in which the store lists claims.
  std::stable_sort(usable.begin(), usable.end(), [](const Claim* a, const Claim* b) { return a->id < b->id; });
  WikiRevision previous;
  // Read before the page is pointed at the new revision, which needs this one for its parent id
  // and number; if it cannot be read, the verdict fails.
  TRY(service.store().Get("wiki_revision", page.current_revision_id, &previous));
  std::vector<std::string> lines;
  detail::UniqueStringsBuilder sources, evidence;
  // The page's own sources go in first, so a rebuild adds sources and drops none, even those of a
  // superseded claim. The evidence starts empty and comes from the usable claims alone.
  sources.Add(page.source_ids);
  for (const Claim* c : usable) {
    // Gives a line such as "- deploys is at noon on Fridays"; the trim removes the blank that an
    // empty subject or value would leave at either end.
    lines.push_back("- " + strings::Trimmed(strings::Join({c->subject, c->predicate, c->value}, " ")));
    sources.Add(c->source_ids);
    evidence.Add(c->evidence_ids);
  }
  page.source_ids = sources.Take();
  page.body = strings::Join(lines, "\n");
  page.summary = capture::summarizeLiteral(page.body);
  page.support_state =
      compile::lineageCountForSourceIDs(service, page.source_ids) > 1 ? "multi_lineage" : "single_lineage";
  WikiRevision rev;
  // Built without the time, so a repeated attempt at the same verdict arrives at the same revision
  // id, and with it the same relation ids.
  rev.id = stableID("revision", {page.id, "conflict-resolution", v.conflict.id, v.request.resolution});
  rev.page_id = page.id;
  rev.parent_revision_id = previous.id;
  rev.revision = previous.revision + 1;
  rev.title = page.title;
  rev.summary = page.summary;
  rev.body = page.body;
  rev.tags = page.tags;
  rev.source_ids = page.source_ids;
  rev.evidence_ids = evidence.Take();
  rev.schema_id = page.schema_id;
  rev.compiler_mode = "conflict_resolution";
  rev.editor = "Orvel Knowledge conflict resolver";
  rev.change_summary = std::string(i18n::Say(i18n::text::kVerdictRevisionNote));
  rev.created_at = v.now;
  // The revision and its relations are queued below, the page itself by ClaimVerdictPages; as all
  // go into one commit, the page cannot point at a revision that was not written.
  page.current_revision_id = rev.id;
  Relation has = ClaimVerdictRelation(stableID("relation", {page.id, "has_revision", rev.id}), page.id,
                                      "has_revision", rev.id, v.now);
  Relation supersedes = ClaimVerdictRelation(stableID("relation", {rev.id, "supersedes_revision", previous.id}),
                                             rev.id, "supersedes_revision", previous.id, v.now);
  v.commit.mutations.push_back(TRY(NewUpsert("wiki_revision", rev.id, rev)));
  v.commit.mutations.push_back(TRY(NewUpsert("relation", has.id, has)));
  v.commit.mutations.push_back(TRY(NewUpsert("relation", supersedes.id, supersedes)));
  return {};
}

Error ClaimVerdictPages(Service& service, ClaimVerdict& v) {
  // Every claim is loaded, not just those of the conflict, because a page is rebuilt from all its
  // claims.
  std::vector<Claim> all = TRY(listDecoded<Claim>(service.store(), "claim"));
  // A claim an unfinished deletion hides, or one still naming what it hides, gives a
  // rebuilt page neither its text nor its sources and evidence.
  const std::unordered_set<std::string> hidden = TRY(service.blockedObjectIDs());
  std::erase_if(all, [&](const Claim& c) {
    return hidden.contains(c.id) || anyDeleted(c.source_ids, hidden) || anyDeleted(c.evidence_ids, hidden);
  });
  // The store still has the claims as they were before the verdict. Without laying the marked
  // copies over them, a claim just superseded would count as current and return to the page.
  for (Claim& c : all) {
    for (const Claim& updated : v.claims) {
      if (updated.id == c.id) c = updated;
    }
  }
  for (WikiPage& page : v.pages) {
    page.conflict_state = TRY(aggregatePageConflict(service, page.id, v.conflict.id));
    page.updated_at = v.now;
    // A page the user curates keeps its text and revision; only its conflict state and time
    // change.
    if (page.management_mode != "user_curated") TRY(ClaimVerdictRecompile(service, v, all, page));
    // Comes after the rebuild, so that the encoded page carries the new body and revision id.
    v.commit.mutations.push_back(TRY(NewUpsert("wiki_page", page.id, page)));
  }
  return {};
}

Error ClaimVerdictEvent(ClaimVerdict& v) {
  KnowledgeEvent e;
  e.id = stableID("event", {"claim-conflict", v.conflict.id, v.request.resolution});
  e.kind = "conflict_resolved";
  e.summary = std::string(i18n::Say(i18n::text::kVerdictEvent));
  // The conflict comes first, then its claims in the conflict's own order.
  e.object_ids.push_back(v.conflict.id);
  for (const std::string& id : v.conflict.claim_ids.value_or(std::vector<std::string>{})) e.object_ids.push_back(id);
  e.created_at = v.now;
  v.commit.mutations.push_back(TRY(NewUpsert("knowledge_event", e.id, e)));
  return {};
}

// One run from a store state to its commit; kErrCommitStale when another writer
// committed after the run's first read.
Result<ClaimConflict> ClaimVerdictAttempt(const Context& ctx, Service& service,
                                          const ResolveClaimConflictRequest& request) {
  ClaimVerdict v;
  v.request = request;
  // Read before anything else, so the commit's expectation covers every read below.
  v.commit.expected_sequence = service.store().Status().sequence;
  TRY(service.ensureObjectReadable(request.conflict_id));
  TRY(service.store().Get("claim_conflict", request.conflict_id, &v.conflict));
  // A resolved conflict is answered as it stands, whatever is asked, and "defer" changes nothing.
  // This is also how an attempt overtaken by another verdict ends: its commit is stale, the next
  // attempt reads the resolved conflict here and returns the first verdict.
  if (v.conflict.state == "resolved" || request.resolution == "defer") return v.conflict;
  // Must come before the check, which knows only the stored form, and before the ids, so that both
  // spellings lead to the same ones.
  if (v.request.resolution == "keep_both") v.request.resolution = "keep_both_scoped";
  TRY(ClaimVerdictCheckRequest(v));
  v.now = utcNow(service.clock());
  TRY(ClaimVerdictReadClaims(service, v));
  TRY(ClaimVerdictMarkClaims(service, v));
  v.conflict.state = "resolved";
  v.conflict.resolution = v.request.resolution;
  v.conflict.resolved_at = v.now;
  v.conflict.updated_at = v.now;
  v.commit.mutations.push_back(TRY(NewUpsert("claim_conflict", v.conflict.id, v.conflict)));
  TRY(ClaimVerdictPages(service, v));
  TRY(ClaimVerdictEvent(v));
  // Names the verdict by conflict, resolution and selected claim, without the time, so a repeated
  // attempt commits under the same operation id.
  v.commit.operation_id = stableID(
      "op", {"resolve-claim-conflict", v.conflict.id, v.request.resolution, v.request.selected_claim_id});
  v.commit.reason = "resolve evidence-paired claim conflict";
  // Called when all reads are done and the commit is complete, so a write made in the hook falls
  // between the two and makes the commit stale.
  if (service.verdictBeforeCommitHook) service.verdictBeforeCommitHook();
  TRY(service.store().Commit(ctx, v.commit));
  return v.conflict;
}

}  // namespace

Result<ClaimConflict> ResolveClaimConflict(const Context& ctx, Service& service,
                                           const ResolveClaimConflictRequest& request) {
  // Held through all attempts, until the function returns.
  Service::OperationLock lock = TRY(service.lockOperation());
  ResolveClaimConflictRequest trimmed = request;
  // Trimmed once for all attempts. The keys of the scope amendments stay as given and must equal
  // the claim ids exactly.
  trimmed.conflict_id = strings::Trimmed(request.conflict_id);
  trimmed.resolution = strings::Trimmed(request.resolution);
  trimmed.selected_claim_id = strings::Trimmed(request.selected_claim_id);
  for (int attempt = 1;; ++attempt) {
    auto r = ClaimVerdictAttempt(ctx, service, trimmed);
    // Only stale state is worth another try, as other errors are handed back at once. After
    // kRewriteAttempts tries the caller gets the stale error itself.
    if (r || !r.error().Is(kErrCommitStale) || attempt == kRewriteAttempts) return r;
  }
}

}  // namespace kestrune::knowledge::govern
