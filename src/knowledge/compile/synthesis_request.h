// A model's proposal of one wiki page with the claims that back it, and the checks
// it must pass before it may become knowledge: normalised, bound to an existing page
// of the same title, complete, backed by readable evidence and by the encrypted raw
// answer of the same model, and hashed for the "derive" decision that lets it in.
//
// The checks only read the store; the knowledge search's submission of a synthesis
// runs the same four functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

struct AIWikiClaimProposal {
  std::string subject;
  std::string predicate;
  std::string value;
  std::map<std::string, std::string> qualifiers{};
  std::vector<std::string> evidence_ids{};
  std::optional<Time> valid_from{};
  std::optional<Time> valid_to{};

  bool operator==(const AIWikiClaimProposal&) const = default;
};

struct AIWikiSynthesisRequest {
  std::string target_page_id;
  std::string page_kind;
  std::string title;
  std::string summary;
  std::string body;
  std::vector<std::string> tags;
  std::vector<std::string> project_ids;
  std::vector<std::string> source_ids;
  std::string knowledge_set_id;
  std::vector<std::string> related_page_ids;
  std::vector<AIWikiClaimProposal> claims;
  std::string provider;
  std::string model;
  std::string prompt_template_hash;
  std::string input_policy_decision_id;
  std::string input_manifest_hash;
  std::string policy_decision_id;
  std::string risk;
  std::string change_summary;
  std::string raw_audit_id;

  bool operator==(const AIWikiSynthesisRequest&) const = default;
};

void to_json(Json& j, const AIWikiClaimProposal& v);
Error FromJson(const Json& j, AIWikiClaimProposal* out);
void to_json(Json& j, const AIWikiSynthesisRequest& v);
Error FromJson(const Json& j, AIWikiSynthesisRequest* out);

// Trims the texts, de-duplicates the lists and makes an empty risk "medium".
AIWikiSynthesisRequest normalizeAIWikiSynthesisRequest(AIWikiSynthesisRequest request);

// A request without a target is bound to the newest page (archived ones included)
// whose title reads the same, and then needs review at least as "medium".
Result<AIWikiSynthesisRequest> normalizeAIWikiSynthesisTarget(Service& service, AIWikiSynthesisRequest request);

// Completeness, the raw audit of the same model boundary, and each claim's evidence.
Error validateAIWikiSynthesisRequest(Service& service, const AIWikiSynthesisRequest& request);

// The claims' part of that validation alone: each complete, over a valid interval,
// and backed by readable evidence that is not the assistant's alone. A staged
// proposal is checked so again when it is accepted, since its evidence may have gone.
Error validateAIWikiSynthesisClaims(Service& service, const AIWikiSynthesisRequest& request);

// hashBytes of the request's JSON without its policy decision id.
std::string synthesisManifestHash(const AIWikiSynthesisRequest& request);

// Normalises, binds and validates the request, checks that it stays inside its
// "send" decision, and records the "derive" decision that lets it become knowledge;
// the request comes back with that decision's id.
Result<AIWikiSynthesisRequest> AuthorizeAISynthesisOutput(const Context& ctx, Service& service,
                                                          AIWikiSynthesisRequest request);

}  // namespace kestrune::knowledge::compile
