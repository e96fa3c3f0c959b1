// The guards of a model call that organises knowledge: nothing of the knowledge base
// is sent without a recorded "send" decision for exactly that material, those
// prompts and that model, taken after the user confirmed that very material; the
// model's answer is kept only encrypted, bound to the decision that let it be asked.
//
//   std::string hash = compile::AISynthesisInputManifestHash(provider, model, system, material, user);
//   // ... the user confirms the preview that shows hash ...
//   auto sent = compile::DispatchAISynthesisInput(ctx, service, provider, model, system, material, user,
//                                                 confirmed_hash, call_model);
//   if (sent.error) return sent.error;
//   TRY(compile::RecordAIRawAudit(ctx, service, audit_of(sent.response, sent.decision)));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/compile/material_records.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// The purpose under which models may use knowledge.
inline constexpr std::string_view kOrganizeKnowledgePurpose = "organize knowledge";
// How long the grant an input authorisation records lasts.
inline constexpr std::chrono::seconds kSynthesisGrantLifetime{600};

// hashBytes of the input manifest: the trimmed provider and model, both prompts as
// they will be sent, and the whole material.
std::string AISynthesisInputManifestHash(std::string_view provider, std::string_view model,
                                         std::string_view system_prompt, std::string_view user_prompt,
                                         const AISynthesisMaterial& material);

// Whether a and b are equal ignoring letter case and runs of white space.
bool stringsEqualFold(std::string_view a, std::string_view b);

// Records a ten-minute grant and a "send" decision for exactly this material and
// model, after the material is found current and readable. confirmed_hash is the
// input manifest hash of the preview the user confirmed: another hash is refused
// before anything is read or recorded. A denied decision is recorded and refused.
// Takes the service lock.
Result<PolicyDecision> AuthorizeAISynthesisInput(const Context& ctx, Service& service, std::string_view provider,
                                                 std::string_view model, std::string_view system_prompt,
                                                 const AISynthesisMaterial& material, std::string_view user_prompt,
                                                 std::string_view confirmed_hash);
// The same with the service lock already held by the caller.
Result<PolicyDecision> authorizeAISynthesisInputLocked(const Context& ctx, Service& service, std::string_view provider,
                                                       std::string_view model, std::string_view system_prompt,
                                                       const AISynthesisMaterial& material,
                                                       std::string_view user_prompt, std::string_view confirmed_hash);

// Talks to the model once the material is authorised; gets the caller's context and
// the allowed decision, returns the raw answer. It runs under the service lock, so it
// must not call any operation that takes that lock.
using TrustedProviderCallback = std::function<Result<std::string>(const Context&, const PolicyDecision&)>;

// What a dispatch gives back: the answer and the decision, or an error. When the
// callback fails, error is its error and decision the allowed one, which stays
// recorded with its grant.
struct AISynthesisDispatch {
  std::string response;
  PolicyDecision decision;
  Error error;
};
AISynthesisDispatch DispatchAISynthesisInput(const Context& ctx, Service& service, std::string_view provider,
                                             std::string_view model, std::string_view system_prompt,
                                             const AISynthesisMaterial& material, std::string_view user_prompt,
                                             std::string_view confirmed_hash, const TrustedProviderCallback& callback);

// Stores the caller's encrypted record of one model answer, once its "send" decision
// is found allowed for the same model. Recording the same record again commits
// nothing.
Result<AIRawAudit> RecordAIRawAudit(const Context& ctx, Service& service, const AIRawAudit& audit);

}  // namespace kestrune::knowledge::compile
