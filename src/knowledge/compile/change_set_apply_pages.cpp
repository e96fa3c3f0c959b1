// The page changes of an apply and the review candidates they make.
#include "knowledge/compile/change_set_apply_pages.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/compile/change_set_apply.h"
#include "knowledge/compile/change_set_pages.h"
#include "knowledge/compile/lineage.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::compile {
namespace {


// Turns the page changes of a set into pages, revisions, claims, relations and review candidates,
// gathered in the shared state for the later conflict pass and commit. ApplyPageChange sorts each
// change by its action, and creates and updates meet in WritePage, which either builds the records
// or hands the change to the user as a candidate. The receipt is filled along the way with counts
// and ids. The first error ends the walk and leaves the state partly filled, so the state is
// meaningful only after a run without error.
std::string ApplySupportState(int64_t lineages) { return lineages < 2 ? "single_lineage" : "multi_lineage"; }

// The stored target of an update or unchanged page. It must be a page of the
// listing (so neither trashed, nor behind a deletion, nor resting on a source that
// cannot be read) and hold the manifest's project: a model must not rewrite pages
// outside the scope the user confirmed.
Result<WikiPage> ApplyTarget(Service& service, const AIWikiPageChange& change, const applyPagesState& state) {
  // This word only labels the errors below. The same checks apply to both actions.
  const std::string_view action = change.action == kAIWikiUpdate ? "update" : "unchanged";
  WikiPage page;
  if (auto got = service.store().Get("wiki_page", change.target_page_id, &page); !got)
    return Fail(Errorf("%s page target is unavailable: %w", action, got.error()));
  const std::string& project = state.request->manifest.project_id;
  // With an empty manifest project, being in the listing is enough. With a project set, the page
  // must also name it among its own projects.
  const bool in_scope =
      state.listed.contains(page.id) &&
      (project.empty() || std::ranges::find(page.project_ids, project) != page.project_ids.end());
  if (!in_scope) {
    return Fail(Errorf("%s page target is unavailable: %w", action,
                       Errorf("wiki page %s is outside the confirmed compilation scope", page.id)));
  }
  return page;
}

// Gives positions in change.claims, not claims, because the renderer and the loop in WritePage
// both work by position. With three claims of which the second is high impact the result is {1};
// on a decision page it is {0, 1, 2}.
std::set<int64_t> HeldBackClaims(const AIWikiPageChange& change) {
  std::set<int64_t> held;
  for (size_t i = 0; i < change.claims.size(); ++i) {
    if (change.page_kind == "decision" || highImpactAIWikiClaim(change.claims[i])) held.insert(int64_t(i));
  }
  return held;
}

// The id follows from the kind and the normalised title alone, so the same page proposed again
// gets the same id. StartCreate relies on that to find a page that already exists.
std::string CreatedPageID(const AIWikiPageChange& change) {
  return stableID("wiki", {"compilation", change.page_kind, normalizeText(change.title)});
}

// id_page goes into the candidate's own id, while target names the page it would change and is
// empty for a new page. The two can differ, as in the held-back case of WritePage.
Error AddCandidate(Service& service, applyPagesState& state, std::string_view id_page, std::string_view target,
                   std::string_view reason, const AIWikiPageChange& change) {
  Candidate c = TRY(aiWikiChangeSetReviewCandidate(service, id_page, target, reason, state.now, change,
                                                   *state.request));
  // The id is copied first because the next line moves the candidate away.
  state.receipt->candidate_ids.push_back(c.id);
  state.candidates.push_back(std::move(c));
  return {};
}

Claim BuildClaim(const AIWikiClaimProposal& proposal, const AIWikiPageChange& change, const std::string& page_id,
                 const std::string& revision_id, size_t ordinal, ClaimProvenance provenance, int64_t lineages,
                 const applyPagesState& state) {
  Claim c;
  // The revision id is part of the claim id, so a claim restated in a later revision becomes a new
  // claim. The ordinal keeps two claims of one revision with the same text apart: they get 0 and
  // 1.
  c.id = stableID("claim", {page_id, revision_id, Sprintf("%d", ordinal), normalizeText(proposal.subject),
                            normalizeText(proposal.predicate), normalizeText(proposal.value)});
  c.page_id = page_id;
  c.subject = proposal.subject;
  c.predicate = proposal.predicate;
  c.value = proposal.value;
  c.qualifiers = proposal.qualifiers;
  c.valid_from = proposal.valid_from;
  c.valid_to = proposal.valid_to;
  c.project_ids = change.project_ids;
  c.source_ids = std::move(provenance.source_ids);
  c.speaker_roles = std::move(provenance.speaker_roles);
  c.evidence_ids = proposal.evidence_ids;
  c.derivation_id = state.derivation_id;
  c.assertion_state = "ai_synthesized";
  c.support_state = ApplySupportState(lineages);
  c.conflict_state = "clear";
  c.validity_state = "current";
  c.lifecycle_state = "active";
  c.created_at = state.now;
  c.updated_at = state.now;
  return c;
}

// Where a create or update starts: the page id, the revision number and parent, and
// the creation time it keeps.
struct PageStart {
  std::string id;
  // These defaults describe a create: revision 1 without a parent. StartUpdate replaces both.
  int64_t revision = 1;
  std::string parent;
  Time created_at;
  std::string management_mode = "automatic";
};

Result<PageStart> StartCreate(Service& service, const AIWikiPageChange& change, applyPagesState& state) {
  // The title check looks at the title whatever the kind, while the id looked up below also covers
  // the kind.
  if (state.existing_titles.contains(normalizeText(change.title)))
    return Fail(Error::New("create page title already exists and requires an explicit update target"));
  PageStart start;
  start.id = CreatedPageID(change);
  auto got = service.store().Get("wiki_page", start.id);
  if (got) return Fail(Error::New("create page target already exists"));
  // Only a not-found answer means that the id is free. Another read failure stops the apply
  // instead of passing for a free id.
  if (!isNotFound(got.error())) return Fail(got.error());
  start.created_at = state.now;
  ++state.receipt->pages_created;
  return start;
}

Result<PageStart> StartUpdate(Service& service, const WikiPage& stored, applyPagesState& state) {
  WikiRevision current;
  TRY(service.store().Get("wiki_revision", stored.current_revision_id, &current));
  PageStart start;
  start.id = stored.id;
  // An update continues the stored chain: if the current revision is 4, the new one is 5 and names
  // revision 4 as its parent.
  start.revision = current.revision + 1;
  start.parent = current.id;
  start.created_at = stored.created_at;
  // A stored page without a mode takes the default "automatic" of PageStart.
  if (!stored.management_mode.empty()) start.management_mode = stored.management_mode;
  ++state.receipt->pages_updated;
  return start;
}

// Writes a create, or an update of a page that is not user-curated.
Error WritePage(Service& service, const AIWikiPageChange& change, const WikiPage* stored, applyPagesState& state) {
  // The held set steers the rest of the method: what the body leaves out, which claims are
  // ordinary, where the summary comes from and whether a candidate is added.
  const std::set<int64_t> held = HeldBackClaims(change);
  const std::string body = renderAIWikiBlocks(change.blocks, &held);
  std::vector<size_t> ordinary;
  for (size_t i = 0; i < change.claims.size(); ++i)
    if (!held.contains(int64_t(i))) ordinary.push_back(i);
  // A change whose every claim is held back, or whose readable body is all held back,
  // would otherwise vanish or fail the whole apply: it goes to the user as one
  // review candidate instead.
  if (!held.empty() && (ordinary.empty() || strings::TrimSpace(body).empty())) {
    ++state.receipt->pages_skipped;
    // The candidate's id is made from the title-derived page id even for an update. The stored
    // page appears as its target.
    return AddCandidate(service, state, CreatedPageID(change), stored != nullptr ? stored->id : "",
                        i18n::Say(i18n::text::kHeldHighImpact), change);
  }
  // Nothing is held back at this point, so a blank body means the change has nothing to show. It
  // counts as skipped and makes no candidate.
  if (strings::TrimSpace(body).empty()) {
    ++state.receipt->pages_skipped;
    return {};
  }
  // Both starters raise a receipt counter, so they run after the skip cases; otherwise one change
  // would count as skipped and as created or updated.
  const PageStart start = TRY(stored == nullptr ? StartCreate(service, change, state)
                                                : StartUpdate(service, *stored, state));
  state.page_map[normalizeText(change.title)] = start.id;
  state.receipt->page_ids.push_back(start.id);
  // Held claims without ordinary ones have already returned above, so this catches a change that
  // has a body but no claims at all.
  if (ordinary.empty())
    return Error::New("active compiled page requires at least one ordinary evidence-backed claim");

  // The operation, the body and the revision number all enter the id, so the same operation with
  // the same body gives the same revision id.
  const std::string revision_id = stableID(
      "revision", {start.id, "ai-change-set", state.request->operation_id, hashBytes(body), Sprintf("%d", start.revision)});
  compiledAIWikiPage out;
  std::vector<Claim> claims;
  std::vector<std::string> page_sources;
  // k counts ordinary claims and ordinary[k] is the position in the change. If claim 1 of 0 to 2
  // is held, ordinary is {0, 2} and claim 2 gets ordinal 1.
  for (size_t k = 0; k < ordinary.size(); ++k) {
    const AIWikiClaimProposal& proposal = change.claims[ordinary[k]];
    ClaimProvenance provenance = TRY(changeSetClaimProvenance(service, proposal.evidence_ids));
    page_sources = uniqueStrings(page_sources, provenance.source_ids);
    // The lineages must be counted before the next statement moves the provenance away.
    const int64_t lineages = lineageCountForSourceIDs(service, provenance.source_ids);
    claims.push_back(BuildClaim(proposal, change, start.id, revision_id, k, std::move(provenance), lineages, state));
  }
  if (page_sources.empty()) return Error::New("compiled page has no canonical source provenance");

  WikiPage& page = out.page;
  page.id = start.id;
  page.slug = capture::wikiSlug(change.title, start.id);
  page.title = change.title;
  // The change's own summary may mention claims that were held back. When there are such claims,
  // the summary is therefore made from the body, which leaves them out.
  page.summary = held.empty() ? change.summary : capture::summarizeLiteral(body);
  page.body = body;
  page.tags = change.tags;
  page.project_ids = change.project_ids;
  page.source_ids = page_sources;
  for (const Claim& c : claims) page.claim_ids.push_back(c.id);
  page.current_revision_id = revision_id;
  page.schema_id = state.schema_id;
  page.page_kind = change.page_kind;
  page.management_mode = start.management_mode;
  page.assertion_state = "ai_synthesized";
  // Counted over the sources of all the page's claims together. Two claims from one lineage each
  // are "single_lineage", but if those lineages differ the page is "multi_lineage".
  page.support_state = ApplySupportState(lineageCountForSourceIDs(service, page_sources));
  page.conflict_state = "clear";
  page.validity_state = "current";
  page.lifecycle_state = "active";
  page.created_at = start.created_at;
  page.updated_at = state.now;

  WikiRevision& rev = out.revision;
  rev.id = revision_id;
  rev.page_id = start.id;
  rev.parent_revision_id = start.parent;
  rev.revision = start.revision;
  rev.title = page.title;
  rev.summary = page.summary;
  rev.body = body;
  rev.tags = page.tags;
  rev.source_ids = page_sources;
  rev.schema_id = state.schema_id;
  // Collects the evidence of the ordinary claims without repeats; held claims add nothing to the
  // revision.
  for (const Claim& c : claims) rev.evidence_ids = uniqueStrings(rev.evidence_ids, c.evidence_ids);
  rev.derivation_id = state.derivation_id;
  rev.compiler_mode = "ai_change_set";
  rev.editor = "Orvel Knowledge AI compiler";
  rev.change_summary = coalesce({change.change_summary, std::string(i18n::Say(i18n::text::kChangeSetNote))});
  rev.created_at = state.now;

  // The ordinary part is written and the change also goes to review. The candidate carries the
  // whole change, ordinary claims included, and targets this page even when the same apply creates
  // it.
  if (!held.empty()) TRY(AddCandidate(service, state, start.id, start.id, i18n::Say(i18n::text::kHeldHighImpact), change));
  if (!state.stored_claims) state.stored_claims = TRY(listDecoded<Claim>(service.store(), "claim"));
  // This call and the next read the new claims, so they must come before the loop that moves them
  // into the batch.
  out.retired = capture::retirePriorClaimsAmong(*state.stored_claims, claims, state.now, page);
  out.relations = changeSetIntrinsicRelations(claims, state.now, page, rev);
  // The page's claims are the half-open range from claim_start to claim_end in the shared batch.
  // If the batch holds 4 claims and this page adds 3, the range is 4 to 7. Reordering the batch
  // would break these ranges.
  out.claim_start = state.batch.size();
  for (Claim& c : claims) state.batch.push_back(std::move(c));
  out.claim_end = state.batch.size();
  state.pages.push_back(std::move(out));
  return {};
}

Error ApplyPageChange(Service& service, const AIWikiPageChange& change, applyPagesState& state) {
  KnowledgeCompilationReceipt& receipt = *state.receipt;
  if (change.action == kAIWikiSkipped) {
    ++receipt.pages_skipped;
    return {};
  }
  if (change.action == kAIWikiCreate) return WritePage(service, change, nullptr, state);
  const WikiPage stored = TRY(ApplyTarget(service, change, state));
  if (change.action == kAIWikiUnchanged) {
    // The page is not rewritten, but its title is still mapped to its id for the rest of the
    // apply.
    state.page_map[normalizeText(change.title)] = stored.id;
    receipt.page_ids.push_back(stored.id);
    ++receipt.pages_unchanged;
    return {};
  }
  // A user-curated page is never rewritten here, whatever the impact of the claims. The whole
  // change becomes a candidate, and an error while making it fails the apply.
  if (stored.management_mode == "user_curated") {
    TRY(AddCandidate(service, state, stored.id, stored.id, i18n::Say(i18n::text::kHeldUserCurated), change));
    ++receipt.pages_skipped;
    state.page_map[normalizeText(change.title)] = stored.id;
    return {};
  }
  return WritePage(service, change, &stored, state);
}

}  // namespace

Error applyAIWikiPageChanges(Service& service, const AIWikiChangeSet& set, applyPagesState& state) {
  for (const AIWikiPageChange& change : set.pages) TRY(ApplyPageChange(service, change, state));
  return {};
}

Result<Candidate> aiWikiChangeSetReviewCandidate(Service& service, std::string_view page_id,
                                                 std::string_view target_page_id, std::string_view reason,
                                                 const Time& now, const AIWikiPageChange& change,
                                                 const ApplyChangeSetRequest& request) {
  std::vector<std::string> sources;
  // Gathers the sources of every claim, including those that WritePage holds back.
  for (const AIWikiClaimProposal& claim : change.claims) {
    const ClaimProvenance provenance = TRY(changeSetClaimProvenance(service, claim.evidence_ids));
    sources = uniqueStrings(sources, provenance.source_ids);
  }
  // No held set is passed, so the reviewer gets the full text.
  const std::string body = renderAIWikiBlocks(change.blocks, nullptr);
  if (strings::TrimSpace(body).empty() || change.claims.empty() || sources.empty())
    return Fail(Error::New("reviewable AI Wiki update requires readable claims and canonical provenance"));

  AIWikiSynthesisRequest proposal;
  // An empty target stands for a page that does not exist yet.
  proposal.target_page_id = std::string(target_page_id);
  proposal.page_kind = change.page_kind;
  proposal.title = change.title;
  proposal.summary = change.summary;
  proposal.body = body;
  proposal.tags = change.tags;
  proposal.project_ids = change.project_ids;
  proposal.source_ids = sources;
  proposal.claims = change.claims;
  proposal.provider = request.provider;
  proposal.model = request.model;
  proposal.prompt_template_hash = request.prompt_template_hash;
  proposal.input_policy_decision_id = request.input_policy_decision_id;
  proposal.input_manifest_hash = request.manifest.manifest_hash;
  // The output decision goes here; the input decision has its own field above.
  proposal.policy_decision_id = request.output_policy_decision_id;
  proposal.risk = "high";
  proposal.change_summary = coalesce({change.change_summary, reason});
  proposal.raw_audit_id = request.raw_audit_id;

  Candidate c;
  // The id depends on the operation and page_id, not on the reason or the claims.
  c.id = stableID("candidate", {"ai-wiki-change-set-review", request.operation_id, page_id});
  c.workflow = "ai_wiki_synthesis";
  c.proposed_type = "wiki_page";
  // The proposal travels inside the candidate as JSON, so it holds what a later step needs without
  // the change set.
  c.proposed_object.bytes = TRY(Marshal(Json(proposal)));
  c.evidence_ids = synthesisEvidenceIDs(change.claims);
  c.risk = "high";
  c.reason = std::string(reason);
  c.created_at = now;
  return c;
}

}  // namespace kestrune::knowledge::compile
