/*
 * Ties each model call to the exact input a user confirmed. A hash over the model identity, both
 * prompts and the material is recomputed at authorisation and compared with the confirmed one;
 * then the material's objects are checked, a short grant is committed, and a policy decision is
 * evaluated that can rest on that grant. Dispatch holds the service lock from before the
 * authorisation until the callback has returned. Recording an answer is a later step that finds
 * the decision again in the store by its id.
 */
#include "knowledge/compile/ai_audit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge::compile {

namespace {

// The record the input manifest hash is taken over; never stored.
struct AISynthesisInputManifest {
  std::string provider;
  std::string model;
  std::string system_prompt;
  std::string user_prompt;
  AISynthesisMaterial material;
};
// The JSON names are part of the hashed text: renaming one changes the hash of unchanged input,
// and a hash confirmed before would no longer match.
constexpr auto kInputManifestRecordFields = json::Fields(
    json::Field{"provider", &AISynthesisInputManifest::provider},
    json::Field{"model", &AISynthesisInputManifest::model},
    json::Field{"systemPrompt", &AISynthesisInputManifest::system_prompt},
    json::Field{"userPrompt", &AISynthesisInputManifest::user_prompt},
    json::Field{"material", &AISynthesisInputManifest::material});

// Shared by four mismatches (decision not allowed, not a "send", other provider, other model), so
// the text does not tell which one it was.
const Error kErrAuditBoundary = Error::New("AI raw audit does not match its authorized model boundary");

// The barrier over the material's own lists and over each span's ids, then each
// span's source still readable.
Error AuditMaterialReadable(Service& service, const AISynthesisMaterial& material) {
  const std::unordered_set<std::string> blocked = TRY(service.blockedObjectIDs());
  for (const std::string& id :
       uniqueStrings(material.source_ids, material.evidence_ids, compactString(material.knowledge_set_id))) {
    if (blocked.contains(id)) return Errorf("AI synthesis material object %s is behind an active deletion barrier", id);
  }
  // A span's ids need not appear in the material's lists, so they are checked on their own. The
  // reverse holds too: a listed source without a span is not read here, and its rights are left to
  // the policy evaluation.
  for (const AISynthesisMaterialSpan& span : material.spans) {
    for (const std::string* id : {&span.source_id, &span.snapshot_id, &span.evidence_id}) {
      if (blocked.contains(*id))
        return Errorf("AI synthesis material object %s is behind an active deletion barrier", *id);
    }
    Source source;
    // The failed read is tested first, so the operations are looked at only in a source that was
    // loaded. Both "read" and "index" must be there.
    auto got = service.store().Get("source", span.source_id, &source);
    if (!got || !containsOperation(source.authorized_ops, "read") || !containsOperation(source.authorized_ops, "index"))
      return Errorf("AI synthesis material source %s is no longer readable", span.source_id);
  }
  return {};
}

}  // namespace

// Names are trimmed and prompts are not: " openai " and "openai" give one hash, while a blank
// added to a prompt gives another.
std::string AISynthesisInputManifestHash(std::string_view provider, std::string_view model,
                                         std::string_view system_prompt, std::string_view user_prompt,
                                         const AISynthesisMaterial& material) {
  // Filled by position, so this order must follow the member order of the struct; the first four
  // are strings, and a swap would still compile.
  AISynthesisInputManifest record{strings::Trimmed(provider), strings::Trimmed(model), std::string(system_prompt),
                                  std::string(user_prompt), material};
  Json j;
  json::Encode(j, record, kInputManifestRecordFields);
  std::string text;
  // The return type has no room for an error, and a hash of incomplete text would look like a real
  // one, so the process stops instead.
  if (Error err = MarshalAppend(text, j)) {
    std::fprintf(stderr, "compile: encode input manifest: %s\n", err.Text().c_str());
    std::abort();
  }
  return hashBytes(text);
}

bool stringsEqualFold(std::string_view a, std::string_view b) { return normalizeText(a) == normalizeText(b); }

Result<PolicyDecision> authorizeAISynthesisInputLocked(const Context& ctx, Service& service, std::string_view provider,
                                                       std::string_view model, std::string_view system_prompt,
                                                       const AISynthesisMaterial& material,
                                                       std::string_view user_prompt, std::string_view confirmed_hash) {
  // Trimmed once here, so that the hash, the grant and the check carry the same spelling.
  const std::string trimmed_provider = strings::Trimmed(provider);
  const std::string trimmed_model = strings::Trimmed(model);
  // Comes first, so a stale preview is reported as stale even when the confirmed hash is wrong as
  // well. Material without a compilation manifest skips it.
  if (material.compilation_manifest)
    TRY(ValidateCompilationInputManifestCurrent(service, *material.compilation_manifest));
  const std::string input_hash =
      AISynthesisInputManifestHash(trimmed_provider, trimmed_model, system_prompt, user_prompt, material);
  if (trimmed_provider.empty() || trimmed_model.empty() || !validHash(material.manifest_hash) ||
      material.source_ids.empty()) {
    return Fail(
        Error::New("AI synthesis input authorization requires trusted model identity and exact material manifest"));
  }
  // The service records the grant "by the user": only for the material the user saw.
  if (confirmed_hash != input_hash)
    return Fail(Error::New("AI synthesis input was not confirmed for this exact manifest"));
  // Must stay ahead of the grant: a refusal up to this point leaves nothing recorded.
  TRY(AuditMaterialReadable(service, material));

  // The grant has to be committed before the check below, which looks for grants covering the
  // request. It stays recorded if that check then denies.
  GrantRequest grant;
  grant.source_ids = material.source_ids;
  grant.project_ids = compactString(material.project_id);
  grant.operations = {"send", "derive"};
  grant.provider = trimmed_provider;
  grant.model = trimmed_model;
  grant.purpose = std::string(kOrganizeKnowledgePurpose);
  // An absolute time on the service's clock: authorised at 12:00:00, the grant ends at 12:10:00.
  grant.expires_at = utcNow(service.clock()).Add(kSynthesisGrantLifetime);
  TRY(GrantPolicy(ctx, service, grant));

  PolicyCheckRequest check;
  check.source_ids = material.source_ids;
  check.evidence_ids = material.evidence_ids;
  check.knowledge_set_ids = compactString(material.knowledge_set_id);
  check.project_id = material.project_id;
  check.operation = "send";
  check.provider = trimmed_provider;
  check.model = trimmed_model;
  check.purpose = std::string(kOrganizeKnowledgePurpose);
  // The hash of the whole input, not material.manifest_hash, so the decision is bound to the
  // prompts and the model as well.
  check.manifest_hash = input_hash;
  PolicyDecision decision = TRY(EvaluatePolicy(ctx, service, check));
  if (!decision.allowed) return Fail(Errorf("AI synthesis input denied: %s", decision.reason));
  return decision;
}

Result<PolicyDecision> AuthorizeAISynthesisInput(const Context& ctx, Service& service, std::string_view provider,
                                                 std::string_view model, std::string_view system_prompt,
                                                 const AISynthesisMaterial& material, std::string_view user_prompt,
                                                 std::string_view confirmed_hash) {
  auto lock = TRY(service.lockOperation());
  return authorizeAISynthesisInputLocked(ctx, service, provider, model, system_prompt, material, user_prompt,
                                         confirmed_hash);
}

AISynthesisDispatch DispatchAISynthesisInput(const Context& ctx, Service& service, std::string_view provider,
                                             std::string_view model, std::string_view system_prompt,
                                             const AISynthesisMaterial& material, std::string_view user_prompt,
                                             std::string_view confirmed_hash, const TrustedProviderCallback& callback) {
  // Failures are put into out.error, since the struct is no Result that TRY could return through.
  AISynthesisDispatch out;
  // Refused before the lock and the authorisation, so a missing callback leaves no grant or
  // decision behind.
  if (!callback) {
    out.error = Error::New("AI synthesis dispatch requires a trusted provider callback");
    return out;
  }
  auto lock = service.lockOperation();
  if (!lock) {
    out.error = lock.error();
    return out;
  }
  // The variant without locking is required: lock is already held here, and a second lockOperation
  // would be refused.
  auto decision = authorizeAISynthesisInputLocked(ctx, service, provider, model, system_prompt, material, user_prompt,
                                                  confirmed_hash);
  if (!decision) {
    out.error = decision.error();
    return out;
  }
  // Moved before the call, so the caller still gets the decision when the callback fails.
  out.decision = std::move(*decision);
  // Kept: the knowledge page says it in its reader's language; what was thrown stays
  // in the English text, for the log.
  Result<std::string> response = Fail(i18n::KeptEnglishError(i18n::text::kKnowledgeAICallbackFailed));
  // Whatever the callback throws becomes an error here and does not reach the caller as an
  // exception.
  try {
    response = callback(ctx, out.decision);
  } catch (const std::exception& e) {
    response =
        Fail(i18n::KeptLibraryWords(Sprintf("%s: %s", i18n::text::kKnowledgeAICallbackFailed.en, e.what()),
                                    i18n::text::kKnowledgeAICallbackFailed));
  } catch (...) {
    response = Fail(i18n::KeptEnglishError(i18n::text::kKnowledgeAICallbackFailed));
  }
  if (!response) {
    out.error = response.error();
    return out;
  }
  // Handed on as received, with blanks and line ends around the answer kept.
  out.response = std::move(*response);
  return out;
}

Result<AIRawAudit> RecordAIRawAudit(const Context& ctx, Service& service, const AIRawAudit& audit) {
  // The record's own form is checked before the store is read, so a malformed record is reported
  // as such even if its decision is unknown too.
  TRY(validateAIRawAudit(audit));
  PolicyDecision decision;
  auto got = service.store().Get("policy_decision", audit.input_policy_decision_id, &decision);
  if (!got) return Fail(Errorf("AI raw audit input policy decision is unavailable: %w", got.error()));
  // Names are compared without regard to case: an audit saying "OpenAI" matches a decision for
  // "openai".
  if (!decision.allowed || decision.operation != "send" || !stringsEqualFold(decision.provider, audit.provider) ||
      !stringsEqualFold(decision.model, audit.model)) {
    return Fail(kErrAuditBoundary);
  }
  CommitRequest request;
  // Derived from the audit id, so recording the same record again yields the same operation id and
  // the second commit adds nothing.
  request.operation_id = stableID("op", {"ai-raw-audit", audit.id});
  request.reason = "record encrypted exact AI knowledge response";
  request.mutations.push_back(TRY(NewUpsert("ai_raw_audit", audit.id, audit)));
  TRY(service.store().Commit(ctx, request));
  return audit;
}

}  // namespace kestrune::knowledge::compile
