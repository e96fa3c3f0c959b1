// The output side of a model compilation: a change set becomes knowledge only
// through an unbroken chain of stored records: the "send" decision that let the
// material out, the sealed raw answer of this run that names it, and a "derive"
// decision whose output manifest hash fixes the run, the model, the input manifest
// and the exact normalised change set.
//
//   PolicyDecision out = TRY(compile::AuthorizeAIWikiChangeSetOutput(ctx, service, set, request));
//   request.output_policy_decision_id = out.id;
//   // ... the apply verifies the chain again before it writes:
//   TRY(compile::validateAIWikiChangeSetPolicy(service, request, set));
//   TRY(compile::validateChangeSetCanonicalEvidence(service, set, request.manifest));
//
// None of these takes a lock: each read, and the commit of the output decision, is
// one store operation, which is why the apply checks everything again.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/compile/change_set.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// The request to apply a change set; the change set itself is passed beside it.
struct ApplyChangeSetRequest {
  std::string operation_id;
  std::string run_id;
  std::string actor;
  std::string assertion;
  CompilationInputManifest manifest;
  std::string provider;
  std::string model;
  std::string prompt_template_hash;
  std::string input_policy_decision_id;
  std::string output_policy_decision_id;
  std::string raw_audit_id;

  bool operator==(const ApplyChangeSetRequest&) const = default;
};

void to_json(Json& j, const ApplyChangeSetRequest& v);
Error FromJson(const Json& j, ApplyChangeSetRequest* out);

// hashBytes of the trimmed run id, provider and model, the manifest's hash and the
// change set as given. Never fails.
std::string AIWikiChangeSetOutputManifestHash(const AIWikiChangeSet& set,
                                              const ApplyChangeSetRequest& request);

// Checks that the change set stays inside its "send" decision and this run's raw
// audit, and records the "derive" decision for exactly it; a denial stays stored.
Result<PolicyDecision> AuthorizeAIWikiChangeSetOutput(const Context& ctx, Service& service,
                                                      const AIWikiChangeSet& set,
                                                      const ApplyChangeSetRequest& request);

// An error unless the stored decisions and raw audit authorise exactly this output.
Error validateAIWikiChangeSetPolicy(Service& service, const ApplyChangeSetRequest& request,
                                    const AIWikiChangeSet& set);

// An error unless every source and evidence span of the manifest's boundary is still
// stored, authorised and inside it, and every claim cites only that evidence.
Error validateChangeSetCanonicalEvidence(Service& service, const AIWikiChangeSet& set,
                                         const CompilationInputManifest& manifest);

}  // namespace kestrune::knowledge::compile
