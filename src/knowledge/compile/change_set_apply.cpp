// The apply of a change set: its checks, the commit of everything it makes, and the
// receipt listing.
#include "knowledge/compile/change_set_apply.h"

#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/claim_conflicts.h"
#include "knowledge/compile/change_set_apply_pages.h"
#include "knowledge/compile/change_set_pages.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/recovery.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::compile {
namespace {

// One message covers each failed identity test, so it does not tell which field was wrong.
const Error kErrApplyIdentity = Error::New(
    "AI Wiki change-set apply requires exact operation, run, model, manifest, and synthesized assertion identity");

// Works on its own copy, so the caller's request stays as it was. The trimmed operation id goes
// into the stable ids, which makes " op-1 " and "op-1" the same operation. The assertion is not
// trimmed and has to match exactly.
ApplyChangeSetRequest TrimmedApplyRequest(ApplyChangeSetRequest r) {
  for (std::string* s : {&r.operation_id, &r.run_id, &r.actor, &r.provider, &r.model, &r.prompt_template_hash})
    *s = strings::Trimmed(*s);
  return r;
}

// validateIdentifier returns an Error, so the negated calls read as "is valid". Provider and model
// must also equal those of the manifest, which ties the apply to the model the input was prepared
// for.
bool ApplyIdentityHolds(const ApplyChangeSetRequest& r) {
  return !validateIdentifier(r.operation_id) && !validateIdentifier(r.run_id) && r.actor == "ai" &&
         r.assertion == "ai_synthesized" && !r.provider.empty() && !r.model.empty() &&
         r.provider == r.manifest.provider && r.model == r.manifest.model && validHash(r.prompt_template_hash);
}

// The stored receipt of an earlier apply under this operation id, when there is one.
Result<std::optional<KnowledgeCompilationReceipt>> ReplayedReceipt(Service& service, const std::string& id,
                                                                   const std::string& change_set_hash,
                                                                   const ApplyChangeSetRequest& r) {
  KnowledgeCompilationReceipt stored;
  auto got = service.store().Get("compilation_receipt", id, &stored);
  if (!got) {
    // A missing receipt is the normal case of a first apply and gives an empty optional. Any other
    // read error is passed on, so a failing store is not mistaken for a new operation.
    if (isNotFound(got.error())) return std::optional<KnowledgeCompilationReceipt>();
    return Fail(got.error());
  }
  // The receipt id depends on the operation id alone, so these fields have to be compared to tell
  // a retry of the same work from a reuse of the id for something else.
  if (stored.change_set_hash != change_set_hash || stored.run_id != r.run_id || stored.provider != r.provider ||
      stored.model != r.model)
    return Fail(Error::New("knowledge compilation operation was already used for different input"));
  // Marks just the returned copy; the stored receipt is not rewritten.
  stored.duplicate = true;
  return std::optional<KnowledgeCompilationReceipt>(std::move(stored));
}

// Only the run that is validating this very manifest may have its output applied: a
// cancelled, failed, committed or missing run, or one of another manifest, must not.
Error EnsureRunValidating(Service& service, const ApplyChangeSetRequest& r) {
  KnowledgeCompilationRun run;
  // A run that cannot be read is reported in the same words as one in the wrong state. The failed
  // read is tested first, so the fields of an unfilled run are not examined.
  auto got = service.store().Get("compilation_run", r.run_id, &run);
  if (!got || run.state != "validating" || run.manifest_hash != r.manifest.manifest_hash ||
      run.source_watermark != r.manifest.source_watermark)
    return Errorf("knowledge compilation run %s is not validating this manifest", r.run_id);
  return {};
}

// Loads the existing pages into the state before page changes are worked out. Archived pages are
// included, so their titles are known as well, and titles are kept in normalised form, as the
// titles of the change set are compared.
Error ListScope(Service& service, applyPagesState& state) {
  const auto& list = service.hooks().list_wiki_pages;
  if (!list) return Error::New("knowledge wiki listing is unavailable");
  ListOptions options;
  options.include_archived = true;
  const std::vector<WikiPage> pages = TRY(list(service, options));
  for (const WikiPage& page : pages) {
    state.existing_titles.insert(normalizeText(page.title));
    state.listed.emplace(page.id, page);
  }
  return {};
}

// Fills in what is known before any page is processed. The counts of pages, claims and relations,
// the page ids and the conflict ids are left for later steps.
KnowledgeCompilationReceipt StartReceipt(const ApplyChangeSetRequest& r, const AIWikiChangeSet& set,
                                         const std::string& hash, uint64_t sequence, const Time& now) {
  KnowledgeCompilationReceipt receipt;
  receipt.id = stableID("compilation-receipt", {r.operation_id});
  receipt.run_id = r.run_id;
  receipt.operation_id = r.operation_id;
  receipt.change_set_hash = hash;
  // One failed unit is enough for "partial_coverage": 5 total, 4 processed and failed_units {2}
  // still commits, but under that status.
  receipt.status = set.coverage.failed_units.empty() ? "committed" : "partial_coverage";
  receipt.source_ids = set.coverage.source_ids;
  receipt.processed_units = set.coverage.processed_units;
  receipt.total_units = set.coverage.total_units;
  receipt.failed_units = set.coverage.failed_units;
  receipt.provider = r.provider;
  receipt.model = r.model;
  receipt.input_policy_decision_id = r.input_policy_decision_id;
  receipt.output_policy_decision_id = r.output_policy_decision_id;
  // The commit is made against the sequence read earlier, so its own is expected to be the next
  // one: 41 read gives 42 here. CommitApply replaces the value when a failed commit turns out to
  // have been published.
  receipt.committed_sequence = sequence + 1;
  receipt.committed_at = now;
  return receipt;
}

// The mutations of the whole apply, in commit order, and the ids of what it made.
struct ApplyCommit {
  std::vector<Mutation> mutations;
  std::vector<std::string> output_ids;
};

// Appends one upsert under the value's own id. The output flag says whether the object is a result
// of the apply; bookkeeping records pass false, so the derivation run does not list itself or the
// receipt as its output.
template <class T>
Error AddUpsert(ApplyCommit& commit, std::string_view type, const T& value, bool output) {
  commit.mutations.push_back(TRY(NewUpsert(type, value.id, value)));
  if (output) commit.output_ids.push_back(value.id);
  return {};
}

// Items 1 to 5 of the commit. A retired claim that the conflict pass marked too is
// written once, as the conflict pass's copy at the retired claim's place: two upserts
// of one claim would leave the rollback record observing the wrong one.
Error AddKnowledgeMutations(const AIWikiChangeSet& set, applyPagesState& state,
                            capture::ClaimConflictDetection& conflicts, ApplyCommit& commit) {
  // Maps each claim id to its position in conflicts.updates, so a retired claim can be matched
  // with the conflict pass's copy of it.
  std::unordered_map<std::string, size_t> marked;
  for (size_t i = 0; i < conflicts.updates.size(); ++i)
    if (conflicts.updates[i].type == "claim") marked.emplace(conflicts.updates[i].id, i);
  // Runs parallel to conflicts.updates and records which entries have been placed among a page's
  // mutations.
  std::vector<bool> used(conflicts.updates.size(), false);
  KnowledgeCompilationReceipt& receipt = *state.receipt;
  for (const compiledAIWikiPage& p : state.pages) {
    TRY(AddUpsert(commit, "wiki_page", p.page, true));
    TRY(AddUpsert(commit, "wiki_revision", p.revision, true));
    // The bounds are a half-open range into the shared batch: claim_start 2 and claim_end 5 write
    // batch[2] to batch[4], and equal bounds write nothing.
    for (size_t i = p.claim_start; i < p.claim_end; ++i) TRY(AddUpsert(commit, "claim", state.batch[i], true));
    for (const Claim& retired : p.retired) {
      auto it = marked.find(retired.id);
      if (it == marked.end() || used[it->second]) {
        TRY(AddUpsert(commit, "claim", retired, true));
        continue;
      }
      // Setting the flag keeps the loop over the remaining updates from writing this claim a
      // second time.
      used[it->second] = true;
      commit.mutations.push_back(conflicts.updates[it->second]);
      // The mutation is taken over ready-made and does not pass through AddUpsert, so its id has
      // to be added to the outputs by hand.
      commit.output_ids.push_back(retired.id);
    }
    for (const Relation& rel : p.relations) TRY(AddUpsert(commit, "relation", rel, true));
    receipt.relations_committed += int64_t(p.relations.size());
  }
  // Updates that no page took up, such as changes to claims this apply did not retire, are written
  // too but are not listed as outputs.
  for (size_t i = 0; i < conflicts.updates.size(); ++i)
    if (!used[i]) commit.mutations.push_back(conflicts.updates[i]);
  for (const ClaimConflict& c : conflicts.conflicts) TRY(AddUpsert(commit, "claim_conflict", c, true));
  // These relations can be built only now because they need page ids, which page_map gives for a
  // normalised title. Validation proved that both titles occur in the change set, not that both
  // pages were committed, so a missing entry ends the apply before anything is written.
  for (const AIWikiRelationProposal& proposal : set.relations) {
    auto from = state.page_map.find(normalizeText(proposal.from_title));
    auto to = state.page_map.find(normalizeText(proposal.to_title));
    if (from == state.page_map.end() || to == state.page_map.end())
      return Error::New("cross-page relation references a page that was not committed");
    Relation rel;
    // The id is derived from the two page ids and the type, so the evidence and the time have no
    // influence on it.
    rel.id = stableID("relation", {from->second, proposal.type, to->second});
    rel.from_id = from->second;
    rel.to_id = to->second;
    rel.type = proposal.type;
    rel.evidence_ids = proposal.evidence_ids;
    // The confidence and the state are fixed here and are not taken from the model's answer.
    rel.confidence = 0.72;
    rel.state = "inferred";
    rel.created_at = state.now;
    TRY(AddUpsert(commit, "relation", rel, true));
    ++receipt.relations_committed;
  }
  for (const Candidate& c : state.candidates) TRY(AddUpsert(commit, "candidate", c, true));
  return {};
}

// Takes output_ids by value, so sorting them leaves the commit's own list in its order. The sorted
// list does not depend on the order in which mutations were added.
DerivationRun BuildDerivation(const ApplyChangeSetRequest& r, const DerivationInputs& inputs,
                              std::vector<std::string> output_ids, const applyPagesState& state) {
  std::ranges::sort(output_ids);
  DerivationRun d;
  d.id = state.derivation_id;
  d.input_snapshot_ids = inputs.snapshot_ids;
  d.evidence_ids = inputs.evidence_ids;
  d.processor = "orvel-knowledge/ai-wiki-change-set";
  d.processor_version = "1.0.0";
  d.provider = r.provider;
  d.model = r.model;
  d.prompt_template_hash = r.prompt_template_hash;
  d.parameters = {{"run_id", r.run_id},
                  {"input_manifest_hash", r.manifest.manifest_hash},
                  {"input_policy_decision_id", r.input_policy_decision_id},
                  {"output_policy_decision_id", r.output_policy_decision_id},
                  {"raw_audit_id", r.raw_audit_id}};
  d.output_ids = std::move(output_ids);
  // This is the hash of the encoded change set, the same value the receipt carries, so the two
  // records can be matched.
  d.output_hash = state.receipt->change_set_hash;
  d.replay_level = "non_reproducible_external";
  // Both times are the single moment taken at the start of the apply, so their difference is zero
  // and says nothing about how long it took.
  d.started_at = state.now;
  d.finished_at = state.now;
  return d;
}

// Items 6 to 9: the derivation run, the event, the rollback record and the receipt.
Error AddRecordMutations(Service& service, const applyPagesState& state, ApplyCommit& commit) {
  const ApplyChangeSetRequest& r = *state.request;
  KnowledgeCompilationReceipt& receipt = *state.receipt;
  // Set before the receipt itself is added at the end of this method, so that the stored receipt
  // carries the final count.
  receipt.claims_committed = int64_t(state.batch.size());
  const DerivationInputs inputs = compilationDerivationInputs(r.manifest);
  // A derivation must link at least one output to at least one input snapshot. Without either the
  // apply stops here, before the commit.
  if (commit.output_ids.empty() || inputs.snapshot_ids.empty())
    return Error::New("knowledge compilation derivation is incomplete");
  TRY(AddUpsert(commit, "derivation_run", BuildDerivation(r, inputs, commit.output_ids, state), false));

  KnowledgeEvent event;
  event.id = stableID("event", {"ai-change-set", r.operation_id});
  event.kind = "ai_synthesized";
  // The summary gives created and updated pages as one number: 2 created and 1 updated read as 3.
  event.summary = i18n::SayF(i18n::text::kChangeSetEventFmt, receipt.pages_created + receipt.pages_updated,
                          receipt.claims_committed);
  event.object_ids = receipt.page_ids;
  event.source_ids = receipt.source_ids.value_or(std::vector<std::string>{});
  event.schema_id = state.schema_id;
  event.derivation_id = state.derivation_id;
  event.receipt_id = receipt.id;
  event.created_at = state.now;
  TRY(AddUpsert(commit, "knowledge_event", event, false));

  CompilationRollback rollback;
  rollback.id = stableID("compilation-rollback", {r.operation_id});
  rollback.run_id = r.run_id;
  rollback.receipt_id = receipt.id;
  rollback.compilation_operation_id = r.operation_id;
  // The rollback objects are worked out from the mutations gathered so far, so this has to come
  // after the knowledge mutations, the derivation run and the event. The rollback record and the
  // receipt are added later and are not among them.
  rollback.objects = TRY(compilationRollbackObjects(service, commit.mutations));
  rollback.created_at = state.now;
  TRY(AddUpsert(commit, "compilation_rollback", rollback, false));
  return AddUpsert(commit, "compilation_receipt", receipt, false);
}

// Step 15: the claims of the batch against the stored ones and each other.
Result<capture::ClaimConflictDetection> ConflictPass(Service& service, applyPagesState& state) {
  // The stored claims are listed here only if no earlier step has already put them into the state.
  if (!state.stored_claims) state.stored_claims = TRY(listDecoded<Claim>(service.store(), "claim"));
  capture::ClaimConflictDetection found =
      TRY(capture::detectAIChangeSetClaimConflictsAmong(service, *state.stored_claims, state.batch, state.now));
  // Gathers the ids of the claims that take part in a conflict, so each page can be checked
  // against them with a simple lookup.
  std::set<std::string, std::less<>> named;
  for (const ClaimConflict& c : found.conflicts) {
    state.receipt->conflict_ids.push_back(c.id);
    for (const std::string& id : c.claim_ids.value_or(std::vector<std::string>{})) named.insert(id);
  }
  // A page is marked when at least one of its own new claims is named in a conflict. This must
  // happen before AddKnowledgeMutations, which turns the pages into upserts; a later mark would
  // not be stored.
  for (compiledAIWikiPage& p : state.pages) {
    for (size_t i = p.claim_start; i < p.claim_end; ++i)
      if (named.contains(state.batch[i].id)) p.page.conflict_state = "suspected";
  }
  return found;
}

// Sends the mutations as one commit and returns the receipt. An error from the store is not taken
// as final, because the commit may have been published before the error arose.
Result<KnowledgeCompilationReceipt> CommitApply(const Context& ctx, Service& service, ApplyCommit commit,
                                                KnowledgeCompilationReceipt receipt, uint64_t sequence,
                                                const ApplyTestHooks& hooks) {
  CommitRequest request;
  request.operation_id = receipt.operation_id;
  request.reason = "atomically apply validated multi-page AI Wiki change set";
  request.mutations = std::move(commit.mutations);
  // This is the sequence read before the checks and the page work, so the commit is tied to the
  // state of the store they started from.
  request.expected_sequence = sequence;
  if (hooks.before_commit) hooks.before_commit();
  auto committed = service.store().Commit(ctx, request);
  if (committed) {
    receipt.duplicate = committed->duplicate;
    return receipt;
  }
  const CommitResult published = publishedCommitResult(committed.error());
  // Sequence 0 means nothing was published, so the original error stands. Any other value means
  // the commit did land, and the receipt is recovered from the store.
  if (published.sequence == 0) return Fail(committed.error());
  receipt.committed_sequence = published.sequence;
  TRY(recoverPublishedKnowledgeObject(service, "compilation_receipt", receipt.id, &receipt, committed.error(),
                                      published));
  // Set after the recovery, which is handed the receipt to fill and could overwrite a flag set
  // earlier.
  receipt.duplicate = published.duplicate;
  return receipt;
}

}  // namespace

Result<KnowledgeCompilationReceipt> ApplyAIWikiChangeSet(const Context& ctx, Service& service,
                                                         const AIWikiChangeSet& set,
                                                         const ApplyChangeSetRequest& request) {
  // Passes empty hooks, so CommitApply finds no before_commit to call.
  return applyAIWikiChangeSet(ctx, service, set, request, {});
}

Result<KnowledgeCompilationReceipt> applyAIWikiChangeSet(const Context& ctx, Service& service,
                                                         const AIWikiChangeSet& set,
                                                         const ApplyChangeSetRequest& request,
                                                         const ApplyTestHooks& hooks) {
  // The state keeps pointers to this copy and to the receipt below, so both must stay in place
  // until the state is no longer used.
  const ApplyChangeSetRequest r = TrimmedApplyRequest(request);
  if (!ApplyIdentityHolds(r)) return Fail(kErrApplyIdentity);
  const std::string text = TRY(EncodeAIWikiChangeSet(set));
  // Encoding the set and parsing it again puts it through the same strict decoding, limits and
  // manifest checks as a raw answer. From here on the work uses the normalised result, not the
  // caller's set.
  auto parsed = ParseAIWikiChangeSet(text, r.manifest);
  if (!parsed) return Fail(Errorf("change set no longer matches the confirmed manifest: %w", parsed.error()));
  const AIWikiChangeSet& normal = *parsed;
  const std::string hash = hashBytes(text);
  const std::string receipt_id = stableID("compilation-receipt", {r.operation_id});
  // The replay is looked up before the checks on the store, the run and the schema. A repeated
  // call therefore gets its receipt even when the store has become read-only or the run is no
  // longer validating.
  if (auto replay = TRY(ReplayedReceipt(service, receipt_id, hash, r))) return std::move(*replay);

  // Read once, ahead of the remaining checks: its sequence goes into the receipt and becomes the
  // one the commit expects.
  const StoreStatus status = service.store().Status();
  if (status.read_only) return Fail(Error::New("knowledge compilation requires a writable canonical store"));
  TRY(EnsureRunValidating(service, r));
  const KnowledgeSchema schema = TRY(service.ActiveKnowledgeSchema());
  if (schema.prompt_template_hash != r.prompt_template_hash)
    return Fail(Error::New("knowledge compilation prompt does not match the active schema"));
  TRY(validateAIWikiChangeSetPolicy(service, r, normal));
  if (Error err = ValidateCompilationInputManifestCurrent(service, r.manifest))
    return Fail(Errorf("knowledge compilation preview is no longer current: %w", err));
  TRY(validateChangeSetCanonicalEvidence(service, normal, r.manifest));

  KnowledgeCompilationReceipt receipt;
  applyPagesState state;
  state.request = &r;
  state.now = utcNow(service.clock());
  state.derivation_id = stableID("derivation", {"ai-wiki-change-set", r.operation_id});
  state.schema_id = schema.id;
  state.receipt = &receipt;
  TRY(ListScope(service, state));
  // Assigning keeps the receipt's address, so state.receipt stays valid. It has to come before the
  // page changes, since a later assignment would wipe out what they record in the receipt.
  receipt = StartReceipt(r, normal, hash, status.sequence, state.now);
  TRY(applyAIWikiPageChanges(service, normal, state));
  // Candidates alone are enough to go on; the apply fails here only when there are neither pages
  // nor candidates.
  if (state.pages.empty() && state.candidates.empty())
    return Fail(Error::New("AI Wiki change set produced no durable result"));
  capture::ClaimConflictDetection conflicts = TRY(ConflictPass(service, state));
  ApplyCommit commit;
  TRY(AddKnowledgeMutations(normal, state, conflicts, commit));
  TRY(AddRecordMutations(service, state, commit));
  return CommitApply(ctx, service, std::move(commit), std::move(receipt), status.sequence, hooks);
}

// Lists the receipts newest first. The limit is applied after sorting, so with 5 receipts and a
// limit of 2 the two latest remain; zero or a negative limit returns them all.
Result<std::vector<KnowledgeCompilationReceipt>> ListKnowledgeCompilationReceipts(Service& service, int64_t limit) {
  std::vector<KnowledgeCompilationReceipt> receipts =
      TRY(listDecoded<KnowledgeCompilationReceipt>(service.store(), "compilation_receipt"));
  std::ranges::stable_sort(receipts, [](const auto& a, const auto& b) {
    if (a.committed_at.After(b.committed_at)) return true;
    if (b.committed_at.After(a.committed_at)) return false;
    // Receipts with equal commit times are ordered by id, so the listing does not depend on the
    // order in which the store returned them.
    return a.id < b.id;
  });
  if (limit > 0 && size_t(limit) < receipts.size()) receipts.resize(size_t(limit));
  return receipts;
}

}  // namespace kestrune::knowledge::compile
