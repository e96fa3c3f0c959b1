// Sealing and storing one model answer of an organisation of knowledge.

#include "desktop/knowledge/knowledge_ai_audit.h"

#include "base/format.h"
#include "knowledge/compile/ai_audit.h"

namespace kestrune::desktop {

// Turns one raw answer into an encrypted audit record in two steps, sealing and then storing, so
// the service receives only what the seal produced. The attempt's fields go into the seal
// unchanged, the answer next to its validation code, and the caller's clock stamps the time in
// UTC. Either step can fail, and each wraps the cause behind its own prefix.
Result<knowledge::AIRawAudit> RecordKnowledgeAIModelAttempt(const Context& ctx, knowledge::Service& service,
                                                            const knowledge::compile::AuditKeyring& keyring,
                                                            const KnowledgeAIModelAttempt& attempt,
                                                            const Clock& clock) {
  auto sealed = knowledge::compile::SealAIRawAudit(ctx, keyring,
                                                   {.decision_id = attempt.decision.id,
                                                    .run_id = attempt.run_id,
                                                    .attempt = attempt.attempt,
                                                    .validation_code = attempt.validation_code,
                                                    .provider = attempt.provider,
                                                    .model = attempt.model,
                                                    .text = attempt.answer,
                                                    .created_at = clock.Now().UTC()});
  if (!sealed) return Fail(Errorf("encrypt AI knowledge model attempt: %w", sealed.error()));
  // Storing takes the sealed value, so a failed seal has already returned and no record is
  // written.
  auto stored = knowledge::compile::RecordAIRawAudit(ctx, service, *sealed);
  if (!stored) return Fail(Errorf("record AI knowledge model attempt: %w", stored.error()));
  return stored;
}

}  // namespace kestrune::desktop
