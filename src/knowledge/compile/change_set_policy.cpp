/*
 * Guards the step from a model's change set to stored knowledge at two moments.
 * AuthorizeAIWikiChangeSetOutput runs first: it normalises the set, holds it against the stored
 * input decision and raw audit, and has the policy evaluated for a decision that carries the
 * output hash. The two validate functions serve the later apply: one reads the stored records
 * again and recomputes the hash, the other looks at the sources and evidence as they are now. The
 * caller joins the moments by copying the new decision's id into the request.
 */
#include "knowledge/compile/change_set_policy.h"

#include <algorithm>

#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"

namespace kestrune::knowledge::compile {

// The three chain ids are left out when empty; the output one has no value until the authorization
// has returned its decision.
constexpr auto kApplyChangeSetRequestFields = json::Fields(
    json::Field{"operationId", &ApplyChangeSetRequest::operation_id},
    json::Field{"runId", &ApplyChangeSetRequest::run_id}, json::Field{"actor", &ApplyChangeSetRequest::actor},
    json::Field{"assertion", &ApplyChangeSetRequest::assertion},
    json::Field{"manifest", &ApplyChangeSetRequest::manifest},
    json::Field{"provider", &ApplyChangeSetRequest::provider},
    json::Field{"model", &ApplyChangeSetRequest::model},
    json::Field{"promptTemplateHash", &ApplyChangeSetRequest::prompt_template_hash},
    json::Field{"inputPolicyDecisionId", &ApplyChangeSetRequest::input_policy_decision_id,
                json::Omit::kEmpty},
    json::Field{"outputPolicyDecisionId", &ApplyChangeSetRequest::output_policy_decision_id,
                json::Omit::kEmpty},
    json::Field{"rawAuditId", &ApplyChangeSetRequest::raw_audit_id, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(ApplyChangeSetRequest, kApplyChangeSetRequestFields, "ApplyChangeSetRequest")

namespace {

// What the output manifest hash fixes; encoded only to be hashed.
struct OutputManifestRecord {
  // Filled by position in AIWikiChangeSetOutputManifestHash. The first four are all strings, so
  // swapping two still compiles but changes the hash.
  std::string run_id;
  std::string provider;
  std::string model;
  std::string manifest_hash;
  AIWikiChangeSet change_set;
};
// These names are part of the hashed text: renaming one makes the hashes in decisions already
// stored stop matching.
constexpr auto kOutputManifestFields =
    json::Fields(json::Field{"runId", &OutputManifestRecord::run_id},
                 json::Field{"provider", &OutputManifestRecord::provider},
                 json::Field{"model", &OutputManifestRecord::model},
                 json::Field{"manifestHash", &OutputManifestRecord::manifest_hash},
                 json::Field{"changeSet", &OutputManifestRecord::change_set});
void to_json(Json& j, const OutputManifestRecord& v) { json::Encode(j, v, kOutputManifestFields); }

// One text for several different mismatches, so a caller cannot tell from it which comparison
// failed.
const Error kErrChangeSetBoundary =
    Error::New("AI Wiki change-set output exceeds the exact authorized input boundary");
const Error kErrChangeSetChain =
    Error::New("AI Wiki change-set policy chain does not authorize this exact output");

Result<PolicyDecision> ReadDecision(Store& store, const std::string& id, std::string_view which) {
  PolicyDecision decision;
  auto got = store.Get("policy_decision", id, &decision);
  if (!got) return Fail(Errorf("AI Wiki change-set %s decision is unavailable: %w", which, got.error()));
  return decision;
}

Result<AIRawAudit> ReadRawAudit(Store& store, const std::string& id) {
  AIRawAudit audit;
  auto got = store.Get("ai_raw_audit", id, &audit);
  if (!got) return Fail(Errorf("AI Wiki change-set raw audit is unavailable: %w", got.error()));
  return audit;
}

// Only the request side is trimmed, and case is ignored: " OpenAI" in the request matches a stored
// "openai".
bool SameModel(const std::string& provider, const std::string& model, const ApplyChangeSetRequest& request) {
  return strings::EqualFold(provider, strings::Trimmed(request.provider)) &&
         strings::EqualFold(model, strings::Trimmed(request.model));
}

// The operation must match as well as the verdict, so an allowed "derive" cannot stand in for the
// "send", nor the reverse.
bool Allowed(const PolicyDecision& decision, std::string_view operation) {
  return decision.allowed && decision.operation == operation;
}

// The audit must name this decision and this run: a raw answer of another run under
// the same decision must not carry this run's output.
bool AuditBound(const AIRawAudit& audit, const PolicyDecision& input, const ApplyChangeSetRequest& request) {
  return audit.input_policy_decision_id == input.id && audit.run_id == strings::Trimmed(request.run_id);
}

}  // namespace

std::string AIWikiChangeSetOutputManifestHash(const AIWikiChangeSet& set,
                                              const ApplyChangeSetRequest& request) {
  // The manifest enters only through the hash string it carries, taken as it is. Provider and
  // model keep their case here, unlike in SameModel.
  const OutputManifestRecord record{strings::Trimmed(request.run_id), strings::Trimmed(request.provider),
                                    strings::Trimmed(request.model), request.manifest.manifest_hash, set};
  // Every member is text, an integer or a time, all of which always encode.
  return hashBytes(Marshal(Json(record)).value());
}

Result<PolicyDecision> AuthorizeAIWikiChangeSetOutput(const Context& ctx, Service& service,
                                                      const AIWikiChangeSet& set,
                                                      const ApplyChangeSetRequest& request) {
  const std::string input_id = strings::Trimmed(request.input_policy_decision_id);
  const std::string audit_id = strings::Trimmed(request.raw_audit_id);
  // Ids of blanks alone count as missing and stop here, before any store read. The output decision
  // id is not asked for, since this call produces it.
  if (strings::Trimmed(request.provider).empty() || strings::Trimmed(request.model).empty() ||
      input_id.empty() || audit_id.empty())
    return Fail(Error::New(
        "AI Wiki change-set authorization requires model, input decision, and encrypted raw audit"));
  // The round trip through text applies the parser's checks against the manifest and yields the
  // normalised set used from here on. A set the parser refuses leaves no decision behind.
  const std::string text = TRY(EncodeAIWikiChangeSet(set));
  const AIWikiChangeSet parsed = TRY(ParseAIWikiChangeSet(text, request.manifest));
  Store& store = service.store();
  const PolicyDecision input = TRY(ReadDecision(store, input_id, "input"));
  const AIRawAudit audit = TRY(ReadRawAudit(store, audit_id));
  // Sources must be the same set as was sent, while evidence may be fewer: after sending sources A
  // and B, coverage of A alone fails, but coverage of A and B citing part of the evidence passes.
  // This stands before EvaluatePolicy, so a mismatch records no decision.
  if (!Allowed(input, "send") || !SameModel(input.provider, input.model, request) ||
      !AuditBound(audit, input, request) || !SameModel(audit.provider, audit.model, request) ||
      !stringsEqualSet(parsed.coverage.source_ids, input.source_ids) ||
      !isStringSubset(parsed.coverage.evidence_ids, input.evidence_ids))
    return Fail(kErrChangeSetBoundary);
  PolicyCheckRequest check;
  check.source_ids = parsed.coverage.source_ids;
  check.evidence_ids = parsed.coverage.evidence_ids;
  check.knowledge_set_ids = compactString(request.manifest.knowledge_set_id);
  check.project_id = request.manifest.project_id;
  check.operation = "derive";
  check.provider = strings::Trimmed(request.provider);
  check.model = strings::Trimmed(request.model);
  check.purpose = std::string(kOrganizeKnowledgePurpose);
  // Hashes the normalised set, while the apply hashes the set it is handed; the two agree only if
  // that set encodes to the same text.
  check.manifest_hash = AIWikiChangeSetOutputManifestHash(parsed, request);
  PolicyDecision decision = TRY(EvaluatePolicy(ctx, service, check));
  // A denial comes back as a decision, not as an error, so TRY lets it through and it needs this
  // test of its own.
  if (!decision.allowed) return Fail(Errorf("AI Wiki change-set output denied: %s", decision.reason));
  return decision;
}

// Makes no new decision. Coverage is not compared again, because the hash in the "derive" decision
// ties the output to the set that was compared when it was authorized.
Error validateAIWikiChangeSetPolicy(Service& service, const ApplyChangeSetRequest& request,
                                    const AIWikiChangeSet& set) {
  const std::string input_id = strings::Trimmed(request.input_policy_decision_id);
  const std::string output_id = strings::Trimmed(request.output_policy_decision_id);
  const std::string audit_id = strings::Trimmed(request.raw_audit_id);
  if (input_id.empty() || output_id.empty() || audit_id.empty())
    return Error::New("AI Wiki change-set apply requires the complete input/output policy and audit chain");
  Store& store = service.store();
  const PolicyDecision input = TRY(ReadDecision(store, input_id, "input"));
  const PolicyDecision output = TRY(ReadDecision(store, output_id, "output"));
  const AIRawAudit audit = TRY(ReadRawAudit(store, audit_id));
  // The hash is stricter than SameModel: a request authorized as "OpenAI" and applied as "openai"
  // passes the model comparison but fails on the hash.
  if (!Allowed(input, "send") || !Allowed(output, "derive") ||
      output.manifest_hash != AIWikiChangeSetOutputManifestHash(set, request) ||
      !AuditBound(audit, input, request) || !SameModel(input.provider, input.model, request) ||
      !SameModel(output.provider, output.model, request))
    return kErrChangeSetChain;
  return {};
}

// Works from the current records instead of the decisions, because a source's permissions can
// change after the output was authorized.
Error validateChangeSetCanonicalEvidence(Service& service, const AIWikiChangeSet& set,
                                         const CompilationInputManifest& manifest) {
  const CompilationBoundary boundary = manifestCompilationBoundary(manifest);
  Store& store = service.store();
  for (const std::string& id : boundary.sources) {
    Source source;
    auto got = store.Get("source", id, &source);
    if (!got) return Errorf("compilation source is unavailable: %w", got.error());
    auto has = [&](std::string_view op) {
      return std::ranges::find(source.authorized_ops, op) != source.authorized_ops.end();
    };
    // Both operations are needed: a source reduced to "read" alone stops the apply.
    if (!has("read") || !has("index")) return Error::New("compilation source is no longer authorized");
  }
  for (const std::string& id : boundary.evidence) {
    EvidenceSpan span;
    auto got = store.Get("evidence_span", id, &span);
    if (!got) return Errorf("compilation evidence is unavailable: %w", got.error());
    Snapshot snapshot;
    // A span leads to its source only through its snapshot. A snapshot that cannot be read gives
    // the same error as one from a foreign source, and the short circuit keeps its unfilled source
    // id from being looked up.
    if (!store.Get("snapshot", span.snapshot_id, &snapshot) || !boundary.sources.contains(snapshot.source_id))
      return Error::New("compilation evidence is outside the confirmed manifest");
  }
  for (const AIWikiPageChange& page : set.pages) {
    for (const AIWikiClaimProposal& claim : page.claims) {
      // A true result here means an error was returned; its own text is dropped for the fixed
      // message.
      if (validateManifestEvidenceIDs(claim.evidence_ids, boundary.evidence))
        return Error::New("claim evidence no longer matches the confirmed manifest");
    }
  }
  return {};
}

}  // namespace kestrune::knowledge::compile
