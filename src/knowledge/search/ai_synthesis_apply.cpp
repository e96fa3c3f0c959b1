/*
 * Turns a checked synthesis request into a single store commit. The apply step first reads what
 * the page already is, since the next revision number feeds the ids, then loads the cited evidence
 * and fills a SynthesisWrite in memory: claims before the conflicts, entities and union of sources
 * drawn from them, then the page, and the output hash once page and revision are complete. That
 * bundle is flattened into mutations and committed under an operation id made from page and
 * revision. Two runs of one proposal from the same parent therefore meet at the same ids, and the
 * later one can be answered from what is stored.
 */
#include "knowledge/search/ai_synthesis_apply.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/claim_conflicts.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/compile/lineage.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

const Error kErrSynthesisIncomplete = Error::New(
    "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and risk");

// What the page being written already is, when it exists.
struct SynthesisPrior {
  // These defaults describe a page not yet stored, which starts at revision 1 with no parent. For
  // an existing page the number is its current revision's plus one, so a parent at 4 gives 5.
  bool exists = false;
  Time created_at;
  std::string management_mode;
  std::string parent_revision_id;
  int64_t revision = 1;
};

// A page that is not found is a normal answer and yields the defaults with now as creation time;
// any other read failure stops the application.
Result<SynthesisPrior> SynthesisReadPrior(Service& service, const std::optional<Candidate>& candidate,
                                          const AIWikiSynthesisRequest& request, std::string_view page_id,
                                          const Time& now) {
  SynthesisPrior prior;
  prior.created_at = now;
  // Asked before the lookup, so a refusal for this id ends the application even when no page is
  // stored under it.
  TRY(service.ensureObjectReadable(page_id));
  WikiPage page;
  auto got = service.store().Get("wiki_page", page_id, &page);
  if (!got) {
    if (isNotFound(got.error())) return prior;
    return Fail(got.error());
  }
  // With no target, the id came from kind and title, so finding a page means the new text would
  // replace one the request never named. That is let through only with a candidate, which stands
  // for a review.
  if (request.target_page_id.empty() && !candidate) {
    return Fail(Error::New("AI synthesis resolved to an existing page and requires review"));
  }
  prior.exists = true;
  prior.created_at = page.created_at;
  prior.management_mode = page.management_mode;
  prior.parent_revision_id = page.current_revision_id;
  // The parent revision must be readable and present. Treating a missing one as a fresh start
  // would restart the numbering at 1 on a page that already has history.
  TRY(service.ensureObjectReadable(page.current_revision_id));
  WikiRevision parent;
  TRY(service.store().Get("wiki_revision", page.current_revision_id, &parent));
  prior.revision = parent.revision + 1;
  return prior;
}

// The distinct roles of the spans, without blanks and without "mixed", which says
// nothing about who spoke.
std::vector<std::string> SynthesisSpeakerRoles(std::span<const std::string> evidence_ids,
                                               const SynthesisEvidence& evidence) {
  std::vector<std::string> roles;
  for (const std::string& id : evidence_ids) {
    // at() throws for an unknown id, so the ids must already be known to be in evidence.spans. The
    // claim loop ensures this by calling sourceIDsForSynthesisEvidence first, which refuses an id
    // without a span.
    const std::string& role = evidence.spans.at(id).speaker_role;
    if (role.empty() || role == "mixed" || std::ranges::find(roles, role) != roles.end()) continue;
    roles.push_back(role);
  }
  return roles;
}

Relation SynthesisRelation(std::string from, std::string_view type, std::string to, std::vector<std::string> evidence,
                           double confidence, std::string_view state, const Time& now) {
  Relation r;
  // Built before from and to are moved away below. Evidence, confidence and state stay out of the
  // id, so a later revision citing the same source updates the existing page-to-source relation
  // instead of adding a second one.
  r.id = stableID("relation", {from, type, to});
  r.from_id = std::move(from);
  r.type = std::string(type);
  r.to_id = std::move(to);
  r.evidence_ids = std::move(evidence);
  r.confidence = confidence;
  r.state = std::string(state);
  r.created_at = now;
  return r;
}

// Related pages that exist and may be read; a link to anything else would either
// point nowhere (which the store refuses, failing the whole commit) or at the page
// itself.
Result<std::vector<std::string>> SynthesisRelatedPages(Service& service, const AIWikiSynthesisRequest& request,
                                                       std::string_view page_id) {
  const std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());
  std::vector<std::string> out;
  for (const std::string& id : request.related_page_ids) {
    if (id == page_id || barrier.contains(id)) continue;
    auto got = service.store().Get("wiki_page", id);
    if (!got) {
      // A suggested page that is gone is dropped without failing the proposal, but a real read
      // failure is passed on, since it does not show that the page is absent.
      if (isNotFound(got.error())) continue;
      return Fail(got.error());
    }
    out.push_back(id);
  }
  return out;
}

// Everything one application writes, before it is turned into mutations.
struct SynthesisWrite {
  WikiPage page;
  WikiRevision revision;
  DerivationRun derivation;
  std::vector<Claim> claims;
  // Claims of the page that the new revision replaces, stored in the same commit so that old and
  // new claims change over together.
  std::vector<Claim> retired;
  std::vector<Entity> entities;
  // Holds the conflict records and also ready-made mutations for objects the conflicts touch; both
  // have to reach the commit.
  capture::ClaimConflictDetection conflicts;
  std::vector<Relation> relations;
  KnowledgeEvent event;
};

// Works for any record that has an id member and that NewUpsert can encode; type must be the
// store's name for that kind of record.
template <class T>
Error SynthesisPush(std::vector<Mutation>& out, std::string_view type, const T& value) {
  Mutation m = TRY(NewUpsert(type, value.id, value));
  out.push_back(std::move(m));
  return {};
}

Result<std::vector<Mutation>> SynthesisMutations(const SynthesisWrite& w, const std::optional<Candidate>& candidate) {
  std::vector<Mutation> out;
  TRY(SynthesisPush(out, "wiki_page", w.page));
  TRY(SynthesisPush(out, "wiki_revision", w.revision));
  TRY(SynthesisPush(out, "derivation_run", w.derivation));
  for (const Claim& c : w.claims) TRY(SynthesisPush(out, "claim", c));
  for (const Claim& c : w.retired) TRY(SynthesisPush(out, "claim", c));
  for (const Entity& e : w.entities) TRY(SynthesisPush(out, "entity", e));
  for (const ClaimConflict& c : w.conflicts.conflicts) TRY(SynthesisPush(out, "claim_conflict", c));
  // These are mutations already, so they are appended as they are instead of going through
  // SynthesisPush.
  out.insert(out.end(), w.conflicts.updates.begin(), w.conflicts.updates.end());
  for (const Relation& r : w.relations) TRY(SynthesisPush(out, "relation", r));
  TRY(SynthesisPush(out, "knowledge_event", w.event));
  if (candidate) TRY(SynthesisPush(out, "candidate", *candidate));
  return out;
}

// Another application of this very proposal committed first: what it wrote is the
// answer, as long as the page still stands on the revision both derived.
Result<AIWikiSynthesisResult> SynthesisStoredOutcome(Service& service, const SynthesisWrite& w, const Error& refused) {
  AIWikiSynthesisResult out;
  WikiPage page;
  WikiRevision revision;
  DerivationRun derivation;
  // The ids in w were derived here from the same content, so they name the winner's records too.
  // If the page has moved on or a record cannot be read, the original refusal is returned, not the
  // read error.
  if (!service.store().Get("wiki_page", w.page.id, &page) || page.current_revision_id != w.revision.id ||
      !service.store().Get("wiki_revision", w.revision.id, &revision) ||
      !service.store().Get("derivation_run", w.derivation.id, &derivation)) {
    return Fail(refused);
  }
  out.applied = true;
  out.page = std::move(page);
  out.revision = std::move(revision);
  out.derivation = std::move(derivation);
  for (const ClaimConflict& c : w.conflicts.conflicts) out.conflict_ids.push_back(c.id);
  return out;
}

}  // namespace

std::string aiSynthesisPageID(const AIWikiSynthesisRequest& request) {
  if (!request.target_page_id.empty()) return request.target_page_id;
  // Only kind and normalised title count, not the text, so two proposals of one kind whose titles
  // normalise alike lead to the same page.
  return stableID("wiki", {"synthesis", request.page_kind, normalizeText(request.title)});
}

bool isDifferentManifest(const Error& err) {
  // Recognised by the end of the message alone, so the store's wording and this suffix must change
  // together; otherwise a lost race would come back as a plain error.
  return err && err.Text().ends_with("was already committed with a different manifest");
}

// Loads the barrier set once for the whole list and compares trimmed ids, so " a " is checked as
// "a". An empty list passes.
Error ensureSynthesisReadable(Service& service, std::span<const std::string> ids) {
  const std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());
  for (const std::string& id : ids) {
    const std::string trimmed(strings::TrimSpace(id));
    if (barrier.contains(trimmed)) return Errorf("knowledge object %s is behind an active deletion barrier", trimmed);
  }
  return {};
}

// Follows each evidence id to its span, the span to its snapshot and the snapshot to its source,
// which must be one the request lists. One bad link fails the whole request; no claim is dropped
// to save the rest.
Result<SynthesisEvidence> synthesisEvidence(Service& service, const AIWikiSynthesisRequest& request) {
  const std::vector<std::string> evidence_ids = compile::synthesisEvidenceIDs(request.claims);
  TRY(ensureSynthesisReadable(service, request.source_ids));
  TRY(ensureSynthesisReadable(service, evidence_ids));
  Store& store = service.store();
  std::map<std::string, Source, std::less<>> authorized;
  for (const std::string& id : request.source_ids) {
    Source source;
    TRY(store.Get("source", id, &source));
    // Both operations are required: a source that allows "read" but not "index" is refused. This
    // covers every listed source, even one that no claim cites.
    if (!containsOperation(source.authorized_ops, "read") || !containsOperation(source.authorized_ops, "index")) {
      return Fail(Errorf("source %s is not authorized for knowledge synthesis", id));
    }
    authorized.emplace(id, std::move(source));
  }
  SynthesisEvidence out;
  std::set<std::string, std::less<>> lineages;
  std::vector<std::string> snapshots;
  for (const std::string& id : evidence_ids) {
    EvidenceSpan span;
    TRY(store.Get("evidence_span", id, &span));
    // The span passed the barrier check above, but its snapshot is a separate object that may be
    // blocked on its own.
    TRY(service.ensureObjectReadable(span.snapshot_id));
    Snapshot snapshot;
    TRY(store.Get("snapshot", span.snapshot_id, &snapshot));
    auto source = authorized.find(snapshot.source_id);
    if (source == authorized.end()) return Fail(Errorf("evidence %s is outside the authorized source set", id));
    std::vector<std::string>& listed = out.evidence_by_source[snapshot.source_id];
    if (std::ranges::find(listed, id) == listed.end()) listed.push_back(id);
    // Only sources reached through evidence are counted, and a blank lineage adds nothing. Cited
    // sources with lineages A, A and blank give a count of 1.
    const std::string lineage(strings::TrimSpace(source->second.lineage_id));
    if (!lineage.empty()) lineages.insert(lineage);
    snapshots.push_back(snapshot.id);
    // The span is moved into the map last, because its snapshot id is needed in the steps above.
    out.spans.emplace(id, std::move(span));
  }
  out.snapshot_ids = uniqueStrings(snapshots);
  out.lineage_count = static_cast<int64_t>(lineages.size());
  return out;
}

Result<std::vector<std::string>> sourceIDsForSynthesisEvidence(
    Service& service, std::span<const std::string> evidence_ids,
    const std::map<std::string, EvidenceSpan, std::less<>>& spans) {
  std::vector<std::string> sources;
  for (const std::string& id : evidence_ids) {
    auto span = spans.find(id);
    if (span == spans.end()) return Fail(Errorf("AI synthesis evidence %s is unavailable", id));
    Snapshot snapshot;
    TRY(service.store().Get("snapshot", span->second.snapshot_id, &snapshot));
    sources.push_back(snapshot.source_id);
  }
  // Several spans often lead to one source, so three spans from two sources give two ids. An empty
  // evidence list ends in the error below.
  sources = uniqueStrings(sources);
  if (sources.empty()) return Fail(Error::New("AI synthesis claim has no source-backed evidence"));
  return sources;
}

Result<AIWikiSynthesisResult> applyAIWikiSynthesis(const Context& ctx, Service& service,
                                                   const std::optional<Candidate>& candidate,
                                                   const AIWikiSynthesisRequest& request,
                                                   std::span<const ObjectPrecondition> preconditions) {
  // A staged proposal from elsewhere (an imported bundle) may never have been checked.
  if (request.claims.empty()) return Fail(kErrSynthesisIncomplete);
  const KnowledgeSchema schema = TRY(service.EnsureKnowledgeSchema(ctx));
  // One timestamp serves every record of this application, so page, revision, claims and run agree
  // on when it happened.
  const Time now = utcNow(service.clock());
  const std::string page_id = aiSynthesisPageID(request);
  const SynthesisPrior prior = TRY(SynthesisReadPrior(service, candidate, request, page_id, now));
  const SynthesisEvidence evidence = TRY(synthesisEvidence(service, request));
  const std::vector<std::string> evidence_ids = compile::synthesisEvidenceIDs(request.claims);

  SynthesisWrite w;
  // The zero bytes keep the fields apart: without them, title "ab" with summary "c" would hash the
  // same as title "a" with summary "bc".
  const std::string content_hash = hashBytes(request.title + '\0' + request.summary + '\0' + request.body);
  // The revision number is part of the id, so the same text written again after other revisions
  // gets a new id, while two runs from the same parent get the same one.
  const std::string revision_id = stableID("revision", {page_id, "ai", content_hash, Sprintf("%d", prior.revision)});
  const std::string derivation_id =
      stableID("derivation", {"ai-wiki", request.provider, request.model, page_id, revision_id});

  // Collects the sources the claims really cite. A source listed in the request but cited by no
  // claim does not appear on the page.
  std::vector<std::string> union_ids;
  for (const AIWikiClaimProposal& proposal : request.claims) {
    std::vector<std::string> sources =
        TRY(sourceIDsForSynthesisEvidence(service, proposal.evidence_ids, evidence.spans));
    union_ids = uniqueStrings(union_ids, sources);
    Claim c;
    // The revision id is included, so each revision has its own claims even where a statement is
    // unchanged; the earlier ones are dealt with by retirePriorClaims.
    c.id = stableID("claim", {page_id, revision_id, normalizeText(proposal.subject), normalizeText(proposal.predicate),
                              normalizeText(proposal.value)});
    c.page_id = page_id;
    c.subject = proposal.subject;
    c.predicate = proposal.predicate;
    c.value = proposal.value;
    c.qualifiers = proposal.qualifiers;
    c.valid_from = proposal.valid_from;
    c.valid_to = proposal.valid_to;
    c.project_ids = request.project_ids;
    // Judged for this claim's sources alone, and before sources is moved below. Two sources of one
    // lineage still count as "single_lineage".
    c.support_state = compile::lineageCountForSourceIDs(service, sources) < 2 ? "single_lineage" : "multi_lineage";
    c.source_ids = std::move(sources);
    c.evidence_ids = proposal.evidence_ids;
    c.speaker_roles = SynthesisSpeakerRoles(proposal.evidence_ids, evidence);
    c.derivation_id = derivation_id;
    c.assertion_state = "ai_synthesized";
    c.conflict_state = "clear";
    c.validity_state = "current";
    c.lifecycle_state = "active";
    c.created_at = now;
    c.updated_at = now;
    w.claims.push_back(std::move(c));
  }
  w.conflicts = TRY(capture::detectClaimConflicts(service, w.claims, now));
  // front() needs a non-empty list: there is at least one claim, and each claim has yielded at
  // least one source. Only that first source is passed here, so the next line adds the others to
  // every entity.
  w.entities = TRY(capture::compileEntities(service, request.title, request.tags, union_ids.front(), now));
  for (Entity& e : w.entities) e.source_ids = uniqueStrings(e.source_ids, union_ids);

  std::vector<std::string> claim_ids;
  for (const Claim& c : w.claims) claim_ids.push_back(c.id);
  std::vector<std::string> entity_ids;
  for (const Entity& e : w.entities) entity_ids.push_back(e.id);

  WikiRevision& rev = w.revision;
  rev.id = revision_id;
  rev.page_id = page_id;
  rev.parent_revision_id = prior.parent_revision_id;
  rev.revision = prior.revision;
  rev.title = request.title;
  rev.summary = request.summary;
  rev.body = request.body;
  rev.tags = request.tags;
  rev.source_ids = union_ids;
  rev.evidence_ids = evidence_ids;
  rev.derivation_id = derivation_id;
  rev.schema_id = schema.id;
  rev.compiler_mode = "ai_synthesis";
  rev.editor = "Orvel Knowledge AI compiler";
  rev.change_summary = coalesce({request.change_summary, std::string(i18n::Say(i18n::text::kSynthesisNote))});
  rev.created_at = now;

  WikiPage& page = w.page;
  page.id = page_id;
  page.slug = capture::wikiSlug(request.title, page_id);
  page.title = request.title;
  page.summary = request.summary;
  page.body = request.body;
  page.tags = request.tags;
  page.project_ids = request.project_ids;
  page.source_ids = union_ids;
  page.claim_ids = claim_ids;
  page.entity_ids = entity_ids;
  page.current_revision_id = revision_id;
  page.schema_id = schema.id;
  page.page_kind = request.page_kind;
  // An existing page keeps its management mode, so a synthesis does not undo a choice stored
  // earlier; a page without one becomes "automatic".
  page.management_mode = prior.management_mode.empty() ? "automatic" : prior.management_mode;
  page.assertion_state = "ai_synthesized";
  // Counts lineages over all claims together, so page and claims can differ: one claim resting on
  // lineage A and another on B are each "single_lineage", while the page is "multi_lineage".
  page.support_state = evidence.lineage_count < 2 ? "single_lineage" : "multi_lineage";
  page.conflict_state = w.conflicts.count > 0 ? "suspected" : "clear";
  page.validity_state = "current";
  page.lifecycle_state = "active";
  page.created_at = prior.created_at;
  page.updated_at = now;

  // Takes the new claims and the filled-in page, so it has to come after both.
  w.retired = TRY(capture::retirePriorClaims(service, w.claims, now, page));

  DerivationRun& run = w.derivation;
  run.id = derivation_id;
  run.input_snapshot_ids = evidence.snapshot_ids;
  run.evidence_ids = evidence_ids;
  run.processor = "orvel-knowledge/ai-wiki-compiler";
  run.processor_version = "1.0.0";
  run.provider = request.provider;
  run.model = request.model;
  run.prompt_template_hash = request.prompt_template_hash;
  // Both policy decision ids must be kept here: the checks that limit a decision to one synthesis
  // look through stored derivation runs.
  run.parameters = {{"knowledge_schema_id", schema.id},
                    {"knowledge_schema_version", Sprintf("%d", schema.version)},
                    {"page_kind", request.page_kind},
                    {"input_policy_decision_id", request.input_policy_decision_id},
                    {"input_manifest_hash", request.input_manifest_hash},
                    {"output_policy_decision_id", request.policy_decision_id},
                    {"knowledge_set_id", request.knowledge_set_id},
                    {"raw_audit_id", request.raw_audit_id}};
  std::vector<std::string> outputs = {page_id, revision_id};
  outputs.insert(outputs.end(), claim_ids.begin(), claim_ids.end());
  outputs.insert(outputs.end(), entity_ids.begin(), entity_ids.end());
  // Sorted so that the recorded list does not depend on the order in which claims and entities
  // were built.
  std::ranges::sort(outputs);
  run.output_ids = std::move(outputs);
  // Page and revision must be final by now, as a later change to them would leave the stored hash
  // describing something else.
  run.output_hash = capture::compiledOutputHash(w.claims, w.entities, page, rev);
  run.replay_level = "non_reproducible_external";
  run.started_at = now;
  run.finished_at = now;

  for (const std::string& source : union_ids) {
    auto listed = evidence.evidence_by_source.find(source);
    w.relations.push_back(SynthesisRelation(page_id, "derived_from", source,
                                            listed == evidence.evidence_by_source.end() ? std::vector<std::string>{}
                                                                                        : listed->second,
                                            1.0, "confirmed", now));
  }
  for (const Claim& c : w.claims) {
    w.relations.push_back(SynthesisRelation(page_id, "contains_claim", c.id, c.evidence_ids, 1.0, "confirmed", now));
  }
  for (const std::string& related : TRY(SynthesisRelatedPages(service, request, page_id))) {
    // Unlike the relations above, a link proposed by the request is stored as "inferred", and it
    // carries the evidence of the whole page because no single claim backs it.
    w.relations.push_back(SynthesisRelation(page_id, "related_to", related, evidence_ids, 0.72, "inferred", now));
  }
  // A first revision has no parent to point to. Otherwise the link runs from new to old, for
  // example from revision 5 to revision 4.
  if (prior.exists) {
    w.relations.push_back(
        SynthesisRelation(revision_id, "supersedes_revision", prior.parent_revision_id, {}, 1.0, "confirmed", now));
  }

  KnowledgeEvent& event = w.event;
  event.id = stableID("event", {"ai-synthesis", page_id, revision_id});
  event.kind = "ai_synthesized";
  event.summary = i18n::SayF(i18n::text::kSynthesisEventFmt, union_ids.size());
  event.object_ids = {page_id, revision_id};
  event.source_ids = union_ids;
  event.schema_id = schema.id;
  event.derivation_id = derivation_id;
  event.created_at = now;

  CommitRequest commit;
  // Page and revision alone decide the operation id, so racing runs of one proposal collide in the
  // store instead of both writing. Their records carry separate timestamps, so the contents can
  // differ although the id is the same.
  commit.operation_id = stableID("op", {"apply-ai-wiki", page_id, revision_id});
  commit.reason = "apply evidence-backed multi-source AI Wiki synthesis";
  commit.mutations = TRY(SynthesisMutations(w, candidate));
  commit.preconditions.assign(preconditions.begin(), preconditions.end());
  // Runs after everything is read and built but before the commit, the gap in which another writer
  // can get in first.
  if (service.aiSynthesisBeforeCommitHook) service.aiSynthesisBeforeCommitHook();
  auto committed = service.store().Commit(ctx, commit);
  if (!committed) {
    // Only a direct submission is answered from the store here. Every other refusal goes back to
    // the caller unchanged, so a failure is not reported as applied.
    if (!candidate && isDifferentManifest(committed.error())) return SynthesisStoredOutcome(service, w, committed.error());
    return Fail(committed.error());
  }
  AIWikiSynthesisResult out;
  out.applied = true;
  out.candidate = candidate;
  for (const ClaimConflict& c : w.conflicts.conflicts) out.conflict_ids.push_back(c.id);
  out.page = std::move(w.page);
  out.revision = std::move(w.revision);
  out.derivation = std::move(w.derivation);
  return out;
}

}  // namespace kestrune::knowledge::search
