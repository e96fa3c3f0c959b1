/*
 * Turns a model's page proposal into one carrying a "derive" decision, or into an error.
 * AuthorizeAISynthesisOutput drives the path: it tidies the request, binds it to a page, validates
 * it, compares it with the stored "send" decision and asks EvaluatePolicy about a hash of the
 * result. The order matters, since the emptiness tests expect trimmed text and the hash has to
 * cover the bound page and the final risk. The field tables belong to that contract too, because
 * they fix the JSON that is hashed.
 */
#include "knowledge/compile/synthesis_request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/types.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::compile {

// Key names, their order and the omission rules decide the bytes that synthesisManifestHash
// hashes, so changing one changes the hash of otherwise equal requests. An empty qualifiers map
// and an unset validity bound leave no key behind.
constexpr auto kClaimProposalFields = json::Fields(
    json::Field{"subject", &AIWikiClaimProposal::subject},
    json::Field{"predicate", &AIWikiClaimProposal::predicate},
    json::Field{"value", &AIWikiClaimProposal::value},
    json::Field{"qualifiers", &AIWikiClaimProposal::qualifiers, json::Omit::kEmpty},
    json::Field{"evidenceIds", &AIWikiClaimProposal::evidence_ids},
    json::Field{"validFrom", &AIWikiClaimProposal::valid_from, json::Omit::kAbsent},
    json::Field{"validTo", &AIWikiClaimProposal::valid_to, json::Omit::kAbsent});
KESTRUNE_JSON_RECORD(AIWikiClaimProposal, kClaimProposalFields, "AIWikiClaimProposal")

constexpr auto kSynthesisRequestFields = json::Fields(
    json::Field{"targetPageId", &AIWikiSynthesisRequest::target_page_id, json::Omit::kEmpty},
    json::Field{"pageKind", &AIWikiSynthesisRequest::page_kind},
    json::Field{"title", &AIWikiSynthesisRequest::title},
    json::Field{"summary", &AIWikiSynthesisRequest::summary},
    json::Field{"body", &AIWikiSynthesisRequest::body},
    json::Field{"tags", &AIWikiSynthesisRequest::tags, json::Omit::kEmpty},
    json::Field{"projectIds", &AIWikiSynthesisRequest::project_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &AIWikiSynthesisRequest::source_ids},
    json::Field{"knowledgeSetId", &AIWikiSynthesisRequest::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"relatedPageIds", &AIWikiSynthesisRequest::related_page_ids, json::Omit::kEmpty},
    json::Field{"claims", &AIWikiSynthesisRequest::claims},
    json::Field{"provider", &AIWikiSynthesisRequest::provider},
    json::Field{"model", &AIWikiSynthesisRequest::model},
    json::Field{"promptTemplateHash", &AIWikiSynthesisRequest::prompt_template_hash},
    json::Field{"inputPolicyDecisionId", &AIWikiSynthesisRequest::input_policy_decision_id, json::Omit::kEmpty},
    json::Field{"inputManifestHash", &AIWikiSynthesisRequest::input_manifest_hash, json::Omit::kEmpty},
    json::Field{"policyDecisionId", &AIWikiSynthesisRequest::policy_decision_id, json::Omit::kEmpty},
    json::Field{"risk", &AIWikiSynthesisRequest::risk},
    json::Field{"changeSummary", &AIWikiSynthesisRequest::change_summary, json::Omit::kEmpty},
    json::Field{"rawAuditId", &AIWikiSynthesisRequest::raw_audit_id, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(AIWikiSynthesisRequest, kSynthesisRequestFields, "AIWikiSynthesisRequest")

namespace {

const Error kErrOutputBoundary = Error::New("AI synthesis output exceeds the exact authorized input evidence boundary");

void SynthesisTrim(std::string& text) { text = strings::Trimmed(text); }

// The evidence the claims cite, each once, in first-seen order.
std::vector<std::string> SynthesisCitedEvidence(const AIWikiSynthesisRequest& request) {
  std::vector<std::string> all;
  for (const AIWikiClaimProposal& claim : request.claims) all.insert(all.end(), claim.evidence_ids.begin(), claim.evidence_ids.end());
  return uniqueStrings(all);
}

// Matches exactly, and an empty items passes. Validation has already refused empty sources and
// claims without evidence by the time this is used.
bool SynthesisAllIn(std::span<const std::string> items, std::span<const std::string> within) {
  return std::ranges::all_of(items, [&](const std::string& s) { return std::ranges::find(within, s) != within.end(); });
}

// Tests emptiness without trimming, so a summary of " " counts as missing only after
// normalizeAIWikiSynthesisRequest. Target page, projects, knowledge set and output decision id are
// left out because they may be empty here.
bool SynthesisComplete(const AIWikiSynthesisRequest& r) {
  return kWikiPageKinds.Contains(r.page_kind) && !r.title.empty() && !r.summary.empty() && !r.body.empty() &&
         !r.source_ids.empty() && !r.claims.empty() && !r.provider.empty() && !r.model.empty() &&
         validHash(r.prompt_template_hash) && !r.input_policy_decision_id.empty() && validHash(r.input_manifest_hash) &&
         !r.raw_audit_id.empty() && kCandidateRisks.Contains(r.risk);
}

// Nothing of an unfinished deletion may be read, let alone become part of new knowledge.
Error SynthesisReadable(const std::unordered_set<std::string>& barrier, std::string_view id) {
  const std::string trimmed(strings::TrimSpace(id));
  if (barrier.contains(trimmed)) return Errorf("knowledge object %s is behind an active deletion barrier", trimmed);
  return {};
}

Error SynthesisClaimEvidence(Store& store, const std::unordered_set<std::string>& barrier,
                             const AIWikiClaimProposal& claim) {
  if (claim.subject.empty() || claim.predicate.empty() || claim.value.empty() || claim.evidence_ids.empty())
    return Error::New("every AI synthesized claim requires subject, predicate, value, and evidence");
  // An unset bound leaves its side open. Equal bounds pass, because only an end strictly before
  // the start is refused.
  if (claim.valid_from && claim.valid_to && claim.valid_to->Before(*claim.valid_from))
    return Error::New("AI synthesized claim has invalid validity interval");
  bool assistant = false, user = false;
  for (const std::string& id : claim.evidence_ids) {
    // The barrier is tested before the read, so a span still in the store during an unfinished
    // deletion is refused.
    TRY(SynthesisReadable(barrier, id));
    EvidenceSpan span;
    auto got = store.Get("evidence_span", id, &span);
    if (!got) return Errorf("AI synthesized claim evidence is unavailable: %w", got.error());
    // The roles add up over all spans of the claim, so one user span anywhere in the list is
    // enough beside an assistant's. A span with another role sets neither flag.
    assistant = assistant || span.speaker_role == "assistant";
    user = user || span.speaker_role == "user";
  }
  if (assistant && !user) {
    return Error::New(
        "assistant-only evidence is an unconfirmed proposal and cannot become synthesized durable knowledge");
  }
  return {};
}

}  // namespace

AIWikiSynthesisRequest normalizeAIWikiSynthesisRequest(AIWikiSynthesisRequest r) {
  for (std::string* text : {&r.target_page_id, &r.title, &r.summary, &r.body, &r.provider, &r.model,
                            &r.prompt_template_hash, &r.knowledge_set_id, &r.input_policy_decision_id,
                            &r.input_manifest_hash, &r.policy_decision_id}) {
    SynthesisTrim(*text);
  }
  for (std::vector<std::string>* list : {&r.tags, &r.project_ids, &r.source_ids, &r.related_page_ids}) {
    *list = uniqueStrings(*list);
  }
  if (r.risk.empty()) r.risk = "medium";
  for (AIWikiClaimProposal& claim : r.claims) {
    SynthesisTrim(claim.subject);
    SynthesisTrim(claim.predicate);
    SynthesisTrim(claim.value);
    claim.evidence_ids = uniqueStrings(claim.evidence_ids);
  }
  return r;
}

Result<AIWikiSynthesisRequest> normalizeAIWikiSynthesisTarget(Service& service, AIWikiSynthesisRequest request) {
  // A page found by the listing is readable already; one the caller names is tested.
  if (!request.target_page_id.empty()) {
    if (Error err = service.ensureObjectReadable(request.target_page_id)) return Fail(err);
    return request;
  }
  const auto& list = service.hooks().list_wiki_pages;
  if (!list) return Fail(Error::New("knowledge wiki listing is unavailable"));
  ListOptions options;
  // Without archived pages, a proposal under an archived page's title would find no match and go
  // on as a new page.
  options.include_archived = true;
  const std::vector<WikiPage> pages = TRY(list(service, options));
  const std::string title = normalizeText(request.title);
  // The first match ends the search, so the choice among pages sharing a title follows the
  // listing's order.
  for (const WikiPage& page : pages) {
    if (normalizeText(page.title) != title) continue;
    request.target_page_id = page.id;
    // Only "low" is lifted; "high" stays, so binding can't weaken the risk a request came with.
    if (request.risk == "low") request.risk = "medium";
    request.change_summary = coalesce({request.change_summary, std::string(i18n::Say(i18n::text::kSameTitleNote))});
    break;
  }
  return request;
}

Error validateAIWikiSynthesisRequest(Service& service, const AIWikiSynthesisRequest& request) {
  if (!SynthesisComplete(request)) {
    return Error::New(
        "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and risk");
  }
  Store& store = service.store();
  // One reading of the blocked ids serves the audit and the claims, so both are judged against the
  // same set.
  const std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());
  TRY(SynthesisReadable(barrier, request.raw_audit_id));
  AIRawAudit audit;
  auto got = store.Get("ai_raw_audit", request.raw_audit_id, &audit);
  // A missing audit and a mismatched one give the same error. The decision id must match exactly,
  // while provider and model ignore case: an audit of "openai" serves a request saying "OpenAI".
  if (!got || audit.input_policy_decision_id != request.input_policy_decision_id ||
      !strings::EqualFold(audit.provider, request.provider) || !strings::EqualFold(audit.model, request.model)) {
    return Error::New("AI Wiki synthesis requires the encrypted raw response audit for the same model boundary");
  }
  for (const AIWikiClaimProposal& claim : request.claims) TRY(SynthesisClaimEvidence(store, barrier, claim));
  return {};
}

Error validateAIWikiSynthesisClaims(Service& service, const AIWikiSynthesisRequest& request) {
  // Read anew on each call, so evidence blocked since an earlier validation is caught. The claims
  // should be normalised already, as nothing is trimmed here, and a request without claims passes.
  const std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());
  for (const AIWikiClaimProposal& claim : request.claims) TRY(SynthesisClaimEvidence(service.store(), barrier, claim));
  return {};
}

std::string synthesisManifestHash(const AIWikiSynthesisRequest& request) {
  AIWikiSynthesisRequest sealed = request;
  // The decision is made over this hash, so its id can't be part of it. Once cleared, the field
  // drops out of the JSON, and the hash is the same before and after the id is filled in.
  sealed.policy_decision_id.clear();
  std::string text;
  // The signature leaves no room for an error, and a hash of partial text would seal the wrong
  // content, so a failed encoding ends the process.
  if (Error err = MarshalAppend(text, Json(sealed))) {
    std::fprintf(stderr, "compile: encode synthesis request: %s\n", err.Text().c_str());
    std::abort();
  }
  return hashBytes(text);
}

Result<AIWikiSynthesisRequest> AuthorizeAISynthesisOutput(const Context& ctx, Service& service,
                                                          AIWikiSynthesisRequest request) {
  // Binding compares titles, so it follows the trimming. It may also set the target page, risk and
  // change summary, so it has to come before validation and before the hash below.
  request = TRY(normalizeAIWikiSynthesisTarget(service, normalizeAIWikiSynthesisRequest(std::move(request))));
  TRY(validateAIWikiSynthesisRequest(service, request));
  PolicyDecision input;
  auto got = service.store().Get("policy_decision", request.input_policy_decision_id, &input);
  if (!got) return Fail(Errorf("AI synthesis output has no canonical input decision: %w", got.error()));
  const std::vector<std::string> evidence = SynthesisCitedEvidence(request);
  const std::vector<std::string> set = compactString(request.knowledge_set_id);
  // Project and knowledge sets must equal the decision's, but sources and evidence need only lie
  // within it. With two sources sent, a page citing one of them passes, and adding one that wasn't
  // sent fails.
  if (!input.allowed || input.operation != "send" || input.manifest_hash != request.input_manifest_hash ||
      !strings::EqualFold(input.provider, request.provider) || !strings::EqualFold(input.model, request.model) ||
      input.project_id != firstString(request.project_ids) || !stringsEqualSet(input.knowledge_set_ids, set) ||
      !SynthesisAllIn(request.source_ids, input.source_ids) || !SynthesisAllIn(evidence, input.evidence_ids)) {
    return Fail(kErrOutputBoundary);
  }
  PolicyCheckRequest check;
  // The check names what the page uses, not everything that was sent, so the "derive" decision can
  // be narrower than the "send" one.
  check.source_ids = request.source_ids;
  check.evidence_ids = evidence;
  check.knowledge_set_ids = set;
  check.project_id = firstString(request.project_ids);
  check.operation = "derive";
  check.provider = request.provider;
  check.model = request.model;
  check.purpose = std::string(kOrganizeKnowledgePurpose);
  // Hashed once the request is otherwise final; after this only policy_decision_id changes, which
  // the hash ignores.
  check.manifest_hash = synthesisManifestHash(request);
  PolicyDecision derived = TRY(EvaluatePolicy(ctx, service, check));
  // A denial arrives as a successful result with allowed unset, so TRY alone would let it through.
  if (!derived.allowed) return Fail(Errorf("AI synthesis output denied: %s", derived.reason));
  request.policy_decision_id = derived.id;
  return request;
}

}  // namespace kestrune::knowledge::compile
