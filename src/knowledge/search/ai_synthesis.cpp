#include "knowledge/search/ai_synthesis.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/lineage.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/invariants.h"
#include "knowledge/rewrite.h"
#include "knowledge/search/ai_synthesis_apply.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::search {

constexpr auto kSynthesisResultFields = json::Fields(
    json::Field{"applied", &AIWikiSynthesisResult::applied},
    json::Field{"candidate", &AIWikiSynthesisResult::candidate, json::Omit::kAbsent},
    json::Field{"page", &AIWikiSynthesisResult::page, json::Omit::kAbsent},
    json::Field{"revision", &AIWikiSynthesisResult::revision, json::Omit::kAbsent},
    json::Field{"derivation", &AIWikiSynthesisResult::derivation, json::Omit::kAbsent},
    json::Field{"conflictIds", &AIWikiSynthesisResult::conflict_ids, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(AIWikiSynthesisResult, kSynthesisResultFields, "AIWikiSynthesisResult")
KESTRUNE_WIRE_RECORD(AIWikiSynthesisResult, kSynthesisResultFields, "AIWikiSynthesisResult");

namespace {

const Error kErrDecisionConsumed = Error::New("AI Wiki synthesis policy decision has already been consumed");
const Error kErrInputDecisionConsumed = Error::New("AI Wiki synthesis input policy decision has already been consumed");

struct DecisionsUsed {
  bool output = false;
  bool input = false;
};

// Whether text, a proposal as stored, can hold the string value id. Without any
// escape in the text a value equal to id appears in it literally, so most proposals
// need not be decoded; with one, only decoding tells.
bool SynthesisMayHold(std::string_view text, std::string_view id) {
  if (text.find('\\') != std::string_view::npos) return true;
  const std::string quoted = "\"" + std::string(id) + "\"";
  return text.find(quoted) != std::string_view::npos;
}

Result<AIWikiSynthesisRequest> SynthesisDecodeProposal(std::string_view text) {
  Json parsed = TRY(ParseJson(text));
  AIWikiSynthesisRequest request;
  TRY(FromJson(parsed, &request));
  return request;
}

// Both consumption tests over one reading of the runs and candidates; an empty id is
// not looked for.
Result<DecisionsUsed> SynthesisDecisionsUsed(Service& service, std::string_view output_id, std::string_view input_id) {
  DecisionsUsed used;
  const std::vector<DerivationRun> runs = TRY(listDecoded<DerivationRun>(service.store(), "derivation_run"));
  auto param = [](const DerivationRun& run, const char* key) -> std::string_view {
    auto it = run.parameters.find(key);
    return it == run.parameters.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const DerivationRun& run : runs) {
    if (!output_id.empty() && (param(run, "output_policy_decision_id") == output_id ||
                               param(run, "policy_decision_id") == output_id)) {
      used.output = true;
    }
    if (!input_id.empty() && param(run, "input_policy_decision_id") == input_id) used.input = true;
  }
  if ((used.output || output_id.empty()) && (used.input || input_id.empty())) return used;
  const std::vector<Candidate> candidates = TRY(listDecoded<Candidate>(service.store(), "candidate"));
  for (const Candidate& c : candidates) {
    if (c.workflow != kAISynthesisWorkflow) continue;
    const std::string& text = c.proposed_object.bytes;
    const bool output = !output_id.empty() && !used.output && SynthesisMayHold(text, output_id);
    const bool input = !input_id.empty() && !used.input && SynthesisMayHold(text, input_id);
    if (!output && !input) continue;
    auto proposal = SynthesisDecodeProposal(text);
    if (!proposal) continue;  // not a proposal: it backs nothing
    if (output && proposal->policy_decision_id == output_id) used.output = true;
    if (input && proposal->input_policy_decision_id == input_id) used.input = true;
  }
  return used;
}

Error SynthesisGrantInForce(Service& service, const PolicyDecision& decision) {
  for (const std::string& id : decision.grant_ids) {
    PolicyGrant grant;
    if (!service.store().Get("policy_grant", id, &grant)) continue;
    PolicyDecision at_now = decision;
    at_now.epoch = grant.epoch;
    at_now.decided_at = utcNow(service.clock());
    if (grantAllows(grant, at_now)) return {};
  }
  return Error::New("AI Wiki synthesis authorization is expired or revoked");
}

std::string SynthesisEncode(const AIWikiSynthesisRequest& request) {
  std::string text;
  if (Error err = MarshalAppend(text, Json(request))) {
    // Every member is a text, list, map or time: encoding cannot fail.
    std::fprintf(stderr, "search: encode synthesis request: %s\n", err.Text().c_str());
    std::abort();
  }
  return text;
}

Result<AIWikiSynthesisResult> SynthesisStage(const Context& ctx, Service& service,
                                             const AIWikiSynthesisRequest& request) {
  const std::string proposal = SynthesisEncode(request);
  Candidate c;
  c.id = stableID("candidate", {"ai-wiki-synthesis", hashBytes(proposal)});
  c.workflow = std::string(kAISynthesisWorkflow);
  c.proposed_type = "wiki_page";
  c.proposed_object.bytes = proposal;
  c.evidence_ids = compile::synthesisEvidenceIDs(request.claims);
  c.risk = request.risk;
  c.reason = coalesce({request.change_summary, i18n::text::kStoredSynthesisReason.zh});
  c.created_at = utcNow(service.clock());
  if (service.aiSynthesisBeforeCommitHook) service.aiSynthesisBeforeCommitHook();
  auto committed = service.store().Save(ctx, stableID("op", {"stage-ai-wiki", c.id}),
                                        "stage evidence-backed AI Wiki synthesis for review", "candidate", c.id, c);
  AIWikiSynthesisResult out;
  if (!committed) {
    // The same proposal staged a moment earlier: that candidate is the answer.
    Candidate stored;
    if (!isDifferentManifest(committed.error()) || !service.store().Get("candidate", c.id, &stored) ||
        stored.proposed_object != c.proposed_object) {
      return Fail(committed.error());
    }
    out.candidate = std::move(stored);
    return out;
  }
  out.candidate = std::move(c);
  return out;
}

bool SynthesisAppliesAtOnce(const AIWikiSynthesisRequest& request, bool page_exists) {
  const std::string& kind = request.page_kind;
  return request.risk == "low" && request.target_page_id.empty() && !page_exists && request.source_ids.size() >= 2 &&
         (kind == "topic" || kind == "entity" || kind == "reference");
}

AIWikiSynthesisResult SynthesisResolved(Candidate candidate) {
  AIWikiSynthesisResult out;
  out.applied = candidate.resolution == "accepted";
  out.candidate = std::move(candidate);
  return out;
}

// A resolution refused because another one of this candidate committed first is
// answered as that one left it: the same verdict shares the operation id, the other
// one changed the candidate this one read.
Result<AIWikiSynthesisResult> SynthesisAfterLostRace(Service& service, std::string_view id, const Error& refused) {
  const bool lost = isDifferentManifest(refused) || refused.Text() == "knowledge object precondition failed";
  Candidate stored;
  if (!lost || !service.store().Get("candidate", id, &stored) || !stored.resolved_at) {
    return Fail(refused);
  }
  return SynthesisResolved(std::move(stored));
}

// Everything an acceptance reads that a deletion started since staging may cover.
Error SynthesisStillReadable(Service& service, const Candidate& candidate, const AIWikiSynthesisRequest& request) {
  std::vector<std::string> ids = {candidate.id, request.raw_audit_id, request.policy_decision_id,
                                  request.input_policy_decision_id, request.target_page_id};
  if (candidate.evidence_ids) ids.insert(ids.end(), candidate.evidence_ids->begin(), candidate.evidence_ids->end());
  ids.insert(ids.end(), request.source_ids.begin(), request.source_ids.end());
  return ensureSynthesisReadable(service, ids);
}

}  // namespace

Result<bool> aiSynthesisDecisionUsed(Service& service, std::string_view decision_id) {
  if (decision_id.empty()) return false;
  return TRY(SynthesisDecisionsUsed(service, decision_id, {})).output;
}

Result<bool> aiSynthesisInputDecisionUsed(Service& service, std::string_view decision_id) {
  const std::string_view id = strings::TrimSpace(decision_id);
  if (id.empty()) return false;
  return TRY(SynthesisDecisionsUsed(service, {}, id)).input;
}

Error validateAISynthesisPolicy(Service& service, const AIWikiSynthesisRequest& request) {
  if (request.policy_decision_id.empty()) {
    return Error::New("AI Wiki synthesis requires the prior policy decision that authorized the model boundary");
  }
  const DecisionsUsed used = TRY(SynthesisDecisionsUsed(service, request.policy_decision_id,
                                                        strings::TrimSpace(request.input_policy_decision_id)));
  if (used.output) return kErrDecisionConsumed;
  if (used.input) return kErrInputDecisionConsumed;
  Store& store = service.store();
  TRY(service.ensureObjectReadable(request.policy_decision_id));
  PolicyDecision output;
  TRY(store.Get("policy_decision", request.policy_decision_id, &output));
  if (!output.allowed || output.operation != "derive" || !strings::EqualFold(output.provider, request.provider) ||
      !strings::EqualFold(output.model, request.model) || output.purpose != compile::kOrganizeKnowledgePurpose) {
    return Error::New("AI Wiki synthesis policy decision does not authorize this provider/model");
  }
  if (output.manifest_hash != compile::synthesisManifestHash(request)) {
    return Error::New("AI Wiki synthesis payload does not match the authorized manifest");
  }
  PolicyDecision input;
  if (Error err = service.ensureObjectReadable(request.input_policy_decision_id)) {
    return Errorf("AI Wiki synthesis input policy decision is unavailable: %w", err);
  }
  if (auto got = store.Get("policy_decision", request.input_policy_decision_id, &input); !got) {
    return Errorf("AI Wiki synthesis input policy decision is unavailable: %w", got.error());
  }
  if (!input.allowed || input.operation != "send" || input.manifest_hash != request.input_manifest_hash ||
      !strings::EqualFold(input.provider, request.provider) || !strings::EqualFold(input.model, request.model) ||
      input.purpose != compile::kOrganizeKnowledgePurpose) {
    return Error::New("AI Wiki synthesis input decision does not match the model-visible material");
  }
  const KnowledgeSchema schema = TRY(service.ActiveKnowledgeSchema());
  if (request.prompt_template_hash != schema.prompt_template_hash) {
    return Error::New("AI Wiki synthesis prompt does not match the active knowledge schema");
  }
  for (const std::string& source : request.source_ids) {
    if (!containsOperation(output.source_ids, source)) return Errorf("AI Wiki synthesis source %s was not authorized", source);
  }
  return SynthesisGrantInForce(service, output);
}

Result<AIWikiSynthesisResult> SubmitAIWikiSynthesis(const Context& ctx, Service& service,
                                                    AIWikiSynthesisRequest request) {
  request = compile::normalizeAIWikiSynthesisRequest(std::move(request));
  if (!request.policy_decision_id.empty() && TRY(aiSynthesisDecisionUsed(service, request.policy_decision_id))) {
    return Fail(kErrDecisionConsumed);
  }
  request = TRY(compile::normalizeAIWikiSynthesisTarget(service, std::move(request)));
  TRY(compile::validateAIWikiSynthesisRequest(service, request));
  TRY(validateAISynthesisPolicy(service, request));
  TRY(ensureSynthesisReadable(service, request.source_ids));
  const std::string page_id = aiSynthesisPageID(request);
  TRY(service.ensureObjectReadable(page_id));
  bool page_exists = true;
  if (auto got = service.store().Get("wiki_page", page_id); !got) {
    if (!isNotFound(got.error())) return Fail(got.error());
    page_exists = false;
  }
  if (SynthesisAppliesAtOnce(request, page_exists)) return applyAIWikiSynthesis(ctx, service, std::nullopt, request);
  return SynthesisStage(ctx, service, request);
}

Result<AIWikiSynthesisResult> ResolveAIWikiSynthesis(const Context& ctx, Service& service,
                                                     std::string_view candidate_id, bool accept) {
  const std::string id(strings::TrimSpace(candidate_id));
  TRY(service.ensureObjectReadable(id));
  Candidate candidate;
  const StoredObject read = TRY(service.store().Get("candidate", id, &candidate));
  if (candidate.workflow != kAISynthesisWorkflow) return Fail(Error::New("candidate is not an AI Wiki synthesis"));
  if (candidate.resolved_at) return SynthesisResolved(std::move(candidate));
  candidate.resolved_at = utcNow(service.clock());
  // Acceptance and rejection commit under different operation ids: only the
  // candidate as read here keeps a verdict given meanwhile from being overwritten
  // (or a rejected page from being written after all).
  const ObjectPrecondition still_open[] = {expectStored(read)};
  if (!accept) {
    candidate.resolution = "rejected";
    CommitRequest commit;
    commit.operation_id = stableID("op", {"reject-ai-wiki", candidate.id});
    commit.reason = "reject AI Wiki synthesis";
    commit.mutations.push_back(TRY(NewUpsert("candidate", candidate.id, candidate)));
    // The library's events keep a trace of the rejection: the page the model proposed
    // by its title, the page it would have changed and the sources it drew on.
    KnowledgeEvent event;
    event.id = stableID("event", {"reject-ai-wiki", candidate.id});
    event.kind = "proposal_rejected";
    event.object_ids = {candidate.id};
    if (auto proposal = SynthesisDecodeProposal(candidate.proposed_object.bytes)) {
      event.summary = proposal->title;
      if (!proposal->target_page_id.empty()) event.object_ids.push_back(proposal->target_page_id);
      event.source_ids = proposal->source_ids;
    }
    if (strings::TrimSpace(event.summary).empty()) event.summary = candidate.reason.empty() ? candidate.id : candidate.reason;
    event.created_at = *candidate.resolved_at;
    commit.mutations.push_back(TRY(NewUpsert("knowledge_event", event.id, event)));
    commit.preconditions.assign(std::begin(still_open), std::end(still_open));
    if (service.aiSynthesisBeforeCommitHook) service.aiSynthesisBeforeCommitHook();
    auto committed = service.store().Commit(ctx, commit);
    if (!committed) return SynthesisAfterLostRace(service, candidate.id, committed.error());
    return SynthesisResolved(std::move(candidate));
  }
  auto proposal = SynthesisDecodeProposal(candidate.proposed_object.bytes);
  if (!proposal) return Fail(Errorf("decode AI Wiki proposal: %w", proposal.error()));
  candidate.resolution = "accepted";
  const AIWikiSynthesisRequest request = compile::normalizeAIWikiSynthesisRequest(std::move(*proposal));
  TRY(SynthesisStillReadable(service, candidate, request));
  TRY(compile::validateAIWikiSynthesisClaims(service, request));
  auto applied = applyAIWikiSynthesis(ctx, service, candidate, request, still_open);
  if (!applied) return SynthesisAfterLostRace(service, candidate.id, applied.error());
  return applied;
}

}  // namespace kestrune::knowledge::search
