// The encrypted record of every raw answer a model gives to an organisation of
// knowledge, parsed or not: sealed under the audit key in the user's keyring, bound
// to the "send" decision that let the material out, the run and the attempt, and
// stored as an immutable object that the output authorisation later demands.
//
//   AuditKeyring keyring = TRY(bridge.KnowledgeAuditKeyring());
//   AIRawAudit audit = TRY(RecordKnowledgeAIModelAttempt(ctx, service, keyring, {...}));
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/compile/audit_seal.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::desktop {

struct KnowledgeAIModelAttempt {
  std::string run_id;
  int64_t attempt = 0;          // 1, or 2 for the answer to the repair request
  std::string validation_code;  // empty when the answer parsed
  knowledge::PolicyDecision decision;
  std::string provider;
  std::string model;
  std::string answer;  // exactly as received
};

// Seals the answer ("encrypt AI knowledge model attempt: %w") and stores the record
// ("record AI knowledge model attempt: %w"); the stored record.
Result<knowledge::AIRawAudit> RecordKnowledgeAIModelAttempt(const Context& ctx, knowledge::Service& service,
                                                            const knowledge::compile::AuditKeyring& keyring,
                                                            const KnowledgeAIModelAttempt& attempt,
                                                            const Clock& clock = SystemClock());

}  // namespace kestrune::desktop
